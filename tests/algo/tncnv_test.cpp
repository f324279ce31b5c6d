// Allelic copy-number pieces against independent values (tncnv_ref.py:
// a transcription of the optimiser and the draws, scipy and numpy), and the
// fixtures of the pileup reader, the joint segments and the summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/AllelicFraction.h"
#include "base/BrentOptimizer.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

using cnv::AllelicFraction;
using cnv::HetPileup;
using cnv::JointSegment;

// Runs the Python script with one argument that names the block wanted and reads its output as one
// number per line. The exit status is checked with EXPECT, because ASSERT only compiles in a
// function returning void; so the parsing goes on after a failed run, and std::stod throws on a
// line that does not start with a number.
std::vector<double> reference(const std::string& what) {
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " '" PELMORIX_SOURCE_DIR
                                               "/tests/algo/tncnv_ref.py' " + what, &st);
  EXPECT_EQ(st, 0) << out.substr(0, 2000);
  std::vector<double> v;
  std::istringstream is(out);
  std::string l;
  while (std::getline(is, l)) v.push_back(std::stod(l));
  return v;
}

}  // namespace

// Every comparison here is exact, so the optimiser must repeat the reference's arithmetic
// operation by operation, not just land on the same optimum.
TEST(TNcnvUnits, BrentStepForStepAgainstTranscription) {
  const std::vector<double> ref = reference("brent");
  struct Case {
    std::function<double(double)> f;
    int goal;
    double lo, hi, start;
    int maxEval;
    double rel, abs;
  };
  // Cases are paired with the reference by position alone, so their order and number must agree
  // with what the script prints.
  const Case cases[] = {
      {[](double x) { return (x - 2.5) * (x - 2.5) + 1; }, 1, 0, 10, 1, 100, 1e-10, 1e-12},
      {[](double x) { return std::cos(x); }, 0, 2, 4, 3, 100, 1e-3, 1e-3},
      {[](double) { return 3.0; }, 0, 0, 0.5, 0.2, 50, 1e-3, 1e-3},
      {[](double x) { return std::sin(3 * x) + 0.1 * x * x; }, 1, -4, 4, 0.5, 1000, 1e-3, 1e-3},
      {[](double x) { return x < 0.3 ? 0.0 : 1.0; }, 1, 0, 1, 0.9, 30, 1e-6, 1e-6},
      {[](double x) { return (x - 2.5) * (x - 2.5) + 1; }, 1, 0, 10, 9, 5, 1e-10, 1e-12},
  };
  // Cursor into the flat reference list. Each case takes up n, then the n points evaluated, then
  // the final x and its value.
  size_t at = 0;
  for (size_t c = 0; c < std::size(cases); ++c) {
    std::vector<double> trace;
    const BrentOptimizer brent(cases[c].maxEval, cases[c].rel, cases[c].abs);
    // The comma expression records each point before evaluating it, so the trace holds every call
    // in order, the start included.
    const auto [x, fx] = brent.optimize([&](double t) { return trace.push_back(t), cases[c].f(t); }, cases[c].goal,
                                        cases[c].lo, cases[c].hi, cases[c].start);
    ASSERT_LT(at, ref.size());
    const size_t n = static_cast<size_t>(ref[at++]);
    // This has to stop the test: the loop below indexes trace up to n and would run past its end
    // if fewer points had been evaluated.
    ASSERT_EQ(trace.size(), n) << "case " << c;
    if (c == 5) { EXPECT_EQ(n, 6u); }  // the limit counts the steps after the start
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(trace[i], ref[at + i]) << "case " << c << " step " << i;
    at += n;
    EXPECT_EQ(x, ref[at]) << "case " << c;
    EXPECT_EQ(fx, ref[at + 1]) << "case " << c;
    at += 2;
  }
}

