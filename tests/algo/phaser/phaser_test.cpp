// Units of the phasing frame: events and genotypes, the read-variant
// window, a read's bases at region loci, phase blocks and region lists, the
// region cut of the engine queue, the engine's shard result, the merge
// thread's writers and joins (through merge and done on hand-made shard
// results), and the read phaser against a phased fixture.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/PhasedReadFilter.h"
#include "algo/phaser/ReadPhaser.h"
#include "algo/phaser/VariantPhaser.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/fahandle.h"
#include "support/sam_text_header.h"
#include "support/test_read.h"
#include "support/test_util.h"

using testutil::TempDir;
using Block = VariantPhaser::PhaseBlock;
using Region = VariantPhaser::PhaseRegion;

namespace {

const char* kChr1 = "chr1";
const char* kChr2 = "chr2";

const char kHead[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##contig=<ID=chr2,length=100000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";

// A bgzipped, indexed VCF of the header and the given data lines.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string plain = dir.file(name);
  testutil::write_file(plain, std::string(kHead) + body);
  EXPECT_EQ(testutil::run("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'"), 0);
  return plain + ".gz";
}

// Data lines of a bgzipped VCF, read back by bgzip.
std::vector<std::string> dataLines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = testutil::run_output("bgzip -dc '" + path + "' | grep -v '^#'");
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// Columns 9 and 10 (FORMAT and the sample) of a data line, joined by a blank.
std::string sampleOf(const std::string& line) {
  size_t p = 0;
  for (int i = 0; i < 8; ++i) p = line.find('\t', p) + 1;
  std::string s = line.substr(p);
  s[s.find('\t')] = ' ';
  return s;
}

Block makeBlock(const char* chr, Locus s, Locus e, Locus rs, Locus re, Locus ext_s, Locus ext_e) {
  Block b;
  b.chr = chr;
  b.s = s;
  b.e = e;
  b.rs = rs;
  b.re = re;
  b.ext_s = ext_s;
  b.ext_e = ext_e;
  b.haps.resize(2);
  b.indel_haps.resize(2);
  return b;
}

void addVariant(Block& b, Locus pos, char ref, char alt, int h0, int h1, uint8_t tag = 0) {
  PHASER::SNPEvent v;
  v.chr = b.chr;
  v.pos = pos;
  v.ref = ref;
  v.source = PHASER::SNPEvent::SOURCE_VCF;
  v.alts = {alt};
  b.variants.push_back(v);
  b.variant_tags.push_back(tag);
  b.haps[0].push_back(h0);
  b.haps[1].push_back(h1);
}

void addIndel(Block& b, Locus pos, const std::string& ref, const std::string& alt, int h0, int h1, uint8_t tag) {
  PHASER::INDELEvent v;
  v.chr = b.chr;
  v.pos = pos;
  v.ref = ref;
  v.alts = {alt};
  b.indels.push_back(v);
  b.indel_tags.push_back(tag);
  b.indel_haps[0].push_back(h0);
  b.indel_haps[1].push_back(h1);
}

void addRead(Block& b, const std::string& name, Locus start, Locus end, double s0, double s1) {
  b.read_scores[name] = VariantPhaser::ReadScore{start, end, {s0, s1}};
}

// A VariantPhaser made in help mode (no checks, no files) whose writers,
// cache and BED file the test sets up by hand; merge and done then run on
// hand-made shard results.
struct Rig {
  AlgoContext ctx;
  std::unique_ptr<VariantPhaser> vp;
  std::string out, ext, bed;
  explicit Rig(const TempDir& dir, const std::string& vcf, bool withExt = true, bool withBed = true,
               bool bedTag = false) {
    ctx.mode = Help;
    char a0[] = "VariantPhaser";
    char* argv[] = {a0, nullptr};
    vp = std::make_unique<VariantPhaser>(ctx, 1, argv);
    vp->vcfcache = std::make_unique<VCFCache>(vcf.c_str(), GenomeIndex::Param{});
    VCFHeader h;
    vp->vcfcache->readHeader(h);
    h.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");
    std::vector<Contig> contigs{{kChr1, 0, 100000}, {kChr2, 0, 100000}};
    out = dir.file("out.vcf.gz");
    vp->writer = std::make_unique<VCFWriter>("VariantPhaser");
    vp->writer->open(out.c_str());
    vp->writer->index->setContigs(contigs);
    vp->writer->writeHeader(h);
    if (withExt) {
      ext = dir.file("ext.vcf.gz");
      VCFHeader eh;
      eh.addSample("s1");
      eh.addFormat("GT", "1", "String", "\"Genotype\"");
      eh.setContigs(contigs, nullptr);
      vp->extWriter = std::make_unique<VCFWriter>("VariantPhaser");
      vp->extWriter->open(ext.c_str());
      vp->extWriter->index->setContigs(contigs);
      vp->extWriter->writeHeader(eh);
    }
    if (withBed) {
      bed = dir.file("p.bed");
      vp->param.out_bed = bed;
      vp->param.output_bed_tag = bedTag;
      vp->bedOut = std::make_unique<OutputFile>(bed);
      vp->bedFile = fopen(vp->bedOut->path().c_str(), "w");
    }
  }
  static Shard shard(const char* chr, Locus s, Locus e) {
    Shard sh;
    sh.contig = chr;
    sh.start = s;
    sh.end = e;
    return sh;
  }
};

// An engine of a help-mode VariantPhaser over one shard.
struct EngineRig {
  AlgoContext ctx;
  std::unique_ptr<VariantPhaser> vp;
  std::unique_ptr<VariantPhaser::Engine> engine;
  EngineRig(Locus start, Locus end) {
    ctx.mode = Help;
    char a0[] = "VariantPhaser";
    char* argv[] = {a0, nullptr};
    vp = std::make_unique<VariantPhaser>(ctx, 1, argv);
    ctx.shard = Rig::shard(kChr1, start, end);
    engine = std::make_unique<VariantPhaser::Engine>(ctx, vp.get());
    engine->init();
  }
  void pend(Locus pos, int link, Locus span_start = 0, Locus span_end = 0) {
    PendingVariant p;
    p.event.chr = kChr1;
    p.event.pos = pos;
    p.span_start = span_start ? span_start : pos;
    p.span_end = span_end ? span_end : pos + 1;
    p.link = link;
    engine->pendingVariants.push_back(p);
  }
  // The tracker holds loci [start, end).
  void hold(Locus start, Locus end) {
    engine->readVariantTracker.start = start;
    engine->readVariantTracker.depth.assign(end - start, 1);
  }
};

}  // namespace

// ---------------------------------------------------------------- events

