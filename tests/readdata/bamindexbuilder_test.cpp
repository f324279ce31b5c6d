// The BAI builder: bins, chunks, pseudo-bins and linear index from a record
// stream; merging pieces with shifted offsets; building from a BAM file,
// judged against samtools index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/BamIndexHelper.h"
#include "support/test_util.h"
#include "bam_test_util.h"

using testutil::read_file;
using testutil::run;
using testutil::run_output;
using bamtest::index_judgement;
using bamtest::thrown;
using bamtest::random_regions;
using testutil::TempDir;

namespace {

// Packs a BGZF virtual offset: the address of the compressed block above the low 16 bits, the
// position inside the unpacked block in them. V(1, 500) is 65536 + 500 = 66036. off must stay
// below 65536 or it spills into the address.
constexpr uint64_t V(uint64_t block, uint64_t off = 0) { return block << 16 | off; }

// Uses find, since operator[] would insert the missing bin and change the sizes and comparisons
// checked later.
std::vector<BamChunk> chunks(const BamIndex& idx, int tid, uint32_t bin) {
  auto it = idx.imap[tid].find(bin);
  return it == idx.imap[tid].end() ? std::vector<BamChunk>{} : it->second;
}

// Only the presence of the variable counts; an empty value also disables the pseudo-bins.
bool max_bin_disabled() { return getenv("disable_bam_max_bin") != nullptr; }

}  // namespace

TEST(BamIndexHelper, SingleRecordThenEnd) {
  if (max_bin_disabled()) GTEST_SKIP();
  BamIndex idx("x.bai", 2);
  const uint64_t A = V(5, 10), B = V(9);
  {
    BamIndexHelper b(&idx, A, true);
    // Windows 1 and 2 (16384..49151), bin 585 + 0.
    EXPECT_EQ(b.bi_add(0, 20000, 40000, 0, A, "r1"), 0);
    // The second argument 0 asks for the finished form, with near chunks joined and gaps in the
    // linear index filled; 1 leaves the tables raw, as pieces need them. The first argument is the
    // offset where the last open chunk ends.
    b.finish(B, 0);
  }
  EXPECT_EQ(chunks(idx, 0, 585), (std::vector<BamChunk>{{A, B}}));
  // First the offset range of the reference, then its counts: one mapped and no unmapped record.
  EXPECT_EQ(chunks(idx, 0, BAM_MAX_BIN), (std::vector<BamChunk>{{A, B}, {1, 0}}));
  EXPECT_EQ(idx.imap[0].size(), 2u);
  // Window 0 has no record and none before it to copy from, so it stays 0 even after filling.
  EXPECT_EQ(idx.lmap[0], (BamLinearIndex{0, A, A}));
  EXPECT_TRUE(idx.imap[1].empty());
  EXPECT_EQ(idx.n_no_coor, 0u);
}

// A chunk grows while consecutive records share a bin and is closed at the offset of the first
// record in another bin. Here the tables are checked in raw form.
TEST(BamIndexHelper, ChunksFollowBinRuns) {
  BamIndex idx("x.bai", 1);
  BamIndexHelper b(&idx, V(1), true);
  // bin 4681 twice, then 4682, then 585 (spans windows 1-2), back to 4682.
  ASSERT_EQ(b.bi_add(0, 100, 150, 0, V(1), "a"), 0);
  ASSERT_EQ(b.bi_add(0, 200, 250, 0, V(1, 500), "b"), 0);
  ASSERT_EQ(b.bi_add(0, 16400, 16410, 0, V(2), "c"), 0);
  // Flag 4 marks a placed but unmapped read. It is binned like the others, but counts in the
  // second number of the pseudo-bin, hence {4, 1} below.
  ASSERT_EQ(b.bi_add(0, 16500, 40000, 4, V(3), "d"), 0);
  ASSERT_EQ(b.bi_add(0, 16600, 16700, 0, V(4), "e"), 0);
  b.finish(V(5), 1);
  EXPECT_EQ(chunks(idx, 0, 4681), (std::vector<BamChunk>{{V(1), V(2)}}));
  // Record d falls into bin 585 and interrupts the run, so bin 4682 gets a second chunk when e
  // returns to it.
  EXPECT_EQ(chunks(idx, 0, 4682), (std::vector<BamChunk>{{V(2), V(3)}, {V(4), V(5)}}));
  EXPECT_EQ(chunks(idx, 0, 585), (std::vector<BamChunk>{{V(3), V(4)}}));
  if (!max_bin_disabled()) { EXPECT_EQ(chunks(idx, 0, BAM_MAX_BIN), (std::vector<BamChunk>{{V(1), V(5)}, {4, 1}})); }
  // Raw: the linear index is not filled yet.
  EXPECT_EQ(idx.lmap[0], (BamLinearIndex{V(1), V(2), V(3)}));
}

