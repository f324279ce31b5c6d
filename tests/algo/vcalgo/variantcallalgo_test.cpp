// The variant-calling base without the driver: GQ bands, split groups,
// annotation selection, reference blocks around sites, the border blocks a
// shard hands on, priors and site quality.
#include "algo/vcalgo/VariantCallAlgo.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/StandardAnnotators.h"
#include "base/exception.h"
#include "support/caller_engine_fixture.h"
#include "support/test_util.h"

namespace {

using BaseAlgo = testutil::NullCaller;

// The text of the exception f throws (empty when none).
template <class E, class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(GQBands, Syntax) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> want;
  };
  std::vector<int> dflt;
  for (int i = 1; i <= 60; ++i) dflt.push_back(i);
  for (int b : {70, 80, 90, 99, INT_MAX}) dflt.push_back(b);
  const Case cases[] = {
      {"1-60,60-99/10,99", true, dflt},
      {"5", true, {5, INT_MAX}},
      {"10-20/5,30", true, {10, 15, 30, INT_MAX}},
      {"1,2147483647", true, {1, INT_MAX}},
      {"10-20,15-30", false, {}},  // 15 is not above 19
      {"0-10", false, {}},
      {"20-10", false, {}},
      {"1-5/0", false, {}},
      {"", false, {}},
      {"1,,3", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> bands = {7};
    EXPECT_EQ(VariantCallAlgo::parseGQBands(bands, c.text), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(bands, c.want) << c.text; }
  }
  std::vector<int> bands;
  EXPECT_TRUE(VariantCallAlgo::parseGQBands(bands, nullptr));
  EXPECT_EQ(bands, std::vector<int>{INT_MAX});
}

