// Block-method timings for cram-codec-bench: collects the blocks of a CRAM
// file by kind (qualities, names, bases, tags), then for each method times
// compressing and decompressing them through our block layer and through
// direct library calls on the same buffers (process CPU time, best of
// CRAM_BENCH_REPEATS rounds, the two sides alternating); then libdeflate
// against zlib at the same levels (size and time).
//
// Under callgrind (valgrind --tool=callgrind --collect-atstart=no) each
// timed phase is one dump named "KIND METHOD ours|direct comp|dec", so the
// instruction counts of the two sides can be compared without timing noise.
//
//   cram_codec_tool FILE.cram
//   CRAM_BENCH_REPEATS=5 CRAM_BENCH_KIND_MB=16 cram_codec_tool FILE.cram
#include <bzlib.h>
#include <htscodecs/arith_dynamic.h>
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/rANS_static.h>
#include <htscodecs/rANS_static4x16.h>
#include <htscodecs/tokenise_name3.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"

namespace {

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

long env_long(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

std::map<std::string, std::vector<std::string>> collect(const char* path, size_t cap) {
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, size_t> bytes;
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
        if (bytes[kind] >= cap) continue;
        bytes[kind] += b->uncomp_size;
        out[kind].emplace_back(reinterpret_cast<char*>(b->data), b->uncomp_size);
      }
      cram_free_slice(sl);
    }
    cram_free_container(c);
  }
  cram_close(fd);
  return out;
}

const int kFlags[7] = {1, 64, 9, 128, 129, 192, 193};
int nx16(int f) {
  return (f & 1) | (f & 8 ? RANS_ORDER_STRIPE : 0) | (f & 64 ? RANS_ORDER_RLE : 0) | (f & 128 ? RANS_ORDER_PACK : 0);
}
bool is_gzip(int m) { return m == GZIP || m == GZIP_RLE || m == GZIP_1; }

// Direct library call for a method, as the block layer would make it: the
// gzip methods whose output any inflater reads (GZIP, GZIP_1) on
// libdeflate, GZIP_RLE (a strategy libdeflate lacks) on zlib.
unsigned char* direct(int m, const std::string& in, size_t* out) {
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(in.data()));
  unsigned n = static_cast<unsigned>(in.size());
  unsigned sz = 0;
  unsigned char* r = nullptr;
  switch (m) {
    case GZIP: case GZIP_1: {
      libdeflate_compressor* c = libdeflate_alloc_compressor(m == GZIP_1 ? 1 : 5);
      size_t cap = libdeflate_gzip_compress_bound(c, n);
      r = static_cast<unsigned char*>(std::malloc(cap));
      *out = libdeflate_gzip_compress(c, p, n, r, cap);
      libdeflate_free_compressor(c);
      return r;
    }
    case GZIP_RLE: {
      uLongf cap = compressBound(n) + 64;
      r = static_cast<unsigned char*>(std::malloc(cap));
      z_stream s{};
      deflateInit2(&s, 5, Z_DEFLATED, 31, 9, Z_RLE);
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
      if (m >= RANS_PR1 && m <= RANS_PR193) r = rans_compress_4x16(p, n, &sz, nx16(kFlags[m - RANS_PR1]) | RANS_ORDER_SIMD_AUTO);
      else if (m >= ARITH_PR1 && m <= ARITH_PR193) r = arith_compress(p, n, &sz, nx16(kFlags[m - ARITH_PR1]));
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

// Direct decompression of a block made by method m into its known raw size.
unsigned char* direct_dec(int m, const std::string& in, size_t raw, size_t* out) {
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(in.data()));
  unsigned n = static_cast<unsigned>(in.size());
  unsigned sz = 0;
  unsigned char* r = nullptr;
  *out = 0;
  if (is_gzip(m)) {
    static thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    r = static_cast<unsigned char*>(std::malloc(raw));
    size_t got = 0;
    if (libdeflate_gzip_decompress(d, p, n, r, raw, &got) == LIBDEFLATE_SUCCESS) *out = got;
    return r;
  }
  switch (m) {
    case BZIP2: {
      r = static_cast<unsigned char*>(std::malloc(raw + 1));
      sz = static_cast<unsigned>(raw + 1);
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(r), &sz, reinterpret_cast<char*>(p), n, 0, 0);
      *out = sz;
      return r;
    }
    case LZMA: {
      r = static_cast<unsigned char*>(std::malloc(raw + 1));
      uint64_t limit = lzma_easy_decoder_memusage(9);
      size_t ip = 0, op = 0;
      lzma_stream_buffer_decode(&limit, 0, nullptr, p, &ip, n, r, &op, raw + 1);
      *out = op;
      return r;
    }
    case RANS0: case RANS1:
      r = rans_uncompress(p, n, &sz);
      break;
    case TOK3_R: case TOK3_A: {
      uint32_t len = 0;
      r = tok3_decode_names(p, n, &len);
      *out = len;
      return r;
    }
    case FQZ: case FQZ_b: case FQZ_c: case FQZ_d: {
      size_t o = 0;
      r = reinterpret_cast<unsigned char*>(fqz_decompress(reinterpret_cast<char*>(p), n, &o, nullptr, 0));
      *out = o;
      return r;
    }
    default:
      if (m == RANS_PR0 || (m >= RANS_PR1 && m <= RANS_PR193)) r = rans_uncompress_4x16(p, n, &sz);
      else r = arith_uncompress(p, n, &sz);
  }
  *out = sz;
  return r;
}

