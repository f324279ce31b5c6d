// Call-set metrics (CollectVCMetrics) and sequencing-artifact metrics
// (SequenceArtifactMetricsAlgo) run by driver: Picard and bcftools judge the
// tables on a simulated set, known damage shows where it was put, small
// fixtures pin the counting rules, and bad options, inputs and outputs fail
// without leaving files behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::Outcome;
using drivertest::runDriver;

// Holds the helper scripts. The macro has to expand to a quoted string, because it is joined to
// "/tests/driver" as two adjacent literals. An absolute path is needed here: judge() changes into
// the temporary folder before it starts python3, so a path relative to the build folder would no
// longer resolve.
const std::string kSource = PELMORIX_SOURCE_DIR "/tests/driver";

// Suffixes that the driver puts behind the output prefix, leading dot included, so prefix "vc"
// gives "vc.variant_calling_summary_metrics". The comparison loops and the full-device test walk
// this list, so a table left out of it goes unchecked there.
const char* const kVcSuffixes[] = {".variant_calling_summary_metrics", ".variant_calling_detail_metrics"};
const char* const kArtSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                    ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                    ".error_summary_metrics",      ".oxog_metrics"};

// Made once per build tree under a lock (vcmet_set.sh).
std::string vcmetSet() {
  // The search stops at the first missing tool and hands back an empty path. ADD_FAILURE is used
  // because the ASSERT macros return without a value and so do not compile in a function that
  // returns a string. Callers therefore have to test the result for emptiness.
  for (const char* tool : {"dwgsim", "bwa", "samtools", "bcftools", "bgzip", "tabix", "picard-tools", "flock"})
    if (!testutil::have_tool(tool)) {
      ADD_FAILURE() << tool << " is missing (packages dwgsim, bwa, samtools, bcftools, tabix, picard-tools, util-linux)";
      return "";
    }
  // The scripts are passed by name next to their folder, and the last argument picks the one of
  // them that builds the set.
  return drivertest::makeSetOnce("vcmet_1", kSource, {"vcmet_sim.py", "vcmet_set.sh"}, "vcmet_set.sh");
}

// One table of a metric file: rows of column name -> value.
using Row = std::map<std::string, std::string>;

// Keeps empty fields, which the tables need so that a blank cell does not shift the columns after
// it: "a\t\tb" gives "a", "", "b". Text ending in the separator gives a last empty string, and
// empty input gives one empty string, not an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    // The last piece has no separator behind it, so npos is passed on as "to the end"; computing
    // npos - from there would only work by accident of being larger than the rest.
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The first table of a file (after the command-line line).
std::vector<Row> table(const std::string& text) {
  std::vector<Row> rows;
  std::vector<std::string> cols;
  // The first line that is neither empty nor a '#' line becomes the column titles, and the lines
  // after it become rows. Before the titles, empty and '#' lines are skipped; after them, the
  // first such line ends the table, so a second section further down is not mixed in. A file of
  // titles alone gives no rows.
  for (const std::string& line : split(text, '\n')) {
    if (line.empty() || line[0] == '#') {
      if (!cols.empty()) break;
      continue;
    }
    const std::vector<std::string> f = split(line, '\t');
    if (cols.empty()) {
      cols = f;
      continue;
    }
    Row r;
    // A row shorter than the titles simply lacks its last columns. Tests read cells with at(),
    // which throws for a column that is absent, so a short row or a renamed column fails the test
    // and does not pass as an empty value.
    for (size_t i = 0; i < cols.size() && i < f.size(); ++i) r[cols[i]] = f[i];
    rows.push_back(r);
  }
  return rows;
}

// Fixture for both metric families. gtest makes a new object for each test, so dir starts out as
// that test's own folder and file names may repeat between tests. Tests on simulated data call
// linkSet() first; the others write their own ref.fa and inputs.
class VCMet : public ::testing::Test {
 protected:
  // Links the shared files into the test's folder under short names, each index beside its data
  // file, where htslib-based tools look for it. Opening one of these names for writing would
  // follow the link into the set that other tests read, so a test that writes its own ref.fa must
  // not call this first.
  void linkSet() {
    data = vcmetSet();
    ASSERT_FALSE(data.empty());
    for (const char* f : {"ref.fa", "ref.fa.fai", "ref.dict", "calls.vcf.gz", "calls.vcf.gz.tbi", "db.vcf.gz",
                          "db.vcf.gz.tbi", "dbm.vcf.gz", "dbm.vcf.gz.tbi", "empty_db.vcf.gz", "empty_db.vcf.gz.tbi",
                          "art.bam", "art.bam.bai"})
      ASSERT_EQ(testutil::run("ln -sf '" + data + "/" + f + "' '" + dir.file(f) + "'"), 0);
  }
  // The run happens inside dir, which is why the argument strings use bare file names and why
  // expected messages can quote those names exactly.
  Outcome driver(const std::string& args) { return runDriver(dir.path(), args); }
  std::string read(const std::string& f) { return testutil::read_file(dir.file(f)); }
  // Cuts off the first line, the recorded command line, which differs between runs by output
  // prefix and thread count and would spoil comparisons. In text without a line end, find gives
  // npos, and npos + 1 wraps to 0, so the whole text comes back.
  std::string body(const std::string& f) {
    const std::string s = read(f);
    return s.substr(s.find('\n') + 1);
  }
  // An empty result means that the judge script exited with 0; its output is then dropped.
  // Otherwise the text holds what it printed, with stderr merged in so that a Python traceback
  // shows up, and the exit status. Tests compare with "" so that gtest prints this text as the
  // failure message.
  std::string judge(const std::string& args) {
    int status = 0;
    const std::string out = testutil::run_output(
        "cd '" + dir.path() + "' && python3 " + kSource + "/vcmet_judge.py " + args + " 2>&1", &status);
    return status == 0 ? std::string() : out + "(status " + std::to_string(status) + ")";
  }
  // Runs one Picard tool with its log kept in picard.log, which the next call overwrites. Silent
  // validation keeps Picard from refusing or complaining about records it finds irregular, since
  // the tables are what is compared here, not the input's format.
  void picard(const std::string& args) {
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && picard-tools " + args +
                            " VALIDATION_STRINGENCY=SILENT >picard.log 2>&1"),
              0)
        << read("picard.log");
  }
  // Metric files in the folder, finished or temporary; with a stem, only
  // those of the output prefix stem.
  std::vector<std::string> metricFiles(const std::string& stem = "") {
    // Matches "_metrics" anywhere in a name, so a temporary file with something added behind the
    // suffix is found too. The stem is likewise searched anywhere: "e" matches names containing
    // "e.", which would include "one.oxog_metrics" as well as "e.oxog_metrics". Pick stems with
    // the other prefixes of the test in mind.
    std::vector<std::string> out;
    for (const std::string& f : testutil::list_dir(dir.path()))
      if (f.find("_metrics") != std::string::npos && (stem.empty() || f.find(stem + ".") != std::string::npos))
        out.push_back(f);
    return out;
  }
  // A bgzipped, indexed VCF of the given body lines.
  void vcf(const std::string& name, const std::string& samples, const std::string& records) {
    // The contig lengths 60 and 30 have to equal those of the fixture references, because the
    // driver refuses a VCF whose contigs do not fit the reference. Records must come sorted and
    // end in a line break, since tabix indexes them as given. Empty records still make a valid,
    // indexed file, which is how a case runs without known sites.
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60>\n##contig=<ID=chr2,length=30>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    // Samples are tab-separated names. Without them the FORMAT column is left out too, which makes
    // a sites-only file.
    if (!samples.empty()) text += "\tFORMAT\t" + samples;
    text += "\n" + records;
    testutil::write_file(dir.file(name), text);
    // bgzip replaces the plain file by name.gz, so callers pass "x.vcf" here and "x.vcf.gz" to the
    // driver.
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && bgzip -f " + name + " && tabix -f -p vcf " + name + ".gz"),
              0);
  }
  std::string data;
  testutil::TempDir dir;
};

