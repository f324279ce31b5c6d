// Settings of the detection core and the calls from breakpoint pairs of one
// contig: inversions, deletions/duplications and the realignment halves.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/JunctionPairing.h"
#include "algo/TNsv/TNsv/SvSettings.h"
#include "support/test_util.h"

namespace {

using namespace tnsv;

TEST(SvSettings, TypeWords) {
  struct Case {
    const char* text;
    uint32_t bits;
    bool error;
  } cases[] = {{"ALL,-FUS", kSvDel | kSvInv | kSvDup, false},
               {"DEL,-INV", kSvDel, false},
               {"dup", kSvDup, false},
               {"XYZ", 0, true},
               {"-ALL", kSvAll, false},
               {"inv,fus", kSvInv | kSvFus, false}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseSvTypes(c.text), c.bits) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.error ? "Error: unrecognized SV Type: XYZ\n" : "") << c.text;
  }
  TNsv::OncoSVAlgoParam p;
  p.syn_mode = 0;
  EffectiveSettings s = effectiveSettings(p);
  EXPECT_EQ(s.types, uint32_t(kSvFus));
  EXPECT_EQ(s.maxSvSize, 2147483647);
  EXPECT_FLOAT_EQ(s.mapqThreshold, 6.0f);
  p.syn_mode = 1;
  s = effectiveSettings(p);
  EXPECT_EQ(s.types, uint32_t(kSvDel | kSvInv | kSvDup));
  EXPECT_EQ(s.maxSvSize, 1000000);
  EXPECT_FLOAT_EQ(s.mapqThreshold, -1.0f);
  p.MaxSVSize = 5000, p.MaxSVSize_given = 1, p.min_maq_sv = 20, p.min_map_qual_given = 1, p.sv_type = "fus";
  s = effectiveSettings(p);
  EXPECT_EQ(s.types, uint32_t(kSvFus));
  EXPECT_EQ(s.maxSvSize, 5000);
  EXPECT_FLOAT_EQ(s.mapqThreshold, 20.0f);
}

TEST(SvSettings, ReadSupportKmerSeedsAndMapq) {
  const uint64_t counts[] = {100000, 100001, 1000000, 1000001, 1500000, 1500001, 1800000, 1800001, 0};
  const int expect[] = {3, 5, 5, 7, 7, 10, 10, 12, 3};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(minReadSupportFor(counts[i], -1000), expect[i]) << counts[i];
  EXPECT_EQ(minReadSupportFor(2000000, -999), -999);
  EXPECT_EQ(kmerSize(40), 20u);
  EXPECT_EQ(kmerSize(13), 16u);
  EXPECT_EQ(kmerSize(8), 8u);
  EXPECT_EQ(kmerSize(20), 20u);

  PackingStore store;
  std::mt19937 rng(5);
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  };
  struct Case {
    int clip, anchor;
    uint32_t support;
    int offset;
    bool seeded;
  } cases[] = {{30, 40, 5, 20, true}, {9, 60, 5, -1, false}, {40, 9, 5, -1, false},
               {10, 30, 5, 0, true},  {30, 40, 3, 20, false}, {15, 20, 5, -1, false}};  // 35 < minMatchLen
  for (const Case& c : cases) {
    PointMtStruct p;
    p.side = 'L';
    const std::string clip = text(c.clip), anchor = text(c.anchor);
    packBreakpoint(p, clip, anchor, store);
    p.support = c.support;
    EXPECT_EQ(seedBreakpoint(p, 20, 40, 3), c.seeded) << c.clip << "/" << c.anchor;
    EXPECT_EQ(p.seedOffset, c.offset) << c.clip << "/" << c.anchor;
    if (c.seeded) {
      // the 20 bases from the seed offset, first base in the low bits
      const std::string all = clip + anchor;
      uint64_t v = 0;
      for (int i = 0; i < 20; ++i) v |= uint64_t(std::string("ACGT").find(all[c.offset + i])) << (2 * i);
      EXPECT_EQ(p.seedKmer, v);
    }
  }
  EXPECT_FALSE(passesMapq(60, 10, 6.0f));
  EXPECT_TRUE(passesMapq(61, 10, 6.0f));
  EXPECT_FALSE(passesMapq(0, 0, 6.0f));
  EXPECT_TRUE(passesMapq(0, 0, -1.0f) == false);  // 0 / 0 is no number and fails every threshold
}

