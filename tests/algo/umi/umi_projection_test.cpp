// CIGAR utilities, read event maps and copies of reads under a new CIGAR.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiPairProjection.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

TEST(UmiCigarUtils, SoftClipAndAlignedLengths) {
  struct Case {
    const char* cigar;
    int lead, trail, leadIndex, trailIndex;
    int64_t aligned;
  };
  const Case cases[] = {
      {"5S10M3S", 5, 3, 0, 2, 10},  {"2H5S10M", 5, 0, 1, -1, 10},   {"10M", 0, 0, -1, -1, 10},
      {"3S2S10M", 5, 0, 1, -1, 10}, {"2H3S4M1S2H", 3, 1, 1, 3, 4}, {"5S", 5, 5, 0, 0, 0},
      {"3S4M2I5=1X2D3N", 3, 0, 0, -1, 10}, {"4M1S2I1S", 0, 1, -1, 3, 4},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> cig = umitest::parseCigar(c.cigar);
    int lead = 7, trail = 7, li = -1, ti = -1;
    const bool any = cigar_softclip_lengths(cig.data(), static_cast<int>(cig.size()), lead, trail, &li, &ti);
    EXPECT_EQ(any, c.lead + c.trail > 0) << c.cigar;
    EXPECT_EQ(lead, c.lead) << c.cigar;
    EXPECT_EQ(trail, c.trail) << c.cigar;
    EXPECT_EQ(li, c.leadIndex) << c.cigar;
    EXPECT_EQ(ti, c.trailIndex) << c.cigar;
    EXPECT_EQ(cigar_aligned_length(cig.data(), static_cast<int>(cig.size())), c.aligned) << c.cigar;
    // The raw record gives the same lengths.
    int64_t query = 0;
    for (uint32_t w : cig)
      if (bam_cigar_type(bam_cigar_op(w)) & 1) query += bam_cigar_oplen(w);
    umitest::Record r("readname", 0, 0, 100, c.cigar, std::string(static_cast<size_t>(query ? query : 1), 'A'));
    int l2 = 0, t2 = 0;
    EXPECT_EQ(bam_softclip_lengths(r.b, l2, t2), any) << c.cigar;
    EXPECT_EQ(l2, c.lead) << c.cigar;
    EXPECT_EQ(t2, c.trail) << c.cigar;
  }
}

TEST(UmiCigarUtils, ReadEventMaps) {
  ReadEventMap m;
  // A leading clip followed by an insertion: the insertion holds the locus.
  auto a = umitest::makeRead("a", 0, 0, 100, "3S2I10M", std::string(15, 'A'));
  build_read_event_map(*a, m);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(100).type, BAM_CINS);
  EXPECT_EQ(m.at(100).length, 2);
  EXPECT_EQ(m.at(100).offset, 3);
  // An insertion followed by a trailing clip: the clip holds it.
  auto b = umitest::makeRead("b", 0, 0, 100, "10M2I3S", std::string(15, 'A'));
  build_read_event_map(*b, m);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(110).type, BAM_CSOFT_CLIP);
  EXPECT_EQ(m.at(110).offset, 12);
  // Deletions advance the locus, hard clips and skips as their kinds do.
  auto c = umitest::makeRead("c", 0, 0, 100, "2H5M3D5M2I4M10N1M4S", std::string(21, 'A'));
  build_read_event_map(*c, m);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(105).type, BAM_CDEL);
  EXPECT_EQ(m.at(105).length, 3);
  EXPECT_EQ(m.at(105).offset, 5);
  EXPECT_EQ(m.at(113).type, BAM_CINS);
  EXPECT_EQ(m.at(113).offset, 10);
  EXPECT_EQ(m.at(128).type, BAM_CSOFT_CLIP);
  EXPECT_EQ(m.at(128).offset, 17);
  EXPECT_EQ((ProjectionRecord{1, 2, 100, -1}), (ProjectionRecord{1, 2, 100, -1}));
  EXPECT_FALSE((ProjectionRecord{1, 2, 100, -1}) == (ProjectionRecord{1, 2, 100, 1}));
}

