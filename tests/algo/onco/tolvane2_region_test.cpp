// The region pipeline of Tolvane2 on the shared core: the settings it hands
// the core, given-allele normalisation, region pieces, the depth-driven
// multi-k-mer numbers, spanning entries and the somatic realignment rules.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/TNnovo2/Tolvane2.h"
#include "support/tn_engine_fixture.h"

namespace {

const std::string& kRef = testutil::kTnRef;

class Tolvane2RegionTest : public testutil::TnEngineFixture {
 protected:
  std::unique_ptr<Tolvane2> build(const std::string& options) { return buildTumorNormal<Tolvane2>("Tolvane2", options); }
  static Haplotype hap(const std::string& bases, int start, int stop, const char* cigar, bool isRef = false) {
    return Haplotype(bases.data(), bases.size(), GenomeLoc(start, stop, "c1"), isRef, 0, Cigar(cigar));
  }
  // The map entries as "pos:refLen/altLen@hap" in map order.
  static std::vector<std::string> entries(const VarMap& map) {
    std::vector<std::string> out;
    for (const auto& site : map)
      for (const VarEntry& v : site.second)
        out.push_back(std::to_string(site.first) + ":" + std::to_string(v.refLen) + "/" + std::to_string(v.altLen) +
                      "@" + std::to_string(v.hap));
    return out;
  }

};

TEST_F(Tolvane2RegionTest, SettingsOfTheCore) {
  std::unique_ptr<Tolvane2> algo = build("");
  const Tolvane2::Param& p = algo->param;
  const RegionCaller::RegionParams r = Tolvane2::Engine::regionParams(p);
  EXPECT_EQ(r.maxRegionSize, 300);
  EXPECT_EQ(r.regionExtension, 100);
  EXPECT_EQ(r.readClipFlags, 2u | 4u);
  EXPECT_FALSE(r.linkClipMates);
  EXPECT_EQ(r.regionMateCap, 255);
  EXPECT_TRUE(r.needClips);
  EXPECT_FALSE(r.givenRequired);
  EXPECT_TRUE(r.givenAltTrim);
  EXPECT_TRUE(r.debugWithoutRegions);
  EXPECT_TRUE(r.assembleWhenIdle);  // the pool takes regions only while a thread of it is idle
  const RegionCaller::CallParams c = Tolvane2::Engine::callParams(p);
  EXPECT_EQ(c.callMateCap, 255);
  EXPECT_EQ(c.mnpGap, 1);
  EXPECT_TRUE(c.spanEvents);
  EXPECT_EQ(c.realignRule, RegionCaller::kRealignSomatic);
  EXPECT_EQ(c.plusLineBase, 1);  // "+" with the 1-based start, CHUNK with the 0-based one
  EXPECT_EQ(c.chunkLineBase, 0);
  EXPECT_EQ(c.flushMargin, 100);
  EXPECT_EQ(c.phmmChunkSize, 1000);
  EXPECT_EQ(c.minMapQual, 0);
  EXPECT_EQ(c.exclusionMask, 0u);
  // The assembler settings: read-threading column, then the multi-k-mer one.
  const AssemblyStep::Settings s = Tolvane2::Engine::assemblySettings(p, &algo->trimmer);
  EXPECT_EQ(s.modeBits, 8 | 16);
  EXPECT_EQ(s.minBaseQual, 10);
  EXPECT_EQ(s.pruneFactor, 0);
  EXPECT_TRUE(s.adaptivePruning);
  EXPECT_EQ(s.pruneInitErr, 0.001);
  EXPECT_EQ(s.pruneMinLod, 1.0);
  EXPECT_EQ(s.pruneMinSeedLod, 4.0);
  EXPECT_EQ(s.pruneMaxVars, 100);
  EXPECT_EQ(s.kmerIterStep, 10);
  EXPECT_EQ(s.kmerIterMaxCnt, 6u);
  EXPECT_EQ(s.kmerIterMaxSize, -1);
  EXPECT_TRUE(s.allowNonUnique);
  ASSERT_NE(s.kmerSizes, nullptr);
  EXPECT_EQ(*s.kmerSizes, (std::vector<int32_t>{10, 25}));
  EXPECT_EQ(s.multiKmerMin, 25);  // the assembler block's size without kmer_sizes
  EXPECT_EQ(s.maxHapCnt, 128);
  EXPECT_EQ(s.expectDcov, 0);
  EXPECT_EQ(s.maxInitHapCnt, -1);
  EXPECT_FALSE(s.trace);
  EXPECT_EQ(s.eventTrimmer, &algo->trimmer);
  EXPECT_EQ(algo->trimmer.indelPadding, 150);
  EXPECT_EQ(algo->trimmer.snpPadding, 20);
  EXPECT_EQ(algo->trimmer.strPadding, 75);
  EXPECT_EQ(algo->trimmer.maxExtension, 25);

  // Bit 8: mates that disagree are capped at 0 in the region clips; an
  // explicit k-mer list sets the multi-k-mer minimum; the extension moves
  // the flush margin.
  algo = build("--assemble_mode 9 --kmer_sizes 15,31 --region_extension 50 --max_region_size 200");
  EXPECT_EQ(Tolvane2::Engine::regionParams(algo->param).regionMateCap, 0);
  EXPECT_EQ(Tolvane2::Engine::regionParams(algo->param).maxRegionSize, 200);
  EXPECT_EQ(Tolvane2::Engine::callParams(algo->param).flushMargin, 50);
  const AssemblyStep::Settings s2 = Tolvane2::Engine::assemblySettings(algo->param, &algo->trimmer);
  EXPECT_EQ(s2.multiKmerMin, 15);
  EXPECT_EQ(*s2.kmerSizes, (std::vector<int32_t>{15, 31}));
}

TEST(Tolvane2Region, GivenAlleleNormalisation) {
  struct Case {
    int64_t pos;
    std::string ref;
    std::vector<std::string> alts;
    bool valid;
    int64_t wantPos;
    std::string wantRef;
    std::vector<std::string> wantAlts;
  } cases[] = {
      {100, "ACGT", {"AGGT"}, true, 101, "C", {"G"}},
      {100, "A", {"<DEL>"}, true, 100, "A", {}},
      {100, "ACG", {"*"}, true, 100, "A", {}},
      {100, "ACG", {"<DEL>", "*"}, true, 100, "A", {}},
      {100, "AC", {"A", "ACC"}, true, 100, "AC", {"A", "ACC"}},
      {100, "ACT", {"A", "AXT"}, true, 100, "ACT", {"A"}},  // X is not a base: that ALT goes
      {100, "A", {"A"}, false, 100, "A", {"A"}},          // no variant left
  };
  for (Case& c : cases) {
    int64_t pos = c.pos;
    std::string ref = c.ref;
    std::vector<std::string> alts = c.alts;
    EXPECT_EQ(ActiveRegionEngine::normalizeGivenAlleles(pos, ref, alts), c.valid) << c.ref;
    EXPECT_EQ(pos, c.wantPos) << c.ref;
    EXPECT_EQ(ref, c.wantRef) << c.ref;
    EXPECT_EQ(alts, c.wantAlts) << c.ref;
  }
  // The ALT trim: equal tails of (shorter - 1) bases go, unequal ones drop
  // the ALT; one-base alleles and equal lengths stay.
  struct Trim {
    std::string ref, alt;
    bool ok;
    std::string wantRef, wantAlt;
  } trims[] = {
      {"ACGT", "AGT", true, "AC", "A"},
      {"ACGT", "ATT", false, "ACGT", "ATT"},
      {"A", "ACC", true, "A", "ACC"},
      {"AC", "GT", true, "AC", "GT"},
  };
  for (Trim& t : trims) {
    std::string r = t.ref, a = t.alt;
    EXPECT_EQ(ActiveRegionEngine::trimGivenAlt(r, a), t.ok) << t.ref << "/" << t.alt;
    if (t.ok) {
      EXPECT_EQ(r, t.wantRef);
      EXPECT_EQ(a, t.wantAlt);
    }
  }
}

TEST(Tolvane2Region, PiecesOfAPoppedRegion) {
  std::vector<std::pair<Locus, Locus>> out;
  const std::vector<std::pair<Locus, Locus>> targets = {{900, 1100}, {1150, 2000}};
  ActiveRegionEngine::splitByTargets(targets, 1000, 1250, 300, out);
  EXPECT_EQ(out, (std::vector<std::pair<Locus, Locus>>{{1000, 1100}, {1150, 1250}}));
  ActiveRegionEngine::splitByTargets(targets, 1100, 1150, 300, out);
  EXPECT_TRUE(out.empty());
  ActiveRegionEngine::splitByTargets({{0, 5000}}, 100, 800, 300, out);
  EXPECT_EQ(out, (std::vector<std::pair<Locus, Locus>>{{100, 400}, {400, 700}, {700, 800}}));
}

TEST(Tolvane2Region, MultiKmerDownsamplingAndPruneFactor) {
  // q 30, L 150, k 10: round(4000 x 150 / 140) = 4286; median 8000 gives 2.
  EXPECT_EQ(Tolvane2::Engine::downsampleTarget(30, 150, 10), 4286);
  EXPECT_EQ(Tolvane2::Engine::downsampleFactor(8000, 4286), 2);
  // The quality is taken & 127.
  EXPECT_EQ(Tolvane2::Engine::downsampleTarget(30 + 128, 150, 10), 4286);
  // L <= k: no finite positive target, so nothing is downsampled.
  EXPECT_EQ(Tolvane2::Engine::downsampleTarget(30, 10, 10), 0);
  EXPECT_EQ(Tolvane2::Engine::downsampleTarget(30, 8, 10), 0);
  EXPECT_EQ(Tolvane2::Engine::downsampleTarget(30, 0, 10), 0);
  // L2 150, k 10, D 1000, e 0.001: lambda 1, 140 x 4 / 150 = 3.73 -> 3.
  EXPECT_EQ(Tolvane2::Engine::computedPruneFactor(150, 10, 1000, 30), 3);
  // L2 <= k (or 0): no read yields a k-mer, the factor is 0.
  EXPECT_EQ(Tolvane2::Engine::computedPruneFactor(10, 10, 1000, 30), 0);
  EXPECT_EQ(Tolvane2::Engine::computedPruneFactor(0, 10, 1000, 30), 0);
  EXPECT_EQ(Tolvane2::Engine::computedPruneFactor(5, 10, 1000, 30), 0);
}

TEST_F(Tolvane2RegionTest, SpanningEntriesOfADeletion) {
  std::unique_ptr<Tolvane2> algo = build("");
  Tolvane2::Engine engine(ctx, algo.get());
  const Haplotype ref = hap(kRef, 0, 60, "60M", true);
  // A 2-base deletion after 19 (REF 3 bases, ALT 1): entries at 20 and 21.
  std::string b1 = kRef;
  b1.erase(20, 2);
  const Haplotype h1 = hap(b1, 0, 60, "20M2D38M");
  // The same deletion followed by a one-base insertion: the insertion
  // event starts at the last spanned locus, which gets no entry.
  const std::string b3 = kRef.substr(0, 20) + "T" + kRef.substr(22);
  const Haplotype h3 = hap(b3, 0, 60, "20M2D1I38M");
  VarMap map;
  engine.buildVariants({&ref, &h1}, map, kRef.data(), 0, 60, true);
  EXPECT_EQ(entries(map), (std::vector<std::string>{"19:3/1@1", "20:1/0@1", "21:1/0@1"}));
  map.clear();
  engine.buildVariants({&ref, &h3}, map, kRef.data(), 0, 60, true);
  EXPECT_EQ(entries(map), (std::vector<std::string>{"19:3/1@1", "20:1/0@1", "21:1/2@1"}));
  // Two adjacent mismatches form one MNP (gap 1) that spans its second base;
  // with one matching base between them they stay two SNVs.
  std::string b4 = kRef;
  b4[30] = b4[30] == 'A' ? 'C' : 'A';
  b4[31] = b4[31] == 'A' ? 'C' : 'A';
  b4[40] = b4[40] == 'A' ? 'C' : 'A';
  b4[42] = b4[42] == 'A' ? 'C' : 'A';
  const Haplotype h4 = hap(b4, 0, 60, "60M");
  map.clear();
  engine.buildVariants({&ref, &h4}, map, kRef.data(), 0, 60, true);
  EXPECT_EQ(entries(map), (std::vector<std::string>{"30:2/2@1", "31:1/0@1", "40:1/1@1", "42:1/1@1"}));
}

TEST(Tolvane2Region, SomaticRealignmentChoice) {
  const std::vector<int> simp = {0, 0, 1};  // haplotype 2 has fewer CIGAR elements
  // Best -10.0 (haplotype 0); a simpler one at -10.15 is chosen, at -10.25 not.
  {
    const double row[] = {-10.0, -30.0, -10.15};
    EXPECT_EQ(RegionCaller::somaticChoice(row, 3, simp), 2u);
  }
  {
    const double row[] = {-10.0, -30.0, -10.25};
    EXPECT_EQ(RegionCaller::somaticChoice(row, 3, simp), 0u);
  }
  // A tie within 0.0001 goes to the earlier haplotype of equal simplicity.
  {
    const std::vector<int> flat = {0, 0};
    const double row[] = {-5.0, -4.99995};
    EXPECT_EQ(RegionCaller::somaticChoice(row, 2, flat), 0u);
    const double row2[] = {-5.0, -4.9};
    EXPECT_EQ(RegionCaller::somaticChoice(row2, 2, flat), 1u);
  }
  // One haplotype: always 0.
  {
    const double row[] = {-std::numeric_limits<double>::infinity()};
    EXPECT_EQ(RegionCaller::somaticChoice(row, 1, {0}), 0u);
  }
  // Simplicity: reference flag plus 1 minus the CIGAR element count.
  const std::string b = "ACGTACGT";
  EXPECT_EQ(RegionCaller::simplicity(Haplotype(b.data(), b.size(), GenomeLoc(0, 8, "c1"), true, 0, Cigar("8M"))), 1);
  EXPECT_EQ(RegionCaller::simplicity(Haplotype(b.data(), b.size(), GenomeLoc(0, 8, "c1"), false, 0, Cigar("3M1D5M"))),
            -2);
}

TEST(Tolvane2Region, SomaticCigarFinish) {
  // A clip of bases 20..130 of a 150-base read: 20H in front, 20H behind.
  Cigar c("110M");
  EXPECT_EQ(RegionCaller::finishSomaticCigar(c, 20, 130, 150), 0);
  EXPECT_EQ(c.toString(), "20H110M20H");
  // A leading deletion goes (the start moves by it); a trailing hard clip
  // grows.
  Cigar d("2D50M5H");
  EXPECT_EQ(RegionCaller::finishSomaticCigar(d, 0, 50, 53), 2);
  EXPECT_EQ(d.toString(), "50M8H");
  Cigar e("40M");
  RegionCaller::finishSomaticCigar(e, 0, 40, 40);
  EXPECT_EQ(e.toString(), "40M");
}

}  // namespace

