#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algo/onco/KernelSegmentation.h"
#include "base/exception.h"
#include "external/persistence1d/persistence1d.h"
#include "support/test_util.h"

namespace {

// ---------------------------------------------------------------- persistence

// Each local minimum (under the order value, then index) but the deepest is
// paired with the highest point on the lower of its two barriers towards a
// deeper value.
struct BruteForce {
  std::vector<p1d::PersistencePair> pairs;
  int globalMinimum = -1;
};

BruteForce bruteForcePairs(const std::vector<float>& v) {
  const int n = static_cast<int>(v.size());
  auto less = [&](int a, int b) { return v[a] < v[b] || (v[a] == v[b] && a < b); };
  BruteForce out;
  for (int i = 0; i < n; ++i)
    if (out.globalMinimum < 0 || less(i, out.globalMinimum)) out.globalMinimum = i;
  for (int m = 0; m < n; ++m) {
    if ((m > 0 && less(m - 1, m)) || (m + 1 < n && less(m + 1, m)) || m == out.globalMinimum) continue;
    int best = -1;
    for (int dir : {-1, 1}) {
      int top = -1, j = m + dir;
      for (; j >= 0 && j < n && !less(j, m); j += dir)
        if (top < 0 || less(top, j)) top = j;
      if (j < 0 || j >= n) continue;  // no deeper value on this side
      if (best < 0 || less(top, best)) best = top;
    }
    out.pairs.push_back({m, best, v[best] - v[m]});
  }
  std::sort(out.pairs.begin(), out.pairs.end(), [](const auto& a, const auto& b) {
    return a.persistence < b.persistence || (a.persistence == b.persistence && a.minimumIndex < b.minimumIndex);
  });
  return out;
}

std::string pairText(const std::vector<p1d::PersistencePair>& pairs) {
  std::ostringstream s;
  for (const auto& p : pairs) s << p.minimumIndex << "-" << p.maximumIndex << ":" << p.persistence << " ";
  return s.str();
}

}  // namespace

TEST(Persistence1D, EqualsBruteForcePairing) {
  std::mt19937 gen(77);
  for (int round = 0; round < 60; ++round) {
    const int n = 1 + static_cast<int>(gen() % 300);
    // Every third array draws from five levels only: many exactly equal values.
    const bool ties = round % 3 == 0;
    std::vector<float> v(n);
    for (float& x : v)
      x = ties ? static_cast<float>(gen() % 5) : std::uniform_real_distribution<float>(-1, 1)(gen);
    p1d::Persistence1D p;
    p.run(v);
    const BruteForce want = bruteForcePairs(v);
    EXPECT_EQ(pairText(p.allPairs()), pairText(want.pairs)) << "round " << round << " n " << n;
    EXPECT_EQ(p.GetGlobalMinimumIndex(false), want.globalMinimum) << "round " << round;
    ASSERT_FALSE(p.components().empty());
    EXPECT_TRUE(p.components().front().Alive);
    // Every component but the first dies in exactly one pair.
    EXPECT_EQ(p.components().size(), p.allPairs().size() + 1);
  }
}

TEST(Persistence1D, EdgeCases) {
  p1d::Persistence1D p;
  p.run({1, 2, 3, 4, 5});
  EXPECT_EQ(p.components().size(), 1u);
  EXPECT_TRUE(p.allPairs().empty());
  EXPECT_EQ(p.GetGlobalMinimumIndex(false), 0);
  // Two equal minima: the left one is older, the right one is paired.
  p.run({3, 1, 2, 1, 3});
  ASSERT_EQ(p.allPairs().size(), 1u);
  EXPECT_EQ(p.allPairs()[0].minimumIndex, 3);
  EXPECT_EQ(p.allPairs()[0].maximumIndex, 2);
  EXPECT_EQ(p.GetGlobalMinimumIndex(false), 1);
  // Equal persistence: ascending minimum index (the pair of 4 is made first).
  p.run({0, 4, 2, 5, 1, 3, 0});
  EXPECT_EQ(pairText(p.allPairs()), "2-1:2 4-5:2 6-3:5 ");
  p.run({});
  EXPECT_EQ(p.GetGlobalMinimumIndex(false), -1);
  EXPECT_TRUE(p.allPairs().empty());
  p.run({7});
  EXPECT_EQ(p.GetGlobalMinimumIndex(false), 0);
}

