// Locus statistics storage: intervals, the locator lookup, reset and merge.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "algo/umi/UmiLocusStat.h"

using namespace UMI_MODEL;

namespace {

// Checks that a lookup does not depend on the hint left by the one before it: each position is
// asked for twice, first with whatever hint the previous case left, then with the hint put back to
// end().
TEST(UmiLocusStat, IntervalsAndLookup) {
  LocusDepthCount s;
  EXPECT_EQ(s.locate(0, 5), nullptr);  // nothing entered yet
  s.addInterval(0, 50, 50);
  s.addInterval(0, 80, 60);  // start >= end: no records
  s.addInterval(0, 100, 200);
  s.addInterval(0, 200, 300);
  s.addInterval(1, 10, 20);
  EXPECT_TRUE(s.intervals.at(IntervalKey{0, 50, 50}).empty());
  EXPECT_TRUE(s.intervals.at(IntervalKey{0, 80, 60}).empty());
  // The cases below compare addresses, so locate must return the very record held in the map, not
  // an equal one. No interval is added after these references are taken.
  auto& first = s.intervals.at(IntervalKey{0, 100, 200});
  auto& second = s.intervals.at(IntervalKey{0, 200, 300});
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_EQ(first[0].nBases, 4);
  EXPECT_EQ(first[0].nIndels, 5);
  struct Case {
    int32_t tid;
    uint32_t pos;
    DepthCount* expected;
  };
  auto& third = s.intervals.at(IntervalKey{1, 10, 20});
  // Intervals are half-open. Position 200 is the end of the first and the start of the second, so
  // it belongs to second[0], while 199 is first[199 - 100] = first[99]. Positions 50 and 70 touch
  // only the intervals without records, so nothing is found there.
  for (const Case& c : {Case{0, 200, &second[0]}, Case{0, 199, &first[99]}, Case{0, 100, &first[0]},
                        Case{0, 299, &second[99]}, Case{0, 300, nullptr}, Case{0, 99, nullptr}, Case{0, 50, nullptr},
                        Case{0, 70, nullptr}, Case{1, 10, &third[0]}, Case{1, 19, &third[9]}, Case{1, 20, nullptr},
                        Case{1, 150, nullptr}, Case{2, 150, nullptr}, Case{-1, 150, nullptr}}) {
    EXPECT_EQ(s.locate(c.tid, c.pos), c.expected) << c.tid << ":" << c.pos;
    s.hint = s.locator.end();
    EXPECT_EQ(s.locate(c.tid, c.pos), c.expected) << "fresh " << c.tid << ":" << c.pos;
  }
  DepthCount d;
  // Base code 4 shares the last of the four slots. The indel results fit a length clamped to -2..2
  // and shifted by 2: -7 becomes -2 and slot 0, -1 gives slot 1, 1 gives slot 3, and 9 becomes 2
  // and slot 4, the last of the five.
  EXPECT_EQ(d.baseIndex(4), 3);
  EXPECT_EQ(d.indelIndex(-7), 0);
  EXPECT_EQ(d.indelIndex(-1), 1);
  EXPECT_EQ(d.indelIndex(1), 3);
  EXPECT_EQ(d.indelIndex(9), 4);
}

// Compares locate, carrying its hint from call to call, with a plain scan over the interval list
// for a long run of positions.
TEST(UmiLocusStat, HintLookupsAgreeWithFreshOnes) {
  // The fixed seed gives the same intervals and walk on every run, which the bounds on found at
  // the end rely on.
  std::mt19937 rng(103);
  LocusDepthCount s;
  std::vector<std::tuple<int32_t, uint32_t, int32_t>> list;
  for (int32_t tid = 0; tid < 3; ++tid) {
    uint32_t at = rng() % 50;
    for (int k = 0; k < 40; ++k) {
      const uint32_t len = 1 + rng() % 60;
      list.emplace_back(tid, at, static_cast<int32_t>(at + len));
      // The start only moves forward by at least the length, so intervals of a contig never
      // overlap and the scan has at most one match. With a mean length of 30.5 and a mean gap of
      // about 13, a contig reaches to roughly 40 * 43.5 = 1740.
      at += len + (rng() % 3 == 0 ? 0 : rng() % 40);  // touching or apart
    }
  }
  for (auto [tid, start, end] : list) s.addInterval(tid, start, end);
  auto brute = [&](int32_t tid, uint32_t pos) -> DepthCount* {
    for (auto [t, start, end] : list)
      if (t == tid && pos >= start && static_cast<int64_t>(pos) < end)
        return &s.intervals.at(IntervalKey{t, start, end})[pos - start];
    return nullptr;
  };
  int found = 0;
  uint32_t pos = 0;
  int32_t tid = 0;
  for (int i = 0; i < 100000; ++i) {
    // Mostly ascending walks with the occasional jump, as counting does.
    if (rng() % 50 == 0) {
      // Contig 3 has no intervals, and positions up to 2499 can lie past the last interval, so
      // jumps also land where nothing may be found.
      tid = static_cast<int32_t>(rng() % 4);
      pos = rng() % 2500;
    } else {
      pos += rng() % 4;
    }
    DepthCount* got = s.locate(tid, pos);
    ASSERT_EQ(got, brute(tid, pos)) << tid << ":" << pos;
    found += got != nullptr;
  }
  // Guards the test itself: a walk that nearly always hit, or nearly always missed, would leave
  // one side of the lookup hardly tried.
  EXPECT_GT(found, 20000);
  EXPECT_LT(found, 90000);
}

// Builds the prototype that addInterval gives to each new record, with both histograms already
// sized. Merging requires equal histogram sizes, so the size chosen here matters to the tests
// below.
AlleleCount alleleRecord(int refBase, size_t histSize) {
  AlleleCount a;
  a.base.refBase = refBase;
  a.base.hist.assign(histSize, {0, 0});
  a.indel.hist.assign(histSize, 0);
  return a;
}

// Sets the counters to v. Histogram pairs get {v, 2 * v}, so that swapped halves would show, and
// majorIndelClass gets a value that merge and reset must leave alone. refBase keeps its prototype
// value.
void fill(AlleleCount& a, int v) {
  for (int i = 0; i < 8; ++i) a.base.counts[i] = a.base.qualSums[i] = a.indel.familyCount[i] = a.indel.sizeQualSum[i] = v;
  a.base.bases = a.base.quals = a.indel.obsCount = a.indel.delCount = a.indel.insCount = v;
  a.indel.majorIndelClass = 3;
  for (auto& c : a.base.hist) c = {v, 2 * v};
  for (auto& c : a.indel.hist) c = v;
}

TEST(UmiLocusStat, ResetAndMerge) {
  LocusAlleleCount a, b;
  for (LocusAlleleCount* s : {&a, &b}) s->addInterval(0, 10, 14, alleleRecord(2, 43));
  // An interval that only the source has, with a histogram size of its own, so that the merge has
  // to copy it whole instead of adding.
  b.addInterval(1, 0, 2, alleleRecord(1, 3));
  for (auto& [key, recs] : b.intervals)
    for (AlleleCount& r : recs) fill(r, 5);
  b.duplex.nCompared = 7;
  b.duplex.sizeHist[15] = 2;
  b.duplex.enabled = 1;
  b.duplex.vbqBase.assign(3, std::vector<bq_t>(2, bq_t{1, 30}));

  a += b;
  ASSERT_EQ(a.intervals.size(), 2u);
  // This reference stays valid through the later merges, because after the first one the target
  // holds both keys and nothing more is inserted.
  const AlleleCount& r = a.intervals.at(IntervalKey{0, 10, 14})[1];
  EXPECT_EQ(r.base.counts[7], 5);
  EXPECT_EQ(r.base.refBase, 2);  // not a counter
  EXPECT_EQ(r.indel.majorIndelClass, -1);
  EXPECT_EQ(r.base.hist[42], (std::pair<int32_t, int32_t>{5, 10}));
  EXPECT_EQ(r.indel.hist[0], 5);
  EXPECT_EQ(a.duplex.nCompared, 0);  // totals are the owner's to add
  // The copied interval is not in the target's locator.
  EXPECT_EQ(a.intervals.at(IntervalKey{1, 0, 2})[0].base.counts[0], 5);
  EXPECT_EQ(a.locate(1, 0), nullptr);
  EXPECT_NE(b.locate(1, 0), nullptr);
  a += b;
  EXPECT_EQ(r.base.bases, 10);
  EXPECT_EQ(r.indel.insCount, 10);

  // Reset clears counts but keeps the layout: intervals, record numbers, histogram lengths,
  // refBase and majorIndelClass.
  b.reset();
  EXPECT_EQ(b.intervals.size(), 2u);
  for (auto& [key, recs] : b.intervals) {
    ASSERT_EQ(recs.size(), key.tid == 0 ? 4u : 2u);
    for (const AlleleCount& x : recs) {
      EXPECT_EQ(x.base.refBase, key.tid == 0 ? 2 : 1);
      EXPECT_EQ(x.indel.majorIndelClass, 3);
      EXPECT_EQ(x.base.hist.size(), key.tid == 0 ? 43u : 3u);
      EXPECT_EQ(x.indel.hist.size(), key.tid == 0 ? 43u : 3u);
      for (int i = 0; i < 8; ++i) {
        // A bitwise OR is 0 only if all its operands are 0, so one check covers four fields.
        EXPECT_EQ(x.base.counts[i] | x.base.qualSums[i] | x.indel.familyCount[i] | x.indel.sizeQualSum[i], 0);
      }
      EXPECT_EQ(x.base.bases | x.base.quals | x.indel.obsCount | x.indel.delCount | x.indel.insCount, 0);
      for (auto& c : x.base.hist) EXPECT_EQ(c, (std::pair<int32_t, int32_t>{0, 0}));
      for (auto c : x.indel.hist) EXPECT_EQ(c, 0);
    }
  }
  EXPECT_EQ(b.duplex.nCompared, 0);
  EXPECT_EQ(b.duplex.sizeHist[15], 0);
  EXPECT_EQ(b.duplex.enabled, 0);
  EXPECT_TRUE(b.duplex.vbqBase.empty());
  // Clearing a vector keeps its capacity, so 0 here shows that the storage itself was given up.
  EXPECT_EQ(b.duplex.vbqBase.capacity(), 0u);
  EXPECT_NE(b.locate(0, 13), nullptr);  // the locator stays

  // A reset instance adds nothing.
  a += b;
  // Still the sum of the two earlier merges, 5 + 5, and {5, 10} twice for the histogram cell.
  EXPECT_EQ(r.base.bases, 10);
  EXPECT_EQ(r.base.hist[3], (std::pair<int32_t, int32_t>{10, 20}));
}

TEST(UmiLocusStat, DepthAndRepeatCounts) {
  LocusDepthCount a, b;
  a.addInterval(0, 0, 3);
  b.addInterval(0, 0, 3);
  DepthCount* x = b.locate(0, 2);
  ASSERT_NE(x, nullptr);
  x->bases[3] = 4;
  x->indels[0] = 2;
  a += b;
  // The second merge shows that counts add up and do not overwrite: 4 + 4 = 8 bases and 2 + 2 = 4
  // indels.
  a += b;
  EXPECT_EQ(a.locate(0, 2)->bases[3], 8);
  EXPECT_EQ(a.locate(0, 2)->indels[0], 4);
  a.reset();
  EXPECT_EQ(a.locate(0, 2)->bases[3], 0);
  EXPECT_EQ(a.locate(0, 2)->nBases, 4);

  LocusRepeatCount r, q;
  r.addInterval(0, 100, 110);
  *r.locate(0, 105) = 0x1206;
  r.histograms[0x1206].counters = {1, 2, 3};
  q.histograms[0x1206].counters = {10, 20, 30};
  // This key is only in the source, so it is copied. Its top bit is set: as a signed 32-bit key it
  // would be negative and come before 0x1206, which the check on begin() would catch.
  q.histograms[0x80000102u].counters = {7};
  q.intervals[IntervalKey{0, 100, 110}].assign(10, 9u);  // only the counters merge
  r += q;
  EXPECT_EQ(r.histograms.at(0x1206).counters, (std::vector<uint32_t>{11, 22, 33}));
  EXPECT_EQ(r.histograms.at(0x80000102u).counters, (std::vector<uint32_t>{7}));
  EXPECT_EQ(r.histograms.begin()->first, 0x1206u);  // unsigned key order
  EXPECT_EQ(*r.locate(0, 104), 0u);
  r.refBases[IntervalKey{0, 100, 110}].bases.assign(10, 'A');
  // The index entry points into refBases, so reset has to drop both; an entry kept alone would
  // point at a destroyed element.
  r.refIndex[LocatorKey{0, 100}] = RepeatRefEntry{&r.refBases[IntervalKey{0, 100, 110}], 110};
  r.reset();
  EXPECT_TRUE(r.histograms.empty());
  EXPECT_TRUE(r.refBases.empty());
  EXPECT_TRUE(r.refIndex.empty());
  EXPECT_EQ(*r.locate(0, 105), 0x1206u);  // the per-position words stay
}

void mergeDepthOfOtherSize() {
  LocusDepthCount a, b;
  a.addInterval(0, 0, 3);
  // Writing to the map directly gets round addInterval, which would have made 3 records for this
  // key; here there are 2.
  b.intervals[IntervalKey{0, 0, 3}].resize(2);
  a += b;
}
void mergeHistogramsOfOtherSize() {
  LocusAlleleCount a, b;
  a.addInterval(0, 0, 1, alleleRecord(0, 43));
  b.addInterval(0, 0, 1, alleleRecord(0, 42));
  a += b;
}
void mergeCountersOfOtherSize() {
  LocusRepeatCount a, b;
  a.histograms[1].counters = {1, 2};
  b.histograms[1].counters = {1};
  a += b;
}

TEST(UmiLocusStatDeathTest, MismatchedSizesEndTheProcess) {
  // In this style each death test runs the test binary anew for its child process. The patterns
  // quote the asserted expressions, so rewording an assertion means changing them too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mergeDepthOfOtherSize(), "src.size\\(\\) == dst.size\\(\\)");
  EXPECT_DEATH(mergeHistogramsOfOtherSize(), "UmiBranchTreeModel.*hist.size\\(\\) == a.hist.size\\(\\)");
  EXPECT_DEATH(mergeCountersOfOtherSize(), "UmiRepeatModel.*c.size\\(\\) == kv.second.counters.size\\(\\)");
}

}  // namespace
