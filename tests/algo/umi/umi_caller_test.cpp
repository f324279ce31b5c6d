// The UMI consensus caller: every record checked field by field against
// values worked out here from the substitution and indel formulas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiModel.h"
#include "base/exception.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;

namespace {

// One consensus record, decoded.
struct Rec {
  std::string name;
  int flag = 0, pos = 0, end = 0, mapq = 0;
  std::string cigar, seq;
  std::vector<int> qual;
  std::string bi, bd;
  bool hasBI = false, hasBD = false;
};

Rec decode(const bam1_t* b) {
  Rec r;
  r.name = bam1_qname(b);
  r.flag = b->core.flag;
  r.pos = b->core.pos;
  r.end = bam1_end(b);
  r.mapq = b->core.qual;
  for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t c = bam1_cigar_get(b, static_cast<int>(i));
    r.cigar += std::to_string(bam_cigar_oplen(c)) + bam_cigar_opchr(bam_cigar_op(c));
  }
  r.seq.assign(static_cast<size_t>(b->core.l_qseq), 'N');
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), r.seq.data(), false);
  for (int i = 0; i < b->core.l_qseq; ++i) r.qual.push_back(bam1_qual(b)[i]);
  if (const uint8_t* p = bam1_aux_find(b, "BI")) {
    r.hasBI = true;
    r.bi = bam1_aux_string(p);
  }
  if (const uint8_t* p = bam1_aux_find(b, "BD")) {
    r.hasBD = true;
    r.bd = bam1_aux_string(p);
  }
  return r;
}

struct Out {
  std::deque<bam1_t*> recs;
  ~Out() {
    for (bam1_t* b : recs) bam1_free(b);
  }
  Rec at(size_t i) const { return decode(recs.at(i)); }
};

// The substitution likelihoods of one observation (base obs, quality q) for
// the four true bases: amplification error e, then the sequencing error.
std::array<double, 4> obsRow(double e, char obs, int q) {
  const int j = static_cast<int>(std::string("ACGT").find(obs));
  const double eps = std::pow(10.0, -q / 10.0);
  std::array<double, 4> row{};
  for (int k = 0; k < 4; ++k)
    for (int l = 0; l < 4; ++l) row[k] += (l == k ? 1 - e : e / 3) * (j == l ? 1 - eps : eps / 3);
  return row;
}

struct Column {
  char base;
  int qual;
};
// Step 7 for reads sharing an alignment: the columns' consensus over the
// reads' (base, quality) observations.
Column callColumn(double e, const std::vector<std::pair<char, int>>& obs, double pre, int cap) {
  std::array<double, 4> L{1, 1, 1, 1};
  bool any = false;
  for (auto [b, q] : obs) {
    if (std::string("ACGT").find(b) == std::string::npos) continue;
    const auto row = obsRow(e, b, q);
    for (int k = 0; k < 4; ++k) L[k] *= row[k];
    any = true;
  }
  if (!any) return {'N', 0};
  int best = 0;
  for (int k = 1; k < 4; ++k)
    if (L[k] > L[best]) best = k;
  const double P = L[best] / (L[0] + L[1] + L[2] + L[3]);
  const double err = (1 - 0.75 * pre) * (1 - P) + pre;
  int q = static_cast<int>(std::min<double>(cap, std::rint(-10 * std::log10(err))));
  if (q <= 0) return {'N', 0};
  return {"ACGT"[best], q};
}

// Consensus of equally aligned reads, column by column.
void expectColumns(const Rec& r, const std::vector<std::string>& bases, const std::vector<std::vector<int>>& quals,
                   double e, double pre, int cap) {
  ASSERT_EQ(r.seq.size(), bases[0].size());
  for (size_t j = 0; j < bases[0].size(); ++j) {
    std::vector<std::pair<char, int>> obs;
    for (size_t i = 0; i < bases.size(); ++i) obs.emplace_back(bases[i][j], quals[i][j]);
    const Column c = callColumn(e, obs, pre, cap);
    EXPECT_EQ(r.seq[j], c.base) << "column " << j;
    EXPECT_EQ(r.qual[j], c.qual) << "column " << j;
  }
}

char phred33(double q) { return static_cast<char>(static_cast<int>(q) + 33); }

