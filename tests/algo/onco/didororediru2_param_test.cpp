// The options of the tumor/normal haplotype caller as they land in its
// parameter block: one construction per case, in merge mode (no reference
// or reads needed), with a partial VCF and its statistics file.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "somatic_merge_run.h"
#include "support/algo_build.h"
#include "support/test_util.h"

namespace {

using Built = testutil::BuiltAlgo<DIdororediru2>;

// Builds the caller from one option string in merge mode. The partial VCF must already be in
// `dir`, so callers copy it there first. On failure `algo` is null and `error` holds the text to
// print.
Built build(const testutil::TempDir& dir, const std::string& options) {
  // Static, so the context outlives this call while the returned object is still in use; every
  // case shares it.
  static AlgoContext ctx;
  ctx.mode = NonTraversal;
  return testutil::build_algo<DIdororediru2>(ctx, "DIdororediru2", options,
                                             {"--merge", dir.file("out.vcf.gz"), dir.file("part.vcf.gz")});
}

TEST(DIdororediru2Param, OptionsIntoTheBlock) {
  testutil::TempDir dir;
  copyShardPart("DIdororediru2", dir.file("part.vcf.gz"));
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here before building on an absent part.
  if (HasFatalFailure()) return;
  using P = DIdororediru2;
  // Each row pairs an option string with a predicate on the finished object. For the list option,
  // "+35" appends to the default {10, 25}, a bare "35" replaces it, and "0x10" is read as
  // hexadecimal 16. A distance of -3 is clamped to 0, and a repeated option keeps its last value.
  const struct {
    std::string options;
    std::function<bool(const P&)> holds;
  } cases[] = {
      {"", [](const P& a) { return a.param.kmerSizes == std::vector<int32_t>{10, 25} && a.callableTotal == 5; }},
      {"--kmer_sizes +35", [](const P& a) { return a.param.kmerSizes == std::vector<int32_t>{10, 25, 35}; }},
      {"--kmer_sizes 35", [](const P& a) { return a.param.kmerSizes == std::vector<int32_t>{35}; }},
      {"--kmer_sizes 0x10", [](const P& a) { return a.param.kmerSizes == std::vector<int32_t>{16}; }},
      {"--max_mnp_distance -3", [](const P& a) { return a.param.maxMnpDistance == 0; }},
      {"--max_mnp_distance 4", [](const P& a) { return a.param.maxMnpDistance == 4; }},
      {"--fg_extend_softclip 2", [](const P& a) { return !a.param.fg.extendSoftClip; }},
      {"--fg_extend_softclip 1", [](const P& a) { return a.param.fg.extendSoftClip; }},
      {"--default_af 1e-5",
       [](const P& a) { return a.param.defaultAfTumorNormal == 1e-5 && a.param.defaultAfTumorOnly == 1e-5; }},
      {"", [](const P& a) { return a.param.defaultAfTumorNormal == 1e-6 && a.param.defaultAfTumorOnly == 5e-8; }},
      {"--pon first.vcf.gz --pon second.vcf.gz",
       [](const P& a) { return a.ponPaths == std::vector<std::string>{"second.vcf.gz"}; }},
      {"--min_base_qual 255", [](const P& a) { return a.param.minBaseQual == 255 && a.param.asmMinBaseQual == 255; }},
      {"--min_map_qual 30", [](const P& a) { return a.param.minMapQual == 30 && a.param.asmMinMapQual == 30; }},
      {"--prune_factor 3", [](const P& a) { return a.param.pruneFactor == 3 && !a.param.adaptivePruning; }},
      {"--assemble_mode 9", [](const P& a) { return a.trimmer.extendOverIndels; }},
      {"--assemble_mode 1", [](const P& a) { return !a.trimmer.extendOverIndels; }},
      // Merge mode sets up no inputs: the construction values stay.
      {"", [](const P& a) {
         // The region test, which does set up inputs, expects indelPadding 75 and maxExtension
         // 100, so 150 and 25 here tell the two paths apart.
         return a.trimmer.indelPadding == 150 && a.trimmer.snpPadding == 20 && a.trimmer.strPadding == 75 &&
                a.trimmer.maxExtension == 25 && !a.trimmer.useEventSpan && !a.trimmer.padByDeletions;
       }},
      {"--trim_soft_clip", [](const P& a) { return a.param.readClipFlags == 3; }},
      {"--min_init_tumor_lod 0.1", [](const P& a) { return a.param.minInitTumorLod == 0.1f; }},
      {"--trim_itr_errors 0 --trim_itr_errors 1", [](const P& a) { return a.trimItrErrors == 1; }},
      {"--given_include_all 2 --dont_boost_quals --call_pon_sites",
       [](const P& a) { return a.param.givenIncludeAll && a.param.dontBoostQuals && a.param.callPonSites; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // A new object per row keeps one row's options from leaking into the next.
    Built b = build(dir, c.options);
    // Fatal because the next line dereferences the pointer; a predicate that fails there still
    // lets the later rows run.
    ASSERT_TRUE(b.algo) << b.error;
    EXPECT_TRUE(c.holds(*b.algo));
  }
}

TEST(DIdororediru2Param, PhmmParamPieces) {
  std::map<std::string, double> kv;
  EXPECT_TRUE(DIdororediru2::parsePhmmParam("", kv));
  EXPECT_TRUE(kv.empty());
  // The repeated key keeps its last value: a is 1, then 3.
  EXPECT_TRUE(DIdororediru2::parsePhmmParam("a=1,b=2.5,a=3", kv));
  EXPECT_EQ(kv, (std::map<std::string, double>{{"a", 3}, {"b", 2.5}}));
  // An empty string is valid, but an empty piece between or after commas is not. The others lack
  // "=", a value or a key, or have text after the number.
  for (const char* bad : {"a=1,b", "a=1x", "a=", "=", "a=1,,b=2", "a=1,"}) {
    std::map<std::string, double> m;
    EXPECT_FALSE(DIdororediru2::parsePhmmParam(bad, m)) << bad;
  }
}

}  // namespace
