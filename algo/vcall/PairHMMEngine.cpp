// The scalar pair-HMM engines and the steps every engine shares: the
// per-position tables, column reuse, the split column and the final sum.
#include "algo/vcall/PairHMMEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "base/MathUtil.h"
#include "base/saturate.h"

namespace pairhmm {

// The static is computed once, on the first call, and C++ makes that initialisation thread-safe,
// so engines on several threads can share it.
double log10StartScale() {
  static const double v = std::log10(kStartScale);
  return v;
}

namespace {

// The scalar kernels.
PAIRHMM_FMA_CLONES void scalarPassRHf(const View<float>& s, int R, const char* b,
                                                                    int H, int a, int c, int n, int B) {
  // The third template argument selects the scalar form of the chain, and a plain float as lane
  // type makes the sweeps advance one cell at a time.
  rhPass<float, false>(s, R, b, H, a, c, n, B);
}
PAIRHMM_FMA_CLONES void scalarPassRHd(const View<double>& s, int R, const char* b,
                                                                    int H, int a, int c, int n, int B) {
  rhPass<double, false>(s, R, b, H, a, c, n, B);
}
PAIRHMM_FMA_CLONES void scalarPassHRf(const View<float>& s, int R, const char* b,
                                                                    int H, int a, int c, int n, int B) {
  hrPass<float, false>(s, R, b, H, a, c, n, B);
}
PAIRHMM_FMA_CLONES void scalarPassHRd(const View<double>& s, int R, const char* b,
                                                                    int H, int a, int c, int n, int B) {
  hrPass<double, false>(s, R, b, H, a, c, n, B);
}

// The primary template has no definition, so using a value type without its own specialisation
// fails to compile.
template <class T>
struct ScalarPass;
template <>
struct ScalarPass<float> {
  static constexpr PassFn<float> rh = scalarPassRHf, hr = scalarPassHRf;
};
template <>
struct ScalarPass<double> {
  static constexpr PassFn<double> rh = scalarPassRHd, hr = scalarPassHRd;
};

template <class T>
const std::vector<T>& errorTable() {
  if constexpr (std::is_same_v<T, float>)
    return MathUtil::error_prob_table_f;
  else
    return MathUtil::error_prob_table;
}
template <class T>
const std::vector<T>& twoErrorTable() {
  if constexpr (std::is_same_v<T, float>)
    return MathUtil::two_error_table_f;
  else
    return MathUtil::two_error_table;
}

// 10^(-q/10) in T; the table covers the qualities the models produce.
template <class T>
T errorProb(unsigned q) {
  const auto& t = errorTable<T>();
  // Qualities beyond the table are computed directly instead of reading past its end.
  if (q < t.size()) return t[q];
  return std::pow(static_cast<T>(10), -static_cast<T>(q) / 10);
}

// 1 - 10^(-a/10) - 10^(-b/10) in T, 0 when not positive.
template <class T>
T matchToMatch(unsigned a, unsigned b) {
  // The table stores one triangle of a symmetric function, so the larger quality picks the row: 45
  // and 40 in either order read entry 45 * 46 / 2 + 40 = 1075.
  unsigned lo = std::min(a, b), hi = std::max(a, b);
  if (hi < static_cast<unsigned>(MathUtil::kTwoErrorQuals)) return twoErrorTable<T>()[hi * (hi + 1) / 2 + lo];
  // Beyond the table the two error probabilities are added in log10 space. With lo = 0 the first
  // probability is already 1, so 1 minus the sum is not positive and the result is clamped to 0.
  T s = MathUtil::approx_log10_sum_pow10(-static_cast<T>(lo) / 10, -static_cast<T>(hi) / 10);
  T v = 1 - std::pow(static_cast<T>(10), s);
  return v > 0 ? v : 0;
}

constexpr size_t kAlign = 64;

}  // namespace
}  // namespace pairhmm

using namespace pairhmm;

// ------------------------------------------------------------- EngineBase

