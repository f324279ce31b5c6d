// Record assembly: genotype fields, depths, the GQ statistics and the
// choice of the known variant.
#include "algo/annotator/AnnotationContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace {

using Values = VariantContext::ValueList;

// ctx holds raw pointers into this object (ref, alts, gls, samples, identity), so a Site must stay
// where it was built: a copy or a move would leave those pointers on the old object. Tests may
// still change ctx between construction and fill().
struct Site {
  std::string bases = "ACG";
  // Members are built in declaration order, so bases has to stay above ref, which takes its data
  // pointer.
  Allele ref{bases.data(), 1};
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<std::string> samples;
  std::vector<int> identity;
  AnnotationContext ctx;
  VariantContext record;

  explicit Site(std::vector<Allele> a, std::vector<GenotypeLikelihoods> g) : alts(std::move(a)), gls(std::move(g)) {
    // One sample per likelihood entry, named S1, S2 and so on, with sample index and column equal.
    for (size_t i = 0; i < gls.size(); ++i) {
      samples.push_back("S" + std::to_string(i + 1));
      identity.push_back(static_cast<int>(i));
    }
    ctx.contig = "chr1";
    // Positions are 0-based: this site is POS 11 in a VCF line, and with a one-base REF the record
    // ends at 11.
    ctx.pos = 10;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 50;
    ctx.sampleGLs = &gls;
    ctx.samples = &samples;
    ctx.columnToSample = &identity;
    ctx.sampleToColumn = &identity;
    // Reads the members rather than the parameter a, which has been moved from by now.
    ctx.variantKinds = Allele::variantType(ref, alts);
  }
  void fill() {
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
  }
  const Values& fmt(const char* s, const char* k) { return record.formatValues(s, k); }
};

// Takes log10 likelihoods in VCF genotype order, which for a diploid with one ALT is 0/0, 0/1,
// 1/1. A PL is -10 times the distance to the best one: -3, 0, -12 gives 30, 0, 120.
GenotypeLikelihoods gl(std::vector<double> v, int ploidy = 2) {
  GenotypeLikelihoods g;
  g.ploidy = ploidy;
  g.gl = std::move(v);
  return g;
}

TEST(FillGenotypes, NoDataAndNoCalls) {
  // Three samples: no likelihoods at all, three equal ones, and a clear 0/1. The first two must
  // come out as no-calls; the GQ of the third is its second-smallest PL, 30.
  Site s({Allele("C", 1)}, {GenotypeLikelihoods(), gl({0, 0, 0}), gl({-3, 0, -12})});
  s.fill();
  EXPECT_EQ(s.fmt("S1", "GT"), Values{"./."});
  EXPECT_TRUE(s.fmt("S1", "PL").empty());
  EXPECT_TRUE(s.fmt("S1", "GQ").empty());
  EXPECT_EQ(s.fmt("S2", "GT"), Values{"./."});  // every PL zero
  EXPECT_TRUE(s.ctx.genotypes[1].empty());
  EXPECT_EQ(s.fmt("S3", "GT"), Values{"0/1"});
  EXPECT_EQ(s.fmt("S3", "PL"), (Values{"30", "0", "120"}));
  EXPECT_EQ(s.fmt("S3", "GQ"), Values{"30"});
  // These are copies per allele, not allele indices: 0/1 is one REF and one C.
  EXPECT_EQ(s.ctx.genotypes[2], (std::vector<int>{1, 1}));
  // Only one sample got a GQ.
  EXPECT_EQ(s.ctx.gqMean, 30);
  // A sample standard deviation divides by n - 1, which is zero for a single GQ.
  EXPECT_TRUE(std::isnan(s.ctx.gqStdDev));
  // No reads at all: no AD and no DP.
  EXPECT_TRUE(s.fmt("S3", "AD").empty());
  EXPECT_TRUE(s.fmt("S3", "DP").empty());
  // Site columns.
  EXPECT_EQ(s.record.chrom, "chr1");
  EXPECT_EQ(s.record.pos, 10u);
  EXPECT_EQ(s.record.end, 11u);
  EXPECT_EQ(s.record.qual, 50);
}

