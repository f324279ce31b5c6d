// The haplotype-based tumor/normal caller end to end: construction errors,
// help, the VCF header as bcftools reads it, the callable statistics file
// against samtools depth, merge mode and determinism across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "somatic_callset.h"
#include "target_layout.h"
#include "tn_fixture.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;
using tnfixture::makeFixture;
using tnfixture::makeVcf;
using tnfixture::depthCallable;
using namespace somaticset;

// A name counts as output when it begins with out.vcf or .out.vcf, tested by rfind at position 0.
// The first prefix also takes in whatever is named after the VCF, such as out.vcf.gz.stats, and
// the second takes in hidden names made from it. A case run through this check therefore has to
// write to out.vcf.gz; a leftover under another name would not be seen.
bool noOutputLeft(const std::string& dir) {
  for (const std::string& f : testutil::list_dir(dir))
    if (f.rfind("out.vcf", 0) == 0 || f.rfind(".out.vcf", 0) == 0) return false;
  return true;
}

// Three inputs serve the table: the main one with two read groups of one tumor sample plus a
// normal, solo with a single sample, and three with a sample that no option names. Refused command
// lines must exit with 1, print their message and leave no output. The second loop runs forms that
// look odd but must be accepted, and these write to ok.vcf.gz instead.
TEST(DIdororediru2Test, ConstructionErrors) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}, {"T2", "TUMOR"}, {"N1", "NORMAL"}});
  testutil::run("mkdir -p '" + d + "/solo' '" + d + "/three'");
  makeFixture(d + "/solo", {{"T1", "TUMOR"}});
  makeFixture(d + "/three", {{"T1", "TUMOR"}, {"N1", "NORMAL"}, {"X1", "OTHER"}});
  // The two bad files differ from the reference in one respect each: zz is a contig that ref.fa
  // lacks, while c1 exists there but not with 5000 bases. A check of contig names alone would let
  // the second one through.
  makeVcf(d + "/badcontig.vcf.gz", "zz", 3000);
  makeVcf(d + "/badlength.vcf.gz", "c1", 5000);
  makeVcf(d + "/good.vcf.gz", "c1", 3000);
  testutil::write_file(d + "/model.txt", "A 2 40 40\n");
  // A directory exists under the given name, so the option is taken as a file name and not as an
  // unknown model word. The error then comes from the attempt to load it, with the system's own
  // text "Is a directory".
  testutil::run("mkdir -p '" + d + "/modeldir'");
  const std::string tn = "-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL ";
  // The message is searched for as a substring of standard error, so an entry may stop where the
  // text begins to vary, as the one ending in "(read group " does. Where the end matters the
  // newline is part of the entry, as in the unknown option cases.
  struct Case {
    std::string args, message;
  } cases[] = {
      {tn + "--no_such_option 1 out.vcf.gz", "DIdororediru2: unknown option \n"},
      {tn + "--output_original_names out.vcf.gz", "DIdororediru2: unknown option\n"},
      {tn + "--filter_t_alt_frac 0.1 out.vcf.gz", "DIdororediru2: unknown option\n"},
      {tn + "--min_base_qual 256 out.vcf.gz", "DIdororediru2: invalid min_base_qual 256"},
      {tn + "--min_base_qual -1 out.vcf.gz", "DIdororediru2: invalid min_base_qual -1"},
      {tn + "--fg_min_base_qual 256 out.vcf.gz", "DIdororediru2: invalid fg_min_base_qual 256"},
      {tn + "--kmer_sizes 1x out.vcf.gz", "DIdororediru2: kmer size list 1x"},
      {tn + "--phmm_param a=1,b out.vcf.gz", "DIdororediru2: invalid phmm_param format a=1,b"},
      {tn + "--phmm_param a=1x out.vcf.gz", "DIdororediru2: invalid phmm_param format a=1x"},
      {tn + "--phmm_param noSuchKey=1 out.vcf.gz", "DIdororediru2: invalid phmm_param settings noSuchKey=1"},
      {tn + "--pcr_indel_model fierce out.vcf.gz", "DIdororediru2: invalid PCR indel model fierce"},
      {tn + "--pcr_indel_model modeldir out.vcf.gz",
       "DIdororediru2: PairHMM failed to load PCR indel model file modeldir: Is a directory"},
      {tn + "--germline_vcf badlength.vcf.gz out.vcf.gz",
       "DIdororediru2: Contigs in vcf badlength.vcf.gz are not compatible with reference"},
      {tn + "--given badcontig.vcf.gz out.vcf.gz",
       "DIdororediru2: contigs in vcf badcontig.vcf.gz are not compatible with the reference"},
      {"-i in.bam --algo DIdororediru2 --tumor_sample TUMOR out.vcf.gz", "DIdororediru2: Missing reference"},
      {"-r ref.fa --algo DIdororediru2 --tumor_sample TUMOR out.vcf.gz", "DIdororediru2: Missing bam input"},
      {"--algo DIdororediru2 --tumor_sample TUMOR out.vcf.gz", "DIdororediru2: Missing reference and bam input"},
      {tn, "DIdororediru2: missing output file"},
      {tn + "out.vcf.gz extra.vcf.gz", "DIdororediru2: extra argument after output"},
      {"-r ref.fa --algo DIdororediru2 --merge out.vcf.gz p1.vcf.gz",
       "DIdororediru2: --merge must not have input reference or bam files"},
      {"--algo DIdororediru2 --merge out.vcf.gz", "DIdororediru2: no partial files for merge"},
      {"-r ref.fa -i in.bam --algo DIdororediru2 --normal_sample NORMAL out.vcf.gz",
       "DIdororediru2: Missing tumor sample name (option --tumor_sample)"},
      {"-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample MISSING --normal_sample NORMAL out.vcf.gz",
       "DIdororediru2: tumor sample SM tag \"MISSING\" is not present in the bam file"},
      {"-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR --normal_sample GONE out.vcf.gz",
       "DIdororediru2: normal sample SM tag \"GONE\" is not present in the bam file"},
      {"-r ref.fa -i in.bam --algo DIdororediru2 --detect_pon out.vcf.gz", "DIdororediru2: multiple tumor sample id"},
      {"-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR out.vcf.gz",
       "DIdororediru2: the input bam file has SM tags that are not being used: \"NORMAL\" (read group "},
      {"-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR --normal_sample TUMOR out.vcf.gz",
       "DIdororediru2: the tumor and the normal sample are the same, \"TUMOR\": give the normal its own SM name with "
       "--normal_sample"},
      {"-r three/ref.fa -i three/in.bam --algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL out.vcf.gz",
       "DIdororediru2: the input bam file has SM tags that are not being used"},
  };
  // All cases share one directory, so output left by one case would also fail the ones after it;
  // the first failing trace is the one to look at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    drivertest::Outcome o = runDriver(d, c.args);
    // Exactly 1 is asked for, not just a non-zero status, so a run that ends in some other way
    // does not pass as a refused command line.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(noOutputLeft(d));
  }
  // Accepted forms: 255, kmer lists, hostile in any case, an existing model
  // file name is taken as a file (and fails only when loaded), detect_pon on
  // one sample, two read groups of the tumor, two pon options.
  for (const std::string& extra :
       {std::string("--min_base_qual 255"), std::string("--kmer_sizes +35"), std::string("--kmer_sizes 0x10"),
        std::string("--pcr_indel_model hOsTiLe"), std::string("--pcr_indel_model model.txt"),
        std::string("--phmm_param tumor:mapQualCap=40,baseQualThresh=10"), std::string("--max_mnp_distance -3"),
        std::string("--fg_extend_softclip 2"), std::string("--default_af 1e-5"),
        std::string("--pon badcontig.vcf.gz --pon good.vcf.gz"), std::string("--germline_vcf good.vcf.gz")}) {
    SCOPED_TRACE(extra);
    drivertest::Outcome o = runDriver(d, tn + extra + " ok.vcf.gz");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(testutil::file_exists(d + "/ok.vcf.gz.stats"));
  }
  // No --tumor_sample is given here: with --detect_pon the name comes from the input, which has to
  // hold one sample. The same option on the main fixture, with TUMOR and NORMAL, is the "multiple
  // tumor sample id" case above. The header check shows that the name found, TUMOR, reaches the
  // VCF.
  drivertest::Outcome solo = runDriver(d, "-r solo/ref.fa -i solo/in.bam --algo DIdororediru2 --detect_pon solo.vcf.gz");
  EXPECT_EQ(solo.status, 0) << solo.err;
  EXPECT_NE(sh("bcftools view -h '" + d + "/solo.vcf.gz'").find("##tumor_sample=TUMOR\n"), std::string::npos);
}

