// The three-pass locus evidence and the area information of VAzuvuvivoza on
// small hand-made read sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "algo/onco/VAzuvuvivoza/AreaInfo.h"
#include "algo/onco/VAzuvuvivoza/LocusEvidence.h"
#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "support/test_read.h"

namespace {

struct Evidence : ::testing::Test {
  ReadFileHeader header{std::vector<BAMHandle*>{}, nullptr, 1};
  ReadGroup tumorGroup, normalGroup;
  std::string ref = testutil::repeatFreeBases(200, 11);
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<Read*> reads;
  vazu::LocusEvidence ev;
  static constexpr Locus kStart = 50, kCount = 60;

  void SetUp() override {
    tnnovo::fillTables();
    tumorGroup.header = normalGroup.header = &header;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
    ev.settings.tumorIndex = 0;
    ev.settings.hasNormal = true;
  }
  // A read of the reference at pos (len bases, CIGAR cig), the base at the
  // loci of alts replaced by the next base of "ACGT".
  Read& add(bool tumor, Locus pos, int len, std::vector<Locus> alts = {}, uint8_t mapq = 60,
            const std::string& cig = "", uint8_t qual = 30) {
    std::string bases = ref.substr(pos, size_t(len));
    for (Locus l : alts) {
      char& b = bases[l - pos];
      b = b == 'A' ? 'C' : b == 'C' ? 'G' : b == 'G' ? 'T' : 'A';
    }
    // "5M2D23M": the bases of the reference around the deleted two.
    const std::string c = cig.empty() ? std::to_string(len) + "M" : cig;
    if (!cig.empty()) bases = ref.substr(pos, 5) + ref.substr(pos + 7, size_t(len) - 7);
    owned.push_back(std::make_unique<testutil::TestRead>(pos, c, bases, qual, tumor ? &tumorGroup : &normalGroup));
    Read& r = owned.back()->read;
    r.mapq = mapq;
    r.name = tumor ? "t" : "n";
    reads.push_back(&r);
    return r;
  }
  void run() { ev.compute(kStart, kCount, ref.data() + kStart, reads, "c1"); }
  const vazu::LocusLod& at(Locus l) const { return ev.lod[l - kStart]; }
  uint32_t reason(Locus l) const { return ev.reasons[l - kStart]; }
};

TEST_F(Evidence, TumorCountsLikelihoodsAndTheNormalPass) {
  // Locus 80: 6 of 20 tumor reads and 1 of 10 normal reads carry another base.
  for (int i = 0; i < 20; ++i) add(true, 60, 40, i < 6 ? std::vector<Locus>{80} : std::vector<Locus>{});
  for (int i = 0; i < 10; ++i) add(false, 60, 40, i < 1 ? std::vector<Locus>{80} : std::vector<Locus>{});
  run();
  const vazu::LocusLod& d = at(80);
  EXPECT_EQ(d.tumorRef, 14);
  EXPECT_EQ(d.tumorAlt, 6);
  EXPECT_DOUBLE_EQ(d.tumorFrac, 0.3);
  const double e = 1e-3, f = 0.3;
  const double nullLik = 14 * std::log10(1 - e) + 6 * std::log10(e / 3);
  const double altLik =
      14 * std::log10((1 - f) * (1 - e) + f * e / 3) + 6 * std::log10(f * (1 - e) + (1 - f) * (1 - e) / 3);
  EXPECT_NEAR(d.tumorNullLik, nullLik, 1e-9);
  EXPECT_NEAR(d.tumorAltLik, altLik, 1e-9);
  EXPECT_NEAR(d.tumorLod, altLik - nullLik, 1e-9);
  EXPECT_EQ(d.normalRef, 9);
  EXPECT_EQ(d.normalAlt, 1);
  EXPECT_EQ(d.marks & 1, 1u);
  EXPECT_EQ(d.depth, 30);  // tumor depth plus the normal reads at a list-2 locus
  EXPECT_NEAR(
      d.normalLod,
      (9 * std::log10(1 - e) + std::log10(e / 3)) - (9 * std::log10((1 - e) / 2 + e / 6) + std::log10(2 * (1 - e) / 3)),
      1e-3);
  // One normal alternate in 10 reads: normalLod about -0.59, not above 1.
  EXPECT_EQ(reason(80), uint32_t(vazu::NORMAL_ARTIFACT));
  // A plain reference locus: fraction 0 below the minimum; the normal is not
  // read there (only tumor depth).
  EXPECT_EQ(reason(70), uint32_t(vazu::LOW_TUMOR_FRACTION));
  EXPECT_EQ(at(70).depth, 20);
  EXPECT_EQ(at(70).marks & 1, 0u);
  // Loci without reads.
  EXPECT_EQ(reason(55), uint32_t(vazu::NO_TUMOR_COUNTS));
  std::vector<char> mask(kCount, 1);
  std::vector<double> p(kCount);
  ev.probabilities(mask, true, p.data());
  for (Locus i = 0; i < kCount; ++i) EXPECT_EQ(p[i], ev.reasons[i] == 0 ? 1.0 : 0.0) << i;
  mask[80 - kStart] = 0;
  ev.probabilities(mask, true, p.data());
  EXPECT_EQ(p[80 - kStart], 0.0);
  std::vector<int> depth;
  ev.depths(false, depth);
  EXPECT_EQ(depth[80 - kStart], 0);
}

TEST_F(Evidence, EdgeCases) {
  struct Case {
    const char* name;
    int normalAlts;
    bool hasNormal, ignoreNormal;
    uint32_t expected;
  };
  // 10 tumor reads with 5 alternates, 100 normal reads at locus 80.
  const Case cases[] = {
      {"four normal alternates veto", 4, true, false, vazu::NORMAL_ARTIFACT},
      {"three normal alternates with a high normalLOD pass", 3, true, false, 0},
      {"no normal name: no veto", 4, false, false, 0},
      {"ignore_normal_lod_loc: normal not read", 4, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads.clear();
    owned.clear();
    for (int i = 0; i < 10; ++i) add(true, 60, 40, i < 5 ? std::vector<Locus>{80} : std::vector<Locus>{});
    for (int i = 0; i < 100; ++i) add(false, 60, 40, i < c.normalAlts ? std::vector<Locus>{80} : std::vector<Locus>{});
    ev.settings.hasNormal = c.hasNormal;
    ev.settings.ignoreNormalLod = c.ignoreNormal;
    run();
    EXPECT_EQ(reason(80), c.expected);
    if (c.ignoreNormal) {
      EXPECT_EQ(at(80).normalRef + at(80).normalAlt, 0);
      EXPECT_EQ(at(80).marks & 1, 0u);
      EXPECT_EQ(at(80).depth, 10);
    } else {
      EXPECT_GT(at(80).normalLod, 1.0);
      EXPECT_EQ(at(80).normalAlt, c.normalAlts);
    }
  }
}

TEST_F(Evidence, ReferenceNDeletionsAndLowMappingQuality) {
  ref[80] = 'N';
  for (int i = 0; i < 10; ++i) add(true, 60, 40, {80, 90});
  // A tumor read below min_map_qual adds nothing, not even depth.
  add(true, 60, 40, {85}, 19);
  // A deletion of 2 bases at 100-101 in every read of a second set.
  for (int i = 0; i < 10; ++i) add(true, 95, 30, {}, 60, "5M2D23M");
  ev.settings.minBaseQual = 10;
  run();
  EXPECT_EQ(reason(80), uint32_t(vazu::NON_ACGT_REF));
  EXPECT_EQ(reason(90), 0u);
  EXPECT_EQ(at(85).depth, 10);
  EXPECT_EQ(at(85).tumorAlt, 0);
  EXPECT_EQ(reason(85), uint32_t(vazu::LOW_TUMOR_FRACTION));
  EXPECT_EQ(at(100).tumorAlt, 10);  // deletions count below quality 30
  EXPECT_EQ(at(100).depth, 10);
  EXPECT_EQ(reason(100), 0u);
  // Neighbours of the deletion: the base before and after it count as
  // non-reference (the events next to the block are deletions).
  EXPECT_EQ(at(99).tumorAlt, 10);
  EXPECT_EQ(at(102).tumorAlt, 10);
  ev.settings.minBaseQual = 30;
  run();
  EXPECT_EQ(at(100).depth, 10);
  EXPECT_EQ(at(100).tumorRef + at(100).tumorAlt, 0);
  EXPECT_EQ(reason(100), uint32_t(vazu::NO_TUMOR_COUNTS));
  EXPECT_EQ(reason(90), uint32_t(vazu::NO_TUMOR_COUNTS));  // quality 30 is not above 30
}

TEST_F(Evidence, TumorLodMustBeStrictlyAboveTheMinimum) {
  // Only reference bases with no minimum fraction: tumorLod is exactly 0.
  for (int i = 0; i < 10; ++i) add(true, 60, 40);
  ev.settings.minTumorAlleleFrac = 0;
  ev.settings.minInitTumorLod = 0;
  run();
  EXPECT_EQ(at(80).tumorLod, 0.0);
  EXPECT_EQ(reason(80), uint32_t(vazu::LOW_TUMOR_LOD));
  ev.settings.minInitTumorLod = -1e-6f;
  run();
  EXPECT_EQ(reason(80), 0u);
  // The candidate lists end with the step end and their prefix counts.
  EXPECT_EQ(ev.list1.back(), kStart + kCount);
  EXPECT_EQ(ev.prefix2.back(), int32_t(ev.list2.size() - 1));
}

TEST(AreaInfo, TheRowValues) {
  ReadFileHeader header{std::vector<BAMHandle*>{}, nullptr, 1};
  ReadGroup tumorGroup, normalGroup;
  tumorGroup.header = normalGroup.header = &header;
  tumorGroup.sampleIndex = 0;
  normalGroup.sampleIndex = 1;
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<ReadClip> clips;
  std::vector<int> status;
  std::vector<double> M;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 10 counted reads: 5 best on haplotype 0, 3 on haplotype 1, 2 badly
  // modelled; one normal read and one without a row.
  auto clip = [&](const ReadGroup* g, std::vector<double> row, int st) {
    owned.push_back(std::make_unique<testutil::TestRead>(0, "10M", 10, 60, 0, 30, g));
    ReadClip c;
    c.read = &owned.back()->read;
    clips.push_back(c);
    M.insert(M.end(), row.begin(), row.end());
    status.push_back(st);
  };
  const int ok = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER;
  for (int i = 0; i < 5; ++i) clip(&tumorGroup, {-1, -3, -4}, ok);
  for (int i = 0; i < 3; ++i) clip(&tumorGroup, {-3, -1, -4}, ok);
  for (int i = 0; i < 2; ++i) clip(&tumorGroup, {-9, -9, -9}, CLIP_PASS_BASE_FILTER);
  clip(&normalGroup, {-1, -3, -4}, ok);
  clip(&tumorGroup, {nan, 0, 0}, 0);
  std::vector<int> order;
  vazu::haplotypeOrder({0.5, 0.7, 0.5}, order);
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));
  vazu::AreaInfo info;
  ASSERT_TRUE(vazu::calcAreaInfo(order, M, clips, status, 0, info, true, false));
  EXPECT_EQ(info.total, 10);
  EXPECT_EQ(info.diploid, 8);
  EXPECT_EQ(info.poor, 2);
  EXPECT_EQ(info.haplotypes, 3);
  EXPECT_NEAR(info.entropy, -(0.5 * std::log(0.5) + 0.3 * std::log(0.3)) + 0.2 * std::log(10.0), 1e-12);
  EXPECT_NEAR(info.entropy, 1.168282, 1e-6);
  info.phaseSpan = 4;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_TRUE(vazu::writeAreaRow(out, "chr1", 99, 250, info));
  fclose(out);
  EXPECT_STREQ(text, "chr1\t100\t250\t10\t8\t2\t0.800000\t0.200000\t1.168282\t3\t4\n");
  free(text);
  // With the normal read too: 11 reads.
  ASSERT_TRUE(vazu::calcAreaInfo(order, M, clips, status, 0, info, true, true));
  EXPECT_EQ(info.total, 11);
  EXPECT_EQ(info.diploid, 9);

