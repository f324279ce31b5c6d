// The read-metric algorithms run by driver: one pass equals separate runs,
// thread counts and interval cuts change nothing, Picard judges the tables,
// and bad options, inputs and outputs fail cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "driver/driver_test_util.h"

namespace {

using drivertest::Outcome;
using drivertest::runDriver;

// The driver repeats its own path in the command-line header of its tables, so
// OnePassEqualsSeparateRunsThreadsAndSteps builds the expected header from this exact spelling. A
// different but equivalent path to the same binary would make that comparison fail.
const std::string kDriverPath = drivertest::kDriver;

const std::string kSource = PELMORIX_SOURCE_DIR "/tests/driver";

// Made once per build tree under a lock: ref.fa, sim.bam (two read groups in
// two libraries, duplicates marked, QC-failed subset, adapter dimers,
// chimeric pairs, unmapped pairs), single.bam (one read group, no pairs).
// A data set made once per build tree in testdata/<name> under a lock by the
// shell command make (run there); remade when the given source files change.
std::string cachedSet(const std::string& name, const std::string& sources, const std::string& make) {
  // The directory is keyed by name alone, so two sets must not share a name. It lives in the build
  // tree rather than a temporary directory because separate test processes share it.
  const std::string data = PELMORIX_BINARY_DIR "/testdata/" + name;
  // The lock makes parallel test processes wait until one has finished the set. Inside it, the
  // sources are concatenated into stamp.new; an equal stamp plus a done file ends the script at
  // once. Otherwise done is removed before anything is made and touched as the last step, so an
  // interrupted make is repeated by the next run. The script stands in single quotes, so neither
  // sources nor make may contain one.
  const std::string sh = "mkdir -p '" + data + "' && cd '" + data + "' && flock lock sh -c '"
                         "cat " + sources + " > stamp.new; "
                         "test -f done && cmp -s stamp stamp.new && exit 0; rm -f done; " +
                         make + " && mv stamp.new stamp && touch done'";
  // A failing make breaks the && chain before done is written, so the status is nonzero here and
  // the next run tries again. ADD_FAILURE records the failure without leaving the function; the
  // empty string tells the caller to stop.
  if (testutil::run(sh) != 0) {
    ADD_FAILURE() << "the test set could not be made in " << data;
    return "";
  }
  return data;
}

std::string metricSet() {
  // A missing tool fails the test instead of skipping it, and is reported by name before a long
  // shell script can fail halfway. Rscript is in the list because Picard draws its chart files
  // through it, although no test here reads a chart.
  for (const char* tool : {"dwgsim", "bwa", "samtools", "picard-tools", "flock", "Rscript"})
    if (!testutil::have_tool(tool)) {
      ADD_FAILURE() << tool << " is missing (packages dwgsim, bwa, samtools, picard-tools, util-linux, r-base-core)";
      return "";
    }
  return cachedSet("metrics_1", kSource + "/metrics_sim.py " + kSource + "/metrics_set.sh",
                   "sh " + kSource + "/metrics_set.sh " + kSource);
}

// Fixture for tests on the shared read set. gtest builds a new object for each test, so each one
// has its own temporary directory holding links to the shared files. Commands name their inputs
// and outputs relative to that directory, which keeps outputs out of the shared set and lets tests
// run side by side.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    data = metricSet();
    // A fatal assertion in SetUp keeps gtest from running the test body, so tests can rely on the
    // linked inputs being there.
    ASSERT_FALSE(data.empty());
    // The .fai and .bai indexes are linked next to their data files because samtools, Picard and
    // the driver look for them under the data file's name plus the suffix.
    for (const char* f : {"ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "single.bam", "single.bam.bai"})
      ASSERT_EQ(testutil::run("ln -sf '" + data + "/" + f + "' '" + dir.file(f) + "'"), 0);
  }
  Outcome driver(const std::string& args) { return runDriver(dir.path(), args); }
  std::string read(const std::string& f) { return testutil::read_file(dir.file(f)); }
  // The file without its first (command-line) line.
  std::string body(const std::string& f) {
    // The first line repeats the options of the run, so it differs as soon as a thread count, step
    // size or output name differs; what remains is the table itself. In a text without a newline,
    // find gives npos and npos + 1 wraps to 0, so the whole text comes back.
    const std::string s = read(f);
    return s.substr(s.find('\n') + 1);
  }
  // Our table judged by Picard's: metrics_picard.py's differences.
  std::string judge(const std::string& kind, const std::string& ours, const std::string& picard) {
    // The empty string means agreement, so a test expects "" and a mismatch prints the script's
    // differences in the gtest message. The exit status alone decides: output written with status
    // 0 is dropped. Standard error is captured too, so a Python traceback is shown. The picard
    // argument is pasted unquoted and may hold several file names, as the GCBias tests use it.
    int status = 0;
    std::string out = testutil::run_output("cd '" + dir.path() + "' && python3 " + kSource + "/metrics_picard.py " +
                                               kind + " " + ours + " " + picard + " 2>&1",
                                           &status);
    return status == 0 ? std::string() : out + "(status " + std::to_string(status) + ")";
  }
  // Returns void because the fatal ASSERT macros need it. A failed assertion leaves this helper
  // only, and the calling test goes on to its next line. SILENT stringency stops Picard from
  // rejecting records that it considers malformed.
  void picard(const std::string& args) {
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && picard-tools " + args +
                            " VALIDATION_STRINGENCY=SILENT >picard.log 2>&1"),
              0)
        << read("picard.log");
  }
  // Directory of the shared read set. Tests also reach through it for files that SetUp does not
  // link, such as ref.dict, and Wgs builds its own set on top of it.
  std::string data;
  testutil::TempDir dir;
};

// Pairs of algorithm name and output file name. The file name is a suffix: group puts a prefix
// before it, so one table serves several runs in the same directory without their files colliding.
const char* const kSeven[][2] = {
    {"AlignmentStat", "as.txt"},   {"InsertSizeMetricAlgo", "is.txt"}, {"GCBias", "gc.txt"},
    {"MeanQualityByCycle", "mq.txt"}, {"QualDistribution", "qd.txt"}, {"QualityYield", "qy.txt"},
    {"BaseDistributionByCycle", "bd.txt"},
};

// The group of metric m writing prefix + its file (and GCBias's summary).
std::string group(const char* const* m, const std::string& prefix) {
  // The leading space lets groups be joined end to end. The output name must come last, because
  // the driver takes it as the end of the group's options. For GCBias and prefix "t_" the result
  // is " --algo GCBias --summary t_gcs.txt t_gc.txt".
  std::string g = std::string(" --algo ") + m[0];
  if (std::string(m[0]) == "GCBias") g += " --summary " + prefix + "gcs.txt";
  return g + " " + prefix + m[1];
}

TEST_F(Metrics, OnePassEqualsSeparateRunsThreadsAndSteps) {
  std::string all;
  for (const auto& m : kSeven) all += group(m, "");
  // ReadWriter joins the seven metrics so that the pass also contains an algorithm that writes
  // reads; its output is checked further down against a run of its own.
  Outcome o = driver("-r ref.fa -i sim.bam -t 3" + all + " --algo ReadWriter out.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& m : kSeven) {
    const std::string alone = std::string("alone_") + m[1];
    Outcome a = driver("-r ref.fa -i sim.bam -t 3" + group(m, "alone_"));
    ASSERT_EQ(a.status, 0) << a.err;
    // Same global options: the same file, command-line line included.
    std::string one = read(m[1]);
    // The line holds the driver's options and this group only.
    const std::string head = "#PelmorixCommandLine: " + kDriverPath + " -r ref.fa -i sim.bam -t 3";
    // The pass had eight algorithms on its command line, yet the header of a file may name just
    // the group that wrote it. The header is compared separately from the table because the two
    // runs differ in their output prefix.
    EXPECT_EQ(one.substr(0, one.find('\n')), head + group(m, ""));
    const std::string two = read(alone);
    EXPECT_EQ(two.substr(0, two.find('\n')), head + group(m, "alone_"));
    EXPECT_EQ(one.substr(one.find('\n')), two.substr(two.find('\n'))) << m[0];
  }
  // The summary is a second output of GCBias and has no entry in kSeven, so the loop above does
  // not reach it.
  EXPECT_EQ(body("gcs.txt"), body("alone_gcs.txt"));
  // Two equal but empty files would satisfy the comparison above; this asks for a real row of the
  // all-reads level.
  EXPECT_NE(body("gcs.txt").find("\nAll Reads\tALL\t100\t"), std::string::npos) << body("gcs.txt");
  Outcome rw = driver("-r ref.fa -i sim.bam -t 3 --algo ReadWriter alone.bam");
  ASSERT_EQ(rw.status, 0) << rw.err;
  // samtools view without -h prints the records alone, so the sums compare reads and ignore the
  // header and the compression, which may differ between two equal results.
  EXPECT_EQ(testutil::run_output("samtools view " + dir.file("out.bam") + " | md5sum"),
            testutil::run_output("samtools view " + dir.file("alone.bam") + " | md5sum"));

  // One thread and other steps: the same tables.
  for (const char* opts : {"-t 1", "-t 3 --traverse_param 20000/200", "-t 2 --traverse_param 1000000/5000"}) {
    std::string renamed;
    for (const auto& m : kSeven) renamed += group(m, "t_");
    Outcome t = driver(std::string("-r ref.fa -i sim.bam ") + opts + renamed);
    ASSERT_EQ(t.status, 0) << t.err;
    for (const auto& m : kSeven) EXPECT_EQ(body(std::string("t_") + m[1]), body(m[1])) << m[0] << " " << opts;
    EXPECT_EQ(body("t_gcs.txt"), body("gcs.txt")) << opts;
  }
}

TEST_F(Metrics, AdjacentIntervalsCutThroughReadsEqualTheirUnion) {
  // BED rows are 0-based and half-open, so a row ending at 50007 and one starting at 50007 touch
  // without sharing a base. A read lying across 50007 overlaps two intervals and would count twice
  // if each interval kept its own tally of reads.
  testutil::write_file(dir.file("cut.bed"), "chr1\t0\t50007\nchr1\t50007\t120011\nchr1\t120011\t150000\n");
  testutil::write_file(dir.file("union.bed"), "chr1\t0\t150000\n");
  std::string a, b;
  for (const auto& m : kSeven) {
    a += group(m, "cut_");
    b += group(m, "union_");
  }
  // Intervals of the list that touch are not joined by the list itself.
  Outcome c = driver("-r ref.fa -i sim.bam -t 3 --interval cut.bed" + a);
  ASSERT_EQ(c.status, 0) << c.err;
  Outcome u = driver("-r ref.fa -i sim.bam -t 3 --interval union.bed" + b);
  ASSERT_EQ(u.status, 0) << u.err;
  for (const auto& m : kSeven)
    EXPECT_EQ(body(std::string("cut_") + m[1]), body(std::string("union_") + m[1])) << m[0];
  EXPECT_EQ(body("cut_gcs.txt"), body("union_gcs.txt"));
  // The intervals hold reads: the runs are not trivially equal.
  const std::string qy = body("union_qy.txt");
  // stol reads the first column of the first data row and stops at the tab after it.
  EXPECT_GT(std::stol(qy.substr(qy.find('\n') + 1)), 1000);
}

