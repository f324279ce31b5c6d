// The hybrid toolbox on hand-made reads: cloned and sequence-only reads,
// alleles and haplotypes, likelihoods and haplotype selection, and
// haplotypes by assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/ClipCut.h"
#include "algo/hybrid/HapUtil.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read_test_util.h"
#include "support/sam_text_header.h"
#include "support/test_read.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;

const char* kHeader = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@RG\tID:g1\tSM:s1\n";

struct Fixture {
  testutil::SamTextHeader header{kHeader};
  const ReadGroup* rg() const { return &header.merged->readGroups[0]; }
};

std::string reference() { return testutil::repeatFreeBases(1000, 23); }

std::string qualText(size_t n, int q) { return std::string(n, char(33 + q)); }

std::string decodedSeq(const bam1_t* b) {
  std::string s(size_t(b->core.l_qseq), ' ');
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), s.data(), false);
  return s;
}

int countTag(const bam1_t* b, const char* tag) {
  std::vector<uint8_t*> fields;
  bam1_aux_fields(b, fields);
  int n = 0;
  for (const uint8_t* f : fields) n += memcmp(f, tag, 2) == 0;
  return n;
}

struct Rec {
  bam1_t* b = bam1_init();
  ~Rec() { bam1_free(b); }
};

ReadClip whole(const Read& r) {
  ReadClip c;
  c.read = &r;
  c.soff = 0;
  c.eoff = r.len;
  c.sloc = r.pos;
  c.eloc = r.end;
  c.s0 = r.pos;
  c.e0 = r.end;
  return c;
}

HapUtil::Hap refHap(const std::string& ref, int start, int end) {
  HapUtil::Hap h;
  h.seq = ref.substr(size_t(start), size_t(end - start));
  h.pos = start;
  h.cigar.add(BAM_CMATCH, uint32_t(end - start));
  h.quals.assign(h.seq.size(), 40);
  return h;
}

// ---------------------------------------------------------------- reads

TEST(HybridReads, ReverseCloneWritesComplementAndKeepsOrigin) {
  Fixture f;
  auto r = bam_read(sam_line("rv", 16, 11, "4M2I4M", "AACCGGTTAC", "ABCDEFGHIJ", "XA:Z:keep"), f.rg());
  ClonedRead c(r.get());
  EXPECT_EQ(c.flag & 0x10, 0x10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.getBases()), 10), "AACCGGTTAC");
  c.reverseComplement();
  c.setReverse(false);
  c.write_orig = true;
  Cigar moved("10M");
  c.setAlignment(1, 200, 210, moved, 1, 300);
  Rec out;
  c.toBam(out.b);
  EXPECT_EQ(decodedSeq(out.b), "GTAACCGGTT");
  const std::vector<uint8_t> q(bam1_qual(out.b), bam1_qual(out.b) + 10);
  EXPECT_EQ(q, (std::vector<uint8_t>{41, 40, 39, 38, 37, 36, 35, 34, 33, 32}));
  EXPECT_EQ(out.b->core.flag & 0x10, 0);
  EXPECT_EQ(out.b->core.tid, 1);
  EXPECT_EQ(out.b->core.pos, 200);
  EXPECT_EQ(out.b->core.mpos, 300);
  const uint8_t* xr = bam1_aux_find(out.b, "XR");
  ASSERT_NE(xr, nullptr);
  EXPECT_STREQ(bam1_aux_string(xr), "chr1,11,-,4M2I4M,60,0;");
  const uint8_t* xa = bam1_aux_find(out.b, "XA");
  ASSERT_NE(xa, nullptr);
  EXPECT_STREQ(bam1_aux_string(xa), "keep");
  // A second write into the same record leaves one XR.
  c.toBam(out.b);
  EXPECT_EQ(countTag(out.b, "XR"), 1);
  EXPECT_EQ(countTag(out.b, "XA"), 1);
}

TEST(HybridReads, OriginTextAndDescriptions) {
  Fixture f;
  const std::string ref = reference();
  auto r = bam_read(sam_line("fw", 0, 100, "50M", ref.substr(99, 50), qualText(50, 30)), f.rg());
  ClonedRead c(r.get());
  EXPECT_EQ(c.orig_align, "chr1,100,+,50M,60,0;");
  EXPECT_EQ(c.describe(0), "fw");
  EXPECT_EQ(c.describe(1), "fw chr1:99-149");
  EXPECT_EQ(c.describe(2), "fw chr1:99-149,+,50M");
  EXPECT_EQ(c.describe(3), c.describe(2));
  EXPECT_EQ(c.describe(4), "fw chr1:99-149,+,50M,ORG:chr1,100,+,50M,60,0;");
  // The clone's own CIGAR only re-points the read's fields.
  c.setAlignment(0, 120, 170, c.cigar_);
  EXPECT_EQ(c.cigar, c.cigar_.data());
  EXPECT_EQ(c.ncigar, 1);
  EXPECT_EQ(c.getCigarString(), "50M");
  EXPECT_EQ(c.pos, 120u);
  // Without a contig name the origin reads "*" and 0.
  auto u = bam_read(sam_line("un", 4, 0, "*", "ACGT", "IIII"));
  u->tid = -1;
  ClonedRead cu(u.get());
  EXPECT_EQ(cu.orig_align, "*,0,+,,60,0;");
}

TEST(HybridReads, ComplementTable) {
  EXPECT_EQ(reverse_complement(std::string("acgtnDX")), "NNNACGT");
  std::string s;
  for (char c : std::string("acgtnDXaCgT")) s += complement_base(static_cast<unsigned char>(c));
  EXPECT_EQ(s, "TGCANNNTGCA");
  Fixture f;
  auto r = bam_read(sam_line("lc", 0, 1, "7M", "acgtnDX", "ABCDEFG"), f.rg());
  ClonedRead c(r.get());
  c.reverseComplement();
  EXPECT_EQ(std::string(c.bases_.begin(), c.bases_.end()), "NNNACGT");
}

