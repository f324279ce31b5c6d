/*
 * Runs the battery over the 128-bit NEON lane types.
 */
#include "base/simd_neon.h"
#include "tests/base/simd_battery.h"

namespace simd_battery {
void run_neon_128(Out& out) { run<simd::neon::W128>(out); }
}  // namespace simd_battery
