// equalPrefix on AVX2 lanes (32 bytes; below 32, 16; below 16, scalar).
#include "algo/onco/EqualPrefix_kernel.h"
#include "base/simd_avx2.h"

namespace onco {

int equalPrefixAvx2(const uint8_t* a, const uint8_t* b, int n) {
  int k = 0;
  int at = equalPrefixBlocks<simd::avx2::I8x32, 32>(a, b, n, k);
  if (at >= 0) return at;
  at = equalPrefixBlocks<simd::avx2::I8x16, 16>(a, b, n, k);
  if (at >= 0) return at;
  return equalPrefixScalar(a, b, n);
}

}  // namespace onco