TEST(HybridReads, SeqReadNameQualitiesAndGroup) {
  Fixture f;
  Interval region;
  region.contig = "chr2";
  region.start = 1000;
  region.end = 1500;
  const std::string seq = "ACGTACGTAC";
  Cigar cigar("10M");
  SeqRead s(region, 1, seq, cigar, 3, f.rg());
  EXPECT_STREQ(s.name, "HAP_chr2:1000-1500_3");
  Rec out;
  s.toBam(out.b);
  EXPECT_EQ(out.b->core.qual, 60);
  EXPECT_EQ(out.b->core.pos, 1000);
  EXPECT_EQ(out.b->core.mtid, -1);
  EXPECT_EQ(decodedSeq(out.b), seq);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bam1_qual(out.b)[i], 60);
  std::vector<uint8_t*> fields;
  bam1_aux_fields(out.b, fields);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(memcmp(fields[0], "RG", 2), 0);
  EXPECT_STREQ(bam1_aux_string(bam1_aux_find(out.b, "RG")), "g1");
  // Given qualities and name.
  SeqRead named(region, 1, seq, cigar, std::vector<uint8_t>(10, 40), std::string("piece"), f.rg());
  EXPECT_STREQ(named.name, "piece");
  EXPECT_EQ(named.quals[9], 40);
}

// ---------------------------------------------------------------- alleles

