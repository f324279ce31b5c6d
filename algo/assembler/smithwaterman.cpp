// Front end, parameters, engine selection, switches, the reference engine
// and its input dump.
#include "algo/assembler/smithwaterman.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/smithwaterman_full.h"

namespace SMITHWATERMAN {

namespace {

int env_int(const char* name, int dflt) {
  const char* v = getenv(name);
  return v ? int(strtol(v, nullptr, 10)) : dflt;
}

}  // namespace

Switches& switches() {
  static Switches s{env_int("swdbg", 0), env_int("stitch", 1)};
  return s;
}

namespace {
// Read at start-up, as the switches are meant to be.
[[maybe_unused]] const Switches& g_switches_at_start = switches();
}  // namespace

const uint8_t defaultBaseIndex[256] = {
#define X4 4, 4, 4, 4
#define X16 X4, X4, X4, X4
    X16, X16, X16, X16,                                   // 0..63
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,       // 64..79: A C G
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,       // 80..95: T
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,       // 96..111: a c g
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,       // 112..127: t
    X16, X16, X16, X16, X16, X16, X16, X16,               // 128..255
#undef X16
#undef X4
};

// ---------------------------------------------------------------- Parameters

Parameters::Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend)
    : w_match(match), w_mismatch(mismatch), w_open(open), w_extend(extend), w_matrix(nullptr),
      alphabet(nullptr), alphabet_index(nullptr), alphabet_size(0) {
  ASM_CHECK(w_mismatch <= 0);
  ASM_CHECK(w_open <= 0);
  ASM_CHECK(w_extend <= 0);
}

Parameters::Parameters(const Parameters& o)
    : w_match(o.w_match), w_mismatch(o.w_mismatch), w_open(o.w_open), w_extend(o.w_extend),
      w_matrix(o.w_matrix), alphabet(o.alphabet), alphabet_index(nullptr), alphabet_size(o.alphabet_size) {
  if (o.alphabet_index) {
    alphabet_index = new uint8_t[256];
    memcpy(alphabet_index, o.alphabet_index, 256);
  }
}

Parameters& Parameters::operator=(const Parameters& o) {
  if (this == &o) return *this;
  w_match = o.w_match;
  w_mismatch = o.w_mismatch;
  w_open = o.w_open;
  w_extend = o.w_extend;
  w_matrix = o.w_matrix;
  alphabet = o.alphabet;
  alphabet_size = o.alphabet_size;
  delete[] alphabet_index;
  alphabet_index = nullptr;
  if (o.alphabet_index) {
    alphabet_index = new uint8_t[256];
    memcpy(alphabet_index, o.alphabet_index, 256);
  }
  return *this;
}

Parameters::~Parameters() { delete[] alphabet_index; }

void Parameters::setAlphabet(const char* a) {
  delete[] alphabet_index;
  alphabet_index = nullptr;
  alphabet = a;
  alphabet_size = 0;
  if (!a) return;
  const int n = int(strlen(a));
  alphabet_size = n + 1;
  alphabet_index = new uint8_t[256];
  memset(alphabet_index, n, 256);
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(a[i]);
    alphabet_index[static_cast<unsigned char>(toupper(c))] = uint8_t(i);
    alphabet_index[static_cast<unsigned char>(tolower(c))] = uint8_t(i);
  }
}

int32_t Parameters::maxAbsWeight() const {
  auto mag = [](int32_t v) { return v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v; };
  int32_t m = std::max({mag(w_match), mag(w_mismatch), mag(w_open), mag(w_extend)});
  if (w_matrix)
    for (int i = 0; i < alphabet_size * alphabet_size; ++i) m = std::max(m, mag(w_matrix[i]));
  return m;
}

// ---------------------------------------------------------------- engines

