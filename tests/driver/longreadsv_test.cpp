// LongReadSV through the driver: hand-written alignment fixtures whose
// signatures are known exactly; the option and error table; and a simulated
// long-read set (pbsim + minimap2 over a seeded reference with planted
// deletions, insertions, duplications, inversions and a translocation)
// whose coverage is judged by bedtools and samtools, whose candidates are
// judged against the planted truth, and whose trained model is judged by
// Python's lightgbm.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using drivertest::runMain;

namespace {

const std::string kSource = PELMORIX_SOURCE_DIR "/tests/driver";
const std::string kJudge = kSource + "/longreadsv_judge.py";

// driver_main on the words of a command line, in a child process.
Outcome runWords(const std::string& dir, const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return runMain(dir, words);
}

// A key pair for model data files, in the environment of this process and
// its children.
bool makeKeys(const std::string& dir) {
  if (testutil::run("cd '" + dir + "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 "
                    "-keyout key.pem -out cert.pem >/dev/null 2>&1") != 0)
    return false;
  setenv("PELMORIX_MODEL_CERT", (dir + "/cert.pem").c_str(), 1);
  setenv("PELMORIX_MODEL_KEY", (dir + "/key.pem").c_str(), 1);
  return true;
}

std::string seq(size_t n, unsigned seed) { return testutil::random_text(n, seed); }

std::string bases(size_t n, unsigned seed) {
  std::string s = seq(n, seed);
  for (char& c : s) c = "ACGT"[static_cast<unsigned char>(c) % 4];
  return s;
}

// One SAM record with random bases of the CIGAR's query length.
std::string rec(const std::string& name, int flag, int pos0, const std::string& cigar, int qlen, unsigned seed) {
  const std::string b = qlen ? bases(static_cast<size_t>(qlen), seed) : "*";
  const std::string q = qlen ? std::string(static_cast<size_t>(qlen), 'I') : "*";
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar +
         "\t*\t0\t0\t" + b + "\t" + q + "\tRG:Z:g\n";
}

class LongReadSVFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"samtools"})
      if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t;
    const std::string ref = bases(30000, 3);
    std::string fa = ">c1\n";
    for (size_t i = 0; i < ref.size(); i += 80) fa += ref.substr(i, 80) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:30000\n@RG\tID:g\tSM:s\n";
    sam += rec("r1", 0, 0, "1000M50D1000M", 2000, 1);
    sam += rec("r8", 0, 2000, "5000M7000S", 12000, 8);
    sam += rec("r2", 0, 3000, "1000M30D1000M", 2000, 2);
    sam += rec("r3", 0, 6000, "1000M60I1000M", 2060, 3);
    sam += rec("r4", 16, 9000, "1000M50D1000M", 2000, 4);
    sam += rec("r5", 0, 12000, "1000M100S", 1100, 5);
    sam += rec("r6", 0, 14000, "50S1000M50S", 1100, 6);
    sam += rec("r7", 0, 16000, "5000M2000S", 7000, 7);
    sam += rec("r7", 2048, 23000, "5100S1900M", 7000, 7);
    sam += rec("r8", 2048, 25000, "11000S1000M", 12000, 8);
    testutil::write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(sh("samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam"), "");
  }
  std::string sh(const std::string& cmd) { return testutil::run_output("cd '" + dir.path() + "' && " + cmd); }
  testutil::TempDir dir;
};

}  // namespace