TEST(SplitConfig, Loading) {
  testutil::TempDir dir;
  AlgoContext ctx;
  {
    BaseAlgo a(ctx);
    testutil::write_file(dir.file("g.txt"), "# comment\nG1\tS1\tS2\n\tS3\n\nG2\t\tS4\t\t\nG1\tS5\n");
    a.loadSplitConfig(dir.file("g.txt").c_str());
    EXPECT_EQ(a.splitGroups.size(), 2u);
    EXPECT_EQ(a.splitGroups["G1"], (std::vector<std::string>{"S1", "S2", "S3", "S5"}));
    EXPECT_EQ(a.splitGroups["G2"], (std::vector<std::string>{"S4"}));
  }
  {
    BaseAlgo a(ctx);
    testutil::write_file(dir.file("bad.txt"), "# c\n\tS1\n");
    testing::internal::CaptureStderr();
    std::string e = errorOf<InvalidArgument>([&] { a.loadSplitConfig(dir.file("bad.txt").c_str()); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, "BaseAlgo: failed to load split config file " + dir.file("bad.txt"));
    EXPECT_EQ(err, "BaseAlgo: Missing split group name at line 2 in file " + dir.file("bad.txt") + "\n");
    e = errorOf<InvalidArgument>([&] { a.loadSplitConfig(dir.file("none.txt").c_str()); });
    EXPECT_EQ(e, "BaseAlgo: failed to open split config file " + dir.file("none.txt") + ", No such file or directory");
  }
}

TEST(SplitConfig, GroupProblemsAllPrintedBeforeOneError) {
  testutil::TempDir dir;
  AlgoContext ctx;
  BaseAlgo a(ctx);
  VCFHeader h;
  h.samples = {"S1", "S2", "S3", "S4"};
  std::map<std::string, std::vector<std::string>> groups = {
      {"A", {"S1", "S9"}}, {"B", {}}, {"C", {"S1", "S2"}}};
  testing::internal::CaptureStderr();
  std::string e = errorOf<InvalidArgument>(
      [&] { delete a.createWriter("BaseAlgo", dir.file("o.vcf"), groups, h, GVCFWriter::defaultParam()); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, "BaseAlgo: split group configuration error");
  EXPECT_EQ(err,
            "BaseAlgo: unknown sample name 'S9' in split group 'A'\n"
            "BaseAlgo: empty split group 'B'\n"
            "BaseAlgo: sample name 'S1' in both split group 'C' and 'A'\n"
            "BaseAlgo: sample name 'S3' not in any split group\n"
            "BaseAlgo: sample name 'S4' not in any split group\n");
  EXPECT_FALSE(testutil::file_exists(dir.file("o.vcf")));
}

TEST(Annotations, SelectionLists) {
  AlgoContext ctx;
  {
    BaseAlgo a(ctx);
    EXPECT_EQ(a.infoKeys.size(), 17u);
    EXPECT_TRUE(a.formatKeys.empty());
    a.setAnnotations({"none", "DP"});
    EXPECT_EQ(a.infoKeys, std::set<std::string>{"DP"});
  }
  {
    BaseAlgo a(ctx);
    a.setAnnotations({"!MQ0", ""});
    EXPECT_EQ(a.infoKeys.size(), 16u);
    EXPECT_EQ(a.infoKeys.count("MQ0"), 0u);
  }
  {
    BaseAlgo a(ctx);
    testing::internal::CaptureStderr();
    std::string e = errorOf<InvalidArgument>([&] { a.setAnnotations({"!XYZ", "LAD", "MQ0", "SB"}); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, "BaseAlgo: unknown annotations: XYZ, LAD");
    EXPECT_EQ(err, "BaseAlgo: unknown annotation XYZ\nBaseAlgo: unknown annotation LAD\n");
    // Known keys of the list were applied before the run ends.
    EXPECT_EQ(a.formatKeys, std::set<std::string>{"SB"});
  }
}

TEST(Annotations, OneAnnotatorPerBuilderInRankOrderWithItsHeaderLines) {
  AlgoContext ctx;
  BaseAlgo a(ctx);
  a.emitMode = VariantCallAlgo::kEmitGVCF;
  a.setAnnotations({"none", "SB", "AN", "AC", "DP"});
  // An input header's line of an unselected key of a chosen annotator goes.
  a.header.addInfo("SOR", "1", "Float", "\"old\"");
  a.initAnnotators();
  ASSERT_EQ(a.annotators.size(), 3u);
  EXPECT_NE(dynamic_cast<AlleleCountAnnotator*>(a.annotators[0]), nullptr);
  EXPECT_NE(dynamic_cast<CoverageAnnotator*>(a.annotators[1]), nullptr);
  auto* sb = dynamic_cast<StrandBiasAnnotator*>(a.annotators[2]);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(a.annotators[0]->infoKeys, (std::set<std::string>{"AC", "AN"}));
  EXPECT_TRUE(sb->infoKeys.empty());
  EXPECT_EQ(sb->formatKeys, std::set<std::string>{"SB"});
  EXPECT_EQ(sb->gvcf, 1);
  const char *num, *type, *desc;
  // The strand-bias annotator's only line is SB's.
  EXPECT_EQ(a.header.getFormat("SB", &num, &type, &desc), 1);
  EXPECT_STREQ(num, "4");
  EXPECT_EQ(a.header.getInfo("FS", &num, &type, &desc), 0);
  EXPECT_EQ(a.header.getInfo("SOR", &num, &type, &desc), 0);
  EXPECT_EQ(a.header.getFormat("SAC", &num, &type, &desc), 0);
  EXPECT_EQ(a.header.getInfo("AC", &num, &type, &desc), 1);
  EXPECT_STREQ(desc, "\"Allele count in genotypes, for each ALT allele, in the same order as listed\"");
  // In gVCF mode a selected DP brings the block depth MIN_DP.
  EXPECT_EQ(a.header.getFormat("MIN_DP", &num, &type, &desc), 1);
}

TEST(Annotations, StrandBiasTablesBecomeTestsOutsideGVCF) {
  AlgoContext ctx;
  BaseAlgo a(ctx);
  a.setAnnotations({"none", "SB"});
  a.initAnnotators();
  ASSERT_EQ(a.annotators.size(), 1u);
  EXPECT_EQ(a.annotators[0]->infoKeys, (std::set<std::string>{"FS", "SOR"}));
  EXPECT_TRUE(a.annotators[0]->formatKeys.empty());
  const char *num, *type, *desc;
  EXPECT_EQ(a.header.getFormat("SB", &num, &type, &desc), 0);
  EXPECT_EQ(a.header.getInfo("FS", &num, &type, &desc), 1);
}

TEST(Annotations, SpecificBuilderWinsAndUnusableOnesAreUnknown) {
  static const AnnotationKey keys[] = {{1, "DP", "1", "Integer", "\"Specific depth\""},
                                       {2, "ZZ", "1", "Integer", "\"Only here\""},
                                       {0, nullptr, nullptr, nullptr, nullptr}};
  struct Specific : Annotator {
    using Annotator::Annotator;
    void annotate(VariantContext&, const AnnotationContext&) const override {}
  };
  struct OtherAlgo : BaseAlgo {
    using BaseAlgo::BaseAlgo;
  };
  AlgoSpecificAnnotatorBuilder<Specific, OtherAlgo> builder(keys, AnnotatorBuilder::kLaterRank);
  AlgoContext ctx;
  BaseAlgo plain(ctx);
  EXPECT_EQ(AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), "DP", &plain)->rank,
            standard_annotators::kCoverage);
  EXPECT_FALSE(plain.addFormatAnnotation("ZZ"));
  OtherAlgo other(ctx);
  EXPECT_EQ(AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), "DP", &other), &builder);
  EXPECT_TRUE(other.addFormatAnnotation("ZZ"));
  other.initAnnotators();
  ASSERT_FALSE(other.annotators.empty());
  EXPECT_NE(dynamic_cast<Specific*>(other.annotators.back()), nullptr);
}

