// Numeric options of driver, of its algorithms and of braxil: a value that
// is not a number (letters, an empty text, trailing text, nan), that
// overflows, or that lies outside the option's range is refused at
// construction with status 1 and a line naming the option and the value,
// and no output is left; the bounds themselves are still taken.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;

namespace {

// Values every option of a kind refuses: no number, a negative count, a
// value past the range, an integer past 32 bits. The other spellings
// (empty, blank, trailing text, nan, infinity) have rows of their own.
const std::vector<std::string> kCount = {"abc", "-1", "1e99", "99999999999"};
// Bounds of a quality are 0 and 255, so 256 is the first value past the top. BoundsAreTaken runs
// 255 and 0 through to success.
const std::vector<std::string> kQual = {"abc", "-1", "256", "99999999999"};
// A switch takes 0 or 1; 2 is the nearest value above.
const std::vector<std::string> kSwitch = {"abc", "-1", "2"};
// No negative entry here, because a signed option may legally take one: interval_padding is run
// with -5 in BoundsAreTaken.
const std::vector<std::string> kInt = {"abc", "1e99", "99999999999"};
// A fraction lies in 0 to 1 with both ends accepted, so 1.5 tests the range while 1e99 tests a far
// larger magnitude.
const std::vector<std::string> kFraction = {"abc", "-1", "1.5", "1e99"};
const std::vector<std::string> kPhred = {"abc", "-1", "1e99"};
// A LOD threshold may be below zero (BoundsAreTaken passes min_tumor_lod -3), so -1 is not in this
// list and the range is probed with a huge value of either sign.
const std::vector<std::string> kLod = {"abc", "1e99", "-1e99"};
// 1e999 is past the largest double, about 1.8e308, so it overflows during conversion. 1e99 still
// fits in a double and is therefore not listed as a refused value for this kind.
const std::vector<std::string> kReal = {"abc", "-1", "1e999"};
// For options where a negative number is not claimed to be an error: only text, nan and overflow
// are listed.
const std::vector<std::string> kAnyReal = {"abc", "nan", "1e999"};
// 10001 is one past the accepted maximum; BoundsAreTaken runs prune_factor with 10000 and with 0.
// 9999999999 does not fit in 32 bits, so a reader that narrowed it before the range check could
// miss it.
const std::vector<std::string> kPrune = {"abc", "-1", "10001", "9999999999"};
// Spellings that the C conversion functions partly accept: strtol skips the blank in " 7", stops
// at the x in "7x" and reads just the 0 of "0x". Refusing them takes a check that the whole text
// was consumed and that it starts with the number.
const std::vector<std::string> kIntSpellings = {"", " 7", "7x", "0x", "1e99", "99999999999"};
// strtod converts nan, inf and -inf without reporting an error, and a nan compares false with both
// ends of a range, so these need a test of their own in the reader. 1e999 comes back from it as
// infinity.
const std::vector<std::string> kRealSpellings = {"", " 0.5", "0.5x", "nan", "inf", "-inf", "1e999"};

// One row stands for every pairing of its options with its values, each pairing being a separate
// run. Three options with the three values of kInt give nine runs. The two flags come last so that
// most rows can leave them out and keep the defaults.
struct Row {
  std::string before;  // driver options before --algo
  // The last word must be the output, because the test inserts the option under test just before
  // it. At least one word is required.
  std::string algo;    // the algorithm, its fixed options and its output
  std::vector<std::string> options;
  std::vector<std::string> values;
  // When false, only the exit status, the option name and the absence of output are checked.
  bool valueNamed = true;  // the message quotes the value
  // Decides on which side of --algo the option is placed, and so which parser has to refuse it.
  bool global = false;     // a driver option (before --algo)
};

// Splits on runs of white space and knows no quoting, so a row's fixed text cannot hold an
// argument that is empty or contains a blank. Values such as "" and " 7" are therefore kept out of
// this function and added to the argument list as they are.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The message lines: standard error without the echoed command line.
std::string messages(const std::string& err) {
  // The echoed command line contains both the option and the value, so searching the raw text
  // would succeed even if no message had been printed. Dropping it makes the later searches
  // meaningful.
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 8, "cmdline:") != 0) out += line + "\n";
  // Every kept line ends in a newline, also a last one that had none in the input.
  return out;
}