// ---------------------------------------------------------------- call set

// The shared set, made before the tests that read it (CTest fixtures,
// tests/test_sets.cmake).
TEST(TestSets, VcmetSet) { EXPECT_FALSE(vcmetSet().empty()); }

// Two outside tools check the same call set: Picard with known sites, then bcftools without them.
TEST_F(VCMet, PicardAndBcftoolsJudgeTheCallSetTables) {
  linkSet();
  // The membership dbSNP holds another allele at a call SNP, a record of SNP
  // and indel alleles, and deletions spanning a call SNP and a call indel.
  Outcome o = driver("-r ref.fa --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp dbm.vcf.gz vc");
  ASSERT_EQ(o.status, 0) << o.err;
  picard("CollectVariantCallingMetrics INPUT=calls.vcf.gz DBSNP=dbm.vcf.gz SEQUENCE_DICTIONARY=ref.dict OUTPUT=p");
  EXPECT_EQ(judge("vc vc p"), "");
  // The set exercises every kind of count.
  const Row sum = table(body("vc.variant_calling_summary_metrics")).at(0);
  // A column that is 0 on both sides would agree without testing anything. These checks make sure
  // the simulated calls reach the rarer counters, so a change to the simulation that drops, say,
  // complex indels fails here.
  for (const char* col : {"NUM_IN_DB_SNP", "NOVEL_SNPS", "FILTERED_SNPS", "NOVEL_INDELS", "FILTERED_INDELS",
                          "NUM_IN_DB_SNP_INDELS", "TOTAL_MULTIALLELIC_SNPS", "NUM_IN_DB_SNP_COMPLEX_INDELS",
                          "NUM_SINGLETONS"})
    EXPECT_NE(sum.at(col), "0") << col;
  EXPECT_EQ(table(body("vc.variant_calling_detail_metrics")).size(), 2u);
  // A run reading reads as well ignores them.
  ASSERT_EQ(driver("-r ref.fa -i art.bam --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp dbm.vcf.gz vr").status, 0);
  for (const char* s : kVcSuffixes) EXPECT_EQ(body(std::string("vr") + s), body(std::string("vc") + s));

  // bcftools stats of the PASS biallelic records, with no dbSNP at all.
  ASSERT_EQ(driver("-r ref.fa --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp empty_db.vcf.gz ve").status, 0);
  // bcftools stats counts whatever records it is handed. Filtered and multiallelic records have
  // columns of their own in the driver's table, so they are removed first to leave the records
  // that both sides count the same way.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && bcftools view -f PASS -m2 -M2 calls.vcf.gz | "
                          "bcftools stats - > stats.txt"),
            0);
  EXPECT_EQ(judge("stats ve.variant_calling_summary_metrics stats.txt"), "");
}

// One fixture: the call records (two samples s1 and s2 unless samples says
// otherwise), the dbSNP records, and the values expected in the summary row
// ("COL=value") and in sample rows ("s2:COL=value").
struct VcCase {
  // Printed with each failed check, as the cases share one loop and would otherwise be told apart
  // by number alone.
  const char* name;
  const char* samples;
  const char* calls;
  const char* dbsnp;
  // Besides these two forms, "rows=N" gives the number of sample rows in the detail table. Values
  // are compared as text, so "0.6" also pins how the number is printed.
  std::vector<std::string> expect;
};