TEST_F(Metrics, ReadsAreCountedOnceAcrossStepsAndIntervals) {
  // Two intervals of one contig with a gap shorter than a read, small steps:
  // every read overlapping either is counted once.
  testutil::write_file(dir.file("gap.bed"), "chr1\t10000\t20000\nchr1\t20100\t30000\nchr1\t30001\t30002\n");
  // Both step sizes are far smaller than the 10000-base intervals, so many reads lie across a step
  // border as well as across an interval border. 333 does not divide the interval lengths, which
  // puts the borders at uneven places.
  for (const char* step : {"--traverse_param 1000/100", "--traverse_param 333/50"}) {
    Outcome o = driver(std::string("-r ref.fa -i sim.bam --skip_no_coor -t 2 --interval gap.bed ") + step +
                       " --algo QualityYield qy.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string qy = body("qy.txt");
    // The flag mask 0x900 is 0x100 + 0x800, which drops secondary and supplementary records. With
    // -L samtools counts a record once, however many BED rows it overlaps, and that is the rule
    // under test.
    const std::string want = testutil::run_output("samtools view -c -F 0x900 -L " + dir.file("gap.bed") + " " +
                                                  dir.file("sim.bam"));
    // Cuts out the first column of the first data row. With the header's newline at index 40 and
    // the next tab at 46, the value is the 5 characters from 41 to 45. Searching for the tab from
    // the newline on skips the tabs of the header. The "\n" is added because samtools ends its
    // count with one.
    EXPECT_EQ(qy.substr(qy.find('\n') + 1, qy.find('\t', qy.find('\n')) - qy.find('\n') - 1) + "\n", want) << step;
  }
}

TEST_F(Metrics, PicardJudgesQualityAndBaseTables) {
  // QualityYield runs twice in one pass with different options, so the two groups must keep
  // separate settings and separate counts.
  ASSERT_EQ(driver("-r ref.fa -i sim.bam -t 2 --algo QualityYield qy.txt --algo QualityYield --include_secondary true "
                   "qys.txt --algo QualDistribution qd.txt --algo MeanQualityByCycle mq.txt")
                .status,
            0);
  picard("CollectQualityYieldMetrics I=sim.bam O=p_qy.txt");
  EXPECT_EQ(judge("QualityYield", "qy.txt", "p_qy.txt"), "");
  picard("CollectQualityYieldMetrics I=sim.bam O=p_qys.txt INCLUDE_SECONDARY_ALIGNMENTS=true");
  EXPECT_EQ(judge("QualityYield", "qys.txt", "p_qys.txt"), "");
  // Picard is limited to reads that passed the quality check, while the driver's groups carry no
  // such option: it is the driver's default that is held against the limited table here and for
  // MeanQualityByCycle.
  picard("QualityScoreDistribution I=sim.bam O=p_qd.txt CHART=p_qd.pdf PF_READS_ONLY=true");
  EXPECT_EQ(judge("QualDistribution", "qd.txt", "p_qd.txt"), "");
  picard("MeanQualityByCycle I=sim.bam O=p_mq.txt CHART=p_mq.pdf PF_READS_ONLY=true");
  EXPECT_EQ(judge("MeanQualityByCycle", "mq.txt", "p_mq.txt"), "");
  // Both quality files end with the empty original-quality table.
  for (const char* f : {"qd.txt", "mq.txt"}) {
    const std::string s = read(f);
    EXPECT_EQ(s.substr(s.size() - 4), "\n\n\n\n") << f;
  }
  // Reverse-strand letters are not complemented, by design: forward reads only.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -b -F 0x10 -o fwd.bam sim.bam && samtools index fwd.bam"), 0);
  ASSERT_EQ(driver("-r ref.fa -i fwd.bam --algo BaseDistributionByCycle bd.txt").status, 0);
  picard("CollectBaseDistributionByCycle I=fwd.bam O=p_bd.txt CHART=p_bd.pdf");
  EXPECT_EQ(judge("BaseDistributionByCycle", "bd.txt", "p_bd.txt"), "");
}

TEST_F(Metrics, PicardJudgesAlignmentAndInsertSize) {
  ASSERT_EQ(driver("-r ref.fa -i sim.bam -t 2 --algo AlignmentStat as.txt --algo InsertSizeMetricAlgo is.txt").status, 0);
  picard("CollectAlignmentSummaryMetrics I=sim.bam O=p_as.txt R=ref.fa");
  EXPECT_EQ(judge("AlignmentStat", "as.txt", "p_as.txt"), "");
  picard("CollectInsertSizeMetrics I=sim.bam O=p_is.txt H=p_is.pdf");
  EXPECT_EQ(judge("InsertSize", "is.txt", "p_is.txt"), "");
  // samtools stats as a second judge of the pair counts and read length.
  const std::string stats = testutil::run_output("samtools stats -F 0x900 " + dir.file("sim.bam") + " | grep ^SN");
  // A summary line holds the key, a colon, a tab and then the value, so the value starts
  // key.size() + 2 after the key: 21 characters for "raw total sequences". It ends at the next
  // tab, where samtools puts a remark. An unknown key gives "?", which makes the comparison fail
  // visibly instead of throwing.
  auto sn = [&](const std::string& key) {
    size_t p = stats.find(key + ":\t");
    return p == std::string::npos ? std::string("?") : stats.substr(p + key.size() + 2, stats.find('\t', p + key.size() + 2) - p - key.size() - 2);
  };
  const std::string as = read("as.txt");
  // The leading newline ties the match to the start of a row; without it a category name that
  // merely ends in PAIR, such as FIRST_OF_PAIR, would match first. The searched text has 6
  // characters, so pairRow + 6 is the start of the second column.
  const size_t pairRow = as.find("\nPAIR\t");
  ASSERT_NE(pairRow, std::string::npos);
  EXPECT_EQ(as.substr(pairRow + 6, as.find('\t', pairRow + 6) - pairRow - 6), sn("raw total sequences"));
}

TEST_F(Metrics, PicardJudgesGCBias) {
  // Picard leaves out secondary, supplementary and QC-failed records; the
  // Part counts every read it is handed, so both read the same records.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -b -F 0xB00 -o pf.bam sim.bam && samtools index pf.bam"), 0);
  // Picard looks for the sequence dictionary beside the reference, under the reference's name with
  // the ending .dict; SetUp links just the FASTA and its index.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && ln -sf " + data + "/ref.dict ref.dict"), 0);
  struct Case {
    std::string ours, peer;
  };
  // The first pair checks the defaults. In the second, Picard is told ALL_READS along with the
  // three other levels, while the driver's list does not name it.
  const Case cases[] = {
      {"", ""},
      {"--accum_level SAMPLE,LIBRARY,READ_GROUP --also_ignore_duplicates",
       "LEVEL=ALL_READS LEVEL=SAMPLE LEVEL=LIBRARY LEVEL=READ_GROUP ALSO_IGNORE_DUPLICATES=true"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(driver("-r ref.fa -i pf.bam -t 2 --algo GCBias --summary gcs.txt " + c.ours + " gc.txt").status, 0);
    // A minimum genome fraction of 0 stops Picard from leaving rare GC windows out of its summary,
    // so the summaries cover the same windows.
    picard("CollectGcBiasMetrics I=pf.bam O=p_gc.txt S=p_gcs.txt CHART=p_gc.pdf R=ref.fa MINIMUM_GENOME_FRACTION=0 " +
           c.peer);
    // The third argument carries three names, so the script receives four files: both detail
    // tables, then both summaries.
    EXPECT_EQ(judge("GCBias", "gc.txt", "p_gc.txt gcs.txt p_gcs.txt"), "") << c.ours;
  }
}

// Reads whose window runs past the contig's end (forward reads in the last
// 100 bases, the reverse read ending at the last base) are binned at GC 0,
// as Picard bins them; the table agrees with Picard's column by column.
TEST_F(Metrics, PicardJudgesGCBiasAtTheContigEnds) {
  const int L = 3000, rl = 50;
  std::string ref;
  // A fixed seed and unsigned arithmetic, which wraps modulo 2^32 by definition, give the same
  // sequence on every run and platform. Bits 16 and 17 choose the base because the lowest bits of
  // such a generator repeat after very few steps.
  uint32_t x = 77;
  for (int i = 0; i < L; ++i) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  std::string fa = ">e1\n";
  for (int i = 0; i < L; i += 60) fa += ref.substr(static_cast<size_t>(i), 60) + "\n";
  testutil::write_file(dir.file("ends.fa"), fa);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:e1\tLN:" + std::to_string(L) +
                    "\n@RG\tID:g\tSM:s\tLB:l\tPL:ILLUMINA\n";
  int n = 0;
  // Reads start at every base of 0 to 399 and of 2550 to 2950, 801 starts in all, with two reads
  // each. The middle is skipped because the contig's ends are what matters. Starts rise through
  // the loop, so the records are already in the coordinate order that the header declares and that
  // samtools index needs.
  for (int p = 0; p <= L - rl; ++p) {
    if (p >= 400 && p < L - 450) continue;
    // Flag 16 marks the reverse strand. Both reads get the same letters, because SAM stores a
    // reverse read's bases as they stand on the forward reference.
    for (int flag : {0, 16})
      sam += "r" + std::to_string(n++) + "\t" + std::to_string(flag) + "\te1\t" + std::to_string(p + 1) + "\t60\t" +
             std::to_string(rl) + "M\t*\t0\t0\t" + ref.substr(static_cast<size_t>(p), rl) + "\t" +
             std::string(rl, 'I') + "\tRG:Z:g\n";
  }
  testutil::write_file(dir.file("ends.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + dir.path() +
                          "' && samtools faidx ends.fa && samtools dict ends.fa > ends.dict 2>/dev/null && "
                          "samtools view -b -o ends.bam ends.sam && samtools index ends.bam"),
            0);
  ASSERT_EQ(driver("-r ends.fa -i ends.bam -t 2 --algo GCBias --summary egcs.txt egc.txt").status, 0);
  picard("CollectGcBiasMetrics I=ends.bam O=p_egc.txt S=p_egcs.txt CHART=p_egc.pdf R=ends.fa MINIMUM_GENOME_FRACTION=0");
  EXPECT_EQ(judge("GCBias", "egc.txt", "p_egc.txt egcs.txt p_egcs.txt"), "");
  // The reads past the last window are in the GC 0 row.
  const std::string t = read("egc.txt");
  const size_t row = t.find("\nAll Reads\tALL\t0\t");
  ASSERT_NE(row, std::string::npos) << t;
  // Splits the GC 0 row, without its newline, into columns; f[4] below is its fifth one.
  std::istringstream ls(t.substr(row + 1, t.find('\n', row + 1) - row - 1));
  std::vector<std::string> f;
  for (std::string v; std::getline(ls, v, '\t');) f.push_back(v);
  ASSERT_GT(f.size(), 4u);
  // Forward starts run up to 2950, so 52 of them are those from 2899 to 2950 (0-based). The one
  // reverse read is the one that ends at base 3000, which makes 53, or rl + 3.
  EXPECT_EQ(f[4], std::to_string(rl + 3)) << t;  // 52 forward, 1 reverse
}

TEST_F(Metrics, GCBiasNamesAreWritten) {
  // A 3000-character sample name prints whole in both files.
  const std::string sm(3000, 'S');
  // The whole file goes through sed as text, so the long name lands in the @RG line of the header,
  // while the records keep pointing to the read group by its ID.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -h single.bam | sed 's/SM:s2/SM:" + sm +
                          "/' | samtools view -b -o long.bam - && samtools index long.bam"),
            0);
  ASSERT_EQ(driver("-r ref.fa -i long.bam --algo GCBias --accum_level SAMPLE --summary gcs.txt gc.txt").status, 0);
  EXPECT_NE(read("gc.txt").find("\nSample\tALL\t50\t"), std::string::npos);
  // The name is matched with its tabs and the two empty columns that end the row, so a name cut
  // short or one running into the next column would not match.
  EXPECT_NE(read("gc.txt").find("\t" + sm + "\t\t\n"), std::string::npos);
  EXPECT_NE(read("gcs.txt").find("\t" + sm + "\t\t\n"), std::string::npos);
  // Missing --summary, bad options.
  Outcome o = driver("-r ref.fa -i long.bam --algo GCBias gc2.txt");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("GCBias: missing option --summary"), std::string::npos) << o.err;
  o = driver("-r ref.fa -i long.bam --algo GCBias --summary s.txt --bad gc2.txt");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("GCBias: invalid option ?"), std::string::npos) << o.err;
  // Neither the table nor the summary may appear after an option error, although s.txt was named
  // before the bad option.
  EXPECT_FALSE(testutil::file_exists(dir.file("gc2.txt")));
  EXPECT_FALSE(testutil::file_exists(dir.file("s.txt")));
}

TEST_F(Metrics, SingleEndRunHasOneUnpairedRow) {
  ASSERT_EQ(driver("-r ref.fa -i single.bam --algo AlignmentStat as.txt --algo BaseDistributionByCycle bd.txt").status, 0);
  const std::string as = body("as.txt");
  EXPECT_EQ(as.find("CATEGORY\tTOTAL_READS\t"), 0u);
  EXPECT_NE(as.find("\nUNPAIRED\t"), std::string::npos);
  // Without a newline in front, this also rules out the rows whose category ends in PAIR, such as
  // FIRST_OF_PAIR. UNPAIRED does not match, since its letters go on with ED before the tab.
  EXPECT_EQ(as.find("PAIR\t"), std::string::npos);
  // As in Picard's table, a row starts with the number of the read end, so a row starting with 2
  // would belong to a second read.
  EXPECT_EQ(body("bd.txt").find("\n2\t"), std::string::npos);
}

TEST_F(Metrics, ConstructionErrors) {
  struct Case {
    std::string args;
    std::string message;
  };
  // Each bad group is paired with a part of the message it must cause. 3000000000 is a whole
  // number, but larger than 2147483647, the greatest signed 32-bit value, and must be refused in
  // the same words as -1 instead of wrapping. A ratio of 0.6 lies outside a range that ends at
  // 0.5.
  const Case cases[] = {
      {"-r ref.fa -i sim.bam --algo AlignmentStat --bogus x o.txt", "AlignmentStat: invalid option ?"},
      {"-r ref.fa -i sim.bam --algo MeanQualityByCycle --bogus o.txt", "MeanQualityByCycle: unknown option"},
      {"-r ref.fa -i sim.bam --algo QualityYield", "QualityYield: missing output file"},
      {"-r ref.fa -i sim.bam --algo QualDistribution o.txt p.txt", "QualDistribution: extra argument after output"},
      {"-i sim.bam --algo QualityYield o.txt", "Error: QualityYield: Missing reference"},
      {"-r ref.fa --algo QualityYield o.txt", "Error: QualityYield: Missing bam input"},
      {"-r ref.fa -i sim.bam --algo QualityYield --include_secondary True o.txt",
       "QualityYield: set true or false for argument include_secondary"},
      {"-r ref.fa -i sim.bam --algo BaseDistributionByCycle --pf_reads_only yes o.txt",
       "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --min_read_ratio 0.6 o.txt",
       "Error: InsertSizeMetricAlgo: min_read_ratio value 0.6 is out of range [0.000000, 0.500000]."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --hist_width -1 o.txt",
       "Error: InsertSizeMetricAlgo: hist_width value -1 is not an integer >= 0."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --hist_width 3000000000 o.txt",
       "Error: InsertSizeMetricAlgo: hist_width value 3000000000 is not an integer >= 0."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --deviation x o.txt",
       "Error: InsertSizeMetricAlgo: Invalid deviation value x."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --deviation -1 o.txt",
       "Error: InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000."},
      {"-r ref.fa -i sim.bam --algo QualityYield missing/o.txt", "cannot open file missing/o.txt, No such file or directory"},
  };
  for (const Case& c : cases) {
    // A second, correct group follows the bad one. Its file must not appear either: an error in
    // one group has to stop the whole run before outputs are left behind.
    Outcome o = driver(c.args + " --algo QualityYield other.txt");
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("o.txt")));
    EXPECT_FALSE(testutil::file_exists(dir.file("other.txt")));
  }
  Outcome none = driver("--algo QualityYield o.txt");
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("Error: QualityYield: Missing reference and bam input"), std::string::npos) << none.err;
  // hist_width 0x20 is 32: the histogram ends at 32.
  ASSERT_EQ(driver("-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --hist_width 0x20 --se_tag '' o.txt").status, 0);
  EXPECT_EQ(body("o.txt").find("\n33\t"), std::string::npos);
  // Looks over the directory after all the runs above. A file left under a name starting with a
  // dot would escape the checks for o.txt and other.txt.
  for (const std::string& f : testutil::list_dir(dir.path())) EXPECT_NE(f[0], '.') << "left behind: " << f;
}

