// The simulated data sets of the realigner and RNA splitter tests, made by
// realign_data.py once per build tree (every test of a suite runs in its own
// process) under a temporary name and renamed into place.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "support/test_util.h"

namespace realigndata {

inline const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver";

// The data set's folder; "" when it cannot be made.
inline std::string sharedData(const std::string& args, const std::string& name) {
  const std::string dir = PELMORIX_BINARY_DIR "/testdata/" + name;
  if (testutil::file_exists(dir + "/done")) return dir;
  const std::string part = dir + ".part" + std::to_string(getpid());
  if (testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/testdata' && python3 '" + kScripts + "/realign_data.py' '" +
                    part + "' " + args + " && touch '" + part + "/done'") != 0) {
    testutil::run("rm -rf '" + part + "'");
    return "";
  }
  if (rename(part.c_str(), dir.c_str()) != 0) testutil::run("rm -rf '" + part + "'");
  return testutil::file_exists(dir + "/done") ? dir : "";
}

// A scratch folder with links to the data set's files; null when one of the
// tools is missing or the data cannot be made.
inline testutil::TempDir* linkedData(std::initializer_list<const char*> tools, const std::string& args,
                                     const std::string& name) {
  for (const char* tool : tools)
    if (!testutil::have_tool(tool)) return nullptr;
  const std::string data = sharedData(args, name);
  if (data.empty()) return nullptr;
  auto* tmp = new testutil::TempDir;
  if (testutil::run("ln -s '" + data + "'/* '" + tmp->path() + "/'") != 0) {
    delete tmp;
    return nullptr;
  }
  return tmp;
}

}  // namespace realigndata