// Runs the driver once per small call set and compares chosen cells of both tables. The alleles in
// the records alone decide the counts: several REF values such as AT do not occur in the reference
// of plain A bases, and the records are still expected to count.
TEST_F(VCMet, CountingRulesOnFixtures) {
  testutil::write_file(dir.file("ref.fa"), ">chr1\n" + std::string(60, 'A') + "\n>chr2\n" + std::string(30, 'C') + "\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx ref.fa"), 0);
  // Ratios come from summed counts, and a zero denominator prints 0. In the singleton case the
  // reference bias uses the 0/1 call alone: 6 / (6 + 4) = 0.6, while the 1/1 call with depths 0,8
  // stays out. For s1 in the sample without GT case, two heterozygous calls give (3 + 6) / (3 + 4
  // + 6 + 2) = 9 / 15 = 0.6. In the '*' case two transitions against one other SNP give 2.
  const std::vector<VcCase> cases = {
      {"sites-only input", "",
       "chr1\t5\t.\tA\tG\t50\tPASS\t.\nchr1\t9\t.\tA\tAT\t50\tPASS\t.\n", "",
       {"TOTAL_SNPS=0", "TOTAL_INDELS=0", "NUM_SINGLETONS=0", "PCT_DBSNP=0", "NOVEL_TITV=0", "rows=0"}},
      {"singletons: 0/1 is one, 1/1 is not", "s1\ts2",
       "chr1\t5\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:6,4\t0/0:9,0\n"
       "chr1\t7\t.\tA\tC\t50\tPASS\t.\tGT:AD\t1/1:0,8\t0/0:9,0\n",
       "",
       {"TOTAL_SNPS=2", "NUM_SINGLETONS=1", "NOVEL_TITV=1", "SNP_REFERENCE_BIAS=0.6", "s1:TOTAL_SNPS=2",
        "s1:NUM_SINGLETONS=1", "s1:HET_HOMVAR_RATIO=1", "s2:TOTAL_SNPS=0", "rows=2"}},
      {"filtered SNP only filtered, filtered MNP nowhere", "s1\ts2",
       "chr1\t5\t.\tA\tG\t50\tLowQual\t.\tGT\t0/1\t0/0\n"
       "chr1\t8\t.\tAT\tGC\t50\tLowQual\t.\tGT\t0/1\t0/1\n"
       "chr1\t12\t.\tA\tAT\t50\tq10;LowQual\t.\tGT\t0/0\t1/1\n",
       "",
       {"TOTAL_SNPS=0", "FILTERED_SNPS=1", "FILTERED_INDELS=1", "NUM_SINGLETONS=0", "NOVEL_TITV=0",
        "s1:FILTERED_SNPS=1", "s1:FILTERED_INDELS=0", "s2:FILTERED_INDELS=1", "s1:HET_HOMVAR_RATIO=0"}},
      {"multiallelic SNP, simple and complex indels", "s1\ts2",
       "chr1\t3\t.\tA\tC,G\t50\tPASS\t.\tGT\t1/2\t0/0\n"
       "chr1\t6\t.\tAT\tA\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t9\t.\tA\tAT\t50\tPASS\t.\tGT\t0/0\t1/1\n"
       "chr1\t12\t.\tAT\tG\t50\tPASS\t.\tGT\t0/1\t0/1\n"
       "chr1\t15\t.\tATT\tAT\t50\t.\t.\tGT\t0/1\t0/0\n",
       "",
       {"TOTAL_SNPS=0", "TOTAL_MULTIALLELIC_SNPS=1", "TOTAL_INDELS=2", "NOVEL_INS_DEL_RATIO=1",
        "TOTAL_COMPLEX_INDELS=2", "NUM_SINGLETONS=3", "s1:TOTAL_COMPLEX_INDELS=2", "s2:TOTAL_INDELS=1",
        "s2:TOTAL_COMPLEX_INDELS=1", "s2:HET_HOMVAR_RATIO=1"}},
      {"'*' is SNP-type, 'a'/'g' a transition (bases in any case)", "s1\ts2",
       "chr1\t3\t.\tA\t*\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t5\t.\ta\tg\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t7\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n",
       "",
       {"TOTAL_SNPS=3", "NOVEL_TITV=2", "TOTAL_INDELS=0"}},
      {"dbSNP by position and type: other alleles count, SNP+indel marks nothing", "s1\ts2",
       "chr1\t3\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t5\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t7\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\t0/0\n",
       "chr1\t3\t.\tA\tT\t.\t.\t.\nchr1\t5\t.\tA\tC,AT\t.\t.\t.\nchr1\t7\t.\tA\tC\t.\t.\t.\n",
       {"TOTAL_SNPS=2", "NUM_IN_DB_SNP=1", "NOVEL_SNPS=1", "PCT_DBSNP=0.5", "DBSNP_TITV=0", "NOVEL_TITV=0",
        "NUM_IN_DB_SNP_INDELS=0", "s1:NUM_IN_DB_SNP=1"}},
      {"a spanning dbSNP deletion marks an indel, not a SNP", "s1\ts2",
       "chr1\t11\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t12\t.\tA\tAC\t50\tPASS\t.\tGT\t0/1\t0/0\n"
       "chr1\t13\t.\tAA\tA\t50\tPASS\t.\tGT\t0/1\t0/0\n",
       "chr1\t10\t.\tAAAAA\tA\t.\t.\t.\n",
       {"TOTAL_SNPS=1", "NUM_IN_DB_SNP=0", "TOTAL_INDELS=2", "NUM_IN_DB_SNP_INDELS=2", "PCT_DBSNP_INDELS=1",
        "DBSNP_INS_DEL_RATIO=1"}},
      {"a sample without GT keeps its own position", "s1\ts2\ts3",
       "chr1\t5\t.\tA\tG\t50\tPASS\t.\tAD:GT\t3,4:0/1\t5,0\t0,6:1/1\n"
       "chr1\t7\t.\tA\tC\t50\tPASS\t.\tAD:GT\t6,2:0/1\t.:./.\t4,4:0/1\n",
       "",
       {"TOTAL_SNPS=2", "s1:TOTAL_SNPS=2", "s2:TOTAL_SNPS=0", "s2:HET_HOMVAR_RATIO=0", "s3:TOTAL_SNPS=2",
        "s3:HET_HOMVAR_RATIO=1", "s3:SNP_REFERENCE_BIAS=0.5", "s1:SNP_REFERENCE_BIAS=0.6", "NUM_SINGLETONS=0"}},
      {"calls on two contigs and a no-call record", "s1\ts2",
       "chr1\t5\t.\tA\tG\t50\tPASS\t.\tGT\t./.\t./.\n"
       "chr2\t5\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t./.\n",
       "chr2\t5\t.\tC\tT\t.\t.\t.\n",
       {"TOTAL_SNPS=1", "NUM_IN_DB_SNP=1", "DBSNP_TITV=0", "PCT_DBSNP=1", "NUM_SINGLETONS=1"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const VcCase& c = cases[i];
    // The case number names the files, so no case overwrites another's output. The check after the
    // loop reads o0, so the sites-only case has to stay first in the list; new cases belong behind
    // it.
    const std::string tag = std::to_string(i);
    vcf("c" + tag + ".vcf", c.samples, c.calls);
    vcf("d" + tag + ".vcf", "", c.dbsnp);
    Outcome o = driver("-r ref.fa -t 2 --algo CollectVCMetrics --vcf c" + tag + ".vcf.gz --dbsnp d" + tag +
                       ".vcf.gz o" + tag);
    ASSERT_EQ(o.status, 0) << c.name << "\n" << o.err;
    const std::string sumText = body("o" + tag + ".variant_calling_summary_metrics");
    const std::string detText = body("o" + tag + ".variant_calling_detail_metrics");
    const std::vector<Row> sum = table(sumText), det = table(detText);
    // The summary has one row even when there are no samples and no counted calls; zero samples
    // shorten the detail table alone.
    ASSERT_EQ(sum.size(), 1u) << c.name;
    // Each table ends with one empty line; no row carries a trailing tab.
    EXPECT_EQ(sumText.substr(sumText.size() - 2), "\n\n") << c.name;
    EXPECT_EQ(detText.substr(detText.size() - 2), "\n\n") << c.name;
    EXPECT_EQ(sumText.find("\t\n"), std::string::npos) << c.name;
    for (const std::string& e : c.expect) {
      // The position of ':' relative to '=' tells the forms apart. "s2:HET_HOMVAR_RATIO=1" has its
      // colon first and splits into sample s2, column HET_HOMVAR_RATIO and value 1; "TOTAL_SNPS=2"
      // has none and is looked up in the summary row.
      const size_t eq = e.find('='), colon = e.find(':');
      const std::string value = e.substr(eq + 1);
      // Tested first, because "rows" is no column and would make the summary lookup below throw.
      if (e.compare(0, 5, "rows=") == 0) {
        EXPECT_EQ(std::to_string(det.size()), value) << c.name;
      } else if (colon != std::string::npos && colon < eq) {
        const std::string sample = e.substr(0, colon), col = e.substr(colon + 1, eq - colon - 1);
        // Rows are found by sample name, so the test does not depend on the order of the detail
        // table.
        auto it = std::find_if(det.begin(), det.end(), [&](const Row& r) { return r.at("SAMPLE_ALIAS") == sample; });
        ASSERT_NE(it, det.end()) << c.name << ": no row of " << sample;
        EXPECT_EQ(it->at(col), value) << c.name << ": " << e;
      } else {
        EXPECT_EQ(sum[0].at(e.substr(0, eq)), value) << c.name << ": " << e;
      }
    }
  }
  // The detail table of a sites-only input is its title line alone.
  EXPECT_EQ(body("o0.variant_calling_detail_metrics").find('\n') + 2, body("o0.variant_calling_detail_metrics").size());
}

// Pins the two number formats that appear in one table, which show up once a count has seven
// digits.
TEST_F(VCMet, LargeCountsPrintInStreamForm) {
  // 1.5 million multiallelic SNP records, five at each position of a 300 kb
  // contig: the double counter prints as 1.5e+06.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && python3 -c \"\n"
                          "import sys\n"
                          "open('ref.fa','w').write('>chr1\\n' + 'A' * 300000 + '\\n')\n"
                          "o = open('m.vcf', 'w')\n"
                          "o.write('##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\tFORMAT\\ts1\\n')\n"
                          "line = 'chr1\\t%d\\t.\\tA\\tC,G\\t.\\t.\\t.\\tGT\\t1/2\\n'\n"
                          "o.write(''.join(line % p for p in range(1, 300001) for _ in range(5)))\n"
                          "\" && samtools faidx ref.fa && bgzip -l 1 m.vcf && tabix -p vcf m.vcf.gz && "
                          "printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' | "
                          "bgzip > d.vcf.gz && tabix -p vcf d.vcf.gz"),
            0);
  Outcome o = driver("-r ref.fa -t 2 --algo CollectVCMetrics --vcf m.vcf.gz --dbsnp d.vcf.gz big");
  ASSERT_EQ(o.status, 0) << o.err;
  const Row sum = table(body("big.variant_calling_summary_metrics")).at(0);
  // A stream prints a double with six significant digits by default: 999999 still prints in full,
  // while 1500000 turns into 1.5e+06. Changing the counter's type or the stream's precision would
  // change this text.
  EXPECT_EQ(sum.at("TOTAL_MULTIALLELIC_SNPS"), "1.5e+06");
  // Printed in full, unlike the counter above. The 300000 positions times five records give
  // 1500000, and a 1/2 call in the only sample makes one singleton per record, not one per
  // alternate allele.
  EXPECT_EQ(sum.at("NUM_SINGLETONS"), "1500000");
  EXPECT_EQ(table(body("big.variant_calling_detail_metrics")).at(0).at("TOTAL_MULTIALLELIC_SNPS"), "1.5e+06");
}