namespace {

TEST(Tolvane2Region, GivenAlleleInjection) {
  const Haplotype ref = Haplotype(kRef.data(), kRef.size(), GenomeLoc(0, 60, "c1"), true, 0, Cigar("60M"));
  auto make = [](const std::string& b, const char* cigar) {
    return Haplotype(b.data(), b.size(), GenomeLoc(0, 60, "c1"), false, 0, Cigar(cigar));
  };
  // The reference and two assembled haplotypes: an SNV at 10 and a 2-base
  // insertion after 40 (anchor 40).
  std::string b1 = kRef;
  b1[10] = b1[10] == 'A' ? 'C' : 'A';
  std::string b2 = kRef;
  b2.insert(41, "TT");
  AssemblyResultSet results;
  results.add(&ref);
  const Haplotype h1 = make(b1, "60M"), h2 = make(b2, "41M2I19M");
  results.add(&h1);
  results.add(&h2);
  // Given: the assembled insertion again, and an SNV at 25 that all three
  // haplotypes span.
  testutil::GivenAlleles given;
  auto allele = [&](int32_t pos, int refLen, const std::string& alt) { given.add(pos, refLen, alt); };
  allele(40, 1, std::string(1, kRef[40]) + "TT");
  const char snv = kRef[25] == 'G' ? 'T' : 'G';
  allele(25, 1, std::string(1, snv));
  Tolvane2::Engine::injectGivenAlleles(ref, given.map, 1, results);
  ASSERT_EQ(results.haplotypes.size(), 6u);
  for (size_t i = 3; i < 6; ++i) {
    const Haplotype& h = *results.haplotypes[i];
    EXPECT_FALSE(h.isRef);
    EXPECT_EQ(h.bases[25], snv) << i;
  }
  EXPECT_EQ(results.haplotypes[3]->cigar.toString(), "60M");
  EXPECT_EQ(results.haplotypes[5]->cigar.toString(), "41M2I19M");
  EXPECT_EQ(results.haplotypes[5]->length, 62u);

  // The spliced CIGARs of an insertion and a deletion at offset 9.
  EXPECT_EQ(Tolvane2::Engine::splicedCigar(Cigar("60M"), 9, 1, 3).toString(), "10M2I50M");
  EXPECT_EQ(Tolvane2::Engine::splicedCigar(Cigar("60M"), 9, 3, 1).toString(), "10M2D48M");
  EXPECT_EQ(Tolvane2::Engine::splicedCigar(Cigar("41M2I19M"), 9, 1, 1).toString(), "41M2I19M");
  EXPECT_EQ(Tolvane2::Engine::splicedCigar(Cigar("41M2I19M"), 9, 3, 1).toString(), "10M2D29M2I19M");
}

}  // namespace
