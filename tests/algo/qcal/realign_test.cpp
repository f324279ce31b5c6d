// The parts of indel realignment one by one: allele classes and target
// chains, target creation from reads, the aligned read (CIGAR with clips,
// MD/NM, the move limit, the rewritten record), the mismatch kernels against
// their scalar twin, left alignment, candidates, the consensus search
// (sequential against parallel), read eligibility and the mate fixer.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/RealignKernel.h"
#include "algo/qcal/RealignMateFixer.h"
#include "algo/qcal/Realigner.h"
#include "base/exception.h"
#include "base/simd.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "support/test_pool.h"
#include "support/test_util.h"

namespace {

// A record from SAM-like fields; cigar "" for none.
bam1_t* makeRecord(const std::string& name, int flag, int tid, int pos, int mapq, const std::string& cigar,
                   int mtid, int mpos, int isize, const std::string& seq, int qual = 30) {
  // An empty cigar has no reference length, so the record is given an end one base past pos. All
  // bases share one quality, which lets the score tests below count mismatches in steps of 30. The
  // caller owns the record returned.
  Cigar c(cigar.c_str());
  std::vector<uint8_t> q(seq.size(), static_cast<uint8_t>(qual));
  bam1_t* b = bam1_init();
  int end = pos + (c.empty() ? 1 : c.getReferenceLength());
  EXPECT_EQ(bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), tid, pos, end,
                       static_cast<uint8_t>(mapq), static_cast<int>(c.size()), c.data(), mtid, mpos, isize,
                       static_cast<int>(seq.size()), seq.c_str(), q.data(), 0, nullptr),
            0);
  return b;
}

std::unique_ptr<BAMRead> makeRead(const std::string& cigar, int pos, const std::string& seq, int flag = 0,
                                  int mapq = 60) {
  bam1_t* b = makeRecord("r", flag, 0, pos, mapq, cigar, -1, -1, 0, seq);
  // The record is freed right after the read is built, so the read must not depend on b staying
  // alive. Tests may therefore keep the read for as long as they like.
  std::unique_ptr<BAMRead> r(new BAMRead(b, nullptr, 0));
  bam1_free(b);
  return r;
}

std::string cigarText(const Cigar& c) { return c.toString(); }

