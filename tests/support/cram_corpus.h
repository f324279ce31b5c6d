// The CRAM test corpus: built once per build tree by cram_corpus.py (under
// a lock, so parallel test processes share one copy), then listed.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace testutil {

struct CramCorpusFile {
  std::string name, path, kind;  // kind: ok, truncated, old
  long count = -1;               // records samtools reports
  std::string header_path, ref;
};

inline std::string cram_corpus_dir() { return std::string(PELMORIX_BINARY_DIR) + "/test-data/cram-corpus"; }

// Builds the corpus when missing; throws with the tool's message on failure.
inline std::vector<CramCorpusFile> cram_corpus() {
  std::string dir = cram_corpus_dir();
  std::string cmd = "mkdir -p " + dir + " && flock " + dir + ".lock /usr/bin/python3 " +
                    std::string(PELMORIX_SOURCE_DIR) + "/tests/support/cram_corpus.py " + dir + " 2>&1";
  int status = 0;
  std::string out = run_output(cmd, &status);
  if (status != 0) throw std::runtime_error("building the CRAM corpus failed: " + out);
  std::ifstream in(dir + "/corpus.tsv");
  std::vector<CramCorpusFile> files;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    CramCorpusFile f;
    std::string count;
    std::getline(s, f.name, '\t');
    std::getline(s, f.path, '\t');
    std::getline(s, f.kind, '\t');
    std::getline(s, count, '\t');
    std::getline(s, f.header_path, '\t');
    std::getline(s, f.ref, '\t');
    f.count = std::atol(count.c_str());
    files.push_back(f);
  }
  return files;
}

// The environment every samtools call of a CRAM test runs with.
inline std::string cram_samtools_env() {
  return "env -u REF_CACHE REF_PATH=" + cram_corpus_dir() + "/md5/%s ";
}

}  // namespace testutil