TEST(HybridAlleles, AllelesOfReads) {
  const std::string ref = reference();
  struct Case {
    const char* what;
    std::string cigar, seq;
    int winStart, winEnd;
    std::vector<std::string> alleles;
  } cases[] = {
      {"insertion joins the base before it", "5M2I5M", "ACGTAGGCATGC", 0, 10,
       {"A", "C", "G", "T", "AGG", "C", "A", "T", "G", "C"}},
      {"deletion leaves empty alleles", "5M3D5M", "ACGTACATGC", 0, 13,
       {"A", "C", "G", "T", "A", "", "", "", "C", "A", "T", "G", "C"}},
      {"insertion at the window start is dropped", "5M2I5M", "ACGTAGGCATGC", 5, 10, {"C", "A", "T", "G", "C"}},
      {"window the read does not reach", "10M", "ACGTACGTAC", 100, 104, {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string qual;
    for (size_t i = 0; i < c.seq.size(); ++i) qual += char(33 + 10 + int(i));
    auto r = bam_read(sam_line("a", 0, 1, c.cigar, c.seq, qual));
    std::vector<std::string> alleles;
    std::vector<signed char> quals;
    HapUtil::getAlleleSeq(r.get(), Locus(c.winStart), Locus(c.winEnd), alleles, quals);
    EXPECT_EQ(alleles, c.alleles);
    if (c.cigar == "5M3D5M") {
      // The deleted positions carry the quality of the sixth read base.
      for (int p = 5; p < 8; ++p) EXPECT_EQ(quals[size_t(p)], 15);
    }
    if (c.winStart == 100) {
      for (signed char q : quals) EXPECT_EQ(q, 0);
    }
  }
}

TEST(HybridAlleles, HaplotypeFromAlleles) {
  std::string seq;
  Cigar cigar;
  std::vector<unsigned char> quals;
  HapUtil::getHapFromAllele({"A", "CGT", "", "", "T"}, {30, 20, 10, 40, 25}, seq, cigar, quals);
  EXPECT_EQ(seq, "ACGTT");
  EXPECT_EQ(cigar.toString(), "2M2I2D1M");
  EXPECT_EQ(quals, (std::vector<unsigned char>{30, 20, 20, 10, 25}));
  std::string plain;
  Cigar plainCigar;
  HapUtil::getHapFromAllele({"A", "C", "G"}, plain, plainCigar);
  EXPECT_EQ(plain, "ACG");
  EXPECT_EQ(plainCigar.toString(), "3M");
}

TEST(HybridAlleles, ParameterDefaults) {
  const HapUtil::Param p;
  EXPECT_EQ(p.clip_margin, 10);
  EXPECT_DOUBLE_EQ(p.min_af, 0.13);
  EXPECT_EQ(p.hap_mode, 0);
  EXPECT_EQ(p.large_indel_size, 100);
  EXPECT_EQ(p.min_kmer_size, 20);
  EXPECT_DOUBLE_EQ(p.kmer_missing_rate, 0.0001);
  EXPECT_EQ(p.assemble_mode, 0);
  EXPECT_EQ(p.prune_factor, 2);
  EXPECT_EQ(p.pad_min_dist, 1000);
  EXPECT_EQ(p.pad_max, 5);
  EXPECT_EQ(p.mk_max_init_hapcnt, 100);
  EXPECT_EQ(p.mk_max_hapcnt, 16);
  EXPECT_EQ(p.mk_avg_bq, 30);
  EXPECT_EQ(p.min_base_qual, 6);
  EXPECT_EQ(p.phmm_param, "");
  EXPECT_EQ(p.pcr_indel_model, 3);
  EXPECT_DOUBLE_EQ(p.maxErrorsForRead, 5.0);
  EXPECT_DOUBLE_EQ(p.maxErrorRatePerBase, 0.02);
  EXPECT_DOUBLE_EQ(p.log10QualPerBase, -4.0);
  EXPECT_DOUBLE_EQ(p.log10MismapRate, -4.5);
  EXPECT_EQ(p.insQualCap, 30);
  EXPECT_EQ(p.delQualCap, 30);
  EXPECT_EQ(p.ploidy, 2);
  EXPECT_EQ(p.debug, 0);
  const FeatureGraphAssembler::Param& g = p.fg_params;
  EXPECT_EQ(g.minClipLength, 10u);
  EXPECT_EQ(g.minMapQual, 20u);
  EXPECT_EQ(g.minBaseQual, 6u);
  EXPECT_EQ(g.minDepth, 0);
  EXPECT_EQ(g.minIndelSupport, 2);
  EXPECT_DOUBLE_EQ(g.minIndelRatio, 0.01);
  EXPECT_EQ(g.minSnpSupport, 2);
  EXPECT_DOUBLE_EQ(g.minSnpRatio, 0.01);
  EXPECT_EQ(g.minScaffoldSupport, 0u);
  EXPECT_EQ(g.maxHaplotypes, 128u);
  EXPECT_EQ(g.realign, 1);
  EXPECT_EQ(g.extendSoftClip, 0);
  EXPECT_EQ(g.extendSoftClipThresh, -10);
}

// ---------------------------------------------------------------- likelihoods

TEST(HybridLikelihoods, SmithWatermanPenalties) {
  const std::string ref = reference();
  const HapUtil::Param p;
  const HapUtil::Hap hap = refHap(ref, 100, 140);
  struct Case {
    const char* what;
    std::string cigar, seq, qual, rest;
    double want;
  };
  std::string mm = ref.substr(100, 40);
  mm[20] = mm[20] == 'A' ? 'C' : 'A';
  std::string mmQual = qualText(40, 40);
  mmQual[20] = char(33 + 25);
  const std::string ins = ref.substr(100, 20) + "TTT" + ref.substr(120, 20);
  const std::string del = ref.substr(100, 20) + ref.substr(122, 18);
  const Case cases[] = {
      {"perfect", "40M", ref.substr(100, 40), qualText(40, 30), "", 0.0},
      {"one mismatch at 25", "40M", mm, mmQual, "", -2.5},
      {"insertion with BI 45, cap 30", "20M3I20M", ins, qualText(43, 30), "BI:Z:" + std::string(43, char(33 + 45)),
       -9.0},
      {"deletion without BD at 20", "20M2D18M", del, qualText(38, 20), "", -4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = bam_read(sam_line("r", 0, 101, c.cigar, c.seq, c.qual, c.rest));
    const double got = HapUtil::calc_likelihood_by_sw(hap, whole(*r), p);
    EXPECT_DOUBLE_EQ(got, c.want);
    if (c.want == 0.0) {
      EXPECT_TRUE(std::signbit(got));
    }
  }
}

TEST(HybridLikelihoods, TemperedRows) {
  const std::string ref = reference();
  const HapUtil::Param p;
  auto withErrors = [&](int start, int n, std::vector<int> at, int q) {
    std::string seq = ref.substr(size_t(start), size_t(n));
    std::string qual = qualText(size_t(n), 40);
    for (int k : at) {
      seq[size_t(k)] = seq[size_t(k)] == 'A' ? 'C' : 'A';
      qual[size_t(k)] = char(33 + q);
    }
    return bam_read(sam_line("e", 0, start + 1, std::to_string(n) + "M", seq, qual));
  };
  Interval itv;
  itv.contig = "chr1";
  // 100 bases, best -9.0: expected -8.0 lies above it, so the row is marked.
  {
    itv.start = 100;
    itv.end = 200;
    auto r = withErrors(100, 100, {10, 50, 90}, 30);
    std::vector<double> lik;
    HapUtil::calc_likelihoods_by_sw(itv, {refHap(ref, 100, 200)}, {whole(*r)}, p, lik);
    ASSERT_EQ(lik.size(), 1u);
    EXPECT_TRUE(std::isnan(lik[0]));
  }
  // 400 bases: the error budget is capped at 5 (-20.0), so -9.0 stays.
  {
    itv.start = 100;
    itv.end = 500;
    auto r = withErrors(100, 400, {10, 150, 390}, 30);
    std::vector<double> lik;
    HapUtil::calc_likelihoods_by_sw(itv, {refHap(ref, 100, 500)}, {whole(*r)}, p, lik);
    EXPECT_DOUBLE_EQ(lik[0], -9.0);
  }
  // The mismapping floor lifts (-1, -10) to (-1, -5.5).
  {
    itv.start = 100;
    itv.end = 200;
    HapUtil::Hap b = refHap(ref, 100, 200);
    for (int k : {20, 40, 60, 80}) b.seq[size_t(k)] = b.seq[size_t(k)] == 'G' ? 'T' : 'G';
    auto r = withErrors(100, 100, {30}, 10);
    std::string qual = qualText(100, 40);
    std::vector<double> lik;
    HapUtil::Param q = p;
    HapUtil::calc_likelihoods_by_sw(itv, {refHap(ref, 100, 200), b}, {whole(*r)}, q, lik);
    ASSERT_EQ(lik.size(), 2u);
    EXPECT_DOUBLE_EQ(lik[0], -1.0);
    EXPECT_DOUBLE_EQ(lik[1], -5.5);
  }
}

// Reads that end inside the window are scored on a haplotype's first or
// last bases; haplotypes sharing them share the score. The matrix equals
// the one that aligns every pair (the debug run does).
TEST(HybridLikelihoods, SharedHaplotypeEndsScoreAsAlignedPairs) {
  const std::string ref = reference();
  Interval itv;
  itv.contig = "chr1";
  itv.start = 100;
  itv.end = 200;
  const HapUtil::Hap a = refHap(ref, 100, 200);
  HapUtil::Hap late = a, early = a;
  for (int k : {80, 90}) late.seq[size_t(k)] = late.seq[size_t(k)] == 'G' ? 'T' : 'G';
  early.seq[10] = early.seq[10] == 'G' ? 'T' : 'G';
  const std::vector<HapUtil::Hap> haps = {a, late, early, late};
  auto read = [&](const char* name, int start, int n, int err) {
    std::string seq = ref.substr(size_t(start), size_t(n));
    std::string qual = qualText(size_t(n), 30);
    seq[size_t(err)] = seq[size_t(err)] == 'A' ? 'C' : 'A';
    return bam_read(sam_line(name, 0, start + 1, std::to_string(n) + "M", seq, qual));
  };
  auto head = read("head", 100, 40, 5), tail = read("tail", 160, 40, 30), all = read("all", 100, 100, 50);
  const std::vector<ReadClip> clips = {whole(*head), whole(*tail), whole(*all)};
  HapUtil::Param p, everyPair;
  everyPair.debug = 2;
  std::vector<double> got, want;
  HapUtil::calc_likelihoods_by_sw(itv, haps, clips, p, got);
  testing::internal::CaptureStderr();
  HapUtil::calc_likelihoods_by_sw(itv, haps, clips, everyPair, want);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i]));
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]);
    }
  }
  // The head read sees the late SNVs nowhere, the tail read sees them.
  EXPECT_DOUBLE_EQ(got[0 * 4 + 1], got[0 * 4 + 0]);
  EXPECT_LT(got[1 * 4 + 1], got[1 * 4 + 0]);
  EXPECT_DOUBLE_EQ(got[1 * 4 + 2], got[1 * 4 + 0]);
}