struct Params {
  UMIParam p;
  Params() { p.init(); }
};

constexpr double kTiny = 3.1622776601683794e-26;  // 10^-25.5

TEST(UmiConsensusCaller, RefusesRepeatMarking) {
  Params s;
  s.p.model.max_rep_unit_len = 2;
  try {
    UMIConsensusCaller c(s.p, nullptr, nullptr);
    FAIL() << "constructed";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "UMIConsensusCaller: max_rep_unit_len above 0 is not supported");
  }
}

TEST(UmiConsensusCaller, SingleReadByTableAndBySameAlignment) {
  Params s;
  UMIBaseErrorModel base(s.p.model);
  const double rate = 1e-3;
  base.setFixedModel(&rate, 1);
  UMIIndelErrorModel indel(s.p.model);
  const double ip[4] = {1e-4, 0.25, 2e-4, 0.25};
  indel.setFixedModel(ip, 4);
  const std::string bases = "ACGTNACGTA";
  const std::vector<int> q = {30, 20, 10, 40, 30, 35, 100, 5, 2, 60};
  Family f;
  f.add("r1", 99, 100, "2S8M", bases, std::vector<uint8_t>(q.begin(), q.end()));
  const int K = 22;  // 2 (indel_err_cutoff + 1)
  auto offsetProb = [&](int d) {
    if (d > 0) return ip[0] * std::pow(ip[1], d - 1);
    if (d < 0) return ip[2] * std::pow(ip[3], -d - 1);
    return 1 - ip[0] / (1 - ip[1]) - ip[2] / (1 - ip[3]);
  };
  UMIConsensusCaller c(s.p, &base, &indel);  // reads the mode at each call
  for (int mode : {2, 0}) {
    s.p.mode = mode;
    Out out;
    ConsensusStat stat;
    ConsensusTraining tr;
    ASSERT_EQ(c.callConsensus("UMI-1", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out.recs, stat, &tr), 1);
    ASSERT_EQ(out.recs.size(), 1u);
    const Rec r = out.at(0);
    EXPECT_EQ(r.name, "UMI-1");
    EXPECT_EQ(r.flag, 99);
    EXPECT_EQ(r.pos, 100);
    EXPECT_EQ(r.end, 108);
    EXPECT_EQ(r.cigar, "2S8M");
    ASSERT_EQ(tr.base.size(), bases.size() * 4);
    ASSERT_EQ(tr.indel.size(), bases.size() * K);
    if (mode == 2) {
      // The table: rint(-10 log10(1 - P)) with P the probability that an
      // observation of that quality is right, capped at 93; N keeps its
      // raw quality and base.
      EXPECT_EQ(r.seq, bases);
      for (size_t i = 0; i < bases.size(); ++i) {
        if (bases[i] == 'N') {
          EXPECT_EQ(r.qual[i], q[i]);
          for (int k = 0; k < 4; ++k) EXPECT_EQ(tr.base[i * 4 + k], 0.0);
          continue;
        }
        const double P = obsRow(rate, 'A', q[i])[0];
        EXPECT_EQ(r.qual[i], std::min(93, static_cast<int>(std::rint(-10 * std::log10(1 - P))))) << i;
        const auto row = obsRow(rate, bases[i], q[i]);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(tr.base[i * 4 + k], row[k], 1e-12);
      }
      // BI and BD from the one-base priors at every column.
      EXPECT_EQ(r.bi, std::string(bases.size(), phred33(std::rint(-10 * std::log10(ip[0])))));
      EXPECT_EQ(r.bd, std::string(bases.size(), phred33(std::rint(-10 * std::log10(ip[2])))));
      for (size_t i = 0; i < bases.size(); ++i)
        for (int k = 0; k < K; ++k) EXPECT_NEAR(tr.indel[i * K + k], offsetProb(k - 10), 1e-15);
      EXPECT_EQ(stat.nobs + stat.nsub + stat.nins + stat.ndel, 0);
    } else {
      expectColumns(r, {bases}, {q}, rate, kTiny, 93);
      // One read agreeing with itself: the best one-base insertion class
      // over all classes' total.
      double T = 0;
      for (int k = 0; k < K; ++k) T += offsetProb(k - 10);
      EXPECT_EQ(r.bi, std::string(bases.size(), phred33(std::rint(-10 * std::log10(ip[0] / T)))));
      EXPECT_EQ(r.bd, std::string(bases.size(), phred33(std::rint(-10 * std::log10(ip[2] / T)))));
      EXPECT_EQ(stat.nobs, 0);  // factor (n - 1) / n = 0
      EXPECT_EQ(stat.nsub, 0);
    }
  }
}

