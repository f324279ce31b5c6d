// The composite tumor/normal caller through driver: construction errors and
// run-mode rules, help, a traversal run with the structural-variant detector
// off (header as bcftools reads it, area-info file, haplotype BAM, nothing
// left in the temporary directory), shard runs joined by the merge run, and
// the two evidence merges against bcftools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"
#include "tn_fixture.h"

namespace {

using drivertest::runDriver;
using tnfixture::makeFixture;
using tnfixture::makeVcf;

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

void needTools() {
  const char* tools[][2] = {{"samtools", "samtools"}, {"bcftools", "bcftools"}, {"bgzip", "tabix"}, {"tabix", "tabix"}};
  for (auto& t : tools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
}

bool noOutputLeft(const std::string& dir) {
  for (const std::string& f : testutil::list_dir(dir))
    if (f.rfind("out.vcf", 0) == 0 || f.rfind(".out.vcf", 0) == 0) return false;
  return true;
}

// The header lines of a VCF as written, with the version, date, command line
// and reference path masked.
std::string maskedHeader(const std::string& vcf) {
  return sh("zcat '" + vcf + "' | grep '^#' | sed -E 's/Version=\"[^\"]*\"/Version=\"VERSION\"/; "
            "s/Date=\"[^\"]*\"/Date=\"DATE\"/; s/CommandLine=\"[^\"]*\"/CommandLine=\"CMD\"/; "
            "s/^##reference=.*/##reference=REF/'");
}

// The masked header against a committed one in tests/driver/data. On a
// mismatch the header as written is left in the build tree (golden/<name>)
// for a diff.
void expectGoldenHeader(const std::string& vcf, const std::string& name) {
  const std::string got = maskedHeader(vcf);
  const std::string path = PELMORIX_SOURCE_DIR "/tests/driver/data/" + name;
  const std::string want = testutil::file_exists(path) ? testutil::read_file(path) : std::string();
  if (got != want) {
    testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/golden'");
    testutil::write_file(PELMORIX_BINARY_DIR "/golden/" + name, got);
  }
  EXPECT_EQ(got, want) << name << ": header as written in " PELMORIX_BINARY_DIR "/golden/" << name;
}

// A bgzipped, indexed evidence-format file with the given body lines.
void evidence(const std::string& path, const std::string& body) {
  testutil::write_file(path + ".txt",
                       "##fileformat=VCFv4.1\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=500>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                           body);
  ASSERT_EQ(testutil::run("bgzip -c '" + path + ".txt' > '" + path + "' && tabix -p vcf '" + path + "'"), 0);
}

TEST(TolvaneTest, ConstructionErrors) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}, {"T2", "TUMOR"}, {"N1", "NORMAL"}});
  testutil::run("mkdir -p '" + d + "/three' '" + d + "/ro'");
  makeFixture(d + "/three", {{"T1", "TUMOR"}, {"N1", "NORMAL"}, {"X1", "OTHER"}});
  makeVcf(d + "/badcontig.vcf.gz", "zz", 3000);
  makeVcf(d + "/good.vcf.gz", "c1", 3000);
  makeVcf(d + "/badlength.vcf.gz", "c1", 5000);
  testutil::run("mkdir -p '" + d + "/modeldir'");
  const std::string in = "-r ref.fa -i in.bam --algo Tolvane ";
  const std::string tn = in + "--tumor_sample TUMOR --normal_sample NORMAL ";
  const std::string off = tn + "--disable_detector sv ";
  struct Case {
    std::string args, message, env{};
  } cases[] = {
      // Option and run-mode errors are tested in-process (tolvane_param_test);
      // here one of each kind checks the status and that nothing is left.
      {off + "--no_such_option out.vcf.gz", "Tolvane: unknown option \n"},
      {off + "--min_base_qual 300 out.vcf.gz", "Tolvane: min_base_qual val 300 is out of range [0, 255]\n"},
      {off + "out.vcf.gz", "Tolvane: syndbgmode val 9 is out of range [0, 4]\n", "syndbgmode=9"},
      {"--shard c1:1-1000 " + tn + "out.vcf.gz",
       "Tolvane: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n"},
      {off + "--merge out.vcf.gz good.vcf.gz", "Tolvane: --merge must not have input reference or bam files"},
      {off + "--pcr_indel_model modeldir out.vcf.gz",
       "Tolvane: PairHMM failed to load PCR indel model file modeldir: Is a directory"},
      {off + "-d badlength.vcf.gz out.vcf.gz", "Tolvane: Contigs in vcf badlength.vcf.gz are not compatible with reference"},
      {tn + "--given badcontig.vcf.gz out.vcf.gz",
       "Tolvane: contigs in vcf badcontig.vcf.gz are not compatible with the reference"},
      // the detector's checks
      {off + "--phmm_param a=1,b out.vcf.gz", "Tolvane: invalid phmm_param format a=1,b"},
      {off + "--phmm_param noSuchKey=1 out.vcf.gz", "Tolvane: invalid phmm_param settings noSuchKey=1"},
      {"-r three/ref.fa -i three/in.bam --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL "
       "--disable_detector sv out.vcf.gz",
       "Tolvane: the input bam file has SM tags that are not being used"},
      {in + "--tumor_sample NOPE --normal_sample NORMAL --disable_detector sv out.vcf.gz",
       "Tolvane: tumor sample SM tag \"NOPE\" is not present in the bam file"},
      {in + "--tumor_sample TUMOR --normal_sample NOPE --disable_detector sv out.vcf.gz",
       "Tolvane: normal sample SM tag \"NOPE\" is not present in the bam file"},
      {off + "--area_info nodir/area.txt out.vcf.gz", "Tolvane: failed to create area info file."},
      {off + "--annotation NoSuchKey out.vcf.gz", "Tolvane: unknown annotations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    drivertest::Outcome o = runDriver(d, c.args, c.env);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(noOutputLeft(d));
  }
}

