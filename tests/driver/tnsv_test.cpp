// The structural-variant evidence pass end to end on a simulated
// tumor/normal set made once per build tree (tnsv_sim.py): the evidence
// files as bcftools and tabix read them, the mate lines and depths against
// samtools, the breakpoints against the planted junctions, determinism
// across threads and shards, the run variants, and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

// Every test but the help test works from this directory: it holds the reference, the tumor,
// normal and null-tumor BAMs, and the main run's output. It is fixed at compile time, so test
// processes from one build tree share it, which is why the helpers below take file locks.
const std::string kSet = PELMORIX_BINARY_DIR "/tests/tnsv_set";
const std::string kJudge = PELMORIX_SOURCE_DIR "/tests/driver/tnsv_judge.py";
// Pairs of the program looked up on the system and the Debian package named in the failure text;
// they differ only for bgzip, which the text attributes to tabix.
const char* kTools[][2] = {{"dwgsim", "dwgsim"},     {"bwa", "bwa"},     {"samtools", "samtools"},
                           {"bcftools", "bcftools"}, {"tabix", "tabix"}, {"bgzip", "tabix"}};

// The exit status is lost unless the caller passes st; callers that omit it must judge the run by
// the returned text.
std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

// It returns void because gtest's fatal assertions can only be used in void functions.
void needSet() {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  // The directory comes first because the lock file lies in it. flock makes test processes started
  // in parallel take turns in the simulator, so none of them simulates into the set while another
  // is doing so.
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' python3 '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnsv_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

// The tumor BAM can be exchanged, while the reference and the normal BAM stay fixed. Paths are
// absolute, so the tests can run the driver from any working directory.
std::string inputs(const std::string& tumor = "tumor.bam") {
  return "-r " + kSet + "/ref.fa -i " + kSet + "/" + tumor + " -i " + kSet + "/normal.bam";
}
const std::string kAlgo = "--algo TNsv --tumor_sample TUMOR --normal_sample NORMAL";

// The main call, once into kSet/main.
std::string mainRun() {
  // The marker is tested twice: here to skip the shell when the run exists, and again under the
  // lock, since another process may have finished it during the wait. The marker is written only
  // after the driver exits with 0, so a failed run is tried again at the next call, and callers
  // must assert the marker before they read the evidence.
  const std::string dir = kSet + "/main";
  if (!testutil::file_exists(dir + "/done")) {
    testutil::run("mkdir -p '" + dir + "'");
    sh("cd '" + dir + "' && flock '" + dir + ".lock' sh -c 'test -f done || ( '" + drivertest::kDriver + "' " +
       inputs() + " -t 8 " + kAlgo +
       " --data_tmp_output data.vcf.gz --mate_tmp_output mate.vcf.gz out 2>err.txt && echo ok > done )'");
  }
  return dir;
}

// Record lines only. Error text is dropped, so a file that bcftools cannot open also gives an
// empty string.
std::string body(const std::string& vcf) { return sh("bcftools view -H '" + vcf + "' 2>/dev/null"); }

TEST(TNsvDriver, EvidenceFilesAreSortedIndexedVcf) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done")) << testutil::read_file(dir + "/err.txt");
  for (const char* f : {"data.vcf.gz", "mate.vcf.gz"}) {
    const std::string p = dir + "/" + f;
    EXPECT_EQ(testutil::run("bgzip -t '" + p + "'"), 0) << f << " is not BGZF";
    EXPECT_TRUE(testutil::file_exists(p + ".tbi")) << f;
    const std::string header = sh("bcftools view -h '" + p + "'");
    EXPECT_NE(header.find("##contig=<ID=chrA,length=400000>"), std::string::npos) << header;
    EXPECT_NE(header.find("##contig=<ID=chrB,length=200000>"), std::string::npos) << header;
    // position order, contigs in header order
    std::istringstream is(body(p));
    // A contig enters the set when the walk leaves it, so a later return to it is caught: for
    // chrA, chrB, chrA the third line finds chrA already in the set. The empty start value makes
    // the first record count as a change of contig.
    std::string prevContig;
    long prev = 0;
    int lines = 0;
    std::set<std::string> done;
    for (std::string line; std::getline(is, line); ++lines) {
      std::istringstream ls(line);
      std::string c;
      long pos;
      ls >> c >> pos;
      if (c != prevContig) {
        EXPECT_EQ(done.count(c), 0u) << f << ": contig " << c << " twice";
        done.insert(prevContig);
        prevContig = c;
        prev = 0;
      }
      // Equal neighbours pass, as several records may share a position.
      EXPECT_LE(prev, pos) << f << " unsorted at " << line.substr(0, 60);
      prev = pos;
    }
    // Without a lower bound an empty file would pass the order checks above.
    EXPECT_GT(lines, 10) << f;
    // tabix reads a region
    int st = 0;
    // A region query needs the .tbi file, so this shows that the index fits the data and does not
    // merely exist.
    const std::string region = sh("tabix '" + p + "' chrA:1-200000", &st);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(region.empty()) << f;
  }
}