// A long clip with errors at the rate of its window takes part in the
// genotype choice once its budget grows with its length; the fixed cap of 5
// errors leaves it out.
TEST(HybridLikelihoods, ErrorBudgetScalesWithTheClip) {
  const std::string ref = reference();
  Interval itv;
  itv.contig = "chr1";
  itv.start = 0;
  itv.end = 900;
  std::string seq = ref.substr(0, 900), qual = qualText(900, 40);
  for (int k = 5; k < 900; k += 100) seq[size_t(k)] = seq[size_t(k)] == 'A' ? 'C' : 'A';  // 9 errors, -36
  auto r = bam_read(sam_line("e", 0, 1, "900M", seq, qual));
  struct Row {
    bool scale;
    double rate;
    bool kept;
  } rows[] = {{true, 0.01, true}, {false, 0.01, false}, {true, 0, false}, {true, 0.0005, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.scale) + " " + std::to_string(row.rate));
    HapUtil::Param p;
    p.scale_error_cap = row.scale;
    std::vector<double> lik;
    HapUtil::calc_likelihoods_by_sw(itv, {refHap(ref, 0, 900)}, {whole(*r)}, p, lik, row.rate);
    ASSERT_EQ(lik.size(), 1u);
    EXPECT_EQ(std::isnan(lik[0]), !row.kept) << lik[0];
    if (row.kept) { EXPECT_DOUBLE_EQ(lik[0], -36.0); }
  }
}

// A clip that ends at the window end but starts inside it, its read lacking
// 15 reference bases: scored over its reference span it pays the deletion
// only; the Part's equal-length segments misplace its start by 15 bases.
TEST(HybridLikelihoods, PartialClipsScoreOverTheirReferenceSpan) {
  const std::string ref = reference();
  Interval itv;
  itv.contig = "chr1";
  itv.start = 100;
  itv.end = 400;
  const std::string seq = ref.substr(150, 100) + ref.substr(265, 135);
  auto r = bam_read(sam_line("d", 0, 151, "100M15D135M", seq, qualText(seq.size(), 40)));
  HapUtil::Hap del = refHap(ref, 100, 400);
  del.seq = ref.substr(100, 150) + ref.substr(265, 135);
  del.cigar = Cigar();
  del.cigar.add(BAM_CMATCH, 150);
  del.cigar.add(BAM_CDEL, 15);
  del.cigar.add(BAM_CMATCH, 135);
  const HapUtil::Hap plain = refHap(ref, 100, 400);
  HapUtil::Param byRef, part;
  part.segments_by_reference = false;
  const ReadClip c = whole(*r);
  EXPECT_DOUBLE_EQ(HapUtil::calc_likelihood_by_sw(plain, c, byRef), -45.0);  // 15 bases at the cap of 30
  EXPECT_DOUBLE_EQ(HapUtil::calc_likelihood_by_sw(del, c, byRef), 0.0);
  EXPECT_LT(HapUtil::calc_likelihood_by_sw(plain, c, part), -100.0);
  EXPECT_DOUBLE_EQ(HapUtil::calc_likelihood_by_sw(del, c, part), 0.0);
}

// The window's error rate: the larger of what the qualities state and what
// the clips show against the reference (a mismatch or an indel event each).
TEST(HybridAssembly, WindowErrorRate) {
  const std::string ref = reference();
  const std::vector<unsigned char> win(ref.begin() + 100, ref.begin() + 300);
  std::string clean = ref.substr(100, 200), mism = clean;
  for (int k : {20, 120}) mism[size_t(k)] = mism[size_t(k)] == 'A' ? 'C' : 'A';
  const std::string withIns = clean.substr(0, 50) + "GGG" + clean.substr(50);
  auto q20 = bam_read(sam_line("a", 0, 101, "200M", clean, qualText(200, 20)));
  auto q40 = bam_read(sam_line("b", 0, 101, "200M", clean, qualText(200, 40)));
  auto two = bam_read(sam_line("c", 0, 101, "200M", mism, qualText(200, 40)));
  auto ins = bam_read(sam_line("i", 0, 101, "50M3I150M", withIns, qualText(203, 40)));
  EXPECT_NEAR(HapUtil::windowErrorRate({whole(*q20)}, win, 100), 0.01, 1e-12);
  EXPECT_NEAR(HapUtil::windowErrorRate({whole(*q40)}, win, 100), 1e-4, 1e-12);
  EXPECT_NEAR(HapUtil::windowErrorRate({whole(*two)}, win, 100), 2.0 / 200, 1e-12);
  EXPECT_NEAR(HapUtil::windowErrorRate({whole(*ins)}, win, 100), 1.0 / 203, 1e-12);
  EXPECT_NEAR(HapUtil::windowErrorRate({whole(*two), whole(*q40)}, win, 100), 2.0 / 400, 1e-12);
  EXPECT_EQ(HapUtil::windowErrorRate({}, win, 100), 0.0);
}