  // Two haplotypes: diploid reads are total - bad; a region without a
  // counted row gives no row and leaves info alone.
  std::vector<double> M2;
  for (size_t j = 0; j < clips.size(); ++j) M2.insert(M2.end(), {M[j * 3], M[j * 3 + 1]});
  vazu::AreaInfo two;
  ASSERT_TRUE(vazu::calcAreaInfo({0, 1}, M2, clips, status, 0, two, true, false));
  EXPECT_EQ(two.diploid, 8);
  EXPECT_EQ(two.haplotypes, 2);
  vazu::AreaInfo none;
  none.total = 77;
  EXPECT_FALSE(vazu::calcAreaInfo({0, 1}, M2, clips, status, 5, none, true, false));
  EXPECT_EQ(none.total, 77);
}

TEST_F(Evidence, RegionClipsPrefilterAndRealignmentRule) {
  // A pair and a lone read; clipped by base quality the mates link both ways.
  Read& a = add(true, 60, 40);
  Read& b = add(true, 70, 40);
  Read& c = add(true, 65, 40);
  a.name = b.name = "pair";
  c.name = "lone";
  std::list<Read*> list(reads.begin(), reads.end());
  std::vector<ReadClip> clips;
  std::vector<int> mate;
  vazu::regionClips(50, 150, 10, true, list, clips, mate);
  ASSERT_EQ(clips.size(), 3u);
  ASSERT_EQ(mate.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    if (clips[i].read == &c) {
      EXPECT_EQ(mate[i], -1);
    } else {
      ASSERT_GE(mate[i], 0);
      EXPECT_EQ(mate[size_t(mate[i])], int(i));
      EXPECT_NE(clips[size_t(mate[i])].read, clips[i].read);
    }
  }

  // The assembly clips lose the reads below min_map_qual, in order.
  c.mapq = 19;
  std::vector<ReadClip> kept = clips;
  vazu::dropLowMappingQuality(kept, 20);
  ASSERT_EQ(kept.size(), 2u);
  for (const ReadClip& k : kept) EXPECT_NE(k.read, &c);
  EXPECT_EQ(kept[0].read, clips[0].read == &c ? clips[1].read : clips[0].read);

  // The prefilter: 30 bases in the window; the mapping-quality and extended
  // flag rules only for reads not of the normal sample (index 1).
  struct Case {
    bool tumor;
    int len, mapq;
    uint8_t xflag;
    bool usable;
  };
  const Case cases[] = {{true, 30, 60, 0, true},  {true, 29, 60, 0, false}, {true, 40, 19, 0, false},
                        {true, 40, 60, 1, false}, {false, 40, 0, 1, true},  {false, 29, 60, 0, false}};
  for (const Case& k : cases) {
    Read& r = add(k.tumor, 60, k.len, {}, uint8_t(k.mapq));
    r.xflag = k.xflag;
    ReadClip clip;
    clip.read = &r;
    clip.soff = 0;
    clip.eoff = k.len;
    EXPECT_EQ(vazu::clipUsable(clip, 1, 20), k.usable) << k.tumor << " " << k.len << " " << k.mapq;
  }

  // Realignment's best haplotype: this branch needs a gain above 0.0001,
  // skips rows of minus infinity; the shared rule takes the larger value.
  RegionCaller::CallParams cp;
  vazu::callSettings(cp);
  const double inf = std::numeric_limits<double>::infinity();
  const double tie[] = {-2.0, -2.0 + 0.00005, -3.0};
  const double gain[] = {-2.0, -2.0 + 0.0002, -3.0};
  const double none[] = {-inf, -inf};
  EXPECT_EQ(RegionCaller::bestHaplotype(tie, 3, cp.realignMargin), 0);
  EXPECT_EQ(RegionCaller::bestHaplotype(tie, 3, -1), 1);
  EXPECT_EQ(RegionCaller::bestHaplotype(gain, 3, cp.realignMargin), 1);
  EXPECT_EQ(RegionCaller::bestHaplotype(none, 2, cp.realignMargin), -1);
  EXPECT_EQ(RegionCaller::bestHaplotype(none, 2, -1), 0);
}