TEST(BamIndexHelper, FinishJoinsChunksOfOneBlockAndFillsLinearIndex) {
  BamIndex idx("x.bai", 1);
  {
    BamIndexHelper b(&idx, V(1), true);
    ASSERT_EQ(b.bi_add(0, 10, 20, 0, V(1), "a"), 0);
    // This record closes the chunk of bin 4681 at V(7, 100), in the middle of a block. The next
    // two share its bin and open no chunk of their own.
    ASSERT_EQ(b.bi_add(0, 16384, 16400, 0, V(7, 100), "b"), 0);
    ASSERT_EQ(b.bi_add(0, 16390, 16400, 0, V(7, 200), "c"), 0);  // same bin
    ASSERT_EQ(b.bi_add(0, 16395, 16400, 0, V(7, 300), "d"), 0);
    // Window 5 only: windows 2-4 are empty.
    ASSERT_EQ(b.bi_add(0, 5 * 16384, 5 * 16384 + 10, 0, V(9), "e"), 0);
    b.finish(V(12), 0);
  }
  EXPECT_EQ(chunks(idx, 0, 4681), (std::vector<BamChunk>{{V(1), V(7, 100)}}));
  EXPECT_EQ(chunks(idx, 0, 4682), (std::vector<BamChunk>{{V(7, 100), V(9)}}));
  EXPECT_EQ(chunks(idx, 0, 4686), (std::vector<BamChunk>{{V(9), V(12)}}));
  // Windows 2 to 4 take over the value of window 1, the nearest earlier window with an entry. A
  // query starting there then skips less than it could, but misses nothing.
  EXPECT_EQ(idx.lmap[0], (BamLinearIndex{V(1), V(7, 100), V(7, 100), V(7, 100), V(7, 100), V(9)}));

  // Chunks of one bin join when one ends in the block where the next begins.
  BamIndex k("k.bai", 1);
  {
    BamIndexHelper b(&k, V(1), true);
    ASSERT_EQ(b.bi_add(0, 10, 20, 0, V(7, 10), "a"), 0);        // 4681
    ASSERT_EQ(b.bi_add(0, 10, 20000, 0, V(7, 20), "b"), 0);     // 585
    ASSERT_EQ(b.bi_add(0, 11, 20, 0, V(7, 30), "c"), 0);        // 4681 in block 7: joins
    ASSERT_EQ(b.bi_add(0, 12, 20000, 0, V(8, 40), "d"), 0);     // 585
    ASSERT_EQ(b.bi_add(0, 13, 20, 0, V(10, 50), "e"), 0);       // 4681 in block 10: stays
    b.finish(V(11), 0);
  }
  // Before joining, bin 4681 holds V(7, 10)-V(7, 20), V(7, 30)-V(8, 40) and V(10, 50)-V(11). The
  // first two meet in block 7 and become one; the second ends in block 8 and the third begins in
  // block 10, so they stay apart. The joined chunk also covers record b of bin 585, which a reader
  // must filter out by position.
  EXPECT_EQ(chunks(k, 0, 4681), (std::vector<BamChunk>{{V(7, 10), V(8, 40)}, {V(10, 50), V(11)}}));
  // The first chunk ends in block 7 and the next begins in block 8. Neighbouring blocks are not
  // enough to join them.
  EXPECT_EQ(chunks(k, 0, 585), (std::vector<BamChunk>{{V(7, 20), V(7, 30)}, {V(8, 40), V(10, 50)}}));
}

