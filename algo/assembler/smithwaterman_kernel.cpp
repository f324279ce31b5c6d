/*
 * Instantiates the row kernel for scalar lanes and gathers it with the per-instruction-set
 * versions in one dispatch table, which is built on the first call and shared by later ones.
 */
#include "algo/assembler/smithwaterman_kernel.h"

#include "algo/assembler/smithwaterman_kernel_impl.h"
#include "base/simd_scalar.h"

namespace SMITHWATERMAN {

void swRow16_sse41(SwRow16& row);
void swRow16_avx2(SwRow16& row);
void swRow16_neon(SwRow16& row);

namespace {
void swRow16_scalar(SwRow16& row) { swRow16<simd::scalar::W128>(row); }
}  // namespace

const simd::Kernels<SwRowFn>& swRowKernels() {
  static const simd::Kernels<SwRowFn> k{swRow16_scalar, PELMORIX_SIMD_X86(swRow16_sse41),
                                        PELMORIX_SIMD_X86(swRow16_avx2), PELMORIX_SIMD_NEON(swRow16_neon)};
  return k;
}

}  // namespace SMITHWATERMAN
