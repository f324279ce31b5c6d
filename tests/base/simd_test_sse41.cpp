/*
 * Runs the battery over the 128-bit SSE4.1 lane types.
 */
#include "base/simd_sse41.h"
#include "tests/base/simd_battery.h"

namespace simd_battery {
void run_sse41_128(Out& out) { run<simd::sse41::W128>(out); }
}  // namespace simd_battery
