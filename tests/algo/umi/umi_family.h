// Read families for the UMI error-model tests: hand-made families with
// per-base qualities, a model that records the observations applied to
// each position, and a seeded generator of families with known errors.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "tests/algo/umi/umi_records.h"

namespace umitest {

struct Family {
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<Read*> reads;

  void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& bases,
           const std::vector<uint8_t>& quals) {
    std::vector<uint32_t> c = parseCigar(cigar);
    int64_t ref = 0;
    for (uint32_t w : c)
      if (bam_cigar_type(bam_cigar_op(w)) & 2) ref += bam_cigar_oplen(w);
    bam1_t* b = bam1_init();
    bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), 0, pos,
               static_cast<int32_t>(pos + (ref ? ref : 1)), 60, static_cast<int>(c.size()), c.data(), -1, -1, 0,
               static_cast<int32_t>(bases.size()), bases.c_str(), quals.data(), 0, nullptr);
    owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
    bam1_free(b);
    reads.push_back(owned.back().get());
  }
  void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& bases,
           int qual = 30) {
    add(name, flag, pos, cigar, bases, std::vector<uint8_t>(bases.size(), static_cast<uint8_t>(qual)));
  }
  // The datum of the family, prepared.
  std::unique_ptr<UMI_MODEL::UMIErrorModel::DatumWithReads> datum(const UMIModelParam* p) const {
    auto d = std::make_unique<UMI_MODEL::UMIErrorModel::DatumWithReads>(p, reads);
    d->prepare();
    return d;
  }
};

// A model of `states` states whose rows are all 1 and which records, per
// position, the observations applied there (positions counted from base).
struct RecordingModel : UMI_MODEL::ErrorModel {
  explicit RecordingModel(int states) : ones(static_cast<size_t>(states), 1.0) { dim = states; }
  const double* lookupOne(int, int) const override { return ones.data(); }
  const double* lookupPair(int, int, int, int) const override { return pairs ? ones.data() : nullptr; }
  void applyObs(const std::vector<UMI_MODEL::ObsOne>* one, const std::vector<UMI_MODEL::ObsPair>* pair,
                double* v) const override {
    const long pos = (v - base) / dim;
    if (one) applyObsOne(*one, v);
    if (pair)
      for (const auto& o : *pair) paired[pos].push_back({o.a1, o.b1, o.a2, o.b2});
  }
  void applyObsOne(const std::vector<UMI_MODEL::ObsOne>& one, double* v) const override {
    const long pos = (v - base) / dim;
    for (const auto& o : one) single[pos].push_back({o.a, o.b});
  }
  bool save(FILE*) const override { return true; }
  bool load(FILE*) override { return true; }

  std::vector<double> ones;
  bool pairs = true;
  const double* base = nullptr;
  mutable std::map<long, std::vector<std::vector<int>>> single, paired;
};

// Families of `reads` reads of `len` bases at random places of a random
// reference: per read and base an amplification substitution with
// probability subRate and an indel with probability indelRate x
// ext^(d - 1) for each length d (insertions and deletions alike), then a
// sequencing error by the base's quality (20 to 40).
struct FamilySimulator {
  std::mt19937_64 rng;
  std::string ref;
  explicit FamilySimulator(uint64_t seed, int refLen = 20000) : rng(seed) {
    std::uniform_int_distribution<int> b(0, 3);
    for (int i = 0; i < refLen; ++i) ref += "ACGT"[b(rng)];
  }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  char otherBase(char c) {
    const std::string all = "ACGT";
    char o;
    do o = all[std::uniform_int_distribution<int>(0, 3)(rng)];
    while (o == c);
    return o;
  }
  int indelLength(double rate, double ext) {
    // P(d) = rate ext^(d-1): a length is drawn with probability rate/(1-ext).
    if (uniform() >= rate / (1 - ext)) return 0;
    int d = 1;
    while (uniform() < ext) ++d;
    return d;
  }
  // One read of len bases from ref position pos, with its CIGAR.
  void read(Family& f, const std::string& name, int flag, int pos, int len, double subRate, double indelRate,
            double ext) {
    std::string bases, cigar;
    std::vector<uint8_t> quals;
    std::vector<std::pair<char, int>> ops;
    auto op = [&](char c, int n) {
      if (!ops.empty() && ops.back().first == c)
        ops.back().second += n;
      else
        ops.emplace_back(c, n);
    };
    int r = pos;
    std::uniform_int_distribution<int> qd(20, 40);
    while (static_cast<int>(bases.size()) < len) {
      const bool edge = bases.size() < 5 || static_cast<int>(bases.size()) > len - 6;
      if (!edge && indelRate > 0) {
        const int ins = indelLength(indelRate, ext), del = indelLength(indelRate, ext);
        if (ins > 0 && static_cast<int>(bases.size()) + ins < len - 5) {
          for (int k = 0; k < ins; ++k) {
            bases += "ACGT"[std::uniform_int_distribution<int>(0, 3)(rng)];
            quals.push_back(static_cast<uint8_t>(qd(rng)));
          }
          op('I', ins);
        } else if (del > 0) {
          r += del;
          op('D', del);
        }
      }
      char c = ref[static_cast<size_t>(r)];
      if (uniform() < subRate) c = otherBase(c);
      const int q = qd(rng);
      if (uniform() < std::pow(10.0, -q / 10.0)) c = otherBase(c);
      bases += c;
      quals.push_back(static_cast<uint8_t>(q));
      op('M', 1);
      ++r;
    }
    for (auto& [c, n] : ops) cigar += std::to_string(n) + c;
    f.add(name, flag, pos, cigar, bases, quals);
  }
  // A family of n reads at a random place.
  void family(Family& f, const std::string& prefix, int flag, int n, int len, double subRate, double indelRate = 0,
              double ext = 0.2) {
    const int pos = std::uniform_int_distribution<int>(100, static_cast<int>(ref.size()) - len - 200)(rng);
    for (int i = 0; i < n; ++i)
      read(f, prefix + "_" + std::to_string(i), flag, pos, len, subRate, indelRate, ext);
  }
};

}  // namespace umitest