// Bad runs come first and successful ones after them. The order matters, because the loop demands
// a folder without metric files, whatever their prefix, and the good runs leave some behind.
TEST_F(VCMet, CallSetErrorsLeaveNoFiles) {
  linkSet();
  // A VCF whose contig has another length than the reference's.
  testutil::write_file(dir.file("bad.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=99>\n"
                                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t5\t.\tA\tG\t.\t.\t.\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && bgzip -f bad.vcf && tabix -p vcf bad.vcf.gz"), 0);
  const std::string both = " --vcf calls.vcf.gz --dbsnp db.vcf.gz";
  // Pairs of driver arguments and a piece of the expected message. The case with bad.vcf.gz before
  // calls.vcf.gz shows that an earlier --vcf path is checked although a later one replaces it. A
  // trailing --vcf without a value is reported as an unknown option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-r ref.fa --algo CollectVCMetrics --bogus 1" + both + " e", "CollectVCMetrics: unknown option"},
      {"-r ref.fa --algo CollectVCMetrics" + both + " --vcf", "CollectVCMetrics: unknown option"},
      {"-r ref.fa --algo CollectVCMetrics --vcf bad.vcf.gz --vcf calls.vcf.gz --dbsnp db.vcf.gz e",
       "CollectVCMetrics: Contigs in vcf bad.vcf.gz are not compatible with reference"},
      {"-r ref.fa --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp bad.vcf.gz e",
       "CollectVCMetrics: Contigs in vcf bad.vcf.gz are not compatible with reference"},
      {"-r ref.fa --algo CollectVCMetrics" + both, "CollectVCMetrics: missing output file"},
      {"-r ref.fa --algo CollectVCMetrics" + both + " e f", "CollectVCMetrics: extra argument after output"},
      {"-i art.bam --algo CollectVCMetrics" + both + " e", "Error: CollectVCMetrics: Missing reference"},
      {"-r ref.fa --algo CollectVCMetrics" + both + " no/such/e",
       "CollectVCMetrics: cannot open file no/such/e.variant_calling_summary_metrics, No such file or directory"},
      {"-r ref.fa --algo CollectVCMetrics --vcf calls.vcf.gz e", "CollectVCMetrics: no reference dbSNP file"},
      {"-r ref.fa --algo CollectVCMetrics --dbsnp db.vcf.gz e", "CollectVCMetrics: no vcf file for analysis"},
      {"-r ref.fa --shard chr1:1-1000 --algo CollectVCMetrics" + both + " e",
       "Algo CollectVCMetrics does not support sharded traversal mode"},
  };
  for (const auto& [args, message] : cases) {
    Outcome o = driver(args);
    // The run-mode refusal comes from the framework, after construction.
    if (args.find("--shard") == std::string::npos) { EXPECT_EQ(o.status, 1) << args; }
    EXPECT_NE(o.status, 0) << args;
    EXPECT_NE(o.err.find(message), std::string::npos) << args << "\n" << o.err;
    // Called without a stem so that leftovers under another or a temporary name are caught too.
    EXPECT_TRUE(metricFiles().empty()) << args;
  }
  // The last of two --vcf paths is read.
  ASSERT_EQ(driver("-r ref.fa --algo CollectVCMetrics --vcf empty_db.vcf.gz --vcf calls.vcf.gz --dbsnp db.vcf.gz two").status, 0);
  ASSERT_EQ(driver("-r ref.fa --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp db.vcf.gz one").status, 0);
  for (const char* s : kVcSuffixes) EXPECT_EQ(body(std::string("two") + s), body(std::string("one") + s));
  // Help prints the usage and writes nothing.
  Outcome help = driver("--help algo CollectVCMetrics");
  EXPECT_NE(help.err.find("Usage for CollectVCMetrics:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo CollectVCMetrics [algo_options] --vcf/-v input.vcf \\\n"
                          "         --dbsnp/-d dbsnp.vcf outputPrefix\n\nOptions for CollectVCMetrics:\n"),
            std::string::npos)
      << help.err;
  // Writing into a full device fails with the close message.
  for (const char* s : kVcSuffixes) ASSERT_EQ(symlink("/dev/full", dir.file(std::string("full") + s).c_str()), 0);
  // On Linux /dev/full opens normally and refuses writes with "No space left on device". Tables
  // this small fit into the output buffer, so the refusal comes when the buffer is flushed at
  // closing, which is the step whose error check is wanted here.
  Outcome full = driver("-r ref.fa --algo CollectVCMetrics" + both + " full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("Error: CollectVCMetrics: Failed to close file full.variant_calling_summary_metrics: "
                          "No space left on device"),
            std::string::npos)
      << full.err;
}

// ---------------------------------------------------------------- artifacts

TEST_F(VCMet, PicardJudgesTheArtifactTables) {
  // The driver and Picard get the same reads and known sites, once with defaults and then with
  // options that move the filters.
  linkSet();
  // First the driver's options, then the same settings in Picard's spelling. Both halves of a pair
  // must be changed together, or the judge compares runs with different filters. The empty first
  // pair keeps the defaults of both tools in agreement.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"", ""},
      {"--context_size 2 --min_base_qual 30 --min_map_qual 60 --min_insert_size 290 --max_insert_size 310 "
       "--include_non_pf_reads true",
       "CONTEXT_SIZE=2 MINIMUM_QUALITY_SCORE=30 MINIMUM_MAPPING_QUALITY=60 MINIMUM_INSERT_SIZE=290 "
       "MAXIMUM_INSERT_SIZE=310 INCLUDE_NON_PF_READS=true"},
      {"--context_size 0 --include_unpaired true --include_duplicates true --tandem_reads true",
       "CONTEXT_SIZE=0 INCLUDE_UNPAIRED=true INCLUDE_DUPLICATES=true TANDEM_READS=true"},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string o = "o" + std::to_string(i), p = "p" + std::to_string(i);
    Outcome r = driver("-r ref.fa -i art.bam -t 2 --algo SequenceArtifactMetricsAlgo --dbsnp db.vcf.gz " +
                       runs[i].first + " " + o);
    ASSERT_EQ(r.status, 0) << r.err;
    picard("CollectSequencingArtifactMetrics I=art.bam O=" + p + " R=ref.fa DB_SNP=db.vcf.gz " + runs[i].second);
    EXPECT_EQ(judge("artifact " + o + " " + p), "") << runs[i].first;
  }
  picard("CollectOxoGMetrics I=art.bam O=poxo R=ref.fa DB_SNP=db.vcf.gz");
  // Uses the tables of run 0, because CollectOxoGMetrics was started with its own defaults and so
  // has to be matched by the driver's run without options.
  EXPECT_EQ(judge("oxog o0.oxog_metrics poxo"), "");
  // 192 detail rows and 16 oxidation rows per library, no empty line after.
  const std::string detail = body("o0.pre_adapter_detail_metrics");
  // 4 reference bases times 3 alternates times 16 contexts (one base on either side) give 192 rows
  // for each of the two libraries. The oxidation table has 16 per library, the contexts around one
  // centre base.
  EXPECT_EQ(table(detail).size(), 2u * 192);
  EXPECT_EQ(table(body("o0.bait_bias_detail_metrics")).size(), 2u * 192);
  EXPECT_EQ(table(body("o0.oxog_metrics")).size(), 2u * 16);
  // These tables stop at their last row, whereas the call-set tables end with an empty line.
  EXPECT_NE(detail.substr(detail.size() - 2), "\n\n");
}