// The reference holds three values for each pair of site and parameters, 8 * 4 * 3 = 96 in all,
// and ends with four more: three segment likelihoods and the initial minor fraction.
TEST(TNcnvUnits, LikelihoodsAgainstScipy) {
  const std::vector<double> ref = reference("lik");
  const int sites[][2] = {{5, 7}, {0, 12}, {9, 0}, {3, 3}, {20, 41}, {1, 30}, {38, 52}, {70, 95}};
  const double lik[][2] = {{0.3, 1.1}, {0.5, 1.0}, {0.05, 0.8}, {0.45, 1.6}};
  // Shape and rate of a gamma distribution from its mean and variance: mean * mean / variance and
  // mean / variance. For 1.2 and 0.15 that is 9.6 and 8, and back again 9.6 / 8 = 1.2 and 9.6 / 64
  // = 0.15. The narrow pair has mean 1.05 and variance 0.01.
  const double alpha = 1.2 * 1.2 / 0.15, beta = 1.2 / 0.15;
  const double narrowAlpha = 1.05 * 1.05 / 0.01, narrowBeta = 1.05 / 0.01;
  size_t at = 0;
  for (const auto& s : sites)
    for (const auto& l : lik) {
      EXPECT_NEAR(AllelicFraction::logLikelihoodGivenBias(s[0], s[1], l[1], l[0]), ref[at], 1e-12);
      // The tolerance is relative for values beyond 1 in size and absolute below that, so large
      // log-likelihoods are not held to more digits than a double can carry.
      EXPECT_NEAR(AllelicFraction::logLikelihoodOverBias(s[0], s[1], alpha, beta, l[0]), ref[at + 1],
                  1e-12 * std::max(1.0, std::fabs(ref[at + 1])));
      EXPECT_NEAR(AllelicFraction::logLikelihoodOverBias(s[0], s[1], narrowAlpha, narrowBeta, l[0]), ref[at + 2],
                  1e-12 * std::max(1.0, std::fabs(ref[at + 2])));
      at += 3;
    }
  AllelicFraction af;
  // The cursor, at 96 after the loop above, also serves as the position, which gives the sites
  // distinct positions from 96 to 103, all inside the segment built below.
  for (const auto& s : sites) af.inputSites.push_back({"chr1", static_cast<uint32_t>(at++), s[1], s[0]});
  af.groupSitesByContig();
  af.prepare();
  // One segment over all the sites. afFirst and afEnd are site indexes with the end excluded, not
  // base positions.
  std::vector<JointSegment> one(1, JointSegment("chr1", 0, 100000, nullptr, nullptr));
  one[0].afFirst = 0;
  one[0].afEnd = static_cast<int32_t>(af.sites.size());
  one[0].afCount = one[0].afEnd;
  // The probes are raw pointers to intervals that af owns, so prepare() must have run before they
  // are collected, and the segments built on them must not outlive af's intervals.
  std::vector<const Interval*> probes;
  for (const auto& e : af.siteIntervals) probes.push_back(e.get());
  af.snpSegments = std::make_unique<cnv::Segments>(probes, af.siteSignal.data());
  af.snpSegments->setSegments(one);
  // Jumps to the closing four values. The loop uses up three, which leaves the last one for the
  // initial minor fraction.
  at = ref.size() - 4;
  for (double f : {0.2, 0.35, 0.5}) EXPECT_NEAR(af.segmentLogLikelihood(0, 1.2, 0.15, 0.02, f), ref[at++], 1e-10);
  af.initMinorFractions();
  ASSERT_EQ(af.minorAlleleFractions.size(), 1u);
  EXPECT_NEAR(af.minorAlleleFractions[0], ref.back(), 1e-12);
  // A zero-count site gives finite values and a signal no lower than 0.001.
  for (double v : af.siteSignal) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GE(v, 0.001);
  }
  // One pass of the SNP segmentation makes no fit.
  af.segmentSnps(1);
  EXPECT_EQ(af.meanBias, 1.0);
  EXPECT_EQ(af.biasVariance, 0.1);
  EXPECT_EQ(af.outlierProbability, 0.01);
  ASSERT_TRUE(af.snpSegments);
  // The single segment is set again so that the fit starts from a known segmentation, whatever
  // segmentSnps left behind.
  af.snpSegments->setSegments(one);
  const int32_t iterations = af.fit();
  EXPECT_GE(iterations, 2);
  EXPECT_LE(iterations, 50);
  // No segment: 0.
  AllelicFraction empty;
  empty.snpSegments = std::make_unique<cnv::Segments>(std::vector<const Interval*>(), nullptr);
  EXPECT_EQ(empty.totalLogLikelihood(1, 0.1, 0.01), 0);
}