SWEngine* SWEngine::create() {
  const char* impl = getenv("swimpl");
  if (!impl || strcmp(impl, "neon-ar") == 0) return new SWEngineARNEON;
  if (strcmp(impl, "orig") == 0) return new SWEngineOrig;
  if (strcmp(impl, "neon-ra") == 0) return new SWEngineRANEON;
  if (strcmp(impl, "base-ra") == 0) return new SWEngineRA;
  if (strcmp(impl, "base-ar") == 0) return new SWEngineAR;
  fprintf(stderr, "%s:%d: %s: unknown Smith-Waterman engine swimpl=\"%s\" (expected orig, neon-ra, neon-ar, base-ra or base-ar)\n",
          __FILE__, __LINE__, __PRETTY_FUNCTION__, impl);
  fflush(stderr);
  abort();
}

SWEngine* SWEngine::threadInstance() {
  thread_local std::unique_ptr<SWEngine> engine(create());
  return engine.get();
}

// ---------------------------------------------------------------- front end

void SWPairwiseAlignment::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                                int alt_len, const Parameters& param) {
  ASM_CHECK(ref_len > 0);
  ASM_CHECK(alt_len > 0);
  engine->align(result, ref, ref_len, alt, alt_len, param, strategy);
}

namespace {

// Whether every cell (reference i, alternate j, from 0) of an end-to-end
// path keeps |i - j| <= limit.
bool pathWithin(const Cigar& c, int limit) {
  int i = 0, j = 0;
  for (size_t k = 0; k < c.size(); ++k) {
    const int len = int(c.len(k));
    switch (c.op(k)) {
      case BAM_CMATCH: i += len; j += len; break;
      case BAM_CDEL: i += len; break;
      case BAM_CINS: j += len; break;
      default: return false;
    }
    // A gap's cells lie between its ends, which bound their distance.
    if (std::abs(i - j) > limit) return false;
  }
  return true;
}

}  // namespace

void SWPairwiseAlignment::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                                int alt_len, int band, const Parameters& param) {
  ASM_CHECK(ref_len > 0);
  ASM_CHECK(alt_len > 0);
  if (band > 0 && strategy == END_TO_END) {
    // The vector rows over the band's diagonals (rounded out to whole
    // blocks): a path the wider window chooses that keeps a diagonal inside
    // the band is the band's own choice. Its prefixes all lie in the band,
    // so the band scores each of its cells as the window does, and every
    // other candidate scores no higher in the band than in the window; with
    // the same tie rules each step of the walk back is the window's.
    auto* ar = dynamic_cast<SWEngineAR*>(engine);
    if (ar && std::abs(ref_len - alt_len) < band - 1 &&
        ar->alignWindow(result, ref, ref_len, alt, alt_len, 1 - band, band - 1, param, strategy) &&
        pathWithin(*result.cigar, band - 2))
      return;
    result.reset();
  }
  if (band > 0 && (strategy == END_TO_END || strategy == OPEN_REF_END))
    engine->align(result, ref, ref_len, alt, alt_len, band, param, strategy);
  else
    engine->align(result, ref, ref_len, alt, alt_len, param, strategy);
}

namespace {

// Clipped-end alignments from exact seeds. With match weight a > 0 above
// the mismatch weight b and both gap weights below 0, a path scoring S that
// pairs A alternate bases has aA - S >= (a - b) per mismatch, the cost of
// each gap (at least its length times the smaller gap weight, and at least
// the opening weight) and a per inserted base. So for S >= T its edits e
// and gap bases G are bounded by D = a n - T (n alternate bases): e <= D /
// min(a - b, -open), G <= D / min(-open, -extend). Of the alternate
// segments of kSeedLen bases at multiples of kSeedLen, at least A / kSeedLen
// - 1 lie in its pairs and at most 2e + G / kSeedLen hold an edit; when that
// leaves one, the path pairs that segment base by base on one diagonal (a
// seed), and all its cells lie within G diagonals of it. A window around
// every seed's diagonal widened by that G holds every path scoring T or more.
constexpr int kSeedLen = 16;

struct SeedScratch {
  std::vector<std::pair<uint64_t, int>> keys;  // reference segment codes and positions
};

// The code of the reference base an alternate byte pairs with as a match
// (the default bases: "ACGTN"[index]), and of a reference byte (-1 for
// bytes no alternate byte matches).
int altCode(unsigned char c) { return defaultBaseIndex[c]; }
int refCode(unsigned char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    case 'N': return 4;
    default: return -1;
  }
}

