// A tumor/normal fixture for engine unit tests of the composite callers:
// ref.fa (contig c1, 60 bases without short repeats) and in.bam with the
// read groups t (sample TUMOR) and n (sample NORMAL), made once per suite;
// each test gets a context with reference and reads.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "support/test_util.h"

namespace testutil {

inline const std::string kTnRef = "ACGTTGCAAGCTTCAGGATCCGTACGATCGGTCAAGTCAGTGACCTAGGATTCACGCATG";

// Given alleles of a test as a VarMap whose ALT bases the object holds.
struct GivenAlleles {
  std::deque<std::string> store;
  VarMap map;
  void add(int32_t pos, int refLen, const std::string& alt) {
    store.push_back(alt);
    VarEntry v;
    v.refLen = refLen;
    v.alt = store.back().data();
    v.altLen = int32_t(alt.size());
    map[pos].push_back(v);
  }
};

class TnEngineFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    write_file(dir->file("ref.fa"), ">c1\n" + kTnRef + "\n");
    write_file(dir->file("in.sam"),
               "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:60\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n"
               "r1\t0\tc1\t1\t60\t10M\t*\t0\t0\tACGTTGCAAG\tIIIIIIIIII\tRG:Z:t\n"
               "r2\t0\tc1\t1\t60\t10M\t*\t0\t0\tACGTTGCAAG\tIIIIIIIIII\tRG:Z:n\n");
    ASSERT_EQ(run("samtools faidx '" + dir->file("ref.fa") + "' && samtools view --no-PG -b -o '" +
                  dir->file("in.bam") + "' '" + dir->file("in.sam") + "' && samtools index '" + dir->file("in.bam") +
                  "'"),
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
    ctx.tempDir = dir->path();
    ctx.commandLine = "driver -i in.bam";
  }
  void TearDown() override { cache.reset(); }

  // An algorithm A built in ctx from its name, the tumor and normal sample
  // options, the blank-separated options and the output dir/out.vcf.
  template <class A>
  std::unique_ptr<A> buildTumorNormal(const char* name, const std::string& options) {
    std::vector<std::string> words{name, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    for (std::string& w : testutil::split_blanks(options)) words.push_back(std::move(w));
    words.push_back(dir->file("out.vcf"));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return std::make_unique<A>(ctx, int(words.size()), argv.data());
  }

  static inline TempDir* dir = nullptr;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<BAMHandle> input;
  std::vector<BAMHandle*> inputs;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
};

}  // namespace testutil
