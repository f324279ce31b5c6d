// The dispatch point of the pileup additions and their scalar twin (the
// SIMD layer's portable lanes).
#include "algo/vcall/PileupAdd.h"

#include "base/simd_scalar.h"
#include "algo/vcall/PileupAddKernel.h"

namespace pileup {

void addRowsScalar(double* rows, const double* const* values, uint32_t n, int G) {
  addRows<simd::scalar::F64x2, simd::scalar::F64x2>(rows, values, n, G);
}

const simd::Kernels<AddRowsFn>& addRowsKernels() {
  static const simd::Kernels<AddRowsFn> table{addRowsScalar, PELMORIX_SIMD_X86(addRowsSse41),
                                              PELMORIX_SIMD_X86(addRowsAvx2), PELMORIX_SIMD_NEON(addRowsNeon)};
  return table;
}

}  // namespace pileup
