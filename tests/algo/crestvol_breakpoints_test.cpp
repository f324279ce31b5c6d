// Breakpoints of the read-depth copy-number caller: the Welch score against
// scipy's ttest_ind, the breakpoint search against a transcription on
// scipy (find_peaks for the peak selection), and the merging of several
// annotations' breakpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <tuple>

#include "algo/cnv/TargetList.h"
#include "algo/cnv/crestvol/Breakpoints.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

const std::string kRef = PELMORIX_SOURCE_DIR "/tests/algo/crestvol_breakpoints_ref.py";

std::string pyRef(const std::string& args) {
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + kRef + " " + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out << " (python3-numpy and python3-scipy are needed)";
  return out;
}

std::string join(const std::vector<double>& v) {
  std::string s;
  char b[40];
  for (double x : v) {
    snprintf(b, sizeof b, " %.17g", x);
    s += b;
  }
  return s;
}

TEST(CrestvolBreakpoints, WelchScoreEqualsScipy) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::pair<std::vector<double>, std::vector<double>>> cases;
  const int sizes[][2] = {{2, 2}, {3, 9}, {10, 10}, {25, 7}, {200, 150}, {5, 400}};
  for (const auto& sz : sizes)
    for (double shift : {0.1, 0.8, 3.0}) {
      std::vector<double> x, y;
      for (int i = 0; i < sz[0]; ++i) x.push_back(noise(rng) * 1.5);
      for (int i = 0; i < sz[1]; ++i) y.push_back(noise(rng) + shift);
      cases.emplace_back(x, y);
    }
  testutil::TempDir d;
  std::string text;
  for (const auto& [x, y] : cases) text += std::to_string(x.size()) + join(x) + " " + std::to_string(y.size()) + join(y) + "\n";
  testutil::write_file(d.file("w.txt"), text);
  std::istringstream want(pyRef("welch " + d.file("w.txt")));
  for (const auto& [x, y] : cases) {
    double w = 0;
    want >> w;
    EXPECT_NEAR(crestvol::welchPhred(x, y), w, 1e-9 * std::max(1.0, w)) << x.size() << " " << y.size();
  }
  // Zero standard error, equal means, too few values, a p-value of 0.
  EXPECT_EQ(crestvol::welchPhred({1, 1, 1}, {5, 5}), 1.0);
  EXPECT_EQ(crestvol::welchPhred({1, 2, 3}, {3, 2, 1}), 0.0);
  EXPECT_EQ(crestvol::welchPhred({1}, {5, 6, 7}), 0.0);
  std::vector<double> a(500), b(500);
  for (int i = 0; i < 500; ++i) a[static_cast<size_t>(i)] = 1e-3 * (i % 7), b[static_cast<size_t>(i)] = 1000 + 1e-3 * (i % 5);
  EXPECT_EQ(crestvol::welchPhred(a, b), 10000.0);
  // Without the cap: the tail in arbitrary precision, also far past the
  // range of a double (a step of 0.3 over 2000 values of spread 0.08 is a
  // score of about 120000), and equal to the capped score where that is
  // below the cap.
  std::vector<std::pair<std::vector<double>, std::vector<double>>> deep = cases;
  for (const auto& [n, step, sd] : {std::tuple<int, double, double>{2000, 0.3, 0.08}, {300, 0.5, 0.1}, {12, 40, 1},
                                     {40, 9, 1}, {1000, 0.05, 0.08}})
    {
      std::vector<double> x, y;
      for (int i = 0; i < n; ++i) x.push_back(1 + noise(rng) * sd), y.push_back(1 + step + noise(rng) * sd * 1.2);
      deep.emplace_back(x, y);
    }
  deep.emplace_back(a, b);
  text.clear();
  for (const auto& [x, y] : deep) text += std::to_string(x.size()) + join(x) + " " + std::to_string(y.size()) + join(y) + "\n";
  testutil::write_file(d.file("d.txt"), text);
  std::istringstream wantLog(pyRef("welchlog " + d.file("d.txt")));
  int beyondCap = 0;
  for (const auto& [x, y] : deep) {
    double w = 0;
    wantLog >> w;
    const double got = crestvol::welchPhredLog(x, y);
    EXPECT_NEAR(got, w, 1e-7 * std::max(1.0, w)) << x.size() << " " << y.size();
    if (w < 9000) { EXPECT_NEAR(got, crestvol::welchPhred(x, y), 1e-9 * std::max(1.0, w)); }
    beyondCap += w > 10000;
  }
  EXPECT_GE(beyondCap, 2);
  EXPECT_EQ(crestvol::welchPhredLog({1, 1, 1}, {5, 5}), 1.0);
  EXPECT_EQ(crestvol::welchPhredLog({1, 2, 3}, {3, 2, 1}), 0.0);
  // Values within f SDs.
  EXPECT_EQ(crestvol::valuesWithinSigma(std::vector<double>{7}.data(), 1, 3).size(), 0u);
  const std::vector<double> v = {0, 0, 0, 0, 0, 0, 0, 0, 0, 10};
  EXPECT_EQ(crestvol::valuesWithinSigma(v.data(), v.size(), 2).size(), 9u);
}

