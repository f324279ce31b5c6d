/*
 * Instantiates the shared row kernel template on the SSE4.1 lane types.
 */
#include "base/simd_sse41.h"
#include "algo/assembler/smithwaterman_kernel_impl.h"

namespace SMITHWATERMAN {
void swRow16_sse41(SwRow16& row) { swRow16<simd::sse41::W128>(row); }
}  // namespace SMITHWATERMAN
