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
// Then the trial compressor over the whole file at the 3.0 and 3.1 defaults
// and at 3.1 level 9: tries per block, and its time against compressing
// every block once with the method the trials gave it.
//
// With --ref, the reference cache instead: THREADS threads on clones fetch
// random 300-base windows, against the same windows read by per-thread
// FASTA readers (the floor).
//
//   cram_codec_tool FILE.cram
//   CRAM_BENCH_REPEATS=5 CRAM_BENCH_KIND_MB=16 cram_codec_tool FILE.cram
//   cram_codec_tool --trials FILE.cram    (the trial compressor only)
//   CRAM_BENCH_SETTINGS="3.1 default" CRAM_BENCH_METHOD_SPLIT=1 cram_codec_tool --trials FILE.cram
//                                         (one setting, and where its trial phases spend)
//   cram_codec_tool --ref REF.fa [THREADS [WINDOWS]]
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
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_methods.h"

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

// Every data block of the file in file order: content id and raw bytes.
std::vector<std::pair<int, std::string>> g_blocks;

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
        if (b->content_type == EXTERNAL)
          g_blocks.emplace_back(b->content_id, std::string(reinterpret_cast<char*>(b->data), b->uncomp_size));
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
      // Level 5 of the block layer is libdeflate's level 6.
      libdeflate_compressor* c = libdeflate_alloc_compressor(m == GZIP_1 ? 1 : 6);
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
      lzma_ret e = lzma_stream_buffer_decode(&limit, 0, nullptr, p, &ip, n, r, &op, raw + 1);
      *out = e == LZMA_OK ? op : 0;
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

// One pass of the trial compressor over every block, with fresh trial
// records: seconds (process CPU), and the CRAM method id of each block. With
// tries (one count per block), the seconds spent on blocks tried more than
// once go to *in_trials. With allowed, each block's allowed-method mask as
// the trial compressor saw it (its revised mask once a trial phase has made
// one). With in_calls, the seconds inside the trial compressor (and freeing
// its result) go to *in_calls: without copying each block's bytes into a new
// block, which the once pass does not do either; under callgrind that copy
// is then left out of the count as well.
double trial_pass(cram_file* fd, std::vector<int>* methods, const std::vector<int>* tries = nullptr,
                  double* in_trials = nullptr, std::vector<int>* allowed = nullptr, double* in_calls = nullptr) {
  int most, fixed, qual, names;
  cram_series_method_masks(fd, &most, &fixed, &qual, &names);
  std::map<int, cram_method_trials> trials;
  methods->assign(g_blocks.size(), RAW);
  if (in_trials) *in_trials = 0;
  if (allowed) allowed->assign(g_blocks.size(), 0);
  if (in_calls) *in_calls = 0;
  const bool vg = in_calls && RUNNING_ON_VALGRIND;
  double t0 = cpu_now();
  for (size_t i = 0; i < g_blocks.size(); ++i) {
    const auto& [id, raw] = g_blocks[i];
    int mask = id == DS_QS ? qual : id == DS_RN ? names
               : (id >= DS_END || id == DS_IN || id == DS_BA || id == DS_BB || id == DS_NS) ? most : fixed;
    const bool timed = in_trials && tries && (*tries)[i] > 1;
    const double b0 = timed ? cpu_now() : 0;
    if (vg) CALLGRIND_TOGGLE_COLLECT;
    cram_block* b = cram_new_block(EXTERNAL, id);
    cram_block_append(b, raw.data(), raw.size());
    b->uncomp_size = static_cast<int32_t>(raw.size());
    cram_method_trials& t = trials[id];
    if (allowed) (*allowed)[i] = t.revised_method ? t.revised_method : mask;
    if (vg) CALLGRIND_TOGGLE_COLLECT;
    const double c0 = in_calls && !vg ? cpu_now() : 0;
    cram_compress_block(fd, nullptr, b, &t, mask, fd->level);
    (*methods)[i] = b->method;
    cram_free_block(b);
    if (in_calls && !vg) *in_calls += cpu_now() - c0;
    if (timed) *in_trials += cpu_now() - b0;
  }
  return cpu_now() - t0;
}