// An allele as long as the reference gives 1 for one base and 2 for more, a different length gives
// 3, and symbolic, breakend or "." alleles give 5. A comma list keeps the class its alleles share,
// as AT,ATT does with 3, and becomes 4 when they differ, as C (1) and CT (3) do. The empty text
// has length 0 and so counts as a length change.
TEST(RealignAlleles, Classes) {
  struct Case {
    const char* alt;
    int refLen;
    int code;
  } cases[] = {
      {"C", 1, 1},     {"CG", 2, 2},       {"AT", 1, 3},       {"A", 3, 3},      {"<DEL>", 1, 5},
      {"A[chr1:5[", 1, 5}, {".", 2, 5},    {".", 1, 5},        {"*", 1, 1},      {"AT,ATT", 1, 3},
      {"C,CT", 1, 4},  {"", 1, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyAlleles(c.alt, c.refLen), c.code) << c.alt << " " << c.refLen;
  // A one-character code below the space is a symbolic allele.
  EXPECT_EQ(classifyAllele("\x01", 1, 1), 5);
}

TEST(RealignTargets, PointsNinePositionsApartFormAnEventRange) {
  // Two targets of kind 1 have no event range on their own. At 9 positions apart they form one,
  // 100 to 109, which makes the target cleanable. At 10 the range stays at -1. Both points are
  // remembered in either case, since a later point may still lie close enough to one of them.
  for (int gap : {9, 10}) {
    RealignTarget l("c", 100, 100, 300, 1, false);
    RealignTarget n("c", 100 + gap, 100 + gap, 300, 1, false);
    l.absorb(n);
    if (gap == 9) {
      EXPECT_EQ(l.eventStart, 100);
      EXPECT_EQ(l.eventStop, 109);
      EXPECT_TRUE(l.cleanable());
    } else {
      EXPECT_EQ(l.eventStart, -1);
      EXPECT_FALSE(l.cleanable());
    }
    EXPECT_EQ(l.points.size(), 2u);
  }
  // An indel absorbed moves the range end and the farthest position.
  RealignTarget t("c", 1050, 1050, 1102, 2, false);
  // Absorbing takes the larger farthest position, 1110 over 1102, and one known target is enough
  // to make the merged one known.
  t.absorb(RealignTarget("c", 1051, 1051, 1110, 2, true));
  EXPECT_EQ(t.eventStart, 1050);
  EXPECT_EQ(t.eventStop, 1051);
  EXPECT_EQ(t.farestPos, 1110);
  EXPECT_TRUE(t.known);
  // 500 positions wide is too wide.
  RealignTarget w("c", 0, 0, 600, 2, false);
  w.absorb(RealignTarget("c", 500, 500, 700, 2, false));
  EXPECT_FALSE(w.cleanable());
}

// Target creation from the reads of a small BAM.
class RealignEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"samtools"})
      if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << "samtools needed";
    // A fixed seed gives the same reference on each run. Random bases make long repeats unlikely,
    // so an indel has little room to be placed elsewhere.
    std::mt19937 rng(7);
    ref.resize(20000);
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::string fa = ">c1\n";
    // All lines but the last have the same length, which the faidx index needs in order to compute
    // where a base lies in the file.
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    auto seq = [&](int pos, int n) { return ref.substr(pos, n); };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
    auto add = [&](const std::string& name, int flag, int pos, const std::string& cigar, const std::string& s,
                   const std::string& mate = "*\t0\t0") {
      sam += name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t" +
             mate + "\t" + s + "\t" + std::string(s.size(), 'I') + "\tRG:Z:g\n";
    };
    // The sequence jumps from reference base 1049 to 1052, so the deleted bases are 1050 and 1051.
    // 100 aligned and 2 deleted bases end the read at 1102, the farthest position that the target
    // test expects.
    add("del", 0, 1000, "50M2D50M", seq(1000, 50) + seq(1052, 50));
    add("ins", 0, 3000, "50M3I50M", seq(3000, 50) + "TTT" + seq(3050, 50));
    // A short fragment: the forward read's deletion lies beyond its
    // start + 60 (adapter read-through) and marks nothing.
    add("frag", 0x1 | 0x20 | 0x40, 5000, "80M2D20M", seq(5000, 80) + seq(5082, 20), "=\t5001\t60");
    add("frag", 0x1 | 0x10 | 0x80, 5000, "100M", seq(5000, 100), "=\t5001\t-60");
    // A duplicate with a clear deletion at 7050. The target test expects two targets in all, so
    // this read must not create one.
    add("dup", 0x400, 7000, "50M4D50M", seq(7000, 50) + seq(7054, 50));
    testutil::write_file(dir.file("in.sam"), sam);
    // The BAM has to be sorted by coordinate before it can be indexed, and the FASTA index comes
    // from the same command. The handles below are opened after these files exist.
    ASSERT_EQ(testutil::run("cd '" + dir.path() +
                            "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam"),
              0);
    fa_.reset(new FAHandle(dir.file("ref.fa").c_str()));
    input = openReadFile(dir.file("in.bam").c_str(), nullptr, true);
    inputs.push_back(input);
    cache.reset(new ReadCache(inputs));
    ctx.reads = cache.get();
    ctx.reference = fa_.get();
    ctx.commandLine = "driver";
  }
  void TearDown() override {
    // The cache works on the raw input handles, so it goes first. When sametools is absent SetUp
    // ends before input is set, and deleting a null pointer does nothing.
    cache.reset();
    delete input;
  }
  // Runs target creation over a span and returns the targets without cleaning them. The engine
  // still goes through its whole life cycle afterwards, because the algorithm and the engine have
  // to be shut down in order.
  std::vector<RealignTarget> targets(Locus from, Locus to) {
    std::vector<std::string> words{"Realigner", dir.file("out.bam")};
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change or go away while the
    // algorithm parses its arguments. The null at the end follows the convention for argv and is
    // not counted in the 2.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Realigner algo(ctx, 2, argv.data());
    algo.init();
    AlgoContext ectx = ctx;
    // The context keeps a pointer to the contig, so the contig is a member of the fixture and not
    // a temporary.
    contig = Contig{"c1", 0, 20000};
    ectx.contig = &contig;
    ectx.shard.contig = "c1";
    ectx.shard.start = 0;
    ectx.shard.end = 20000;
    std::unique_ptr<Realigner::Engine> e(static_cast<Realigner::Engine*>(algo.newEngine(ectx)));
    e->init();
    // createTargets works on the reads in the cache, so contig and span have to be set there
    // first.
    cache->setContig("c1");
    cache->advance(0, 20000);
    e->createTargets(from, to);
    // The targets are copied out and the engine's own list is emptied, so the exec that follows
    // has none of them to work on.
    std::vector<RealignTarget> out = e->pendingTargets;
    e->pendingTargets.clear();
    e->exec(0, 20000);
    // done() hands over an object that the caller must delete. Engines finish before algo.done().
    delete e->done();
    algo.done();
    return out;
  }

  testutil::TempDir dir;
  std::string ref;
  std::unique_ptr<FAHandle> fa_;
  BAMHandle* input = nullptr;
  std::vector<BAMHandle*> inputs;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
  Contig contig{};
};

TEST_F(RealignEngineTest, TargetsFromDeletionsInsertionsAndShortFragments) {
  std::vector<RealignTarget> t = targets(0, 20000);
  ASSERT_EQ(t.size(), 2u);
  // The deletion target starts and ends at the first deleted base, while its event range covers
  // both, 1050 and 1051. An insertion has no reference base of its own, so the second target lies
  // on its two neighbours, 3049 and 3050.
  EXPECT_EQ(t[0].start, 1050u);
  EXPECT_EQ(t[0].end, 1050u);
  EXPECT_EQ(t[0].eventStart, 1050);
  EXPECT_EQ(t[0].eventStop, 1051);
  EXPECT_EQ(t[0].farestPos, 1102);
  EXPECT_EQ(t[1].start, 3049u);
  EXPECT_EQ(t[1].end, 3050u);
  EXPECT_EQ(t[1].kind, 2);
  // A span that starts after the deletion sees only its second position.
  std::vector<RealignTarget> late = targets(1051, 2000);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].start, 1051u);
}