TEST(TNcnvUnits, GeneratorAndExponentialDraws) {
  JavaUtil::Random g(42);
  const std::vector<double> uniform = reference("random");
  ASSERT_EQ(uniform.size(), 100000u);
  EXPECT_EQ(uniform[0], 0.7275636800328681);
  // ASSERT and not EXPECT: once the two sequences part, the later draws would differ as well and
  // flood the output with up to 100,000 failures.
  for (double u : uniform) ASSERT_EQ(g.nextDouble(), u);
  const std::vector<double> ref = reference("exp");
  const std::vector<double>& table = cnv::exponentialTable();
  ASSERT_EQ(table.size(), 16u);
  // Layout of this block: the table size, the 16 table entries at indexes 1 to 16, then the draws
  // from index 17 on.
  ASSERT_EQ(static_cast<size_t>(ref[0]), 16u);
  for (size_t k = 0; k < 16; ++k) EXPECT_EQ(table[k], ref[1 + k]);
  // Entry k is the sum of ln(2)^i / i! for i from 1 to k + 1. The first is ln 2 = 0.6931, the
  // second adds 0.4805 / 2 = 0.2402 to give 0.9334, and by the sixteenth the sum has reached 1 in
  // double precision.
  EXPECT_EQ(table[0], 0.6931471805599453);
  EXPECT_EQ(table[1], 0.9333736875190459);
  EXPECT_EQ(table[15], 1.0);
  JavaUtil::Random e(42);
  for (size_t k = 17; k < ref.size(); ++k) {
    const double v = cnv::nextExponential(1.0, e);
    ASSERT_EQ(v, ref[k]) << k;
    ASSERT_GE(v, 0);
  }
  // The slice draw stays inside its bounds, and a width of 0 keeps the start.
  JavaUtil::Random s(42);
  for (int k = 0; k < 2000; ++k) {
    // The starting points run from 0 to 0.49, so the lower bound itself is among them; the result
    // must still lie at least 1e-10 inside both ends.
    const double x = cnv::sliceSample(s, [](double t) { return -t * t * 50; }, 0, 0.5, 0.01 * (k % 50), 0.3);
    ASSERT_GE(x, 1e-10);
    ASSERT_LE(x, 0.5 - 1e-10);
  }
  EXPECT_EQ(cnv::sliceSample(s, [](double t) { return -t; }, 0, 1, 0.25, 0.0), 0.25);
  EXPECT_EQ(cnv::estimateSliceWidth([](double t) { return t * t; }, 0.0), 0.0);
}

