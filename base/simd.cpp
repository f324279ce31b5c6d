/*
 * Finds out which instruction sets this processor can run. isa_supported asks the CPU; best_isa
 * and supported_isas go through its answers in their own fixed orders, so a new set has to be
 * added to each.
 */
#include "base/simd.h"

namespace simd {

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::sse41: return "sse41";
    case Isa::avx2: return "avx2";
    case Isa::neon: return "neon";
  }
  return "unknown";
}

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return true;
#if defined(__x86_64__)
    case Isa::sse41: {
      static const bool ok = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
      return ok;
    }
    case Isa::avx2: {
      // FMA and BMI2 are separate CPU features that AVX2 does not imply, hence a test for each.
      static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
      return ok;
    }
#elif defined(__aarch64__)
    case Isa::neon:
      return true;
#endif
    // Sets whose cases are compiled out for this architecture end here.
    default:
      return false;
  }
}

Isa best_isa() {
  static const Isa best = [] {
    if (isa_supported(Isa::avx2)) return Isa::avx2;
    if (isa_supported(Isa::sse41)) return Isa::sse41;
    if (isa_supported(Isa::neon)) return Isa::neon;
    return Isa::scalar;
  }();
  return best;
}

std::vector<Isa> supported_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::scalar, Isa::neon, Isa::sse41, Isa::avx2})
    if (isa_supported(isa)) out.push_back(isa);
  return out;
}

}  // namespace simd