TEST(UmiCigarUtils, CopyWithCigarKeepsEverythingElse) {
  umitest::Record r("pair1", 0x63, 0, 100, "10M", "ACGTACGTAC", 33,
                    {umitest::textTag("XR", "ACGT-TTGA"), umitest::textTag("RG", "g1")});
  r.b->core.mtid = 0;
  r.b->core.mpos = 180;
  r.b->core.isize = 95;
  BAMRead x(r.b, nullptr, 0);
  const std::vector<uint32_t> cigar = umitest::parseCigar("2S8M");
  std::unique_ptr<Read> y(copyWithCigar(x, cigar.data(), 2, 2, 0));
  const BAMRead* yb = dynamic_cast<const BAMRead*>(y.get());
  ASSERT_NE(yb, nullptr);
  EXPECT_EQ(y->pos, 102u);
  EXPECT_EQ(y->end, 110u);
  EXPECT_EQ(umitest::samLine(&yb->bam, {"c1"}),
            "pair1\t99\tc1\t103\t60\t2S8M\t=\t181\t95\tACGTACGTAC\tBBBBBBBBBB\tXR:Z:ACGT-TTGA\tRG:Z:g1");
}

}  // namespace

namespace {

std::string cigarOf(const Read& r) { return r.getCigarString(); }

// A reference of distinct bases (no repeats to shift indels).
const std::string kRef = [] {
  std::string s;
  unsigned x = 12345;
  for (int i = 0; i < 200; ++i) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}();

TEST(UmiProjection, IndelsCarriedIntoTheMate) {
  // The molecule has TT inserted before 110: the second read shows it, the
  // first read's leading clip hides it.
  const std::string mol = kRef.substr(100, 10) + "TT" + kRef.substr(110, 30);
  auto other = umitest::makeRead("p", 0x63, 0, 100, "10M2I20M", mol.substr(0, 32));
  auto first = umitest::makeRead("p", 0x93, 0, 110, "5S15M", kRef.substr(107, 3) + "TT" + kRef.substr(110, 15));
  EXPECT_EQ(readOffsetAt(*first, 110), 5);
  EXPECT_EQ(readOffsetAt(*other, 110), 10);
  EXPECT_EQ(readOffsetAt(*first, 109), -1);
  std::unique_ptr<Read> got(project_indel(*first, *other, ProjectionRecord{BAM_CINS, 2, 110, -1}));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(cigarOf(*got), "3M2I15M");
  EXPECT_EQ(got->pos, 107u);  // three more bases aligned
  EXPECT_EQ(got->end, 125u);

  // A deletion of 2 at 128 that the second read aligns as two mismatches
  // and a clip.
  auto left = umitest::makeRead("q", 0x63, 0, 100, "28M2D22M", kRef.substr(100, 28) + kRef.substr(130, 22));
  auto right = umitest::makeRead("q", 0x93, 0, 115, "15M4S", kRef.substr(115, 13) + kRef.substr(130, 6));
  std::unique_ptr<Read> r2(project_indel(*right, *left, ProjectionRecord{BAM_CDEL, 2, 128, 1}));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(cigarOf(*r2), "13M2D6M");
  EXPECT_EQ(r2->pos, 115u);
  EXPECT_EQ(r2->end, 136u);

  // A record past the read's alignment would not cover its bases: no read.
  EXPECT_EQ(project_indel(*right, *left, ProjectionRecord{BAM_CDEL, 2, 160, 1}), nullptr);

  // Through the pair: the left record rebuilds the first read, the right
  // one the second; new reads are listed, the old ones stay the caller's.
  ReadPair pair{first.get(), other.get()};
  std::vector<Read*> made;
  EXPECT_TRUE(apply_pair_projection(pair, ProjectionRecord{BAM_CINS, 2, 110, -1}, ProjectionRecord{}, made));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(pair.first, made[0]);
  EXPECT_EQ(pair.second, other.get());
  EXPECT_EQ(cigarOf(*pair.first), "3M2I15M");
  ReadPair pair2{left.get(), right.get()};
  EXPECT_FALSE(apply_pair_projection(pair2, ProjectionRecord{}, ProjectionRecord{BAM_CDEL, 2, 160, 1}, made));
  EXPECT_EQ(made.size(), 1u);
  for (Read* r : made) delete r;
}

}  // namespace

