/*
 * Builds the shared mismatch-quality kernel on the 128-bit registers of simd_neon.h.
 */
#include "base/simd_neon.h"
#include "algo/qcal/RealignKernel.h"

int mismatchQual_neon(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap) {
  return realignkernel::mismatchQual<simd::neon::W128>(read, qual, text, n, cap);
}