TEST(PhaserEvents, RecordsBecomeSnpOrIndelEvents) {
  TempDir dir;
  const std::string vcf = writeVcf(dir, "e.vcf",
                                   "chr1\t10\t.\tA\tC,T\t.\t.\t.\tGT\t1/2\n"
                                   "chr1\t20\t.\tA\tC,TG\t.\t.\t.\tGT\t0/1\n"
                                   "chr1\t30\t.\tA\t<DEL>\t.\t.\t.\tGT\t0/1\n"
                                   "chr1\t40\t.\tA\t.\t.\t.\t.\tGT\t0/0\n"
                                   "chr1\t50\t.\tAC\tGT\t.\t.\t.\tGT\t0/1\n");
  VCFCache cache(vcf.c_str(), GenomeIndex::Param{});
  cache.setContig("chr1");
  cache.advance(0, 1000);
  std::vector<const VCFCache::Event*> rec;
  cache.fetch(0, 1000, rec);
  ASSERT_EQ(rec.size(), 5u);
  struct Want {
    bool snp;
    std::vector<char> snpAlts;
    bool indel;
    std::vector<std::string> indelAlts;
  } want[] = {
      {true, {'C', 'T'}, false, {"C", "T"}},
      {false, {}, true, {"C", "TG"}},
      {false, {}, true, {"<DEL>"}},
      {true, {}, false, {}},
      {false, {}, true, {"GT"}},
  };
  for (size_t i = 0; i < rec.size(); ++i) {
    SCOPED_TRACE(i);
    PHASER::SNPEvent s;
    PHASER::INDELEvent d;
    EXPECT_EQ(s.assignFromVcf(rec[i]), want[i].snp);
    if (want[i].snp) {
      EXPECT_EQ(s.alts, want[i].snpAlts);
      EXPECT_EQ(s.ref, 'A');
      EXPECT_EQ(s.pos, static_cast<Locus>(10 * i + 9));
    }
    EXPECT_EQ(d.assignFromVcf(rec[i]), want[i].indel);
    EXPECT_EQ(d.alts, want[i].indelAlts);
  }
  PHASER::INDELEvent d;
  d.assignFromVcf(rec[1]);
  EXPECT_EQ(d.describe(), "chr1:19:A/C/TG");
}

TEST(PhaserEvents, HeterozygousGenotypes) {
  TempDir dir;
  const char* gts[] = {"0/1", "1/2", "1/1", "0|1", ".", "./.", "./1", "0/0", "1/0"};
  const bool het[] = {true, true, false, false, false, false, false, false, true};
  std::string body;
  for (size_t i = 0; i < 9; ++i) body += "chr1\t" + std::to_string(10 * (i + 1)) + "\t.\tA\tC,G\t.\t.\t.\tGT\t" + gts[i] + "\n";
  body += "chr1\t100\t.\tA\tC\t.\t.\t.\tDP\t5\n";
  const std::string vcf = writeVcf(dir, "g.vcf", body);
  VCFCache cache(vcf.c_str(), GenomeIndex::Param{});
  cache.setContig("chr1");
  cache.advance(0, 1000);
  std::vector<const VCFCache::Event*> rec;
  cache.fetch(0, 1000, rec);
  ASSERT_EQ(rec.size(), 10u);
  for (size_t i = 0; i < rec.size(); ++i) {
    PHASER::SNPEvent s;
    ASSERT_TRUE(s.assignFromVcf(rec[i]));
    EXPECT_EQ(PHASER::isHetGenotype(s, rec[i]), i < 9 && het[i]) << (i < 9 ? gts[i] : "no GT");
  }
  bool missing = false;
  EXPECT_EQ(PHASER::splitGenotype("./1", 3, "/", &missing), (std::vector<int>{-1, 1}));
  EXPECT_TRUE(missing);
  EXPECT_EQ(PHASER::splitGenotype("1|0", 3, "|/"), (std::vector<int>{1, 0}));
}

TEST(PhaserEvents, TablesAndTrackerWindow) {
  EXPECT_EQ(PHASER::baseIndex['A'], 0);
  EXPECT_EQ(PHASER::baseIndex['T'], 3);
  EXPECT_EQ(PHASER::baseIndex['a'], 4);
  EXPECT_EQ(PHASER::baseIndex['N'], 4);
  EXPECT_DOUBLE_EQ(PHASER::qualInvError[30], 1000.0);
  EXPECT_DOUBLE_EQ(PHASER::qualInvError[60], 10000.0);
  EXPECT_DOUBLE_EQ(PHASER::qualInvError[255], 0.0);

  PHASER::ReadVariantTracker t;
  t.start = 100;
  std::vector<int> v{1, 2, 3, 4, 5};
  t.setCounts(100, 105, 6, v.data());
  t.setCounts(102, 105, 0, v.data());
  ASSERT_EQ(t.getEnd(), 105u);
  EXPECT_EQ(t.counts[0][2], 1);
  PHASER::SNPEvent s;
  s.pos = 101;
  t.snps.push_back(s);
  s.pos = 103;
  t.snps.push_back(s);
  t.reads.push_back(new PHASER::ReadSpan{90, 102, 12});
  t.reads.push_back(new PHASER::ReadSpan{95, 200, 105});
  // To or before the start: nothing.
  t.advance(100);
  t.advance(50);
  EXPECT_EQ(t.getStart(), 100u);
  EXPECT_EQ(t.depth.size(), 5u);
  t.advance(102);
  EXPECT_EQ(t.getStart(), 102u);
  EXPECT_EQ(t.depth.front(), 3);
  EXPECT_EQ(t.counts[0].front(), 1);
  ASSERT_EQ(t.snps.size(), 1u);
  EXPECT_EQ(t.snps.front().pos, 103u);
  ASSERT_EQ(t.reads.size(), 1u);
  EXPECT_EQ(t.reads.front()->start, 95u);
  // Past its depth: cleared.
  t.advance(500);
  EXPECT_EQ(t.getStart(), 500u);
  EXPECT_TRUE(t.depth.empty() && t.snps.empty() && t.reads.empty() && t.counts[0].empty());
}

TEST(PhaserEvents, ReadBasesAtRegionLoci) {
  // 10M2D5M starting at 100: reference 100-109 aligned, 110-111 deleted,
  // 112-116 aligned.
  testutil::TestRead r(100, "10M2D5M", "ACGTACGTACGTACG", 30, nullptr);
  std::vector<Locus> loci{50, 101, 110, 111, 112, 116, 117, 300};
  PHASER::ReadEvtThread t;
  PHASER::fillReadEvtThread(&r.read, loci, t);
  EXPECT_EQ(t.iEvt_s, 1);
  EXPECT_EQ(t.iEvt_e, 6);
  using BQ = std::pair<char, uint8_t>;
  EXPECT_EQ(t.basequals, (std::vector<BQ>{{'C', 30}, {'N', 10}, {'N', 10}, {'G', 30}, {'G', 30}}));
  // A read ending in a deletion still gives one pair per covered locus.
  testutil::TestRead d(100, "5M3D", "ACGTA", 30, nullptr);
  std::vector<Locus> l2{104, 105, 107, 108};
  PHASER::fillReadEvtThread(&d.read, l2, t);
  EXPECT_EQ(t.iEvt_e - t.iEvt_s, 3);
  EXPECT_EQ(t.basequals, (std::vector<BQ>{{'A', 30}, {'N', 10}, {'N', 10}}));
  // No locus covered.
  std::vector<Locus> l3{10, 500};
  PHASER::fillReadEvtThread(&r.read, l3, t);
  EXPECT_EQ(t.iEvt_s, t.iEvt_e);
  EXPECT_TRUE(t.basequals.empty());
}

// ---------------------------------------------------------------- regions and blocks

TEST(PhaseRegions, CoalescingAppend) {
  VariantPhaser::RegionList d;
  VariantPhaser::appendPhaseRegion(d, {kChr1, 10, 20, 1});
  VariantPhaser::appendPhaseRegion(d, {kChr1, 20, 30, 1});  // adjacent, equal flags: one region
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].end, 30u);
  VariantPhaser::appendPhaseRegion(d, {kChr1, 12, 25, 2});  // covered: dropped
  ASSERT_EQ(d.size(), 1u);
  VariantPhaser::appendPhaseRegion(d, {kChr1, 25, 40, 2});  // partly covered: starts at 30
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].start, 30u);
  VariantPhaser::appendPhaseRegion(d, {kChr2, 0, 5, 2});
  EXPECT_EQ(d.size(), 3u);
}