TEST(TNcnvUnits, KsDistanceAndHodgesLehmann) {
  const std::vector<double> ks = reference("ks");
  const std::vector<std::vector<double>> samples[] = {
      {{0.1, 0.4, 0.35, 0.8, 0.9}, {0.2, 0.25, 0.5, 0.55, 0.95, 1.2, 0.05}},
      {{1.0, 2.0, 3.0, 4.0}, {1.5, 2.5, 3.5, 10.0}},
      {{0.3, 0.31, 0.7}, {0.1, 0.2, 0.25, 0.9, 0.33, 0.34}}};
  for (size_t k = 0; k < std::size(samples); ++k) {
    std::vector<double> x = samples[k][0], y = samples[k][1];
    EXPECT_NEAR(AllelicFraction::ksDistance(x, y), ks[k], 1e-15) << k;
  }
  struct Three {
    std::vector<double> x, y;
    double d;
  };
  // The same values in another order give 0, so the input need not be sorted, and samples that do
  // not overlap give 1. The third case pins the result for values repeated within a sample.
  for (Three c : {Three{{0.3, 0.1, 0.7}, {0.7, 0.3, 0.1}, 0}, Three{{0, 1}, {2, 3}, 1}, Three{{1, 1}, {1, 1}, 0.5}})
    EXPECT_EQ(AllelicFraction::ksDistance(c.x, c.y), c.d);
  const std::vector<double> hl = reference("hl");
  size_t at = 0;
  // Each block is n values of x, m values of y and then the expected shift. For 7 and 9 that is
  // indexes 0 to 15 with the answer at 16, and the next block starts at 17.
  for (auto [n, m] : {std::pair<size_t, size_t>{7, 9}, {10, 10}, {1, 4}, {301, 250}}) {
    std::vector<double> x(hl.begin() + at, hl.begin() + at + n), y(hl.begin() + at + n, hl.begin() + at + n + m);
    at += n + m;
    EXPECT_EQ(AllelicFraction::hodgesLehmann(x, y), hl[at]) << n << "x" << m;
    ++at;
  }
}

TEST(TNcnvUnits, PosteriorSummaries) {
  const std::vector<double> ref = reference("deciles");
  // The block has 111 numbers: 100 samples, the nine deciles, and the lower and upper bounds at
  // 109 and 110.
  const std::vector<double> x(ref.begin(), ref.begin() + 100);
  const cnv::PosteriorSummary s = cnv::summarizePosterior(x, 0.05);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(s.deciles[k], ref[100 + static_cast<size_t>(k)], 1e-14);
  EXPECT_EQ(s.lower, ref[109]);
  EXPECT_EQ(s.upper, ref[110]);
  // The mode: the kernel density's maximum on a dense grid, within the
  // optimiser's tolerance.
  double mean = 0, mn = x[0], mx = x[0];
  for (double v : x) mean += v / 100, mn = std::min(mn, v), mx = std::max(mx, v);
  double ss = 0;
  for (double v : x) ss += (v - mean) * (v - mean);
  // The rule-of-thumb bandwidth, 1.06 * sd * n^(-1/5), with the sample variance (divisor n - 1 =
  // 99). It has to be the bandwidth summarizePosterior uses, or the two maxima would belong to
  // different curves.
  const double h = 1.06 * std::sqrt(ss / 99) * std::pow(100.0, -0.2);
  // A density is never negative, so starting from -1 makes the first grid point the initial best.
  double best = mn, bestD = -1;
  for (int k = 0; k <= 100000; ++k) {
    const double y = mn + (mx - mn) * k / 100000;
    const double d = cnv::kernelDensity(x, h, y);
    if (d > bestD) bestD = d, best = y;
  }
  EXPECT_NEAR(s.centre, best, 2 * (0.01 * std::fabs(best) + 0.01 * (mx - mn)));
  const cnv::PosteriorSummary one = cnv::summarizePosterior({0.3}, 0.05);
  EXPECT_EQ(one.centre, 0.3);
  EXPECT_EQ(one.lower, 0.3);
  EXPECT_EQ(one.upper, 0.3);
  // Equal samples have no spread, so the bandwidth formula above would give 0. The centre must
  // still be the common value.
  const cnv::PosteriorSummary same = cnv::summarizePosterior({0.2, 0.2, 0.2, 0.2}, 0.05);
  EXPECT_EQ(same.centre, 0.2);
  EXPECT_EQ(same.lower, same.upper);
  EXPECT_THROW(cnv::summarizePosterior({}, 0.05), InvalidArgument);
  EXPECT_THROW(cnv::summarizePosterior({1, 2}, 1.0), InvalidArgument);

  cnv::PosteriorSummary a, b, nan;
  a.centre = 0.10, a.lower = 0.095, a.upper = 0.105;
  b.centre = 0.13, b.lower = 0.12, b.upper = 0.14;
  nan.centre = nan.lower = nan.upper = std::nan("");
  // The centres are 0.03 apart and the half-widths are 0.005 and 0.01: a threshold of 2 accepts
  // the pair and 1 does not. A nan summary counts as similar even at 0, so it cannot keep two
  // segments apart.
  EXPECT_TRUE(cnv::summariesSimilar(a, b, 2));
  EXPECT_FALSE(cnv::summariesSimilar(a, b, 1));
  EXPECT_TRUE(cnv::summariesSimilar(a, nan, 0));
  const cnv::PosteriorSummary c = cnv::combineSummaries(a, b);
  // Inverse-variance weighting with the half-widths as standard deviations. The weights are 40,000
  // and 10,000, so the centre is (4000 + 1300) / 50,000 = 0.106, nearer the narrower summary, and
  // the variance is 1 / 50,000.
  const double va = 0.005 * 0.005, vb = 0.01 * 0.01, v = 1 / (1 / va + 1 / vb);
  EXPECT_NEAR(c.centre, (0.10 / va + 0.13 / vb) * v, 1e-15);
  EXPECT_NEAR(c.upper - c.lower, 2 * std::sqrt(v), 1e-15);
  EXPECT_EQ(cnv::combineSummaries(nan, b).centre, b.centre);
  EXPECT_EQ(cnv::combineSummaries(a, nan).centre, a.centre);
}

