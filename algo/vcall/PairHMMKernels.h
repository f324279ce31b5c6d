// The pair-HMM recurrences, written once for every lane type.
//
// Included by PairHMMEngine.cpp (scalar engines, lane type = T) and by the
// per-instruction-set files of the vector engines (lane type = a simd
// vector of T). The inner loops run in groups of Lanes<V>::N cells and
// finish in single cells; every cell is computed by the same operations in
// the same order whatever the group size, so a kernel gives the same bits
// on every back end.
//
// Two ways of fusing the chains (the recurrences that run along the inner
// loop: the insertion chain fx/bx of a column in HR order, the deletion
// chain fy/by of a row in RH order):
//   scalar engines  next = fma(open, match, round(cont * prev))
//   vector engines  next = fma(cont, prev, round(open * match))
// The vector form keeps one fused operation on the chain's critical path.
// All other cells use the same operations in both.
#pragma once

#include <cmath>

// The kernels are inlined whole into each entry point, so that an entry
// point built for an instruction set (a target clone, a vector file) runs
// every operation with that set.
#define PAIRHMM_INLINE inline __attribute__((always_inline))

// Scalar entry points are built once more with fused multiply-add
// instructions where x86-64 processors may lack them (std::fma is exact
// either way); AArch64 always has them. A thread-sanitizer build goes
// without: the clones' resolvers would run before that runtime starts.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define PAIRHMM_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define PAIRHMM_FMA_CLONES
#endif

