// The read-based annotators (strand bias, rank sums, coverage and mapping
// quality, median read metrics) on hand-made reads through their pileup,
// read-clip and record paths.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using Values = VariantContext::ValueList;

using testutil::TestRead;

// A site at position 100 with REF A and the given alternates, one sample
// per read group.
struct Site {
  // ref and alts are built from pointers into refText and altText, so both strings are members
  // that last as long as the Site and must not change once the constructor has run.
  std::string refText = "A";
  std::vector<std::string> altText;
  Allele ref;
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<std::string> samples;
  std::vector<int> identity;
  std::vector<ReadGroup> groups;
  AlleleCountResult ac;
  AnnotationContext ctx;
  VariantContext record;
  // Each TestRead has its own heap block, so the Read pointers in pile and clips, and the
  // reference that add returns, hold when this vector grows.
  std::vector<std::unique_ptr<TestRead>> reads;
  std::list<Read*> pile;
  std::vector<ReadClip> clips;
  // Likelihoods row by row, one row per clip in the order of clips, each with alts.size() + 1
  // columns. With one alternate, the REF column of read 3 is ll[3 * 2].
  std::vector<double> ll;

  Site(std::vector<std::string> a, size_t nSamples, const std::string& r = "A") : refText(r), altText(std::move(a)) {
    ref = Allele(refText.data(), static_cast<int32_t>(refText.size()));
    for (const std::string& s : altText) alts.emplace_back(s.data(), static_cast<int32_t>(s.size()));
    groups.resize(nSamples);
    for (size_t i = 0; i < nSamples; ++i) {
      samples.push_back("S" + std::to_string(i));
      identity.push_back(static_cast<int>(i));
      groups[i].sampleIndex = static_cast<int>(i);
    }
    gls.resize(nSamples);
    // One value per unordered pair of alleles: one alternate gives 2 * 3 / 2 = 3 genotypes, two
    // give 6.
    for (auto& g : gls) g.gl.assign((alts.size() + 1) * (alts.size() + 2) / 2, 0.0);
    ctx.pos = 100;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 60;
    ctx.sampleGLs = &gls;
    ctx.samples = &samples;
    ctx.columnToSample = ctx.sampleToColumn = &identity;
    ctx.acResult = &ac;
    ctx.variantKinds = Allele::variantType(ref, alts);
    // Each sample starts as a heterozygote. The entries count copies per allele, REF first, and
    // the resize fills with zeros, so two alternates give {1, 1, 0}. Tests that need another
    // genotype overwrite this after construction.
    ctx.genotypes.assign(nSamples, std::vector<int>{1, 1});
    for (auto& g : ctx.genotypes) g.resize(alts.size() + 1);
  }
  // A read over the site supporting allele a (row of likelihoods), in the
  // pileup and as a clip.
  Read& add(size_t sample, int allele, uint16_t flag = 0, uint8_t mapq = 60, uint8_t qual = 30,
            const std::string& cig = "100M", Locus pos = 50) {
    reads.push_back(std::make_unique<TestRead>(pos, cig, 100, mapq, flag, qual, &groups[sample]));
    Read& r = reads.back()->read;
    // Only the first base of the allele goes into the read, so a longer alternate such as AT looks
    // like REF A at the site. A negative allele gets G.
    const char base = allele == 0 ? refText[0] : allele > 0 ? altText[static_cast<size_t>(allele - 1)][0] : 'G';
    // The index is the distance from the read's start to the site: the default pos 50 gives 50,
    // and pos 1 gives 99, the last base of a 100-base read.
    reads.back()->bases[static_cast<size_t>(100 - pos)] = base;
    pile.push_back(&r);
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = 100;
    clips.push_back(c);
    // The supported allele gets -0.1 and the others -3.0, so allele 1 of a one-alternate site has
    // the row {-3.0, -0.1}. A negative allele has NaN in the REF column and 0.0 in the rest; that
    // first column is what marks the read as unusable for the tables.
    for (size_t k = 0; k <= alts.size(); ++k)
      ll.push_back(allele < 0 ? (k == 0 ? std::nan("") : 0.0) : static_cast<int>(k) == allele ? -0.1 : -3.0);
    return r;
  }
  // Call this after the last add: ll.data() is taken here, and a later push_back may move the
  // buffer. With neither this nor usePileup called, the context has no reads and annotate works
  // from the raw values in the record.
  void useClips() {
    ctx.readClips = &clips;
    ctx.readAlleleLL = ll.data();
  }
  void usePileup() { ctx.pileup = &pile; }
  const Values& info(const char* k) { return record.infoValues(k); }
  const Values& fmt(size_t s, const char* k) { return record.formatValues(samples[s], k); }
};

