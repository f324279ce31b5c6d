// The sequence decode on SSE4.1 lanes.
#include "base/simd_sse41.h"
#include "readdata/bamseq_kernel.h"

namespace bamseq {

void decodeSse41(int len, const uint8_t* packed, char* out) { decodeVector<simd::sse41::I8x16>(len, packed, out); }

}  // namespace bamseq