TEST_F(Metrics, HelpShardAndFailingOutputs) {
  Outcome list = driver("--help algo");
  for (const auto& m : kSeven) EXPECT_NE(list.err.find(m[0]), std::string::npos) << m[0];
  // One call asks for three algorithms, and the help goes to standard error. The usage texts are
  // compared down to their white space: InsertSizeMetricAlgo's second line is indented with tabs,
  // MeanQualityByCycle's with spaces.
  Outcome h = driver("--help algo InsertSizeMetricAlgo MeanQualityByCycle AlignmentStat");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.err.find("Usage for InsertSizeMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] "
                       "\\\n\t\t  --algo InsertSizeMetricAlgo is_metrics\n\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("Usage for MeanQualityByCycle:\n  driver -i input.bam -r reference.fasta [driver_options] "
                       "\\\n         --algo MeanQualityByCycle mq_metrics.txt\n\nOptions for MeanQualityByCycle:\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("--algo AlignmentStat [algo_options] aln_metrics.txt\n\nOptions for AlignmentStat:\n"
                       "      --adapter_seq"),
            std::string::npos)
      << h.err;

  Outcome s = driver("-r ref.fa -i sim.bam --shard chr1:1-1000 --algo QualityYield o.txt");
  EXPECT_NE(s.status, 0);
  EXPECT_NE(s.err.find("Algo QualityYield does not support sharded traversal mode"), std::string::npos) << s.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("o.txt")));

  // On Linux every write to /dev/full fails for lack of space. The table is small enough to stay
  // in the output buffer until the file is closed, so the failure must be noticed and reported at
  // the close.
  Outcome full = driver("-r ref.fa -i sim.bam --algo QualityYield /dev/full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("Error: QualityYield: Failed to close file /dev/full: No space left on device"),
            std::string::npos)
      << full.err;

  // A reference cut short after its index was made.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && head -c 150000 ref.fa > short.fa && cp ref.fa.fai short.fa.fai && "
                          "cp " + data + "/ref.dict short.dict 2>/dev/null; true"),
            0);
  Outcome cut = driver("-r short.fa -i sim.bam --algo AlignmentStat o.txt");
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.err.find("cannot fetch ref in contig chr1"), std::string::npos) << cut.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("o.txt")));
  // CoverageMetrics derives the names of several files from "cov", so the loop below looks for any
  // name with that start instead of checking one file.
  Outcome cutCov = driver("-r short.fa -i sim.bam --algo CoverageMetrics --partition readgroup cov");
  EXPECT_NE(cutCov.status, 0);
  EXPECT_NE(cutCov.err.find("cannot fetch ref in contig chr1"), std::string::npos) << cutCov.err;
  for (const std::string& f : testutil::list_dir(dir.path())) EXPECT_NE(f.rfind("cov", 0), 0u) << "left behind: " << f;
}

TEST_F(Metrics, ReadsWithoutQualities) {
  // QUAL '*' on every record.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -h single.bam | head -400 | "
                          "awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {$11=\"*\"; print}' | samtools view -b -o noq.bam - && "
                          "samtools index noq.bam"),
            0);
  ASSERT_EQ(driver("-r ref.fa -i noq.bam --algo QualDistribution qd.txt --algo QualityYield qy.txt "
                   "--algo MeanQualityByCycle mq.txt --algo AlignmentStat as.txt")
                .status,
            0);
  // With no stored qualities there is nothing to count: the column header stands alone, followed
  // by the empty rest of the file.
  EXPECT_EQ(body("qd.txt"), "QUALITY\tCOUNT_OF_Q\n\n\n\n");
  // Every base counts as Q20 and Q30 with 255 in the yield.
  const std::string row = body("qy.txt").substr(body("qy.txt").find('\n') + 1);
  // Reads the data row as whole numbers. stol stops at the tab or newline after a number; a tab is
  // stepped over, and a newline ends the loop.
  std::vector<long> v;
  for (size_t p = 0; p < row.size() && row[p] != '\n';) {
    v.push_back(std::stol(row.substr(p)));
    p = row.find_first_of("\t\n", p);
    if (row[p] == '\t') ++p;
  }
  ASSERT_EQ(v.size(), 11u);
  // Column 3 holds the total bases and columns 5 and 7 those of at least Q20 and Q30; all three
  // agree because 255 exceeds both limits.
  EXPECT_EQ(v[5], v[3]);
  EXPECT_EQ(v[7], v[3]);
  // BAM stores missing qualities as 255, so the yield is the sum of 255 per base divided by 20 in
  // whole numbers: 100 bases would give 25500 / 20 = 1275.
  EXPECT_EQ(v[9], v[3] * 255 / 20);
}

}  // namespace

// ---------------------------------------------------------------- depth of coverage

namespace {

// Depth per locus of a per-locus file: "contig:pos" -> column values.
std::map<std::string, std::vector<std::string>> locusRows(const std::string& text, std::vector<std::string>* head) {
  // Rows are keyed by their first column but keep it at index 0, so index 1 is the total depth and
  // the indexes match those of the header. The first line goes to head, which may be null. If a
  // locus were printed twice, the later row would replace the earlier one in the map.
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');) f.push_back(c);
    if (first) {
      if (head) *head = f;
      first = false;
      continue;
    }
    out[f[0]] = f;
  }
  return out;
}

// Column name -> value of the one-row table after a metric file's command-line line.
std::map<std::string, std::string> summaryRow(const std::string& text) {
  // The command-line line is read and dropped, then header and values are walked in step until the
  // shorter one ends. Callers look columns up with [], so a column that is not in the file reads
  // as an empty string and fails the comparison.
  std::istringstream in(text);
  std::string cmd, head, values;
  std::getline(in, cmd);
  std::getline(in, head);
  std::getline(in, values);
  std::map<std::string, std::string> out;
  std::istringstream h(head), v(values);
  for (std::string x, y; std::getline(h, x, '\t') && std::getline(v, y, '\t');) out[x] = y;
  return out;
}

// m.bam (indexed) in dir from a header and SAM records in any order.
bool writeBam(const testutil::TempDir& dir, const std::string& header, const std::string& records) {
  // samtools index needs coordinate order, so the lines are sorted by their fourth field, the
  // position. The contig is not looked at: records on two contigs must have positions that rise in
  // contig order, as m:121 and n:150 do in HsFixtures. No records at all gives a BAM with just a
  // header. Each call replaces m.sam and m.bam.
  std::istringstream in(records);
  std::vector<std::pair<int, std::string>> lines;
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string a, b, d, pos;
    f >> a >> b >> d >> pos;
    lines.push_back({std::stoi(pos), l});
  }
  // A stable sort keeps records with the same position in the order given, so in the cases where
  // mates start together read 1 stays before read 2.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string sam = header;
  for (const auto& l : lines) sam += l.second + "\n";
  testutil::write_file(dir.file("m.sam"), sam);
  return testutil::run("cd '" + dir.path() + "' && samtools view -b -o m.bam m.sam && samtools index m.bam") == 0;
}

// samtools depth output as "contig:pos" -> depth.
std::map<std::string, std::string> samtoolsDepth(const std::string& cmd) {
  // samtools prints contig, 1-based position and depth, which joined as "chr1:5001" is the key
  // that locusRows uses, so both maps can be looked up with the same string. Three columns are
  // read per line, so the command may name one input file only.
  std::map<std::string, std::string> out;
  std::istringstream in(testutil::run_output(cmd));
  for (std::string c, p, d; in >> c >> p >> d;) out[c + ":" + p] = d;
  return out;
}

}  // namespace

TEST_F(Metrics, CoverageDepthEqualsSamtoolsDepth) {
  // Two samples: s1 with two read groups in two libraries, s2 with one.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools merge -f two.bam sim.bam single.bam && samtools index two.bam"), 0);
  // Intervals over plain sequence, over the N stretch, and two adjacent ones.
  testutil::write_file(dir.file("t.bed"), "chr1\t5000\t9000\nchr1\t99000\t104000\nchr1\t150000\t151000\nchr1\t151000\t152500\n");
  // No --include_del is given, so deleted bases do not count in this run; the samtools commands it
  // is compared with are chosen to match.
  Outcome o = driver("-r ref.fa -i two.bam --interval t.bed -t 3 --algo CoverageMetrics --partition sample "
                     "--partition readgroup --partition sample,library --cov_thresh 10 --cov_thresh 30 cov");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> head;
  auto rows = locusRows(read("cov"), &head);
  ASSERT_GE(head.size(), 2u);
  // Column order: locus, total, one average per partition, and then the depth of each group,
  // partition by partition. The two samples take indexes 5 and 6 and the three read groups 7 to 9,
  // so the first library stands at 10.
  EXPECT_EQ(head[0], "Locus");
  EXPECT_EQ(head[1], "Total_Depth");
  EXPECT_EQ(head[2], "sample_Average_Depth");
  EXPECT_EQ(head[3], "readgroup_Average_Depth");
  EXPECT_EQ(head[4], "sample_library_Average_Depth");
  EXPECT_EQ(head[5], "s1_Depth");
  EXPECT_EQ(head[6], "s2_Depth");
  EXPECT_EQ(head[7], "s1_rg_rgA_Depth");
  EXPECT_EQ(head[10], "s1_lb_libA_Depth");
  // The option -a makes samtools print every position of the BED, those without reads included, so
  // a locus missing from our file cannot hide as a depth of zero.
  const auto want = samtoolsDepth("samtools depth -a -b " + dir.file("t.bed") + " " + dir.file("two.bam"));
  // N loci are absent; every other locus has samtools' depth.
  const std::string ref = testutil::run_output("samtools faidx " + dir.file("ref.fa") + " chr1:1-160000 | tail -n +2 | tr -d '\\n'");
  size_t checked = 0, nLoci = 0, deep = 0;
  for (const auto& [locus, depth] : want) {
    const size_t pos = std::stoul(locus.substr(locus.find(':') + 1));
    const char base = ref.at(pos - 1);
    auto it = rows.find(locus);
    if (base == 'N') {
      EXPECT_EQ(it, rows.end()) << locus;
      ++nLoci;
      continue;
    }
    ASSERT_NE(it, rows.end()) << locus;
    EXPECT_EQ(it->second[1], depth) << locus;
    ++checked;
    deep += std::stol(depth) > 5;
  }
  // Equal sizes show that our file has no locus beyond those checked, so nothing was printed
  // outside the intervals or in the N stretch. The two limits below make sure that the data really
  // contained N loci and places with some depth.
  EXPECT_EQ(rows.size(), checked);
  EXPECT_GT(nLoci, 2000u);
  EXPECT_GT(deep, 300u);
  // A group column equals samtools depth of that group's reads.
  const auto rgA = samtoolsDepth("samtools view -b -r rgA " + dir.file("two.bam") + " | samtools depth -a -b " +
                                 dir.file("t.bed") + " -");
  size_t agree = 0;
  for (const auto& [locus, r] : rows) {
    // A locus absent from the samtools output of this read group counts as depth 0. Index 7 is the
    // rgA column seen in the header above.
    auto it = rgA.find(locus);
    const std::string d = it == rgA.end() ? "0" : it->second;
    EXPECT_EQ(r[7], d) << locus;
    agree += r[7] == d;
  }
  EXPECT_EQ(agree, rows.size());

  // The files of each partition, mask 1 before 2 before 5.
  for (const char* part : {"sample", "readgroup", "sample_library"})
    for (const char* word : {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
                             "interval_summary", "interval_statistics"})
      EXPECT_TRUE(testutil::file_exists(dir.file(std::string("cov.") + part + "_" + word))) << part << " " << word;
  const std::string summary = read("cov.sample_summary");
  EXPECT_EQ(summary.substr(0, summary.find('\n')),
            "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_10\t%_bases_above_30");
  // One row per interval, named 1-based; the list joins the touching two.
  const std::string is = read("cov.sample_interval_summary");
  EXPECT_NE(is.find("\nchr1:5001-9000\t"), std::string::npos) << is;
  EXPECT_NE(is.find("\nchr1:150001-152500\t"), std::string::npos) << is;

  // interval_summary totals equal samtools bedcov -j on the intervals free of N.
  const std::string bedcov = testutil::run_output("samtools bedcov -j " + dir.file("t.bed") + " " + dir.file("two.bam"));
  {
    std::istringstream in(bedcov);
    for (std::string c, s, e, t; in >> c >> s >> e >> t;) {
      if (s == "99000" || s == "151000") continue;  // the N stretch; the second half of the joined pair
      // bedcov repeats the BED numbers, so the start is raised by one to match the 1-based
      // interval names: 5000 to 9000 becomes chr1:5001-9000.
      const std::string target = c + ":" + std::to_string(std::stoul(s) + 1) + "-" + e + "\t";
      if (s == "150000") {
        // Joined with the next one in the list: compare the sum.
        std::istringstream again(bedcov);
        long sum = 0;
        for (std::string c2, s2, e2, t2; again >> c2 >> s2 >> e2 >> t2;)
          if (s2 == "150000" || s2 == "151000") sum += std::stol(t2);
        EXPECT_NE(is.find("\nchr1:150001-152500\t" + std::to_string(sum) + "\t"), std::string::npos) << is;
        continue;
      }
      EXPECT_NE(is.find("\n" + target + t + "\t"), std::string::npos) << target << t << "\n" << is;
    }
  }

  // With include_del the depth is that of samtools depth -J.
  Outcome del = driver("-r ref.fa -i two.bam --interval t.bed --algo CoverageMetrics --include_del covd");
  ASSERT_EQ(del.status, 0) << del.err;
  const auto withDel = samtoolsDepth("samtools depth -a -J -b " + dir.file("t.bed") + " " + dir.file("two.bam"));
  size_t delChecked = 0;
  for (const auto& [locus, r] : locusRows(read("covd"), nullptr)) {
    auto it = withDel.find(locus);
    ASSERT_NE(it, withDel.end()) << locus;
    EXPECT_EQ(r[1], it->second) << locus;
    ++delChecked;
  }
  // The same number of loci as without --include_del: the option changes depths, but not which
  // loci are printed.
  EXPECT_EQ(delChecked, checked);

  // Base counts per sample equal those of samtools mpileup, one column per sample's file (-A: the
  // set has pairs that are not proper, which count here).
  Outcome bc = driver("-r ref.fa -i two.bam --interval t.bed --algo CoverageMetrics --print_base_counts covb");
  ASSERT_EQ(bc.status, 0) << bc.err;
  std::map<std::string, std::array<std::string, 2>> pile;
  {
    // -B turns off base alignment quality, -x turns off the special treatment of overlapping
    // mates, and zero limits for base and mapping quality keep all the rest, so mpileup filters as
    // little as the driver does here. Two input files stand for the two samples.
    std::istringstream in(testutil::run_output("cd '" + dir.path() + "' && samtools mpileup -B -x -A -Q 0 -q 0 -f ref.fa -l t.bed "
                                               "sim.bam single.bam 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream l(line);
      for (std::string c; std::getline(l, c, '\t');) f.push_back(c);
      // Three leading columns plus depth, bases and qualities for each of the two files make 9.
      // The bases are therefore at index 4 for the first file and 7 for the second, which is 4 + 3
      // * k.
      ASSERT_EQ(f.size(), 9u) << line;
      const char refBase = static_cast<char>(toupper(static_cast<unsigned char>(f[2][0])));
      for (int k = 0; k < 2; ++k) {
        long n[5] = {0, 0, 0, 0, 0};
        const std::string& b = f[4 + 3 * k];
        for (size_t i = 0; i < b.size(); ++i) {
          char c = b[i];
          // A caret marks the start of a read and is followed by its mapping quality as one
          // character. That character can look like a base, so both are skipped.
          if (c == '^') { ++i; continue; }
          // An indel is written as a sign, a length and that many letters, which belong to no base
          // at this locus. For "+12" followed by 12 letters, len grows from 1 to 12 and i moves to
          // the last of the letters; the loop's own step then leaves them.
          if (c == '+' || c == '-') {
            size_t len = 0;
            while (i + 1 < b.size() && isdigit(static_cast<unsigned char>(b[i + 1]))) len = len * 10 + (b[++i] - '0');
            i += len;
            continue;
          }
          // Dot and comma stand for a match on the forward and reverse strand. Lower case marks
          // the reverse strand, so letters are raised to upper case before counting.
          if (c == '.' || c == ',') c = refBase;
          c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
          // The dollar ends a read, star and hash stand for deleted bases, and the angle brackets
          // for skipped reference. None of them is a base. A letter outside ACGT is counted as N
          // in slot 4.
          if (c == '$' || c == '*' || c == '#' || c == '>' || c == '<') continue;
          const char* at = strchr("ACGT", c);
          ++n[at ? at - "ACGT" : 4];
        }
        pile[f[0] + ":" + f[1]][k] = "A:" + std::to_string(n[0]) + " C:" + std::to_string(n[1]) + " G:" +
                                     std::to_string(n[2]) + " T:" + std::to_string(n[3]) + " N:" + std::to_string(n[4]) + " ";
      }
    }
  }
  std::vector<std::string> bhead;
  const auto brows = locusRows(read("covb"), &bhead);
  // With --print_base_counts each sample's count column stands right after its depth column. The
  // depth columns are found by name and the counts read at the next index.
  const size_t s1 = std::find(bhead.begin(), bhead.end(), "s1_Depth") - bhead.begin();
  const size_t s2 = std::find(bhead.begin(), bhead.end(), "s2_Depth") - bhead.begin();
  ASSERT_LT(s2 + 1, bhead.size());
  size_t counted = 0;
  for (const auto& [locus, r] : brows) {
    auto it = pile.find(locus);
    const std::string none = "A:0 C:0 G:0 T:0 N:0 ";
    EXPECT_EQ(r.at(s1 + 1), it == pile.end() ? none : it->second[0]) << locus;
    EXPECT_EQ(r.at(s2 + 1), it == pile.end() ? none : it->second[1]) << locus;
    counted += it != pile.end();
  }
  // The base-count run must print the same loci as the first run. The limit below asks that a good
  // number of them were really compared with a pileup and not just with the zero row.
  EXPECT_EQ(brows.size(), checked);
  EXPECT_GT(counted, 1000u);

  // In one pass with other algorithms the files are the same.
  Outcome pass = driver("-r ref.fa -i two.bam --interval t.bed -t 3 --algo AlignmentStat as.txt --algo CoverageMetrics "
                        "--partition sample --partition readgroup --partition sample,library --cov_thresh 10 "
                        "--cov_thresh 30 covp --algo ReadWriter out.bam");
  ASSERT_EQ(pass.status, 0) << pass.err;
  Outcome as = driver("-r ref.fa -i two.bam --interval t.bed -t 3 --algo AlignmentStat as1.txt");
  ASSERT_EQ(as.status, 0) << as.err;
  EXPECT_EQ(body("as.txt"), body("as1.txt"));
  // read is used instead of body, because the coverage files start directly with their column
  // header and have no command-line line to drop. The files compared span all three partitions.
  for (const char* f : {"", ".sample_summary", ".readgroup_statistics", ".sample_library_cumulative_coverage_counts",
                        ".readgroup_interval_summary", ".sample_interval_statistics"})
    EXPECT_EQ(read(std::string("covp") + f), read(std::string("cov") + f)) << f;

  // One thread equals three; another step size too.
  Outcome one = driver("-r ref.fa -i two.bam --interval t.bed -t 1 --traverse_param 700/100 --algo CoverageMetrics "
                       "--partition sample --partition readgroup --partition sample,library --cov_thresh 10 "
                       "--cov_thresh 30 cov1");
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* f : {"", ".sample_summary", ".readgroup_statistics", ".sample_library_cumulative_coverage_counts",
                        ".sample_cumulative_coverage_proportions", ".sample_interval_summary",
                        ".readgroup_interval_statistics"})
    EXPECT_EQ(read(std::string("cov1") + f), read(std::string("cov") + f)) << f;
}