// The help text is expected on standard error with status 0. The test pins the usage block word
// for word, looks for each documented option, and makes sure that options which other tests here
// use, such as --bam_output and --merge, are not shown.
TEST(DIdororediru2Test, HelpListsTheSeventeenOptions) {
  testutil::TempDir tmp;
  drivertest::Outcome o = runDriver(tmp.path(), "--help algo DIdororediru2");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("Usage for DIdororediru2:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo DIdororediru2 [algo_options] output.vcf[.gz]\n\n"),
            std::string::npos)
      << o.err;
  // Each option adds 0 or 1, since the whole chain of || is evaluated before the addition. The
  // name must be followed by a space, newline or tab, so a longer option that merely starts with
  // the same letters does not count for the shorter one. A new documented option needs an entry in
  // the list and a new total.
  int listed = 0;
  for (const char* opt : {"min_base_qual", "pcr_indel_model", "prune_factor", "normal_sample", "tumor_sample",
                          "germline_vcf", "default_af", "max_germline_af", "pon", "call_pon_sites",
                          "min_init_tumor_lod", "min_normal_lod", "min_tumor_lod", "trim_soft_clip", "callable_depth",
                          "given", "call_germline_sites"})
    listed += o.err.find(std::string("--") + opt + " ") != std::string::npos ||
              o.err.find(std::string("--") + opt + "\n") != std::string::npos ||
              o.err.find(std::string("--") + opt + "\t") != std::string::npos;
  EXPECT_EQ(listed, 17) << o.err;
  for (const char* hidden : {"--kmer_sizes", "--phmm_param", "--bam_output", "--merge", "--detect_pon"})
    EXPECT_EQ(o.err.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(sh("'" + drivertest::kDriver + "' --help algo 2>&1").find("DIdororediru2"), std::string::npos);
}

// The header is compared through bcftools, so it must also be valid for that reader. Three runs
// follow: two tumor/normal pairs whose names sort in opposite ways by role, and a tumor-only run
// that must not mention a normal.
TEST(DIdororediru2Test, HeaderLinesAndSampleColumns) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "T1"}, {"N1", "N1"}, {"A1", "A"}, {"B1", "B"}});
  // The four-sample input is read through its pairs by giving each run a
  // read group filter of its own: instead, one BAM per pair.
  for (const std::string& pair : {std::string("T1 N1"), std::string("A1 B1")}) {
    // "T1 N1" splits into x = T1 and y = N1 and gives T1N1.bam. The split is needed because a run
    // refuses an input with samples that its options do not name, so the four-sample in.bam cannot
    // be used directly for a pair.
    std::istringstream is(pair);
    std::string x, y;
    is >> x >> y;
    ASSERT_EQ(testutil::run("cd '" + d + "' && samtools view -b -r " + x + " -r " + y + " -o " + x + y +
                            ".bam in.bam && samtools index " + x + y + ".bam"),
              0);
  }
  drivertest::Outcome o =
      runDriver(d, "-r ref.fa -i T1N1.bam --algo DIdororediru2 --tumor_sample T1 --normal_sample N1 tn.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Every expected line is looked up together with its newline, so the end of the line is pinned
  // too: a longer description or an extra attribute after the quoted text fails the check.
  const std::string h = sh("bcftools view -h '" + d + "/tn.vcf.gz'");
  for (const char* line :
       {"##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">",
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
        "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phasing set (typically the position of the first "
        "variant in the set)\">",
        "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">",
        "##INFO=<ID=NALOD,Number=A,Type=Float,Description=\"Negative log 10 odds of artifact in normal with same "
        "allele fraction as tumor\">",
        "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"Normal log 10 likelihood ratio of diploid het or hom alt "
        "genotypes\">",
        "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"site found in panel of normals\">",
        "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"negative log 10 population allele frequencies of alt "
        "alleles\">",
        "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Log 10 likelihood ratio score of variant existing versus "
        "not existing\">",
        "##tumor_sample=T1", "##normal_sample=N1"})
    EXPECT_NE(h.find(std::string(line) + "\n"), std::string::npos) << line;
  // Columns are in name order, not in order of role. N1 before T1 alone would also fit "normal
  // first"; the second pair, with tumor A and normal B, gives A before B and rules that reading
  // out.
  EXPECT_EQ(sh("bcftools query -l '" + d + "/tn.vcf.gz'"), "N1\nT1\n");
  o = runDriver(d, "-r ref.fa -i A1B1.bam --algo DIdororediru2 --tumor_sample A --normal_sample B ab.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/ab.vcf.gz'"), "A\nB\n");
  // With the read group T1 alone the same sample becomes a tumor-only input. The result must have
  // one column, and no ##normal_sample line at all rather than an empty one.
  ASSERT_EQ(testutil::run("cd '" + d + "' && samtools view -b -r T1 -o T.bam in.bam && samtools index T.bam"), 0);
  o = runDriver(d, "-r ref.fa -i T.bam --algo DIdororediru2 --tumor_sample T1 to.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/to.vcf.gz'"), "T1\n");
  EXPECT_EQ(sh("bcftools view -h '" + d + "/to.vcf.gz'").find("##normal_sample"), std::string::npos);
}

// Takes the count out of a statistics file of exactly two lines, a heading and the callable row.
// The prefix is tested first, so back() is not reached on empty text. For
// "statistic\tvalue\ncallable\t12\n" the text after the prefix is "12\n", and stoull stops at the
// newline and gives 12.
uint64_t statsValue(const std::string& text) {
  const std::string lead = "statistic\tvalue\ncallable\t";
  if (text.compare(0, lead.size(), lead) != 0 || text.back() != '\n') return ~uint64_t(0);
  return std::stoull(text.substr(lead.size()));
}

// The count is tied to an outside measure in two steps. A run with calling held down must equal
// the samtools depth count exactly; a normal run may be higher, because active loci below the
// depth are added, and must not depend on the thread count.
TEST(DIdororediru2Test, CallableStatisticsMatchSamtoolsDepth) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL ";
  // An initial tumor threshold of 1000 keeps loci from becoming active, so depth alone decides
  // what is callable. With the default threshold, active loci below the depth would be added and
  // the exact comparison with samtools could not be made.
  drivertest::Outcome o =
      runDriver(d, in + "-t 8 " + algo + "--min_init_tumor_lod 1000 --trim_itr_errors 0 quiet.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string stats = testutil::read_file(d + "/quiet.vcf.gz.stats");
  const uint64_t expected = depthCallable("'" + kSet + "/tumor.bam' '" + kSet + "/normal.bam'");
  // Guards the equality below: two counts that were both zero or tiny would agree without showing
  // anything.
  EXPECT_GT(expected, 100000u);
  EXPECT_EQ(stats, "statistic\tvalue\ncallable\t" + std::to_string(expected) + "\n");
  // The default run counts active loci below the depth too; one thread and
  // eight give the same file.
  o = runDriver(d, in + "-t 8 " + algo + "--germline_vcf '" + kSet + "/db.vcf.gz' --pon '" + kSet +
                       "/pon.vcf.gz' t8.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  o = runDriver(d, in + "-t 1 " + algo + "--germline_vcf '" + kSet + "/db.vcf.gz' --pon '" + kSet +
                       "/pon.vcf.gz' t1.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string s8 = testutil::read_file(d + "/t8.vcf.gz.stats");
  // Greater or equal, not equal: this run counts every locus with enough depth plus those active
  // loci that lack it.
  EXPECT_GE(statsValue(s8), expected);
  EXPECT_EQ(s8, testutil::read_file(d + "/t1.vcf.gz.stats"));
  // A region without reads has no callable locus.
  o = runDriver(d, "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet +
                       "/normal.bam' --interval c:1-1 " + algo + "none.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/none.vcf.gz.stats"), "statistic\tvalue\ncallable\t0\n");
}