template <typename T>
void EngineBase<T>::setReadPosition(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                    uint8_t gapContQual) {
  // The cached columns were computed with the previous read's tables, so they cannot serve a new
  // read. Setting position 0 is what drops them.
  if (pos == 0) cached_ = nullptr;
  // Read base pos belongs to matrix row pos + 1, because row 0 stands for the state before the
  // first base.
  const int i = pos + 1;
  const T cont = errorProb<T>(gapContQual);
  const T base = errorProb<T>(baseQual);
  tab_[0][i] = matchToMatch<T>(insQual, delQual);
  tab_[1][i] = 1 - cont;
  tab_[2][i] = errorProb<T>(insQual);
  tab_[3][i] = cont;
  tab_[4][i] = errorProb<T>(delQual);
  tab_[5][i] = cont;
  tab_[6][i] = 1 - base;
  // The error probability is shared evenly among the three other bases: quality 30 gives 0.999 for
  // a match and about 0.000333 for a given mismatch.
  tab_[7][i] = base / 3;
}

template <typename T>
void EngineBase<T>::layout(int maxRead, int maxHap, long cells, int stageLen) {
  // Sizes are rounded up to whole 64-byte blocks, 16 floats or 8 doubles, so each array taken
  // below starts aligned. For example, 17 floats take 32 elements.
  const size_t per = kAlign / sizeof(T);
  auto round = [&](size_t n) { return (n + per - 1) / per * per; };
  const size_t m = round(cells), rows = round(maxRead + 1), cols = round(maxHap + 1), st = round(stageLen);
  // These counts must equal what is taken below: six matrices, ten row tables (the eight in tab_
  // plus rc_ and pxN_), two column tables and two stage rows.
  const size_t total = 6 * m + 10 * rows + 2 * cols + 2 * st;
  // The spare bytes allow the start to move up to the next multiple of 64, since the vector's own
  // buffer need not begin on one.
  const size_t bytes = total * sizeof(T) + kAlign - 1;
  if (this->storage_.size() < bytes) this->storage_.resize(bytes);
  uintptr_t p = reinterpret_cast<uintptr_t>(this->storage_.data());
  T* at = reinterpret_cast<T*>((p + kAlign - 1) / kAlign * kAlign);
  auto take = [&](size_t n) {
    T* r = at;
    at += n;
    return r;
  };
  v_.fm = take(m);
  v_.fx = take(m);
  v_.fy = take(m);
  v_.bm = take(m);
  v_.bx = take(m);
  v_.by = take(m);
  T* tables = at;
  for (T*& t : tab_) t = take(rows);
  rc_ = take(rows);
  pxN_ = take(rows);
  // Row 0 of the tables must stay zero. With yy[0] = 0, by(0, l) does not pick up its neighbour's
  // value, so each start column adds just its own paths to the final sum.
  std::fill(tables, at, T(0));
  hc_ = take(cols);
  hr_ = take(cols);
  v_.stage = take(st);
  v_.stage2 = take(st);
  v_.mm = tab_[0];
  v_.gm = tab_[1];
  v_.mx = tab_[2];
  v_.xx = tab_[3];
  v_.my = tab_[4];
  v_.yy = tab_[5];
  v_.pm = tab_[6];
  v_.px = tab_[7];
  v_.rc = rc_;
  v_.pxN = pxN_;
  v_.hc = hc_;
  v_.hr = hr_;
  // The start weight uses the batch's longest haplotype rather than the current one. Otherwise
  // haplotypes of different lengths would have different column values and could not share them;
  // the final sum corrects for the actual length.
  v_.start = static_cast<T>(kStartScale) / static_cast<T>(std::max(maxHap, 1));
  if (fwdSum_.size() < static_cast<size_t>(maxHap) + 2) {
    fwdSum_.resize(maxHap + 2);
    bwdSum_.resize(maxHap + 2);
  }
  fwdSum_[0] = bwdSum_[0] = 0;
  // A new layout may move or resize the matrices, so no earlier column or running sum can be
  // reused.
  cached_ = nullptr;
  fwdValid_ = bwdValid_ = cachedLen_ = 0;
}

