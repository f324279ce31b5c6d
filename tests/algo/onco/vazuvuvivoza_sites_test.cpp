// The site rules of VAzuvuvivoza on hand-made values: the site filters and
// the region's event distances, overlapping-pair resolution, the
// best-allele rule of the counts, tandem repeats and FOXOG.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/onco/VAzuvuvivoza/AnnotationContextTNnovo.h"
#include "algo/onco/VAzuvuvivoza/SiteFilters.h"
#include "algo/onco/VAzuvuvivoza/SiteScores.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "support/test_read.h"

namespace {

TEST(VazuSiteFilters, RulesAndPhases) {
  vazu::FilterSettings s;
  struct Case {
    const char* name;
    double tlod;
    bool panel, pon;
    vazu::SiteSide site;
    std::set<std::string> expected;
  };
  auto side = [](int nAlt, double nAf, int qsum, const char* unit = "", int rc = 0, int ac = 0) {
    vazu::SiteSide x;
    x.tumorAf = 0.3;
    x.normalAltCount = nAlt;
    x.normalAf = nAf;
    x.normalAltQsum = qsum;
    x.unit = unit;
    x.refCount = rc;
    x.altCount = ac;
    return x;
  };
  const Case cases[] = {
      {"a clean site", 10, false, false, side(0, 0, 0), {}},
      {"low TLOD", 6.2, false, false, side(0, 0, 0), {"t_lod_fstar"}},
      {"panel", 10, true, false, side(0, 0, 0), {"panel_of_normals"}},
      {"two normal alternates with quality", 10, false, false, side(2, 0.02, 60), {"alt_allele_in_normal"}},
      {"normal fraction with quality", 10, false, false, side(1, 0.05, 30), {"alt_allele_in_normal"}},
      {"normal alternates without the quality sum", 10, false, false, side(3, 0.1, 20), {}},
      {"one-unit contraction of a dinucleotide", 10, false, false, side(0, 0, 0, "CA", 3, 2), {"str_contraction"}},
      {"homopolymer contraction", 10, false, false, side(0, 0, 0, "A", 3, 2), {}},
      {"two-unit contraction", 10, false, false, side(0, 0, 0, "CA", 4, 2), {}},
      {"PON mode keeps only the tumor rules", 6.0, true, true, side(3, 0.5, 90, "CA", 3, 2), {"t_lod_fstar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.detectPon = c.pon;
    vazu::SiteSide x = c.site;
    vazu::siteFilters(s, c.tlod, c.panel, x);
    EXPECT_EQ(x.filters, c.expected);
  }
  s.detectPon = false;
  // low_t_alt_frac only with a threshold.
  vazu::SiteSide low = side(0, 0, 0);
  low.tumorAf = 0.05;
  vazu::siteFilters(s, 10, false, low);
  EXPECT_TRUE(low.filters.empty());
  s.filterTAltFrac = 0.1;
  vazu::siteFilters(s, 10, false, low);
  EXPECT_EQ(low.filters, std::set<std::string>{"low_t_alt_frac"});
  s.filterTAltFrac = 0;
  // Clustered read positions: either end within both limits.
  s.filterClusteredReadPosition = true;
  vazu::SiteSide pos = side(0, 0, 0);
  const double ends[4] = {8, 40, 2, 9};
  std::copy(ends, ends + 4, pos.readPos);
  vazu::siteFilters(s, 10, false, pos);
  EXPECT_EQ(pos.filters, std::set<std::string>{"clustered_read_position"});
  vazu::SiteSide missing = side(0, 0, 0);  // -1: missing values never filter
  vazu::siteFilters(s, 10, false, missing);
  EXPECT_TRUE(missing.filters.empty());
  // Strand artifact: power above the minimum with a low one-strand TLOD.
  EXPECT_TRUE(vazu::strandArtifact(s, 0.95, 1.0, 0.5, 10));
  EXPECT_FALSE(vazu::strandArtifact(s, 0.9, 1.0, 0.5, 10));  // power must exceed 0.9
  EXPECT_FALSE(vazu::strandArtifact(s, 0.95, 2.0, 0.95, 3));
  EXPECT_EQ(vazu::filterText({}), "PASS");
  EXPECT_EQ(vazu::filterText({"germline_risk", "clustered_events"}), "clustered_events;germline_risk");
}

TEST(VazuSiteFilters, RegionRecordsAndDistances) {
  vazu::FilterSettings s;
  auto sites = [](std::vector<int> pos, std::vector<int> normalAlt) {
    std::vector<vazu::SiteSide> v(pos.size());
    for (size_t i = 0; i < v.size(); ++i) {
      v[i].pos = pos[i];
      v[i].normalAltCount = normalAlt[i];
    }
    return v;
  };
  int32_t minEd = 0, maxEd = 0;
  std::vector<vazu::SiteSide> one = sites({100}, {0});
  EXPECT_FALSE(vazu::regionFilters(s, one, minEd, maxEd));  // MIN_ED/MAX_ED "."
  EXPECT_TRUE(one[0].filters.empty());
  std::vector<vazu::SiteSide> five = sites({100, 105}, {0, 1});
  EXPECT_TRUE(vazu::regionFilters(s, five, minEd, maxEd));
  EXPECT_EQ(minEd, 5);
  EXPECT_EQ(maxEd, 5);
  EXPECT_EQ(five[0].filters, std::set<std::string>{"clustered_events"});
  EXPECT_EQ(five[1].filters, (std::set<std::string>{"clustered_events", "multi_event_alt_allele_in_normal"}));
  std::vector<vazu::SiteSide> two = sites({100, 102}, {0, 0});
  vazu::regionFilters(s, two, minEd, maxEd);
  EXPECT_EQ(maxEd, 2);
  EXPECT_TRUE(two[0].filters.empty());
  // Three SNVs within 12 bases: distances from the first record.
  std::vector<vazu::SiteSide> three = sites({200, 204, 211}, {0, 0, 0});
  three[2].filters.insert("alt_allele_in_normal");
  vazu::regionFilters(s, three, minEd, maxEd);
  EXPECT_EQ(minEd, 4);
  EXPECT_EQ(maxEd, 11);
  EXPECT_EQ(three[0].filters, (std::set<std::string>{"clustered_events", "homologous_mapping_event"}));
  EXPECT_EQ(three[2].filters, (std::set<std::string>{"alt_allele_in_normal", "clustered_events"}));
  s.detectPon = true;
  std::vector<vazu::SiteSide> pon = sites({100, 105, 110}, {0, 1, 0});
  vazu::regionFilters(s, pon, minEd, maxEd);
  for (const auto& x : pon) EXPECT_TRUE(x.filters.empty());
}

TEST(VazuSiteRules, BestAlleleCountsTandemRepeatsAndFoxog) {
  // The 0.2 gap between the best and the second allele.
  const double exact[] = {-1.2, -1.0};
  const double above[] = {-1.2000001, -1.0};
  EXPECT_EQ(vazu::informativeAllele(exact, 2), -1);
  EXPECT_EQ(vazu::informativeAllele(above, 2), 1);
  // Ties within 0.000001 go to the earlier allele; with no alternate
  // nothing counts.
  const double tie[] = {-5.0, -1.0, -1.0 + 5e-7};
  int best, second;
  vazu::bestTwo(tie, 3, 0.000001, best, second);
  EXPECT_EQ(best, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(vazu::informativeAllele(tie, 3), -1);
  const double only[] = {-1.0};
  EXPECT_EQ(vazu::informativeAllele(only, 1), -1);

  struct Repeat {
    const char *R, *A, *W;
    bool annotated;
    const char* unit;
    int refCount, altCount;
  };
  const Repeat repeats[] = {
      {"T", "TCA", "CACAGTT", true, "CA", 2, 3},    // inserted CA before CACAG
      {"TCA", "T", "CACACAGTT", true, "CA", 3, 2},  // deleted CA before CACACAG
      {"T", "TCAG", "CAAGTTCAG", false, "", 0, 0},  // CAG not starting the reference: refCount 0
      {"T", "G", "CACACA", false, "", 0, 0},        // substitution
      {"TAA", "T", "AAAAC", true, "A", 4, 2},       // homopolymer deletion
  };
  for (const Repeat& r : repeats) {
    SCOPED_TRACE(std::string(r.R) + ">" + r.A);
    std::string unit;
    int rc = 0, ac = 0;
    EXPECT_EQ(vazu::tandemRepeat(r.R, r.A, r.W, unit, rc, ac), r.annotated);
    if (!r.annotated) continue;
    EXPECT_EQ(unit, r.unit);
    EXPECT_EQ(rc, r.refCount);
    EXPECT_EQ(ac, r.altCount);
  }
  double f = 0;
  ASSERT_TRUE(vazu::foxog('C', 3, 1, true, f));
  EXPECT_EQ(std::to_string(f).substr(0, 5), "0.250");
  ASSERT_TRUE(vazu::foxog('G', 3, 1, true, f));
  EXPECT_EQ(std::to_string(f).substr(0, 5), "0.750");
  EXPECT_FALSE(vazu::foxog('C', 3, 1, false, f));  // an insertion: "."
  EXPECT_FALSE(vazu::foxog('A', 0, 0, true, f));
}

struct Overlap : ::testing::Test {
  ReadFileHeader header{std::vector<BAMHandle*>{}, nullptr, 1};
  ReadGroup tumorGroup, normalGroup;
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<ReadClip> clips;
  std::vector<double> L;  // two alleles per clip
  std::vector<uint32_t> status;
  void SetUp() override {
    tumorGroup.header = normalGroup.header = &header;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
  }
  void add(bool tumor, Locus pos, double ref, double alt) {
    owned.push_back(
        std::make_unique<testutil::TestRead>(pos, "50M", 50, 60, 0, 30, tumor ? &tumorGroup : &normalGroup));
    ReadClip c;
    c.read = &owned.back()->read;
    c.sloc = pos;
    c.eloc = pos + 50;
    c.soff = 0;
    c.eoff = 50;
    clips.push_back(c);
    L.insert(L.end(), {ref, alt});
    status.push_back(CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER | CLIP_OVERLAP_SITE | CLIP_KEPT);
  }
  std::vector<bool> counted(int32_t p, std::vector<int> mate) {
    vazu::removeOverlap(p, clips, mate, status, L, 2, 0, 1, 0);
    std::vector<bool> v;
    for (uint32_t s : status) v.push_back(s & 0x40);
    return v;
  }
};

TEST_F(Overlap, PairsAtTheSite) {
  // A tumor pair on different alleles: both out.
  add(true, 100, -1, -9);
  add(true, 120, -9, -1);
  EXPECT_EQ(counted(130, {1, 0}), (std::vector<bool>{false, false}));
  // A normal pair on different alleles: the mate of the alternate stays.
  clips.clear(), L.clear(), status.clear();
  add(false, 100, -1, -9);
  add(false, 120, -9, -1);
  EXPECT_EQ(counted(130, {1, 0}), (std::vector<bool>{false, true}));
  // Same best allele, equal values: the earlier clip loses.
  clips.clear(), L.clear(), status.clear();
  add(true, 100, -1, -9);
  add(true, 120, -1, -9);
  EXPECT_EQ(counted(130, {1, 0}), (std::vector<bool>{false, true}));
  // The later mate does not cover the site: both count; a lone read too.
  clips.clear(), L.clear(), status.clear();
  add(true, 100, -1, -9);
  add(true, 140, -9, -1);
  add(true, 90, -1, -9);
  EXPECT_EQ(counted(130, {1, 0, -1}), (std::vector<bool>{true, true, true}));
  // A clip without the kept bit is never counted; its mate counts alone.
  clips.clear(), L.clear(), status.clear();
  add(true, 100, -1, -9);
  add(true, 120, -9, -1);
  status[0] &= ~uint32_t(CLIP_KEPT);
  std::vector<int> mate = {1, 0};
  vazu::removeOverlap(130, clips, mate, status, L, 2, 0, 1, 0);
  EXPECT_FALSE(status[0] & 0x40);
  EXPECT_TRUE(status[1] & 0x40);
}

}  // namespace

namespace {

// Site scores: reads of the tumor (sample 0) and normal (sample 1) with
// two or three alleles.
struct Scores : ::testing::Test {
  ReadFileHeader header{std::vector<BAMHandle*>{}, nullptr, 1};
  ReadGroup tumorGroup, normalGroup;
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<ReadClip> clips;
  std::vector<double> L;
  std::vector<uint32_t> status;
  std::vector<int> mate;
  std::string bases = "ACGT";
  std::vector<Allele> alts;
  void SetUp() override {
    tumorGroup.header = normalGroup.header = &header;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
  }
  void add(bool tumor, std::vector<double> row, uint8_t mapq = 60) {
    owned.push_back(
        std::make_unique<testutil::TestRead>(100, "50M", 50, mapq, 0, 30, tumor ? &tumorGroup : &normalGroup));
    ReadClip c;
    c.read = &owned.back()->read;
    clips.push_back(c);
    L.insert(L.end(), row.begin(), row.end());
    status.push_back(0x40 | CLIP_PASS_BASE_FILTER);
    mate.push_back(-1);
  }
  vazu::SiteScores run(size_t A, bool hasNormal = true) {
    alts.clear();
    for (size_t a = 1; a < A; ++a) alts.emplace_back(bases.data() + a, 1);
    vazu::SiteScores s;
    s.compute(L, A, clips, status, mate, 0, hasNormal, 4.0, 0.5, alts);
    return s;
  }
};

TEST_F(Scores, FractionsLodsAndTheCalledAllele) {
  // Two alternates supported by the same tumor reads: equal TLOD, the first
  // is called and both pass (triallelic).
  for (int i = 0; i < 6; ++i) add(true, {-3, -0.5, -0.5});
  for (int i = 0; i < 6; ++i) add(true, {-0.5, -3, -3});
  for (int i = 0; i < 10; ++i) add(false, {-0.5, -3, -3});
  vazu::SiteScores s = run(3);
  EXPECT_EQ(s.count[0], 6);
  EXPECT_EQ(s.count[1] + s.count[2], 0);  // 1 and 2 tie: no read is informative for them
  clips.clear(), L.clear(), status.clear(), mate.clear(), owned.clear();
  for (int i = 0; i < 6; ++i) add(true, {-3, -0.5, -3});
  for (int i = 0; i < 6; ++i) add(true, {-3, -3, -0.5});
  for (int i = 0; i < 6; ++i) add(true, {-0.5, -3, -3});
  for (int i = 0; i < 10; ++i) add(false, {-0.5, -3, -3});
  s = run(3);
  EXPECT_DOUBLE_EQ(s.f[1], 0.5);
  EXPECT_DOUBLE_EQ(s.f[2], 0.5);
  EXPECT_DOUBLE_EQ(s.tlod(1), s.tlod(2));
  EXPECT_GT(s.tlod(1), 4.0);
  EXPECT_EQ(s.passing, 2);
  EXPECT_EQ(s.called, 1);
  // An allele without counted reads: f = 0 and TLOD 0.
  clips.clear(), L.clear(), status.clear(), mate.clear(), owned.clear();
  for (int i = 0; i < 6; ++i) add(true, {-0.5, -3, -4});
  for (int i = 0; i < 6; ++i) add(true, {-3, -0.5, -4});
  s = run(3, false);
  EXPECT_EQ(s.f[2], 0.0);
  EXPECT_EQ(s.tlod(2), 0.0);
  EXPECT_EQ(s.called, 1);
  EXPECT_EQ(s.passing, 1);
  // Tumor reads of mapping quality 0 count in the likelihoods but not in
  // the fractions.
  add(true, {-3, -0.5, -4}, 0);
  vazu::SiteScores z = run(3, false);
  EXPECT_EQ(z.count[1], 6);
  EXPECT_LT(z.Gt[0], s.Gt[0]);
}

TEST_F(Scores, NormalReadsOfMappingQualityZero) {
  for (int i = 0; i < 8; ++i) add(true, {-3, -0.5});
  for (int i = 0; i < 8; ++i) add(true, {-0.5, -3});
  add(false, {-0.5, -3}, 0);   // clip 16
  add(false, {-0.5, -3}, 60);  // clip 17, its later mate
  vazu::SiteScores alone = run(2);
  mate[16] = 17;
  vazu::SiteScores viaMate = run(2);
  EXPECT_GT(viaMate.nlod(1), alone.nlod(1));
  EXPECT_NEAR(viaMate.nlod(1), 2 * alone.nlod(1), 1e-9);
  // The mate must have passed the base filter.
  status[17] &= ~uint32_t(CLIP_PASS_BASE_FILTER);
  status[17] |= 0x40;
  vazu::SiteScores failed = run(2);
  EXPECT_NEAR(failed.nlod(1), alone.nlod(1), 1e-9);
}

}  // namespace

namespace {

TEST_F(Scores, StrandBiasValuesPerStrand) {
  onco::StrandBiasPowerTable table;
  table.init(1024, 0.001, 0, 2.0, 0);
  // Forward: 6 alternate and 6 reference reads; reverse: 8 reference reads
  // and one of mapping quality 0 on the alternate (in the LOD, not the
  // depth); a normal read and an uncounted tumor read take no part.
  for (int i = 0; i < 6; ++i) add(true, {-3, -0.5});
  for (int i = 0; i < 6; ++i) add(true, {-0.5, -3});
  for (int i = 0; i < 8; ++i) {
    add(true, {-0.5, -3});
    owned.back()->read.flag = 0x10;
  }
  add(true, {-3, -0.5}, 0);
  owned.back()->read.flag = 0x10;
  add(false, {-3, -0.5});
  add(true, {-3, -0.5});
  status.back() &= ~uint32_t(0x40);
  const vazu::StrandBias b = vazu::strandBias(L, 2, clips, status, 0, 1, 0.3, table);
  EXPECT_EQ(b.depth[0], 12);
  EXPECT_EQ(b.depth[1], 8);
  EXPECT_EQ(b.altCount[0], 6);
  EXPECT_EQ(b.refCount[0], 6);
  EXPECT_EQ(b.altCount[1], 0);
  EXPECT_EQ(b.refCount[1], 8);
  EXPECT_DOUBLE_EQ(b.af[0], 0.5);
  EXPECT_EQ(b.af[1], 0.0);
  EXPECT_GT(b.lod[0], 2.0);
  // With fraction 0 the reverse LOD is log10(10^row0) - row0 for each read.
  EXPECT_NEAR(b.lod[1], 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(b.power[0], table.power(12, 0.3));
  EXPECT_DOUBLE_EQ(b.power[1], table.power(8, 0.3));
  EXPECT_GT(b.power[0], b.power[1]);
}

}  // namespace
