// The one adapter between the block layer and the codec library (rANS 4x8,
// rANS Nx16, arithmetic coder, quality codec, name tokeniser). Results are
// malloc'd buffers, or null on failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cram_lib {

// Order flags: 1 order 1, 8 striped, 64 run-length, 128 bit-packing.
unsigned char* rans4x8_compress(const unsigned char* in, size_t n, size_t* out, int order);
unsigned char* rans4x8_uncompress(const unsigned char* in, size_t n, size_t* out);
// The encoder variants the rANS Nx16 library may use (its rans_set_cpu
// mask), set once when the program starts.
int nx16_encoder_cpus();
unsigned char* ransNx16_compress(const unsigned char* in, size_t n, size_t* out, int order_flags);
unsigned char* ransNx16_uncompress(const unsigned char* in, size_t n, size_t* out);
unsigned char* arith_compress(const unsigned char* in, size_t n, size_t* out, int order_flags);
unsigned char* arith_uncompress(const unsigned char* in, size_t n, size_t* out);
// The same two codecs into a caller's buffer of cap bytes, which must hold
// the bound: the output size (the bytes the calls above return), or 0 on
// failure.
size_t ransNx16_bound(size_t n, int order_flags);
size_t ransNx16_compress_to(const unsigned char* in, size_t n, unsigned char* out, size_t cap, int order_flags);
size_t arith_bound(size_t n, int order_flags);
size_t arith_compress_to(const unsigned char* in, size_t n, unsigned char* out, size_t cap, int order_flags);
// strat: low 8 bits the CRAM major version, >> 8 the variant (0..3).
unsigned char* fqz_compress(const unsigned char* in, size_t n, size_t* out, int strat, int nrec,
                            const uint32_t* lens, const uint32_t* flags);
unsigned char* fqz_uncompress(const unsigned char* in, size_t n, size_t* out);
// Names separated by NUL or newline; arith selects the arithmetic back end.
unsigned char* tok3_compress(const unsigned char* in, size_t n, size_t* out, int level, int arith);
unsigned char* tok3_uncompress(const unsigned char* in, size_t n, size_t* out);

// True when the bit-packing flag (128) changes nothing for this input: the
// library packs only inputs of at most 16 distinct symbols, and otherwise
// drops the flag, so rANS Nx16 and the arithmetic coder then write exactly
// the bytes of the same order flags without 128.
bool pack_flag_is_noop(const unsigned char* in, size_t n);

// The name tokeniser's repeated stream compressions are answered from the
// calling thread's last two results (on by default; the switch is for
// tests). Hits counts them for the calling thread.
void set_repeat_memo(bool on);
long repeat_memo_hits();

}  // namespace cram_lib