namespace {

struct Group {
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<ReadPair> pairs;
  std::vector<Read*> made;
  ~Group() {
    for (Read* r : made) delete r;
  }
  void add(std::unique_ptr<BAMRead> a, std::unique_ptr<BAMRead> b) {
    pairs.push_back({a.get(), b.get()});
    owned.push_back(std::move(a));
    owned.push_back(std::move(b));
  }
};

// A forward first read at 110 whose leading clip hides TT inserted before
// 110, and its reverse mate at 100 that shows it.
void hiddenInsertionPair(Group& g, const char* name, bool reverseOrder = false) {
  const std::string mol = kRef.substr(100, 10) + "TT" + kRef.substr(110, 30);
  auto fwd = umitest::makeRead(name, 0x63, 0, 110, "5S15M", kRef.substr(107, 3) + "TT" + kRef.substr(110, 15));
  auto rev = umitest::makeRead(name, 0x93, 0, 100, "10M2I20M", mol.substr(0, 32));
  if (reverseOrder)
    g.add(std::move(rev), std::move(fwd));
  else
    g.add(std::move(fwd), std::move(rev));
}

TEST(UmiProjection, GroupAgreementProjectsEveryPair) {
  UMIParam param;
  Group g;
  hiddenInsertionPair(g, "a");
  hiddenInsertionPair(g, "b", true);  // reordered before anything else
  int64_t lo = 90, hi = 140;
  EXPECT_TRUE(project_pair_softclips(param, lo, hi, g.pairs, g.made));
  ASSERT_EQ(g.made.size(), 2u);
  for (const ReadPair& p : g.pairs) {
    EXPECT_FALSE(p.first->flag & 0x10);
    EXPECT_EQ(cigarOf(*p.first), "3M2I15M");
    EXPECT_EQ(p.first->pos, 107u);
    EXPECT_EQ(cigarOf(*p.second), "10M2I20M");
  }
  // The span of the first pair as it now stands.
  EXPECT_EQ(lo, 107);
  EXPECT_EQ(hi, 130);
}

TEST(UmiProjection, ProjectedRecordsReadBackBySamtools) {
  ASSERT_TRUE(testutil::have_tool("samtools")) << "samtools (Debian package samtools) is needed";
  UMIParam param;
  Group g;
  hiddenInsertionPair(g, "a");
  int64_t lo = 0, hi = 0;
  ASSERT_TRUE(project_pair_softclips(param, lo, hi, g.pairs, g.made));
  testutil::TempDir dir;
  std::string sam = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:200\n";
  std::string lines;
  for (const ReadPair& p : g.pairs)
    for (const Read* r : {p.first, p.second}) {
      const BAMRead* b = dynamic_cast<const BAMRead*>(r);
      ASSERT_NE(b, nullptr);
      lines += umitest::samLine(&b->bam, {"c1"}) + "\n";
    }
  testutil::write_file(dir.file("in.sam"), sam + lines);
  ASSERT_EQ(testutil::run("samtools view -b -o " + dir.file("out.bam") + " " + dir.file("in.sam") + " 2>/dev/null"), 0);
  int status = 0;
  EXPECT_EQ(testutil::run_output("samtools view " + dir.file("out.bam"), &status), lines);
  EXPECT_EQ(status, 0);
}

TEST(UmiProjection, DisagreeingGroupGoesPairByPair) {
  UMIParam param;
  Group g;
  hiddenInsertionPair(g, "a");
  // A second pair whose first read aligned the insertion itself.
  const std::string mol = kRef.substr(100, 10) + "TT" + kRef.substr(110, 30);
  g.add(umitest::makeRead("b", 0x63, 0, 108, "2M2I15M", mol.substr(8, 19)),
        umitest::makeRead("b", 0x93, 0, 100, "10M2I20M", mol.substr(0, 32)));
  int64_t lo = 90, hi = 140;
  testing::internal::CaptureStderr();
  param.debug = 3;
  EXPECT_FALSE(project_pair_softclips(param, lo, hi, g.pairs, g.made));
  const std::string err = testing::internal::GetCapturedStderr();
  // The first pair's left candidate was seen; the group did not agree.
  EXPECT_EQ(err, "a project 2I at 111 L scl 5 mismatch 0 l 5\n");
  EXPECT_TRUE(g.made.empty());
  EXPECT_EQ(lo, 90);
  EXPECT_EQ(hi, 140);
  EXPECT_EQ(cigarOf(*g.pairs[0].first), "5S15M");
}

TEST(UmiProjection, InsertionLongerThanTheComparison) {
  // Only 2 clip bases to compare for a 3-base insertion: not projected.
  UMIParam param;
  Group g;
  const std::string mol = kRef.substr(100, 10) + "TTT" + kRef.substr(110, 30);
  g.add(umitest::makeRead("a", 0x63, 0, 110, "2S15M", "TT" + kRef.substr(110, 15)),
        umitest::makeRead("a", 0x93, 0, 100, "10M3I20M", mol.substr(0, 33)));
  int64_t lo = 0, hi = 0;
  EXPECT_FALSE(project_pair_softclips(param, lo, hi, g.pairs, g.made));
  EXPECT_TRUE(g.made.empty());
}

TEST(UmiProjection, PairByPairMismatchAllowance) {
  // The molecule lacks the base at 120; the second read shows the
  // deletion, the first aligns the bases after it as mismatches. The
  // comparison runs over the first read's bases after 120: 8 allow 2
  // mismatches, 5 allow 1, 2 allow none.
  struct Case {
    int after, changed;
    bool projected;
  };
  const Case cases[] = {{8, 2, true}, {8, 3, false}, {5, 1, true}, {5, 2, false}, {2, 0, true}, {2, 1, false}};
  for (const Case& c : cases) {
    UMIParam param;
    Group g;
    std::string tail = kRef.substr(121, static_cast<size_t>(c.after));
    for (int k = 0; k < c.changed; ++k) tail[static_cast<size_t>(k)] = tail[static_cast<size_t>(k)] == 'A' ? 'C' : 'A';
    const int len = 20 + c.after;
    g.add(umitest::makeRead("a", 0x63, 0, 100, std::to_string(len) + "M", kRef.substr(100, 20) + tail),
          umitest::makeRead("a", 0x93, 0, 105, "15M1D20M", kRef.substr(105, 15) + kRef.substr(121, 20)));
    int64_t lo = 0, hi = 0;
    EXPECT_EQ(project_pair_softclips(param, lo, hi, g.pairs, g.made), c.projected) << c.after << " " << c.changed;
    if (c.projected) { EXPECT_EQ(cigarOf(*g.pairs[0].first), "20M1D" + std::to_string(c.after) + "M"); }
  }
}

TEST(UmiProjection, ClipMismatchAllowance) {
  // A leading clip of `ref` reference bases and TT hiding the insertion
  // before 110: a clip of 5 allows 1 mismatch, one of 15 at most 4.
  struct Case {
    int ref, changed;
    bool projected;
  };
  const Case cases[] = {{3, 1, true}, {3, 2, false}, {13, 4, true}, {13, 5, false}};
  const std::string mol = kRef.substr(95, 15) + "TT" + kRef.substr(110, 30);
  for (const Case& c : cases) {
    UMIParam param;
    Group g;
    std::string clip = kRef.substr(static_cast<size_t>(110 - c.ref), static_cast<size_t>(c.ref)) + "TT";
    for (int k = 0; k < c.changed; ++k) clip[static_cast<size_t>(k)] = clip[static_cast<size_t>(k)] == 'A' ? 'C' : 'A';
    g.add(umitest::makeRead("a", 0x63, 0, 110, std::to_string(c.ref + 2) + "S15M", clip + kRef.substr(110, 15)),
          umitest::makeRead("a", 0x93, 0, 95, "15M2I20M", mol.substr(0, 37)));
    int64_t lo = 0, hi = 0;
    EXPECT_EQ(project_pair_softclips(param, lo, hi, g.pairs, g.made), c.projected) << c.ref << " " << c.changed;
    if (c.projected) {
      EXPECT_EQ(cigarOf(*g.pairs[0].first), std::to_string(c.ref) + "M2I15M");
      EXPECT_EQ(g.pairs[0].first->pos, static_cast<uint32_t>(110 - c.ref));
    }
  }
}

}  // namespace