// ---------------------------------------------------------------- engine

// One algorithm in gvcf or variant mode writing a plain VCF, and shards run
// by hand.
struct Harness {
  testutil::TempDir dir;
  AlgoContext ctx;
  Contig contig{"chr1", 0, 1000};
  std::unique_ptr<BaseAlgo> algo;
  std::string out;

  explicit Harness(int emitMode, const char* bands = nullptr) {
    ctx.tempDir = dir.path();
    algo = std::make_unique<BaseAlgo>(ctx);
    algo->samples = {"S1"};
    algo->columnToSample = algo->sampleToColumn = {0};
    algo->emitMode = emitMode;
    if (bands) VariantCallAlgo::parseGQBands(algo->gqBands, bands);
    out = dir.file("out.vcf");
    algo->output = out;
    std::vector<Contig> cs = {contig};
    algo->header.setContigs(cs, nullptr);
    algo->init();
  }
  std::unique_ptr<BaseAlgo::Engine> engine(Locus start, Locus end) {
    ctx.shard.contig = contig.name;
    ctx.shard.start = start;
    ctx.shard.end = end;
    ctx.contig = &contig;
    auto e = std::make_unique<BaseAlgo::Engine>(ctx, algo.get());
    e->init();
    return e;
  }
  // The data lines of the finished output.
  std::vector<std::string> lines() {
    algo->done();
    std::vector<std::string> v;
    std::istringstream is(testutil::read_file(out));
    std::string l;
    while (std::getline(is, l))
      if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
  }
};

// Likelihoods whose GQ is gq: reference genotype best, the next gq/10 lower.
void refConf(BaseAlgo::Engine& e, Locus from, const std::vector<int>& gqs, int depth = 10) {
  std::vector<double> ll;
  std::string bases;
  std::vector<int> depths;
  for (int gq : gqs) {
    ll.insert(ll.end(), {0.0, -gq / 10.0, -gq / 10.0 - 3});
    bases += 'A';
    depths.push_back(depth);
  }
  e.addRefConfidence(from, from + static_cast<Locus>(gqs.size()), bases.data(), depths.data(), ll.data(), 2);
}