// The least and largest seed diagonal (reference position minus alternate
// position); false without seeds.
bool seedDiagonals(const char* ref, int ref_len, const char* alt, int alt_len, int64_t& dmin, int64_t& dmax) {
  thread_local SeedScratch sc;
  std::vector<std::pair<uint64_t, int>>& keys = sc.keys;
  keys.clear();
  uint64_t code = 0;
  int run = 0;
  const uint64_t mask = (uint64_t(1) << (3 * kSeedLen)) - 1;
  for (int i = 0; i < ref_len; ++i) {
    const int c = refCode(static_cast<unsigned char>(ref[i]));
    if (c < 0) {
      run = 0;
      continue;
    }
    code = ((code << 3) | uint64_t(c)) & mask;
    if (++run >= kSeedLen) keys.emplace_back(code, i + 1 - kSeedLen);
  }
  std::sort(keys.begin(), keys.end());
  bool any = false;
  for (int q = 0; q + kSeedLen <= alt_len; q += kSeedLen) {
    uint64_t k = 0;
    for (int j = 0; j < kSeedLen; ++j) k = (k << 3) | uint64_t(altCode(static_cast<unsigned char>(alt[q + j])));
    auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(k, INT_MIN));
    for (; it != keys.end() && it->first == k; ++it) {
      const int64_t d = int64_t(it->second) - q;
      if (!any) dmin = dmax = d;
      dmin = std::min(dmin, d);
      dmax = std::max(dmax, d);
      any = true;
    }
  }
  return any;
}

}  // namespace

bool SWPairwiseAlignment::alignFromSeeds(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                         const char* alt, int alt_len, const Parameters& param) {
  auto* ar = strategy == CLIP_OVERHANGS ? dynamic_cast<SWEngineAR*>(engine) : nullptr;
  const int64_t a = param.w_match, b = param.w_mismatch, o = param.w_open, x = param.w_extend;
  if (!ar || param.w_matrix || param.alphabet_index || a <= 0 || b >= a || o >= 0 || x >= 0) return false;
  int64_t dmin = 0, dmax = 0;
  if (!seedDiagonals(ref, ref_len, alt, alt_len, dmin, dmax)) return false;
  const int64_t n = alt_len, cols = ref_len;
  const auto clampLo = [&](int64_t v) { return std::max<int64_t>(v, -n); };
  const auto clampHi = [&](int64_t v) { return std::min<int64_t>(v, cols); };
  const auto tooWide = [&](int64_t lo, int64_t hi) { return 4 * (hi - lo + 16) >= 3 * cols; };
  const int64_t w1 = std::min<int64_t>(n, cols) / 64 + 16;
  const int64_t lo1 = clampLo(dmin - w1), hi1 = clampHi(dmax + w1);
  if (tooWide(lo1, hi1)) return false;
  result.reset();
  if (!ar->alignWindow(result, ref, ref_len, alt, alt_len, int(lo1), int(hi1), param, strategy) || result.offset < 0)
    return false;
  const int64_t T = result.score;
  const int64_t D = a * n - T;
  const int64_t cE = std::min(a - b, -o), cG = std::min(-o, -x);
  // A seed is left to every path scoring T or more: A / L - 1 (A >= T / a)
  // segments in its pairs above 2e + G / L with edits.
  const int64_t L = kSeedLen;
  if (T <= 0 || D < 0 || (T / (a * L) - 1) * cE * L * cG <= D * (2 * L * cG + cE)) return false;
  const int64_t G = D / cG;
  const int64_t lo2 = clampLo(dmin - G), hi2 = clampHi(dmax + G);
  if (lo2 >= lo1 && hi2 <= hi1) return true;
  if (tooWide(lo2, hi2)) return false;
  result.reset();
  return ar->alignWindow(result, ref, ref_len, alt, alt_len, int(lo2), int(hi2), param, strategy) &&
         result.offset >= 0;
}