// Two records given the same offset would leave an empty chunk when the bin changes. The end is
// moved one up, from 196612 to 196613, so that the chunk is not empty.
TEST(BamIndexHelper, ClosingChunkAtTheSameOffsetEndsOnePastIt) {
  BamIndex idx("x.bai", 1);
  BamIndexHelper b(&idx, V(1), true);
  ASSERT_EQ(b.bi_add(0, 10, 20, 0, V(3, 4), "a"), 0);
  ASSERT_EQ(b.bi_add(0, 20000, 20010, 0, V(3, 4), "b"), 0);
  EXPECT_EQ(chunks(idx, 0, 4681), (std::vector<BamChunk>{{V(3, 4), V(3, 4) + 1}}));
}

TEST(BamIndexHelper, RecordsWithoutCoordinates) {
  BamIndex idx("x.bai", 2);
  {
    BamIndexHelper b(&idx, V(1), true);
    ASSERT_EQ(b.bi_add(0, 100, 200, 0, V(1), "a"), 0);
    ASSERT_EQ(b.bi_add(1, 300, 400, 4, V(2), "b"), 0);
    // The first record without a reference returns -1 to report that the unplaced section has
    // begun; later ones return 0. Callers must therefore not take -1 for an error. The position -1
    // is cast because the parameter is unsigned.
    EXPECT_EQ(b.bi_add(-1, static_cast<uint32_t>(-1), 0, 4, V(3), "u1"), -1);
    EXPECT_EQ(b.bi_add(-1, static_cast<uint32_t>(-1), 0, 4, V(3, 90), "u2"), 0);
    EXPECT_EQ(b.bi_add(-1, static_cast<uint32_t>(-1), 0, 4, V(4), "u3"), 0);
    EXPECT_EQ(b.nNoCoor, 3u);
    // Once the unplaced section is open, a record with a reference is refused, whatever its
    // position.
    EXPECT_EQ(thrown([&] { b.bi_add(1, 500, 600, 0, V(5), "late"); }),
              "Read late is not sorted: mapped after unmapped records\n");
    b.finish(V(6), 0);
  }
  EXPECT_EQ(idx.n_no_coor, 3u);  // handed over by the builder's destructor
  // The chunk of the last reference ends at V(3), where the unplaced records begin, not at the
  // V(6) given to finish.
  EXPECT_EQ(chunks(idx, 1, 4681), (std::vector<BamChunk>{{V(2), V(3)}}));
  if (!max_bin_disabled()) {
    EXPECT_EQ(chunks(idx, 0, BAM_MAX_BIN), (std::vector<BamChunk>{{V(1), V(2)}, {1, 0}}));
    EXPECT_EQ(chunks(idx, 1, BAM_MAX_BIN), (std::vector<BamChunk>{{V(2), V(3)}, {0, 1}}));
    // The end of the last pseudo-bin range is the exact start of the unplaced section, which lets
    // a reader seek straight to it.
    EXPECT_EQ(idx.maxOffset(0), std::make_pair(V(3), true));
  }
  // Counts per reference live in the pseudo-bins. Without them only the 3 unplaced records are
  // known; with them it is 1 + 1 + 3 = 5.
  EXPECT_EQ(idx.countRecords(), max_bin_disabled() ? 3u : 5u);

  // A file of unplaced records only: the first one already opens the section.
  BamIndex u("u.bai", 1);
  BamIndexHelper bu(&u, V(1), true);
  EXPECT_EQ(bu.bi_add(-1, static_cast<uint32_t>(-1), 0, 4, V(1), "u"), -1);
  EXPECT_EQ(bu.bi_add(-1, static_cast<uint32_t>(-1), 0, 4, V(2), "v"), 0);
}