TEST_F(VCMet, InjectedDamageShowsWhereItWasPut) {
  linkSet();
  Outcome r = driver("-r ref.fa -i art.bam --algo SequenceArtifactMetricsAlgo --dbsnp db.vcf.gz art");
  ASSERT_EQ(r.status, 0) << r.err;
  // 4% of libA's read-1 G bases became T (libB: C became T). The rate counts
  // the damaged share of both fragment strands of both reads: a quarter.
  const double injected = 0.04 / 4;
  const std::vector<Row> sum = table(body("art.pre_adapter_summary_metrics"));
  const std::vector<Row> bait = table(body("art.bait_bias_summary_metrics"));
  const std::vector<Row> errs = table(body("art.error_summary_metrics"));
  // Two libraries times 12 substitutions. The error summary has 12 rows for both libraries
  // together, six each.
  ASSERT_EQ(sum.size(), 24u);
  ASSERT_EQ(errs.size(), 12u);
  const std::vector<Row> preDetail = table(body("art.pre_adapter_detail_metrics"));
  const std::vector<Row> baitDetail = table(body("art.bait_bias_detail_metrics"));
  // Pre-adapter rate of a substitution from its group sums.
  auto preRate = [&](const std::string& lib, const std::string& ref, const std::string& alt) {
    double proAlt = 0, conAlt = 0, n = 0;
    for (const Row& d : preDetail) {
      if (d.at("LIBRARY") != lib || d.at("REF_BASE") != ref || d.at("ALT_BASE") != alt) continue;
      proAlt += std::stod(d.at("PRO_ALT_BASES"));
      conAlt += std::stod(d.at("CON_ALT_BASES"));
      n += std::stod(d.at("PRO_REF_BASES")) + std::stod(d.at("CON_REF_BASES")) + std::stod(d.at("PRO_ALT_BASES")) +
           std::stod(d.at("CON_ALT_BASES"));
    }
    // The difference cancels errors that hit both strands alike. Take 400 G positions, 100 for
    // each mix of read 1 or 2 and forward or reverse: damage changes 4 bases of the forward read-1
    // group, so proAlt is 4, conAlt is 0 and the rate is 4 / 400 = 0.01. For the
    // reverse-complement substitution the same damage lands in conAlt, and the result is negative.
    return (proAlt - conAlt) / n;
  };
  auto baitRate = [&](const std::string& lib, const std::string& ref, const std::string& alt) {
    double fr = 0, fa = 0, rr = 0, ra = 0;
    for (const Row& d : baitDetail) {
      if (d.at("LIBRARY") != lib || d.at("REF_BASE") != ref || d.at("ALT_BASE") != alt) continue;
      fr += std::stod(d.at("FWD_CXT_REF_BASES"));
      fa += std::stod(d.at("FWD_CXT_ALT_BASES"));
      rr += std::stod(d.at("REV_CXT_REF_BASES"));
      ra += std::stod(d.at("REV_CXT_ALT_BASES"));
    }
    // Compares the error rate at a reference base with that at its complement. Damage made in the
    // reads reaches both equally, so the two rates cancel, and a value near 0 shows that the
    // damage was not taken for bait bias.
    return fa / (fr + fa) - ra / (rr + ra);
  };
  const struct {
    const char* lib;
    const char* ref;
    const char* alt;
    const char* artifact;
  } damaged[] = {{"libA", "G", "T", "OxoG"}, {"libB", "C", "T", "Deamination"}};
  for (const auto& d : damaged) {
    // The simulated damage is random, so the rate may lie 20% off, between 0.008 and 0.012. The
    // bait-bias difference below may reach a tenth of the injected rate, 0.001.
    EXPECT_NEAR(preRate(d.lib, d.ref, d.alt), injected, 0.2 * injected) << d.lib;
    EXPECT_LE(std::abs(baitRate(d.lib, d.ref, d.alt)), injected / 10) << d.lib;
    // Its summary row is named and has the library's lowest total score.
    double lowest = 1000, own = 0;
    for (const Row& s : sum) {
      if (s.at("LIBRARY") != d.lib) continue;
      const double q = std::stod(s.at("TOTAL_QSCORE"));
      if (s.at("REF_BASE") == d.ref && s.at("ALT_BASE") == d.alt) {
        own = q;
        EXPECT_EQ(s.at("ARTIFACT_NAME"), d.artifact);
      } else {
        lowest = std::min(lowest, q);
        // (The reverse complement of the damage, C>A for G>T, has a
        // negative difference: the floor.)
        EXPECT_LT(preRate(d.lib, s.at("REF_BASE"), s.at("ALT_BASE")), injected / 10)
            << d.lib << " " << s.at("REF_BASE") << ">" << s.at("ALT_BASE");
      }
    }
    // A lower score means more errors: a rate of 0.01 is a Phred score of 20. The starting value
    // of 1000 lies above the floor score of 100, so the first other row of the library replaces
    // it.
    EXPECT_LT(own, lowest) << d.lib;
  }
}

// The single-thread run v1/a1 is the yardstick for the later comparisons, so it has to come first
// and keep the default traversal.
TEST_F(VCMet, DeterminismAcrossThreadsIntervalsAndOnePass) {
  linkSet();
  // Both option groups begin and end with a blank, so that they can be chained in front of an
  // output prefix and behind each other.
  const std::string vc = " --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp db.vcf.gz ";
  const std::string art = " --algo SequenceArtifactMetricsAlgo --dbsnp db.vcf.gz ";
  ASSERT_EQ(driver("-r ref.fa -i art.bam -t 1" + vc + "v1" + art + "a1").status, 0);
  // Changes the thread count and the way the genome is cut into pieces at once; results that
  // depend on how pieces are merged would differ from v1 and a1.
  ASSERT_EQ(driver("-r ref.fa -i art.bam -t 8 --traverse_param 20000/500" + vc + "v8" + art + "a8").status, 0);
  for (const char* s : kVcSuffixes) EXPECT_EQ(body(std::string("v1") + s), body(std::string("v8") + s)) << s;
  for (const char* s : kArtSuffixes) EXPECT_EQ(body(std::string("a1") + s), body(std::string("a8") + s)) << s;

  // Adjacent intervals give the same call-set tables as their union.
  testutil::write_file(dir.file("cut.bed"), "chr1\t0\t50007\nchr1\t50007\t120011\nchr1\t120011\t150000\n"
                                            "chr2\t0\t50000\n");
  // BED intervals are half-open, so 0-50007 and 50007-120011 touch without sharing a base, and a
  // call at a cut must count once. The result is held against the run without intervals, so the
  // four pieces together must leave out no call.
  ASSERT_EQ(driver("-r ref.fa -t 3 --interval cut.bed" + vc + "vcut").status, 0);
  for (const char* s : kVcSuffixes) EXPECT_EQ(body(std::string("vcut") + s), body(std::string("v1") + s)) << s;

  // One pass with a read metric equals the three runs alone.
  Outcome one = driver("-r ref.fa -i art.bam -t 3" + vc + "vo" + art + "ao --algo AlignmentStat as.txt");
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(driver("-r ref.fa -i art.bam -t 3 --algo AlignmentStat as1.txt").status, 0);
  for (const char* s : kVcSuffixes) EXPECT_EQ(body(std::string("vo") + s), body(std::string("v1") + s)) << s;
  for (const char* s : kArtSuffixes) EXPECT_EQ(body(std::string("ao") + s), body(std::string("a1") + s)) << s;
  EXPECT_EQ(body("as.txt"), body("as1.txt"));
  // The command-line line names the run's global options and this group.
  EXPECT_EQ(read("vo.variant_calling_summary_metrics").substr(0, read("vo.variant_calling_summary_metrics").find('\n')),
            "#PelmorixCommandLine: " + drivertest::kDriver +
                " -r ref.fa -i art.bam -t 3 --algo CollectVCMetrics --vcf calls.vcf.gz --dbsnp db.vcf.gz vo");
}

// A hand-made read set over a small reference: each case names its options
// and the bases it must count (matched, mismatched) for the library libF.
class Artifacts : public VCMet {
 protected:
  // chr1: 60 bases; chr2: 30 bases with an N at 0-based 10.
  const std::string chr1 = "ACGTACGGTCAGTTCAGGATCCATGCATGCAAGTCCGTAGCTAGCTTGACCAGTAGCATG";
  const std::string chr2 = "GATTACAGATNACAGATTACAGATTACAGA";

