// The read-depth caller's list stages: outlier removal, depth
// normalisation, segment records and the feature tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "algo/cnv/crestvol/Breakpoints.h"
#include "algo/cnv/crestvol/FeatureRecord.h"
#include "base/coop.h"

namespace {

using crestvol::FeatureRecord;
using crestvol::RecordLists;

const char* const kContig = "c1";

// Records with the 15 target columns: DP as given, GC, DP0 = MQ0 and the
// ratio as given, the others 0.
std::vector<FeatureRecord> targets(const std::vector<double>& dp, double gc = 50, double ratio = 1) {
  std::vector<FeatureRecord> v;
  for (size_t i = 0; i < dp.size(); ++i) {
    FeatureRecord r;
    r.contig = kContig;
    r.start = static_cast<int32_t>(i * 100);
    r.end = static_cast<uint32_t>(i * 100 + 100);
    r.ref = 'A';
    r.values.assign(15, 0.0);
    r.values[0] = dp[i];
    r.values[1] = gc;
    r.values[14] = ratio;
    v.push_back(r);
  }
  return v;
}
std::vector<double> dpOf(const std::vector<FeatureRecord>& v) {
  std::vector<double> out;
  for (const FeatureRecord& r : v) out.push_back(r.values[0]);
  return out;
}

crestvol::ColumnMap targetColumns() {
  return {{"DP", 0}, {"GC", 1}, {"MQ", 2}, {"DP0", 3}, {"ISIZE", 4}, {"SC", 5}, {"OB", 6}, {"OB0", 10},
          {"nonMQ0_ratio", 14}};
}

// A record's values: a target's 15 inside the record, a longer segment list
// on the heap, with copies and moves of both keeping every value.
TEST(CrestvolRecords, ValuesInlineAndOnTheHeap) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{41}}) {
    crestvol::RecordValues v;
    for (size_t i = 0; i < n; ++i) v.push_back(0.5 * static_cast<double>(i) - 3);
    ASSERT_EQ(v.size(), n);
    auto same = [n](const crestvol::RecordValues& w) {
      ASSERT_EQ(w.size(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(w[i], 0.5 * static_cast<double>(i) - 3) << n << " " << i;
    };
    same(v);
    crestvol::RecordValues copy(v);
    same(copy);
    crestvol::RecordValues assigned;
    assigned.assign(20, 7.0);
    assigned = copy;
    same(assigned);
    crestvol::RecordValues moved(std::move(copy));
    same(moved);
    EXPECT_TRUE(copy.empty());
    crestvol::RecordValues target;
    target.push_back(1);
    target = std::move(moved);
    same(target);
    if (n > 0) { EXPECT_EQ(target.back(), 0.5 * static_cast<double>(n - 1) - 3); }
    double sum = 0, expected = 0;
    for (double x : target) sum += x;
    for (size_t i = 0; i < n; ++i) expected += 0.5 * static_cast<double>(i) - 3;
    EXPECT_EQ(sum, expected);
  }
  // Records in a growing list keep their values.
  std::vector<FeatureRecord> list;
  for (int i = 0; i < 100; ++i) {
    FeatureRecord r;
    r.values.assign(i % 2 ? 15 : 30, static_cast<double>(i));
    list.push_back(r);
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(list[static_cast<size_t>(i)].values.size(), i % 2 ? 15u : 30u);
    EXPECT_EQ(list[static_cast<size_t>(i)].values.back(), static_cast<double>(i));
  }
}

TEST(CrestvolRecords, OutlierRemoval) {
  // Few candidates: no windows, every target goes.
  RecordLists few{targets(std::vector<double>(10, 20.0))};
  crestvol::removeOutliers(few, 0, 3, 10);
  EXPECT_TRUE(few[0].empty());
  // A spike among flat neighbours goes; so does a target at the depth cut.
  std::vector<double> dp;
  for (int i = 0; i < 40; ++i) dp.push_back(20 + (i % 3));
  dp[20] = 60;
  RecordLists one{targets(dp)};
  crestvol::removeOutliers(one, 0, 3, 10);
  std::vector<double> want = dp;
  want.erase(want.begin() + 20);
  EXPECT_EQ(dpOf(one[0]), want);
  dp[20] = 1e6;
  RecordLists cut{targets(dp)};
  crestvol::removeOutliers(cut, 0, 1e9, 10);
  EXPECT_EQ(dpOf(cut[0]), want);
  // A multiple of 1 or less keeps everything.
  RecordLists keep{targets(std::vector<double>(5, 20.0))};
  crestvol::removeOutliers(keep, 0, 3, 1);
  EXPECT_EQ(keep[0].size(), 5u);
  // The first candidate is judged by the windows on its right only: a
  // value below their band goes, although no left window exists.
  std::vector<double> edge(30, 20.0);
  for (size_t i = 0; i < edge.size(); ++i) edge[i] += static_cast<double>(i % 2);
  edge[0] = 1;
  RecordLists e{targets(edge)};
  crestvol::removeOutliers(e, 0, 3, 10);
  ASSERT_FALSE(e[0].empty());
  EXPECT_EQ(e[0].front().values[0], 21);
}

TEST(CrestvolRecords, DepthNormalisation) {
  const crestvol::NormalizeColumns cols{0, 1, 3, 14};
  // Global mean: DP relative to the mean, DP0 = DP x ratio, nothing dropped.
  RecordLists g{targets({10, 30}, 50, 0.5)};
  crestvol::normalizeDepth(g, cols, false, 100);
  EXPECT_EQ(dpOf(g[0]), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(g[0][1].values[3], 0.75);
  // GC bins: 100 falls into the last bin, beside 99.5; 0 and a value
  // outside 0-100 into the first; a bin above 5x the mean is dropped.
  std::vector<FeatureRecord> v = targets({10, 30, 4, 8, 1000, 12});
  v[0].values[1] = 100;
  v[1].values[1] = 99.5;
  v[2].values[1] = 0;
  v[3].values[1] = -3;
  v[4].values[1] = 40;
  v[5].values[1] = 60;
  RecordLists b{v};
  crestvol::normalizeDepth(b, cols, true, 100);
  ASSERT_EQ(b[0].size(), 5u);
  EXPECT_EQ(dpOf(b[0]), (std::vector<double>{0.5, 1.5, 4.0 / 6, 8.0 / 6, 1}));
  EXPECT_EQ(b[0][4].start, 500);
}

TEST(CrestvolRecords, SegmentRecords) {
  crestvol::SegmentLayout layout;
  layout.summaries = {"ISIZE", "SC", "OB", "OB0", "MQ", "GC"};
  layout.kinds = {{"ISIZE", 1}, {"SC", 1}, {"OB", 0}, {"OB0", 0}, {"MQ", -1}, {"GC", -1}};
  layout.columns = targetColumns();
  layout.multiplicity = {{"DP", 1}, {"GC", 1}, {"MQ", 1}, {"DP0", 1}, {"ISIZE", 1}, {"SC", 1}, {"OB", 4}, {"OB0", 4},
                         {"nonMQ0_ratio", 1}};
  std::vector<double> dp;
  for (int i = 0; i < 30; ++i) dp.push_back((i < 12 ? 1.0 : 2.0) + 0.01 * (i % 5));
  std::vector<FeatureRecord> t = targets(dp);
  for (size_t i = 0; i < t.size(); ++i) {
    t[i].values[4] = 1;                   // ISIZE
    t[i].values[6] = static_cast<double>(i);  // first OB column
    t[i].values[2] = 60;                  // MQ
  }
  t[5].end = 550;  // a gap before the next target
  const RecordLists lists{t};
  const crestvol::Signals dpSignal = crestvol::columnOf(lists, 0);
  crestvol::Signals dp0Signal = dpSignal;
  for (double& x : dp0Signal[0]) x *= 0.9;

  // No breakpoint: one segment over every target, both scores 1.
  crestvol::ColumnMap names;
  RecordLists one = crestvol::buildSegments({"DP"}, {&dpSignal}, {{}}, lists, layout, &names);
  ASSERT_EQ(one[0].size(), 1u);
  EXPECT_EQ(one[0][0].start, 0);
  EXPECT_EQ(one[0][0].end, 3000u);
  EXPECT_EQ(one[0][0].values[2], 1);
  EXPECT_EQ(one[0][0].values[3], 1);
  EXPECT_EQ(one[0][0].values.back(), 30);
  EXPECT_EQ(crestvol::tableColumnNames(names),
            (std::vector<std::string>{"DP_mean", "DP_std", "DP_pv1", "DP_pv2", "ISIZE1", "ISIZE2", "SC1", "SC2", "OB",
                                      "NA", "NA", "NA", "OB0", "NA", "NA", "NA", "MQ", "GC", "CNT"}));

  // Two annotations, breakpoints at 6 and 12.
  RecordLists two = crestvol::buildSegments({"DP", "DP0"}, {&dpSignal, &dp0Signal}, {{6, 12}}, lists, layout, &names);
  ASSERT_EQ(two[0].size(), 3u);
  const auto& s = two[0];
  EXPECT_EQ(names.at("DP0_pv2"), 7);
  EXPECT_EQ(names.at("CNT"), 22);
  // Segments start where the previous ended: at the next first target.
  EXPECT_EQ(s[0].end, 600u);
  EXPECT_EQ(s[1].start, 600);
  EXPECT_EQ(s[2].end, 3000u);
  // pv1 of the first is 1, pv2 of the last is 1; the second's DP_pv1 is
  // the first's DP0_pv2.
  EXPECT_EQ(s[0].values[2], 1);
  EXPECT_EQ(s[2].values[3], 1);
  EXPECT_EQ(s[2].values[7], 1);
  EXPECT_EQ(s[1].values[2], s[0].values[7]);
  EXPECT_EQ(s[1].values[6], s[0].values[7]);
  EXPECT_GT(s[1].values[7], 20) << "the level change between 12 and 13 is clear";
  // Edge sums: the first segment's left edge has nothing to its left
  // (E = 3: records 0-2), its right edge reaches into the second segment
  // (records 3-8); the middle segment [6, 12) has mid 9.
  EXPECT_EQ(s[0].values[8], 3);
  EXPECT_EQ(s[0].values[9], 6);
  EXPECT_EQ(s[1].values[8], 6);
  EXPECT_EQ(s[1].values[9], 6);
  EXPECT_EQ(s[2].values[9], 3);
  // Sums of the first OB column and the mean MQ.
  EXPECT_EQ(s[1].values[12], 6 + 7 + 8 + 9 + 10 + 11);
  EXPECT_EQ(s[1].values[20], 60);
  EXPECT_EQ(s[1].values[22], 6);
  // DP mean and deviation of the trimmed values.
  const std::vector<double> kept = crestvol::valuesWithinSigma(dpSignal[0].data() + 12, 18, 1.0);
  double m = 0;
  for (double x : kept) m += x;
  m /= static_cast<double>(kept.size());
  EXPECT_DOUBLE_EQ(s[2].values[0], m);

  // A summary named twice gives its values twice.
  layout.summaries = {"MQ", "MQ"};
  RecordLists dup = crestvol::buildSegments({"DP"}, {&dpSignal}, {{}}, lists, layout, &names);
  EXPECT_EQ(dup[0][0].values.size(), 4u + 2u + 1u);
  // A segment of one record: its mean is NaN (the one value is trimmed).
  RecordLists single =
      crestvol::buildSegments({"DP"}, {&dpSignal}, {{29}}, lists, layout, &names);
  EXPECT_TRUE(std::isnan(single[0][1].values[0]));
  EXPECT_FALSE(std::signbit(single[0][1].values[0]));
}

TEST(CrestvolRecords, TableLayout) {
  EXPECT_EQ(crestvol::tableColumnNames(targetColumns()),
            (std::vector<std::string>{"DP", "GC", "MQ", "DP0", "ISIZE", "SC", "OB", "NA", "NA", "NA", "OB0", "NA", "NA",
                                      "NA", "nonMQ0_ratio"}));
  std::vector<FeatureRecord> v = targets({3.5, 0.000012345});
  v[1].values[2] = std::nan("");
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  crestvol::writeTable(f, {v, {}}, {{"A", 0}, {"B", 2}});
  fclose(f);
  const std::string text(buf, n);
  free(buf);
  EXPECT_EQ(text,
            "contig\tstart\tend\tA\tNA\tB\n"
            "c1\t0\t100\t3.5\t50\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\n"
            "c1\t100\t200\t1.2345e-05\t50\tnan\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\n");
  EXPECT_EQ(crestvol::recordBase('g'), 'G');
  const std::vector<double> spike{1, 2, 3, 100}, flat{5, 5, 5};
  EXPECT_EQ(crestvol::valuesWithinSigma(spike.data(), spike.size(), 1.0), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(crestvol::valuesWithinSigma(flat.data(), flat.size(), 1.0), flat);
  EXPECT_EQ(crestvol::recordBase('R'), 'N');
}

TEST(CrestvolRecords, PooledBreakpointSearchEqualsSerial) {
  // Contigs of several chunks of the pooled boundary signal, with level
  // changes, and a short one.
  std::mt19937 rng(71);
  std::normal_distribution<double> noise(0, 0.05);
  crestvol::Signals signals;
  for (size_t n : {9000u, 15u, 4100u}) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = (i / 700 % 3 == 1 ? 1.5 : 1.0) + noise(rng);
    signals.push_back(x);
  }
  const crestvol::BreakpointSettings st;
  thread_coop pool;
  auto idle = [] {};
  pool.start(idle);
  pool.start(idle);
  const auto pooled = crestvol::findBreakpoints(signals, st, &pool);
  pool.join();
  ASSERT_EQ(pooled.size(), signals.size());
  for (size_t c = 0; c < signals.size(); ++c) EXPECT_EQ(pooled[c], crestvol::findBreakpoints(signals[c], st)) << c;
  EXPECT_GE(pooled[0].size(), 8u);
  EXPECT_EQ(crestvol::findBreakpoints(signals, st), pooled);
}

}  // namespace