// Tries per block, and each block's method (internal number): the trial
// pass with the debug line on, read back.
double tries_per_block(cram_file* fd, std::vector<int>* methods, std::vector<int>* per_block,
                       std::vector<int>* allowed) {
  char path[] = "/tmp/cram_codec_toolXXXXXX";
  int tmp = mkstemp(path);
  if (tmp < 0) return 0;
  std::fflush(stderr);
  int saved = dup(2);
  dup2(tmp, 2);
  setenv("debug_compress_block", "1", 1);
  std::vector<int> unused;
  trial_pass(fd, &unused, nullptr, nullptr, allowed);
  unsetenv("debug_compress_block");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(tmp);
  long tries = 0;
  methods->clear();
  per_block->clear();
  if (FILE* f = std::fopen(path, "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      const char* at = std::strstr(line, " ntry ");
      const char* by = std::strstr(line, " by method ");
      if (!at || !by) continue;
      tries += std::atol(at + 6);
      per_block->push_back(static_cast<int>(std::atol(at + 6)));
      std::string name(by + 11, at);
      int m = RAW;
      for (int k = 0; k < CRAM_METHODS; ++k)
        if (name == cram_block_method2str(k)) m = k;
      methods->push_back(m);
    }
    std::fclose(f);
  }
  if (methods->size() != g_blocks.size()) std::fprintf(stderr, "trial lines: %zu for %zu blocks\n", methods->size(), g_blocks.size());
  methods->resize(g_blocks.size(), RAW);
  per_block->resize(g_blocks.size(), 1);
  unlink(path);
  return g_blocks.empty() ? 0 : static_cast<double>(tries) / static_cast<double>(g_blocks.size());
}