void SWPairwiseAlignment::alignNearDiagonal(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                            const char* alt, int alt_len, const Parameters& param) {
  ASM_CHECK(ref_len > 0);
  ASM_CHECK(alt_len > 0);
  auto* ar = strategy == CLIP_OVERHANGS || strategy == END_TO_END ? dynamic_cast<SWEngineAR*>(engine) : nullptr;
  const int64_t wmax = std::max(param.w_match, param.w_mismatch);
  if (ar && wmax > 0 && !param.w_matrix) {
    // Diagonals d = column - row of the AR rows (alternate bases) and
    // columns (reference bases); those from p0 to p1 run from one end of
    // the shorter sequence to the other, and an end-to-end path starts on
    // diagonal 0 and ends on diagonal n - m.
    const int64_t m = alt_len, n = ref_len;
    const int64_t p0 = std::min<int64_t>(0, n - m), p1 = std::max<int64_t>(0, n - m);
    const int64_t shortest = std::min(m, n);
    // Lengths far apart (a short clip inside a long sequence): a window
    // around the exact seeds, whose bound needs no diagonal's length.
    if (strategy == CLIP_OVERHANGS && p1 - p0 > shortest / 4) {
      if (alignFromSeeds(result, ref, ref_len, alt, alt_len, param)) return;
      result.reset();
    }
    // The highest score of a path through a cell of diagonal d. Clipped
    // ends: such a path pairs at most the cells of diagonal d (those of its
    // own rows and columns), and gaps only lower its score. End to end: it
    // holds at least |d| + |d - (n - m)| gap bases, the rest pair bases.
    const auto through = [&](int64_t d) {
      if (strategy == CLIP_OVERHANGS) {
        const int64_t c = std::min(m, n - d) - std::max<int64_t>(0, -d);
        return wmax * std::max<int64_t>(c, 0);
      }
      const int64_t gaps = std::abs(d) + std::abs(d - (n - m));
      return wmax * std::max<int64_t>(0, (m + n - gaps) / 2) + gaps * param.w_extend + (param.w_open - param.w_extend);
    };
    // The first window: end to end, whose bound falls by three points a
    // diagonal, a narrow one (a path it misses is found by the widening
    // below, whose width the first window's score sets); clipped ends,
    // whose bound falls by one point a diagonal, about the width the
    // pairs of a few percent of edits need.
    for (int64_t w = strategy == END_TO_END ? shortest / 64 + 16 : shortest / 28 + 16;;) {
      const int64_t lo = p0 - w, hi = p1 + w;
      // Windows of more than about three quarters of the matrix: the full
      // matrix is as fast.
      if (4 * (hi - lo + 16) * m >= 3 * m * n) break;
      result.reset();
      if (!ar->alignWindow(result, ref, ref_len, alt, alt_len, int(lo), int(hi), param, strategy)) break;
      // A best score above every path that leaves the window: the full
      // matrix chooses among the window's paths, with the same ties.
      const auto beaten = [&](int64_t v) { return result.score > std::max(through(p0 - v - 1), through(p1 + v + 1)); };
      if (result.offset >= 0 && beaten(w)) return;
      if (result.offset < 0) {
        w *= 2;
        continue;
      }
      // The narrowest wider window whose bound this score beats (the bound
      // falls as the window widens); none: the full matrix.
      int64_t a = w + 1, b = std::max(m, n) + 1;
      if (!beaten(b)) break;
      while (a < b) {
        const int64_t mid = a + (b - a) / 2;
        if (beaten(mid)) b = mid;
        else a = mid + 1;
      }
      w = a;
    }
    result.reset();
  }
  engine->align(result, ref, ref_len, alt, alt_len, param, strategy);
}