// Shards run one by one must merge to what one run gives, in both the records and the statistics.
// The later part replaces the partial counts by made-up numbers to test the sum, and then breaks
// one statistics file to test that a failed merge leaves nothing behind.
TEST(DIdororediru2Test, ShardRunsMergeToTheSingleRun) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' -t 4 ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL ";
  ASSERT_EQ(runDriver(d, in + algo + "whole.vcf.gz").status, 0);
  // The two shards meet at 150000 and 150001 and together cover the contig of 300000 bases. A gap
  // would lose callable loci and an overlap would count them twice, and either would show in the
  // comparison of the .stats files.
  ASSERT_EQ(runDriver(d, in + "--shard c:1-150000 " + algo + "p1.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + "--shard c:150001-300000 " + algo + "p2.vcf.gz").status, 0);
  drivertest::Outcome o = runDriver(d, "--algo DIdororediru2 --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/m.vcf.gz.stats"), testutil::read_file(d + "/whole.vcf.gz.stats"));
  EXPECT_EQ(sh("bcftools view -H '" + d + "/m.vcf.gz'"), sh("bcftools view -H '" + d + "/whole.vcf.gz'"));
  // The merge is given neither a reference nor reads, so the sample columns can come only from the
  // partial files.
  EXPECT_EQ(sh("bcftools query -l '" + d + "/m.vcf.gz'"), "NORMAL\nTUMOR\n");
  // The parts (each with its .stats) in any order; a part twice, a copy and
  // the finished VCF refused.
  drivertest::expectMergeTable([&](const std::string& a) { return runDriver(d, a); }, d, "--algo DIdororediru2 --merge",
                               {"p1.vcf.gz", "p2.vcf.gz"}, {"whole.vcf.gz"},
                               [&](const std::string& f) { return sh("bcftools view -H '" + d + "/" + f + "'"); },
                               sh("bcftools view -H '" + d + "/whole.vcf.gz'"), drivertest::MergeKind::Sorted);
  // mt1.vcf.gz is left by the merge table above. Comparisons with the whole run have to come
  // before the partial counts are overwritten below, since any later merge adds up the replaced
  // numbers.
  EXPECT_EQ(testutil::read_file(d + "/mt1.vcf.gz.stats"), testutil::read_file(d + "/whole.vcf.gz.stats"));

  // The sum of the partial counts, and the two failures.
  testutil::write_file(d + "/p1.vcf.gz.stats", "statistic\tvalue\ncallable\t5\n");
  // The two counts are small and unlike the real ones, so 5 + 7 = 12 can come only from reading
  // these files; a merge that recounted from the VCF records would give something else.
  testutil::write_file(d + "/p2.vcf.gz.stats", "statistic\tvalue\ncallable\t7\n");
  o = runDriver(d, "--algo DIdororediru2 --merge m2.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/m2.vcf.gz.stats"), "statistic\tvalue\ncallable\t12\n");
  // Counts above 32 bits add up exactly.
  testutil::write_file(d + "/p1.vcf.gz.stats", "statistic\tvalue\ncallable\t4294967295\n");
  // p2 still holds the 7 written above, so the sum is 4294967295 + 7 = 4294967302. A 32-bit sum
  // would wrap round to 6.
  o = runDriver(d, "--algo DIdororediru2 --merge m3.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/m3.vcf.gz.stats"), "statistic\tvalue\ncallable\t4294967302\n");

  // The VCF parts stay intact, so the word in place of a number is the sole cause of the failure.
  // Neither the merged VCF nor its statistics may exist afterwards, which keeps a caller from
  // picking up a VCF without a valid count.
  testutil::write_file(d + "/p2.vcf.gz.stats", "statistic\tvalue\ncallable\tmany\n");
  o = runDriver(d, "--algo DIdororediru2 --merge bad.vcf.gz p1.vcf.gz p2.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("DIdororediru2: failed to read file p2.vcf.gz.stats, "), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/bad.vcf.gz"));
  EXPECT_FALSE(testutil::file_exists(d + "/bad.vcf.gz.stats"));
  // The second failure is a file that is absent instead of unreadable as a number. It has a
  // message of its own, "cannot open" in place of "failed to read", with the system's reason after
  // it.
  testutil::run("rm '" + d + "/p2.vcf.gz.stats'");
  o = runDriver(d, "--algo DIdororediru2 --merge bad.vcf.gz p1.vcf.gz p2.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("DIdororediru2: cannot open file p2.vcf.gz.stats, No such file or directory"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/bad.vcf.gz"));
}

// A directory is put where the statistics file should go because opening it for writing fails for
// every user, root included, whereas a missing write permission would not stop root. The message
// is matched up to the comma, leaving the system's reason open.
TEST(DIdororediru2Test, StatisticsFileThatCannotBeCreated) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}});
  // A statistics path that is a directory fails the run, and the VCF is
  // not put in place either.
  testutil::run("mkdir -p '" + d + "/out.vcf.gz.stats'");
  drivertest::Outcome o = runDriver(d, "-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR out.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("DIdororediru2: cannot open file out.vcf.gz.stats, "), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/out.vcf.gz"));
}

// ---------------------------------------------------------------- evidence

// One read of 100 aligned bases on c1 of the evidence fixture.
struct EvRead {
  // The tests fill these fields by position, as in EvRead r{"T1", 1450}, or with flag and mpos as
  // third and fourth values. Changing the order of the first four fields would silently change
  // those reads. The value must be an @RG ID of the fixture, T1 or N1.
  std::string rg;
  // The read's bases are the 100 reference bases from here on, so on the 3000-base contig the
  // start may be at most 2900.
  int pos;            // 0-based
  // 97 is 1 + 32 + 64. The tests also use 83 = 1 + 2 + 16 + 64, a reverse first read, and 161 = 1
  // + 32 + 128, the second read of a pair.
  int flag = 97;      // paired, mate reverse, first
  int mpos = -1;      // 0-based; -1: pos + 250
  // Fits the default mate: it starts 250 bases after pos and, if 100 bases long like the reads
  // here, ends 350 bases after pos. Cases that depend on the fragment's geometry set mpos and
  // isize together. The sign matters too, as the short and long insert cases show. For a mate on
  // another contig 0 is written instead.
  int isize = 350;
  // The keys are loci on the reference, not offsets in the read. Locus 1499 in a read starting at
  // 1450 changes base 49. A locus must lie within pos to pos + 99, as the offset is used without a
  // range check.
  std::map<int, char> alt{};  // reference locus -> base
  // Applies to every base listed in alt; the remaining bases get 'I', which is quality 40. One
  // read therefore cannot carry alternative bases of different qualities.
  int qual = 30;            // of the alternative bases
  // The number counts all reads in sorted order, named ones included, so e0 is the first read by
  // position and not the first one in the test's vector.
  std::string name{};       // empty: a number
  std::string mateContig = "=";
};

const int kLocus = 1499;  // 0-based; printed 1500

