/*
 * Runs the battery over the AVX2 lane types, with the halves after the common part in the 256-bit
 * run.
 */
#include "base/simd_avx2.h"
#include "tests/base/simd_battery.h"

namespace simd_battery {
void run_avx2_128(Out& out) { run<simd::avx2::W128>(out); }
void run_avx2_256(Out& out) {
  run<simd::avx2::W256>(out);
  halves<simd::avx2::W256>(out);
}
}  // namespace simd_battery
