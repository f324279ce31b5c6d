// The randomness of the copy-ratio segmentation: the MT19937 generator with
// its own seeding (a 69069 congruential sequence), the permutation of a
// segment's values, and the sequential stopping boundaries of the
// permutation tests, one table per (nperm, alpha, eta).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cnv {

class MTRandom {
 public:
  explicit MTRandom(uint32_t s);
  virtual ~MTRandom() = default;
  // -1 reseeds with the stored seed; the state is refilled and the next draw
  // regenerates it.
  void seed(int32_t s);
  // A double in (0, 1): the tempered word times 2^-32, clamped away from 0
  // and 1.
  double unif();
  // The next tempered word.
  uint32_t next();

 private:
  uint32_t mag01[2] = {0, 0x9908b0dfu};
  uint32_t mt[624];
  int32_t mti = 624;
  int32_t stored = 0;
};

// Copies src into out and permutes it: for i from n-1 down to 0,
// j = (int)((i + 1) * unif()) and entries i and j swap when j < i.
void shuffleInto(const double* src, size_t n, std::vector<double>& out, MTRandom& rng);

// The stopping-boundary table of (nperm, alpha, eta): floor(nperm * alpha) + 1
// rows, row r of r entries from index r(r-1)/2. Built on first use and kept
// for the process; each parameter set has its own. nperm >= 1, alpha >= 0.
const std::vector<int32_t>& stopBoundary(int32_t nperm, double alpha, double eta);

// One row of r entries for eta (the bisection per entry) and its P(row).
double etaBoundary(int32_t nperm, int32_t r, double eta, int32_t* row);
int32_t etaBoundarySearch(int32_t nperm, int32_t r, int32_t lo, int32_t hi, int32_t i, double eta);

}  // namespace cnv
