// The body of the pileup additions, written once over vector types of
// doubles: Wide (the widest register) and Narrow (128 bits; the same type on
// 128-bit sets). Included by PileupAdd.cpp and PileupAdd_<set>.cpp after the
// lane header of their set.
#pragma once

#include <cstdint>

namespace pileup {

// One row: G values of v onto out.
template <class Wide, class Narrow>
inline void addRow(double* out, const double* v, int G) {
  int k = 0;
  for (; k + Wide::lanes <= G; k += Wide::lanes) store(out + k, Wide::load(out + k) + Wide::load(v + k));
  for (; k + Narrow::lanes <= G; k += Narrow::lanes) store(out + k, Narrow::load(out + k) + Narrow::load(v + k));
  for (; k < G; ++k) out[k] += v[k];
}

template <class Wide, class Narrow>
inline void addRows(double* rows, const double* const* values, uint32_t n, int G) {
  if (G == 10) {  // diploid: the loop bounds are constants
    for (uint32_t k = 0; k < n; ++k)
      if (const double* v = values[k]) addRow<Wide, Narrow>(rows + static_cast<uint64_t>(k) * 10, v, 10);
    return;
  }
  for (uint32_t k = 0; k < n; ++k)
    if (const double* v = values[k]) addRow<Wide, Narrow>(rows + static_cast<uint64_t>(k) * static_cast<uint64_t>(G), v, G);
}

}  // namespace pileup