// The per-locus file of a whole contig in one shard (rows of several MB,
// written in pieces) equals the one of many small shards on four threads,
// and its depths are samtools' at every locus that is not N.
TEST_F(Metrics, CoveragePerLocusFileOfOneLargeShard) {
  Outcome one = driver("-r ref.fa -i sim.bam -t 1 --algo CoverageMetrics cov1");
  ASSERT_EQ(one.status, 0) << one.err;
  Outcome many = driver("-r ref.fa -i sim.bam -t 4 --traverse_param 7000/300 --algo CoverageMetrics cov4");
  ASSERT_EQ(many.status, 0) << many.err;
  const std::string text = read("cov1");
  // Requires more than 3 MiB of text, 3145728 characters; a smaller file would not show that rows
  // are joined correctly when written in pieces.
  ASSERT_GT(text.size(), size_t{3} << 20);
  EXPECT_EQ(text, read("cov4"));
  const auto rows = locusRows(text, nullptr);
  const auto want = samtoolsDepth("samtools depth -a " + dir.file("sim.bam"));
  const std::string ref = testutil::run_output("samtools faidx " + dir.file("ref.fa") + " chr1 | tail -n +2 | tr -d '\\n'");
  size_t checked = 0;
  for (const auto& [locus, depth] : want) {
    if (ref.at(std::stoul(locus.substr(locus.find(':') + 1)) - 1) == 'N') continue;
    auto it = rows.find(locus);
    ASSERT_NE(it, rows.end()) << locus;
    EXPECT_EQ(it->second[1], depth) << locus;
    ++checked;
  }
  EXPECT_EQ(rows.size(), checked);
  EXPECT_GT(checked, 250000u);
}

TEST_F(Metrics, CoverageCountTypeOneEqualsSamtoolsOverlapDepth) {
  // Short fragments: mates overlap, and below the read length they dovetail.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && python3 " + kSource + "/metrics_short.py short.sam && "
                          "samtools sort -o short.bam short.sam 2>/dev/null && samtools index short.bam"),
            0);
  testutil::write_file(dir.file("r.bed"), "chr1\t10000\t40000\n");
  Outcome o = driver("-r ref.fa -i short.bam --interval r.bed --algo CoverageMetrics --count_type 1 cov");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto rows = locusRows(read("cov"), nullptr);
  // With -s samtools counts the overlapping part of a pair once, like count_type 1, but it does
  // not clip at the adaptor. The rest of the test accounts for exactly that difference.
  const auto want = samtoolsDepth("samtools depth -a -s -b " + dir.file("r.bed") + " " + dir.file("short.bam"));
  // Every locus where samtools counts more is explained by the adaptor clip: the bases of a pair that
  // lie outside both mates' clipped windows (a forward read ends at its start + |insert size|, a
  // reverse read starts at its mate's start), counted per pair.
  std::map<std::string, std::vector<std::array<long, 4>>> pairs;  // name -> aligned and clipped spans
  {
    std::istringstream in(testutil::run_output("samtools view " + dir.file("short.bam")));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream l(line);
      for (std::string c; std::getline(l, c, '\t');) f.push_back(c);
      ASSERT_GE(f.size(), 10u);
      const int flag = std::stoi(f[1]);
      const long s = std::stol(f[3]) - 1, e = s + static_cast<long>(f[9].size()), mpos = std::stol(f[7]) - 1,
                 isize = std::stol(f[8]);
      // The end of a read is taken as its start plus its length, which holds only for reads
      // aligned without indels or clipping, so any other CIGAR stops the test.
      ASSERT_EQ(f[5], std::to_string(f[9].size()) + "M");
      long ws = s, we = e;
      // Clipping applies to short inserts of pairs on opposite strands. The mask 0xD is 1 + 4 + 8,
      // so a result of 1 means paired with both mates mapped. The insert size is signed: a reverse
      // mate with a negative one passes whatever its length, but in a long fragment its mate
      // starts earlier and the max below changes nothing.
      if (isize <= 100 && isize != 0 && (flag & 0xD) == 0x1 && ((flag & 0x10) != 0) != ((flag & 0x20) != 0)) {
        if (!(flag & 0x10)) {
          // Example: a forward read at 0-based 1000 to 1100 with its mate at 1010 and insert size
          // 50. 50 + 1010 is not below 1000, so the window ends at min(1100, 1050) = 1050.
          if (isize + mpos >= s) we = std::min(we, s + std::labs(isize));
        } else if (e > mpos + 1) {
          ws = std::max(ws, mpos);
        }
      }
      pairs[f[0]].push_back({s, e, ws, we});
    }
  }
  std::map<long, long> clipped;  // 1-based locus -> pairs whose bases there the clip removes
  for (const auto& [name, spans] : pairs) {
    std::vector<long> loci;
    // A base counts as removed when it lies in neither mate's window. Take a 50-base fragment at
    // 1000 with 100-base reads: the forward read spans 1000 to 1100, the reverse read 950 to 1050,
    // and both windows are 1000 to 1050. Removed are 950 to 999 and 1050 to 1099.
    for (const auto& sp : spans)
      for (long x = sp[0]; x < sp[1]; ++x) {
        bool kept = false;
        for (const auto& other : spans) kept = kept || (x >= other[2] && x < other[3]);
        if (!kept) loci.push_back(x + 1);
      }
    // Both mates can contribute the same removed locus, but samtools counts the overlap of a pair
    // once, so duplicates go before the pair adds one to each locus.
    std::sort(loci.begin(), loci.end());
    loci.erase(std::unique(loci.begin(), loci.end()), loci.end());
    for (long x : loci) ++clipped[x];
  }
  size_t same = 0, byClip = 0;
  for (const auto& [locus, r] : rows) {
    auto it = want.find(locus);
    ASSERT_NE(it, want.end()) << locus;
    const long x = std::stol(locus.substr(locus.find(':') + 1));
    const long ours = std::stol(r[1]), theirs = std::stol(it->second);
    const long cut = clipped.count(x) ? clipped[x] : 0;
    // The difference must equal the removed pairs exactly, which is stricter than allowing some
    // slack: an overlap counted twice, or a clip that is one base off, shows at its locus.
    EXPECT_EQ(theirs - ours, cut) << locus << ": ours " << ours << ", samtools depth -s " << theirs;
    if (ours == theirs)
      ++same;
    else
      ++byClip;
  }
  // The interval from 10000 to 40000 gives 30000 rows. The two limits below make sure that loci
  // with and without clipping both occurred in numbers.
  EXPECT_EQ(rows.size(), 30000u);
  EXPECT_GT(same, 5000u);
  EXPECT_GT(byClip, 1000u);
  // Without the overlap rule both mates count on the overlap: deeper than with it somewhere.
  Outcome both = driver("-r ref.fa -i short.bam --interval r.bed --algo CoverageMetrics --count_type 0 cov0");
  ASSERT_EQ(both.status, 0) << both.err;
  size_t deeper = 0;
  for (const auto& [locus, r] : locusRows(read("cov0"), nullptr)) deeper += std::stol(r[1]) > std::stol(rows.at(locus)[1]);
  EXPECT_GT(deeper, 1000u);
}