// Finds the builder by key, first among the INFO keys and then among the FORMAT keys, so key must
// be registered in one of them. X is the annotator class the builder is expected to create, and
// gvcf selects the emit mode.
template <class X>
std::unique_ptr<Annotator> make(const char* key, int gvcf, std::vector<std::string> info,
                                std::vector<std::string> format = {}) {
  AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, nullptr);
  if (!b) b = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, nullptr);
  std::unique_ptr<Annotator> a(b->create(gvcf));
  EXPECT_NE(dynamic_cast<X*>(a.get()), nullptr);
  a->infoKeys.insert(info.begin(), info.end());
  a->formatKeys.insert(format.begin(), format.end());
  VCFHeader h;
  // The header itself is thrown away. The call matters because addHeader rewrites infoKeys and
  // formatKeys to suit the emit mode, so the requested keys have to be inserted before it.
  a->addHeader(h);
  return a;
}

TEST(StrandBias, HeaderKeysFollowTheEmitMode) {
  VCFHeader h;
  // In gVCF mode the final values asked for turn into the raw forms they can be computed from
  // later. The second half of the test goes the other way: asking for raw forms in mode 0 selects
  // the four final values.
  auto g = make<StrandBiasAnnotator>("FS", 1, {"FS", "AS_SOR"});
  EXPECT_EQ(g->formatKeys, std::set<std::string>{"SB"});
  EXPECT_EQ(g->infoKeys, std::set<std::string>{"AS_SB_TABLE"});
  auto v = make<StrandBiasAnnotator>("FS", 0, {"AS_SB_TABLE"}, {"SB"});
  EXPECT_EQ(v->infoKeys, (std::set<std::string>{"AS_FS", "AS_SOR", "FS", "SOR"}));
  EXPECT_TRUE(v->formatKeys.empty());
}

TEST(StrandBias, ReadClipPath) {
  auto a = make<StrandBiasAnnotator>("FS", 0, {"FS", "SOR", "AS_FS", "AS_SOR"});
  // Set after make, because addHeader empties the FORMAT keys of this annotator in mode 0.
  a->formatKeys = {"SB", "SAC"};
  Site s({"C"}, 2);
  for (int i = 0; i < 10; ++i) s.add(0, 0, 0);
  for (int i = 0; i < 10; ++i) s.add(0, 1, 16);
  s.add(1, 0, 0);
  s.add(1, 1, 16);
  s.add(0, -1);  // uninformative: counted but in no table
  s.useClips();
  a->annotate(s.record, s.ctx);
  // The cells run REF forward, REF reverse, ALT forward, ALT reverse; flag 16 marks the reverse
  // strand.
  EXPECT_EQ(s.fmt(0, "SB"), (Values{"10", "0", "0", "10"}));
  EXPECT_EQ(s.fmt(0, "SAC"), (Values{"10", "0", "0", "10"}));
  EXPECT_EQ(s.fmt(1, "SB"), (Values{"1", "0", "0", "1"}));
  // The second sample sums to 2: in the odds-ratio table, not the Fisher one.
  EXPECT_EQ(s.info("FS"), Values{"49.656"});
  char sor[32];
  snprintf(sor, sizeof sor, "%.3f", StrandBiasTests::symmetricOddsRatio({11, 0, 0, 11}));
  EXPECT_EQ(s.info("SOR"), Values{sor});
  EXPECT_EQ(s.info("AS_FS").size(), 1u);
  EXPECT_EQ(s.info("AS_SOR").size(), 1u);
}

TEST(StrandBias, WorkedTableAndEmptyTables) {
  auto a = make<StrandBiasAnnotator>("FS", 0, {"FS", "SOR"});
  Site s({"C"}, 1);
  for (int i = 0; i < 10; ++i) s.add(0, 0, 0);
  for (int i = 0; i < 10; ++i) s.add(0, 1, 16);
  s.useClips();
  a->annotate(s.record, s.ctx);
  EXPECT_EQ(s.info("FS"), Values{"49.656"});
  // Adding one to each cell of 10,0,0,10 gives 11 * 11 / (1 * 1) = 121; with its inverse that is
  // 121.008, and the natural logarithm is 4.796.
  EXPECT_EQ(s.info("SOR"), Values{"4.796"});
  Site u({"C"}, 1);
  u.add(0, -1);
  u.useClips();
  a->annotate(u.record, u.ctx);
  EXPECT_EQ(u.info("FS"), Values{"0.000"});
  // A table of zeros becomes four ones, so the ratio plus its inverse is 2 and the logarithm
  // 0.693. The site still gets both values although its one read is uninformative.
  EXPECT_EQ(u.info("SOR"), Values{"0.693"});
}

