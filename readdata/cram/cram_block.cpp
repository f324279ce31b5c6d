#include "readdata/cram/cram_block.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "base/coop.h"
#include "base/crc32.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_methods.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buf = std::unique_ptr<unsigned char, FreeDeleter>;

struct MethodInfo {
  const char* name;
  int cram_id;
  double cost;
};
const MethodInfo kMethods[CRAM_METHODS] = {
    {"RAW", 0, 1.00},         {"GZIP", 1, 1.04},        {"BZIP2", 2, 1.07},       {"LZMA", 3, 1.08},
    {"RANS0", 4, 1.00},       {"RANS_PR0", 5, 1.00},    {"ARITH_PR0", 6, 1.04},   {"FQZ", 7, 1.05},
    {"TOK3_R", 8, 1.05},      {"?", 0, 1.00},           {"?", 0, 1.00},           {"GZIP_RLE", 1, 1.01},
    {"GZIP_1", 1, 1.01},      {"FQZ_b", 7, 1.05},       {"FQZ_c", 7, 1.05},       {"FQZ_d", 7, 1.05},
    {"RANS1", 4, 1.01},       {"RANS_PR1", 5, 1.01},    {"RANS_PR64", 5, 1.00},   {"RANS_PR9", 5, 1.03},
    {"RANS_PR128", 5, 1.00},  {"RANS_PR129", 5, 1.01},  {"RANS_PR192", 5, 1.00},  {"RANS_PR193", 5, 1.01},
    {"TOK3_A", 8, 1.07},      {"ARITH_PR1", 6, 1.04},   {"ARITH_PR64", 6, 1.04},  {"ARITH_PR9", 6, 1.04},
    {"ARITH_PR128", 6, 1.03}, {"ARITH_PR129", 6, 1.04}, {"ARITH_PR192", 6, 1.04}, {"ARITH_PR193", 6, 1.04},
};

// Order flags of RANS_PR1..193 and ARITH_PR1..193, in method order.
const int kOrderFlags[7] = {1, 64, 9, 128, 129, 192, 193};

bool has_crc(const cram_file* fd) { return fd->version >= 0x300; }

void set_err(cram_file* fd, int bit) {
  if (fd) fd->err |= bit;
}

// Reads exactly n bytes into a buffer grown as data arrives, so that a
// corrupt length never becomes one huge allocation. null: short read (bit 4)
// or no memory (bit 16).
unsigned char* read_bytes(cram_file* fd, size_t n, size_t extra = 0) {
  constexpr size_t kStep = 1 << 20;
  size_t cap = std::min(n, kStep) + extra;
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(cap ? cap : 1));
  if (!buf) {
    set_err(fd, CRAM_ERR_MEMORY);
    return nullptr;
  }
  size_t got = 0;
  while (got < n) {
    size_t want = std::min(n - got, kStep);
    if (got + want + extra > cap) {
      size_t ncap = std::min(n, std::max(cap * 2, got + want)) + extra;
      unsigned char* nb = static_cast<unsigned char*>(std::realloc(buf, ncap));
      if (!nb) {
        std::free(buf);
        set_err(fd, CRAM_ERR_MEMORY);
        return nullptr;
      }
      buf = nb;
      cap = ncap;
    }
    int64_t r = iohc_read(buf + got, 1, want, fd->fp);
    if (r != static_cast<int64_t>(want)) {
      std::free(buf);
      set_err(fd, CRAM_ERR_IO);
      return nullptr;
    }
    got += want;
  }
  return buf;
}

int level_for(int method, int L) { return method == GZIP_1 ? 1 : L; }

int strat_for(int method, int major) {
  switch (method) {
    case GZIP: return 1;
    case GZIP_RLE: return 3;
    case FQZ: return major;
    case FQZ_b: return major + 256;
    case FQZ_c: return major + 512;
    case FQZ_d: return major + 768;
    case TOK3_A: return 1;
    default: return 0;
  }
}

bool is_fqz(int k) { return k == FQZ || k == FQZ_b || k == FQZ_c || k == FQZ_d; }

// libdeflate serves the gzip blocks whose output any inflater reads: GZIP
// and GZIP_1 are compressed by it at the same level (it has no strategies,
// so GZIP_RLE stays on zlib), and a gzip block of known raw size is inflated
// by it, with zlib's auto-detecting inflate for a stream it refuses (zlib
// wrapper, several members, damage). One compressor per level and one
// decompressor per thread, made on first use.
struct Deflaters {
  libdeflate_compressor* c[13] = {};
  libdeflate_decompressor* d = nullptr;
  Deflaters() = default;
  Deflaters(const Deflaters&) = delete;
  Deflaters& operator=(const Deflaters&) = delete;
  ~Deflaters() {
    for (auto* x : c)
      if (x) libdeflate_free_compressor(x);
    if (d) libdeflate_free_decompressor(d);
  }
};
Deflaters& deflaters() {
  static thread_local Deflaters t;
  return t;
}

// Compresses n bytes into a gzip member at level (0..12); null when memory
// runs out.
libdeflate_compressor* ldfl_compressor(int level) {
  Deflaters& t = deflaters();
  if (!t.c[level]) t.c[level] = libdeflate_alloc_compressor(level);
  return t.c[level];
}

unsigned char* ldfl_gzip(const unsigned char* in, size_t n, size_t* out_size, int level) {
  level = std::clamp(level, 0, 12);
  Deflaters& t = deflaters();
  if (!ldfl_compressor(level)) return nullptr;
  size_t cap = libdeflate_gzip_compress_bound(t.c[level], n);
  Buf out(static_cast<unsigned char*>(std::malloc(cap)));
  if (!out) return nullptr;
  size_t sz = libdeflate_gzip_compress(t.c[level], in, n, out.get(), cap);
  if (sz == 0) return nullptr;
  *out_size = sz;
  return out.release();
}

// Inflates a single gzip member into exactly expected bytes; null when
// libdeflate cannot (the caller then asks zlib). A declared size beyond
// what deflate can expand n bytes to is not allocated.
unsigned char* ldfl_gunzip(const unsigned char* in, size_t n, size_t expected) {
  if (expected == 0 || n < 18 || expected / 1032 > n) return nullptr;
  Deflaters& t = deflaters();
  if (!t.d && !(t.d = libdeflate_alloc_decompressor())) return nullptr;
  Buf out(static_cast<unsigned char*>(std::malloc(expected)));
  if (!out) return nullptr;
  size_t got = 0;
  if (libdeflate_gzip_decompress(t.d, in, n, out.get(), expected, &got) != LIBDEFLATE_SUCCESS || got != expected)
    return nullptr;
  return out.release();
}