TEST(HybridLikelihoods, PairHmmScoresAndParameterText) {
  const std::string ref = reference();
  HapUtil::Param p;
  Interval itv;
  itv.contig = "chr1";
  itv.start = 100;
  itv.end = 160;
  HapUtil::Hap a = refHap(ref, 100, 160), b = a;
  b.seq[30] = b.seq[30] == 'A' ? 'C' : 'A';
  auto r = bam_read(sam_line("p", 0, 101, "60M", ref.substr(100, 60), qualText(60, 30)));
  std::vector<double> lik;
  HapUtil::calc_likelihoods_by_phmm(itv, {a, b}, {whole(*r)}, p, lik);
  ASSERT_EQ(lik.size(), 2u);
  EXPECT_GT(lik[0], lik[1] + 1.0);
  p.phmm_param = "insQualCap=40,";
  EXPECT_NO_THROW(HapUtil::calc_likelihoods_by_phmm(itv, {a, b}, {whole(*r)}, p, lik));
  for (const char* bad : {"a=1,b", "a=1x"}) {
    p.phmm_param = bad;
    try {
      HapUtil::calc_likelihoods_by_phmm(itv, {a, b}, {whole(*r)}, p, lik);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("HapUtil::calc_hap_by_assemble: invalid phmm_param format ") + bad);
    }
  }
  p.phmm_param = "insQualCap=1000";
  try {
    HapUtil::calc_likelihoods_by_phmm(itv, {a, b}, {whole(*r)}, p, lik);
    ADD_FAILURE() << "an unknown key was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "HapUtil::calc_hap_by_assemble: invalid phmm_param settings insQualCap=1000");
  }
}

// ---------------------------------------------------------------- selection

std::vector<HapUtil::Hap> named(std::initializer_list<const char*> names) {
  std::vector<HapUtil::Hap> v;
  for (const char* n : names) {
    HapUtil::Hap h;
    h.seq = n;
    v.push_back(h);
  }
  return v;
}

std::vector<std::string> seqs(const std::vector<HapUtil::Hap>& v) {
  std::vector<std::string> s;
  for (const HapUtil::Hap& h : v) s.push_back(h.seq);
  return s;
}

TEST(HybridSelection, GenotypeChoice) {
  HapUtil::Param p;
  // Half the reads fit B, half C: the pair (C, B) wins, higher index first.
  {
    std::vector<HapUtil::Hap> haps = named({"A", "B", "C"});
    const std::vector<double> lik = {-10, 0, -10, -10, -10, 0, -10, 0, -10, -10, -10, 0};
    HapUtil::selectHapsByGL(4, lik, p, haps);
    EXPECT_EQ(seqs(haps), (std::vector<std::string>{"C", "B"}));
  }
  // Equal likelihoods everywhere: the first pair (0, 0) wins.
  {
    std::vector<HapUtil::Hap> haps = named({"A", "B"});
    HapUtil::selectHapsByGL(3, std::vector<double>(6, -1.0), p, haps);
    EXPECT_EQ(seqs(haps), (std::vector<std::string>{"A"}));
  }
  // Rows marked NaN do not count.
  {
    std::vector<HapUtil::Hap> haps = named({"A", "B"});
    const std::vector<double> lik = {std::nan(""), 0, 0, -20, 0, -20};
    HapUtil::selectHapsByGL(3, lik, p, haps);
    EXPECT_EQ(seqs(haps), (std::vector<std::string>{"A"}));
  }
  // One haplotype: nothing changes.
  {
    std::vector<HapUtil::Hap> haps = named({"A"});
    HapUtil::selectHapsByGL(1, {-3.0}, p, haps);
    EXPECT_EQ(seqs(haps), (std::vector<std::string>{"A"}));
  }
}

TEST(HybridSelection, OtherPloidiesEnumerateInVcfOrder) {
  HapUtil::Param p;
  p.ploidy = 3;
  p.debug = 2;
  std::vector<HapUtil::Hap> haps = named({"A", "B"});
  // Two reads of A and one of B: (2,1) fits best.
  const std::vector<double> lik = {0, -10, 0, -10, -10, 0};
  testing::internal::CaptureStderr();
  HapUtil::selectHapsByGL(3, lik, p, haps);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seqs(haps), (std::vector<std::string>{"A", "B"}));
  EXPECT_NE(err.find("GLs(nHap=2, best_ac=2/1:\n"), std::string::npos) << err;
  const size_t list = err.find(":\n") + 2;
  const size_t a = err.find("3/0:", list), b = err.find("2/1:", list), c = err.find("1/2:", list),
               d = err.find("0/3:", list);
  EXPECT_EQ(a, list);
  ASSERT_NE(d, std::string::npos) << err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // Ploidy 1 keeps the single best haplotype.
  p.ploidy = 1;
  p.debug = 0;
  haps = named({"A", "B"});
  HapUtil::selectHapsByGL(3, {-10, 0, -10, 0, 0, -10}, p, haps);
  EXPECT_EQ(seqs(haps), (std::vector<std::string>{"B"}));
}

// ---------------------------------------------------------------- assembly

