/*
 * Checks how aligned reads become input for the local assembler. Bare reads go straight into a
 * ReadSequenceList, which cuts them into usable segments; the fixture instead lets an assembler
 * build the list from a reference, a given haplotype and two read clips. Small stub assemblers
 * stand in for the real run, so the frame around it can be tested alone. Listed sequences are raw
 * pointers into read, reference or assembler storage, so those owners have to outlive the list.
 * The remaining tests cover pad stripping, k-mer hashing and the multi-k-mer settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "readdata/read_test_util.h"

namespace {

using GRAPH::ReadSequence;
using GRAPH::ReadSequenceList;

// The frame with a run that only records what it was given.
struct RecordingAssembler : AssemblerBase {
  // Hands the reference back by address as the sole result, so ref has to stay alive as long as
  // out is used.
  void runLocalAssembly_(const ReadSequenceList& reads, const Haplotype& ref, AssemblyResultSet& out) override {
    seen = reads.sequences.size();
    out.add(&ref);
  }
  size_t seen = 0;
};

// The run does nothing, so what the test sees comes from the defaults, init and the inherited
// trace entry.
struct TraceOnly : MultiKmerAssembler {
  void runLocalAssembly_(const ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

// start and stop are offsets from bases and stop is exclusive. A segment has no terminator of its
// own, so the length must be passed.
std::string seg(const ReadSequence& r) { return std::string(r.bases + r.start, size_t(r.stop - r.start)); }

// The close has to come first: it flushes the stream and brings buf and n up to date, which is why
// both are taken by reference. The buffer was allocated by open_memstream and belongs to the
// caller, hence the free.
std::string capture(FILE* f, char*& buf, size_t& n) {
  fclose(f);
  std::string s(buf, n);
  free(buf);
  return s;
}

TEST(ReadSequenceList, SplitsReadsAtNAndLowQuality) {
  std::string bases(100, 'A');
  std::vector<uint8_t> quals(100, 30);
  bases[40] = 'N';
  {
    // Minimum length 25, quality floor 10. The N at 40 belongs to neither segment, leaving [0, 40)
    // and [41, 100): 40 + 59 = 99 bases.
    ReadSequenceList list(25, 10);
    list.addRead("s", "r", bases.data(), quals.data(), 100, 0, 100);
    ASSERT_EQ(list.sequences.size(), 2u);
    EXPECT_EQ(list.sequences[0].start, 0);
    EXPECT_EQ(list.sequences[0].stop, 40);
    EXPECT_EQ(list.sequences[1].start, 41);
    EXPECT_EQ(list.sequences[1].stop, 100);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.longest, 59);
    EXPECT_EQ(list.totalBases, 99);
  }
  {
    // With a minimum length of 45 the 40-base segment is dropped and the 59-base one stays.
    ReadSequenceList list(45, 10);
    list.addRead("s", "r", bases.data(), quals.data(), 100, 0, 100);
    ASSERT_EQ(list.sequences.size(), 1u);
    EXPECT_EQ(list.sequences[0].start, 41);
    EXPECT_EQ(list.count, 1);
  }
  {
    bases[40] = 'A';
    quals[60] = 9;  // below the floor: splits like an N
    bases[10] = 'Z';
    quals[10] = 0;  // a pad is good whatever its quality
    ReadSequenceList list(5, 10);
    list.addRead("s", "r", bases.data(), quals.data(), 100, 3, 97);
    ASSERT_EQ(list.sequences.size(), 2u);
    EXPECT_EQ(list.sequences[0].stop, 60);
    EXPECT_EQ(list.sequences[1].start, 61);
    // Anchors stay in the coordinates of the whole read, so the second segment has an anchorStart
    // of 3 although it begins at 61.
    EXPECT_EQ(list.sequences[1].anchorStart, 3);
    EXPECT_EQ(list.sequences[1].anchorEnd, 97);
    EXPECT_STREQ(list.sequences[1].name, "r");
    EXPECT_EQ(list.sequences[1].count, 1);
  }
  {
    // By offsets: the window [20, 50) of the read, anchors shifted.
    ReadSequenceList list(5, 10);
    // The bases pointer itself moves by 20, so all offsets become relative to it: stop is 50 - 20
    // = 30 and the anchors 25 and 45 become 5 and 25. The low quality at 60 lies outside the
    // window and causes no split.
    list.addRead("s", "r", bases.data(), quals.data(), 20, 50, 25, 45);
    ASSERT_EQ(list.sequences.size(), 1u);
    EXPECT_EQ(list.sequences[0].bases, bases.data() + 20);
    EXPECT_EQ(list.sequences[0].stop, 30);
    EXPECT_EQ(list.sequences[0].anchorStart, 5);
    EXPECT_EQ(list.sequences[0].anchorEnd, 25);
  }
}

TEST(ReadSequenceList, LengthFraction) {
  ReadSequenceList empty(1, 0);
  // With no sequences at all the answer is 0, not the result of a division by zero.
  EXPECT_EQ(empty.lengthFraction(5), 0.0);

  ReadSequenceList onlyRef(1, 0);
  ReadSequence ref;
  ref.bases = "ACGTACGT";
  ref.stop = 8;
  ref.isRef = true;
  onlyRef.add(ref);
  // A reference alone gives 1 for whatever k, unlike the empty list, since it adds no bases to
  // weigh.
  for (int k : {0, 4, 8, 100}) EXPECT_EQ(onlyRef.lengthFraction(k), 1.0) << k;

  // A given haplotype of 10 bases and reads of 4 and 6: weights by bases.
  ReadSequenceList list(1, 0);
  list.add(ref);
  ReadSequence hap;
  hap.bases = "AAAAAAAAAA";
  hap.stop = 10;
  hap.count = 1000;
  list.add(hap);
  std::string r = "CCCCCC";
  std::vector<uint8_t> q(6, 30);
  list.addRead("s", "a", r.data(), q.data(), 4, 0, 4);
  list.addRead("s", "b", r.data(), q.data(), 6, 0, 6);
  EXPECT_EQ(list.count, 2);  // the given haplotype is not counted
  // The fraction is bases in sequences no longer than k over all bases, the reference left out.
  // Here the total is 10 + 4 + 6 = 20, so k = 4 gives 4/20 and k = 6 gives 10/20. The haplotype
  // weighs 10 despite its count of 1000, and the 8-base reference changes nothing at k = 9.
  EXPECT_DOUBLE_EQ(list.lengthFraction(3), 0.0);
  EXPECT_DOUBLE_EQ(list.lengthFraction(4), 0.2);
  EXPECT_DOUBLE_EQ(list.lengthFraction(6), 0.5);
  EXPECT_DOUBLE_EQ(list.lengthFraction(9), 0.5);
  EXPECT_DOUBLE_EQ(list.lengthFraction(10), 1.0);
  // A record added later is seen.
  list.addRead("s", "c", r.data(), q.data(), 6, 0, 6);
  EXPECT_DOUBLE_EQ(list.lengthFraction(6), 16.0 / 26.0);
}

class InputTest : public ::testing::Test {
 protected:
  // Positions in SAM text are 1-based, so read 1 aligns from 102 and read 2 from 100 in the
  // 0-based region [100, 120). The '#' is quality 35 - 33 = 2, under the floor of 10 that both
  // tests use.
  void SetUp() override {
    rg.sample = "S1";
    // Read 1 at 1-based 103: 2 soft-clipped bases, then 10 aligned.
    r1 = readtest::bam_read(readtest::sam_line("r1", 0, 103, "2S10M", "TTACGTACGTAC", "IIIIIIIIIIII"), &rg);
    // Read 2 with a low-quality base in the middle.
    r2 = readtest::bam_read(readtest::sam_line("r2", 16, 101, "12M", "ACGTACGTACGT", "IIIII#IIIIII"), &rg);
    refBases = "ACGTACGTACGTACGTACGT";
    ref = Haplotype::reference(refBases.c_str(), GenomeLoc(100, 120, "chr1"));
    ASSERT_TRUE(r1->getClip(100, 120, &c1));
    ASSERT_TRUE(r2->getClip(100, 120, &c2));
  }
  // The reads are given the address of rg, so it is declared before them and destroyed after them.
  ReadGroup rg;
  std::unique_ptr<BAMRead> r1, r2;
  ReadClip c1, c2;
  // ref points into this string instead of holding a copy, so it must not change once SetUp has
  // run.
  std::string refBases;
  Haplotype ref;
};

TEST_F(InputTest, WithoutPadding) {
  RecordingAssembler a;
  a.minBaseQuality = 0x10A;  // only the low byte is the floor
  std::string given = "ACGTTCGT";
  Haplotype g(given.c_str(), given.size(), GenomeLoc(100, 108, "chr1"), false);
  c1.soff = 0;  // widen the clip over the soft clip: anchor leaves it out
  c1.sloc = 100;
  std::unique_ptr<ReadSequenceList> list(a.getReadSequenceList({c1, c2}, ref, {&g}, nullptr, 3));
  EXPECT_EQ(list->minBaseQuality, char(10));
  // The order is reference, given haplotypes, then clips in input order. Read 2 yields two
  // segments, which makes 1 + 1 + 1 + 2 = 5.
  ASSERT_EQ(list->sequences.size(), 5u);
  const ReadSequence& rs = list->sequences[0];
  EXPECT_TRUE(rs.isRef);
  EXPECT_STREQ(rs.name, "ref");
  EXPECT_STREQ(rs.sample, "XXX_UNNAMED_XXX");
  // Without padding nothing is copied: the list points at the reference's own characters.
  EXPECT_EQ(rs.bases, refBases.c_str());
  EXPECT_EQ(seg(rs), refBases);
  const ReadSequence& gs = list->sequences[1];
  EXPECT_STREQ(gs.name, "activeAllele");
  EXPECT_EQ(gs.count, 1000);
  EXPECT_EQ(seg(gs), given);
  const ReadSequence& s1 = list->sequences[2];
  EXPECT_STREQ(s1.sample, "S1");
  EXPECT_STREQ(s1.name, "r1");
  EXPECT_EQ(seg(s1), "TTACGTACGTAC");
  EXPECT_EQ(s1.anchorStart, 2);  // past the soft clip
  EXPECT_EQ(s1.anchorEnd, 12);
  // Read 2 splits at its low-quality base.
  EXPECT_EQ(seg(list->sequences[3]), "ACGTA");
  EXPECT_EQ(seg(list->sequences[4]), "GTACGT");
  // Three read segments; the reference and the given haplotype are not included.
  EXPECT_EQ(list->count, 3);

  AssemblyResultSet out;
  a.runLocalAssembly_(*list, ref, out);
  EXPECT_EQ(a.seen, 5u);
  ASSERT_NE(out.refHaplotype, nullptr);
}

TEST_F(InputTest, WithPadding) {
  RecordingAssembler a;
  a.padLength = 3;
  a.minBaseQuality = 10;
  // The pads of a clip are its own and do not follow padLength: read 2 gets two on the left and
  // one on the right, while the reference and the haplotype get three on each side.
  c2.lpad = 2;
  c2.rpad = 1;
  std::string given = "GGCC";
  Haplotype g(given.c_str(), given.size(), GenomeLoc(100, 104, "chr1"), false);
  ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"assemble_addRead\"");
  // The counter is shared beyond this test, so the check compares against its value beforehand.
  // Two clips raise it by one, so the timing covers the whole loop over clips and not each read.
  uint32_t before = ctr->timed_calls.load();
  char* buf = nullptr;
  size_t n = 0;
  FILE* dbg = open_memstream(&buf, &n);
  std::unique_ptr<ReadSequenceList> list(a.getReadSequenceList({c1, c2}, ref, {&g}, dbg, 3));
  std::string text = capture(dbg, buf, n);
  EXPECT_EQ(ctr->timed_calls.load(), before + 1);
  ASSERT_EQ(list->sequences.size(), 5u);
  EXPECT_EQ(seg(list->sequences[0]), "ZZZ" + refBases + "ZZZ");
  EXPECT_EQ(seg(list->sequences[1]), "ZZZGGCCZZZ");
  // The anchors of a given haplotype span its pads too: 3 + 4 + 3 = 10.
  EXPECT_EQ(list->sequences[1].anchorEnd, 10);
  // Clip 1 has no pads: it points at the read's own bases.
  const int n1 = c1.eoff - c1.soff;
  EXPECT_EQ(seg(list->sequences[2]), std::string(reinterpret_cast<const char*>(r1->getBases()) + c1.soff, n1));
  EXPECT_EQ(list->sequences[2].bases, reinterpret_cast<const char*>(r1->getBases()) + c1.soff);
  // Clip 2's padded bases are written into the buffer; the pads count as
  // good bases, the low-quality base still splits.
  EXPECT_EQ(seg(list->sequences[3]), "ZZACGTA");
  EXPECT_EQ(seg(list->sequences[4]), "GTACGTZ");
  // Padded sequences live in a buffer owned by the assembler, so the list is valid only while that
  // buffer is neither resized nor destroyed.
  const char* b0 = a.sequenceBuffer.data();
  EXPECT_GE(list->sequences[3].bases, b0);
  EXPECT_LT(list->sequences[3].bases, b0 + a.sequenceBuffer.size());
  // Reference 20 + 6, haplotype 4 + 6, clip 1 and clip 2 with 2 + 12 + 1. Clip 1 is counted in the
  // size although its bases are not read from the buffer.
  EXPECT_EQ(a.sequenceBuffer.size(), size_t(26 + 10 + n1 + 15));
  EXPECT_NE(text.find("Add ref : ZZZ" + refBases + "ZZZ\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Add hap : ZZZGGCCZZZ\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sorted read clips : \n"), std::string::npos) << text;
  EXPECT_NE(text.find("S1 1:101:r2 len 15"), std::string::npos) << text;
  // Pads carry quality 127, printed as 127 + 33 = 160, a byte outside ASCII. The two in front are
  // the left pads.
  EXPECT_NE(text.find("ZZACGTACGTACGTZ Q:" + std::string(2, char(127 + 33))), std::string::npos) << text;
}

TEST(AssemblerFrame, HandleAnchor) {
  RecordingAssembler a;
  Haplotype ref;
  std::vector<HaplotypeInfo> haps = {HaplotypeInfo(0, "ZZZACGTZZ"), HaplotypeInfo(0, "ACGT"),
                                     HaplotypeInfo(0, "ZACGT"), HaplotypeInfo(0, "ACGTZ")};
  // Z runs are stripped from both ends, and each flag records whether its own side had any, so a
  // haplotype without pads keeps both flags false.
  a.handleAnchor(ref, haps);
  EXPECT_EQ(haps[0].bases, "ACGT");
  EXPECT_TRUE(haps[0].is_start);
  EXPECT_TRUE(haps[0].is_end);
  EXPECT_EQ(haps[1].bases, "ACGT");
  EXPECT_FALSE(haps[1].is_start);
  EXPECT_FALSE(haps[1].is_end);
  EXPECT_TRUE(haps[2].is_start && !haps[2].is_end);
  EXPECT_TRUE(!haps[3].is_start && haps[3].is_end);
  EXPECT_EQ(haps[3].bases, "ACGT");

  // A haplotype that arrives with is_start set aborts the process, so handleAnchor may not be run
  // twice on the same padded haplotypes.
  std::vector<HaplotypeInfo> bad = {HaplotypeInfo(0, "ACGT", false, true, false)};
  EXPECT_DEATH(a.handleAnchor(ref, bad), "!hi.is_start");
}

TEST(AssemblerFrame, KmerHashes) {
  std::set<long unsigned int> out;
  AssemblerBase::getKmerHashs("ACG", 3, 4, out);
  EXPECT_TRUE(out.empty());
  AssemblerBase::getKmerHashs("ACGT", 4, 4, out);
  ASSERT_EQ(out.size(), 1u);
  // A polynomial in base 33 over the character codes, the first character weighing most.
  EXPECT_EQ(*out.begin(), ((65ul * 33 + 67) * 33 + 71) * 33 + 84);
  out.clear();
  AssemblerBase::getKmerHashs("ACGACGA", 7, 3, out);
  EXPECT_EQ(out.size(), 3u);  // ACG, CGA, GAC
  // Rolling past 64 bits gives the direct value.
  std::string s = std::string(40, 'T') + "GATTACA" + std::string(40, 'C');
  out.clear();
  AssemblerBase::getKmerHashs(s.data(), int(s.size()), 31, out);
  std::set<long unsigned int> direct;
  // Each call gets exactly one window, so no rolling takes place. The hashes are added to the set
  // without clearing it, which lets the calls build up one result.
  for (size_t i = 0; i + 31 <= s.size(); ++i) AssemblerBase::getKmerHashs(s.data() + i, 31, 31, direct);
  EXPECT_EQ(out, direct);
}

TEST(MultiKmerAssembler, SettingsAndTraceEntry) {
  MultiKmerAssembler::PruneParam p;
  EXPECT_EQ(p.Af, 0.2);
  EXPECT_EQ(p.MissingRate, 1e-9);
  // The log10 defaults have to match their plain partners: 1e-9 with -9 and 0.001 with -3.
  EXPECT_EQ(p.log10MissingRate, -9.0);
  EXPECT_EQ(p.zThreshold, 3.0);
  EXPECT_EQ(p.baseError, 0.001);
  EXPECT_EQ(p.log10BaseError, -3.0);
  EXPECT_EQ(p.depthThreshold, 200);
  EXPECT_EQ(p.reserved, 25);
  EXPECT_FALSE(p.localPrune);
  EXPECT_EQ(p.localPruneZ, 2.0);

  TraceOnly a;
  EXPECT_EQ(a.minBaseQuality, 10u);
  EXPECT_EQ(a.pruneFactor, 2);
  EXPECT_EQ(a.maxPruneFactor, 15);
  p.Af = 0.25;
  p.AvgBQ = 30;
  a.init(p, 57, 40);
  EXPECT_EQ(a.param.Af, 0.25);
  EXPECT_EQ(a.param.AvgBQ, 30);
  EXPECT_EQ(a.dp, 57);
  EXPECT_EQ(a.hapLimit, 40);

  ReadSequenceList list(1, 0);
  Haplotype ref = Haplotype::reference("ACGT", GenomeLoc(0, 4, "c"));
  AssemblyResultSet out;
  AssemblerBase* base = &a;
  try {
    static_cast<MultiKmerAssembler*>(base)->runLocalAssemblyByTrace(list, ref, out);
    FAIL() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
  }
  // The exception comes before anything is put into the result.
  EXPECT_TRUE(out.haplotypes.empty());
}

}  // namespace