TEST(PhaseRegions, Union) {
  struct Case {
    VariantPhaser::RegionList r0, r1;
    std::vector<std::array<uint32_t, 3>> want;  // start, end, flags on chr1
  } cases[] = {
      {{{kChr1, 10, 20, 1}}, {{kChr1, 15, 25, 3}}, {{10, 20, 1}, {20, 25, 3}}},
      {{{kChr1, 10, 20, 2}}, {{kChr1, 10, 20, 4}}, {{10, 20, 6}}},
      {{{kChr1, 10, 20, 1}}, {{kChr1, 10, 20, 6}}, {{10, 20, 1}}},
      {{{kChr1, 0, 5, 2}, {kChr1, 10, 20, 2}}, {{kChr1, 30, 40, 1}}, {{0, 5, 2}, {10, 20, 2}, {30, 40, 1}}},
      {{{kChr1, 10, 30, 2}}, {{kChr1, 5, 15, 2}, {kChr1, 20, 25, 8}}, {{5, 20, 2}, {20, 25, 10}, {25, 30, 2}}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    VariantPhaser::combinePhasedRegions(cases[i].r0, cases[i].r1);
    std::vector<std::array<uint32_t, 3>> got;
    for (const Region& r : cases[i].r0) got.push_back({r.start, r.end, r.flags});
    EXPECT_EQ(got, cases[i].want);
  }
  // Other contigs are concatenated.
  VariantPhaser::RegionList a{{kChr1, 10, 20, 1}}, b{{kChr2, 5, 8, 1}};
  VariantPhaser::combinePhasedRegions(a, b);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_STREQ(a[1].contig, kChr2);
}

TEST(PhaseRegions, CutBetweenBlocksThatStayApart) {
  Block pb0 = makeBlock(kChr1, 100, 200, 50, 260, 100, 200);
  Block pb1 = makeBlock(kChr1, 300, 400, 220, 450, 300, 400);
  VariantPhaser::RegionList r0{{kChr1, 100, 180, 1}, {kChr1, 180, 240, 2}, {kChr1, 230, 250, 1}};
  VariantPhaser::RegionList r1{{kChr1, 210, 250, 1}, {kChr1, 250, 300, 1}};
  VariantPhaser::cutPhasedRegions(pb0, pb1, r0, r1);
  ASSERT_EQ(r0.size(), 2u);
  EXPECT_EQ(r0.back().end, 220u);
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1.front().start, 260u);
}

TEST(PhaseBlocks, TrimAndExtendedSpans) {
  Block pb0 = makeBlock(kChr1, 100, 301, 50, 400, 50, 500);
  addVariant(pb0, 100, 'A', 'C', 0, 1);
  addVariant(pb0, 300, 'A', 'C', 1, 0);
  addVariant(pb0, 450, 'A', 'C', 1, 0);
  addIndel(pb0, 460, "AC", "A", 0, 1, 0);
  Block pb1 = makeBlock(kChr1, 400, 601, 350, 700, 200, 700);
  addVariant(pb1, 250, 'A', 'C', 0, 1);
  addVariant(pb1, 400, 'A', 'C', 0, 1);
  addVariant(pb1, 600, 'A', 'C', 1, 0);
  pb0.check();
  pb1.check();
  VariantPhaser::fixPhaseBlockExt(pb0, pb1);
  EXPECT_EQ(pb0.ext_e, 400u);
  EXPECT_EQ(pb1.ext_s, 400u);
  ASSERT_EQ(pb0.variants.size(), 2u);
  EXPECT_EQ(pb0.haps[1], (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(pb0.indels.empty() && pb0.indel_haps[0].empty());
  ASSERT_EQ(pb1.variants.size(), 2u);
  EXPECT_EQ(pb1.variants.front().pos, 400u);
  EXPECT_EQ(pb1.variant_tags.size(), 2u);
  // Other contigs: untouched.
  Block pb2 = makeBlock(kChr2, 0, 10, 0, 10, 0, 10);
  VariantPhaser::fixPhaseBlockExt(pb1, pb2);
  EXPECT_EQ(pb1.ext_e, 700u);
}

TEST(PhaseBlocks, JoinByTheReadsTheyShare) {
  AlgoContext ctx;
  ctx.mode = Help;
  char a0[] = "VariantPhaser";
  char* argv[] = {a0, nullptr};
  VariantPhaser vp(ctx, 1, argv);
  auto pair = [](double conf0, double conf1) {
    Block pb0 = makeBlock(kChr1, 100, 201, 50, 400, 100, 300);
    addVariant(pb0, 100, 'A', 'C', 0, 1);
    addVariant(pb0, 200, 'G', 'T', 1, 0);
    Block pb1 = makeBlock(kChr1, 300, 501, 250, 700, 300, 600);
    addVariant(pb1, 300, 'A', 'C', 1, 0);
    addVariant(pb1, 500, 'G', 'T', 0, 1);
    addIndel(pb1, 400, "AC", "A", 1, 0, 0);
    // r1 supports haplotype 0 of pb0 and, by conf0/conf1, a side of pb1.
    addRead(pb0, "r1", 150, 350, 0, -5);
    addRead(pb1, "r1", 150, 350, conf0, conf1);
    addRead(pb0, "r2", 180, 360, 0, -5);
    addRead(pb1, "r2", 180, 360, conf0, conf1);
    addRead(pb1, "r3", 480, 650, 0, -1);  // reaches past the joined end
    addRead(pb0, "only0", 60, 300, 0, -1);
    return std::make_pair(pb0, pb1);
  };
  {
    // Same orientation: joined, no flip; only the read past the end stays.
    auto [pb0, pb1] = pair(0, -5);
    ASSERT_TRUE(vp.mergePhaseBlocks(pb0, pb1, true, false));
    EXPECT_EQ(pb0.s, 100u);
    EXPECT_EQ(pb0.e, 501u);
    EXPECT_EQ(pb0.re, 700u);
    EXPECT_EQ(pb0.haps[0], (std::vector<int32_t>{0, 1, 1, 0}));
    EXPECT_EQ(pb0.indel_haps[0], (std::vector<int32_t>{1}));
    ASSERT_EQ(pb0.read_scores.size(), 1u);
    EXPECT_EQ(pb0.read_scores.count("r3"), 1u);
  }
  {
    // Exchanged orientation: joined with pb1's haplotypes flipped.
    auto [pb0, pb1] = pair(-5, 0);
    ASSERT_TRUE(vp.mergePhaseBlocks(pb0, pb1, true, false));
    EXPECT_EQ(pb0.haps[0], (std::vector<int32_t>{0, 1, 0, 1}));
    EXPECT_EQ(pb0.haps[1], (std::vector<int32_t>{1, 0, 1, 0}));
    EXPECT_EQ(pb0.indel_haps[0], (std::vector<int32_t>{0}));
    // r3 took pb1's scores flipped.
    EXPECT_EQ(pb0.read_scores["r3"].scores, (std::vector<double>{-1, 0}));
  }
  {
    // Weak evidence: 10 x |conf - sum| below call_conf keeps them apart.
    auto [pb0, pb1] = pair(0, -0.5);
    EXPECT_FALSE(vp.mergePhaseBlocks(pb0, pb1, true, false));
    EXPECT_EQ(pb0.variants.size(), 2u);
  }
  {
    // No read of pb0 reaches pb1.
    auto [pb0, pb1] = pair(0, -5);
    pb0.re = 300;
    EXPECT_FALSE(vp.mergePhaseBlocks(pb0, pb1, true, false));
  }
  {
    // Overlapping read spans without a shared read: conf = sum = 0, joined
    // only when call_conf is 0.
    auto [pb0, pb1] = pair(0, -5);
    pb0.read_scores.erase("r1");
    pb0.read_scores.erase("r2");
    EXPECT_FALSE(vp.mergePhaseBlocks(pb0, pb1, true, false));
    vp.param.call_conf = 0;
    EXPECT_TRUE(vp.mergePhaseBlocks(pb0, pb1, true, false));
    EXPECT_EQ(pb0.haps[0], (std::vector<int32_t>{0, 1, 1, 0}));
    vp.param.call_conf = 30;
  }
  {
    auto [pb0, pb1] = pair(0, -5);
    pb1.chr = kChr2;
    EXPECT_FALSE(vp.mergePhaseBlocks(pb0, pb1, true, false));
  }
}

// ---------------------------------------------------------------- engine

TEST(PhaserEngine, RegionCut) {
  const int32_t big = 100000000;
  {
    // A natural cut before a link below min_region_link.
    EngineRig e(0, 100000);
    e.pend(100, 0);
    e.pend(200, 3);
    e.pend(300, 0);
    e.pend(400, 2);
    e.hold(0, 1000);
    std::vector<PHASER::SNPEvent> v;
    Locus s, t;
    ASSERT_TRUE(e.engine->nextRegion(big, 50000000, 1, false, v, s, t));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].pos, 200u);
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(t, 201u);
    // The rest ran out of the queue: a region only when the reads reach its
    // end, or at the end of the shard.
    e.hold(0, 350);
    EXPECT_FALSE(e.engine->nextRegion(big, 50000000, 1, false, v, s, t));
    EXPECT_EQ(e.engine->pendingVariants.size(), 2u);
    ASSERT_TRUE(e.engine->nextRegion(big, 50000000, 1, true, v, s, t));
    EXPECT_EQ(v.size(), 2u);
    EXPECT_FALSE(e.engine->nextRegion(big, 50000000, 1, true, v, s, t));
  }
  struct Case {
    std::vector<std::pair<Locus, int>> pending;
    int32_t maxSize, maxVars;
    size_t want;
  } cases[] = {
      // max_region_vars reached: cut at the weakest link.
      {{{10, 0}, {20, 5}, {30, 2}, {40, 7}, {50, 9}}, big, 4, 2},
      // Ties: the earlier link.
      {{{10, 0}, {20, 2}, {30, 5}, {40, 2}, {50, 9}}, big, 4, 1},
      // max_region_size reached.
      {{{0, 0}, {100, 4}, {300, 3}, {400, 8}}, 250, 50000000, 2},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EngineRig e(0, 100000);
    for (auto [pos, link] : cases[i].pending) e.pend(pos, link);
    std::vector<PHASER::SNPEvent> v;
    Locus s, t;
    ASSERT_TRUE(e.engine->nextRegion(cases[i].maxSize, cases[i].maxVars, 1, false, v, s, t));
    EXPECT_EQ(v.size(), cases[i].want);
  }
}

