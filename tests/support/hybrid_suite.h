// A test suite on the shared hybrid set (hybrid_sim.h): the set is made
// once, and the files a suite names are linked into one temporary folder
// that the suite's cases share. Suite is the deriving fixture (each suite
// keeps its own folder).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/hybrid_sim.h"
#include "support/test_util.h"

namespace hybridsim {

template <class Suite>
class LinkedSuite : public ::testing::Test {
 protected:
  // Makes the set (when the tools are there) and links files into the
  // suite's folder; false when something failed.
  static bool linkSet(std::initializer_list<const char*> files) {
    missing = missingTool();
    if (!missing.empty()) return false;
    const std::string data = PELMORIX_BINARY_DIR "/testdata/ferrovar_hybrid_1";
    ready = makeData(data);
    dir = new testutil::TempDir;
    for (const char* f : files)
      ready = ready && testutil::run("ln -s '" + data + "/" + f + "' '" + dir->file(f) + "'") == 0;
    return ready;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing << " is needed";
    ASSERT_TRUE(ready) << "the simulated set could not be made";
  }
  // Runs a shell command in the suite's folder.
  static std::string sh(const std::string& cmd, int* status = nullptr) {
    return testutil::run_output("cd '" + dir->path() + "' && " + cmd, status);
  }

  static inline testutil::TempDir* dir = nullptr;
  static inline bool ready = false;
  static inline std::string missing;
};

}  // namespace hybridsim