TEST(BamIndexHelper, UnsortedAndOutOfRangeRecords) {
  BamIndex idx("x.bai", 2);
  BamIndexHelper b(&idx, V(1), true);
  ASSERT_EQ(b.bi_add(1, 500, 600, 0, V(1), "a"), 0);
  // The reference order is checked first: going back from 1 to 0 throws even though the position
  // 700 is larger than 500.
  EXPECT_EQ(thrown([&] { b.bi_add(0, 700, 800, 0, V(2), "b"); }), "Read b is not sorted: refID 1 > refID 0\n");
  EXPECT_EQ(thrown([&] { b.bi_add(1, 400, 800, 0, V(2), "c"); }), "Read c is not sorted: 500 > 400 on refID 1\n");
  // Positions the binning cannot hold (also negative ones) are refused.
  testing::internal::CaptureStderr();
  // 2^29 is the first position past the binning. Such records give -2 and a message, not an
  // exception. The message counts from 1, so start 536870912 is printed as 536870913.
  EXPECT_EQ(b.bi_add(1, 1u << 29, (1u << 29) + 10, 0, V(2), "far"), -2);
  EXPECT_EQ(b.bi_add(1, (1u << 30) + 5, (1u << 30) + 10, 0, V(2), "wrap"), -2);
  // A negative position on a real reference is not an unplaced record: it arrives as 2^32 - 1 and
  // is refused as out of range.
  EXPECT_EQ(b.bi_add(1, static_cast<uint32_t>(-1), 0, 0, V(2), "neg"), -2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Read far with refID 1 alignments (536870913, 536870922) are out of range for bam index\n"),
            std::string::npos)
      << err;
  // A reference outside the index.
  EXPECT_NE(thrown([&] { b.bi_add(2, 10, 20, 0, V(2), "x"); }).find("refID 2"), std::string::npos);
  // Nothing of the refused records stuck.
  EXPECT_EQ(b.bi_add(1, 600, 700, 0, V(3), "ok"), 0);
  b.finish(V(4), 0);
  EXPECT_EQ(chunks(idx, 1, 4681), (std::vector<BamChunk>{{V(1), V(4)}}));
}