TEST_F(Metrics, CoverageStatisticsFollowTheBinRules) {
  testutil::write_file(dir.file("t.bed"), "chr1\t5000\t30000\n");
  struct Case {
    std::string options;
    std::vector<int> bounds;
  };
  // The bounds are the lower ends of the bins. Low 5, high 25 and 4 bins give steps of 5, with 0
  // in front for the depths below 5. Twenty bins over 0 to 10 would be half a base wide, so just
  // the whole numbers remain. An empty list stands for the defaults, filled in below as 0 to 500.
  const Case cases[] = {
      {"", {}},
      {"--histogram_scale linear --histogram_low 5 --histogram_high 25 --histogram_bin_count 4", {0, 5, 10, 15, 20, 25}},
      {"--histogram_scale linear --histogram_low 0 --histogram_high 10 --histogram_bin_count 20",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    Outcome o = driver("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics --cov_thresh 3 " + c.options + " cov");
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<int> bounds = c.bounds;
    if (bounds.empty())
      for (int d = 0; d <= 500; ++d) bounds.push_back(d);
    // numpy from samtools' per-locus depths under the same bins.
    std::string py =
        "import numpy as np, subprocess, sys\n"
        "b = np.array([" + [&] { std::string s; for (int v : bounds) s += std::to_string(v) + ","; return s; }() + "])\n"
        "out = subprocess.run(['samtools', 'depth', '-a', '-b', 't.bed', 'sim.bam'], capture_output=True, text=True).stdout\n"
        "d = np.array([int(l.split()[2]) for l in out.splitlines()])\n"
        "bins = np.searchsorted(b, d, side='right') - 1\n"
        "counts = np.bincount(bins, minlength=len(b))\n"
        "def q(x):\n"
        "    c = np.cumsum(counts); k = int(np.argmax(c >= x * len(d)))\n"
        "    i = k + 1\n"
        "    return str(b[i]) if i < len(b) else '>%d' % b[-1]\n"
        "u = np.searchsorted(b, 3, side='right') - 1\n"
        "print('s1\\t%d\\t%.2f\\t%s\\t%s\\t%s\\t%.1f' % (d.sum(), d.sum() / len(d) + 1e-12, q(.25), q(.5), q(.75), 100 * counts[u:].sum() / len(d) + 1e-12))\n"
        "print('sample_s1\\t' + '\\t'.join(str(x) for x in counts))\n";
    // The script puts a depth into the last bin whose bound is not above it: depth 7 falls into
    // bin 1 of 0, 5, 10. A quantile is the upper bound of the first bin where the running count
    // reaches the fraction, or ">" and the last bound in the last bin. The threshold works by bins
    // as well: 3 falls into the bin from 0 to 5, so all loci count as above it.
    testutil::write_file(dir.file("stats.py"), py);
    const std::string want = testutil::run_output("cd '" + dir.path() + "' && /usr/bin/python3 stats.py");
    const std::string summary = read("cov.sample_summary"), stats = read("cov.sample_statistics");
    // The length runs from the first newline to the second, so the row keeps its own newline. Row
    // and statistics line together then equal the two lines printed by the script.
    const std::string row = summary.substr(summary.find('\n') + 1, summary.find('\n', summary.find('\n') + 1) - summary.find('\n'));
    const std::string srow = stats.substr(stats.find('\n') + 1);
    EXPECT_EQ(row + srow, want) << c.options;
  }
}

TEST_F(Metrics, CoverageOptionsAndErrors) {
  testutil::write_file(dir.file("t.bed"), "chr1\t5000\t6000\n");
  struct Case {
    std::string args;
    std::string message;
  };
  // Partition and scale names are case-sensitive, so Library and Log are refused. A histogram
  // needs at least one bin and a high end above its low end. Reading --partition sample,library as
  // one partition is what makes the combined readgroup,sample an error of its own.
  const Case cases[] = {
      {"--bogus cov", "CoverageMetrics: unknown option"},
      {"--partition readgroup,sample cov",
       "CoverageMetrics: unsupported partition readgroup,sample, readgroup cannot combine with the others"},
      {"--partition sample,Library cov", "CoverageMetrics: unknown partition sample,Library"},
      {"--histogram_scale Log cov", "CoverageMetrics: unknown histogram_scale Log"},
      {"--histogram_bin_count 0 cov", "CoverageMetrics: invalid histogram settings"},
      {"--histogram_low 9 --histogram_high 9 cov", "CoverageMetrics: invalid histogram settings"},
      {"--histogram_bin_count 70000 --histogram_high 80000 cov", "CoverageMetrics: invalid histogram settings"},
      {"", "CoverageMetrics: missing output file"},
      {"cov extra", "CoverageMetrics: extra argument after output"},
      {"missing/cov", "CoverageMetrics: cannot open file missing/cov, No such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome o = driver("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics " + c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("cov")));
  }
  Outcome s = driver("-r ref.fa -i sim.bam --shard chr1:1-1000 --algo CoverageMetrics cov");
  EXPECT_NE(s.err.find("Algo CoverageMetrics does not support sharded traversal mode"), std::string::npos) << s.err;
  Outcome full = driver("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics /dev/full");
  EXPECT_NE(full.status, 0);
  // Either message is right: when the per-locus text outgrows the buffer a write fails during the
  // run, otherwise the failure appears at the close.
  EXPECT_TRUE(full.err.find("Failed to close file /dev/full: No space left on device") != std::string::npos ||
              full.err.find("CoverageMetrics: Failed to write to file /dev/full: No space left on device") != std::string::npos)
      << full.err;

  // read_flag_mask lets duplicates in but cannot let QC-failed reads in.
  testutil::write_file(dir.file("w.bed"), "chr1\t5000\t60000\n");
  Outcome m = driver("-r ref.fa -i sim.bam --interval w.bed --algo CoverageMetrics --read_flag_mask pass=DUP+QCFAIL dup");
  ASSERT_EQ(m.status, 0) << m.err;
  const std::string dupSummary = read("dup.sample_summary");
  // The region must contain QC-failed reads, or their exclusion would prove nothing.
  EXPECT_NE(testutil::run_output("samtools view -c -f 0x200 " + dir.file("sim.bam") + " chr1:5001-60000"), "0\n");
  // By default samtools depth skips duplicates and QC-failed reads. -g 0x400 lets just the
  // duplicates back in, which is the total expected although the driver's mask asked for both.
  const std::string dupTotal = testutil::run_output("samtools depth -a -g 0x400 -b " + dir.file("w.bed") + " " +
                                                    dir.file("sim.bam") + " | awk '{s+=$3} END {print s}'");
  // The awk output ends with a newline, which is cut off before the number is searched between
  // tabs in the row of s1.
  EXPECT_NE(dupSummary.find("\ns1\t" + dupTotal.substr(0, dupTotal.size() - 1) + "\t"), std::string::npos)
      << dupSummary << dupTotal;

  // omit_base_output leaves the file created and empty; each omit option
  // removes its files.
  Outcome q = driver("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics --omit_base_output --omit_locus_stat "
                     "--omit_interval_stat cov");
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(read("cov"), "");
  EXPECT_TRUE(testutil::file_exists(dir.file("cov.sample_summary")));
  EXPECT_TRUE(testutil::file_exists(dir.file("cov.sample_statistics")));
  for (const char* w : {"cumulative_coverage_counts", "cumulative_coverage_proportions", "interval_summary", "interval_statistics"})
    EXPECT_FALSE(testutil::file_exists(dir.file(std::string("cov.sample_") + w))) << w;
  Outcome h = driver("--help algo CoverageMetrics");
  EXPECT_NE(h.err.find("--algo CoverageMetrics [algo_options] depth\n\nOptions for CoverageMetrics:\n"), std::string::npos);
  // The help leaves out read_flag_mask and overlapping_transcript_count_multiple, although the
  // driver accepts both, as the run above and the gene tests show.
  EXPECT_EQ(h.err.find("read_flag_mask"), std::string::npos);
  EXPECT_EQ(h.err.find("overlapping_transcript_count_multiple"), std::string::npos);
}

TEST(CoverageMates, CountTypeTable) {
  testutil::TempDir dir;
  std::string ref;
  // Multiplying the counter by a large odd constant and taking bits from the middle gives a
  // sequence that looks random but is the same on every run.
  for (unsigned i = 0; ref.size() < 2000; ++i) ref += "ACGT"[(i * 2654435761u >> 7) % 4];
  testutil::write_file(dir.file("mini.fa"), ">m\n" + ref + "\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx mini.fa"), 0);
  // A record: name, flag, 1-based position, CIGAR, bases, qualities, mate position, insert size, group.
  auto rec = [&](const std::string& name, int flag, int pos, const std::string& cigar, const std::string& bases,
                 const std::string& quals, int mpos, int isize, const char* rg) {
    // A mate position of 0 makes the record unpaired, with "*" instead of "=" as the mate's
    // contig. Pairs lie on the same contig.
    return name + "\t" + std::to_string(flag) + "\tm\t" + std::to_string(pos) + "\t60\t" + cigar +
           (mpos ? "\t=\t" : "\t*\t") + std::to_string(mpos) + "\t" + std::to_string(isize) + "\t" + bases + "\t" + quals + "\tRG:Z:" + rg + "\n";
  };
  auto seq = [&](int pos, int n) { return ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(n)); };
  const std::string q20(20, 'I');
  std::string mism = seq(111, 20);
  // Index 4 of a read starting at 111 is locus 115. The replacement differs from the reference
  // whatever the base there is: A becomes C, anything else becomes A.
  mism[4] = mism[4] == 'A' ? 'C' : 'A';  // locus 115
  std::string lowq = q20;
  lowq[14] = '!';  // read 1's quality at 115 is 0
  struct Case {
    const char* what;
    std::string records;
    std::string options;
    int locus;
    std::string total;  // Total_Depth at the locus
    std::string g2;     // depth of group g2, or "" when not checked
  };
  // The basic pair: read 1 covers 101 to 120 and read 2 covers 111 to 130, so they overlap from
  // 111 to 120 and the insert is 30. Locus 115 lies inside the overlap and 105 outside it.
  const std::string r1 = rec("p", 99, 101, "20M", seq(101, 20), q20, 111, 30, "g1");
  const std::string r2 = rec("p", 147, 111, "20M", seq(111, 20), q20, 101, -30, "g1");
  const std::string r2x = rec("p", 147, 111, "20M", mism, q20, 101, -30, "g1");
  const std::string r1low = rec("p", 99, 101, "20M", seq(101, 20), lowq, 111, 30, "g1");
  // Read 2 carries read group g2 of the other sample, so the depth column of that sample tells
  // which mate was counted when read 1's base is too poor.
  const std::string r2g2 = rec("p", 147, 111, "20M", seq(111, 20), q20, 101, -30, "g2");
  const std::string s1 = rec("s", 99, 101, "20M", seq(101, 20), q20, 101, 20, "g1");
  const std::string s2 = rec("s", 147, 101, "20M", seq(101, 20), q20, 101, -20, "g1");
  // The first 10 bases cover 101 to 110, the deletion spans 111 and 112, and the second 10 start
  // at 113. Locus 111 is thus covered by the deletion alone.
  const std::string del = rec("d", 0, 101, "10M2D10M", seq(101, 10) + seq(113, 10), q20, 0, 0, "g1");
  std::string iupac = seq(101, 20);
  iupac[0] = 'R';
  const std::string iu = rec("i", 0, 101, "20M", iupac, q20, 0, 0, "g1");
  // Read 1 starts at 0-based 1000 with an insert size of 50, so its bases count up to 0-based
  // 1049, which is locus 1050. Locus 1051 lies beyond the fragment.
  const std::string clip = rec("c", 97, 1001, "100M", seq(1001, 100), std::string(100, 'I'), 1011, 50, "g1");
  const std::string noq = rec("n", 0, 101, "20M", seq(101, 20), "*", 0, 0, "g1");
  // At 115 the table reads: count_type 0 counts both mates, 1 counts one of them whatever their
  // bases, and 2 counts one when the bases agree and none when they differ. Outside the overlap
  // the single mate counts under type 2 as well.
  const Case cases[] = {
      {"equal bases, count_type 0", r1 + r2, "--count_type 0", 115, "2", ""},
      {"equal bases, count_type 1", r1 + r2, "--count_type 1", 115, "1", ""},
      {"equal bases, count_type 2", r1 + r2, "--count_type 2", 115, "1", ""},
      {"outside the overlap", r1 + r2, "--count_type 2", 105, "1", ""},
      {"differing base, count_type 0", r1 + r2x, "--count_type 0", 115, "2", ""},
      {"differing base, count_type 1", r1 + r2x, "--count_type 1", 115, "1", ""},
      {"differing base, count_type 2", r1 + r2x, "--count_type 2", 115, "0", ""},
      {"read 1 below min_base_qual: read 2 counts", r1low + r2g2, "--count_type 2 --min_base_qual 10", 115, "1", "1"},
      {"mates starting together", s1 + s2, "--count_type 2", 110, "1", ""},
      {"mates starting together, count_type 0", s1 + s2, "--count_type 0", 110, "2", ""},
      {"deletion", del, "", 111, "0", ""},
      {"deletion with include_del", del, "--include_del", 111, "1", ""},
      {"deletion with ignore_del_sites", del, "--include_del --ignore_del_sites", 111, "0", ""},
      {"IUPAC base", iu, "--print_base_counts", 101, "1", ""},
      {"adaptor clip keeps [1000, 1050)", clip, "", 1050, "1", ""},
      {"adaptor clip cuts 1051", clip, "", 1051, "0", ""},
      {"no stored qualities (255): above the default maximum", noq, "", 105, "0", ""},
      {"no stored qualities (255) with max_base_qual 255", noq, "--max_base_qual 255", 105, "1", ""},
  };
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:m\tLN:2000\n@RG\tID:g1\tSM:a\n@RG\tID:g2\tSM:b\n";
  for (const Case& c : cases) {
    ASSERT_TRUE(writeBam(dir, header, c.records)) << c.what;
    Outcome o = runDriver(dir.path(), "-r mini.fa -i m.bam --algo CoverageMetrics --partition sample " + c.options + " cov");
    ASSERT_EQ(o.status, 0) << c.what << "\n" << o.err;
    std::vector<std::string> head;
    auto rows = locusRows(testutil::read_file(dir.file("cov")), &head);
    // An absent locus creates an empty row here, which the size check reports before any column is
    // read.
    const auto& row = rows["m:" + std::to_string(c.locus)];
    ASSERT_GE(row.size(), 2u) << c.what;
    EXPECT_EQ(row[1], c.total) << c.what;
    // With one partition and two samples the columns are locus, total, average, depth of a and
    // depth of b, so index 4 is b. With base counts switched on, index 4 is instead the count
    // column of a, which is what the next check reads.
    if (!c.g2.empty()) { EXPECT_EQ(row[4], c.g2) << c.what; }
    if (c.options.find("print_base_counts") != std::string::npos) {
      // The ambiguous letter R adds to the depth but belongs to none of the four bases, so it is
      // counted as N.
      EXPECT_EQ(row.at(4), "A:0 C:0 G:0 T:0 N:1 ") << c.what;
    }
  }
}