TEST(CrestvolBreakpoints, SearchEqualsScipyTranscription) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::vector<double>> signals;
  for (int c = 0; c < 8; ++c) {
    const int n = c == 0 ? 15 : 150 + 60 * c;  // the first is shorter than 2 R + 1
    std::vector<double> x;
    double level = 0;
    for (int i = 0; i < n; ++i) {
      if (i > 0 && i % 70 == 0) level += (c % 3 == 0 ? 0.6 : 2.5) * (i % 140 ? 1 : -1);  // weak and strong steps
      x.push_back(level + noise(rng) * (c == 5 ? 0.3 : 1.0));
    }
    if (c == 4)
      for (int i = 100; i < 104; ++i) x[static_cast<size_t>(i)] = 6;  // an outlier run
    signals.push_back(x);
  }
  testutil::TempDir d;
  std::string text;
  for (const auto& s : signals) text += join(s).substr(1) + "\n";
  testutil::write_file(d.file("s.txt"), text);
  // The search as written (capped scores, refinement by the best score)
  // and with the uncapped scores, alone and with the edges by level.
  const struct {
    const char* args;
    crestvol::BreakpointSettings st;
  } settings[] = {
      {"10 20 10 5 20 40 3 0 0", {10, 20, 10, 5.0, {20, 40}, 3.0, false, false}},
      {"6 0 0 0 10 25 2.5 0 0", {6, 0, 0, 0.0, {10, 25}, 2.5, false, false}},
      {"10 30 25 12 30 60 3 0 0", {10, 30, 25, 12.0, {30, 60}, 3.0, false, false}},
      {"10 20 10 5 20 40 3 1 1", {}},
      {"6 0 0 0 10 25 2.5 1 0", {6, 0, 0, 0.0, {10, 25}, 2.5, true, false}},
  };
  int found = 0;
  for (const auto& set : settings) {
    const std::string want = pyRef(std::string("find ") + d.file("s.txt") + " " + set.args);
    const auto got = crestvol::findBreakpoints(signals, set.st);
    std::string ours;
    for (const auto& bp : got) {
      for (size_t i = 0; i < bp.size(); ++i) ours += (i ? " " : "") + std::to_string(bp[i]);
      ours += "\n";
      found += static_cast<int>(bp.size());
    }
    EXPECT_EQ(ours, want) << set.args;
    EXPECT_TRUE(got[0].empty());
  }
  EXPECT_GT(found, 20);
}

// Edges of clear events: on the first and the last bin of the event by the
// levels, for gains and losses alike; with the capped scores of the search
// as written every candidate of a long, clear step scores 10000 and the
// first (3 bins before the peak) wins.
TEST(CrestvolBreakpoints, EdgesOnTheEventsOwnBins) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 0.04);
  for (double level : {1.5, 0.5, 2.0}) {
    std::vector<double> x(1200);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i >= 400 && i < 700 ? level : 1.0) + noise(rng);
    const std::vector<int32_t> want = {400, 700};
    crestvol::BreakpointSettings mended, levelOnly, logOnly, part;
    levelOnly.logTailScore = false;
    logOnly.levelEdges = false;
    part.logTailScore = part.levelEdges = false;
    EXPECT_EQ(crestvol::findBreakpoints(x, mended), want) << level;
    EXPECT_EQ(crestvol::findBreakpoints(x, levelOnly), want) << level;
    // The best uncapped score alone is near the edge, not always on it.
    const std::vector<int32_t> near = crestvol::findBreakpoints(x, logOnly);
    ASSERT_EQ(near.size(), 2u) << level;
    for (size_t i = 0; i < 2; ++i) EXPECT_LE(std::abs(near[i] - want[i]), 3) << level;
    const std::vector<int32_t> early = crestvol::findBreakpoints(x, part);
    ASSERT_EQ(early.size(), 2u) << level;
    EXPECT_LT(early[0], 400) << level;
    EXPECT_LT(early[1], 700) << level;
  }
}