TEST(StrandBias, PileupPathQualityRules) {
  auto a = make<StrandBiasAnnotator>("FS", 0, {"FS", "SOR"});
  Site s({"C"}, 1);
  // The last two arguments are mapping quality and base quality. Of these four reads, the first
  // and the last are left in the table, one REF forward and one ALT reverse.
  s.add(0, 0, 0, 16, 40);  // mapping quality 16: T1 only
  s.add(0, 0, 0, 60, 5);   // base quality 5: skipped
  s.add(0, 1, 16, 0, 40);  // mapping quality 0: skipped
  s.add(0, 1, 16, 60, 40);
  s.usePileup();
  a->annotate(s.record, s.ctx);
  // T1 = 1,0,0,1 (sum 2: in the odds ratio, not Fisher): FS 0, SOR of 1,0,0,1.
  EXPECT_EQ(s.info("FS"), Values{"0.000"});
  char want[32];
  snprintf(want, sizeof want, "%.3f", StrandBiasTests::symmetricOddsRatio({1, 0, 0, 1}));
  EXPECT_EQ(s.info("SOR"), Values{want});
  EXPECT_TRUE(s.fmt(0, "SB").empty());
}

TEST(StrandBias, GVCFRawTablesAndTheRecordPath) {
  auto g = make<StrandBiasAnnotator>("FS", 1, {"FS", "AS_FS"});
  Site s({"C", ""}, 1);  // the second alternate is dropped
  for (int i = 0; i < 12; ++i) s.add(0, 0, 0);
  for (int i = 0; i < 10; ++i) s.add(0, 0, 16);
  for (int i = 0; i < 3; ++i) s.add(0, 1, 0);
  for (int i = 0; i < 4; ++i) s.add(0, 1, 16);
  s.useClips();
  g->annotate(s.record, s.ctx);
  EXPECT_EQ(s.fmt(0, "SB"), (Values{"12", "10", "3", "4"}));
  // The table has one segment per allele that is kept, REF first; the empty alternate adds no
  // third segment.
  EXPECT_EQ(s.info("AS_SB_TABLE"), Values{"12,10|3,4"});
  EXPECT_TRUE(s.info("FS").empty());
  // Re-annotation from the raw forms: the same values as from the reads.
  auto v = make<StrandBiasAnnotator>("FS", 0, {"FS", "SOR", "AS_FS", "AS_SOR"});
  Site direct({"C"}, 1);
  for (int i = 0; i < 12; ++i) direct.add(0, 0, 0);
  for (int i = 0; i < 10; ++i) direct.add(0, 0, 16);
  for (int i = 0; i < 3; ++i) direct.add(0, 1, 0);
  for (int i = 0; i < 4; ++i) direct.add(0, 1, 16);
  direct.useClips();
  v->annotate(direct.record, direct.ctx);
  Site rec({"C"}, 2);
  // These are the raw texts the gVCF half above produced for the same 29 reads. No reads are
  // attached to this site, so the values can come only from the record.
  rec.record.setInfo("AS_SB_TABLE", "%s", "12,10|3,4");
  rec.record.setFormat("S0", "SB", "%s", "12,10,3,4");
  rec.record.setFormat("S1", "SB", "%s", "5,5,5,5");
  // If this sample were pooled, the table would be 17,15,8,9 instead of 12,10,3,4 and FS would no
  // longer have to match the direct site.
  rec.ctx.genotypes[1].clear();  // a no-call: its SB is ignored but removed
  v->annotate(rec.record, rec.ctx);
  EXPECT_EQ(rec.info("FS"), direct.info("FS"));
  EXPECT_EQ(rec.info("SOR"), direct.info("SOR"));
  EXPECT_EQ(rec.info("AS_FS"), direct.info("AS_FS"));
  EXPECT_EQ(rec.info("AS_SOR"), direct.info("AS_SOR"));
  EXPECT_TRUE(rec.info("AS_SB_TABLE").empty());
  EXPECT_TRUE(rec.fmt(0, "SB").empty());
  EXPECT_TRUE(rec.fmt(1, "SB").empty());
}