// ---------------------------------------------------------------- kernel search

namespace {

struct Site {
  int id = 0;
  double af = 0;
};

// The Gaussian of the contamination model on the folded allele fraction;
// records the pairs it is asked about.
class AfSegmentation : public KernelSegmentation<Site> {
 public:
  double kernel(const Site& a, const Site& b) override {
    if (calls.size() < 20000) calls.emplace_back(a.id, b.id);
    const double fa = a.af > 0.5 ? 1 - a.af : a.af, fb = b.af > 0.5 ? 1 - b.af : b.af;
    return std::exp(-(fa - fb) * (fa - fb) / (2 * 0.025)) * scale;
  }
  std::vector<std::pair<int, int>> calls;
  double scale = 1;
};

std::vector<Site> steps(int n, const std::vector<std::pair<int, double>>& levels, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<Site> out;
  for (int i = 0; i < n; ++i) {
    double base = 0;
    for (const auto& [from, af] : levels)
      if (i >= from) base = af;
    out.push_back({i, base + std::uniform_real_distribution<double>(-0.03, 0.03)(gen)});
  }
  return out;
}

struct Twin {
  std::vector<int> basis, candidates, chosen;
  std::vector<double> sv, score;
};

Twin runTwin(const std::vector<Site>& sites, const std::string& args = "") {
  testutil::TempDir dir;
  std::string text;
  char b[64];
  for (const Site& s : sites) {
    snprintf(b, sizeof b, "%.17g\n", s.af);
    text += b;
  }
  testutil::write_file(dir.file("af.txt"), text);
  int status = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " PELMORIX_SOURCE_DIR
                                               "/tests/algo/onco/kernel_segmentation_twin.py " +
                                                   dir.file("af.txt") + " " + args,
                                               &status);
  EXPECT_EQ(status, 0) << out;
  Twin t;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    double x;
    std::vector<double> v;
    while (l >> x) v.push_back(x);
    auto ints = [&] { return std::vector<int>(v.begin(), v.end()); };
    if (key == "basis") t.basis = ints();
    if (key == "candidates") t.candidates = ints();
    if (key == "chosen") t.chosen = ints();
    if (key == "sv") t.sv = v;
    if (key == "score") t.score = v;
  }
  return t;
}

std::vector<std::pair<int, int>> segmentRanges(const KernelSearch& k) {
  std::vector<std::pair<int, int>> out;
  for (const auto& s : k.segments) out.emplace_back(s.start, s.end);
  return out;
}

}  // namespace

TEST(KernelSegmentation, FullBasisFeaturesReproduceTheKernel) {
  // n = m = 100: every record is in the basis, in order, and no draw is made.
  AfSegmentation ks;
  const std::vector<Site> sites = steps(100, {{0, 0.15}, {40, 0.35}, {70, 0.45}}, 3);
  ks.prepareContig(sites);
  ASSERT_EQ(ks.m, 100);
  const JavaUtil::Random before = ks.rng;
  ks.computeFeatures();
  JavaUtil::Random after = ks.rng, untouched = before;
  EXPECT_EQ(after.next(31), untouched.next(31));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ks.calls[static_cast<size_t>(i) * 100].first, i);
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j) {
      double dotp = 0;
      for (int l = 0; l < 100; ++l) dotp += ks.features[i][l] * ks.features[j][l];
      ASSERT_NEAR(dotp, ks.kernel(sites[i], sites[j]), 1e-6) << i << "," << j;
    }
  for (int i = 0; i < 100; ++i) {
    double s = 0;
    for (double f : ks.features[i]) s += f * f;
    EXPECT_DOUBLE_EQ(ks.norms[i], s);
  }
  const Twin twin = runTwin(sites);
  ASSERT_EQ(twin.sv.size(), 100u);
  // The leading values carry the kernel; the tail is rounding noise of either side.
  for (int k = 0; k < 100; ++k)
    if (twin.sv[k] > 1e-6 * twin.sv[0]) {
      EXPECT_NEAR(ks.singularValues[k], twin.sv[k], twin.sv[k] * 1e-10) << k; }
  // Fewer than two windows of records: one segment, no step runs.
  AfSegmentation small;
  small.prepareContig(steps(99, {{0, 0.2}, {50, 0.45}}, 4));
  small.searchContig();
  EXPECT_TRUE(small.calls.empty());
  EXPECT_EQ(segmentRanges(small), (std::vector<std::pair<int, int>>{{0, 99}}));
}

