// Running driver from the tests: the built program through the shell, or
// driver_main in a forked child (for tests that register their own
// algorithms and filters).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "support/test_util.h"

namespace drivertest {

inline const std::string kDriver = PELMORIX_BINARY_DIR "/driver/driver";

// Shell filters that rewrite a VCF's text as other tools write it: REF and
// ALT bases in lower case (symbolic alleles keep their names); CR LF line
// ends; "<DEL>" and "<*>" added to every ALT list.
inline const std::string kLowercaseAlleles =
    "awk 'BEGIN{OFS=\"\\t\"} /^#/{print; next} {$4=tolower($4); n=split($5,a,\",\"); s=\"\"; "
    "for(i=1;i<=n;i++){if(substr(a[i],1,1)!=\"<\") a[i]=tolower(a[i]); s=s (i>1?\",\":\"\") a[i]} $5=s; print}'";
inline const std::string kCrlfLines = "sed 's/$/\\r/'";
inline const std::string kSymbolicAlts = "awk 'BEGIN{OFS=\"\\t\"} /^#/{print; next} {$5=$5\",<DEL>,<*>\"; print}'";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The driver program with the given argument text, run in dir; env is put
// before the command ("NAME=value ...").
inline Outcome runDriver(const std::string& dir, const std::string& args, const std::string& env = "") {
  Outcome o;
  const std::string errFile = dir + "/stderr.txt";
  o.out = testutil::run_output("cd '" + dir + "' && " + env + " '" + kDriver + "' " + args + " 2>'" + errFile + "'",
                               &o.status);
  o.err = testutil::read_file(errFile);
  return o;
}

// driver_main(args) in a child process run in dir, its standard output and
// error in files there; prepare runs in the child first.
inline Outcome runMain(const std::string& dir, std::vector<std::string> args,
                       const std::function<void()>& prepare = {}) {
  const std::string outFile = dir + "/main_out.txt", errFile = dir + "/main_err.txt";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    // Plain descriptor redirection keeps standard error unbuffered, as the
    // quick exits of the driver expect.
    int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(121);
    if (prepare) prepare();
    args.insert(args.begin(), "driver");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = driver_main(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  Outcome o;
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = testutil::read_file(outFile);
  o.err = testutil::read_file(errFile);
  return o;
}

// A test set made once per build tree: in testdata/<name> under a lock, the
// shell script (of the tests' source folder, given that folder as its
// argument) runs when the set is missing or when one of the stamp files (of
// the same folder) changed since it was made. The folder, or "" after a
// test failure when the script failed.
inline std::string makeSetOnce(const std::string& name, const std::string& sourceDir,
                               const std::vector<std::string>& stampFiles, const std::string& script) {
  const std::string data = PELMORIX_BINARY_DIR "/testdata/" + name;
  std::string stamps;
  for (const std::string& f : stampFiles) stamps += " " + sourceDir + "/" + f;
  const std::string sh = "mkdir -p '" + data + "' && cd '" + data + "' && flock lock sh -c '"
                         "cat" + stamps + " > stamp.new; "
                         "test -f done && cmp -s stamp stamp.new && exit 0; rm -f done; "
                         "sh " + sourceDir + "/" + script + " " + sourceDir + " && mv stamp.new stamp && touch done'";
  if (testutil::run(sh) != 0) {
    ADD_FAILURE() << "the test set " << name << " could not be made in " << data;
    return "";
  }
  return data;
}

// The shell lines of the README block that follows the line
// "<!-- howto: NAME -->" (the fenced block after it), or "" when absent.
inline std::string readmeBlock(const std::string& name) {
  const std::string text = testutil::read_file(PELMORIX_SOURCE_DIR "/README.md");
  const size_t mark = text.find("<!-- howto: " + name + " -->\n");
  if (mark == std::string::npos) return "";
  const size_t open = text.find("```sh\n", mark);
  if (open == std::string::npos) return "";
  const size_t from = open + 6, close = text.find("\n```", from);
  return close == std::string::npos ? "" : text.substr(from, close - from + 1);
}

// Runs the README block NAME as written, in dir, with bash (stopping at the
// first failing command or pipe) and the built driver first on the PATH;
// env is put before it. Standard error is in dir/howto.err.
inline Outcome runReadmeBlock(const std::string& dir, const std::string& name, const std::string& env = "") {
  Outcome o;
  const std::string block = readmeBlock(name);
  if (block.empty()) {
    o.err = "no README block " + name;
    return o;
  }
  testutil::write_file(dir + "/howto.sh", "set -euo pipefail\n" + block);
  const std::string bin = kDriver.substr(0, kDriver.rfind('/'));
  o.out = testutil::run_output("cd '" + dir + "' && " + env + " PATH='" + bin + "':\"$PATH\" bash howto.sh 2>howto.err",
                               &o.status);
  o.err = testutil::read_file(dir + "/howto.err");
  return o;
}

// How a merge run treats the order of its parts.
enum class MergeKind {
  Sorted,      // parts that record their regions: joined in genome order, a copy overlaps and is refused
  Sums,        // sums: any order, a copy cannot be told from a part
  GivenOrder,  // joined as given: parts out of genome order (a copy too) are refused
};

// The merge table of an algorithm's --merge run ("--algo X [options]
// --merge", run through driver in dir): the parts (given in genome order) in
// order give the output whose body (read by body) is want, and so do the
// parts with the first two swapped and reversed, unless kind is GivenOrder,
// where those are refused with one line saying which part is out of order.
// A part given twice, a hard link to a part, each foreign file and, but for
// Sums, a copy of a part are refused (status not 0) with a message naming
// the file (one line, but for foreign files of merges of sums, whose readers
// may add a line of detail), and leave no output.
inline void expectMergeTable(const std::function<Outcome(const std::string&)>& driver, const std::string& dir,
                             const std::string& merge, const std::vector<std::string>& parts,
                             const std::vector<std::string>& foreign,
                             const std::function<std::string(const std::string&)>& body, const std::string& want,
                             MergeKind kind) {
  ASSERT_GE(parts.size(), 2u);
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& p : v) s += " " + p;
    return s;
  };
  const std::string ext = parts[1].substr(parts[1].find('.'));
  std::vector<std::string> swapped = parts, reversed(parts.rbegin(), parts.rend());
  std::swap(swapped[0], swapped[1]);
  struct Refused {
    std::vector<std::string> order;
    std::string named;
    bool oneLine;
  };
  std::vector<Refused> refused;
  {
    Outcome o = driver(merge + " mt0" + ext + list(parts));
    ASSERT_EQ(o.status, 0) << list(parts) << "\n" << o.err;
    EXPECT_EQ(body("mt0" + ext), want) << list(parts);
  }
  int k = 1;
  for (const auto& order : {swapped, reversed}) {
    if (kind == MergeKind::GivenOrder) {
      refused.push_back({order, "out of order", true});
      continue;
    }
    const std::string out = "mt" + std::to_string(k++) + ext;
    Outcome o = driver(merge + " " + out + list(order));
    ASSERT_EQ(o.status, 0) << list(order) << "\n" << o.err;
    EXPECT_EQ(body(out), want) << list(order);
  }
  const std::string link = "mt_link" + ext, copy = "mt_copy" + ext;
  ASSERT_EQ(testutil::run("cd '" + dir + "' && rm -f mt_link* mt_copy* && ln '" + parts[1] + "' " + link +
                          " && cp '" + parts[1] + "' " + copy +
                          " && for x in .tbi .stats; do test ! -f '" + parts[1] + "'$x || { cp '" + parts[1] +
                          "'$x " + copy + "$x; ln -f '" + parts[1] + "'$x " + link + "$x; }; done"),
            0);
  refused.push_back({{parts[0], parts[1], parts[0]}, parts[0], true});
  refused.push_back({{parts[0], parts[1], link}, link, true});
  if (kind != MergeKind::Sums) refused.push_back({{parts[0], parts[1], copy}, copy, true});
  for (const std::string& f : foreign) refused.push_back({{parts[0], f, parts[1]}, f, kind != MergeKind::Sums});
  for (const Refused& r : refused) {
    Outcome o = driver(merge + " mt_bad" + ext + list(r.order));
    EXPECT_NE(o.status, 0) << list(r.order) << "\n" << o.err;
    int lines = 0, naming = 0;
    for (size_t p = 0, q; (q = o.err.find('\n', p)) != std::string::npos; p = q + 1) {
      const std::string line = o.err.substr(p, q - p);
      if (line.empty() || line.rfind("progress", 0) == 0 || line.rfind("cmdline:", 0) == 0) continue;
      ++lines;
      if (line.find(r.named) != std::string::npos) ++naming;
    }
    EXPECT_GE(naming, 1) << list(r.order) << "\n" << o.err;
    if (r.oneLine) { EXPECT_EQ(lines, 1) << list(r.order) << "\n" << o.err; }
    EXPECT_FALSE(testutil::file_exists(dir + "/mt_bad" + ext)) << list(r.order);
  }
}

}  // namespace drivertest