// GoogleTest builds a new fixture object for each test, so each has its own folder and its own
// copy of the inputs, and nothing left by one test can be seen by another.
class NumericOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
    // A fixed seed, with a generator whose sequence the standard defines, gives the same reference
    // on every run.
    std::mt19937 rng(163);
    std::string ref(3000, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::string fa = ">chr1\n";
    // Lines of 60 bases, 50 of them for 3000 bases. The FASTA index relies on sequence lines of
    // equal length.
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    // Pairs of two samples over [1000, 1400), a SNV at 1100 in half of them.
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s2\n";
    // Read starts step by 2 from 1000 to 1078 (0-based), and each mate starts 200 further on, so
    // the last mate ends before 1378.
    for (int k = 0; k < 40; ++k) {
      const int from = 1000 + 2 * k;
      std::string s = ref.substr(size_t(from), 100);
      // Only odd k carries the changed base. The index runs from 98 at k = 1 down to 22 at k = 39,
      // inside the 100 bases. At k = 0 it would be 100, one past the end, but even k is never
      // altered. The replacement differs from the reference whatever the base is: A becomes C,
      // anything else becomes A.
      if (k % 2) s[size_t(1100 - from)] = s[size_t(1100 - from)] == 'A' ? 'C' : 'A';
      const std::string rg = k % 4 < 2 ? "rg1" : "rg2", q(100, 'I'), name = "r" + std::to_string(k);
      // SAM positions are 1-based, hence from + 1 and from + 201. Flag 99 is the forward first
      // read of a proper pair and 147 its reverse second read. The template spans from to from +
      // 300, which gives the lengths 300 and -300.
      sam += name + "\t99\tchr1\t" + std::to_string(from + 1) + "\t60\t100M\t=\t" + std::to_string(from + 201) +
             "\t300\t" + s + "\t" + q + "\tRG:Z:" + rg + "\n";
      // SAM stores a reverse-strand read in reference orientation, so the mate's bases are copied
      // from the reference without complementing them.
      sam += name + "\t147\tchr1\t" + std::to_string(from + 201) + "\t60\t100M\t=\t" + std::to_string(from + 1) +
             "\t-300\t" + ref.substr(size_t(from + 200), 100) + "\t" + q + "\tRG:Z:" + rg + "\n";
    }
    testutil::write_file(dir.file("in.sam"), sam);
    // Pairs are written mate after mate and so are not in coordinate order; the BAM has to be
    // sorted before it can be indexed. The && chain stops at the first failing step, and a failed
    // assertion here keeps the test body from running.
    ASSERT_EQ(testutil::run("cd '" + dir.path() +
                            "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && "
                            "samtools index in.bam"),
              0);
  }

  Outcome driver(const std::vector<std::string>& args) { return drivertest::runMain(dir.path(), args); }

  // Names in the folder that start with "out".
  std::vector<std::string> outputs() const {
    // Matching on the prefix also finds companion files, such as an index beside out.bam or the
    // several files of an algorithm given the bare name "out". The inputs and err.txt do not start
    // with it. A folder that cannot be opened gives an empty list.
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.path().c_str())) {
      // The name is copied into a string at once, since the entry returned by readdir may be
      // overwritten by the next call.
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).compare(0, 3, "out") == 0) found.push_back(e->d_name);
      closedir(d);
    }
    return found;
  }

  testutil::TempDir dir;
};