// A fixture contig: a random reference and breakpoints placed on it.
struct Fixture {
  std::string G;
  PackingStore store;
  PointMap points;
  GroupList groups;
  std::vector<UsedJunction> used;
  std::vector<PileupFileSet> pileups;
  std::vector<std::string> tags;
  SvOutput out;
  int counter = 0;
  std::string path;
  testutil::TempDir dir;
  std::vector<SplitReadCandidate> single, dbl;

  Fixture() {
    std::mt19937 rng(77);
    for (int i = 0; i < 6000; ++i) G += "ACGT"[rng() % 4];
    path = dir.file("out.vcf");
    out.file = fopen(path.c_str(), "w");
  }
  ~Fixture() {
    if (out.file) fclose(out.file);
  }
  std::string text() {
    fflush(out.file);
    return testutil::read_file(path);
  }
  PairingContext ctx(int64_t minSize = 150, int64_t maxSize = 1000000) {
    return PairingContext{out, counter, used, groups, points, pileups, tags, minSize, maxSize, false};
  }
  PointMtStruct bp(char side, const std::string& clipped, const std::string& anchored, uint32_t pos,
                   uint32_t support = 10, uint32_t mapqSum = 600) {
    PointMtStruct p;
    p.side = side;
    packBreakpoint(p, clipped, anchored, store);
    p.pos = pos;
    p.endPos = pos + 1;
    p.support = support;
    p.mapqSum = mapqSum;
    return p;
  }
  std::string rc(const std::string& s) { return revCompBases(s); }
  std::string g(int b, int e) { return G.substr(b, e - b); }
};

// The four breakpoints of an inversion of [s, e) (0-based), each junction a
// close L/R pair at one position.
std::vector<PointMtStruct> inversion(Fixture& f, int s, int e, uint32_t mapq = 600) {
  std::vector<PointMtStruct> v;
  v.push_back(f.bp('L', f.rc(f.g(e, e + 50)), f.g(s, s + 50), s + 1, 10, mapq));
  v.push_back(f.bp('R', f.rc(f.g(e - 50, e)), f.g(s - 50, s), s + 1, 10, mapq));
  v.push_back(f.bp('L', f.rc(f.g(s, s + 50)), f.g(e, e + 50), e + 1, 10, mapq));
  v.push_back(f.bp('R', f.rc(f.g(s - 50, s)), f.g(e - 50, e), e + 1, 10, mapq));
  return v;
}

TEST(JunctionPairing, InversionFromTwoClosePairs) {
  Fixture f;
  std::vector<PointMtStruct> B = inversion(f, 1000, 3000);
  PairingContext ctx = f.ctx();
  ASSERT_TRUE(checkInversionPair(ctx, B, 0, 2, "chr1", "INV", false, false, f.single, f.dbl, 20));
  for (const PointMtStruct& p : B) EXPECT_FALSE(available(p, f.groups));
  EXPECT_EQ(f.counter, 1);
  ASSERT_EQ(f.used.size(), 2u);
  EXPECT_EQ(f.used[0].split, 50u);
  EXPECT_EQ(f.used[0].text, f.g(950, 1000) + f.rc(f.g(2950, 3000)));  // the first junction as the tumor reads it
  EXPECT_EQ(f.used[1].split, 50u);
  EXPECT_EQ(f.used[1].text, f.rc(f.g(1000, 1050)) + f.g(3000, 3050));
  const std::string vcf = f.text();
  EXPECT_NE(vcf.find(std::string("chr1\t1001\t.\t") + f.G[1000] + "\t<INV>\t100\tPASS\t"), std::string::npos) << vcf;
  EXPECT_NE(vcf.find("SVLEN=2001;SOMATIC;CIEND=-100,100;END=3002"), std::string::npos) << vcf;
  // a broken junction text is no inversion
  Fixture h;
  std::vector<PointMtStruct> C = inversion(h, 1000, 3000);
  C[2] = h.bp('L', h.rc(h.g(1100, 1150)), h.g(3000, 3050), 3001);
  PairingContext hc = h.ctx();
  EXPECT_FALSE(checkInversionPair(hc, C, 0, 2, "chr1", "INV", false, false, h.single, h.dbl, 20));
  for (const PointMtStruct& p : C) EXPECT_TRUE(available(p, h.groups));
}