TEST(TolvaneTest, HelpListsTheTwentyTwoOptions) {
  testutil::TempDir tmp;
  drivertest::Outcome o = runDriver(tmp.path(), "--help algo Tolvane");
  EXPECT_EQ(o.status, 0);
  const std::string usage =
      "Usage for Tolvane:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
      "         --algo Tolvane [algo_options] output.vcf[.gz]\n\nOptions for Tolvane:\n";
  ASSERT_NE(o.err.find(usage), std::string::npos) << o.err;
  const char* listed[] = {"tumor_sample", "normal_sample", "annotation", "cosmic", "dbsnp", "disable_detector",
                          "given", "min_base_qual", "min_dbsnp_normal_lod", "min_init_tumor_lod",
                          "min_init_normal_lod", "min_normal_lod", "min_tumor_lod", "normal_contamination_frac",
                          "pcr_indel_model", "phasing", "pon", "prune_factor", "trim_adaptor", "trim_primer",
                          "trim_soft_clip", "tumor_contamination_frac"};
  // In table order, each once; no other option is listed.
  size_t at = o.err.find(usage);
  for (const char* opt : listed) {
    const size_t p = o.err.find(std::string("--") + opt, at);
    ASSERT_NE(p, std::string::npos) << opt;
    EXPECT_EQ(o.err.find(std::string("--") + opt, p + 1), std::string::npos) << opt;
    at = p;
  }
  // Entry lines start with two blanks and a dash ("  -d, --dbsnp", "      --x").
  size_t entries = 0;
  std::istringstream lines(o.err.substr(o.err.find(usage) + usage.size()));
  for (std::string l; std::getline(lines, l);) entries += l.find_first_not_of(' ') != std::string::npos &&
                                                          l[l.find_first_not_of(' ')] == '-';
  EXPECT_EQ(entries, 22u) << o.err;
  EXPECT_EQ(o.err.find("missing output"), std::string::npos);
  const std::string listing = sh("'" + drivertest::kDriver + "' --help algo 2>&1");
  EXPECT_NE(listing.find("Tolvane"), std::string::npos);
  EXPECT_EQ(listing.find("Tolvane2"), std::string::npos);
}

