// The CRAM output test set (cram_output_set.py): built once per build tree
// beside the CRAM corpus, under the corpus' lock.
#pragma once

#include <stdexcept>
#include <string>

#include "support/cram_corpus.h"
#include "support/test_util.h"

namespace testutil {

// The set's directory (ref.fa, sim.bam, beyond.bam, beyond.txt, edits.tsv);
// throws with the builder's message on failure.
inline std::string cram_output_set_dir() {
  static const std::string dir = [] {
    cram_corpus();
    const std::string corpus = cram_corpus_dir();
    int st = 0;
    const std::string out = run_output("flock " + corpus + ".lock /usr/bin/python3 " +
                                           std::string(PELMORIX_SOURCE_DIR) + "/tests/support/cram_output_set.py " +
                                           corpus + " 2>&1",
                                       &st);
    if (st != 0) throw std::runtime_error("building the CRAM output set failed: " + out);
    return corpus + "/outset";
  }();
  return dir;
}

}  // namespace testutil