// Runs in two roles. Without the variable it starts its own executable with the variable set and
// only checks the exit status; in that child the condition is false and the real checks below run.
TEST(BamIndexHelper, NoPseudoBinsWhenDisabled) {
  if (!max_bin_disabled()) {
    // The switch is read at start-up: run this test again in a child.
    std::string cmd = "disable_bam_max_bin= /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter='BamIndexHelper.NoPseudoBinsWhenDisabled:BamIndexHelper.RecordsWithout*:"
                      "BamIndexHelper.ChunksFollow*' >/dev/null 2>&1";
    // The path names the process by number because /proc/self inside the shell command would mean
    // another program. The child is limited to the tests that have a branch for disabled
    // pseudo-bins.
    EXPECT_EQ(run(cmd), 0);
    return;
  }
  BamIndex idx("x.bai", 2);
  {
    BamIndexHelper b(&idx, V(1), true);
    ASSERT_EQ(b.bi_add(0, 100, 200, 0, V(1), "a"), 0);
    ASSERT_EQ(b.bi_add(1, 100, 200, 0, V(2), "b"), 0);
    b.finish(V(3), 0);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(idx.imap[i].count(BAM_MAX_BIN), 0u);
  EXPECT_EQ(chunks(idx, 1, 4681), (std::vector<BamChunk>{{V(2), V(3)}}));
}

// ---------------------------------------------------------------- merging

namespace {

// Fields are signed so that an unplaced record can carry -1; they are cast to unsigned when passed
// to bi_add. Intervals are 0-based and half-open.
struct SimRecord {
  int32_t tid, beg, end, flag;
};

// A sorted record stream over nRef references, then unplaced records.
std::vector<SimRecord> sim_records(std::mt19937& rng, int nRef, int perRef, int unplaced) {
  std::vector<SimRecord> v;
  for (int t = 0; t < nRef; ++t) {
    int pos = static_cast<int>(rng() % 5000);
    for (int i = 0; i < perRef; ++i) {
      // The step may be 0, so records can share a position but never go back, which keeps the
      // stream sorted.
      pos += static_cast<int>(rng() % 400);
      // About one record in 50 spans at least 20000 bases. That is more than one 16384-base
      // window, so such records always land in coarser bins and interrupt the runs.
      int len = rng() % 50 == 0 ? 20000 + static_cast<int>(rng() % 100000) : 50 + static_cast<int>(rng() % 100);
      v.push_back({t, pos, pos + len, rng() % 30 == 0 ? 4 : 0});
    }
  }
  for (int i = 0; i < unplaced; ++i) v.push_back({-1, -1, 0, 4});
  return v;
}

}  // namespace

// Pieces written separately (one reference each, offsets from 0, blocks of
// random compressed size) and merged with shifts give the tables a builder
// over the whole concatenated stream gives.
TEST(BamIndexHelper, MergedPiecesEqualTheWholeStream) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<SimRecord> recs = sim_records(rng, 3, 3000, 500);
    const uint64_t start = V(300);  // header end

    // Cut into pieces: at every reference change, at random points, and one
    // piece that holds the last mapped records and the first unplaced ones.
    struct Piece {
      // Positions in recs, parallel to rel.
      std::vector<size_t> idx;
      std::vector<uint64_t> rel;  // offsets inside the piece
      uint64_t blocks = 0;        // block address of the last record
      uint64_t inBlock = 0;
    };
    std::vector<Piece> pieces(1);
    // With 9000 mapped and 500 unplaced records this is 9500 - 540 = 8960, so the piece starting
    // here opens with the last 40 mapped records.
    size_t mixedAt = recs.size() - 500 - 40;
    for (size_t i = 0; i < recs.size(); ++i) {
      bool cut = false;
      // A change of reference always cuts, except at the first unplaced record, 9000, which lies
      // within mixedAt + 100 = 9060. No random cut falls between 8960 and 9060 either, so one
      // piece really holds both kinds.
      if (i > 0 && recs[i].tid != recs[i - 1].tid && !(recs[i].tid < 0 && i <= mixedAt + 100)) cut = true;
      if (i == mixedAt) cut = true;
      if (i > mixedAt + 100 && rng() % 150 == 0) cut = true;
      if (i < mixedAt && rng() % 400 == 0) cut = true;
      if (cut && !pieces.back().idx.empty()) pieces.emplace_back();
      Piece& p = pieces.back();
      // A piece starts with its first record at offset 0; blocks of a few
      // records, each 1-3 address units long.
      if (p.idx.empty()) {
        p.blocks = p.inBlock = 0;
      } else if (rng() % 5 == 0) {
        p.blocks += 1 + rng() % 3;
        p.inBlock = 0;
      } else {
        // Records in one block lie 97 bytes apart; only the order of the offsets matters, as no
        // data is read.
        p.inBlock += 97;
      }
      p.idx.push_back(i);
      p.rel.push_back(V(p.blocks, p.inBlock));
    }

    BamIndex whole("w.bai", 3), merged("m.bai", 3);
    {
      BamIndexHelper w(&whole, start, true);
      BamIndexHelper m(&merged, start, true);
      uint64_t base = start >> 16;
      for (Piece& p : pieces) {
        // Leaves the piece one or two address units past its last block, so the next piece starts
        // at a fresh block address.
        uint64_t len = p.blocks + 1 + rng() % 2;  // past its last record's block
        BamIndexHelper* pb = nullptr;
        for (size_t k = 0; k < p.idx.size(); ++k) {
          const SimRecord& r = recs[p.idx[k]];
          // V(base) has zero low bits, so the addition moves the block address and leaves the
          // position inside the block alone. This is the same shift that applyIndexData gets
          // below.
          uint64_t abs = p.rel[k] + V(base);
          int a = w.bi_add(r.tid, static_cast<uint32_t>(r.beg), static_cast<uint32_t>(r.end), r.flag, abs, "r");
          // -1 is the normal answer for the first unplaced record; -2, a refused record, fails the
          // test.
          ASSERT_GE(a, -1);
          // A builder for a piece has no index behind it. It is created from the reference and
          // position of the piece's first record, which is -1 and -1 for a piece of unplaced
          // records.
          if (!pb) pb = new BamIndexHelper(r.tid, r.beg);
          ASSERT_GE(pb->bi_add(r.tid, static_cast<uint32_t>(r.beg), static_cast<uint32_t>(r.end), r.flag, p.rel[k], "r"),
                    -1);
        }
        // The piece is closed raw. Its bins can still continue in the next piece, so joining and
        // filling must wait for m.finish after the last one.
        pb->finish(V(len), 1);
        BamIndexData data;
        data.builder = pb;
        m.applyIndexData(&data, V(base));
        base += len;
      }
      // Both builders end at the same offset and then leave the scope; their destructors hand the
      // number of unplaced records to the indexes, so n_no_coor may be checked only after the
      // closing brace.
      w.finish(V(base), 0);
      m.finish(V(base), 0);
      EXPECT_EQ(w.nNoCoor, m.nNoCoor);
      EXPECT_EQ(w.firstNoCoorOff, m.firstNoCoorOff);
    }
    // Guards the test itself: with few pieces the comparison would say little about merging.
    ASSERT_GT(pieces.size(), 20u) << seed;
    EXPECT_EQ(whole.n_no_coor, 500u);
    EXPECT_EQ(merged.n_no_coor, 500u);
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(whole.imap[t], merged.imap[t]) << "seed " << seed << " ref " << t;
      EXPECT_EQ(whole.lmap[t], merged.lmap[t]) << "seed " << seed << " ref " << t;
    }
    EXPECT_EQ(whole.maxOffset(0), merged.maxOffset(0));
    EXPECT_EQ(compareBamIndex(whole, merged, nullptr), 1);
  }
}