// ref.fa (c1, 3000 bases, 'A' at kLocus) and in.bam with the reads.
void makeEvidenceFixture(const std::string& dir, const std::vector<EvRead>& reads, bool withNormal = true) {
  // The seed is fixed and the generator's sequence is laid down by the C++ standard; taking it
  // modulo 4, without a library distribution, gives the same reference on every platform.
  std::mt19937 rng(11);
  std::string ref(3000, 'A');
  for (char& c : ref) c = "ACGT"[rng() % 4];
  // Set before the FASTA and the reads are made from ref, so both agree, and a 'C' placed at this
  // locus is an A>C change whatever the generator drew there.
  ref[kLocus] = 'A';
  std::ostringstream fa;
  fa << ">c1\n";
  for (size_t i = 0; i < ref.size(); i += 60) fa << ref.substr(i, 60) << "\n";
  // Two small contigs for the mates of discordant pairs.
  for (const char* c : {"c2", "c3"}) {
    fa << ">" << c << "\n";
    // Each small contig repeats the first 1000 bases of c1 in 20 lines of 50. The test reads start
    // at 1450 or later, so the area under test has no second copy on these contigs.
    for (int i = 0; i < 1000; i += 50) fa << ref.substr(size_t(i), 50) << "\n";
  }
  testutil::write_file(dir + "/ref.fa", fa.str());
  std::ostringstream sam;
  sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:1000\n@SQ\tSN:c3\tLN:1000\n"
         "@RG\tID:T1\tSM:TUMOR\n";
  // Without normal reads the header must not name the sample either, because a run that does not
  // use a sample present in the header stops with an error.
  if (withNormal) sam << "@RG\tID:N1\tSM:NORMAL\n";
  std::vector<EvRead> sorted = reads;
  // The header promises coordinate order and samtools index needs it; all reads are on c1, so pos
  // alone is enough. The sort is stable so that reads with the same start keep the order of the
  // test's vector, which decides the numbers in their names and which of several equal reads comes
  // first in the BAM.
  std::stable_sort(sorted.begin(), sorted.end(), [](const EvRead& a, const EvRead& b) { return a.pos < b.pos; });
  int n = 0;
  for (const EvRead& r : sorted) {
    std::string seq = ref.substr(size_t(r.pos), 100), q(100, 'I');
    for (auto& [l, b] : r.alt) {
      seq[size_t(l - r.pos)] = b;
      q[size_t(l - r.pos)] = char(33 + r.qual);
    }
    // SAM positions count from 1, hence the + 1 on both starts. With the default mpos of -1, a
    // read at 1450 is written at 1451 with its mate at 1701.
    sam << (r.name.empty() ? "e" + std::to_string(n) : r.name) << "\t" << r.flag << "\tc1\t" << r.pos + 1
        << "\t60\t100M\t" << r.mateContig << "\t" << (r.mpos < 0 ? r.pos + 250 : r.mpos) + 1 << "\t"
        << (r.mateContig == "=" ? r.isize : 0) << "\t" << seq << "\t" << q << "\tRG:Z:" << r.rg << "\n";
    ++n;
  }
  testutil::write_file(dir + "/in.sam", sam.str());
  ASSERT_EQ(testutil::run("cd '" + dir + "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                          "samtools index in.bam"),
            0);
}

// Tumor reads over kLocus (20, alternatives C on the first k) and 10
// normal reads, of which the first m carry C.
std::vector<EvRead> evidenceReads(int k, int m) {
  // The order is part of the contract: the 20 tumor reads come first, with the alternative ones at
  // the front, so tests change v[0] to v[k-1] directly and drop the normal by cutting the vector
  // to 20.
  std::vector<EvRead> v;
  for (int i = 0; i < 20; ++i) {
    // Starts run from 1450 to 1477 in steps of 3, each used twice, and every read of 100 bases
    // spans locus 1499, so the tumor depth there is exactly 20. The normal reads below start at
    // 1452 to 1488 and span it as well, for a depth of 10.
    EvRead r{"T1", 1450 + (i % 10) * 3};
    if (i < k) r.alt[kLocus] = 'C';
    v.push_back(r);
  }
  for (int i = 0; i < 10; ++i) {
    EvRead r{"N1", 1452 + i * 4};
    if (i < m) r.alt[kLocus] = 'C';
    v.push_back(r);
  }
  return v;
}

// The tumor log odds (natural log) of nAlt items of the given qualities at
// a locus of depth `depth`, from scipy's digamma and gammaln.
double scipyLogOdds(int nAlt, int depth, const std::vector<int>& quals) {
  std::ostringstream q;
  for (int v : quals) q << v << ",";
  // With 4 alternatives at depth 20, a = 4 and r = 16, and t starts as the log of the Beta
  // function at (5, 17). Each item then adds its weighted likelihood ratio and a rational term
  // that approximates the binary entropy: at z = 0.5, w is 0.25 and the term is 0.6875, where ln 2
  // is 0.6931. The approximation must stay as it is, since the exact entropy would differ by more
  // than the tolerance of 1e-6.
  const std::string py =
      "from scipy.special import digamma, gammaln\n"
      "import math\n"
      "a=" + std::to_string(nAlt) + "; r=max(" + std::to_string(depth) + "-a,0); qs=[" + q.str() + "]\n"
      "ratio=math.exp(digamma(r+1)-digamma(a+1))\n"
      "t=gammaln(a+1)+gammaln(r+1)-gammaln(a+r+2)\n"
      "for v in qs:\n"
      "  e=10**(-v/10.0); z=(1-e)/(1-e*(1-ratio)); w=z*(1-z)\n"
      "  t+=w*(11+33*w)/(2+20*w)+z*(math.log(1-e)-math.log(e))\n"
      "print('%.9f'%t)\n";
  testutil::TempDir tmp;
  testutil::write_file(tmp.file("lod.py"), py);
  int st = 0;
  const std::string out = sh(std::string("'") + testutil::test_python() + "' '" + tmp.file("lod.py") + "'", &st);
  EXPECT_EQ(st, 0) << "scipy is needed (Debian package python3-scipy)";
  return std::stod(out);
}

// The debug lines of kLocus from a run over the fixture.
std::vector<std::string> locusLines(const std::string& dir, const std::string& args) {
  // The interval keeps the run to 100 bases on each side of the locus. The last argument passes
  // the debug setting that puts the evidence lines on standard error, where they are picked up
  // below.
  drivertest::Outcome o = runDriver(dir, "-r ref.fa -i in.bam --interval c1:1401-1600 --algo DIdororediru2 " + args +
                                             " out.vcf.gz",
                                    "dbgloc='c1:1-2#1'");
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  std::istringstream is(o.err);
  // The first letter is left out of the search text so that both "At locus 1500 " and "Locus 1500
  // " match, and the space after the number keeps out longer numbers such as 15001. Lines stay in
  // printed order, on which the callers rely for the evidence first and the verdict last.
  for (std::string line; std::getline(is, line);)
    if (line.find("ocus 1500 ") != std::string::npos) lines.push_back(line);
  return lines;
}

// Each case builds its own small BAM, reads the locus' debug lines and checks the alternative
// count, the reference count, the quality sum, the log odds against scipy, and the final verdict.
// The table holds what the caller should arrive at, not what the BAM contains: a base written with
// quality 30 may be expected as 35 or 25.
TEST(DIdororediru2Test, LocusEvidenceAndVetoes) {
  needTools();
  const std::string tn = "--tumor_sample TUMOR --normal_sample NORMAL";
  struct Case {
    std::string name;
    std::vector<EvRead> reads;
    std::string args;
    int altCount, depth;
    std::vector<int> quals;  // of the chosen class's items
    std::string verdict;     // the last line's text after "Locus 1500 "
  };
  std::vector<Case> cases;
  // The four bases are written with quality 30 and expected as 35, so the default adds 5. The next
  // case turns that off and expects the plain 30. The cases below follow the same rule, with 20
  // becoming 25 and 10 becoming 15.
  cases.push_back({"boost", evidenceReads(4, 0), tn, 4, 20, {35, 35, 35, 35}, "is active"});
  cases.push_back({"no boost", evidenceReads(4, 0), tn + " --dont_boost_quals", 4, 20, {30, 30, 30, 30}, "is active"});
  {
    std::vector<EvRead> v = evidenceReads(4, 0);
    // The reads cover 1450 to 1549 and their mates start at 1480, before locus 1499, so the locus
    // lies in the overlap of the pair. The expected quality falls from 35 to 25, while all four
    // reads still count.
    for (int i = 0; i < 4; ++i) v[size_t(i)].pos = 1450, v[size_t(i)].mpos = 1480, v[size_t(i)].isize = 150;
    cases.push_back({"mate overlap", v, tn, 4, 20, {25, 25, 25, 25}, "is active"});
  }
  {
    // Reverse reads whose mate starts inside them after the locus, with a
    // negative insert size: the bases before the mate are adapter.
    std::vector<EvRead> v = evidenceReads(4, 0);
    // The reads cover 1450 to 1549 and the mate starts at 1510, so locus 1499 lies before it. All
    // four alternative bases are dropped and the depth falls from 20 to 16. With nothing left the
    // log odds are 0, below the limit 4.605170, which is 2 times ln 10: the printed values are
    // natural logs.
    for (int i = 0; i < 4; ++i) v[size_t(i)].pos = 1450, v[size_t(i)].flag = 83, v[size_t(i)].mpos = 1510,
                                v[size_t(i)].isize = -300;
    cases.push_back({"short insert", v, tn, 0, 16, {}, "is not active due to tumorLod(0.000000) < 4.605170"});
    // Nothing but the sign of the insert size changes, and all four bases count again. This shows
    // that the sign, not the mate's position alone, marks the bases as adapter.
    for (int i = 0; i < 4; ++i) v[size_t(i)].isize = 300;
    cases.push_back({"long insert", v, tn, 4, 20, {35, 35, 35, 35}, "is active"});
  }
  {
    std::vector<EvRead> v = evidenceReads(0, 0);
    // All three classes reach the same quality sum: 3 x 25 = 75, 5 x 15 = 75 and 3 x 25 = 75. The
    // expected three items of 25 show that the larger count of T does not win. The reference count
    // is 20 - 3 = 17, so it holds the 9 reads with the reference base and also the 8 reads of the
    // two classes not chosen.
    for (int i = 0; i < 3; ++i) v[size_t(i)].alt[kLocus] = 'G', v[size_t(i)].qual = 20;   // 3 x 25
    for (int i = 3; i < 8; ++i) v[size_t(i)].alt[kLocus] = 'T', v[size_t(i)].qual = 10;   // 5 x 15
    for (int i = 8; i < 11; ++i) v[size_t(i)].alt[kLocus] = 'C', v[size_t(i)].qual = 20;  // 3 x 25
    cases.push_back({"tie to the lower class", v, tn, 3, 20, {25, 25, 25}, "is active"});
  }
  // Five of the ten normal reads carry the allele, giving a sum of 5 x 35 = 175. The verdict names
  // both limits, the count above 3 and the sum above 100, joined by &&. The tumor's own evidence
  // is the same as in the first case, so the normal alone turns the locus down.
  cases.push_back({"normal artifact", evidenceReads(4, 5), tn, 4, 20, {35, 35, 35, 35},
                   "is not active due to normalAltCount(5) > 3.000000 && normalQualSum 175 > 100"});
  cases.push_back({"normal artifact called", evidenceReads(4, 5), tn + " --call_germline_sites", 4, 20,
                   {35, 35, 35, 35}, "is active"});
  // One read of quality 30 at depth 20 is too little for an active locus. The verdict is matched
  // without its number because the log odds are compared with scipy anyway.
  cases.push_back({"weak", evidenceReads(1, 0), tn + " --dont_boost_quals --min_base_qual 10", 1, 20, {30},
                   "is not active due to tumorLod"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    makeEvidenceFixture(tmp.path(), c.reads);
    std::vector<std::string> lines = locusLines(tmp.path(), c.args);
    ASSERT_GE(lines.size(), 2u);
    int alt = -1, refc = -1, qsum = -1;
    double lod = -1;
    // The four values are preset to -1 and all four must be converted, so a change in the wording
    // of the debug line fails here and not in a confusing comparison further down.
    ASSERT_EQ(sscanf(lines[0].c_str(), "At locus 1500 tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%lf",
                     &alt, &refc, &qsum, &lod),
              4)
        << lines[0];
    EXPECT_EQ(alt, c.altCount);
    EXPECT_EQ(refc, c.depth - c.altCount);
    int sum = 0;
    for (int v : c.quals) sum += v;
    EXPECT_EQ(qsum, sum);
    // Without items there is nothing to sum, and the caller reports 0; scipy's formula would still
    // return its starting Beta term, so it is not asked.
    const double expected = c.quals.empty() ? 0.0 : scipyLogOdds(c.altCount, c.depth, c.quals);
    EXPECT_NEAR(lod, expected, 1e-6);
    EXPECT_NE(lines.back().find("Locus 1500 " + c.verdict), std::string::npos) << lines.back();
  }
}

// Tumor-only evidence reads with an A>C at c1:1500.
void tumorOnlyEvidence(const std::string& d) {
  // Six of the 20 tumor reads carry the allele, enough for an active locus unless something vetoes
  // it. The vector is cut to 20 because evidenceReads puts the normal reads last, and the header
  // leaves out the normal as well.
  std::vector<EvRead> v = evidenceReads(6, 0);
  v.resize(20);
  makeEvidenceFixture(d, v, false);
}

// The reads are the same in every case, so a change of verdict can come only from the resource and
// the options. Each veto is shown three ways: it fires, the matching call_..._sites option lifts
// it, and a resource that should not matter leaves the locus active.
TEST(DIdororediru2Test, GermlineAndPanelVetoes) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  tumorOnlyEvidence(d);
  // Writes a resource with one A>C record, by default at the tested locus. The contig length of
  // 3000 matches ref.fa, as a mismatch would stop the run, and the file is compressed and indexed.
  auto vcf = [&](const std::string& name, const std::string& info, int pos = 1500) {
    testutil::write_file(d + "/" + name + ".txt",
                         "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                         "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t" + std::to_string(pos) +
                             "\t.\tA\tC\t.\tPASS\t" + info + "\n");
    ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip -c " + name + ".txt > " + name + " && tabix -p vcf " + name), 0);
  };
  // The two frequencies lie on either side of the default limit of 0.01 that the verdict prints:
  // 0.02 is turned down and 0.005 passes. The case with --max_germline_af 0.05 moves the limit
  // above 0.02 and so accepts the first file too.
  vcf("germ.vcf.gz", "AF=0.02");
  vcf("low.vcf.gz", "AF=0.005");
  vcf("pon.vcf.gz", ".");
  vcf("elsewhere.vcf.gz", ".", 1200);
  const struct {
    std::string args, verdict;
  } cases[] = {
      {"--germline_vcf germ.vcf.gz", "is not active due to germline af 0.020000 > 0.010000 "},
      {"--germline_vcf germ.vcf.gz --call_germline_sites", "is active"},
      {"--germline_vcf low.vcf.gz", "is active"},
      {"--germline_vcf germ.vcf.gz --max_germline_af 0.05", "is active"},
      {"--pon pon.vcf.gz", "is not active due to pon"},
      {"--pon pon.vcf.gz --call_pon_sites", "is active"},
      // The second pon option replaces the first.
      {"--pon pon.vcf.gz --pon elsewhere.vcf.gz", "is active"},
      {"--pon elsewhere.vcf.gz --pon pon.vcf.gz", "is not active due to pon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::vector<std::string> lines = locusLines(d, "--tumor_sample TUMOR " + c.args);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Locus 1500 " + c.verdict), std::string::npos) << lines.back();
  }
}