void trial_compressor() {
  struct Setting {
    const char* name;
    int version, level;
    bool bz2, lzma, fqz, arith, tok;
  };
  const Setting settings[] = {{"3.0 default", 0x300, 5, false, false, false, false, false},
                              {"3.1 default", 0x301, 5, false, false, false, false, true},
                              {"3.1 level 9", 0x301, 9, true, true, true, true, true}};
  std::printf("\ntrial compressor over %zu blocks (process CPU seconds, best of the rounds)\n", g_blocks.size());
  std::printf("%-12s %10s %10s %10s %10s %7s %7s %8s %10s %10s %9s %7s\n", "setting", "tries/blk", "pass_s", "trials_s",
              "once_s", "ratio", "pass_r", "trial_bk", "in_trials", "once_trbk", "floor_s", "floor_r");
  std::printf("(pass_s: the whole trial pass, building each block too; trials_s: inside the trial compressor;\n"
              " ratio = trials_s / once_s; floor_s: only the codec calls the trials make, floor_r = floor_s / once_s)\n");
  const bool vg = RUNNING_ON_VALGRIND;
  const int repeats = vg ? 1 : static_cast<int>(std::max(1L, env_long("CRAM_BENCH_REPEATS", 3)));
  // CRAM_BENCH_SETTINGS picks settings by name ("3.1 default"; all by default).
  const char* only = std::getenv("CRAM_BENCH_SETTINGS");
  for (const Setting& st : settings) {
    if (only && *only && !std::strstr(only, st.name)) continue;
    // Under callgrind the two defaults only (level 9 takes too long there),
    // each side one dump: "trials_<setting> ours comp" for the trials and
    // "... direct comp" for compressing once.
    if (vg && st.level == 9) continue;
    std::string row = std::string("trials_") + st.name;
    std::replace(row.begin(), row.end(), ' ', '_');
    Phase tp{"", row + " ours comp"}, op{"", row + " direct comp"};
    cram_file fd;
    fd.version = st.version;
    fd.level = st.level;
    fd.use_rans = 1;
    fd.use_bz2 = st.bz2;
    fd.use_lzma = st.lzma;
    fd.use_fqz = st.fqz;
    fd.use_arith = st.arith;
    fd.use_tok = st.tok;
    double trials = 1e30, once = 1e30, in_trials = 1e30, once_tb = 1e30;
    std::vector<int> methods, unused, per_block, allowed;
    const double tries = tries_per_block(&fd, &methods, &per_block, &allowed);
    // The floor: only the codec calls the trial compressor makes, straight
    // into the libraries' wrappers (every allowed method of a block tried
    // more than once, but a packing method the codec would not pack, whose
    // size is its twin's; the kept method for the others), without building,
    // finalising or choosing.
    Phase fp{"", std::string("floor_") + row.substr(7) + " ours comp"};
    auto floor_pass = [&] {
      for (size_t i = 0; i < g_blocks.size(); ++i) {
        const std::string& raw = g_blocks[i].second;
        const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
        auto call = [&](int m) {
          size_t sz = 0;
          std::free(cram_compress_by_method(nullptr, in, raw.size(), &sz, m, m == GZIP_1 ? 1 : st.level,
                                            strategy(m)));
          return sz;
        };
        if (per_block[i] <= 1) {
          if (methods[i] != RAW) call(methods[i]);
          continue;
        }
        size_t made[CRAM_METHODS] = {};
        int noop = -1;
        for (int k = 0; k < CRAM_METHODS; ++k) {
          if (!(allowed[i] & (1 << k)) || k == 9 || k == 10) continue;
          const int twin = cram_unpacked_twin(k);
          if (twin >= 0 && made[twin]) {
            if (noop < 0) noop = cram_lib::pack_flag_is_noop(in, raw.size());
            if (noop) continue;
          }
          made[k] = call(k) + 1;
        }
      }
    };
    size_t trial_blocks = 0;
    for (int t : per_block) trial_blocks += t > 1;
    double calls = 1e30;
    for (int r = 0; r < repeats; ++r) {
      double c = 0;
      tp.run([&] { trial_pass(&fd, &unused, nullptr, nullptr, nullptr, &c); });
      calls = std::min(calls, c);
      fp.run(floor_pass);
      op.run([&] {
        for (size_t i = 0; i < g_blocks.size(); ++i) {
          int m = methods[i];
          if (m == RAW) continue;
          const std::string& raw = g_blocks[i].second;
          size_t sz = 0;
          std::free(cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                            &sz, m, m == GZIP_1 ? 1 : st.level, strategy(m)));
        }
      });
    }
    // Where the excess goes: the blocks of trial phases (tried more than
    // once), timed inside a trial pass and compressed once.
    if (!vg)
      for (int r = 0; r < repeats; ++r) {
        double in = 0;
        trial_pass(&fd, &unused, &per_block, &in);
        in_trials = std::min(in_trials, in);
        double t0 = cpu_now();
        for (size_t i = 0; i < g_blocks.size(); ++i) {
          int m = methods[i];
          if (m == RAW || per_block[i] <= 1) continue;
          const std::string& raw = g_blocks[i].second;
          size_t sz = 0;
          std::free(cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                            &sz, m, m == GZIP_1 ? 1 : st.level, strategy(m)));
        }
        once_tb = std::min(once_tb, cpu_now() - t0);
      }
    // CRAM_BENCH_METHOD_SPLIT=1: where a trial phase's time goes, as the CPU
    // of compressing the trial-phase blocks once with every method of their
    // series' mask, by series and method; and the cost of building the
    // blocks, which the trial pass times and the once pass does not.
    if (std::getenv("CRAM_BENCH_METHOD_SPLIT")) {
      int most, fixed, qual, names;
      cram_series_method_masks(&fd, &most, &fixed, &qual, &names);
      std::map<std::pair<int, int>, std::pair<double, size_t>> cost;  // (series kind, method) -> s, bytes
      for (size_t i = 0; i < g_blocks.size(); ++i) {
        if (per_block[i] <= 1) continue;
        const auto& [id, raw] = g_blocks[i];
        int mask = id == DS_QS ? qual : id == DS_RN ? names
                   : (id >= DS_END || id == DS_IN || id == DS_BA || id == DS_BB || id == DS_NS) ? most : fixed;
        for (int m = 1; m < CRAM_METHODS; ++m) {
          if (!(mask & (1 << m))) continue;
          double t0 = cpu_now();
          size_t sz = 0;
          std::free(cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                            &sz, m, m == GZIP_1 ? 1 : st.level, strategy(m)));
          auto& e = cost[{id, m}];
          e.first += cpu_now() - t0;
          e.second += raw.size();
        }
      }
      {
        double t0 = cpu_now();
        size_t tot = 0;
        for (int r = 0; r < 3; ++r)
          for (size_t i = 0; i < g_blocks.size(); ++i) {
            const auto& [id, raw] = g_blocks[i];
            cram_block* b = cram_new_block(EXTERNAL, id);
            cram_block_append(b, raw.data(), raw.size());
            b->uncomp_size = static_cast<int32_t>(raw.size());
            tot += raw.size();
            cram_free_block(b);
          }
        std::printf("%s: building the blocks of a pass %.3f s (%zu bytes)\n", st.name, (cpu_now() - t0) / 3, tot / 3);
      }
      for (auto& [k, v] : cost)
        std::printf("%s: trial blocks of series %d, %-10s %8.3f s over %10zu bytes\n", st.name, k.first,
                    cram_block_method2str(k.second), v.first, v.second);
    }
    trials = tp.best;
    once = op.best;
    std::printf("%-12s %10.2f %10.3f %10.3f %10.3f %7.3f %7.3f %8zu %10.3f %10.3f %9.3f %7.3f\n", st.name, tries,
                trials, calls, once, once > 0 ? calls / once : 0.0, once > 0 ? trials / once : 0.0, trial_blocks,
                in_trials, once_tb, fp.best, once > 0 ? fp.best / once : 0.0);
  }
}