TEST(JunctionPairing, InversionGapsBoundsAndWeakJunctions) {
  // both pairs far (11 and 12 apart): no call, nothing consumed
  {
    Fixture f;
    std::vector<PointMtStruct> B = inversion(f, 1000, 3000);
    B[1].pos += 11, B[3].pos += 12;
    PairingContext ctx = f.ctx();
    EXPECT_FALSE(checkInversionPair(ctx, B, 0, 2, "chr1", "INV", false, false, f.single, f.dbl, 20));
    for (const PointMtStruct& p : B) EXPECT_TRUE(available(p, f.groups));
    EXPECT_TRUE(f.used.empty());
    // a gap above the bound: no call either
    B[1].pos = B[0].pos + 25;
    EXPECT_FALSE(checkInversionPair(ctx, B, 0, 2, "chr1", "INV", false, false, f.single, f.dbl, 20));
  }
  // 11 apart and 5 apart: the junction texts come from the join, which
  // reads each junction from its own two breakpoints and gives the texts of
  // the close-pair check
  {
    Fixture f;
    std::vector<PointMtStruct> B = inversion(f, 1000, 3000);
    B[1].pos += 11, B[3].pos += 5;
    PairingContext ctx = f.ctx();
    ASSERT_TRUE(checkInversionPair(ctx, B, 0, 2, "chr1", "INV", false, false, f.single, f.dbl, 20));
    ASSERT_EQ(f.used.size(), 2u);
    EXPECT_EQ(f.used[0].text, f.g(950, 1000) + f.rc(f.g(2950, 3000)));
    EXPECT_EQ(f.used[0].split, 50u);
    EXPECT_EQ(f.used[1].text, f.rc(f.g(1000, 1050)) + f.g(3000, 3050));
    EXPECT_EQ(f.used[1].split, 50u);
    EXPECT_NE(f.text().find("chr1\t1001\t.\t"), std::string::npos);  // P1 = LA.pos, P2 = LB.endPos - 1
    EXPECT_NE(f.text().find("END=3002"), std::string::npos);
  }
  // outside the size bounds: consumed, a call, no line
  {
    Fixture f;
    std::vector<PointMtStruct> B = inversion(f, 1000, 3000);
    PairingContext ctx = f.ctx(150, 2000);
    EXPECT_TRUE(checkInversionPair(ctx, B, 0, 2, "chr1", "INV", false, false, f.single, f.dbl, 20));
    for (const PointMtStruct& p : B) EXPECT_FALSE(available(p, f.groups));
    EXPECT_EQ(f.counter, 0);
    EXPECT_EQ(f.text(), "");
  }
  // weak junctions become candidates: both weak (ID), one weak (IS)
  {
    Fixture f;
    std::vector<PointMtStruct> B = inversion(f, 1000, 3000, 40);  // mean 4
    PairingContext ctx = f.ctx();
    ASSERT_TRUE(checkInversionPair(ctx, B, 0, 2, "chr1", "INV", false, false, f.single, f.dbl, 20));
    ASSERT_EQ(f.dbl.size(), 1u);
    const SplitReadCandidate& c = f.dbl[0];
    EXPECT_EQ(c.seq1, f.g(950, 1050));  // the first junction read through
    EXPECT_EQ(c.pos1, 1001);
    EXPECT_EQ(c.pos2, 3001);
    EXPECT_EQ(c.offset, 50);
    EXPECT_EQ(c.orient, 0);
    EXPECT_EQ(c.groupReadCount, 40);
    EXPECT_FLOAT_EQ(c.covRatio1, -1.0f);
    EXPECT_EQ(f.counter, 0);
    Fixture h;
    std::vector<PointMtStruct> C = inversion(h, 1000, 3000);
    C[2].mapqSum = C[3].mapqSum = 10;
    PairingContext hc = h.ctx();
    ASSERT_TRUE(checkInversionPair(hc, C, 0, 2, "chr1", "INV", false, false, h.single, h.dbl, 20));
    ASSERT_EQ(h.single.size(), 1u);
    EXPECT_EQ(h.single[0].orient, 1);
    EXPECT_EQ(h.single[0].pos1, 3001);
    EXPECT_EQ(h.single[0].pos2, 1001);
  }
}