TEST(RankSum, ClipPathGroupsAndPositions) {
  auto a = make<RankSumAnnotator>("BaseQRankSum", 0,
                                  {"BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ",
                                   "ClippingRankSum", "AS_MQRankSum"});
  Site s({"C"}, 1);
  // One ALT read with the higher mapping and base quality against three REF reads. The statistics
  // are positive when ALT ranks above REF, which the two sign checks below rely on.
  s.add(0, 1, 0, 60, 30);
  for (int i = 0; i < 3; ++i) s.add(0, 0, 0, 50, 20);
  s.useClips();
  a->annotate(s.record, s.ctx);
  ASSERT_EQ(s.info("BaseQRankSum").size(), 1u);
  EXPECT_GT(std::stod(s.info("BaseQRankSum")[0]), 0);  // the ALT read has the higher quality
  EXPECT_GT(std::stod(s.info("MQRankSum")[0]), 0);
  EXPECT_EQ(s.info("ReadPosEndDist"), Values{"49.000"});  // offset 50 of 100: position 49
  EXPECT_EQ(s.info("NBQ"), Values{"30.000"});
  // No read is clipped, so all the values tie and the statistic is zero.
  EXPECT_EQ(s.info("ClippingRankSum"), Values{"0.000"});
  EXPECT_EQ(s.info("AS_MQRankSum").size(), 1u);
  // Only REF reads: no rank sums, but the end distance.
  Site r({"C"}, 1);
  for (int i = 0; i < 3; ++i) r.add(0, 0);
  r.useClips();
  a->annotate(r.record, r.ctx);
  EXPECT_TRUE(r.info("BaseQRankSum").empty());
  EXPECT_TRUE(r.info("MQRankSum").empty());
  EXPECT_EQ(r.info("ReadPosEndDist"), Values{"49.000"});
}

TEST(RankSum, GVCFRawHistogramsAndTheRecordPath) {
  auto g = make<RankSumAnnotator>("BaseQRankSum", 1, {"AS_MQRankSum"});
  EXPECT_EQ(g->infoKeys, std::set<std::string>{"AS_RAW_MQRankSum"});
  Site s({"C", "T"}, 1);
  for (int i = 0; i < 4; ++i) s.add(0, 0, 0, 30);
  s.add(0, 0, 0, 35);
  s.add(0, 0, 0, 35);
  s.add(0, 1, 0, 28);
  s.useClips();
  g->annotate(s.record, s.ctx);
  // Value and count pairs of the mapping qualities: REF has 30 four times and 35 twice, C has 28
  // once, and T has no read, which leaves the segment after the last bar empty.
  EXPECT_EQ(s.info("AS_RAW_MQRankSum"), Values{"30,4,35,2|28,1|"});
  auto v = make<RankSumAnnotator>("BaseQRankSum", 0, {"AS_MQRankSum"});
  Site rec({"C"}, 1);
  // Ten REF and two ALT reads, all of quality 60: everything ties, so the result is 0.000 and not
  // a missing value.
  rec.record.setInfo("AS_RAW_MQRankSum", "%s", "60,10|60,2");
  v->annotate(rec.record, rec.ctx);
  EXPECT_EQ(rec.info("AS_MQRankSum"), Values{"0.000"});
  EXPECT_TRUE(rec.info("AS_RAW_MQRankSum").empty());
  // An alternate allele seen by no read gets nan.
  Site multi({"C", "T"}, 1);
  multi.add(0, 0, 0, 30);
  multi.add(0, 1, 0, 40);
  multi.useClips();
  v->annotate(multi.record, multi.ctx);
  ASSERT_EQ(multi.info("AS_MQRankSum").size(), 2u);
  // The list keeps one entry per alternate, so T holds its place after C even without a value.
  EXPECT_EQ(multi.info("AS_MQRankSum")[1], "nan");
}

TEST(RankSum, ReadPositionIsTheDistanceToTheNearerEnd) {
  auto a = make<RankSumAnnotator>("BaseQRankSum", 0, {"ReadPosEndDist"});
  // For offset o in a 100-base read the distance is min(o, 99 - o). Start 1 gives offset 99 and
  // distance 0; start 51 gives min(49, 50) and start 50 gives min(50, 49), both 49.
  for (auto [pos, want] : {std::pair<Locus, const char*>{1, "0.000"}, {51, "49.000"}, {50, "49.000"}}) {
    Site s({"C"}, 1);
    s.add(0, 0, 0, 60, 30, "100M", pos);  // the site at offset 100 - pos
    s.useClips();
    a->annotate(s.record, s.ctx);
    EXPECT_EQ(s.info("ReadPosEndDist"), Values{want}) << pos;
  }
}