int strategy(int m) {
  return m == GZIP ? 1 : m == GZIP_RLE ? 3 : m == FQZ ? 3 : m == FQZ_b ? 3 + 256 : m == FQZ_c ? 3 + 512
         : m == FQZ_d ? 3 + 768 : m == TOK3_A ? 1 : 0;
}
int level(int m) { return m == GZIP_1 ? 1 : (m == TOK3_R ? 3 : 5); }

struct Phase {
  const char* label;
  std::string name;
  double best = 1e30;
  template <class F>
  void run(F&& f) {
    const bool vg = RUNNING_ON_VALGRIND;
    if (vg) CALLGRIND_ZERO_STATS;
    double t0 = cpu_now();
    if (vg) CALLGRIND_TOGGLE_COLLECT;
    f();
    if (vg) {
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_DUMP_STATS_AT(name.c_str());
    }
    best = std::min(best, cpu_now() - t0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cram_codec_tool FILE.cram\n");
    return 2;
  }
  const bool vg = RUNNING_ON_VALGRIND;
  const int repeats = vg ? 1 : static_cast<int>(std::max(1L, env_long("CRAM_BENCH_REPEATS", 3)));
  const size_t cap = static_cast<size_t>(env_long("CRAM_BENCH_KIND_MB", 1L << 20)) << 20;
  auto kinds = collect(argv[1], cap);
  std::printf("best of %d rounds, process CPU seconds; ratio = ours / direct\n", repeats);
  std::printf("%-7s %-12s %11s %10s %9s %9s %7s %9s %9s %7s\n", "kind", "method", "raw", "size", "ours_c", "direct_c",
              "ratio_c", "ours_d", "direct_d", "ratio_d");
  std::vector<double> all;
  double worst = 0;
  std::string worst_row;
  for (auto& [kind, bufs] : kinds) {
    if (kind == "other") continue;
    size_t raw = 0;
    for (auto& b : bufs) raw += b.size();
    for (int m = 1; m < CRAM_METHODS; ++m) {
      if (m == 9 || m == 10) continue;
      if ((m == TOK3_R || m == TOK3_A) && kind != "names") continue;
      std::string row = kind + " " + cram_block_method2str(m);
      Phase oc{"", row + " ours comp"}, dc{"", row + " direct comp"}, od{"", row + " ours dec"},
          dd{"", row + " direct dec"};
      std::vector<std::string> comp(bufs.size());
      size_t size = 0;
      bool ok = true;
      for (int round = 0; round < repeats; ++round) {
        // Alternate which side runs first so drift hits both alike.
        auto ours = [&] {
          oc.run([&] {
            size = 0;
            for (size_t i = 0; i < bufs.size(); ++i) {
              size_t sz = 0;
              unsigned char* out = cram_compress_by_method(
                  nullptr, reinterpret_cast<const unsigned char*>(bufs[i].data()), bufs[i].size(), &sz, m, level(m),
                  strategy(m));
              if (!out) ok = false;
              else comp[i].assign(reinterpret_cast<char*>(out), sz);
              std::free(out);
              size += sz;
            }
          });
        };
        auto lib = [&] {
          dc.run([&] {
            for (auto& b : bufs) {
              size_t sz = 0;
              std::free(direct(m, b, &sz));
            }
          });
        };
        if (round & 1) { lib(); ours(); } else { ours(); lib(); }
        if (!ok) break;
        std::vector<cram_block*> blocks;
        for (size_t i = 0; i < bufs.size(); ++i) {
          cram_block* blk = cram_new_block(EXTERNAL, 1);
          blk->method = cram_method_cram_id(m);
          blk->data = static_cast<unsigned char*>(std::malloc(comp[i].size()));
          std::memcpy(blk->data, comp[i].data(), comp[i].size());
          blk->comp_size = static_cast<int32_t>(comp[i].size());
          blk->uncomp_size = static_cast<int32_t>(bufs[i].size());
          blocks.push_back(blk);
        }
        std::vector<int> rc(blocks.size());
        auto ours_dec = [&] {
          od.run([&] {
            for (size_t i = 0; i < blocks.size(); ++i) rc[i] = cram_uncompress_block(blocks[i]);
          });
        };
        std::vector<std::pair<unsigned char*, size_t>> lib_out(bufs.size());
        auto lib_dec = [&] {
          dd.run([&] {
            for (size_t i = 0; i < bufs.size(); ++i)
              lib_out[i].first = direct_dec(m, comp[i], bufs[i].size(), &lib_out[i].second);
          });
        };
        if (round & 1) { lib_dec(); ours_dec(); } else { ours_dec(); lib_dec(); }
        // Both sides must give back the raw bytes (checked outside the timing).
        for (size_t i = 0; i < bufs.size(); ++i) {
          if (rc[i] < 0 || std::memcmp(blocks[i]->data, bufs[i].data(), bufs[i].size())) ok = false;
          if (lib_out[i].second != bufs[i].size() || std::memcmp(lib_out[i].first, bufs[i].data(), bufs[i].size()))
            ok = false;
          std::free(lib_out[i].first);
        }
        for (cram_block* blk : blocks) cram_free_block(blk);
      }
      if (!ok) {
        std::printf("%-7s %-12s round trip FAILED\n", kind.c_str(), cram_block_method2str(m));
        continue;
      }
      double rc = dc.best > 0 ? oc.best / dc.best : 0, rd = dd.best > 0 ? od.best / dd.best : 0;
      for (double r : {rc, rd}) {
        all.push_back(r);
        if (r > worst) {
          worst = r;
          worst_row = row;
        }
      }
      std::printf("%-7s %-12s %11zu %10zu %9.4f %9.4f %7.3f %9.4f %9.4f %7.3f\n", kind.c_str(),
                  cram_block_method2str(m), raw, size, oc.best, dc.best, rc, od.best, dd.best, rd);
    }
  }
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    std::printf("ratios: median %.3f, max %.3f (%s), over %zu rows\n", all[all.size() / 2], worst, worst_row.c_str(),
                all.size());
  }
  // libdeflate against zlib (gzip wrapper), same levels.
  std::printf("\n%-7s %-5s %12s %12s %7s %10s %10s %10s %10s\n", "kind", "level", "zlib_size", "ldfl_size", "size_r",
              "zlib_s", "ldfl_s", "zinfl_s", "ldinfl_s");
  for (auto& [kind, bufs] : kinds) {
    if (kind == "other") continue;
    for (int lv : {1, 5, 9}) {
      size_t zs = 0, ls = 0;
      std::vector<std::pair<std::string, size_t>> zout;
      auto t0 = Clock::now();
      for (auto& b : bufs) {
        uLongf zcap = compressBound(b.size()) + 64;
        std::string o(zcap, '\0');
        z_stream s{};
        deflateInit2(&s, lv, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
        s.avail_in = static_cast<uInt>(b.size());
        s.next_out = reinterpret_cast<Bytef*>(o.data());
        s.avail_out = static_cast<uInt>(zcap);
        deflate(&s, Z_FINISH);
        o.resize(s.total_out);
        deflateEnd(&s);
        zs += o.size();
        zout.emplace_back(std::move(o), b.size());
      }
      double zt = secs(t0);
      libdeflate_compressor* c = libdeflate_alloc_compressor(lv);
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
        z_stream s{};
        inflateInit2(&s, 47);
        s.next_in = reinterpret_cast<Bytef*>(z.data());
        s.avail_in = static_cast<uInt>(z.size());
        s.next_out = reinterpret_cast<Bytef*>(o.data());
        s.avail_out = static_cast<uInt>(n);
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
      std::printf("%-7s %-5d %12zu %12zu %7.3f %10.4f %10.4f %10.4f %10.4f\n", kind.c_str(), lv, zs, ls,
                  zs ? static_cast<double>(ls) / zs : 0.0, zt, lt, zi, li);
    }
  }
  return 0;
}
