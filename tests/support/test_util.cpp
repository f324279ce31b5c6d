#include "support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {

// The tests judge outputs with many short Picard runs (Debian's
// PicardCommandLine and picard-tools wrappers pass JAVA_OPTIONS to java).
// Without these options half the CPU time of such a run goes to the
// optimising JIT compiler's and the parallel collector's threads; the
// results do not depend on either. A setting of the caller's own is kept.
[[maybe_unused]] const bool kJavaOptionsSet = [] {
  setenv("JAVA_OPTIONS", "-XX:+UseSerialGC -XX:TieredStopAtLevel=1", 0);
  return true;
}();

// LightGBM (in the driver and in the Python oracles) and scikit-learn run
// OpenMP teams whose idle threads spin between parallel regions by default.
// With two tests on two cores the spinning takes the CPU the other test
// needs: a small training measured 4 to 20 times its CPU time. Waiting
// threads sleep instead; no result depends on it. A setting of the caller's
// own is kept.
[[maybe_unused]] const bool kOmpWaitSet = [] {
  setenv("OMP_WAIT_POLICY", "passive", 0);
  return true;
}();

#ifndef PELMORIX_TEST_TOOLS_DIR
// Programs outside the test tree that share these helpers (bench tools)
// have no stand-in tools.
#define PELMORIX_TEST_TOOLS_DIR ""
#endif

// The test tools' folder (tests/CMakeLists.txt) first on the PATH: its
// dwgsim writes the same reads as the real one, with its gzip files at
// level 1 instead of zlib's default, which takes most of the simulator's CPU
// time. The folder holds only such stand-ins.
[[maybe_unused]] const bool kTestToolsOnPath = [] {
  const std::string dir = PELMORIX_TEST_TOOLS_DIR;
  struct stat st;
  if (dir.empty()) return false;
  if (::stat((dir + "/dwgsim").c_str(), &st) != 0) return false;
  const char* path = std::getenv("PATH");
  const std::string now = path ? path : "";
  if (now == dir || now.rfind(dir + ":", 0) == 0) return true;
  setenv("PATH", (dir + ":" + (now.empty() ? std::string("/usr/local/bin:/usr/bin:/bin") : now)).c_str(), 1);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string base = PELMORIX_BINARY_DIR "/test-tmp";
  ::mkdir(base.c_str(), 0755);
  std::string tmpl = base + "/t.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty() && !std::getenv("KEEP_TEST_TMP")) run("rm -rf '" + path_ + "'");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string run_output(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

bool have_tool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

const char* test_python() { return PELMORIX_TEST_PYTHON; }

std::string random_text(size_t n, unsigned seed) {
  static const char alphabet[] = "ACGTACGTACGTNacgt \t\n0123456789:;.,-_abcdefghijklmnopqrstuvwxyz";
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

int in_child_to(const std::string& path, const std::function<void()>& f, const std::string& before) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, before.data(), before.size()) != static_cast<ssize_t>(before.size())) _exit(4);
    dup2(fd, 1);
    ::close(fd);
    int rc = 0;
    try {
      f();
    } catch (...) {
      rc = 3;
    }
    fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  for (size_t p = 0; p < text.size();) {
    size_t q = text.find(' ', p);
    if (q == std::string::npos) q = text.size();
    if (q > p) words.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  return words;
}

}  // namespace testutil