TEST(RankSum, PileupInsertionsNeverMatch) {
  auto a = make<RankSumAnnotator>("BaseQRankSum", 0, {"BaseQRankSum", "ReadPosEndDist"});
  Site s({"AT"}, 1);
  s.add(0, 0);
  s.add(0, 1);  // its base at the site is 'A' as well
  s.usePileup();
  a->annotate(s.record, s.ctx);
  // In the pileup an alternate is recognised by its base, which cannot tell AT from A. No read
  // enters the ALT group, so there is no rank sum, while the end distance needs no such group.
  EXPECT_TRUE(s.info("BaseQRankSum").empty());
  EXPECT_EQ(s.info("ReadPosEndDist"), Values{"49.000"});
}

TEST(Coverage, PileupDepthsAndMappingQuality) {
  auto a = make<CoverageAnnotator>("DP", 0, {"DP", "UDP", "MQ"});
  Site s({"C"}, 1);
  s.add(0, 0, 0, 60);
  s.add(0, 1, 0, 40);
  s.add(0, 1, 0, 255);
  // Insert size 60 from 50 with the mate inward: its span ends at 110 ...
  Read& r = s.add(0, 1, 1 | 32, 60);
  r.isize = 40;
  r.mpos = 60;  // ... here at 90, before the site: not in DP, in UDP.
  s.usePileup();
  a->annotate(s.record, s.ctx);
  EXPECT_EQ(s.info("UDP"), Values{"4"});
  EXPECT_EQ(s.info("DP"), Values{"3"});
  char mq[16];
  // Only the qualities 60 and 40 enter. The read with 255, which stands for an unavailable mapping
  // quality in SAM, still counts in DP, and the read whose span ends before the site is left out
  // here as it is from DP.
  snprintf(mq, sizeof mq, "%.2f", std::sqrt((60.0 * 60 + 40 * 40) / 2));
  EXPECT_EQ(s.info("MQ"), Values{mq});
}

TEST(Coverage, ClipNaNKindsAndAlleleMappingQuality) {
  auto a = make<CoverageAnnotator>("DP", 0, {"DP", "UDP", "MQ", "AS_MQ", "QD"});
  Site s({"C"}, 1);
  s.add(0, 0, 0, 60);
  s.add(0, 1, 0, 30);
  s.add(0, 1, 0, 50);
  s.add(0, 1, 0, 20);
  // The sign of the NaN carries meaning: a negative one keeps the read in DP and MQ but out of
  // AS_MQ, a positive one leaves it only in UDP. That is why the last two reads lead to UDP 5 and
  // DP 4.
  s.ll[3 * 2] = -std::nan("");  // covers the site, left out of genotyping
  s.add(0, 0, 0, 10);
  s.ll[4 * 2] = std::nan("");  // does not cover the site
  // Each setFormat call on a key appends a value, so AD ends up as the list 1, 2.
  s.record.setFormat("S0", "AD", "%s", "1");
  s.record.setFormat("S0", "AD", "%s", "2");
  s.useClips();
  a->annotate(s.record, s.ctx);
  EXPECT_EQ(s.info("UDP"), Values{"5"});
  EXPECT_EQ(s.info("DP"), Values{"4"});
  char mq[16];
  snprintf(mq, sizeof mq, "%.2f", std::sqrt((3600.0 + 900 + 2500 + 400) / 4));
  EXPECT_EQ(s.info("MQ"), Values{mq});
  char asmq[16];
  // The read of quality 20 supports C by its other column but is left out, so the mean is taken
  // over 30 and 50 alone.
  snprintf(asmq, sizeof asmq, "%.2f", std::sqrt((900.0 + 2500) / 2));
  EXPECT_EQ(s.info("AS_MQ"), Values{asmq});
  EXPECT_EQ(s.info("QD"), Values{"20.00"});  // 60 over the AD total 3
}