TEST_F(Metrics, CoverageGeneSummaries) {
  testutil::write_file(dir.file("t.bed"), "chr1\t5000\t6000\nchr1\t7000\t7500\nchr1\t8000\t8500\n");
  // Builds a row of the 16-column refGene layout: bin, name, contig, strand, transcript and coding
  // range, exon count, exon starts and ends, score, gene, two coding status words and the exon
  // frames. Coordinates are 0-based and half-open.
  auto tx = [](const std::string& name, const std::string& gene, int txs, int txe, int cs, int ce, int n,
               const std::string& starts, const std::string& ends, const std::string& st1, const std::string& st2,
               const std::string& frames) {
    return "0\t" + name + "\tchr1\t+\t" + std::to_string(txs) + "\t" + std::to_string(txe) + "\t" + std::to_string(cs) +
           "\t" + std::to_string(ce) + "\t" + std::to_string(n) + "\t" + starts + "\t" + ends + "\t0\t" + gene + "\t" +
           st1 + "\t" + st2 + "\t" + frames + "\n";
  };
  const std::string genes =
      "#bin\tname\tchrom\n" +
      // Two transcripts of G1 over the first interval, lists with trailing commas.
      tx("t1", "G1", 4000, 6500, 4100, 6400, 2, "4000,5500,", "4500,6500,", "cmpl", "cmpl", "0,1,") +
      tx("t2", "G1", 5800, 6800, 5900, 6700, 1, "5800,", "6800,", "incmpl", "cmpl", "0,") +
      // An exon that only touches the second interval's end.
      tx("t3", "G2", 7500, 7600, 7510, 7590, 1, "7500,", "7600,", "cmpl", "cmpl", "0,") +
      // Dropped: an "unk" status, and coding start equal to coding end, over the second interval.
      tx("t4", "G3", 7000, 7500, 7010, 7400, 1, "7000,", "7500,", "unk", "cmpl", "0,") +
      tx("t5", "G4", 7000, 7500, 7100, 7100, 1, "7000,", "7500,", "cmpl", "cmpl", "0,") +
      // The third interval lies in an intron of G5.
      tx("t6", "G5", 7900, 9000, 7910, 8990, 2, "7900,8600,", "8000,9000,", "cmpl", "cmpl", "0,0,") +
      // A gene without intervals.
      tx("t7", "G6", 50000, 51000, 50010, 50990, 1, "50000,", "51000,", "cmpl", "none", "0,") +
      tx("t8", "G6", 50000, 51000, 50010, 50990, 1, "50000,", "51000,", "cmpl", "cmpl", "0,");
  testutil::write_file(dir.file("refgene.txt"), genes);
  // Finds the row whose first column is exactly the given name and returns a column counted from
  // 0, so 1 is the total. A missing row gives "<absent>", which cannot be mistaken for a number.
  auto column = [](const std::string& text, const std::string& first, int col) {
    size_t p = text.find("\n" + first + "\t");
    if (p == std::string::npos) return std::string("<absent>");
    std::istringstream in(text.substr(p + 1, text.find('\n', p + 1) - p - 1));
    std::string c;
    for (int i = 0; i <= col; ++i) std::getline(in, c, '\t');
    return c;
  };
  for (bool multiple : {false, true}) {
    Outcome o = driver(std::string("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics --gene_list refgene.txt ") +
                       (multiple ? "--overlapping_transcript_count_multiple " : "") + "cov");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string gs = read("cov.sample_gene_summary"), is = read("cov.sample_interval_summary");
    EXPECT_EQ(gs.substr(0, gs.find('\n')),
              "Gene\ttotal_coverage\taverage_coverage\ts1_total_cvg\ts1_mean_cvg\ts1_granular_Q1\ts1_granular_median\t"
              "s1_granular_Q3\ts1_%_above_15");
    const long i1 = std::stol(column(is, "chr1:5001-6000", 1)), i2 = std::stol(column(is, "chr1:7001-7500", 1)),
               i3 = std::stol(column(is, "chr1:8001-8500", 1));
    // With a total of zero the single and the doubled count of G1 would be equal, and the option
    // would go untested.
    EXPECT_GT(i1, 0);
    // The second interval has no gene, since t4 and t5 are dropped and t3 starts where it ends.
    // The third lies between the exons of G5, which end at 8000 and resume at 8600. Both totals
    // therefore go to UNKNOWN.
    EXPECT_EQ(column(gs, "UNKNOWN", 1), std::to_string(i2 + i3));
    // Exons of t1 (5500 to 6500) and t2 (5800 to 6800) both overlap the first interval, so it
    // counts twice for G1 when transcripts are counted separately.
    EXPECT_EQ(column(gs, "G1", 1), std::to_string(multiple ? 2 * i1 : i1));
    EXPECT_EQ(column(gs, "G2", 1), "0");
    EXPECT_EQ(column(gs, "G3", 1), "<absent>");
    EXPECT_EQ(column(gs, "G4", 1), "<absent>");
    // A gene with no interval still gets a row. Without loci its quantiles fall into the first bin
    // and print that bin's upper bound, 1. Its transcript t7 is dropped for the status "none", so
    // the row comes from t8.
    EXPECT_NE(gs.find("\nG6\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0\n"), std::string::npos) << gs;
    // Gene order: first kept transcript in file order.
    EXPECT_LT(gs.find("\nG1\t"), gs.find("\nG2\t"));
    EXPECT_LT(gs.find("\nG5\t"), gs.find("\nG6\t"));
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // Each bad row follows the valid ones, so the loader has to read the good part first and still
  // refuse the file as a whole. The third case announces 3 exons and lists 2 ends; the fourth has
  // a negative count.
  const Bad bad[] = {
      {"\n", "expecting at least 16 columns"},
      {tx("b", "B", 1, 9, 2, 8, 1, "1,", "9,", "cmpl", "complete", "0,"), "Unknown cds stat descr at line"},
      {tx("b", "B", 1, 9, 2, 8, 3, "1,3,5", "2,4", "cmpl", "cmpl", "0,0,0"), "Exon starts or ends or frames count"},
      {tx("b", "B", 1, 9, 2, 8, -1, "1,", "9,", "cmpl", "cmpl", "0,"), "Exon starts or ends or frames count"},
  };
  for (const Bad& b : bad) {
    testutil::write_file(dir.file("bad.txt"), genes + b.text);
    Outcome o = driver("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics --gene_list bad.txt cov2");
    EXPECT_EQ(o.status, 1) << b.message;
    EXPECT_NE(o.err.find(b.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("CoverageMetrics: failed to load bad.txt"), std::string::npos) << o.err;
  }
  Outcome missing = driver("-r ref.fa -i sim.bam --algo CoverageMetrics --gene_list nothere.txt cov2");
  EXPECT_NE(missing.err.find("Failed to open RefSeq file nothere.txt, No such file or directory"), std::string::npos);
  EXPECT_NE(missing.err.find("CoverageMetrics: failed to load nothere.txt"), std::string::npos);
  EXPECT_FALSE(testutil::file_exists(dir.file("cov2")));
}

TEST_F(Metrics, CoverageGenesFollowBedtoolsIntersect) {
  ASSERT_TRUE(testutil::have_tool("bedtools")) << "bedtools is missing (package bedtools)";
  // Random intervals (some over the N stretch), merged as the run's interval list joins them, and a
  // transcript table built around them.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && cut -f1,2 ref.fa.fai > genome && "
                          "bedtools random -l 300 -n 90 -seed 49 -g genome | bedtools sort | bedtools merge > t.bed && "
                          "printf 'chr1\\t101000\\t101400\\n' >> t.bed && bedtools sort -i t.bed | bedtools merge > t2.bed && "
                          "mv t2.bed t.bed && python3 " + kSource + "/metrics_genes.py t.bed && "
                          "bedtools intersect -a t.bed -b exons.bed -wa -wb > hits.txt"),
            0);
  // Interval name -> (gene -> transcripts with an exon over it).
  std::map<std::string, std::map<std::string, std::set<std::string>>> hits;
  {
    // The intersect prints one line for each pair of interval and exon that share a base.
    // Collecting transcripts in a set counts a transcript once, even when two of its exons lie
    // over the same interval. Names are made 1-based to match the driver's interval rows.
    std::istringstream in(read("hits.txt"));
    for (std::string c, s, e, c2, s2, e2, g, t; in >> c >> s >> e >> c2 >> s2 >> e2 >> g >> t;)
      hits[c + ":" + std::to_string(std::stol(s) + 1) + "-" + e][g].insert(t);
  }
  std::set<std::string> kept;
  {
    // Collects the genes from all exons, not from the hits, so genes that meet no interval are
    // expected in the summary too, with a total of zero.
    std::istringstream in(read("exons.bed"));
    for (std::string c, s, e, g, t; in >> c >> s >> e >> g >> t;) kept.insert(g);
  }
  ASSERT_GT(kept.size(), 20u);
  auto table = [](const std::string& text) {
    std::map<std::string, long> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string name, total;
      std::getline(l, name, '\t');
      std::getline(l, total, '\t');
      out[name] = std::stol(total);
    }
    return out;
  };
  for (bool multiple : {false, true}) {
    Outcome o = driver(std::string("-r ref.fa -i sim.bam --interval t.bed --algo CoverageMetrics --gene_list refgene.txt ") +
                       (multiple ? "--overlapping_transcript_count_multiple " : "") + "cov");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto intervals = table(read("cov.sample_interval_summary"));
    const auto genes = table(read("cov.sample_gene_summary"));
    ASSERT_GT(intervals.size(), 30u);
    EXPECT_EQ(intervals.count("chr1:101001-101400"), 0u);  // all N: no row
    // Rebuilds the gene table from the driver's interval totals: an interval without a hit adds to
    // UNKNOWN, otherwise its total goes to each gene it meets, multiplied by the number of
    // transcripts when the option is on. UNKNOWN is entered beforehand because its row is expected
    // even at zero.
    std::map<std::string, long> want;
    want["UNKNOWN"] = 0;
    for (const std::string& g : kept) want[g] = 0;
    size_t attributed = 0, twice = 0;
    for (const auto& [name, total] : intervals) {
      auto it = hits.find(name);
      if (it == hits.end()) {
        want["UNKNOWN"] += total;
        continue;
      }
      ++attributed;
      for (const auto& [g, txs] : it->second) {
        want[g] += multiple ? total * static_cast<long>(txs.size()) : total;
        twice += txs.size() > 1;
      }
    }
    // The limits make sure that intervals with a gene, intervals without one, and intervals under
    // several transcripts of a gene all occurred, so each branch of the expected table was used.
    EXPECT_GT(attributed, 10u);
    EXPECT_LT(attributed, intervals.size());
    EXPECT_GT(twice, 0u);
    // Comparing whole maps also catches rows that are missing or too many, including those with a
    // total of zero.
    EXPECT_EQ(genes, want) << (multiple ? "with" : "without") << " overlapping_transcript_count_multiple";
    EXPECT_EQ(genes.count("FAR"), 1u);
    EXPECT_EQ(genes.count("TOUCH"), 1u);
  }
}

// ---------------------------------------------------------------- whole-genome coverage

