// The pileup additions on AVX2: four doubles a register, two for the tail.
#include "base/simd_avx2.h"

#include "algo/vcall/PileupAdd.h"
#include "algo/vcall/PileupAddKernel.h"

namespace pileup {

void addRowsAvx2(double* rows, const double* const* values, uint32_t n, int G) {
  addRows<simd::avx2::F64x4, simd::avx2::F64x2>(rows, values, n, G);
}

}  // namespace pileup
