// A test fixture that runs each test inside a fresh scratch directory (for
// code that writes files into the working directory) and returns to the
// previous working directory afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_util.h"

namespace testutil {

class InTempWorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old), 0); }

  TempDir dir;
  char old[4096];
};

}  // namespace testutil
