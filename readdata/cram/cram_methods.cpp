#include "readdata/cram/cram_methods.h"

#include <htscodecs/arith_dynamic.h>
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace cram_lib {
namespace {
// The library's own names for the order-flag bits.
int nx16_flags(int f) {
  int r = 0;
  if (f & 1) r |= 1;
  if (f & 8) r |= RANS_ORDER_STRIPE;
  if (f & 64) r |= RANS_ORDER_RLE;
  if (f & 128) r |= RANS_ORDER_PACK;
  return r;
}
bool too_big(size_t n) { return n > UINT_MAX; }
unsigned char* uc(const unsigned char* p) { return const_cast<unsigned char*>(p); }

// The library's AVX-512 rANS Nx16 encoders read a few bytes before their
// input and past its end: the caller's input, or after a pack or run-length
// step a block the library made itself, which starts a page where the
// allocator hands out whole pages. Those bytes may be unmapped. The encoders
// are switched off before any thread starts (the others read only their
// input and give the same bytes); its decoders stay.
[[maybe_unused]] const int kEncoderMask = [] {
  rans_set_cpu(nx16_encoder_cpus());
  return 0;
}();

}  // namespace

int nx16_encoder_cpus() { return 0xFFFF & ~RANS_CPU_ENC_AVX512; }

unsigned char* rans4x8_compress(const unsigned char* in, size_t n, size_t* out, int order) {
  if (too_big(n)) return nullptr;
  unsigned int sz = 0;
  unsigned char* r = rans_compress(uc(in), static_cast<unsigned>(n), &sz, order & 1);
  *out = sz;
  return r;
}
unsigned char* rans4x8_uncompress(const unsigned char* in, size_t n, size_t* out) {
  if (too_big(n)) return nullptr;
  unsigned int sz = 0;
  unsigned char* r = rans_uncompress(uc(in), static_cast<unsigned>(n), &sz);
  *out = sz;
  return r;
}
unsigned char* ransNx16_compress(const unsigned char* in, size_t n, size_t* out, int order_flags) {
  if (too_big(n)) return nullptr;
  unsigned int sz = 0;
  // The library picks its 32-way layout itself with this flag.
  unsigned char* r = rans_compress_4x16(uc(in), static_cast<unsigned>(n), &sz,
                                        nx16_flags(order_flags) | RANS_ORDER_SIMD_AUTO);
  *out = sz;
  return r;
}
unsigned char* ransNx16_uncompress(const unsigned char* in, size_t n, size_t* out) {
  if (too_big(n)) return nullptr;
  unsigned int sz = 0;
  unsigned char* r = rans_uncompress_4x16(uc(in), static_cast<unsigned>(n), &sz);
  *out = sz;
  return r;
}
unsigned char* arith_compress(const unsigned char* in, size_t n, size_t* out, int order_flags) {
  if (too_big(n)) return nullptr;
  unsigned int sz = 0;
  unsigned char* r = ::arith_compress(uc(in), static_cast<unsigned>(n), &sz, nx16_flags(order_flags));
  *out = sz;
  return r;
}
unsigned char* arith_uncompress(const unsigned char* in, size_t n, size_t* out) {
  if (too_big(n)) return nullptr;
  unsigned int sz = 0;
  unsigned char* r = ::arith_uncompress(uc(in), static_cast<unsigned>(n), &sz);
  *out = sz;
  return r;
}
size_t ransNx16_bound(size_t n, int order_flags) {
  if (too_big(n)) return 0;
  return rans_compress_bound_4x16(static_cast<unsigned>(n), nx16_flags(order_flags) | RANS_ORDER_SIMD_AUTO);
}
size_t ransNx16_compress_to(const unsigned char* in, size_t n, unsigned char* out, size_t cap, int order_flags) {
  if (too_big(n) || too_big(cap)) return 0;
  unsigned int sz = static_cast<unsigned>(cap);
  if (!rans_compress_to_4x16(uc(in), static_cast<unsigned>(n), out, &sz, nx16_flags(order_flags) | RANS_ORDER_SIMD_AUTO))
    return 0;
  return sz;
}
size_t arith_bound(size_t n, int order_flags) {
  if (too_big(n)) return 0;
  return arith_compress_bound(static_cast<unsigned>(n), nx16_flags(order_flags));
}
size_t arith_compress_to(const unsigned char* in, size_t n, unsigned char* out, size_t cap, int order_flags) {
  if (too_big(n) || too_big(cap)) return 0;
  unsigned int sz = static_cast<unsigned>(cap);
  if (!::arith_compress_to(uc(in), static_cast<unsigned>(n), out, &sz, nx16_flags(order_flags))) return 0;
  return sz;
}
unsigned char* fqz_compress(const unsigned char* in, size_t n, size_t* out, int strat, int nrec,
                            const uint32_t* lens, const uint32_t* flags) {
  fqz_slice s;
  s.num_records = nrec;
  s.len = const_cast<uint32_t*>(lens);
  s.flags = const_cast<uint32_t*>(flags);
  size_t sz = 0;
  char* r = ::fqz_compress(strat & 0xff, &s, reinterpret_cast<char*>(uc(in)), n, &sz, strat >> 8, nullptr);
  *out = sz;
  return reinterpret_cast<unsigned char*>(r);
}
unsigned char* fqz_uncompress(const unsigned char* in, size_t n, size_t* out) {
  size_t sz = 0;
  char* r = ::fqz_decompress(reinterpret_cast<char*>(uc(in)), n, &sz, nullptr, 0);
  *out = sz;
  return reinterpret_cast<unsigned char*>(r);
}
unsigned char* tok3_compress(const unsigned char* in, size_t n, size_t* out, int level, int arith) {
  if (n > INT_MAX) return nullptr;
  int sz = 0;
  unsigned char* r = tok3_encode_names(reinterpret_cast<char*>(uc(in)), static_cast<int>(n), level, arith, &sz,
                                       nullptr);
  *out = r ? static_cast<size_t>(sz) : 0;
  return r;
}
unsigned char* tok3_uncompress(const unsigned char* in, size_t n, size_t* out) {
  if (too_big(n)) return nullptr;
  uint32_t sz = 0;
  unsigned char* r = tok3_decode_names(uc(in), static_cast<uint32_t>(n), &sz);
  *out = sz;
  return r;
}

bool pack_flag_is_noop(const unsigned char* in, size_t n) {
  bool seen[256] = {};
  int distinct = 0;
  for (size_t i = 0; i < n; ++i)
    if (!seen[in[i]]) {
      seen[in[i]] = true;
      if (++distinct > 16) return true;
    }
  return false;
}

}  // namespace cram_lib
