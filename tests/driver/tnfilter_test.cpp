// TNfilter through the driver on a seeded simulated call set
// (tnfilter_sim.py): bcftools reads the output, every field but the filter
// columns is the input's, the hard filters' verdicts equal the judge's
// (tnfilter_judge.py), the threshold and the statistics file are recomputed
// from the debug lines, the planted classes are recalled, thread counts and
// intervals, options and errors.
#include <cmath>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::file_exists;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

namespace {

// The scripts are addressed from the source tree because the commands run inside a temporary
// directory, where a relative path would not find them.
const std::string kSim = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnfilter_sim.py";
const std::string kJudge = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnfilter_judge.py";
// The file names are relative, since the driver is started in the directory that holds the
// simulated set. The trailing blank matters: tests append further options and the output name
// directly to this string.
const std::string kBase = "-r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL ";
// These four limits are repeated for the judge in kHardJudge as name=value pairs. Change both
// strings together, or the judge recomputes the verdicts with other limits than the driver used.
const std::string kHard =
    "--disable_filter weak_evidence,normal_artifact,strand_bias --min_tumor_af 0.05 --unique_alt_reads 2 "
    "--min_alt_reads_per_strand 3 --max_n_ratio 0.5 ";
const std::string kHardJudge = "min_tumor_af=0.05 unique_alt_reads=2 min_alt_reads_per_strand=3 max_n_ratio=0.5";

// Stops at the first tool that is missing. The tests call this before simulating, so a machine
// without the tools is reported as such and not as a failed command.
bool haveTools() {
  for (const char* t : {"bcftools", "samtools", "bgzip", "tabix"})
    if (!testutil::have_tool(t)) return false;
  return true;
}

// The return type is void because a fatal assertion needs it. Such an assertion ends only this
// helper, and the calling test goes on to its next statement.
void simulate(const std::string& dir, const std::string& extra = "") {
  ASSERT_EQ(run(std::string(testutil::test_python()) + " " + kSim + " '" + dir + "' " + extra), 0);
}

// Hands back the judge's printed report, not its exit status, so callers compare or search the
// text itself.
std::string py(const std::string& args) {
  return run_output(std::string(testutil::test_python()) + " " + kJudge + " " + args);
}

// The VCF text without the provenance line (it carries the date and the command line).
std::string body(const std::string& path) {
  // Comparing decompressed text keeps the layout of the compressed blocks out of the comparison.
  // The pattern is only a prefix, so it also drops provenance lines that carry an algorithm name
  // after it.
  return run_output("zcat '" + path + "' | grep -v '^##PelmorixCommandLine'");
}

// Counts data lines without the header. std::stoi skips blanks that wc may put before the number
// and stops at the newline; output without a number would make it throw.
int records(const std::string& dir, const std::string& vcf) {
  return std::stoi(run_output("cd '" + dir + "' && bcftools view -H " + vcf + " | wc -l"));
}

}  // namespace