TEST(TNsvDriver, MateLinesAndDepthEqualSamtools) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done"));
  const std::string mates = sh("python3 '" + kJudge + "' mates '" + kSet + "' '" + dir + "/mate.vcf.gz'");
  // The judge answers with "ok " in front when all agrees; rfind with start 0 is a prefix test.
  // For the mates a count follows, read from the fourth character on.
  EXPECT_EQ(mates.rfind("ok ", 0), 0u) << mates;
  EXPECT_GT(std::stoi(mates.substr(3)), 100) << mates;
  const std::string depth = sh("python3 '" + kJudge + "' depth '" + kSet + "' '" + dir + "/data.vcf.gz'");
  EXPECT_EQ(depth.rfind("ok ", 0), 0u) << depth;
}

TEST(TNsvDriver, BreakpointsAgainstPlantedJunctions) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done"));
  const std::string out = sh("python3 '" + kJudge + "' junctions '" + kSet + "' '" + dir + "/data.vcf.gz'");
  // The judge prints two triples of origin, found and total, somatic first. If one is absent,
  // origin does not get the expected name and the assertion after the read stops the test before
  // the counts are used.
  std::istringstream is(out);
  std::string origin;
  int found = 0, total = 0;
  is >> origin >> found >> total;
  ASSERT_EQ(origin, "somatic") << out;
  ASSERT_GT(total, 50);
  // Whole-number form of at least 95%: with 60 planted junctions, 57 must be found (5700 >= 5700).
  EXPECT_GE(found * 100, total * 95) << out;
  is >> origin >> found >> total;
  ASSERT_EQ(origin, "germline") << out;
  ASSERT_GT(total, 10);
  // The reverse bound for germline junctions, which the tumor shares with the normal: of 20 at
  // most one may be reported.
  EXPECT_LE(found * 100, total * 5) << out;
}

TEST(TNsvDriver, TumorWithoutSomaticEventsGivesNoDataLine) {
  needSet();
  testutil::TempDir t;
  auto o = runDriver(t.path(), inputs("null_tumor.bam") + " -t 4 " + kAlgo +
                                   " --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz out");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(body(t.file("d.vcf.gz")), "");
  // The mate file must still have lines, which shows that the empty data file does not come from a
  // run that read nothing.
  EXPECT_NE(body(t.file("m.vcf.gz")), "");
}