TEST(BamIndexHelper, PieceContinuingTheLastBinJoinsItsChunk) {
  BamIndex idx("x.bai", 1);
  BamIndexHelper m(&idx, V(1), true);
  // Piece 1: bins 4681 then 4682; piece 2 starts in 4682 and ends in 4683.
  BamIndexData d1, d2;
  // Offsets inside a piece start at 0; the shift given to applyIndexData puts them into the whole
  // file.
  d1.builder = new BamIndexHelper(0, 100);
  ASSERT_EQ(d1.builder->bi_add(0, 100, 200, 0, V(0), "a"), 0);
  ASSERT_EQ(d1.builder->bi_add(0, 16400, 16500, 0, V(0, 300), "b"), 0);
  d1.builder->finish(V(2), 1);
  d2.builder = new BamIndexHelper(0, 16600);
  ASSERT_EQ(d2.builder->bi_add(0, 16600, 16700, 0, V(0), "c"), 0);
  ASSERT_EQ(d2.builder->bi_add(0, 32800, 32900, 0, V(1), "d"), 0);
  d2.builder->finish(V(3), 1);
  // Piece 1 ends at V(2) + V(1) = V(3), exactly the shift of piece 2, so the two follow each other
  // without a gap.
  m.applyIndexData(&d1, V(1));
  m.applyIndexData(&d2, V(3));
  m.finish(V(6), 1);
  // Bin 4682 is open when piece 1 ends and piece 2 starts in it. The chunk therefore runs from
  // V(0, 300) + V(1) to V(1) + V(3), across the border at V(3).
  EXPECT_EQ(chunks(idx, 0, 4682), (std::vector<BamChunk>{{V(1, 300), V(4)}}));
  EXPECT_EQ(chunks(idx, 0, 4683), (std::vector<BamChunk>{{V(4), V(6)}}));
  if (!max_bin_disabled()) { EXPECT_EQ(chunks(idx, 0, BAM_MAX_BIN), (std::vector<BamChunk>{{V(1), V(6)}, {4, 0}})); }
  // Windows of piece 2 start at its first record's window (1).
  EXPECT_EQ(idx.lmap[0], (BamLinearIndex{V(1), V(1, 300), V(4)}));

  // Out of order pieces are refused.
  BamIndexData d3;
  // Position 50 lies before 32800, the start of the last merged record. The order is checked
  // between pieces as well as inside them.
  d3.builder = new BamIndexHelper(0, 50);
  ASSERT_EQ(d3.builder->bi_add(0, 50, 60, 0, V(0), "e"), 0);
  EXPECT_EQ(thrown([&] { m.applyIndexData(&d3, V(7)); }), "Reads are not sorted: 32800 > 50 on refID 0\n");
}

