// Pieces of the training-table stage of LongReadSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/sv/LongReadSv/SvCandidate.h"

struct LabeledCandidate {
  SVCandidate candidate;
  int32_t label_bits = 0;
};

// The sequence of glibc's rand() without srand (seed 1), private to its
// owner so that no other caller of rand() moves it.
class GlibcRand {
 public:
  GlibcRand();
  int next();

 private:
  uint32_t step();
  uint32_t state[34];
  uint64_t k;
};

// The indices of the unfiltered candidates a window [b, e) reaches, from a
// start hint; returns the new hint.
size_t fetchCandidates(const std::vector<LabeledCandidate>& v, size_t hint, uint32_t b, uint32_t e,
                       std::vector<size_t>& out);
// The percentile line of a sorted list on standard error.
void printPercentiles(const std::vector<int32_t>& sorted);