// An inversion seen by three of its four breakpoints (one junction read from
// one side only) is called through the flagged passes, with the junction
// texts and the line of the four-breakpoint call.
TEST(JunctionPairing, InversionFromThreeBreakpoints) {
  for (int missing = 0; missing < 4; ++missing) {
    Fixture f;
    std::vector<PointMtStruct> all = inversion(f, 1000, 3000), B;
    for (int k = 0; k < 4; ++k)
      if (k != missing) B.push_back(all[static_cast<size_t>(k)]);
    const bool firstSingle = missing < 2;
    PairingContext ctx = f.ctx();
    ASSERT_TRUE(checkInversionPair(ctx, B, 0, firstSingle ? 1 : 2, "chr1", "INV", firstSingle, !firstSingle, f.single,
                                   f.dbl, 10))
        << missing;
    for (const PointMtStruct& p : B) EXPECT_FALSE(available(p, f.groups)) << missing;
    ASSERT_EQ(f.used.size(), 2u);
    EXPECT_EQ(f.used[0].text, f.g(950, 1000) + f.rc(f.g(2950, 3000))) << missing;
    EXPECT_EQ(f.used[1].text, f.rc(f.g(1000, 1050)) + f.g(3000, 3050)) << missing;
    const std::string vcf = f.text();
    EXPECT_NE(vcf.find("chr1\t1001\t.\t"), std::string::npos) << missing << "\n" << vcf;
    EXPECT_NE(vcf.find("<INV>"), std::string::npos) << missing << "\n" << vcf;
    EXPECT_NE(vcf.find("END=3002"), std::string::npos) << missing << "\n" << vcf;
  }
  // a third breakpoint whose text belongs to no junction of the pair: no call
  Fixture f;
  std::vector<PointMtStruct> all = inversion(f, 1000, 3000);
  std::vector<PointMtStruct> B = {f.bp('R', f.rc(f.g(4000, 4050)), f.g(950, 1000), 1001), all[2], all[3]};
  PairingContext ctx = f.ctx();
  EXPECT_FALSE(checkInversionPair(ctx, B, 0, 1, "chr1", "INV", true, false, f.single, f.dbl, 10));
  for (const PointMtStruct& p : B) EXPECT_TRUE(available(p, f.groups));
}

// A deletion of [s, e): the 'R' breakpoint at s, the 'L' breakpoint at e.
TEST(JunctionPairing, DeletionsAndDuplicationsFromOppositeBreakpoints) {
  struct Case {
    int shift;          // B's junction this many bases before A's (homology)
    uint32_t mapqA, mapqB;  // over support 100
    int64_t minSize;
    bool paired;
    const char* line;   // a line's start, or "" for none
    size_t single, dbl;
  } cases[] = {
      {0, 500, 500, 150, true, "chr1\t1001\t.\t", 0, 0},     // both means exactly 5
      {3, 600, 600, 150, true, "chr1\t1001\t.\t", 0, 0},
      {11, 600, 600, 150, false, "", 0, 0},                  // 11 bases: no pair
      {0, 600, 499, 150, true, "", 1, 0},                    // 4.99 on one side
      {0, 499, 499, 150, true, "", 0, 1},
      {0, 600, 600, 1002, true, "", 0, 0},                   // size 1001 = minSize - 1: nothing written
  };
  for (const Case& c : cases) {
    Fixture f;
    const int s = 1000, e = 2000;
    // texts agree when B's anchored part begins c.shift bases before e in
    // reference terms: the homology repeats the bases before s
    std::string G2 = f.G;
    for (int k = 0; k < c.shift; ++k) G2[e - c.shift + k] = G2[s - c.shift + k];
    f.G = G2;
    PointMtStruct A = f.bp('R', f.g(e, e + 40), f.g(s - 60, s), s + 1, 100, c.mapqA);
    PointMtStruct B = f.bp('L', f.g(s - 40 - c.shift, s - c.shift), f.g(e - c.shift, e - c.shift + 60), e + 1 - c.shift,
                           100, c.mapqB);
    PairingContext ctx = f.ctx(c.minSize, 1000000);
    EXPECT_EQ(pairRLBreakpoints(ctx, A, B, "chr1", "=", f.single, f.dbl), c.paired) << c.shift;
    EXPECT_EQ(available(A, f.groups), !c.paired);
    EXPECT_EQ(f.used.size(), c.paired ? 1u : 0u);
    const std::string vcf = f.text();
    if (*c.line) {
      EXPECT_EQ(vcf.rfind(c.line, 0), 0u) << vcf;
      EXPECT_NE(vcf.find("<DEL>"), std::string::npos) << vcf;
      // the far end: B.pos + 1 - n, END one past it
      EXPECT_NE(vcf.find(";END=" + std::to_string(e + 2) + "\t"), std::string::npos) << vcf;
    } else {
      EXPECT_EQ(vcf, "") << c.shift;
    }
    EXPECT_EQ(f.single.size(), c.single);
    EXPECT_EQ(f.dbl.size(), c.dbl);
    if (c.single) {
      EXPECT_EQ(f.single[0].orient, 1);
    }
  }
  // the same pair seen as a tandem duplication (B before A) is a DUP
  Fixture f;
  PointMtStruct A = f.bp('R', f.g(1000, 1040), f.g(2940, 3000), 3001);
  PointMtStruct B = f.bp('L', f.g(2960, 3000), f.g(1000, 1060), 1001);
  PairingContext ctx = f.ctx();
  EXPECT_TRUE(pairRLBreakpoints(ctx, A, B, "chr1", "=", f.single, f.dbl));
  EXPECT_NE(f.text().find("chr1\t1002\t.\t"), std::string::npos) << f.text();
  EXPECT_NE(f.text().find("<DUP>"), std::string::npos) << f.text();
  // wrong sides or a consumed breakpoint: no pair
  EXPECT_FALSE(pairRLBreakpoints(ctx, A, B, "chr1", "=", f.single, f.dbl));
  EXPECT_FALSE(pairRLBreakpoints(ctx, B, A, "chr1", "=", f.single, f.dbl));
}

