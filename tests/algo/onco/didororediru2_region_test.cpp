// The region pipeline of the tumor/normal haplotype caller on the shared
// core: the settings it hands the core and the assemblers (both columns of
// the tumor/normal assembler table), given alleles spliced into the
// assembled haplotypes, and the model filter of scored reads.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "support/tn_engine_fixture.h"

namespace {

const std::string& kRef = testutil::kTnRef;

class DIdororediru2RegionTest : public testutil::TnEngineFixture {
 protected:
  std::unique_ptr<DIdororediru2> build(const std::string& options) { return buildTumorNormal<DIdororediru2>("DIdororediru2", options); }
};

TEST_F(DIdororediru2RegionTest, SettingsOfTheCoreAndTheAssemblers) {
  std::unique_ptr<DIdororediru2> algo = build("");
  const DIdororediru2::Param& p = algo->param;
  const RegionCaller::CallParams c = DIdororediru2::Engine::callParams(p);
  EXPECT_EQ(c.mnpGap, 1);  // max_mnp_distance
  EXPECT_TRUE(c.spanEvents);
  EXPECT_EQ(c.realignRule, RegionCaller::kRealignSomatic);
  EXPECT_EQ(c.flushMargin, 100);
  EXPECT_EQ(c.phmmChunkSize, 1000);
  EXPECT_EQ(c.callMateCap, 255);
  EXPECT_EQ(c.minMapQual, 0);
  EXPECT_EQ(c.exclusionMask, 0u);
  EXPECT_EQ(DIdororediru2::Engine::callParams(build("--max_mnp_distance 0")->param).mnpGap, 0);
  const RegionCaller::RegionParams r = DIdororediru2::Engine::regionParams(p);
  EXPECT_EQ(r.readClipFlags, 2u | 4u);
  EXPECT_FALSE(r.linkClipMates);
  EXPECT_TRUE(r.givenAltTrim);
  EXPECT_FALSE(r.givenRequired);
  EXPECT_FALSE(r.givenRegionIncludeAll);
  EXPECT_TRUE(DIdororediru2::Engine::regionParams(build("--given_include_all 1")->param).givenRegionIncludeAll);

  // The tumor/normal assembler table, column by column: the read-threading
  // assembler's values (this caller, then VAzuvuvivoza), then the
  // multi-k-mer assembler's.
  struct Column {
    int32_t minBaseQual, pruneFactor, minDangling;
    bool cycleCheck, adaptive;
    double initErr, minLod, minSeedLod;
    int32_t maxVars;
  };
  const AssemblyStep::Settings s = DIdororediru2::Engine::assemblySettings(*algo);
  AssemblyStep::Settings v;
  vazu::readThreading(v);
  v.pruneFactor = 0;  // prune_factor at its default
  const Column dz{10, 0, 4, true, true, 0.001, 1.0, 4.0, 100}, vz{10, 0, 0, false, false, 0.001, 1.0, 4.0, 100};
  const std::pair<const AssemblyStep::Settings*, Column> columns[] = {{&s, dz}, {&v, vz}};
  for (const auto& [set, col] : columns) {
    SCOPED_TRACE(set == &s ? "DIdororediru2" : "VAzuvuvivoza");
    if (set == &s) { EXPECT_EQ(set->minBaseQual, col.minBaseQual); }
    EXPECT_EQ(set->pruneFactor, col.pruneFactor);
    EXPECT_EQ(set->minDanglingLength, col.minDangling);
    EXPECT_EQ(set->cycleCheckAfterPruning, col.cycleCheck);
    EXPECT_EQ(set->adaptivePruning, col.adaptive);
    EXPECT_EQ(set->pruneInitErr, col.initErr);
    EXPECT_EQ(set->pruneMinLod, col.minLod);
    EXPECT_EQ(set->pruneMinSeedLod, col.minSeedLod);
    EXPECT_EQ(set->pruneMaxVars, col.maxVars);
    EXPECT_EQ(set->kmerIterStep, 10);
    EXPECT_EQ(set->kmerIterMaxCnt, 6u);
    EXPECT_EQ(set->kmerIterMaxSize, -1);
    EXPECT_TRUE(set->allowNonUnique);
  }
  // The fixed fields both callers leave at the assembler's own values.
  const HCLocalAssembler hc;
  EXPECT_EQ(hc.maxPathsPerGraph, 128);
  EXPECT_TRUE(hc.recoverDanglingEnds);
  EXPECT_FALSE(hc.fixedKmerSizes);
  ASSERT_NE(s.kmerSizes, nullptr);
  EXPECT_EQ(s.kmerSizes, &p.kmerSizes);
  EXPECT_EQ(*s.kmerSizes, (std::vector<int32_t>{10, 25}));
  // Multi-k-mer: prune factor 2 for prune_factor 0, the estimated block.
  EXPECT_EQ(s.multiKmerPruneFactor, 2);
  EXPECT_EQ(s.assemblerParams, &algo->asmParams);
  EXPECT_EQ(s.eventTrimmer, &algo->trimmer);
  EXPECT_FALSE(s.givenAsSequences);
  EXPECT_FALSE(s.readMatchDump);  // debug bit 2: the logger line, no read-match listing
  EXPECT_TRUE(s.sortedHaplotypeDump);
  EXPECT_NE(s.logger, nullptr);
  EXPECT_EQ(algo->trimmer.indelPadding, 75);
  EXPECT_EQ(algo->trimmer.snpPadding, 20);
  EXPECT_EQ(algo->trimmer.strPadding, 75);
  EXPECT_EQ(algo->trimmer.maxExtension, 100);

  // An explicit prune factor: no adaptive pruning, the same factor for both
  // assemblers; the assembly copy of min_base_qual.
  std::unique_ptr<DIdororediru2> pf = build("--prune_factor 3 --min_base_qual 12 --prune_min_lod 2.5");
  const AssemblyStep::Settings s3 = DIdororediru2::Engine::assemblySettings(*pf);
  EXPECT_EQ(s3.pruneFactor, 3);
  EXPECT_EQ(s3.multiKmerPruneFactor, 3);
  EXPECT_FALSE(s3.adaptivePruning);
  EXPECT_EQ(s3.minBaseQual, 12);
  EXPECT_EQ(s3.pruneMinLod, 2.5);
}

// The CIGAR splice of a given allele: the aligned operation holding the
// offset is split after it; an indel reaching that operation's end, or an
// offset no aligned operation holds, drops the haplotype.
TEST(DIdororediru2Given, CigarSplitAtTheOffset) {
  const struct {
    const char* cigar;
    int off, r, a;
    const char* out;  // nullptr: dropped
  } cases[] = {
      {"60M", 9, 1, 3, "10M2I50M"},
      {"60M", 9, 3, 1, "10M2D48M"},
      {"60M", 9, 1, 1, "60M"},
      {"41M2I19M", 9, 3, 1, "10M2D29M2I19M"},
      {"41M2I19M", 45, 1, 2, "41M2I3M1I16M"},  // offsets count the inserted bases
      {"20M5D40M", 25, 2, 1, "20M5D6M1D33M"},  // ... but not the deleted ones
      {"20M5D40M", 19, 1, 2, nullptr},         // the insertion would end the operation
      {"60M", 57, 3, 1, nullptr},              // the deletion reaches the end
      {"60M", 56, 3, 1, "57M2D1M"},
      {"10M", 12, 1, 2, nullptr},              // no operation holds the offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " @" + std::to_string(c.off));
    Cigar out;
    const bool kept = AssemblyStep::splitCigarAtOffset(Cigar(c.cigar), c.off, c.r, c.a, out);
    EXPECT_EQ(kept, c.out != nullptr);
    if (kept && c.out) { EXPECT_EQ(out.toString(), c.out); }
  }
}

// Given alleles into the first haplotypes: one already assembled is left
// alone; one each haplotype can take gives a copy of each, whose bases equal
// the composition of the reference and its events; a haplotype with an
// event over the allele does not take it.
TEST(DIdororediru2Given, SplicedIntoTheAssembledHaplotypes) {
  const Haplotype ref(kRef.data(), kRef.size(), GenomeLoc(0, 60, "c1"), true, 0, Cigar("60M"));
  // h1: SNV at 30; h2: a 2-base insertion after 40.
  std::string b1 = kRef, b2 = kRef.substr(0, 41) + "TT" + kRef.substr(41);
  b1[30] = kRef[30] == 'A' ? 'C' : 'A';
  const Haplotype h1(b1.data(), b1.size(), GenomeLoc(0, 60, "c1"), false, 0, Cigar("60M"));
  const Haplotype h2(b2.data(), b2.size(), GenomeLoc(0, 60, "c1"), false, 0, Cigar("41M2I19M"));
  AssemblyResultSet results;
  results.add(&ref);
  results.add(&h1);
  results.add(&h2);
  testutil::GivenAlleles given;
  auto allele = [&](int32_t pos, int refLen, const std::string& alt) { given.add(pos, refLen, alt); };
  allele(40, 1, std::string(1, kRef[40]) + "TT");  // h2's insertion
  allele(12, 3, std::string(1, kRef[12]));          // a 2-base deletion every haplotype takes
  allele(30, 1, "T");                               // over h1's SNV: h1 does not take it
  AssemblyStep::GivenSplice how;
  how.cigar = AssemblyStep::splitCigarAtOffset;
  AssemblyStep::injectGivenAlleles(ref, given.map, 1, results, how);
  std::vector<std::string> seen;
  for (size_t i = 3; i < results.haplotypes.size(); ++i) {
    const Haplotype& h = *results.haplotypes[i];
    seen.push_back(h.cigar.toString());
    EXPECT_FALSE(h.isRef);
  }
  // The deletion on ref, h1, h2, then the SNV on ref and h2 (h1 holds an
  // event there).
  EXPECT_EQ(seen, (std::vector<std::string>{"13M2D45M", "13M2D45M", "13M2D26M2I19M", "60M", "41M2I19M"}));
  ASSERT_EQ(results.haplotypes.size(), 8u);
  const Haplotype& d2 = *results.haplotypes[5];
  const std::vector<AssemblyStep::ComposeEvent> events{
      {12, 15, kRef.data() + 12, 1}, {40, 41, b2.data() + 40, 3}};
  EXPECT_EQ(std::string(d2.bases, d2.length), AssemblyStep::compose(ref, 0, 60, events));
  EXPECT_EQ(results.haplotypes[7]->bases[30], 'T');
}

TEST(DIdororediru2ModelFilter, ErrorAllowanceOfAScoredRead) {
  // 150 bases: min(ceil(3), 2) x -4 = -8; 40 bases: ceil(0.8) = 1, -4.
  const double fits[] = {-20, -8.0, -30};
  const double misses[] = {-8.01, -9, -30};
  EXPECT_TRUE(SomaticSiteCaller::modelFits(fits, 3, 150, 2.0));
  EXPECT_FALSE(SomaticSiteCaller::modelFits(misses, 3, 150, 2.0));
  EXPECT_TRUE(SomaticSiteCaller::modelFits(misses, 3, 150, 3.0));  // -12
  const double row40[] = {-4.0, -5};
  EXPECT_TRUE(SomaticSiteCaller::modelFits(row40, 2, 40, 2.0));
  EXPECT_FALSE(SomaticSiteCaller::modelFits(row40 + 1, 1, 40, 2.0));
  EXPECT_TRUE(SomaticSiteCaller::modelFits(misses, 3, 150, -1));  // no filter
}

}  // namespace
