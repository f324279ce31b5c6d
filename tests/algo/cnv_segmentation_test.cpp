// Recursive segmentation of probe series: the short-arc statistic against an
// exhaustive search, breakpoint accuracy on seeded synthetic series, the
// null split rate, reproducibility and contig order, debug lines, and the
// undo, call and merge operations on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "algo/cnv/Segments.h"
#include "algo/cnv/cnvdebug.h"
#include "base/exception.h"

namespace {

// Probes over contigs (500-base targets 1 kb apart) with their values.
struct Series {
  std::deque<std::string> names;
  std::vector<Interval> t;
  std::vector<const Interval*> p;
  std::vector<double> v;
  void add(const std::string& contig, const std::vector<double>& values) {
    names.push_back(contig);
    const Locus base = static_cast<Locus>(t.size()) * 1000u;
    for (size_t i = 0; i < values.size(); ++i) {
      const Locus s = base + static_cast<Locus>(i) * 1000u + 100u;
      t.push_back({names.back().c_str(), s, s + 500});
      v.push_back(values[i]);
    }
    p.clear();
    for (const Interval& i : t) p.push_back(&i);
  }
};

struct DebugLevel {
  explicit DebugLevel(int32_t l) { cnv::debugLevel = l; }
  ~DebugLevel() { cnv::debugLevel = 0; }
};

std::vector<std::pair<int, int>> ranges(const cnv::Segments& s) {
  std::vector<std::pair<int, int>> out;
  for (const auto& seg : s.segments) out.emplace_back(seg->start, seg->end);
  return out;
}

TEST(CNVSegmentation, ShortArcStatisticEqualsExhaustiveMaximum) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 1);
  int checked = 0;
  for (int round = 0; round < 40; ++round) {
    const int n = 30 + static_cast<int>(rng() % 400);
    const int mw = 2 + round % 4, k = mw + static_cast<int>(rng() % 30);
    if (2 * k > n) continue;
    std::vector<double> v(static_cast<size_t>(n));
    const int at = static_cast<int>(rng() % static_cast<unsigned>(n)), len = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = noise(rng) + (i >= at && i < at + len ? 2.0 : 0.0);
    Series s;
    s.add("chr1", v);
    cnv::Segments owner(s.p, s.v.data());
    owner.min_width = mw;
    cnv::Segment seg(&owner, "chr1", 0, n);
    seg.center();
    std::vector<double> K(static_cast<size_t>(n));
    double acc = 0;
    for (int i = 0; i < n; ++i) K[static_cast<size_t>(i)] = acc += seg.values[static_cast<size_t>(i)];
    double best = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const int L = j - i, shorter = std::min(L, n - L);
        if (shorter < mw || shorter > k) continue;
        const double d = K[static_cast<size_t>(j)] - K[static_cast<size_t>(i)];
        best = std::max(best, n * d * d / (static_cast<double>(L) * (n - L)));
      }
    EXPECT_EQ(seg.maxShortArcStatistic(seg.values.data(), k), seg.tSquare(best)) << n << " " << mw << " " << k;
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

// Breakpoints as probe indices where a new segment starts (contig starts
// excluded).
std::vector<int> breakpoints(const cnv::Segments& s) {
  std::vector<int> out;
  for (size_t i = 1; i < s.segments.size(); ++i)
    if (s.segments[i]->contig == s.segments[i - 1]->contig) out.push_back(s.segments[i]->start);
  return out;
}

// Three contigs (700, 600, 700 probes) with 2-8 level changes of 0.5 to 1.5
// spread at least 30 probes apart, noise SD 0.15 (steps of 3.3 to 10 SDs, so
// that one probe is a fair bound on where a change lies); each of four shards
// runs 50 of the 200 seeded series. Breakpoints count as found within one
// probe. At alpha 0.01 each changeless final piece is split by chance about
// once in a hundred tests (the null test below measures it), and each such
// split adds one or two false breakpoints: some 5-6% of the reported
// breakpoints, so the bound on false ones is 8%.
class CNVSegmentationAccuracy : public testing::TestWithParam<int> {};