std::string column(const std::string& line, int k) {
  std::istringstream is(line);
  std::string c;
  for (int i = 0; i <= k; ++i) std::getline(is, c, '\t');
  return c;
}

// The first sample's value of a FORMAT key.
std::string sampleValue(const std::string& line, const std::string& key) {
  std::istringstream keys(column(line, 8)), values(column(line, 9));
  std::string k, v;
  while (std::getline(keys, k, ':') && std::getline(values, v, ':'))
    if (k == key) return v;
  return "";
}

TEST(EngineBlocks, BandsGQAndBlockRecords) {
  Harness h(VariantCallAlgo::kEmitGVCF);
  EXPECT_EQ(h.algo->gqBands.size(), 65u);
  auto e = h.engine(0, 1000);
  // Position 0: a zero GQ opens a first block (set aside); the rest follow.
  refConf(*e, 0, {0});
  refConf(*e, 1, {61, 69, 65, 70});
  std::vector<double> one = {-1.5};
  int dp = 4;
  char b = 'C';
  e->addRefConfidence(5, 6, &b, &dp, one.data(), 0);  // a single likelihood: GQ 99
  refConf(*e, 6, {30, 30});
  std::unique_ptr<Algo::Result> r(e->done());
  auto* res = static_cast<VariantCallAlgo::Result*>(r.get());
  EXPECT_EQ(res->first().start, 0u);
  EXPECT_EQ(res->first().end, 1u);
  EXPECT_EQ(res->first().gqLow, 0);
  EXPECT_EQ(res->first().gqHigh, 1);
  h.algo->merge(Shard(), r.release());
  std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(column(lines[0], 1), "1");
  EXPECT_EQ(column(lines[0], 7), "END=1");
  EXPECT_EQ(column(lines[1], 1), "2");  // 61, 69, 65 in [60, 70)
  EXPECT_EQ(column(lines[1], 7), "END=4");
  EXPECT_EQ(column(lines[2], 1), "5");  // 70 starts a new block
  EXPECT_EQ(column(lines[2], 7), "END=5");
  EXPECT_EQ(column(lines[3], 1), "6");  // the single likelihood: GQ 99
  EXPECT_EQ(column(lines[3], 3), "C");
  EXPECT_EQ(column(lines[3], 7), "END=6");
  EXPECT_EQ(sampleValue(lines[3], "GQ"), "99");
  EXPECT_EQ(column(lines[4], 7), "END=8");
  EXPECT_EQ(sampleValue(lines[4], "GQ"), "30");
  EXPECT_EQ(sampleValue(lines[4], "MIN_DP"), "10");
  EXPECT_EQ(sampleValue(lines[4], "PL"), "0,30,60");
  EXPECT_EQ(sampleValue(lines[1], "GQ"), "61");
}

TEST(EngineBlocks, CappedGQsShareTheTopBand) {
  Harness h(VariantCallAlgo::kEmitGVCF);
  auto e = h.engine(0, 1000);
  refConf(*e, 0, {0});
  refConf(*e, 1, {99, 120, 250});
  h.algo->merge(Shard(), e->done());
  std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(column(lines[1], 7), "END=4");
  EXPECT_EQ(sampleValue(lines[1], "GQ"), "99");
}