  // Replaces the linked reference by one small enough to count loci by hand. The lengths 60 and 30
  // are repeated in the headers that vcf() and bam() write, so a changed sequence must keep its
  // length or those headers must follow.
  void SetUp() override {
    testutil::write_file(dir.file("ref.fa"), ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx ref.fa"), 0);
  }
  // One read of the library at 0-based pos, its bases copied from the
  // reference (mismatches: the offsets whose base moves one letter on).
  std::string rec(const std::string& name, int flag, const std::string& contig, int pos, int length, int mapq,
                   int isize, const std::string& rg = "rgF", const std::string& quals = "",
                   const std::vector<int>& mismatches = {}) {
    // Any name other than chr1 is taken as chr2. The read must fit into the contig, as its CIGAR
    // is one match over the full length and a shortened sequence would no longer agree with it.
    const std::string& ref = contig == "chr1" ? chr1 : chr2;
    std::string seq = ref.substr(pos, length);
    // Maps A to C, C to G, G to T and T to A by position in the two strings. A listed offset must
    // not fall on the N of chr2, which "ACGT" does not contain.
    for (int m : mismatches) seq[m] = "CGTA"[std::string("ACGT").find(seq[m])];
    // The default 'I' is base quality 40 (character 73 minus 33), well above the minimum of 20, so
    // a case that does not deal with qualities loses no bases to that filter.
    std::string q = quals.empty() ? std::string(length, 'I') : quals;
    // SAM positions count from 1, hence pos + 1. The mate is placed on the same contig and
    // position, so the insert size is the isize argument as given and is not tied to real mate
    // records.
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos + 1) + "\t" +
           std::to_string(mapq) + "\t" + std::to_string(length) + "M\t=\t" + std::to_string(pos + 1) + "\t" +
           std::to_string(isize) + "\t" + seq + "\t" + q + "\tRG:Z:" + rg + "\n";
  }
  // A BAM of the records; the header holds the read groups rgF (libF),
  // rgG (libG), rgE (libE, no reads) and rgU (no LB), or rgF
  // alone.
  void bam(const std::string& name, const std::string& records, bool oneGroup = false) {
    // Records may be passed in any order, since samtools sort runs before indexing. The order of
    // the read groups matters more: it sets the order of the libraries in the tables, and with it
    // the block numbers used below.
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:60\n@SQ\tSN:chr2\tLN:30\n"
                            "@RG\tID:rgF\tSM:sF\tLB:libF\n" +
                            std::string(oneGroup ? "" : "@RG\tID:rgG\tSM:sG\tLB:libG\n@RG\tID:rgE\tSM:sF\tLB:libE\n"
                                                        "@RG\tID:rgU\tSM:sU\n") + records;
    testutil::write_file(dir.file(name + ".sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools sort -o " + name + ".bam " + name +
                            ".sam 2>/dev/null && samtools index " + name + ".bam"),
              0);
  }
  // Matched and mismatched bases counted for a library (error summary).
  std::pair<long, long> counted(const std::string& prefix, int block) {
    // The error summary carries no library column, so rows are picked by place: block 0 is rows 0
    // to 5, the first library of the header, block 1 is rows 6 to 11.
    const std::vector<Row> rows = table(body(prefix + ".error_summary_metrics"));
    long ref = 0, alt = 0;
    for (int i = 0; i < 6; ++i) {
      const Row& r = rows.at(block * 6 + i);
      // Rows 0 to 2 belong to one reference base and rows 3 to 5 to the other, and REF_COUNT is
      // repeated within such a group. It is taken once per group, while the alternates differ from
      // row to row and are all added.
      if (i == 0 || i == 3) ref += std::stol(r.at("REF_COUNT"));
      alt += std::stol(r.at("ALT_COUNT"));
    }
    // A sequenced base enters the table twice, through its own context and through the reverse
    // complement. A plain read of 20 matching bases sums to 40 and is returned as 20.
    return {ref / 2, alt / 2};
  }
};

// Each case isolates one filter, mostly with one read just inside a bound and one just outside, so
// the total tells which of them was counted.
TEST_F(Artifacts, ReadAndBaseFiltersOnFixtures) {
  // Quality string: five bases at 19, five at 20 (the minimum), ten at 40.
  const std::string q = std::string(5, '4') + std::string(5, '5') + std::string(10, 'I');
  struct Case {
    const char* name;
    std::string records;
    std::string options;
    long matched, mismatched;
  };
  // Flag 67 is a paired, properly paired first read (1 + 2 + 64). With the default bounds, insert
  // sizes 60 and -600 count while 59 and 601 do not. A 12-base read from 0-based 5 on chr2 covers
  // the N at 10; loci 9, 10 and 11 have it in their context, which leaves 9. Reads at both ends of
  // chr1 lose one locus each: 20 - 2 = 18.
  const std::vector<Case> cases = {
      {"a plain pair read", rec("r", 67, "chr1", 10, 20, 60, 100), "", 20, 0},
      {"base quality at the minimum counts", rec("r", 67, "chr1", 10, 20, 60, 100, "rgF", q), "", 15, 0},
      {"mapping quality at the minimum counts",
       rec("a", 67, "chr1", 10, 20, 30, 100) + rec("b", 67, "chr1", 30, 20, 29, 100), "", 20, 0},
      {"insert sizes at both bounds count",
       rec("a", 67, "chr1", 10, 10, 60, 60) + rec("b", 67, "chr1", 20, 10, 60, -600) +
           rec("c", 67, "chr1", 30, 10, 60, 59) + rec("d", 67, "chr1", 40, 10, 60, 601),
       "", 20, 0},
      {"max_insert_size 0 lifts the upper bound",
       rec("a", 67, "chr1", 10, 10, 60, 10000) + rec("b", 67, "chr1", 20, 10, 60, 59), "--max_insert_size 0", 10,
       0},
      {"include_unpaired drops every insert test",
       rec("a", 67, "chr1", 10, 10, 60, 10000) + rec("u", 0, "chr1", 20, 10, 60, 0),
       "--include_unpaired true", 20, 0},
      {"unpaired reads need min_insert_size 0", rec("u", 0, "chr1", 20, 10, 60, 0), "--min_insert_size 0", 10, 0},
      {"unpaired reads are left out by default", rec("u", 0, "chr1", 20, 10, 60, 0), "", 0, 0},
      {"duplicates and QC failures",
       rec("d", 67 | 0x400, "chr1", 10, 10, 60, 100) + rec("f", 67 | 0x200, "chr1", 20, 10, 60, 100), "", 0, 0},
      {"duplicates and QC failures included",
       rec("d", 67 | 0x400, "chr1", 10, 10, 60, 100) + rec("f", 67 | 0x200, "chr1", 20, 10, 60, 100),
       "--include_duplicates true --include_non_pf_reads true", 20, 0},
      {"secondary never counts, supplementary does",
       rec("s", 67 | 0x100, "chr1", 10, 10, 60, 100) + rec("p", 67 | 0x800, "chr1", 20, 10, 60, 100), "", 10, 0},
      {"the first and last loci of a contig are never counted",
       rec("a", 67, "chr1", 0, 10, 60, 100) + rec("b", 67, "chr1", 50, 10, 60, 100), "", 18, 0},
      {"with context size 2, two at each end", rec("a", 67, "chr1", 0, 10, 60, 100), "--context_size 2", 8, 0},
      {"contexts holding an N are not counted", rec("a", 67, "chr2", 5, 12, 60, 100), "", 9, 0},
      {"mismatches", rec("a", 67, "chr1", 10, 10, 60, 100, "rgF", "", {1, 4}), "", 8, 2},
      {"a dbSNP deletion excludes every locus it spans, a SNP its own",
       rec("a", 67, "chr1", 10, 20, 60, 100), "--dbsnp db.vcf.gz", 14, 0},
      {"a read without stored bases counts nothing",
       "n\t67\tchr1\t11\t60\t10M\t=\t11\t100\t*\t*\tRG:Z:rgF\n" + rec("a", 67, "chr1", 30, 10, 60, 100), "", 10, 0},
  };
  // dbSNP: a deletion from 0-based 13 to 17 (POS 13 is the base before it)
  // and a SNP at 0-based 25.
  vcf("db.vcf", "",
      "chr1\t13\t.\t" + chr1.substr(12, 5) + "\t" + chr1.substr(12, 1) + "\t.\t.\t.\n"
      "chr1\t26\t.\t" + chr1.substr(25, 1) + "\tN\t.\t.\t.\n");
  // The same known-sites file serves the one case that names it. Its deletion record has a REF of
  // five bases at 0-based 12 to 16, and the SNP lies at 25, so a read over 10 to 29 keeps 20 - 5 -
  // 1 = 14 bases.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string tag = "f" + std::to_string(i);
    bam(tag, cases[i].records);
    Outcome o = driver("-r ref.fa -i " + tag + ".bam --algo SequenceArtifactMetricsAlgo " + cases[i].options + " " + tag);
    ASSERT_EQ(o.status, 0) << cases[i].name << "\n" << o.err;
    // Block 0 is libF, the first library in the header that bam() writes.
    EXPECT_EQ(counted(tag, 0), std::make_pair(cases[i].matched, cases[i].mismatched)) << cases[i].name;
  }
}