TEST(KernelSegmentation, StepIsFoundAndMatchesTheTwin) {
  const std::vector<Site> sites = steps(1000, {{0, 0.2}, {500, 0.45}}, 5);
  AfSegmentation ks;
  ks.prepareContig(sites);
  ASSERT_EQ(ks.m, 100);
  ks.computeFeatures();
  const Twin twin = runTwin(sites);
  // The basis: 100 draws of the 48-bit generator seeded with 1216.
  std::vector<int> basis;
  for (int i = 0; i < 100; ++i) basis.push_back(ks.calls[static_cast<size_t>(i) * 100].first);
  EXPECT_EQ(basis, twin.basis);
  // The running windows (wrapping around both ends) equal windows summed afresh.
  const std::vector<float> score = ks.contrastScores();
  ASSERT_EQ(twin.score.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_NEAR(score[i], twin.score[i], 1e-4 * (1 + std::fabs(twin.score[i]))) << i;
  // The split of the contig's two ends scores like the real step.
  EXPECT_LT(score[999], 0.5f * score[499]);
  ks.findCandidates();
  EXPECT_EQ(ks.changePoints, twin.candidates);
  EXPECT_NE(std::find(ks.changePoints.begin(), ks.changePoints.end(), 499), ks.changePoints.end());
  for (int c : ks.changePoints) EXPECT_TRUE(c != 0 && c != 999) << c;
  ASSERT_EQ(ks.segments.size(), ks.changePoints.size() + 1);
  for (const auto& s : ks.segments) {
    KernelSearch::Segment copy{s.start, s.end, 0};
    ks.sumRange(copy);
    EXPECT_EQ(copy.cost, s.cost);
  }
  ks.selectChangePoints();
  EXPECT_EQ(ks.changePoints, twin.chosen);
  EXPECT_EQ(ks.changePoints, std::vector<int>{499});
  EXPECT_EQ(segmentRanges(ks), (std::vector<std::pair<int, int>>{{0, 500}, {500, 1000}}));
  // The same through the per-contig entry, and again after reseeding.
  AfSegmentation again;
  for (int round = 0; round < 2; ++round) {
    again.prepareContig(sites);
    again.searchContig();
    EXPECT_EQ(segmentRanges(again), segmentRanges(ks)) << round;
  }
}

TEST(KernelSegmentation, SelectionMergesTheLeftmostOfEqualCosts) {
  // Three segments of ten 1-d features at 0, 1 and 2: joining the first two
  // or the last two costs exactly 5. Merging the left pair first keeps 19
  // as the costlier change point; a linear penalty of 10 keeps one.
  KernelSearch ks;
  ks.n = 30;
  ks.m = 1;
  for (int i = 0; i < 30; ++i) {
    const double f = i / 10;
    ks.features.push_back({f});
    ks.norms.push_back(f * f);
  }
  ks.changePoints = {9, 19};
  ks.segments = {{0, 10, 0}, {10, 20, 0}, {20, 30, 0}};
  for (auto& s : ks.segments) ks.sumRange(s);
  ks.penaltyLinear = 10;
  ks.penaltyLog = 0;
  ks.selectChangePoints();
  EXPECT_EQ(ks.changePoints, std::vector<int>{19});
  EXPECT_EQ(segmentRanges(ks), (std::vector<std::pair<int, int>>{{0, 20}, {20, 30}}));
  // A range whose start equals its end modulo n covers every record.
  KernelSearch::Segment all{5, 35, 0};
  const KernelSearch::RangeSum r = ks.sumRange(all);
  EXPECT_DOUBLE_EQ(r.normSum, 50);
  EXPECT_DOUBLE_EQ(r.squaredSum, 900);
  EXPECT_DOUBLE_EQ(all.cost, 20);
  // No candidates: one segment.
  ks.changePoints.clear();
  ks.segments = {{0, 30, 0}};
  ks.selectChangePoints();
  EXPECT_EQ(segmentRanges(ks), (std::vector<std::pair<int, int>>{{0, 30}}));
}

TEST(KernelSegmentation, NonFiniteKernelFails) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    AfSegmentation ks;
    ks.scale = bad;
    ks.prepareContig(steps(200, {{0, 0.2}}, 6));
    try {
      ks.searchContig();
      ADD_FAILURE() << "no error for " << bad;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Could not perfrom on reduced Kernel matrix.");
    }
  }
  // A LAPACK failure: the reference dgesvd does not converge on a NaN matrix (INFO 2).
  svd d;
  std::vector<double> nanMatrix(9, std::numeric_limits<double>::quiet_NaN());
  try {
    d.decompose(3, 3, nanMatrix);
    ADD_FAILURE() << "no error from the decomposition";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Could not perfrom on reduced Kernel matrix.");
  }
  // A regular matrix decomposes: diag(3, 2, 1) has exactly those singular values.
  std::vector<double> diagonal = {1, 0, 0, 0, 3, 0, 0, 0, 2};
  d.decompose(3, 3, diagonal);
  EXPECT_EQ(d.s, (std::vector<double>{3, 2, 1}));
}

