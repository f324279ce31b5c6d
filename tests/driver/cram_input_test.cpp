// CRAM inputs through the driver: ReadWriter on a CRAM gives the records of
// samtools view and of the same run on the BAM, at any thread count, shard
// size and interval, through either index form; the option, help and error
// texts of CRAM reading.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "readdata/cram/cram_index.h"
#include "support/cram_corpus.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

using drivertest::kDriver;

std::string q(const std::string& s) { return "'" + s + "'"; }
std::string set_dir() { return testutil::cram_corpus_dir() + "/regions"; }
std::string ref() { return set_dir() + "/ref.fa"; }
std::string bam() { return set_dir() + "/aln.bam"; }

const std::vector<testutil::CramCorpusFile>& corpus() {
  static const std::vector<testutil::CramCorpusFile> files = testutil::cram_corpus();
  return files;
}

std::string sam(const std::string& args, int* status = nullptr) {
  return testutil::run_output(testutil::cram_samtools_env() + "samtools view " + args + " 2>/dev/null", status);
}

struct DriverRun {
  int status;
  std::string err;
};

DriverRun driver(const TempDir& dir, const std::string& args, const std::string& env = "") {
  drivertest::Outcome o = drivertest::runDriver(dir.path(), args, env);
  return {o.status, o.err};
}

}  // namespace

// The whole CRAM rewritten to BAM equals samtools' view of it and the same
// run on the BAM; -t 1 and -t 8 write the same records; decode_md=0 keeps
// only stored tags, as samtools does.
TEST(CramInput, ReadWriterMatchesSamtoolsAndTheBam) {
  corpus();
  TempDir dir;
  const std::string fromBam = dir.file("bam.bam");
  DriverRun r = driver(dir, "-r " + q(ref()) + " -i " + q(bam()) + " --algo ReadWriter " + q(fromBam));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string name : {"v30", "v31"}) {
    SCOPED_TRACE(name);
    const std::string cram = set_dir() + "/" + name + ".cram";
    const std::string want = sam("-T " + q(ref()) + " " + q(cram));
    ASSERT_GT(want.size(), 100000u);
    std::string first;
    for (int t : {1, 8}) {
      const std::string out = dir.file(name + std::to_string(t) + ".bam");
      r = driver(dir, "-t " + std::to_string(t) + " -r " + q(ref()) + " -i " + q(cram) +
                          " --traverse_param 20000/100 --algo ReadWriter " + q(out),
                 "cram_dumpstat=1");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string got = sam(q(out));
      EXPECT_EQ(got, want);
      // Tags differ in order only: MD and NM come after the stored tags.
      EXPECT_EQ(sam(q(out) + " | cut -f 1-11"), sam(q(fromBam) + " | cut -f 1-11"));
      // One statistics line for the input, clones counted into it.
      size_t at = r.err.find("cram stat: total ");
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("cram stat: total ", at + 1), std::string::npos);
      EXPECT_NE(r.err.find("CramRef stat:"), std::string::npos);
      if (first.empty()) first = got;
      EXPECT_EQ(got, first);
    }
    const std::string raw = dir.file(name + "raw.bam");
    r = driver(dir, "-t 2 -r " + q(ref()) + " -i " + q(cram) + " --cram_read_options decode_md=0 --algo ReadWriter " +
                        q(raw));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sam(q(raw)), sam("--input-fmt-option decode_md=0 -T " + q(ref()) + " " + q(cram)));
  }
  // Files that carry their reference, or need none, read without -r.
  for (const std::string name : {"embed", "noref"}) {
    SCOPED_TRACE(name);
    const std::string cram = set_dir() + "/" + name + ".cram", out = dir.file(name + ".bam");
    r = driver(dir, "-t 3 -i " + q(cram) + " --algo ReadWriter " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sam(q(out)), sam("-T " + q(ref()) + " " + q(cram)));
  }
}