// A germline resource as other tools write it gives the POPAF of the clean
// file; a missing AF (".") is no frequency, as a record without AF.
TEST(DIdororediru2Test, GermlineResourceShapesGiveTheCleanPopaf) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  tumorOnlyEvidence(d);
  // The order of the rows matters: a row is compared with the result stored for the row it names,
  // so clean and noaf must come before the rows that refer to them. An empty last field means that
  // the row is itself a standard.
  const struct {
    const char* name;
    std::string records;  // data lines at c1:1500 (the call is A>C)
    const char* same;     // the resource whose POPAF it must give
  } cases[] = {
      {"clean", "c1\t1500\t.\tA\tC\t.\tPASS\tAF=0.02\n", ""},
      {"noaf", "c1\t1500\t.\tA\tC\t.\tPASS\t.\n", ""},
      {"lower", "c1\t1500\t.\ta\tc\t.\tPASS\tAF=0.02\n", "clean"},
      {"crlf", "c1\t1500\t.\tA\tC\t.\tPASS\tAF=0.02\r\n", "clean"},
      {"split", "c1\t1500\t.\tA\tG\t.\tPASS\tAF=0.3\nc1\t1500\t.\tA\tC\t.\tPASS\tAF=0.02\n", "clean"},
      {"symbolic", "c1\t1500\t.\tA\tC,<DEL>,<*>\t.\tPASS\tAF=0.02,0.1,0.2\n", "clean"},
      {"missing", "c1\t1500\t.\tA\tC\t.\tPASS\tAF=.\n", "noaf"},
      {"missing_split", "c1\t1500\t.\tA\tC,G\t.\tPASS\tAF=.,0.3\n", "noaf"},
  };
  std::map<std::string, std::string> popaf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".vcf.gz";
    testutil::write_file(d + "/" + c.name + ".txt",
                         "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                         "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + c.records);
    ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip -c " + c.name + ".txt > " + name + " && tabix -p vcf " + name), 0);
    const std::string out = std::string("o_") + c.name + ".vcf.gz";
    // A limit of 1 keeps the frequency of 0.02 from vetoing the locus, which the default limit
    // would do. Here the call has to be written so that its POPAF can be read.
    drivertest::Outcome o = runDriver(d, "-r ref.fa -i in.bam --interval c1:1401-1600 --algo DIdororediru2 "
                                         "--tumor_sample TUMOR --max_germline_af 1 --germline_vcf " + name + " " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    popaf[c.name] = sh("bcftools query -f '%POS %ALT %POPAF\\n' '" + d + "/" + out + "'");
    ASSERT_NE(popaf[c.name].find("1500 C "), std::string::npos) << popaf[c.name];
    // POPAF is a negative log 10, so a missing frequency taken as 0 would come out as infinity.
    // This catches it even in the rows that have no other row to be compared with.
    EXPECT_EQ(popaf[c.name].find("inf"), std::string::npos) << popaf[c.name];
    if (*c.same) {
      EXPECT_EQ(popaf[c.name], popaf[c.same]);
    }
  }
  // -log10(0.02) is 1.699, written as 1.7. The split and symbolic rows must reach the same number,
  // so the frequency has to be matched to allele C and not to the record or to another allele: 0.3
  // would give about 0.5.
  EXPECT_EQ(popaf["clean"], "1500 C 1.7\n");
  // If the two standards were equal, the rows compared with noaf could not tell a missing
  // frequency from a used one.
  EXPECT_NE(popaf["noaf"], popaf["clean"]);
}