TEST(PhaserEngine, StepsMoveTheRegionStart) {
  EngineRig e(50000, 80000);
  // The shard is widened by the margin on the left.
  EXPECT_EQ(e.engine->regionStart, 40000u);
  EXPECT_EQ(e.engine->readVariantTracker.getStart(), 40000u);
  // A pending variant waiting for reads keeps its span start.
  e.hold(40000, 42000);
  e.pend(41000, 0, 39000 + 2000, 70000);
  e.engine->exec(60000, 61000);
  EXPECT_EQ(e.engine->pendingVariants.size(), 1u);
  EXPECT_EQ(e.engine->regionStart, 41000u);
  // Without pending variants: the first read span still covering the lagged
  // step end, else that end.
  e.engine->pendingVariants.clear();
  e.hold(41000, 52000);
  e.engine->readVariantTracker.reads.push_back(new PHASER::ReadSpan{41500, 50000, 150});
  e.engine->readVariantTracker.reads.push_back(new PHASER::ReadSpan{50500, 53000, 150});
  e.engine->exec(61000, 62000);
  EXPECT_EQ(e.engine->regionStart, 50500u);
  EXPECT_EQ(e.engine->readVariantTracker.reads.size(), 1u);
  e.engine->exec(62000, 63000);
  EXPECT_EQ(e.engine->regionStart, 53000u);
  EXPECT_TRUE(e.engine->readVariantTracker.reads.empty());
}

// A 2 kb reference (chr1), reads and records laid by hand on it, and an
// engine of a help-mode VariantPhaser over the shard [0, 1000) with the
// reads in its cache.
struct StepRig {
  TempDir dir;
  const std::string ref;
  std::string sam;
  Locus shardEnd = 1000;
  explicit StepRig(size_t n = 2000)
      : ref(testutil::repeatFreeBases(n, 86)),
        sam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(n) + "\n@RG\tID:g\tSM:s1\n") {}
  std::string body;
  int serial = 0;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<BAMHandle> input;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
  std::unique_ptr<VariantPhaser> vp;
  std::unique_ptr<VariantPhaser::Engine> engine;

  char alt(Locus p) const { return "ACGT"[(std::string("ACGT").find(ref[p]) + 1) % 4]; }
  // n reads of len bases from start (in start order), the first nAlt of
  // them with the alternative base at every position of ps.
  void reads(Locus start, int len, int n, int nAlt, const std::vector<Locus>& ps) {
    for (int k = 0; k < n; ++k) {
      std::string b = ref.substr(start, static_cast<size_t>(len));
      if (k < nAlt)
        for (Locus p : ps) b[p - start] = alt(p);
      sam += "q" + std::to_string(serial++) + "\t0\tchr1\t" + std::to_string(start + 1) + "\t60\t" +
             std::to_string(len) + "M\t*\t0\t0\t" + b + "\t" + std::string(static_cast<size_t>(len), 'I') +
             "\tRG:Z:g\n";
    }
  }
  void rec(Locus p, const char* filter, const char* gt) {
    body += std::string("chr1\t") + std::to_string(p + 1) + "\t.\t" + ref[p] + "\t" + alt(p) + "\t50\t" + filter +
            "\t.\tGT\t" + gt + "\n";
  }
  // Writes the files and makes the engine (after init).
  void start(int maxDepth = 0) {
    testutil::write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
    testutil::write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir.path() +
                            "' && samtools faidx ref.fa && samtools view --no-PG -b -o in.bam in.sam && "
                            "samtools index in.bam"),
              0);
    const std::string vcf = writeVcf(dir, "calls.vcf", body);
    fa = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    input.reset(openReadFile(dir.file("in.bam").c_str(), nullptr, true));
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
    cache->setContig(kChr1);
    cache->advance(0, static_cast<Locus>(ref.size()));
    ctx.mode = Help;
    char a0[] = "VariantPhaser";
    char* argv[] = {a0, nullptr};
    vp = std::make_unique<VariantPhaser>(ctx, 1, argv);
    vp->param.max_depth = maxDepth;
    vp->vcfcache = std::make_unique<VCFCache>(vcf.c_str(), GenomeIndex::Param{});
    ctx.shard = Rig::shard(kChr1, 0, shardEnd);
    ctx.reference = fa.get();
    ctx.reads = cache.get();
    engine = std::make_unique<VariantPhaser::Engine>(ctx, vp.get());
    engine->init();
  }
  ~StepRig() {
    engine.reset();
    cache.reset();
  }
};

