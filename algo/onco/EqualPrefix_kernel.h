// The vector body of equalPrefix over a back end's byte lanes: lanes equal
// byte for byte give a full mask, the first clear bit of a mask is the
// first differing byte. The last bytes go to the scalar version.
#pragma once

#include <bit>
#include <cstdint>

#include "algo/onco/EqualPrefix.h"

namespace onco {

template <class I8, int W>
inline int equalPrefixBlocks(const uint8_t* a, const uint8_t* b, int n, int& k) {
  constexpr uint32_t kFull = W == 32 ? 0xFFFFFFFFu : (1u << W) - 1;
  for (; k + W <= n; k += W) {
    const uint32_t m = movemask(cmpeq(I8::load(reinterpret_cast<const int8_t*>(a + k)),
                                      I8::load(reinterpret_cast<const int8_t*>(b + k))));
    if (m != kFull) return k + std::countr_zero(~m);
  }
  return -1;
}

}  // namespace onco
