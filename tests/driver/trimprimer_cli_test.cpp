// Primer trimming in driver runs over amplicon read pairs simulated with
// art_illumina -amp on 100 amplicons of a seeded reference and aligned with
// bwa mem: POS and CIGAR against samtools ampliconclip with the same
// primers, the amplicon tag, a coordinate-sorted output with every kept read
// once, the same output at one and eight threads, and the set-up faults.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "readdata/filter/amplicon_sim.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;
using testutil::TempDir;

namespace {

using Row = std::vector<std::string>;

std::map<std::string, Row> records(const std::string& text) {
  std::map<std::string, Row> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Row row;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) row.push_back(field);
    if (row.size() >= 11) m[row[0] + "/" + row[1]] = row;
  }
  return m;
}

using ampliconsim::Amp;

class TrimPrimerCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ampliconsim::haveTools()) return;
    tmp = new TempDir;
    if (!testutil::have_tool("dwgsim") || !ampliconsim::simulate(tmp->path(), 100, amps()) ||
        !ampliconsim::addBackground(tmp->path(), 2000)) {
      delete tmp;
      tmp = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override {
    if (!tmp) PELMORIX_TOOL_MISSING() << "samtools, bwa, art_illumina and dwgsim are needed";
  }
  static std::vector<Amp>& amps() {
    static std::vector<Amp> a;
    return a;
  }
  static std::string sh(const std::string& cmd, int* status = nullptr) {
    return run_output("cd '" + tmp->path() + "' && " + cmd, status);
  }
  static drivertest::Outcome trim(const std::string& options, const std::string& out, int threads = 4,
                                  const std::string& input = "in.bam") {
    return drivertest::runDriver(tmp->path(), "-r ref.fa -i " + input + " -t " + std::to_string(threads) +
                                                  " --read_filter TrimPrimerReadTransform,amplicon_table=amp.txt" +
                                                  options + " --algo ReadWriter " + out);
  }
  static TempDir* tmp;
};

TempDir* TrimPrimerCli::tmp = nullptr;

TEST_F(TrimPrimerCli, ClipsAsAmpliconclipDoes) {
  auto input = records(sh("samtools view in.bam"));
  int clipped = 0;
  for (const auto& [key, r] : input) clipped += r[5].find('S') != std::string::npos;
  EXPECT_GT(clipped, 20) << "bwa soft-clipped no primer";
  for (const char* mode : {"soft", "hard"}) {
    const std::string ours = std::string("ours_") + mode + ".bam", theirs = std::string("theirs_") + mode + ".bam";
    auto o = trim(std::string(",clip=") + mode, ours);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Amplicon stat:\ntotal_matched : "), std::string::npos) << o.err;
    int st = 0;
    sh(std::string("samtools ampliconclip -b primers.bed --") + mode + "-clip --both-ends -o " + theirs +
           " in.bam 2>/dev/null",
       &st);
    ASSERT_EQ(st, 0);
    auto a = records(sh("samtools view " + ours)), b = records(sh("samtools view " + theirs));
    EXPECT_GE(a.size(), input.size() * 95 / 100) << mode;
    int both = 0, same = 0;
    for (const auto& [key, r] : a) {
      const Row& in = input.at(key);
      auto it = b.find(key);
      if (it == b.end()) continue;
      const Row& t = it->second;
      bool weChanged = r[3] != in[3] || r[5] != in[5], theyChanged = t[3] != in[3] || t[5] != in[5];
      if (!weChanged || !theyChanged) continue;
      ++both;
      same += r[3] == t[3] && r[5] == t[5];
      // ZA holds the serial of the amplicon the read lies in.
      std::string za;
      for (size_t i = 11; i < r.size(); ++i)
        if (r[i].compare(0, 5, "ZA:Z:") == 0) za = r[i].substr(5);
      ASSERT_FALSE(za.empty()) << key;
      const Amp& amp = amps().at(std::stoul(za));
      long pos = std::stol(r[3]) - 1;
      EXPECT_TRUE(pos >= amp.pcrStart && pos < amp.pcrEnd) << key << " ZA " << za;
    }
    EXPECT_GT(both, static_cast<int>(input.size()) * 9 / 10) << mode;
    EXPECT_GE(same, both * 99 / 100) << mode;
  }
}

// The amplicon pairs mixed with reads from anywhere, kept when unmatched:
// some of those start inside a primer, behind reads that trimming moves past
// them.
TEST_F(TrimPrimerCli, OutputIsSortedAndTheSameAtAnyThreadCount) {
  const std::string keep = ",clip=soft,discard_unmatched=0";
  auto one = trim(keep, "one.bam", 1, "mixed.bam");
  auto eight = trim(keep, "eight.bam", 8, "mixed.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(eight.status, 0) << eight.err;
  EXPECT_EQ(sh("samtools view one.bam"), sh("samtools view eight.bam"));
  // Shards of 250 bases: the reads of about one amplicon in ten move across a
  // shard boundary, and each
  // is written once, by the shard of its new start.
  auto small = trim(",clip=hard,discard_unmatched=0 --traverse_param 250/50", "small.bam", 8, "mixed.bam");
  auto whole = trim(",clip=hard,discard_unmatched=0", "whole.bam", 1, "mixed.bam");
  ASSERT_EQ(small.status, 0) << small.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(sh("samtools view small.bam"), sh("samtools view whole.bam"));
  // Our index and samtools' agree on every region, and so do the counts of
  // the same output after samtools sort: nothing out of order, nothing twice.
  int st = 0;
  sh("samtools sort -o sorted.bam eight.bam 2>/dev/null && samtools index sorted.bam && "
     "cp eight.bam check.bam && samtools index check.bam",
     &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(sh("samtools view eight.bam | cut -f1,2 | sort | uniq -d"), "");
  for (const Amp& a : amps()) {
    std::string region = "chr1:" + std::to_string(a.pcrStart + 1) + "-" + std::to_string(a.insertStart + 40);
    EXPECT_EQ(sh("samtools view -c eight.bam " + region), sh("samtools view -c sorted.bam " + region)) << region;
    EXPECT_EQ(sh("samtools view -c check.bam " + region), sh("samtools view -c sorted.bam " + region)) << region;
  }
  EXPECT_EQ(sh("samtools view sorted.bam"), sh("samtools view eight.bam"));
  // Every record of the input is kept, once.
  EXPECT_EQ(sh("samtools view -c eight.bam"), sh("samtools view -c mixed.bam"));
}

TEST_F(TrimPrimerCli, SetupFaultsStopTheRun) {
  testutil::write_file(tmp->file("bad.txt"), "chr1 10 100 a b c 20 90\nchr7 10 100 a b c 20 90\n");
  auto missing = drivertest::runDriver(
      tmp->path(), "-r ref.fa -i in.bam --read_filter TrimPrimerReadTransform,amplicon_table=bad.txt --algo ReadWriter x.bam");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("TrimPrimerReadTransform: contig chr7 in the amplicon table don't match the reference"),
            std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("Failed to initialize some read filters\n"), std::string::npos) << missing.err;
  auto metrics = trim(",metrics=no-such-dir/m.txt", "y.bam");
  EXPECT_EQ(metrics.status, 1);
  EXPECT_NE(metrics.err.find("Failed to open file no-such-dir/m.txt: No such file or directory\n"), std::string::npos)
      << metrics.err;
  EXPECT_FALSE(testutil::file_exists(tmp->file("x.bam")));
  EXPECT_FALSE(testutil::file_exists(tmp->file("y.bam")));
}

}  // namespace
