// Runs as pipeline managers start them: under a scheduler's limits
// (address space, file size, stack, processes, descriptors) and beside
// other runs sharing one temporary folder, some with the same process id
// (PID namespaces, as containers have).
//
// The limit table runs the programs of the build tree being tested. In the
// sanitizer tree an address-space cap cannot be used: AddressSanitizer
// reserves terabytes of shadow address space before main and would stop
// at once, saying nothing about our code. There the address-space rows cap
// single allocations instead (allocator_may_return_null with
// max_allocation_size_mb), which takes the same road, a failed allocation
// raising std::bad_alloc or a null from malloc, through the same code; in
// the optimised tree they are real prlimit --as caps, which also make
// thread stacks and allocator arenas fail. The descriptor limit that makes
// the runs fail is left to the optimised tree too (see limits()).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/braxil/braxil_data.h"
#include "driver/driver_test_util.h"
#include "support/germline_set.h"
#include "support/sanitizer.h"
#include "support/test_util.h"

namespace {

using drivertest::kDriver;

constexpr bool kAsan = PELMORIX_TEST_ASAN;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every name under dir, folders with a trailing "/", sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::istringstream in(testutil::run_output("cd '" + dir + "' && find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o -printf '%P\\n' | sort"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

class RunLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!germlineset::missing_tool().empty()) return;
    dir = new testutil::TempDir;
    if (!germlineset::link_short_read_set(dir->path(), {"ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai"})) return;
    // A small stretch keeps the table cheap, in the sanitizer tree too.
    const std::string make =
        "cd '" + dir->path() + "' && samtools view -b -o small.bam sim.bam chr1:1-12000 && samtools index small.bam && "
        "samtools collate -u -o byname.bam small.bam tmpcollate && '" + kDriver +
        "' -r ref.fa -i small.bam -t 2 --algo LocusCollector score.gz 2>/dev/null";
    // The processes row runs the programs as nobody.
    ready = testutil::run(make) == 0 && chmod(dir->path().c_str(), 0755) == 0;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!germlineset::missing_tool().empty())
      PELMORIX_TOOL_MISSING() << germlineset::missing_tool() << " (dwgsim, bwa, bcftools, samtools, tabix, util-linux)";
    ASSERT_TRUE(ready) << "the test set could not be made";
  }
  static testutil::TempDir* dir;
  static bool ready;
};
testutil::TempDir* RunLimits::dir = nullptr;
bool RunLimits::ready = false;

struct Program {
  const char* name;
  std::string args;                  // run in the run's folder; data one level up
  std::vector<std::string> outputs;  // what a run that succeeded leaves
};

const std::vector<Program>& programs() {
  static const std::vector<Program> list = {
      {"Videdirozu", "'" + kDriver + "' -r ../ref.fa -i ../small.bam -t 4 --temp_dir tmp --algo Videdirozu out.vcf.gz",
       {"out.vcf.gz", "out.vcf.gz.tbi", "tmp/"}},
      {"Dedup",
       "'" + kDriver + "' -r ../ref.fa -i ../small.bam -t 4 --temp_dir tmp --algo Dedup --score_info ../score.gz out.bam",
       {"out.bam", "out.bam.bai", "tmp/"}},
      {"braxil sort", "'" + braxildata::braxil_program() + "' sort -i ../byname.bam -o out.bam -t 4",
       {"out.bam", "out.bam.bai", "tmp/"}},
  };
  return list;
}

// One limit: a shell prefix (run before exec of the program) and, for the
// sanitizer tree, what the child's ASAN_OPTIONS become.
struct Limit {
  std::string name;
  std::string shell;  // commands before the program, in one bash
  std::string asan;   // appended to ASAN_OPTIONS
  std::string wrap;   // put before the program (prlimit, setpriv)
};

