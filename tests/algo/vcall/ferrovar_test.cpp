// The Ferrovar caller's options and construction checks (one table), its
// option helpers, model bundles it accepts and refuses, and the long-read /
// short-read allele depth and likelihood annotators that only it accepts.
#include "algo/vcall/ferrovar/Ferrovar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "base/exception.h"
#include "base/modeldata.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Builds the caller from option strings against small generated BAM inputs and compares its parsed
// parameters, or its error text, with expected values. The fixture writes the reference, the BAMs
// and, where openssl is installed, a key and certificate once for the suite, while every test gets
// a fresh reader and cache. Option text passes through split and Args to become an argv, and build
// turns that into a caller or an error string. The annotator tests use HybridSite instead, which
// holds a hand-made site in memory and runs one annotator on it per key.
struct Args {
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    // The pointers aim into the strings held in words, so words must not grow or change
    // afterwards, and a copied Args would still point into the original's strings.
    for (std::string& s : words) ptrs.push_back(s.data());
    // The array ends with a null pointer as a main-style argv does; argc() leaves it out because
    // it counts words.
    ptrs.push_back(nullptr);
  }
  int argc() const { return int(words.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

// Puts the algorithm name first, as argv[0], then cuts at spaces. Runs of spaces give no empty
// words, and empty text gives the name alone. There is no quoting, so a path containing a space
// would be cut in two.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out{"Ferrovar"};
  size_t p = 0;
  while (p < text.size()) {
    size_t q = text.find(' ', p);
    // The last word has no space after it, so the end of the text closes it; p then becomes size +
    // 1 and the loop ends.
    if (q == std::string::npos) q = text.size();
    if (q > p) out.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

// One reference and two inputs: read groups with and without LR.
class FerrovarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    // The sequence lengths, 600 and 300, must agree with the LN values in the SAM headers below.
    std::string fa = ">c1\n" + std::string(600, 'A') + "\n>c2\n" + std::string(300, 'C') + "\n";
    testutil::write_file(dir->file("ref.fa"), fa);
    const std::string sq = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:600\n@SQ\tSN:c2\tLN:300\n";
    // Two read groups of one sample, of which the second carries LR:1. Their order matters, since
    // the option table expects the flags {0, 1} by read group.
    testutil::write_file(dir->file("lr.sam"), sq + "@RG\tID:short\tSM:s\n@RG\tID:long\tSM:s\tLR:1\n"
                                              "r1\t0\tc1\t10\t60\t4M\t*\t0\t0\tAAAA\tIIII\tRG:Z:long\n");
    // The LR tag is present here but 0, so this input shows that the value counts and not the mere
    // presence of the tag.
    testutil::write_file(dir->file("plain.sam"), sq + "@RG\tID:g\tSM:s\tLR:0\n"
                                                 "r1\t0\tc1\t10\t60\t4M\t*\t0\t0\tAAAA\tIIII\tRG:Z:g\n");
    // The commands are chained with && so that a failure at any step gives a non-zero status,
    // which the single check after the loop catches.
    std::string cmd = "samtools faidx '" + dir->file("ref.fa") + "'";
    for (const char* n : {"lr", "plain"})
      cmd += std::string(" && samtools view --no-PG -b -o '") + dir->file(std::string(n) + ".bam") + "' '" +
             dir->file(std::string(n) + ".sam") + "' && samtools index '" + dir->file(std::string(n) + ".bam") + "'";
    ASSERT_EQ(testutil::run(cmd), 0);
    // Without openssl the suite still runs; ready gates just the test that writes model bundles.
    ready = testutil::have_tool("openssl");
    if (ready) {
      key = dir->file("k.pem");
      cert = dir->file("c.pem");
      ASSERT_EQ(testutil::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                              "' -subj /CN=t -days 1 2>/dev/null"),
                0);
      chmod(key.c_str(), 0600);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { use("lr"); }
  // The cache was built over input, so it goes first. The fixture owns input through a raw pointer
  // and must delete it itself.
  void TearDown() override {
    cache.reset();
    delete input;
    input = nullptr;
  }
  // Swaps the input file, and may be called again inside a test after SetUp has already opened
  // "lr". ctx keeps plain pointers to the fixture's reference and cache, so a caller built before
  // the swap must not be used after it.
  void use(const std::string& bam) {
    cache.reset();
    delete input;
    fa = std::make_unique<FAHandle>(dir->file("ref.fa").c_str());
    input = openReadFile(dir->file(bam + ".bam").c_str(), nullptr, true);
    inputs = {input};
    cache = std::make_unique<ReadCache>(inputs);
    ctx.reference = fa.get();
    ctx.reads = cache.get();
    ctx.commandLine = "driver -i in.bam";
  }
  // The algorithm from "Ferrovar" + words, or the construction error.
  std::unique_ptr<Ferrovar> build(const std::string& words, std::string* error) {
    Args a(split(words));
    // Exceptions of type Exception become text for the test to compare; a different type would
    // escape and fail the test.
    try {
      return std::make_unique<Ferrovar>(ctx, a.argc(), a.argv());
    } catch (const Exception& e) {
      *error = e.what();
    }
    return nullptr;
  }
  // Writes a bundle whose stored option text is params and returns its path. A name used twice
  // overwrites the earlier file. The two environment variables stay set after the return, until
  // the test unsets them.
  std::string bundle(const std::string& name, const std::string& params) {
    setenv(kModelCertEnv, cert.c_str(), 1);
    setenv(kModelKeyEnv, key.c_str(), 1);
    const std::string path = dir->file(name);
    const std::string payload = nlohmann::json{{"algo_name", "Ferrovar"}, {"algo_param", params}}.dump();
    // This has to be EXPECT: a fatal ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(save_model_data(path.c_str(), "# test bundle", payload));
    return path;
  }

  static inline TempDir* dir = nullptr;
  static inline bool ready = false;
  static inline std::string key, cert;
  std::unique_ptr<FAHandle> fa;
  BAMHandle* input = nullptr;
  std::vector<BAMHandle*> inputs;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
};

TEST_F(FerrovarTest, OptionTable) {
  const std::string pcrFile = dir->file("pcr.txt");
  testutil::write_file(pcrFile, "A 3 40 40\nnot a row\n");
  using Check = std::function<void(const Ferrovar&)>;
  // A row with an error text expects construction to fail with it and leaves check null; a row
  // with an empty error must supply a check, because the loop calls it unconditionally.
  struct Case {
    std::string args;
    std::string error;  // empty: builds; then check runs
    Check check;
  };
  const Case cases[] = {
      {"out.vcf", "",
       [](const Ferrovar& f) {
         // Kinds are bits: snp alone gives 1 and bnd alone 8, so the default 3 leaves bnd out, and
         // ALL gives 11 = 3 + 8.
         EXPECT_EQ(f.variantKinds, 3u);
         // The bit behind --filter_chimeric_reads. It is on by default and off when bnd is the
         // sole kind; an explicit 0 or 1 overrides that, and -1 with snp,indel gives the same
         // result as the default.
         EXPECT_EQ(f.param.readExclusionMask, 0x10000u);
         EXPECT_EQ(f.param.readClipFlags, 0u);  // adaptor trimming off by default
         EXPECT_EQ(f.param.assembleMode, 8);
         EXPECT_EQ(f.param.minBaseQualAsm, 6);
         // With REF this makes 1413 alleles and 1413 * 1414 / 2 = 998991 diploid genotypes; one
         // more allele would give 1000405. In the haploid row, 999999 ALTs plus REF make exactly
         // 1000000.
         EXPECT_EQ(f.param.maxAltAlleles, 1412);
         EXPECT_EQ(f.param.kmerSizes, (std::vector<int32_t>{10, 25}));
         EXPECT_EQ(f.formatKeys.count("PID"), 1u);  // ploidy 2, variant mode
         EXPECT_EQ(f.formatKeys.count("PGT"), 1u);
         // One entry per read group in header order: 0 for "short", 1 for "long".
         EXPECT_EQ(f.param.lrReadGroups, (std::vector<int32_t>{0, 1}));
         EXPECT_FALSE(f.hapBamWriter);
       }},
      {"--var_type bnd out.vcf", "",
       [](const Ferrovar& f) {
         EXPECT_EQ(f.variantKinds, 8u);
         EXPECT_EQ(f.param.readExclusionMask, 0u);
       }},
      {"--var_type bnd --filter_chimeric_reads 1 out.vcf", "",
       [](const Ferrovar& f) { EXPECT_EQ(f.param.readExclusionMask, 0x10000u); }},
      {"--var_type snp,indel --filter_chimeric_reads -1 out.vcf", "",
       [](const Ferrovar& f) { EXPECT_EQ(f.param.readExclusionMask, 0x10000u); }},
      {"--filter_chimeric_reads 0 out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.readExclusionMask, 0u); }},
      {"--var_type ALL out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.variantKinds, 11u); }},
      {"--var_type snp out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.variantKinds, 1u); }},
      {"--var_type snp,foo out.vcf", "Ferrovar: unknown variant type foo", nullptr},
      {"--trim_large_insert 7 out.vcf", "",
       [](const Ferrovar& f) {
         // --trim_large_insert and --trim_large_indel write the same field, so the later one on
         // the command line wins, as the two rows with 5 and 9 show in both orders.
         EXPECT_EQ(f.param.trimLargeIndel, 7);
         // Bit 4 is raised as a side effect here, and also by --trim_long_str,
         // --check_softclip_len and --anchor_thresh. Bit 2 belongs to --trim_adaptor and bit 1 to
         // --trim_soft_clip, which together give 3.
         EXPECT_EQ(f.param.readClipFlags, 4u);
       }},
      {"--trim_large_indel 7 out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.trimLargeIndel, 7); }},
      {"--trim_large_indel 5 --trim_large_insert 9 out.vcf", "",
       [](const Ferrovar& f) { EXPECT_EQ(f.param.trimLargeIndel, 9); }},
      {"--trim_large_insert 9 --trim_large_indel 5 out.vcf", "",
       [](const Ferrovar& f) { EXPECT_EQ(f.param.trimLargeIndel, 5); }},
      {"--trim_adaptor out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.readClipFlags, 2u); }},
      {"--trim_adaptor=1 --trim_soft_clip out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.readClipFlags, 3u); }},
      {"--trim_adaptor --trim_adaptor=0 out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.readClipFlags, 0u); }},
      {"--trim_adaptor 0 out.vcf", "Ferrovar: extra argument after output", nullptr},
      {"--pcr_indel_model hostile out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.pcrIndelModel, 1); }},
      {"--pcr_indel_model " + pcrFile + " --pcr_indel_model NONE out.vcf", "",
       [&](const Ferrovar& f) {
         // File and named model live in separate fields: the later NONE sets the number to 0 but
         // does not clear the path, and the file is still read.
         EXPECT_EQ(f.param.pcrIndelModelFile, pcrFile);
         EXPECT_EQ(f.param.pcrIndelModel, 0);
       }},
      {"--pcr_indel_model " + dir->file("missing") + " out.vcf", "Ferrovar: invalid PCR indel model " + dir->file("missing"),
       nullptr},
      // A path that exists but cannot be read as a table: refused at construction.
      {"--pcr_indel_model " + dir->path() + " out.vcf",
       "Ferrovar: PairHMM failed to load PCR indel model file " + dir->path() + ": ", nullptr},
      {"--apply scored.vcf out.vcf", "Ferrovar: cannot apply with a model", nullptr},
      {"--ploidy 1 out.vcf", "",
       [](const Ferrovar& f) {
         // Haploid calling switches phasing off quietly when the option is not given; asking for
         // it explicitly is an error, as the next row shows.
         EXPECT_EQ(f.param.phasing, 0);
         EXPECT_EQ(f.formatKeys.count("PID"), 0u);
         EXPECT_EQ(f.param.maxAltAlleles, 999999);
       }},
      {"--ploidy 1 --phasing 1 out.vcf", "Ferrovar: phasing is only support for diploid samples", nullptr},
      {"--phasing 0 out.vcf", "",
       [](const Ferrovar& f) {
         EXPECT_EQ(f.formatKeys.count("PID"), 0u);
         EXPECT_EQ(f.formatKeys.count("PGT"), 0u);
       }},
      {"--emit_mode gvcf out.g.vcf", "",
       [](const Ferrovar& f) {
         EXPECT_EQ(f.formatKeys.count("PGT"), 1u);
         EXPECT_EQ(f.callConf, 0);
         EXPECT_EQ(f.infoKeys.count("QD"), 0u);
       }},
      {"--ploidy 0 out.vcf", "Ferrovar: invalid ploidy 0", nullptr},
      {"--trim_long_str 12,0,9 out.vcf", "",
       [](const Ferrovar& f) {
         // The first entry is the smallest non-zero span, here 9, followed by the spans as listed.
         EXPECT_EQ(f.param.repeatSpans, (std::vector<int32_t>{9, 12, 0, 9}));
         EXPECT_EQ(f.param.readClipFlags, 4u);
       }},
      {"--trim_long_str 0 out.vcf", "", [](const Ferrovar& f) { EXPECT_TRUE(f.param.repeatSpans.empty()); }},
      {"--trim_long_str 5x out.vcf", "Ferrovar: invalid repeat spans 5x", nullptr},
      {"--kmer_sizes +40 out.vcf", "",
       [](const Ferrovar& f) { EXPECT_EQ(f.param.kmerSizes, (std::vector<int32_t>{10, 25, 40})); }},
      {"--kmer_sizes +15x out.vcf", "Ferrovar: invalid kmer size list 15x", nullptr},
      {"--min_base_qual 12 out.vcf", "",
       [](const Ferrovar& f) {
         // The two base quality limits are independent: raising this one leaves the assembly limit
         // at its default of 6.
         EXPECT_EQ(f.param.minBaseQual, 12);
         EXPECT_EQ(f.param.minBaseQualAsm, 6);
       }},
      {"--min_base_qual_asm 256 out.vcf", "Ferrovar: invalid min_base_qual_asm 256", nullptr},
      {"--active_thresh 0.01 --active_metric 2 out.vcf", "",
       [](const Ferrovar& f) {
         EXPECT_EQ(f.param.activeThresh, 0.01);
         EXPECT_EQ(f.param.activeMetric, 2);
       }},
      {"--check_softclip_len 3 out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.readClipFlags, 4u); }},
      {"--anchor_thresh 2 out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.readClipFlags, 4u); }},
      // Multi-k-mer with the trace switch can only fail at the first region.
      {"--assemble_mode 24 out.vcf", "Ferrovar: MultiKmerAssembler::runLocalAssemblyByTrace not valid now!", nullptr},
      {"--assemble_mode 16 out.vcf", "", [](const Ferrovar& f) { EXPECT_EQ(f.param.assembleMode, 16); }},
      {"--local_prune 1 out.vcf", "", [](const Ferrovar& f) { EXPECT_TRUE(f.param.assemblerParams.localPrune); }},
      {"--bam_output " + dir->file("hap.bam") + " out.vcf", "",
       [](const Ferrovar& f) { EXPECT_TRUE(f.hapBamWriter); }},
      {"--annotation LAD,SAD,LPL,SPL out.vcf", "",
       [](const Ferrovar& f) {
         for (const char* k : {"LAD", "SAD", "LPL", "SPL"}) EXPECT_EQ(f.formatKeys.count(k), 1u) << k;
       }},
      {"", "Ferrovar: missing output file", nullptr},
      {"a.vcf b.vcf", "Ferrovar: extra argument after output", nullptr},
      {"--nope out.vcf", "Ferrovar: unknown option", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string err;
    // gtest allows one stderr capture at a time, so it is closed right after build, before a
    // continue or a failed ASSERT can leave the loop body.
    testing::internal::CaptureStderr();
    std::unique_ptr<Ferrovar> f = build(c.args, &err);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (!c.error.empty()) {
      EXPECT_FALSE(f);
      // Compares a prefix, so a row may give just the fixed start of a message, as the directory
      // row does by stopping before the reason.
      EXPECT_EQ(err.substr(0, c.error.size()), c.error);
      continue;
    }
    // Fatal because the check dereferences f; it also ends the test, so later rows do not run.
    ASSERT_TRUE(f) << err;
    c.check(*f);
    if (c.args.find(pcrFile) != std::string::npos) {
      EXPECT_NE(printed.find("Invalid data format at line 2 of PCR indel model file"), std::string::npos) << printed; }
  }
}

TEST_F(FerrovarTest, HelpListsTheListedOptions) {
  // In this mode an empty command line succeeds, whereas the option table expects "missing output
  // file" for it.
  ctx.mode = Help;
  std::string err;
  testing::internal::CaptureStderr();
  std::unique_ptr<Ferrovar> f = build("", &err);
  const std::string usage = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f) << err;
  // modes is a bit set indexed by the mode's number.
  EXPECT_TRUE(f->modes & (1 << Help));
  // rfind with position 0 can match only at the start, so a result of 0 means the usage text
  // begins with this header.
  EXPECT_EQ(usage.rfind("Usage for Ferrovar:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo Ferrovar [algo_options] output.vcf[.gz]\n\nOptions for Ferrovar:\n",
                        0),
            0u)
      << usage;
  for (const char* shown : {"--var_type", "--filter_chimeric_reads", "--trim_adaptor", "--phasing", "--dbsnp"})
    EXPECT_NE(usage.find(shown), std::string::npos) << shown;
  // Being absent from the help does not make an option invalid: --trim_long_str and --bam_output
  // are both accepted in the option table.
  for (const char* hidden : {"--apply", "--trim_long_str", "--corr_kmer_size", "--bam_output"})
    EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(usage.find("(applicable only to diploid samples)"), std::string::npos);
}

TEST_F(FerrovarTest, NoLongReadGroupLeavesTheTableEmpty) {
  use("plain");
  std::string err;
  std::unique_ptr<Ferrovar> f = build("out.vcf", &err);
  ASSERT_TRUE(f) << err;
  // The table is empty rather than {0}, unlike the mixed input, where "short" has its own 0 entry.
  EXPECT_TRUE(f->param.lrReadGroups.empty());
}

TEST_F(FerrovarTest, BundlesSetTuningOptionsOnly) {
  if (!ready) PELMORIX_TOOL_MISSING() << "openssl tool not installed";
  std::string err;
  const std::string good = bundle("good.bundle", "--min_base_qual 12 --pcr_indel_model hostile");
  std::unique_ptr<Ferrovar> f = build("--model " + good + " out.vcf", &err);
  ASSERT_TRUE(f) << err;
  EXPECT_EQ(f->param.minBaseQual, 12);
  EXPECT_EQ(f->param.pcrIndelModel, 1);
  f = build("--model " + good + " --min_base_qual 14 out.vcf", &err);
  ASSERT_TRUE(f) << err;
  EXPECT_EQ(f->param.minBaseQual, 14);  // a later command-line value wins
  // Outputs, inputs and PCR model files are not a bundle's to set.
  const std::string pcrFile = dir->file("some.file");
  // The table is well formed, so the refusals below come from naming a file in a bundle and not
  // from the file's content. A named model such as hostile is accepted from the same option.
  testutil::write_file(pcrFile, "A 1 40 40\n");
  for (const std::string& stored : std::vector<std::string>{"--bam_output x.bam", "--apply s.vcf", "--dbsnp d.vcf",
                                    "--pcr_indel_model " + pcrFile, "--pcr_indel_model=" + pcrFile}) {
    SCOPED_TRACE(stored);
    const std::string path = bundle("bad.bundle", stored);
    // Cleared on each pass so that the previous row's message cannot satisfy the comparison.
    err.clear();
    EXPECT_FALSE(build("--model " + path + " out.vcf", &err));
    EXPECT_EQ(err, "Ferrovar: Incompatible model file " + path);
  }
  // In-process scoring needs an output file the relay can follow.
  err.clear();
  EXPECT_FALSE(build("--model " + good + " --apply s.vcf -", &err));
  EXPECT_EQ(err, "Ferrovar: --apply needs an output file");
  err.clear();
  EXPECT_FALSE(build("--model " + good + " --apply s.vcf /dev/null", &err));
  EXPECT_EQ(err, "Ferrovar: --apply needs an output file");
  f = build("--model " + good + " --apply " + dir->file("s.vcf") + " " + dir->file("o.vcf"), &err);
  ASSERT_TRUE(f) << err;
  ASSERT_TRUE(f->modelApply);
  // The name is "&" plus the descriptor number, with ".gz" added when the caller's output name
  // ends that way, as the second build shows.
  EXPECT_EQ(f->modelApply->inputName(7), "&7");
  f = build("--model " + good + " --apply " + dir->file("s.vcf") + " " + dir->file("o.vcf.gz"), &err);
  ASSERT_TRUE(f) << err;
  EXPECT_EQ(f->modelApply->inputName(9), "&9.gz");
  unsetenv(kModelCertEnv);
  unsetenv(kModelKeyEnv);
}

TEST(FerrovarHelpers, ListsBoundsAndActivityValues) {
  struct Spans {
    const char* text;
    bool ok;
    std::vector<int32_t> want;
  };
  // Non-zero spans are raised to at least twice their 1-based position, so 1,1,1 becomes 2, 4, 6
  // with the minimum 2 in front. In "3,-1" the trailing negative is dropped, and a list of zeros
  // gives an empty result.
  for (const Spans& s : std::vector<Spans>{{"12,0,9", true, {9, 12, 0, 9}},
                                           {"0,0", true, {}},
                                           {"1,1,1", true, {2, 2, 4, 6}},
                                           {"0x10", true, {16, 16}},
                                           {"3,-1", true, {3, 3}},
                                           {"5x", false, {}},
                                           {"4,,5", false, {}}}) {
    // Starts with a stray 99 so that a parse which appended to old contents instead of replacing
    // them would show.
    std::vector<int32_t> got = {99};
    EXPECT_EQ(Ferrovar::parseRepeatSpans(s.text, got), s.ok) << s.text;
    if (s.ok) { EXPECT_EQ(got, s.want) << s.text; }
  }
  std::vector<int32_t> k = {10, 25};
  EXPECT_TRUE(Ferrovar::parseKmerSizes("15,31", k));
  EXPECT_EQ(k, (std::vector<int32_t>{15, 31}));
  EXPECT_FALSE(Ferrovar::parseKmerSizes("15x", k));
  // The haplotype BAM margins: trim_large_indel 5 widens them by 3.
  EXPECT_EQ(Ferrovar::hapBamMergeBound(1000, 100, 0), 900);
  // 1000 - 100 - 3 = 897. Results below zero are clamped, so 50 - 100 gives 0, while a negative
  // margin moves the bound up: 50 + 10 = 60.
  EXPECT_EQ(Ferrovar::hapBamMergeBound(1000, 100, 5), 897);
  EXPECT_EQ(Ferrovar::hapBamMergeBound(50, 100, 0), 0);
  EXPECT_EQ(Ferrovar::hapBamMergeBound(50, -10, 0), 60);
  EXPECT_EQ(Ferrovar::hapBamFlushPosition(1000, 100, 5), 897);
  // 102 - 100 - 3 = -1 is clamped to 0; 103 gives a true 0 and 104 is the first position to give
  // 1.
  EXPECT_EQ(Ferrovar::hapBamFlushPosition(102, 100, 5), 0);
  EXPECT_EQ(Ferrovar::hapBamFlushPosition(103, 100, 5), 0);
  EXPECT_EQ(Ferrovar::hapBamFlushPosition(104, 100, 5), 1);
  // Activity values by metric; given sites by metric.
  EXPECT_DOUBLE_EQ(Ferrovar::activityValue(1, 35, -9, 20), 35);
  // Metric 0 turns the phred value 35 into a probability, 1 - 10^(-35/10).
  EXPECT_DOUBLE_EQ(Ferrovar::activityValue(0, 35, -9, 20), 1 - std::pow(10.0, -3.5));
  EXPECT_DOUBLE_EQ(Ferrovar::activityValue(2, 35, -6, 20 | LocusLikelihoods::kEvidence), 3);
  // An unknown metric behaves like metric 1 here, whereas for given sites the unknown metric 5
  // yields the same 10 as metric 2.
  EXPECT_DOUBLE_EQ(Ferrovar::activityValue(7, 35, -6, 20), 35);
  EXPECT_EQ(Ferrovar::givenActivityValue(0), 1.0);
  EXPECT_EQ(Ferrovar::givenActivityValue(1), 1000.0);
  EXPECT_EQ(Ferrovar::givenActivityValue(2), 10.0);
  EXPECT_EQ(Ferrovar::givenActivityValue(5), 10.0);
}

// ---------------------------------------------------------------- annotators

struct HybridSite {
  // The bases, qualities and CIGAR are shared by every read that add() makes; the reads hold
  // pointers into them, so they must not be resized.
  std::string bases = std::string(50, 'A');
  std::vector<uint8_t> quals = std::vector<uint8_t>(50, 30);
  // BAM packs the length above a four-bit operation code, and code 0 is M, so this is 50M.
  std::vector<uint32_t> cigar = {50u << 4};
  ReadGroup group;
  // Held by pointer so that a Read keeps its address when the vector grows; clips refers to the
  // reads by raw pointer.
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  // One row per read, in the order of clips, with a column for REF and then one for each entry of
  // alts. Row lengths are not checked, so a short row would shift those after it.
  std::vector<double> ll;
  std::vector<Allele> alts;
  Allele ref{"A", 1};
  std::vector<GenotypeLikelihoods> gls;
  std::vector<std::string> samples{"s"};
  std::vector<int> columnToSample{0};
  AnnotationContext ctx;
  VariantContext record;

  // ctx receives the addresses of members of this object, so a site must not be copied or moved
  // once built.
  explicit HybridSite(std::vector<Allele> a, int ploidy = 2) : alts(std::move(a)) {
    group.sampleIndex = 0;
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    gls.push_back(g);
    ctx.pos = 10;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.sampleGLs = &gls;
    ctx.samples = &samples;
    ctx.columnToSample = &columnToSample;
    ctx.variantKinds = 1;
    ctx.genotypes = {std::vector<int>(alts.size() + 1, 0)};
  }
  // One read of the class marks with its row of allele likelihoods.
  void add(uint16_t marks, std::vector<double> row) {
    auto r = std::make_unique<Read>();
    r->bases = reinterpret_cast<const uint8_t*>(bases.data());
    r->quals = quals.data();
    r->len = 50;
    r->pos = 0;
    r->end = 50;
    r->cigar = cigar.data();
    r->ncigar = 1;
    r->rg = &group;
    ReadClip c;
    c.read = r.get();
    c.eoff = 50;
    c.eloc = 50;
    // In the blocks below, 0 counts as a short read, 1 as a long read and 2 as chimeric.
    c.marks = marks;
    clips.push_back(c);
    reads.push_back(std::move(r));
    ll.insert(ll.end(), row.begin(), row.end());
  }
  std::vector<std::string> run(const char* key) {
    ctx.readClips = &clips;
    // Taken here and not in the constructor because add() can reallocate ll and leave an earlier
    // pointer dangling.
    ctx.readAlleleLL = ll.data();
    const AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, ferrovar);
    EXPECT_TRUE(b);
    // EXPECT_TRUE does not stop the function, so this keeps a missing builder from being
    // dereferenced.
    if (!b) return {};
    std::unique_ptr<Annotator> a(const_cast<AnnotatorBuilder*>(b)->create(0));
    a->formatKeys.insert(key);
    // A fresh record for every run, so that values from an earlier key or run cannot pass for new
    // ones.
    record = VariantContext();
    a->annotate(record, ctx);
    return record.formatValues("s", key);
  }
  // Must be set before run(), since the lookup finds these keys for a Ferrovar instance and not
  // for null. It does not own the caller, which has to stay alive meanwhile.
  static inline const Algo* ferrovar = nullptr;
};

TEST_F(FerrovarTest, HybridAnnotatorsServeFerrovarOnly) {
  std::string err;
  std::unique_ptr<Ferrovar> f = build("out.vcf", &err);
  ASSERT_TRUE(f) << err;
  HybridSite::ferrovar = f.get();
  for (const char* k : {"LAD", "SAD", "LPL", "SPL"}) {
    EXPECT_TRUE(AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), k, f.get())) << k;
    EXPECT_FALSE(AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), k, nullptr)) << k;
  }
  // Another variant caller cannot take the keys.
  struct Other : VariantCallAlgo {
    explicit Other(const AlgoContext& c) : VariantCallAlgo(c, "Other") {}
    Algo::Engine* newEngine(const AlgoContext&) override { return nullptr; }
  } other(ctx);
  for (const char* k : {"LAD", "SAD", "LPL", "SPL"})
    EXPECT_FALSE(AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), k, &other)) << k;
  // Keeps whatever the refusal prints out of the test log; the text itself is not checked.
  testing::internal::CaptureStderr();
  EXPECT_THROW(other.setAnnotations({"LAD"}), InvalidArgument);
  testing::internal::GetCapturedStderr();

  using V = std::vector<std::string>;
  {  // Only long reads: SAD all zero and no SPL.
    HybridSite s({Allele("C", 1)});
    for (int i = 0; i < 3; ++i) s.add(1, {-5, -0.1});
    s.add(1, {-0.1, -5});
    s.add(2, {-0.1, -5});  // chimeric: neither class
    // One long read favours REF and three favour the ALT. Counting the chimeric read would have
    // given 2 for REF.
    EXPECT_EQ(s.run("LAD"), (V{"1", "3"}));
    EXPECT_EQ(s.run("SAD"), (V{"0", "0"}));
    EXPECT_EQ(s.run("SPL"), V{});
    EXPECT_FALSE(s.run("LPL").empty());
  }
  {  // The 0.2 margin: exactly 0.2 is not counted, 0.21 is; NaN rows skipped.
    HybridSite s({Allele("C", 1)});
    s.add(0, {-1.0, -1.2});
    s.add(0, {-1.0, -1.21});
    s.add(0, {-1.21, -1.0});
    s.add(0, {std::nan(""), -1.0});
    s.add(0, {-std::nan(""), -1.0});
    // The second read counts for REF and the third for the ALT; the first is too close to call,
    // and NaN of either sign drops its row.
    EXPECT_EQ(s.run("SAD"), (V{"1", "1"}));
  }
  {  // A dropped middle ALT: three depths, six diploid PL values.
    HybridSite s({Allele("C", 1), Allele(), Allele("G", 1)});
    // The dropped ALT keeps its column, the -9 here, but gets no output value. The three reads
    // favour G, REF and C in turn, and three remaining alleles give 3 * 4 / 2 = 6 genotypes.
    s.add(0, {-3, -1, -9, -0.1});
    s.add(0, {-0.1, -3, -9, -3});
    s.add(0, {-3, -0.1, -9, -3});
    EXPECT_EQ(s.run("SAD"), (V{"1", "1", "1"}));
    EXPECT_EQ(s.run("SPL").size(), 6u);
  }
  {  // Ploidy 3 with 4 alleles: 20 values; 12 alleles: none; diploid 15 alleles: 120.
    // Four alleles at ploidy 3 give C(6,3) = 20 genotypes, twelve give C(14,3) = 364, and fifteen
    // at ploidy 2 give 15 * 16 / 2 = 120. So 120 values are still written and 364 are not.
    std::vector<Allele> four(3, Allele("C", 1)), twelve(11, Allele("C", 1)), fifteen(14, Allele("C", 1));
    HybridSite a(four, 3), b(twelve, 3), c(fifteen, 2);
    std::vector<double> r4 = {-0.1, -3, -3, -3}, r12(12, -3.0), r15(15, -3.0);
    r12[0] = r15[0] = -0.1;
    a.add(0, r4);
    b.add(0, r12);
    c.add(0, r15);
    EXPECT_EQ(a.run("SPL").size(), 20u);
    EXPECT_EQ(b.run("SPL").size(), 0u);
    EXPECT_EQ(c.run("SPL").size(), 120u);
  }
  {  // Values: diploid one ALT, two reads for REF and one for ALT.
    HybridSite s({Allele("C", 1)});
    s.add(0, {-0.1, -3});
    s.add(0, {-0.1, -3});
    s.add(0, {-3, -0.1});
    // L(0/0) = 2*-0.1 + -3, L(0/1) = 3*(log10(10^-0.1 + 10^-3) - log10 2), L(1/1) = 2*-3 + -0.1.
    auto l01 = 3 * (std::log10(std::pow(10.0, -0.1) + std::pow(10.0, -3)) - std::log10(2.0));
    // The heterozygous value comes to about -1.201 and is the largest, so the differences from it
    // are about -1.999, 0 and -4.899.
    const double L[3] = {-3.2, l01, -6.1};
    const double M = std::max({L[0], L[1], L[2]});
    V want;
    int sc[3], lo = 1 << 30;
    for (int g = 0; g < 3; ++g) {
      // Differences are rounded to tenths before scaling by -10, which gives 20, 0 and 49.
      sc[g] = int(std::round(-10 * (std::round((L[g] - M) * -10) * -0.1)));
      lo = std::min(lo, sc[g]);
    }
    // Subtracting the lowest score puts the best genotype at 0.
    for (int g = 0; g < 3; ++g) want.push_back(std::to_string(sc[g] - lo));
    EXPECT_EQ(s.run("SPL"), want);
    // No called genotype: no depths, but likelihoods; no ALT kind: nothing.
    s.ctx.genotypes = {{}};
    // Depths need a called genotype, but likelihoods come from the reads alone, so SPL stays the
    // same.
    EXPECT_EQ(s.run("SAD"), V{});
    EXPECT_EQ(s.run("SPL"), want);
    s.ctx.variantKinds = 0;
    EXPECT_EQ(s.run("SPL"), V{});
  }
}

}  // namespace