// A 3-base deletion at 13050 carried by most reads, the others aligned
// without gaps across it (mismatches after it). The target is cleaned unless
// the mate fixer has flushed reads within the maximal insert size before its
// first read.
class RealignCleanTest : public ::testing::Test {
 protected:
  void build(int firstStart) {
    std::mt19937 rng(9);
    std::string ref(20000, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::string fa = ">c1\n";
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    // The sample lacks reference bases 13050 to 13052. Before that point sample and reference
    // share coordinates, which is why add can cut a read out of sample at its reference position.
    const std::string sample = ref.substr(0, 13050) + ref.substr(13053);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
    int n = 0;
    auto add = [&](int pos, const std::string& cigar) {
      sam += "r" + std::to_string(n++) + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" +
             sample.substr(pos, 100) + "\t" + std::string(100, 'I') + "\tRG:Z:g\n";
    };
    // Ten reads carry the deletion in their CIGAR, for example 49M3D51M from 13001 and 6M3D94M
    // from 13044. The five below come from the same sample sequence but are aligned as 100M, so
    // their bases after 13050 are compared with the wrong reference bases.
    for (int s : {firstStart, 13005, 13012, 13018, 13022, 13027, 13031, 13036, 13040, 13044})
      add(s, std::to_string(13050 - s) + "M3D" + std::to_string(100 - (13050 - s)) + "M");
    for (int s : {13010, 13020, 13025, 13033, 13038}) add(s, "100M");
    testutil::write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir.path() +
                            "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam"),
              0);
  }
  // Records written, with the mate fixer's last forced flush at flushedAt.
  std::vector<std::string> run(int flushedAt) {
    FAHandle fa(dir.file("ref.fa").c_str());
    BAMHandle* input = openReadFile(dir.file("in.bam").c_str(), nullptr, true);
    std::vector<BAMHandle*> inputs{input};
    std::vector<std::string> cigars;
    {
      // The inner scope ends cache, algorithm and engine before input is deleted, since they still
      // use the handle.
      ReadCache cache(inputs);
      AlgoContext ctx;
      ctx.reads = &cache;
      ctx.reference = &fa;
      ctx.commandLine = "driver";
      std::vector<std::string> words{"Realigner", dir.file("out.bam")};
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      Realigner algo(ctx, 2, argv.data());
      algo.init();
      AlgoContext ectx = ctx;
      Contig contig{"c1", 0, 20000};
      ectx.contig = &contig;
      ectx.shard.contig = "c1";
      ectx.shard.start = 0;
      ectx.shard.end = 20000;
      std::unique_ptr<Realigner::Engine> e(static_cast<Realigner::Engine*>(algo.newEngine(ectx)));
      e->init();
      Capture capture;
      // Set after init and before exec: written records go to the capture, and lastFlushedLoc
      // pretends that mates up to flushedAt have already left the fixer.
      e->mateFixer.writer = &capture;
      e->mateFixer.lastFlushedLoc = flushedAt;
      cache.setContig("c1");
      cache.advance(e->regionStart, 20000);
      e->exec(0, 20000);
      // The capture holds clones and does not free them itself, so they are released here once
      // their text is taken. An OC tag, which keeps the original CIGAR, marks a record as
      // rewritten.
      for (bam1_t* b : capture.got) {
        cigars.push_back(cigarToString(b->core.n_cigar, bam1_cigar(b)) +
                         (bam1_aux_find(b, "OC") ? " OC" : ""));
        bam1_free(b);
      }
      delete e->done();
      algo.done();
    }
    delete input;
    return cigars;
  }
  struct Capture : ReadWriter {
    Capture() : ReadWriter("capture", WriterOptions()) {}
    int done() override { return 0; }
    int write(bam1_t* r) override {
      got.push_back(bam1_clone(r));
      return 0;
    }
    void setAsync(thread_coop*) override {}
    std::vector<bam1_t*> got;
  };
  testutil::TempDir dir;
};

TEST_F(RealignCleanTest, FlushedMatesWithinTheInsertSizeBlockCleaning) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools needed";
  struct Case {
    int firstStart;
    int flushedAt;
    bool cleaned;
  } cases[] = {{13001, -1, true}, {13000, 10000, false}, {13001, 10000, true}};
  // The maximal insert size of 3000 is inclusive. With a flush at 10000, a first read at 13000 is
  // exactly 3000 away and blocks cleaning, while 13001 is 3001 away and does not. With -1 nothing
  // has been flushed.
  for (const Case& c : cases) {
    build(c.firstStart);
    std::vector<std::string> out = run(c.flushedAt);
    ASSERT_EQ(out.size(), 15u);
    int rewritten = 0;
    for (const std::string& x : out) rewritten += x.find(" OC") != std::string::npos;
    if (c.cleaned) {
      // Only the five gap-free reads change. The other ten had the deletion from the start, so
      // after cleaning each of the 15 records shows 3D. When cleaning is blocked the reads are
      // still written, just unchanged.
      EXPECT_EQ(rewritten, 5) << c.firstStart;
      for (const std::string& x : out) EXPECT_NE(x.find("3D"), std::string::npos) << x;
    } else {
      EXPECT_EQ(rewritten, 0) << c.firstStart;
    }
  }
}

// ---------------------------------------------------------------- aligned read

TEST(AlignedReadTest, SetCigarPutsSoftClipsBackButNotHardClips) {
  // lead and trail count soft-clipped bases, and core is the new alignment of the rest. In 5H95M
  // there is no soft clip and the hard clip is absent from the result, while 3H5S80M7S gets back
  // its 3H together with the soft clips.
  struct Case {
    const char* cigar;
    int lead, trail;
    const char* core;
    const char* expect;
  } cases[] = {
      {"10S90M", 10, 0, "45M5D45M", "10S45M5D45M"},
      {"5H95M", 0, 0, "45M5D50M", "45M5D50M"},
      {"3H5S80M7S", 5, 7, "40M1I39M", "3H5S40M1I39M7S"},
  };
  for (const Case& c : cases) {
    std::string s(Cigar(c.cigar).getReadLength(), 'A');
    auto r = makeRead(c.cigar, 100, s);
    AlignedRead a(r.get(), c.lead, c.trail);
    a.setCigar(Cigar(c.core));
    EXPECT_EQ(cigarText(a.newCigar), c.expect) << c.cigar;
    // Loads the read's own CIGAR without its clips, the form that candidate building and consensus
    // search work with.
    a.loadUnclippedCigar();
    Cigar own(c.cigar);
    Cigar core;
    for (uint32_t w : own)
      if (Cigar::opOf(w) != BAM_CSOFT_CLIP && Cigar::opOf(w) != BAM_CHARD_CLIP) core.push_back(w);
    EXPECT_EQ(cigarText(a.newCigar), cigarText(core)) << c.cigar;
  }
}