TEST(TolvaneTest, TraversalWithoutStructuralVariants) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}, {"T2", "TUMOR"}, {"N1", "NORMAL"}});
  testutil::run("mkdir -p '" + d + "/tmp'");
  drivertest::Outcome o = runDriver(d,
                                    "-t 4 --temp_dir tmp -r ref.fa -i in.bam --algo Tolvane --tumor_sample TUMOR "
                                    "--normal_sample NORMAL --disable_detector sv --area_info area.txt "
                                    "--bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  const std::string h = sh("bcftools view -h '" + d + "/out.vcf.gz' 2>&1", &st);
  ASSERT_EQ(st, 0) << h;
  EXPECT_EQ(h.find("[W::"), std::string::npos) << h;
  for (const char* line : {
           "##FILTER=<ID=alt_allele_in_normal,Description=\"Evidence seen in the normal sample\">",
           "##FILTER=<ID=low_t_alt_frac,Description=\"Site filtered due to low alt allele fraction\">",
           "##FILTER=<ID=triallelic_site,Description=\"Site filtered because more than two alt alleles pass tumor "
           "LOD\">",
           "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in the tumor\">",
           "##FORMAT=<ID=ALTHCLOWMQ,Number=1,Type=Integer,Description=\"Depth of high confidence alt with low mapq "
           "reads\">",
           "##FORMAT=<ID=GQ,", "##FORMAT=<ID=GT,", "##FORMAT=<ID=PL,", "##FORMAT=<ID=PID,", "##FORMAT=<ID=PGT,",
           "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP Membership\">",
           "##INFO=<ID=PON,Number=1,Type=Integer,Description=\"Count from Panel of Normals\">",
           "##INFO=<ID=PV2,Number=1,Type=Float,Description=\"Fisher's exact test p-value for high-confidence "
           "reads\">",
           "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">", "##INFO=<ID=FS,",
           "##INFO=<ID=SOR,", "##INFO=<ID=RPA,", "##INFO=<ID=RU,", "##INFO=<ID=STR,", "##PelmorixCommandLine.Tolvane="})
    EXPECT_NE(h.find(line), std::string::npos) << line;
  // Syn word 0: no low-mapping-quality INFO lines; the small-variant INFO
  // lines the defaults drop stay out.
  for (const char* absent : {"ID=TLODLOWMQ", "ID=PVLOWMQ", "##INFO=<ID=DP,", "##INFO=<ID=MQ,", "HENTROPY"})
    EXPECT_EQ(h.find(absent), std::string::npos) << absent;
  // The header as written, against the committed one (version, date,
  // command line and reference path masked).
  expectGoldenHeader(d + "/out.vcf.gz", "tolvane_header.txt");
  size_t filters = 0;
  for (size_t p = 0; (p = h.find("##FILTER=", p)) != std::string::npos; ++p) ++filters;
  EXPECT_EQ(filters, 11u);
  EXPECT_EQ(sh("bcftools query -l '" + d + "/out.vcf.gz'"), "TUMOR\nNORMAL\n");
  EXPECT_EQ(sh("bcftools view -H '" + d + "/out.vcf.gz' 2>&1"), "");
  EXPECT_EQ(testutil::read_file(d + "/area.txt"),
            "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
            "entropy\thap_cnt\tphase_span\n");
  EXPECT_EQ(testutil::run("samtools quickcheck '" + d + "/hap.bam'"), 0);
  EXPECT_NE(sh("samtools view -H '" + d + "/hap.bam'").find("@PG\tID:pelmorix-Tolvane\t"), std::string::npos);
  EXPECT_TRUE(testutil::list_dir(d + "/tmp").empty());
  EXPECT_NE(o.err.find("output file size: " + std::to_string(testutil::read_file(d + "/out.vcf.gz").size())),
            std::string::npos)
      << o.err;

  // Primer trimming: the transform is added to the detector's read cache; a
  // table it refuses ends the run at init.
  testutil::write_file(d + "/amplicons.tsv", "c1\t100\t900\tamp0\t0\t+\t120\t880\n");
  testutil::write_file(d + "/bad.tsv", "not a table\n");
  const std::string off = "-r ref.fa -i in.bam --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL "
                          "--disable_detector sv ";
  o = runDriver(d, off + "--trim_primer amplicons.tsv primer.vcf.gz");
  EXPECT_EQ(o.status, 0) << o.err;
  o = runDriver(d, off + "--trim_primer bad.tsv badprimer.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("Tolvane: failed to instantiate the \"TrimPrimerReadTransform\" read filter\n"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/badprimer.vcf.gz"));

  // Header variants, each against its committed header: tumor only, no
  // phasing (even when the annotation list asks for PID), entropy, and the
  // syn words (the low-mapping-quality INFO lines: three from word 1, five
  // from word 3).
  ASSERT_EQ(testutil::run("cd '" + d + "' && samtools view -b -r T1 -r T2 -o t.bam in.bam && samtools index t.bam"), 0);
  o = runDriver(d, "-r ref.fa -i t.bam --algo Tolvane --tumor_sample TUMOR --disable_detector sv to.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/to.vcf.gz'"), "TUMOR\n");
  expectGoldenHeader(d + "/to.vcf.gz", "tolvane_header_tumor_only.txt");
  const struct {
    const char *options, *golden;
  } variants[] = {{"--phasing 0 --annotation PID", "tolvane_header_no_phasing.txt"},
                  {"--ann_entropy", "tolvane_header_entropy.txt"}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.options);
    o = runDriver(d, off + v.options + " var.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    expectGoldenHeader(d + "/var.vcf.gz", v.golden);
  }
  const std::string ent = sh("bcftools view -h '" + d + "/var.vcf.gz'");
  EXPECT_NE(ent.find("##FORMAT=<ID=HENTROPY,Number=1,Type=Float,Description=\"Haplotype entropy in active region\">"),
            std::string::npos);
  const struct {
    const char* word;
    bool three, five;
    const char* golden;
  } syn[] = {{"0", false, false, "tolvane_header.txt"},
             {"1", true, false, "tolvane_header_syn1.txt"},
             {"2", true, false, "tolvane_header_syn1.txt"},
             {"3", true, true, "tolvane_header_syn3.txt"},
             {"4", true, true, "tolvane_header_syn3.txt"}};
  for (const auto& s : syn) {
    SCOPED_TRACE(s.word);
    o = runDriver(d, off + "syn.vcf.gz", std::string("syndbgmode=") + s.word);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string sh1 = sh("bcftools view -h '" + d + "/syn.vcf.gz'");
    for (const char* id : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ"})
      EXPECT_EQ(sh1.find(std::string("##INFO=<ID=") + id + ",") != std::string::npos, s.three) << id;
    for (const char* id : {"PVLOWMQ", "PVLOWMQ2"})
      EXPECT_EQ(sh1.find(std::string("##INFO=<ID=") + id + ",") != std::string::npos, s.five) << id;
    expectGoldenHeader(d + "/syn.vcf.gz", s.golden);
  }
}

TEST(TolvaneTest, ShardRunsAndMergeRuns) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}, {"N1", "NORMAL"}});
  const std::string run = "-r ref.fa -i in.bam --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL "
                          "--disable_detector sv ";
  // The first shard also opens the dbSNP, COSMIC and panel caches.
  makeVcf(d + "/known.vcf.gz", "c1", 3000);
  drivertest::Outcome first =
      runDriver(d, "--shard c1:1-1500 " + run + "-d known.vcf.gz --cosmic known.vcf.gz --pon known.vcf.gz p1.vcf.gz");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(runDriver(d, "--shard c1:1501-3000 " + run + "p2.vcf.gz").status, 0);
  drivertest::Outcome o = runDriver(d, "--algo Tolvane --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("cd '" + d + "' && bcftools view -H m.vcf.gz"), sh("cd '" + d + "' && bcftools concat p1.vcf.gz p2.vcf.gz 2>/dev/null | bcftools view -H"));
  EXPECT_EQ(sh("bcftools query -l '" + d + "/m.vcf.gz'"), "TUMOR\nNORMAL\n");
  EXPECT_TRUE(testutil::file_exists(d + "/m.vcf.gz.tbi"));

  // Evidence merges: sorted files in, the sorted union out with the first
  // file's contigs (bcftools cannot read evidence lines: sort compares).
  evidence(d + "/e1.vcf.gz", "c1\t10\t*\t*\t*\t*\t*\tend=11;rct=3\nc1\t500\t*\t*\t*\t*\t*\tend=501\nc2\t5\t*\t*\t*\t*\t*\tend=6\n");
  evidence(d + "/e2.vcf.gz", "c1\t20\t*\t*\t*\t*\t*\tend=21\nc1\t500\t*\t*\t*\t*\t*\tend=502\nc2\t1\t*\t*\t*\t*\t*\tend=2\n");
  for (const char* mode : {"merge_sv_data", "merge_sv_mate"}) {
    SCOPED_TRACE(mode);
    o = runDriver(d, std::string("--algo Tolvane --") + mode + " ev.vcf.gz e1.vcf.gz e2.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("hdr contig set size 2\n"), std::string::npos) << o.err;
    const std::string want = sh("cd '" + d + "' && zcat e1.vcf.gz e2.vcf.gz | grep -v '^#' | sort -s -k1,1 -k2,2n");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(sh("cd '" + d + "' && zcat ev.vcf.gz | grep -v '^#'"), want);
    EXPECT_NE(sh("bcftools view -h '" + d + "/ev.vcf.gz'").find("##contig=<ID=c2,length=500>"), std::string::npos);
    EXPECT_EQ(sh("tabix -l '" + d + "/ev.vcf.gz'"), "c1\nc2\n");
  }
  // A missing first partial fails with the reader's message and leaves no output.
  o = runDriver(d, "--algo Tolvane --merge_sv_data out.vcf.gz nope.vcf.gz e2.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("Failed to open file nope.vcf.gz"), std::string::npos) << o.err;
  EXPECT_TRUE(noOutputLeft(d));
}

// Tolvane2: the construction errors that need inputs (the option errors are
// tested in-process), help, header, statistics file and merge runs.
TEST(Tolvane2Test, ConstructionErrors) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}, {"N1", "NORMAL"}});
  makeVcf(d + "/badlength.vcf.gz", "c1", 5000);
  makeVcf(d + "/badcontig.vcf.gz", "zz", 3000);
  const std::string tn = "-r ref.fa -i in.bam --algo Tolvane2 --tumor_sample TUMOR --normal_sample NORMAL ";
  struct Case {
    std::string args, message;
  } cases[] = {
      {tn + "--no_such_option out.vcf.gz", "Tolvane2: unknown option \n"},
      {tn + "--filter_t_alt_frac 0.1 out.vcf.gz", "filter_t_alt_frac: Invalid argument\nTolvane2: unknown option\n"},
      {tn + "--max_region_size 0 out.vcf.gz", "Tolvane2: invalid max_region_size 0"},
      {"-r ref.fa -i in.bam --algo Tolvane2 --detect_pon out.vcf.gz", "Tolvane2: multiple tumor sample id"},
      {tn + "--germline_vcf badlength.vcf.gz out.vcf.gz",
       "Tolvane2: Contigs in vcf badlength.vcf.gz are not compatible with reference"},
      {tn + "--given badcontig.vcf.gz out.vcf.gz",
       "Tolvane2: contigs in vcf badcontig.vcf.gz are not compatible with the reference"},
      {tn + "--merge out.vcf.gz p.vcf.gz", "Tolvane2: --merge must not have input reference or bam files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    drivertest::Outcome o = runDriver(d, c.args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(noOutputLeft(d));
  }
  drivertest::Outcome o = runDriver(d, "--help algo Tolvane2");
  EXPECT_EQ(o.status, 0) << o.err;
  size_t entries = 0;
  const size_t at = o.err.find("Options for Tolvane2:\n");
  ASSERT_NE(at, std::string::npos) << o.err;
  std::istringstream lines(o.err.substr(at));
  for (std::string l; std::getline(lines, l);) entries += l.rfind("      --", 0) == 0;
  EXPECT_EQ(entries, 17u) << o.err;
}

