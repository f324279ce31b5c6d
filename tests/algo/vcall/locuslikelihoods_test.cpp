// Ploidy likelihood tables against their closed form, and the activity
// accumulation on hand-made reads with the site quality of the base.
#include "algo/vcall/videdirozu/LocusLikelihoods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "base/MathUtil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "support/caller_engine_fixture.h"
#include "support/test_util.h"

namespace {

// log10 P(observed reference base | j non-reference copies of P), written
// as the mixture it is.
double closedForm(int P, int j, double err, double altErr) {
  return std::log10(((P - j) * (1 - err) + j * altErr) / P);
}

TEST(PloidyLikelihoodTable, RowsMatchTheirClosedForm) {
  for (int P : {1, 2, 3, 4}) {
    SCOPED_TRACE(P);
    PloidyLikelihoodTable t;
    t.buildPloidyTable(P);
    EXPECT_EQ(t.values.size(), size_t(P + 1) * 257 + (P == 1 ? 768 : 0));
    for (int q = 1; q < 256; ++q) {
      const double e = std::pow(10.0, -q / 10.0);
      for (int j = 0; j <= P; ++j) {
        const double want = j == P ? -q / 10.0 - std::log10(3.0) : closedForm(P, j, e, e / 3);
        ASSERT_NEAR(t.row(q)[j], want, 1e-10 * std::max(1.0, std::fabs(want))) << q << " " << j;
      }
    }
    EXPECT_TRUE(std::isinf(t.row(0)[0]) && t.row(0)[0] < 0);  // log10(1 - 1)
    EXPECT_EQ(t.row(256)[0], -1.3733814532412263e-05);
    EXPECT_NEAR(t.row(256)[0], std::log10(1 - std::pow(10.0, -4.5)), 1e-15);
    EXPECT_EQ(t.row(256)[P], -4.5);
    for (int j = 1; j < P; ++j)
      EXPECT_NEAR(t.row(256)[j], closedForm(P, j, std::pow(10.0, -4.5), std::pow(10.0, -4.5)), 1e-12);
    for (int q = 0; q < 256; ++q) {
      if (P >= 2) {
        ASSERT_EQ(t.row(257 + q), t.row(q));
      } else {
        // Ploidy 1: diploid activity rows of three entries.
        const double e = std::pow(10.0, -q / 10.0);
        if (q > 0) {
          ASSERT_NEAR(t.row(257 + q)[1], closedForm(2, 1, e, e / 3), 1e-12);
        }
        ASSERT_EQ(t.row(257 + q)[2], -q / 10.0 - std::log10(3.0));
      }
    }
  }
}

using testutil::TestRead;
struct Activity : testutil::CallerEngineFixture {
  std::string ref = std::string(100, 'A');  // the window [1000, 1100)
};

TEST_F(Activity, VariantLocusAndQuality) {
  LocusLikelihoods ll(&table, 1, &map, 20, 10);
  // Locus 1050: ten reads of C (quality 30); locus 1060: one C among 19 A.
  for (int i = 0; i < 20; ++i) {
    std::string b(50, 'A');
    if (i < 10) b[20] = 'C';
    if (i == 0) b[30] = 'C';
    add(1030, "50M", b);
  }
  // Locus 1070 only from bases at the minimum quality: never active.
  add(1065, "10M", std::string(10, 'G'), 10);
  ll.prepareLoci(100, 2);
  ll.accumulateActivity(1000, 1100, ref.data(), list());
  EXPECT_EQ(ll.coverage[50] & LocusLikelihoods::kCountMask, 20u);
  EXPECT_TRUE(ll.coverage[50] & LocusLikelihoods::kEvidence);
  EXPECT_EQ(ll.coverage[70] & LocusLikelihoods::kCountMask, 21u);
  EXPECT_FALSE(ll.coverage[72] & LocusLikelihoods::kEvidence);
  // Rows: ten reference and ten non-reference quality-30 rows.
  const double* r30 = table.row(257 + 30);
  for (int g = 0; g <= 2; ++g) EXPECT_NEAR(ll.likelihoods(0, 50)[g], 10 * r30[g] + 10 * r30[2 - g], 1e-9);
  std::vector<double> p(100, 7);
  std::vector<int> ext(100, 7);
  ll.activityProbabilities(*engine, 1000, 1060, ref.data(), p.data(), ext.data());
  const double qual50 = -10 * engine->acResult.log10PosteriorAC0;
  EXPECT_GT(qual50, 4);
  EXPECT_DOUBLE_EQ(p[50], 1 - std::pow(10.0, -qual50 / 10));
  EXPECT_EQ(ext[50], 0);
  EXPECT_FALSE(ll.coverage[50] & LocusLikelihoods::kEvidence);  // cleared
  EXPECT_TRUE(std::signbit(p[10]) && p[10] == 0);
  ll.activityProbabilities(*engine, 1060, 1061, ref.data(), p.data() + 60, ext.data() + 60);
  // Failing: -QUAL with QUAL from the posterior of a variant.
  EXPECT_LE(p[60], 0);
  EXPECT_DOUBLE_EQ(p[60], 10 * engine->acResult.log10PosteriorACgt0);
  ll.activityProbabilities(*engine, 1061, 1100, ref.data(), p.data() + 61, ext.data() + 61);
  for (int i = 65; i < 75; ++i) EXPECT_TRUE(p[size_t(i)] == 0 && std::signbit(p[size_t(i)])) << i;
}

// The activity call runs with both confidences capped at 4: a locus whose
// QUAL lies between 4 and the engine's confidence of 30 passes. A read whose
// mate maps to another contig counts for the activity.
TEST_F(Activity, ConfidencesCappedAtFourAndMatesElsewhereCounted) {
  ASSERT_EQ(engine->callConf, 30);
  ASSERT_EQ(engine->emitConf, 30);
  LocusLikelihoods ll(&table, 1, &map, 20, 10);
  for (int i = 0; i < 12; ++i) {
    std::string b(40, 'A');
    if (i < 3) b[10] = 'C';
    Read& r = add(1030, "40M", b, 20);
    if (i == 0) r.xflag = 1;
  }
  ll.prepareLoci(100, 2);
  ll.accumulateActivity(1000, 1100, ref.data(), list());
  EXPECT_EQ(ll.coverage[40] & LocusLikelihoods::kCountMask, 12u);
  std::vector<double> p(100);
  std::vector<int> ext(100);
  ll.activityProbabilities(*engine, 1000, 1100, ref.data(), p.data(), ext.data());
  const double qual = -10 * engine->acResult.log10PosteriorAC0;
  EXPECT_GT(qual, 4);
  EXPECT_LT(qual, 30);
  EXPECT_DOUBLE_EQ(p[40], 1 - std::pow(10.0, -qual / 10));
}

TEST_F(Activity, FragmentTrimmingAndDeletions) {
  LocusLikelihoods ll(&table, 1, &map, 20, 10);
  // A reverse read at [1040, 1090) whose mate starts at 1060 with template
  // length -30: no coverage before 1060. Its forward mate at 1060 with
  // template 30 ends at 1090 (limited to 1060 + 30).
  Read& rev = add(1040, "50M", std::string(50, 'A'));
  rev.flag = 0x1 | 0x10;
  rev.mpos = 1060;
  rev.isize = -30;
  Read& fwd = add(1060, "40M", std::string(40, 'A'));
  fwd.flag = 0x1 | 0x20;
  fwd.mpos = 1040;
  fwd.isize = 30;
  // A deletion at 1010-1012.
  add(1000, "10M2D10M", std::string(20, 'A'));
  ll.prepareLoci(100, 2);
  ll.accumulateActivity(1000, 1100, ref.data(), list());
  EXPECT_EQ(ll.coverage[59], 0u);
  EXPECT_EQ(ll.coverage[60], 2u);
  EXPECT_EQ(ll.coverage[89], 2u);
  EXPECT_EQ(ll.coverage[90], 0u);
  EXPECT_TRUE(ll.coverage[10] & LocusLikelihoods::kEvidence);
  EXPECT_EQ(ll.coverage[10] & LocusLikelihoods::kCountMask, 1u);
  const double* r30 = table.row(257 + 30);
  EXPECT_DOUBLE_EQ(ll.likelihoods(0, 11)[0], r30[2]);
  // The block edges beside the deletion count as non-reference too.
  EXPECT_TRUE(ll.coverage[9] & LocusLikelihoods::kEvidence);
  EXPECT_TRUE(ll.coverage[12] & LocusLikelihoods::kEvidence);
  EXPECT_FALSE(ll.coverage[8] & LocusLikelihoods::kEvidence);
  // With a minimum base quality above 29 deletions are ignored.
  LocusLikelihoods strict(&table, 1, &map, 20, 30);
  strict.prepareLoci(100, 2);
  strict.accumulateActivity(1000, 1100, ref.data(), list());
  EXPECT_FALSE(strict.coverage[10] & LocusLikelihoods::kEvidence);
  EXPECT_EQ(strict.likelihoods(0, 11)[0], 0);
}

TEST_F(Activity, SoftClipMeanAndExtension) {
  LocusLikelihoods ll(&table, 1, &map, 20, 10);
  // Reads clipped before 1050 with 10, 10, 10, 7 high-quality clipped bases
  // (running mean 9.25); the first aligned base borders the clip.
  for (int h : {10, 10, 10, 7}) {
    std::string b(size_t(h) + 30, 'A');
    Read& r = add(1050, (std::to_string(h) + "S30M").c_str(), b);
    (void)r;
  }
  // A low-quality clip (no high-quality bases) at 1080.
  Read& low = add(1080, "5S10M", std::string(15, 'A'));
  for (int i = 0; i < 5; ++i) reads.back()->quals[size_t(i)] = 5;
  (void)low;
  ll.prepareLoci(100, 2);
  ll.accumulateActivity(1000, 1100, ref.data(), list());
  EXPECT_EQ(ll.counter[50], 4u);
  EXPECT_DOUBLE_EQ(ll.mean[50], 9.25);
  EXPECT_EQ(ll.counter[51], 0u);
  EXPECT_EQ(ll.counter[80], 1u);
  EXPECT_EQ(ll.mean[80], 0);
  // The reads end at 1080 inside the window: no clip there, no count.
  EXPECT_EQ(ll.counter[79], 0u);
  std::vector<double> p(100);
  std::vector<int> ext(100);
  ll.activityProbabilities(*engine, 1000, 1100, ref.data(), p.data(), ext.data());
  ASSERT_GT(p[50], 0);
  EXPECT_EQ(ext[50], 9);  // truncated mean above 6
  EXPECT_EQ(ext[80], 0);
}

TEST_F(Activity, PloidyOneUsesThreeColumns) {
  PloidyLikelihoodTable haploid;
  haploid.buildPloidyTable(1);
  LocusLikelihoods ll(&haploid, 1, &map, 20, 10);
  for (int i = 0; i < 6; ++i) {
    std::string b(20, 'A');
    b[5] = 'T';
    add(1000, "20M", b);
  }
  ll.prepareLoci(100, 2);
  ll.accumulateActivity(1000, 1100, ref.data(), list());
  const double* r = haploid.row(257 + 30);
  for (int g = 0; g <= 2; ++g) EXPECT_DOUBLE_EQ(ll.likelihoods(0, 5)[g], 6 * r[2 - g]);
  EXPECT_DOUBLE_EQ(ll.likelihoods(0, 5)[1], 6 * (std::log10(0.5 * (1 - 1e-3) + 0.5 * 1e-3 / 3)));
  std::vector<double> p(100);
  std::vector<int> ext(100);
  ll.activityProbabilities(*engine, 1000, 1100, ref.data(), p.data(), ext.data());
  EXPECT_GT(p[5], 0.9);
  // A read of another sample (no output slot) adds nothing.
  ReadGroup other;
  other.sampleIndex = 3;
  reads.clear();
  reads.push_back(std::make_unique<TestRead>(1000, "20M", std::string(20, 'T'), 30, &other));
  ll.prepareLoci(100, 2);
  ll.accumulateActivity(1000, 1100, ref.data(), list());
  EXPECT_EQ(ll.coverage[5], 0u);
}

}  // namespace

