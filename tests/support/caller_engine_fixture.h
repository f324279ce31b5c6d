// A variant-calling algorithm that calls nothing, and a fixture with one of
// its engines ready: tests of caller pieces (per-locus likelihoods, activity,
// region clips) borrow the base engine's machinery (site quality, the
// allele-count result) without a real caller.
//
// The fixture has one sample "S1" (read group rg, sample index 0), contig
// chr1 of 1000 bases, a shard over all of it, a ploidy-2 likelihood table,
// and reads added with add() that live as long as the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/videdirozu/LocusLikelihoods.h"
#include "base/MathUtil.h"
#include "readdata/ReadFileHeader.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace testutil {

class NullCaller : public VariantCallAlgo {
 public:
  class Engine : public VariantCallAlgo::Engine {
   public:
    using VariantCallAlgo::Engine::Engine;
    void exec(Locus, Locus) override {}
  };
  explicit NullCaller(const AlgoContext& ctx) : VariantCallAlgo(ctx, "BaseAlgo") {}
  Algo::Engine* newEngine(const AlgoContext& c) override { return new Engine(c, this); }
};

struct CallerEngineFixture : ::testing::Test {
  TempDir dir;
  AlgoContext ctx;
  Contig contig{"chr1", 0, 1000};
  std::unique_ptr<NullCaller> algo;
  std::unique_ptr<NullCaller::Engine> engine;
  ReadGroup rg;
  std::vector<int> map{0};
  PloidyLikelihoodTable table;
  std::vector<std::unique_ptr<TestRead>> reads;

  void SetUp() override {
    MathUtil::init(64);
    ctx.tempDir = dir.path();
    algo = std::make_unique<NullCaller>(ctx);
    algo->samples = {"S1"};
    algo->columnToSample = algo->sampleToColumn = {0};
    algo->output = dir.file("out.vcf");
    std::vector<Contig> cs = {contig};
    algo->header.setContigs(cs, nullptr);
    algo->init();
    ctx.shard.contig = contig.name;
    ctx.shard.start = 0;
    ctx.shard.end = 1000;
    ctx.contig = &contig;
    engine = std::make_unique<NullCaller::Engine>(ctx, algo.get());
    engine->init();
    rg.sampleIndex = 0;
    table.buildPloidyTable(2);
  }
  void TearDown() override {
    delete engine->done();
    engine.reset();
    algo->done();
  }
  // A read named "r" of mapping quality 60 in rg.
  Read& add(Locus pos, const std::string& cig, const std::string& bases, uint8_t q = 30) {
    reads.push_back(std::make_unique<TestRead>(pos, cig, bases, q, &rg));
    return reads.back()->read;
  }
  std::vector<Read*> list() {
    std::vector<Read*> v;
    for (auto& r : reads) v.push_back(&r->read);
    return v;
  }
};

}  // namespace testutil
