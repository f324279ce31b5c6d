// LightGBM loaded by load_lightgbm(): its OpenMP runtime reads the wait
// policy "passive" when the environment names none and keeps a policy the
// environment names; either way the environment is left as it was and the
// library answers calls.
#include "algo/vmodel/lightgbm_api.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_util.h"

namespace {

struct Loaded {
  int status = -1;
  std::string settings;  // what the OpenMP runtime printed when it started
};

// load_lightgbm() in a child process whose OMP_WAIT_POLICY is unset (null)
// or policy; the runtime prints its settings to the child's standard error
// (OMP_DISPLAY_ENV). Exit status 0: the environment is as before and a
// dataset can be made and freed; 2: the environment changed; 3: a call
// failed.
Loaded loadInChild(const char* policy) {
  testutil::TempDir dir;
  const std::string err = dir.path() + "/stderr.txt";
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(120);
    if (policy)
      setenv("OMP_WAIT_POLICY", policy, 1);
    else
      unsetenv("OMP_WAIT_POLICY");
    setenv("OMP_DISPLAY_ENV", "verbose", 1);
    load_lightgbm();
    const char* now = getenv("OMP_WAIT_POLICY");
    if (policy ? !now || strcmp(now, policy) != 0 : now != nullptr) _exit(2);
    const double values[4] = {1, 2, 3, 4};
    DatasetHandle data = nullptr;
    if (LGBM_DatasetCreateFromMat(values, C_API_DTYPE_FLOAT64, 4, 1, 1, "verbosity=-1 min_data_in_bin=1", nullptr,
                                  &data) != 0 ||
        LGBM_DatasetFree(data) != 0)
      _exit(3);
    _exit(0);
  }
  Loaded l;
  int st = 0;
  waitpid(pid, &st, 0);
  l.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  l.settings = testutil::read_file(err);
  return l;
}

TEST(LightGBMLoad, PassiveWaitingUnlessTheEnvironmentChoosesAPolicy) {
  // A process that has the runtime already keeps the settings it started
  // with, and its children inherit them.
  if (dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD)) GTEST_SKIP() << "the OpenMP runtime is loaded already";
  struct Case {
    const char* policy;  // null: unset
    const char* shown;   // the policy the runtime reports
    const char* spin;    // and its spin count before a thread sleeps
  } cases[] = {
      {nullptr, "OMP_WAIT_POLICY = 'PASSIVE'", "GOMP_SPINCOUNT = '0'"},
      {"active", "OMP_WAIT_POLICY = 'ACTIVE'", "GOMP_SPINCOUNT = '30000000000'"},
      {"passive", "OMP_WAIT_POLICY = 'PASSIVE'", "GOMP_SPINCOUNT = '0'"},
      // A value the runtime does not know is still the user's: the runtime
      // warns and keeps its own default (a short spin).
      {"sometimes", "OMP_WAIT_POLICY = 'PASSIVE'", "GOMP_SPINCOUNT = '300000'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy ? c.policy : "unset");
    const Loaded l = loadInChild(c.policy);
    EXPECT_EQ(l.status, 0) << l.settings;
    EXPECT_NE(l.settings.find(c.shown), std::string::npos) << l.settings;
    EXPECT_NE(l.settings.find(c.spin), std::string::npos) << l.settings;
  }
}

}  // namespace