namespace {

// The whole-genome set over the read-metrics set in data.
std::string wgsSet(const std::string& data) {
  // The stamp of the read-metrics set is one of the sources, so remaking that set changes this
  // stamp and has this set remade as well.
  return cachedSet("wgs_1",
                   kSource + "/wgs_set.sh " + kSource + "/wgs_edit.py " + kSource + "/metrics_short.py " + data + "/stamp",
                   "sh " + kSource + "/wgs_set.sh " + kSource + " " + data);
}

// The shared sets, made before the tests that read them (CTest fixtures,
// tests/test_sets.cmake).
TEST(TestSets, MetricsSet) { EXPECT_FALSE(metricSet().empty()); }

TEST(TestSets, WgsSet) {
  // The order matters: the whole-genome set is made from files in the read-metrics directory, so
  // that set must be complete first.
  const std::string data = metricSet();
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE(testutil::have_tool("bedtools")) << "bedtools is missing (package bedtools)";
  EXPECT_FALSE(wgsSet(data).empty());
}

// The whole-genome set (wgs_set.sh) over the read-metrics set.
class Wgs : public Metrics {
 protected:
  void SetUp() override {
    // Runs first because it fills data, which wgsSet needs, and links the reference and reads that
    // the tests of this class share with Metrics.
    Metrics::SetUp();
    ASSERT_TRUE(testutil::have_tool("bedtools")) << "bedtools is missing (package bedtools)";
    const std::string wgs = wgsSet(data);
    ASSERT_FALSE(wgs.empty());
    for (const char* f : {"wgs.bam", "wgs.bam.bai", "nqd.bam", "nqd.bam.bai", "neq.bam", "neq.bam.bai", "targets.bed", "baits.bed",
                          "t.interval_list", "b.interval_list", "ref.dict"})
      ASSERT_EQ(testutil::run("ln -sf '" + wgs + "/" + f + "' '" + dir.file(f) + "'"), 0);
  }
  // Our file judged by the peer's: wgs_picard.py's rules.
  std::string judgeWgs(const std::string& ours, const std::string& peer) {
    // The same contract as judge: "" for agreement, otherwise the script's output with its exit
    // status.
    int status = 0;
    std::string out = testutil::run_output("cd '" + dir.path() + "' && python3 " + kSource + "/wgs_picard.py " + ours +
                                               " " + peer + " 2>&1",
                                           &status);
    return status == 0 ? std::string() : out + "(status " + std::to_string(status) + ")";
  }
  // Takes pairs of option strings, ours and Picard's, that mean the same setting. Both output
  // files are overwritten in each round, so after the call they belong to the last pair.
  void comparePicard(const std::vector<std::array<std::string, 2>>& runs) {
    for (const auto& [ours, theirs] : runs) {
      Outcome o = driver("-r ref.fa -i nqd.bam -t 2 --algo WgsMetricsAlgo " + ours + " w.txt");
      ASSERT_EQ(o.status, 0) << o.err;
      picard("CollectWgsMetrics I=nqd.bam O=p.txt R=ref.fa " + theirs);
      EXPECT_EQ(judgeWgs("w.txt", "p.txt"), "") << ours;
    }
  }
};

// Expected differences against CollectWgsMetrics (none shows on nqd.bam):
// - QC-failed duplicates: the peer counts their bases under PCT_EXC_DUPE;
//   here the fetch mask withholds every QC-failed read, so they count
//   nowhere. wgs.bam and nqd.bam give the same file here.
// - The peer's extra columns (PCT_EXC_ADAPTER, FOLD_*) are not printed.
TEST_F(Wgs, PicardJudgesTheDefaultsIntervalsAndCap) {
  comparePicard({{"", ""},
                 {"--coverage_cap 50", "COVERAGE_CAP=50"}});
  // The same targets are given in two formats: a BED file for the driver and an interval list for
  // Picard.
  Outcome iv = driver("-r ref.fa -i nqd.bam -t 2 --interval targets.bed --algo WgsMetricsAlgo w.txt");
  ASSERT_EQ(iv.status, 0) << iv.err;
  picard("CollectWgsMetrics I=nqd.bam O=p.txt R=ref.fa INTERVALS=t.interval_list");
  EXPECT_EQ(judgeWgs("w.txt", "p.txt"), "");
  // The QC-failed duplicates change nothing here.
  ASSERT_EQ(driver("-r ref.fa -i nqd.bam --algo WgsMetricsAlgo a.txt").status, 0);
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam --algo WgsMetricsAlgo b.txt").status, 0);
  EXPECT_EQ(body("a.txt"), body("b.txt"));
  // 51 histogram rows under cap 50, and PCT_60X on are 0.
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam --algo WgsMetricsAlgo --coverage_cap 50 c.txt").status, 0);
  const std::string c = read("c.txt");
  EXPECT_NE(c.find("\n50\t"), std::string::npos);
  EXPECT_EQ(c.find("\n51\t"), std::string::npos);
  EXPECT_EQ(c.substr(c.size() - 1), "\n");
  EXPECT_NE(c.rfind("\t0\t0\t0\t0\t0\t"), std::string::npos);
}

TEST_F(Wgs, PicardJudgesUnpairedAndBaseQualities) {
  comparePicard({{"--include_unpaired true", "COUNT_UNPAIRED=true"},
                 {"--base_qual_histogram true", "INCLUDE_BQ_HISTOGRAM=true"}});
}

// Hand-made records on a small reference with an N stretch.
TEST(WgsFixtures, EdgeCases) {
  testutil::TempDir dir;
  std::string ref;
  for (unsigned i = 0; ref.size() < 3000; ++i) ref += "ACGT"[(i * 2654435761u >> 7) % 4];
  // Positions 2001 to 2100 become N, so 2900 of the 3000 bases can be counted. The pair at 1991
  // and 2091 covers 1991 to 2010 and 2091 to 2110: 10 bases of each read lie outside the N
  // stretch, which gives 20 loci of depth 1 and 2880 of depth 0.
  ref.replace(2000, 100, std::string(100, 'N'));
  testutil::write_file(dir.file("mini.fa"), ">m\n" + ref + "\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx mini.fa"), 0);
  auto seq = [&](int pos, int n) { return ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(n)); };
  // name, flag, 1-based position, mapq, length (all M), qualities (one letter each, or "*"), bases or "".
  auto rec = [&](const std::string& name, int flag, int pos, int mapq, int n, const std::string& quals,
                 const std::string& bases = "") {
    // A paired record names its own position as its mate's. Passing "*" for bases and qualities
    // makes a record without stored bases. In that case the MAPQ-low read and the unpaired read
    // each give 20 of 40 bases, so both shares are 0.5: the pair without bases adds nothing, not
    // even to the denominator.
    const bool paired = flag & 1;
    return name + "\t" + std::to_string(flag) + "\tm\t" + std::to_string(pos) + "\t" + std::to_string(mapq) + "\t" +
           std::to_string(n) + "M\t" + (paired ? "=" : "*") + "\t" + (paired ? std::to_string(pos) : "0") + "\t0\t" +
           (bases.empty() ? seq(pos, n) : bases) + "\t" + quals + "\tRG:Z:g\n";
  };
  const std::string q20(20, '?');  // quality 30
  std::string lowOne = q20;
  lowOne[5] = '#';  // quality 2
  // Three of the pair's 40 bases fail the quality limit, 3 / 40 = 0.075, leaving 37 loci at depth
  // 1. In the base-quality column the 10 is still counted, while the 1 and the 2 are not.
  std::string mixed = q20;
  mixed[1] = '"';   // 1
  mixed[2] = '#';   // 2
  mixed[3] = '+';   // 10
  // 300 reads of 20 bases stack on the same 20 loci, 6000 bases in all. Above the cap of 250 lie
  // 50 per locus, so 1000 / 6000 = 0.16667 is excluded and 5000 bases remain in the quality
  // histogram.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += rec("d" + std::to_string(i), 0, 501, 60, 20, q20);
  struct Case {
    const char* what;
    std::string records;
    std::string options;
    std::map<std::string, std::string> columns;  // expected summary values
    // The rest of a row is the number of loci at that depth. With --base_qual_histogram on, a tab
    // and the number of bases of that quality follow, so such cases must give both numbers.
    std::map<int, std::string> rows;             // expected histogram rows (k -> rest of the row)
  };
  // First case: two MAPQ-low duplicates give 40 of 60 bases to MAPQ alone, and the unpaired
  // duplicate gives 20 to DUPE alone, so a read is charged to one cause. Second: 20 of 40 bases
  // overlap, and 20 / 2900 = 0.0068966 of the genome is covered. Third: the failing base is 1 / 40
  // = 0.025; its locus counts through the other mate without an overlap, leaving 19 / 40 = 0.475.
  const Case cases[] = {
      {"MAPQ-low duplicate under MAPQ only; unpaired duplicate under DUPE only",
       rec("a", 99 | 0x400, 101, 10, 20, q20) + rec("a", 147 | 0x400, 101, 10, 20, q20) + rec("u", 0x400, 201, 60, 20, q20),
       "",
       {{"PCT_EXC_MAPQ", "0.66667"}, {"PCT_EXC_DUPE", "0.33333"}, {"PCT_EXC_UNPAIRED", "0"}},
       {{0, "2900"}}},
      {"overlapping mates: depth 1 and overlap 1 per locus", rec("p", 99, 101, 60, 20, q20) + rec("p", 147, 101, 60, 20, q20),
       "",
       {{"PCT_EXC_OVERLAP", "0.5"}, {"PCT_EXC_BASEQ", "0"}, {"PCT_1X", "0.0068966"}},
       {{1, "20"}, {2, "0"}}},
      {"one mate's base failing: BASEQ, no overlap there", rec("p", 99, 101, 60, 20, lowOne) + rec("p", 147, 101, 60, 20, q20),
       "", {{"PCT_EXC_BASEQ", "0.025"}, {"PCT_EXC_OVERLAP", "0.475"}}, {{1, "20"}}},
      {"qualities 1, 2 and 10", rec("p", 99, 101, 60, 20, mixed) + rec("p", 147, 301, 60, 20, q20), "--base_qual_histogram true",
       {{"PCT_EXC_BASEQ", "0.075"}},
       {{1, "37\t0"}, {2, "0\t0"}, {10, "0\t1"}, {30, "0\t37"}}},
      {"depth 300 capped to 250", deep, "--include_unpaired true --base_qual_histogram true",
       {{"PCT_EXC_CAPPED", "0.16667"}}, {{250, "20\t0"}, {30, "0\t5000"}}},
      {"N reference positions count nowhere", rec("p", 99, 1991, 60, 20, q20) + rec("p", 147, 2091, 60, 20, q20), "",
       {{"GENOME_TERRITORY", "2900"}, {"PCT_EXC_BASEQ", "0"}}, {{1, "20"}, {0, "2880"}}},
      {"no stored bases: read tallies only", rec("s", 0, 101, 10, 20, "*", "*") + rec("p", 99, 301, 60, 20, "*", "*") +
                                                 rec("p", 147, 301, 60, 20, "*", "*") + rec("u", 0, 401, 60, 20, q20),
       "", {{"PCT_EXC_MAPQ", "0.5"}, {"PCT_EXC_UNPAIRED", "0.5"}}, {{0, "2900"}, {1, "0"}}},
  };
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:m\tLN:3000\n@RG\tID:g\tSM:s\n";
  for (const Case& c : cases) {
    ASSERT_TRUE(writeBam(dir, header, c.records)) << c.what;
    // A small sample: the flat quality tables of these fixtures make the sensitivity draws slow.
    Outcome o = runDriver(dir.path(), "-r mini.fa -i m.bam --algo WgsMetricsAlgo --sample_size 100 " + c.options + " w.txt");
    ASSERT_EQ(o.status, 0) << c.what << "\n" << o.err;
    const std::string text = testutil::read_file(dir.file("w.txt"));
    auto got = summaryRow(text);
    for (const auto& [col, v] : c.columns) EXPECT_EQ(got[col], v) << c.what << ": " << col << "\n" << text.substr(0, 600);
    for (const auto& [k, rest] : c.rows) {
      // The newlines at both ends tie the match to a whole row, so the row for depth 1 cannot be
      // found inside the row for 251.
      const std::string want = "\n" + std::to_string(k) + "\t" + rest + "\n";
      EXPECT_NE(text.find(want), std::string::npos) << c.what << ": row " << k << " " << rest;
    }
  }
}

TEST_F(Wgs, ThreadsStepsCutIntervalsAndOnePassChangeNothing) {
  // The file of the run on eight threads is the yardstick for the other runs, including the
  // combined pass further down.
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 8 --algo WgsMetricsAlgo --base_qual_histogram true w8.txt").status, 0);
  for (const char* run : {"-t 1", "-t 3 --traverse_param 20000/200", "-t 2 --traverse_param 1000000/5000"}) {
    Outcome o = driver(std::string("-r ref.fa -i wgs.bam ") + run + " --algo WgsMetricsAlgo --base_qual_histogram true w.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(body("w.txt"), body("w8.txt")) << run;
  }
  // Each target cut in two touching halves, with one half ending inside reads.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && bedtools merge -i targets.bed > whole.bed && "
                          "awk 'BEGIN{OFS=\"\\t\"} {m=int(($2+$3)/2); print $1,$2,m; print $1,m,$3}' whole.bed > cut.bed"),
            0);
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 3 --interval whole.bed --algo WgsMetricsAlgo a.txt").status, 0);
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 3 --interval cut.bed --algo WgsMetricsAlgo b.txt").status, 0);
  EXPECT_EQ(body("a.txt"), body("b.txt"));
  // One pass with another algorithm.
  Outcome pass = driver("-r ref.fa -i wgs.bam -t 3 --algo WgsMetricsAlgo --base_qual_histogram true wp.txt "
                        "--algo AlignmentStat as.txt");
  ASSERT_EQ(pass.status, 0) << pass.err;
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 3 --algo AlignmentStat as1.txt").status, 0);
  EXPECT_EQ(body("wp.txt"), body("w8.txt"));
  EXPECT_EQ(body("as.txt"), body("as1.txt"));
}

TEST_F(Wgs, ErrorsAndFailingInputsLeaveNoFile) {
  struct Bad {
    std::string args;
    std::string message;
  };
  // The second entry has both a bad option and a directory that does not exist; the option error
  // must win, which shows that options are checked before the output is opened. In the third the
  // option follows the output and lacks its value.
  const Bad bad[] = {
      {"--bogus w.txt", "WgsMetricsAlgo: invalid option?"},
      {"--bogus missing/w.txt", "WgsMetricsAlgo: invalid option?"},
      {"w.txt --min_map_qual", "WgsMetricsAlgo: invalid option?"},
      {"--include_unpaired yes w.txt", "WgsMetricsAlgo: set true or false for argument include_unpaired"},
      {"--base_qual_histogram TRUE w.txt", "WgsMetricsAlgo: set true or false for argument base_qual_histogram"},
      {"", "WgsMetricsAlgo: missing output file"},
      {"w.txt x.txt", "WgsMetricsAlgo: extra argument after output"},
      {"--coverage_cap 0 w.txt", "WgsMetricsAlgo: coverage_cap should be a positive number"},
      {"--coverage_cap abc w.txt", "WgsMetricsAlgo: coverage_cap should be a positive number"},
      {"missing/w.txt", "WgsMetricsAlgo: failed to create output file missing/w.txt: No such file or directory"},
  };
  for (const Bad& b : bad) {
    Outcome o = driver("-r ref.fa -i wgs.bam --algo WgsMetricsAlgo " + b.args);
    EXPECT_EQ(o.status, 1) << b.args;
    EXPECT_NE(o.err.find(b.message), std::string::npos) << b.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("w.txt"))) << b.args;
    EXPECT_FALSE(testutil::file_exists(dir.file("x.txt"))) << b.args;
  }
  Outcome noRef = driver("-i wgs.bam --algo WgsMetricsAlgo w.txt");
  EXPECT_NE(noRef.err.find("WgsMetricsAlgo: Missing reference"), std::string::npos) << noRef.err;
  Outcome h = driver("--help algo WgsMetricsAlgo");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.err.find("Usage for WgsMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\nOptions for WgsMetricsAlgo:\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("sample_size"), std::string::npos);
  Outcome s = driver("-r ref.fa -i wgs.bam --shard chr1:1-1000 --algo WgsMetricsAlgo w.txt");
  EXPECT_NE(s.status, 0);
  EXPECT_NE(s.err.find("Algo WgsMetricsAlgo does not support sharded traversal mode"), std::string::npos) << s.err;
  // A small sample size keeps this run short, since the output fails in any case.
  Outcome full = driver("-r ref.fa -i wgs.bam --algo WgsMetricsAlgo --sample_size 10 /dev/full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("WgsMetricsAlgo: Failed to close file /dev/full: No space left on device"), std::string::npos)
      << full.err;
  // The index of the full reference goes with the shortened FASTA, so the run starts and fails
  // when it reaches bases that are no longer there. By then an output may already have been begun,
  // which is why w.txt and dot files are looked for afterwards.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && head -c 150000 ref.fa > short.fa && cp ref.fa.fai short.fa.fai"), 0);
  Outcome cut = driver("-r short.fa -i wgs.bam --algo WgsMetricsAlgo w.txt");
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.err.find("cannot fetch ref in contig chr1"), std::string::npos) << cut.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("w.txt")));
  for (const std::string& f : testutil::list_dir(dir.path())) EXPECT_NE(f[0], '.') << "left behind: " << f;
}

// ---------------------------------------------------------------- hybrid selection

