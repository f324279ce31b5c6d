// Alternate-alignment output steps: extension, joins, sorted-part cuts and
// the range tuples of all_bed; mode 4's low-mappability marks; the hits of
// a piece's "XA" tag; the hap_bed and chunk tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/vcall/HapCutAltMap/AltJoin.h"
#include "algo/vcall/HapCutAltMap/LowMappability.h"
#include "algo/vcall/HapCutAltMap/Stage2Tables.h"
#include "algo/vcall/HapCutAltMap/XaTag.h"
#include "algo/vcall/altalign_test_util.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "support/test_util.h"

namespace {

using altalign_test::rec;

std::string text(const std::vector<AltAlign>& v) {
  std::string s;
  for (const AltAlign& a : v) s += a.toString() + " ";
  return s;
}

TEST(AltJoin, ExtendAndReverseSegment) {
  AltAlign a = rec(0, 30, 100, 0, 1, 10, 60);
  altjoin::extendAltAlign(a, 120, 200, 50);
  EXPECT_EQ(a.toString(), "0:20-120<+>1:0-80");
  // Bounded by the haplotype's end too.
  AltAlign b = rec(0, 500, 600, 1, 1, 100, 190);
  altjoin::extendAltAlign(b, 10000, 200, 50);
  EXPECT_EQ(b.toString(), "0:450-610<->1:50-200");
  // The segment's reverse complement: every letter but A, C, G, T becomes N.
  EXPECT_EQ(reverse_complement(std::string("ACGTNX")), "NNACGT");
}

TEST(AltJoin, Joins) {
  std::vector<AltAlign> v = {rec(1, 100, 200, 0, 4, 0, 100), rec(1, 150, 300, 0, 4, 80, 230)};
  altjoin::joinAltAligns(v, 1500, 0);
  EXPECT_EQ(text(v), "1:100-300<+>4:0-230 ");
  // Another haplotype, the other strand, or a gap on the contig: apart.
  auto left = [](std::vector<AltAlign> l) {
    altjoin::joinAltAligns(l, 1500, 0);
    return l.size();
  };
  const AltAlign first = rec(1, 100, 200, 0, 4, 0, 100);
  EXPECT_EQ(left({first, rec(1, 150, 300, 0, 5, 80, 230)}), 2u);
  EXPECT_EQ(left({first, rec(1, 150, 300, 1, 4, 80, 230)}), 2u);
  EXPECT_EQ(left({first, rec(1, 201, 300, 0, 4, 80, 230)}), 2u);
  // Another contig ends the scan.
  EXPECT_EQ(left({first, rec(2, 100, 200, 0, 4, 0, 100)}), 2u);
  // Sizes are checked before each join: a record grows while it is at most
  // m long, then stops.
  v = {rec(2, 0, 100, 0, 1, 0, 100), rec(2, 90, 190, 0, 1, 90, 190), rec(2, 180, 280, 0, 1, 180, 280)};
  altjoin::joinAltAligns(v, 150, 0);
  EXPECT_EQ(text(v), "2:0-190<+>1:0-190 2:180-280<+>1:180-280 ");
  // The debug text.
  v = {rec(1, 100, 200, 0, 4, 0, 100), rec(1, 150, 300, 0, 4, 80, 230)};
  testing::internal::CaptureStderr();
  altjoin::joinAltAligns(v, 1500, 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Before join : 2\nAltAligns 2\n1:100-200<+>4:0-100,1:150-300<+>4:80-230\n"
            "Merge 1:100-200<+>4:0-100 1:150-300<+>4:80-230,done 1:100-300<+>4:0-230\n"
            "After join : 1\nAltAligns 1\n1:100-300<+>4:0-230\n");
}

TEST(AltJoin, SortedPartCuts) {
  const std::vector<int> firstShard = {0, 3, 10, 12};
  // Chunks 3 and 7 only: parts 0 and 1.
  altjoin::SortedPartCutter cut(firstShard);
  EXPECT_EQ(cut.chunkOf(rec(1, 0, 5, 0, 0)), 3);
  EXPECT_EQ(cut.chunkOf(rec(1, 4000000, 4000005, 0, 0)), 7);
  EXPECT_TRUE(cut.add(rec(1, 10, 20, 0, 0)));
  EXPECT_FALSE(cut.add(rec(1, 999999, 1000005, 0, 0)));
  EXPECT_TRUE(cut.add(rec(1, 4000000, 4000005, 0, 0)));
  EXPECT_FALSE(cut.add(rec(1, 4999999, 5000005, 0, 0)));
  EXPECT_EQ(cut.parts(), 2u);
  // 2500000 records of one chunk: three parts.
  altjoin::SortedPartCutter one(firstShard);
  size_t starts = 0;
  for (unsigned i = 0; i < 2500000; ++i) starts += one.add(rec(2, i % 1000000, i % 1000000 + 1, 0, 0));
  EXPECT_EQ(one.parts(), 3u);
  EXPECT_EQ(starts, 3u);
}

TEST(AltJoin, Ranges) {
  // all_bed ranges: 100-200 and 205-300 apart at 0, one range at 3.
  using P = std::vector<std::pair<unsigned, unsigned>>;
  EXPECT_EQ(altjoin::mergeBedRanges({{205, 300}, {100, 200}}, 0), (P{{100, 200}, {205, 300}}));
  EXPECT_EQ(altjoin::mergeBedRanges({{205, 300}, {100, 200}}, 3), (P{{100, 300}}));
  EXPECT_EQ(altjoin::mergeBedRanges({{100, 200}, {120, 150}, {202, 210}}, 1), (P{{100, 210}}));
  // Sort and coalesce: touching and overlapping tuples of one contig fold.
  std::vector<RangeTuple> t = {{1, 50, 60, 1}, {0, 10, 20, 1}, {0, 20, 30, 1}, {0, 31, 40, 1}, {0, 5, 12, 2}};
  altjoin::sortAndCoalesceRanges(t);
  EXPECT_EQ(t, (std::vector<RangeTuple>{{0, 5, 30, 4}, {0, 31, 40, 1}, {1, 50, 60, 1}}));
  // The two-list merge.
  const std::vector<RangeTuple> a = {{0, 10, 20, 1}, {0, 100, 200, 1}, {2, 5, 6, 1}};
  const std::vector<RangeTuple> b = {{0, 15, 40, 2}, {0, 41, 50, 1}, {0, 45, 110, 1}, {1, 0, 9, 1}};
  EXPECT_EQ(altjoin::mergeRangeLists(a, b),
            (std::vector<RangeTuple>{{0, 10, 40, 3}, {0, 41, 200, 3}, {1, 0, 9, 1}, {2, 5, 6, 1}}));
  EXPECT_TRUE(altjoin::mergeRangeLists({}, {}).empty());
  EXPECT_EQ(altjoin::mergeRangeLists(a, {}), a);
}



std::vector<lowmap::SpanRead> spans(int longs, int shorts, int low, uint32_t s, uint32_t e) {
  std::vector<lowmap::SpanRead> v;
  for (int i = 0; i < longs; ++i) v.push_back({s, e, true, 60});
  for (int i = 0; i < shorts; ++i) v.push_back({s, e, false, i < low ? 3 : 60});
  return v;
}

TEST(LowMappability, Marks) {
  std::vector<RangeTuple> t;
  // Only long or only short reads: nothing.
  lowmap::markLowMappability(0, "chr1", 100, 110, spans(3, 0, 0, 100, 110), t, 0);
  lowmap::markLowMappability(0, "chr1", 100, 110, spans(0, 40, 40, 100, 110), t, 0);
  EXPECT_TRUE(t.empty());
  // 1 long and 40 short with 5 low: marked; 60 short with 5 low: not.
  lowmap::markLowMappability(0, "chr1", 100, 102, spans(1, 40, 5, 100, 102), t, 0);
  EXPECT_EQ(t, (std::vector<RangeTuple>{{0, 100, 102, 1}}));
  t.clear();
  lowmap::markLowMappability(0, "chr1", 100, 102, spans(1, 60, 5, 100, 102), t, 0);
  EXPECT_TRUE(t.empty());
  // A long read with mapping quality 0 does not count.
  std::vector<lowmap::SpanRead> zero = spans(0, 40, 5, 100, 102);
  zero.push_back({100, 102, true, 0});
  lowmap::markLowMappability(0, "chr1", 100, 102, zero, t, 0);
  EXPECT_TRUE(t.empty());
  // Marks at 100, 101, 102 and 105 give (100, 103) and (105, 106).
  std::vector<lowmap::SpanRead> r = spans(1, 6, 0, 90, 120);
  for (uint32_t p : {100u, 101u, 102u, 105u})
    for (int i = 0; i < 5; ++i) r.push_back({p, p + 1, false, 0});
  testing::internal::CaptureStderr();
  lowmap::markLowMappability(2, "chr3", 95, 110, r, t, 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t, (std::vector<RangeTuple>{{2, 100, 103, 1}, {2, 105, 106, 1}}));
  EXPECT_NE(err.find("chr3:100 depth_long 1 depth_mapq0 5, depth_short 11\n"), std::string::npos) << err;
}

TEST(XaTag, Hits) {
  const std::map<std::string, int> contigs = {{"chr1", 0}, {"chr5", 4}, {"chr7", 6}};
  const xatag::Origin origin{"chr1", 200, 350};
  auto hits = [&](const std::string& xa) {
    std::string s;
    for (const AltAlign& a : xatag::parseXaHits("HybridStage2", "r1", xa, contigs, origin, 3, 10, 160, 0))
      s += a.toString() + " ";
    return s;
  };
  EXPECT_EQ(hits("chr7,-5001,150M,0;"), "6:5000-5150<->3:10-160 ");
  EXPECT_EQ(hits("chr7,+5001,100M2D48M2S,3;chr5,77,10S140M,1;"), "6:5000-5150<+>3:10-160 4:76-216<+>3:10-160 ");
  // The origin itself adds nothing; an unknown contig stops the tag.
  EXPECT_EQ(hits("chr1,201,150M,0;chr7,9,5M,0;"), "6:8-13<+>3:10-160 ");
  EXPECT_EQ(hits("chrUn,5,5M,0;chr7,9,5M,0;"), "");
  EXPECT_EQ(hits(""), "");
  // Malformed entries (mended: an error naming the tag and the read).
  for (const char* bad : {"chr7", "chr7,100", "chr7,100,5M", "chr7,100,5M,0", "chr7,x1,5M,0;", "chr7,0,5M,0;",
                          "chr7,100,,0;", "chr7,100,0M,0;", "chr7,100,5Q,0;", "chr7,100,M,0;", "chr7,100,5,0;"}) {
    try {
      hits(bad);
      ADD_FAILURE() << bad;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("HybridStage2: invalid XA tag ") + bad + " for read r1");
    }
  }
  testing::internal::CaptureStderr();
  xatag::parseXaHits("HybridStage2", "r1", "chr7,-5001,150M,0;", contigs, origin, 3, 10, 160, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Add XA chr7:5000-5150:- to hap2hapse_reads\n");
}

TEST(Stage2Tables, HapBedAndChunks) {
  testutil::TempDir dir;
  const std::string bed = dir.path() + "/hap.bed";
  testutil::write_file(bed, "#comment\nchr1\t100\t200\t2\t150,160\nchr1\t100\t200\t2\t150,160\nshort\t1\t2\n"
                       "chr2\t5\t9\t1\t4\n");
  stage2::TargetHaps haps;
  stage2::readHapBed("HybridStage2", bed, haps);
  ASSERT_EQ(haps.contigs.size(), 3u);
  EXPECT_EQ(haps.tids.at("HAP_chr1:100-200_0"), 0);
  EXPECT_EQ(haps.tids.at("HAP_chr1:100-200_1"), 1);
  EXPECT_EQ(haps.tids.at("HAP_chr2:5-9_0"), 2);
  EXPECT_STREQ(haps.contigs[1].name, "HAP_chr1:100-200_1");
  EXPECT_EQ(haps.contigs[1].start, 100u);
  EXPECT_EQ(haps.contigs[1].length, 160u);
  EXPECT_EQ(haps.contigs[0].length, 150u);
  // A long line is read whole (mended: no 1024-byte limit).
  const std::string longContig(3000, 'c');
  testutil::write_file(bed, longContig + "\t1\t2\t1\t7\n");
  stage2::TargetHaps big;
  stage2::readHapBed("HybridStage2", bed, big);
  EXPECT_EQ(big.tids.count("HAP_" + longContig + ":1-2_0"), 1u);
  // N differing from the lengths, or a field that is not a number.
  for (const std::string line : {"chr1\t100\t200\t3\t150,160\n", "chr1\t1x\t200\t2\t150,160\n",
                                 "chr1\t100\t200\t2\t150,abc\n"}) {
    testutil::write_file(bed, line);
    stage2::TargetHaps h;
    try {
      stage2::readHapBed("HybridStage2", bed, h);
      ADD_FAILURE() << line;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "HybridStage2: error in hapbed file " + bed + ", " + line);
    }
  }
  stage2::TargetHaps none;
  try {
    stage2::readHapBed("HybridStage2", dir.path() + "/missing.bed", none);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "HybridStage2: Failed to open hapbed file " + dir.path() + "/missing.bed, No such file or directory");
  }
  // Chunk tables.
  const std::vector<Contig> contigs = {{"chr1", 0, 2500000}, {"chr2", 0, 1000000}};
  const stage2::ChunkTable t = stage2::chunkTable(contigs);
  EXPECT_EQ(t.firstShard, (std::vector<int>{0, 3, 4}));
  EXPECT_EQ(t.total, 4);
  EXPECT_EQ(t.ends, (std::vector<int>{1000000, 2000000, 3000000, 1000000}));
}

TEST(XaTag, ZtPlacement) {
  const std::map<std::string, int> contigs = {{"chr1", 0}, {"chr3", 2}};
  const xatag::ZtPlacement p = xatag::parseZtPlacement("HybridStage2", "r2", "chr3,5000,120M", contigs);
  EXPECT_EQ(p.tid, 2);
  EXPECT_EQ(p.pos, 5000u);
  EXPECT_EQ(p.end, 5120u);
  EXPECT_EQ(p.cigar.toString(), "120M");
  EXPECT_EQ(xatag::parseZtPlacement("HybridStage2", "r2", "chr1,0,5S10M2D3M", contigs).end, 15u);
  // Mended: malformed origins are errors naming the read and the text.
  for (const char* bad : {"chr3,5000", "chr3,5000,120M,1", "NO_COOR", "chrX,5000,120M", "chr3,-1,120M", "chr3,5e3,120M",
                          "chr3,,120M", "chr3,5000,", "chr3,5000,12Q"}) {
    try {
      xatag::parseZtPlacement("HybridStage2", "r2", bad, contigs);
      ADD_FAILURE() << bad;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("HybridStage2: invalid ZT tag ") + bad + " for read r2");
    }
  }
}

}  // namespace