TEST(Tolvane2Test, HeaderStatisticsAndMerge) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  makeFixture(d, {{"T1", "TUMOR"}, {"N1", "NORMAL"}});
  const std::string tn = "-r ref.fa -i in.bam --algo Tolvane2 --tumor_sample TUMOR --normal_sample NORMAL ";
  makeVcf(d + "/af.vcf.gz", "c1", 3000, "AF=0.01");
  makeVcf(d + "/pon.vcf.gz", "c1", 3000);
  drivertest::Outcome o =
      runDriver(d, "-t 2 " + tn + "--germline_vcf af.vcf.gz --pon pon.vcf.gz --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  expectGoldenHeader(d + "/out.vcf.gz", "tolvane2_header.txt");
  const std::string h = sh("bcftools view -h '" + d + "/out.vcf.gz'");
  for (const char* line :
       {"##tumor_sample=TUMOR\n", "##normal_sample=NORMAL\n",
        "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">",
        "##INFO=<ID=NALOD,Number=A,Type=Float,", "##INFO=<ID=PON,Number=0,Type=Flag,", "##INFO=<ID=TLOD,Number=A,",
        // the caller's own line replaces the annotator's of the same ID
        "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"negative log 10 population allele frequencies of alt "
        "alleles\">",
        "##FORMAT=<ID=PS,", "##FORMAT=<ID=PID,", "##FORMAT=<ID=PGT,", "##INFO=<ID=DP,", "##INFO=<ID=SOR,",
        "##INFO=<ID=RPA,", "##INFO=<ID=STR,",
        // the caller's own annotators
        "##INFO=<ID=ADFQ,Number=A,Type=Float,Description=\"Allele depth fisher test phred score\">",
        "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description=\"Allele-specific forward/reverse read counts for "
        "strand bias tests. Includes the reference and alleles separated by |.\">",
        "##FORMAT=<ID=AD,", "##FORMAT=<ID=F1R2,", "##FORMAT=<ID=F2R1,", "##FORMAT=<ID=SB,Number=4,", "##INFO=<ID=MPOS,"})
    EXPECT_NE(h.find(line), std::string::npos) << line;
  for (const char* id : {"ID=AS_FS,", "ID=FS,", "ID=AS_SOR,", "ID=SA_POST_PROB,", "ID=SA_MAP_AF,", "ID=MQ,"})
    EXPECT_EQ(h.find(id), std::string::npos) << id;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/out.vcf.gz'"), "NORMAL\nTUMOR\n");
  // Reads of the reference only: nothing active, the callable loci are those of depth 10.
  EXPECT_EQ(testutil::read_file(d + "/out.vcf.gz.stats"),
            "statistic\tvalue\ncallable\t" + std::to_string(tnfixture::depthCallable("'" + d + "/in.bam'")) + "\n");
  EXPECT_EQ(testutil::run("samtools quickcheck '" + d + "/hap.bam'"), 0);
  // Columns in name order: tumor A before normal B.
  testutil::run("mkdir -p '" + d + "/ab'");
  makeFixture(d + "/ab", {{"A1", "A"}, {"B1", "B"}});
  o = runDriver(d + "/ab", "-r ref.fa -i in.bam --algo Tolvane2 --tumor_sample A --normal_sample B ab.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/ab/ab.vcf.gz'"), "A\nB\n");
  // Tumor only, and no phasing.
  ASSERT_EQ(testutil::run("cd '" + d + "' && samtools view -b -r T1 -o t.bam in.bam && samtools index t.bam"), 0);
  o = runDriver(d, "-r ref.fa -i t.bam --algo Tolvane2 --tumor_sample TUMOR --phasing 0 to.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string to = sh("bcftools view -h '" + d + "/to.vcf.gz'");
  EXPECT_EQ(sh("bcftools query -l '" + d + "/to.vcf.gz'"), "TUMOR\n");
  expectGoldenHeader(d + "/to.vcf.gz", "tolvane2_header_tumor_only.txt");
  EXPECT_EQ(to.find("##normal_sample"), std::string::npos);
  for (const char* id : {"ID=PID,", "ID=PGT,"}) EXPECT_EQ(to.find(id), std::string::npos) << id;
  // PS is one of the caller's own header lines, whatever the selection.
  EXPECT_NE(to.find("##FORMAT=<ID=PS,"), std::string::npos);

  // Merge: the parts of three shard runs, and the sum of the partials'
  // counts.
  const char* regions[] = {"c1:1-1000", "c1:1001-2000", "c1:2001-3000"};
  for (int k = 0; k < 3; ++k) {
    o = runDriver(d, "--shard " + std::string(regions[k]) + " " + tn + "p" + std::to_string(k + 1) + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  testutil::write_file(d + "/p1.vcf.gz.stats", "statistic\tvalue\ncallable\t10\n");
  testutil::write_file(d + "/p2.vcf.gz.stats", "statistic\tvalue\ncallable\t0\n");
  testutil::write_file(d + "/p3.vcf.gz.stats", "statistic\tvalue\ncallable\t5\n");
  o = runDriver(d, "--algo Tolvane2 --merge --bam_output mhap.bam m.vcf.gz p1.vcf.gz p2.vcf.gz p3.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/m.vcf.gz.stats"), "statistic\tvalue\ncallable\t15\n");
  EXPECT_EQ(sh("bcftools query -l '" + d + "/m.vcf.gz'"), "NORMAL\nTUMOR\n");
  EXPECT_FALSE(testutil::file_exists(d + "/mhap.bam"));
  // A partial without its statistics file, or with a bad second line: the
  // reader's message, status 255 and no output.
  testutil::run("rm '" + d + "/p2.vcf.gz.stats'");
  o = runDriver(d, "--algo Tolvane2 --merge out2.vcf.gz p1.vcf.gz p2.vcf.gz");
  EXPECT_EQ(o.status, 255);
  EXPECT_NE(o.err.find("Tolvane2: cannot open file p2.vcf.gz.stats, No such file or directory"), std::string::npos)
      << o.err;
  testutil::write_file(d + "/p2.vcf.gz.stats", "statistic\tvalue\nuncallable\t3\n");
  o = runDriver(d, "--algo Tolvane2 --merge out2.vcf.gz p1.vcf.gz p2.vcf.gz");
  EXPECT_EQ(o.status, 255);
  EXPECT_NE(o.err.find("Tolvane2: failed to read file p2.vcf.gz.stats, "), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/out2.vcf.gz"));
  EXPECT_FALSE(testutil::file_exists(d + "/out2.vcf.gz.stats"));
  // A statistics file that cannot be created ends the run with no output.
  testutil::run("mkdir -p '" + d + "/blocked.vcf.gz.stats'");
  o = runDriver(d, tn + "blocked.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("Tolvane2: cannot open file blocked.vcf.gz.stats, "), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/blocked.vcf.gz"));
}

// The simulated structural-variant set of the TNsv tests, made once per
// build tree.
const std::string kSvSet = PELMORIX_BINARY_DIR "/tests/tnsv_set";

void needSvSet() {
  needTools();
  for (const char* t : {"dwgsim", "bwa"}) ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed (Debian package " << t << ")";
  ASSERT_EQ(testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSvSet + ".lock' python3 '" +
                          std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnsv_sim.py' '" + kSvSet + "'"),
            0)
      << "simulation failed";
}

std::string records(const std::string& vcf) { return sh("bcftools view -H '" + vcf + "' 2>&1"); }

// Whether a record line has its position, END or a breakend mate within
// the tolerance of the border on contig: svTol for structural variants
// (INFO SVTYPE), smallTol for small variants.
bool nearBorder(const std::string& line, const std::string& contig, long border, long smallTol, long svTol) {
  std::vector<std::string> f;
  std::istringstream is(line);
  for (std::string x; std::getline(is, x, '\t');) f.push_back(x);
  if (f.size() < 8) return false;
  const size_t t = f[7].find("SVTYPE=");
  const long tol = t != std::string::npos && (t == 0 || f[7][t - 1] == ';') ? svTol : smallTol;
  auto close = [&](const std::string& c, long pos) { return c == contig && std::labs(pos - border) <= tol; };
  if (close(f[0], std::atol(f[1].c_str()))) return true;
  const size_t e = f[7].find("END=");
  if (e != std::string::npos && (e == 0 || f[7][e - 1] == ';') && close(f[0], std::atol(f[7].c_str() + e + 4)))
    return true;
  const size_t b = f[4].find_first_of("[]");
  if (b != std::string::npos) {
    const size_t colon = f[4].find(':', b);
    if (colon != std::string::npos && close(f[4].substr(b + 1, colon - b - 1), std::atol(f[4].c_str() + colon + 1)))
      return true;
  }
  return false;
}

// The record lines found in only one of two sorted sets: those near the
// border are counted (returned), the others listed.
int borderDifferences(const std::string& a, const std::string& b, const std::string& contig, long border,
                      long smallTol, long svTol, std::vector<std::string>& onlyA, std::vector<std::string>& onlyB) {
  auto lines = [](const std::string& t) {
    std::vector<std::string> v;
    std::istringstream is(t);
    for (std::string l; std::getline(is, l);) v.push_back(l);
    return v;
  };
  const std::vector<std::string> la = lines(a), lb = lines(b);
  std::vector<std::string> da, db;
  std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(da));
  std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(db));
  int near = 0;
  for (const auto& [from, to] : {std::pair{&da, &onlyA}, std::pair{&db, &onlyB}})
    for (const std::string& l : *from) {
      if (nearBorder(l, contig, border, smallTol, svTol)) ++near;
      else to->push_back(l);
    }
  return near;
}

