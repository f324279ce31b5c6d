// The sequence decode on NEON lanes.
#include "base/simd_neon.h"
#include "readdata/bamseq_kernel.h"

namespace bamseq {

void decodeNeon(int len, const uint8_t* packed, char* out) { decodeVector<simd::neon::I8x16>(len, packed, out); }

}  // namespace bamseq