// zlib inflate with header auto-detection; the bytes produced (the caller
// checks the size), or null when the stream is damaged.
unsigned char* zlib_inflate(const unsigned char* in, size_t n, size_t expected, size_t* out_size) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (int e = inflateInit2(&s, 47); e != Z_OK) {
    std::fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(e));
    return nullptr;
  }
  // Grown as output arrives: a declared size is only trusted up to what the
  // input can plausibly give at each step.
  size_t cap = std::max<size_t>(1, expected ? std::min(expected, n * 4 + 65536) : n * 12 / 10 + 100);
  unsigned char* out = static_cast<unsigned char*>(std::malloc(cap));
  if (!out) {
    inflateEnd(&s);
    return nullptr;
  }
  s.next_in = const_cast<unsigned char*>(in);
  s.avail_in = static_cast<uInt>(n);
  size_t produced = 0;
  for (;;) {
    s.next_out = out + produced;
    s.avail_out = static_cast<uInt>(std::min<size_t>(cap - produced, UINT32_MAX));
    int e = inflate(&s, Z_NO_FLUSH);
    produced = cap - produced - s.avail_out + produced;
    if (e == Z_STREAM_END) break;
    if (e != Z_OK && e != Z_BUF_ERROR) {
      // A damaged stream (a failed data check included) is no block, even
      // when it gave as many bytes as declared.
      std::fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(e));
      std::free(out);
      inflateEnd(&s);
      return nullptr;
    }
    if (e == Z_BUF_ERROR && s.avail_out != 0) break;  // input exhausted
    if (expected && produced >= expected) {
      // More output than declared: let the size check reject it.
      if (s.avail_out != 0) break;
      if (produced > expected) break;
    }
    if (s.avail_out == 0) {
      size_t grow = std::max<size_t>(cap, 65536);
      if (expected && produced < expected) grow = std::min(grow, expected - produced);
      if (expected && produced >= expected) grow = 1;  // one byte shows an overrun
      unsigned char* nb = static_cast<unsigned char*>(std::realloc(out, cap + grow));
      if (!nb) {
        std::free(out);
        inflateEnd(&s);
        return nullptr;
      }
      out = nb;
      cap += grow;
    }
  }
  inflateEnd(&s);
  *out_size = produced;
  return out;
}

// One zlib gzip stream per thread for each level and strategy, made on
// first use and reset before each block: a reset stream writes the same
// bytes as a new one, without allocating and freeing its windows per block.
struct ZlibDeflaters {
  z_stream* s[10][5] = {};
  ZlibDeflaters() = default;
  ZlibDeflaters(const ZlibDeflaters&) = delete;
  ZlibDeflaters& operator=(const ZlibDeflaters&) = delete;
  ~ZlibDeflaters() {
    for (auto& row : s)
      for (z_stream* z : row)
        if (z) {
          deflateEnd(z);
          delete z;
        }
  }
};

// The thread's stream for level and strat, reset; null (after a message)
// when zlib cannot make one.
z_stream* zlib_stream(int level, int strat) {
  static thread_local ZlibDeflaters t;
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  if (level < 0 || level > 9 || strat < 0 || strat > 4) {
    std::fprintf(stderr, "zlib deflateInit2 error: %s\n", zError(Z_STREAM_ERROR));
    return nullptr;
  }
  z_stream*& z = t.s[level][strat];
  if (z) {
    if (deflateReset(z) == Z_OK) return z;
    deflateEnd(z);
    delete z;
    z = nullptr;
  }
  auto* fresh = new z_stream;
  std::memset(fresh, 0, sizeof *fresh);
  if (int e = deflateInit2(fresh, level, Z_DEFLATED, 31, 9, strat); e != Z_OK) {
    std::fprintf(stderr, "zlib deflateInit2 error: %s\n", fresh->msg ? fresh->msg : zError(e));
    delete fresh;
    return nullptr;
  }
  return z = fresh;
}

// The output room zlib_deflate gives n bytes.
size_t zlib_room(size_t n) { return std::max<size_t>(static_cast<size_t>(1.3 * n), 4096); }

// Deflates n bytes into out (cap bytes): the size, or 0 (after a message).
size_t zlib_deflate_to(const unsigned char* in, size_t n, unsigned char* out, size_t cap, int level, int strat) {
  z_stream* zs = zlib_stream(level, strat);
  if (!zs) return 0;
  z_stream& s = *zs;
  s.next_in = const_cast<unsigned char*>(in);
  s.avail_in = static_cast<uInt>(n);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(cap);
  while (s.avail_in) {
    if (s.avail_out == 0) {
      std::fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
      return 0;
    }
    int e = deflate(&s, Z_NO_FLUSH);
    if (e != Z_OK) {
      std::fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(e));
      break;
    }
  }
  int e = deflate(&s, Z_FINISH);
  if (e != Z_STREAM_END) {
    std::fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(e));
    return 0;
  }
  return s.total_out;
}

unsigned char* zlib_deflate(const unsigned char* in, size_t n, size_t* out_size, int level, int strat) {
  const size_t cap = zlib_room(n);
  Buf out(static_cast<unsigned char*>(std::malloc(cap)));
  if (!out) return nullptr;
  const size_t sz = zlib_deflate_to(in, n, out.get(), cap, level, strat);
  if (!sz) return nullptr;
  *out_size = sz;
  return out.release();
}

// Deflate for a gzip method at level L with zlib strategy strat.
// The libdeflate level of a gzip level (1..9): libdeflate's levels run to
// 12, and from 5 up the same number compresses less than zlib's does. This
// scale gives the block sizes of other CRAM writers built on libdeflate.
int ldfl_level(int level) {
  static const int kLevels[10] = {0, 1, 2, 3, 4, 6, 7, 9, 10, 12};
  return kLevels[std::clamp(level, 0, 9)];
}

unsigned char* gzip_deflate(int method, const unsigned char* in, size_t n, size_t* out_size, int level, int strat) {
  if (method == GZIP_RLE) return zlib_deflate(in, n, out_size, level, strat);
  return ldfl_gzip(in, n, out_size, ldfl_level(level));
}

// The codec state that lzma (and bzip2) allocate for each block, kept by
// the thread for its next block: at levels 8 and 9 lzma's match finder
// takes hundreds of MiB of address space per call, and mapping it afresh
// for every block cost a page fault for each page touched and a TLB
// shootdown across the process's threads when it was unmapped again. The
// codecs ask for the same sizes on every call at one level, so a freed
// buffer is handed out again for a request of its size. Buffers are
// zeroed where the codec asks for zeroed memory (it clears them itself),
// so the output bytes do not change.
class CodecArena {
 public:
  CodecArena() = default;
  CodecArena(const CodecArena&) = delete;
  CodecArena& operator=(const CodecArena&) = delete;
  ~CodecArena() {
    for (const Block& b : blocks_) std::free(b.p);
  }
  void* get(size_t n) {
    for (Block& b : blocks_)
      if (!b.used && b.n == n) {
        b.used = true;
        return b.p;
      }
    void* p = std::malloc(n ? n : 1);
    if (!p) return nullptr;
    // Kept when there is room, else given back on release.
    if (blocks_.size() < kMaxBlocks) blocks_.push_back({p, n, true});
    return p;
  }
  void put(void* p) {
    if (!p) return;
    for (Block& b : blocks_)
      if (b.p == p) {
        b.used = false;
        return;
      }
    std::free(p);
  }
  static CodecArena& mine() {
    static thread_local CodecArena a;
    return a;
  }

 private:
  struct Block {
    void* p;
    size_t n;
    bool used;
  };
  static constexpr size_t kMaxBlocks = 32;
  std::vector<Block> blocks_;
};

void* lzma_arena_alloc(void*, size_t nmemb, size_t size) {
  if (size && nmemb > SIZE_MAX / size) return nullptr;
  return CodecArena::mine().get(nmemb * size);
}
void lzma_arena_free(void*, void* p) { CodecArena::mine().put(p); }
const lzma_allocator kLzmaArena = {lzma_arena_alloc, lzma_arena_free, nullptr};

