// The one dispatch point of the vector kernels.
//
// A kernel family is written once per instruction set, each version in its
// own file (name_sse41.cpp, name_avx2.cpp, name_neon.cpp, built with that
// set's compiler flags), next to a plain scalar version. The family collects
// its versions in a `simd::Kernels` table and asks it for the version of
// the best instruction set the processor has, or of a given one (tests and
// benchmarks compare every back end with the scalar version that way).
//
// On x86-64 the candidates are SSE4.1 and AVX2 (AVX2 also needs FMA and
// BMI2), picked at run time; on AArch64 it is NEON, which every such
// processor has. The lane types themselves live in simd_scalar.h and in the
// per-set headers simd_sse41.h, simd_avx2.h and simd_neon.h; see README.md.
#pragma once

#include <cstdint>
#include <vector>

namespace simd {

enum class Isa : uint8_t { scalar = 0, sse41 = 1, avx2 = 2, neon = 3 };

// "scalar", "sse41", "avx2" or "neon".
const char* isa_name(Isa isa);

// True when the set is built into this program (it belongs to the
// architecture) and the processor running it can execute it.
bool isa_supported(Isa isa);

// The fastest supported set; fixed for the life of the process.
Isa best_isa();

// Every supported set, scalar first, fastest last.
std::vector<Isa> supported_isas();

// One version of a kernel per instruction set; an entry is null when that
// version is not built for this architecture.
template <class Fn>
struct Kernels {
  Fn scalar = nullptr;
  Fn sse41 = nullptr;
  Fn avx2 = nullptr;
  Fn neon = nullptr;

  // The version for isa, or null when that set is unsupported here or the
  // family has no version for it.
  Fn get(Isa isa) const {
    if (!isa_supported(isa)) return nullptr;
    switch (isa) {
      case Isa::scalar: return scalar;
      case Isa::sse41: return sse41;
      case Isa::avx2: return avx2;
      case Isa::neon: return neon;
    }
    return nullptr;
  }

  // The version of the fastest supported set the family has (falling back
  // to slower sets, and at last to the scalar version).
  Fn best() const {
    switch (best_isa()) {
      case Isa::avx2:
        if (avx2) return avx2;
        [[fallthrough]];
      case Isa::sse41:
        if (sse41 && isa_supported(Isa::sse41)) return sse41;
        return scalar;
      case Isa::neon:
        return neon ? neon : scalar;
      case Isa::scalar:
        break;
    }
    return scalar;
  }
};

}  // namespace simd

// Spell a table entry that exists on one architecture only; elsewhere the
// argument is not even looked at, so the symbol need not exist there.
#if defined(__x86_64__)
#define PELMORIX_SIMD_X86(x) x
#define PELMORIX_SIMD_NEON(x) nullptr
#elif defined(__aarch64__)
#define PELMORIX_SIMD_X86(x) nullptr
#define PELMORIX_SIMD_NEON(x) x
#else
#define PELMORIX_SIMD_X86(x) nullptr
#define PELMORIX_SIMD_NEON(x) nullptr
#endif