TEST_F(Artifacts, StrandsLibrariesAndEdgeValues) {
  // One base each at 0-based 12 (reference T, so its forward records are
  // those of T and its reverse-context ones those of A).
  const std::string one = "r1f\t67\tchr1\t13\t60\t1M\t=\t13\t100\tT\tI\tRG:Z:rgF\n"
                          "r2r\t147\tchr1\t13\t60\t1M\t=\t13\t-100\tT\tI\tRG:Z:rgG\n";
  // The first read has flag 67, forward read 1; the second has 147 (1 + 2 + 16 + 128), reverse
  // read 2. Putting them into separate libraries lets the strand of each be read from the tables
  // alone.
  bam("s", one);
  // The strand of each read from the T rows of its library: PRO_REF on the
  // positive fragment strand, CON_REF on the negative one.
  auto strand = [&](const std::string& prefix, const std::string& lib) {
    // One base shows up as a sum of 3, because its reference count is repeated in the rows of the
    // three alternates of T. Anything but a clean 3 and 0 gives '?', which fails the comparison in
    // the caller.
    long pro = 0, con = 0;
    for (const Row& d : table(body(prefix + ".pre_adapter_detail_metrics"))) {
      if (d.at("LIBRARY") != lib || d.at("REF_BASE") != "T") continue;
      pro += std::stol(d.at("PRO_REF_BASES"));
      con += std::stol(d.at("CON_REF_BASES"));
    }
    return pro == 3 && con == 0 ? '+' : pro == 0 && con == 3 ? '-' : '?';
  };
  ASSERT_EQ(driver("-r ref.fa -i s.bam --algo SequenceArtifactMetricsAlgo s").status, 0);
  EXPECT_EQ(strand("s", "libF"), '+');  // first read forward
  EXPECT_EQ(strand("s", "libG"), '+');  // second read reverse
  // With tandem reads both ends of a pair are expected in the same orientation, so the reverse
  // second read moves to the other fragment strand while the first read keeps its own.
  ASSERT_EQ(driver("-r ref.fa -i s.bam --algo SequenceArtifactMetricsAlgo --tandem_reads true t").status, 0);
  EXPECT_EQ(strand("t", "libF"), '+');
  EXPECT_EQ(strand("t", "libG"), '-');

  // Libraries in header order (rgU has no LB), one sample alias.
  const std::vector<Row> sum = table(body("s.pre_adapter_summary_metrics"));
  ASSERT_EQ(sum.size(), 4u * 12);
  // Read groups rgF and rgE share the sample sF, which is listed once. The field joins the samples
  // of the whole file, so it is not limited to the library of its row.
  EXPECT_EQ(sum[0].at("SAMPLE_ALIAS"), "sF,sG,sU");
  EXPECT_EQ(sum[12].at("LIBRARY"), "libG");
  EXPECT_EQ(sum[24].at("LIBRARY"), "libE");
  EXPECT_EQ(sum[36].at("LIBRARY"), "UnknownLibrary");
  // The error summary: unlabelled blocks of six, one per library.
  const std::string es = body("s.error_summary_metrics");
  EXPECT_EQ(table(es).size(), 4u * 6);
  EXPECT_EQ(es.substr(0, es.find('\n')), "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE");
  // A library without counted bases: floor rates, scores 100, the first
  // contexts as the worst.
  for (const Row& d : table(body("s.bait_bias_detail_metrics")))
    if (d.at("LIBRARY") == "libE") {
      // A score of 100 corresponds to a rate of 1e-10, which prints as 0.000000 with six decimals.
      // The floor keeps the logarithm finite where nothing was counted.
      EXPECT_EQ(d.at("ERROR_RATE"), "0.000000");
      EXPECT_EQ(d.at("FWD_ERROR_RATE"), "0.000000");
      EXPECT_EQ(d.at("QSCORE"), "100");
    }
  // Rows 24 to 35 are the third block of 12, library libE, which has a read group but no reads.
  // With equal scores everywhere the first context wins, so the flanking bases shown are A; N
  // stands for the side that a one-sided context leaves open.
  for (size_t i = 24; i < 36; ++i) {
    const Row& s = sum[i];
    const std::string r = s.at("REF_BASE");
    EXPECT_EQ(s.at("TOTAL_QSCORE"), "100");
    EXPECT_EQ(s.at("WORST_CXT"), "A" + r + "A");
    EXPECT_EQ(s.at("WORST_CXT_QSCORE"), "100");
    EXPECT_EQ(s.at("WORST_PRE_CXT"), "A" + r + "N");
    EXPECT_EQ(s.at("WORST_POST_CXT"), "N" + r + "A");
  }
  const std::vector<Row> esRows = table(es);
  // Third block of six in the unlabelled table, again libE.
  for (size_t i = 12; i < 18 && i < esRows.size(); ++i) {
    EXPECT_EQ(esRows[i].at("REF_COUNT"), "0");
    EXPECT_EQ(esRows[i].at("SUBSTITUTION_RATE"), "0.000000");
  }

  // Every base of one read mismatched on the positive strand: rate 1, whose
  // score prints as 0 in the detail and as -0 in the summary; the reverse
  // context records see only negative-strand alternatives: the floor.
  bam("m", rec("m", 67, "chr1", 20, 1, 60, 100, "rgF", "", {0}));
  ASSERT_EQ(driver("-r ref.fa -i m.bam --algo SequenceArtifactMetricsAlgo m").status, 0);
  // 0-based 20 is C in context TCC; read as G.
  bool sawOne = false, sawFloor = false;
  for (const Row& d : table(body("m.pre_adapter_detail_metrics"))) {
    if (d.at("LIBRARY") != "libF") continue;
    if (d.at("CONTEXT") == "TCC" && d.at("ALT_BASE") == "G") {
      EXPECT_EQ(d.at("ERROR_RATE"), "1.000000");
      EXPECT_EQ(d.at("QSCORE"), "0");
      sawOne = true;
    }
    // GGA is the reverse complement of TCC, and C the complement of G, so this row sees the same
    // mismatched base from the other strand. Its count lands in CON_ALT_BASES, the strand
    // difference is negative, and the rate drops to the floor.
    if (d.at("CONTEXT") == "GGA" && d.at("ALT_BASE") == "C") {
      EXPECT_EQ(d.at("CON_ALT_BASES"), "1");
      EXPECT_EQ(d.at("ERROR_RATE"), "0.000000");
      EXPECT_EQ(d.at("QSCORE"), "100");
      sawFloor = true;
    }
  }
  // Without these flags the loop would pass even if neither context appeared in the table.
  EXPECT_TRUE(sawOne && sawFloor);
  // Within a library the rows run A>C, A>G, A>T, C>A, C>G, so index 4 is C>G, which the next line
  // confirms.
  const Row cg = table(body("m.pre_adapter_summary_metrics")).at(4);
  EXPECT_EQ(cg.at("REF_BASE") + cg.at("ALT_BASE"), "CG");
  EXPECT_EQ(cg.at("WORST_CXT"), "TCC");
  // -10 * log10(1) is negative zero in floating point, and a stream prints its sign. The detail
  // table shows plain 0 for the same rate, so the two tables must not be given one shared format
  // without changing this expectation.
  EXPECT_EQ(cg.at("WORST_CXT_QSCORE"), "-0");
  EXPECT_EQ(cg.at("TOTAL_QSCORE"), "-0");

  // Context size 0: single-letter contexts, 12 records, one oxidation row.
  ASSERT_EQ(driver("-r ref.fa -i m.bam --algo SequenceArtifactMetricsAlgo --context_size 0 z").status, 0);
  const std::vector<Row> z = table(body("z.pre_adapter_detail_metrics"));
  // With no flanking bases there is one context per reference base: 4 bases times 3 alternates for
  // each of the four libraries.
  ASSERT_EQ(z.size(), 4u * 12);
  EXPECT_EQ(z[0].at("CONTEXT"), "A");
  const std::vector<Row> zs = table(body("z.pre_adapter_summary_metrics"));
  EXPECT_EQ(zs[4].at("WORST_PRE_CXT"), "C");
  EXPECT_EQ(zs[4].at("WORST_POST_CXT"), "C");
  const std::vector<Row> zo = table(body("z.oxog_metrics"));
  ASSERT_EQ(zo.size(), 4u);
  EXPECT_EQ(zo[0].at("CONTEXT"), "C");
  EXPECT_EQ(zo[0].at("TOTAL_SITES"), "0");
  // Context size 1: sixteen oxidation rows from ACA to TCT.
  const std::vector<Row> mo = table(body("m.oxog_metrics"));
  // Two free flanking bases around a fixed C give 4 * 4 = 16 rows per library, in alphabetical
  // order of the context.
  ASSERT_EQ(mo.size(), 4u * 16);
  EXPECT_EQ(mo[0].at("CONTEXT"), "ACA");
  EXPECT_EQ(mo[15].at("CONTEXT"), "TCT");
}

