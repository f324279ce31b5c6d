// A somatic caller (DIdororediru2, Tolvane2) built as a merge run over one
// empty partial VCF: enough of the algorithm for its options, annotator
// resolution and settings, without reads or a reference.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "support/test_util.h"

template <class A>
struct SomaticMergeRun {
  testutil::TempDir dir;
  std::unique_ptr<A> algo;
  explicit SomaticMergeRun(const std::string& name, const std::vector<std::string>& options = {}) {
    testutil::write_file(dir.file("part.txt"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    EXPECT_EQ(testutil::run("bgzip -c '" + dir.file("part.txt") + "' > '" + dir.file("part.vcf.gz") +
                            "' && tabix -p vcf '" + dir.file("part.vcf.gz") + "'"),
              0)
        << "bgzip is needed (Debian package tabix)";
    testutil::write_file(dir.file("part.vcf.gz.stats"), "statistic\tvalue\ncallable\t5\n");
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