void SWPairwiseAlignment::reset(const char* ref, int ref_len, int max_len, const Parameters& param) {
  ASM_CHECK(ref_len > 0);
  engine->reset(ref, ref_len, max_len, param, strategy);
}

void SWPairwiseAlignment::align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint) {
  ASM_CHECK(alt_len > 0);
  engine->align(alt, alt_len, result, hint);
}

// ---------------------------------------------------------------- input dump

namespace {

std::mutex g_dump_mutex;
int g_dumped = 0;      // alignments dumped so far (under g_dump_mutex)
int g_swcap = -1;      // -1: not read yet (under g_dump_mutex)

int swcap_locked() {
  if (g_swcap < 0) g_swcap = std::max(0, env_int("swcap", 0));
  return g_swcap;
}

void print_bases(const char* s, int len) {
  for (int i = 0; i < len; i += 60) {
    fwrite(s + i, 1, size_t(std::min(60, len - i)), stdout);
    fputc('\n', stdout);
  }
}

void print_header_locked(OVERHANG_STRATEGY strategy, const Parameters& p, int len_field, const char* ref,
                         int ref_len) {
  printf(">ref %d %d,%d,%d,%d %d\n", int(strategy), p.w_match, p.w_mismatch, p.w_open, p.w_extend, len_field);
  print_bases(ref, ref_len);
}

void print_record_locked(const SWPairwiseAlignmentResult& r, const char* alt, int alt_len) {
  ++g_dumped;
  printf(">seq%d %s %d,%d,%d,%d\n", g_dumped, r.cigar->toString().c_str(), r.offset, r.score, r.ref_end,
         r.alt_end);
  print_bases(alt, alt_len);
}

}  // namespace

void SWEngineOrig::reset(const char* ref, int ref_len, int max_len, const Parameters& param,
                         OVERHANG_STRATEGY strategy) {
  ref_ = ref;
  ref_len_ = ref_len;
  param_ = &param;
  strategy_ = strategy;
  std::lock_guard<std::mutex> lock(g_dump_mutex);
  if (g_dumped < swcap_locked()) {
    print_header_locked(strategy, param, max_len, ref, ref_len);
    fflush(stdout);
  }
}

void SWEngineOrig::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                         int alt_len, const Parameters& param, OVERHANG_STRATEGY strategy) {
  alignAndDump(result, ref, ref_len, alt, alt_len, 0, param, strategy, false);
}

void SWEngineOrig::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                         int alt_len, int band, const Parameters& param, OVERHANG_STRATEGY strategy) {
  alignAndDump(result, ref, ref_len, alt, alt_len, band, param, strategy, false);
}

void SWEngineOrig::align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int) {
  alignAndDump(result, ref_, ref_len_, alt, alt_len, 0, *param_, strategy_, true);
}

void SWEngineOrig::alignAndDump(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                                int alt_len, int band, const Parameters& param, OVERHANG_STRATEGY strategy,
                                bool stored) {
  fullAlign(result, ref, ref_len, alt, alt_len, band, param, strategy, false);
  const bool differs = ref != ref_ || ref_len != ref_len_ || &param != param_ || strategy != strategy_;
  if (!stored && !differs) return;
  std::lock_guard<std::mutex> lock(g_dump_mutex);
  if (g_dumped >= swcap_locked()) return;
  if (differs) print_header_locked(strategy, param, alt_len, ref, ref_len);
  print_record_locked(result, alt, alt_len);
  fflush(stdout);
}

}  // namespace SMITHWATERMAN