TEST(Coverage, GVCFRawValuesAndTheRecordPath) {
  auto g = make<CoverageAnnotator>("DP", 1, {"DP", "MQ", "AS_MQ"});
  EXPECT_EQ(g->infoKeys, (std::set<std::string>{"AS_RAW_MQ", "DP", "RAW_MQandDP"}));
  EXPECT_EQ(g->formatKeys, std::set<std::string>{"MIN_DP"});
  Site s({"C"}, 1);
  for (int i = 0; i < 36; ++i) s.add(0, i < 20 ? 0 : 1, 0, 60);
  s.useClips();
  g->annotate(s.record, s.ctx);
  // The sum of squares and the read count: 36 * 3600 = 129600. Split by allele, the 20 REF reads
  // give 72000 and the 16 ALT reads 57600.
  EXPECT_EQ(s.info("RAW_MQandDP"), Values{"129600,36"});
  EXPECT_EQ(s.info("AS_RAW_MQ"), Values{"72000.000|57600.000"});
  EXPECT_TRUE(s.info("MQ").empty());
  // Without reads in gVCF mode: no raw MQ value at all.
  Site none({"C"}, 1);
  g->annotate(none.record, none.ctx);
  EXPECT_TRUE(none.info("RAW_MQandDP").empty());
  // The record path turns merged raw values into final ones.
  auto v = make<CoverageAnnotator>("DP", 0, {"MQ", "AS_MQ", "QD"});
  Site rec({"C"}, 1);
  // Despite the key, this is already a root mean square: combining raw data turns a text like
  // 129600,36 into 60.00. The record path therefore only has to pass it on as MQ.
  rec.record.setInfo("RAW_MQandDP", "%s", "60.00");
  rec.record.setInfo("AS_RAW_MQ", "%s", "72000.000|57600.000");
  rec.record.setFormat("S0", "AD", "%s", "20");
  rec.record.setFormat("S0", "AD", "%s", "16");
  rec.record.setFormat("S0", "MIN_DP", "%s", "30");
  v->annotate(rec.record, rec.ctx);
  EXPECT_EQ(rec.info("MQ"), Values{"60.00"});
  // The per-allele sum still needs its depth: 57600 over the ALT count 16 in AD is 3600, with root
  // 60.00.
  EXPECT_EQ(rec.info("AS_MQ"), Values{"60.00"});
  EXPECT_TRUE(rec.info("RAW_MQandDP").empty());
  EXPECT_TRUE(rec.info("AS_RAW_MQ").empty());
  EXPECT_TRUE(rec.fmt(0, "MIN_DP").empty());
  // 60 over the AD total of 20 + 16 = 36.
  EXPECT_EQ(rec.info("QD"), Values{"1.67"});
}

TEST(Coverage, QDOnlyFromVariantSamples) {
  auto a = make<CoverageAnnotator>("DP", 0, {"QD", "DP"});
  Site s({"C"}, 2);
  s.ctx.genotypes[0] = {2, 0};  // homozygous REF: its reads give no QD depth
  s.ctx.genotypes[1] = {1, 1};
  for (int i = 0; i < 6; ++i) s.add(0, 0);
  for (int i = 0; i < 3; ++i) s.add(1, 1);
  s.usePileup();
  a->annotate(s.record, s.ctx);
  EXPECT_EQ(s.info("DP"), Values{"9"});
  // Dividing by all nine reads in DP would give 6.67.
  EXPECT_EQ(s.info("QD"), Values{"20.00"});  // 60 over the 3 reads of the variant sample
  Site r({"C"}, 1);
  r.ctx.genotypes[0] = {2, 0};
  r.add(0, 0);
  r.usePileup();
  a->annotate(r.record, r.ctx);
  // With no variant sample there is no depth to divide by, so the key is absent and not zero.
  EXPECT_TRUE(r.info("QD").empty());
}

TEST(Coverage, DeletionFactorOfQD) {
  auto a = make<CoverageAnnotator>("DP", 0, {"QD"});
  Site s({"A"}, 1, "AAAAAAAAAAA");  // a 10-base deletion
  s.ctx.genotypes[0] = {1, 1};
  s.add(0, 1);
  s.add(0, 1);
  s.usePileup();
  s.useClips();
  s.ctx.qual = 100;
  a->annotate(s.record, s.ctx);
  char want[16];
  // The depth of 2 is multiplied by a third of the deletion length, 10 / 3, which gives 100 / 6.67
  // = 15.00.
  snprintf(want, sizeof want, "%.2f", 100 / (2 * (10.0 / 3)));
  EXPECT_EQ(s.info("QD"), Values{want});
}