TEST(UmiConsensusCaller, IdenticalAlignmentsBySameAlignmentAndByPileup) {
  Params s;
  Family f;
  const std::vector<std::string> bases = {"ACGTAN", "ACGTAN", "ACCTAN"};
  const std::vector<std::vector<int>> quals = {{10, 10, 10, 10, 10, 10}, {15, 15, 15, 15, 15, 15},
                                               {20, 20, 20, 20, 20, 20}};
  for (size_t i = 0; i < bases.size(); ++i)
    f.add("r" + std::to_string(i), 0, 200, "6M", bases[i], std::vector<uint8_t>(quals[i].begin(), quals[i].end()));
  UMIConsensusCaller c(s.p, nullptr, nullptr);
  for (int mode : {2, 10}) {
    s.p.mode = mode;
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("G", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out.recs, stat, nullptr), 1);
    const Rec r = out.at(0);
    EXPECT_EQ(r.name, "G");
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.pos, 200);
    EXPECT_EQ(r.end, 206);
    EXPECT_EQ(r.cigar, "6M");
    EXPECT_FALSE(r.hasBI);
    expectColumns(r, bases, quals, kTiny, kTiny, 93);
    EXPECT_EQ(r.seq, "ACGTAN") << mode;  // the all-N column
    EXPECT_EQ(r.qual[5], 0);
    // 15 observations (N is not one), one mismatch; weighted by 2/3.
    EXPECT_EQ(stat.nobs, 10) << mode;
    EXPECT_EQ(stat.nsub, 1) << mode;
  }
}

TEST(UmiConsensusCaller, MajorityKeyAndTies) {
  Params s;
  Family f;
  const std::vector<uint8_t> q10(8, 10), q20(8, 20), q30(8, 30);
  f.add("a", 0, 300, "8M", "ACGTACGT", q10);
  f.add("b", 0, 300, "8M", "ACGTACGA", q20);
  f.add("c", 0, 302, "2S6M", "TTGTACGT", q30);
  UMIConsensusCaller c(s.p, nullptr, nullptr);
  {
    s.p.mode = 1;  // the two majority reads only
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("M1", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out.recs, stat, nullptr), 1);
    const Rec r = out.at(0);
    EXPECT_EQ(r.pos, 300);
    EXPECT_EQ(r.cigar, "8M");
    expectColumns(r, {"ACGTACGT", "ACGTACGA"}, {{10, 10, 10, 10, 10, 10, 10, 10}, {20, 20, 20, 20, 20, 20, 20, 20}},
                  kTiny, kTiny, 93);
    EXPECT_EQ(stat.nobs, 8);  // 16 x 1/2
  }
  {
    s.p.mode = 2;  // all three through the pileup
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("M2", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out.recs, stat, nullptr), 1);
    const Rec r = out.at(0);
    EXPECT_EQ(r.pos, 300);
    EXPECT_EQ(r.end, 308);
    EXPECT_EQ(r.cigar, "8M");
    // The clipped bases of c lie on aligned columns: only a and b count there.
    const Column c0 = callColumn(kTiny, {{'A', 10}, {'A', 20}}, kTiny, 93);
    EXPECT_EQ(r.seq[0], c0.base);
    EXPECT_EQ(r.qual[0], c0.qual);
    const Column c7 = callColumn(kTiny, {{'T', 10}, {'A', 20}, {'T', 30}}, kTiny, 93);
    EXPECT_EQ(r.seq[7], c7.base);
    EXPECT_EQ(r.qual[7], c7.qual);
    EXPECT_EQ(r.seq, "ACGTACGT");
  }
  {
    // One read per key: the smaller unclipped 5' position wins even when
    // it comes second.
    Family t;
    t.add("late", 0, 402, "1S7M", "GACGTACG", q30);
    t.add("early", 0, 400, "8M", "CCACGTAC", q20);
    s.p.mode = 1;
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("T", {INT64_MIN, INT64_MAX}, t.reads, nullptr, out.recs, stat, nullptr), 1);
    const Rec r = out.at(0);
    EXPECT_EQ(r.pos, 400);
    EXPECT_EQ(r.cigar, "8M");
    EXPECT_EQ(r.seq, "CCACGTAC");
    EXPECT_EQ(r.qual, std::vector<int>(8, 20));
  }
}