TEST(BamIndexHelper, MergeAllShiftsAFinishedBuilder) {
  std::mt19937 rng(9);
  std::vector<SimRecord> recs = sim_records(rng, 3, 800, 30);
  BamIndex a("a.bai", 3);
  BamIndexHelper ba(&a, V(2), true);
  uint64_t off = V(2);
  for (const SimRecord& r : recs) {
    ASSERT_GE(ba.bi_add(r.tid, static_cast<uint32_t>(r.beg), static_cast<uint32_t>(r.end), r.flag, off, "r"), -1);
    // Either a new block or 300 bytes further.
    off += rng() % 3 == 0 ? V(1) : 300;
  }
  ba.finish(off, 0);

  const uint64_t shift = V(1000);
  BamIndex b("b.bai", 3);
  {
    BamIndexHelper bb(&b, 0, true);
    // Takes over a builder that is already finished, where the pieces above were still raw.
    // Offsets move by the shift, while counts must not.
    bb.mergeAll(ba, shift);
    bb.finish(off + shift, 0);
  }
  EXPECT_EQ(b.n_no_coor, 30u);
  for (int t = 0; t < 3; ++t) {
    // Builds the expected bins by hand: each chunk is shifted, but in the pseudo-bin only the
    // first pair, as the second holds record counts.
    BamBinMap want = a.imap[t];
    for (auto& [bin, cs] : want)
      for (size_t k = 0; k < cs.size(); ++k)
        if (bin != BAM_MAX_BIN || k == 0) cs[k] = {cs[k].beg + shift, cs[k].end + shift};
    EXPECT_EQ(b.imap[t], want) << t;
    // A zero linear entry means no record so far and must stay zero; shifting it would make it
    // look like a real offset.
    BamLinearIndex lin = a.lmap[t];
    for (uint64_t& v : lin)
      if (v) v += shift;
    EXPECT_EQ(b.lmap[t], lin) << t;
  }

  // Replaying entries gives what adding them directly gives.
  BamIndex c("c.bai", 3), d("d.bai", 3);
  {
    BamIndexHelper bc(&c, V(2) + shift, true), bd(&d, V(2) + shift, true);
    BamIndexData data;
    uint64_t o = V(2);
    for (const SimRecord& r : recs) {
      // The entries carry unshifted offsets, because applyIndexData adds the shift while
      // replaying. The direct builder bd gets the shifted ones.
      data.entries.push_back({r.tid, r.beg, r.end, r.flag, o});
      bd.bi_add(r.tid, static_cast<uint32_t>(r.beg), static_cast<uint32_t>(r.end), r.flag, o + shift, nullptr);
      o += 300;
    }
    bc.applyIndexData(&data, shift);
    bc.finish(o + shift, 0);
    bd.finish(o + shift, 0);
  }
  EXPECT_EQ(compareBamIndex(c, d, nullptr), 1);
  EXPECT_EQ(c.n_no_coor, 30u);
}

// ---------------------------------------------------------------- build