void* bz_arena_alloc(void*, int n, int m) {
  if (n < 0 || m < 0) return nullptr;
  return lzma_arena_alloc(nullptr, static_cast<size_t>(n), static_cast<size_t>(m));
}
void bz_arena_free(void*, void* p) { CodecArena::mine().put(p); }

// BZ2_bzBuffToBuffCompress with the thread's arena: the same calls, so the
// same bytes.
int bz_compress(char* out, unsigned int* out_size, const char* in, unsigned int n, int block100k) {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  s.bzalloc = bz_arena_alloc;
  s.bzfree = bz_arena_free;
  int e = BZ2_bzCompressInit(&s, block100k, 0, 30);
  if (e != BZ_OK) return e;
  s.next_in = const_cast<char*>(in);
  s.next_out = out;
  s.avail_in = n;
  s.avail_out = *out_size;
  e = BZ2_bzCompress(&s, BZ_FINISH);
  if (e == BZ_FINISH_OK) {
    BZ2_bzCompressEnd(&s);
    return BZ_OUTBUFF_FULL;
  }
  if (e != BZ_STREAM_END) {
    BZ2_bzCompressEnd(&s);
    return e;
  }
  *out_size -= s.avail_out;
  BZ2_bzCompressEnd(&s);
  return BZ_OK;
}

unsigned char* lzma_decode(const unsigned char* in, size_t n, size_t expected, size_t* out_size) {
  lzma_stream s = LZMA_STREAM_INIT;
  // The decoder's window is the dictionary size the block was made with.
  s.allocator = &kLzmaArena;
  if (lzma_stream_decoder(&s, lzma_easy_decoder_memusage(9), 0) != LZMA_OK) return nullptr;
  size_t cap = std::min(expected, n * 4 + 32768) + 1;
  Buf out(static_cast<unsigned char*>(std::malloc(cap)));
  if (!out) {
    lzma_end(&s);
    return nullptr;
  }
  s.next_in = in;
  s.avail_in = n;
  size_t produced = 0;
  lzma_ret r = LZMA_OK;
  while (s.avail_in) {
    if (cap - produced < s.avail_in) {
      if (produced > expected) break;
      size_t ncap = cap + 4 * s.avail_in + 32768;
      unsigned char* nb = static_cast<unsigned char*>(std::realloc(out.get(), ncap));
      if (!nb) {
        lzma_end(&s);
        return nullptr;
      }
      out.release();
      out.reset(nb);
      cap = ncap;
    }
    s.next_out = out.get() + produced;
    s.avail_out = cap - produced;
    r = lzma_code(&s, LZMA_RUN);
    produced = cap - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      std::fprintf(stderr, "Lzma decode error %d\n", static_cast<int>(r));
      lzma_end(&s);
      return nullptr;
    }
    if (s.avail_out && !s.avail_in) break;
  }
  if (r != LZMA_STREAM_END) {
    s.next_out = out.get() + produced;
    s.avail_out = cap - produced;
    r = lzma_code(&s, LZMA_FINISH);
    produced = cap - s.avail_out;
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
      std::fprintf(stderr, "lzma failed with error %d\n", static_cast<int>(r));
      lzma_end(&s);
      return nullptr;
    }
  }
  lzma_end(&s);
  *out_size = produced;
  return out.release();
}

}  // namespace

int cram_unpacked_twin(int method) {
  switch (method) {
    case RANS_PR128: return RANS_PR0;
    case RANS_PR129: return RANS_PR1;
    case RANS_PR192: return RANS_PR64;
    case ARITH_PR128: return ARITH_PR0;
    case ARITH_PR129: return ARITH_PR1;
    case ARITH_PR192: return ARITH_PR64;
    default: return -1;
  }
}

int itf8_put(unsigned char* b, int32_t sv) {
  uint32_t v = static_cast<uint32_t>(sv);
  if (v < 0x80) {
    b[0] = v;
    return 1;
  }
  if (v < 0x4000) {
    b[0] = (v >> 8) | 0x80;
    b[1] = v & 0xff;
    return 2;
  }
  if (v < 0x200000) {
    b[0] = (v >> 16) | 0xC0;
    b[1] = (v >> 8) & 0xff;
    b[2] = v & 0xff;
    return 3;
  }
  if (v < 0x10000000) {
    b[0] = (v >> 24) | 0xE0;
    b[1] = (v >> 16) & 0xff;
    b[2] = (v >> 8) & 0xff;
    b[3] = v & 0xff;
    return 4;
  }
  b[0] = 0xF0 | ((v >> 28) & 0x0f);
  b[1] = (v >> 20) & 0xff;
  b[2] = (v >> 12) & 0xff;
  b[3] = (v >> 4) & 0xff;
  b[4] = v & 0x0f;
  return 5;
}