TEST(FillGenotypes, GQCapAndStatistics) {
  // The second-smallest PL of S1 is 120. Its written GQ is capped at 99, but the statistics take
  // the uncapped value: the mean is (120 + 30) / 2 = 75, and the two squared deviations of 45 are
  // divided by n - 1 = 1.
  Site s({Allele("C", 1)}, {gl({-12, 0, -20}), gl({0, -3, -9})});
  s.fill();
  EXPECT_EQ(s.fmt("S1", "GQ"), Values{"99"});
  EXPECT_EQ(s.fmt("S2", "GQ"), Values{"30"});
  EXPECT_EQ(s.fmt("S2", "GT"), Values{"0/0"});
  EXPECT_DOUBLE_EQ(s.ctx.gqMean, 75);
  EXPECT_DOUBLE_EQ(s.ctx.gqStdDev, std::sqrt(2 * 45.0 * 45.0));
}

TEST(FillGenotypes, DroppedAlleleIsLeftOut) {
  // Genotypes over REF, C (dropped), T: 0/0 0/1 1/1 0/2 1/2 2/2.
  Site s({Allele("C", 0), Allele("T", 1)}, {gl({-4, -1, -9, 0, -8, -6})});
  std::vector<ReadClip> clips;
  s.ctx.readClips = &clips;  // reads exist, none of them here
  s.fill();
  // A zero-length allele marks a dropped one. T moves from allele 2 to allele 1, so the best
  // genotype, 0/2, is written as 0/1. The likelihood of -1 for REF with C would be a PL of 10 and
  // must not show up.
  EXPECT_EQ(s.record.alts.size(), 1u);
  EXPECT_EQ(s.fmt("S1", "GT"), Values{"0/1"});
  // Only 0/0, 0/2 and 2/2, less the best.
  EXPECT_EQ(s.fmt("S1", "PL"), (Values{"40", "0", "60"}));
  // Zeros rather than absent fields, because readClips is set even though it is empty.
  EXPECT_EQ(s.fmt("S1", "AD"), (Values{"0", "0"}));
  EXPECT_EQ(s.fmt("S1", "DP"), Values{"0"});
}

TEST(FillGenotypes, ManyGenotypesWriteNoPLWithoutReadsOrForHaploids) {
  // Haploid over 150 alleles: 150 genotypes.
  std::vector<Allele> alts;
  static const char* kBases = "ACGT";
  // The index runs from 1 to 3, so the ALTs are C, G and T and never the REF base A. They repeat,
  // as only their number matters here.
  for (int i = 0; i < 149; ++i) alts.emplace_back(kBases + (i % 3) + 1, 1);
  std::vector<double> v(150, -5);
  // For a haploid the genotype index is the allele index, hence GT 3. The GQ of 50 is still
  // written when the PLs are not.
  v[3] = 0;
  Site hap(alts, {gl(v, 1)});
  hap.fill();
  EXPECT_TRUE(hap.fmt("S1", "PL").empty());
  EXPECT_EQ(hap.fmt("S1", "GT"), Values{"3"});
  EXPECT_EQ(hap.fmt("S1", "GQ"), Values{"50"});
  // Diploid over 14 alleles (105 genotypes) with reads: PLs are written.
  std::vector<Allele> alts13(alts.begin(), alts.begin() + 13);
  // A diploid over 14 alleles has 14 * 15 / 2 = 105 genotypes. dip and bare differ only in
  // readClips, so the reads alone decide whether PLs are written.
  std::vector<double> w(105, -5);
  w[0] = 0;
  Site dip(alts13, {gl(w)});
  std::vector<ReadClip> clips;
  dip.ctx.readClips = &clips;
  dip.fill();
  EXPECT_EQ(dip.fmt("S1", "PL").size(), 105u);
  Site bare(alts13, {gl(w)});
  bare.fill();
  EXPECT_TRUE(bare.fmt("S1", "PL").empty());
}