// A depth limit of 1000 is out of reach for 30 reads, so the first two runs count the given
// records alone. A later run without given alleles checks the depth rule by itself.
TEST(DIdororediru2Test, GivenAllelesCountAsCallable) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeEvidenceFixture(d, evidenceReads(0, 0));
  testutil::write_file(d + "/given.txt",
                       "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##FILTER=<ID=LowQual,Description=\"l\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       "c1\t1001\t.\tACGTA\tA\t.\tPASS\t.\n"
                       "c1\t2001\t.\tACG\tA\t.\tLowQual\t.\n"
                       "c1\t2501\t.\t<X>\tA\t.\t.\t.\n");
  ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip -c given.txt > given.vcf.gz && tabix -p vcf given.vcf.gz"), 0);
  const std::string base = "-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL "
                           "--callable_depth 1000 --given given.vcf.gz ";
  ASSERT_EQ(runDriver(d, base + "a.vcf.gz").status, 0);
  // The first record spans its 5 reference bases, 1001 to 1005, and the symbolic one at 2501
  // counts as 1, which makes 6. The LowQual record is left out until --given_include_all 1 adds
  // its 3 bases, giving the 9 below.
  EXPECT_EQ(testutil::read_file(d + "/a.vcf.gz.stats"), "statistic\tvalue\ncallable\t6\n");
  ASSERT_EQ(runDriver(d, base + "--given_include_all 1 b.vcf.gz").status, 0);
  EXPECT_EQ(testutil::read_file(d + "/b.vcf.gz.stats"), "statistic\tvalue\ncallable\t9\n");
  // Depth alone, tumor and normal together: the 30 reads pile up around
  // the locus.
  ASSERT_EQ(runDriver(d, "-r ref.fa -i in.bam --algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL "
                         "--callable_depth 25 c.vcf.gz").status,
            0);
  // 25 lies above the tumor's 20 and the normal's 10 but below their 30 together, so a count above
  // zero is possible only if the two samples are pooled.
  const uint64_t deep = depthCallable("'" + d + "/in.bam'", 25);
  EXPECT_GT(deep, 0u);
  EXPECT_EQ(testutil::read_file(d + "/c.vcf.gz.stats"), "statistic\tvalue\ncallable\t" + std::to_string(deep) + "\n");
}

// ------------------------------------------------------------ haplotype BAM


TEST(DIdororediru2Test, HaplotypeBamOfTheActiveRegions) {
  // The call set is judged first, then the haplotype BAM of the same run. The second part asks how
  // many planted sites lie in a called region and how many are carried by a haplotype, so a lost
  // call can be traced to the step that lost it.
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  // Has to come before the run: the command line takes germ.vcf.gz from this directory, and
  // nothing else in the test puts it there.
  const std::string py = callSetOracle(d);
  const std::string in = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL --germline_vcf "
                           "germ.vcf.gz --pon '" + kSet + "/pon.vcf.gz' ";
  drivertest::Outcome o = runDriver(d, in + "-t 8 " + algo + "--bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  checkCallSet(d, py);
  const std::string bam = d + "/hap.bam";
  rudozset::checkHapBam(bam, "DIdororediru2");
  int st = 0;
  const std::string report = rudozset::hapReport(d, bam, &st);
  ASSERT_EQ(st, 0) << "python3-pysam is needed";
  std::istringstream is(report);
  // The sums run over all rows with a fraction of 0.1 or more, so the limits below apply to them
  // together and not to each fraction.
  int planted = 0, inRegion = 0, carried = 0;
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string key;
    int a = 0, b = 0, c = 0;
    ls >> key >> a >> b >> c;
    // Tested before the key is turned into a number, since std::stod would throw on the word
    // germline.
    if (key == "germline") {
      // The normal-artifact veto keeps germline sites out of the regions.
      EXPECT_GT(a, 100);
      EXPECT_LE(b, a / 10) << report;
    } else if (std::stod(key) >= 0.1) {
      planted += a, inRegion += b, carried += c;
    }
  }
  ASSERT_GT(planted, 100) << report;
  // The limit is computed in whole numbers and rounds down: 101 planted sites ask for 98, as 101 *
  // 98 / 100 is 98.98.
  EXPECT_GE(inRegion, planted * 98 / 100) << report;
  EXPECT_GE(carried, planted * 95 / 100) << report;
}

