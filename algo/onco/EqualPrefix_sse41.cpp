// equalPrefix on SSE4.1 lanes.
#include "algo/onco/EqualPrefix_kernel.h"
#include "base/simd_sse41.h"

namespace onco {

int equalPrefixSse41(const uint8_t* a, const uint8_t* b, int n) {
  int k = 0;
  const int at = equalPrefixBlocks<simd::sse41::I8x16, 16>(a, b, n, k);
  // A result of -1 means n is below 16, so the scalar version takes the whole string.
  if (at >= 0) return at;
  return equalPrefixScalar(a, b, n);
}

}  // namespace onco