TEST(MedianMetrics, MediansAndOffsets) {
  auto a = make<MedianMetricsAnnotator>("MBQ", 0, {}, {"MBQ", "MPOS", "MFRL", "MMQ"});
  Site s({"C"}, 2);
  Read& r1 = s.add(0, 0);
  r1.isize = 300;
  Read& r2 = s.add(0, 0);
  r2.isize = -201;
  Read& r3 = s.add(0, 1, 0, 40, 33, "10S90M", 60);  // site at offset 50: left 40, total 100
  r3.isize = 150;
  s.useClips();
  a->annotate(s.record, s.ctx);
  // REF comes first, then ALT. The sign of the insert size is dropped, and the middle of 300 and
  // 201 is 250.5, written as 251. The other three keys have values for the alternate only.
  EXPECT_EQ(s.fmt(0, "MFRL"), (Values{"251", "150"}));
  EXPECT_EQ(s.fmt(0, "MBQ"), Values{"33"});
  EXPECT_EQ(s.fmt(0, "MPOS"), Values{"40"});
  EXPECT_EQ(s.fmt(0, "MMQ"), Values{"40"});
  // A sample without reads: zeros.
  EXPECT_EQ(s.fmt(1, "MFRL"), (Values{"0", "0"}));
  EXPECT_EQ(s.fmt(1, "MBQ"), Values{"0"});
  // A pileup-only context writes nothing.
  Site p({"C"}, 1);
  p.add(0, 1);
  p.usePileup();
  a->annotate(p.record, p.ctx);
  EXPECT_TRUE(p.record.format.empty());
}

TEST(MedianMetrics, DeletionCheck) {
  auto a = make<MedianMetricsAnnotator>("MBQ", 0, {}, {"MBQ", "MPOS", "MFRL", "MMQ"});
  // 50M10D40M: the site at read offset 51 (from 39) falls, by the check's
  // lengths, into the deletion; at offset 50 (from 40) it does not.
  struct Case {
    Locus pos;
    const char* mbq;
  };
  for (const Case& c : {Case{39, "0"}, Case{40, "30"}}) {
    Site s({"C"}, 1);
    s.add(0, 1, 0, 60, 30, "50M10D40M", c.pos);
    s.useClips();
    a->annotate(s.record, s.ctx);
    // At the position inside the deletion the read has no base to offer, so the median falls to 0,
    // as for a sample without reads. The mapping quality belongs to the whole read and stays.
    EXPECT_EQ(s.fmt(0, "MBQ"), Values{c.mbq}) << c.pos;
    EXPECT_EQ(s.fmt(0, "MMQ"), Values{"60"}) << c.pos;
  }
}

// Raw forms of two single-sample gVCF sites, combined by their builders'
// raw data and re-annotated from the record, equal the values the same
// reads give at one two-sample site.
TEST(RawForms, CombinedSingleSampleSitesEqualOneTwoSampleSite) {
  // The seed fixes the reads, so filling a one-sample site and one sample of the two-sample site
  // with the same seed gives equal reads. The comparison at the end depends on this.
  auto fill = [](Site& s, size_t sample, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 25; ++i)
      s.add(sample, rng() % 3 ? 0 : 1, rng() % 2 ? 16 : 0, static_cast<uint8_t>(20 + rng() % 41));
  };
  const std::vector<std::string> info = {"DP", "MQ", "FS", "SOR", "AS_FS", "AS_SOR", "AS_MQRankSum"};
  auto gCov = make<CoverageAnnotator>("DP", 1, info), gSB = make<StrandBiasAnnotator>("FS", 1, info),
       gRS = make<RankSumAnnotator>("MQRankSum", 1, info);
  Site one({"C"}, 1), two({"C"}, 1);
  fill(one, 0, 1);
  fill(two, 0, 2);
  for (Site* s : {&one, &two}) {
    s->useClips();
    for (auto* a : {gCov.get(), gSB.get(), gRS.get()}) a->annotate(s->record, s->ctx);
  }
  // Combine through the builders' raw data.
  Site merged({"C"}, 2);
  for (const char* key : {"RAW_MQandDP", "AS_SB_TABLE", "AS_RAW_MQRankSum"}) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, nullptr);
    std::unique_ptr<Annotator::RawData> raw(b->newRawData(key));
    ASSERT_NE(raw, nullptr) << key;
    for (Site* s : {&one, &two}) {
      const Values& v = s->info(key);
      ASSERT_EQ(v.size(), 1u) << key;
      // The map {0, 1} keeps REF and the single alternate in place, since both sites have the same
      // alleles.
      EXPECT_TRUE(raw->accumulate({0, 1}, v[0].data(), v[0].size())) << key << " " << v[0];
    }
    std::string k, text;
    ASSERT_TRUE(raw->get(k, text));
    merged.record.setInfo(k, "%s", text.c_str());
  }
  // The annotator writes SB as four separate values, while the record path takes one comma-joined
  // text, so the values are joined again here.
  merged.record.format["S0"]["SB"] = {[&] {
    std::string t;
    for (const std::string& v : one.fmt(0, "SB")) t += (t.empty() ? "" : ",") + v;
    return t;
  }()};
  merged.record.format["S1"]["SB"] = {[&] {
    std::string t;
    for (const std::string& v : two.fmt(0, "SB")) t += (t.empty() ? "" : ",") + v;
    return t;
  }()};
  auto vCov = make<CoverageAnnotator>("DP", 0, info), vSB = make<StrandBiasAnnotator>("FS", 0, info),
       vRS = make<RankSumAnnotator>("MQRankSum", 0, info);
  for (auto* a : {vCov.get(), vSB.get(), vRS.get()}) a->annotate(merged.record, merged.ctx);
  // The same reads at one two-sample site.
  Site both({"C"}, 2);
  fill(both, 0, 1);
  fill(both, 1, 2);
  both.useClips();
  for (auto* a : {vCov.get(), vSB.get(), vRS.get()}) a->annotate(both.record, both.ctx);
  for (const char* key : {"MQ", "FS", "SOR", "AS_FS", "AS_SOR", "AS_MQRankSum"}) {
    // Checked first because two absent values would also compare equal.
    EXPECT_FALSE(both.info(key).empty()) << key;
    EXPECT_EQ(merged.info(key), both.info(key)) << key;
  }
}