TEST_P(CNVSegmentationAccuracy, FindsPlantedBreakpoints) {
  std::mt19937 rng(2024u + static_cast<unsigned>(GetParam()));
  std::normal_distribution<double> noise(0, 0.15);
  std::uniform_real_distribution<double> size(0.5, 1.5);
  int truth = 0, found = 0, reported = 0, falseCalls = 0;
  auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
  for (int series = 0; series < 50; ++series) {
    Series s;
    std::vector<int> planted;
    const int per[3] = {700, 600, 700};
    const char* contig[3] = {"chr1", "chr2", "chr3"};
    const int changes = 2 + static_cast<int>(rng() % 7);
    std::vector<std::set<int>> at(3);
    for (int c = 0; c < changes;) {
      const int k = static_cast<int>(rng() % 3);
      const int pos = 30 + static_cast<int>(rng() % static_cast<unsigned>(per[k] - 60));
      bool ok = true;
      for (int q : at[static_cast<size_t>(k)]) ok = ok && std::abs(q - pos) >= 30;
      if (ok) at[static_cast<size_t>(k)].insert(pos), ++c;
    }
    int offset = 0;
    for (int k = 0; k < 3; ++k) {
      std::vector<double> v;
      double level = 0;
      for (int i = 0; i < per[k]; ++i) {
        if (at[static_cast<size_t>(k)].count(i)) {
          level += (rng() % 2 ? 1 : -1) * size(rng);
          planted.push_back(offset + i);
        }
        v.push_back(level + noise(rng));
      }
      s.add(contig[k], v);
      offset += per[k];
    }
    cnv::Segments seg(s.p, s.v.data());
    seg.prepare(false, false);
    seg.segment();
    const std::vector<int> got = breakpoints(seg);
    truth += static_cast<int>(planted.size());
    reported += static_cast<int>(got.size());
    for (int b : planted) found += std::any_of(got.begin(), got.end(), [&](int g) { return near(g, b); });
    for (int g : got) falseCalls += std::none_of(planted.begin(), planted.end(), [&](int b) { return near(g, b); });
  }
  EXPECT_GE(found, 0.95 * truth) << found << " of " << truth;
  EXPECT_LE(falseCalls, 0.08 * reported) << falseCalls << " of " << reported;
}

INSTANTIATE_TEST_SUITE_P(Shards, CNVSegmentationAccuracy, testing::Range(0, 4));

// Null series (no change): 250 of 150 probes (brute-force test) and 250 of
// 300 (hybrid test); the share with any split stays within 2 x alpha.
TEST(CNVSegmentation, NullSeriesRarelySplit) {
  std::mt19937 rng(77);
  std::normal_distribution<double> noise(0, 1);
  int split = 0;
  for (int series = 0; series < 500; ++series) {
    const int n = series < 250 ? 150 : 300;
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = noise(rng);
    Series s;
    s.add("chr1", v);
    cnv::Segments seg(s.p, s.v.data());
    seg.prepare(false, false);
    seg.segment();
    split += seg.segments.size() > 1;
  }
  EXPECT_LE(split, 2 * 0.01 * 500) << split;
}

// chr2, chr10 and chr1 in that list order, each with a change.
Series threeContigs(double noiseSD, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, noiseSD);
  Series s;
  for (const char* c : {"chr2", "chr10", "chr1"}) {
    std::vector<double> v;
    for (int i = 0; i < 120; ++i) v.push_back((i >= 40 && i < 70 ? 1.0 : 0.0) + noise(rng));
    s.add(c, v);
  }
  return s;
}

