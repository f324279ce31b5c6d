/*
 * Builds the shared mismatch-quality kernel on the 128-bit registers of simd_sse41.h.
 */
#include "base/simd_sse41.h"
#include "algo/qcal/RealignKernel.h"

int mismatchQual_sse41(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap) {
  return realignkernel::mismatchQual<simd::sse41::W128>(read, qual, text, n, cap);
}
