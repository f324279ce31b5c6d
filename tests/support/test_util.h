// Helpers shared by the tests: scratch folders, files, and running the
// reference tools (samtools, bgzip, ...) that judge our output.
#pragma once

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
// The names in a directory, sorted, without "." and ".." (empty when it is
// missing).
std::vector<std::string> list_dir(const std::string& dir);

// Runs a shell command; returns its exit status (-1 if it could not run).
int run(const std::string& cmd);
// Runs a shell command and returns its standard output; status in *status.
std::string run_output(const std::string& cmd, int* status = nullptr);
// True when the program is on PATH.
bool have_tool(const std::string& name);

// Directories of the Debian test data packages.
inline const char* htslib_test_dir() { return "/usr/share/htslib-test/test"; }
inline const char* samtools_test_dir() { return "/usr/share/samtools/test"; }

// Deterministic pseudo-random bytes / text for fixtures.
std::string random_text(size_t n, unsigned seed);
std::string random_bytes(size_t n, unsigned seed);

}  // namespace testutil