TEST(FillGenotypes, UnsupportedGenotypesGetFinitePLs) {
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite likelihood gets the larger of 99 and the biggest finite PL. In {-inf, -15, -1} the
  // finite PLs are 140 and 0, so the first becomes 140, while in {0, -0.3, -inf} the last becomes
  // 99. Finite PLs such as 200 are not capped; the GQ is.
  const struct {
    std::vector<double> gl;
    Values pl, gq;
  } cases[] = {
      {{0, -0.3, -inf}, {"0", "3", "99"}, {"3"}},
      {{-0.3, 0, -inf}, {"3", "0", "99"}, {"3"}},
      {{0, -inf, -inf}, {"0", "99", "99"}, {"99"}},
      {{-inf, -15, -1}, {"140", "140", "0"}, {"99"}},
      {{0, -5, -20}, {"0", "50", "200"}, {"50"}},
  };
  for (const auto& c : cases) {
    Site s({Allele("C", 1)}, {gl(c.gl)});
    s.fill();
    EXPECT_EQ(s.fmt("S1", "PL"), c.pl) << c.gl[0] << " " << c.gl[1] << " " << c.gl[2];
    EXPECT_EQ(s.fmt("S1", "GQ"), c.gq) << c.gl[0] << " " << c.gl[1] << " " << c.gl[2];
  }
}

TEST(FillGenotypes, SaturatedPLsGiveANoCall) {
  // The distances to the best are 1e9 and 2e9, which would make PLs of 1e10 and 2e10, beyond a
  // 32-bit integer. The sample becomes a no-call although 0/0 is the likeliest, and no GQ is left
  // to average.
  Site s({Allele("C", 1)}, {gl({-3e9, -4e9, -5e9})});
  s.fill();
  EXPECT_EQ(s.fmt("S1", "GT"), Values{"./."});
  EXPECT_TRUE(s.fmt("S1", "PL").empty());
  EXPECT_TRUE(std::isnan(s.ctx.gqMean));
}

TEST(FillGenotypes, DepthsFromReadClipsAndPileup) {
  ReadGroup rg;
  rg.sampleIndex = 0;
  // Reads covering position 10 with 10M alignments from position 5.
  static const char* kRead = "AAAAACAAAA";  // offset 5 at position 10
  // BAM packs a CIGAR element as length << 4 with the operation in the low four bits; operation 0
  // is M.
  const bam_cigar_t cigar[] = {10u << 4};
  std::vector<Read> reads(5);
  for (Read& r : reads) {
    // The span is half-open, 5 to 15, so position 10 falls on the C of kRead, the ALT base.
    r.pos = 5;
    r.end = 15;
    r.len = 10;
    r.cigar = cigar;
    r.ncigar = 1;
    r.bases = reinterpret_cast<const uint8_t*>(kRead);
    r.rg = &rg;
  }
  std::vector<ReadClip> clips(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) clips[i].read = &reads[i];
  const double nan = std::nan("");
  // REF, ALT: REF, ALT, ALT, tie (0.2 apart), uninformative.
  const std::vector<double> ll = {-0.1, -2, -2, -0.1, -3, -0.2, -1, -1.2, nan, -1};
  Site s({Allele("C", 1)}, {gl({-5, 0, -9})});
  s.ctx.readClips = &clips;
  // A flat table with one row per clip and the columns REF, ALT: ten values for five reads. The
  // tie and the NaN row support nothing, which leaves one REF and two ALT reads.
  s.ctx.readAlleleLL = ll.data();
  s.fill();
  EXPECT_EQ(s.fmt("S1", "AD"), (Values{"1", "2"}));
  EXPECT_EQ(s.fmt("S1", "DP"), Values{"3"});  // without a pileup, the reads that counted
  // With a pileup and a diploid sample: every pileup read of the sample.
  std::list<Read*> pile;
  for (Read& r : reads) pile.push_back(&r);
  Site p({Allele("C", 1)}, {gl({-5, 0, -9})});
  p.ctx.readClips = &clips;
  p.ctx.readAlleleLL = ll.data();
  p.ctx.pileup = &pile;
  p.fill();
  EXPECT_EQ(p.fmt("S1", "DP"), Values{"5"});
  // Pileup only: the base table (REF A, ALT C).
  Site q({Allele("C", 1)}, {gl({-5, 0, -9})});
  q.ctx.pileup = &pile;
  q.fill();
  // Without likelihoods the bases themselves are counted, and all five reads show C, so even the
  // two uninformative ones above now count.
  EXPECT_EQ(q.fmt("S1", "AD"), (Values{"0", "5"}));
  EXPECT_EQ(q.fmt("S1", "DP"), Values{"5"});
}

