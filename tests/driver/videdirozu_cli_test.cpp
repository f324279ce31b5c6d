// Videdirozu's command line through driver on a small BAM made from SAM
// text: the option errors, help mode, the sample list, phasing by ploidy,
// and a reference read error.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using testutil::run;

namespace {

// An empty piece matches any text. A piece found at position zero counts too, since only npos
// means absent.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// GoogleTest builds a new fixture object for each test and calls SetUp on it before the body, so
// each test starts with its own dir and its own copy of the inputs, and output left by one test is
// not seen by the next.
class VidedirozuCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
    // The seed is fixed and the output of mt19937 is set by the C++ standard, so the reference is
    // the same on every run. A standard distribution in place of the plain modulo could give other
    // bases with another library.
    std::mt19937 rng(2901);
    // The length must agree with LN:3000 in the SAM header below and with the index that the
    // truncated reference test writes by hand.
    ref.resize(3000);
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    // Reads over [1000, 1200) with a SNV at 1100 in half of them.
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:rg1\tSM:s1\n";
    // Starts are 0-based and run from 1000 to 1078 in steps of two, so the last read ends before
    // 1178. Read 0 covers 1000 to 1099 and stops just short of the SNV; the other 39 cover it, and
    // the 20 odd ones carry the changed base.
    for (int k = 0; k < 40; ++k) {
      const int from = 1000 + 2 * k;
      std::string s = ref.substr(size_t(from), 100);
      // The SNV's index within the read is 1100 - from: 98 for k = 1 down to 22 for k = 39. For k
      // = 0 it would be 100, past the end, but even reads are not changed. The base becomes A, or
      // C where the reference has A, so it always differs from the reference.
      if (k % 2) s[size_t(1100 - from)] = s[size_t(1100 - from)] == 'A' ? 'C' : 'A';
      // SAM positions are 1-based, hence from + 1. Quality 'I' is Q40 and the mapping quality is
      // 60; tests below depend on both values.
      sam += "r" + std::to_string(k) + "\t0\tchr1\t" + std::to_string(from + 1) + "\t60\t100M\t*\t0\t0\t" + s + "\t" +
             std::string(100, 'I') + "\tRG:Z:rg1\n";
    }
    testutil::write_file(dir.file("in.sam"), sam);
    // A fatal failure here keeps the test body from running, so no test works on a missing BAM or
    // index.
    ASSERT_EQ(run("cd '" + dir.path() +
                  "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam"),
              0);
  }

  // The file names in args are relative to the test's own directory.
  Outcome driver(const std::string& args) { return drivertest::runDriver(dir.path(), args); }

  testutil::TempDir dir;
  std::string ref;
};

