// The back ends of bam1_decode_seq's forward direction: len bases of the
// packed 4-bit sequence as their letters "=ACMGRSVTWYHKDBN", two a byte,
// the high nibble first. Tests compare every back end with the scalar one.
#pragma once

#include <cstdint>

#include "base/simd.h"

namespace bamseq {

using DecodeFn = void (*)(int len, const uint8_t* packed, char* out);

void decodeScalar(int len, const uint8_t* packed, char* out);
void decodeSse41(int len, const uint8_t* packed, char* out);
void decodeNeon(int len, const uint8_t* packed, char* out);

const simd::Kernels<DecodeFn>& decodeKernels();

}  // namespace bamseq