TEST(HybridAssembly, ClipCapKeepsSpanningClipsLast) {
  const std::string ref = reference();
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<ReadClip> clips;
  Interval itv;
  itv.contig = "chr1";
  itv.start = 200;
  itv.end = 400;
  auto add = [&](int start, int n) {
    reads.push_back(bam_read(sam_line("c" + std::to_string(reads.size()), 0, start + 1, std::to_string(n) + "M",
                                      ref.substr(size_t(start), size_t(n)), qualText(size_t(n), 30))));
    clips.push_back(whole(*reads.back()));
  };
  for (int i = 0; i < 50; ++i) add(150 + i, 100);
  std::vector<ReadClip> fifty = clips;
  HapUtil::capClips(fifty, itv, 50);
  ASSERT_EQ(fifty.size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(fifty[i].read, clips[i].read);
  for (int i = 0; i < 30; ++i) add(190, 300);  // spanning [200, 400)
  ASSERT_EQ(clips.size(), 80u);
  std::vector<ReadClip> capped = clips;
  HapUtil::capClips(capped, itv, 50);
  ASSERT_EQ(capped.size(), 50u);
  for (size_t i = 0; i < 20; ++i) EXPECT_LT(capped[i].eloc - capped[i].sloc, 200u) << i;
  for (size_t i = 20; i < 50; ++i) EXPECT_EQ(capped[i].read, clips[i + 30].read) << i;
}

TEST(HybridAssembly, LargeIndelCuts) {
  const std::string ref = reference();
  const int half = 50;
  // An insertion longer than 2 x half inside the clip splits it.
  for (int len : {300, 100}) {
    SCOPED_TRACE(len);
    const std::string seq = ref.substr(100, 200) + std::string(size_t(len), 'T') + ref.substr(300, 200);
    auto r = bam_read(sam_line("i", 0, 101, "200M" + std::to_string(len) + "I200M", seq, qualText(seq.size(), 30)));
    std::vector<ReadClip> clips = {whole(*r)};
    const bool changed = clipLargeIndel(clips, 0, 1000, half);
    if (len == 300) {
      ASSERT_TRUE(changed);
      ASSERT_EQ(clips.size(), 2u);
      EXPECT_EQ(clips[0].eoff, 250);  // 50 inserted bases after the insertion point
      EXPECT_EQ(clips[0].eloc, 350u);
      EXPECT_EQ(clips[1].soff, 450);  // 50 inserted bases before its end
      EXPECT_EQ(clips[1].sloc, 250u);
    } else {
      EXPECT_FALSE(changed);
      EXPECT_EQ(clips.size(), 1u);
    }
  }
  // A 200-base right soft clip that the clip ends inside keeps 50 of its
  // bases.
  {
    const std::string seq = ref.substr(100, 300) + std::string(200, 'G');
    auto r = bam_read(sam_line("s", 0, 101, "300M200S", seq, qualText(500, 30)));
    ReadClip c = whole(*r);
    c.eoff = 450;
    c.eloc = 550;
    std::vector<ReadClip> clips = {c};
    EXPECT_TRUE(clipLargeIndel(clips, 0, 1000, half));
    EXPECT_EQ(clips[0].eoff, 350);
    EXPECT_EQ(clips[0].eloc, 450u);
    EXPECT_EQ(clips[0].e0, 400u);
  }
  // A read that reaches the window start only through a 120-base deletion
  // ending inside it: the clip is stretched back 50 read bases.
  {
    const std::string seq = ref.substr(100, 100) + ref.substr(320, 200);
    auto r = bam_read(sam_line("d", 0, 101, "100M120D200M", seq, qualText(300, 30)));
    ReadClip c = whole(*r);
    c.soff = 100;
    c.sloc = 320;
    std::vector<ReadClip> clips = {c};
    EXPECT_TRUE(clipLargeIndel(clips, 250, 600, half));
    EXPECT_EQ(clips[0].soff, 50);
    EXPECT_EQ(clips[0].sloc, 270u);
    EXPECT_EQ(clips[0].s0, 320u);
  }
}

class HybridAssemble : public ::testing::Test {
 protected:
  void SetUp() override {
    ref = reference();
    itv.contig = "chr1";
    itv.start = 200;
    itv.end = 500;
    bases.assign(ref.begin() + 200, ref.begin() + 500);
  }
  // depth reads of 250 bases over the window, every other one with alt.
  void addReads(int depth, int snv) {
    for (int i = 0; i < depth; ++i) {
      const int start = 150 + (i * 7) % 100;
      std::string seq = ref.substr(size_t(start), 250);
      if (snv >= 0 && i % 2 == 1) seq[size_t(snv - start)] = seq[size_t(snv - start)] == 'A' ? 'C' : 'A';
      owned.push_back(bam_read(sam_line("a" + std::to_string(i), 0, start + 1, "250M", seq, qualText(250, 30))));
      reads.push_back(owned.back().get());
    }
  }
  std::string ref;
  Interval itv;
  std::vector<unsigned char> bases;
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::list<Read*> reads;
};

TEST_F(HybridAssemble, ReferenceReadsGiveOneUnscoredHaplotype) {
  addReads(20, -1);
  HapUtil::Param p;
  testing::internal::CaptureStderr();
  std::vector<HapUtil::Hap> haps;
  HapUtil::calc_hap_by_assemble(itv, bases, reads, haps, p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // debug 0 prints nothing
  ASSERT_EQ(haps.size(), 1u);
  EXPECT_EQ(haps[0].seq, std::string(bases.begin(), bases.end()));
  EXPECT_EQ(haps[0].cigar.toString(), "300M");
  EXPECT_EQ(haps[0].pos, 200);
  EXPECT_EQ(haps[0].quals, std::vector<uint8_t>(300, 40));
}

TEST_F(HybridAssemble, HeterozygousSnvGivesTwoHaplotypesInBothModes) {
  addReads(24, 350);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    HapUtil::Param p;
    p.assemble_mode = mode;
    p.debug = 2;
    testing::internal::CaptureStderr();
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap_by_assemble(itv, bases, reads, haps, p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(haps.size(), 2u) << err;
    int alt = 0;
    for (const HapUtil::Hap& h : haps) {
      ASSERT_EQ(h.seq.size(), 300u);
      alt += h.seq[150] != ref[350];
    }
    EXPECT_EQ(alt, 1);
    EXPECT_NE(err.find("Region chr1:201-500 reads 24 real clips 24 haps 2 mem="), std::string::npos) << err;
    // The feature-graph mode skips the clip preparation and its lines.
    EXPECT_EQ(err.find("Read0 a") == std::string::npos, mode == 1) << err;
  }
}

// Six heterozygous SNVs 100 bases apart, alternating between the two
// haplotypes, under reads of the whole window with 2% substitutions: few
// reads hold the 102 bases around a branch without an error, so growing k to
// the SNV spacing loses links between alternate paths, and the graph at the
// error-free bound (k 34) holds 64 paths. The read-phased walks give the two
// haplotypes; the growth up to the window length does not. Error-free reads
// give them either way.
TEST(HybridAssembly, NoisyReadsPhaseDistantHeterozygousSnvs) {
  const std::string ref = reference();
  std::string h[2] = {ref, ref};
  for (int i = 0; i < 6; ++i) {
    const size_t at = size_t(250 + 100 * i);
    h[i % 2][at] = ref[at] == 'A' ? 'C' : 'A';
  }
  struct Row {
    double error;
    bool bound, phase, equal;
  } rows[] = {{0.02, true, true, true}, {0.02, false, false, false}, {0.02, true, false, false},
              {0, true, true, true},    {0, false, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.error) + " " + std::to_string(row.bound) + std::to_string(row.phase));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    for (int i = 0; i < 24; ++i) {
      std::string seq = h[i % 2];
      for (char& c : seq)
        if (unit(rng) < row.error) c = "ACGT"[(std::string("ACGT").find(c) + 1 + rng() % 3) % 4];
      owned.push_back(bam_read(sam_line("n" + std::to_string(i), 0, 1, "1000M", seq, qualText(1000, row.error > 0 ? 17 : 40))));
      reads.push_back(owned.back().get());
    }
    Interval itv;
    itv.contig = "chr1";
    itv.start = 0;
    itv.end = 1000;
    const std::vector<unsigned char> bases(ref.begin(), ref.end());
    HapUtil::Param p;
    p.bound_kmer_growth = row.bound;
    p.phase_kmer_paths = row.phase;
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap_by_assemble(itv, bases, reads, haps, p);
    std::set<std::string> got, want = {h[0], h[1]};
    for (const HapUtil::Hap& x : haps) got.insert(x.seq);
    std::string text;
    for (const std::string& x : got) {
      text += " [" + std::to_string(x.size());
      for (size_t i = 0; i < x.size() && i < ref.size(); ++i)
        if (x[i] != ref[i]) text += " " + std::to_string(i);
      text += "]";
    }
    EXPECT_EQ(got == want, row.equal) << haps.size() << " haplotypes:" << text;
  }
}

// A haplotype cut back to a window: insertions at the window start belong
// before it, those at its end inside; a deletion across either end or at the
// start gives nothing.
TEST(HybridAssembly, HaplotypeCutToWindow) {
  const std::string ref = reference();
  struct Row {
    const char* cigar;
    Locus from, to;
    const char* want;  // "" when the cut fails
  } rows[] = {
      {"30M", 105, 125, "20M"},        {"10M2I20M", 110, 120, "10M"},  {"10M2I20M", 105, 110, "5M2I"},
      {"10M2I20M", 105, 125, "5M2I15M"}, {"10M5D15M", 105, 125, "5M5D10M"}, {"10M5D15M", 105, 115, "5M5D"},
      {"10M5D15M", 112, 125, ""},      {"10M5D15M", 105, 112, ""},     {"10M5D15M", 110, 125, ""},
      {"5S25M", 105, 125, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.cigar) + " " + std::to_string(row.from) + "-" + std::to_string(row.to));
    HapUtil::Hap h;
    h.pos = 100;
    h.cigar = Cigar(row.cigar);
    h.seq = ref.substr(0, size_t(h.cigar.getReadLength()));
    h.quals.assign(h.seq.size(), 40);
    // The expected bases: walk the same CIGAR.
    std::string want;
    Locus r = 100;
    size_t q = 0;
    for (size_t i = 0; i < h.cigar.size(); ++i) {
      const uint32_t op = h.cigar.op(i), n = h.cigar.len(i);
      for (uint32_t j = 0; j < n; ++j) {
        const bool inside = op == BAM_CINS ? r > row.from && r <= row.to : r >= row.from && r < row.to;
        if (Cigar::consumesRead(op) && inside) want += h.seq[q];
        q += Cigar::consumesRead(op);
        r += Cigar::consumesRef(op);
      }
    }
    HapUtil::Hap cut;
    const bool ok = HapUtil::cutHap(h, row.from, row.to, cut);
    ASSERT_EQ(ok, *row.want != 0) << cut.cigar.toString();
    if (!ok) continue;
    EXPECT_EQ(cut.cigar.toString(), row.want);
    EXPECT_EQ(cut.pos, int32_t(row.from));
    EXPECT_EQ(cut.seq, want);
    EXPECT_EQ(cut.quals.size(), cut.seq.size());
  }
}