TEST_F(Artifacts, OptionsErrorsAndFailingOutputs) {
  bam("in", rec("r", 67, "chr1", 10, 20, 60, 100));
  // Holds one read group, hence one library, because the run with context size 4 writes hundreds
  // of thousands of rows for each library.
  bam("one", rec("r", 67, "chr1", 10, 20, 60, 100), true);
  const std::string n = "SequenceArtifactMetricsAlgo";
  // An option given after the output prefix without its value is reported as invalid. The two
  // missing-folder cases must fail on opening the output, whatever the context size. The loop
  // relies on no successful run having written tables in this folder yet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-r ref.fa -i in.bam --algo " + n + " --bogus 1 e", n + ": invalid option ?"},
      {"-r ref.fa -i in.bam --algo " + n + " e --min_map_qual", n + ": invalid option ?"},
      {"-r ref.fa -i in.bam --algo " + n + " --tandem_reads yes e", n + ": set true or false for argument tandem_reads"},
      {"-r ref.fa -i in.bam --algo " + n + " --context_size -1 e", n + ": context_size should be a positive number"},
      {"-r ref.fa -i in.bam --algo " + n + " --context_size 6 e", n + ": context_size above 5 is not supported"},
      {"-r ref.fa -i in.bam --algo " + n, n + ": missing output file"},
      {"-r ref.fa -i in.bam --algo " + n + " e f", n + ": extra argument after output"},
      {"--algo " + n + " e", "Error: " + n + ": Missing reference and bam input"},
      {"-i in.bam --algo " + n + " e", "Error: " + n + ": Missing reference\n"},
      {"-r ref.fa --algo " + n + " e", "Error: " + n + ": Missing bam input"},
      {"-r ref.fa -i in.bam --algo " + n + " no/such/e", "cannot open file no/such/e, No such file or directory"},
      {"-r ref.fa -i in.bam --algo " + n + " --context_size 5 no/such/e", "cannot open file no/such/e, "},
  };
  for (const auto& [args, message] : cases) {
    Outcome o = driver(args);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_NE(o.err.find(message), std::string::npos) << args << "\n" << o.err;
    EXPECT_TRUE(metricFiles().empty()) << args;
  }
  // "x" is no number; 0 is the smallest context.
  Outcome letters = driver("-r ref.fa -i in.bam --algo " + n + " --context_size x x");
  EXPECT_EQ(letters.status, 1);
  EXPECT_NE(letters.err.find(n + ": invalid context_size x\n"), std::string::npos) << letters.err;
  EXPECT_TRUE(metricFiles().empty());
  ASSERT_EQ(driver("-r ref.fa -i in.bam --algo " + n + " --context_size 0 x").status, 0);
  EXPECT_EQ(table(body("x.pre_adapter_detail_metrics")).size(), 4u * 12);
  // Context size 4 runs to completion.
  Outcome four = driver("-r ref.fa -i one.bam -t 2 --algo " + n + " --context_size 4 four");
  ASSERT_EQ(four.status, 0) << four.err;
  const std::string oxo = read("four.oxog_metrics");
  // Four bases on either side give 4^8 = 65536 contexts around the fixed centre. The other two
  // lines are the command line and the column titles; an empty line at the end would break the
  // count.
  EXPECT_EQ(std::count(oxo.begin(), oxo.end(), '\n'), 2 + 65536);
  const std::string detail = read("four.pre_adapter_detail_metrics");
  // Here the centre base varies as well, and 4 bases times 3 alternates make 12 rows for each
  // flanking combination.
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 2 + 12 * 65536);

  // Help, then the outputs going to a full device, then a reference cut
  // short after its index was made.
  Outcome help = driver("--help algo " + n);
  EXPECT_NE(help.err.find("Usage for " + n + ":\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo " + n + "  artifact_metrics\n\nOptions for " + n + ":\n"),
            std::string::npos)
      << help.err;
  for (const char* s : kArtSuffixes) ASSERT_EQ(symlink("/dev/full", dir.file(std::string("full") + s).c_str()), 0);
  // Unlike the call-set tables, the message names the bare prefix "full" and not the table that
  // failed.
  Outcome full = driver("-r ref.fa -i in.bam --algo " + n + " full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("Error: " + n + ": Failed to close file full: No space left on device"), std::string::npos)
      << full.err;
  // The first 30 bytes hold the title line, 6 bytes, and 24 bases of chr1. The copied index still
  // promises 60 and 30 bases, so the file opens normally and the failure comes later, when the
  // sequence is fetched.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && head -c 30 ref.fa > short.fa && cp ref.fa.fai short.fa.fai"), 0);
  Outcome cut = driver("-r short.fa -i in.bam --algo " + n + " e");
  EXPECT_NE(cut.status, 0);
  // Both contigs end early; the first failure reported names one of them.
  EXPECT_NE(cut.err.find("cannot fetch ref in contig chr"), std::string::npos) << cut.err;
  // Limited to the prefix of the failed run, as the earlier runs x and four left their tables in
  // the folder and the links for full are there too.
  EXPECT_TRUE(metricFiles("e").empty());
}

}  // namespace