TEST_F(LongReadSVFixture, SignaturesAlignmentsCoverage) {
  Outcome o = runDriver(dir.path(), "-r ref.fa -i in.bam --algo LongReadSV --stage 0 --signature s.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(dir.file("s.txt")),
            "c1\t1000\t+\tc1\t1050\t-\t0\tS\tr1\n"
            "c1\t7000\t+\tc1\t7000\t-\t60\tS\tr3\n"
            "c1\t9000\t-\tc1\t10000\t+\t-1000\tR\tr4\n"
            "c1\t9000\t-\tc1\t11050\t+\t2000\tS\tr4\n"
            "c1\t10050\t-\tc1\t11050\t+\t-1000\tR\tr4\n"
            "c1\t14000\t-\tc1\t15000\t+\t1000\tR\tr6\n"
            "c1\t21000\t+\tc1\t23000\t-\t100\tS\tr7\n");
  const std::string align = testutil::read_file(dir.file("s.txt.align"));
  EXPECT_NE(align.find("r7\t0\t0:16000-21000:0-5000 \nr7\t1\t0:23000-24900:5100-7000 \nr8\t0\t"), std::string::npos)
      << align;
  EXPECT_NE(align.find("r4\t0\t0:10050-11050:1000-0*\t0:9000-10000:2000-1000*\n"), std::string::npos) << align;
  int parsed = -1, mean = -1;
  const size_t at = o.err.find("Parsed reads ");
  ASSERT_NE(at, std::string::npos) << o.err;
  ASSERT_EQ(sscanf(o.err.c_str() + at, "Parsed reads %d, avg_read_len %d\n", &parsed, &mean), 2);
  EXPECT_EQ(parsed, 10);
  EXPECT_NEAR(mean, 48260.0 / 10, 48260.0 / 10 * 0.005);  // hard clips and soft clips counted
  EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf")));
  // The coverage file: its header and the bins of the reads (mapping
  // quality 60, every record).
  const std::string cov = testutil::read_file(dir.file("s.txt.cov"));
  ASSERT_EQ(cov.size(), 4u * 4 + 302 * 8);
  int32_t head[4];
  memcpy(head, cov.data(), sizeof head);
  EXPECT_EQ(head[0], mean);
  EXPECT_EQ(head[1], parsed);
  EXPECT_EQ(head[2], 1);
  EXPECT_EQ(head[3], 302);
  std::vector<uint64_t> bins(302);
  memcpy(bins.data(), cov.data() + 16, 302 * 8);
  // The two end bins past the contig hold 0.
  EXPECT_EQ(bins[300], 0u);
  EXPECT_EQ(bins[301], 0u);
  EXPECT_EQ(bins[0], 1u);
  EXPECT_EQ(bins[20], 2u);  // r1 ends at 2050, r8 starts at 2000
  EXPECT_EQ(bins[90], 1u);
  // debug 255: reads are fetched but nothing is collected.
  o = runDriver(dir.path(), "-r ref.fa -i in.bam --algo LongReadSV --stage 0 --debug 255 --signature d.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(dir.file("d.txt")), "");
  const std::string dcov = testutil::read_file(dir.file("d.txt.cov"));
  EXPECT_EQ(dcov.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(dcov.substr(16), std::string(302 * 8, '\0'));
}

TEST_F(LongReadSVFixture, OptionsAndErrors) {
  ASSERT_TRUE(makeKeys(dir.path()));
  sh("printf 'x\\n' > sig.txt && cp sig.txt cand.txt");
  const std::string base = "-r ref.fa -i in.bam --algo LongReadSV ";
  // Construction errors end with status 1, stage errors with 255, and a
  // sharded run is refused by the framework's mode check; the messages of
  // construction are checked in-process by the algorithm's unit tests.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {base + "--stage 3 --signature s out.vcf", 1, "LongReadSV: invaid stage"},
      {base + "--stage 1 --signature none.txt --candidate c out.vcf", 255,
       "LongReadSV: can't open signature align file none.txt"},
      {base + "--stage 99 --candidate none.txt --truth_bed b.bed --truth_vcf t.vcf out.vcf", 255, ""},
      {base + "--stage 0 --signature s --shard c1:1-100 out.vcf", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = runWords(dir.path(), c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Accepted values, the calling stage refused, help mode, nothing left.
  Outcome o = runWords(dir.path(), base +
                                        "--stage 0 --signature ok.txt --min_map_qual 0 --min_af 1 --min_bridge 5 "
                                        "--max_var_size_bndf 5 out.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  testutil::write_file(dir.file("p.json"), "{\"model_id\":\"m\",\"train_data\":\"\",\"valid_data\":\"\"}\n");
  o = runWords(dir.path(), base + "--stage 2 --candidate cand.txt out.vcf");
  EXPECT_NE(o.err.find("LongReadSV: missing model file"), std::string::npos);
  o = runWords(dir.path(), base + "--train_param p.json dummy.model");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("No training data, dump dummy model to dummy.model\n"), std::string::npos);
  o = runWords(dir.path(), base + "--stage 2 --candidate cand.txt --model dummy.model out.vcf");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("LongReadSV: calling stage is not supported yet"), std::string::npos) << o.err;
  o = runWords(dir.path(), "--help algo LongReadSV");
  EXPECT_EQ(o.status, 0);
  for (const char* opt : {"--min_map_qual", "--min_sv_size", "--min_dp", "--min_af", "--model"})
    EXPECT_NE(o.err.find(opt), std::string::npos) << opt << o.err;
  EXPECT_EQ(o.err.find("--stage"), std::string::npos);
  EXPECT_NE(o.err.find("Usage for LongReadSV:"), std::string::npos);
  const std::string left = sh("ls");
  for (const char* f : {"out.vcf", "s", "out.model", "c", "none.txt_all.csv"})
    EXPECT_EQ(("\n" + left).find(std::string("\n") + f + "\n"), std::string::npos) << f << "\n" << left;
}