// One step over hand-made reads and records: pileup candidates, input
// records by filter, genotype and shard, the depth cap, and the pending
// variants' spans and links (a read ending at a position still covers it).
TEST(PhaserEngine, StepGathersCandidatesAndRecords) {
  for (int maxDepth : {0, 50}) {
    SCOPED_TRACE(maxDepth);
    StepRig t;
    t.reads(250, 100, 12, 6, {300});
    t.reads(550, 100, 50, 25, {600});
    t.reads(600, 200, 1, 0, {});  // ends at 800
    t.reads(1450, 100, 12, 6, {1500});
    t.rec(300, "PASS", "0/1");
    t.rec(400, "LowQual", "0/1");
    t.rec(450, ".", "0/1");
    t.rec(500, "PASS", "0|1");
    t.rec(600, "PASS", "0/1");
    t.rec(800, "PASS", "0/1");
    t.rec(1500, "PASS", "0/1");  // outside the shard
    t.start(maxDepth);
    t.engine->execLoci(0, 2000);
    std::string pending;
    for (const PendingVariant& p : t.engine->pendingVariants)
      pending += std::to_string(p.event.pos) + ":" + std::to_string(p.span_start) + "-" + std::to_string(p.span_end) +
                 "/" + std::to_string(p.link) + " ";
    EXPECT_EQ(pending, "300:250-350/0 450:450-451/0 600:550-800/0 800:600-801/1 ");
    std::string snps;
    for (const PHASER::SNPEvent& e : t.engine->readVariantTracker.snps) {
      snps += std::to_string(e.pos) + ":" + std::to_string(e.source) + ":" + e.ref;
      snps += std::string(e.alts.begin(), e.alts.end()) + " ";
    }
    std::string want;
    for (auto [p, source] : std::vector<std::pair<Locus, int>>{{300, 3}, {450, 2}, {600, 3}, {800, 2}, {1500, 1}})
      if (!(maxDepth == 50 && p == 600))
        want += std::to_string(p) + ":" + std::to_string(source) + ":" + t.ref[p] + t.alt(p) + " ";
    EXPECT_EQ(snps, want);
    EXPECT_EQ(t.engine->readVariantTracker.reads.size(), 75u);
  }
}

// A region's block is clamped to its first and last variant: one whose
// phased events are all pileup candidates past its only record (which the
// reads do not carry) ends empty and is removed with its region list; with
// the record at the first candidate the block keeps that one position.
TEST(PhaserEngine, BlockClampedToTheRegionVariants) {
  for (Locus record : {300u, 320u}) {
    SCOPED_TRACE(record);
    StepRig t;
    t.reads(250, 100, 12, 6, {320, 330});
    t.rec(record, "PASS", "0/1");
    t.start();
    t.engine->execLoci(0, 2000);
    ASSERT_EQ(t.engine->pendingVariants.size(), 1u);
    std::vector<PHASER::SNPEvent> vars{t.engine->pendingVariants.front().event};
    t.engine->execRegionByClustering(vars, 250, 350);
    ASSERT_EQ(t.engine->blocks.size(), t.engine->blockRegions.size());
    if (record == 300) {
      EXPECT_TRUE(t.engine->blocks.empty());
    } else {
      ASSERT_EQ(t.engine->blocks.size(), 1u);
      EXPECT_EQ(t.engine->blocks[0].s, 320u);
      EXPECT_EQ(t.engine->blocks[0].e, 321u);
      EXPECT_EQ(t.engine->blocks[0].variants.size(), 2u);
    }
  }
}

// Two groups of sites that no read links, with a site between them whose
// reads all show one allele (one haplotype there, the ranges break): each
// group is a block of its own with its own phase set, where chaining them
// guessed their relative phase.
TEST(PhaserEngine, UnlinkedRangesOfARegionAreBlocksOfTheirOwn) {
  StepRig t(6000);
  t.shardEnd = 6000;
  const std::vector<Locus> a{200, 400, 600}, b{4500, 4700, 4900};
  t.reads(100, 700, 10, 5, a);
  t.reads(2300, 200, 6, 6, {2400});
  t.reads(4400, 700, 10, 5, b);
  for (Locus p : a) t.rec(p, "PASS", "0/1");
  t.rec(2400, "PASS", "0/1");
  for (Locus p : b) t.rec(p, "PASS", "0/1");
  t.start();
  t.engine->execLoci(0, 6000);
  std::vector<PHASER::SNPEvent> vars;
  for (const auto& p : t.engine->pendingVariants) vars.push_back(p.event);
  ASSERT_EQ(vars.size(), 7u);
  t.engine->execRegionByClustering(vars, 0, 6000);
  const auto& blocks = t.engine->blocks;
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(t.engine->blockRegions.size(), 2u);
  const std::vector<Locus>* want[] = {&a, &b};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(blocks[k].s, want[k]->front());
    EXPECT_EQ(blocks[k].e, want[k]->back() + 1);
    size_t het = 0;
    for (size_t i = 0; i < blocks[k].variants.size(); ++i)
      if (blocks[k].haps[0][i] >= 0 && blocks[k].haps[0][i] != blocks[k].haps[1][i]) {
        EXPECT_NE(std::find(want[k]->begin(), want[k]->end(), blocks[k].variants[i].pos), want[k]->end());
        ++het;
      }
    EXPECT_EQ(het, 3u);
  }
  EXPECT_LE(blocks[0].ext_e, blocks[1].ext_s);
  EXPECT_LT(blocks[0].re, 4400u);
  EXPECT_GT(blocks[1].rs, 800u);
}

TEST(PhaserEngine, ShardResultBlocks) {
  struct Case {
    Locus shardStart;
    int blocks;
    bool head, tail;
    size_t middle;
  } cases[] = {
      {0, 1, false, true, 0}, {0, 2, false, true, 1}, {10000, 1, true, false, 0}, {10000, 3, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shardStart + c.blocks);
    EngineRig e(c.shardStart, c.shardStart + 10000);
    for (int i = 0; i < c.blocks; ++i) {
      const Locus s = c.shardStart + 1000 + 2000 * i;
      Block b = makeBlock(kChr1, s, s + 500, s - 100, s + 700, s - 50, s + 600);
      addVariant(b, s, 'A', 'C', 0, 1);
      addVariant(b, s + 499, 'A', 'C', 1, 0);
      addRead(b, "r" + std::to_string(i), s, s + 600, 0, -1);
      e.engine->blocks.push_back(std::move(b));
      e.engine->blockRegions.push_back({{kChr1, s + 1, s + 500, 1}});
    }
    // A block wholly outside the shard goes.
    Block out = makeBlock(kChr1, c.shardStart + 12000, c.shardStart + 12100, c.shardStart + 11900,
                          c.shardStart + 12200, c.shardStart + 12000, c.shardStart + 12100);
    addVariant(out, c.shardStart + 12000, 'A', 'C', 0, 1);
    e.engine->blocks.push_back(std::move(out));
    e.engine->blockRegions.push_back({});
    std::unique_ptr<Algo::Result> res(e.engine->done());
    auto* r = dynamic_cast<VariantPhaser::Result*>(res.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->headBlock != nullptr, c.head);
    EXPECT_EQ(r->tailBlock != nullptr, c.tail);
    ASSERT_EQ(r->blocks.size(), c.middle);
    for (const Block& b : r->blocks) EXPECT_TRUE(b.read_scores.empty());
    if (r->tailBlock) {
      EXPECT_EQ(r->tailBlock->read_scores.size(), 1u);
    }
    EXPECT_EQ(r->regions.size(), static_cast<size_t>(c.blocks));
  }
}

// ---------------------------------------------------------------- writers and merge

