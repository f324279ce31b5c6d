// Shared truth simulation of the assembler recall tests: a seeded reference
// with homopolymers and tandem repeats, a truth VCF of SNVs and indels
// (heterozygous and homozygous), haplotypes from bcftools consensus, dwgsim
// pairs aligned with bwa mem, and both sides normalised by bcftools norm.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "readdata/read.h"
#include "support/read_sim.h"
#include "support/test_util.h"

namespace recallsim {

inline std::set<std::tuple<int, std::string, std::string>> normalised(const std::string& dir, const std::string& name,
                                                                      const std::string& body, int len) {
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c,length=" + std::to_string(len) +
                    ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body;
  testutil::write_file(dir + "/" + name + ".vcf", vcf);
  int status = 0;
  std::string out = testutil::run_output("bcftools norm --no-version -f " + dir + "/ref.fa " + dir + "/" + name +
                                             ".vcf 2>/dev/null | bcftools sort 2>/dev/null",
                                         &status);
  EXPECT_EQ(status, 0);
  std::set<std::tuple<int, std::string, std::string>> s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string chrom, pos, id, ref, alt;
    f >> chrom >> pos >> id >> ref >> alt;
    s.insert({std::stoi(pos), ref, alt});
  }
  return s;
}

// The reference (contig "c") and its truth: one site every `spacing` bases
// after 600, cycling through SNV, SNV, indel, homopolymer indel,
// tandem-repeat indel and long indel (8-20 bp); every third homozygous.
inline Truth makeTruth(unsigned seed, int nSites, int spacing) {
  Truth t;
  std::mt19937 rng(seed);
  auto base = [&]() { return "ACGT"[rng() % 4]; };
  t.L = 600 + spacing * nSites;
  std::string& R = t.R;
  for (int i = 0; i < t.L; ++i) R += base();
  for (int i = 0; i < nSites; ++i) {
    int p = 600 + spacing * i;  // 0-based site
    int kind = i % 6;
    std::string unit;
    if (kind == 3) unit = std::string(1, base());
    if (kind == 4)
      for (int u = 0, n = 2 + int(rng() % 5); u < n; ++u) unit += base();
    if (!unit.empty()) {
      std::string tract;
      int copies = unit.size() == 1 ? 8 + int(rng() % 5) : 3 + int(rng() % 3);
      for (int c = 0; c < copies; ++c) tract += unit;
      R.replace(size_t(p), tract.size(), tract);
      if (R[size_t(p - 1)] == unit[0]) R[size_t(p - 1)] = unit[0] == 'A' ? 'C' : 'A';
    }
    // A repeat between sites too, away from the windows' centres.
    if (i % 2) R.replace(size_t(p + 300), 10, std::string(10, "ACGT"[i % 4]));
    Var v;
    v.pos = p;  // VCF 1-based POS = anchor at p - 1 (0-based)
    v.hom = i % 3 == 0;
    bool del = rng() % 2;
    if (kind <= 1) {
      v.pos = p + 1;
      v.ref = R.substr(size_t(p), 1);
      v.alt = std::string(1, "ACGT"[(std::string("ACGT").find(v.ref[0]) + 1 + rng() % 3) % 4]);
    } else {
      int n = kind == 5 ? 8 + int(rng() % 13) : kind == 2 ? 1 + int(rng() % 6) : int(unit.size());
      v.ref = R.substr(size_t(p - 1), 1);
      v.alt = v.ref;
      if (del) {
        v.ref = R.substr(size_t(p - 1), size_t(n) + 1);
      } else {
        for (int k = 0; k < n; ++k) v.alt += unit.empty() ? base() : unit[size_t(k) % unit.size()];
      }
    }
    t.truth.push_back(v);
  }
  for (const Var& v : t.truth)
    t.body += "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
  return t;
}

// The events of trimmed haplotypes as VCF records (no genotype).
inline void addEvents(const std::vector<Haplotype*>& trimmed, const Haplotype& refHap, const std::string& R,
                      std::set<Var>& events) {
  for (Haplotype* h : trimmed) {
    std::vector<Event> ev;
    h->getEvents(refHap, ev, 0);
    for (const Event& x : ev) {
      if (x.type == Event::END_CLIP) continue;
      events.insert(
          {x.loc.start + 1, R.substr(size_t(x.loc.start), size_t(x.loc.stop - x.loc.start)), x.altBases(), false});
    }
  }
}

// Recall of the truth among the called records, both normalised; prints
// the misses.
struct Recall {
  int snv = 0, snvHit = 0, indel = 0, indelHit = 0;
};

inline Recall recall(const std::string& D, const Truth& t, const std::string& name, const std::set<Var>& events) {
  std::vector<Var> sorted(events.begin(), events.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Var& a, const Var& b) { return a.pos < b.pos; });
  std::string called;
  for (const Var& x : sorted) called += "c\t" + std::to_string(x.pos) + "\t.\t" + x.ref + "\t" + x.alt + "\t.\t.\t.\n";
  auto want = normalised(D, "truthn", t.body, t.L);
  auto got = normalised(D, name, called, t.L);
  Recall r;
  for (const auto& w : want) {
    bool isSnv = std::get<1>(w).size() == 1 && std::get<2>(w).size() == 1;
    bool hit = got.count(w) > 0;
    (isSnv ? r.snv : r.indel)++;
    (isSnv ? r.snvHit : r.indelHit) += hit;
    if (!hit) printf("%s missed %d %s>%s\n", name.c_str(), std::get<0>(w), std::get<1>(w).c_str(), std::get<2>(w).c_str());
  }
  return r;
}

}  // namespace recallsim