TEST(AlignedReadTest, MdAndNm) {
  struct Case {
    const char* cigar;
    const char* read;
    const char* ref;
    const char* md;
    int nm;
  } cases[] = {
      {"3M1D3M", "ACGACG", "ACGTACG", "3^T3", 1},
      {"1D6M", "ACGTAC", "TACGTAC", "6", 0},       // leading deletion counts nothing
      {"6M2D", "ACGTAC", "ACGTACGG", "6", 0},      // trailing deletion too
      {"4M", "ACTT", "ACGT", "2G1", 1},
      {"2M2I2M", "ACTTGT", "ACGT", "4", 2},
      {"6M", "ACGTNC", "ACGT", "5N0", 0},          // past the text: N matches, others are not counted
  };
  for (const Case& c : cases) {
    // The 6M of the record plays no part: the CIGAR under test goes straight into newCigar, and
    // the read supplies just its bases.
    auto r = makeRead("6M", 100, c.read);
    AlignedRead a(r.get(), 0, 0);
    a.newCigar = Cigar(c.cigar);
    a.newStart = 100;
    // MD lists matches and reference bases, so the insertion in 2M2I2M leaves no trace there but
    // adds 2 to NM. In the last case the text ends after four bases and reads as N beyond: the
    // read's N matches, giving 5, then C against N is written as N followed by 0 matches, and NM
    // stays 0.
    a.computeMdAndNm(c.ref, 100);
    EXPECT_EQ(a.md, c.md) << c.cigar << " " << c.read;
    EXPECT_EQ(a.nm, c.nm) << c.cigar << " " << c.read;
  }
}

TEST(AlignedReadTest, FinalizeUpdateMoveLimitAndUnchangedCigar) {
  auto r = makeRead("100M", 1000, std::string(100, 'A'));
  struct Case {
    int newStart;
    const char* cigar;
    bool accept;
  } cases[] = {
      {1200, "50M1D50M", true}, {800, "50M1D50M", true}, {1201, "50M1D50M", false}, {799, "50M1D50M", false},
      {1100, "100M", false},    {-1, "50M1I49M", true},  {1000, "", false},
  };
  for (const Case& c : cases) {
    AlignedRead a(r.get(), 0, 0);
    a.newStart = c.newStart;
    a.newCigar = Cigar(c.cigar);
    // Builds the cached record first, so the check below shows that finalizeUpdate drops it
    // whether the update is accepted or not.
    a.toBam(false);
    // A move of exactly 200 either way is accepted and 201 is not. An unchanged CIGAR is refused
    // even with a new start, and so is an empty one. A start of -1 means not moved and is replaced
    // by the read's own 1000.
    EXPECT_EQ(a.finalizeUpdate(200), c.accept) << c.newStart << " " << c.cigar;
    EXPECT_EQ(a.cachedRecord, nullptr);
    if (c.accept && c.newStart == -1) { EXPECT_EQ(a.newStart, 1000); }
  }
  // Ten is added with a ceiling of 254, because 255 means in SAM that no mapping quality is
  // available. For the same reason 255 stays as it is.
  EXPECT_EQ(raisedMappingQuality(60), 70);
  EXPECT_EQ(raisedMappingQuality(250), 254);
  EXPECT_EQ(raisedMappingQuality(255), 255);
}

TEST(AlignedReadTest, RewrittenRecordTags) {
  struct Case {
    int nmTag;  // -1: none
    int newStart;
    int nm;
    bool op;
    char nmType;
  } cases[] = {
      {-1, 1000, 1, false, 0},
      {3, 1000, 1, false, 'C'},
      {3, 990, 300, true, 'i'},
  };
  for (const Case& c : cases) {
    bam1_t* b = makeRecord("r", 0, 0, 1000, 60, "100M", -1, -1, 0, std::string(100, 'A'));
    const uint8_t md[] = "100";
    // The length 4 counts the terminating zero, which is part of a Z value in BAM.
    bam1_aux_append(b, "MD", 'Z', 4, md);
    if (c.nmTag >= 0) {
      uint8_t v = static_cast<uint8_t>(c.nmTag);
      bam1_aux_append(b, "NM", 'C', 1, &v);
    }
    BAMRead r(b, nullptr, 0);
    bam1_free(b);
    AlignedRead a(&r, 0, 0);
    a.newCigar = Cigar("50M1D50M");
    a.newStart = c.newStart;
    a.nm = c.nm;
    a.realignedMappingQual = 70;
    bam1_t* out = a.toBam(false);
    // A second call returns the same cached record and does not build another, so the AlignedRead
    // still owns it at this point.
    EXPECT_EQ(a.toBam(false), out);
    EXPECT_EQ(out->core.pos, c.newStart);
    EXPECT_EQ(out->core.qual, 70);
    EXPECT_EQ(cigarToString(out->core.n_cigar, bam1_cigar(out)), "50M1D50M");
    // The new CIGAR covers 50 + 1 + 50 = 101 reference bases. The bin depends on start and end, so
    // it has to be recomputed with them, or an index would look for the record in the wrong place.
    EXPECT_EQ(out->core.bin, bam1_compute_bin(0, c.newStart, c.newStart + 101));
    const uint8_t* oc = bam1_aux_find(out, "OC");
    ASSERT_NE(oc, nullptr);
    EXPECT_STREQ(bam1_aux_string(oc), "100M");
    // MD described the old alignment, so it is dropped. NM is rewritten when the read had one and
    // not added otherwise. Its type follows the value: 1 fits in one byte, 300 does not and is
    // stored as i.
    EXPECT_EQ(bam1_aux_find(out, "MD"), nullptr);
    const uint8_t* op = bam1_aux_find(out, "OP");
    EXPECT_EQ(op != nullptr, c.op);
    // OP holds the original start in SAM's 1-based form, 1000 + 1, and appears when the start has
    // changed.
    if (op) { EXPECT_EQ(bam1_aux_int(op), 1001); }
    const uint8_t* nm = bam1_aux_find(out, "NM");
    EXPECT_EQ(nm != nullptr, c.nmTag >= 0);
    if (nm) {
      EXPECT_EQ(static_cast<char>(*nm), c.nmType);
      EXPECT_EQ(bam1_aux_int(nm), c.nm);
    }
    EXPECT_EQ(bam1_validate(out), 0);
    // With true the record passes to the caller, who has to free it, and the cache is left empty.
    bam1_t* released = a.toBam(true);
    EXPECT_EQ(released, out);
    EXPECT_EQ(a.cachedRecord, nullptr);
    bam1_free(released);
  }
}