TEST(UmiConsensusCaller, QualityCaps) {
  Family f;
  const std::vector<std::string> bases = {"AAAAA", "ACAAA", "AGAAA"};
  const std::vector<std::vector<int>> quals = {{40, 10, 40, 40, 40}, {40, 10, 40, 40, 40}, {40, 10, 40, 40, 40}};
  for (size_t i = 0; i < bases.size(); ++i)
    f.add("r" + std::to_string(i), 0, 10, "5M", bases[i], std::vector<uint8_t>(quals[i].begin(), quals[i].end()));
  struct Case {
    bool capBaseQual;
    int pre;
    int cap;
  };
  for (const Case& k : {Case{true, 255, 93}, Case{false, 255, 255}, Case{true, 1, 1}}) {
    Params s;
    s.p.cap_base_qual = k.capBaseQual;
    s.p.pre_umi_error_rate = k.pre;
    s.p.init();
    UMIConsensusCaller c(s.p, nullptr, nullptr);
    EXPECT_EQ(c.baseQualCap, k.cap);
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("Q", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out.recs, stat, nullptr), 1);
    const Rec r = out.at(0);
    expectColumns(r, bases, quals, kTiny, std::pow(10.0, -k.pre / 10.0), k.cap);
    for (int v : r.qual) EXPECT_LE(v, k.cap);
    if (k.cap == 93) { EXPECT_EQ(r.qual[0], 93); }
    if (k.cap == 255) { EXPECT_GT(r.qual[0], 93); }
    if (k.cap == 1) {
      // A best base that reaches 0 under the cap becomes N.
      EXPECT_EQ(r.seq, "ANAAA");
      EXPECT_EQ(r.qual[1], 0);
    }
  }
}