// Heterozygous SNVs 3 bases from the window start and 4 from its end, one on
// each haplotype, under reads that pass both ends: the window alone starts
// its graph past the first and ends it before the second, the window widened
// by the assembler's largest k finds both haplotypes, cut to the window.
TEST(HybridAssembly, VariantsAtTheWindowEndsNeedTheFlanks) {
  const std::string ref = reference();
  const size_t snv[2] = {303, 596};
  std::string h[2] = {ref, ref};
  for (int k : {0, 1}) h[k][snv[k]] = ref[snv[k]] == 'A' ? 'C' : 'A';
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::list<Read*> reads;
  for (int i = 0; i < 24; ++i) {
    const int start = 100 + (i * 3) % 20;
    owned.push_back(bam_read(sam_line("f" + std::to_string(i), 0, start + 1, "780M",
                                      h[i % 2].substr(size_t(start), 780), qualText(780, 30))));
    reads.push_back(owned.back().get());
  }
  Interval itv;
  itv.contig = "chr1";
  itv.start = 300;
  itv.end = 600;
  const std::vector<unsigned char> bases(ref.begin() + 300, ref.begin() + 600);
  const std::vector<unsigned char> whole(ref.begin(), ref.end());
  const std::set<std::string> want = {h[0].substr(300, 300), h[1].substr(300, 300)};
  for (int flank : {0, 1000}) {
    SCOPED_TRACE(flank);
    HapUtil::Param p;
    p.bound_kmer_growth = true;
    p.assembly_flank = flank;
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap_by_assemble(itv, bases, reads, haps, p, &whole, 0);
    std::set<std::string> got;
    for (const HapUtil::Hap& x : haps) {
      EXPECT_EQ(x.pos, 300);
      EXPECT_EQ(x.cigar.getReferenceLength(), 300);
      EXPECT_EQ(x.cigar.getReadLength(), int(x.seq.size()));
      got.insert(x.seq);
    }
    EXPECT_EQ(got == want, flank > 0) << haps.size() << " haplotypes";
  }
}