// The model filter of the scored clips: some haplotype at or above -4 x
// min(ceil(0.02 x clip length), max_error_per_read); a clip without a row
// gets no bit.
TEST(ModelFilter, StatusWordsOfTheScoredClips) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int len;
    double maxError, h0, h1;
    uint32_t status;
  } cases[] = {
      {100, 2.0, -8.0, -20.0, CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER},  // limit -8: at the limit
      {100, 2.0, -30.0, -8.0001, CLIP_PASS_BASE_FILTER},                        // below it on both
      {100, 2.0, -30.0, -7.9, CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER},  // the second haplotype
      {30, 2.0, -4.5, -6.0, CLIP_PASS_BASE_FILTER},                             // ceil(0.6) = 1: limit -4
      {30, 2.0, -4.0, -6.0, CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER},
      {151, 2.0, -11.0, -9.0, CLIP_PASS_BASE_FILTER},  // ceil(3.02) = 4 above max_error_per_read 2: limit -8
      {151, 3.0, -11.0, -12.0, CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER},  // limit -12
      {100, 2.0, nan, nan, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Read r;
    ReadClip clip;
    clip.read = &r;
    clip.soff = 5;
    clip.eoff = 5 + c.len;
    const std::vector<ReadClip> clips(1, clip);
    const std::vector<double> M = {c.h0, c.h1};
    std::vector<uint32_t> status;
    vazu::clipStatus(clips, M, 2, c.maxError, status);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], c.status) << c.h0 << " " << c.h1;
  }
}

}  // namespace