// The quality of an error probability by thresholds equals the direct
// min(cap, rint(-10 log10 err)) for every cap a caller can have: on
// log-uniform errors, at and beside every threshold, and at the edges.
TEST(UmiConsensusCaller, ErrorQualitiesByThresholdsEqualTheLogarithm) {
  using EQ = UMIConsensusCaller::ErrorQualities;
  std::mt19937_64 rng(20261231);
  std::uniform_real_distribution<double> exponent(-27.0, 0.31);
  auto step = [](double x, int64_t k) {
    uint64_t b;
    memcpy(&b, &x, 8);
    b = static_cast<uint64_t>(static_cast<int64_t>(b) + k);
    memcpy(&x, &b, 8);
    return x;
  };
  for (int cap : {0, 1, 40, 93, 255}) {
    EQ t;
    t.build(cap);
    ASSERT_EQ(t.upper.size(), static_cast<size_t>(cap));
    for (size_t k = 1; k < t.upper.size(); ++k) ASSERT_GT(t.upper[k - 1], t.upper[k]);
    int64_t mismatches = 0;
    auto check = [&](double e) { mismatches += t.quality(e) != EQ::direct(e, cap); };
    for (int i = 0; i < 400000; ++i) check(std::pow(10.0, exponent(rng)));
    for (double u : t.upper)
      for (int64_t k = -5000; k <= 5000; k += (k > -40 && k < 40) ? 1 : 97) check(step(u, k));
    for (double e : {0.0, 1e-300, 5e-324, 1.0, 1.0000000000000002, 1.25, 2.0, 3.0,
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
      check(e);
    EXPECT_EQ(mismatches, 0) << "cap " << cap;
    if (cap > 0) {
      EXPECT_EQ(t.quality(0.0), cap);
      EXPECT_EQ(EQ::direct(t.upper[0], cap), 1);
      EXPECT_EQ(EQ::direct(step(t.upper[0], 1), cap), 0);
    }
    EXPECT_EQ(t.quality(1.5), 0);
  }
}

TEST(UmiConsensusCaller, InsertionAndDeletionQualities) {
  Params s;
  UMIConsensusCaller c(s.p, nullptr, nullptr);
  IndelErrorModel m;
  const double ins[2] = {1e-3, 0.1}, del[2] = {2e-3, 0.01};
  m.init(ins, del, 4, nullptr);
  const int K = m.dim, z = m.maxLen;
  ASSERT_EQ(K, 10);
  // Column 0: the one-base insertion class leads the insertions; column 1:
  // the three-base class; column 2 equals column 1; column 3 has no counts.
  std::vector<double> blocks(4 * K, 0.01);
  std::vector<int32_t> counts(4 * K, 0);
  blocks[z] = blocks[K + z] = 0.9;
  blocks[z + 1] = 0.05;
  blocks[K + z + 3] = 0.05;
  blocks[z - 2] = 0.03;  // a two-base deletion leads the deletions of column 0
  std::copy(blocks.begin() + K, blocks.begin() + 2 * K, blocks.begin() + 2 * K);
  counts[z] = 3;
  counts[z + 1] = 1;
  counts[K + z + 3] = 2;
  counts[K + z - 1] = 1;
  counts[2 * K + z] = 5;
  blocks[3 * K] = 0.5;
  char bi[5], bd[5];
  ConsensusStat stat;
  c.callIndelQuals(m, blocks.data(), counts.data(), 4, bi, bd, stat);
  auto T = [&](int col) {
    double t = 0;
    for (int k = 0; k < K; ++k) t += blocks[col * K + k];
    return t;
  };
  const double a = -std::log10(ins[1]), b = -std::log10(del[1]);
  auto q = [](double v) { return phred33(std::min(93.0, std::max(1.0, std::rint(-10 * v)))); };
  EXPECT_EQ(bi[0], q(std::log10(0.05 / T(0))));
  EXPECT_EQ(bd[0], q(std::log10(0.03 / T(0)) - b));
  EXPECT_EQ(bi[1], q(std::log10(0.05 / T(1)) - 2 * a));
  EXPECT_GT(bi[1], bi[0]);  // the longer insertion class has the higher quality
  EXPECT_EQ(bd[1], q(std::log10(0.01 / T(1))));
  EXPECT_EQ(bi[2], bi[1]);
  EXPECT_EQ(bd[2], bd[1]);
  // Without counts: the one-base priors.
  EXPECT_EQ(bi[3], q(std::log10(1e-3)));
  EXPECT_EQ(bd[3], q(std::log10(2e-3)));
  EXPECT_EQ(bi[4], '\0');
  EXPECT_EQ(stat.nins, 3);
  EXPECT_EQ(stat.ndel, 1);
  // Without per-column data every column copies column 0's priors; the
  // insertion error probability is added when its Phred is not 255.
  s.p.pre_umi_ins_rate = 30;
  s.p.init();
  UMIConsensusCaller c2(s.p, nullptr, nullptr);
  EXPECT_EQ(c2.insQualCap, 30);
  c2.callIndelQuals(m, nullptr, nullptr, 3, bi, bd, stat);
  EXPECT_EQ(std::string(bi), std::string(3, q(std::log10(1e-3 + 1e-3))));
  EXPECT_EQ(std::string(bd), std::string(3, q(std::log10(2e-3))));
}

TEST(UmiConsensusCaller, PerReadDataReplaceTheObservations) {
  Params s;
  Family f;
  f.add("a", 0, 100, "4M", "AAAA", 30);
  f.add("b", 0, 100, "4M", "AAAA", 30);
  // Per read and offset 4 likelihoods: offset 1 favours C in both reads.
  PerReadData da, db;
  for (PerReadData* d : {&da, &db}) {
    d->base.assign(16, 0.0);
    for (int j = 0; j < 4; ++j) d->base[j * 4 + 0] = 0.9, d->base[j * 4 + 1] = 0.1 / 3, d->base[j * 4 + 2] = 0.1 / 3,
                                d->base[j * 4 + 3] = 0.1 / 3;
    d->base[4 + 0] = 0.1;
    d->base[4 + 1] = 0.7;
  }
  const std::vector<const PerReadData*> per = {&da, &db};
  UMIConsensusCaller c(s.p, nullptr, nullptr);
  Out out;
  ConsensusStat stat;
  ConsensusTraining tr;
  ASSERT_EQ(c.callConsensus("P", {INT64_MIN, INT64_MAX}, f.reads, &per, out.recs, stat, &tr), 1);
  const Rec r = out.at(0);
  EXPECT_EQ(r.cigar, "4M");
  EXPECT_EQ(r.seq, "ACAA");
  // Column 1: the products of the two reads' rows.
  const double l[4] = {0.01, 0.49, 0.1 / 3 * 0.1 / 3, 0.1 / 3 * 0.1 / 3};
  const double P = l[1] / (l[0] + l[1] + l[2] + l[3]);
  EXPECT_EQ(r.qual[1], static_cast<int>(std::rint(-10 * std::log10((1 - 0.75 * kTiny) * (1 - P) + kTiny))));
  ASSERT_EQ(tr.base.size(), 16u);
  EXPECT_NEAR(tr.base[5], 0.49, 1e-12);
}

TEST(UmiConsensusCaller, WindowOutsideTheExtentTakesThePileup) {
  Params s;
  Family f;
  f.add("w", 0, 100, "10M", "ACGTACGTAC", 30);
  UMIConsensusCaller c(s.p, nullptr, nullptr);
  Out out;
  ConsensusStat stat;
  ConsensusTraining tr;
  tr.indel = {1, 2, 3};  // left from another group
  ASSERT_EQ(c.callConsensus("W", {102, 108}, f.reads, nullptr, out.recs, stat, &tr), 1);
  EXPECT_EQ(tr.base.size(), 24u);
  EXPECT_TRUE(tr.indel.empty());
  const Rec r = out.at(0);
  EXPECT_EQ(r.pos, 102);
  EXPECT_EQ(r.end, 108);
  EXPECT_EQ(r.cigar, "6M");
  EXPECT_EQ(r.seq, "GTACGT");
  EXPECT_EQ(r.qual, std::vector<int>(6, 30));
  EXPECT_EQ(c.callConsensus("W", {102, 108}, {}, nullptr, out.recs, stat, nullptr), 0);
  EXPECT_EQ(out.recs.size(), 1u);
}

TEST(UmiConsensusCaller, PairsMergedOrEndByEnd) {
  Params s;
  UMIConsensusCaller c(s.p, nullptr, nullptr);
  Family f;
  // Two pairs whose ends do not overlap.
  f.add("p0", 99, 100, "10M", "ACGTACGTAC", 30);
  f.add("p0", 147, 300, "10M", "TTGCATGCAA", 30);
  f.add("p1", 99, 100, "10M", "ACGTACGTAC", 20);
  f.add("p1", 147, 300, "10M", "TTGCATGCAA", 20);
  UMIConsensusCaller::ReadPairs pairs = {{f.reads[0], f.reads[1]}, {f.reads[2], f.reads[3]}};
  {
    Out out;
    ConsensusStat stat;
    std::vector<ConsensusTraining> tr;
    ASSERT_EQ(c.callPairConsensus("P", {INT64_MIN, INT64_MAX}, pairs, -1, out.recs, stat, &tr), 2);
    ASSERT_EQ(tr.size(), 2u);
    const Rec r1 = out.at(0), r2 = out.at(1);
    EXPECT_EQ(r1.flag, 99);
    EXPECT_EQ(r1.pos, 100);
    EXPECT_EQ(r1.seq, "ACGTACGTAC");
    EXPECT_EQ(r2.flag, 147);
    EXPECT_EQ(r2.pos, 300);
    EXPECT_EQ(r2.seq, "TTGCATGCAA");
    expectColumns(r2, {"TTGCATGCAA", "TTGCATGCAA"}, {std::vector<int>(10, 30), std::vector<int>(10, 20)}, kTiny,
                  kTiny, 93);
    ASSERT_EQ(tr[0].base.size(), 40u);
    ASSERT_EQ(tr[1].base.size(), 40u);
    EXPECT_TRUE(tr[0].indel.empty());
    // Training holds the column likelihoods: A observed at 30 and at 20.
    const auto a30 = obsRow(kTiny, 'A', 30), a20 = obsRow(kTiny, 'A', 20);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(tr[0].base[static_cast<size_t>(k)], a30[k] * a20[k], 1e-12);
  }
  // Overlapping ends are merged into one record over the fragment.
  Family g;
  g.add("o0", 99, 100, "10M", "ACGTACGTAC", 30);
  g.add("o0", 147, 105, "10M", "CGTACTTGCA", 30);
  UMIConsensusCaller::ReadPairs opairs = {{g.reads[0], g.reads[1]}};
  Out out;
  ConsensusStat stat;
  std::vector<ConsensusTraining> tr(5);
  ASSERT_EQ(c.callPairConsensus("O", {INT64_MIN, INT64_MAX}, opairs, -1, out.recs, stat, &tr), 1);
  ASSERT_EQ(tr.size(), 1u);
  const Rec r = out.at(0);
  EXPECT_EQ(r.flag, 99);
  EXPECT_EQ(r.pos, 100);
  EXPECT_EQ(r.end, 115);
  EXPECT_EQ(r.cigar, "15M");
  EXPECT_EQ(r.seq, "ACGTACGTACTTGCA");
  EXPECT_EQ(tr[0].base.size(), 60u);
  // overlapMode 0 keeps them apart; debug 101 shows both records.
  Out apart;
  s.p.debug = 101;
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.callPairConsensus("O", {INT64_MIN, INT64_MAX}, opairs, 0, apart.recs, stat, nullptr), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "+O\t100\t10M\t105\t10M\n");
  s.p.debug = 0;
  EXPECT_EQ(apart.at(0).pos, 100);
  EXPECT_EQ(apart.at(1).pos, 105);
}

}  // namespace