TEST(CNVSegmentation, ReproducibleAndInContigListOrder) {
  const Series s = threeContigs(0.5, 3);
  cnv::Segments a(s.p, s.v.data());
  a.prepare(true, false);
  {
    DebugLevel debug(1);
    testing::internal::CaptureStderr();
    a.segment();
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t c1 = log.find("Perform segmentation on contig chr1.\n"),
                 c10 = log.find("Perform segmentation on contig chr10.\n"),
                 c2 = log.find("Perform segmentation on contig chr2.\n");
    ASSERT_NE(c1, std::string::npos);
    ASSERT_NE(c10, std::string::npos);
    ASSERT_NE(c2, std::string::npos);
    EXPECT_LT(c1, c10);
    EXPECT_LT(c10, c2);
  }
  // Segments in list order, tiling each contig.
  std::vector<std::string> order;
  for (const auto& seg : a.segments)
    if (order.empty() || order.back() != seg->contig) order.push_back(seg->contig);
  EXPECT_EQ(order, (std::vector<std::string>{"chr2", "chr10", "chr1"}));
  int at = 0;
  for (const auto& seg : a.segments) {
    EXPECT_EQ(seg->start, at);
    at = seg->end;
  }
  EXPECT_EQ(at, 360);
  // Draws in between change nothing: every run reseeds.
  for (int i = 0; i < 1000; ++i) cnv::Segments::rng.unif();
  cnv::Segments b(s.p, s.v.data());
  b.prepare(true, false);
  b.segment();
  ASSERT_EQ(ranges(a), ranges(b));
  for (size_t i = 0; i < a.segments.size(); ++i) EXPECT_EQ(a.segments[i]->mean, b.segments[i]->mean);
  // The mean is 2 to the mean of the (smoothed) values.
  const cnv::Segment& first = *a.segments[0];
  double sum = 0;
  for (int i = first.start; i < first.end; ++i) sum += a.values[static_cast<size_t>(i)];
  EXPECT_EQ(first.mean, std::pow(2.0, sum / first.n));
}

TEST(CNVSegmentation, SmallAndFlatRunsStayWhole) {
  Series s;
  s.add("chr1", {0.1, 2.0, 0.1});         // fewer than 2 x min_width
  s.add("chr2", std::vector<double>(40, 0.25));  // constant
  cnv::Segments seg(s.p, s.v.data());
  seg.prepare(false, false);
  seg.segment();
  EXPECT_EQ(ranges(seg), (std::vector<std::pair<int, int>>{{0, 3}, {3, 43}}));
  // A contig whose probes come back after another contig is refused.
  Series split;
  split.add("chr1", {0, 0, 0});
  split.add("chr2", {0, 0, 0});
  split.add("chr1", {0, 0, 0});
  cnv::Segments bad(split.p, split.v.data());
  bad.prepare(false, false);
  try {
    bad.segment();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error: CNV: probes of contig chr1 do not form one run");
  }
  // No probes, no segments.
  std::vector<const Interval*> none;
  cnv::Segments empty(none, nullptr);
  empty.prepare(false, false);
  empty.segment();
  EXPECT_TRUE(empty.segments.empty());
}

