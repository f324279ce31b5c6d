// Running the braxil program from a test: a scratch folder with the read set
// linked in, and a runner that keeps status, standard error and output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "driver/braxil/braxil_data.h"
#include "support/test_util.h"

namespace braxiltest {

// FASTQ text as a sorted list of whole records (four lines each).
inline std::vector<std::string> fastq_records(const std::string& text) {
  std::vector<std::string> recs;
  std::istringstream in(text);
  std::string l[4];
  while (std::getline(in, l[0]) && std::getline(in, l[1]) && std::getline(in, l[2]) && std::getline(in, l[3]))
    recs.push_back(l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n");
  std::sort(recs.begin(), recs.end());
  return recs;
}

struct Result {
  int status = -1;
  std::string err;
  std::string out;
};

class BraxilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!braxildata::missing_tool().empty()) {
      GTEST_FAIL() << "a test dependency is missing: " << braxildata::missing_tool()
                   << " (Debian packages dwgsim, bwa, samtools, tabix, gzip, util-linux)";
    }
  }
  // Links the named files of the read set into the test's folder.
  void link(const std::vector<std::string>& files) {
    ASSERT_TRUE(braxildata::link_read_set(dir.path(), files)) << "read set could not be made";
  }
  std::string f(const std::string& name) const { return dir.file(name); }
  // Runs braxil with args (shell words) inside the folder; "stdin" is a
  // shell redirection or pipe prefix.
  Result bx(const std::string& args, const std::string& prefix = "") {
    Result r;
    std::string cmd = "cd '" + dir.path() + "' && " + prefix + "'" + braxildata::braxil_program() + "' " + args +
                      " 2> '" + dir.path() + "/stderr.txt'";
    r.out = testutil::run_output(cmd, &r.status);
    r.err = testutil::read_file(dir.path() + "/stderr.txt");
    return r;
  }
  // Output of a shell command run in the folder.
  std::string sh(const std::string& cmd, int* status = nullptr) {
    return testutil::run_output("cd '" + dir.path() + "' && " + cmd, status);
  }

  testutil::TempDir dir;
};

}  // namespace braxiltest