TEST(BamIndexBuild, AgreesWithSamtoolsIndex) {
  TempDir dir;
  std::vector<bamtest::SynthContig> contigs = {{"c1", 3000000, 9000, 2900000}, {"c2", 800000, 5000, 790000},
                                               {"c3", 50000, 1000, 49000}};
  std::string bam = dir.file("s.bam");
  bamtest::make_sorted_bam(bam, contigs, 300, 11);
  std::string bed = dir.file("regions.txt");
  testutil::write_file(bed, random_regions(contigs, 1000, 5));

  struct Case {
    std::string src;
    std::string bed;
  };
  std::vector<Case> cases = {{bam, bed}};
  std::string fixture = std::string(testutil::samtools_test_dir()) + "/dat/test_input_1_a.bam";
  std::string fbed = dir.file("f.bed");
  testutil::write_file(fbed, "insert\nref1:10-20\nref2:1-40\nref3\nref1:45-45\ninsert:100-200\n");
  cases.push_back({fixture, fbed});

  for (size_t i = 0; i < cases.size(); ++i) {
    std::string ours = dir.file("ours" + std::to_string(i) + ".bam");
    std::string theirs = dir.file("theirs" + std::to_string(i) + ".bam");
    // Each index gets its own copy of the BAM, so that building ours cannot replace or pick up the
    // one from samtools.
    ASSERT_EQ(run("cp '" + cases[i].src + "' '" + ours + "' && cp '" + cases[i].src + "' '" + theirs + "'"), 0);
    ASSERT_EQ(run("samtools index '" + theirs + "'"), 0);
    BamIndex idx(ours.c_str(), "2");  // mode 2: build and save
    ASSERT_EQ(idx.load(ours.c_str()), 0);
    ASSERT_TRUE(testutil::file_exists(ours + ".bai"));
    // The index files may differ in the order of their bins, so the answers for the same regions
    // are compared, not the bytes. The search for "failed" keeps two equal failures from passing
    // as agreement.
    std::string a = index_judgement(ours, cases[i].bed), b = index_judgement(theirs, cases[i].bed);
    EXPECT_EQ(a.find("failed"), std::string::npos) << a;
    EXPECT_EQ(a, b) << cases[i].src;

    // Mode 1 builds a missing index and says so.
    std::string lone = dir.file("lone" + std::to_string(i) + ".bam");
    ASSERT_EQ(run("cp '" + cases[i].src + "' '" + lone + "'"), 0);
    testing::internal::CaptureStderr();
    BamIndex auto1(lone.c_str(), "1");
    ASSERT_EQ(auto1.load(lone.c_str()), 0);
    // (the name looked for last, the stem's ".bai")
    std::string stem = lone.substr(0, lone.size() - 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Fail to load index file " + stem + ".bai. Build the index file automatically\n");
    // Mode 1 writes its index under the stem name, mode 2 under the full name plus .bai; the bytes
    // must be the same.
    EXPECT_EQ(read_file(stem + ".bai"), read_file(ours + ".bai"));

    // The same records through our loader of both files.
    BamIndex mine(ours.c_str(), "0"), ref(theirs.c_str(), "0");
    mine.load(ours.c_str());
    ref.load(theirs.c_str());
    EXPECT_EQ(mine.countRecords(), ref.countRecords());
    EXPECT_EQ(mine.n_no_coor, ref.n_no_coor);
  }
}

TEST(BamIndexBuild, Failures) {
  TempDir dir;
  std::string big = dir.file("large.bam");
  ASSERT_EQ(run("samtools view -b -o '" + big + "' '" + std::string(testutil::samtools_test_dir()) +
                "/dat/large_chrom.sam' 2>/dev/null"),
            0);
  testing::internal::CaptureStderr();
  // build is called directly here, so the mode does not matter. The same object is used again
  // after each failure.
  BamIndex idx(big.c_str(), "0");
  EXPECT_EQ(thrown([&] { idx.build(big.c_str()); }), "Failed to create bam index, contig length out of range\n");
  // Ends the capture and discards the text; only the exception is checked here.
  testing::internal::GetCapturedStderr();

  // Not a BAM file.
  std::string junk = dir.file("junk.bam");
  testutil::write_file(junk, "not a bam file at all");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // reason after the colon open.
  EXPECT_EQ(thrown([&] { idx.build(junk.c_str()); }).rfind("Failed to read " + junk + ": ", 0), 0u);

  // A mapped record after the unplaced ones.
  std::string sam = dir.file("bad.sam");
  testutil::write_file(sam,
                       "@SQ\tSN:c1\tLN:1000\n"
                       "a\t0\tc1\t10\t60\t5M\t*\t0\t0\tACGTA\t*\n"
                       "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGTA\t*\n"
                       "b\t0\tc1\t20\t60\t5M\t*\t0\t0\tACGTA\t*\n");
  std::string bad = dir.file("bad.bam");
  ASSERT_EQ(run("samtools view -b -o '" + bad + "' '" + sam + "'"), 0);
  // The builder's own message for a mapped record after unplaced ones names the read; build
  // reports the whole file as corrupted instead.
  EXPECT_EQ(thrown([&] { idx.build(bad.c_str()); }), "Corrupted bam file " + bad + "\n");

  // Unsorted records.
  testutil::write_file(sam,
                       "@SQ\tSN:c1\tLN:1000\n"
                       "a\t0\tc1\t30\t60\t5M\t*\t0\t0\tACGTA\t*\n"
                       "b\t0\tc1\t20\t60\t5M\t*\t0\t0\tACGTA\t*\n");
  ASSERT_EQ(run("samtools view -b -o '" + bad + "' '" + sam + "'"), 0);
  // The SAM positions 30 and 20 are 1-based, and the message shows them 0-based as 29 and 19. Here
  // the builder's message comes through unchanged.
  EXPECT_EQ(thrown([&] { idx.build(bad.c_str()); }), "Read b is not sorted: 29 > 19 on refID 0\n");
}
