// The options of the two composite tumor/normal callers as they land in their
// records (constructions in merge runs, which need no reference or reads; the
// merge itself runs only from init, which is not called here), their option
// errors, model bundles, and the shard sums of Tolvane2.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/Tolvane.h"
#include "algo/onco/TNnovo2/Tolvane2.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "base/exception.h"
#include "support/algo_build.h"
#include "support/germline_model.h"
#include "support/test_util.h"

namespace {

using Built = testutil::BuiltAlgo<Tolvane>;

Built build(const std::string& options, int mode = NonTraversal) {
  static AlgoContext ctx;
  ctx.mode = mode;
  std::vector<std::string> tail;
  if (mode == NonTraversal) tail = {"--merge", "out.vcf.gz", "part.vcf.gz"};
  return testutil::build_algo<Tolvane>(ctx, "Tolvane", options, tail);
}

// syndbgmode set for one scope.
struct Env {
  explicit Env(const char* v) {
    if (v) setenv("syndbgmode", v, 1);
  }
  ~Env() { unsetenv("syndbgmode"); }
};

TEST(TolvaneParam, OptionsIntoTheRecords) {
  using T = Tolvane;
  const SynThresholds builtIn;
  const struct {
    std::string options;
    const char* env;
    std::function<bool(const T&)> holds;
  } cases[] = {
      // presets and the record defaults under them
      {"", nullptr,
       [](const T& a) {
         const auto& P = a.param;
         return P.max_normal_alt_cnt == 1 && P.prune_factor == 2 && P.min_base_qual == 15 &&
                P.min_base_qual_asm == 20 && P.fg.extendSoftClipThresh == -10 && P.min_clip_len == 10 &&
                P.phmm_chunk_size == 1000 && P.assemble_mode == 1 && P.resample_depth == 10000 &&
                P.resample_read_len == 100 && P.min_tumor_allele_frac == 0.03f && P.filter_t_alt_frac == double(0.03f) &&
                P.kmer_sizes == std::vector<int>{10, 25} && P.trim_flags == 2 && P.read_flag_mask == 0x360704u &&
                P.read_flag_fixed == 0x360204u && P.max_fisher_pv_active == 0 && P.filter_bits == 0 &&
                P.pcr_indel_model == 3 && P.max_normalAlt_active == 4 && !P.ann_entropy && P.clip_by_minbq &&
                P.rank_sum_per_sample && P.min_map_qual == 20 && P.fg.minMapQual == 20u && P.fg.minClipLength == 10u &&
                P.fg.realign == 1 && P.min_tumor_lod == 6.3f && P.min_normal_lod == double(2.2f) &&
                P.syn_mode_word == 0 && P.keep_overlap == 1 && a.svParam.min_maq_sv == 6 &&
                a.svParam.min_isize == -500 && a.sw.sv_mask_ext == 0 && a.svParam.syn_mode == 0;
       }},
      // table 4 accepted without effect; class thresholds ignored without syn mode
      {"--MinMutLen 5 --svtype DEL --isize_margin 3 --snv:syn_max_pv 0.5 --indel:chrx:syn_cluster_min_ed 9", nullptr,
       [&](const T& a) {
         return a.svParam.MinMutLen == 40 && a.svParam.isize_margin == 500 && a.svParam.sv_type.empty() &&
                memcmp(a.syn.cell, builtIn.cell, sizeof builtIn.cell) == 0;
       }},
      {"--syn_mode --snv:syn_max_pv 0.5 --indel:chrx:syn_cluster_min_ed 9", nullptr,
       [](const T& a) {
         const auto& P = a.param;
         return a.syn.cell[0][4] == 0.5 && a.syn.cell[3][10] == 9 && a.syn.cell[1][4] == 0.05 &&
                P.syn_mode_word == 4 && P.min_map_qual == 6 && P.fg.minMapQual == 6u && P.active_min_map_qual == 6 &&
                P.filter_bits == 3 && P.pcr_indel_model == 0 && P.assemble_mode == 4 && P.max_error_per_read == 3.0 &&
                a.sw.sv_mask_ext == 1000 && a.svParam.syn_mode == 1;
       }},
      // k-mer sizes
      {"--kmer_sizes +15", nullptr, [](const T& a) { return a.param.kmer_sizes == std::vector<int>{10, 25, 15}; }},
      {"--kmer_sizes 15,31", nullptr, [](const T& a) { return a.param.kmer_sizes == std::vector<int>{15, 31}; }},
      {"--kmer_sizes 15,,31", nullptr, [](const T& a) { return a.param.kmer_sizes == std::vector<int>{15, 0, 31}; }},
      {"--kmer_sizes 15,", nullptr, [](const T& a) { return a.param.kmer_sizes == std::vector<int>{15}; }},
      {"--kmer_sizes +", nullptr, [](const T& a) { return a.param.kmer_sizes == std::vector<int>{10, 25}; }},
      {"--min_base_qual 12", nullptr, [](const T& a) { return a.param.min_base_qual == 12; }},
      // allele fractions
      {"--min_tumor_allele_frac 0.05", nullptr,
       [](const T& a) {
         const double f = double(0.05f);
         return a.param.min_tumor_allele_frac == 0.05f && a.param.filter_t_alt_frac == f &&
                a.param.fg.minIndelRatio == f && a.param.fg.minSnpRatio == f && std::abs(f - 0.0500000007) < 1e-10;
       }},
      {"--filter_t_alt_frac 0.1", nullptr,
       [](const T& a) {
         return a.param.min_tumor_allele_frac == 0.03f && a.param.filter_t_alt_frac == 0.1 &&
                a.param.fg.minIndelRatio == 0.1 && a.param.fg.minSnpRatio == 0.1 && a.param.assembler.Af == 0.1 &&
                a.param.assembler.MissingRate == 0.000001 && a.param.assembler.AvgBQ == 30;
       }},
      {"--filter_t_alt_frac 0", nullptr, [](const T& a) { return a.param.assembler.Af == 0.0001; }},
      // mapping quality
      {"--min_map_qual 30", nullptr,
       [](const T& a) {
         return a.param.min_map_qual == 30 && a.param.active_min_map_qual == 30 && a.param.fg.minMapQual == 30u &&
                a.svParam.min_maq_sv == 30 && a.svParam.min_map_qual_given == 1;
       }},
      {"--min_map_qual 30 --min_maq_sv 10", nullptr,
       [](const T& a) { return a.param.min_map_qual == 30 && a.svParam.min_maq_sv == 10; }},
      // trimming
      {"--trim_adaptor", nullptr, [](const T& a) { return a.param.trim_flags == 2; }},
      {"--trim_adaptor=1 --trim_soft_clip", nullptr, [](const T& a) { return a.param.trim_flags == 3; }},
      {"--trim_adaptor=0", nullptr, [](const T& a) { return a.param.trim_flags == 0; }},
      {"--clip_by_minbq 0", nullptr, [](const T& a) { return !a.param.clip_by_minbq; }},
      {"--clip_by_minbq 0 --trim_primer amplicons.tsv", nullptr,
       [](const T& a) { return a.param.clip_by_minbq && a.param.trim_primer == "amplicons.tsv"; }},
      // detectors
      {"--disable_detector SV", nullptr, [](const T& a) { return a.sw.sv_disabled && !a.sw.snv_disabled; }},
      {"--disable_detector sv --enable_detector sv", nullptr, [](const T& a) { return !a.sw.sv_disabled; }},
      {"--disable_detector Snv_Indel", nullptr, [](const T& a) { return a.sw.snv_disabled && !a.sw.sv_disabled; }},
      {"--given g.vcf.gz", nullptr, [](const T& a) { return a.sw.sv_disabled && a.setup.given == "g.vcf.gz"; }},
      // syndbgmode
      {"--syn_mode", "0", [](const T& a) { return a.param.syn_mode_word == 0 && a.sw.sv_mask_ext == 0; }},
      {"", "2",
       [](const T& a) {
         return a.param.syn_mode_word == 2 && a.sw.sv_mask_ext == 0 && a.param.min_map_qual == 6 &&
                a.svParam.syn_mode == 1;
       }},
      {"--syn_mode", "2", [](const T& a) { return a.param.syn_mode_word == 2; }},
      {"--sv_mask_ext 300", nullptr, [](const T& a) { return a.sw.sv_mask_ext == 300; }},
      // lists, texts and the loop options
      {"--pon a.vcf.gz --pon b.vcf.gz --cosmic c.vcf.gz", nullptr,
       [](const T& a) {
         return a.setup.pon == std::vector<std::string>{"b.vcf.gz"} &&
                a.setup.cosmic == std::vector<std::string>{"c.vcf.gz"};
       }},
      {"--annotation A,B --annotation C", nullptr,
       [](const T& a) { return a.setup.annotation == std::vector<std::string>{"A", "B", "C"}; }},
      {"--phmm_param x=1 --phmm_param y=2", nullptr, [](const T& a) { return a.param.phmm_param == "y=2"; }},
      {"--read_flag_mask drop=0x400", nullptr,
       [](const T& a) { return a.param.read_flag_mask_text == "drop=0x400" && a.svParam.read_flag_mask == "drop=0x400"; }},
      {"--pcr_indel_model hostile", nullptr, [](const T& a) { return a.param.pcr_indel_model == 1; }},
      {"--pcr_indel_model NONE", nullptr, [](const T& a) { return a.param.pcr_indel_model == 0; }},
      {"--normal_sample N --tumor_sample T", nullptr,
       [](const T& a) {
         return a.setup.normal_sample == "N" && a.setup.tumor_sample == "T" && a.svNames[0] == "N" &&
                a.svNames[1] == "T";
       }},
      {"--MaxSVSize 5000 --MinSVSize 50 --SVIntrusionThres 4 --min_isize 0 --max_isize 900", nullptr,
       [](const T& a) {
         return a.svParam.MaxSVSize == 5000 && a.svParam.MaxSVSize_given && a.svParam.MinSVSize == 50 &&
                a.svParam.MinSVSize_given && a.svParam.SVIntrusionThres == 4 && a.svParam.SVIntrusionThres_given &&
                a.svParam.min_isize == 0 && a.svParam.max_isize == 900;
       }},
      {"--no_mapq_cap 1 --filter_str_contraction 1", nullptr, [](const T& a) { return a.param.filter_bits == 5; }},
      // The loop options act in command-line order: the --merge after them wins.
      {"--merge_sv_mate", nullptr, [](const T& a) { return a.sw.merge_mode == 1 && a.partials.size() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + (c.env ? std::string(" syndbgmode=") + c.env : ""));
    Env env(c.env);
    Built b = build(c.options);
    ASSERT_TRUE(b.algo) << b.error;
    EXPECT_TRUE(c.holds(*b.algo));
    EXPECT_FALSE(b.algo->snv);
    EXPECT_FALSE(b.algo->sv);
  }
}

// Construction failures that need no input: the option checks and the
// run-mode rules (the messages after the driver's prefix).
TEST(TolvaneParam, OptionAndRunModeErrors) {
  AlgoContext ctx;
  const struct {
    int mode;
    std::string args;
    const char* message;
    const char* env = nullptr;
  } cases[] = {
      {Traversal, "", "Tolvane: missing output file"},
      {Traversal, "out.vcf.gz two.vcf.gz", "Tolvane: extra argument after output"},
      {Traversal, "--no_such_option out.vcf.gz", "Tolvane: unknown option "},
      {Traversal, "out.vcf.gz --min_base_qual", "Tolvane: unknown option "},
      {Traversal, "--disable_detector sv,snv_indel out.vcf.gz",
       "Tolvane: sv and snv_indel detectors cannot be both disabled\n"},
      {Traversal, "--disable_detector foo out.vcf.gz", "Error: Tolvane: Unknown detector foo\n"},
      {Traversal, "--disable_detector sv --sv_solver out.vcf.gz",
       "Tolvane: Cannot run --sv_solver when --disable_sv is on\n"},
      {Traversal, "--kmer_sizes 1x out.vcf.gz", "Tolvane: kmer size list 1x"},
      {Traversal, "--kmer_sizes +1x out.vcf.gz", "Tolvane: kmer size list 1x"},
      {Traversal, "--kmer_sizes= out.vcf.gz", "Tolvane: kmer size list "},
      {Traversal, "--min_base_qual abc out.vcf.gz", "Error: Tolvane: Invalid min_base_qual value abc\n"},
      {Traversal, "--min_base_qual 300 out.vcf.gz", "Error: Tolvane: min_base_qual val 300 is out of range [0, 255]\n"},
      {Traversal, "--min_isize -100 out.vcf.gz", "Error: Tolvane: min_isize val -100 is not an integer >= 0\n"},
      {Traversal, "--sv_mask_ext -1 out.vcf.gz", "Error: Tolvane: sv_mask_ext val -1 is not an integer >= 0\n"},
      {Traversal, "--syn_mode --snv:syn_max_pv -1 out.vcf.gz",
       "Error: Tolvane: snv:syn_max_pv val -1 is not a double >= 0.000000\n"},
      {Traversal, "out.vcf.gz", "Error: Tolvane: syndbgmode val 9 is out of range [0, 4]\n", "9"},
      {Traversal, "--pcr_indel_model bogus out.vcf.gz", "Tolvane: invalid PCR indel model bogus"},
      {ShardedTraversal, "--disable_detector sv --pre_output p.vcf.gz out.vcf.gz",
       "Tolvane: sharded mode doesn't need --pre_output\n"},
      {ShardedTraversal, "out.vcf.gz", "Tolvane: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n"},
      // The options the message names are the options a sharded run takes.
      {ShardedTraversal, "--sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz out.vcf.gz",
       "Error: Tolvane: Missing reference and bam input"},
      {Traversal, "--merge out.vcf.gz p.vcf.gz", "Tolvane: --merge must not have input reference or bam files"},
      {NonTraversal, "--merge_sv_data out.vcf.gz", "Tolvane: no partial files for merge"},
      {ShardedTraversal, "--sv_solver out.vcf.gz", "Tolvane: --sv_solver and sharded mode are exclusive"},
      {Traversal, "--sv_solver --pre_output p.vcf.gz --sv_data_tmp_output d.vcf.gz out.vcf.gz",
       "Tolvane: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output"},
      {Traversal, "--sv_solver --pre_output p.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz o.vcf.gz",
       "Error: Tolvane: Missing reference and bam input"},
      {Traversal, "--disable_detector sv --pre_output out.vcf.gz out.vcf.gz",
       "Tolvane: --pre_output must differ from the output file"},
      {Traversal, "--disable_detector sv out.vcf.gz", "Error: Tolvane: Missing reference and bam input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Env env(c.env);
    ctx.mode = c.mode;
    std::vector<std::string> args = {"Tolvane"};
    std::istringstream is(c.args);
    for (std::string a; is >> a;) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    std::string what;
    try {
      Tolvane t(ctx, int(argv.size() - 1), argv.data());
    } catch (const std::exception& e) {
      what = e.what();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(what, c.message);
  }
}

TEST(TolvaneParam, HelpReadsNoOption) {
  testing::internal::CaptureStderr();
  Built b = build("--no_such_option --min_base_qual 999", Help);
  const std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_NE(usage.find("Options for Tolvane:\n"), std::string::npos);
  ASSERT_TRUE(b.algo) << b.error;
  EXPECT_EQ(b.algo->modes & (1 << Help), 1 << Help);
  size_t entries = 0, listed = 0;
  for (const OptionSet::Entry* e = Tolvane::optionTable(); e->name; ++e) {
    ++entries;
    listed += e->help != nullptr;
  }
  EXPECT_EQ(entries, 158u);
  EXPECT_EQ(listed, 22u);
}

TEST(TolvaneParam, ValueReaders) {
  const struct {
    const char* text;
    int lo, hi;
    const char* message;  // null: accepted
    int value;
  } ints[] = {
      {"12abc", 0, 255, "Error: T: Invalid opt value 12abc\n", 0},
      {"0x10", 0, 255, nullptr, 16},
      {"abc", 0, 255, "Error: T: Invalid opt value abc\n", 0},
      {"300", 0, 255, "Error: T: opt val 300 is out of range [0, 255]\n", 0},
      {"-1", 0, INT_MAX, "Error: T: opt val -1 is not an integer >= 0\n", 0},
      {"5", INT_MIN, 4, "Error: T: opt val 5 is not an integer <= 4\n", 0},
      {"99999999999", 0, INT_MAX, "Error: T: opt val 99999999999 is not an integer >= 0\n", 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(Tolvane::parseIntOption(c.text, "opt", "T", c.lo, c.hi), c.value);
      EXPECT_EQ(c.message, nullptr);
    } catch (const RuntimeError& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(Tolvane::parseDoubleOption("0.25", "opt", "T", 0, 1), 0.25);
  const struct {
    const char* text;
    double lo, hi;
    const char* message;
  } reals[] = {{"x", 0, 1, "Error: T: Invalid opt value x\n"},
               {"2", 0, 1, "Error: T: opt val 2 is out of range [0.000000, 1.000000]\n"},
               {"-1", 0, DBL_MAX, "Error: T: opt val -1 is not a double >= 0.000000\n"},
               {"1", -DBL_MAX, 0, "Error: T: opt val 1 is not a double <= 0.000000\n"}};
  for (const auto& c : reals) {
    SCOPED_TRACE(c.text);
    try {
      Tolvane::parseDoubleOption(c.text, "opt", "T", c.lo, c.hi);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TolvaneParam, TablesAndThresholds) {
  tnnovo::fillTables();
  EXPECT_EQ(tnnovo::baseCodeTable[uint8_t('A')], 0);
  EXPECT_EQ(tnnovo::baseCodeTable[uint8_t('T')], 3);
  EXPECT_EQ(tnnovo::baseCodeTable[uint8_t('a')], 4);
  EXPECT_EQ(tnnovo::baseCodeTable[uint8_t('Z')], 4);
  const double e = 0.001;  // quality 30
  const double* row = tnnovo::qualityTable[30];
  EXPECT_DOUBLE_EQ(row[0], std::log10(1 - e));
  EXPECT_NEAR(row[1], std::log10((1 - e) / 2 + e / 6), 1e-4);
  EXPECT_DOUBLE_EQ(row[2], std::log10(e / 3));
  EXPECT_DOUBLE_EQ(row[4], (1 - e) / 3);
  EXPECT_DOUBLE_EQ(row[6], std::log10(2 * (1 - e) / 3));
  EXPECT_TRUE(std::isinf(tnnovo::qualityTable[0][0]) && tnnovo::qualityTable[0][0] < 0);
  const SynThresholds s;
  EXPECT_EQ(s.cell[0][0], 16.8);
  EXPECT_EQ(s.cell[3][13], 0.5);
  EXPECT_EQ(s.cell[2][11], 7.5);
  EXPECT_EQ(SynThresholds::optionName(1, 4), "snv:chrx:syn_max_pv");
}

}  // namespace


namespace {

// One Tolvane2 construction in a merge run; the message when it fails.
std::string build2(const std::string& options, std::unique_ptr<Tolvane2>* out = nullptr, int mode = NonTraversal,
                   bool merge = true) {
  static AlgoContext ctx;
  ctx.mode = mode;
  std::vector<std::string> args = {"Tolvane2"};
  std::istringstream is(options);
  for (std::string a; is >> a;) args.push_back(a);
  if (merge) {
    args.push_back("--merge");
    args.push_back("out.vcf.gz");
    args.push_back("part.vcf.gz");
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  std::string what;
  try {
    auto t = std::make_unique<Tolvane2>(ctx, int(argv.size() - 1), argv.data());
    if (out) *out = std::move(t);
  } catch (const std::exception& e) {
    what = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  return what.empty() ? "" : err + what;
}

TEST(Tolvane2Param, OptionsIntoTheRecord) {
  using T = Tolvane2;
  const struct {
    std::string options;
    std::function<bool(const T&)> holds;
  } cases[] = {
      {"",
       [](const T& a) {
         const auto& P = a.param;
         return P.prune_factor == 0 && P.adaptive_pruning && P.min_base_qual == 10 &&
                P.kmer_sizes == std::vector<int>{10, 25} && P.assembler.reserved == 25 && !P.assembler.localPrune &&
                P.fg.extendSoftClipThresh == -10 && P.fg.minClipLength == 10u && P.fg.realign == 1 &&
                P.min_normal_lod == 2.2f && P.max_region_size == 300 && P.region_extension == 100 &&
                P.trim_flags == 2 && P.default_af_tumor_normal == 1e-6 && P.default_af_tumor_only == 5e-8 &&
                a.trimItrErrors == 1 && a.callableTotal == 0;
       }},
      {"--kmer_sizes +15", [](const T& a) { return a.param.kmer_sizes == std::vector<int>{10, 25, 15} && a.param.assembler.reserved == 10; }},
      {"--min_base_qual 255", [](const T& a) { return a.param.min_base_qual == 255 && a.param.min_base_qual2 == 255; }},
      {"--min_base_qual 12", [](const T& a) { return a.param.min_base_qual == 12; }},
      {"--max_mnp_distance -3", [](const T& a) { return a.param.max_mnp_distance == 0; }},
      {"--trim_adaptor", [](const T& a) { return a.param.trim_flags == 2; }},
      {"--trim_adaptor=0 --trim_soft_clip", [](const T& a) { return a.param.trim_flags == 1; }},
      {"--pon a.vcf.gz --pon b.vcf.gz", [](const T& a) { return a.ponPaths == std::vector<std::string>{"b.vcf.gz"}; }},
      {"--min_map_qual 30", [](const T& a) { return a.param.min_map_qual == 30 && a.param.fg.minMapQual == 30u; }},
      {"--local_prune 2 --region_extension 250 --max_region_size 300 --expect_dcov_MK 7",
       [](const T& a) {
         return a.param.local_prune && a.param.assembler.localPrune && a.param.region_extension == 250 &&
                a.param.expect_dcov_MK == 7;
       }},
      {"--fg_extend_softclip 2", [](const T& a) { return !a.param.fg.extendSoftClip; }},
      {"--prune_factor 3 --default_af 1e-5",
       [](const T& a) { return !a.param.adaptive_pruning && a.param.default_af_tumor_only == 1e-5; }},
      {"--assemble_mode 8", [](const T& a) { return a.param.assemble_mode == 8; }},
      {"--assemble_mode 26", [](const T& a) { return a.param.assemble_mode == 26; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::unique_ptr<Tolvane2> t;
    const std::string err = build2(c.options, &t);
    ASSERT_TRUE(t) << err;
    EXPECT_TRUE(c.holds(*t));
  }
}

TEST(Tolvane2Param, OptionErrors) {
  const struct {
    std::string options;
    const char* message;
    int mode;
    bool merge;
  } cases[] = {
      {"--no_such_option", "Tolvane2: unknown option ", NonTraversal, true},
      {"--output_original_names", "output_original_names: Invalid argument\nTolvane2: unknown option", NonTraversal, true},
      {"--min_base_qual -1", "Tolvane2: invalid min_base_qual -1", NonTraversal, true},
      {"--min_base_qual 256", "Tolvane2: invalid min_base_qual 256", NonTraversal, true},
      {"--fg_min_base_qual 300", "Tolvane2: invalid fg_min_base_qual 300", NonTraversal, true},
      {"--kmer_sizes 1x", "Tolvane2: kmer size list 1x", NonTraversal, true},
      {"--kmer_sizes=", "Tolvane2: kmer size list ", NonTraversal, true},
      {"--max_region_size 0", "Tolvane2: invalid max_region_size 0", NonTraversal, true},
      {"--assemble_mode 24", "Tolvane2: MultiKmerAssembler::runLocalAssemblyByTrace not valid now!", NonTraversal, true},
      {"--assemble_mode 25", "Tolvane2: MultiKmerAssembler::runLocalAssemblyByTrace not valid now!", NonTraversal, true},
      {"--pcr_indel_model bogus", "Tolvane2: invalid PCR indel model bogus", NonTraversal, true},
      // the first bad option in name order decides
      {"--min_base_qual 256 --kmer_sizes 1x", "Tolvane2: kmer size list 1x", NonTraversal, true},
      {"--pcr_indel_model bogus --max_region_size 0", "Tolvane2: invalid max_region_size 0", NonTraversal, true},
      {"", "Tolvane2: missing output file", Traversal, false},
      {"a.vcf.gz b.vcf.gz", "Tolvane2: extra argument after output", Traversal, false},
      {"out.vcf.gz", "Error: Tolvane2: Missing reference and bam input", Traversal, false},
      {"--merge out.vcf.gz", "Tolvane2: no partial files for merge", NonTraversal, false},
      {"--merge out.vcf.gz p.vcf.gz", "Tolvane2: --merge must not have input reference or bam files", Traversal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The message is the end of what was printed and thrown.
    const std::string got = build2(c.options, nullptr, c.mode, c.merge);
    const std::string want = c.message;
    ASSERT_GE(got.size(), want.size()) << got;
    EXPECT_EQ(got.substr(got.size() - want.size()), want) << got;
  }
}

}  // namespace


namespace {

// Bundles sealed with a throwaway key pair: tuning options are applied,
// paths, commands and an indel model file are refused.
TEST(TolvaneParam, ModelBundles) {
  testutil::TempDir dir;
  ASSERT_FALSE(germlinemodel::make_keys(dir.path()).empty()) << "openssl is needed (Debian package openssl)";
  auto bundle = [&](const std::string& name, const std::string& params) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(germlinemodel::seal(path, nlohmann::json{{"model_ID", "tv-1"}, {"algo_name", "Tolvane"},
                                                          {"algo_param", params}}));
    return path;
  };
  Built b = build("--model " + bundle("good.model", "--min_tumor_lod 7 --kmer_sizes 15,31"));
  ASSERT_TRUE(b.algo) << b.error;
  EXPECT_EQ(b.algo->param.min_tumor_lod, 7.0f);
  EXPECT_EQ(b.algo->param.kmer_sizes, (std::vector<int>{15, 31}));
  EXPECT_EQ(b.algo->setup.model_id, "tv-1");
  // A command-line option after --model overrides the stored one.
  b = build("--model " + bundle("good2.model", "--min_tumor_lod 7") + " --min_tumor_lod 8");
  ASSERT_TRUE(b.algo) << b.error;
  EXPECT_EQ(b.algo->param.min_tumor_lod, 8.0f);
  testutil::write_file(dir.file("table.txt"), "x\n");
  for (const std::string& stored : {std::string("--sv_map_cmd x"), std::string("--pre_output p.vcf.gz"),
                                    "--pcr_indel_model " + dir.file("table.txt"), std::string("--tumor_sample T")}) {
    SCOPED_TRACE(stored);
    const std::string path = bundle("bad.model", stored);
    b = build("--model " + path);
    EXPECT_FALSE(b.algo);
    EXPECT_EQ(b.error, "Tolvane: Incompatible model file " + path);
  }
  b = build("--model " + bundle("word.model", "--pcr_indel_model hostile"));
  ASSERT_TRUE(b.algo) << b.error;
  EXPECT_EQ(b.algo->param.pcr_indel_model, 1);
}

}  // namespace

namespace {

// The shards' callable counts add up in merge (64 bits), and the haplotype
// BAM merge point of a shard.
TEST(Tolvane2Param, MergeAddsShardCounts) {
  std::unique_ptr<Tolvane2> t;
  ASSERT_EQ(build2("", &t), "");
  Shard shard;
  for (uint64_t n : {uint64_t(10), uint64_t(0), uint64_t(5), uint64_t(1) << 32}) {
    auto* r = new Tolvane2::Result;
    r->callable = n;
    t->merge(shard, r);
  }
  EXPECT_EQ(t->callableTotal, 15 + (uint64_t(1) << 32));
  EXPECT_EQ(DIdororediru2::statsText(15), "statistic\tvalue\ncallable\t15\n");
  const struct {
    Locus end;
    int32_t ext;
    int point;
  } points[] = {{1000, 100, 900}, {50, 100, 0}, {100, 100, 0}, {850, 250, 600}, {40, 0, 40}};
  for (const auto& p : points) EXPECT_EQ(Tolvane2::bamMergePoint(p.end, p.ext), p.point) << p.end << " " << p.ext;
  EXPECT_EQ(VAzuvuvivozaNovoBase::bamMergePoint(1000), 900);
  EXPECT_EQ(VAzuvuvivozaNovoBase::bamMergePoint(99), 0);
  EXPECT_EQ(VAzuvuvivozaNovoBase::bamMergePoint(100), 0);
}

}  // namespace