// FS of random read-clip sites against scipy's Fisher test of the pooled
// table (samples of more than two informative reads, capped at 200).
TEST(StrandBias, FSMatchesScipyOnRandomSites) {
  if (testutil::run("/usr/bin/python3 -c 'import scipy.stats' 2>/dev/null") != 0) PELMORIX_TOOL_MISSING() << "scipy is needed";
  auto a = make<StrandBiasAnnotator>("FS", 0, {"FS"});
  std::mt19937 rng(33);
  std::string input;
  std::vector<std::string> ours;
  for (int site = 0; site < 40; ++site) {
    Site s({"C"}, 3);
    MathUtil::Table2x2 pooled;
    for (size_t sample = 0; sample < 3; ++sample) {
      // The first 30 sites have up to 29 reads per sample; the last ten have up to 299, so that
      // the pooled table can pass the cap of 200 and be scaled.
      const int n = static_cast<int>(rng() % (site < 30 ? 30 : 300));
      int cells[4] = {0, 0, 0, 0};
      for (int i = 0; i < n; ++i) {
        // REF reads are reverse half of the time and ALT reads a third of the time, which gives
        // the sites some strand bias.
        const int allele = rng() % 2, strand = rng() % (allele ? 3 : 2) ? 0 : 1;
        s.add(sample, allele, strand ? 16 : 0);
        ++cells[2 * allele + strand];
      }
      // All reads made here are informative, so n is the table sum, and samples with two or fewer
      // reads stay out of the pool.
      if (n > 2) {
        pooled.a += cells[0], pooled.b += cells[1], pooled.c += cells[2], pooled.d += cells[3];
      }
    }
    s.useClips();
    a->annotate(s.record, s.ctx);
    // Skipped before anything is stored, so that ours and the input lines stay in step.
    if (s.info("FS").empty()) continue;
    ours.push_back(s.info("FS")[0]);
    MathUtil::Table2x2 scaled = pooled;
    StrandBiasTests::fisherExactTest(200, scaled, false);  // scales the copy as the test does
    input += std::to_string(scaled.a) + " " + std::to_string(scaled.b) + " " + std::to_string(scaled.c) + " " +
             std::to_string(scaled.d) + "\n";
  }
  testutil::TempDir dir;
  testutil::write_file(dir.file("in.txt"), input);
  // The script uses the two-sided p-value. The test v > 0 turns the negative zero of p = 1 into
  // 0.0; otherwise it would print -0.000 and fail the text comparison.
  testutil::write_file(dir.file("s.py"),
                       "import sys, math\nfrom scipy.stats import fisher_exact\n"
                       "for line in open(sys.argv[1]):\n"
                       "    a,b,c,d = map(int, line.split())\n"
                       "    p = fisher_exact([[a,b],[c,d]])[1]\n"
                       "    v = -10*math.log10(min(p, 1.0))\n"
                       "    print('%.3f' % (v if v > 0 else 0.0))\n");
  int st = 0;
  std::string out = testutil::run_output("/usr/bin/python3 " + dir.file("s.py") + " " + dir.file("in.txt"), &st);
  ASSERT_EQ(st, 0);
  std::istringstream is(out);
  std::string v;
  size_t i = 0;
  while (is >> v) {
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], v) << "site " << i;
    ++i;
  }
  // Catches a script that printed fewer lines than there are sites; the next check makes sure
  // enough sites were compared at all.
  EXPECT_EQ(i, ours.size());
  EXPECT_GT(i, 30u);
}

}  // namespace
