// The third hybrid stage's pieces on hand-made reads: candidate texts, best
// placements and their mapping quality, moving and writing reads, matching
// reads against haplotype records and lifting matches to the reference.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/hybrid/HapUtil.h"
#include "algo/hybrid/HybridRealigner.h"
#include "readdata/BamWriter.h"
#include "readdata/read_test_util.h"
#include "base/exception.h"
#include "support/sam_text_header.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;
using stage3::AlignInfo;

// A stage built in help mode (no inputs needed) with the contigs of the
// test records.
struct Stage {
  // args owns the characters that argv points at, so it must outlive the constructor call and must
  // not grow while argv is in use. Whatever the constructor prints to stderr is captured and
  // thrown away. contigs and ref_tids are filled by hand and have to agree: chr1 is entry 0 and
  // chr2 entry 1 in both.
  Stage() {
    ctx.mode = Help;
    std::vector<std::string> args = {"HybridStage3", "out.bam"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    algo = std::make_unique<HybridStage3>(ctx, int(argv.size()), argv.data());
    testing::internal::GetCapturedStderr();
    Contig c1, c2;
    c1.name = "chr1";
    c1.length = 1000;
    c2.name = "chr2";
    c2.length = 500;
    algo->contigs = {c1, c2};
    algo->ref_tids = {{"chr1", 0}, {"chr2", 1}};
  }
  // Builds a placement from a 0-based start; the end is exclusive and follows from the CIGAR, so
  // start 100 with 50M ends at 150, and a deletion would lengthen it. qm comes before nm in this
  // argument list, while the text form prints nm first. A contig that is neither NO_COOR nor in
  // ref_tids makes at() throw.
  AlignInfo at(const char* contig, int start, const char* cigar, bool rev, int qm, int nm = 0) const {
    AlignInfo a;
    a.rev = rev;
    a.alignRange.contig = strcmp(contig, "NO_COOR") == 0 ? stage3::kNoCoor : algo->contigName(algo->ref_tids.at(contig));
    a.alignRange.start = Locus(start);
    a.cigar = Cigar(cigar);
    a.alignRange.end = Locus(start + a.cigar.getReferenceLength());
    a.qm = qm;
    a.nm = nm;
    return a;
  }
  // Declared before algo because the stage is constructed from it; members are destroyed in
  // reverse order, so the stage also goes first.
  AlgoContext ctx;
  std::unique_ptr<HybridStage3> algo;
};

// Keeps what is written.
class CaptureWriter : public ReadWriter {
 public:
  CaptureWriter() : ReadWriter("capture", WriterOptions()) {}
  ~CaptureWriter() override {
    for (bam1_t* b : records) bam1_free(b);
  }
  int done() override { return 0; }
  // The caller keeps ownership of r and may fill the same record again for its next read, as
  // writePair does with one scratch record for two reads. A deep copy is therefore stored here and
  // freed in the destructor.
  int write(bam1_t* r) override {
    bam1_t* b = bam1_init();
    bam1_copy(b, r);
    records.push_back(b);
    return 0;
  }
  void setAsync(thread_coop*) override {}
  std::vector<bam1_t*> records;
};

bool hasTag(const bam1_t* b, const char* tag) { return bam1_aux_find(b, tag) != nullptr; }

TEST(HybridStage3Placement, SingleReadQualityAndTies) {
  Stage s;
  // Lower scores are better. The quality is the gap to an earlier best that was displaced: in {5,
  // 3, 4} the 3 displaces the 5, giving 2, and the later 4 changes nothing. When the best comes
  // first, as in {3, 4, 5}, the quality is 40. A lone 41 is refused, which the table marks with
  // chosen -1.
  struct Case {
    std::vector<int> scores;
    int qual;
    int chosen;
  } cases[] = {{{5, 3, 4}, 2, 1}, {{3, 4, 5}, 40, 0}, {{10, 30}, 40, 0}, {{41}, -1, -1}};
  for (const Case& c : cases) {
    std::vector<AlignInfo> cands;
    // The starts lie 100 apart and each candidate spans 50 bases, so no two count as the same
    // place and the start alone tells which one was chosen.
    for (size_t i = 0; i < c.scores.size(); ++i) cands.push_back(s.at("chr1", 100 + 100 * int(i), "50M", false, c.scores[i]));
    AlignInfo out;
    // -7 is a value no case expects, so a call that leaves the quality untouched can be told from
    // one that sets it.
    int qual = -7;
    const bool ok = HybridStage3::getBestRefAlign(*s.algo, cands, out, qual);
    EXPECT_EQ(ok, c.chosen >= 0);
    if (!ok) {
      EXPECT_EQ(qual, -7);  // an empty choice leaves the quality alone
      continue;
    }
    EXPECT_EQ(qual, c.qual);
    EXPECT_EQ(out.alignRange.start, cands[size_t(c.chosen)].alignRange.start);
  }
  // Equal scores at two places: quality 0, the smaller text hash wins.
  const std::vector<AlignInfo> two = {s.at("chr1", 100, "50M", false, 0), s.at("chr2", 300, "50M", true, 0)};
  AlignInfo out;
  int qual = -1;
  ASSERT_TRUE(HybridStage3::getBestRefAlign(*s.algo, two, out, qual));
  EXPECT_EQ(qual, 0);
  const size_t h0 = stage3::tieHash(two[0].toString()), h1 = stage3::tieHash(two[1].toString());
  // The winner is worked out from the hashes instead of being written down, so the check also
  // holds where size_t is not 64 bits wide. With the 64-bit values pinned in the next test, chr1
  // wins.
  EXPECT_EQ(out.toString(), (h0 <= h1 ? two[0] : two[1]).toString());
  // The same place twice (another CIGAR) counts once.
  const std::vector<AlignInfo> same = {s.at("chr1", 100, "50M", false, 0), s.at("chr1", 100, "25M25M", false, 0)};
  ASSERT_TRUE(HybridStage3::getBestRefAlign(*s.algo, same, out, qual));
  EXPECT_EQ(qual, 40);
  // max_nm 0 refuses a best with nm 1, and the quality becomes 0.
  qual = 9;
  // The trailing 1 is nm; the score itself is a perfect 0. Unlike the refusal of a lone 41 above,
  // which leaves the quality alone, this one overwrites the 9 set before the call.
  EXPECT_FALSE(HybridStage3::getBestRefAlign(*s.algo, {s.at("chr1", 100, "50M", false, 0, 1)}, out, qual));
  EXPECT_EQ(qual, 0);
}

TEST(HybridStage3Placement, TieHashIsTheStandardStringHash) {
  // libstdc++'s std::hash<std::string> (_Hash_bytes, seed 0xc70f6907) on a
  // 64-bit build: the tie-break of equally good places depends on it.
  if (sizeof(size_t) != 8) GTEST_SKIP();
  // These are the texts of the two tied placements in the test above, so a change in the text form
  // of a placement would change which one wins a tie.
  EXPECT_EQ(stage3::tieHash("chr1,100,+,50M,0,0"), 571252482686513888ull);
  EXPECT_EQ(stage3::tieHash("chr2,300,-,50M,0,0"), 10953259595248830059ull);
}

TEST(HybridStage3Placement, PairSpanPenaltyAndChoice) {
  // Spans from 0 to 500 cost nothing. The other rows fit whole-number division by 50, with 10
  // added for a negative span: 501 gives 10, 1000 gives 20, -1 gives 10 + 0 and -100 gives 10 + 2.
  struct Case {
    int64_t span;
    int cost;
  } cases[] = {{0, 0}, {500, 0}, {501, 10}, {-1, 10}, {1000, 20}, {-100, 12}};
  for (const Case& c : cases) EXPECT_EQ(stage3::spanPenalty(c.span), c.cost) << c.span;
  Stage s;
  // A proper pair beats a pair 2 kb apart; mates on one strand never pair.
  const std::vector<AlignInfo> first = {s.at("chr1", 100, "50M", false, 0), s.at("chr2", 100, "50M", false, 0)};
  // All scores are 0, so the span decides. On chr1 it is 2150 - 100 = 2050, on chr2 it is 400 -
  // 100 = 300, which is free. The forward chr2 entry at 360 would have a free span of 310 too, so
  // only its strand keeps it out.
  const std::vector<AlignInfo> second = {s.at("chr1", 2100, "50M", true, 0), s.at("chr2", 350, "50M", true, 0),
                                         s.at("chr2", 360, "50M", false, 0)};
  AlignInfo a, b;
  int qual = 0;
  ASSERT_TRUE(HybridStage3::getBestRefAlign(*s.algo, first, second, a, b, qual));
  EXPECT_EQ(a.toString(), "chr2,100,+,50M,0,0");
  EXPECT_EQ(b.toString(), "chr2,350,-,50M,0,0");
  EXPECT_EQ(qual, 41);  // the displaced chr1 pair costs 2050 / 50
}

TEST(HybridStage3Placement, CandidateTextRoundTrip) {
  Stage s;
  std::vector<AlignInfo> list;
  // The last two fields are nm and then qm, so "1,2" must come back as nm 1 and qm 2. The start is
  // 0-based and the end is derived from the CIGAR: 99 + 5 = 104.
  ASSERT_TRUE(stage3::parseSA("chr1,99,-,5M,1,2;NO_COOR,0,+,50M,0,0", list, s.algo->ref_tids, s.algo->contigs));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].alignRange.end, 104u);
  EXPECT_TRUE(list[0].rev);
  EXPECT_EQ(list[0].nm, 1);
  EXPECT_EQ(list[0].qm, 2);
  EXPECT_TRUE(list[1].noCoor());
  EXPECT_EQ(stage3::saText(list), "chr1,99,-,5M,1,2;NO_COOR,0,+,50M,0,0");
  // Each text breaks one rule: a contig missing from ref_tids, a start that is no number, a strand
  // other than + or -, an unknown CIGAR operation, a field too few, a field too many, and empty
  // entries after the last separator.
  for (const char* bad : {"chr9,1,+,5M,0,0", "chr1,x,+,5M,0,0", "chr1,1,*,5M,0,0", "chr1,1,+,5Q,0,0",
                          "chr1,1,+,5M,0", "chr1,1,+,5M,0,0,0", "chr1,1,+,5M,0,0;;"})
    EXPECT_FALSE(stage3::parseSA(bad, list, s.algo->ref_tids, s.algo->contigs)) << bad;
  // The same list has been through the earlier calls, so a parse must replace its contents, not
  // append to them.
  EXPECT_TRUE(stage3::parseSA("", list, s.algo->ref_tids, s.algo->contigs));
  EXPECT_TRUE(list.empty());
  // Sorting by contig, start, end and strand; one entry per place.
  std::vector<AlignInfo> c = {s.at("chr2", 5, "5M", false, 0), s.at("chr1", 9, "5M", true, 0),
                              s.at("chr1", 9, "5M", false, 0), s.at("chr1", 9, "2M3M", false, 0)};
  // 5M and 2M3M at chr1:9 both end at 14 on the forward strand, so they are one place despite
  // different CIGARs, and the entry listed first survives.
  stage3::sortUnique(c);
  EXPECT_EQ(stage3::saText(c), "chr1,9,+,5M,0,0;chr1,9,-,5M,0,0;chr2,5,+,5M,0,0");
}