// The interval [start, end) of chr1.
Interval window(Locus start, Locus end) {
  Interval itv;
  itv.contig = "chr1";
  itv.start = start;
  itv.end = end;
  return itv;
}

// The haplotypes' sequences into got, and a line of their lengths and the
// places where each differs from ref.
std::string haplotypeText(const std::vector<HapUtil::Hap>& haps, const std::string& ref, std::set<std::string>& got) {
  std::string text;
  for (const HapUtil::Hap& x : haps) {
    got.insert(x.seq);
    text += " [" + std::to_string(x.seq.size());
    for (size_t i = 0; i < x.seq.size() && i < ref.size(); ++i)
      if (x.seq[i] != ref[i]) text += " " + std::to_string(i);
    text += "]";
  }
  return text;
}

// Heterozygous SNVs 300 bases apart on alternate haplotypes, and on one
// haplotype a pair 30 bases apart whose reads each carry one error between
// the two (quality 20, so k stops at the error-free bound for a share of one
// half, 68): no read holds
// a k-mer over both SNVs of the pair, the graph's path of that haplotype ends
// after the first, and a read-phased walk that stops there takes the
// reference for the rest. A walk that rejoins the graph where its reads do
// gives both haplotypes, the bases between by the reads' majority.
TEST(HybridAssembly, PhasedWalksRejoinPastDeadEnds) {
  const std::string ref = testutil::repeatFreeBases(3000, 29);
  std::string h[2] = {ref, ref};
  auto snv = [&](int k, size_t at) { h[k][at] = ref[at] == 'A' ? 'C' : 'A'; };
  for (int i = 0; i < 8; ++i) snv(i % 2, size_t(300 + 300 * i + (i >= 4 ? 300 : 0)));
  snv(1, 1500);
  snv(1, 1530);
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::list<Read*> reads;
  for (int i = 0; i < 20; ++i) {
    std::string seq = h[i % 2];
    if (i % 2 == 1) {
      const size_t at = size_t(1501 + (i / 2) * 28 / 10);
      seq[at] = seq[at] == 'G' ? 'T' : 'G';
    }
    owned.push_back(bam_read(sam_line("j" + std::to_string(i), 0, 1, "3000M", seq, qualText(3000, 20))));
    reads.push_back(owned.back().get());
  }
  const Interval itv = window(0, 3000);
  const std::vector<unsigned char> bases(ref.begin(), ref.end());
  const std::set<std::string> want = {h[0], h[1]};
  for (int rejoin : {0, 1}) {
    SCOPED_TRACE(rejoin);
    HapUtil::Param p;
    p.error_free_kmer_share = 0.5;
    p.bound_kmer_growth = true;
    p.rejoin_kmer_walks = rejoin;
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap_by_assemble(itv, bases, reads, haps, p);
    std::set<std::string> got;
    const std::string text = haplotypeText(haps, ref, got);
    EXPECT_EQ(got == want, rejoin == 1) << text;
  }
}

// Heterozygous SNVs 250 bases apart on alternate haplotypes, and at 1500 a
// base that one of the second haplotype's reads and two of the first's read
// wrongly, the same way (enough reads to keep that branch). Past 1300 the
// second haplotype has that read (phased by all the SNVs before) and two
// that start at 1400 and 1495 (no phase yet, or not at the branch), so its
// read-phased walk takes the wrong base by weight. The same walk with that
// close choice made the other way is one more candidate, and the genotype
// choice by whole reads keeps it.
TEST(HybridAssembly, CloseWalkChoicesAreWeighedByWholeReads) {
  const std::string ref = testutil::repeatFreeBases(3000, 31);
  std::string h[2] = {ref, ref};
  for (int i = 0; i < 10; ++i) {
    const size_t at = size_t(250 + 250 * i + (i >= 5 ? 250 : 0));
    h[i % 2][at] = ref[at] == 'A' ? 'C' : 'A';
  }
  const size_t bad = 1500;
  const char wrong = ref[bad] == 'G' ? 'T' : 'G';
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::list<Read*> reads;
  auto add = [&](const std::string& name, const std::string& hap, size_t from, size_t to, bool err) {
    std::string seq = hap.substr(from, to - from);
    if (err) seq[bad - from] = wrong;
    owned.push_back(bam_read(sam_line(name, 0, int(from) + 1, std::to_string(to - from) + "M", seq,
                                      qualText(to - from, 20))));
    reads.push_back(owned.back().get());
  };
  for (int i = 0; i < 10; ++i) add("a" + std::to_string(i), h[0], 0, 3000, i < 2);
  for (int i = 0; i < 7; ++i) add("b" + std::to_string(i), h[1], 0, 1300, false);
  add("e", h[1], 0, 3000, true);
  add("f", h[1], 1400, 3000, false);
  add("g", h[1], 1495, 3000, false);
  const Interval itv = window(0, 3000);
  const std::vector<unsigned char> bases(ref.begin(), ref.end());
  const std::set<std::string> want = {h[0], h[1]};
  for (int alternatives : {0, 6}) {
    SCOPED_TRACE(alternatives);
    HapUtil::Param p;
    p.phase_walk_alternatives = alternatives;
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap_by_assemble(itv, bases, reads, haps, p);
    std::set<std::string> got;
    const std::string text = haplotypeText(haps, ref, got);
    EXPECT_EQ(got == want, alternatives > 0) << text;
  }
}

}  // namespace