// Lines of the log that start with prefix.
std::vector<std::string> linesOf(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t e = log.find('\n', at);
    if (e == std::string::npos) e = log.size();
    if (log.compare(at, prefix.size(), prefix) == 0) out.push_back(log.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

TEST(CNVSegmentation, DebugLinesByLevel) {
  // An interior gain [100, 130) of 230 probes: both flanks differ from it.
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0, 0.3);
  std::vector<double> gain, weak, flat;
  for (int i = 0; i < 230; ++i) gain.push_back((i >= 100 && i < 130 ? 3.0 : 0.0) + noise(rng));
  for (int i = 0; i < 120; ++i) weak.push_back((i >= 60 ? 0.25 : 0.0) + noise(rng));
  for (int i = 0; i < 80; ++i) flat.push_back(noise(rng));
  Series s;
  s.add("chrA", gain);
  s.add("chrB", weak);
  s.add("chrC", flat);
  auto run = [&](int level) {
    cnv::Segments seg(s.p, s.v.data());
    seg.prepare(false, false);
    DebugLevel debug(level);
    testing::internal::CaptureStderr();
    seg.segment();
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(run(0), "");
  const std::string one = run(1), two = run(2);
  const std::vector<std::string> found = linesOf(one, "Identified new segment: ");
  ASSERT_GE(found.size(), 3u);
  EXPECT_EQ(found[0], "Identified new segment: 130 -> 230.");
  const size_t a = one.find("Identified new segment: 0 -> 100.\n"), b = one.find("Identified new segment: 100 -> 130.\n");
  EXPECT_LT(one.find(found[0]), a);
  EXPECT_LT(a, b);
  EXPECT_EQ(linesOf(one, "Perform segmentation on contig ").size(), 3u);
  EXPECT_EQ(linesOf(one, "Performing segmentation on segment from 0 to 230 (230 probes).").size(), 1u);
  EXPECT_EQ(linesOf(one, "Contig chrA: number of segments: ").size(), 1u);
  EXPECT_EQ(linesOf(one, "Total number of segments: ").size(), 1u);
  EXPECT_TRUE(linesOf(one, "nrej reached").empty());
  EXPECT_TRUE(linesOf(one, "seg bdry reached").empty());
  // Level 2 adds the stopping lines of the permutation tests, and nothing
  // else changes.
  EXPECT_FALSE(linesOf(two, "nrej reached").empty() && linesOf(two, "seg bdry reached").empty());
  for (const std::string& l : linesOf(two, "nrej reached")) EXPECT_NE(l.find(" mode."), std::string::npos) << l;
  std::string stripped;
  for (const char* prefix : {"Perform", "Identified", "Contig", "Total"})
    for (const std::string& l : linesOf(two, prefix)) stripped += l + "\n";
  std::string expected;
  for (const char* prefix : {"Perform", "Identified", "Contig", "Total"})
    for (const std::string& l : linesOf(one, prefix)) expected += l + "\n";
  EXPECT_EQ(stripped, expected);
}

// Pieces over an owner's probes: each range [b, e).
std::vector<std::unique_ptr<cnv::Segment>> piecesOf(cnv::Segments& owner, const std::vector<std::pair<int, int>>& r) {
  std::vector<std::unique_ptr<cnv::Segment>> out;
  for (const auto& [b, e] : r) out.push_back(std::make_unique<cnv::Segment>(&owner, "chr1", b, e));
  return out;
}

std::vector<std::pair<int, int>> rangesOf(const std::vector<std::unique_ptr<cnv::Segment>>& pieces) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : pieces) out.emplace_back(p->start, p->end);
  return out;
}