TEST(HybridStage3Placement, MovedReadsLoseStaleTags) {
  Stage s;
  const std::string seq(50, 'A'), q(50, 'I');
  const std::string tags = "NM:i:1\tMD:Z:49C\tMC:Z:50M\tSA:Z:chr2,10,+,50M,60,0;";
  // SAM positions are 1-based, so 101 and 301 are starts 100 and 300 in the placements below. Flag
  // 0x63 is a first read with its mate reversed, 0x93 a reversed second read.
  auto r0 = bam_read(sam_line("p", 0x63, 101, "50M", seq, q, tags, 60, "=\t301\t250"));
  auto r1 = bam_read(sam_line("p", 0x93, 301, "50M", seq, q, tags, 60, "=\t101\t-250"));
  // Only the second read moves; both lose NM, MD and MC, keep SA.
  std::unique_ptr<ClonedRead> c0 = std::make_unique<ClonedRead>(r0.get());
  std::unique_ptr<ClonedRead> c1 = std::make_unique<ClonedRead>(r1.get());
  // The first placement repeats where the read already is; the second shifts its mate from 300 to
  // 400. The pair is still updated as a unit, since each record stores its mate's position and the
  // insert size.
  HybridStage3::adjustClonedRead(*s.algo, c0, c1, s.at("chr1", 100, "50M", false, 0), s.at("chr1", 400, "50M", true, 0),
                                 17);
  ASSERT_TRUE(c0 && c1);
  EXPECT_TRUE(c0->write_orig && c1->write_orig);
  EXPECT_EQ(c0->isize, 350);  // 449 - 100 + 1
  EXPECT_EQ(c1->isize, -350);
  EXPECT_EQ(c0->mpos, 400u);
  EXPECT_EQ(c0->mapq, 17);
  CaptureWriter w;
  // One scratch record serves every write in this test and is freed once at the end; the capturing
  // writers hold their own copies.
  bam1_t* rec = bam1_init();
  HybridStage3::writePair(w, *c0, *c1, rec);
  ASSERT_EQ(w.records.size(), 2u);
  for (bam1_t* b : w.records) {
    EXPECT_FALSE(hasTag(b, "NM") || hasTag(b, "MD") || hasTag(b, "MC"));
    EXPECT_TRUE(hasTag(b, "SA") && hasTag(b, "XR"));
  }
  // 0x20 says the mate is reversed and 0x10 that the read itself is. The first read must carry the
  // mate bit; of these two bits the second may carry only its own.
  EXPECT_EQ(w.records[0]->core.flag & 0x20, 0x20);
  EXPECT_EQ(w.records[1]->core.flag & 0x30, 0x10);
  // A moved single read loses NM and MD; one kept in place keeps them.
  auto single = bam_read(sam_line("s", 0, 101, "50M", seq, q, tags));
  // The record starts at 100, so 300 is a move and 100 is not. MC survives both times here,
  // whereas an adjusted pair loses it.
  for (int start : {300, 100}) {
    std::unique_ptr<ClonedRead> c = HybridStage3::adjustClonedRead(
        *s.algo, std::make_unique<ClonedRead>(single.get()), s.at("chr1", start, "50M", false, 0), 40);
    ASSERT_TRUE(c);
    CaptureWriter one;
    HybridStage3::writeRead(one, *c, c->write_orig, rec);
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(hasTag(one.records[0], "NM"), start == 100);
    EXPECT_EQ(hasTag(one.records[0], "MD"), start == 100);
    EXPECT_TRUE(hasTag(one.records[0], "MC"));
  }
  // A "NO_COOR" placement drops the read.
  EXPECT_FALSE(HybridStage3::adjustClonedRead(*s.algo, std::make_unique<ClonedRead>(single.get()),
                                              s.at("NO_COOR", 0, "50M", false, 0), 40));
  bam1_free(rec);
}