// ---------------------------------------------------------------- scores

TEST(RealignScores, KernelsEqualScalarTwin) {
  std::mt19937 rng(11);
  const char* alphabet = "ACGTNacgt";
  simd::Kernels<MismatchQualKernel> k;
  k.scalar = mismatchQualScalar;
  k.sse41 = PELMORIX_SIMD_X86(mismatchQual_sse41);
  k.avx2 = PELMORIX_SIMD_X86(mismatchQual_avx2);
  k.neon = PELMORIX_SIMD_NEON(mismatchQual_neon);
  for (int round = 0; round < 400; ++round) {
    // Lengths from 0 to 299 include the empty input and tails that do not fill a vector. N and
    // lower-case letters are mixed in, because each kernel must treat them exactly as the scalar
    // code does.
    int n = static_cast<int>(rng() % 300);
    std::vector<uint8_t> a(n), b(n), q(n);
    for (int i = 0; i < n; ++i) {
      a[i] = static_cast<uint8_t>(alphabet[rng() % 9]);
      b[i] = rng() % 3 ? a[i] : static_cast<uint8_t>(alphabet[rng() % 9]);
      q[i] = static_cast<uint8_t>(rng() % 94);
    }
    const int full = mismatchQualScalar(a.data(), q.data(), b.data(), n, INT32_MAX);
    const int cap = static_cast<int>(rng() % 400);
    for (simd::Isa isa : simd::supported_isas()) {
      MismatchQualKernel f = k.get(isa);
      // A slot may be null when there is no kernel for this build's architecture, so it is skipped
      // and not compared.
      if (!f) continue;
      EXPECT_EQ(f(a.data(), q.data(), b.data(), n, INT32_MAX), full) << simd::isa_name(isa);
      // Under the cap the value is exact; above it any value above the cap.
      int v = f(a.data(), q.data(), b.data(), n, cap);
      if (full <= cap)
        EXPECT_EQ(v, full);
      else
        EXPECT_GT(v, cap);
    }
  }
}

TEST(RealignScores, MismatchSumsAndPenaltyPastTheText) {
  auto r = makeRead("2S8M", 102, "GGACGTACGT");
  const std::string text = "TTACGAACGN";  // index 0 = position 100
  // Bases ACGTACGT at 102..109 against ACGAACGN: one mismatch (T/A) and an N.
  EXPECT_EQ(mismatchQualSum(*r, text.data(), static_cast<int>(text.size()), 100, 2, 0, 0, INT32_MAX), 30);
  // Shifted right by 5: three bases past the end cost 99 each.
  int v = mismatchQualSum(*r, text.data(), static_cast<int>(text.size()), 100, 2, 0, 5, INT32_MAX);
  EXPECT_GE(v, 3 * 99);
  // The same alignment costs 60 here and 30 above. T against A counts in both, but this sum also
  // charges 30 for the T against N that mismatchQualSum lets pass.
  EXPECT_EQ(alignedMismatchSum(*r, text.data(), static_cast<int>(text.size()), 100), 60u);
}

TEST(RealignScores, LeftAlignIndel) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* read;
    const char* expect;
  } cases[] = {
      {"5M1D3M", "ACGTTTTGCA", "ACGTTTGC", "3M1D5M"},     // deletion at the right end of a T run
      {"3M1D5M", "ACGTTTTGCA", "ACGTTTGC", "3M1D5M"},     // already leftmost
      {"6M2I2M", "ACGTATAT", "ACGTATATAT", "3M2I5M"},     // insertion in a dinucleotide repeat
      {"2M1D2M1I2M", "ACGTACGT", "ACTAGCG", "2M1D2M1I2M"},  // two indels: unchanged
  };
  // In the first case the deletion takes the T at index 5 of a run from 3 to 6. Deleting index 3
  // instead leaves the same bases, so it moves two places and 5M1D3M becomes 3M1D5M. A CIGAR with
  // two indels comes back untouched.
  for (const Case& c : cases) {
    Cigar out;
    leftAlignIndel(Cigar(c.cigar), c.ref, static_cast<int>(strlen(c.ref)), c.read, 0, 0, out);
    EXPECT_EQ(cigarText(out), c.expect) << c.cigar;
  }
}

