// The vector body of the sequence decode, written once over a back end's
// 128-bit byte lanes: sixteen packed bytes give thirty-two letters, each
// nibble half looked up in the sixteen-letter table and the two halves
// interleaved, high nibble first. The last bytes go to the scalar version.
#pragma once

#include <cstdint>

#include "readdata/bamseq.h"

namespace bamseq {

template <class I8>
inline void decodeVector(int len, const uint8_t* packed, char* out) {
  alignas(16) static constexpr int8_t kLetters[16] = {'=', 'A', 'C', 'M', 'G', 'R', 'S', 'V',
                                                      'T', 'W', 'Y', 'H', 'K', 'D', 'B', 'N'};
  const I8 letters = I8::load(kLetters);
  const I8 nibble = I8::set1(0x0F);
  const int pairs = len / 2;
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const I8 p = I8::load(reinterpret_cast<const int8_t*>(packed + i));
    const I8 high = lookup16(letters, shr_u<4>(p));
    const I8 low = lookup16(letters, p & nibble);
    store(reinterpret_cast<int8_t*>(out + 2 * i), zip_lo(high, low));
    store(reinterpret_cast<int8_t*>(out + 2 * i + 16), zip_hi(high, low));
  }
  const int done = 2 * i;
  decodeScalar(len - done, packed + i, out + done);
}

}  // namespace bamseq
