// Block-method timings for cram-codec-bench: collects the blocks of a CRAM
// file by kind (qualities, names, bases, tags), then for each method times
// compressing and decompressing them through our block layer and through
// direct library calls on the same buffers; then libdeflate against zlib at
// the same levels (size and time).
//
//   cram_codec_tool FILE.cram
#include <bzlib.h>
#include <htscodecs/arith_dynamic.h>
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"

namespace {

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

std::map<std::string, std::vector<std::string>> collect(const char* path) {
  std::map<std::string, std::vector<std::string>> out;
  cram_file* fd = cram_open(path, "rb");
  if (!fd) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(1);
  }
  while (cram_container* c = cram_read_container(fd)) {
    if (cram_block* ch = cram_read_block(fd)) cram_free_block(ch);
    for (int s = 0; s < c->num_landmarks; ++s) {
      cram_slice* sl = cram_read_slice(fd);
      if (!sl) break;
      for (cram_block* b : sl->block) {
        if (cram_uncompress_block(b) < 0 || b->uncomp_size == 0) continue;
        std::string kind = b->content_id == 12 ? "qual" : b->content_id == 11 ? "names"
                           : (b->content_id == 30 || b->content_id == 13 || b->content_id == 14) ? "bases"
                           : b->content_id > 255 ? "tags" : "other";
        out[kind].emplace_back(reinterpret_cast<char*>(b->data), b->uncomp_size);
      }
      cram_free_slice(sl);
    }
    cram_free_container(c);
  }
  cram_close(fd);
  return out;
}