TEST(JunctionPairing, RealignmentReadsAndHits) {
  Fixture f;
  std::vector<PointMtStruct>& v = f.points["chr1"];
  v.push_back(f.bp('L', f.g(100, 130), f.g(500, 560), 1000, 10, 600));  // clip 30
  v.push_back(f.bp('L', f.g(200, 231), f.g(600, 660), 1000, 10, 600));  // clip 31
  v.push_back(f.bp('L', f.g(300, 320), f.g(700, 760), 1000, 12, 720));  // clip 20 (second condition)
  v.push_back(f.bp('L', f.g(300, 350), f.g(700, 760), 1000, 10, 40));   // mean 4
  std::vector<PointMtStruct*> sel;
  for (PointMtStruct& p : v) sel.push_back(&p);
  std::vector<HitRecord> hits(6);
  hits[0].pos = 5;
  const std::string fq = f.dir.file("r.fq");
  FILE* out = fopen(fq.c_str(), "w");
  dumpRealignReads(sel, "chr1", f.groups, f.points, hits, out, 30, 5, 19, 11);
  fclose(out);
  EXPECT_EQ(testutil::read_file(fq), "@RS_chr1_1\n" + f.g(200, 231) + "\n+\n" + f.g(200, 231) + "\n@RS_chr1_2\n" +
                                         f.g(300, 320) + "\n+\n" + f.g(300, 320) + "\n");
  ASSERT_EQ(hits.size(), 4u);
  for (const HitRecord& h : hits) EXPECT_EQ(h.pos, HitRecord::kNoHit);
  EXPECT_EQ(hits[1].groupReadCount, 10);

  // an 'L' breakpoint at 1000 whose 20-base clip mapped at 500: DEL 520-999
  std::map<std::string, std::vector<HitRecord>> hm;
  hm["chr1"] = hits;
  hm["chr1"][2].contig = "chr1", hm["chr1"][2].pos = 500;
  hm["chr1"][1].contig = "chr2", hm["chr1"][1].pos = 500;  // another contig: no line
  std::map<std::string, std::vector<PointMtStruct*>> selection{{"chr1", sel}, {"chrX", {}}};
  PairingContext ctx = f.ctx(150, 480);
  testing::internal::CaptureStderr();
  resolveRealignHits(ctx, selection, hm);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find hit record for chrX\n");
  const std::string vcf = f.text();
  EXPECT_EQ(vcf.rfind(std::string("chr1\t520\t.\t") + f.G[300] + "\t<DEL>", 0), 0u) << vcf;
  EXPECT_NE(vcf.find("SVLEN=480;SOMATIC;CIEND=-100,100;END=1000\t"), std::string::npos) << vcf;
  EXPECT_EQ(std::count(vcf.begin(), vcf.end(), '\n'), 1);
  EXPECT_FALSE(available(v[1], f.groups));
  EXPECT_FALSE(available(v[2], f.groups));
  EXPECT_TRUE(available(v[0], f.groups));
  ASSERT_EQ(f.used.size(), 2u);
  EXPECT_EQ(f.used[0].text, f.g(600, 660) + f.g(200, 231));
}

}  // namespace