// Reads that the filters all drop (MAPQ 255, "not available", is in the
// caller's flag mask): one warning line with the counts, the same at any
// thread count and shard size; a run with reads left says nothing.
TEST_F(VidedirozuCli, FiltersThatLeaveNoReadAreReported) {
  // Assigning $5 makes awk rebuild the line with OFS, so it must be a tab or the record is no
  // longer valid SAM. Header lines are printed before the assignment and stay as they were.
  ASSERT_EQ(run("cd '" + dir.path() +
                "' && samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {$5=255; print}' | "
                "samtools view -b -o q255.bam - && samtools index q255.bam"),
            0);
  const std::string warning =
      "Warning: the read filters left no read for the algorithms: 40 reads; the read flag mask dropped nomapqual "
      "(0x40000) 40\n";
  for (const char* t : {"-t 1", "-t 4 --traverse_param 500/100"}) {
    Outcome o = driver(std::string(t) + " -r ref.fa -i q255.bam --algo Videdirozu out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.err, warning)) << t << "\n" << o.err;
    // The first and the last match are at the same place, so the warning is there just once, also
    // with four threads and many small shards.
    EXPECT_EQ(o.err.find("Warning"), o.err.rfind("Warning")) << o.err;
  }
  // A driver read filter that drops every read is named with its count.
  Outcome f = driver("-r ref.fa -i in.bam --read_filter MapQualFilter,min_map_qual=61 --algo Videdirozu out.vcf");
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(has(f.err, "Warning: the read filters left no read for the algorithms: 40 reads; MapQualFilter dropped 40\n"))
      << f.err;
  // Reads left, or an interval without reads: nothing is said.
  for (const char* args : {"-r ref.fa -i in.bam", "-r ref.fa -i in.bam --interval chr1:2500-2900"}) {
    Outcome good = driver(std::string(args) + " --algo Videdirozu out.vcf");
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_FALSE(has(good.err, "Warning")) << args << "\n" << good.err;
  }
}

TEST_F(VidedirozuCli, OptionErrorsEndWithStatusOneAndNoOutput) {
  // Options placed after --algo go to the algorithm, so each case can append its own to this
  // prefix. The cases that need a missing input or reference spell out the whole line.
  const std::string in = "-r ref.fa -i in.bam --algo Videdirozu ";
  struct Case {
    std::string args, message;
  } cases[] = {
      {in + "--ploidy 0 out.vcf", "Videdirozu: invalid ploidy 0"},
      {in + "--ploidy -3 out.vcf", "Videdirozu: invalid ploidy -3"},
      {in + "--kmer_sizes 15x out.vcf", "Videdirozu: kmer size list 15x"},
      {in + "--kmer_sizes 10,,25 out.vcf", "Videdirozu: kmer size list 10,,25"},
      {in + "--phmm_param a=1,b out.vcf", "Videdirozu: invalid phmm_param format a=1,b"},
      {in + "--phmm_param a=1 --phmm_param b= out.vcf", "Videdirozu: invalid phmm_param format a=1,b="},
      {in + "--phmm_param mapQualCap=4.5 out.vcf", "Videdirozu: invalid phmm_param settings mapQualCap=4.5"},
      {in + "--emit_mode gVCFx out.vcf", "Videdirozu: unknown emit mode gVCFx"},
      {in + "--genotype_model x out.vcf", "Videdirozu: unknown genotype model x"},
      {in + "--pcr_indel_model table.txt out.vcf", "Videdirozu: invalid PCR indel model table.txt"},
      {in + "--min_base_qual 256 out.vcf", "Videdirozu: invalid min_base_qual 256"},
      {in + "--min_map_qual -1 out.vcf", "Videdirozu: invalid min_map_qual -1"},
      {in + "--fg_min_base_qual 300 out.vcf", "Videdirozu: invalid fg_min_base_qual 300"},
      {in + "--max_alt_alleles -1 out.vcf", "Videdirozu: invalid max_alt_alleles -1"},
      {in + "--gq_bands 99-1 out.vcf", "Videdirozu: invalid GQ bands 99-1"},
      {in + "--emit_mode gvcf --given in.vcf out.vcf", "Videdirozu: cannot specify a given vcf in gvcf emit mode"},
      {in + "--emit_mode gvcf --ploidy 1 --phasing 1 out.vcf",
       "Videdirozu: phasing is only support for diploid samples"},
      {in + "--sample s9 out.vcf", "Videdirozu: invalid sample list"},
      {in + "--annotation NoSuchKey out.vcf", "Videdirozu: unknown annotations: NoSuchKey\n"},
      {in + "", "Videdirozu: missing output file"},
      {in + "out.vcf extra.vcf", "Videdirozu: extra argument after output"},
      {in + "--nosuch 1 out.vcf", "Videdirozu: unknown option"},
      {"--algo Videdirozu --merge out.vcf", "Videdirozu: no partial files for merge"},
      {in + "--merge out.vcf part.vcf", "Videdirozu: --merge must not have input reference or bam files"},
      {"-i in.bam --algo Videdirozu out.vcf", "Videdirozu: Missing reference"},
      {"-r ref.fa --algo Videdirozu out.vcf", "Videdirozu: Missing bam input"},
  };
  // The checks do not stop the loop, so one run reports every failing case. No case may leave
  // out.vcf behind, as the file would also fail the cases after it.
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_TRUE(has(o.err, c.message)) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf"))) << c.args;
  }
  // Every bad name of a sample list is named before the one error.
  Outcome o = driver(in + "--sample s9,s1,s1 out.vcf");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "Videdirozu: sample name s9 is not in input\n")) << o.err;
  EXPECT_TRUE(has(o.err, "Videdirozu: sample name s1 is already specified\n")) << o.err;
  EXPECT_EQ(o.err.find("invalid sample list"), o.err.rfind("invalid sample list"));
}

TEST_F(VidedirozuCli, HelpNeedsNoOutput) {
  // Help works without a reference, a BAM or an output name, and its text is looked for in the
  // error stream.
  Outcome o = driver("--help algo Videdirozu");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.err, "Usage for Videdirozu:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo Videdirozu [algo_options] output.vcf[.gz]\n"))
      << o.err;
  EXPECT_TRUE(has(o.err, "Options for Videdirozu:\n")) << o.err;
  EXPECT_TRUE(has(o.err, "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
                         "                        (default: variant)\n"))
      << o.err;
  EXPECT_TRUE(has(o.err, "  -d, --dbsnp")) << o.err;
  // The option is still parsed, as the kmer size cases among the option errors show.
  EXPECT_FALSE(has(o.err, "--kmer_sizes")) << o.err;  // not listed
  Outcome list = driver("--help algo");
  EXPECT_TRUE(has(list.err, "Videdirozu")) << list.err;
}