// The SV stage end to end: one traversal run (kept temporaries, then again
// on one thread), and the sharded work flow of shard runs, the three merge
// runs and the solver run, which gives the same calls.
TEST(TolvaneSv, TraversalAndShardedWorkFlow) {
  needSvSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  testutil::run("mkdir -p '" + d + "/tmp'");
  const std::string in = "-r " + kSvSet + "/ref.fa -i " + kSvSet + "/tumor.bam -i " + kSvSet + "/normal.bam ";
  const std::string algo = "--algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL ";
  drivertest::Outcome o =
      runDriver(d, "-t 4 --temp_dir tmp " + in + algo + "--disable_detector snv_indel --keep_tmp_output sv.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string out = d + "/sv.vcf.gz";
  int st = 0;
  EXPECT_EQ(sh("bcftools view '" + out + "' 2>&1 >/dev/null", &st), "");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sh("bcftools query -l '" + out + "'"), "TUMOR\nNORMAL\n");
  for (const char* kept : {"sv.vcf.gz_pre.vcf.gz", "sv.vcf.gz_sv.vcf.gz", "sv.vcf.gz_sv.data.data.vcf.gz",
                           "sv.vcf.gz_sv.data.mat.vcf.gz"}) {
    EXPECT_TRUE(testutil::file_exists(d + "/" + kept)) << kept;
    EXPECT_TRUE(testutil::file_exists(d + "/" + kept + ".tbi")) << kept;
  }
  const std::string calls = records(out);
  ASSERT_NE(calls, "");
  EXPECT_EQ(calls, sh("bcftools view -H -f .,PASS '" + d + "/sv.vcf.gz_sv.vcf.gz'"));
  EXPECT_EQ(sh("bcftools view -H '" + d + "/sv.vcf.gz_pre.vcf.gz' | wc -l"), "0\n");
  EXPECT_NE(o.err.find("output file size: " + std::to_string(testutil::read_file(out).size()) + "\n"),
            std::string::npos)
      << o.err;
  // the default mate-distance window is wide for this library: one line
  // says so, with the library's figures
  const std::string note = "Tolvane: the mate-distance window (--min_isize -500 --max_isize 1000) hides deletions";
  const size_t at = o.err.find(note);
  EXPECT_NE(at, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(note, at + 1), std::string::npos) << o.err;
  // The planted somatic events by type, and no call at the germline ones.
  const std::string judged = sh("python3 '" PELMORIX_SOURCE_DIR "/tests/driver/tnsv_calls.py' fus '" + kSvSet +
                                "' '" + out + "' 2>&1");
  std::map<std::string, std::pair<int, int>> m;
  std::istringstream is(judged);
  for (std::string line; std::getline(is, line);) {
    std::istringstream ws(line);
    std::string k;
    int a = 0, b = 0;
    if (ws >> k >> a >> b) {
      std::string prefix = k.substr(0, k.find('_'));
      if (k.rfind("INVBOTH", 0) == 0) prefix = "INVBOTH";
      m[prefix].first += a;
      m[prefix].second += b;
    }
  }
  for (const auto& [type, rate] : std::map<std::string, double>{{"DEL", 0.75}, {"DUP", 0.7}, {"INV", 0.85},
                                                                 {"INVBOTH", 0.7}, {"TRA", 0.9}, {"precision", 0.95}}) {
    ASSERT_GT(m[type].second, 0) << type << "\n" << judged;
    EXPECT_GE(m[type].first, rate * m[type].second) << type << "\n" << judged;
  }
  EXPECT_LE(m["germline"].first, 0.05 * m["germline"].second) << judged;
  EXPECT_TRUE(testutil::list_dir(d + "/tmp").empty());

  // The small variants alone; with both detectors the output is exactly
  // the union of the two runs' records (no SV call masks here: the default
  // mask extension is 0).
  o = runDriver(d, "-t 4 " + in + algo + "--disable_detector sv small.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  auto sorted = [&](const std::string& cmd) { return sh(cmd + " | LC_ALL=C sort"); };
  const std::string both =
      sorted("(bcftools view -H '" + d + "/small.vcf.gz'; bcftools view -H '" + out + "')");
  EXPECT_NE(sh("bcftools view -H '" + d + "/small.vcf.gz' | wc -l"), "0\n");

  // One thread, both detectors and a pre-output named by the user (read
  // back before the run puts it in place): the union; the named pre-output
  // stays, and without --keep_tmp_output nothing else is left.
  o = runDriver(d, "-t 1 --temp_dir tmp " + in + algo + "--pre_output pre.vcf.gz one.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sorted("bcftools view -H '" + d + "/one.vcf.gz'"), both);
  EXPECT_EQ(sh("bcftools query -l '" + d + "/pre.vcf.gz'"), "TUMOR\nNORMAL\n");
  EXPECT_TRUE(testutil::list_dir(d + "/tmp").empty());
  for (const std::string& f : testutil::list_dir(d)) EXPECT_EQ(f.rfind("one.vcf.gz_", 0), std::string::npos) << f;

  // With a mask extension of 1000 the output is the small-variant records
  // that lie outside every padded span of a passing SV record (bedtools
  // intersect -v on the spans from END and CIPOS/CIEND), plus the SV
  // records; records overlapping the span of an SV that is not their
  // neighbour (nested spans, where only the neighbours are looked at) are
  // left out of the comparison. No small variant is planted in this set,
  // so every small-variant PASS call is false: masking only removes them
  // (precision never falls; recall has no truth site to change).
  o = runDriver(d, "-t 4 " + in + algo + "--sv_mask_ext 1000 masked.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string oracle = sh(std::string(testutil::test_python()) + " '" PELMORIX_SOURCE_DIR
                                "/tests/driver/tolvane_mask_oracle.py' '" + d + "/small.vcf.gz' '" + out +
                                "' 1000 '" + d + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << oracle;
  std::cout << "mask extension 1000: " << oracle;
  long spans = 0, dropped = 0, nested = 0;
  ASSERT_EQ(std::sscanf(oracle.c_str(), "spans %ld dropped %ld nested %ld", &spans, &dropped, &nested), 3) << oracle;
  EXPECT_GT(spans, 0);
  EXPECT_GT(dropped, 0) << "no small-variant record lies in a mask span: the check shows nothing";
  auto without = [&](const std::string& lines) {
    std::set<std::string> skip;
    std::istringstream ns(testutil::read_file(d + "/nested.txt"));
    for (std::string l; std::getline(ns, l);) skip.insert(l);
    std::string kept;
    std::istringstream is(lines);
    for (std::string l; std::getline(is, l);)
      if (!skip.count(l)) kept += l + "\n";
    return kept;
  };
  const std::string masked = sorted("zcat '" + d + "/masked.vcf.gz' | grep -v '^#'");
  EXPECT_EQ(without(masked), without(testutil::read_file(d + "/expected.txt")));
  const auto passSmall = [&](const std::string& vcf) {
    return std::stol(sh("bcftools view -H -f PASS '" + vcf + "' | grep -v 'SVTYPE=' | wc -l"));
  };
  EXPECT_LE(passSmall(d + "/masked.vcf.gz"), passSmall(d + "/small.vcf.gz"));

  // Shard runs (one border inside chrA), the merges of their partial files,
  // and the solver run.
  const char* shards[] = {"chrA:1-200000", "chrA:200001-400000", "chrB:1-200000"};
  for (int i = 0; i < 3; ++i) {
    const std::string tag = std::to_string(i + 1);
    o = runDriver(d, "-t 2 " + in + "--shard " + shards[i] + " " + algo + "--sv_data_tmp_output d" + tag +
                         ".vcf.gz --sv_mate_tmp_output m" + tag + ".vcf.gz p" + tag + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  for (const char* merge :
       {"--merge pm.vcf.gz p1.vcf.gz p2.vcf.gz p3.vcf.gz", "--merge_sv_data dm.vcf.gz d1.vcf.gz d2.vcf.gz d3.vcf.gz",
        "--merge_sv_mate mm.vcf.gz m1.vcf.gz m2.vcf.gz m3.vcf.gz"}) {
    o = runDriver(d, std::string("--algo Tolvane ") + merge);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  o = runDriver(d, "-t 2 " + in + algo +
                       "--sv_solver --pre_output pm.vcf.gz --sv_data_tmp_output dm.vcf.gz --sv_mate_tmp_output "
                       "mm.vcf.gz solved.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // The traversal's records, but for those with a position or breakpoint
  // near the border at chrA:200000 (at most 1% of the records): within
  // 2 x 300 + 100 bases (twice the largest active region plus its padding)
  // for small variants, 1 kb for SVs.
  const std::string solved = sorted("bcftools view -H '" + d + "/solved.vcf.gz'");
  std::vector<std::string> onlyOne, onlyOther;
  const int near = borderDifferences(both, solved, "chrA", 200000, 2 * 300 + 100, 1000, onlyOne, onlyOther);
  EXPECT_TRUE(onlyOne.empty()) << "traversal records missing away from the border:\n" << testing::PrintToString(onlyOne);
  EXPECT_TRUE(onlyOther.empty()) << "records added away from the border:\n" << testing::PrintToString(onlyOther);
  const size_t total = size_t(std::count(both.begin(), both.end(), '\n'));
  ASSERT_GT(total, 0u);
  std::cout << "sharded work flow: " << near << " of " << total << " records differ near the border\n";
  EXPECT_LE(double(near), 0.01 * double(total));
  // The solver keeps the files the user named.
  for (const char* f : {"pm.vcf.gz", "dm.vcf.gz", "mm.vcf.gz"}) EXPECT_TRUE(testutil::file_exists(d + "/" + f)) << f;
  // A solver run with a reference but no reads fails at completion.
  o = runDriver(d, "-r " + kSvSet + "/ref.fa " + algo +
                       "--sv_solver --pre_output pm.vcf.gz --sv_data_tmp_output dm.vcf.gz --sv_mate_tmp_output "
                       "mm.vcf.gz nored.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("Tolvane: Missing bam input"), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/nored.vcf.gz"));
}

// The default structural-variant mode on the other simulated samples: a
// tumor simulated from the normal genome gives no PASS line, and on the
// deeper insertion set (tnsv_sim.py --deep-ins) each insertion is a PASS
// line within 10 bases of its position, with no other PASS line.
// The user's mapper command: run once, with the reference as its one
// argument, FASTQ on its standard input and SAM on its standard output, and
// the run's file names kept whole in a temporary folder whose name holds a
// blank and a single quote.
TEST(TolvaneSv, MapperCommand) {
  needSvSet();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testutil::have_tool("minimap2")) << "minimap2 is needed (Debian package minimap2)";
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  testutil::write_file(d + "/wrap.sh", "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$# $1\" >>\"$d/calls.txt\"\n"
                                       "tee \"$d/in.fq\" | minimap2 -a \"$1\" - 2>/dev/null | tee \"$d/out.sam\"\n");
  ASSERT_EQ(testutil::run("chmod +x '" + d + "/wrap.sh' && mkdir -p \"" + d + "/tmp dir ' q\""), 0);
  drivertest::Outcome o = runDriver(d, "-t 2 --temp_dir \"tmp dir ' q\" -r " + kSvSet + "/ref.fa -i " + kSvSet +
                                           "/tumor.bam -i " + kSvSet + "/normal.bam --algo Tolvane --tumor_sample "
                                           "TUMOR --normal_sample NORMAL --disable_detector snv_indel --sv_map_cmd '" +
                                           d + "/wrap.sh' sv.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("mapper exited"), std::string::npos) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/calls.txt"), "1 " + kSvSet + "/ref.fa\n");
  const std::string fq = testutil::read_file(d + "/in.fq");
  ASSERT_FALSE(fq.empty());
  EXPECT_EQ(fq[0], '@');
  EXPECT_NE(testutil::read_file(d + "/out.sam").find("@SQ\tSN:chrA"), std::string::npos);
  EXPECT_NE(records(d + "/sv.vcf.gz"), "");
  EXPECT_TRUE(testutil::list_dir(d + "/tmp dir ' q").empty());

  // The same mapper failing after it wrote its alignments ends the run with
  // its status: one line, status 255, no output and nothing temporary left.
  testutil::write_file(d + "/fail.sh", "#!/bin/sh\nminimap2 -a \"$1\" - 2>/dev/null\nexit 2\n");
  ASSERT_EQ(testutil::run("chmod +x '" + d + "/fail.sh'"), 0);
  o = runDriver(d, "-t 2 --temp_dir \"tmp dir ' q\" -r " + kSvSet + "/ref.fa -i " + kSvSet + "/tumor.bam -i " +
                       kSvSet + "/normal.bam --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL "
                       "--disable_detector snv_indel --sv_map_cmd '" + d + "/fail.sh' failed.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  const std::string line = "Realigning failed: the mapper exited with status 2\n";
  const size_t first = o.err.find(line);
  EXPECT_NE(first, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(line, first + 1), std::string::npos) << o.err;
  for (const std::string& name : testutil::list_dir(d)) EXPECT_EQ(name.find("failed"), std::string::npos) << name;
  EXPECT_TRUE(testutil::list_dir(d + "/tmp dir ' q").empty());
}

TEST(TolvaneSv, DefaultModeNullTumorAndInsertions) {
  needSvSet();
  if (HasFatalFailure()) return;
  const std::string deep = PELMORIX_BINARY_DIR "/tests/tnsv_ins_set";
  ASSERT_EQ(testutil::run("flock '" + deep + ".lock' python3 '" PELMORIX_SOURCE_DIR "/tests/driver/tnsv_sim.py' '" +
                          deep + "' --deep-ins"),
            0)
      << "simulation failed";
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string algo = "--algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel ";
  drivertest::Outcome o = runDriver(d, "-t 4 -r " + kSvSet + "/ref.fa -i " + kSvSet + "/null_tumor.bam -i " + kSvSet +
                                           "/normal.bam " + algo + "null.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools view -H -f PASS '" + d + "/null.vcf.gz' | wc -l"), "0\n");
  o = runDriver(d, "-t 4 -r " + deep + "/ref.fa -i " + deep + "/tumor.bam -i " + deep + "/normal.bam " + algo +
                       "ins.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string pass = sh("bcftools query -f '%POS %INFO/SVTYPE\\n' -i 'FILTER=\"PASS\"' '" + d + "/ins.vcf.gz'");
  std::istringstream is(pass);
  std::vector<long> at;
  for (std::string line; std::getline(is, line);) {
    std::istringstream ws(line);
    long p = 0;
    std::string type;
    ws >> p >> type;
    EXPECT_EQ(type, "INS") << pass;
    at.push_back(p);
  }
  ASSERT_EQ(at.size(), 3u) << pass;
  const long truth[] = {12001, 30001, 47001};
  for (size_t i = 0; i < 3; ++i) EXPECT_LE(std::labs(at[i] - truth[i]), 10) << pass;
}

// The composite caller's own SV set (tnsv_sim.py --tolvane-sv: tumor 80x,
// normal 40x, two deletions, a duplication, an inversion and a
// translocation, somatic; a germline deletion in both samples): every
// somatic event is among the calls, nothing is called at the germline
// deletion, and at least as many events are found as by delly call +
// delly filter -f somatic on the same BAMs, judged by the same comparator.
TEST(TolvaneSv, PlantedEventsAtLeastAsManyAsDelly) {
  needTools();
  if (HasFatalFailure()) return;
  for (const char* t : {"dwgsim", "bwa", "delly"})
    ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed (Debian package " << t << ")";
  const std::string set = PELMORIX_BINARY_DIR "/tests/tolvane_sv_set";
  ASSERT_EQ(testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + set + ".lock' python3 '" +
                          std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnsv_sim.py' '" + set + "' --tolvane-sv"),
            0)
      << "simulation failed";
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string run = "-r " + set + "/ref.fa -i " + set + "/tumor.bam -i " + set + "/normal.bam --algo Tolvane "
                          "--tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel ";
  drivertest::Outcome o = runDriver(d, "-t 4 " + run + "sv.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  EXPECT_EQ(sh("bcftools view '" + d + "/sv.vcf.gz' 2>&1 >/dev/null", &st), "");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sh("bcftools query -l '" + d + "/sv.vcf.gz'"), "TUMOR\nNORMAL\n");
  o = runDriver(d, "-t 1 " + run + "one.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(records(d + "/one.vcf.gz"), records(d + "/sv.vcf.gz"));

  ASSERT_EQ(testutil::run("printf 'TUMOR\\ttumor\\nNORMAL\\tcontrol\\n' > '" + d + "/samples.tsv' && cd '" + d +
                          "' && OMP_NUM_THREADS=2 delly call -g '" + set + "/ref.fa' -o d.bcf '" + set +
                          "/tumor.bam' '" + set + "/normal.bam' >/dev/null 2>&1 && delly filter -f somatic -s "
                          "samples.tsv -o ds.bcf d.bcf >/dev/null 2>&1 && bcftools view -Oz -o delly.vcf.gz ds.bcf"),
            0);
  // per class "found total"; the events found over the somatic classes
  // (an inversion counts with one junction, as the comparator's INV rows)
  auto judge = [&](const std::string& vcf, std::string* text) {
    *text = sh("python3 '" PELMORIX_SOURCE_DIR "/tests/driver/tnsv_calls.py' fus '" + set + "' '" + vcf + "' 2>&1");
    std::map<std::string, std::pair<int, int>> m;
    std::istringstream is(*text);
    for (std::string line; std::getline(is, line);) {
      std::istringstream ws(line);
      std::string k;
      int a = 0, b = 0;
      if (ws >> k >> a >> b) m[k] = {a, b};
    }
    return m;
  };
  std::string ours, delly;
  auto a = judge(d + "/sv.vcf.gz", &ours);
  auto b = judge(d + "/delly.vcf.gz", &delly);
  int foundOurs = 0, foundDelly = 0;
  for (const char* k : {"DEL_500+", "DUP_500+", "INV_500+", "TRA"}) {
    ASSERT_GT(a[k].second, 0) << k << "\n" << ours;
    EXPECT_EQ(a[k].first, a[k].second) << k << "\n" << ours;
    foundOurs += a[k].first;
    foundDelly += b[k].first;
  }
  EXPECT_EQ(a["DEL_500+"].second, 2) << ours;
  std::cout << "somatic events found: ours " << foundOurs << ", delly " << foundDelly << "\n";
  EXPECT_GE(foundOurs, foundDelly) << ours << "delly:\n" << delly;
  EXPECT_EQ(a["germline"], std::make_pair(0, 1)) << ours;
  // no PASS record near the germline deletion (chrX, 40,001-42,000)
  EXPECT_EQ(sh("bcftools view -H -f PASS -r chrX:39000-43000 '" + d + "/sv.vcf.gz' | wc -l"), "0\n");
}

}  // namespace
