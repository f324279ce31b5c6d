// equalPrefix on NEON lanes.
#include "algo/onco/EqualPrefix_kernel.h"
#include "base/simd_neon.h"

namespace onco {

int equalPrefixNeon(const uint8_t* a, const uint8_t* b, int n) {
  int k = 0;
  const int at = equalPrefixBlocks<simd::neon::I8x16, 16>(a, b, n, k);
  // Below 16 bytes no block was compared, so the scalar version starts again from byte 0.
  if (at >= 0) return at;
  return equalPrefixScalar(a, b, n);
}

}  // namespace onco