// Walks a table of rows and starts the driver once for each option and value. Expectations do not
// stop the loop, so one run reports every mismatch, each with its full argument list.
TEST_F(NumericOptions, BadValuesAreRefusedNamingOptionAndValue) {
  // One thread: the runs end at construction, before any work.
  const std::string in = "-t 1 -r ref.fa -i in.bam";
  // Sample names match the SM fields of the two read groups in the fixture's BAM, so the value
  // under test is the only thing wrong with these arguments.
  const std::string tn = "--tumor_sample s1 --normal_sample s2";
  // Several rows name inputs that the fixture does not create, such as in.g.vcf, p.vcf or m.model.
  // That works because the option has to be refused at construction; if the absent file were
  // reported instead, the status could still be 1, but the search for the option name would fail.
  // A new row must keep its output name starting with "out", or leftovers would go unnoticed.
  const Row rows[] = {
      // driver's own options
      {in, "ReadWriter out.bam", {"thread_count"}, {"abc", "0", "-1", "7x", "4097", "99999999999"}, true, true},
      {in, "ReadWriter out.bam", {"interval_padding", "traverse_group_ref_len", "traverse_group_ref_gap"}, kInt, true,
       true},
      {in, "ReadWriter out.bam", {"scheduler_capacity", "progress"}, kCount, true, true},
      {in, "ReadWriter out.bam", {"traverse_param"},
       {"abc", "100", "0/10", "100/0", "100/10x", "-1/5", "99999999999/5", "100/"}, true, true},
      {in, "ReadWriter out.bam", {"scheduler_memory_capacity"}, {"", "abc", "-1", "5x", "99999999999G"}, true, true},
      // spellings that are no number, on a few options of each reader
      {in, "WgsMetricsAlgo out.txt", {"min_map_qual"}, kIntSpellings},
      {in, "Videdirozu out.vcf", {"min_base_qual", "phasing", "prune_factor"}, kIntSpellings},
      {in, "Videdirozu out.vcf", {"call_conf", "snp_heterozygosity"}, kRealSpellings},
      {in, "RUdoz --tumor_sample s1 --normal_sample s2 out.vcf", {"min_tumor_lod", "contamination_frac"},
       kRealSpellings},
      {in, "RUdoz --tumor_sample s1 --normal_sample s2 out.vcf", {"min_base_qual"}, kIntSpellings},
      {in, "DIdororediru2 --tumor_sample s1 --normal_sample s2 out.vcf", {"min_tumor_lod"}, kRealSpellings},
      {in, "DIdororediru2 --tumor_sample s1 --normal_sample s2 out.vcf", {"prune_factor"}, kIntSpellings},
      {in, "Genotyper out.vcf", {"call_conf"}, kRealSpellings},
      {in, "CoverageMetrics out", {"min_map_qual"}, kIntSpellings},
      {in, "InsertSizeMetricAlgo out.txt", {"deviation"}, kRealSpellings},
      {in, "InsertSizeMetricAlgo out.txt", {"hist_width"}, kIntSpellings},
      {in, "ReadWriter out.bam", {"interval_padding"}, kIntSpellings, true, true},
      // writers
      {in, "ReadWriter out.bam", {"bam_compression"}, {"abc", "-2", "10", "7x", "1e99"}},
      {in, "Dedup out.bam", {"bam_compression"}, {"abc", "10"}},
      {in, "Dedup out.bam", {"optical_dup_pix_dist", "readahead", "readbehind", "pair_start_tol"}, kCount},
      {in, "RNASplitReadsAtJunction out.bam", {"bam_compression"}, {"abc", "-2", "10"}},
      {in, "RNASplitReadsAtJunction out.bam", {"overhang_max_bases", "overhang_max_mismatches"}, kCount},
      {in, "RNASplitReadsAtJunction out.bam", {"readahead", "readbehind"}, kInt},
      {in, "Realigner out.bam", {"chunk_size"}, kCount},
      {in, "LocusCollector --fun score_info out.txt", {"readahead", "pair_start_dist_thr"}, kCount},
      {in, "LocusCollector --fun score_info out.txt", {"step_size"}, {"abc", "-2", "7x"}},
      {in, "LocusCollector --fun score_info out.txt", {"coord_tol"}, kCount},
      // metrics
      {in, "WgsMetricsAlgo out.txt", {"min_map_qual", "min_base_qual"}, kQual},
      {in, "WgsMetricsAlgo out.txt", {"sample_size"}, kCount},
      {in, "WgsMetricsAlgo out.txt", {"coverage_cap"}, {"abc", "0", "-1", "1e99", "99999999999"},
       false},
      {in, "WgsMetricsAlgo out.txt", {"coverage_cap"}, {"1000001", "100000000"}},
      {in, "CoverageMetrics out", {"min_map_qual", "min_base_qual"},
       {"abc", "-2", "256", "99999999999"}},
      {in, "CoverageMetrics out", {"max_map_qual", "max_base_qual", "cov_thresh"}, kCount},
      {in, "CoverageMetrics out", {"count_type"}, {"abc", "-1", "3"}},
      {in, "CoverageMetrics out", {"histogram_low", "histogram_high", "histogram_bin_count"}, kInt},
      {in, "SequenceArtifactMetricsAlgo out", {"min_base_qual", "min_map_qual"}, kQual},
      {in, "SequenceArtifactMetricsAlgo out", {"min_insert_size", "max_insert_size"}, kCount},
      {in, "SequenceArtifactMetricsAlgo out", {"context_size"}, kInt},
      {in, "HsMetricAlgo out.txt", {"min_map_qual", "min_base_qual"}, kQual},
      {in, "HsMetricAlgo out.txt", {"coverage_cap"}, {"abc", "-1", "32768", "99999999999"},
       false},
      {in, "InsertSizeMetricAlgo out.txt", {"deviation"}, kReal},
      {in, "InsertSizeMetricAlgo out.txt", {"min_read_ratio"}, kFraction},
      {in, "InsertSizeMetricAlgo out.txt", {"hist_width"}, kCount},
      // germline callers
      {in, "Genotyper out.vcf", {"call_conf"}, kPhred},
      {in, "Genotyper out.vcf", {"emit_conf"}, kLod},
      {in, "Genotyper out.vcf", {"min_base_qual"}, kQual},
      {in, "Genotyper out.vcf", {"cap_base_qual"}, kSwitch},
      {in, "Genotyper out.vcf", {"ploidy"}, {"abc", "0", "-1", "99999999999"}},
      {in, "Videdirozu out.vcf", {"call_conf"}, kPhred},
      {in, "Videdirozu out.vcf", {"emit_conf"}, kLod},
      {in, "Videdirozu out.vcf", {"indel_heterozygosity", "snp_heterozygosity", "kmer_missing_rate",
                                  "fg_min_indel_ratio", "fg_min_snp_ratio"}, kFraction},
      {in, "Videdirozu out.vcf", {"min_base_qual", "min_map_qual", "fg_min_base_qual"}, kQual},
      {in, "Videdirozu out.vcf", {"phasing", "coalign_hap"}, kSwitch},
      {in, "Videdirozu out.vcf", {"prune_factor"}, kPrune},
      {in, "Videdirozu out.vcf", {"max_alt_alleles", "phmm_chunk_size", "refconf_margin", "assemble_mode",
                                  "resample_depth", "resample_read_len", "fg_min_depth", "fg_min_indel_support",
                                  "fg_min_snp_support", "fg_min_scaffold_support", "fg_max_haplotype",
                                  "region_extension", "expect_dcov_MK"}, kCount},
      {in, "Videdirozu out.vcf", {"fg_extend_softclip", "fg_extend_softclip_thresh", "assemble_qlen"}, kInt},
      {in, "Videdirozu out.vcf", {"max_region_size"}, {"abc", "0", "99999999999"}},
      {in, "Ferrovar out.vcf", {"call_conf"}, kPhred},
      {in, "Ferrovar out.vcf", {"emit_conf"}, kLod},
      {in, "Ferrovar out.vcf", {"coalign_hap"}, kSwitch},
      {in, "Ferrovar out.vcf", {"phasing"}, {"abc", "-1", "3"}},
      {in, "Ferrovar out.vcf", {"prune_factor", "corr_prune_factor"}, kPrune},
      {in, "Ferrovar out.vcf", {"snp_heterozygosity", "fg_min_snp_ratio"}, kFraction},
      {in, "Ferrovar out.vcf", {"min_map_qual", "mk_avg_bq"}, kQual},
      {in, "Ferrovar out.vcf", {"phmm_chunk_size", "prune_min_depth", "resample_depth"}, kCount},
      {in, "Ferrovar out.vcf", {"anchor_length", "active_metric"}, kInt},
      {in, "FerrovarHP out.vcf", {"call_conf"}, kPhred},
      {in, "FerrovarHP out.vcf", {"emit_conf"}, kLod},
      {in, "FerrovarHP out.vcf", {"snp_heterozygosity"}, kFraction},
      {in, "FerrovarHP out.vcf", {"min_map_qual"}, kQual},
      {"-t 1 -r ref.fa", "GVCFtyper out.vcf in.g.vcf", {"call_conf"}, kPhred},
      {"-t 1 -r ref.fa", "GVCFtyper out.vcf in.g.vcf", {"emit_conf"}, kLod},
      {"-t 1 -r ref.fa", "GVCFtyper out.vcf in.g.vcf", {"snp_heterozygosity", "indel_heterozygosity"}, kFraction},
      {"-t 1 -r ref.fa", "GVCFtyper out.vcf in.g.vcf", {"max_alt_alleles", "io_threads"}, kCount},
      {"-t 1 -r ref.fa", "GVCFtyper out.vcf in.g.vcf", {"io_threads"}, {"4097"}},
      {in, "VariantPhaser --vcf in.vcf out.vcf", {"call_conf"}, kPhred},
      {in, "VariantPhaser --vcf in.vcf out.vcf", {"min_phase_depth", "max_depth", "prune_factor"}, kCount},
      {in, "VariantPhaser --vcf in.vcf out.vcf", {"trust_input_gt"}, kSwitch},
      {in, "VariantPhaser --vcf in.vcf out.vcf", {"prune_ratio"}, kReal},
      // somatic callers
      {in, "RUdoz " + tn + " out.vcf",
       {"min_init_tumor_lod", "min_tumor_lod", "min_normal_lod", "min_strand_bias_lod", "min_dbsnp_normal_lod"}, kLod},
      {in, "RUdoz " + tn + " out.vcf",
       {"contamination_frac", "min_cell_mutation_frac", "min_strand_bias_power", "min_normal_allele_frac",
        "min_tumor_allele_frac", "max_read_clip_frac", "max_mapq0_frac", "power_allele_frac", "max_normal_alt_frac"},
       kFraction},
      {in, "RUdoz " + tn + " out.vcf", {"min_base_qual"}, kQual},
      {in, "RUdoz " + tn + " out.vcf", {"max_indel", "max_normal_alt_cnt", "max_normal_alt_qsum"}, kCount},
      {in, "RUdoz " + tn + " out.vcf", {"min_pir_median", "min_pir_mad"}, kReal},
      {in, "RUdoz " + tn + " out.vcf", {"max_alt_mapq"}, {"abc", "-1", "256", "7x"}, false},
      {in, "DIdororediru2 " + tn + " out.vcf", {"prune_factor"}, kPrune},
      {in, "DIdororediru2 " + tn + " out.vcf", {"min_base_qual", "min_map_qual"}, kQual},
      {in, "DIdororediru2 " + tn + " out.vcf", {"min_tumor_lod", "min_normal_lod", "min_init_tumor_lod"}, kLod},
      {in, "DIdororediru2 " + tn + " out.vcf",
       {"default_af", "max_germline_af", "tumor_contamination_frac", "normal_contamination_frac", "prune_init_err"},
       kFraction},
      {in, "DIdororediru2 " + tn + " out.vcf",
       {"callable_depth", "min_read_len", "prune_max_vars", "resample_depth", "assemble_mode"}, kCount},
      {in, "DIdororediru2 " + tn + " out.vcf", {"max_error_per_read"}, kReal},
      {in, "VAzuvuvivoza " + tn + " out.vcf", {"prune_factor"}, kPrune},
      {in, "VAzuvuvivoza " + tn + " out.vcf", {"phasing", "clip_by_minbq"}, kSwitch},
      {in, "VAzuvuvivoza " + tn + " out.vcf",
       {"min_tumor_lod", "min_normal_lod", "min_init_normal_lod", "min_strand_bias_lod", "min_dbsnp_normal_lod"}, kLod},
      {in, "VAzuvuvivoza " + tn + " out.vcf",
       {"tumor_contamination_frac", "normal_contamination_frac", "min_strand_bias_power", "filter_t_alt_frac",
        "max_normal_alt_frac", "min_tumor_allele_frac"},
       kFraction},
      {in, "VAzuvuvivoza " + tn + " out.vcf", {"min_map_qual"}, kQual},
      {in, "VAzuvuvivoza " + tn + " out.vcf", {"max_normal_alt_cnt", "max_normal_alt_qsum"}, kCount},
      {in, "VAzuvuvivoza " + tn + " out.vcf", {"min_pir_median", "min_pir_mad"}, kReal},
      {in, "VAzuvuvivoza " + tn + " out.vcf", {"filter_strand_bias"}, kInt},
      {in, "Tolvane2 " + tn + " out.vcf", {"local_prune"}, kInt},
      {in, "Tolvane2 " + tn + " out.vcf", {"min_map_qual"}, kQual},
      {in, "Tolvane2 " + tn + " out.vcf", {"region_extension", "expect_dcov_MK"}, kCount},
      {in, "ContaminationAssessment --pop_vcf p.vcf --genotype_vcf g.vcf out.tsv", {"min_base_qual", "min_map_qual"},
       kQual},
      {in, "ContaminationAssessment --pop_vcf p.vcf --genotype_vcf g.vcf out.tsv", {"trim_frac"}, kFraction},
      {in, "ContaminationAssessment --pop_vcf p.vcf --genotype_vcf g.vcf out.tsv", {"min_basecount", "min_depth"},
       kCount},
      {in, "ContaminationAssessment --pop_vcf p.vcf --genotype_vcf g.vcf out.tsv", {"precision"}, kAnyReal},
      {in, "OrientationBias --tumor_sample s1 out.tsv", {"max_indel_ratio"}, kFraction},
      {in, "TNcnv --tumor_sample s1 out", {"min_map_qual", "min_base_qual"}, kQual},
      {in, "TNcnv --tumor_sample s1 out", {"min_raw_reads", "num_copyratio_samples"}, kCount},
      {in, "TNsv " + tn + " out.vcf", {"min_read_support", "max_locus_gap"}, kCount},
      {in, "TNsv " + tn + " out.vcf", {"min_maq_sv"}, kQual},
      {"-t 1 -r ref.fa", "TNfilter -v in.vcf out.vcf", {"f_score_beta"}, kAnyReal},
      {in, "GeneEditEvaluator out", {"min_af", "max_fisher_pv"}, kFraction},
      {in, "GeneEditEvaluator out", {"min_treat_depth", "min_alt_cnt"}, kCount},
      // readers with messages of their own: trailing text and nan
      {in, "Crestvol out.vcf", {"target_padding", "gc_bins", "norm_gc"}, {"5x", "abc"}},
      {in, "Crestvol out.vcf", {"outlier_max_sigma", "merged_pv"}, {"0.5x", "nan"}},
      {in, "CNV out.tsv", {"target_padding"}, {"5x"}},
      {"-t 1 -r ref.fa", "VarCal --tranches_file t.txt out.recal", {"max_gaussians"}, {"5x"}},
      {"-t 1 -r ref.fa", "VarCal --tranches_file t.txt out.recal", {"max_mq"}, {"5x", "nan"}},
      {in, "ContaminationModel --vcf p.vcf out.tsv", {"min_af", "max_af"}, {"0.1x", "nan"}},
      {"-t 1 -r ref.fa", "TNfilter -v in.vcf out.vcf", {"threshold", "max_fp_rate"}, {"0.1x", "nan"}},
      // long reads, SV, models
      {in, "LongReadSV out.vcf", {"min_af"}, kFraction},
      {in, "LongReadSV out.vcf", {"min_bridge", "max_depth"}, kCount},
      // -1 is a stage (all of them); other values get the stage check's own message.
      {in, "LongReadSV out.vcf", {"stage"}, kInt},
      {in, "LongReadSV out.vcf", {"ignore_bnd"}, kSwitch},
      {in, "SVSolver -v in.vcf out.vcf", {"min_support", "max_overlap"}, kCount},
      {"-t 1 -r ref.fa", "CNVModelApply -v in.vcf -m m.model out.vcf", {"emit_conf"}, kAnyReal},
  };
  // Counts the runs for the check after the loops.
  int runs = 0;
  for (const Row& row : rows) {
    for (const std::string& opt : row.options) {
      for (const std::string& value : row.values) {
        // Built afresh for each value, because the option and the algorithm's words are added to
        // it below.
        std::vector<std::string> args = words(row.before);
        const std::vector<std::string> algo = words(row.algo);
        // With the row's thread_count and 4097 the list becomes: -t 1 -r ref.fa -i in.bam
        // --thread_count 4097 --algo ReadWriter out.bam.
        if (row.global) args.insert(args.end(), {"--" + opt, value});
        args.push_back("--algo");
        // Copies the algorithm's words except the output, which is added last. For Dedup with
        // bam_compression 10 the tail reads: --algo Dedup --bam_compression 10 out.bam.
        args.insert(args.end(), algo.begin(), algo.end() - 1);
        if (!row.global) args.insert(args.end(), {"--" + opt, value});
        args.push_back(algo.back());
        // Quotes around each argument keep empty and blank values visible in a failure report.
        std::string shown;
        for (const std::string& a : args) shown += " '" + a + "'";
        Outcome o = driver(args);
        ++runs;
        const std::string text = messages(o.err);
        // The message for this option spells the name with a space, so searching for the option
        // text itself would not find it.
        const std::string name = opt == "thread_count" ? "thread count" : opt;
        EXPECT_EQ(o.status, 1) << shown << "\n" << o.err;
        EXPECT_NE(text.find(name), std::string::npos) << shown << "\n" << o.err;
        // The value must appear exactly as given, including the leading blank of " 7". An empty
        // value is found in any text, so for it the status and the option name carry the test.
        if (row.valueNamed) {
          EXPECT_NE(text.find(value), std::string::npos) << shown << "\n" << o.err;
        }
        const std::vector<std::string> left = outputs();
        // The condition guards front(), which must not be called on an empty vector; the message
        // is built whether or not the expectation holds only when it fails, yet the expression has
        // to be valid for both cases.
        EXPECT_TRUE(left.empty()) << shown << ": " << (left.empty() ? "" : left.front());
        // Removing what was left keeps one failing run from making the runs after it fail too.
        for (const std::string& f : left) unlink(dir.file(f).c_str());
      }
    }
  }
  // Keeps the test from passing without having tested anything, as it would if the table or the
  // loops were cut down by mistake.
  EXPECT_GT(runs, 300);
}