namespace {

const char kRecords[] =
    "chr1\t30\t.\tA\tC\t50\tPASS\t.\tGT:PS\t0|1:7\n"
    "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT:DP\t0/1:20\n"
    "chr1\t150\t.\tC\tT\t50\tq10\t.\tGT\t1/1\n"
    "chr1\t200\t.\tACG\tA\t50\tPASS\t.\tGT\t0/1\n"
    "chr1\t220\t.\tC\tCT\t50\tPASS\t.\tGT\t1/0\n"
    "chr1\t250\t.\tT\t<DEL>\t50\tPASS\tEND=260\tGT\t0/1\n"
    "chr1\t300\t.\tG\tA\t50\tPASS\t.\tGT:PS\t0|1:5\n"
    "chr1\t350\t.\tT\tC\t50\tPASS\t.\tGT\t./1\n"
    "chr1\t360\t.\tG\tT\t50\tPASS\t.\tDP\t5\n"
    "chr1\t370\t.\tA\tT\t50\tPASS\t.\tGT:DP:AD\t0/0\n"
    "chr1\t380\t.\tC\tA\t50\tPASS\t.\tGT\t0/1\n"
    "chr1\t500\t.\tA\tC\t50\tPASS\t.\tGT:PS\t1|0:9\n"
    "chr2\t100\t.\tA\tG,T\t50\tPASS\t.\tGT\t1/2\n";

// The block of kRecords: variants at 100, 300, 380 (equal haplotypes) and
// 390 (poor), indels at 200 (unresolved) and 220.
Block recordsBlock() {
  Block b = makeBlock(kChr1, 99, 390, 0, 450, 50, 400);
  addVariant(b, 99, 'A', 'G', 1, 0);
  addVariant(b, 299, 'G', 'A', 0, 1);
  addVariant(b, 379, 'C', 'A', 1, 1);
  addVariant(b, 389, 'T', 'G', 0, 1, 8);
  addIndel(b, 199, "ACG", "A", 0, 1, 8);
  addIndel(b, 219, "C", "CT", 1, 0, 0);
  return b;
}

}  // namespace

TEST(PhasedOutput, BlockRecordsUnphasedStretchesAndExtLines) {
  TempDir dir;
  const std::string vcf = writeVcf(dir, "in.vcf", kRecords);
  Rig rig(dir, vcf, true, true, true);
  auto* r = new VariantPhaser::Result;
  r->tailBlock = std::make_unique<Block>(recordsBlock());
  r->regions = {{kChr1, 100, 391, 1}, {kChr1, 391, 600, 2 | 8}};
  rig.vp->merge(Rig::shard(kChr1, 0, 1000), r);
  rig.vp->merge(Rig::shard(kChr2, 0, 1000), nullptr);
  rig.vp->done();
  const std::vector<std::string> want = {
      "GT 0/1",           "GT:DP:PS 1|0:20:100", "GT:PS 1|1:100", "GT 0/1",
      "GT:PS 1|0:100",    "GT 0/1",              "GT:PS 0|1:100", "GT ./1",
      "DP 5",             "GT:DP:AD:PS 0|0:.:.:100", "GT 0/1",    "GT 1/0",
      "GT 1/2",
  };
  std::vector<std::string> lines = dataLines(rig.out);
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(sampleOf(lines[i]), want[i]) << lines[i];
  // Columns 1-8 as in the input, in input order.
  EXPECT_EQ(testutil::run_output("bgzip -dc '" + rig.out + "' | grep -v '^#' | cut -f1-8"),
            testutil::run_output("bgzip -dc '" + vcf + "' | grep -v '^#' | cut -f1-8"));
  EXPECT_EQ(testutil::run_output("bgzip -dc '" + rig.ext + "' | grep -v '^#'"),
            "chr1\t100\t.\tA\tG\t.\t.\t.\tGT:PS\t1|0:100\n"
            "chr1\t300\t.\tG\tA\t.\t.\t.\tGT:PS\t0|1:100\n"
            "chr1\t380\t.\tC\tA\t.\t.\t.\tGT:PS\t1/1:100\n");
  EXPECT_EQ(testutil::read_file(rig.bed), "chr1\t100\t391\tPHASED\nchr1\t391\t600\tUNPHASED,LOWCOV,POOR\n");
  // Both outputs are indexed for region queries.
  ASSERT_TRUE(testutil::have_tool("tabix")) << "tabix";
  EXPECT_EQ(testutil::run_output("tabix '" + rig.out + "' chr1:290-360 | cut -f2 | tr '\\n' ' '"), "300 350 360 ");
  EXPECT_EQ(testutil::run_output("tabix '" + rig.ext + "' chr1:300-400 | cut -f2 | tr '\\n' ' '"), "300 380 ");
}

// An indel of which one haplotype's reads show an allele and the other's
// none takes the heterozygous call's other allele there; a homozygous call,
// or an allele not recognised, stays unphased.
TEST(PhasedOutput, OneSidedIndelsTakeTheCallsOtherAllele) {
  TempDir dir;
  const std::string vcf = writeVcf(dir, "in.vcf",
                                   "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n"
                                   "chr1\t200\t.\tACG\tA\t50\tPASS\t.\tGT\t0/1\n"
                                   "chr1\t220\t.\tC\tCT\t50\tPASS\t.\tGT\t1/0\n"
                                   "chr1\t240\t.\tC\tCA\t50\tPASS\t.\tGT\t1/1\n"
                                   "chr1\t260\t.\tT\tTA\t50\tPASS\t.\tGT\t0/1\n");
  Rig rig(dir, vcf, false, false, false);
  Block b = makeBlock(kChr1, 99, 300, 0, 450, 50, 400);
  addVariant(b, 99, 'A', 'G', 1, 0);
  const uint8_t one = Block::kIndelOneSided;
  addIndel(b, 199, "ACG", "A", -1, 1, 2 | one);
  addIndel(b, 219, "C", "CT", 0, -1, 2 | one);
  addIndel(b, 239, "C", "CA", 1, -1, 2 | one);
  addIndel(b, 259, "T", "TA", -1, 1, 2 | 8);
  auto* r = new VariantPhaser::Result;
  r->tailBlock = std::make_unique<Block>(b);
  r->regions = {{kChr1, 100, 301, 1}};
  rig.vp->merge(Rig::shard(kChr1, 0, 1000), r);
  rig.vp->done();
  const std::vector<std::string> want = {"GT:PS 1|0:100", "GT:PS 0|1:100", "GT:PS 0|1:100", "GT 1/1", "GT 0/1"};
  std::vector<std::string> lines = dataLines(rig.out);
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(sampleOf(lines[i]), want[i]) << lines[i];
}

TEST(PhasedOutput, SampleColumnsThatDoNotMatchTheirKeys) {
  TempDir dir;
  // Fewer values than keys is valid VCF; more is not.
  const std::string vcf = writeVcf(dir, "in.vcf",
                                   "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT:DP:PS\t0/1\n"
                                   "chr1\t200\t.\tA\tG\t50\tPASS\t.\tGT:DP\t0/1:4:9\n");
  Rig rig(dir, vcf, false, false);
  VCFCache& cache = *rig.vp->vcfcache;
  cache.setContig("chr1");
  cache.advance(0, 1000);
  std::vector<const VCFCache::Event*> rec;
  cache.fetch(0, 1000, rec);
  ASSERT_EQ(rec.size(), 2u);
  rig.vp->switchContig(kChr1);
  VariantPhaser::writeOutEventWithPhase(rig.vp->writer.get(), rec[0], "", {}, true);
  VariantPhaser::writeOutEventWithPhase(rig.vp->writer.get(), rec[0], "77", {1, 0}, true);
  try {
    VariantPhaser::writeOutEventWithPhase(rig.vp->writer.get(), rec[1], "", {}, true);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("chr1:200"), std::string::npos) << e.what();
  }
  rig.vp->done();
  std::vector<std::string> lines = dataLines(rig.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(sampleOf(lines[0]), "GT:DP 0/1");
  EXPECT_EQ(sampleOf(lines[1]), "GT:DP:PS 1|0:.:77");
}