// Known-variant lines parsed in place.
struct Known {
  // The lines are parsed in place, so text has to outlive events and must not change after the
  // constructor.
  std::vector<std::string> text;
  std::vector<VCFCache::Event> events;
  std::vector<const VCFCache::Event*> ptrs;
  // text is declared before events, so its size is known when events is built. events gets its
  // full size at once and never grows, which keeps the addresses in ptrs valid.
  explicit Known(std::vector<std::string> lines) : text(std::move(lines)), events(text.size()) {
    for (size_t i = 0; i < text.size(); ++i) {
      EXPECT_EQ(events[i].parse(text[i].data()), 0);
      ptrs.push_back(&events[i]);
    }
  }
};

TEST(AnnotateDbsnp, Matching) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string ref;
    std::vector<std::string> alts;
    std::string wantId;
  };
  // POS 11 is the 0-based site 10. Alleles are compared by the change they describe: AT>CT is A>C
  // once the shared T is gone, and ATG>AG deletes the same T as AT>A. Among events with a match,
  // more matched ALTs win, then fewer unmatched ones, then the earlier event.
  const Case cases[] = {
      {"both one match: fewer unmatched wins",
       {"chr1\t11\trs1\tA\tA,C\t.\t.\t.", "chr1\t11\trs2\tA\tC\t.\t.\t."}, "A", {"C"}, "rs2"},
      {"more matches win", {"chr1\t11\trs1\tA\tC\t.\t.\t.", "chr1\t11\trs2\tA\tC,T\t.\t.\t."}, "A", {"C", "T"}, "rs2"},
      {"full tie: the first", {"chr1\t11\trs1\tA\tC\t.\t.\t.", "chr1\t11\trs2\tA\tC\t.\t.\t."}, "A", {"C"}, "rs1"},
      {"other position", {"chr1\t10\trs1\tA\tC\t.\t.\t.", "chr1\t12\trs2\tA\tC\t.\t.\t."}, "A", {"C"}, ""},
      {"no match", {"chr1\t11\trs1\tA\tG\t.\t.\t."}, "A", {"C"}, ""},
      {"longer event REF, same SNP", {"chr1\t11\trs1\tAT\tCT\t.\t.\t."}, "A", {"C"}, "rs1"},
      {"longer site REF, same deletion", {"chr1\t11\trs1\tAT\tA\t.\t.\t."}, "ATG", {"AG"}, "rs1"},
      {"insertion against a deletion", {"chr1\t11\trs1\tA\tAT\t.\t.\t."}, "AT", {"A"}, ""},
      {"symbolic", {"chr1\t11\trs1\tA\t<NON_REF>\t.\t.\t."}, "A", {"<NON_REF>"}, "rs1"},
      // Known-sites files as other tools write them match as the clean line.
      {"lower case", {"chr1\t11\trs1\tat\tcT,g\t.\t.\t."}, "A", {"C"}, "rs1"},
      {"CR LF", {"chr1\t11\trs1\tA\tC\t.\t.\t.\r"}, "A", {"C"}, "rs1"},
      {"split records", {"chr1\t11\trs1\tA\tG\t.\t.\t.", "chr1\t11\trs2\tA\tC\t.\t.\t."}, "A", {"C"}, "rs2"},
      {"merged with symbolic", {"chr1\t11\trs1\tA\tC,<DEL>,<*>\t.\t.\t."}, "A", {"C"}, "rs1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Known k(c.lines);
    // The alleles are built from pointers into these strings, so they stay in scope until
    // annotateDbsnp has run.
    std::vector<std::string> altText = c.alts;
    std::vector<Allele> alts;
    for (const std::string& a : altText) {
      if (a[0] == '<') alts.push_back(Allele::NON_REF);
      else alts.emplace_back(a.data(), static_cast<int32_t>(a.size()));
    }
    AnnotationContext ctx;
    Allele ref(c.ref.data(), static_cast<int32_t>(c.ref.size()));
    ctx.pos = 10;
    ctx.ref = &ref;
    ctx.alts = &alts;
    VariantContext r;
    ctx.annotateDbsnp(r, k.ptrs);
    EXPECT_EQ(r.id, c.wantId);
    // The DB flag goes together with the ID: both are set or neither is.
    EXPECT_EQ(r.info.count("DB"), c.wantId.empty() ? 0u : 1u);
  }
}

}  // namespace