// Our HsMetricAlgo file judged by CollectHsMetrics (hs_picard.py lists the expected differences)
// on neq.bam, the set without QC-failed duplicates and without mates that start together.
class Hs : public Wgs {
 protected:
  void compare(const std::string& ours, const std::string& theirs, const std::string& targetsBed) {
    Outcome o = driver("-r ref.fa -i neq.bam -t 2 --algo HsMetricAlgo " + ours + " hs.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    picard("CollectHsMetrics I=neq.bam O=p.txt R=ref.fa " + theirs);
    const std::string counts = testutil::run_output("cd '" + dir.path() + "' && echo $(wc -l < " + targetsBed +
                                                    ") $(bedtools merge -i " + targetsBed + " | wc -l)");
    int status = 0;
    const std::string out = testutil::run_output("cd '" + dir.path() + "' && python3 " + kSource +
                                                     "/hs_picard.py hs.txt p.txt " + counts + " 2>&1",
                                                 &status);
    EXPECT_EQ(status, 0) << ours << "\n" << out;
  }
  // Ends with a space so that further options or the output name can be appended directly; the
  // tests depend on it.
  const std::string lists = "--targets_list t.interval_list --baits_list b.interval_list ";
  const std::string picardLists = "BAIT_INTERVALS=b.interval_list TARGET_INTERVALS=t.interval_list ";
};

TEST_F(Hs, PicardJudgesTheDefaultsAndBaitsAlone) {
  compare(lists, picardLists, "targets.bed");
  compare("--baits_list b.interval_list", "BAIT_INTERVALS=b.interval_list TARGET_INTERVALS=b.interval_list", "baits.bed");
  EXPECT_NE(read("hs.txt").find("\nb\t300000\t"), std::string::npos);
  // hs.txt is the file of the last compare, the run with baits alone. Its data row starts with the
  // name b; the + 1 steps over the newline that anchors the match.
  const std::string row = read("hs.txt").substr(read("hs.txt").find("\nb\t") + 1);
  std::vector<std::string> f;
  std::istringstream in(row.substr(0, row.find('\n')));
  for (std::string c; std::getline(in, c, '\t');) f.push_back(c);
  ASSERT_GT(f.size(), 5u);
  EXPECT_EQ(f[2], f[3]);  // the baits serve as targets
  EXPECT_EQ(f[4], "1");   // BAIT_DESIGN_EFFICIENCY
}

TEST_F(Hs, PicardJudgesClippingCapAndMappingQuality) {
  // The value is accepted in upper case here, while ErrorsLeaveNoFile shows that a word other than
  // true or false is refused.
  compare(lists + "--clip_overlapping_reads FALSE", picardLists + "CLIP_OVERLAPPING_READS=false", "targets.bed");
  compare(lists + "--coverage_cap 10", picardLists + "COVERAGE_CAP=10", "targets.bed");
  // Must be read before the next compare overwrites hs.txt. Under a cap of 10 the histogram has a
  // row for 10 and none for 11.
  const std::string hs = read("hs.txt");
  EXPECT_NE(hs.find("\n10\t"), std::string::npos);
  EXPECT_EQ(hs.find("\n11\t"), std::string::npos);
  compare(lists + "--min_map_qual 30", picardLists + "MINIMUM_MAPPING_QUALITY=30", "targets.bed");
}

TEST_F(Hs, ThreadsStepsOnePassAndDebugDump) {
  const std::string hs = "--algo HsMetricAlgo " + lists;
  // The eight-thread result is the yardstick for the step sizes, the combined pass and the dump
  // run below.
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 8 " + hs + "h8.txt").status, 0);
  for (const char* run : {"-t 1", "-t 3 --traverse_param 20000/200", "-t 2 --traverse_param 1000000/5000"}) {
    Outcome o = driver(std::string("-r ref.fa -i wgs.bam ") + run + " " + hs + "h.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(body("h.txt"), body("h8.txt")) << run;
  }
  Outcome pass = driver("-r ref.fa -i wgs.bam -t 3 --algo WgsMetricsAlgo wgs.txt " + hs +
                        "hs.txt --algo AlignmentStat as.txt");
  ASSERT_EQ(pass.status, 0) << pass.err;
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 3 --algo WgsMetricsAlgo wgs1.txt").status, 0);
  ASSERT_EQ(driver("-r ref.fa -i wgs.bam -t 3 --algo AlignmentStat as1.txt").status, 0);
  EXPECT_EQ(body("hs.txt"), body("h8.txt"));
  EXPECT_EQ(body("wgs.txt"), body("wgs1.txt"));
  EXPECT_EQ(body("as.txt"), body("as1.txt"));
  // debugDump: the last contig's covered targets on standard error, the file unchanged.
  Outcome dump = runDriver(dir.path(), "-r ref.fa -i wgs.bam -t 3 " + hs + "hd.txt", "debugDump=1");
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(body("hd.txt"), body("h8.txt"));
  size_t lines = 0;
  std::istringstream in(dump.err);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("chr1:", 0) != 0) continue;
    // contig:start-end:sum:d, d, ...
    const size_t a = l.find(':', 5), b = l.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << l;
    long sum = 0, n = 0;
    std::istringstream d(l.substr(b + 1));
    for (std::string v; std::getline(d, v, ',');) {
      sum += std::stol(v);
      ++n;
    }
    EXPECT_EQ(std::to_string(sum), l.substr(a + 1, b - a - 1)) << l;
    EXPECT_GT(n, 0) << l;
    ++lines;
  }
  EXPECT_GT(lines, 100u);
}

// Passes that see each read once walk in steps sized to the read density
// when they run alone, and in the run's fixed steps beside a pass that needs
// a read window (ReadWriter): both walks give the same files, at one thread
// and at eight. Long reads start more than 1000 bases before targets that
// they reach, where the copy-number count must follow the fixed steps.
TEST_F(Hs, StreamingPassesEqualTheirWindowedWalk) {
  const std::string header = testutil::run_output("samtools view -H " + dir.file("wgs.bam"));
  const size_t sm = header.find("\tSM:");
  ASSERT_NE(sm, std::string::npos) << header;
  // Takes the value between "SM:" and the next tab or line end. The long reads must carry the same
  // sample name, because OrientationBias is run for that one sample over both BAM files.
  const std::string sample = header.substr(sm + 4, header.find_first_of("\t\n", sm + 4) - sm - 4);
  const size_t sq = header.find("@SQ\tSN:");
  ASSERT_NE(sq, std::string::npos);
  const std::string contig = header.substr(sq + 7, header.find_first_of("\t\n", sq + 7) - sq - 7);
  // Keeps the header up to its first @RG line, contigs included, and puts a single read group in
  // place of the rest, so long.bam has the same contigs as wgs.bam but a read group of its own.
  std::string sam = header.substr(0, header.find("@RG")) + "@RG\tID:long\tSM:" + sample + "\n";
  // At 3000 bases the read from 10001 reaches 13000 and so covers the target at 12500, which
  // starts 2500 bases after the read does. The read from 30001 does the same for the target at
  // 32500.
  for (int start : {10001, 10501, 30001}) {
    const std::string bases(3000, 'A'), quals(3000, 'I');
    sam += "long" + std::to_string(start) + "\t0\t" + contig + "\t" + std::to_string(start) + "\t60\t3000M\t*\t0\t0\t" +
           bases + "\t" + quals + "\tRG:Z:long\n";
  }
  testutil::write_file(dir.file("long.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools sort -o long.bam long.sam 2>/dev/null && samtools index long.bam"), 0);
  std::string bed;
  // Makes 24 targets of 120 bases, one every 2500 bases, each named after its start, such as
  // t12500.
  for (int t = 0; t < 60000; t += 2500) bed += contig + "\t" + std::to_string(t) + "\t" + std::to_string(t + 120) + "\tt" + std::to_string(t) + "\n";
  testutil::write_file(dir.file("cnv.bed"), bed);
  const std::string passes = "--algo CoverageMetrics cov --algo WgsMetricsAlgo wgs.txt "
                             "--algo HsMetricAlgo " + lists + "hs.txt --algo OrientationBias --tumor_sample " + sample +
                             " ob.tsv --algo CNV --target cnv.bed --create_coverage cnv.tsv";
  const char* files[] = {"cov", "cov.sample_summary", "cov.sample_statistics", "wgs.txt", "hs.txt", "ob.tsv", "cnv.tsv"};
  for (const char* threads : {"-t 1", "-t 8"}) {
    const std::string run = std::string("-r ref.fa -i wgs.bam -i long.bam ") + threads + " --traverse_param 20000/500 ";
    Outcome alone = driver(run + passes);
    ASSERT_EQ(alone.status, 0) << alone.err;
    // The contents are kept in memory because the next run writes to the same file names.
    std::map<std::string, std::string> streamed;
    for (const char* f : files) streamed[f] = body(f);
    Outcome windowed = driver(run + passes + " --algo ReadWriter rw.bam");
    ASSERT_EQ(windowed.status, 0) << windowed.err;
    for (const char* f : files) EXPECT_EQ(body(f), streamed[f]) << f << " " << threads;
  }
  // The long reads reach targets, counted only where a fixed step lets them.
  EXPECT_NE(body("cnv.tsv").find("t12500"), std::string::npos);
}

TEST_F(Hs, ErrorsLeaveNoFile) {
  testutil::write_file(dir.file("empty.interval_list"), "");
  testutil::write_file(dir.file("strings.list"), "chr1:1-1000\nchr1:5000-6000\n");
  testutil::write_file(dir.file("other.bed"), "chrX\t100\t200\n");
  struct Bad {
    std::string args;
    std::string message;
  };
  // The cap must fit a signed 16-bit number, whose greatest value is 32767, so 40000 and -1 are
  // both refused. The bad list files cover an empty file, plain region strings, and a BED contig
  // that the reference does not have; the last is tried both as targets and as baits.
  const Bad bad[] = {
      {lists + "--bogus h.txt", "HsMetricAlgo: invalid option ?"},
      {lists + "--clip_overlapping_reads yes h.txt", "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
      {lists + "--coverage_cap 40000 h.txt", "HsMetricAlgo: coverage_cap should be between 0 and 32767"},
      {lists + "--coverage_cap -1 h.txt", "HsMetricAlgo: coverage_cap should be between 0 and 32767"},
      {"h.txt", "HsMetricAlgo: missing options --targets_list and --baits_list"},
      {lists, "HsMetricAlgo: missing output file"},
      {lists + "h.txt x.txt", "HsMetricAlgo: extra argument after output"},
      {"--targets_list nothere.interval_list h.txt", "HsMetricAlgo: cannot open interval list file nothere.interval_list"},
      {"--targets_list empty.interval_list h.txt", "HsMetricAlgo: invalid interval list file empty.interval_list"},
      {"--targets_list strings.list h.txt", "HsMetricAlgo: invalid interval list file strings.list"},
      {"--targets_list other.bed --baits_list b.interval_list h.txt", "Unknown contig chrX in other.bed at line 1"},
      {"--targets_list t.interval_list --baits_list other.bed h.txt", "Unknown contig chrX in other.bed at line 1"},
      {lists + "missing/h.txt", "HsMetricAlgo: cannot open file missing/h.txt, No such file or directory"},
  };
  for (const Bad& b : bad) {
    Outcome o = driver("-r ref.fa -i wgs.bam --algo HsMetricAlgo " + b.args);
    EXPECT_EQ(o.status, 1) << b.args << "\n" << o.err;
    EXPECT_NE(o.err.find(b.message), std::string::npos) << b.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("h.txt"))) << b.args;
    EXPECT_FALSE(testutil::file_exists(dir.file("x.txt"))) << b.args;
  }
  Outcome help = driver("--help algo HsMetricAlgo");
  EXPECT_NE(help.err.find("Usage for HsMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo HsMetricAlgo --targets_list targets --baits_list baits \\\n"
                          "         hs_metrics.txt\n\nOptions for HsMetricAlgo:\n"),
            std::string::npos)
      << help.err;
  Outcome full = driver("-r ref.fa -i wgs.bam --algo HsMetricAlgo " + lists + "/dev/full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("HsMetricAlgo: Failed to close file /dev/full: No space left on device"), std::string::npos)
      << full.err;
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && head -c 150000 ref.fa > short.fa && cp ref.fa.fai short.fa.fai"), 0);
  Outcome cut = driver("-r short.fa -i wgs.bam --algo HsMetricAlgo " + lists + "h.txt");
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.err.find("cannot fetch ref in contig chr1"), std::string::npos) << cut.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("h.txt")));
  for (const std::string& f : testutil::list_dir(dir.path())) EXPECT_NE(f[0], '.') << "left behind: " << f;
}

// Hand-made records: a mate on a later contig, a run without reads, a target past its contig's end.
TEST(HsFixtures, MateElsewhereEmptyRunAndTargetPastTheEnd) {
  testutil::TempDir dir;
  std::string a, b;
  for (unsigned i = 0; a.size() < 2000; ++i) a += "ACGT"[(i * 2654435761u >> 7) % 4];
  // The second half of contig n is all G, so the part of the second target that lies on the contig
  // has a GC content of 100 percent, far from that of the random contig m.
  b = std::string(1000, 'A') + std::string(1000, 'G');
  testutil::write_file(dir.file("mini.fa"), ">m\n" + a + "\n>n\n" + b + "\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx mini.fa && samtools dict mini.fa -o mini.dict"), 0);
  const std::string dict = testutil::read_file(dir.file("mini.dict"));
  // Targets m:101-300 and n:1901-2100 (the second partly past the end of n), baits the same.
  testutil::write_file(dir.file("t.interval_list"), dict + "m\t101\t300\t+\tt1\nn\t1901\t2100\t+\tt2\n");
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:m\tLN:2000\n@SQ\tSN:n\tLN:2000\n@RG\tID:g\tSM:s\n";
  // A pair whose mate lies on n at 150: all 50 bases of the first read stay on target.
  const std::string rec = "p\t97\tm\t121\t60\t50M\tn\t150\t0\t" + a.substr(120, 50) + "\t" + std::string(50, 'I') +
                          "\tRG:Z:g\np\t145\tn\t150\t60\t50M\tm\t121\t0\t" + b.substr(149, 50) + "\t" +
                          std::string(50, 'I') + "\tRG:Z:g\n";
  ASSERT_TRUE(writeBam(dir, header, rec));
  auto row = [&](const std::string& file) { return summaryRow(testutil::read_file(dir.file(file))); };
  Outcome o = runDriver(dir.path(), "-r mini.fa -i m.bam --algo HsMetricAlgo --targets_list t.interval_list "
                                    "--baits_list t.interval_list h.txt");
  ASSERT_EQ(o.status, 0) << o.err;
  auto r = row("h.txt");
  EXPECT_EQ(r["ON_TARGET_BASES"], "50");
  EXPECT_EQ(r["PCT_EXC_OVERLAP"], "0");
  // Both targets count with their full listed length, 200 + 200, although 100 bases of the second
  // lie past the end of its contig.
  EXPECT_EQ(r["TARGET_TERRITORY"], "400");
  // GC of the second target is that of n:1901-2000 (all G), so its depth share shows in GC_DROPOUT
  // only: the first target (about half GC) holds all the coverage.
  EXPECT_EQ(r["AT_DROPOUT"], "0");
  // The second target makes up half of the target bases but gets none of the coverage, so its
  // share falls short by 50 points. The first gets more than its share, which is not a dropout.
  EXPECT_EQ(r["GC_DROPOUT"], "50");
  // No reads at all.
  ASSERT_TRUE(writeBam(dir, header, ""));
  Outcome none = runDriver(dir.path(), "-r mini.fa -i m.bam --algo HsMetricAlgo --targets_list t.interval_list "
                                       "--baits_list t.interval_list h0.txt");
  ASSERT_EQ(none.status, 0) << none.err;
  auto z = row("h0.txt");
  EXPECT_EQ(z["TOTAL_READS"], "0");
  // Baits and targets are the same list, so the design efficiency is 1 without needing any read.
  EXPECT_EQ(z["BAIT_DESIGN_EFFICIENCY"], "1");
  EXPECT_EQ(z["HS_LIBRARY_SIZE"], "0");
  // Their divisors are zero in a run without reads; the file must show 0 instead of a not-a-number
  // or infinite value.
  for (const char* c : {"PCT_PF_READS", "MEAN_TARGET_COVERAGE", "HS_PENALTY_10X", "HS_PENALTY_100X", "GC_DROPOUT"})
    EXPECT_EQ(z[c], "0") << c;
}

}  // namespace
