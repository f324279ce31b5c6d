// The base-quality sum and allele-depth annotators of VAzuvuvivoza as built
// by its registry rows, on hand-made reads and allele rows; the debug line
// of a clip; the read-threading assembler settings of the caller.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/VAzuvuvivoza/AnnotationContextTNnovo.h"
#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/variantcontext.h"
#include "support/test_read.h"

namespace {

// The caller's own builder of a FORMAT key: usable by no other algorithm,
// registered after the standard rows (rank 30 + its place in the table).
std::unique_ptr<Annotator> callerAnnotator(const char* key, int place) {
  AnnotatorBuilder* found = nullptr;
  auto range = AnnotatorBuilder::formatRegistry().equal_range(key);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->matchAlgo(nullptr) == 0 && it->second->rank == AnnotatorBuilder::kLaterRank + 30 + place) {
      EXPECT_EQ(found, nullptr) << key;
      found = it->second;
    }
  if (!found) return nullptr;
  std::unique_ptr<Annotator> a(found->create(0));
  a->formatKeys.insert(key);
  return a;
}

struct Annotators : ::testing::Test {
  ReadFileHeader header{std::vector<BAMHandle*>{}, nullptr, 1};
  ReadGroup tumorGroup, normalGroup;
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<ReadClip> clips;
  std::vector<double> L;  // three alleles per clip: reference, reported, another
  std::vector<uint32_t> status;
  std::vector<std::string> samples{"TUMOR", "NORMAL"};
  std::vector<int> columns{0, 1};
  std::string ref = std::string(100, 'C');
  std::vector<Allele> alts;
  VariantContext record;

  void SetUp() override {
    tumorGroup.header = normalGroup.header = &header;
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
    alts = {Allele("A", 1), Allele("G", 1)};
  }
  // A 50M read at 100 with base quality q at every base.
  void add(bool tumor, uint8_t mapq, uint8_t q, std::vector<double> row, bool annotated = true) {
    owned.push_back(std::make_unique<testutil::TestRead>(100, "50M", 50, mapq, 0, q,
                                                         tumor ? &tumorGroup : &normalGroup));
    owned.back()->read.name = tumor ? "t" : "n";
    ReadClip c;
    c.read = &owned.back()->read;
    c.sloc = 100;
    c.eloc = 150;
    c.soff = 0;
    c.eoff = 50;
    clips.push_back(c);
    L.insert(L.end(), row.begin(), row.end());
    status.push_back(annotated ? uint32_t(CLIP_ANNOTATED) : 0u);
  }
  // Runs the annotator on the site at 120 (reported allele: alts[0]); the
  // normal alternate sum and depth it leaves for the engine.
  std::pair<int, int> run(const Annotator& a) {
    AnnotationContextTNnovo c(status);
    c.contig = "c";
    c.pos = 120;
    c.alts = &alts;
    c.readClips = &clips;
    c.readAlleleLL = L.data();
    c.samples = &samples;
    c.columnToSample = &columns;
    c.tumorSample = 0;
    c.normalSample = 1;
    c.chosenAlt = 0;
    c.readFlagMask = CLIP_ANNOTATED;
    record.ref = Allele("C", 1);
    record.alts = {alts[0]};
    a.annotate(record, c);
    return {c.normalAltQualSum, c.normalAltDepth};
  }
  std::string fmt(const char* sample, const char* key) {
    const auto& v = record.formatValues(sample, key);
    return v.empty() ? "" : v[0];
  }
};

TEST_F(Annotators, BaseQualitySumsAndAlleleDepths) {
  std::unique_ptr<Annotator> qss = callerAnnotator("QSS", 2), ad = callerAnnotator("AD", 3);
  ASSERT_TRUE(qss && ad);
  add(true, 60, 30, {-9, -1, -9});        // tumor alternate
  add(true, 60, 20, {-1, -9, -9});        // tumor reference
  add(true, 0, 25, {-9, -1, -9});         // tumor alternate of MAPQ 0: AD only
  add(true, 60, 11, {-9, -2, -1});        // on another alternate: AD's alternate, not QSS
  add(true, 60, 13, {-1.1, -1.2, -9});    // within 0.2: nothing
  add(true, 60, 17, {-9, -1, -9}, false); // not annotated: nothing
  add(false, 0, 7, {-9, -1, -9});         // normal alternate of MAPQ 0: both
  add(false, 60, 5, {-1, -9, -9});        // normal reference
  const std::pair<int, int> q = run(*qss);
  EXPECT_EQ(fmt("TUMOR", "QSS"), "20,30");
  EXPECT_EQ(fmt("NORMAL", "QSS"), "5,7");
  EXPECT_EQ(q.first, 7);
  const std::pair<int, int> d = run(*ad);
  EXPECT_EQ(fmt("TUMOR", "AD"), "1,3");
  EXPECT_EQ(fmt("NORMAL", "AD"), "1,1");
  EXPECT_EQ(d.second, 1);
}

