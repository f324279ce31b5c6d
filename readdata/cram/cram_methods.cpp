#include "readdata/cram/cram_methods.h"

#include <htscodecs/arith_dynamic.h>
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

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

// The name tokeniser compresses each of its token streams with two or more
// order settings into scratch room, then once more with the setting that
// came out smallest, into its output: the same bytes twice. It makes those
// calls through the dynamic symbol table, so the program's definitions of
// rans_compress_to_4x16 and arith_compress_to (at the end of this file)
// take them. Each thread remembers its last two results (input, setting,
// output); a call that repeats one of them gets the remembered bytes
// again, and every other call goes to the library. The codecs depend on
// nothing but input and setting, so the bytes are the library's either way.
using CompressTo = unsigned char* (*)(unsigned char*, unsigned int, unsigned char*, unsigned int*, int);

// The library's own definition of name, not the one in this file.
CompressTo library_function(const char* name, const char* anchor) {
  void* self = dlsym(RTLD_DEFAULT, name);
  void* f = dlsym(RTLD_NEXT, name);
  if (f && f != self) return reinterpret_cast<CompressTo>(f);
  // The library comes before this file's object in the search order: ask
  // the library's own handle, found from a function only it defines.
  Dl_info info{};
  void* a = dlsym(RTLD_DEFAULT, anchor);
  if (!a || !dladdr(a, &info) || !info.dli_fname) return nullptr;
  void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  f = dlsym(h, name);
  dlclose(h);
  return reinterpret_cast<CompressTo>(f);
}

CompressTo library_rans_to() {
  static const CompressTo f = library_function("rans_compress_to_4x16", "rans_uncompress_4x16");
  return f;
}
CompressTo library_arith_to() {
  static const CompressTo f = library_function("arith_compress_to", "arith_uncompress");
  return f;
}

struct RepeatMemo {
  struct Entry {
    std::vector<unsigned char> in, out;
    int order = 0;
    bool valid = false;
  };
  Entry entry[2];
  int next = 0;
  long hits = 0;
};
// Repeats of inputs this small cost less than remembering them.
constexpr unsigned int kMemoMin = 64;
std::atomic<bool> memo_on{true};

template <int Kind>
RepeatMemo& repeat_memo() {
  static thread_local RepeatMemo m;
  return m;
}

template <int Kind>
unsigned char* remembered_compress_to(CompressTo lib, unsigned char* in, unsigned int n, unsigned char* out,
                                      unsigned int* out_size, int order) {
  if (!lib) return nullptr;
  if (!memo_on.load(std::memory_order_relaxed) || n < kMemoMin || !in || !out || !out_size) return lib(in, n, out, out_size, order);
  RepeatMemo& m = repeat_memo<Kind>();
  for (RepeatMemo::Entry& e : m.entry)
    if (e.valid && e.order == order && e.in.size() == n && e.out.size() <= *out_size &&
        std::memcmp(e.in.data(), in, n) == 0) {
      std::memcpy(out, e.out.data(), e.out.size());
      *out_size = static_cast<unsigned int>(e.out.size());
      ++m.hits;
      return out;
    }
  unsigned char* r = lib(in, n, out, out_size, order);
  if (!r) return r;
  RepeatMemo::Entry& e = m.entry[m.next];
  m.next ^= 1;
  e.valid = false;
  try {
    e.in.assign(in, in + n);
    e.out.assign(r, r + *out_size);
    e.order = order;
    e.valid = true;
  } catch (const std::bad_alloc&) {
    // Not remembered: a repeat goes to the library.
  }
  return r;
}

}  // namespace

void set_repeat_memo(bool on) { memo_on.store(on, std::memory_order_relaxed); }
long repeat_memo_hits() { return repeat_memo<0>().hits + repeat_memo<1>().hits; }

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
  CompressTo lib = library_rans_to();
  if (!lib || !lib(uc(in), static_cast<unsigned>(n), out, &sz, nx16_flags(order_flags) | RANS_ORDER_SIMD_AUTO))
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
  CompressTo lib = library_arith_to();
  if (!lib || !lib(uc(in), static_cast<unsigned>(n), out, &sz, nx16_flags(order_flags))) return 0;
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

// The definitions the name tokeniser's calls reach (see RepeatMemo above).
extern "C" unsigned char* rans_compress_to_4x16(unsigned char* in, unsigned int in_size, unsigned char* out,
                                                unsigned int* out_size, int order) {
  return cram_lib::remembered_compress_to<0>(cram_lib::library_rans_to(), in, in_size, out, out_size, order);
}

extern "C" unsigned char* arith_compress_to(unsigned char* in, unsigned int in_size, unsigned char* out,
                                            unsigned int* out_size, int order) {
  return cram_lib::remembered_compress_to<1>(cram_lib::library_arith_to(), in, in_size, out, out_size, order);
}
