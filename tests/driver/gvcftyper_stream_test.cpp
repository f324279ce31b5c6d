// Streamed GVCFtyper (io_threads) end to end on simulated gVCFs: the same
// records as the sharded run for every emit mode, one and eight I/O threads,
// small windows (deletions across window ends), interval lists with gaps
// below and above io_minskip over two contigs, --shard regions and many
// short shards on twelve walkers, all within a bounded time; tabix region
// queries of the output against a full scan; a write error during the final
// drain fails the run with its message and leaves no output.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::Outcome;
using testutil::run;
using testutil::run_output;

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  std::string l;
  while (std::getline(is, l)) out.push_back(l);
  return out;
}

constexpr int kSamples = 6;

struct Data {
  testutil::TempDir dir;
  bool ok = false;
  std::string inputs;
  Data() {
    const std::string sim = PELMORIX_SOURCE_DIR "/tests/driver/gvcftyper_sim.py";
    if (run("/usr/bin/python3 " + quote(sim) + " " + quote(dir.path()) + " " + std::to_string(kSamples) +
            " 40000,12000 77") != 0)
      return;
    if (run("cd " + quote(dir.path()) + " && samtools faidx ref.fa") != 0) return;
    for (int i = 1; i <= kSamples; ++i) {
      const std::string f = "s" + std::to_string(i) + ".g.vcf";
      if (run("cd " + quote(dir.path()) + " && bgzip -f " + f + " && tabix -p vcf " + f + ".gz") != 0) return;
      inputs += " -v " + f + ".gz";
    }
    ok = true;
  }
};

class GVCFtyperStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data = new Data(); }
  static void TearDownTestSuite() {
    delete data;
    data = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(data->ok); }

  static std::string path(const std::string& name) { return data->dir.file(name); }
  // The data lines as written (bcftools must read the whole file).
  static std::string records(const std::string& file) {
    int st = 0;
    run_output("bcftools view -H " + quote(path(file)) + " > /dev/null", &st);
    EXPECT_EQ(st, 0) << file;
    return run_output("gzip -cdf " + quote(path(file)) + " | grep -v '^#'");
  }
  // A run bounded in time: a hang fails instead of blocking the suite.
  static Outcome joint(const std::string& out, const std::string& driverOpts, const std::string& algoOpts = "") {
    return drivertest::runDriver(data->dir.path(), "-r ref.fa " + driverOpts + " --algo GVCFtyper" + data->inputs +
                                                       " " + algoOpts + " " + out,
                                 "timeout 120");
  }
  static Data* data;
};
Data* GVCFtyperStream::data = nullptr;

