// Helpers shared by the tests: scratch folders, files, and running the
// reference tools (samtools, bgzip, ...) that judge our output.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the build tree, removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
// Runs f in a forked child whose standard output goes to path, after the
// bytes of before (as in `(echo HEADER; prog -) > path`); the child's exit
// status: 0 when f returned normally, 3 when it threw.
int in_child_to(const std::string& path, const std::function<void()>& f, const std::string& before = "");
// The names in a directory, sorted, without "." and ".." (empty when it is
// missing).
std::vector<std::string> list_dir(const std::string& dir);

// Runs a shell command; returns its exit status (-1 if it could not run).
int run(const std::string& cmd);
// Runs a shell command and returns its standard output; status in *status.
std::string run_output(const std::string& cmd, int* status = nullptr);
// True when the program is on PATH.
bool have_tool(const std::string& name);

// The interpreter of the test tools' virtual environment (the PyPI test
// oracles of deps/pypi-test-packages.txt, with the Debian numpy, scipy and
// pysam), as CMake's PELMORIX_TEST_PYTHON names it.
const char* test_python();

// What a test prints when a tool of the dependency lists is missing: such a
// test fails (a skip would hide a machine that was not set up), and the
// message names the Debian package to install.
#define PELMORIX_TOOL_MISSING()                                                                    \
  GTEST_FAIL() << "a test dependency is missing; scripts/setup-deps installs the Debian packages " \
                  "of deps/debian-packages.txt (art_illumina: art-nextgen-simulation-tools; "      \
                  "dot, gc, acyclic: graphviz; bgzip, tabix: tabix; ar: binutils; javac: "         \
                  "default-jdk-headless; htsjdk: libhtsjdk-java; mdb_dump, mdb_stat: lmdb-utils; " \
                  "python modules scipy, lmdb, Levenshtein: python3-scipy, python3-lmdb, "         \
                  "python3-levenshtein; data: htslib-test, samtools-test; others by their own "    \
                  "name): "

// Directories of the Debian test data packages.
inline const char* htslib_test_dir() { return "/usr/share/htslib-test/test"; }
inline const char* samtools_test_dir() { return "/usr/share/samtools/test"; }

// Deterministic pseudo-random bytes / text for fixtures.
// The blank-separated words of text (runs of blanks give no empty word).
std::vector<std::string> split_blanks(const std::string& text);

std::string random_text(size_t n, unsigned seed);
std::string random_bytes(size_t n, unsigned seed);

}  // namespace testutil
