/*
 * Instantiates the shared row kernel template on the AVX2 lane types.
 */
#include "base/simd_avx2.h"
#include "algo/assembler/smithwaterman_kernel_impl.h"

namespace SMITHWATERMAN {
void swRow16_avx2(SwRow16& row) { swRow16<simd::avx2::W128>(row); }
}  // namespace SMITHWATERMAN
