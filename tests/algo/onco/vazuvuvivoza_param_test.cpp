// The options of the first-generation tumor/normal caller as they land in
// its parameter block: one construction per case, in merge mode (no
// reference or reads needed), with one partial VCF.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/VAzuvuvivoza/VAzuvuvivoza.h"
#include "somatic_merge_run.h"
#include "support/algo_build.h"
#include "support/test_util.h"

namespace {

using Built = testutil::BuiltAlgo<VAzuvuvivoza>;

// "MODEL" in the options stands for the model file of the case's folder.
Built build(const testutil::TempDir& dir, const std::string& options) {
  // One context serves every call because it is static, so whatever a build leaves in it is still
  // there for the next case; only the mode is set again each time.
  static AlgoContext ctx;
  ctx.mode = NonTraversal;
  std::string text;
  std::istringstream is(options);
  // Splitting on whitespace means an option value can't contain a blank. MODEL is replaced only
  // when it is a whole word, so "--pcr_indel_model MODEL" gets the path but
  // "--pcr_indel_model=MODEL" would not.
  for (std::string a; is >> a;) text += (a == "MODEL" ? dir.file("model.txt") : a) + " ";
  return testutil::build_algo<VAzuvuvivoza>(ctx, "VAzuvuvivoza", text,
                                            {"--merge", dir.file("out.vcf.gz"), dir.file("part.vcf.gz")});
}

TEST(VAzuvuvivozaParam, OptionsIntoTheBlock) {
  testutil::TempDir dir;
  copyShardPart("VAzuvuvivoza", dir.file("part.vcf.gz"));
  // A fatal failure inside a helper returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  testutil::write_file(dir.file("model.txt"), "A 2 40 40\n");
  using V = VAzuvuvivoza;
  // The empty option string expects filter_bits 4 and "--filter_strand_bias 2" expects str alone,
  // so str is the bit that is on by default. The value 3 has bit 0 set and adds sb; 2 has it clear
  // and leaves str; "--filter_str_contraction 2" clears str and gives 0.
  const uint8_t sb = V::kFilterStrandBias, str = V::kFilterStrContraction;
  const struct {
    std::string options;
    // std::function lets lambdas with different captures share one array. The MODEL case captures
    // dir by reference, so dir must outlive the table.
    std::function<bool(const V&)> holds;
  } cases[] = {
      {"", [](const V& a) { return a.param.kmer_sizes == std::vector<int32_t>{10, 25} && a.param.filter_bits == 4; }},
      {"--kmer_sizes +35", [](const V& a) { return a.param.kmer_sizes == std::vector<int32_t>{10, 25, 35}; }},
      {"--kmer_sizes 21,0x10", [](const V& a) { return a.param.kmer_sizes == std::vector<int32_t>{21, 16}; }},
      {"--kmer_sizes 35 --kmer_sizes 40", [](const V& a) { return a.param.kmer_sizes == std::vector<int32_t>{40}; }},
      {"--min_base_qual 255", [](const V& a) { return a.param.min_base_qual == 255 && a.param.min_base_qual_asm == 255; }},
      {"--pcr_indel_model Aggressive",
       [](const V& a) { return a.param.pcr_indel_model == 2 && a.param.pcr_indel_model_file.empty(); }},
      {"--pcr_indel_model none", [](const V& a) { return a.param.pcr_indel_model == 0; }},
      {"--pcr_indel_model MODEL",
       [&](const V& a) { return a.param.pcr_indel_model == 1 && a.param.pcr_indel_model_file == dir.file("model.txt"); }},
      {"--pon first.vcf.gz --pon second.vcf.gz",
       [](const V& a) { return a.setup.pon == std::vector<std::string>{"second.vcf.gz"}; }},
      {"--cosmic first.vcf.gz --cosmic second.vcf.gz",
       [](const V& a) { return a.setup.cosmic == std::vector<std::string>{"second.vcf.gz"}; }},
      // The five flags take bit 0 of their integer.
      {"--filter_strand_bias 3", [=](const V& a) { return a.param.filter_bits == (str | sb); }},
      {"--filter_strand_bias 2", [=](const V& a) { return a.param.filter_bits == str; }},
      {"--filter_str_contraction 2", [](const V& a) { return a.param.filter_bits == 0; }},
      {"--filter_strand_bias 1 --filter_strand_bias 0", [=](const V& a) { return a.param.filter_bits == str; }},
      {"--phmm_param tumor:mapQualCap=40 --phmm_param baseQualThresh=10",
       [](const V& a) { return a.param.phmm_param == "baseQualThresh=10"; }},
      {"--min_map_qual 30", [](const V& a) { return a.param.min_map_qual == 30; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Built b = build(dir, c.options);
    // The assertion must come before the dereferences below, and it prints the build's own error
    // text.
    ASSERT_TRUE(b.algo) << b.error;
    EXPECT_TRUE(b.algo->merging);
    EXPECT_TRUE(c.holds(*b.algo));
    // Every case names the same output path, so it is cleared between cases. The star stands
    // outside the quotes so that the shell expands it and also removes files whose names extend
    // the output's.
    testutil::run("rm -f '" + dir.file("out.vcf.gz") + "'*");
  }
}

}  // namespace
