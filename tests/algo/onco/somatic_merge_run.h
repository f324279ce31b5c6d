// A somatic caller (DIdororediru2, Tolvane2) built as a merge run over one
// empty shard part: enough of the algorithm for its options, annotator
// resolution and settings, without reads or a reference.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "support/test_util.h"

// An empty shard part of the tumor-only caller algo (with its .tbi and,
// where it writes one, .stats with callable count 5) at path: the driver
// makes one once per process from a sample without reads over a 3000-base
// contig c1; every later call copies it.
inline void copyShardPart(const std::string& algo, const std::string& path) {
  static testutil::TempDir made;
  static std::set<std::string> done;
  const std::string part = made.file(algo + ".vcf.gz");
  if (done.insert(algo).second) {
    std::string fa = ">c1\n";
    for (int i = 0; i < 50; ++i) fa += "ACGTTGCAAC" "GTACCATGGT" "TTACGGCATA" "CGATTACGCA" "TGCATGACGT" "ACCGTTAGCA\n";
    testutil::write_file(made.file("ref.fa"), fa);
    ASSERT_EQ(testutil::run("cd '" + made.path() + "' && samtools faidx ref.fa && printf '@HD\\tVN:1.6\\tSO:coordinate\\n"
                            "@SQ\\tSN:c1\\tLN:3000\\n@RG\\tID:t\\tSM:TUMOR\\n' | samtools view -b -o t.bam - && "
                            "samtools index t.bam && '" PELMORIX_BINARY_DIR "/driver/driver' -r ref.fa -i t.bam "
                            "--shard c1 --algo " + algo + " --tumor_sample TUMOR " + algo + ".vcf.gz 2>/dev/null"),
              0)
        << "the driver could not make a shard part of " << algo;
  }
  ASSERT_EQ(testutil::run("cp '" + part + "' '" + path + "' && cp '" + part + ".tbi' '" + path + ".tbi'"), 0);
  testutil::write_file(path + ".stats", "statistic\tvalue\ncallable\t5\n");
}

template <class A>
struct SomaticMergeRun {
  testutil::TempDir dir;
  std::unique_ptr<A> algo;
  explicit SomaticMergeRun(const std::string& name, const std::vector<std::string>& options = {}) {
    copyShardPart(name, dir.file("part.vcf.gz"));
    static AlgoContext ctx;
    ctx.mode = NonTraversal;
    std::vector<std::string> args = {name, "--merge"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.file("out.vcf.gz"));
    args.push_back(dir.file("part.vcf.gz"));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    algo = std::make_unique<A>(ctx, int(argv.size() - 1), argv.data());
  }
};
