// CRAM outputs through the driver: ReadWriter writes files samtools reads
// as its own files of the same BAM, with indexes equal to samtools' index
// of them, identical at any thread count; the write options and the error
// cases of CRAM writing.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/cram_corpus.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }
std::string set_dir() {
  static const bool built = !testutil::cram_corpus().empty();
  (void)built;
  return testutil::cram_corpus_dir() + "/regions";
}
std::string ref() { return set_dir() + "/ref.fa"; }
std::string bam() { return set_dir() + "/aln.bam"; }

std::string sh(const std::string& cmd, int* status = nullptr) {
  int st = 0;
  std::string out = testutil::run_output(testutil::cram_samtools_env() + cmd + " 2>/dev/null", &st);
  if (status) *status = st;
  else EXPECT_EQ(st, 0) << cmd;
  return out;
}

struct DriverRun {
  int status;
  std::string err;
};

DriverRun driver(const std::string& cwd, const std::string& args, const std::string& env = "") {
  drivertest::Outcome o = drivertest::runDriver(cwd, args, env);
  return {o.status, o.err};
}

// samtools' own CRAM of the BAM with the given write options.
std::string theirs(const TempDir& dir, const std::string& name, const std::vector<std::string>& opts) {
  std::string fmt;
  for (const std::string& o : opts) fmt += " --output-fmt-option " + o;
  const std::string out = dir.file(name + "_theirs.cram");
  sh("samtools view --no-PG -C -T " + q(ref()) + fmt + " -o " + q(out) + " " + q(bam()));
  return out;
}

std::string view(const std::string& file, const std::string& env = "", bool with_ref = true) {
  return sh(env + "samtools view " + (with_ref ? "-T " + q(ref()) + " " : std::string()) + q(file));
}

std::string samtools_crai(const std::string& file) {
  const std::string copy = file + ".copy.cram";
  sh("cp " + q(file) + " " + q(copy) + " && samtools index " + q(copy));
  std::string crai = sh("zcat " + q(copy + ".crai"));
  sh("rm -f " + q(copy) + " " + q(copy + ".crai"));
  return crai;
}

std::set<std::string> files_in(const std::string& d) {
  std::set<std::string> out;
  if (DIR* dp = opendir(d.c_str())) {
    while (dirent* e = readdir(dp))
      if (e->d_name[0] != '.' && std::string(e->d_name) != "stderr.txt") out.insert(e->d_name);
    closedir(dp);
  }
  return out;
}

}  // namespace

// Default output at -t 1 and -t 8 with small shards: the same bytes (CRAM,
// .crai, .bai), samtools' records of its own CRAM of the BAM, its index of
// our file equal to ours, our reader giving the same records back, and
// nothing else left in the folder.
TEST(CramOutput, DefaultMatchesSamtoolsAtAnyThreadCount) {
  TempDir dir;
  const std::string want = view(theirs(dir, "default", {}));
  ASSERT_GT(want.size(), 100000u);
  std::string bytes[3];
  for (int k = 0; k < 2; ++k) {
    const std::string sub = dir.file(k ? "t8" : "t1");
    mkdir(sub.c_str(), 0755);
    DriverRun r = driver(sub, std::string(k ? "-t 8" : "-t 1") + " -r " + q(ref()) + " -i " + q(bam()) +
                                  " --traverse_param 20000/100 --algo ReadWriter out.cram");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(sub), (std::set<std::string>{"out.cram", "out.cram.bai", "out.cram.crai"}));
    const std::string out = sub + "/out.cram";
    sh("samtools quickcheck -v " + q(out));
    const std::string got = view(out);
    EXPECT_EQ(got, want);
    EXPECT_EQ(sh("zcat " + q(out + ".crai")), samtools_crai(out));
    std::string now[3] = {testutil::read_file(out), testutil::read_file(out + ".crai"),
                          testutil::read_file(out + ".bai")};
    if (k == 0) {
      for (int i = 0; i < 3; ++i) bytes[i] = now[i];
    } else {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(now[i] == bytes[i]) << i;
    }
  }
  // Our reader, through our .crai, gives the same records.
  const std::string back = dir.file("back.bam");
  DriverRun r = driver(dir.path(), "-t 4 -r " + q(ref()) + " -i " + q(dir.file("t8/out.cram")) +
                                       " --algo ReadWriter " + q(back));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(view(back), want);
}

