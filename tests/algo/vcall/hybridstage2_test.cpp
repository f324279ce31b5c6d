// The second hybrid stage's read-level helpers: piece names, locus
// activity, read origins, the mode 6 searches and the pairing of verdicts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <climits>
#include <cstdlib>

#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HapCutAltMap/HybridStage2.h"
#include "base/exception.h"
#include "readdata/headertext.h"
#include "readdata/read_test_util.h"
#include "support/sam_text_header.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;

const std::map<std::string, int> kContigs = {{"chr1", 0}, {"chr2", 1}, {"chr5", 2}};

TEST(HybridStage2Helpers, PieceNames) {
  struct Case {
    const char* name;
    bool piece;
    std::string hap, contig;
    uint32_t hs, he, start, end;
  } cases[] = {
      {"HAP_chr1:100-900_0_off_10_160_chr1:201-350", true, "HAP_chr1:100-900_0", "chr1", 10, 160, 200, 350},
      {"r1_off_0_150_r1:1-150", false, "", "", 0, 0, 0, 0},  // origin contig not in the reference
      {"HAP_chr2:0-2000_1_off_5_100_chr2:1-95", true, "HAP_chr2:0-2000_1", "chr2", 5, 100, 0, 95},
      {"off_1_2_chr1:1-5", false, "", "", 0, 0, 0, 0},       // "off" first
      {"HAP_x_off_1_2", false, "", "", 0, 0, 0, 0},          // fewer than three fields after it
      {"plain_read", false, "", "", 0, 0, 0, 0},
      {"HAP_a_off_1_9_chr1:bad", false, "", "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage2::PieceName p;
    ASSERT_EQ(stage2::parsePieceName(c.name, kContigs, p), c.piece);
    if (!c.piece) continue;
    EXPECT_EQ(p.hap, c.hap);
    EXPECT_EQ(p.contig, c.contig);
    EXPECT_EQ(p.hs, c.hs);
    EXPECT_EQ(p.he, c.he);
    EXPECT_EQ(p.start, c.start);
    EXPECT_EQ(p.end, c.end);
  }
}

TEST(HybridStage2Helpers, LocusActivity) {
  EXPECT_DOUBLE_EQ(stage2::locusActivity(0), 0.0);
  EXPECT_DOUBLE_EQ(stage2::locusActivity(1), 0.02);
  EXPECT_DOUBLE_EQ(stage2::locusActivity(2), 0.04);
  EXPECT_DOUBLE_EQ(stage2::locusActivity(3), 0.04);
  EXPECT_DOUBLE_EQ(stage2::locusActivity(40), 0.04);
}

TEST(HybridStage2Helpers, ReadOriginFromXrOrOwnPlace) {
  std::vector<Contig> contigs(2);
  contigs[0].name = "chr1";
  contigs[0].length = 1000;
  contigs[1].name = "chr2";
  contigs[1].length = 500;
  const std::map<std::string, int> byName = {{"chr1", 0}, {"chr2", 1}};
  auto r = bam_read(sam_line("a", 16, 11, "20M", std::string(20, 'A'), "*", "XR:Z:chr2,301,-,10M2D10M,60,0;"));
  stage2::ReadOrigin o = stage2::readOrigin(*r, contigs, byName);
  EXPECT_EQ(o.contig, "chr2");
  EXPECT_EQ(o.tid, 1);
  EXPECT_EQ(o.start, 301u);  // as written
  EXPECT_EQ(o.end, 323u);
  EXPECT_TRUE(o.reverse);
  auto own = bam_read(sam_line("b", 0, 11, "20M", std::string(20, 'A')));
  o = stage2::readOrigin(*own, contigs, byName);
  EXPECT_EQ(o.contig, "chr1");
  EXPECT_EQ(o.start, 10u);
  EXPECT_EQ(o.end, 30u);
  EXPECT_FALSE(o.reverse);
}

std::string bases(size_t n, unsigned seed) {
  std::string s;
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

TEST(HybridStage2Helpers, ExactMatchWindowIsTenBases) {
  // A 200-base haplotype read at chr1:101; a 30-base read aligned at
  // chr1:151 whose bases occur in the haplotype `shift` bases away.
  const std::string hap = bases(200, 3);
  auto h = bam_read(sam_line("HAP_chr1:100-300_0", 0, 101, "200M", hap, std::string(200, 'I')));
  for (const int shift : {0, 10, -10, 11, -11}) {
    SCOPED_TRACE(shift);
    const std::string rb = hap.substr(size_t(50 + shift), 30);
    auto r = bam_read(sam_line("r", 0, 151, "30M", rb, std::string(30, 'I')));
    int off = -1;
    const bool found = stage2::exactMatch(*h, *r, off, 0);
    EXPECT_EQ(found, std::abs(shift) <= 10);
    if (found) { EXPECT_EQ(off, 50 + shift); }
  }
  // Outside the haplotype read: no match.
  auto outside = bam_read(sam_line("r", 0, 290, "30M", hap.substr(170, 30), std::string(30, 'I')));
  int off = 0;
  EXPECT_FALSE(stage2::exactMatch(*h, *outside, off, 0));
}

TEST(HybridStage2Helpers, MatchErrCountsAndStaysInsideTheSequences) {
  const std::string hap = bases(120, 5);
  auto h = bam_read(sam_line("HAP_chr1:0-120_0", 0, 1, "120M", hap, std::string(120, 'I')));
  // Two mismatches of good quality, one of low quality.
  std::string rb = hap.substr(40, 40);
  rb[5] = rb[5] == 'A' ? 'C' : 'A';
  rb[20] = rb[20] == 'A' ? 'C' : 'A';
  rb[30] = rb[30] == 'A' ? 'C' : 'A';
  std::string q(40, 'I');
  q[30] = char(33 + 3);
  auto r = bam_read(sam_line("r", 0, 41, "40M", rb, q));
  int off = -1;
  Cigar c;
  EXPECT_EQ(stage2::matchErr(*h, *r, off, c, 0), 2);
  EXPECT_EQ(off, 40);
  EXPECT_EQ(c.toString(), "40M");
  // A read with a trailing insertion at the haplotype read's very end: the
  // qualities past either sequence are not read (the sanitizer build checks).
  const std::string tail = hap.substr(100, 20) + "GGGG";
  auto t = bam_read(sam_line("t", 0, 101, "20M4S", tail, std::string(24, 'I')));
  const int e = stage2::matchErr(*h, *t, off, c, 0);
  EXPECT_GE(e, 0);
  EXPECT_LE(e, 255);
  // Not within the haplotype read.
  auto far = bam_read(sam_line("f", 0, 200, "40M", rb, q));
  EXPECT_EQ(stage2::matchErr(*h, *far, off, c, 0), 255);
}

TEST(HybridStage2Helpers, PairsPrintOnlyWhenBothMatesAreChecked) {
  HybridStage2::PairMap map;
  testing::internal::CaptureStderr();
  HybridStage2::addPairText(map, "p", "first", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(map.size(), 1u);
  testing::internal::CaptureStderr();
  HybridStage2::addPairText(map, "p", "second", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Check Readpair p /1 first /2 second\n");
  EXPECT_TRUE(map.empty());
}

}  // namespace

namespace {

// Sorted parts of one contig: a record of part 0 placed after part 1's first
// rs waits for part 1 (boundary = that rs), so the output stays in order; a
// part on another contig flushes the whole contig.
TEST(HybridStage2Helpers, PieceMergeBoundaryKeepsTheOrder) {
  AltAlign a, b, c;
  a.tid = 0;
  a.rs = 100;
  b.tid = 0;
  b.rs = 500;
  c.tid = 1;
  c.rs = 10;
  const std::vector<AltAlign> firsts = {a, b, c};
  EXPECT_EQ(altjoin::pieceMergeBoundary(firsts, 0), 500);
  EXPECT_EQ(altjoin::pieceMergeBoundary(firsts, 1), INT_MAX);
  EXPECT_EQ(altjoin::pieceMergeBoundary(firsts, 2), INT_MAX);

  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  testutil::TempDir dir;
  testutil::SamTextHeader hd("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:g\tSM:s\n");
  BamHeaderSpec spec;
  HapBamWriter out(hd.merged.get(), spec, {});
  out.skipRepeatedRegions = false;
  out.open(dir.file("alt.bam").c_str());
  // Part 0: records at 100 and 900 (a long placement); part 1: 500 and 950.
  const std::vector<std::vector<int>> parts = {{100, 900}, {500, 950}};
  for (size_t i = 0; i < parts.size(); ++i) {
    HapBamWriter piece(out);
    const std::string path = dir.file("piece" + std::to_string(i) + ".bam");
    piece.open(path.c_str());
    for (int pos : parts[i]) {
      auto r = bam_read(sam_line("r" + std::to_string(pos), 0, pos + 1, "20M", std::string(20, 'A'), "*",
                                 "ZH:Z:A" + std::to_string(pos) + "_" + std::to_string(pos + 20) + "_H0"));
      bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
      r->toBam(b);
      piece.addRecord(b);
    }
    piece.close();
    out.merge(path.c_str(), altjoin::pieceMergeBoundary(firsts, i));
  }
  out.close();
  EXPECT_EQ(testutil::run_output("samtools view '" + dir.file("alt.bam") + "' | cut -f4 | tr '\\n' ' '"),
            "101 501 901 951 ");
}

}  // namespace