// Finds a, the reusable forward columns, and n, the reusable backward columns, then picks the
// split c and B, the backward columns needed. It records the new haplotype as cached before the
// matrices are updated, so the caller must follow with the pass.
template <typename T>
bool EngineBase<T>::plan(int H, const char* hap, int& a, int& c, int& n, int& B) {
  if (H <= 0) return false;
  a = n = 0;
  if (cached_) {
    const int L = cachedLen_;
    // A shared prefix longer than the last split is no help, because forward columns beyond it
    // were not computed. The suffix has the same limit on the backward side.
    int maxA = std::min({H, fwdValid_, L});
    while (a < maxA && hap[a] == cached_[a]) ++a;
    int maxN = std::min({H, bwdValid_, L});
    while (n < maxN && hap[H - 1 - n] == cached_[L - 1 - n]) ++n;
  }
  // The reusable columns already cover the haplotype, so nothing is recomputed. They may overlap;
  // the final sum reads backward columns only up to H - c, which is at most n.
  if (a + n >= H) {
    c = a;
    B = n;
  } else {
    // The columns still missing are halved, with the odd one going forward. Suppose length 10 was
    // split 5 and 5 and the next haplotype differs only in base 7, counting from 0: then a = 5, n
    // = 2, c = 7 and B = 3, leaving two forward columns and one backward column to compute.
    c = a + (H - a - n + 1) / 2;
    B = H - c;
  }
  fwdValid_ = c;
  bwdValid_ = B;
  // This keeps the pointer, not a copy, and the next call compares against those bases, so they
  // must also stay unchanged until then.
  cached_ = hap;
  cachedLen_ = H;
  return true;
}

template <typename T>
void EngineBase<T>::prepareRows(int R, const char* read) {
  for (int i = 1; i <= R; ++i) {
    unsigned char b = static_cast<unsigned char>(read[i - 1]);
    rc_[i] = static_cast<T>(b);
    // On a row whose read base is 'N' the mismatch value becomes the match value, so the kernel's
    // code comparison gives the same emission either way.
    pxN_[i] = b == kBaseN ? tab_[6][i] : tab_[7][i];
  }
}

namespace {

// A run of matrix values: element k at p[k * step].
template <class T>
struct Strided {
  // The step may be negative, which lets backward rows stored from the read's end be indexed by
  // forward row.
  const T* p;
  long step;
  T operator[](long k) const { return p[k * step]; }
};

// The stored values the final sum reads, for split column c.
template <class T>
struct Stored {
  Strided<T> fxLast, fmLast;  // fx(R, j), fm(R, j) by column j
  Strided<T> fm, fy, bm, by;  // fm(i, c), fy(i, c), bm(i, c), by(i, c) by row i
  Strided<T> byStart;         // by(0, H - l) by backward column l
};

// The final sum from the stored columns: paths that end left of the split
// column c (their running sums are kept by column in fwd, valid up to
// column fwdFrom), paths that cross it (joined at their entry state), and
// paths that start right of it (running sums by backward column in bwd,
// valid up to bwdFrom).
template <class T>
PAIRHMM_INLINE double combineImpl(const Stored<T>& m, int R, int H, int W, int c, T start, double* fwd, int fwdFrom,
                                  double* bwd, int bwdFrom, bool debug) {
  // Insertions are added up to column c - 1 but matches up to c. A path ending in insertions at
  // column c is counted by the crossing loop, at the match or deletion through which it entered
  // that column.
  for (int j = fwdFrom; j < c; ++j) {
    T pair = m.fxLast[j] + m.fmLast[j + 1];
    fwd[j + 1] = fwd[j] + static_cast<double>(pair);
  }
  double total = fwd[c];
  const double z = static_cast<double>(start);
  for (int i = R - 1; i >= 1; --i) {
    // Both factors carry the start weight, so one is divided out; the product then has the same
    // scale as the two one-sided parts.
    total = std::fma(static_cast<double>(m.fm[i]), static_cast<double>(m.bm[i]) / z, total);
    total = std::fma(static_cast<double>(m.fy[i]), static_cast<double>(m.by[i]) / z, total);
  }
  for (int l = bwdFrom + 1; l <= H - c; ++l) bwd[l] = bwd[l - 1] + static_cast<double>(m.byStart[l]);
  total += bwd[H - c];
  if (debug) {
    for (int j = 0; j < c; ++j) {
      fprintf(stderr, "fx[%d,%d] = %f\n", R, j, static_cast<double>(m.fxLast[j]));
      fprintf(stderr, "fm[%d,%d] = %f\n", R, j + 1, static_cast<double>(m.fmLast[j + 1]));
    }
    for (int i = R - 1; i >= 1; --i) {
      // Backward cells are labelled by their distance from the end of the read and of the
      // haplotype.
      fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, c, static_cast<double>(m.fm[i]), R - i, H - c,
              static_cast<double>(m.bm[i]));
      fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, c, static_cast<double>(m.fy[i]), R - i, H - c,
              static_cast<double>(m.by[i]));
    }
    for (int l = 1; l <= H - c; ++l) fprintf(stderr, "by[%d,%d] = %f\n", R, l, static_cast<double>(m.byStart[l]));
    fprintf(stderr, "sum = %f\n", total);
  }
  const double ls = static_cast<double>(static_cast<T>(log10StartScale()));
  // W / H turns the start weight S / W into S / H: with W = 300 and H = 200 the sum is scaled by
  // 1.5. A total that underflowed to 0 gives minus infinity.
  return std::log10(static_cast<double>(W) * (total / H)) - ls;
}