TEST(EngineBlocks, ShardBordersAndVariants) {
  struct Case {
    const char* what;
    Locus start, end;
    std::function<void(BaseAlgo::Engine&)> run;
    uint32_t headStart, headEnd, tailStart, tailEnd;
    int64_t size;
  };
  const char* refBase = "G";
  std::vector<GenotypeLikelihoods> gls(1);
  gls[0].gl = {-3, 0, -4};
  std::vector<Allele> alts = {Allele("T", 1)};
  auto variant = [&](BaseAlgo::Engine& e, int pos) {
    e.outputVariant(pos, Allele(refBase, 1), alts, gls, nullptr, nullptr, nullptr, 50);
  };
  const Case cases[] = {
      // One block over the whole shard: an empty head at its start, the
      // block itself pending as the tail.
      {"inside a block at both ends", 100, 200, [](BaseAlgo::Engine& e) { refConf(e, 100, std::vector<int>(100, 30)); },
       100, 100, 100, 200, 1024 + 16 * 100},
      {"inside a contig: the open block is the tail", 100, 200,
       [](BaseAlgo::Engine& e) {
         refConf(e, 100, std::vector<int>(50, 30));
         refConf(e, 150, std::vector<int>(50, 5));
       },
       100, 150, 150, 200, 1024 + 16 * 100},
      {"variant first: empty head at the variant", 100, 200,
       [&](BaseAlgo::Engine& e) {
         variant(e, 100);
         refConf(e, 101, std::vector<int>(99, 30));
       },
       100, 100, 101, 200, 1024 + 16 * 99},
      {"nothing at all", 100, 200, [](BaseAlgo::Engine&) {}, 200, 200, 200, 200, 1024},
      // The last site is a variant reaching the shard end: the tail is an
      // empty block at its end, nothing stays pending before it.
      {"variant at the end", 100, 200,
       [&](BaseAlgo::Engine& e) {
         refConf(e, 100, std::vector<int>(99, 30));
         variant(e, 199);
       },
       100, 199, 200, 200, 1024 + 16 * 99},
      {"variant at the end of the contig", 900, 1000,
       [&](BaseAlgo::Engine& e) {
         refConf(e, 900, std::vector<int>(99, 30));
         variant(e, 999);
       },
       900, 999, 1000, 1000, 1024 + 16 * 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(VariantCallAlgo::kEmitGVCF);
    auto e = h.engine(c.start, c.end);
    c.run(*e);
    std::unique_ptr<Algo::Result> r(e->done());
    auto* res = static_cast<VariantCallAlgo::Result*>(r.get());
    EXPECT_EQ(res->head.start, c.headStart);
    EXPECT_EQ(res->head.end, c.headEnd);
    EXPECT_EQ(res->tail.start, c.tailStart);
    EXPECT_EQ(res->tail.end, c.tailEnd);
    EXPECT_LE(res->tail.start, res->tail.end);
    EXPECT_EQ(res->size(), c.size);
    const std::string part = res->tempPath;
    EXPECT_EQ(part.rfind(h.dir.path() + "/out_", 0), 0u) << part;
    h.algo->merge(Shard(), r.release());
    EXPECT_FALSE(testutil::file_exists(part));
    h.algo->done();
  }
}

TEST(EngineBlocks, AShardAtTheContigEndWritesItsLastBlock) {
  Harness h(VariantCallAlgo::kEmitGVCF);
  auto e = h.engine(900, 1000);
  refConf(*e, 900, std::vector<int>(50, 30));
  refConf(*e, 950, std::vector<int>(50, 5));
  std::unique_ptr<Algo::Result> r(e->done());
  auto* res = static_cast<VariantCallAlgo::Result*>(r.get());
  EXPECT_EQ(res->head.start, 900u);
  EXPECT_EQ(res->head.end, 950u);
  EXPECT_TRUE(res->tail.empty());
  h.algo->merge(Shard(), r.release());
  std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(column(lines[1], 1), "951");
  EXPECT_EQ(column(lines[1], 7), "END=1000");
}

TEST(EngineBlocks, StandardOutputPartsAreNamedAfterStdout) {
  testutil::TempDir dir;
  AlgoContext ctx;
  ctx.tempDir = dir.path();
  BaseAlgo a(ctx);
  a.samples = {"S1"};
  a.columnToSample = a.sampleToColumn = {0};
  a.output = "-";
  // No init: only the engine's part naming is looked at.
  a.writer = new GVCFWriter("BaseAlgo");
  a.writer->open(dir.file("x.vcf").c_str());
  Contig c{"chr1", 0, 100};
  ctx.shard.contig = "chr1";
  ctx.shard.end = 100;
  ctx.contig = &c;
  BaseAlgo::Engine e(ctx, &a);
  e.init();
  EXPECT_EQ(e.tempPath.rfind(dir.path() + "/stdout" + std::to_string(getpid()) + "_", 0), 0u) << e.tempPath;
  delete e.done();
  a.done();
}

TEST(EngineRecords, LowQualAndReport) {
  Harness h(VariantCallAlgo::kEmitVariant);
  auto e = h.engine(0, 1000);
  const char* b = "GT";
  std::vector<GenotypeLikelihoods> gls(1);
  gls[0].gl = {-3, 0, -4};
  std::vector<Allele> alts = {Allele(b + 1, 1)};
  e->outputVariant(10, Allele(b, 1), alts, gls, nullptr, nullptr, nullptr, std::nan(""));
  e->outputVariant(20, Allele(b, 1), alts, gls, nullptr, nullptr, nullptr, 12);
  e->outputVariant(30, Allele(b, 1), alts, gls, nullptr, nullptr, nullptr, 30);
  h.algo->merge(Shard(), e->done());
  std::map<std::string, std::vector<std::string>> stats;
  std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(column(lines[0], 5), ".");  // a NaN QUAL is missing and never LowQual
  EXPECT_EQ(column(lines[0], 6), ".");
  EXPECT_EQ(column(lines[1], 6), "LowQual");
  EXPECT_EQ(column(lines[2], 6), ".");
  EXPECT_EQ(sampleValue(lines[1], "GT"), "0/1");
  // Both thresholds at 30 in variant mode: no LowQual line in the header.
  EXPECT_EQ(testutil::read_file(h.out).find("ID=LowQual"), std::string::npos);
  h.algo->report(stats);
  ASSERT_EQ(stats.count("input file size"), 1u);
  EXPECT_TRUE(stats["input file size"].empty());
  EXPECT_EQ(stats["output file size"],
            std::vector<std::string>{std::to_string(testutil::read_file(h.out).size())});
}

TEST(Priors, CoalescentPriorsAndTheirBound) {
  Harness h(VariantCallAlgo::kEmitVariant);
  auto e = h.engine(0, 100);
  const std::vector<double>& p = e->priors(2, true);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_DOUBLE_EQ(p[0], std::log10(0.9985));
  EXPECT_DOUBLE_EQ(p[1], std::log10(0.001));
  EXPECT_DOUBLE_EQ(p[2], std::log10(0.0005));
  EXPECT_EQ(&e->priors(2, true), &p);  // cached
  EXPECT_EQ(e->priors(0, false), std::vector<double>{0.0});
  e->snpHeterozygosity = 0.5;
  e->snpPriorCache.clear();
  EXPECT_NEAR(std::pow(10, e->priors(3, true)[0]), 1 - 0.5 * (1 + 0.5 + 1.0 / 3), 1e-12);
  testing::internal::CaptureStderr();
  std::string err = errorOf<RuntimeError>([&] { e->priors(4, true); });
  EXPECT_EQ(err, "Invalid sum of priors");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The heterozygosity value is set too high, please reduce it to below 0.48\n");
  delete e->done();
}

TEST(ModelBundle, IdentifierLine) {
  AlgoContext ctx;
  BaseAlgo plain(ctx);
  EXPECT_TRUE(plain.loadModel(""));
  int at = 0;
  EXPECT_EQ(plain.header.findLine("PelmorixModelID", at), nullptr);
  BaseAlgo a(ctx);
  a.modelId = "bundle-7";
  EXPECT_TRUE(a.loadModel("payload"));
  at = 0;
  ASSERT_NE(a.header.findLine("PelmorixModelID", at), nullptr);
  at = 0;
  EXPECT_STREQ(a.header.findLine("PelmorixModelID", at), "bundle-7");
}

TEST(Priors, MultinomialPseudocounts) {
  testutil::TempDir dir;
  AlgoContext ctx;
  ctx.tempDir = dir.path();
  BaseAlgo a(ctx);
  a.genotypeModel = VariantCallAlgo::kMultinomial;
  a.output = dir.file("o.vcf");
  a.init();
  EXPECT_DOUBLE_EQ(a.refPseudocount, 10);
  EXPECT_DOUBLE_EQ(a.snpPseudocount, 0.01);
  EXPECT_DOUBLE_EQ(a.indelPseudocount, 0.00125);
  a.done();
}

// Genotype likelihoods of one diploid sample with depth n all showing ALT
// (strong) or REF.
GenotypeLikelihoods diploid(double hom, double het, double alt) {
  GenotypeLikelihoods g;
  g.gl = {hom, het, alt};
  return g;
}

TEST(ComputeQual, EmitModesAndThresholds) {
  Harness h(VariantCallAlgo::kEmitVariant);
  auto e = h.engine(0, 100);
  const char* bases = "AC";
  const Allele ref(bases, 1);
  const std::vector<GenotypeLikelihoods> strong = {diploid(-20, 0, -25)};
  const std::vector<GenotypeLikelihoods> weak = {diploid(0, -0.5, -3)};
  const std::vector<GenotypeLikelihoods> none = {GenotypeLikelihoods()};
  struct Case {
    const char* what;
    const std::vector<GenotypeLikelihoods>* gls;
    int mode;
    bool given;
    int want;
    int altLength;
  };
  const Case cases[] = {
      {"strong variant", &strong, VariantCallAlgo::kEmitVariant, false, 1, 1},
      {"weak, variant mode: dropped", &weak, VariantCallAlgo::kEmitVariant, false, 0, 0},
      {"weak, gvcf mode: kept", &weak, VariantCallAlgo::kEmitGVCF, false, 0, 1},
      {"weak, confident mode: reference call", &weak, VariantCallAlgo::kEmitConfident, false, -1, 0},
      {"weak, all: reference call", &weak, VariantCallAlgo::kEmitAll, false, -1, 0},
      {"weak with given alleles: kept", &weak, VariantCallAlgo::kEmitVariant, true, 0, 1},
      {"no data", &none, VariantCallAlgo::kEmitVariant, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Allele> alts = {Allele(bases + 1, 1)};
    double qual = -7;
    e->givenCache = c.given ? reinterpret_cast<VCFCache*>(1) : nullptr;
    int r = e->computeQual(ref, alts, *c.gls, &qual, c.mode, false, true, 30, 30);
    e->givenCache = nullptr;
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(alts[0].length, c.altLength);
    if (c.gls == &none) EXPECT_EQ(qual, -7);
    else if (c.want > 0) { EXPECT_GE(qual, 30); }
  }
  // A reference call below the emit threshold in confident mode: nothing.
  std::vector<Allele> alts = {Allele(bases + 1, 1)};
  double qual = 0;
  const std::vector<GenotypeLikelihoods> unsure = {diploid(0, -0.1, -0.5)};
  EXPECT_EQ(e->computeQual(ref, alts, unsure, &qual, VariantCallAlgo::kEmitConfident, false, true, 30, 30), 0);
  // Mixed ploidies take the general model with three chromosomes.
  GenotypeLikelihoods hap;
  hap.ploidy = 1;
  hap.gl = {-20, 0};
  std::vector<GenotypeLikelihoods> mixed = {hap, diploid(-20, 0, -25)};
  alts = {Allele(bases + 1, 1)};
  EXPECT_EQ(e->computeQual(ref, alts, mixed, &qual, VariantCallAlgo::kEmitVariant, false, true, 30, 30), 1);
  EXPECT_EQ(e->snpPriorCache.count(3), 1u);
  // The multinomial model with pseudocounts.
  e->refPseudocount = 10, e->snpPseudocount = 0.01, e->indelPseudocount = 0.00125;
  alts = {Allele(bases + 1, 1)};
  EXPECT_EQ(e->computeQual(ref, alts, strong, &qual, VariantCallAlgo::kEmitVariant, true, true, 30, 30), 1);
  delete e->done();
}

}  // namespace
