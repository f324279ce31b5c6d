// The pileup additions on NEON: two doubles a register.
#include "base/simd_neon.h"

#include "algo/vcall/PileupAdd.h"
#include "algo/vcall/PileupAddKernel.h"

namespace pileup {

void addRowsNeon(double* rows, const double* const* values, uint32_t n, int G) {
  addRows<simd::neon::F64x2, simd::neon::F64x2>(rows, values, n, G);
}

}  // namespace pileup