TEST(PhasedOutput, BlockHeldAcrossTwoShardBorders) {
  TempDir dir;
  std::string body;
  for (Locus p : {5000, 15000, 25000, 35000, 45000, 55000, 65000})
    body += "chr1\t" + std::to_string(p + 1) + "\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n";
  const std::string vcf = writeVcf(dir, "in.vcf", body);
  Rig rig(dir, vcf, false, true);
  // Shard 1 [0, 20000): tail A at 15000. Shard 2 [20000, 40000): head B
  // (joins A, flipped) and no tail, so the join stays held. Shard 3
  // [40000, 60000): head C joins again; tail D at 55000 is apart.
  auto* r1 = new VariantPhaser::Result;
  r1->tailBlock = std::make_unique<Block>(makeBlock(kChr1, 15000, 15001, 14000, 26000, 10000, 20000));
  addVariant(*r1->tailBlock, 15000, 'A', 'C', 0, 1);
  addRead(*r1->tailBlock, "a", 14000, 26000, 0, -6);
  r1->regions = {{kChr1, 15001, 15002, 1}};
  rig.vp->merge(Rig::shard(kChr1, 0, 20000), r1);
  EXPECT_TRUE(rig.vp->currTailBlock != nullptr);
  auto* r2 = new VariantPhaser::Result;
  r2->headBlock = std::make_unique<Block>(makeBlock(kChr1, 25000, 35001, 14000, 46000, 20000, 40000));
  addVariant(*r2->headBlock, 25000, 'A', 'C', 0, 1);
  addVariant(*r2->headBlock, 35000, 'A', 'C', 1, 0);
  addRead(*r2->headBlock, "a", 14000, 26000, -6, 0);
  addRead(*r2->headBlock, "b", 34000, 46000, 0, -6);
  r2->regions = {{kChr1, 25001, 35002, 1}};
  rig.vp->merge(Rig::shard(kChr1, 20000, 40000), r2);
  ASSERT_TRUE(rig.vp->currTailBlock != nullptr);
  EXPECT_EQ(rig.vp->currTailBlock->variants.size(), 3u);
  auto* r3 = new VariantPhaser::Result;
  r3->headBlock = std::make_unique<Block>(makeBlock(kChr1, 45000, 45001, 34000, 46000, 40000, 50000));
  addVariant(*r3->headBlock, 45000, 'A', 'C', 1, 0);
  addRead(*r3->headBlock, "b", 34000, 46000, -6, 0);
  r3->tailBlock = std::make_unique<Block>(makeBlock(kChr1, 55000, 65001, 54000, 66000, 50000, 70000));
  addVariant(*r3->tailBlock, 55000, 'A', 'C', 1, 0);
  addVariant(*r3->tailBlock, 65000, 'A', 'C', 0, 1);
  r3->regions = {{kChr1, 45001, 45002, 1}, {kChr1, 55001, 65002, 1}};
  rig.vp->merge(Rig::shard(kChr1, 40000, 60000), r3);
  rig.vp->merge(Rig::shard(kChr1, 60000, 80000), new VariantPhaser::Result);
  // Held back: what ends within the margin before the last shard's end.
  rig.vp->done();
  std::vector<std::string> got;
  for (const std::string& l : dataLines(rig.out)) got.push_back(sampleOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{"GT 0/1", "GT:PS 0|1:15001", "GT:PS 1|0:15001", "GT:PS 0|1:15001",
                                           "GT:PS 1|0:15001", "GT:PS 1|0:55001", "GT:PS 0|1:55001"}));
  EXPECT_EQ(testutil::read_file(rig.bed),
            "chr1\t15001\t15002\nchr1\t25001\t35002\nchr1\t45001\t45002\nchr1\t55001\t65002\n");
}

TEST(PhasedOutput, ContigChangeAndBedHoldBack) {
  TempDir dir;
  const std::string vcf = writeVcf(dir, "in.vcf",
                                   "chr1\t101\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"
                                   "chr1\t30001\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"
                                   "chr1\t60001\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"
                                   "chr2\t101\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n");
  Rig rig(dir, vcf, false, true);
  auto* r1 = new VariantPhaser::Result;
  r1->tailBlock = std::make_unique<Block>(makeBlock(kChr1, 30000, 30001, 29000, 31000, 20000, 40000));
  addVariant(*r1->tailBlock, 30000, 'A', 'C', 1, 0);
  r1->regions = {{kChr1, 100, 15000, 1}, {kChr1, 30001, 30002, 1}};
  rig.vp->merge(Rig::shard(kChr1, 0, 35000), r1);
  // The region ending within region_margin of the shard end waits.
  ASSERT_EQ(rig.vp->phaseRegions.size(), 1u);
  EXPECT_EQ(rig.vp->phaseRegions.front().end, 30002u);
  rig.vp->merge(Rig::shard(kChr1, 35000, 70000), nullptr);
  // The contig change writes the held block and every stretch of chr1
  // first.
  auto* r2 = new VariantPhaser::Result;
  r2->regions = {{kChr2, 50, 60, 1}};
  rig.vp->merge(Rig::shard(kChr2, 0, 1000), r2);
  EXPECT_TRUE(rig.vp->currTailBlock == nullptr);
  EXPECT_TRUE(rig.vp->phaseRegions.empty());
  EXPECT_TRUE(rig.vp->unphasedRegions.size() == 1 && rig.vp->unphasedRegions.front().contig == kChr2);
  EXPECT_EQ(rig.vp->currContig, "chr1");
  rig.vp->done();
  std::vector<std::string> got;
  for (const std::string& l : dataLines(rig.out)) got.push_back(l.substr(0, 4) + sampleOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{"chr1GT 0/1", "chr1GT:PS 1|0:30001", "chr1GT 0/1", "chr2GT 0/1"}));
  EXPECT_EQ(testutil::read_file(rig.bed), "chr1\t100\t15000\nchr1\t30001\t30002\nchr2\t50\t60\n");
}

TEST(PhasedOutput, BedWithoutTagsHoldsOnlyPhasedRegions) {
  TempDir dir;
  const std::string vcf = writeVcf(dir, "in.vcf", "chr1\t101\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n");
  Rig rig(dir, vcf, false, true, false);
  auto* r = new VariantPhaser::Result;
  r->regions = {{kChr1, 10, 20, 1}, {kChr1, 20, 30, 3}, {kChr1, 30, 40, 16}, {kChr1, 40, 50, 1}};
  rig.vp->merge(Rig::shard(kChr1, 0, 1000), r);
  rig.vp->done();
  EXPECT_EQ(testutil::read_file(rig.bed), "chr1\t10\t20\nchr1\t40\t50\n");
}

// ---------------------------------------------------------------- read phaser

namespace {

const char kSamHeader[] = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n@RG\tID:rg1\tSM:s1\n";

struct PhaserFixture {
  TempDir dir;
  testutil::SamTextHeader header{kSamHeader};
  std::unique_ptr<VCFCache> cache;
  std::unique_ptr<ReadPhaser> phaser;
  explicit PhaserFixture(const std::string& body) {
    cache = std::make_unique<VCFCache>(writeVcf(dir, "ph.vcf", body).c_str(), GenomeIndex::Param{});
    phaser = std::make_unique<ReadPhaser>(0, "HP", nullptr, cache.get(), false);
  }
  const ReadGroup* rg() const { return &header.merged->readGroups[0]; }
  // (ps, hap) of a read of the given bases and qualities at pos (all M).
  std::pair<int, int> phase(int tid, Locus pos, const std::string& bases, const std::vector<uint8_t>& quals = {}) {
    testutil::TestRead r(pos, std::to_string(bases.size()) + "M", bases, 30, rg());
    r.read.tid = tid;
    if (!quals.empty()) r.quals = quals;
    r.read.quals = r.quals.data();
    phaser->loadEvents(&r.read);
    int ps, hap;
    phaser->getPhase(&r.read, ps, hap);
    return {ps, hap};
  }
};

// 100 bases of 'A' with the given letters at offsets.
std::string bases(std::initializer_list<std::pair<int, char>> at, size_t n = 100) {
  std::string s(n, 'A');
  for (auto [i, c] : at) s[static_cast<size_t>(i)] = c;
  return s;
}

}  // namespace