namespace {

// The same Gaussian without the call log, so that it may run on threads.
class PlainAfSegmentation : public KernelSegmentation<Site> {
 public:
  double kernel(const Site& a, const Site& b) override {
    const double fa = a.af > 0.5 ? 1 - a.af : a.af, fb = b.af > 0.5 ? 1 - b.af : b.af;
    return std::exp(-(fa - fb) * (fa - fb) / (2 * 0.025));
  }
};

}  // namespace

TEST(KernelSegmentation, RunnerLeavesEveryStepUnchanged) {
  // Several row blocks; the blocks on threads, and in reverse order, give the
  // serial search's features, norms, candidates and segments to the last bit.
  const std::vector<Site> sites = steps(4 * KernelSearch::kRowBlock + 300, {{0, 0.2}, {1500, 0.42}, {3300, 0.3}}, 9);
  auto search = [&](const KernelSearch::Runner& run) {
    PlainAfSegmentation ks;
    ks.run = run;
    ks.prepareContig(sites);
    ks.computeFeatures();
    ks.findCandidates();
    const std::vector<int> candidates = ks.changePoints;
    ks.selectChangePoints();
    return std::make_tuple(ks.features, ks.norms, candidates, ks.changePoints, segmentRanges(ks));
  };
  const auto serial = search({});
  const auto threaded = search([](size_t count, const std::function<void(size_t)>& f) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) threads.emplace_back(f, i);
    for (std::thread& t : threads) t.join();
  });
  const auto reversed = search([](size_t count, const std::function<void(size_t)>& f) {
    for (size_t i = count; i-- > 0;) f(i);
  });
  EXPECT_TRUE(serial == threaded);
  EXPECT_TRUE(serial == reversed);
  const std::vector<int>& chosen = std::get<3>(serial);
  EXPECT_EQ(chosen.size(), 2u);
  for (int edge : {1499, 3299})
    EXPECT_TRUE(std::any_of(chosen.begin(), chosen.end(), [&](int c) { return std::abs(c - edge) <= 5; })) << edge;
}