// Intervals and shard sizes that cut containers select the records the same
// run selects from the BAM, through the .crai, through a .bai made from it,
// and with cram_bai_query_merge.
TEST(CramInput, IntervalsAndShardsMatchTheBam) {
  corpus();
  TempDir dir;
  const std::string cram = set_dir() + "/v31.cram";
  const std::string baiOnly = dir.file("b.cram");
  ASSERT_EQ(testutil::run("cp " + q(cram) + " " + q(baiOnly)), 0);
  crai_to_bai((cram + ".crai").c_str(), (baiOnly + ".bai").c_str(), 5);
  struct Case {
    std::string options, env, input;
  };
  std::mt19937 rng(3);
  std::string intervals;
  const char* contigs[] = {"chrA", "chrB", "chrC", "tiny1", "tiny2"};
  const int lengths[] = {120000, 90000, 85000, 1500, 1900};
  for (int i = 0; i < 12; ++i) {
    int k = static_cast<int>(rng() % 5);
    int a = 1 + static_cast<int>(rng() % static_cast<unsigned>(lengths[k]));
    int b = std::min(lengths[k], a + static_cast<int>(rng() % 9000));
    intervals += std::string(i ? "," : "") + contigs[k] + ":" + std::to_string(a) + "-" + std::to_string(b);
  }
  // Short windows, several in each slice: the walkers take them by slice.
  std::string windows;
  for (int i = 0; i < 120; ++i) {
    int k = static_cast<int>(rng() % 3);
    int a = static_cast<int>(rng() % static_cast<unsigned>(lengths[k] - 300));
    windows += std::string(contigs[k]) + "\t" + std::to_string(a) + "\t" + std::to_string(a + 300) + "\n";
  }
  const std::string windowBed = dir.file("windows.bed");
  ASSERT_EQ(testutil::run("sort -k1,1 -k2,2n > " + q(windowBed) + " <<'EOF'\n" + windows + "EOF"), 0);
  const Case cases[] = {
      {"-t 3 --traverse_param 3000/200", "", cram},
      {"-t 8 --interval " + windowBed, "", cram},
      {"-t 2 --traverse_param 1700/50 --interval " + intervals, "", cram},
      {"-t 4 --traverse_param 5000/300 --interval chrB:20001-60000,tiny1", "", cram},
      {"-t 3 --traverse_param 2000/100 --interval " + intervals, "", baiOnly},
      {"-t 2 --traverse_param 4000/100", "cram_bai_query_merge=1", baiOnly},
      {"-t 2 --traverse_param 2500/100 --interval " + intervals, "cram_bai_query_merge=1", baiOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
    DriverRun r = driver(dir, "-r " + q(ref()) + " -i " + q(bam()) + " " + c.options + " --algo ReadWriter " + q(a));
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver(dir, "-r " + q(ref()) + " -i " + q(c.input) + " " + c.options + " --algo ReadWriter " + q(b), c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sam(q(b) + " | cut -f 1-11"), sam(q(a) + " | cut -f 1-11"));
  }
}

// An 8-thread run reads through clones that share the index: the .crai is
// a pipe that can be read once, so a second opening would hang the run.
TEST(CramInput, ClonesLoadTheIndexOnce) {
  corpus();
  TempDir dir;
  const std::string cram = dir.file("x.cram"), out = dir.file("o.bam");
  ASSERT_EQ(testutil::run("cp " + q(set_dir() + "/v30.cram") + " " + q(cram) + " && mkfifo " + q(cram + ".crai")), 0);
  const std::string feed = "(cat " + q(set_dir() + "/v30.cram.crai") + " > " + q(cram + ".crai") + " &) ; ";
  int status = testutil::run(feed + "timeout 120 " + kDriver + " -t 8 -r " + q(ref()) + " -i " + q(cram) +
                             " --traverse_param 10000/100 --algo ReadWriter " + q(out) + " 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sam(q(out)), sam("-T " + q(ref()) + " " + q(set_dir() + "/v30.cram")));
}

// Help topics, option errors, missing index or reference, and the run needs
// no network.
TEST(CramInput, HelpOptionsAndErrors) {
  corpus();
  TempDir dir;
  const std::string cram = set_dir() + "/v30.cram";
  drivertest::Outcome h = drivertest::runDriver(dir.path(), "--help cram_read_options");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out + h.err,
            "supported cram read options as key/value pairs, separated by \",\":\n"
            "  decode_md:   1/0 (default: 1)\n");
  h = drivertest::runDriver(dir.path(), "--help cram_write_options");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out + h.err,
            "supported cram write options as key/value pairs, separated by \",\":\n"
            "  version:              3.0, 3.1 (default: 3.0)\n"
            "  compressor:           gzip, bzip2, lzma, rans, tok, fqz, arith, sep by '+' (default: gzip+rans)\n"
            "  compression_level:    1-9 (default 5)\n"
            "  embed_ref:            0/1 (default 0)\n"
            "  no_ref:               0/1 (default 0)\n"
            "  store_nm:             0/1 (default 0)\n"
            "  store_md:             0/1 (default 0)\n"
            "  reads_per_slice:      INT (default 10000)\n"
            "  slices_per_container: INT (default 1)\n"
            "  multi_ref_per_slice:  0/1 (default 0)\n");

  const std::string out = dir.file("out.bam");
  DriverRun r = driver(dir, "-r " + q(ref()) + " -i " + q(cram) + " --cram_read_options reads_per_slice=1 --algo ReadWriter " +
                          q(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("supported cram read options as key/value pairs"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cram_read_options: Unknown option keys: reads_per_slice\n"), std::string::npos) << r.err;

  const std::string noidx = dir.file("noidx.cram");
  ASSERT_EQ(testutil::run("cp " + q(cram) + " " + q(noidx)), 0);
  r = driver(dir, "-r " + q(ref()) + " -i " + q(noidx) + " --algo ReadWriter " + q(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to find index file for " + noidx + ", either .crai or .bai"), std::string::npos)
      << r.err;

  r = driver(dir, "-i " + q(cram) + " --algo ReadWriter " + q(out));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cram needs reference"), std::string::npos) << r.err;

  // A data container cut in the middle, its index listing the containers
  // after it: refused when the index is loaded, status 1.
  std::string data = testutil::read_file(cram);
  const std::string cut = dir.file("cut.cram");
  testutil::write_file(cut, data.substr(0, data.size() * 2 / 3));
  ASSERT_EQ(testutil::run("cp " + q(cram + ".crai") + " " + q(cut + ".crai")), 0);
  r = driver(dir, "-r " + q(ref()) + " -i " + q(cut) + " --algo ReadWriter " + q(out));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Failed to read " + cut + ": corrupted or truncated"), std::string::npos) << r.err;
  EXPECT_NE(testutil::run("test -e " + q(out)), 0);

  // Without a network.
  if (testutil::run("unshare -n true 2>/dev/null") == 0) {
    r = driver(dir, "-r " + q(ref()) + " -i " + q(cram) + " --algo ReadWriter " + q(out), "unshare -n");
    EXPECT_EQ(r.status, 0) << r.err;
  } else {
    ADD_FAILURE() << "unshare -n is not permitted here (package util-linux, and a user namespace)";
  }
}
