// Shared pieces of the copy-number driver tests: the simulated set (made
// once per build tree), its inputs and small text helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace cnvtest {

using drivertest::runDriver;

inline const std::string kSet = PELMORIX_BINARY_DIR "/tests/cnv_set";
inline const std::string kTargetsPy = PELMORIX_SOURCE_DIR "/tests/driver/cnv_targets.py";
inline const char* const kTools[][2] = {
    {"dwgsim", "dwgsim"}, {"bwa", "bwa"}, {"samtools", "samtools"}, {"bedtools", "bedtools"}};

inline std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }
inline std::string py() { return testutil::test_python(); }

// The simulated set, made once per build tree (under a lock, so parallel
// test processes share it).
inline void needSet() {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' " + py() + " '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/support/cnv_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed (python3-pysam is needed)";
}

// The twelve normals, given in reverse so that header order is not byte order.
inline std::string normals() {
  std::string s;
  for (int k = 12; k >= 1; --k) {
    char b[16];
    snprintf(b, sizeof b, "N%02d", k);
    s += "-i " + kSet + "/" + b + ".bam ";
  }
  return s;
}
inline std::string ref() { return "-r " + kSet + "/ref.fa "; }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream is(text);
  std::string l;
  while (std::getline(is, l)) v.push_back(l);
  return v;
}
inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream is(line);
  std::string f;
  while (std::getline(is, f, '\t')) v.push_back(f);
  return v;
}

// The case's truth regions (truth.bed of the simulated set: 0-based, with
// "gain", "loss" or "loh").
struct TruthRegion {
  std::string contig;
  long start, end;
  std::string kind;
};
inline std::vector<TruthRegion> truthRegions() {
  std::vector<TruthRegion> out;
  for (const std::string& l : lines(testutil::read_file(kSet + "/truth.bed"))) {
    const auto f = fields(l);
    out.push_back({f[0], std::stol(f[1]), std::stol(f[2]), f[3]});
  }
  return out;
}

}  // namespace cnvtest