// Three runs over the same stretch, with 8 threads, 1 thread, and 8 threads with debug output on,
// must agree in haplotype reads, statistics and calls. Downsampling is switched on because it is a
// step whose random choices could otherwise depend on how the work is divided.
TEST(DIdororediru2Test, SameOutputsForAnyThreadCountAndDebugSwitch) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet +
                         "/normal.bam' --interval c:1-60000 ";
  // Contamination downsampling (the generator mode) included.
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL "
                           "--tumor_contamination_frac 0.05 ";
  ASSERT_EQ(runDriver(d, in + "-t 8 " + algo + "--bam_output h8.bam o8.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + "-t 1 " + algo + "--bam_output h1.bam o1.vcf.gz").status, 0);
  drivertest::Outcome dbg = runDriver(d, in + "-t 8 " + algo + "--bam_output hd.bam od.vcf.gz",
                                      "dbgloc='c:20001-22000#510'");
  ASSERT_EQ(dbg.status, 0) << dbg.err;
  const std::string body = sh("samtools view '" + d + "/h8.bam'");
  // Two empty outputs would also be equal, so the reference output is shown to hold something
  // first; the calls get the same treatment with a minimum of 20. The comparisons use record lines
  // without headers, as each run has its own file names.
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(sh("samtools view '" + d + "/h1.bam'"), body);
  EXPECT_EQ(sh("samtools view '" + d + "/hd.bam'"), body);
  const std::string stats = testutil::read_file(d + "/o8.vcf.gz.stats");
  EXPECT_EQ(testutil::read_file(d + "/o1.vcf.gz.stats"), stats);
  EXPECT_EQ(testutil::read_file(d + "/od.vcf.gz.stats"), stats);
  const std::string calls = sh("bcftools view -H '" + d + "/o8.vcf.gz'");
  EXPECT_GT(std::count(calls.begin(), calls.end(), '\n'), 20);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/o1.vcf.gz'"), calls);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/od.vcf.gz'"), calls);
  // The site debug lines went to standard error.
  for (const char* text : {"Events at loc ", "Calculated tumor LOD :", "contaminationDownsampling for sample TUMOR",
                           "c reads before phmm\n", "c reads after filtering:\n", "\n+c:", "\nREF\t", "\nHAP\t"})
    EXPECT_NE(dbg.err.find(text), std::string::npos) << text;
}

// Germline heterozygous sites: tumor-only calls them unless a germline
// resource lists them; with a normal they are written only with
// call_germline_sites, and then the normal supports the allele (NLOD and
// NALOD negative). Tumor-only records have one column and no normal keys.
TEST(DIdororediru2Test, TumorOnlyAndGermlineSites) {
  // The same stretch is called three times: tumor only, tumor only with a germline resource, and
  // with the normal while germline sites are allowed. The planted germline sites are then looked
  // up in each result.
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string py = callSetOracle(d);
  const std::string ref = "-r '" + kSet + "/ref.fa' --interval c:1-80000 ";
  const std::string tumor = "-i '" + kSet + "/tumor.bam' ", normal = "-i '" + kSet + "/normal.bam' ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR ";
  ASSERT_EQ(runDriver(d, ref + tumor + algo + "plain.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, ref + tumor + algo + "--germline_vcf germ.vcf.gz resource.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, ref + tumor + normal + algo + "--normal_sample NORMAL --call_germline_sites germ.vcf.gz")
                .status,
            0);
  std::vector<std::pair<int, std::string>> germ, som;
  {
    // Germline sites are cut to the 80000 bases that were called, since the rates are taken over
    // them. The somatic sites are not cut: they serve only to measure distance, and one just
    // beyond the end can still be near a germline site.
    std::istringstream g(testutil::read_file(kSet + "/germline.tsv")), t(testutil::read_file(kSet + "/somatic.tsv"));
    int p;
    std::string r, a, f;
    while (g >> p >> r >> a)
      if (p <= 80000) germ.push_back({p, a});
    while (t >> p >> r >> a >> f) som.push_back({p, a});
  }
  // Gives one entry per position, with the allele followed by a tab and the requested fields.
  // getline takes the rest of the line with its leading tab, so the entry can be split again by
  // white space further down.
  auto calls = [&](const std::string& vcf, const std::string& fields) {
    std::map<int, std::string> out;
    std::istringstream is(sh("bcftools query -f '%POS\t%ALT\t" + fields + "\n' '" + d + "/" + vcf + "'"));
    for (std::string line; std::getline(is, line);) {
      std::istringstream ls(line);
      int p;
      std::string a, rest;
      ls >> p >> a;
      std::getline(ls, rest);
      out[p] = a + rest;
    }
    return out;
  };
  const auto plain = calls("plain.vcf.gz", "%TLOD");
  const auto resource = calls("resource.vcf.gz", "%TLOD");
  const auto tn = calls("germ.vcf.gz", "%NLOD\t%NALOD");
  size_t far = 0, plainHits = 0, resourceHits = 0, tnHits = 0;
  for (const auto& [p, a] : germ) {
    // Germline sites within 300 bases of a planted somatic site are left out of every count, so
    // that the rates speak of germline sites standing alone.
    bool near = false;
    for (const auto& s : som) near |= std::abs(s.first - p) <= 300;
    if (near) continue;
    ++far;
    plainHits += plain.count(p) && plain.at(p).rfind(a, 0) == 0;
    // Any record at the position counts here, whatever its allele, which makes the upper limit
    // stricter. The tumor-only hits above must begin with the planted allele, which makes the
    // lower limit stricter.
    resourceHits += resource.count(p) != 0;
    if (tn.count(p)) {
      ++tnHits;
      std::istringstream ls(tn.at(p));
      std::string alt;
      double nlod = 0, nalod = 0;
      ls >> alt >> nlod >> nalod;
      EXPECT_LT(nlod, 0) << p;
      EXPECT_LT(nalod, 0) << p;
    }
  }
  ASSERT_GT(far, 30u);
  EXPECT_GT(plainHits, far * 8 / 10);
  // At most 2% (and, on this small set, at most 2 sites).
  EXPECT_LE(resourceHits, std::max<size_t>(2, far * 2 / 100));
  EXPECT_GT(tnHits, far * 8 / 10);
  // One column, no normal keys.
  const std::string h = sh("bcftools view -h '" + d + "/plain.vcf.gz' | tail -1");
  EXPECT_EQ(h, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n");
  EXPECT_EQ(sh("bcftools view -H '" + d + "/plain.vcf.gz' | grep -c 'NLOD=\\|NALOD='"), "0\n");
}

// Given alleles at the planted sites of the first 30 kb are written with
// their TLOD whatever its value (a site with a single alternate read too).
// Given alleles at the planted somatic and the germline sites of the first
// 30 kb: every planted allele is written, some below the tumor threshold,
// and the germline alleles, which the normal supports, are written against
// a failing NLOD. The same run takes a panel (kept active) of every third
// planted site, at its position, and of records starting one base before
// other planted sites: PON is set exactly at the first kind.
TEST(DIdororediru2Test, GivenAllelesWrittenBelowTheThresholds) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c,length=300000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::ostringstream v, pon;
  v << head;
  pon << head;
  const std::string ref = testutil::read_file(kSet + "/ref.fa");
  // Joins the sequence lines into one string without the headers, so the base at position p,
  // counted from 1, is seq[p - 1]. This works because the set has its sites on the single contig
  // c.
  const std::string seq = [&] {
    std::string out;
    std::istringstream rs(ref);
    for (std::string line; std::getline(rs, line);)
      if (!line.empty() && line[0] != '>') out += line;
    return out;
  }();
  std::map<int, std::string> planted, germline;
  std::set<int> panelAt, panelBefore;
  std::map<int, std::string> rows;  // given records by position
  {
    std::istringstream t(testutil::read_file(kSet + "/somatic.tsv"));
    int p, n = 0;
    std::string r, a, f;
    while (t >> p >> r >> a >> f)
      if (p <= 30000) {
        // Keyed by position, so the given records come out sorted when the map is written, as
        // tabix requires, although somatic and germline sites are read one after the other.
        rows[p] = r + "\t" + a;
        planted[p] = a;
        // Planted sites are dealt out in turn: the 1st, 4th and 7th get a panel record at their
        // own position, the 2nd, 5th and 8th get one starting a base earlier, and the rest get
        // none.
        if (n % 3 == 0) panelAt.insert(p);
        if (n % 3 == 1) panelBefore.insert(p);
        ++n;
      }
    std::istringstream g(testutil::read_file(kSet + "/germline.tsv"));
    while (g >> p >> r >> a)
      if (p <= 30000) {
        rows[p] = r + "\t" + a;
        germline[p] = a;
      }
  }
  for (const auto& [p, ra] : rows) v << "c\t" << p << "\t.\t" << ra << "\t.\t.\t.\n";
  std::set<int> panel(panelAt);
  // Collected in a set, which sorts the positions for tabix and merges equal ones. If a shifted
  // position falls on a site of the first kind, the loop below writes the record for the first
  // kind.
  for (int p : panelBefore) panel.insert(p - 1);
  for (int p : panel) {
    // Position 0 would come from a planted site at base 1, and the upper bound makes sure that the
    // two bases needed for the deletion record exist.
    ASSERT_FALSE(p == 0 || size_t(p + 1) > seq.size());
    if (panelAt.count(p))  // another allele than the call's: the position is what counts
      pon << "c\t" << p << "\t.\t" << seq[p - 1] << "\t" << (seq[p - 1] == 'T' ? 'G' : 'T') << "\t.\t.\t.\n";
    else  // a deletion over the planted site, starting one base before it
      pon << "c\t" << p << "\t.\t" << seq.substr(p - 1, 2) << "\t" << seq[p - 1] << "\t.\t.\t.\n";
  }
  testutil::write_file(d + "/given.vcf", v.str());
  testutil::write_file(d + "/pon.vcf", pon.str());
  ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip given.vcf && tabix -p vcf given.vcf.gz && bgzip pon.vcf && tabix -p vcf pon.vcf.gz"), 0);
  // --call_pon_sites is needed here: without it the panel would veto its sites, and there would be
  // no record on which to check the PON flag.
  drivertest::Outcome o = runDriver(d, "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet +
                                           "/normal.bam' --interval c:1-30000 --algo DIdororediru2 --tumor_sample "
                                           "TUMOR --normal_sample NORMAL --given given.vcf.gz --pon pon.vcf.gz "
                                           "--call_pon_sites out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream is(sh("bcftools query -f '%POS\t%ALT\t%TLOD\t%NLOD\t%PON\n' '" + d + "/out.vcf.gz'"));
  size_t found = 0, low = 0, germWritten = 0, germFailing = 0, flagged = 0;
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    int p;
    std::string a, tlod, nlod, flag;
    ls >> p >> a >> tlod >> nlod >> flag;
    SCOPED_TRACE(line);
    // The flag: exactly at the panel records starting at the call.
    EXPECT_EQ(flag == "1", panelAt.count(p) == 1);
    flagged += flag == "1";
    if (planted.count(p) && planted[p] == a) {
      ++found;
      // Counts planted alleles whose score is weak. At least one is required below, to show that
      // given alleles are written for being given and not because they passed.
      low += std::stod(tlod) < 3.0;
    } else if (germline.count(p) && germline[p] == a) {
      ++germWritten;
      germFailing += std::stod(nlod) < 2.2;
    }
  }
  ASSERT_GT(planted.size(), 10u);
  EXPECT_EQ(found, planted.size());
  EXPECT_GE(low, 1u);
  // Every planted allele is written, so every panel site at a call is flagged.
  EXPECT_EQ(flagged, panelAt.size());
  ASSERT_GT(germline.size(), 5u);
  EXPECT_GE(germWritten, germline.size() * 9 / 10);
  // Every germline allele that was written must have a low NLOD, since the normal carries it;
  // being given is what gets it written all the same.
  EXPECT_EQ(germFailing, germWritten);
}

// Every read its own fragment (and phasing off): the same records for any
// thread count.
TEST(DIdororediru2Test, IndependentMatesWithoutPhasing) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string run = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet +
                          "/normal.bam' --interval c:1-30000 --algo DIdororediru2 --tumor_sample TUMOR "
                          "--normal_sample NORMAL --independent_mates 1 --phasing 0 ";
  ASSERT_EQ(runDriver(d, "-t 1 " + run + "o1.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, "-t 8 " + run + "o8.vcf.gz").status, 0);
  const std::string body = sh("bcftools view -H '" + d + "/o8.vcf.gz'");
  // A minimum number of records, so that the equality below does not hold merely because both runs
  // wrote nothing.
  EXPECT_GT(std::count(body.begin(), body.end(), '\n'), 5);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/o1.vcf.gz'"), body);
}

TEST(DIdororediru2Test, DiscordantPairsThinnedBeforeClipping) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  // Eight alternative reads out of 20 make the locus active, so a region is called and its reads
  // reach the haplotype BAM, where the test can see which names were kept.
  std::vector<EvRead> v = evidenceReads(8, 0);
  // Same start and pair order: mates on two other contigs (both go), three
  // mates on one other contig (one stays), a lone one (stays), and a second
  // read of a pair at the same start (a key of its own, stays).
  const struct {
    const char* name;
    int pos;
    const char* mate;
    int flag;
  } discordant[] = {{"dA", 1460, "c2", 97},  {"dB", 1460, "c3", 97},  {"tA", 1470, "c2", 97},
                    {"tB", 1470, "c2", 97},  {"tC", 1470, "c2", 97},  {"lone", 1480, "c3", 97},
                    {"second", 1460, "c2", 161}};
  for (const auto& x : discordant) {
    // All mates start at the same place, so the discordant reads differ only in start, mate contig
    // and pair order. These are the properties that the thinning is tested on.
    EvRead r{"T1", x.pos, x.flag, 99};
    r.name = x.name;
    r.mateContig = x.mate;
    v.push_back(r);
  }
  // The stable sort in the fixture keeps tA before tB and tC in the BAM, and tA is the one
  // expected to stay. Reordering the table would change which name survives.
  makeEvidenceFixture(d, v);
  drivertest::Outcome o = runDriver(d, "-r ref.fa -i in.bam --interval c1:1001-2000 --algo DIdororediru2 "
                                       "--tumor_sample TUMOR --normal_sample NORMAL --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // The names end up on one line, each followed by a space. Searching with that space keeps a name
  // from matching the start of a longer one, as e1 would match e10.
  const std::string names = sh("samtools view '" + d + "/hap.bam' | grep 'ZR:Z:' | cut -f 1 | sort -u | tr '\\n' ' '");
  // e0 is an ordinary read, so its presence proves that the region was called. Without this the
  // checks for names that are gone would pass on an empty file.
  ASSERT_NE(names.find("e0 "), std::string::npos) << "no region was called: " << names;
  for (const char* kept : {"tA ", "lone ", "second "}) EXPECT_NE(names.find(kept), std::string::npos) << kept << names;
  for (const char* gone : {"dA ", "dB ", "tB ", "tC "}) EXPECT_EQ(names.find(gone), std::string::npos) << gone << names;
}

// Panel and exome targets for every tumor/normal caller on the region
// engine: the gap table (a first target without calls, the second one a gap
// of 0 to 1000 bases after it, starting before a planted SNV of fraction
// 0.4) and a grid of 1 kb targets 200 bases apart. Inside each target, away
// from its ends, each caller writes the records of a run over the whole
// stretch, at 1 and 8 threads.
TEST(DIdororediru2Test, TargetsKeepTheWholeRunsRecords) {
  needSet();
  using namespace targetlayout;
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::vector<Record> planted = sites(kSet + "/somatic.tsv");
  // Keeps the sites whose last column is exactly 0.4, by comparing the last four characters with a
  // tab and that number. The tab keeps out longer numbers with the same ending, and the length
  // test keeps the start of the comparison inside the line.
  std::vector<Record> strong;
  for (const Record& r : planted)
    if (r.line.size() > 4 && r.line.compare(r.line.size() - 4, 4, "\t0.4") == 0) strong.push_back(r);
  std::vector<Target> targets;
  ASSERT_TRUE(gapTable(strong, planted, 1000, 90000, targets));
  // The grid starts where the stretch given to the gap table ends, at 90000, so targets of the two
  // layouts do not mix. Both lie inside the interval 1 to 160000 of the whole run that they are
  // compared with.
  grid(90000, 159000, 1000, 200, targets);
  writeBed(d + "/targets.bed", "c", targets);
  const std::string inputs = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
  for (const char* algo : {"DIdororediru2", "Tolvane", "Tolvane2", "VAzuvuvivoza"}) {
    SCOPED_TRACE(algo);
    expectTargetsKeepTheWholeRun(d, inputs, "--interval c:1-160000",
                                 std::string(algo) + " --tumor_sample TUMOR --normal_sample NORMAL", "c", targets,
                                 false, 20);
  }
}

}  // namespace