namespace {
int itf8_len(unsigned char c) {
  return c < 0x80 ? 1 : c < 0xC0 ? 2 : c < 0xE0 ? 3 : c < 0xF0 ? 4 : 5;
}
int ltf8_len(unsigned char c) {
  int n = 1;
  while (n < 9 && (c & (0x80 >> (n - 1)))) ++n;
  return n;
}
uint32_t itf8_value(const unsigned char* b, int n) {
  switch (n) {
    case 1: return b[0];
    case 2: return (uint32_t(b[0] & 0x3f) << 8) | b[1];
    case 3: return (uint32_t(b[0] & 0x1f) << 16) | (uint32_t(b[1]) << 8) | b[2];
    case 4: return (uint32_t(b[0] & 0x0f) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    default:
      return (uint32_t(b[0] & 0x0f) << 28) | (uint32_t(b[1]) << 20) | (uint32_t(b[2]) << 12) |
             (uint32_t(b[3]) << 4) | (b[4] & 0x0f);
  }
}
uint64_t ltf8_value(const unsigned char* b, int n) {
  if (n == 9) {
    uint64_t v = 0;
    for (int i = 1; i < 9; ++i) v = (v << 8) | b[i];
    return v;
  }
  // The first byte keeps 8 - n value bits (n = 1..8).
  uint64_t v = n == 8 ? 0 : (b[0] & (0xffu >> n));
  for (int i = 1; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
}  // namespace

int itf8_get(const unsigned char* b, const unsigned char* end, int32_t* v) {
  if (b >= end) return -1;
  int n = itf8_len(b[0]);
  if (end - b < n) return -1;
  *v = static_cast<int32_t>(itf8_value(b, n));
  return n;
}

int ltf8_put(unsigned char* b, int64_t sv) {
  uint64_t v = static_cast<uint64_t>(sv);
  int n;
  if (v < (1ull << 7)) n = 1;
  else if (v < (1ull << 14)) n = 2;
  else if (v < (1ull << 21)) n = 3;
  else if (v < (1ull << 28)) n = 4;
  else if (v < (1ull << 35)) n = 5;
  else if (v < (1ull << 42)) n = 6;
  else if (v < (1ull << 49)) n = 7;
  else if (v < (1ull << 56)) n = 8;
  else n = 9;
  if (n == 9) {
    b[0] = 0xff;
    for (int i = 8; i >= 1; --i, v >>= 8) b[i] = v & 0xff;
    return 9;
  }
  for (int i = n - 1; i >= 1; --i, v >>= 8) b[i] = v & 0xff;
  unsigned char prefix = static_cast<unsigned char>(0xff00u >> (n - 1));
  b[0] = prefix | static_cast<unsigned char>(v);
  return n;
}

int ltf8_get(const unsigned char* b, const unsigned char* end, int64_t* v) {
  if (b >= end) return -1;
  int n = ltf8_len(b[0]);
  if (end - b < n) return -1;
  *v = static_cast<int64_t>(ltf8_value(b, n));
  return n;
}

namespace {
template <int (*Len)(unsigned char)>
int read_varint(cram_file* fd, unsigned char* b, Crc32Stream* crc) {
  int c = iohc_getc(fd->fp);
  if (c < 0) return -1;
  b[0] = static_cast<unsigned char>(c);
  int n = Len(b[0]);
  for (int i = 1; i < n; ++i) {
    if ((c = iohc_getc(fd->fp)) < 0) return -1;
    b[i] = static_cast<unsigned char>(c);
  }
  if (crc) crc32_stream_update(crc, b, n);
  return n;
}
}  // namespace

int itf8_read(cram_file* fd, int32_t* v, Crc32Stream* crc) {
  unsigned char b[5];
  int n = read_varint<itf8_len>(fd, b, crc);
  if (n > 0) *v = static_cast<int32_t>(itf8_value(b, n));
  return n;
}

int ltf8_read(cram_file* fd, int64_t* v, Crc32Stream* crc) {
  unsigned char b[9];
  int n = read_varint<ltf8_len>(fd, b, crc);
  if (n > 0) *v = static_cast<int64_t>(ltf8_value(b, n));
  return n;
}

int itf8_write(cram_file* fd, int32_t v) {
  unsigned char b[5];
  int n = itf8_put(b, v);
  return iohc_write(b, 1, n, fd->fp) == n ? n : -1;
}

int ltf8_write(cram_file* fd, int64_t v) {
  unsigned char b[9];
  int n = ltf8_put(b, v);
  return iohc_write(b, 1, n, fd->fp) == n ? n : -1;
}

cram_block* cram_new_block(int content_type, int content_id) {
  cram_block* b = new (std::nothrow) cram_block;
  if (!b) return nullptr;
  b->content_type = content_type;
  b->content_id = content_id;
  return b;
}

void cram_free_block(cram_block* b) {
  if (!b) return;
  std::free(b->data);
  delete b;
}

unsigned char* cram_block_grow(cram_block* b, size_t n) {
  size_t end = b->byte + n;
  if (end >= b->alloc) {
    size_t na;
    if (b->alloc == 0 && end < 0x20000) {
      na = 0x20000;
    } else {
      na = 1;
      while (na <= end) na <<= 1;
    }
    unsigned char* nd = static_cast<unsigned char*>(std::realloc(b->data, na));
    if (!nd) return nullptr;
    b->data = nd;
    b->alloc = na;
  }
  unsigned char* at = b->data + b->byte;
  b->byte = end;
  return at;
}

int cram_block_append_itf8(cram_block* b, uint32_t v) {
  if (b->byte + 5 < b->alloc) {
    // Room for the longest form: written in place.
    const int n = itf8_put(b->data + b->byte, static_cast<int32_t>(v));
    b->byte += static_cast<size_t>(n);
    return n;
  }
  unsigned char buf[5];
  int n = itf8_put(buf, static_cast<int32_t>(v));
  return cram_block_append(b, buf, n) < 0 ? -1 : n;
}

int cram_block_append_int32(cram_block* b, int32_t v) {
  unsigned char buf[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return cram_block_append(b, buf, 4);
}

int cram_block_get_int32(cram_block* b, int32_t* v) {
  if (b->uncomp_size < 4 || b->byte > static_cast<size_t>(b->uncomp_size) - 4) return -1;
  const unsigned char* p = b->data + b->byte;
  *v = static_cast<int32_t>(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                            (uint32_t(p[3]) << 24));
  b->byte += 4;
  return 4;
}

namespace {
size_t stored_size(const cram_block* b) {
  return static_cast<size_t>(b->method == RAW ? b->uncomp_size : b->comp_size);
}
void encode_header(cram_block* b) {
  unsigned char* h = b->hdr;
  int n = 0;
  h[n++] = static_cast<unsigned char>(b->method);
  h[n++] = static_cast<unsigned char>(b->content_type);
  n += itf8_put(h + n, b->content_id);
  n += itf8_put(h + n, b->method == RAW ? b->uncomp_size : b->comp_size);
  n += itf8_put(h + n, b->uncomp_size);
  b->hdr_len = n;
}
}  // namespace

void cram_block_finalise(cram_file*, cram_block* b) {
  if (b->method == RAW) b->comp_size = b->uncomp_size;
  encode_header(b);
  uint32_t crc = crc32_update(0, b->hdr, b->hdr_len);
  if (b->data && stored_size(b)) crc = crc32_update(crc, b->data, stored_size(b));
  b->crc32 = crc;
}

int64_t cram_block_size_on_disk(cram_file* fd, cram_block* b) {
  if (!b->hdr_len) encode_header(b);
  return b->hdr_len + static_cast<int64_t>(stored_size(b)) + (has_crc(fd) ? 4 : 0);
}

cram_block* cram_read_block(cram_file* fd) {
  Crc32Stream crc;
  crc32_stream_init(&crc);
  int m = iohc_getc(fd->fp);
  int t = m < 0 ? -1 : iohc_getc(fd->fp);
  if (t < 0) {
    set_err(fd, CRAM_ERR_IO);
    return nullptr;
  }
  unsigned char mt[2] = {static_cast<unsigned char>(m), static_cast<unsigned char>(t)};
  crc32_stream_update(&crc, mt, 2);
  std::unique_ptr<cram_block, void (*)(cram_block*)> b(cram_new_block(t, 0), cram_free_block);
  if (!b) {
    set_err(fd, CRAM_ERR_MEMORY);
    return nullptr;
  }
  b->method = b->orig_method = m;
  if (itf8_read(fd, &b->content_id, &crc) < 0 || itf8_read(fd, &b->comp_size, &crc) < 0 ||
      itf8_read(fd, &b->uncomp_size, &crc) < 0 || b->comp_size < 0 || b->uncomp_size < 0) {
    set_err(fd, CRAM_ERR_IO);
    return nullptr;
  }
  // A raw block stores uncomp_size bytes.
  if (m == RAW) b->comp_size = b->uncomp_size;
  size_t n = static_cast<size_t>(b->comp_size);
  if (n) {
    b->data = read_bytes(fd, n);
    if (!b->data) return nullptr;
    b->alloc = n;
  }
  if (m == RAW) b->byte = n;
  if (has_crc(fd)) {
    unsigned char c[4];
    if (iohc_read(c, 1, 4, fd->fp) != 4) {
      set_err(fd, CRAM_ERR_IO);
      return nullptr;
    }
    b->crc32 = uint32_t(c[0]) | (uint32_t(c[1]) << 8) | (uint32_t(c[2]) << 16) | (uint32_t(c[3]) << 24);
    if (!fd->ignore_crc32) {
      if (n) crc32_stream_update(&crc, b->data, n);
      uint32_t got;
      crc32_stream_final(&got, &crc);
      if (got != b->crc32) {
        std::fprintf(stderr, "Block CRC32 failure\n");
        set_err(fd, CRAM_ERR_IO);
        return nullptr;
      }
    }
  }
  b->idx = 0;
  b->bit = 7;
  return b.release();
}

int cram_write_block(cram_file* fd, cram_block* b) {
  if (b->method == RAW) b->comp_size = b->uncomp_size;
  if (!b->hdr_len) encode_header(b);
  size_t n = stored_size(b);
  bool ok = iohc_write(b->hdr, 1, b->hdr_len, fd->fp) == b->hdr_len;
  if (ok && n) ok = iohc_write(b->data, 1, n, fd->fp) == static_cast<int64_t>(n);
  if (ok && has_crc(fd)) {
    unsigned char c[4] = {static_cast<unsigned char>(b->crc32), static_cast<unsigned char>(b->crc32 >> 8),
                          static_cast<unsigned char>(b->crc32 >> 16), static_cast<unsigned char>(b->crc32 >> 24)};
    ok = iohc_write(c, 1, 4, fd->fp) == 4;
  }
  if (!ok) {
    fd->err |= CRAM_ERR_IO;
    fd->sys_errno = errno;
    return -1;
  }
  return 0;
}

namespace {

// The decoded size a stream of the rANS, arithmetic, fqzcomp and name
// tokeniser methods states at its start, which their decoders allocate: -1
// when the stream states none, INT64_MAX when its start cannot hold one.
int64_t stream_stated_size(int method, const unsigned char* in, size_t n) {
  constexpr int64_t kMalformed = INT64_MAX;
  auto le32 = [&](size_t at) -> int64_t {
    if (n < at + 4) return kMalformed;
    return int64_t(in[at]) | (int64_t(in[at + 1]) << 8) | (int64_t(in[at + 2]) << 16) | (int64_t(in[at + 3]) << 24);
  };
  // Seven bits a byte, the most significant first; the top bit says more
  // follow. A 32-bit size takes at most five bytes.
  auto uint7 = [&](size_t at) -> int64_t {
    int64_t v = 0;
    for (size_t i = at; i < n && i < at + 5; ++i) {
      v = (v << 7) | (in[i] & 0x7f);
      if (!(in[i] & 0x80)) return v;
    }
    return kMalformed;
  };
  switch (method) {
    case 4:  // order, stored size, decoded size
      return le32(5);
    case 5:
    case 6:  // flags, then the size unless flag 16 says there is none
      if (n < 1) return kMalformed;
      if (in[0] & 16) return -1;
      return uint7(1);
    case 7:
      return uint7(0);
    case 8:
      return le32(0);
    default:
      return -1;
  }
}

}  // namespace

int cram_uncompress_block(cram_block* b) {
  if (b->uncomp_size == 0) {
    b->method = RAW;
    return 0;
  }
  if (b->method == RAW) return 0;
  const unsigned char* in = b->data;
  size_t n = static_cast<size_t>(b->comp_size);
  size_t want = static_cast<size_t>(b->uncomp_size), got = 0;
  // A stream stating a larger size than the block's cannot decode to the
  // block; refused before its decoder allocates the stated size.
  if (stream_stated_size(b->method, in, n) > static_cast<int64_t>(want)) return -1;
  Buf out;
  switch (b->method) {
    case 1:
      out.reset(ldfl_gunzip(in, n, want));
      if (out) got = want;
      else out.reset(zlib_inflate(in, n, want, &got));
      break;
    case 2: {
      // Output room is bounded: bzip2 cannot expand a block beyond what its
      // input describes by much, and the result must be exactly want bytes.
      out.reset(static_cast<unsigned char*>(std::malloc(want + 1)));
      if (!out) return -1;
      unsigned int sz = static_cast<unsigned int>(std::min<size_t>(want + 1, UINT32_MAX));
      int e = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.get()), &sz,
                                         reinterpret_cast<char*>(const_cast<unsigned char*>(in)),
                                         static_cast<unsigned int>(n), 0, 0);
      if (e != BZ_OK) return -1;
      got = sz;
      break;
    }
    case 3:
      out.reset(lzma_decode(in, n, want, &got));
      break;
    case 4:
      out.reset(cram_lib::rans4x8_uncompress(in, n, &got));
      break;
    case 5:
      out.reset(cram_lib::ransNx16_uncompress(in, n, &got));
      break;
    case 6:
      out.reset(cram_lib::arith_uncompress(in, n, &got));
      break;
    case 7:
      out.reset(cram_lib::fqz_uncompress(in, n, &got));
      break;
    case 8:
      out.reset(cram_lib::tok3_uncompress(in, n, &got));
      break;
    default:
      return -1;
  }
  if (!out || got != want) return -1;
  std::free(b->data);
  b->data = out.release();
  b->alloc = want;
  b->byte = want;
  b->comp_size = b->uncomp_size;
  b->method = RAW;
  b->hdr_len = 0;
  return 0;
}

unsigned char* cram_compress_by_method(cram_slice* s, const unsigned char* in, size_t n, size_t* out_size,
                                       int method, int level, int strat) {
  *out_size = 0;
  switch (method) {
    case GZIP:
    case GZIP_RLE:
    case GZIP_1:
      return gzip_deflate(method, in, n, out_size, level, strat);
    case BZIP2: {
      unsigned int sz = static_cast<unsigned int>(n * 1.01 + 600);
      Buf out(static_cast<unsigned char*>(std::malloc(sz)));
      if (!out) return nullptr;
      int bl = std::clamp(level, 1, 9);
      if (bz_compress(reinterpret_cast<char*>(out.get()), &sz, reinterpret_cast<const char*>(in),
                      static_cast<unsigned int>(n), bl) != BZ_OK)
        return nullptr;
      *out_size = sz;
      return out.release();
    }
    case LZMA: {
      size_t cap = lzma_stream_buffer_bound(n), pos = 0;
      Buf out(static_cast<unsigned char*>(std::malloc(cap)));
      if (!out) return nullptr;
      if (lzma_easy_buffer_encode(static_cast<uint32_t>(std::clamp(level, 0, 9)), LZMA_CHECK_CRC32, &kLzmaArena, in,
                                  n, out.get(), &pos, cap) != LZMA_OK)
        return nullptr;
      *out_size = pos;
      return out.release();
    }
    case RANS0:
    case RANS1:
      return cram_lib::rans4x8_compress(in, n, out_size, method == RANS1 ? 1 : 0);
    case RANS_PR0:
      return cram_lib::ransNx16_compress(in, n, out_size, 0);
    case RANS_PR1: case RANS_PR64: case RANS_PR9: case RANS_PR128:
    case RANS_PR129: case RANS_PR192: case RANS_PR193:
      return cram_lib::ransNx16_compress(in, n, out_size, kOrderFlags[method - RANS_PR1]);
    case ARITH_PR0:
      return cram_lib::arith_compress(in, n, out_size, 0);
    case ARITH_PR1: case ARITH_PR64: case ARITH_PR9: case ARITH_PR128:
    case ARITH_PR129: case ARITH_PR192: case ARITH_PR193:
      return cram_lib::arith_compress(in, n, out_size, kOrderFlags[method - ARITH_PR1]);
    case FQZ:
    case FQZ_b:
    case FQZ_c:
    case FQZ_d: {
      // Per record: its BAM flags and quality length.
      std::vector<uint32_t> lens, flags;
      if (s && !s->crecs.empty() && s->qual_blk) {
        size_t nr = s->crecs.size();
        lens.resize(nr);
        flags.resize(nr);
        for (size_t i = 0; i < nr; ++i) {
          int64_t next = i + 1 < nr ? s->crecs[i + 1].qual : static_cast<int64_t>(s->qual_blk->uncomp_size);
          lens[i] = static_cast<uint32_t>(std::max<int64_t>(0, next - s->crecs[i].qual));
          flags[i] = static_cast<uint32_t>(s->crecs[i].flags);
        }
      } else {
        lens.assign(1, static_cast<uint32_t>(n));
        flags.assign(1, 0);
      }
      return cram_lib::fqz_compress(in, n, out_size, strat, static_cast<int>(lens.size()), lens.data(),
                                    flags.data());
    }
    case TOK3_R:
      return cram_lib::tok3_compress(in, n, out_size, std::min(level, 3), 0);
    case TOK3_A:
      return cram_lib::tok3_compress(in, n, out_size, level, 1);
    default:
      return nullptr;
  }
}

namespace {
// Two output buffers per thread for trial phases: each try writes into the
// one that does not hold the best result so far, so a losing result takes no
// memory of its own (nor page faults); the winner is copied out.
struct TrialScratch {
  unsigned char* p[2] = {};
  size_t cap[2] = {};
  TrialScratch() = default;
  TrialScratch(const TrialScratch&) = delete;
  TrialScratch& operator=(const TrialScratch&) = delete;
  ~TrialScratch() {
    std::free(p[0]);
    std::free(p[1]);
  }
  unsigned char* room(int i, size_t n) {
    if (cap[i] < n) {
      std::free(p[i]);
      p[i] = static_cast<unsigned char*>(std::malloc(n));
      cap[i] = p[i] ? n : 0;
    }
    return p[i];
  }
};
TrialScratch& trial_scratch() {
  static thread_local TrialScratch t;
  return t;
}
// The scratch of tries run at once (ParallelTries): apart from a trial
// loop's own, whose best result may be held in it.
TrialScratch& parallel_scratch() {
  static thread_local TrialScratch t;
  return t;
}

// cram_compress_by_method into scratch buffer i, for the methods whose codec
// fills a given buffer (the same bytes): 1 with the size in *sz, 0 when the
// compression fails, -1 for the other methods.
int compress_into(int method, const unsigned char* in, size_t n, int level, int strat, TrialScratch& sc, int i,
                  size_t* sz) {
  *sz = 0;
  switch (method) {
    case GZIP:
    case GZIP_1: {
      libdeflate_compressor* c = ldfl_compressor(std::clamp(ldfl_level(level), 0, 12));
      if (!c) return 0;
      const size_t cap = libdeflate_gzip_compress_bound(c, n);
      unsigned char* out = sc.room(i, cap);
      if (!out) return 0;
      *sz = libdeflate_gzip_compress(c, in, n, out, cap);
      return *sz ? 1 : 0;
    }
    case GZIP_RLE: {
      const size_t cap = zlib_room(n);
      unsigned char* out = sc.room(i, cap);
      if (!out) return 0;
      *sz = zlib_deflate_to(in, n, out, cap, level, strat);
      return *sz ? 1 : 0;
    }
    case RANS_PR0:
    case RANS_PR1: case RANS_PR64: case RANS_PR9: case RANS_PR128:
    case RANS_PR129: case RANS_PR192: case RANS_PR193: {
      const int f = method == RANS_PR0 ? 0 : kOrderFlags[method - RANS_PR1];
      const size_t cap = cram_lib::ransNx16_bound(n, f);
      unsigned char* out = cap ? sc.room(i, cap) : nullptr;
      if (!out) return 0;
      *sz = cram_lib::ransNx16_compress_to(in, n, out, cap, f);
      return *sz ? 1 : 0;
    }
    case ARITH_PR0:
    case ARITH_PR1: case ARITH_PR64: case ARITH_PR9: case ARITH_PR128:
    case ARITH_PR129: case ARITH_PR192: case ARITH_PR193: {
      const int f = method == ARITH_PR0 ? 0 : kOrderFlags[method - ARITH_PR1];
      const size_t cap = cram_lib::arith_bound(n, f);
      unsigned char* out = cap ? sc.room(i, cap) : nullptr;
      if (!out) return 0;
      *sz = cram_lib::arith_compress_to(in, n, out, cap, f);
      return *sz ? 1 : 0;
    }
    default:
      return -1;
  }
}
}  // namespace

const char* cram_block_method2str(int m) { return m >= 0 && m < CRAM_METHODS ? kMethods[m].name : "?"; }

const char* cram_content_type2str(int t) {
  static const char* const names[] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                      "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
  return t >= 0 && t <= 5 ? names[t] : "?";
}

int cram_method_cram_id(int m) { return m >= 0 && m < CRAM_METHODS ? kMethods[m].cram_id : 0; }

namespace {
// The cost-factor weight of a level.
double level_weight(int level, bool* scale) {
  *scale = true;
  if (level <= 1) return 4;
  if (level <= 3) return 1;
  if (level <= 6) return 0.5;
  if (level == 7) return 1.0 / 3;
  *scale = false;
  return 0;
}

void install(cram_block* b, unsigned char* data, size_t size, int method) {
  std::free(b->data);
  b->data = data;
  b->alloc = size;
  b->comp_size = static_cast<int32_t>(size);
  b->method = method;
}
}  // namespace

namespace {

// A block's tries run at once on a pool: each method's size (0: failed) and
// the smallest result, the lowest method on equal sizes, which is the one
// the tries made one after another keep.
struct ParallelTries {
  size_t sz[CRAM_METHODS] = {};
  bool tried[CRAM_METHODS] = {};
  int best_k = -1;
  size_t best_sz = 0;
  unsigned char* best = nullptr;
  ParallelTries() = default;
  ParallelTries(const ParallelTries&) = delete;
  ParallelTries& operator=(const ParallelTries&) = delete;
  ~ParallelTries() { std::free(best); }

  // Tries methods ks on in (n bytes). False when memory ran out.
  bool run(thread_coop* pool, cram_slice* s, const unsigned char* in, size_t n, int level, int major,
           const std::vector<int>& ks) {
    struct Job {
      std::vector<int> ks;
      std::atomic<size_t> next{0};
      std::mutex mutex;
      std::condition_variable cond;
      size_t finished = 0;
      bool failed = false;
      cram_slice* s;
      const unsigned char* in;
      size_t n;
      int level, major;
      ParallelTries* res;
    };
    auto job = std::make_shared<Job>();
    job->ks = ks;
    job->s = s;
    job->in = in;
    job->n = n;
    job->level = level;
    job->major = major;
    job->res = this;
    // A helper that starts after the last method was taken just ends; the
    // results are not touched then.
    auto work = [](Job& j) {
      for (;;) {
        const size_t i = j.next.fetch_add(1);
        if (i >= j.ks.size()) return;
        const int k = j.ks[i];
        bool failed = false;
        unsigned char* own = nullptr;
        try {
          size_t sz = 0;
          TrialScratch& sc = parallel_scratch();
          const int lv = level_for(k, j.level), st = strat_for(k, j.major);
          const int into = compress_into(k, j.in, j.n, lv, st, sc, 0, &sz);
          const unsigned char* bytes = nullptr;
          if (into < 0) bytes = own = cram_compress_by_method(j.s, j.in, j.n, &sz, k, lv, st);
          else if (into > 0) bytes = sc.p[0];
          std::lock_guard<std::mutex> lock(j.mutex);
          ParallelTries& r = *j.res;
          r.tried[k] = true;
          r.sz[k] = bytes ? sz : 0;
          if (bytes && (r.best_k < 0 || sz < r.best_sz || (sz == r.best_sz && k < r.best_k))) {
            unsigned char* keep = own;
            if (!keep) {
              keep = static_cast<unsigned char*>(std::malloc(sz));
              if (keep) std::memcpy(keep, bytes, sz);
            }
            if (!keep) {
              failed = true;
            } else {
              std::free(r.best);
              r.best = keep;
              own = nullptr;
              r.best_k = k;
              r.best_sz = sz;
            }
          }
        } catch (...) {
          failed = true;
        }
        std::free(own);
        std::lock_guard<std::mutex> lock(j.mutex);
        if (failed) j.failed = true;
        if (++j.finished == j.ks.size()) j.cond.notify_all();
      }
    };
    const size_t helpers = std::min<size_t>(7, ks.size() - 1);
    for (size_t h = 0; h < helpers; ++h) pool->submit([job, work] { work(*job); });
    work(*job);
    std::unique_lock<std::mutex> lock(job->mutex);
    job->cond.wait(lock, [&] { return job->finished == job->ks.size(); });
    return !job->failed;
  }
};
}  // namespace

int cram_compress_block(cram_file* fd, cram_slice* s, cram_block* b, cram_method_trials* t, int mask, int level) {
  if (!b || b->method != RAW) return 0;
  if (mask == -1) mask = (1 << GZIP) | (fd->use_bz2 ? 1 << BZIP2 : 0) | (fd->use_lzma ? 1 << LZMA : 0);
  if (level == -1) level = fd->level;
  const size_t n = static_cast<size_t>(b->uncomp_size);
  if (mask == 0 || level == 0 || n == 0) {
    b->comp_size = b->uncomp_size;
    b->hdr_len = 0;
    cram_block_finalise(fd, b);
    return 0;
  }
  const char* debug = std::getenv("debug_compress_block");
  mask &= ~((1 << 9) | (1 << 10));
  if (debug && debug[0] == 'r' && mask) {
    static thread_local std::mt19937 rng(std::random_device{}());
    int k;
    do k = static_cast<int>(rng() % 32);
    while (!(mask & (1 << k)));
    mask = 1 << k;
  }
  const int major = fd->version >> 8;
  int tries = 0;
  if (!t) {
    size_t sz = 0;
    unsigned char* out = gzip_deflate(GZIP, b->data, n, &sz, level, 1);
    if (!out) {
      std::fprintf(stderr, "Compression failed!");
      fd->err |= CRAM_ERR_IO;
      return -1;
    }
    tries = 1;
    if (sz < n) install(b, out, sz, GZIP);
    else std::free(out);
  } else {
    const int32_t A = t->avg_size;
    const int64_t delta = std::llabs(static_cast<int64_t>(n) - A);
    if (fd->version > 0x300 && A != 0 &&
        (static_cast<int64_t>(n) + 999 >= 4 * (static_cast<int64_t>(A) + 1000) ||
         static_cast<int64_t>(n) + 1000 < (static_cast<int64_t>(A) + 1000) / 4) &&
        10 * static_cast<int64_t>(t->avg_delta) < delta)
      t->next_trial = 0;
    t->avg_size = static_cast<int32_t>(std::trunc(std::trunc(n * 0.2 + A) * 0.8));
    t->avg_delta = static_cast<int32_t>(std::trunc((delta + t->avg_delta) * 0.9));
    bool trial = t->trials_left > 0;
    if (!trial && --t->next_trial > 0) {
      // A series whose trials kept nothing stays raw.
      if (t->method == RAW) goto done;
      size_t sz = 0;
      unsigned char* out =
          cram_compress_by_method(s, b->data, n, &sz, t->method, level_for(t->method, level), t->strat);
      if (!out) return -1;
      tries = 1;
      if (sz < n) install(b, out, sz, t->method);
      else std::free(out);
    } else {
      int allowed = t->revised_method ? t->revised_method : mask;
      if (!t->revised_method) t->revised_method = mask;
      if (t->next_trial <= 0) {
        t->trials_left = 2;
        t->next_trial = 50;
        for (auto& v : t->sz) v /= 2;
      }
      // The best result so far: in scratch buffer best_in, or (best_in -1)
      // a buffer of its own in best.
      TrialScratch& sc = trial_scratch();
      unsigned char* best = nullptr;
      int best_in = -1;
      size_t best_sz = n;
      int best_m = RAW;
      const int64_t penalty = 2 * (static_cast<int64_t>(n) + 500);
      // Output sizes of this block by method (0: none yet). A bit-packing
      // method whose flag the codec drops for this block writes the bytes of
      // its unpacked twin, a lower method tried before it: its size is that
      // one's, and it cannot beat it, so it is not compressed again.
      size_t made[CRAM_METHODS] = {};
      int pack_noop = -1;  // unknown
      // A large block of a trial container (the file's only container being
      // encoded) tries its methods at once on the pool; the loop below then
      // takes their sizes in method order.
      ParallelTries par;
      if (fd->pool && n >= 65536 && thread_coop::nesting_level() + 1 < thread_coop::kLevels) {
        std::vector<int> ks;
        for (int k = 0; k < CRAM_METHODS; ++k) {
          if (!(allowed & (1 << k)) || k == 9 || k == 10) continue;
          const int twin = cram_unpacked_twin(k);
          if (twin >= 0 && (allowed & (1 << twin)) && twin != 9 && twin != 10) {
            if (pack_noop < 0) pack_noop = cram_lib::pack_flag_is_noop(b->data, n);
            if (pack_noop) continue;  // takes its twin's size below
          }
          ks.push_back(k);
        }
        if (ks.size() >= 2 && !par.run(fd->pool, s, b->data, n, level, major, ks)) {
          fd->err |= CRAM_ERR_MEMORY;
          return -1;
        }
      }
      for (int k = 0; k < CRAM_METHODS; ++k) {
        int64_t booked = penalty;
        if ((allowed & (1 << k)) && k != 9 && k != 10) {
          const int twin = cram_unpacked_twin(k);
          if (twin >= 0 && made[twin]) {
            if (pack_noop < 0) pack_noop = cram_lib::pack_flag_is_noop(b->data, n);
            if (pack_noop) {
              ++tries;
              made[k] = made[twin];
              t->sz[k] += static_cast<int32_t>(made[k]) + 2000;
              continue;
            }
          }
          size_t sz = 0;
          const int slot = best_in == 0 ? 1 : 0;
          int into;
          unsigned char* out = nullptr;
          if (par.tried[k]) {
            // 2: the result is held by par (its best when it is the best).
            sz = par.sz[k];
            into = sz ? 2 : 0;
          } else {
            into = compress_into(k, b->data, n, level_for(k, level), strat_for(k, major), sc, slot, &sz);
            out = into < 0 ? cram_compress_by_method(s, b->data, n, &sz, k, level_for(k, level),
                                                     strat_for(k, major))
                           : nullptr;
          }
          ++tries;
          if (into > 0 || out) {
            booked = static_cast<int64_t>(sz);
            made[k] = sz;
            if (sz < best_sz) {
              std::free(best);
              best = out;
              best_in = out ? -1 : into == 2 ? -2 : slot;
              best_sz = sz;
              best_m = k;
            } else {
              std::free(out);
            }
          }
        }
        t->sz[k] += static_cast<int32_t>(booked) + 2000;
      }
      if (best_m != RAW && best_in == -2) {
        // The smallest of par's results is the smallest of all.
        assert(par.best_k == best_m && par.best_sz == best_sz);
        best = par.best;
        par.best = nullptr;
      } else if (best_m != RAW && best_in >= 0) {
        best = static_cast<unsigned char*>(std::malloc(best_sz));
        if (!best) {
          fd->err |= CRAM_ERR_MEMORY;
          return -1;
        }
        std::memcpy(best, sc.p[best_in], best_sz);
      }
      if (best) install(b, best, best_sz, best_m);
      if (--t->trials_left == 0) {
        bool scale;
        double f = level_weight(fd->level, &scale);
        for (int k = 0; k < CRAM_METHODS; ++k)
          if (scale) t->sz[k] = static_cast<int32_t>(std::trunc(t->sz[k] * (1 + (kMethods[k].cost - 1) * f)));
        t->sz[9] = t->sz[10] = 2147483647;
        int chosen = RAW;
        int32_t chosen_sz = INT32_MAX;
        bool found = false;
        for (int k = 0; k < CRAM_METHODS; ++k)
          if ((allowed & (1 << k)) && t->sz[k] > 0 && (!found || t->sz[k] < chosen_sz)) {
            found = true;
            chosen = k;
            chosen_sz = t->sz[k];
          }
        if (chosen == t->method) {
          t->next_trial = static_cast<int32_t>(std::trunc(t->next_trial * std::min(1 + t->repeat / 4.0, 2.0)));
          ++t->repeat;
        } else {
          t->repeat = 0;
        }
        t->method = chosen;
        t->strat = strat_for(chosen, major);
        const int mul = fd->level >= 7 ? 2 : 1;
        for (int k = 0; k < CRAM_METHODS; ++k) {
          if (k == chosen) {
            t->cnt[k] = 0;
            t->extra[k] = 0;
          } else if (found && t->sz[k] > t->sz[chosen]) {
            if (is_fqz(k)) {
              allowed &= ~(1 << k);
              continue;
            }
            if (++t->cnt[k] >= 4 * mul) {
              t->extra[k] += static_cast<double>(t->sz[k]) / t->sz[chosen] - 1;
              if (t->extra[k] >= 0.2 * mul) allowed &= ~(1 << k);
            }
          }
        }
        t->revised_method = allowed;
      }
    }
  }
done:
  if (debug)
    std::fprintf(stderr, "Compressed block ID %d from %d to %d by method %s ntry %d\n", b->content_id,
                 b->uncomp_size, b->method == RAW ? b->uncomp_size : b->comp_size, cram_block_method2str(b->method),
                 tries);
  if (b->method == RAW) b->comp_size = b->uncomp_size;
  b->method = cram_method_cram_id(b->method);
  b->hdr_len = 0;
  cram_block_finalise(fd, b);
  return 0;
}

int cram_compress_calls(cram_file* fd, cram_slice* s, const std::vector<cram_compress_call>& calls) {
  const size_t n = calls.size();
  // Groups: calls joined by a shared block or trial record (union-find over
  // the few calls of a slice), each run in list order.
  std::vector<size_t> up(n);
  for (size_t i = 0; i < n; ++i) up[i] = i;
  auto root = [&](size_t i) {
    while (up[i] != i) i = up[i] = up[up[i]];
    return i;
  };
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < i; ++j)
      if (calls[j].b == calls[i].b || (calls[i].t && calls[j].t == calls[i].t)) up[root(i)] = root(j);
  std::vector<std::vector<size_t>> groups;
  std::vector<size_t> group_of(n, SIZE_MAX);
  for (size_t i = 0; i < n; ++i) {
    const size_t r = root(i);
    if (group_of[r] == SIZE_MAX) {
      group_of[r] = groups.size();
      groups.emplace_back();
    }
    groups[group_of[r]].push_back(i);
  }
  // Largest groups first, so that the long compressions start early.
  std::vector<size_t> order(groups.size());
  std::vector<int64_t> weight(groups.size(), 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    order[g] = g;
    for (size_t i : groups[g]) weight[g] += calls[i].b ? calls[i].b->uncomp_size : 0;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight[a] > weight[b]; });
  // Small slices are not worth the hand-over.
  int64_t total = 0;
  for (int64_t w : weight) total += w;
  thread_coop* pool = total >= 65536 && thread_coop::nesting_level() + 1 < thread_coop::kLevels ? fd->pool : nullptr;
  // The groups are taken in turn by this thread and by up to three helper
  // tasks; a helper that starts after the last group was taken just ends.
  // This thread waits only for groups already running elsewhere (it takes
  // the largest first), without taking other pool work meanwhile.
  struct Shared {
    std::vector<cram_compress_call> calls;
    std::vector<std::vector<size_t>> groups;
    std::vector<size_t> order;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable cond;
    size_t finished = 0;
    cram_file* fd;
    cram_slice* s;
  };
  auto sh = std::make_shared<Shared>();
  sh->calls = calls;
  sh->groups = std::move(groups);
  sh->order = std::move(order);
  sh->fd = fd;
  sh->s = s;
  auto work = [](Shared& x) {
    for (;;) {
      const size_t k = x.next.fetch_add(1);
      if (k >= x.order.size()) return;
      try {
        for (size_t i : x.groups[x.order[k]]) {
          const cram_compress_call& c = x.calls[i];
          if (cram_compress_block(x.fd, x.s, c.b, c.t, c.mask, c.level) < 0) {
            x.failed = true;
            break;
          }
        }
      } catch (...) {
        // No memory: the slice fails like a failed compression.
        x.fd->err |= CRAM_ERR_MEMORY;
        x.failed = true;
      }
      std::lock_guard<std::mutex> lock(x.mutex);
      if (++x.finished == x.order.size()) x.cond.notify_all();
    }
  };
  if (pool && sh->order.size() > 1) {
    // Only workers that sleep now get helpers: with every thread busy the
    // groups run here, without tasks that would only find them taken.
    const size_t idle = static_cast<size_t>(pool->idle_takers());
    const size_t helpers = std::min<size_t>({3, sh->order.size() - 1, idle});
    for (size_t h = 0; h < helpers; ++h) pool->submit([sh, work] { work(*sh); });
  }
  work(*sh);
  {
    std::unique_lock<std::mutex> lock(sh->mutex);
    sh->cond.wait(lock, [&] { return sh->finished == sh->order.size(); });
  }
  return sh->failed ? -1 : 0;
}

namespace {
int copy_pieces(IOHandle* src, IOHandle* dst, int64_t count, size_t piece) {
  std::vector<unsigned char> buf(piece);
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(piece)));
    if (iohc_read(buf.data(), 1, n, src) != static_cast<int64_t>(n)) return -1;
    if (dst && iohc_write(buf.data(), 1, n, dst) != static_cast<int64_t>(n)) return -1;
    count -= static_cast<int64_t>(n);
  }
  return 0;
}
}  // namespace

int cram_copy_bytes(IOHandle* src, IOHandle* dst, int64_t count) {
  // Between two files the kernel copies without passing the bytes through
  // our buffers; what it cannot copy goes the plain way.
  auto* from = dynamic_cast<POSIXIOHandle*>(src);
  auto* to = dynamic_cast<POSIXIOHandle*>(dst);
  if (from && to && count > 0) {
    const int64_t copied = to->kernel_copy_from(from, count);
    if (copied < 0) return -1;
    count -= copied;
  }
  return copy_pieces(src, dst, count, 16384);
}

int cram_skip_forward(cram_file* fd, int64_t count) {
  if (copy_pieces(fd->fp, nullptr, count, 65536) < 0) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return 0;
}