TEST(TNcnvUnits, TumorPileupReaderAndSiteOrder) {
  testutil::TempDir t;
  testutil::write_file(t.file("p.het"),
                       "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n# note\nchr2\t100\t7\t5\nchr2\t0x10\t3\tx\n"
                       "chr10\t0\t1\t1\textra\nchr10\t501\t0\t0\n");
  const std::vector<HetPileup> p = cnv::readTumorPileup(t.file("p.het"));
  // The header and the # line give no record, and the fifth column of the chr10 line is ignored.
  ASSERT_EQ(p.size(), 4u);
  // Positions become 0-based: 100 is stored as 99, and 0x10 is read as hexadecimal 16 and stored
  // as 15. A position of 0 wraps round to the largest 32-bit value, and a count that is not a
  // number reads as 0.
  EXPECT_EQ(p[0].position, 99u);
  EXPECT_EQ(p[0].refCount, 7);
  EXPECT_EQ(p[0].altCount, 5);
  EXPECT_EQ(p[1].position, 15u);
  EXPECT_EQ(p[1].altCount, 0);
  EXPECT_EQ(p[2].position, 4294967295u);
  AllelicFraction af;
  af.inputSites = p;
  af.groupSitesByContig();
  // chr10 before chr2; the zero-depth site is left out.
  ASSERT_EQ(af.sites.size(), 3u);
  EXPECT_EQ(af.sites[0].contig, "chr10");
  EXPECT_EQ(af.sites[1].contig, "chr2");
  af.prepare();
  // Index 1 is the site at 99 although 15 is on the same contig: grouping orders the contigs but
  // keeps the input order within each. The name carries the 0-based position.
  EXPECT_EQ(af.siteIntervals[1]->name, "chr2_99");
  EXPECT_EQ(af.siteIntervals[1]->start, 99u);
  EXPECT_EQ(af.siteIntervals[1]->end, 100u);
  // Too few columns and an empty line are both errors; a blank line is not skipped.
  for (const char* bad : {"chr1\t100\t7\n", "\n"}) {
    testutil::write_file(t.file("bad.het"), bad);
    try {
      cnv::readTumorPileup(t.file("bad.het"));
      ADD_FAILURE() << bad;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Ill-formed tumor pileup file.");
    }
  }
  EXPECT_THROW(cnv::readTumorPileup(t.file("none.het")), InvalidArgument);
  testutil::write_file(t.file("pos.het"), "chr1\tabc\t1\t1\n");
  // Unlike a count, a position that is not a number is not read as 0: the conversion's exception
  // reaches the caller.
  EXPECT_THROW(cnv::readTumorPileup(t.file("pos.het")), std::invalid_argument);
}

