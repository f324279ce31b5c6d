// Tabix::Index: bins, chunks and linear offsets while adding, merging
// pieces, dropping leading records, optimising and querying.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

#include "base/exception.h"
#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/index_test_util.h"

namespace {

using Index = Tabix::Index;
using idxtest::thrown;
using L = GenomeIndex::ChunkList;

TEST(TabixIndexAdd, LocusBeyondTheLevelsFails) {
  Index tbi("chr1", 14, 5);
  tbi.setStart(0);
  tbi.add(536870000, 536870912, 10);  // ends exactly at 2^29
  std::string msg = thrown([&] { tbi.add(536870911, 536870913, 20); });
  EXPECT_NE(msg.find("Locus 536870913 out of range"), std::string::npos) << msg;
  Index csi("chr1", 14, 6);
  csi.setStart(0);
  EXPECT_EQ(csi.add(2147483000, 2147483647, 10), 1);
}

TEST(TabixIndexAdd, ChunksBinsAndLinearOffsets) {
  Index ci("c", 14, 5);
  ci.setStart(100);
  ci.add(20000, 20010, 200);  // window 1
  ci.add(20005, 20020, 300);  // same bin: one chunk
  EXPECT_EQ(ci.firstWindow, 1);
  ASSERT_EQ(ci.intvs.size(), 1u);
  EXPECT_EQ(ci.intvs[0], 100);
  uint32_t fine = ci.binOf(20000, 20010);
  ASSERT_EQ(ci.bins.count(fine), 1u);
  EXPECT_EQ(ci.bins[fine].chunks, (L{{100, 300}}));

  // Spans windows 1..4: three more entries holding its start offset.
  ci.add(30000, 3 * 16384 + 16384 + 10, 400);
  ASSERT_EQ(ci.intvs.size(), 4u);
  EXPECT_EQ(ci.intvs[1], 300);
  EXPECT_EQ(ci.intvs[3], 300);
  uint32_t wide = ci.binOf(30000, 3 * 16384 + 16384 + 10);
  EXPECT_NE(wide, fine);

  // Back in the first bin: a new chunk there, loffset reset.
  ci.bins[fine].loffset = 77;
  ci.add(30001, 30002, 500);
  uint32_t b2 = ci.binOf(30001, 30002);
  EXPECT_EQ(b2, fine);
  EXPECT_EQ(ci.bins[fine].chunks, (L{{100, 300}, {400, 500}}));
  EXPECT_EQ(ci.bins[fine].loffset, 0);
  EXPECT_EQ(ci.count, 4);
  EXPECT_EQ(ci.end, 500);
  EXPECT_EQ(ci.pos, 30001u);
}

TEST(TabixIndexAdd, BinNumbersOfThePublishedScheme) {
  Index ci("c", 14, 5);
  EXPECT_EQ(ci.binOf(0, 1), 4681u);
  EXPECT_EQ(ci.binOf(16384, 16385), 4682u);
  EXPECT_EQ(ci.binOf(0, 16385), 585u);
  EXPECT_EQ(ci.binOf(0, 536870912), 0u);
  EXPECT_EQ(ci.pseudoBin(), 37450u);
  Index csi("c", 14, 6);
  EXPECT_EQ(csi.pseudoBin(), 299594u);
}

TEST(TabixIndexAdd, UnsortedRecordFailsAndEmptySpanIsOneBase) {
  Index ci("chr7", 14, 5);
  ci.setStart(0);
  ci.add(100, 100, 10);  // end == start: [100, 101)
  EXPECT_EQ(ci.bins.begin()->first, ci.binOf(100, 101));
  ci.add(200, 150, 20);  // end < start
  std::string msg = thrown([&] { ci.add(199, 300, 30); });
  EXPECT_NE(msg.find("chr7:200"), std::string::npos) << msg;
  EXPECT_EQ(ci.count, 2);
}

Index* piece_with(std::initializer_list<std::array<int64_t, 3>> recs, off_t start) {
  Index* p = new Index("c", 14, 5);
  p->setStart(start);
  for (auto& r : recs) p->add(static_cast<uint32_t>(r[0]), static_cast<uint32_t>(r[1]), r[2]);
  p->done();
  return p;
}

TEST(TabixIndexMerge, IntoEmptyWithPlainShift) {
  std::unique_ptr<Index> piece(piece_with({{40000, 40010, 50}, {50000, 50010, 90}}, 10));
  Index out("c", 14, 5);
  out.setStart(1000);
  out.add(5, 6, 1100);  // window 0 present
  out.add(*piece, BlockMap());
  // Shift: x - 10 + 1100.
  EXPECT_EQ(out.end, 90 - 10 + 1100);
  EXPECT_EQ(out.count, 3);
  ASSERT_EQ(out.intvs.size(), 4u);  // windows 0..3
  EXPECT_EQ(out.intvs[1], 1100);    // before the piece's first window: its first offset
  EXPECT_EQ(out.intvs[2], 1100);
  EXPECT_EQ(out.intvs[3], 50 - 10 + 1100);
  const auto& chunks = out.bins[out.binOf(40000, 40010)].chunks;
  EXPECT_EQ(chunks, (L{{1100, 1140}}));

  Index fresh("c", 14, 5);
  fresh.setStart(0);
  fresh.add(*piece, BlockMap());
  EXPECT_EQ(fresh.firstWindow, 0);
  ASSERT_EQ(fresh.intvs.size(), 4u);
  EXPECT_EQ(fresh.intvs[0], 0);  // T(first linear offset) = 10 - 10 + 0
  EXPECT_EQ(fresh.begin, 0);
  EXPECT_EQ(fresh.pos, 0u);
}

TEST(TabixIndexMerge, ThroughBlockMapAndOtherKindFails) {
  std::unique_ptr<Index> piece(piece_with({{100, 110, 0x10050}, {200, 210, 0x20010}}, 0x10000));
  BlockMap blocks{{0x10000, 0x70030}, {0x20000, 0x90000}};
  Index out("c", 14, 5);
  out.setStart(0x70030);
  out.add(*piece, blocks);
  EXPECT_EQ(out.end, 0x90010);
  L chunks;
  ASSERT_TRUE(out.query(0, 1000, chunks));
  EXPECT_EQ(chunks, (L{{0x70030, 0x90010}}));

  struct Other : GenomeIndex::ContigIndex {
    Other() : ContigIndex("c") {}
    bool query(uint32_t, uint32_t, GenomeIndex::ChunkList&) const override { return false; }
    int32_t add(uint32_t, uint32_t, off_t) override { return 0; }
    void add(const ContigIndex&, const BlockMap&) override {}
    void dropLeading(uint32_t, off_t) override {}
  } other;
  EXPECT_THROW(out.add(other, blocks), std::bad_cast);
}

TEST(TabixIndexMerge, PieceWithoutLinearOffsetsIsRebuiltFromBins) {
  // As loaded from a CSI file: bins with loffset values, no linear index.
  Index piece("c", 14, 5);
  piece.begin = 1000;
  piece.end = 5000;
  piece.count = 3;
  piece.bins[4681 + 1] = {1000, {{1000, 2000}}};  // window 1
  piece.bins[4681 + 4] = {3000, {{3000, 4000}}};  // window 4
  piece.bins[585] = {0, {{2000, 3000}}};          // level 4 cell 0: window 0, no value
  Index out("c", 14, 5);
  out.setStart(0);
  out.add(piece, BlockMap{{0, 0}});
  // Windows 0..4: the piece's begin first, gaps take the value before.
  EXPECT_EQ(out.intvs, (std::vector<off_t>{1000, 1000, 1000, 1000, 3000}));

  Index bad("c", 14, 5);
  bad.begin = 0;
  bad.end = 10;
  bad.count = 2;
  bad.bins[4681 + 1] = {500, {{500, 600}}};
  bad.bins[4681 + 2] = {400, {{400, 500}}};
  Index out2("c", 14, 5);
  std::string msg = thrown([&] { out2.add(bad, BlockMap()); });
  EXPECT_NE(msg.find("contig c"), std::string::npos) << msg;
}

TEST(TabixIndexMerge, PieceOfOtherLevelsLandsInTheCellsThatHoldIt) {
  std::unique_ptr<Index> piece(piece_with({{100, 110, 10}, {20000, 90000, 20}}, 0));
  Index out("c", 14, 6);
  out.setStart(0);
  out.add(*piece, BlockMap());
  EXPECT_EQ(out.bins.count(out.binOf(100, 110)), 1u);
  EXPECT_EQ(out.bins.count(out.binOf(20000, 90000)), 1u);
  L chunks;
  ASSERT_TRUE(out.query(100, 101, chunks));
  EXPECT_EQ(chunks, (L{{0, 20}}));  // the wide record covers position 100 too
  chunks.clear();
  ASSERT_TRUE(out.query(80000, 80001, chunks));
  EXPECT_EQ(chunks, (L{{10, 20}}));
}

TEST(TabixIndexDropLeading, RaisesOffsetsAndEmptiesBins) {
  std::unique_ptr<Index> ci(piece_with({{100, 110, 10}, {120, 130, 20}, {20000, 20010, 30}}, 0));
  ci->dropLeading(2, 20);
  EXPECT_EQ(ci->count, 1);
  EXPECT_EQ(ci->begin, 20);
  EXPECT_EQ(ci->intvs[0], 20);
  EXPECT_TRUE(ci->bins[ci->binOf(100, 110)].chunks.empty());
  EXPECT_EQ(ci->bins[ci->binOf(20000, 20010)].chunks, (L{{20, 30}}));
  ci->dropLeading(0, 25);
  EXPECT_EQ(ci->bins[ci->binOf(20000, 20010)].chunks, (L{{25, 30}}));
}

TEST(TabixIndexOptimize, DistanceZeroKeepsBinsSmallBinsClimbToTheRoot) {
  auto make = [] {
    auto* ci = new Index("c", 14, 5);
    ci->setStart(0);
    // Records in different finest bins, a few bytes apart (one BGZF block).
    ci->add(100, 110, 0x50);
    ci->add(20000, 20010, 0xA0);
    ci->add(40000, 40010, 0xF0);
    return ci;
  };
  std::unique_ptr<Index> a(make());
  a->optimize(0, 1);
  EXPECT_EQ(a->bins.size(), 3u);
  // Joined across bins: consecutive chunks of one bin only, none here.
  for (auto& [n, b] : a->bins) EXPECT_EQ(b.chunks.size(), 1u);

  std::unique_ptr<Index> b(make());
  b->optimize(0x10000, 1);
  ASSERT_EQ(b->bins.size(), 1u);
  EXPECT_EQ(b->bins.begin()->first, 0u);
  EXPECT_EQ(b->bins[0].chunks, (L{{0, 0xF0}}));
  EXPECT_EQ(b->bins[0].loffset, 0);

  // A bin spanning more than the distance stays where it is.
  std::unique_ptr<Index> c(make());
  c->add(40005, 40006, off_t{0x20000} << 16);
  c->optimize(0x10000, 1);
  EXPECT_EQ(c->bins.count(c->binOf(40000, 40010)), 1u);
  EXPECT_EQ(c->bins[c->binOf(40000, 40010)].loffset, 0xA0);
}

TEST(TabixIndexOptimize, JoinsChunksAdjacentInTheFile) {
  auto make = [](bool overlapping) {
    auto* ci = new Index("c", 14, 5);
    ci->bins[4681] = {0, {{0, 10}, {20, 30}, {60, 70}}};
    ci->bins[4682] = {0, {{40, 50}}};
    if (overlapping) ci->bins[4683] = {0, {{5, 25}}};
    return ci;
  };
  std::unique_ptr<Index> a(make(false));
  a->optimize(0, 1);
  EXPECT_EQ(a->bins[4681].chunks, (L{{0, 30}, {60, 70}}));
  // Without compressed offsets nothing is joined across bins.
  std::unique_ptr<Index> b(make(false));
  b->optimize(0, 0);
  EXPECT_EQ(b->bins[4681].chunks.size(), 3u);
  // With bit 1, overlapping chunks of different bins stop the join.
  std::unique_ptr<Index> c(make(true));
  c->optimize(0, 3);
  EXPECT_EQ(c->bins[4681].chunks.size(), 3u);
  std::unique_ptr<Index> d(make(true));
  d->optimize(0, 1);
  EXPECT_EQ(d->bins[4681].chunks.size(), 3u);  // (5,25) lies between them
}

TEST(TabixIndexQuery, Table) {
  Index ci("c", 14, 5);
  ci.setStart(0);
  L none;
  EXPECT_FALSE(ci.query(0, 100, none));
  ci.add(100, 5000, 100);        // finest bin of window 0
  ci.add(16500, 16600, 200);     // window 1
  ci.add(16700, 40000, 300);     // wider bin
  ci.add(70000, 70010, 400);     // window 4
  L c1;
  ASSERT_TRUE(ci.query(16600, 16650, c1));
  // The finest bin of window 1 and the wider bin that covers it; the
  // record of window 0 is not read.
  EXPECT_EQ(c1, (L{{100, 300}}));
  L c2;
  EXPECT_FALSE(ci.query(200000, 300000, c2));
  L c3;
  ASSERT_TRUE(ci.query(0, 1u << 31, c3));  // clamped to the levels
  EXPECT_EQ(c3, (L{{0, 400}}));
}

}  // namespace