// The write options: each file reads as samtools' own file written with
// the same options (embedded-reference files without any reference,
// reference-free files written without -r), and multi-reference slices
// index as samtools indexes them.
TEST(CramOutput, WriteOptions) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string args;  // driver arguments before --algo
    std::string options;
    std::vector<std::string> samtools;
    std::string out = "out.cram";
  };
  const std::vector<Case> cases = {
      {"v31", "-r " + q(ref()), "version=3.1", {"version=3.1"}},
      {"embed", "-r " + q(ref()), "embed_ref=1", {"embed_ref=1"}},
      {"noref", "", "no_ref=1", {"no_ref=1"}},
      {"store", "-r " + q(ref()), "store_md=1,store_nm=1", {"store_md=1", "store_nm=1"}},
      {"multi", "-r " + q(ref()), "multi_ref_per_slice=1,reads_per_slice=100", {"seqs_per_slice=100"}},
      {"slices", "-r " + q(ref()), "slices_per_container=4,reads_per_slice=200", {}},
      {"l1", "-r " + q(ref()), "compressor=gzip+rans+bzip2+tok+arith,compression_level=1,version=3.1",
       {"version=3.1", "level=1", "use_bzip2=1", "use_tok=1", "use_arith=1"}},
      {"named", "-r " + q(ref()), "", {}, "out.bam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir.file(c.name);
    mkdir(sub.c_str(), 0755);
    std::string algo = "--algo ReadWriter";
    if (!c.options.empty()) algo += " --cram_write_options " + c.options;
    if (c.out == "out.bam") algo += " --output_format cram";
    DriverRun r = driver(sub, "-t 3 " + c.args + " -i " + q(bam()) + " " + algo + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = sub + "/" + c.out;
    sh("samtools quickcheck -v " + q(out));
    const std::string t = theirs(dir, c.name, c.samtools);
    if (std::string(c.name) == "embed") {
      // No reference anywhere: the embedded bases serve.
      EXPECT_EQ(view(out, "REF_PATH=/nonexistent ", false), view(t));
    } else if (std::string(c.name) == "noref") {
      EXPECT_EQ(view(out, "REF_PATH=/nonexistent ", false), view(t, "REF_PATH=/nonexistent ", false));
    } else {
      EXPECT_EQ(view(out), view(t));
    }
    if (std::string(c.name) == "multi") {
      const std::string crai = sh("zcat " + q(out + ".crai"));
      EXPECT_EQ(crai, samtools_crai(out));
      EXPECT_NE(crai.find("\n2\t"), std::string::npos);
    }
  }
}

// Failures: the message, a non-zero status and nothing under the output's
// names.
TEST(CramOutput, ErrorsLeaveNoOutput) {
  TempDir dir;
  struct Case {
    std::string args, expect;
  };
  const std::string in = " -i " + q(bam()) + " --algo ReadWriter ";
  const std::string r = "-r " + q(ref());
  const std::vector<Case> cases = {
      {in + "out.cram", "cram needs reference"},
      {r + in + "--cram_write_options version=4.0 out.cram",
       "Output cram version 4.0 is not supported.\nError: cram_write_options: Invalid version value 4.0"},
      {r + in + "--cram_write_options version=2.1 out.cram", "too old"},
      {r + in + "--cram_write_options compressor=zstd out.cram", "cram_write_options: Invalid compressor value zstd"},
      {r + in + "--cram_write_options bogus=1 out.cram", "cram_write_options: Unknown option keys: bogus"},
      {r + in + "--cram_write_options embed_ref=1,multi_ref_per_slice=1 out.cram",
       "embed_ref and multi ref slice cannot coexist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    DriverRun run = driver(dir.path(), c.args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.expect), std::string::npos) << run.err;
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

namespace {

// Picard's summary of a file: its status and its histogram of error and
// warning types (or its no-error line).
std::string picard_summary(const std::string& dir, const std::string& file) {
  int st = 0;
  const std::string out = testutil::run_output("cd " + q(dir) + " && picard-tools ValidateSamFile R=ref.fa I=" +
                                                   q(file) + " MODE=SUMMARY 2>/dev/null",
                                               &st);
  size_t at = out.find("## HISTOGRAM");
  if (at == std::string::npos) at = out.find("No errors found");
  return std::to_string(st) + "\n" + (at == std::string::npos ? "(no summary)\n" + out : out.substr(at));
}

int64_t mtime_ns(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Picard, a second and independent reader, reports on our 3.0 file what it
// reports on samtools' file of the same BAM, and with stored MD and NM what
// it reports on the BAM itself (a CRAM reader without MD/NM regeneration
// misses the tags CRAM leaves out). Picard cannot count the mismatches of a
// read without bases, so the records here all have SEQ. The indexes are
// written after the file is complete: no reader finds them older.
TEST(CramOutput, PicardValidatesAsTheBam) {
  TempDir dir;
  const std::string d = dir.path();
  sh("cp " + q(ref()) + " " + q(ref() + ".fai") + " " + q(d) + " && cd " + q(d) +
     " && samtools dict ref.fa > ref.dict && samtools view -h " + q(bam()) +
     " | awk -F'\\t' '/^@/ || $10 != \"*\"' | samtools view -b -o seq.bam - && samtools index seq.bam");
  DriverRun r = driver(d, "-t 4 -r ref.fa -i seq.bam --algo ReadWriter out.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver(d, "-t 4 -r ref.fa -i seq.bam --algo ReadWriter --cram_write_options store_md=1,store_nm=1 st.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  sh("samtools view --no-PG -C -T " + q(d + "/ref.fa") + " -o " + q(d + "/theirs.cram") + " " + q(d + "/seq.bam") +
     " && samtools index " + q(d + "/theirs.cram"));
  const std::string bamReport = picard_summary(d, "seq.bam");
  ASSERT_NE(bamReport.find("Error Type"), std::string::npos) << bamReport;
  EXPECT_EQ(picard_summary(d, "out.cram"), picard_summary(d, "theirs.cram"));
  EXPECT_EQ(picard_summary(d, "st.cram"), bamReport);
  for (const char* f : {"out.cram", "st.cram"}) {
    SCOPED_TRACE(f);
    const std::string p = d + "/" + f;
    EXPECT_GE(mtime_ns(p + ".crai"), mtime_ns(p));
    EXPECT_GE(mtime_ns(p + ".bai"), mtime_ns(p));
  }
}

// Output on a file system that fills up (a 1 MiB tmpfs, most of it taken):
// the run fails and leaves nothing that looks like a complete output. The
// tmpfs is mounted in a private mount namespace, which needs root.
TEST(CramOutput, FullFileSystemLeavesNoOutput) {
  TempDir dir;
  const std::string mnt = dir.file("small");
  mkdir(mnt.c_str(), 0755);
  const std::string err = dir.file("err.txt"), listing = dir.file("ls.txt");
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs " + q(mnt) + " || exit 77; cd " + q(mnt) +
      " && head -c 917504 /dev/zero > filler && " + q(drivertest::kDriver) + " -t 4 -r " + q(ref()) + " -i " +
      q(bam()) + " --algo ReadWriter out.cram 2> " + q(err) + "; s=$?; ls -A > " + q(listing) + "; exit $s";
  if (testutil::run("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const int st = testutil::run("unshare -m --propagation private sh -c " + q(script) + " 2>/dev/null");
  if (st == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_NE(st, 0);
  EXPECT_EQ(testutil::read_file(listing), "filler\n");
  const std::string text = testutil::read_file(err);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
}
