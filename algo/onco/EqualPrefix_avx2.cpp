// equalPrefix on AVX2 lanes (32 bytes, then 16).
#include "algo/onco/EqualPrefix_kernel.h"
#include "base/simd_avx2.h"

namespace onco {

int equalPrefixAvx2(const uint8_t* a, const uint8_t* b, int n) {
  int k = 0;
  int at = equalPrefixBlocks<simd::avx2::I8x32, 32>(a, b, n, k);
  if (at >= 0) return at;
  at = equalPrefixBlocks<simd::avx2::I8x16, 16>(a, b, n, k);
  if (at >= 0) return at;
  return k + equalPrefixScalar(a + k, b + k, n - k);
}

}  // namespace onco