// Merged breakpoints are tested again on their flanking segments: a pair
// of the two annotations' breakpoints farther apart than the merge range
// leaves a sliver between them whose levels do not differ; a step that one
// annotation alone shows is kept; a shallow dip (0.9 of its neighbours'
// level) clears the score but not a level change of 0.15.
TEST(CrestvolBreakpoints, MergedBreakpointsTestedAgain) {
  std::mt19937 rng(8);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<double> dp(600), dp0(600);
  for (size_t i = 0; i < dp.size(); ++i) {
    const double dip = i >= 450 && i < 480 ? 0.9 : 1.0;
    dp[i] = (i >= 200 && i < 400 ? 1.5 : dip) + noise(rng);
    dp0[i] = (i >= 200 && i < 400 ? 1.5 : dip) * (i >= 500 ? 0.6 : 1.0) + noise(rng);
  }
  const std::vector<std::vector<double>> a = {dp}, b = {dp0};
  const struct {
    std::vector<int32_t> in;
    double threshold, change;
    std::vector<int32_t> want;
  } cases[] = {
      {{200, 208, 400}, 40, 0, {200, 400}},                 // the sliver [200, 208) goes
      {{200, 400, 500}, 40, 0.15, {200, 400, 500}},         // DP0's own step stays
      {{100, 200, 400}, 40, 0, {200, 400}},                 // no change at 100
      {{100, 200, 400}, 0, 0, {100, 200, 400}},             // no test keeps all
      {{200, 400, 450, 480, 500}, 40, 0, {200, 400, 450, 480, 500}},  // the dip scores
      {{200, 400, 450, 480, 500}, 40, 0.15, {200, 400, 500}},         // but is shallow
      {{200, 400, 450, 480, 500}, 0, 0.15, {200, 400, 500}},
      {{}, 40, 0.15, {}},
  };
  crestvol::BreakpointSettings st;
  for (const auto& c : cases) {
    std::vector<std::vector<int32_t>> merged = {c.in};
    crestvol::pruneMergedBreakpoints(merged, {&a, &b}, c.threshold, c.change, st);
    EXPECT_EQ(merged[0], c.want) << c.in.size() << " " << c.threshold << " " << c.change;
  }
}

TEST(CrestvolBreakpoints, MergeAcrossAnnotations) {
  const int32_t saved = crestvol::mergeBreakRange;
  const struct {
    int32_t range;
    std::vector<int32_t> a, b, want;
  } cases[] = {
      {5, {100}, {104}, {102}},                    // 4 apart: their middle
      {5, {100}, {105}, {100, 105}},               // 5 apart: both
      {5, {100, 108}, {104, 112}, {106}},          // a chain of steps below 5
      {0, {50, 80}, {50}, {50, 80}},               // equal ones join, also at 0
      {5, {}, {30}, {30}},
  };
  for (const auto& c : cases) {
    crestvol::mergeBreakRange = c.range;
    const auto got = crestvol::mergeBreakpoints({{c.a, {7}}, {c.b, {}}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], c.want) << c.range;
    EXPECT_EQ(got[1], std::vector<int32_t>{7});
  }
  crestvol::mergeBreakRange = saved;
}

TEST(CNVTargetList, FixedBins) {
  const std::vector<Contig> contigs = {{"a", 0, 1000}, {"b", 0, 1499}, {"c", 0, 499}};
  const cnv::TargetMap bins = cnv::fixedBins(contigs, 500);
  auto spans = [&](const std::string& c) {
    std::vector<std::pair<Locus, Locus>> v;
    for (const IntervalListEntry& e : bins.at(c)) {
      EXPECT_STREQ(e.contig, c.c_str());
      EXPECT_TRUE(e.name.empty());
      v.emplace_back(e.start, e.end);
    }
    return v;
  };
  using Spans = std::vector<std::pair<Locus, Locus>>;
  EXPECT_EQ(spans("a"), (Spans{{0, 500}, {500, 1000}}));
  EXPECT_EQ(spans("b"), (Spans{{0, 500}, {500, 1499}}));
  EXPECT_EQ(spans("c"), Spans{});
  for (int32_t s : {0, -1})
    for (const auto& [c, v] : cnv::fixedBins(contigs, s)) EXPECT_TRUE(v.empty()) << s << " " << c;
}