namespace {

// A copy-ratio series over targets and an SNP series over sites on chr1.
struct JointFixture {
  std::vector<Interval> targets, sites;
  std::vector<const Interval*> tp, sp;
  std::vector<double> tv, sv;
  std::unique_ptr<cnv::Segments> cr;
  AllelicFraction af;

  JointFixture(const std::vector<std::pair<uint32_t, uint32_t>>& t, const std::vector<uint32_t>& s) {
    for (auto [a, b] : t) targets.push_back(Interval{"chr1", a, b});
    for (uint32_t p : s) sites.push_back(Interval{"chr1", p, p + 1});
    // Pointers are taken only once the vectors are complete, since a push_back that reallocates
    // would leave them dangling. The pointer is added before the value, so the size counts from 1
    // and the signal runs 0.1, 0.2, 0, 0.1 and so on.
    for (const Interval& i : targets) tp.push_back(&i), tv.push_back(0.1 * static_cast<double>(tp.size() % 3));
    for (const Interval& i : sites) sp.push_back(&i), sv.push_back(0.4);
    cr = std::make_unique<cnv::Segments>(tp, tv.data());
    af.snpSegments = std::make_unique<cnv::Segments>(sp, sv.data());
    for (uint32_t p : s) af.sites.push_back({"chr1", p, 10, 10});
    af.siteSignal.assign(s.size(), 0.4);
  }
  // The bounds are indexes into the targets with the end excluded, not base positions; snpSegment
  // takes site indexes in the same way.
  void crSegment(int32_t a, int32_t b) { cr->segments.push_back(std::make_unique<cnv::Segment>(cr.get(), "chr1", a, b)); }
  void snpSegment(int32_t a, int32_t b) {
    af.snpSegments->segments.push_back(std::make_unique<cnv::Segment>(af.snpSegments.get(), "chr1", a, b));
  }
};

}  // namespace

