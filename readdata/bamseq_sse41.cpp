// bam1_decode_seq on SSE4.1: sixteen packed bytes give thirty-two letters
// through one byte shuffle per nibble half.
#include <smmintrin.h>

#include "readdata/bamseq.h"

namespace bamseq {

void decodeSse41(int len, const uint8_t* packed, char* out) {
  const __m128i letters = _mm_setr_epi8('=', 'A', 'C', 'M', 'G', 'R', 'S', 'V', 'T', 'W', 'Y', 'H', 'K', 'D', 'B', 'N');
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const int pairs = len / 2;
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + i));
    const __m128i high = _mm_shuffle_epi8(letters, _mm_and_si128(_mm_srli_epi16(p, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(letters, _mm_and_si128(p, nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
  // The last pairs and an odd base as the scalar version does them.
  const int done = 2 * i;
  decodeScalar(len - done, packed + i, out + done);
}

}  // namespace bamseq
