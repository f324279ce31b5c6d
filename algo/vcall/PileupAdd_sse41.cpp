// The pileup additions on SSE4.1: two doubles a register.
#include "base/simd_sse41.h"

#include "algo/vcall/PileupAdd.h"
#include "algo/vcall/PileupAddKernel.h"

namespace pileup {

void addRowsSse41(double* rows, const double* const* values, uint32_t n, int G) {
  addRows<simd::sse41::F64x2, simd::sse41::F64x2>(rows, values, n, G);
}

}  // namespace pileup