TEST(CNVSegmentUndo, Prune) {
  // Pieces of four probes at mean +-1 (within RSS 4 each, RSS0 = 12 for
  // three pieces); joining two adjacent pieces of means a, b adds 2(a-b)^2.
  const struct {
    const char* what;
    std::vector<double> means;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      // j = 1: joining the last two gives 1.07 x RSS0, between 1 + p and
      // 1 + 2p: it is the best candidate and is merged.
      {"between 1+p and 1+2p", {0, 10, 10.648}, {{0, 4}, {4, 12}}},
      // j = 1 passes (1.015), j = 2 has no candidate below the cap: the
      // candidate of j = 1 is merged.
      {"last candidate kept", {0, 0.3, 10}, {{0, 8}, {8, 12}}},
      // Even joining all three stays within 1 + p: nothing merged.
      {"all within 1+p", {0, 0.3, 0.5}, {{0, 4}, {4, 8}, {8, 12}}},
      // No candidate below the cap at all: nothing merged.
      {"all beyond", {0, 10, 20}, {{0, 4}, {4, 8}, {8, 12}}},
  };
  for (const auto& c : cases) {
    Series s;
    std::vector<double> v;
    for (double m : c.means)
      for (int k = 0; k < 4; ++k) v.push_back(m + (k % 2 ? 1.0 : -1.0));
    s.add("chr1", v);
    cnv::Segments owner(s.p, s.v.data());
    owner.undo_prune = 0.05;
    auto pieces = piecesOf(owner, {{0, 4}, {4, 8}, {8, 12}});
    owner.prune(pieces);
    EXPECT_EQ(rangesOf(pieces), c.want) << c.what;
    for (const auto& p : pieces) EXPECT_EQ(p->values.size(), static_cast<size_t>(p->n)) << c.what;
  }
  // One piece, and RSS0 = 0 (constant pieces), merge nothing.
  Series s;
  s.add("chr1", {1, 1, 1, 2, 2, 2});
  cnv::Segments owner(s.p, s.v.data());
  auto one = piecesOf(owner, {{0, 6}});
  owner.prune(one);
  EXPECT_EQ(rangesOf(one), (std::vector<std::pair<int, int>>{{0, 6}}));
  auto flat = piecesOf(owner, {{0, 3}, {3, 6}});
  owner.prune(flat);
  EXPECT_EQ(rangesOf(flat), (std::vector<std::pair<int, int>>{{0, 3}, {3, 6}}));
  // The merge line at a nonzero debug level.
  Series t;
  std::vector<double> v;
  for (double m : {0.0, 0.3, 10.0})
    for (int k = 0; k < 4; ++k) v.push_back(m + (k % 2 ? 1.0 : -1.0));
  t.add("chr1", v);
  cnv::Segments o(t.p, t.v.data());
  auto p = piecesOf(o, {{0, 4}, {4, 8}, {8, 12}});
  DebugLevel debug(1);
  testing::internal::CaptureStderr();
  o.prune(p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skip segments 1 - 1.\n");
}

TEST(CNVSegmentUndo, SDUndo) {
  // Constant pieces at 0, 0.45, 3 and 3.2; trimmed SD 0.2.
  Series s;
  std::vector<double> v;
  for (double m : {0.0, 0.45, 3.0, 3.2})
    for (int k = 0; k < 3; ++k) v.push_back(m);
  s.add("chr1", v);
  const struct {
    double undoSD;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {3, {{0, 6}, {6, 12}}},            // 0.6: (3, 3.2) first, then (0, 0.45)
      {2.5, {{0, 3}, {3, 6}, {6, 12}}},  // acts as 2: 0.4 joins (3, 3.2) only
      {0, {{0, 3}, {3, 6}, {6, 9}, {9, 12}}},
  };
  for (const auto& c : cases) {
    cnv::Segments owner(s.p, s.v.data());
    owner.setParams(2, 10000, 25, 200, "sdundo", 0.01, 0.05, 0.025, 0.05, c.undoSD);
    owner.trimmedSDValue = 0.2;
    auto pieces = piecesOf(owner, {{0, 3}, {3, 6}, {6, 9}, {9, 12}});
    owner.undoBySD(pieces);
    EXPECT_EQ(rangesOf(pieces), c.want) << c.undoSD;
  }
  // The merged piece's median is taken over its new range.
  cnv::Segments owner(s.p, s.v.data());
  owner.setParams(2, 10000, 25, 200, "sdundo", 0.01, 0.05, 0.025, 0.05, 2);
  owner.trimmedSDValue = 0.2;
  auto pieces = piecesOf(owner, {{6, 9}, {9, 12}});
  owner.undoBySD(pieces);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_DOUBLE_EQ(pieces[0]->median, 3.1);
}

// A series whose segments are given: ranges with their linear means.
struct Called {
  Series s;
  std::unique_ptr<cnv::Segments> seg;
  Called(const std::vector<double>& source, const std::vector<std::tuple<int, int, double>>& segs) {
    s.add("chr1", source);
    seg = std::make_unique<cnv::Segments>(s.p, s.v.data());
    for (const auto& [b, e, mean] : segs) {
      seg->segments.push_back(std::make_unique<cnv::Segment>(seg.get(), "chr1", b, e));
      seg->segments.back()->mean = mean;
    }
  }
  std::vector<int> calls() const {
    std::vector<int> out;
    for (const auto& x : seg->segments) out.push_back(x->call);
    return out;
  }
};

TEST(CNVSegmentCalls, NeutralPoolAndThreshold) {
  // A mean whose log2 equals outlier_cutoff (1) stays out of the pool: with
  // it the threshold would reach ~0.46 and the 0.3 segment would be 0.
  Called a({0.1, -0.1, 0.1, -0.1, 1, 1, 1, 1, 0, 0, 0, 0, 5, 5},
           {{0, 4, 1.0}, {4, 8, 2.0}, {8, 12, std::pow(2.0, 0.3)}, {12, 14, 4.0}});
  {
    DebugLevel debug(2);
    testing::internal::CaptureStderr();
    a.seg->callSegments(1.0, 2.0);
    const std::string log = testing::internal::GetCapturedStderr();
    const double e = std::sqrt(0.04 / 7);
    char want[200];
    snprintf(want, sizeof want, "Neutral count 8 with mean %g and variance %g.\nFiltering threshold to call variant: %g.\n",
             0.0, e, e);
    EXPECT_EQ(log, want);
  }
  EXPECT_EQ(a.calls(), (std::vector<int>{0, 1, 1, 1}));
  // Level 1 prints only the threshold line.
  {
    DebugLevel debug(1);
    testing::internal::CaptureStderr();
    a.seg->callSegments(1.0, 2.0);
    EXPECT_EQ(linesOf(testing::internal::GetCapturedStderr(), "Neutral").size(), 0u);
  }
  // No probe survives the filter: threshold 0, every nonzero mean called.
  Called none({0, 1, 0, 0}, {{0, 2, 1.0}, {2, 3, std::pow(2.0, 0.01)}, {3, 4, std::pow(2.0, -0.01)}});
  none.seg->callSegments(0.1, 0.5);
  EXPECT_EQ(none.calls(), (std::vector<int>{0, 1, -1}));
  // One probe survives: the threshold is undefined and every call is 0.
  Called single({-1, 0, 1, 7}, {{0, 3, 1.0}, {3, 4, 8.0}});
  single.seg->callSegments(0.1, 0.5);
  EXPECT_EQ(single.calls(), (std::vector<int>{0, 0}));
}

TEST(CNVSegmentCalls, MergeNeutral) {
  Series s;
  s.add("chr1", {1, 2, 3, 4, 5, 6, 7});
  s.add("chr2", {8, 9});
  cnv::Segments seg(s.p, s.v.data());
  const std::tuple<const char*, int, int, int> layout[] = {{"chr1", 0, 1, 0}, {"chr1", 1, 3, 0}, {"chr1", 3, 4, 0},
                                                           {"chr1", 4, 5, 1}, {"chr1", 5, 7, 0}, {"chr2", 7, 9, 0}};
  double mean = 1;
  for (const auto& [c, b, e, call] : layout) {
    seg.segments.push_back(std::make_unique<cnv::Segment>(&seg, c, b, e));
    seg.segments.back()->call = call;
    seg.segments.back()->mean = mean++;
  }
  seg.mergeNeutral();
  EXPECT_EQ(ranges(seg), (std::vector<std::pair<int, int>>{{0, 4}, {4, 5}, {5, 7}, {7, 9}}));
  EXPECT_EQ(seg.segments[0]->values, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(seg.segments[0]->n, 4);
  EXPECT_EQ(seg.segments[0]->mean, 1);
  EXPECT_EQ(seg.segments[1]->call, 1);
}

TEST(CNVSegmentCalls, JointSegments) {
  // Targets start at 100, 1100, 2100, ... and are 500 bases long.
  Series s;
  s.add("chr1", {0, 0, 0, 0, 0, 0});
  cnv::Segments series(s.p, s.v.data());
  cnv::Segment all(&series, "chr1", 0, 6);
  // Allele-fraction probes start inside the range; copy-ratio probes overlap.
  cnv::JointSegment af("chr1", 1000, 3000, nullptr, &all);
  EXPECT_EQ(af.afSeries, &series);
  EXPECT_EQ(af.crSeries, nullptr);
  EXPECT_EQ(std::make_tuple(af.afFirst, af.afEnd, af.afCount), std::make_tuple(1, 3, 2));
  EXPECT_EQ(std::make_tuple(af.crFirst, af.crEnd, af.crCount), std::make_tuple(-1, -1, 0));
  EXPECT_EQ(af.length, 2000);
  cnv::JointSegment cr("chr1", 500, 2000, &all, nullptr);
  EXPECT_EQ(std::make_tuple(cr.crFirst, cr.crEnd, cr.crCount), std::make_tuple(0, 2, 2));
  cnv::JointSegment empty("chr1", 650, 1050, &all, &all);  // between targets
  EXPECT_EQ(empty.crSeries, &series);
  EXPECT_EQ(std::make_tuple(empty.crFirst, empty.afFirst, empty.crCount, empty.afCount), std::make_tuple(-1, -1, 0, 0));

  // merge: a side with no probes takes the other's; both give [x.first, y.end).
  cnv::JointSegment right("chr1", 3000, 5800, &all, &all);
  const cnv::JointSegment m = cnv::JointSegment::merge(af, right);
  EXPECT_EQ(std::make_tuple(m.start, m.end, m.length), std::make_tuple(1000u, 5800u, 4800));
  EXPECT_EQ(std::make_tuple(m.crFirst, m.crEnd, m.crCount), std::make_tuple(right.crFirst, right.crEnd, right.crCount));
  EXPECT_EQ(std::make_tuple(m.afFirst, m.afEnd, m.afCount), std::make_tuple(1, 6, 5));
  EXPECT_EQ(m.crSeries, &series);
  cnv::JointSegment other("chr2", 0, 10, nullptr, nullptr);
  try {
    cnv::JointSegment::merge(af, other);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
  }

  // fitBounds: nothing held, allele fractions only, copy ratio with them.
  cnv::JointSegment e2 = empty;
  e2.fitBounds();
  EXPECT_EQ(std::make_pair(e2.start, e2.end), std::make_pair(650u, 1050u));
  cnv::JointSegment a2 = af;
  a2.fitBounds();
  EXPECT_EQ(std::make_pair(a2.start, a2.end), std::make_pair(1100u, 2600u));
  EXPECT_EQ(a2.length, 2000);
  cnv::JointSegment c2("chr1", 500, 1300, &all, nullptr);  // probes 0 and 1
  c2.fitBounds();
  EXPECT_EQ(std::make_pair(c2.start, c2.end), std::make_pair(500u, 1300u));
  cnv::JointSegment both = cnv::JointSegment::merge(c2, cnv::JointSegment("chr1", 1300, 4000, nullptr, &all));
  both.fitBounds();  // copy ratio [500, 1300) widened by af probes 2..3
  EXPECT_EQ(std::make_pair(both.start, both.end), std::make_pair(500u, 3600u));

  // setSegments: each record's allele-fraction range; none gives -1 to -1.
  series.setSegments({af, empty});
  ASSERT_EQ(series.segments.size(), 2u);
  EXPECT_EQ(std::make_tuple(series.segments[0]->start, series.segments[0]->end, series.segments[0]->n),
            std::make_tuple(1, 3, 2));
  EXPECT_EQ(series.segments[0]->values.size(), 2u);
  EXPECT_EQ(std::make_tuple(series.segments[1]->start, series.segments[1]->end, series.segments[1]->n),
            std::make_tuple(-1, -1, 0));
  EXPECT_TRUE(series.segments[1]->values.empty());
}

}  // namespace