// Direct library call for a method, as the block layer would make it.
unsigned char* direct(int m, const std::string& in, size_t* out) {
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(in.data()));
  unsigned n = static_cast<unsigned>(in.size());
  unsigned sz = 0;
  unsigned char* r = nullptr;
  static const int flags[7] = {1, 64, 9, 128, 129, 192, 193};
  auto nx16 = [](int f) {
    return (f & 1) | (f & 8 ? RANS_ORDER_STRIPE : 0) | (f & 64 ? RANS_ORDER_RLE : 0) | (f & 128 ? RANS_ORDER_PACK : 0);
  };
  switch (m) {
    case GZIP: case GZIP_RLE: case GZIP_1: {
      uLongf cap = compressBound(n) + 64;
      r = static_cast<unsigned char*>(std::malloc(cap));
      z_stream s{};
      deflateInit2(&s, m == GZIP_1 ? 1 : 5, Z_DEFLATED, 31, 9, m == GZIP ? 1 : m == GZIP_RLE ? 3 : 0);
      s.next_in = p;
      s.avail_in = n;
      s.next_out = r;
      s.avail_out = static_cast<uInt>(cap);
      deflate(&s, Z_FINISH);
      *out = s.total_out;
      deflateEnd(&s);
      return r;
    }
    case BZIP2:
      sz = static_cast<unsigned>(n * 1.01 + 600);
      r = static_cast<unsigned char*>(std::malloc(sz));
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(r), &sz, reinterpret_cast<char*>(p), n, 5, 0, 30);
      *out = sz;
      return r;
    case LZMA: {
      size_t cap = lzma_stream_buffer_bound(n), pos = 0;
      r = static_cast<unsigned char*>(std::malloc(cap));
      lzma_easy_buffer_encode(5, LZMA_CHECK_CRC32, nullptr, p, n, r, &pos, cap);
      *out = pos;
      return r;
    }
    case RANS0: case RANS1:
      r = rans_compress(p, n, &sz, m == RANS1);
      break;
    case RANS_PR0:
      r = rans_compress_4x16(p, n, &sz, RANS_ORDER_SIMD_AUTO);
      break;
    case ARITH_PR0:
      r = arith_compress(p, n, &sz, 0);
      break;
    case TOK3_R: case TOK3_A: {
      int len = 0;
      r = tok3_encode_names(reinterpret_cast<char*>(p), static_cast<int>(n), m == TOK3_R ? 3 : 5, m == TOK3_A, &len,
                            nullptr);
      *out = static_cast<size_t>(len);
      return r;
    }
    default:
      if (m >= RANS_PR1 && m <= RANS_PR193) r = rans_compress_4x16(p, n, &sz, nx16(flags[m - RANS_PR1]) | RANS_ORDER_SIMD_AUTO);
      else if (m >= ARITH_PR1 && m <= ARITH_PR193) r = arith_compress(p, n, &sz, nx16(flags[m - ARITH_PR1]));
      else if (m == FQZ || (m >= FQZ_b && m <= FQZ_d)) {
        uint32_t len = n, flag = 0;
        fqz_slice s{1, &len, &flag};
        size_t o = 0;
        int var = m == FQZ ? 0 : m - FQZ_b + 1;
        r = reinterpret_cast<unsigned char*>(fqz_compress(3, &s, reinterpret_cast<char*>(p), n, &o, var, nullptr));
        *out = o;
        return r;
      }
  }
  *out = sz;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cram_codec_tool FILE.cram\n");
    return 2;
  }
  auto kinds = collect(argv[1]);
  cram_file fd;
  fd.version = 0x301;
  std::printf("%-7s %-12s %12s %10s %10s %10s %10s %7s\n", "kind", "method", "raw", "size", "ours_s", "direct_s",
              "ours_dec_s", "ratio");
  for (auto& [kind, bufs] : kinds) {
    if (kind == "other") continue;
    size_t raw = 0;
    for (auto& b : bufs) raw += b.size();
    for (int m = 1; m < CRAM_METHODS; ++m) {
      if (m == 9 || m == 10) continue;
      if ((m == TOK3_R || m == TOK3_A) && kind != "names") continue;
      int strat = m == GZIP ? 1 : m == GZIP_RLE ? 3 : m == FQZ ? 3 : m == FQZ_b ? 3 + 256 : m == FQZ_c ? 3 + 512
                  : m == FQZ_d ? 3 + 768 : m == TOK3_A ? 1 : 0;
      size_t size = 0;
      auto t0 = Clock::now();
      std::vector<cram_block*> blocks;
      for (auto& b : bufs) {
        size_t sz = 0;
        unsigned char* out = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(b.data()),
                                                     b.size(), &sz, m, m == GZIP_1 ? 1 : (m == TOK3_R ? 3 : 5), strat);
        cram_block* blk = cram_new_block(EXTERNAL, 1);
        blk->method = cram_method_cram_id(m);
        blk->data = out;
        blk->comp_size = static_cast<int32_t>(sz);
        blk->uncomp_size = static_cast<int32_t>(b.size());
        blocks.push_back(blk);
        size += sz;
      }
      double ours = secs(t0);
      t0 = Clock::now();
      for (auto& b : bufs) {
        size_t sz = 0;
        std::free(direct(m, b, &sz));
      }
      double lib = secs(t0);
      t0 = Clock::now();
      for (cram_block* blk : blocks) {
        if (blk->data) cram_uncompress_block(blk);
        cram_free_block(blk);
      }
      double dec = secs(t0);
      std::printf("%-7s %-12s %12zu %10zu %10.4f %10.4f %10.4f %7.3f\n", kind.c_str(), cram_block_method2str(m), raw,
                  size, ours, lib, dec, lib > 0 ? ours / lib : 0.0);
    }
  }
  // libdeflate against zlib (gzip wrapper), same levels.
  std::printf("\n%-7s %-5s %12s %12s %10s %10s %10s %10s\n", "kind", "level", "zlib_size", "ldfl_size", "zlib_s",
              "ldfl_s", "zinfl_s", "ldinfl_s");
  for (auto& [kind, bufs] : kinds) {
    if (kind == "other") continue;
    for (int level : {1, 5, 9}) {
      size_t zs = 0, ls = 0;
      std::vector<std::pair<std::string, size_t>> zout;
      auto t0 = Clock::now();
      for (auto& b : bufs) {
        size_t sz = 0;
        unsigned char* o = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(b.data()),
                                                   b.size(), &sz, GZIP_1, level, 0);
        zs += sz;
        zout.emplace_back(std::string(reinterpret_cast<char*>(o), sz), b.size());
        std::free(o);
      }
      double zt = secs(t0);
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
      t0 = Clock::now();
      for (auto& b : bufs) {
        std::vector<char> o(libdeflate_gzip_compress_bound(c, b.size()));
        ls += libdeflate_gzip_compress(c, b.data(), b.size(), o.data(), o.size());
      }
      double lt = secs(t0);
      libdeflate_free_compressor(c);
      t0 = Clock::now();
      for (auto& [z, n] : zout) {
        std::vector<char> o(n);
        uLongf on = n;
        z_stream s{};
        inflateInit2(&s, 47);
        s.next_in = reinterpret_cast<Bytef*>(z.data());
        s.avail_in = static_cast<uInt>(z.size());
        s.next_out = reinterpret_cast<Bytef*>(o.data());
        s.avail_out = static_cast<uInt>(on);
        inflate(&s, Z_FINISH);
        inflateEnd(&s);
      }
      double zi = secs(t0);
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      t0 = Clock::now();
      for (auto& [z, n] : zout) {
        std::vector<char> o(n);
        libdeflate_gzip_decompress(d, z.data(), z.size(), o.data(), n, nullptr);
      }
      double li = secs(t0);
      libdeflate_free_decompressor(d);
      std::printf("%-7s %-5d %12zu %12zu %10.4f %10.4f %10.4f %10.4f\n", kind.c_str(), level, zs, ls, zt, lt, zi, li);
    }
  }
  return 0;
}