TEST(TNcnvUnits, JointSegmentFixtures) {
  {
    // A copy-ratio segment [100, 200) and an SNP segment [150, 180): one joint segment.
    JointFixture f({{100, 120}, {130, 145}, {155, 165}, {185, 200}}, {150, 160, 179});
    f.crSegment(0, 4);
    f.snpSegment(0, 3);
    const std::vector<JointSegment> j = f.af.unionSegments(*f.cr);
    ASSERT_EQ(j.size(), 1u);
    // The outer bounds come from the first and last target. The SNP segment's edges at 150 and 180
    // lie inside and do not split the result.
    EXPECT_EQ(j[0].start, 100u);
    EXPECT_EQ(j[0].end, 200u);
    EXPECT_EQ(j[0].crCount, 4);
    EXPECT_EQ(j[0].afCount, 3);
  }
  {
    // Adjacent copy-ratio segments share a boundary; a middle without sites
    // equal to a copy-ratio segment stays.
    JointFixture f({{100, 150}, {150, 200}, {200, 250}, {300, 350}, {400, 450}}, {120, 130, 410, 420});
    // In bases the copy-ratio segments are [100, 200), [200, 350) and [400, 450). The sites fall
    // in the first and the last only, which leaves the middle one with none.
    f.crSegment(0, 2);
    f.crSegment(2, 4);
    f.crSegment(4, 5);
    f.snpSegment(0, 2);
    f.snpSegment(2, 4);
    const std::vector<JointSegment> j = f.af.unionSegments(*f.cr);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[1].start, 200u);
    EXPECT_EQ(j[1].end, 350u);
    EXPECT_EQ(j[1].afCount, 0);
  }
  {
    // Small segments: the first of the contig merges right, twice; a lone
    // small segment of its contig stays.
    JointFixture f({{100, 110}, {200, 210}, {300, 310}, {400, 410}, {500, 510}, {600, 610}}, {});
    std::vector<JointSegment> segs;
    for (int k = 0; k < 3; ++k) {
      JointSegment s("chr1", 100 + 100 * k, 110 + 100 * k, nullptr, nullptr);
      s.crSeries = f.cr.get();
      s.crFirst = k, s.crEnd = k + 1, s.crCount = 1;
      segs.push_back(s);
    }
    // Its target index points at a chr1 interval; only the contig name given here sets this
    // segment apart from the others.
    JointSegment lone("chr2", 5, 10, nullptr, nullptr);
    lone.crSeries = f.cr.get();
    lone.crFirst = 3, lone.crEnd = 4, lone.crCount = 1;
    segs.push_back(lone);
    // With a minimum of 3 targets, the first merge gives 1 + 1 = 2, which is still too small, so a
    // second one is needed to reach 3.
    const std::vector<JointSegment> m = f.af.mergeSmallSegments(segs, 3);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].crCount, 3);
    EXPECT_EQ(m[0].start, 100u);
    EXPECT_EQ(m[0].end, 310u);
    EXPECT_EQ(m[1].contig, "chr2");
  }
  {
    // A tie between two equal neighbours is drawn from the seeded generator.
    JointFixture f({{100, 110}, {120, 130}, {140, 150}, {220, 230}, {300, 310}, {320, 330}, {340, 350}}, {});
    std::vector<JointSegment> segs;
    // A middle segment of one target between two of three targets, so only the middle one is below
    // the minimum of 3.
    const int32_t ranges[][2] = {{0, 3}, {3, 4}, {4, 7}};
    for (const auto& r : ranges) {
      JointSegment s("chr1", f.targets[static_cast<size_t>(r[0])].start, f.targets[static_cast<size_t>(r[1] - 1)].end,
                     nullptr, nullptr);
      s.crSeries = f.cr.get();
      s.crFirst = r[0], s.crEnd = r[1], s.crCount = r[1] - r[0];
      segs.push_back(s);
    }
    // Shifts of -1 to both sides and equal distances (71 bases): a tie.
    for (size_t k = 0; k < f.cr->values.size(); ++k) f.cr->values[k] = k < 3 ? 0 : k == 3 ? 1 : 2;
    // The merge draws from a shared generator, so it is seeded right before the call. The twin
    // with the same seed predicts the outcome, provided the tie takes the first nextBoolean.
    cnv::alleleRandom().setSeed(42);
    JavaUtil::Random twin(42);
    const bool left = twin.nextBoolean();
    const std::vector<JointSegment> m = f.af.mergeSmallSegments(segs, 3);
    ASSERT_EQ(m.size(), 2u);
    // If the left side wins, the first segment grows to 3 + 1 = 4 targets; otherwise it keeps 3
    // and the right one takes the middle.
    EXPECT_EQ(m[0].crCount, left ? 4 : 3);
  }
}