namespace pairhmm {

// A lane type V seen through one interface; the primary template wraps the
// simd vector types (their free functions are found by argument lookup).
template <class V>
struct Lanes {
  using T = typename V::lane_type;
  static constexpr int N = V::lanes;
  static PAIRHMM_INLINE V load(const T* p) { return V::load(p); }
  static PAIRHMM_INLINE V set1(T x) { return V::set1(x); }
  static PAIRHMM_INLINE void put(T* p, V v) { store(p, v); }
  static PAIRHMM_INLINE V mul(V a, V b) { return a * b; }
  static PAIRHMM_INLINE V add(V a, V b) { return a + b; }
  static PAIRHMM_INLINE V fmadd(V a, V b, V c) { return fma(a, b, c); }
  // e = pm where the codes agree, else px.
  static PAIRHMM_INLINE V pick(V code, V base, V pm, V px) { return select(cmpeq(code, base), pm, px); }
};

template <class T>
struct ScalarLanes {
  static constexpr int N = 1;
  static PAIRHMM_INLINE T load(const T* p) { return *p; }
  static PAIRHMM_INLINE T set1(T x) { return x; }
  static PAIRHMM_INLINE void put(T* p, T v) { *p = v; }
  static PAIRHMM_INLINE T mul(T a, T b) { return a * b; }
  static PAIRHMM_INLINE T add(T a, T b) { return a + b; }
  static PAIRHMM_INLINE T fmadd(T a, T b, T c) { return std::fma(a, b, c); }
  static PAIRHMM_INLINE T pick(T code, T base, T pm, T px) { return code == base ? pm : px; }
};
template <>
struct Lanes<float> : ScalarLanes<float> {};
template <>
struct Lanes<double> : ScalarLanes<double> {};

// Code of a base in the lane type; 'N' matches everything.
constexpr int kBaseN = 'N';

// Pointers of one engine for one compute. Tables are indexed by read row
// (row i emits read base i - 1; row 0 holds zeros).
template <class T>
struct View {
  T *fm, *fx, *fy, *bm, *bx, *by;
  int ld;  // HR: elements per column; RH: elements per row
  const T *mm, *gm, *mx, *xx, *my, *yy, *pm, *px;
  const T* pxN;  // px, or pm on rows whose read base is 'N'
  const T* rc;   // read base code by row
  const T* hc;   // RH: haplotype base code by forward column j (base j - 1)
  const T* hr;   // RH: haplotype base code by backward column l (base H - l)
  T *stage, *stage2;
  T start;  // S / W
};

// Runs body<Lanes<V>>(i) over groups and body<Lanes<T>>(i) over the rest
// of [lo, hi).
template <class V, class T, class Body>
PAIRHMM_INLINE void sweep(int lo, int hi, Body&& body) {
  int i = lo;
  if constexpr (Lanes<V>::N > 1)
    for (; i + Lanes<V>::N <= hi; i += Lanes<V>::N) body.template operator()<Lanes<V>>(i);
  for (; i < hi; ++i) body.template operator()<Lanes<T>>(i);
}

// ------------------------------------------------------------------ HR
// Matrices column-major: forward (j, i) at j * ld + i, backward (l, i) at
// l * ld + i with l = H - j.

// The match and deletion cells of forward column j (base h = hap[j - 1]),
// from column j - 1.
template <class V, class T>
PAIRHMM_INLINE void hrForwardCells(const View<T>& s, int R, int j, unsigned char h) {
  T* fmC = s.fm + static_cast<long>(j) * s.ld;
  T* fyC = s.fy + static_cast<long>(j) * s.ld;
  const T* fmP = fmC - s.ld;
  const T* fyP = fyC - s.ld;
  const T* fxP = s.fx + static_cast<long>(j - 1) * s.ld;
  const T code = static_cast<T>(h);
  const bool anyBase = h == kBaseN;
  sweep<V, T>(1, R + 1, [&]<class L>(int i) __attribute__((always_inline)) {
    auto e = anyBase ? L::load(s.pm + i) : L::pick(L::load(s.rc + i), L::set1(code), L::load(s.pm + i), L::load(s.pxN + i));
    auto open = L::mul(L::add(L::load(fxP + i - 1), L::load(fyP + i - 1)), L::load(s.gm + i));
    L::put(fmC + i, L::mul(L::fmadd(L::load(s.mm + i), L::load(fmP + i - 1), open), e));
    L::put(fyC + i, L::fmadd(L::load(s.my + i), L::load(fmP + i), L::mul(L::load(s.yy + i), L::load(fyP + i))));
  });
}

// One step of the insertion chain down a forward column: fx(i, j) from
// fx(i - 1, j) and fm(i - 1, j).
template <bool VectorFusion, class T>
PAIRHMM_INLINE T hrForwardStep(const View<T>& s, const T* fmC, int i, T fx) {
  if constexpr (VectorFusion)
    return std::fma(s.xx[i], fx, s.mx[i] * fmC[i - 1]);
  else
    return std::fma(s.mx[i], fmC[i - 1], s.xx[i] * fx);
}

template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void hrForwardColumn(const View<T>& s, int R, int j, unsigned char h) {
  hrForwardCells<V>(s, R, j, h);
  const T* fmC = s.fm + static_cast<long>(j) * s.ld;
  T* fxC = s.fx + static_cast<long>(j) * s.ld;
  T fx = 0;
  for (int i = 1; i <= R; ++i) fxC[i] = fx = hrForwardStep<VectorFusion>(s, fmC, i, fx);
}

// Backward column l >= 1 (haplotype column j = H - l), whose diagonal
// neighbour is column l - 1 and whose emissions use base h = hap[H - l]:
// the deletion cells and the opening terms of the insertion chain (in
// stage: t = e(i+1, j+1) * bm(i+1, j+1); in stage2: t * gm for the vector
// fusion), then the chain up the column, then the match cells.
template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void hrBackwardOpen(const View<T>& s, int R, int l, unsigned char h) {
  T* bmC = s.bm + static_cast<long>(l) * s.ld;
  T* bxC = s.bx + static_cast<long>(l) * s.ld;
  T* byC = s.by + static_cast<long>(l) * s.ld;
  const T* bmP = bmC - s.ld;
  const T* byP = byC - s.ld;
  const T code = static_cast<T>(h);
  const bool anyBase = h == kBaseN;
  T* t = s.stage;
  T* u = s.stage2;
  sweep<V, T>(0, R, [&]<class L>(int i) __attribute__((always_inline)) {
    auto e = anyBase ? L::load(s.pm + i + 1)
                     : L::pick(L::load(s.rc + i + 1), L::set1(code), L::load(s.pm + i + 1), L::load(s.pxN + i + 1));
    auto ti = L::mul(e, L::load(bmP + i + 1));
    L::put(t + i, ti);
    auto gm = L::load(s.gm + i + 1);
    L::put(byC + i, L::fmadd(ti, gm, L::mul(L::load(byP + i), L::load(s.yy + i))));
    if constexpr (VectorFusion) L::put(u + i, L::mul(ti, gm));
  });
  bmC[R] = s.start;
  bxC[R] = s.start;
  byC[R] = 0;
}

// One step of the insertion chain up a backward column: bx(i) from bx(i + 1).
template <bool VectorFusion, class T>
PAIRHMM_INLINE T hrBackwardStep(const View<T>& s, int i, T bx) {
  if constexpr (VectorFusion)
    return std::fma(bx, s.xx[i + 1], s.stage2[i]);
  else
    return std::fma(s.stage[i], s.gm[i + 1], bx * s.xx[i + 1]);
}

template <class V, class T>
PAIRHMM_INLINE void hrBackwardClose(const View<T>& s, int R, int l) {
  T* bmC = s.bm + static_cast<long>(l) * s.ld;
  const T* bxC = s.bx + static_cast<long>(l) * s.ld;
  const T* byP = s.by + static_cast<long>(l - 1) * s.ld;
  const T* t = s.stage;
  sweep<V, T>(0, R, [&]<class L>(int i) __attribute__((always_inline)) {
    auto inner = L::fmadd(L::load(t + i), L::load(s.mm + i + 1), L::mul(L::load(bxC + i + 1), L::load(s.mx + i + 1)));
    L::put(bmC + i, L::fmadd(L::load(byP + i), L::load(s.my + i), inner));
  });
}

template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void hrBackwardColumn(const View<T>& s, int R, int l, unsigned char h) {
  hrBackwardOpen<V, VectorFusion>(s, R, l, h);
  T* bxC = s.bx + static_cast<long>(l) * s.ld;
  T bx = s.start;
  for (int i = R - 1; i >= 0; --i) bxC[i] = bx = hrBackwardStep<VectorFusion>(s, i, bx);
  hrBackwardClose<V>(s, R, l);
}

// A forward and a backward column at once: their insertion chains are
// independent, so one loop runs both and each hides the other's latency.
template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void hrColumnPair(const View<T>& s, int R, int j, unsigned char hj, int l, unsigned char hl) {
  hrForwardCells<V>(s, R, j, hj);
  hrBackwardOpen<V, VectorFusion>(s, R, l, hl);
  const T* fmC = s.fm + static_cast<long>(j) * s.ld;
  T* fxC = s.fx + static_cast<long>(j) * s.ld;
  T* bxC = s.bx + static_cast<long>(l) * s.ld;
  T fx = 0, bx = s.start;
  for (int k = 0; k < R; ++k) {
    fxC[k + 1] = fx = hrForwardStep<VectorFusion>(s, fmC, k + 1, fx);
    bxC[R - 1 - k] = bx = hrBackwardStep<VectorFusion>(s, R - 1 - k, bx);
  }
  hrBackwardClose<V>(s, R, l);
}

// Backward column 0 (j = H): paths that finish through insertions only.
template <class T>
PAIRHMM_INLINE void hrBackwardEdge(const View<T>& s, int R) {
  T* bm = s.bm;
  T* bx = s.bx;
  T* by = s.by;
  bm[R] = bx[R] = s.start;
  by[R] = 0;
  for (int i = R - 1; i >= 0; --i) {
    bm[i] = s.mx[i + 1] * bx[i + 1];
    bx[i] = s.xx[i + 1] * bx[i + 1];
    by[i] = 0;
  }
}

// Forward columns a+1..c and backward columns n+1..B (and 0 when n == 0).
// The vector engines pair forward and backward columns; the order in which
// columns are computed changes no value.
template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void hrPass(const View<T>& s, int R, const char* hap, int H, int a, int c, int n, int B) {
  auto base = [&](int k) { return static_cast<unsigned char>(hap[k]); };
  if (n == 0) hrBackwardEdge(s, R);
  int j = a + 1, l = n + 1;
  if constexpr (VectorFusion)
    for (; j <= c && l <= B; ++j, ++l) hrColumnPair<V, VectorFusion>(s, R, j, base(j - 1), l, base(H - l));
  for (; j <= c; ++j) hrForwardColumn<V, VectorFusion>(s, R, j, base(j - 1));
  for (; l <= B; ++l) hrBackwardColumn<V, VectorFusion>(s, R, l, base(H - l));
}

// ------------------------------------------------------------------ RH
// Matrices row-major: forward (i, j) at i * ld + j, backward (r, l) at
// r * ld + l with r = R - i, l = H - j. fx and bx keep one running row.

// The match cells of forward row i (read base r) over columns a+1..c, and
// the running insertion row moved from row i - 1 to row i.
template <class V, class T>
PAIRHMM_INLINE void rhForwardCells(const View<T>& s, int i, unsigned char r, int a, int c) {
  T* fmC = s.fm + static_cast<long>(i) * s.ld;
  const T* fmP = fmC - s.ld;
  const T* fyP = s.fy + static_cast<long>(i - 1) * s.ld;
  T* fx = s.fx;
  const T mm = s.mm[i], gm = s.gm[i], mx = s.mx[i], xx = s.xx[i];
  const T pm = s.pm[i], px = s.px[i];
  const T code = static_cast<T>(r);
  const bool anyBase = r == kBaseN;
  sweep<V, T>(a + 1, c + 1, [&]<class L>(int j) __attribute__((always_inline)) {
    auto e = anyBase ? L::set1(pm) : L::pick(L::load(s.hc + j), L::set1(code), L::set1(pm), L::set1(px));
    if (!anyBase) {
      // A haplotype 'N' agrees with every read base.
      e = L::pick(L::load(s.hc + j), L::set1(static_cast<T>(kBaseN)), L::set1(pm), e);
    }
    auto fmPrev = L::load(fmP + j - 1);
    auto fxOld = L::load(fx + j - 1);
    auto open = L::mul(L::add(fxOld, L::load(fyP + j - 1)), L::set1(gm));
    L::put(fmC + j, L::mul(L::fmadd(L::set1(mm), fmPrev, open), e));
    L::put(fx + j - 1, L::fmadd(L::set1(mx), fmPrev, L::mul(L::set1(xx), fxOld)));
  });
}

// One step of the deletion chain along forward row i: fy(i, j) from
// fy(i, j - 1) and fm(i, j - 1).
template <bool VectorFusion, class T>
PAIRHMM_INLINE T rhForwardStep(T my, T yy, const T* fmC, int j, T fy) {
  if constexpr (VectorFusion)
    return std::fma(yy, fy, my * fmC[j - 1]);
  else
    return std::fma(my, fmC[j - 1], yy * fy);
}

template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void rhForwardRow(const View<T>& s, int i, unsigned char r, int a, int c) {
  rhForwardCells<V>(s, i, r, a, c);
  const T* fmC = s.fm + static_cast<long>(i) * s.ld;
  T* fyC = s.fy + static_cast<long>(i) * s.ld;
  T fy = fyC[a];
  for (int j = a + 1; j <= c; ++j) fyC[j] = fy = rhForwardStep<VectorFusion>(s.my[i], s.yy[i], fmC, j, fy);
}

// Backward row i (read base r = read[i]) over backward columns n+1..B (and
// 0 when n == 0): the running insertion row moved from row i + 1 to row i,
// the match cells without their deletion term (in stage) and the deletion
// chain's opening terms (in stage2); then the chain along the row; then the
// deletion terms of the match cells.
template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void rhBackwardOpen(const View<T>& s, int R, int i, unsigned char r, int n, int B) {
  const long row = R - i;
  T* bmC = s.bm + row * s.ld;
  T* byC = s.by + row * s.ld;
  const T* bmP = bmC - s.ld;
  T* bx = s.bx;
  // Transitions into row i + 1.
  const T mm = s.mm[i + 1], gm = s.gm[i + 1], mx = s.mx[i + 1], xx = s.xx[i + 1];
  const T pm = s.pm[i + 1], px = s.px[i + 1];
  const T code = static_cast<T>(r);
  const bool anyBase = r == kBaseN;
  if (n == 0) {
    bmC[0] = mx * bx[0];
    bx[0] = xx * bx[0];
    byC[0] = 0;
  }
  T* part = s.stage;
  T* u = s.stage2;
  sweep<V, T>(n + 1, B + 1, [&]<class L>(int l) __attribute__((always_inline)) {
    auto e = anyBase ? L::set1(pm) : L::pick(L::load(s.hr + l), L::set1(code), L::set1(pm), L::set1(px));
    if (!anyBase) e = L::pick(L::load(s.hr + l), L::set1(static_cast<T>(kBaseN)), L::set1(pm), e);
    auto t = L::mul(e, L::load(bmP + l - 1));
    auto bxOld = L::load(bx + l);
    L::put(part + l, L::fmadd(t, L::set1(mm), L::mul(bxOld, L::set1(mx))));
    L::put(bx + l, L::fmadd(t, L::set1(gm), L::mul(bxOld, L::set1(xx))));
    L::put(u + l, VectorFusion ? L::mul(t, L::set1(gm)) : t);
  });
}

// One step of the deletion chain along backward row i: by(l) from by(l - 1).
template <bool VectorFusion, class T>
PAIRHMM_INLINE T rhBackwardStep(T gm, T yy, const T* u, int l, T by) {
  if constexpr (VectorFusion)
    return std::fma(by, yy, u[l]);
  else
    return std::fma(u[l], gm, by * yy);
}

template <class V, class T>
PAIRHMM_INLINE void rhBackwardClose(const View<T>& s, int R, int i, int n, int B) {
  const long row = R - i;
  T* bmC = s.bm + row * s.ld;
  const T* byC = s.by + row * s.ld;
  const T my = s.my[i];
  const T* part = s.stage;
  sweep<V, T>(n + 1, B + 1, [&]<class L>(int l) __attribute__((always_inline)) {
    L::put(bmC + l, L::fmadd(L::load(byC + l - 1), L::set1(my), L::load(part + l)));
  });
}

template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void rhBackwardRow(const View<T>& s, int R, int i, unsigned char r, int n, int B) {
  rhBackwardOpen<V, VectorFusion>(s, R, i, r, n, B);
  T* byC = s.by + static_cast<long>(R - i) * s.ld;
  const T gm = s.gm[i + 1], yy = s.yy[i];
  T by = byC[n];
  for (int l = n + 1; l <= B; ++l) byC[l] = by = rhBackwardStep<VectorFusion>(gm, yy, s.stage2, l, by);
  rhBackwardClose<V>(s, R, i, n, B);
}

// Forward row i and backward row k at once: their deletion chains are
// independent, so one loop runs both.
template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void rhRowPair(const View<T>& s, int R, const char* read, int i, int a, int c, int k, int n, int B) {
  rhForwardCells<V>(s, i, static_cast<unsigned char>(read[i - 1]), a, c);
  rhBackwardOpen<V, VectorFusion>(s, R, k, static_cast<unsigned char>(read[k]), n, B);
  const T* fmC = s.fm + static_cast<long>(i) * s.ld;
  T* fyC = s.fy + static_cast<long>(i) * s.ld;
  T* byC = s.by + static_cast<long>(R - k) * s.ld;
  const T my = s.my[i], yyF = s.yy[i], gm = s.gm[k + 1], yyB = s.yy[k];
  T fy = fyC[a], by = byC[n];
  int j = a + 1, l = n + 1;
  for (; j <= c && l <= B; ++j, ++l) {
    fyC[j] = fy = rhForwardStep<VectorFusion>(my, yyF, fmC, j, fy);
    byC[l] = by = rhBackwardStep<VectorFusion>(gm, yyB, s.stage2, l, by);
  }
  for (; j <= c; ++j) fyC[j] = fy = rhForwardStep<VectorFusion>(my, yyF, fmC, j, fy);
  for (; l <= B; ++l) byC[l] = by = rhBackwardStep<VectorFusion>(gm, yyB, s.stage2, l, by);
  rhBackwardClose<V>(s, R, k, n, B);
}

// Forward rows 1..R over columns a+1..c, backward rows R-1..0 over backward
// columns n+1..B (and 0 when n == 0). The vector engines pair the two
// passes row by row; the order changes no value.
template <class V, bool VectorFusion, class T>
PAIRHMM_INLINE void rhPass(const View<T>& s, int R, const char* read, int H, int a, int c, int n, int B) {
  const bool forward = c > a, backward = B > n || n == 0;
  if (forward)
    for (int j = a; j < c; ++j) s.fx[j] = 0;
  if (backward) {
    for (int l = n + 1; l <= B; ++l) s.bx[l] = s.start;
    if (n == 0) s.bx[0] = s.start;
  }
  int i = 1, k = R - 1;
  if constexpr (VectorFusion)
    if (forward && backward)
      for (; i <= R; ++i, --k) rhRowPair<V, VectorFusion>(s, R, read, i, a, c, k, n, B);
  if (forward)
    for (; i <= R; ++i) rhForwardRow<V, VectorFusion>(s, i, static_cast<unsigned char>(read[i - 1]), a, c);
  if (backward)
    for (; k >= 0; --k) rhBackwardRow<V, VectorFusion>(s, R, k, static_cast<unsigned char>(read[k]), n, B);
}

}  // namespace pairhmm
