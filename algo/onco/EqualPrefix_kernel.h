// The vector body of equalPrefix over a back end's byte lanes: lanes equal
// byte for byte give a full mask, the first clear bit of a mask is the
// first differing byte. Strings of at least one block end in one more
// block that ends at n: it overlaps bytes already found equal, so its first
// differing byte is still the first one. Shorter strings go on to narrower
// lanes or the scalar version.
#pragma once

#include <bit>
#include <cstdint>

#include "algo/onco/EqualPrefix.h"

namespace onco {

// The equal prefix of a and b when n is at least W (k then n), else -1
// with k left at 0.
template <class I8, int W>
inline int equalPrefixBlocks(const uint8_t* a, const uint8_t* b, int n, int& k) {
  constexpr uint32_t kFull = W == 32 ? 0xFFFFFFFFu : (1u << W) - 1;
  auto mask = [a, b](int at) {
    return uint32_t(movemask(cmpeq(I8::load(reinterpret_cast<const int8_t*>(a + at)),
                                   I8::load(reinterpret_cast<const int8_t*>(b + at)))));
  };
  if (n < W) return -1;
  for (; k + W <= n; k += W) {
    const uint32_t m = mask(k);
    if (m != kFull) return k + std::countr_zero(~m);
  }
  if (k < n) {
    const int s = n - W;
    k = n;
    const uint32_t m = mask(s);
    if (m != kFull) return s + std::countr_zero(~m);
  }
  return n;
}

}  // namespace onco