TEST(RealignConsensus, FromKnownEventAndFromRead) {
  const std::string ref = "AAAACCCCGGGGTTTT";
  Consensus k;
  // The first allele base is the reference base before the event and stays in the candidate. At
  // index 5, C to CTT keeps six bases, inserts TT and goes on with the other ten. The second call
  // deletes indices 4 and 5, and 4 + 2 + 10 again covers the 16 reference bases.
  createConsensus(ref, 100, 105, 1, "CTT", k);
  EXPECT_EQ(k.bases, "AAAACCTTCCGGGGTTTT");
  EXPECT_EQ(cigarText(k.cigar), "6M2I10M");
  createConsensus(ref, 100, 103, 3, "A", k);
  EXPECT_EQ(k.bases, "AAAACCGGGGTTTT");
  EXPECT_EQ(cigarText(k.cigar), "4M2D10M");
  // Both alleles have one base, so there is neither an insertion nor a deletion to build a
  // candidate from.
  EXPECT_THROW(createConsensus(ref, 100, 103, 1, "G", k), RuntimeError);

  auto r = makeRead("3M2D4M", 102, "AACCGGG");
  AlignedRead a(r.get(), 0, 0);
  a.loadUnclippedCigar();
  ASSERT_TRUE(consensusFromRead(ref, 100, a, k));
  // The read starts at 102 in a text that starts at 100. The candidate holds the whole text with
  // the read's deletion of indices 5 and 6 applied, while its CIGAR is the read's own and counts
  // from the offset.
  EXPECT_EQ(k.offset, 2);
  EXPECT_EQ(k.bases, "AAAACCGGGGTTTT");
  EXPECT_EQ(cigarText(k.cigar), "3M2D4M");
  // Two indels give no candidate, nor does an inserted N.
  auto two = makeRead("2M1D2M1I2M", 102, "AACCTGG");
  AlignedRead b(two.get(), 0, 0);
  b.loadUnclippedCigar();
  EXPECT_FALSE(consensusFromRead(ref, 100, b, k));
  auto n = makeRead("3M1I3M", 102, "AACNCCG");
  AlignedRead c(n.get(), 0, 0);
  c.loadUnclippedCigar();
  EXPECT_FALSE(consensusFromRead(ref, 100, c, k));
}

TEST(RealignConsensus, SearchParallelEqualsSequentialAndImprovementThreshold) {
  std::mt19937 rng(3);
  std::string ref(300, 'A');
  for (char& c : ref) c = "ACGT"[rng() % 4];
  // Sample: a 3-base deletion at 150; reads aligned gap-free against the reference.
  std::string sample = ref.substr(0, 150) + ref.substr(153);
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<AlignedRead*> alt;
  // Twelve reads from 60 to 137. Those starting after 90 reach across the deletion at 150 and so
  // mismatch against the reference, while the earlier ones fit it without a gap.
  for (int s = 60; s < 140; s += 7) {
    reads.push_back(makeRead("60M", s, sample.substr(s, 60)));
    AlignedRead* a = new AlignedRead(reads.back().get(), 0, 0);
    // The search compares candidates with what the reads cost now, so both scores have to be
    // filled in before it runs.
    a->mismatchScore = mismatchQualSum(*reads.back(), ref.data(), 300, 0, 0, 0, 0, INT32_MAX);
    a->alignedScore = a->mismatchScore;
    alt.push_back(a);
  }
  std::vector<Consensus> cons(3);
  createConsensus(ref, 0, 140, 2, ref.substr(140, 1).c_str(), cons[0]);  // a decoy
  // Position 149 with four reference bases and one alternate base removes 150 to 152, which is the
  // deletion of the sample. The decoy removes the single base 141.
  createConsensus(ref, 0, 149, 4, ref.substr(149, 1).c_str(), cons[1]);  // the truth
  cons[2] = cons[1];
  cons[2].bases += "";  // the same sequence twice: the earlier wins
  std::vector<int> idxA, posA, idxB, posB;
  Consensus* a = findBestCon(ref, 0, alt, cons, idxA, posA);
  ASSERT_EQ(a, &cons[1]);
  std::vector<Consensus> cons2 = cons;
  testutil::Pool pool(3);
  Consensus* b = findBestConCoop(&pool.pool, ref, 0, alt, cons2, idxB, posB, 1);
  ASSERT_NE(b, nullptr);
  // The parallel search has its own copy of the candidates, so the winners are compared by index
  // and not by address. Index 1 and not its twin at 2 must win, however the threads finish.
  EXPECT_EQ(b - cons2.data(), 1);
  EXPECT_EQ(idxA, idxB);
  EXPECT_EQ(posA, posB);
  EXPECT_EQ(a->mismatchSum, b->mismatchSum);
  EXPECT_EQ(a->mismatchSum, 0);
  EXPECT_FALSE(idxA.empty());
  for (AlignedRead* x : alt) delete x;

  // Lowering the sum by 50 gives exactly 5.0 and lowering it by 49 falls short, so these two
  // values pin the threshold from both sides.
  EXPECT_DOUBLE_EQ(realignImprovement(600, 550), 5.0);
  EXPECT_LT(realignImprovement(600, 551), 5.0);
}

TEST(RealignConsensus, ApplyConsensusShapes) {
  // Candidate: 10 reference bases, an insertion of 3 after them, then 20.
  Consensus k;
  k.offset = 0;
  k.cigar = Cigar("10M3I20M");
  struct Case {
    int p;
    const char* expect;
    int newStart;
  } cases[] = {
      {2, "8M3I9M", 102},  // starts before, reaches past the insertion
      {0, "10M3I7M", 100},
      {11, "2I18M", 110},  // starts inside the insertion
      {14, "", -1},        // after the insertion: keeps its alignment
  };
  // p is the read's start within the candidate, whose bases 10 to 12 are inserted. From 2, eight
  // bases come before the insertion, then 3I, and 9 remain of the 20. From 11, two inserted bases
  // are left, and the new start is the reference base after the insertion, 100 + 10. From 14 the
  // insertion is not touched, and newCigar stays empty.
  for (const Case& c : cases) {
    auto r = makeRead("20M", 100, std::string(20, 'A'));
    AlignedRead a(r.get(), 0, 0);
    ASSERT_TRUE(applyConsensus(k, 100, a, c.p));
    EXPECT_EQ(cigarText(a.newCigar), c.expect) << c.p;
    if (*c.expect) { EXPECT_EQ(a.newStart, c.newStart) << c.p; }
  }
  // A candidate that begins with a deletion cannot be applied, and the caller learns this from the
  // false return.
  k.cigar = Cigar("2D10M");
  auto r = makeRead("20M", 100, std::string(20, 'A'));
  AlignedRead a(r.get(), 0, 0);
  EXPECT_FALSE(applyConsensus(k, 100, a, 0));
}