// braxil's numbers: the thread count, the part count and the compression
// levels of its outputs.
TEST_F(NumericOptions, BraxilRefusesBadNumbers) {
  // The macro is a string literal, joined to the path by the compiler.
  const std::string braxil = PELMORIX_BINARY_DIR "/driver/braxil";
  // The arguments are pasted unquoted into a shell command, so the shell splits them into an
  // option and its value. The message is matched as a substring of standard error and holds the
  // value as typed.
  struct Case {
    std::string args, message;
  } cases[] = {
      {"-t 4x", "Invalid thread count 4x"},
      {"-t 99999999999", "Invalid thread count 99999999999"},
      {"-t 4097", "Invalid thread count 4097"},
      {"-p -1", "Invalid num_parts -1"},
      {"-p abc", "Invalid num_parts abc"},
      {"-O bam_compression=12", "Invalid output option bam_compression=12"},
      {"-O bam_compression=5x", "Invalid output option bam_compression=5x"},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that a status which is never filled in cannot be taken for the expected one.
    int status = -1;
    // The redirection truncates err.txt for each command, so the message found below belongs to
    // this case and not to an earlier one.
    testutil::run_output("cd '" + dir.path() + "' && '" + braxil + "' sort " + c.args +
                             " -i in.bam -o out.bam 2>err.txt",
                         &status);
    EXPECT_EQ(status, 1) << c.args;
    EXPECT_NE(testutil::read_file(dir.file("err.txt")).find(c.message), std::string::npos) << c.args;
    EXPECT_TRUE(outputs().empty()) << c.args;
  }
  // A run with valid numbers shows that the same command form and input do work, so the refusals
  // above come from the values. It also takes the edges: 0 parts and compression level 9, where 12
  // was refused.
  int status = -1;
  testutil::run_output("cd '" + dir.path() + "' && '" + braxil +
                           "' sort -t 2 -p 0 -O bam_compression=9 -i in.bam -o out.bam 2>err.txt",
                       &status);
  EXPECT_EQ(status, 0) << testutil::read_file(dir.file("err.txt"));
}

