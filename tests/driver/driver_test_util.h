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

#include "driver/driver.h"
#include "support/test_util.h"

namespace drivertest {

inline const std::string kDriver = PELMORIX_BINARY_DIR "/driver/driver";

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

}  // namespace drivertest