namespace {

// The informative rule recomputed directly: position k of a stretch of n
// bases starting at read offset 0 and reference offset 0, with lread read
// bases and lref reference bases available.
std::vector<int> bruteInformative(const std::string& read, const std::vector<uint8_t>& q, const std::string& ref,
                                  int n, int lread, int lref) {
  std::vector<int> out(size_t(n), 0);
  auto sum = [&](int k, int dr, int df) {
    int s = 0;
    for (int m = 0; k + m + dr < lread && k + m + df < lref; ++m)
      if (read[size_t(k + m + dr)] != ref[size_t(k + m + df)]) s += q[size_t(k + m + dr)];
    return s;
  };
  const int L = std::min(lread, lref);
  for (int k = 0; k < n && k < L - 10; ++k) {
    const int s0 = sum(k, 0, 0);
    bool all = true;
    for (int i = 1; i <= 10; ++i) all = all && sum(k, i, 0) > s0 && sum(k, 0, i) > s0;
    out[size_t(k)] = all;
  }
  return out;
}

struct Reference : ::testing::Test {
  ReadGroup rg0, rg1;
  std::vector<int> map{0, 1};
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  PloidyLikelihoodTable table;
  void SetUp() override {
    rg0.sampleIndex = 0;
    rg1.sampleIndex = 1;
    table.buildPloidyTable(2);
  }
  Read& add(Locus pos, const std::string& bases, uint8_t q = 30, const ReadGroup* rg = nullptr) {
    const std::string cig = std::to_string(bases.size()) + "M";
    reads.push_back(std::make_unique<TestRead>(pos, cig.c_str(), bases, q, rg ? rg : &rg0));
    ReadClip c;
    c.read = &reads.back()->read;
    c.soff = 0;
    c.eoff = int32_t(bases.size());
    c.sloc = pos;
    c.eloc = pos + Locus(bases.size());
    clips.push_back(c);
    return reads.back()->read;
  }
};

TEST_F(Reference, InformativeRuleAgainstBruteForce) {
  std::mt19937 rng(7);
  auto randomBases = [&](size_t n) {
    std::string s(n, 'A');
    for (char& ch : s) ch = "ACGT"[rng() % 4];
    return s;
  };
  const std::string ref = randomBases(300);  // loci [0, 300)
  std::vector<int> want(300, 0);
  for (int r = 0; r < 40; ++r) {
    const int pos = int(rng() % 200), len = 30 + int(rng() % 60);
    std::string b = ref.substr(size_t(pos), size_t(len));
    // Some mismatches, and now and then a shifted copy (an indel-like read).
    for (int m = 0; m < 3; ++m)
      if (rng() % 2) b[size_t(rng() % size_t(len))] = "ACGT"[rng() % 4];
    if (r % 5 == 0) b = ref.substr(size_t(pos + 2), size_t(len));
    Read& rd = add(Locus(pos), b, uint8_t(20 + rng() % 20));
    (void)rd;
    const int lref = 300 - pos;
    std::vector<int> inf = bruteInformative(b, reads.back()->quals, ref.substr(size_t(pos)), len, len, lref);
    for (int k = 0; k < len; ++k) want[size_t(pos + k)] += inf[size_t(k)];
  }
  LocusLikelihoods ll(&table, 1, &map, 20, 6);
  ll.prepareLoci(300, 2);
  ll.accumulateReference(0, 300, 0, 300, ref.data(), clips, 6, 10, 0x10000);
  int total = 0;
  for (int l = 0; l < 300; ++l) {
    ASSERT_EQ(int(ll.counter[l]), want[size_t(l)]) << l;
    total += want[size_t(l)];
  }
  EXPECT_GT(total, 100);
}

TEST_F(Reference, CapsRepeatsAndSamples) {
  std::mt19937 rng(3);
  std::string ref(200, 'A');
  for (char& ch : ref) ch = "ACGT"[rng() % 4];
  // Sample 0: 50 reads over [20, 120): capped at 40 quality-45 reads.
  for (int i = 0; i < 50; ++i) add(20, ref.substr(20, 100));
  // Sample 1: 20 reads over locus 100, half of them ending within ten
  // bases after it (not informative there): its own count, 10, caps it.
  for (int i = 0; i < 10; ++i) add(60, ref.substr(60, 80), 30, &rg1);
  for (int i = 0; i < 10; ++i) add(60, ref.substr(60, 45), 30, &rg1);
  // A read whose mate maps to another contig: left out.
  Read& away = add(20, ref.substr(20, 100), 30, &rg1);
  away.xflag = 1;
  LocusLikelihoods ll(&table, 2, &map, 20, 6);
  ll.prepareLoci(200, 2);
  ll.accumulateReference(0, 200, 0, 200, ref.data(), clips, 6, 10, 0x10000);
  const double* cap = table.row(256);
  for (int g = 0; g <= 2; ++g) {
    EXPECT_DOUBLE_EQ(ll.likelihoods(0, 50)[g], 40 * cap[g]);
    EXPECT_DOUBLE_EQ(ll.likelihoods(1, 100)[g], 10 * cap[g]);
  }
  EXPECT_EQ(ll.counter[200 + 100], 10u);
  EXPECT_EQ(ll.coverage[30], 50u);  // the read with the mate elsewhere is not counted

  // Repeats: every read shift-matches, nothing is informative, no
  // confidence at all.
  clips.clear();
  reads.clear();
  std::string rep;
  while (rep.size() < 200) rep += "AC";
  for (int i = 0; i < 10; ++i) add(10, rep.substr(10, 80));
  LocusLikelihoods lr(&table, 1, &map, 20, 6);
  lr.prepareLoci(200, 2);
  lr.accumulateReference(0, 200, 0, 200, rep.data(), clips, 6, 10, 0x10000);
  for (int g = 0; g <= 2; ++g) EXPECT_EQ(lr.likelihoods(0, 40)[g], 0);
  EXPECT_EQ(lr.coverage[40], 10u);
}

TEST_F(Reference, PloidyOneDeletionsAndLowQuality) {
  PloidyLikelihoodTable haploid;
  haploid.buildPloidyTable(1);
  std::string ref(100, 'C');
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = "ACGT"[(i * 7 + i / 3) % 4];
  reads.push_back(std::make_unique<TestRead>(10, "20M3D20M", ref.substr(10, 20) + ref.substr(33, 20), 30, &rg0));
  ReadClip c;
  c.read = &reads.back()->read;
  c.eoff = 40;
  c.sloc = 10;
  c.eloc = 53;
  clips.push_back(c);
  add(60, ref.substr(60, 20), 5);  // qualities at or below 6: no likelihoods
  LocusLikelihoods ll(&haploid, 1, &map, 20, 6);
  ll.prepareLoci(100, 1);
  ll.accumulateReference(0, 100, 0, 100, ref.data(), clips, 6, 10, 0x10000);
  const double* r30 = haploid.row(30);
  // Two columns per locus.
  EXPECT_EQ(ll.likelihoods(0, 1) - ll.likelihoods(0, 0), 2);
  // A deleted locus: row 30 backwards (r30[1], r30[0]), then the second
  // value lowered to the first.
  EXPECT_DOUBLE_EQ(ll.likelihoods(0, 31)[0], r30[1]);
  EXPECT_DOUBLE_EQ(ll.likelihoods(0, 31)[1], r30[1]);
  EXPECT_EQ(ll.coverage[31], 1u);
  EXPECT_EQ(ll.coverage[29], 1u);
  EXPECT_EQ(ll.likelihoods(0, 70)[0], 0);
  EXPECT_EQ(ll.coverage[70], 0u);
}

}  // namespace