TEST(TNfilterDriver, HardFiltersExactAndOutputReadable) {
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  simulate(t.path());
  Outcome o = runDriver(t.path(), "-t 4 " + kBase + kHard + "out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("input file size:"), std::string::npos);
  EXPECT_NE(o.err.find("output file size:"), std::string::npos);
  // The order of the redirections matters. Standard error first goes to the captured pipe, then
  // standard output is discarded; the other way round both would be discarded and the check for an
  // empty string could not fail.
  const std::string view = run_output("cd '" + t.path() + "' && bcftools view out.vcf.gz 2>&1 >/dev/null");
  EXPECT_EQ(view, "");
  // The expected count comes from the input. The lower bound of 500 keeps the equalities below
  // from being met by an almost empty simulation.
  const int n = records(t.path(), "calls.vcf.gz");
  EXPECT_GT(n, 500);
  EXPECT_EQ(records(t.path(), "out.vcf.gz"), n);
  // The report has to be exactly "ok", the record count and a newline, so a judge that looked at
  // fewer records than the input holds fails as well as one that found a difference.
  EXPECT_EQ(py("exact " + t.path() + "/calls.vcf.gz " + t.path() + "/out.vcf.gz " + kHardJudge),
            "ok " + std::to_string(n) + "\n");
  const std::string header = run_output("cd '" + t.path() + "' && bcftools view -h out.vcf.gz");
  // The comma after the name makes the match cover the whole ID, so an entry that merely starts
  // with the same letters does not count.
  for (const char* id : {"PASS", "FAIL", "base_qual", "map_qual", "position", "low_allele_frac", "duplicate",
                         "strict_strand", "fragment", "multiallelic", "clustered_events", "n_ratio",
                         "panel_of_normals"})
    EXPECT_NE(header.find(std::string("##FILTER=<ID=") + id + ","), std::string::npos) << id;
  // kHard disables this filter, and a disabled filter must not be declared in the header either.
  EXPECT_EQ(header.find("ID=weak_evidence"), std::string::npos);
  EXPECT_NE(header.find("##INFO=<ID=AS_FilterStatus,Number=1,Type=String"), std::string::npos);
  // The recorded command line starts with the driver's path and keeps the arguments in the order
  // given. Only the beginning is matched: the closing quote is left out of the expected text.
  EXPECT_NE(header.find("CommandLine=\"" + drivertest::kDriver + " -t 4 -r ref.fa --algo TNfilter -v calls.vcf.gz"),
            std::string::npos)
      << header;
  // Listing the contig statistics reads the index, so this also shows that the index beside the
  // output is usable.
  EXPECT_EQ(run("cd '" + t.path() + "' && bcftools index -s out.vcf.gz > idx.txt"), 0);
  EXPECT_NE(read_file(t.path() + "/idx.txt").find("chr1"), std::string::npos);
  // Without --output_stats the statistics go to the output's name with .stats added.
  EXPECT_TRUE(file_exists(t.path() + "/out.vcf.gz.stats"));
  // --output_stats names the statistics file.
  o = runDriver(t.path(), kBase + "--output_stats s.txt --threshold_strategy CONSTANT o2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // No --threshold is given, so this pins the default of the constant strategy and its three
  // printed decimals. The strategy is written in capitals here and in lower case in another test;
  // both spellings are accepted.
  EXPECT_NE(read_file(t.path() + "/s.txt").find("#<METADATA>threshold=0.100\n"), std::string::npos);
  // The named file replaces the default one and is not an extra copy.
  EXPECT_FALSE(file_exists(t.path() + "/o2.vcf.gz.stats"));
}

TEST(TNfilterDriver, LearningThresholdAndAccuracy) {
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  simulate(t.path());
  const std::string dir = t.path();
  // Counts alternate alleles, not records, because debug lines are written per allele. awk splits
  // ALT at commas and adds the number of parts, skipping a lone dot: the values A, then C,T, then
  // a dot give 1 + 2 + 0 = 3.
  int alleles = std::stoi(
      run_output("cd '" + dir + "' && bcftools query -f '%ALT\\n' calls.vcf.gz | awk -F, '$1!=\".\"{n+=NF} END{print n}'"));
  // The same text serves as option value, as part of the output name and as the judge's argument,
  // so the judge recomputes the threshold for exactly the beta the driver was given.
  for (const char* beta : {"1", "0.5", "2"}) {
    const std::string out = std::string("b") + beta + ".vcf.gz";
    Outcome o = runDriver(dir, "-t 4 " + kBase + "--debug_prob 1 --f_score_beta " + beta + " " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    // With the VCF written to a file the debug lines arrive on standard output. They are saved
    // because the judge reads them from disk.
    write_file(dir + "/debug.txt", o.out);
    // 4 header lines per learning pass and 4 for the output pass.
    int headers = 0;
    for (size_t p = o.out.find("Contig,Position"); p != std::string::npos; p = o.out.find("Contig,Position", p + 1))
      ++headers;
    // 16 headers less the 4 of the output pass leave 12, which at 4 per pass is three learning
    // passes. A change in the number of passes has to change this number.
    EXPECT_EQ(headers, 16);
    const std::string lines = std::to_string(alleles);
    const std::string r = py("threshold " + dir + "/" + out + " " + dir + "/" + out + ".stats " + dir + "/debug.txt " + beta);
    // The absence of BAD alone would also hold for an empty report. The next check therefore
    // demands the judge's three line counts, each equal to the number of alleles.
    EXPECT_EQ(r.find("BAD"), std::string::npos) << r;
    EXPECT_NE(r.find("lines " + lines + " " + lines + " " + lines), std::string::npos) << r;
  }
  const std::string stats = read_file(dir + "/b1.vcf.gz.stats");
  // The first search includes the weight label so that the line's format is checked too. The loop
  // then looks for the shorter prefix to step through the remaining clusters.
  size_t at = stats.find("#<METADATA>Binomial cluster=weight = ");
  ASSERT_NE(at, std::string::npos) << stats;
  bool near = false;
  for (; at != std::string::npos; at = stats.find("#<METADATA>Binomial cluster=", at + 1)) {
    // Skips the seven characters of the label "mean = "; std::stod stops at the first character
    // that is not part of the number. One cluster with a mean between 0.28 and 0.32 is enough,
    // because a fraction of 0.3 is among the planted classes.
    const double mean = std::stod(stats.substr(stats.find("mean = ", at) + 7));
    near = near || std::fabs(mean - 0.3) <= 0.02;
  }
  EXPECT_TRUE(near) << stats;
  const std::string acc = py("accuracy " + dir + "/b1.vcf.gz " + dir + "/truth.tsv");
  // Finds the class at the start of a line, with position 0 as the special case for the first
  // line, which has no newline before it. The blank after the name keeps normal_artifact from
  // matching normal_artifact_on. A lambda that returns a value cannot use a fatal assertion, hence
  // the expectation followed by a return of 0, which then fails the caller's limit too.
  auto rate = [&](const std::string& cls) {
    size_t p = acc.find("\n" + cls + " ");
    if (acc.compare(0, cls.size() + 1, cls + " ") == 0) p = 0;
    EXPECT_NE(p, std::string::npos) << cls << "\n" << acc;
    if (p == std::string::npos) return 0.0;
    // For a line after the first, the start moves past the newline while the length does not
    // shrink, so the piece ends with its own newline. That does no harm: the number is read from
    // behind the last blank and std::stod stops at the newline.
    const std::string line = acc.substr(p + (p ? 1 : 0), acc.find('\n', p + 1) - p);
    return std::stod(line.substr(line.rfind(' ') + 1));
  };
  EXPECT_GE(rate("weak"), 0.9) << acc;
  EXPECT_GE(rate("normal_artifact"), 0.9) << acc;
  EXPECT_GE(rate("somatic_0.3"), 0.95) << acc;
  EXPECT_EQ(acc.find("normal_artifact_on"), std::string::npos) << acc;
  // Tumor-only: normal_artifact never gives an opinion.
  Outcome o = runDriver(dir, "-r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR tonly.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Header lines are removed before counting, as a filter declaration there would match as well.
  // grep ends with a non-zero status when it counts 0, so the printed count is compared.
  EXPECT_EQ(run_output("zcat '" + dir + "/tonly.vcf.gz' | grep -v '^#' | grep -c normal_artifact"), "0\n");
}

TEST(TNfilterDriver, ThreadCountsAndIntervals) {
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  simulate(t.path());
  const std::string dir = t.path();
  // The thread count is also part of the output name, so the three results stand side by side for
  // the comparison after the loop.
  for (const char* n : {"1", "4", "8"}) {
    Outcome o = runDriver(dir, std::string("-t ") + n + " " + kBase + "t" + n + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(body(dir + "/t1.vcf.gz"), body(dir + "/t4.vcf.gz"));
  EXPECT_EQ(body(dir + "/t1.vcf.gz"), body(dir + "/t8.vcf.gz"));
  // The statistics files are compared without dropping a line. They may therefore hold nothing
  // that depends on the thread count or on the output's name.
  EXPECT_EQ(read_file(dir + "/t1.vcf.gz.stats"), read_file(dir + "/t4.vcf.gz.stats"));
  EXPECT_EQ(read_file(dir + "/t1.vcf.gz.stats"), read_file(dir + "/t8.vcf.gz.stats"));
  // An interval restricts learning and output: the same as a call set that holds only its records.
  ASSERT_EQ(run("cd '" + dir + "' && bcftools view -r chr1:1-100000 -Oz -o part.vcf.gz calls.vcf.gz && "
                "tabix -p vcf part.vcf.gz && cp calls.vcf.gz.stats part.vcf.gz.stats"),
            0);
  // Both runs get the same interval, and the cut-down input has a copy of the full set's
  // statistics file beside it. The records outside the interval are then the only difference
  // between the inputs, and they must have no effect.
  Outcome a = runDriver(dir, "-t 4 --interval chr1:1-100000 " + kBase + "ia.vcf.gz");
  ASSERT_EQ(a.status, 0) << a.err;
  Outcome b = runDriver(dir, "-t 4 --interval chr1:1-100000 -r ref.fa --algo TNfilter -v part.vcf.gz "
                             "--tumor_sample TUMOR --normal_sample NORMAL ib.vcf.gz");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(read_file(dir + "/ia.vcf.gz.stats"), read_file(dir + "/ib.vcf.gz.stats"));
  // Guards against an interval that is ignored while learning: in that case the two interval runs
  // might still agree with each other, but they would also equal the run on the whole set.
  EXPECT_NE(read_file(dir + "/ia.vcf.gz.stats"), read_file(dir + "/t4.vcf.gz.stats"));
  // Columns 1 to 7 run from the contig to FILTER, so the sites, alleles and verdicts are compared
  // here.
  EXPECT_EQ(run_output("cd '" + dir + "' && bcftools view -H ia.vcf.gz | cut -f1-7"),
            run_output("cd '" + dir + "' && bcftools view -H ib.vcf.gz | cut -f1-7"));
  EXPECT_EQ(records(dir, "ia.vcf.gz"), records(dir, "part.vcf.gz"));
}

// Call sets as other tools write them (CR LF line ends, header included;
// lowercase bases) are filtered as the clean file.
TEST(TNfilterDriver, PipelineShapesFilterAsTheCleanFile) {
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  simulate(t.path());
  const std::string dir = t.path();
  // Each edit is a shell command that is placed between zcat and bgzip. The pointers refer to
  // strings with static lifetime in drivertest, so they stay valid through the loop.
  const struct {
    const char* name;
    const char* edit;
  } shapes[] = {
      {"crlf", drivertest::kCrlfLines.c_str()},
      // Symbolic alleles keep their names.
      {"lower", drivertest::kLowercaseAlleles.c_str()},
  };
  Outcome clean = runDriver(dir, "-t 4 " + kBase + "clean.vcf.gz");
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::string want = body(dir + "/clean.vcf.gz");
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string in = std::string(shape.name) + ".in.vcf.gz";
    // An edited file is a new compressed file and needs its own index. The statistics file is
    // copied too, because it is looked up under the name of the input.
    ASSERT_EQ(run("cd '" + dir + "' && zcat calls.vcf.gz | " + shape.edit + " | bgzip > " + in + " && tabix -p vcf " +
                  in + " && cp calls.vcf.gz.stats " + in + ".stats"),
              0);
    const std::string out = std::string(shape.name) + ".vcf.gz";
    Outcome o = runDriver(dir, "-t 4 -r ref.fa --algo TNfilter -v " + in +
                                   " --tumor_sample TUMOR --normal_sample NORMAL " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    // The whole text has to equal the clean run, so carriage returns and lower-case bases must not
    // reach the output.
    EXPECT_EQ(body(dir + "/" + out), want);
    EXPECT_EQ(read_file(dir + "/" + out + ".stats"), read_file(dir + "/clean.vcf.gz.stats"));
  }
}

TEST(TNfilterDriver, OptionsThatWork) {
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  simulate(t.path());
  const std::string dir = t.path();
  // Takes the sites of a planted class from the truth table and returns the FILTER value of the
  // records there, one per line. The last newline is cut off because grep -F treats each line as a
  // pattern, and an empty pattern matches everything. The class must have a site in the table for
  // the same reason.
  auto filterOf = [&](const std::string& vcf, const std::string& cls) {
    const std::string pos = run_output("awk -F'\\t' '$3==\"" + cls + "\"{print $1\"\\t\"$2}' '" + dir + "/truth.tsv'");
    return run_output("cd '" + dir + "' && bcftools query -f '%CHROM\\t%POS\\t%FILTER\\n' " + vcf +
                      " | grep -F '" + pos.substr(0, pos.size() - 1) + "' | cut -f3");
  };
  // The second positional argument is the input; a repeated parameter keeps its first value;
  // a parameter of a disabled filter.
  Outcome o = runDriver(dir, "-r ref.fa --algo TNfilter --tumor_sample TUMOR --normal_sample NORMAL "
                             "--max_event_count 2 --max_event_count 1 --disable_filter base_qual,map_qual "
                             "--enable_filter base_qual --min_median_map_qual 3 --threshold_strategy Precision "
                             "--max_fp_rate 1 a.vcf.gz calls.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // This verdict and the next one separate the limits: with the first value, 2, only the ecnt_3
  // record is flagged, whereas the repeated value 1 would flag the ecnt_2 record as well.
  EXPECT_EQ(filterOf("a.vcf.gz", "ecnt_2"), "PASS\n");
  EXPECT_EQ(filterOf("a.vcf.gz", "ecnt_3"), "clustered_events\n");
  // base_qual is disabled and then enabled again in the same command, and it has to be active
  // afterwards.
  EXPECT_EQ(filterOf("a.vcf.gz", "bq_19"), "base_qual\n");
  EXPECT_EQ(filterOf("a.vcf.gz", "mq_29"), "PASS\n");  // map_qual stays disabled
  const std::string h = run_output("cd '" + dir + "' && bcftools view -h a.vcf.gz");
  EXPECT_EQ(h.find("ID=map_qual"), std::string::npos);
  // A permitted false positive rate of 1 leaves nothing for the precision strategy to hold back,
  // so the threshold ends at its upper bound.
  EXPECT_NE(read_file(dir + "/a.vcf.gz.stats").find("threshold=1.000"), std::string::npos);
  // Both ends of the range are valid values. The error test covers a value beyond it, 1.5.
  for (const char* th : {"0", "1"}) {
    o = runDriver(dir, kBase + "--threshold_strategy constant --threshold " + th + " c" + th + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(read_file(dir + "/c" + th + ".vcf.gz.stats").find(std::string("threshold=") + th + ".000"),
              std::string::npos);
  }
  // With threshold 1 (clamped below 1) an allele of combined probability 1 still fails.
  EXPECT_EQ(filterOf("c1.vcf.gz", "bq_19"), "base_qual\n");
  // Debug lines with the VCF on standard output go to standard error; the VCF pipes into bcftools.
  EXPECT_EQ(run("cd '" + dir + "' && '" + drivertest::kDriver + "' " + kBase +
                "--debug_prob 1 - 2>err.txt | bcftools view -H 2>bcf.txt | wc -l > n.txt"),
            0);
  EXPECT_EQ(std::stoi(read_file(dir + "/n.txt")), records(dir, "calls.vcf.gz"));
  // A debug line that slipped into the VCF stream would make bcftools complain here; the equal
  // record count above shows that nothing was lost in the pipe either.
  EXPECT_EQ(read_file(dir + "/bcf.txt"), "");
  EXPECT_NE(read_file(dir + "/err.txt").find("Contig,Position"), std::string::npos);
  // Help lists the filters in key order.
  o = runDriver(dir, "--help algo TNfilter");
  EXPECT_EQ(o.status, 0);
  // Help is written to standard error and still ends with status 0.
  const size_t av = o.err.find("\nAvailable filters:\n");
  ASSERT_NE(av, std::string::npos) << o.err;
  // A text that is not found gives npos, the largest value, so a missing entry on the left side
  // fails the comparison. clustered_events is on the left in the second one and is covered by
  // that.
  EXPECT_LT(o.err.find("  base_qual             Median Base Quality Filter\n"), o.err.find("  clustered_events"));
  EXPECT_LT(o.err.find("  clustered_events"), o.err.find("  weak_evidence         Tumor Evidence Filter"));
  EXPECT_NE(o.err.find("      --min_median_base_qual"), std::string::npos);
  // An empty call set: a header-only VCF and the constant threshold.
  testutil::TempDir e;
  // Without records there is nothing to learn from. The run must still succeed and report 0.100,
  // the value the constant strategy uses when no threshold is given.
  simulate(e.path(), "--empty");
  o = runDriver(e.path(), kBase + "out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(records(e.path(), "out.vcf.gz"), 0);
  EXPECT_NE(read_file(e.path() + "/out.vcf.gz.stats").find("#<METADATA>threshold=0.100\n"), std::string::npos);
}

TEST(TNfilterDriver, ErrorsLeaveNoOutput) {
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  simulate(t.path());
  const std::string dir = t.path();
  // Damaged inputs beside the good ones.
  ASSERT_EQ(run("cd '" + dir + "' && printf 'statistic\\tvalue\\n' > nocall.stats && "
                "printf 'callable\\t100\\n' > onlyline.stats && "
                "(zcat calls.vcf.gz | sed '/^#/!{0,/TLOD=[0-9.]*;/s//TLOD=5,6;/}') | bgzip > bad.vcf.gz && "
                "tabix -p vcf bad.vcf.gz && cp calls.vcf.gz.stats bad.vcf.gz.stats && "
                "head -c 150000 ref.fa > short.fa && cp ref.fa.fai short.fa.fai && "
                "(printf '>chr1\\n'; printf '%01000d' 0 | tr 0 A; printf '\\n>chr2\\nAC\\n') > len.fa && "
                "samtools faidx len.fa"),
            0);
  // Damaged side tables.
  const std::string columns =
      "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
      "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
  const std::string segColumns = "contig\tstart\tend\tminor_allele_fraction\n";
  // One empty file serves three options: orientation priors, segments and contamination each have
  // their own message for it.
  write_file(dir + "/empty.tsv", "");
  write_file(dir + "/o_other.tsv", "#<METADATA>SAMPLE=OTHER\n" + columns);
  // The row has 4 of the 16 columns, so it is the row and not the header that is refused.
  write_file(dir + "/o_short.tsv", "#<METADATA>SAMPLE=TUMOR\n" + columns + "ACG\tCGT\t0.1\t0.1\n");
  // Without the leading metadata line the table is reported as empty, although it has a data row.
  write_file(dir + "/s_nohash.tsv", segColumns + "chr1\t1\t100\t0.5\n");
  write_file(dir + "/s_short.tsv", "#<METADATA>SAMPLE=TUMOR\n" + segColumns + "chr1\t1\n");
  // A blank line after the column names counts as an incomplete row and is not skipped.
  write_file(dir + "/s_blank.tsv", "#<METADATA>SAMPLE=TUMOR\n" + segColumns + "\n");
  write_file(dir + "/s_other.tsv", "#<METADATA>SAMPLE=OTHER\n" + segColumns);
  write_file(dir + "/c_bad.tsv", "sample\tcontamination\terror\nTUMOR\tabc\t0.1\n");
  // The message is a fragment that must occur in standard error, and the status is compared
  // exactly. In the first case the list "base_qual," splits into base_qual and an empty name, so
  // the message ends right after its blank. A second --normal_sample replaces the one in kBase, as
  // the N2 case shows, unlike a repeated filter parameter, which keeps its first value.
  struct Case {
    std::string args;
    std::string message;
    int status;
  } cases[] = {
      {kBase + "--enable_filter base_qual, out.vcf.gz", "TNfilter: unknown filter \n", 1},
      {kBase + "--disable_filter bogus out.vcf.gz", "TNfilter: unknown filter bogus", 1},
      {kBase + "--enable_filter strandbias out.vcf.gz", "TNfilter: unknown filter strandbias", 1},
      {kBase + "--threshold_strategy median out.vcf.gz",
       "TNfilter: unknown threshold strategy (f_score, precision, or constant).", 1},
      {kBase + "--threshold 1.5 out.vcf.gz", "TNfilter: threshold value 1.5 is out of range [0.000000, 1.000000].", 1},
      {kBase + "--max_fp_rate x out.vcf.gz", "TNfilter: Invalid max_fp_rate value x.", 1},
      {kBase + "--f_score_beta -1 out.vcf.gz", "TNfilter: fscore_beta has to be non-negative.", 1},
      {kBase + "--f_score_beta x out.vcf.gz", "TNfilter: invalid f_score_beta x\n", 1},
      {kBase + "--no_such_option 1 out.vcf.gz", "TNfilter: unknown option", 1},
      {kBase, "TNfilter: missing output file", 1},
      {kBase + "out.vcf.gz more.vcf.gz", "TNfilter: extra argument after output", 1},
      {"--algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR out.vcf.gz", "Missing reference", 1},
      {"-r ref.fa --algo TNfilter -v calls.vcf.gz out.vcf.gz", "TNfilter: Missing tumor sample name", 1},
      {"-r ref.fa --algo TNfilter --tumor_sample TUMOR out.vcf.gz", "TNfilter: Missing input VCF", 1},
      {"-r len.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR out.vcf.gz",
       "contigs in input vcf calls.vcf.gz are not compatible with the reference", 1},
      {"-r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample T2 out.vcf.gz",
       "Tumor sample T2 does not exist in the input vcf calls.vcf.gz", 1},
      {kBase + "--normal_sample N2 out.vcf.gz", "Normal sample N2 does not exist in the input vcf calls.vcf.gz", 1},
      {kBase + "--input_stats none.stats out.vcf.gz", "TNfilter: cannot open file none.stats, ", 1},
      {kBase + "--input_stats onlyline.stats out.vcf.gz",
       "TNfilter: Callable statistic is not found in Mutect2 stats file onlyline.stats", 1},
      {kBase + "--input_stats nocall.stats out.vcf.gz", "Callable statistic is not found", 1},
      {kBase + "--max_event_count 0 out.vcf.gz", "TNfilter: max_event_count 0 is not an int >= 1.", 1},
      {kBase + "--min_median_base_qual 300 out.vcf.gz",
       "TNfilter: min_median_base_qual 300 is out of range [0, 255].", 1},
      {kBase + "--max_mfrl_diff abc out.vcf.gz", "TNfilter: invalid max_mfrl_diff abc\n", 1},
      {kBase + "--max_event_count 2x out.vcf.gz", "TNfilter: invalid max_event_count 2x\n", 1},
      {"--shard chr1:1-1000 " + kBase + "out.vcf.gz", "does not support", 255},
      {"-r ref.fa --algo TNfilter -v bad.vcf.gz --tumor_sample TUMOR out.vcf.gz",
       "Invalid VCF format with inconsistent number of fields at chr1:", 255},
      {"-r short.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR out.vcf.gz", "FASTA", 255},
      {kBase + "--orientation_priors none.tsv out.vcf.gz", "Cannot open orientation bias prior table file none.tsv", 1},
      {kBase + "--orientation_priors empty.tsv out.vcf.gz", "Empty orientation bias prior table file empty.tsv", 1},
      {kBase + "--orientation_priors o_other.tsv out.vcf.gz",
       "Sample name in orientation bias prior table file o_other.tsv does not match tumor sample name.", 1},
      {kBase + "--orientation_priors o_short.tsv out.vcf.gz",
       "Incomplete line in orientation bias prior table file o_short.tsv", 1},
      {kBase + "--tumor_segments none.tsv out.vcf.gz", "GermlineTNFilter: cannot open segmentation table file", 1},
      {kBase + "--tumor_segments empty.tsv out.vcf.gz", "GermlineTNFilter: Empty segmentation table file empty.tsv",
       1},
      {kBase + "--tumor_segments s_nohash.tsv out.vcf.gz", "GermlineTNFilter: Empty segmentation table file", 1},
      {kBase + "--tumor_segments s_short.tsv out.vcf.gz",
       "GermlineTNFilter: Incomplete line in segmentation table file s_short.tsv: ", 1},
      {kBase + "--tumor_segments s_blank.tsv out.vcf.gz",
       "GermlineTNFilter: Incomplete line in segmentation table file s_blank.tsv: ", 1},
      {kBase + "--tumor_segments s_other.tsv out.vcf.gz", "GermlineTNFilter: sample name in segmentation table file",
       1},
      {kBase + "--contamination none.tsv out.vcf.gz", "ContaminationTNFilter: cannot open contamination file none.tsv",
       1},
      {kBase + "--contamination empty.tsv out.vcf.gz", "ContaminationTNFilter: Empty input contamination file", 1},
      {kBase + "--contamination c_bad.tsv out.vcf.gz",
       "ContaminationTNFilter: invalid contamination value in file c_bad.tsv: TUMOR\tabc\t0.1", 1},
  };
  // The cases share one directory and mostly one output name. A file left behind by one case would
  // therefore make the following ones fail too; the first failure reported is the one to look at.
  for (const Case& c : cases) {
    Outcome o = runDriver(dir, c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(file_exists(dir + "/out.vcf.gz")) << c.args;
    EXPECT_FALSE(file_exists(dir + "/out.vcf.gz.stats")) << c.args;
    // The index is checked as well, since a successful run writes it beside the VCF.
    EXPECT_FALSE(file_exists(dir + "/out.vcf.gz.tbi")) << c.args;
  }
}

TEST(TNfilterDriver, SideTableFiltersAccuracyAndThreads) {
  // The learning and side-table filters' planted classes with their tables,
  // all nineteen filters on.
  if (!haveTools()) PELMORIX_TOOL_MISSING() << "bcftools samtools tabix";
  testutil::TempDir t;
  // The extra option adds the planted classes that need side tables, together with the three
  // tables named below.
  simulate(t.path(), "--side-classes");
  const std::string dir = t.path();
  const std::string tables =
      "--orientation_priors orientation.tsv --contamination contamination.tsv --tumor_segments segments.tsv ";
  for (const char* n : {"1", "8"}) {
    Outcome o = runDriver(dir, std::string("-t ") + n + " " + kBase + tables + "s" + n + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(body(dir + "/s1.vcf.gz"), body(dir + "/s8.vcf.gz"));
  EXPECT_EQ(read_file(dir + "/s1.vcf.gz.stats"), read_file(dir + "/s8.vcf.gz.stats"));
  EXPECT_EQ(run_output("cd '" + dir + "' && bcftools view -H s8.vcf.gz 2>&1 >/dev/null"), "");
  EXPECT_EQ(records(dir, "s8.vcf.gz"), records(dir, "calls.vcf.gz"));
  const std::string header = run_output("cd '" + dir + "' && bcftools view -h s8.vcf.gz");
  for (const char* id : {"base_qual", "clustered_events", "contamination", "duplicate", "fragment", "germline",
                         "haplotype", "low_allele_frac", "map_qual", "multiallelic", "n_ratio", "normal_artifact",
                         "orientation", "panel_of_normals", "position", "slippage", "strand_bias", "strict_strand",
                         "weak_evidence"})
    EXPECT_NE(header.find(std::string("##FILTER=<ID=") + id + ","), std::string::npos) << id;
  EXPECT_NE(header.find("##INFO=<ID=ROQ,Number=1,Type=Float,"), std::string::npos) << header;
  EXPECT_NE(header.find("##INFO=<ID=GERMQ,Number=1,Type=Integer,"), std::string::npos) << header;
  EXPECT_NE(header.find("##INFO=<ID=STRQ,Number=1,Type=Integer,"), std::string::npos) << header;
  const std::string acc = py("accuracy " + dir + "/s8.vcf.gz " + dir + "/truth.tsv");
  // Reads rows of four fields: class, two integers and the rate, so the row "weak 95 100 0.95"
  // gives 0.95. Names are compared as whole words. Reading stops at the first row of another
  // shape, so the report must keep these columns; a class that is not reached is recorded as a
  // failure.
  auto rate = [](const std::string& acc, const std::string& cls) {
    std::istringstream in(acc);
    std::string k;
    int hit = 0, count = 0;
    double r = 0;
    while (in >> k >> hit >> count >> r)
      if (k == cls) return r;
    ADD_FAILURE() << "no class " << cls << "\n" << acc;
    return 0.0;
  };
  // These are class names from the truth table, which need not be filter names: strand_artifact
  // and phase_partner have no filter of that name.
  for (const char* cls : {"strand_artifact", "orientation_artifact", "germline", "contamination", "slippage",
                          "haplotype", "phase_partner", "weak", "normal_artifact"})
    EXPECT_GE(rate(acc, cls), 0.9) << cls << "\n" << acc;
  EXPECT_GE(rate(acc, "somatic_0.3"), 0.95) << acc;
  // Filters act in command-line order: orientation back on, strand_bias off.
  Outcome o = runDriver(dir, "-t 4 " + kBase + tables +
                                 "--disable_filter strand_bias,orientation --enable_filter orientation d.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string dh = run_output("cd '" + dir + "' && bcftools view -h d.vcf.gz");
  EXPECT_EQ(dh.find("##FILTER=<ID=strand_bias,"), std::string::npos);
  EXPECT_NE(dh.find("##FILTER=<ID=orientation,"), std::string::npos);
  const std::string accD = py("accuracy " + dir + "/d.vcf.gz " + dir + "/truth.tsv");
  // A declared filter might still do nothing, so the recall shows that orientation works again
  // after being disabled and enabled, with its table loaded.
  EXPECT_GE(rate(accD, "orientation_artifact"), 0.9) << accD;
  EXPECT_EQ(run_output("zcat '" + dir + "/d.vcf.gz' | grep -v '^#' | grep -c strand_bias"), "0\n");
  // Help lists all nineteen keys in key order.
  o = runDriver(dir, "--help algo TNfilter");
  EXPECT_EQ(o.status, 0);
  size_t at = o.err.find("\nAvailable filters:\n");
  ASSERT_NE(at, std::string::npos) << o.err;
  for (const char* key : {"base_qual", "clustered_events", "contamination", "duplicate", "fragment", "germline",
                          "haplotype", "low_allele_frac", "map_qual", "multiallelic", "n_ratio", "normal_artifact",
                          "orientation", "panel_of_normals", "position", "slippage", "strand_bias", "strict_strand",
                          "weak_evidence"}) {
    // Each search starts one character past the previous hit, so finding all the keys also proves
    // their order. The newline, the two blanks and the blank behind the key make the match a
    // complete entry at the start of a line.
    const size_t next = o.err.find(std::string("\n  ") + key + " ", at);
    ASSERT_NE(next, std::string::npos) << key << "\n" << o.err;
    at = next + 1;
  }
}