TEST(RealignEligibility, InsertSizeFlagsAndPlatforms) {
  ReadGroup flow, illumina;
  flow.platform = "IONTORRENT";
  illumina.platform = "ILLUMINA";
  struct Case {
    int isize;
    int flag;
    const ReadGroup* rg;
    bool anyFlow;
    bool ok;
  } cases[] = {
      {3000, 0, nullptr, false, true},    {-3000, 0, nullptr, false, true}, {3001, 0, nullptr, false, false},
      {-3001, 0, nullptr, false, false},  {0, 0x400, nullptr, false, true}, {0, 0x800, nullptr, false, true},
      {0, 0x100, nullptr, false, false},  {0, 0x200, nullptr, false, false}, {0, 0, &flow, true, false},
      {0, 0, &illumina, true, true},      {0, 0, nullptr, true, true},
  };
  // The insert size is limited to 3000 in either direction. Duplicates (0x400) and supplementary
  // records (0x800) may be cleaned, secondary (0x100) and quality-failed ones (0x200) may not.
  // With anyFlow set, the read group's platform decides, and a read without a group passes.
  for (const Case& c : cases) {
    auto r = makeRead("50M", 100, std::string(50, 'A'), c.flag);
    r->isize = c.isize;
    r->rg = c.rg;
    r->xflag = 0;  // made without a read group, the read layer calls it malformed
    EXPECT_EQ(eligibleForCleaning(*r, false, c.anyFlow), c.ok) << c.isize << " " << c.flag;
  }
  auto r = makeRead("50M", 100, std::string(50, 'A'));
  r->xflag = 0;
  // A read like this passed above with the same third argument and false as the second, so the
  // second argument alone refuses it here.
  EXPECT_FALSE(eligibleForCleaning(*r, true, true));
  r->xflag = BAM_XF_ZEROMAPQUAL;
  EXPECT_FALSE(eligibleForCleaning(*r, false, false));
  r->xflag = BAM_XF_NOMAPQUAL;
  EXPECT_TRUE(eligibleForCleaning(*r, false, false));
}

// ---------------------------------------------------------------- mate fixer

class CaptureWriter : public ReadWriter {
 public:
  CaptureWriter() : ReadWriter("capture", WriterOptions()) {}
  ~CaptureWriter() override {
    for (bam1_t* b : got) bam1_free(b);
  }
  int done() override { return 0; }
  int write(bam1_t* r) override {
    // Keeps a clone, since the fixer may free or reuse its record once write returns. The
    // destructor frees whatever is still in got.
    got.push_back(bam1_clone(r));
    return 0;
  }
  void setAsync(thread_coop*) override {}
  std::vector<bam1_t*> got;
};

class MateFixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.shard.contig = "c1";
    ctx.shard.start = 0;
    ctx.shard.end = 100000;
  }
  MateFixRead* entry(RealignMateFixer& f, const std::string& name, int flag, int tid, int pos, const char* cigar,
                     int mtid, int mpos, int isize, int mapq = 60) {
    // The new record is handed to newEntry and not freed here.
    return f.newEntry(makeRecord(name, flag, tid, pos, mapq, cigar, mtid, mpos, isize, std::string(50, 'A')), false);
  }
  const bam1_t* find(const std::string& name, int flagBit) {
    // Mates share a name, so a flag bit, 0x40 for the first and 0x80 for the second of a pair,
    // tells them apart.
    for (bam1_t* b : w.got)
      if (name == bam1_qname(b) && (b->core.flag & flagBit)) return b;
    return nullptr;
  }
  AlgoContext ctx;
  CaptureWriter w;
};