TEST_F(VidedirozuCli, CallsTheSiteAndPhasesOnlyDiploidGvcf) {
  Outcome o = driver("-r ref.fa -i in.bam --algo Videdirozu out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string vcf = testutil::read_file(dir.file("out.vcf"));
  // The SNV at 0-based 1100 is position 1101 in VCF.
  EXPECT_TRUE(has(vcf, "chr1\t1101\t.\t")) << vcf;
  EXPECT_TRUE(has(vcf, "##PelmorixCommandLine.Videdirozu=<ID=Videdirozu,")) << vcf;
  EXPECT_FALSE(has(vcf, "ID=MQ0,")) << vcf;
  // gVCF: PID and PGT for diploids; a haploid sample turns phasing off.
  Outcome g = driver("-r ref.fa -i in.bam --algo Videdirozu --emit_mode gvcf g.vcf");
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string gv = testutil::read_file(dir.file("g.vcf"));
  EXPECT_TRUE(has(gv, "ID=PGT,")) << gv.substr(0, 4000);
  EXPECT_FALSE(has(gv, "ID=QD,"));
  // Without --phasing, ploidy 1 turns phasing off quietly; giving --phasing 1 as well is one of
  // the option errors. The site must still be called.
  Outcome h = driver("-r ref.fa -i in.bam --algo Videdirozu --emit_mode gvcf --ploidy 1 h.vcf");
  ASSERT_EQ(h.status, 0) << h.err;
  const std::string hv = testutil::read_file(dir.file("h.vcf"));
  EXPECT_FALSE(has(hv, "ID=PGT,"));
  EXPECT_FALSE(has(hv, "ID=PID,"));
  EXPECT_TRUE(has(hv, "chr1\t1101\t.\t")) << hv;
}

// Bases below the pair-HMM's threshold (Q18) are scored as Q6: when most
// bases of the reads lie there, the run says so once; good qualities, or a
// few low ones, say nothing.
TEST_F(VidedirozuCli, MostBasesBelowTheQualityFloorAreReported) {
  const std::string warning =
      "Warning: Videdirozu: most read bases scored by the pair-HMM (100%) have a quality below Q18, which it takes as "
      "Q6, so few variants are found in such data (see \"Base qualities\" in the README)\n";
  std::string sam = testutil::read_file(dir.file("in.sam"));
  // The search can resume at the same place because the replaced run no longer matches. The new
  // string has the same length, so sequence and quality still agree, and no other field holds a
  // run of 100 'I'.
  for (size_t at = sam.find(std::string(100, 'I')); at != std::string::npos; at = sam.find(std::string(100, 'I'), at))
    sam.replace(at, 100, std::string(100, '/'));  // Q14
  testutil::write_file(dir.file("low.sam"), sam);
  ASSERT_EQ(run("cd '" + dir.path() + "' && samtools sort -o low.bam low.sam 2>/dev/null && samtools index low.bam"), 0);
  for (const char* threads : {"1", "4"}) {
    const Outcome low = driver(std::string("-t ") + threads + " -r ref.fa -i low.bam --algo Videdirozu low.vcf");
    ASSERT_EQ(low.status, 0) << low.err;
    EXPECT_NE(low.err.find(warning), std::string::npos) << low.err;
    // This counts any warning, so the one about read filters must be absent too.
    EXPECT_EQ(low.err.find("Warning:"), low.err.rfind("Warning:")) << "one line: " << low.err;
  }
  const Outcome good = driver("-r ref.fa -i in.bam --algo Videdirozu good.vcf");
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err.find("pair-HMM"), std::string::npos) << good.err;
}

TEST_F(VidedirozuCli, TruncatedReferenceIsAnError) {
  // The .fai promises more bases than the FASTA holds: a read error, never
  // a silently skipped stretch.
  testutil::write_file(dir.file("short.fa"), ">chr1\n" + ref.substr(0, 1500) + "\n");
  // The index is written by hand because samtools faidx would record the true length of 1500. The
  // fields are name, length, offset of the first base (6, after ">chr1" and its newline), bases
  // per line and bytes per line. The length matches the BAM header, so the shortage shows only
  // when bases past 1500 are read.
  testutil::write_file(dir.file("short.fa.fai"), "chr1\t3000\t6\t3000\t3001\n");
  Outcome o = driver("-r short.fa -i in.bam --algo Videdirozu out.vcf");
  // A failed read ends with 255, unlike the 1 of option errors. The reads all lie within the first
  // 1500 bases, so the run must fail even though the missing stretch has no reads.
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf")));
}

}  // namespace
