// RNASplitReadsAtJunction end to end on reads simulated from transcripts
// made of exons of a seeded reference and mapped with minimap2 -ax splice
// (realign_data.py rna): the pieces are checked against the input CIGARs
// by realign_check.py, samtools judges the output, and the option errors
// leave no output behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "driver_test_util.h"
#include "realign_data.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;
using testutil::TempDir;

namespace {

using realigndata::kScripts;

// The shared set, made before the tests that read it (CTest fixtures,
// tests/test_sets.cmake).
TEST(TestSets, RnaSplitSet) { EXPECT_FALSE(realigndata::sharedData("rna --size 60000", "rnasplit_v1").empty()); }

class RnaSplitCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tmp = realigndata::linkedData({"samtools", "minimap2", "python3"}, "rna --size 60000", "rnasplit_v1"); }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override {
    if (!tmp) PELMORIX_TOOL_MISSING() << "samtools, minimap2 and python3 are needed";
  }
  static std::string sh(const std::string& cmd, int* status = nullptr) {
    return run_output("cd '" + tmp->path() + "' && " + cmd, status);
  }
  static drivertest::Outcome split(const std::string& global, const std::string& algo) {
    return drivertest::runDriver(tmp->path(),
                                 "-r ref.fa -i splice.bam " + global + " --algo RNASplitReadsAtJunction " + algo);
  }
  static TempDir* tmp;
};

TempDir* RnaSplitCli::tmp = nullptr;

TEST_F(RnaSplitCli, PiecesAtTheSegmentsMappingQualityAndHistograms) {
  auto o = split("-t 8", "--reassign_mapq 255:60 --reads_hist r.txt --splices_hist s.txt out8.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("max reads per step "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("max splices per step "), std::string::npos) << o.err;
  EXPECT_EQ(sh("samtools quickcheck out8.bam && samtools index out8.bam && echo ok"), "ok\n");
  EXPECT_EQ(sh("python3 '" + kScripts + "/realign_check.py' split splice.bam out8.bam").substr(0, 3), "ok ");
  EXPECT_GT(std::stoi(sh("samtools view -c splice.bam | tr -d '\\n'")), 500);
  EXPECT_EQ(sh("samtools view splice.bam | awk '$5==255' | wc -l | tr -d ' '") != "0\n", true);
  EXPECT_EQ(sh("samtools view out8.bam | awk '$5==255' | wc -l | tr -d ' '"), "0\n");
  EXPECT_EQ(sh("samtools view out8.bam | grep -c 'PG:Z'"), "0\n");
  // Histogram files: "<bin> <count>" lines.
  std::string r = testutil::read_file(tmp->file("r.txt"));
  std::string s = testutil::read_file(tmp->file("s.txt"));
  ASSERT_FALSE(r.empty());
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(r.compare(0, 2, "0 "), 0);

  auto one = split("-t 1", "--reassign_mapq 255:60 out1.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(sh("samtools view out1.bam | md5sum"), sh("samtools view out8.bam | md5sum"));
  // Small shards split the same way.
  auto small = split("-t 4 --traverse_param 5000/500", "--reassign_mapq 255:60 outs.bam");
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(sh("samtools view outs.bam | md5sum"), sh("samtools view out8.bam | md5sum"));

  // Without overhang fixing both maxima are 0 and every piece keeps its bases.
  auto no = split("-t 2", "--ignore_overhang outn.bam");
  ASSERT_EQ(no.status, 0) << no.err;
  EXPECT_NE(no.err.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << no.err;
  EXPECT_EQ(sh("python3 '" + kScripts + "/realign_check.py' split splice.bam outn.bam").substr(0, 3), "ok ");
}

// Reads whose N operations meet, or enclose only deletions: no record
// without an aligned base is written, each base of a read lands in exactly
// one piece, and Picard's ValidateSamFile finds nothing wrong.
TEST(RnaSplitPieces, EveryPieceHoldsBasesAndEveryBaseOnePiece) {
  TempDir dir;
  const char* cigars[] = {"20M10N1332N30M", "20M100N5D30M", "5S40M2D18M1342N30M3I5M", "20M100N2I30M",
                          "20M100N5D100N30M", "10M50N40N20M"};
  std::string ref;
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  testutil::write_file(dir.file("ref.fa"), ">c1\n" + ref + "\n");
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:4000\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
  int n = 0;
  for (const char* c : cigars) {
    // Bases from the reference where they align, 'T' where inserted or clipped.
    const int pos = 100 + 20 * n;
    std::string seq;
    int at = pos;
    const std::string cg = c;
    for (size_t i = 0; i < cg.size();) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(cg[j]))) ++j;
      const int len = std::stoi(cg.substr(i, j - i));
      const char op = cg[j];
      if (op == 'M') seq += ref.substr(at, len);
      if (op == 'I' || op == 'S') seq += std::string(len, 'T');
      if (op == 'M' || op == 'D' || op == 'N') at += len;
      i = j + 1;
    }
    sam += "r" + std::to_string(n) + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cg + "\t*\t0\t0\t" + seq + "\t" +
           std::string(seq.size(), 'I') + "\tRG:Z:g\n";
    ++n;
  }
  testutil::write_file(dir.file("in.sam"), sam);
  ASSERT_EQ(run("cd '" + dir.path() + "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam"),
            0);
  auto o = drivertest::runDriver(dir.path(), "-r ref.fa -i in.bam --algo RNASplitReadsAtJunction --ignore_overhang out.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(run("cd '" + dir.path() +
                "' && picard-tools ValidateSamFile I=out.bam O=val.txt MODE=VERBOSE IGNORE_WARNINGS=true >/dev/null 2>&1"),
            0)
      << testutil::read_file(dir.file("val.txt"));
  const std::string report = testutil::read_file(dir.file("val.txt"));
  EXPECT_NE(report.find("No errors found"), std::string::npos) << report;
  EXPECT_EQ(report.find("ERROR:"), std::string::npos) << report;
  // Per read: the pieces' bases, in piece order, are the read's bases.
  const std::string got =
      run_output("cd '" + dir.path() + "' && samtools view out.bam | sort -k1,1 -k4,4n -s | awk '"
                 "$6 !~ /[MIDN]/ {print \"no real operation: \" $0} "
                 "{s[$1] = s[$1] $10} END {for (k in s) print k, s[k]}' | sort");
  const std::string want = run_output("cd '" + dir.path() + "' && samtools view in.bam | awk '{print $1, $10}' | sort");
  EXPECT_EQ(got, want);
}

TEST_F(RnaSplitCli, OptionErrorsLeaveNoOutput) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--reassign_mapq 256:60 e.bam", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
      {"--reassign_mapq -1:60 e.bam", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
      {"--reassign_mapq 255 e.bam", "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
      {"--readahead -5 e.bam", "RNASplitReadsAtJunction: invalid readahead value"},
      {"--readbehind -1 e.bam", "RNASplitReadsAtJunction: invalid readbehind value"},
      {"", "RNASplitReadsAtJunction: missing output file"},
      {"e.bam f.bam", "RNASplitReadsAtJunction: extra argument after output"},
      {"--reads_hist nodir/r.txt e.bam", "RNASplitReadsAtJunction: cannot open file nodir/r.txt"},
  };
  for (const Case& c : cases) {
    auto o = split("", c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(tmp->file("e.bam"))) << c.args;
    EXPECT_FALSE(testutil::file_exists(tmp->file("e.bam.bai"))) << c.args;
  }
}

}  // namespace
