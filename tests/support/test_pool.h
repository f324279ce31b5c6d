// A task pool with n workers for the duration of a test.
#pragma once

#include "base/coop.h"

namespace testutil {

struct Pool {
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) pool.start([] {});
  }
  ~Pool() { pool.join(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  thread_coop pool;
};

}  // namespace testutil