TEST(CNVTargetList, PaddedCutAndChecked) {
  testutil::TempDir d;
  auto prepared = [&](const std::string& bed, int32_t pad, int32_t split, cnv::TargetMap& out) {
    testutil::write_file(d.file("t.bed"), bed);
    IntervalList list;
    EXPECT_TRUE(list.open(d.file("t.bed").c_str()));
    std::string error;
    try {
      EXPECT_TRUE(cnv::prepareTargetList(list, pad, split, out));
    } catch (const InvalidArgument& e) {
      error = e.what();
    }
    return error;
  };
  // Overlapping targets joined with "|", a joined 1200-base target cut in two.
  cnv::TargetMap m;
  EXPECT_EQ(prepared("c1\t1000\t1700\tA\nc1\t1500\t2200\tB\n", 0, 500, m), "");
  ASSERT_EQ(m["c1"].size(), 2u);
  EXPECT_EQ(m["c1"][0].name, "A|B_0");
  EXPECT_EQ(std::make_pair(m["c1"][0].start, m["c1"][0].end), std::make_pair(1000u, 1600u));
  EXPECT_EQ(m["c1"][1].name, "A|B_1");
  EXPECT_EQ(std::make_pair(m["c1"][1].start, m["c1"][1].end), std::make_pair(1600u, 2200u));
  // Targets out of start order pass once normalised.
  cnv::TargetMap v;
  EXPECT_EQ(prepared("c1\t5000\t5400\tX\nc1\t1000\t1400\tY\n", 250, 500, v), "");
  ASSERT_EQ(v["c1"].size(), 2u);
  EXPECT_EQ(v["c1"][0].name, "Y");
  EXPECT_EQ(std::make_pair(v["c1"][0].start, v["c1"][0].end), std::make_pair(750u, 1650u));
  // A target inside the one before it ends with start >= end after the cut.
  cnv::TargetMap w;
  EXPECT_NE(prepared("c1\t1000\t3000\tBIG\nc1\t1500\t1600\tIN\n", 0, -1, w)
                .find("Error: Invalid input bed file with invalid intervals at target "),
            std::string::npos);
}

// Against the reference: targets of contigs it lacks are dropped, a target
// beyond its contig is refused before anything is padded or split, a list
// out of order is sorted for the midpoint cut, and a split into more pieces
// than the bound is refused before the pieces are made.
TEST(CNVTargetList, CheckedAgainstTheReference) {
  testutil::TempDir d;
  const std::vector<Contig> reference = {Contig{"c1", 0, 10000}, Contig{"c2", 0, 4000000000u}};
  auto prepared = [&](const std::string& bed, int32_t pad, int32_t split, cnv::TargetMap& out) {
    testutil::write_file(d.file("t.bed"), bed);
    IntervalList list;
    EXPECT_TRUE(list.open(d.file("t.bed").c_str()));
    try {
      EXPECT_TRUE(cnv::prepareTargetList(list, pad, split, out, &reference, "CNV"));
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  cnv::TargetMap m;
  EXPECT_EQ(prepared("c1\t5000\t5200\tX\nc9\t1\t4000000000\tFAR\nc1\t3000\t3100\tY\n", 0, -1, m), "");
  EXPECT_EQ(m.count("c9"), 0u);
  ASSERT_EQ(m["c1"].size(), 2u);
  EXPECT_EQ(m["c1"][0].name, "Y");
  EXPECT_EQ(m["c1"][1].name, "X");
  EXPECT_EQ(prepared("c1\t9000\t10001\tEND\n", 0, 500, m),
            "Error: Invalid input bed file with target END (start: 9000, end: 10001) beyond the end of contig c1 "
            "(length 10000) in the reference.");
  // One line of 4 G bases on a contig that holds it: 400 M pieces of 10.
  cnv::TargetMap big;
  EXPECT_EQ(prepared("c2\t0\t4000000000\tALL\n", 0, 10, big),
            "Error: The targets split into 400000000 pieces of 10 bases, more than 8388608: use a larger "
            "--target_min_split.");
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(prepared("c2\t0\t4000000000\tALL\n", 0, 100000, big), "");
  EXPECT_EQ(big["c2"].size(), 40000u);
  // A binned contig given with the default padding: every bin merges into
  // one target whose name joins all bin names, and each of its 500-base
  // pieces would carry that name (3.6 GB for 20000 bins).
  std::string bins;
  for (int i = 0; i < 20000; ++i)
    bins += "c2\t" + std::to_string(i * 500) + "\t" + std::to_string(i * 500 + 500) + "\tbin" + std::to_string(i) + "\n";
  cnv::TargetMap merged;
  EXPECT_NE(prepared(bins, 250, 500, merged).find(" pieces of 500 bases whose names take "), std::string::npos);
  EXPECT_TRUE(merged.empty());
  // Adjacent targets merge without padding too; the midpoint cut keeps them.
  EXPECT_NE(prepared(bins, 0, 500, merged).find(" whose names take "), std::string::npos);
  EXPECT_EQ(prepared(bins, 0, -1, merged), "");
  ASSERT_EQ(merged["c2"].size(), 20000u);
  EXPECT_EQ(merged["c2"][19999].name, "bin19999");
}

}  // namespace
