// The Ferrovar engine's settings and hooks of the shared calling core:
// which haplotype events become candidate alleles under each variant type
// (end clips as breakends), how events of one haplotype at one position
// merge, the phaser a region gets and the haplotype-BAM flush margin.
#include "algo/vcall/ferrovar/FerrovarEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/phaser/Phaser.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "support/test_util.h"

namespace {

// 40 reference bases without repeats that would make events ambiguous.
const std::string kRef = "ACGTTGCAAGCTTCAGGATCCGTACGATCGGTCAAGTCAG";

class FerrovarEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    testutil::write_file(dir->file("ref.fa"), ">c1\n" + kRef + "\n");
    testutil::write_file(dir->file("in.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:40\n@RG\tID:g\tSM:s\n"
                                              "r1\t0\tc1\t1\t60\t10M\t*\t0\t0\tACGTTGCAAG\tIIIIIIIIII\tRG:Z:g\n");
    ASSERT_EQ(testutil::run("samtools faidx '" + dir->file("ref.fa") + "' && samtools view --no-PG -b -o '" +
                            dir->file("in.bam") + "' '" + dir->file("in.sam") + "' && samtools index '" +
                            dir->file("in.bam") + "'"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    fa = std::make_unique<FAHandle>(dir->file("ref.fa").c_str());
    input.reset(openReadFile(dir->file("in.bam").c_str(), nullptr, true));
    inputs = {input.get()};
    cache = std::make_unique<ReadCache>(inputs);
    ctx.reference = fa.get();
    ctx.reads = cache.get();
    ctx.commandLine = "driver -i in.bam";
  }
  void TearDown() override { cache.reset(); }

  // The algorithm from its options (then the output).
  std::unique_ptr<Ferrovar> build(const std::string& options) {
    std::vector<std::string> words{"Ferrovar"};
    for (std::string& w : testutil::split_blanks(options)) words.push_back(std::move(w));
    words.push_back(dir->file("out.vcf"));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return std::make_unique<Ferrovar>(ctx, int(words.size()), argv.data());
  }
  static Haplotype hap(const std::string& bases, int start, int stop, const char* cigar, bool isRef = false) {
    return Haplotype(bases.data(), bases.size(), GenomeLoc(start, stop, "c1"), isRef, 0, Cigar(cigar));
  }
  // The map entries as "pos:refLen/altLen:kind" in map order.
  static std::vector<std::string> entries(const VarMap& map) {
    std::vector<std::string> out;
    for (const auto& site : map)
      for (const VarEntry& v : site.second)
        out.push_back(std::to_string(site.first) + ":" + std::to_string(v.refLen) + "/" + std::to_string(v.altLen) +
                      ":" + std::to_string(v.kind()) + ((v.word & VarEntry::kIndel) ? "i" : ""));
    return out;
  }

  static inline testutil::TempDir* dir = nullptr;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<BAMHandle> input;
  std::vector<BAMHandle*> inputs;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
};

TEST_F(FerrovarEngineTest, EventsByVariantType) {
  const Haplotype ref = hap(kRef, 0, 40, "40M", true);
  // An SNV at 10 (G to T) and a 2-base deletion after 19.
  std::string b1 = kRef;
  b1[10] = 'T';
  b1.erase(20, 2);
  const Haplotype h1 = hap(b1, 0, 40, "20M2D18M");
  // A leading end clip (5 foreign bases before reference base 5) and a
  // trailing one (after reference base 34).
  const std::string b2 = "TTTTT" + kRef.substr(5);
  const Haplotype h2 = hap(b2, 5, 40, "5S35M");
  const std::string b3 = kRef.substr(0, 35) + "GGGGG";
  const Haplotype h3 = hap(b3, 0, 35, "35M5S");
  const std::vector<const Haplotype*> haps{&ref, &h1, &h2, &h3};
  struct Case {
    const char* varType;
    std::vector<std::string> want;
  } cases[] = {
      {"snp", {"10:1/1:0"}},
      {"indel", {"19:3/1:1i"}},
      {"snp,indel", {"10:1/1:0", "19:3/1:1i"}},
      {"bnd", {"5:1/6:2", "34:1/6:3"}},
      {"all", {"5:1/6:2", "10:1/1:0", "19:3/1:1i", "34:1/6:3"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Ferrovar> algo = build(std::string("--var_type ") + c.varType);
    Ferrovar::Engine engine(ctx, algo.get());
    Ferrovar::VarMap map;
    engine.buildVariants(haps, map, kRef.data(), 0, 40);
    EXPECT_EQ(entries(map), c.want) << c.varType;
  }
}

TEST_F(FerrovarEngineTest, EventsOfOneHaplotypeAtOnePosition) {
  std::unique_ptr<Ferrovar> algo = build("--var_type all");
  Ferrovar::Engine engine(ctx, algo.get());
  const Haplotype ref = hap(kRef, 0, 40, "40M", true);
  // An SNV at 10 with a 2-base insertion after it: one entry, the larger
  // lengths of the two.
  std::string b1 = kRef;
  b1[10] = 'T';
  b1.insert(11, "CC");
  const Haplotype h1 = hap(b1, 0, 40, "11M2I29M");
  // An N in the alternate is not called; an end clip next to an SNV stays
  // an entry of its own.
  std::string b2 = kRef;
  b2[15] = 'N';
  const Haplotype h2 = hap(b2, 0, 40, "40M");
  std::string b3 = "AAAA" + kRef.substr(4);
  b3[4] = 'C';
  const Haplotype h3 = hap(b3, 4, 40, "4S36M");
  Ferrovar::VarMap map;
  engine.buildVariants({&ref, &h1, &h2, &h3}, map, kRef.data(), 0, 40);
  EXPECT_EQ(entries(map), (std::vector<std::string>{"4:1/5:2", "4:1/1:0", "10:1/3:0"}));
  ASSERT_EQ(map[10].size(), 1u);
  EXPECT_EQ(map[10][0].hap, 1);
}

TEST_F(FerrovarEngineTest, PhaserAndFlushMargin) {
  struct Case {
    const char* options;
    const char* phaser;  // "graph", "buggy" or "none"
    int flushMargin;
  } cases[] = {
      {"--phasing 2", "graph", 100},
      {"--phasing 1", "buggy", 100},
      {"", "buggy", 100},
      {"--phasing 0", "none", 100},
      {"--ploidy 1", "none", 100},
      {"--trim_large_indel 5", "buggy", 103},
      {"--trim_large_indel 5 --region_extension 50", "buggy", 53},
      {"--trim_large_indel 0 --region_extension -20", "buggy", -20},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Ferrovar> algo = build(c.options);
    Ferrovar::Engine engine(ctx, algo.get());
    std::unique_ptr<Phaser> p = engine.newPhaser(3, 0);
    const char* kind = !p ? "none" : dynamic_cast<GraphPhaser*>(p.get()) ? "graph" : "buggy";
    EXPECT_STREQ(kind, c.phaser) << c.options;
    EXPECT_EQ(engine.cp.flushMargin, c.flushMargin) << c.options;
    // The flush position the core uses is the algorithm's helper's.
    for (Locus start : {Locus(0), Locus(50), Locus(500)})
      EXPECT_EQ(std::max<int64_t>(0, int64_t(start) - engine.cp.flushMargin),
                Ferrovar::hapBamFlushPosition(start, algo->param.regionExtension, algo->param.trimLargeIndel))
          << c.options << " at " << start;
  }
}

}  // namespace