namespace {

TEST(UmiConsensusCaller, SoftClipConsensus) {
  Params s;
  UMIConsensusCaller c(s.p, nullptr, nullptr);  // reads softclip_consensus_mode at each call
  Family f;
  // Three trailing clips, one of them missing a base: column by column the
  // clip disagrees after the gap; realigned, only the gap column is short
  // of a read.
  f.add("r0", 0, 500, "10M10S", "ACGTACGTAC" "GATTCAGGCA", 30);
  f.add("r1", 0, 500, "10M9S", "ACGTACGTAC" "GATCAGGCA", 30);
  f.add("r2", 0, 500, "10M11S", "ACGTACGTAC" "GATTCAGGCAC", 30);
  f.add("r3", 0, 500, "10M", "ACGTACGTAC", 30);
  const int three = callColumn(kTiny, {{'A', 30}, {'A', 30}, {'A', 30}}, kTiny, 93).qual;
  const int two = callColumn(kTiny, {{'A', 30}, {'A', 30}}, kTiny, 93).qual;
  const int conflict = callColumn(kTiny, {{'T', 30}, {'C', 30}, {'T', 30}}, kTiny, 93).qual;
  for (int mode : {0, 1}) {
    s.p.softclip_consensus_mode = mode;
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("S", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out.recs, stat, nullptr), 1);
    const Rec r = out.at(0);
    EXPECT_EQ(r.pos, 500);
    EXPECT_EQ(r.end, 510);
    EXPECT_EQ(r.cigar, "10M10S");
    EXPECT_EQ(r.seq, "ACGTACGTAC" "GATTCAGGCA");
    const std::vector<int> clip(r.qual.begin() + 10, r.qual.end());
    if (mode == 0) {
      EXPECT_EQ(clip[3], conflict);
    } else {
      std::vector<int> want(10, three);
      want[2] = two;  // the deletion of r1 (left-aligned)
      EXPECT_EQ(clip, want);
    }
  }
  {
    // Leading clips: the mirror image (the clip of one read beyond the
    // others is trimmed from the record).
    Family h;
    h.add("r0", 0, 510, "10S10M", "GATTCAGGCA" "ACGTACGTAC", 30);
    h.add("r1", 0, 510, "9S10M", "GATCAGGCA" "ACGTACGTAC", 30);
    h.add("r2", 0, 510, "11S10M", "CGATTCAGGCA" "ACGTACGTAC", 30);
    h.add("r3", 0, 510, "10M", "ACGTACGTAC", 30);
    for (int mode : {0, 1}) {
      s.p.softclip_consensus_mode = mode;
      Out out;
      ConsensusStat stat;
      ASSERT_EQ(c.callConsensus("S", {INT64_MIN, INT64_MAX}, h.reads, nullptr, out.recs, stat, nullptr), 1);
      const Rec r = out.at(0);
      EXPECT_EQ(r.pos, 510);
      EXPECT_EQ(r.cigar, "10S10M");
      EXPECT_EQ(r.seq, "GATTCAGGCA" "ACGTACGTAC");
      const std::vector<int> clip(r.qual.begin(), r.qual.begin() + 10);
      if (mode == 0) {
        EXPECT_LT(clip[1], two);
      } else {
        std::vector<int> want(10, three);
        want[2] = two;
        EXPECT_EQ(clip, want);
      }
    }
  }
  {
    // Leading clips of 12, 10, 9 and 11 bases (the last missing a G of the
    // GG): the record keeps 10, one read in four has that length, so the
    // clips are realigned; the consensus of the realigned clips is 12 bases
    // and starts two before the record's clip, so only its last ten bases
    // are placed.
    const int three10 = callColumn(kTiny, {{'A', 10}, {'A', 10}, {'A', 10}}, kTiny, 93).qual;
    const int four10 = callColumn(kTiny, {{'A', 10}, {'A', 10}, {'A', 10}, {'A', 10}}, kTiny, 93).qual;
    const int five10 = callColumn(kTiny, std::vector<std::pair<char, int>>(5, {'A', 10}), kTiny, 93).qual;
    Family h;
    h.add("r0", 0, 510, "12S10M", "TCGATTCAGGCA" "ACGTACGTAC", 10);
    h.add("r1", 0, 510, "10S10M", "GATTCAGGCA" "ACGTACGTAC", 10);
    h.add("r2", 0, 510, "9S10M", "ATTCAGGCA" "ACGTACGTAC", 10);
    h.add("r3", 0, 510, "11S10M", "TCGATTCAGCA" "ACGTACGTAC", 10);
    h.add("r4", 0, 510, "10M", "ACGTACGTAC", 10);
    for (int mode : {0, 1}) {
      s.p.softclip_consensus_mode = mode;
      Out out;
      ConsensusStat stat;
      ASSERT_EQ(c.callConsensus("S", {INT64_MIN, INT64_MAX}, h.reads, nullptr, out.recs, stat, nullptr), 1);
      const Rec r = out.at(0);
      EXPECT_EQ(r.pos, 510);
      EXPECT_EQ(r.cigar, "10S10M");
      EXPECT_EQ(r.seq, "GATTCAGGCA" "ACGTACGTAC");
      const std::vector<int> clip(r.qual.begin(), r.qual.begin() + 10);
      const std::vector<int> aligned(r.qual.begin() + 10, r.qual.end());
      EXPECT_EQ(aligned, std::vector<int>(10, five10));
      if (mode == 0) {
        EXPECT_LT(clip[0], three10);  // one read in the column, before the others
      } else {
        // Column 0 lacks r2 (9 bases, placed one in), column 6 the G r3 lacks.
        std::vector<int> want(10, four10);
        want[0] = want[6] = three10;
        EXPECT_EQ(clip, want);
      }
    }
  }
  // With half of the clipped reads at the record's clip length nothing is
  // realigned.
  Family g;
  g.add("r0", 0, 500, "10M10S", "ACGTACGTAC" "GATTCAGGCA", 30);
  g.add("r1", 0, 500, "10M10S", "ACGTACGTAC" "GATCAGGCAT", 30);
  g.add("r2", 0, 500, "10M11S", "ACGTACGTAC" "GATTCAGGCAC", 30);
  g.add("r3", 0, 500, "10M", "ACGTACGTAC", 30);
  std::vector<int> before;
  for (int mode : {0, 1}) {
    s.p.softclip_consensus_mode = mode;
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(c.callConsensus("S", {INT64_MIN, INT64_MAX}, g.reads, nullptr, out.recs, stat, nullptr), 1);
    if (mode == 0)
      before = out.at(0).qual;
    else
      EXPECT_EQ(out.at(0).qual, before);
  }
}

}  // namespace