std::vector<Limit> limits() {
  std::vector<Limit> rows;
  for (int mb : {100, 200, 400}) {
    if (kAsan)
      rows.push_back({"allocations over " + std::to_string(mb / 4) + " MB", "", "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(mb / 4), ""});
    else
      rows.push_back({"address space " + std::to_string(mb) + " MB", "", "", "prlimit --as=" + std::to_string(mb << 20) + " "});
  }
  rows.push_back({"ulimit -f 16", "ulimit -f 16", "", ""});
  rows.push_back({"ulimit -s 64", "ulimit -s 64", "", ""});
  // In the sanitizer tree descriptors are not run out: its vptr check opens
  // a pipe to test each object's memory and reports every object as invalid
  // once it cannot (its suppression file needs a descriptor too).
  if (!kAsan) rows.push_back({"ulimit -n 8", "ulimit -n 8", "", ""});
  rows.push_back({"ulimit -n 20", "ulimit -n 20", "", ""});
  // Root is not held to a process limit: the processes row runs as nobody
  // when the test runs as root. (The sanitizer's leak check needs a thread
  // of its own at exit, so it is off there.)
  if (geteuid() != 0)
    rows.push_back({"ulimit -u 4", "ulimit -u 4", "detect_leaks=0", ""});
  else if (testutil::have_tool("setpriv"))
    rows.push_back({"ulimit -u 4 as nobody", "ulimit -u 4", "detect_leaks=0", "setpriv --reuid=65534 --regid=65534 --clear-groups "});
  return rows;
}

// Whatever the limit, a run either succeeds (its outputs complete, its
// temporary folder empty) or ends with one "Error:" line and status 255,
// leaving nothing: never an abort (134), a crash (139), a silent kill by
// SIGXFSZ (153), an uncaught exception or a core.
TEST_F(RunLimits, EveryRunEndsCleanlyUnderEveryLimit) {
  int failures = 0, fileSizeFailures = 0, resourceLines = 0;
  for (const Limit& lim : limits()) {
    for (const Program& p : programs()) {
      SCOPED_TRACE(lim.name + " x " + p.name);
      const std::string run = dir->file("run");
      ASSERT_EQ(testutil::run("rm -rf '" + run + "' && mkdir -p '" + run + "/tmp' && chmod -R 0777 '" + run + "'"), 0);
      std::string script = "ulimit -c 0\n";
      if (kAsan) {
        const char* base = getenv("ASAN_OPTIONS");
        std::string opts = base ? base : "";
        if (!lim.asan.empty()) opts += (opts.empty() ? "" : ":") + lim.asan;
        script += "export ASAN_OPTIONS='" + opts + "'\n";
      }
      if (!lim.shell.empty()) script += lim.shell + "\n";
      script += "exec " + lim.wrap + p.args + " 2>err.txt\n";
      testutil::write_file(dir->file("limit.sh"), script);
      const int status = testutil::run("cd '" + run + "' && bash ../limit.sh </dev/null >/dev/null 2>&1");
      const std::string err = testutil::read_file(run + "/err.txt");
      std::vector<std::string> left = tree(run);
      left.erase(std::remove(left.begin(), left.end(), "err.txt"), left.end());
      {
        // The table, for whoever reads the log.
        std::string last = err.substr(0, err.find_last_not_of('\n') + 1);
        last = last.substr(last.rfind('\n') + 1);
        printf("%-26s %-12s %3d  %s\n", lim.name.c_str(), p.name, status, status == 0 ? "" : last.c_str());
      }
      EXPECT_TRUE(status == 0 || status == 255) << "status " << status << "\n" << err;
      EXPECT_FALSE(has(err, "Uncaught exception")) << err;
      EXPECT_FALSE(has(err, "Signal ")) << err;
      EXPECT_FALSE(has(err, "ERROR: AddressSanitizer")) << err;
      EXPECT_FALSE(has(err, "runtime error:")) << err;
      if (status == 0) {
        EXPECT_EQ(left, p.outputs) << err;
        continue;
      }
      ++failures;
      // One line says why; nothing is left, the emptied temporary folder of
      // the run (made by the test) aside.
      size_t lines = 0;
      for (size_t at = err.find("Error"); at != std::string::npos; at = err.find("Error", at + 1))
        if (at == 0 || err[at - 1] == '\n') ++lines;
      EXPECT_EQ(lines, 1u) << err;
      EXPECT_EQ(left, std::vector<std::string>{"tmp/"}) << err;
      if (has(err, "Error: out of memory") || has(err, "Error: cannot create thread: ")) ++resourceLines;
      if (lim.shell == "ulimit -f 16") {
        EXPECT_TRUE(has(err, "File too large (the file-size limit, ulimit -f, is 16384 bytes)")) << err;
        ++fileSizeFailures;
      }
    }
  }
  // The table does reach the limits: the BAM outputs outgrow 16 KB, and
  // memory or threads run out in some rows.
  EXPECT_GE(fileSizeFailures, 2);
  EXPECT_GE(resourceLines, 1);
  EXPECT_GE(failures, 4);
}

// Four runs at once in PID namespaces of their own (each is process 1
// there) share one --temp_dir, which also holds a folder "job1" of another
// run: every run gets a folder of its own, all four succeed with the same
// calls, and the other run's folder is left as it was. Without PID
// namespaces, the other run's folder takes the process id the run will have.
TEST_F(RunLimits, RunsWithEqualProcessIdsShareATempFolder) {
  const std::string shared = dir->file("shared");
  ASSERT_EQ(testutil::run("rm -rf '" + shared + "' && mkdir -p '" + shared + "/job1' && echo other > '" + shared +
                          "/job1/part.vcf.gz'"),
            0);
  std::string ns;
  if (testutil::run("unshare --pid --fork true 2>/dev/null") == 0)
    ns = "unshare --pid --fork ";
  else if (testutil::run("unshare --user --map-root-user --pid --fork true 2>/dev/null") == 0)
    ns = "unshare --user --map-root-user --pid --fork ";
  const std::string args = "-r ref.fa -i small.bam -t 2 --temp_dir '" + shared + "' --algo Videdirozu out$i.vcf";
  std::string script = "for i in 1 2 3 4; do\n";
  if (!ns.empty()) {
    script += "  " + ns + "'" + kDriver + "' " + args + " 2>err$i.txt &\n";
  } else {
    // The same name as another run's folder: the process id that this
    // shell keeps when it execs the program.
    script += "  (mkdir -p '" + shared + "/job'$BASHPID && echo other > '" + shared + "/job'$BASHPID/part.vcf.gz && exec '" +
              kDriver + "' " + args + " 2>err$i.txt) &\n";
  }
  script += "done\ns=0\nfor j in 1 2 3 4; do wait -n || s=1; done\nexit $s\n";
  testutil::write_file(dir->file("shared.sh"), script);
  const int status = testutil::run("cd '" + dir->path() + "' && bash shared.sh");
  std::string errs;
  for (int i = 1; i <= 4; ++i) errs += testutil::read_file(dir->file("err" + std::to_string(i) + ".txt"));
  EXPECT_EQ(status, 0) << errs;
  const std::string first = testutil::run_output("cd '" + dir->path() + "' && grep -v '^##' out1.vcf");
  EXPECT_FALSE(first.empty());
  for (int i = 2; i <= 4; ++i)
    EXPECT_EQ(testutil::run_output("cd '" + dir->path() + "' && grep -v '^##' out" + std::to_string(i) + ".vcf"), first);
  // Only the other runs' folders are left, as they were.
  std::vector<std::string> left = tree(shared);
  for (const std::string& name : left) {
    EXPECT_TRUE(name.rfind("job", 0) == 0 && name.find('_') == std::string::npos) << name;
    if (name.size() > 1 && name.back() != '/') {
      EXPECT_EQ(testutil::read_file(shared + "/" + name), "other\n") << name;
    }
  }
  EXPECT_FALSE(left.empty());
}

}  // namespace
