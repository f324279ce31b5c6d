// equalPrefix: the scalar version (eight bytes at a time) and the table of
// back ends.
#include "algo/onco/EqualPrefix.h"

#include <bit>
#include <cstring>

namespace onco {

// Compares whole words by XOR, then finishes the last 0 to 7 bytes singly. memcpy allows unaligned
// input.
int equalPrefixScalar(const uint8_t* a, const uint8_t* b, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (const uint64_t d = x ^ y) {
      // The first byte in memory is the lowest on little-endian machines and the highest on
      // others. If bytes 0 and 1 match, 16 to 23 zero bits precede the difference, giving 2.
      if constexpr (std::endian::native == std::endian::little)
        return k + std::countr_zero(d) / 8;
      else
        return k + std::countl_zero(d) / 8;
    }
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

const simd::Kernels<EqualPrefixFn>& equalPrefixKernels() {
  static const simd::Kernels<EqualPrefixFn> table{equalPrefixScalar, PELMORIX_SIMD_X86(equalPrefixSse41),
                                                  PELMORIX_SIMD_X86(equalPrefixAvx2),
                                                  PELMORIX_SIMD_NEON(equalPrefixNeon)};
  return table;
}

}  // namespace onco
