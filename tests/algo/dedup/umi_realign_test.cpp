// Realignment of merged consensus records to the reference window.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/dedup/UmiRealign.h"
#include "algo/umi/UmiUtil.h"
#include "readdata/bam.h"
#include "tests/algo/umi/umi_records.h"

namespace {

std::string refOf(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(static_cast<size_t>(n), 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

struct Rec {
  umitest::Record r;
  Rec(int pos, const std::string& cigar, const std::string& seq) : r("m", 0, 0, pos, cigar, seq) {}
};

TEST(UmiRealign, MergedRecordsGetTheReferenceAlignment) {
  const int64_t refStart = 5000;
  const std::string ref = refOf(600, 17);
  const char* R = ref.data();
  struct Case {
    const char* what;
    std::string seq;
    int64_t wantPos;
    const char* wantCigar;
  };
  // The read's bases: 200 reference bases from offset 150 with a 3-base
  // deletion after 100; the same with 4 foreign bases in front (a leading
  // insertion becomes a clip), and behind (a trailing one).
  const std::string del = ref.substr(150, 100) + ref.substr(253, 97);
  const std::string lead = "TGCATGCATGCA" + ref.substr(150, 188);
  const Case cases[] = {
      {"deletion", del, refStart + 150, "100M3D97M"},
      {"leading insertion", lead, refStart + 150, "12S188M"},
      {"trailing insertion", ref.substr(150, 188) + "TGCATGCATGCA", refStart + 150, "188M12S"},
  };
  for (const Case& c : cases) {
    Rec x(static_cast<int>(refStart) + 100, std::to_string(c.seq.size()) + "M", c.seq);
    ASSERT_TRUE(realignMergedRecord(x.r.b, R, refStart, refStart + 600, refStart + 20, refStart + 580)) << c.what;
    EXPECT_EQ(x.r.b->core.pos, c.wantPos) << c.what;
    EXPECT_EQ(bam_cigar_string(x.r.b), c.wantCigar) << c.what;
    EXPECT_EQ(bam1_query_length(x.r.b, bam1_cigar(x.r.b)), static_cast<int>(c.seq.size())) << c.what;
    EXPECT_EQ(x.r.b->core.bin, bam1_compute_bin(0, x.r.b->core.pos, bam1_end(x.r.b))) << c.what;
  }
  // An empty span, or no reference: unchanged.
  Rec y(static_cast<int>(refStart) + 150, "200M", ref.substr(150, 200));
  EXPECT_FALSE(realignMergedRecord(y.r.b, R, refStart, refStart + 600, refStart + 700, refStart + 800));
  EXPECT_FALSE(realignMergedRecord(y.r.b, nullptr, refStart, refStart + 600, refStart, refStart + 600));
  EXPECT_EQ(bam_cigar_string(y.r.b), "200M");
  EXPECT_EQ(y.r.b->core.pos, refStart + 150);
}

// The span [150, 450) of the window: deletions the clipped-overhang
// alignment puts beside an end clip, and the local retry when it aligns
// fewer than 0.85 of the bases.
TEST(UmiRealign, EdgeDeletionsAndTheLocalRetry) {
  const int64_t refStart = 5000;
  const std::string ref = refOf(600, 17);
  const std::string foreign = "TTGACCATGGTACCTTAAGGCCTTAAGCATGCATTGACCAGTTAACGGC";
  struct Case {
    const char* what;
    std::string seq;
    int64_t wantPos;
    const char* wantCigar;
  };
  const Case cases[] = {
      // Five foreign bases, then the reference from 153: aligned as 5S3D150M
      // at the span start; the deletion goes and the position moves by 3.
      {"deletion after the leading clip", "CCCCC" + ref.substr(153, 150), refStart + 153, "5S150M"},
      // The reference to 447, then five foreign bases: 147M3D5S to the span
      // end; the deletion goes, the position stays.
      {"deletion before the trailing clip", ref.substr(300, 147) + "CCCCC", refStart + 300, "147M5S"},
      // Two pieces in the wrong order around foreign bases: the clipped
      // alignment keeps one base, the local one 73.
      {"local retry wins", ref.substr(288, 73) + foreign + ref.substr(262, 63), refStart + 288, "73M112S"},
      // Below 0.85 too, but the local attempt aligns fewer bases (100
      // against 117): the first stays.
      {"local retry loses", ref.substr(300, 100) + foreign.substr(0, 40) + ref.substr(160, 60), refStart + 300,
       "100M5D4M28D13M83S"},
  };
  for (const Case& c : cases) {
    Rec x(static_cast<int>(refStart) + 100, std::to_string(c.seq.size()) + "M", c.seq);
    ASSERT_TRUE(realignMergedRecord(x.r.b, ref.data(), refStart, refStart + 600, refStart + 150, refStart + 450))
        << c.what;
    EXPECT_EQ(x.r.b->core.pos, c.wantPos) << c.what;
    EXPECT_EQ(bam_cigar_string(x.r.b), c.wantCigar) << c.what;
    EXPECT_EQ(bam1_query_length(x.r.b, bam1_cigar(x.r.b)), static_cast<int>(c.seq.size())) << c.what;
    EXPECT_EQ(x.r.b->core.bin, bam1_compute_bin(0, x.r.b->core.pos, bam1_end(x.r.b))) << c.what;
  }
}

}  // namespace
