// The candidate scan of the singleton and directional rules over packed tags
// of one length (one 64-bit word a tag, two for tags of more than 32 bases).
// One version per instruction set (BarcodeMatchScan_<set>.cpp: the hardware
// bit count) and the scalar twin; every version gives the same distances,
// stops and results.
//
// A scan takes candidates c from top down to above u while more(c) holds,
// with d the number of differing bases of the query and c: a d up to maxDist
// updates minEd / numAtMinEd (a smaller d resets the count to 1, an equal d
// adds one); a d below best with usable(c) makes c the best (best, found),
// and a best of at most 1 found while numAtMinEd is above 1 ends the scan
// after c. more(c): counts[c] >= moreMin when hasMore; usable(c): counts[c]
// above 0 when byCount, else every candidate. Returns the candidates
// compared.
#pragma once

#include <cstdint>

#include "base/simd.h"

namespace barcode_scan {

struct Query {
  const uint64_t* w0 = nullptr;
  const uint64_t* w1 = nullptr;  // second words, or null when every tag fits one
  const int32_t* counts = nullptr;
  uint64_t x = 0, y = 0;  // the query's words
  int64_t top = 0, u = 0;
  int maxDist = 0;
  int64_t moreMin = 0;
  bool hasMore = false;
  bool byCount = false;
};

struct State {
  int minEd = 0, num = 0, best = 0;
  int64_t found = -1;
};

using ScanFn = uint64_t (*)(const Query& q, State& s);

// Every version; best() is the one the matcher uses.
const simd::Kernels<ScanFn>& scanKernels();

uint64_t scanScalar(const Query& q, State& s);
#if defined(__x86_64__)
uint64_t scanSse41(const Query& q, State& s);
#endif

}  // namespace barcode_scan