TEST(TNsvDriver, ThreadCountsAndShardsAgree) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done"));
  testutil::TempDir t;
  auto one = runDriver(t.path(), inputs() + " -t 1 " + kAlgo + " --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz out");
  ASSERT_EQ(one.status, 0) << one.err;
  // The compressed bytes are compared, so header and block layout count too: nothing in either
  // file may depend on the thread count or on the output names, which differ from the main run's.
  EXPECT_EQ(testutil::read_file(t.file("d.vcf.gz")), testutil::read_file(dir + "/data.vcf.gz"));
  EXPECT_EQ(testutil::read_file(t.file("m.vcf.gz")), testutil::read_file(dir + "/mate.vcf.gz"));
  // Sharded runs write their own evidence; their data lines together are
  // the whole run's.
  std::multiset<std::string> shardLines, mainLines;
  // The three ranges cover both contigs of the set with no gap or overlap; a change of contig
  // lengths in the simulator must be followed here.
  const char* shards[] = {"chrA:1-200000", "chrA:200001-400000", "chrB:1-200000"};
  for (int k = 0; k < 3; ++k) {
    // Each shard gets its own directory because the output names are the same in all three runs.
    const std::string d = t.file("s" + std::to_string(k));
    testutil::run("mkdir -p '" + d + "'");
    auto s = runDriver(d, inputs() + " -t 2 --shard " + shards[k] + " " + kAlgo +
                              " --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz out");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(testutil::file_exists(d + "/m.vcf.gz.tbi"));
    std::istringstream is(body(d + "/d.vcf.gz"));
    // A multiset keeps repeated lines, so a breakpoint written by two shards makes the comparison
    // fail, while the order in which the shards are read does not matter.
    for (std::string line; std::getline(is, line);) shardLines.insert(line);
  }
  std::istringstream is(body(dir + "/data.vcf.gz"));
  for (std::string line; std::getline(is, line);) mainLines.insert(line);
  EXPECT_EQ(shardLines, mainLines);
}

TEST(TNsvDriver, RunVariants) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done"));
  testutil::TempDir t;
  // bam_tmp_output changes nothing; an option given twice keeps the last.
  auto o = runDriver(t.path(), inputs() + " -t 3 " + kAlgo +
                                   " --bam_tmp_output x.bam --min_mut_len 30 --min_mut_len 10 --tumor_sample NONE"
                                   " --tumor_sample TUMOR --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz out");
  ASSERT_EQ(o.status, 0) << o.err;
  // The main run leaves min_mut_len unset, so this equality also needs the last value given, 10,
  // to act like the default on this set.
  EXPECT_EQ(body(t.file("d.vcf.gz")), body(dir + "/data.vcf.gz"));
  EXPECT_EQ(body(t.file("m.vcf.gz")), body(dir + "/mate.vcf.gz"));
  EXPECT_FALSE(testutil::file_exists(t.file("x.bam")));
  // A larger init_min_read_support keeps fewer breakpoints.
  auto big = runDriver(t.path(), inputs() + " -t 3 " + kAlgo +
                                     " --init_min_read_support 8 --data_tmp_output d40.vcf.gz --mate_tmp_output m40.vcf.gz out");
  ASSERT_EQ(big.status, 0) << big.err;
  // b40 is the run with the option at 8, b10 the main run with its default.
  const std::string b40 = body(t.file("d40.vcf.gz")), b10 = body(dir + "/data.vcf.gz");
  const auto n40 = std::count(b40.begin(), b40.end(), '\n');
  // Some breakpoints must survive, or a run that wrote none would pass the next check.
  EXPECT_GT(n40, 0);
  EXPECT_LT(n40, std::count(b10.begin(), b10.end(), '\n'));
  // Without the two paths the evidence lives in the run's temporary
  // directory and nothing is left after the run.
  testutil::TempDir plain, tmp;
  auto p = runDriver(plain.path(), inputs() + " -t 2 " + kAlgo + " out", "PELMORIX_TMPDIR='" + tmp.path() + "'");
  ASSERT_EQ(p.status, 0) << p.err;
  // The output operand is required, yet no file of that name appears.
  EXPECT_EQ(testutil::list_dir(plain.path()), std::vector<std::string>{"stderr.txt"});
  EXPECT_EQ(testutil::list_dir(tmp.path()), std::vector<std::string>{});
}

