/*
 * Builds the shared mismatch-quality kernel on the 128-bit registers of simd_avx2.h.
 */
#include "base/simd_avx2.h"
#include "algo/qcal/RealignKernel.h"

int mismatchQual_avx2(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap) {
  return realignkernel::mismatchQual<simd::avx2::W128>(read, qual, text, n, cap);
}
