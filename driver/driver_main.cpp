#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "driver/driver.h"

namespace {

// Set in the environment of the run started below, and removed by it.
const char kRestarted[] = "PELMORIX_OMP_WAIT_POLICY_SET";

// LightGBM's OpenMP runtime reads its settings from the environment once,
// when it is loaded with the program. With its default wait policy the
// threads of a finished parallel region spin, which on a busy machine takes
// the CPU from the threads that work and slows training many times over
// (the results are the same either way). So when the environment names no
// policy, the program runs itself again with OMP_WAIT_POLICY=passive; that
// run takes both variables out of its environment at once, so that what it
// starts sees the caller's environment. A policy the user set is kept.
void chooseOpenMPWaitPolicy(char** argv) {
  if (const char* mark = getenv(kRestarted)) {
    if (strcmp(mark, "1") == 0) unsetenv("OMP_WAIT_POLICY");
    unsetenv(kRestarted);
    return;
  }
  if (getenv("OMP_WAIT_POLICY")) return;
  setenv("OMP_WAIT_POLICY", "passive", 1);
  setenv(kRestarted, "1", 1);
  execv("/proc/self/exe", argv);
  // Not restarted: run on with the runtime's default.
  unsetenv("OMP_WAIT_POLICY");
  unsetenv(kRestarted);
}

}  // namespace

int main(int argc, char** argv) {
  chooseOpenMPWaitPolicy(argv);
  return driver_main(argc, argv);
}