// ---------------------------------------------------------------- bins

TEST(HybridStage3Bins, PairingAndRecovery) {
  Stage s;
  testutil::TempDir dir;
  testutil::SamTextHeader hdr("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@RG\tID:g\tSM:s\n");
  const std::string seq(50, 'A'), q(50, 'I');
  // Positions are given as 1-based. The mate position follows from the first-read bit (0x40):
  // first reads sit at 301 with the mate at 101, second reads the other way round. yc becomes the
  // YC tag holding the candidate text, and no tag is written when it is empty.
  auto line = [&](const std::string& n, int flag, int pos1, const std::string& yc) {
    const int mate = (flag & 0x40) ? 101 : 301;
    return sam_line(n, flag, pos1, "50M", seq, q, "NM:i:0" + (yc.empty() ? "" : "\tYC:Z:" + yc), 60,
                    "chr1\t" + std::to_string(mate) + "\t0");
  };
  // A failing ASSERT in here leaves only the lambda: the test is marked as failed but carries on
  // with whatever the file then holds.
  auto writeBin = [&](const std::string& path, const std::vector<std::string>& lines) {
    BamWriter w(path, WriterOptions());
    w.inPlace = true;
    w.open(path.c_str(), hdr.h, 1, 0);
    for (const std::string& l : lines) ASSERT_EQ(w.write(readtest::sam_record(l).get()), 0);
    ASSERT_EQ(w.done(), 0);
  };
  const std::string bin = dir.file("bin_0.bam");
  // Records are matched by name. "b" stays put: its candidates would give a span of 70 - 380 =
  // -310, worse than 150 - 300 = -150 where it is. "c" moves, because its chr2 places give 350 -
  // 100 = 250, which costs nothing.
  writeBin(bin, {
      line("a", 0x61, 301, ""), line("b", 0x61, 301, "chr1,380,+,50M,0,0"), line("c", 0x61, 301, "chr2,100,+,50M,0,0"),
      line("t", 0x61, 301, ""), line("u", 0x61, 301, "NO_COOR,0,+,50M,0,0"), line("lone", 0x61, 301, ""),
      line("a", 0x91, 101, ""), line("b", 0x91, 101, "chr1,20,-,50M,0,0"), line("c", 0x91, 101, "chr2,300,-,50M,0,0"),
      line("t", 0x91, 101, ""), line("t", 0x91, 101, ""), line("u", 0x91, 101, ""),
  });
  CaptureWriter w;
  stage3::RealignStat st;
  s.algo->realign_unpaired_chunk(bin, w, st, 0);
  // The chunk's input file is removed once it has been processed, so the path is free to be
  // written again further down.
  EXPECT_FALSE(testutil::file_exists(bin));
  using RS = stage3::RealignStat;
  // The twelve records split into 10 paired (a, b, c, t and u) and 2 unpaired. Of the paired ones
  // the 2 of "u" are dropped, which leaves 8 written, and only the 2 of "c" count as moved.
  EXPECT_EQ(st.v[RS::kPaired], 10u);
  EXPECT_EQ(st.v[RS::kUnpaired], 2u);  // the third "t" and "lone"
  EXPECT_EQ(st.v[RS::kUnmap], 2u);     // "u": no joint place, one mate unplaced
  EXPECT_EQ(st.v[RS::kWriteout], 8u);
  EXPECT_EQ(st.v[RS::kMove], 2u);
  ASSERT_EQ(w.records.size(), 8u);
  std::vector<std::string> names;
  for (bam1_t* b : w.records) {
    names.push_back(bam1_qname(b));
    // YC is working data for this stage and is gone from each written record, moved or not.
    EXPECT_FALSE(hasTag(b, "YC"));
    const bool moved = names.back() == "c";
    EXPECT_EQ(hasTag(b, "XR"), moved) << names.back();
    EXPECT_EQ(hasTag(b, "NM"), !moved) << names.back();
    if (moved) { EXPECT_EQ(b->core.tid, 1); }
  }
  // Each pair is written when its second record arrives, first mate first.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "b", "b", "c", "c", "t", "t"}));
  // Indexes 4 and 5 are the "c" pair. The insert size runs from its first start to its last end:
  // 350 - 100 = 250.
  EXPECT_EQ(w.records[4]->core.pos, 100);
  EXPECT_EQ(w.records[5]->core.pos, 300);
  EXPECT_EQ(w.records[4]->core.isize, 250);
  // A candidate text that does not parse ends the run, naming the read.
  writeBin(bin, {line("bad", 0x61, 301, "chr1,x,+,50M,0,0")});
  try {
    s.algo->realign_unpaired_chunk(bin, w, st, 0);
    // Reached only when the call returns normally; an exception of another type would leave the
    // try block and fail the test by itself.
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("bad"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("chr1,x,+,50M,0,0"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------- matching

class HybridStage3Match : public ::testing::Test {
 protected:
  // The window cases need a 50-base read to match at one offset only; with repeats in the sequence
  // a shifted read could also match somewhere else.
  void SetUp() override { ref = testutil::repeatFreeBases(1000, 31); }
  // A haplotype record [100, 400) with base quality q (lowAt: one base of
  // quality 5 there).
  std::unique_ptr<BAMRead> hap(int q = 40, int lowAt = -1, int flag = 0) {
    // Qualities are stored as characters offset by 33. lowAt is a reference position from 100 to
    // 399, so 220 changes index 120 of the record.
    std::string quals(300, char(33 + q));
    if (lowAt >= 0) quals[size_t(lowAt - 100)] = char(33 + 5);
    return bam_read(sam_line("h", flag, 101, "300M", ref.substr(100, 300), quals));
  }
  // pos is only where the record claims to align; seq may come from elsewhere, which is how the
  // tests build shifted or erroneous reads.
  std::unique_ptr<BAMRead> read(int pos, const std::string& seq, int q = 30, int flag = 0) {
    return bam_read(sam_line("r", flag, pos + 1, std::to_string(seq.size()) + "M", seq, std::string(seq.size(), char(33 + q))));
  }
  std::string ref;
};

TEST_F(HybridStage3Match, ExactSearchWindow) {
  auto h = hap();
  struct Case {
    int shift;
    bool found;
  } cases[] = {{0, true}, {15, true}, {-15, true}, {16, false}, {-16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    // The read claims position 200 but carries the bases from 200 + shift, so an exact search has
    // to look that far from the claimed offset of 100. 15 bases either way are within reach, 16
    // are not.
    auto r = read(200, ref.substr(size_t(200 + c.shift), 50));
    int off = -1;
    Cigar cigar;
    EXPECT_EQ(stage3::matchError(*h, *r, off, cigar, 0), c.found ? 0 : 6000);
    if (c.found) {
      EXPECT_EQ(off, 100 + c.shift);
      EXPECT_EQ(cigar.toString(), "50M");
    }
  }
  // Outside the record, or reaching past it: no match.
  int off;
  Cigar cigar;
  // The first read spans 380 to 430 and runs past the record's end at 400; the second spans 50 to
  // 100 and stops just where the record begins.
  EXPECT_EQ(stage3::matchError(*h, *read(380, ref.substr(380, 50)), off, cigar, 0), 6000);
  EXPECT_EQ(stage3::matchError(*h, *read(50, ref.substr(50, 50)), off, cigar, 0), 6000);
}

TEST_F(HybridStage3Match, SequencingErrorsAndLowQualityHaplotypes) {
  std::string seq = ref.substr(200, 50);
  // The replacement always differs from the original base. Read offset 20 is reference position
  // 220, the place the second call below gives quality 5.
  seq[20] = seq[20] == 'A' ? 'C' : 'A';
  auto r = read(200, seq);
  int off = -1;
  Cigar cigar;
  // A quality-40 record: the exact search fails and nothing else is tried.
  EXPECT_EQ(stage3::matchError(*hap(), *r, off, cigar, 0), 6000);
  // The error sits on a base of quality 5: aligned, no high-quality
  // discrepancy.
  EXPECT_EQ(stage3::matchError(*hap(40, 220), *r, off, cigar, 0), 0);
  EXPECT_EQ(off, 100);
  EXPECT_EQ(cigar.toString(), "50M");
  // A low-quality base elsewhere in the window: the aligned mismatch counts.
  EXPECT_EQ(stage3::matchError(*hap(40, 240), *r, off, cigar, 0), 6000);
}

TEST_F(HybridStage3Match, LiftingThroughHaplotypeRecords) {
  Stage s;
  auto h = hap();
  auto hr = hap(40, -1, 16);
  auto r = read(200, ref.substr(200, 50));
  auto rr = read(200, ref.substr(200, 50), 30, 16);
  stage3::HapTarget t;
  // A reversed record mirrors the offsets: 100 to 150 of 300 becomes 150 to 200, so the start is
  // 50 + 150 = 200. A deletion in the record's CIGAR passes into the result: from offset 95, 5
  // bases precede the 10D and 45 follow it. A reversed read flips the strand but not the place.
  struct Case {
    const Read* hapRead;
    const Read* read;
    const char* zt;
    int off;
    const char* readToHap;
    const char* want;  // empty: refused
  } cases[] = {
      {h.get(), r.get(), "chr2,50,300M", 100, "50M", "chr2,150,+,50M,0,0"},
      {hr.get(), r.get(), "chr2,50,300M", 100, "50M", "chr2,200,-,50M,0,0"},
      {h.get(), rr.get(), "chr2,50,300M", 100, "50M", "chr2,150,-,50M,0,0"},
      {h.get(), r.get(), "chr2,50,100M10D200M", 95, "50M", "chr2,145,+,5M10D45M,0,0"},
      {h.get(), r.get(), "chr2,50,300M", 100, "20M2I28M", "chr2,150,+,20M2I28M,0,0"},
      {h.get(), r.get(), "chr2,50,300M", 100, "40M", ""},  // read length disagrees
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The zt text has no strand field; the strand comes from the flag of the haplotype record
    // passed along with it.
    ASSERT_TRUE(stage3::parseZT(c.zt, *c.hapRead, s.algo->ref_tids, s.algo->contigs, t));
    AlignInfo out;
    const bool ok = stage3::liftMatch(t, *c.read, c.off, Cigar(c.readToHap), out);
    EXPECT_EQ(ok, *c.want != 0);
    if (ok) { EXPECT_EQ(out.toString(), c.want); }
  }
  for (const char* bad : {"chr9,1,10M", "chr2,x,10M", "chr2,1", "chr2,1,10Q"})
    EXPECT_FALSE(stage3::parseZT(bad, *h, s.algo->ref_tids, s.algo->contigs, t)) << bad;
  // NO_COOR stands alone, without start or CIGAR, and still parses; the CIGAR expected afterwards
  // covers the record's 300 bases.
  ASSERT_TRUE(stage3::parseZT("NO_COOR", *h, s.algo->ref_tids, s.algo->contigs, t));
  EXPECT_EQ(t.contig, stage3::kNoCoor);
  EXPECT_EQ(t.cigar.toString(), "300M");
}

}  // namespace