TEST(ReadPhaser, PhaseSetVoteAndHaplotype) {
  PhaserFixture f(
      "chr1\t1011\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:100\n"
      "chr1\t1021\t.\tA\tG\t.\t.\t.\tGT:PS\t0|1:100\n"
      "chr1\t1031\t.\tA\tT\t.\t.\t.\tGT:PS\t0|1:200\n"
      "chr1\t5011\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:300\n"
      "chr1\t5021\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:400\n"
      "chr1\t5031\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:300\n"
      "chr1\t9011\t.\tA\tC\t.\t.\t.\tGT:PS\t1|0:500\n"
      "chr1\t9021\t.\tA\tC\t.\t.\t.\tGT:PS\t.|1:500\n"
      "chr1\t9031\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:.\n"
      "chr2\t1011\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:700\n");
  // Runs 100,100,200: the longest run; the read matches the left alleles.
  EXPECT_EQ(f.phase(0, 1000, bases({})), std::make_pair(100, 1));
  EXPECT_EQ(f.phase(0, 1000, bases({{10, 'C'}, {20, 'G'}})), std::make_pair(100, 2));
  // A base of neither allele: m0 = m1.
  EXPECT_EQ(f.phase(0, 1000, bases({{10, 'G'}, {20, 'T'}, {30, 'C'}})), std::make_pair(100, 0));
  // Runs 300,400,300 of one: the first.
  EXPECT_EQ(f.phase(0, 5000, bases({{10, 'C'}, {30, 'C'}})), std::make_pair(300, 2));
  // 1|0 exchanges the haplotypes.
  EXPECT_EQ(f.phase(0, 9000, bases({{10, 'C'}, {20, 'C'}})), std::make_pair(500, 1));
  // ".|1" gives both haplotypes allele 1, so it cannot decide; a PS of "."
  // is no phase set, so that record is not loaded.
  std::vector<uint8_t> q(100, 30);
  q[10] = 5;
  EXPECT_EQ(f.phase(0, 9000, bases({{20, 'C'}, {30, 'C'}}), q), std::make_pair(500, 0));
  EXPECT_EQ(f.phaser->positions, (std::deque<Locus>{9010, 9020}));
  // A read before the window (out of order) reloads it.
  EXPECT_EQ(f.phase(0, 1000, bases({{10, 'C'}, {20, 'G'}})), std::make_pair(100, 2));
  // A new contig empties the window before loading.
  EXPECT_EQ(f.phase(1, 1000, bases({{10, 'C'}})), std::make_pair(700, 2));
  EXPECT_EQ(f.phaser->positions.size(), 1u);
  // No record under the read: no phase set.
  EXPECT_EQ(f.phase(1, 20000, bases({})), std::make_pair(-1, 0));
}

TEST(ReadPhaser, QualityDecisions) {
  PhaserFixture f(
      "chr1\t1011\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:100\n"
      "chr1\t1021\t.\tA\tG\t.\t.\t.\tGT:PS\t0|1:100\n");
  auto q = [](uint8_t a, uint8_t b) {
    std::vector<uint8_t> v(100, 30);
    v[10] = a;
    v[20] = b;
    return v;
  };
  // One Q20 difference (d = 100) decides; Q19 does not; Q9 is ignored.
  EXPECT_EQ(f.phase(0, 1000, bases({{20, 'T'}}), q(20, 30)).second, 1);
  EXPECT_EQ(f.phase(0, 1000, bases({{20, 'T'}}), q(19, 30)).second, 0);
  EXPECT_EQ(f.phase(0, 1000, bases({{10, 'C'}, {20, 'T'}}), q(9, 30)).second, 0);
  // Smaller score 251 (a Q24 base of neither allele): not below twice the
  // length, but below 3000 per event of the run, so the haplotype stands.
  EXPECT_EQ(f.phase(0, 1000, bases({{10, 'T'}}), q(24, 30)).second, 1);
  // Smaller score 10000 over a run of two: a poor read.
  EXPECT_EQ(f.phase(0, 1000, bases({{10, 'T'}}), q(40, 30)).second, 0);
}

TEST(ReadPhaser, EveryRecordLoadedOnce) {
  PhaserFixture f(
      "chr1\t1149\t.\tAAAAAAAAAAAA\tA\t.\t.\t.\tGT:PS\t0|1:100\n"
      "chr1\t1160\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:100\n"
      "chr1\t1300\t.\tA\tC\t.\t.\t.\tGT\t0/1\n");
  f.phase(0, 50, bases({}));  // window [0, 1150)
  ASSERT_EQ(f.phaser->positions.size(), 1u);
  f.phase(0, 1100, bases({}));  // window grows to [100, 2200)
  EXPECT_EQ(f.phaser->positions, (std::deque<Locus>{1148, 1159}));
  // Skips, bad CIGARs and malformed reads are never phased.
  testutil::TestRead r(1150, "5M1N20M", bases({}, 25), 30, f.rg());
  r.read.tid = 0;
  r.read.xflag = 0x20;
  f.phaser->loadEvents(&r.read);
  int ps, hap;
  f.phaser->getPhase(&r.read, ps, hap);
  EXPECT_EQ(ps, -1);
}

TEST(ReadPhaser, FilterOptions) {
  TempDir dir;
  const std::string vcf = writeVcf(dir, "ph.vcf", "chr1\t11\t.\tA\tC\t.\t.\t.\tGT:PS\t0|1:10\n");
  ReadFilterBuilder* b = findReadFilterBuilder("PhasedReadFilter");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->isPublic());
  struct Case {
    std::string select;
    uint32_t mask;
    const char* tag;
  } cases[] = {{"1", 2, "HP"},   {"2", 4, "HP"},      {"1+2", 6, "HP"},   {"0x6", 6, "HP"},
               {"0", 1, "HP"},   {"tag:PH", 0, "PH"}, {"tag", 0, "HP"},    {"3", 8, "HP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    const std::string opts = "phased_vcf=" + vcf + ",phase_select=" + c.select;
    std::unique_ptr<ReadFilter> f(b->create("PhasedReadFilter", opts.c_str()));
    ASSERT_NE(f, nullptr);
    auto* p = static_cast<PhasedReadFilter*>(f.get());
    EXPECT_EQ(p->mask, c.mask);
    EXPECT_EQ(std::string(p->tag, 2), c.tag);
  }
  for (const char* bad : {"phase_select=32", "phase_select=-1", "phase_select=", "phase_select=tag:P",
                          "phase_select=tag:1X", "phase_select=1,2", "foo=1", "phase_select=1x"}) {
    SCOPED_TRACE(bad);
    const std::string opts = "phased_vcf=" + vcf + "," + bad;
    EXPECT_EQ(b->create("PhasedReadFilter", opts.c_str()), nullptr);
  }
  EXPECT_EQ(b->create("PhasedReadFilter", nullptr), nullptr);
  EXPECT_EQ(b->create("PhasedReadFilter", "phase_select=1"), nullptr);
}
