// The candidate scan (see BarcodeMatchScan.h) over a bit count: included by
// BarcodeMatchScan.cpp and BarcodeMatchScan_<set>.cpp, each with its own.
#pragma once

#include <algorithm>

#include "algo/umi/BarcodeMatchScan.h"

namespace barcode_scan {

// Differing bases of two packed words (two bits a base): the set bits of
// the even bit places of (z | z >> 1), z = a ^ b.
template <class Count>
inline int wordMismatches(uint64_t z, const Count& count) {
  return count((z | (z >> 1)) & 0x5555555555555555ull);
}

template <bool Wide, bool More, bool ByCount, class Count>
uint64_t scanLoop(const Query& q, State& s, const Count& count) {
  int minEd = s.minEd, num = s.num, best = s.best;
  int64_t found = s.found;
  const int maxDist = q.maxDist;
  const int64_t near = static_cast<int64_t>(maxDist) + 1;
  int64_t bound = std::max<int64_t>(near, best);
  const uint64_t x = q.x, y = q.y;
  const uint64_t* w0 = q.w0;
  const uint64_t* w1 = q.w1;
  const int32_t* counts = q.counts;
  const int64_t moreMin = q.moreMin;
  const int64_t u = q.u;
  int64_t c = q.top;
  for (; c > u; --c) {
    if (More && counts[c] < moreMin) break;
    int d = wordMismatches(x ^ w0[c], count);
    if (Wide) d += wordMismatches(y ^ w1[c], count);
    if (d >= bound) continue;
    if (d <= maxDist) {
      if (d < minEd) {
        minEd = d;
        num = 1;
      } else if (d == minEd) {
        ++num;
      }
    }
    if (d < best && (!ByCount || counts[c] > 0)) {
      best = d;
      found = c;
      bound = std::max<int64_t>(near, best);
      if (d <= 1 && num > 1) {
        --c;
        break;
      }
    }
  }
  s.minEd = minEd;
  s.num = num;
  s.best = best;
  s.found = found;
  return static_cast<uint64_t>(q.top - c);
}

template <class Count>
uint64_t scanWith(const Query& q, State& s, const Count& count) {
  const int k = (q.w1 ? 4 : 0) | (q.hasMore ? 2 : 0) | (q.byCount ? 1 : 0);
  switch (k) {
    case 0: return scanLoop<false, false, false>(q, s, count);
    case 1: return scanLoop<false, false, true>(q, s, count);
    case 2: return scanLoop<false, true, false>(q, s, count);
    case 3: return scanLoop<false, true, true>(q, s, count);
    case 4: return scanLoop<true, false, false>(q, s, count);
    case 5: return scanLoop<true, false, true>(q, s, count);
    case 6: return scanLoop<true, true, false>(q, s, count);
    default: return scanLoop<true, true, true>(q, s, count);
  }
}

}  // namespace barcode_scan