TEST_F(Annotators, QualitySumReadsMustCoverThePosition) {
  std::unique_ptr<Annotator> qss = callerAnnotator("QSS", 2);
  ASSERT_TRUE(qss);
  add(true, 60, 30, {-9, -1, -9});
  add(true, 60, 30, {-9, -1, -9});
  owned.back()->read.end = 120;  // ends at the site: left out
  run(*qss);
  EXPECT_EQ(fmt("TUMOR", "QSS"), "0,30");
}

// Reads a stdio stream's text back.
std::string textOf(void (*write)(FILE*, const Annotators&), const Annotators& a) {
  FILE* f = tmpfile();
  write(f, a);
  std::string s(size_t(ftell(f)), '\0');
  rewind(f);
  EXPECT_EQ(fread(s.data(), 1, s.size(), f), s.size());
  fclose(f);
  return s;
}

TEST_F(Annotators, ClipDebugLines) {
  add(true, 60, 30, {0, 0, 0});
  add(false, 42, 10, {0, 0, 0});
  owned[1]->read.flag = 0x93;
  owned[1]->read.xflag = 0x05;
  clips[1].soff = 2;
  clips[1].eoff = 6;
  clips[1].sloc = 102;
  const std::string clip = textOf(
      [](FILE* f, const Annotators& a) {
        vazu::printReadClip(f, 7, a.clips[1], 1, true);
        vazu::printReadClip(f, 0, a.clips[0], 1, false);
      },
      *this);
  // The flag column: the extended flag byte in bits 16-23 above the SAM flag.
  EXPECT_EQ(clip, "R7\tN\tn\t103\t42\t" + std::to_string(0x50093) + "\tAAAA\t++++\nR0\tT\tt\t101\t60\t0\t" +
                      std::string(50, 'A') + "\n");
  const std::string line = textOf([](FILE* f, const Annotators& a) { vazu::clipLine(f, "ANN ", 3, a.clips[1], 1); },
                                  *this);
  EXPECT_EQ(line, "ANN R3 n\t103\t4\t50M\tN\n");
  const std::string dump = textOf(
      [](FILE* f, const Annotators& a) {
        std::list<Read*> r{&a.owned[1]->read};
        vazu::dumpReads(f, r, 1);
      },
      *this);
  EXPECT_EQ(dump, "R0\tN\tn\t101\t42\t" + std::string(50, 'A') + "\t" + std::string(50, '+') + "\t50M\n");
}

TEST(VazuAssembly, ReadThreadingSettings) {
  // No adaptive pruning whatever the prune factor, the fixed pruning values,
  // no minimum dangling-branch length, the cycle test before pruning; the
  // step's defaults (every other caller) are the assembler's own.
  AssemblyStep::Settings v;
  vazu::readThreading(v);
  const AssemblyStep::Settings d;
  EXPECT_FALSE(v.adaptivePruning);
  EXPECT_EQ(v.pruneInitErr, 0.001);
  EXPECT_EQ(v.pruneMinLod, 1.0);
  EXPECT_EQ(v.pruneMinSeedLod, 4.0);
  EXPECT_EQ(v.pruneMaxVars, 100);
  EXPECT_EQ(v.minDanglingLength, 0);
  EXPECT_FALSE(v.cycleCheckAfterPruning);
  HCLocalAssembler hc;
  EXPECT_EQ(d.minDanglingLength, hc.minDanglingLength);
  EXPECT_EQ(d.cycleCheckAfterPruning, hc.cycleCheckAfterPruning);
  EXPECT_EQ(d.adaptivePruning, hc.adaptivePruning);
  EXPECT_EQ(d.pruneInitErr, hc.pruneInitErr);
  EXPECT_EQ(d.pruneMinLod, hc.pruneMinLod);
  EXPECT_EQ(d.pruneMinSeedLod, hc.pruneMinSeedLod);
  EXPECT_EQ(d.pruneMaxVars, hc.pruneMaxVars);
}

}  // namespace