TEST_F(GVCFtyperStream, SameRecordsAsSharded) {
  // Gaps of 400 (below io_minskip) and 9000 bases (above), two contigs.
  const std::string intervals = "--interval chr1:1-12000,chr1:12401-25000,chr1:34001-40000,chr2:200-15000";
  struct Case {
    std::string mode, driverOpts;
  };
  const Case cases[] = {
      {"variant", "-t 4"},
      {"variant", "-t 4 " + intervals},
      {"confident", "-t 3 --interval chr1:1-3000,chr1:3401-6000,chr1:15001-18000,chr2:200-3000"},
      {"all", "-t 2 --interval chr1:5001-7000,chr2:1-2000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.driverOpts);
    const std::string emit = "--emit_mode " + c.mode;
    const std::string base = "sh" + std::to_string(n) + ".vcf.gz";
    Outcome o = joint(base, c.driverOpts, emit);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string want = records(base);
    ASSERT_GT(want.size(), 500u);
    const std::string small = n % 2 ? "--io_threads 2 --io_winsize 700 --io_qdepth 2" : "--io_threads 8 --io_winsize 3000";
    for (const std::string& io : {std::string("--io_threads 1"), small}) {
      const std::string out = "st" + std::to_string(n) + ".vcf.gz";
      o = joint(out, c.driverOpts, emit + " " + io);
      ASSERT_EQ(o.status, 0) << io << "\n" << o.err;
      EXPECT_EQ(records(out), want) << io;
      EXPECT_TRUE(testutil::file_exists(path(out + ".tbi")));
    }
    ++n;
  }
}

TEST_F(GVCFtyperStream, EachSiteOnceAndRegionQueries) {
  Outcome o = joint("win.vcf.gz", "-t 4", "--io_threads 3 --io_winsize 500");
  ASSERT_EQ(o.status, 0) << o.err;
  std::set<std::string> seen;
  int deletions = 0;
  const std::vector<std::string> lines = splitLines(records("win.vcf.gz"));
  for (const std::string& l : lines) {
    std::istringstream f(l);
    std::string chrom, pos, id, ref, alt;
    f >> chrom >> pos >> id >> ref >> alt;
    EXPECT_TRUE(seen.insert(chrom + ":" + pos).second) << "written twice: " << chrom << ":" << pos;
    deletions += ref.size() > 1;
  }
  EXPECT_GT(deletions, 5);
  for (const char* region : {"chr1:1-700", "chr1:2950-8100", "chr1:39000-40000", "chr2:499-1501"}) {
    const std::string r = region;
    const std::string contig = r.substr(0, r.find(':'));
    const long a = std::stol(r.substr(r.find(':') + 1)), b = std::stol(r.substr(r.find('-') + 1));
    std::string scan;
    for (const std::string& l : lines) {
      std::istringstream f(l);
      std::string chrom, pos, id, ref;
      f >> chrom >> pos >> id >> ref;
      const long p = std::stol(pos), e = p + static_cast<long>(ref.size()) - 1;
      if (chrom == contig && p <= b && e >= a) scan += l + "\n";
    }
    EXPECT_EQ(run_output("tabix " + quote(path("win.vcf.gz")) + " " + region), scan) << region;
  }
}

TEST_F(GVCFtyperStream, ManyWalkersShardsAndShardRegionsFinish) {
  Outcome o = joint("ref12.vcf.gz", "-t 4");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string want = records("ref12.vcf.gz");
  // Twelve walkers over short shards: results wait at the admission gate.
  o = joint("w12.vcf.gz", "-t 12 --traverse_param 1500/100", "--io_threads 2 --io_winsize 2000");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(records("w12.vcf.gz"), want);
  // --shard regions (a partial output: its data lines).
  auto dataLines = [](const std::string& f) { return run_output("gzip -cdf " + quote(path(f)) + " | grep -v '^#'"); };
  o = joint("shs.vcf.gz", "-t 3 --shard chr1:1-20000", "");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string part = dataLines("shs.vcf.gz");
  ASSERT_GT(part.size(), 500u);
  o = joint("shst.vcf.gz", "-t 3 --shard chr1:1-20000", "--io_threads 4");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(dataLines("shst.vcf.gz"), part);
}

TEST_F(GVCFtyperStream, WriteErrorInTheFinalDrain) {
  // Output beyond 12 KiB fails (EFBIG, the signal ignored); the header fits.
  const std::string cmd = "cd " + quote(data->dir.path()) +
                          " && (trap '' XFSZ; ulimit -f 12; timeout 120 " + quote(drivertest::kDriver) +
                          " -r ref.fa -t 2 --algo GVCFtyper" + data->inputs +
                          " --io_threads 2 full.vcf) > /dev/null 2> full.err";
  const int status = run(cmd);
  const std::string err = testutil::read_file(path("full.err"));
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("GVCFtyper: failed to write to output file full.vcf, "), std::string::npos) << err;
  EXPECT_EQ(err.find("Uncaught exception"), std::string::npos) << err;
  EXPECT_FALSE(testutil::file_exists(path("full.vcf")));
}

TEST_F(GVCFtyperStream, DamagedInputFailsTheRunWithItsMessage) {
  // The second half of one input's lines lies in a second BGZF member
  // whose deflate data is damaged after indexing: the header and the first
  // records read, and the I/O task that loads the later ones meets the
  // damage.
  const std::string d = quote(data->dir.path());
  ASSERT_EQ(run("cd " + d + " && zcat s3.g.vcf.gz > s3.txt && h=$(( $(wc -l < s3.txt) / 2 ))" +
                " && (head -n $h s3.txt | bgzip -c > cut.g.vcf.gz) && p=$(stat -c %s cut.g.vcf.gz)" +
                " && tail -n +$((h + 1)) s3.txt | bgzip -c >> cut.g.vcf.gz && tabix -f -p vcf cut.g.vcf.gz" +
                " && s=$(stat -c %s cut.g.vcf.gz)" +
                " && printf '\\000%.0s' $(seq 64) | dd of=cut.g.vcf.gz bs=1 seek=$(((p + s) / 2)) conv=notrunc 2>/dev/null"),
            0);
  std::string inputs = data->inputs;
  inputs.replace(inputs.find("s3.g.vcf.gz"), 11, "cut.g.vcf.gz");
  for (const char* io : {"1", "4"}) {
    SCOPED_TRACE(io);
    const Outcome o = drivertest::runDriver(
        data->dir.path(), "-r ref.fa -t 3 --algo GVCFtyper" + inputs + " --io_threads " + io + " damaged.vcf.gz",
        "timeout 120");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("Failed to read vcf file cut.g.vcf.gz"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Uncaught exception"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(path("damaged.vcf.gz")));
  }
}

}  // namespace
