/*
 * Instantiates the shared row kernel template on the NEON lane types.
 */
#include "base/simd_neon.h"
#include "algo/assembler/smithwaterman_kernel_impl.h"

namespace SMITHWATERMAN {
void swRow16_neon(SwRow16& row) { swRow16<simd::neon::W128>(row); }
}  // namespace SMITHWATERMAN