TEST(TNcnvUnits, CopyRatioChainLengthsAndRepeatFits) {
  // Two segments of targets with sites; the chains keep 50 and 100 sweeps
  // with the default counts, and a refit repeats the copy-ratio summaries.
  std::vector<std::pair<uint32_t, uint32_t>> t;
  std::vector<uint32_t> s;
  // Each site lies 10 bases into its own target, so target k and site k always belong to the same
  // segment.
  for (uint32_t k = 0; k < 40; ++k) t.push_back({1000 + 100 * k, 1050 + 100 * k}), s.push_back(1010 + 100 * k);
  JointFixture f(t, s);
  // Two levels 0.4 apart, with the same ripple of 0 to 0.04 in both halves, so the ripple cancels
  // in the difference of the means.
  for (size_t k = 0; k < f.tv.size(); ++k) f.cr->values[k] = (k < 20 ? 0.0 : 0.4) + 0.01 * static_cast<double>(k % 5);
  // Counts of 20 and 20 give a minor fraction of 0.5, and 30 and 10 give 10 / 40 = 0.25; these are
  // the centres expected below.
  for (size_t k = 0; k < f.af.sites.size(); ++k) f.af.sites[k] = {"chr1", s[k], k < 20 ? 20 : 30, k < 20 ? 20 : 10};
  f.crSegment(0, 20);
  f.crSegment(20, 40);
  f.snpSegment(0, 20);
  f.snpSegment(20, 40);
  std::vector<JointSegment> j = f.af.unionSegments(*f.cr);
  ASSERT_EQ(j.size(), 2u);
  JointSegment noSites("chr1", 9000, 9100, nullptr, nullptr);
  // Must follow the change of counts above, so that what is derived from the sites agrees with
  // them.
  f.af.prepare();
  // Sweeps and discarded sweeps, first for copy ratio (100 - 50 = 50 kept), then for allele
  // fraction (200 - 100 = 100 kept).
  cnv::ACNVModeller model(j, f.af, 100, 50, 200, 100);
  model.fitModel();
  EXPECT_EQ(model.copyRatio.meanSamples.size(), 50u);
  EXPECT_EQ(model.alleleFraction.minorFractionSamples.size(), 100u);
  // A copy, because the second fit writes its summaries to the same member. The comparison is
  // exact, so a refit may not depend on state left by the first.
  const auto first = model.copyRatioSummaries;
  model.fitModel();
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(model.copyRatioSummaries[k].centre, first[k].centre);
  EXPECT_NEAR(model.alleleFractionSummaries[0].centre, 0.5, 0.06);
  EXPECT_NEAR(model.alleleFractionSummaries[1].centre, 0.25, 0.06);
  EXPECT_NEAR(model.copyRatioSummaries[1].centre - model.copyRatioSummaries[0].centre, 0.4, 0.05);
  // A segment of one target: the others stay finite.
  std::vector<JointSegment> withLone = j;
  JointSegment lone = j[1];
  // The last target moves out of the second segment into one of its own, and the second shrinks to
  // 19 so that no target is counted twice. Indexes of -1 with a count of 0 mark a segment without
  // sites.
  lone.crFirst = 39, lone.crEnd = 40, lone.crCount = 1, lone.afFirst = lone.afEnd = -1, lone.afCount = 0;
  withLone[1].crEnd = 39, withLone[1].crCount = 19;
  withLone.push_back(lone);
  cnv::ACNVModeller three(withLone, f.af, 100, 50, 200, 100);
  three.fitModel();
  EXPECT_TRUE(std::isfinite(three.copyRatioSummaries[0].centre));
  EXPECT_TRUE(std::isfinite(three.copyRatioSummaries[1].centre));
  EXPECT_TRUE(std::isnan(three.alleleFractionSummaries[2].centre));
  // Its row writes "nan" in every allele-fraction column.
  testutil::TempDir dir;
  three.writeOutputs(dir.file("x"), "S");
  std::istringstream rows(testutil::read_file(dir.file("x.seg")));
  std::vector<std::vector<std::string>> table;
  for (std::string l; std::getline(rows, l);) {
    std::vector<std::string> f;
    std::istringstream cols(l);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    EXPECT_EQ(f.size(), 30u) << l;
    table.push_back(f);
  }
  // The header and one row for each of the three segments, so row 3 is the segment without sites.
  ASSERT_EQ(table.size(), 4u);
  for (size_t c = 18; c < 30; ++c) EXPECT_EQ(table[3][c], "nan");
  EXPECT_NE(table[1][18], "nan");
  EXPECT_EQ(table[3][5], "0");
  cnv::ACNVModeller none(j, f.af, 1, 0, 200, 100);
  // One sweep with none discarded would leave a single sample. The constructor accepts these
  // counts; the error comes from the fit.
  EXPECT_THROW(none.fitModel(), InvalidArgument);
}