TEST_F(MateFixerTest, PairsGetMateFieldsAndTags) {
  RealignMateFixer f(&ctx, &w, 3000, 200, 150000);
  f.reset(0);
  // Both mapped, FR, 5' ends equal: +1 and -1.
  f.addRead(entry(f, "eq", 0x1 | 0x20 | 0x40, 0, 1000, "50M", 0, 2000, 0), true);
  // The reverse read covers 951 to 1000, so its 5' end is 1000, the start of the forward read. The
  // fragment is one base long, hence +1 and -1. The mate positions given here, 2000 and 1, are
  // wrong and must be replaced.
  f.addRead(entry(f, "eq", 0x1 | 0x10 | 0x80, 0, 951, "50M", 0, 1, 0, 40), true);
  // Mapped read, unmapped mate queued first: the mate is pulled to it.
  f.addRead(entry(f, "um", 0x1 | 0x4 | 0x80, 0, 1200, "", 0, 1200, 0, 0), true);
  f.addRead(entry(f, "um", 0x1 | 0x8 | 0x40, 0, 1300, "50M", 0, 1200, 0, 50), true);
  // Different contigs: never paired.
  f.addRead(entry(f, "dc", 0x1 | 0x40, 0, 1400, "50M", 1, 777, 0), true);
  f.addRead(entry(f, "dc", 0x1 | 0x80, 0, 1500, "50M", 1, 888, 0), true);
  // Beyond the insert-size bound: never paired.
  f.addRead(entry(f, "far", 0x1 | 0x20 | 0x40, 0, 1600, "50M", 0, 9000, 7450), true);
  f.flushAtShardEnd();
  ASSERT_EQ(w.got.size(), 7u);
  const bam1_t* a = find("eq", 0x40);
  const bam1_t* b = find("eq", 0x80);
  EXPECT_EQ(a->core.mpos, 951);
  EXPECT_EQ(b->core.mpos, 1000);
  EXPECT_EQ(a->core.isize, 1);
  EXPECT_EQ(b->core.isize, -1);
  EXPECT_STREQ(bam1_aux_string(bam1_aux_find(a, "MC")), "50M");
  // MQ carries the mapping quality of the mate: 40 goes to the first read and 60 to the second.
  EXPECT_EQ(bam1_aux_int(bam1_aux_find(a, "MQ")), 40);
  EXPECT_EQ(bam1_aux_int(bam1_aux_find(b, "MQ")), 60);
  const bam1_t* un = find("um", 0x80);
  const bam1_t* mp = find("um", 0x40);
  EXPECT_EQ(un->core.pos, 1300);
  EXPECT_EQ(un->core.mpos, 1300);
  EXPECT_STREQ(bam1_aux_string(bam1_aux_find(un, "MC")), "50M");
  EXPECT_EQ(bam1_aux_int(bam1_aux_find(un, "MQ")), 50);
  EXPECT_EQ(mp->core.mpos, 1300);
  // The mate is unmapped and has no mapping quality to report, so the mapped read gets no MQ,
  // while the unmapped one gets MC and MQ from its partner.
  EXPECT_EQ(bam1_aux_find(mp, "MQ"), nullptr);
  EXPECT_EQ(un->core.isize, 0);
  EXPECT_EQ(mp->core.isize, 0);
  EXPECT_EQ(find("dc", 0x40)->core.mpos, 777);
  EXPECT_EQ(find("dc", 0x80)->core.mpos, 888);
  EXPECT_EQ(bam1_aux_find(find("dc", 0x40), "MC"), nullptr);
  EXPECT_EQ(find("far", 0x40)->core.mpos, 9000);
  // Coordinate order.
  for (size_t i = 1; i < w.got.size(); ++i) EXPECT_LE(w.got[i - 1]->core.pos, w.got[i]->core.pos);
}

TEST_F(MateFixerTest, ShardBoundsDiscardsAndMateFixingOff) {
  ctx.shard.start = 1000;
  ctx.shard.end = 2000;
  {
    RealignMateFixer f(&ctx, &w, 3000, 200, 150000);
    f.reset(500);
    f.addRead(entry(f, "below", 0, 0, 400, "50M", -1, -1, 0), true);  // below lastMateFixLoc: discarded
    f.addRead(entry(f, "left", 0, 0, 900, "50M", -1, -1, 0), true);   // outside the shard: not written
    f.addRead(entry(f, "in", 0, 0, 1500, "50M", -1, -1, 0), true);
    // The shard is half open: a read starting at 2000 belongs to the next one. Of the four reads
    // just the one at 1500 is written.
    f.addRead(entry(f, "right", 0, 0, 2000, "50M", -1, -1, 0), true);
    f.flushAtShardEnd();
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_STREQ(bam1_qname(w.got[0]), "in");
  }
  // Mate fixing off: no pairing, but a read added out of order (moved
  // left by realignment) still leaves in coordinate order.
  for (bam1_t* b : w.got) bam1_free(b);
  // The clones were freed in the loop above, so the list must be emptied too, or the writer's
  // destructor would free them again.
  w.got.clear();
  RealignMateFixer f(&ctx, &w, 0, 200, 150000);
  f.reset(0);
  f.addRead(entry(f, "p", 0x1 | 0x20 | 0x40, 0, 1100, "50M", 0, 1300, 5), true);
  f.addRead(entry(f, "q", 0, 0, 1150, "50M", -1, -1, 0), true);
  f.addRead(entry(f, "moved", 0, 0, 1050, "50M", -1, -1, 0), false);
  f.addRead(entry(f, "p", 0x1 | 0x10 | 0x80, 0, 1300, "50M", 0, 1100, -5), true);
  f.flushAtShardEnd();
  ASSERT_EQ(w.got.size(), 4u);
  EXPECT_STREQ(bam1_qname(w.got[0]), "moved");
  // With 0 as the insert-size bound the pair keeps the isize it came with, although 5 and -5 do
  // not fit its positions.
  EXPECT_EQ(find("p", 0x40)->core.isize, 5);
  EXPECT_EQ(find("p", 0x80)->core.isize, -5);
  EXPECT_EQ(bam1_aux_find(find("p", 0x40), "MC"), nullptr);
}

TEST_F(MateFixerTest, SecondaryRecordsAreNeverPaired) {
  RealignMateFixer f(&ctx, &w, 3000, 200, 150000);
  f.reset(0);
  // The secondary record has the same name and the same 0x40 bit as the primary at 200. If it were
  // queued as a candidate, the read at 500 could be paired with it and the true mate would get no
  // MC.
  f.addRead(entry(f, "s", 0x1 | 0x40 | 0x100, 0, 100, "50M", 0, 500, 450), true);
  f.addRead(entry(f, "s", 0x1 | 0x40, 0, 200, "50M", 0, 500, 350), true);
  f.addRead(entry(f, "s", 0x1 | 0x80 | 0x10, 0, 500, "50M", 0, 200, -350), true);
  f.flushAtShardEnd();
  ASSERT_EQ(w.got.size(), 3u);
  EXPECT_EQ(bam1_aux_find(w.got[0], "MC"), nullptr);  // the secondary
  EXPECT_NE(bam1_aux_find(w.got[1], "MC"), nullptr);
}

}  // namespace