template <class T>
using CombineFn = double (*)(const Stored<T>&, int, int, int, int, T, double*, int, double*, int, bool);
PAIRHMM_FMA_CLONES double combineFloat(const Stored<float>& m, int R, int H, int W,
                                                                     int c, float start, double* fwd, int fwdFrom,
                                                                     double* bwd, int bwdFrom, bool debug) {
  return combineImpl(m, R, H, W, c, start, fwd, fwdFrom, bwd, bwdFrom, debug);
}
PAIRHMM_FMA_CLONES double combineDouble(const Stored<double>& m, int R, int H, int W,
                                                                      int c, double start, double* fwd, int fwdFrom,
                                                                      double* bwd, int bwdFrom, bool debug) {
  return combineImpl(m, R, H, W, c, start, fwd, fwdFrom, bwd, bwdFrom, debug);
}
// The primary template is a null pointer, so a further value type needs its own specialisation
// before an engine can call it.
template <class T>
constexpr CombineFn<T> combine = nullptr;
template <>
constexpr CombineFn<float> combine<float> = combineFloat;
template <>
constexpr CombineFn<double> combine<double> = combineDouble;

}  // namespace

// ------------------------------------------------------------------- RH

template <typename T>
void EngineRH<T>::initialize(int maxRead, int maxHap, int scratchBytes) {
  PairHMM::Engine::initialize(maxRead, maxHap, scratchBytes);
  // The row length follows the batch maximum, not the current haplotype, so columns keep their
  // place when the length changes and can be reused.
  const int w1 = maxHap + 1;
  this->layout(maxRead, maxHap, static_cast<long>(maxRead + 1) * w1, w1);
  auto& v = this->v_;
  v.ld = w1;
  // Row 0 holds the borders of both directions. Forward, fy = start lets a path begin at any
  // column; backward, it is the read's last row, where match and insertion may end a path and
  // deletion may not.
  for (int j = 0; j < w1; ++j) {
    v.fm[j] = 0;
    v.fx[j] = 0;
    v.fy[j] = v.start;
    v.bm[j] = v.start;
    v.bx[j] = v.start;
    v.by[j] = 0;
  }
  for (int i = 1; i <= maxRead; ++i) {
    long at = static_cast<long>(i) * w1;
    v.fm[at] = v.fx[at] = v.fy[at] = v.bm[at] = v.bx[at] = v.by[at] = 0;
  }
}