// The bounds of the ranges and the defaults are still taken.
TEST_F(NumericOptions, BoundsAreTaken) {
  // The trailing blank matters: the pieces are joined as text and only then split into words.
  const std::string in = "-r ref.fa -i in.bam ";
  const std::string tn = "--tumor_sample s1 --normal_sample s2 ";
  // Each line packs several bounds into one run that must finish its work. Many sit right beside a
  // refused value: compression -1 and 9 against -2 and 10, count_type 2 against 3, max_alt_mapq
  // 255 against 256, ploidy 1 against 0. 2147483647 is the largest signed 32-bit integer.
  const std::string cases[] = {
      in + "--interval_padding -5 --traverse_param 1000/100 --algo ReadWriter --bam_compression -1 out.bam",
      in + "-t 1 --progress 0 --algo ReadWriter --bam_compression 9 out.bam",
      in + "--algo WgsMetricsAlgo --min_map_qual 255 --min_base_qual 0 --coverage_cap 1 --sample_size 0 out.txt",
      in + "--algo CoverageMetrics --min_map_qual -1 --max_map_qual 2147483647 --count_type 2 out",
      in + "--algo Genotyper --call_conf 0 --emit_conf -1 --ploidy 1 --cap_base_qual 1 out.vcf",
      in + "--algo Videdirozu --phasing 0 --prune_factor 10000 --min_map_qual 0 --snp_heterozygosity 0 out.vcf",
      in + "--algo Videdirozu --phasing 1 --prune_factor 0 --call_conf 30 --emit_conf 10 out.vcf",
      in + "--algo RUdoz " + tn + "--contamination_frac 0 --max_mapq0_frac 1 --min_tumor_lod -3 out.vcf",
      in + "--algo RUdoz " + tn + "--contamination_frac 1 --max_alt_mapq 255 out.vcf",
      in + "--algo VAzuvuvivoza " + tn + "--prune_factor 2 --tumor_contamination_frac 0 out.vcf",
  };
  for (const std::string& args : cases) {
    Outcome o = driver(words(args));
    EXPECT_EQ(o.status, 0) << args << "\n" << o.err;
    // Status 0 alone would not show that the algorithm ran, so some output has to exist as well.
    EXPECT_FALSE(outputs().empty()) << args;
    // Deleting the files is part of the check: a file left from this case would satisfy the output
    // test of the next one.
    for (const std::string& f : outputs()) unlink(dir.file(f).c_str());
  }
}

}  // namespace