// Help mode prints the usage and the options, with or without other
// arguments, and writes nothing.
TEST(TNsvDriver, HelpPrintsTheUsage) {
  // No simulated set is needed, since help is asked for without any input.
  testutil::TempDir t;
  for (const char* args : {"-h --algo TNsv", "-h --algo TNsv --tumor_sample T"}) {
    auto o = runDriver(t.path(), args);
    EXPECT_EQ(o.status, 0) << args << "\n" << o.err;
    EXPECT_NE(o.err.find("Usage for TNsv:\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--algo TNsv --tumor_sample TUMOR --normal_sample NORMAL [algo_options] output.vcf[.gz]\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("Options for TNsv:\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("tumor_sample"), std::string::npos) << o.err;
    // Neither command names an output, so help has to be handled before the check for a missing
    // one.
    EXPECT_EQ(o.err.find("missing output file"), std::string::npos) << o.err;
  }
}

TEST(TNsvDriver, ErrorsLeaveNoEvidence) {
  needSet();
  testutil::TempDir t;
  // A third sample: the normal input renamed.
  ASSERT_EQ(testutil::run("cd '" + t.path() + "' && samtools view -H '" + kSet +
                          "/normal.bam' | sed 's/SM:NORMAL/SM:OTHER/' > h.sam && samtools reheader h.sam '" + kSet +
                          "/normal.bam' > other.bam && samtools index other.bam"),
            0);
  const std::string ref = "-r " + kSet + "/ref.fa", tumor = " -i " + kSet + "/tumor.bam",
                    normal = " -i " + kSet + "/normal.bam";
  const std::string out = " --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz";
  // One failing command line and the text its stderr must contain.
  struct Row {
    std::string args, message;
  };
  // Three rows break the argument list, three leave out inputs, three give samples that do not
  // fit. The row with only the tumor BAM lacks the normal too, so it also fixes that the absent
  // reference is what gets reported.
  const std::vector<Row> rows = {
      {ref + tumor + normal + " " + kAlgo + " --bogus 1" + out + " out", "TNsv: unknown option "},
      {ref + tumor + normal + " " + kAlgo + out, "TNsv: missing output file"},
      {ref + tumor + normal + " " + kAlgo + out + " out extra", "TNsv: extra argument after output"},
      {kAlgo + out + " out", "TNsv: Missing reference and bam input"},
      {tumor.substr(1) + " " + kAlgo + out + " out", "TNsv: Missing reference"},
      {ref + " " + kAlgo + out + " out", "TNsv: Missing bam input"},
      {ref + tumor + " -i other.bam " + kAlgo + out + " out", "TNsv: unmatched sample name"},
      {ref + normal + " " + kAlgo + out + " out", "TNsv: tumor sample id not initialized"},
      {ref + tumor + " " + kAlgo + out + " out", "TNsv: normal sample id not initialized"},
  };
  for (const Row& r : rows) {
    // All rows share one directory, so evidence left by one row would fail the rows after it as
    // well.
    auto o = runDriver(t.path(), r.args);
    EXPECT_EQ(o.status, 1) << r.args << "\n" << o.err;
    EXPECT_NE(o.err.find(r.message), std::string::npos) << r.args << "\n" << o.err;
    if (r.message == "TNsv: unknown option ") { EXPECT_NE(o.err.find("option "), o.err.find(r.message)) << o.err; }
    EXPECT_FALSE(testutil::file_exists(t.file("d.vcf.gz"))) << r.args;
    EXPECT_FALSE(testutil::file_exists(t.file("m.vcf.gz"))) << r.args;
  }
}

TEST(TNsvDriver, FullDiskEndsTheRun) {
  needSet();
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir t;
  const std::string fs = t.file("fs");
  testutil::run("mkdir -p '" + fs + "'");
  // A private mount namespace: the small tmpfs is gone with the command.
  const std::string cmd = "cd '" + t.path() + "' && unshare -m --propagation private sh -c \"mount -t tmpfs -o size=64k none '" +
                          fs + "' && PELMORIX_TMPDIR='" + fs + "' '" + drivertest::kDriver + "' " + inputs() +
                          " -t 2 " + kAlgo + " --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz out\" 2>err.txt";
  int st = 0;
  sh(cmd, &st);
  const std::string err = testutil::read_file(t.file("err.txt"));
  // Messages from mount or unshare mean that the environment refused the setup, which is a skip
  // and not a failure of the driver.
  if (err.find("mount:") != std::string::npos || err.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no private tmpfs here: " << err;
  // A failed write ends with 255, unlike the argument and input errors above, which end with 1.
  EXPECT_EQ(st, 255) << err;
  EXPECT_NE(err.find("TNsv: Failed to write to file " + fs + "/"), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_FALSE(testutil::file_exists(t.file("d.vcf.gz")));
  EXPECT_FALSE(testutil::file_exists(t.file("m.vcf.gz")));
}

}  // namespace