template <typename T>
double EngineRH<T>::run(PassFn<T> pass, int R, const char* read, int H, const char* hap, bool debug) {
  int a, c, n, B;
  if (!this->plan(H, hap, a, c, n, B)) return positive_nan<double>();
  auto& v = this->v_;
  // When no column is new the pass is skipped and the sum is taken from the stored values.
  if (c > a || B > n) {
    for (int j = a + 1; j <= c; ++j) this->hc_[j] = static_cast<T>(static_cast<unsigned char>(hap[j - 1]));
    for (int l = n + 1; l <= B; ++l) this->hr_[l] = static_cast<T>(static_cast<unsigned char>(hap[H - l]));
    pass(v, R, read, H, a, c, n, B);
  }
  // Forward (i, j) at i * w + j; backward (i, j) at (R - i) * w + H - j.
  const long w = v.ld;
  // The single fx row holds read row R once the pass is done. Backward rows are stored from the
  // read's end, hence the step of -w, and by(0, l) lies in stored row R.
  Stored<T> m{{v.fx, 1},
              {v.fm + R * w, 1},
              {v.fm + c, w},
              {v.fy + c, w},
              {v.bm + R * w + (H - c), -w},
              {v.by + R * w + (H - c), -w},
              {v.by + R * w, 1}};
  return combine<T>(m, R, H, this->maxHap_, c, v.start, this->fwdSum_.data(), a, this->bwdSum_.data(), n, debug);
}

template <typename T>
double EngineRH<T>::compute(int R, const char* read, int H, const char* hap, bool debug) {
  return run(ScalarPass<T>::rh, R, read, H, hap, debug);
}

// ------------------------------------------------------------------- HR

template <typename T>
void EngineHR<T>::initialize(int maxRead, int maxHap, int scratchBytes) {
  PairHMM::Engine::initialize(maxRead, maxHap, scratchBytes);
  const int ld = maxRead + 1;
  this->layout(maxRead, maxHap, static_cast<long>(maxHap + 1) * ld, ld);
  auto& v = this->v_;
  v.ld = ld;
  // Only forward borders are set here, because the pass writes the backward borders itself,
  // including column 0 when no suffix is reused.
  for (int j = 0; j <= maxHap; ++j) {
    long at = static_cast<long>(j) * ld;
    v.fm[at] = 0;
    v.fx[at] = 0;
    v.fy[at] = v.start;
  }
  for (int i = 1; i <= maxRead; ++i) v.fm[i] = v.fx[i] = v.fy[i] = 0;
}

template <typename T>
double EngineHR<T>::run(PassFn<T> pass, int R, const char* read, int H, const char* hap, bool debug) {
  int a, c, n, B;
  if (!this->plan(H, hap, a, c, n, B)) return positive_nan<double>();
  auto& v = this->v_;
  if (c > a || B > n) {
    this->prepareRows(R, read);
    pass(v, R, hap, H, a, c, n, B);
  }
  // Forward (i, j) at j * ld + i; backward (i, j) at (H - j) * ld + i.
  const long ld = v.ld;
  // Here fx is kept for all computed columns, so its last row is read with step ld. Backward
  // columns are reversed but their rows are not, so rows run with step 1.
  Stored<T> m{{v.fx + R, ld},
              {v.fm + R, ld},
              {v.fm + c * ld, 1},
              {v.fy + c * ld, 1},
              {v.bm + (H - c) * ld, 1},
              {v.by + (H - c) * ld, 1},
              {v.by, ld}};
  return combine<T>(m, R, H, this->maxHap_, c, v.start, this->fwdSum_.data(), a, this->bwdSum_.data(), n, debug);
}

template <typename T>
double EngineHR<T>::compute(int R, const char* read, int H, const char* hap, bool debug) {
  return run(ScalarPass<T>::hr, R, read, H, hap, debug);
}

// The member definitions are in this source file, so a further value type must be instantiated
// here for other source files to link against it.
template class EngineBase<float>;
template class EngineBase<double>;
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;