// The reference cache on clones against per-thread FASTA readers. For the
// random windows three controls show where the time goes: the floor reading
// the bases each cache miss must read (the entry size, cram_ref_cache_len_min,
// at the same starts), the cache with entries of the window size (the layer
// alone), and the counted misses and bases read against a model of the
// specified cache (an unused entry is evicted on every miss, so a window hits
// only the entry made by the thread's previous miss).
int ref_bench(const char* fasta, int threads, long windows) {
  FAHandle fa(fasta);
  std::vector<Contig> contigs;
  std::map<std::string, int> by_name;
  fa.getContigs(contigs, by_name);
  std::vector<std::string> names;
  std::vector<int64_t> lens;
  for (const Contig& c : contigs)
    if (c.length > 300) {
      names.emplace_back(c.name);
      lens.push_back(c.length);
    }
  if (names.empty()) return 1;
  const int64_t entry = CramRef::settings().len_min;
  // Random windows (the target), or each thread walking its own stretch of
  // a contig in 150-base steps (how sorted reads ask).
  bool walk = false;
  struct Run {
    double wall, cpu;
    CramRef::Stats st;
  };
  // span: bases the floor reads per window (300, or the entry size).
  auto run = [&](bool cache, int64_t span) {
    std::atomic<long> bad{0};
    std::mutex st_mu;
    CramRef::Stats total;
    CramRef* shared = cache ? CramRef::instance(&fa) : nullptr;
    auto t0 = Clock::now();
    double c0 = cpu_now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        std::mt19937_64 rng(1000 + t);
        CramRef* c = cache ? shared->clone() : nullptr;
        FAHandle own(fa);
        std::vector<char> buf(static_cast<size_t>(span) + 1);
        size_t walk_k = static_cast<size_t>(t) % names.size();
        int64_t walk_at = static_cast<int64_t>(rng() % static_cast<uint64_t>(lens[walk_k] - 300));
        for (long i = 0; i < windows; ++i) {
          size_t k = walk ? walk_k : rng() % names.size();
          int64_t s = walk ? walk_at : static_cast<int64_t>(rng() % static_cast<uint64_t>(lens[k] - 300));
          if (walk && (walk_at += 150) + 300 > lens[walk_k]) walk_at = 0;
          if (cache) {
            const char* p = c->get(names[k].c_str(), s, s + 300, false);
            if (!p) ++bad;
            c->unref(p);
          } else {
            const int64_t e = std::min(s + span, lens[k]);
            if (own.getSequence(names[k].c_str(), static_cast<Locus>(s), static_cast<Locus>(e), buf.data()) < 300)
              ++bad;
          }
        }
        if (c) {
          std::lock_guard<std::mutex> lk(st_mu);
          const CramRef::Stats& s = c->stats();
          total.gets += s.gets;
          total.get_len += s.get_len;
          total.reads += s.reads;
          total.read_len += s.read_len;
          total.purges += s.purges;
        }
        delete c;
      });
    for (auto& th : pool) th.join();
    double wall = secs(t0), cpu = cpu_now() - c0;
    if (cache) CramRef::release(&fa);
    if (bad) std::fprintf(stderr, "%ld windows failed\n", bad.load());
    return Run{wall, cpu, total};
  };
  auto best = [](Run& b, const Run& r) {
    if (r.wall < b.wall) b.wall = r.wall;
    if (r.cpu < b.cpu) b.cpu = r.cpu;
    b.st = r.st;
  };
  const int repeats = static_cast<int>(std::max(1L, env_long("CRAM_BENCH_REPEATS", 3)));
  for (bool w : {false, true}) {
    walk = w;
    Run f{1e30, 1e30, {}}, o{1e30, 1e30, {}}, fe{1e30, 1e30, {}}, os{1e30, 1e30, {}};
    for (int r = 0; r < repeats; ++r) {
      best(f, run(false, 300));
      best(o, run(true, 300));
      if (!w) {
        best(fe, run(false, entry));
        CramRef::settings().len_min = 300;
        best(os, run(true, 300));
        CramRef::settings().len_min = entry;
      }
    }
    std::printf("CramRef, %d threads x %ld %s windows of 300 bases, best of %d\n", threads, windows,
                w ? "walking" : "random", repeats);
    std::printf("floor (FASTA readers)  wall %8.3f s  cpu %8.3f s\n", f.wall, f.cpu);
    std::printf("CramRef clones         wall %8.3f s  cpu %8.3f s\n", o.wall, o.cpu);
    std::printf("ratio ours / floor     wall %8.3f    cpu %8.3f%s\n", o.wall / f.wall, o.cpu / f.cpu,
                w ? "" : "   (target at most 1.2)");
    const double gets = static_cast<double>(o.st.gets);
    std::printf("counted: %ld gets, %ld misses (%.4f of gets), %ld bases read = %.2f x the floor's bases\n",
                static_cast<long>(o.st.gets), static_cast<long>(o.st.reads), o.st.reads / std::max(gets, 1.0),
                static_cast<long>(o.st.read_len), o.st.read_len / std::max(300.0 * gets, 1.0));
    if (w) continue;
    // Model: a contig drawn uniformly, then a uniform start; a window hits
    // only the one entry left by the thread's previous miss, which covers
    // starts [p, p + entry - 300] of the same contig.
    double hit = 0;
    const double n = static_cast<double>(names.size());
    for (int64_t L : lens) hit += static_cast<double>(entry - 300) / static_cast<double>(L - 300) / (n * n);
    std::printf("model:   misses %.4f of gets, %.2f x the floor's bases (entries of %ld bases, evicted on a miss)\n",
                1 - hit, (1 - hit) * static_cast<double>(entry) / 300.0, static_cast<long>(entry));
    std::printf("floor reading %ld bases per window  wall %8.3f s  cpu %8.3f s  = %.3f x the floor (wall)\n",
                static_cast<long>(entry), fe.wall, fe.cpu, fe.wall / f.wall);
    std::printf("CramRef, entries of 300 bases      wall %8.3f s  cpu %8.3f s  = %.3f x the floor (wall)\n", os.wall,
                os.cpu, os.wall / f.wall);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--ref") == 0)
    return ref_bench(argv[2], argc > 3 ? std::atoi(argv[3]) : 8, argc > 4 ? std::atol(argv[4]) : 200000);
  if (argc == 3 && std::strcmp(argv[1], "--trials") == 0) {
    collect(argv[2], 0);
    trial_compressor();
    return 0;
  }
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
  for (auto& kb : kinds) {
    const std::string& kind = kb.first;
    auto& bufs = kb.second;  // a plain reference: lambdas below capture it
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
  trial_compressor();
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
