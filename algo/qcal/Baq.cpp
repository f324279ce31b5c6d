/*
 * Scores how a read aligns to a reference window with a three-state model and turns the result
 * into one state and one quality per base. align fills the forward rows from the first query base
 * to the last and divides each by its own sum, then fills the backward rows in reverse with those
 * same sums. The product of the two rows gives the weight of each band cell, and the heaviest cell
 * decides the base. The matrices are members reused between calls, so every call clears the part
 * it needs first.
 */
#include "algo/qcal/Baq.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/exception.h"
#include "base/saturate.h"

namespace {

constexpr double kThird = 0.33333333333;  // mismatch share of the error
constexpr double kInsEmission = 0.25;

}  // namespace

BaqAligner::BaqAligner() {
  // Qualities under kMinQual share its probabilities. At quality 1 a match would get 0.21 and a
  // given mismatch 0.26, so disagreement would score better than agreement; at 4 it is 0.60
  // against 0.13.
  for (int q = 0; q < 94; ++q) {
    double p = std::pow(10.0, -(q < kMinQual ? kMinQual : q) / 10.0);
    mismatch[q] = p * kThird;
    match[q] = 1.0 - p;
  }
}

bool BaqAligner::align(const uint8_t* ref, int refLen, const uint8_t* query, int queryLen, const uint8_t* quals,
                       int* state, uint8_t* q) {
  if (refLen <= 0 || queryLen <= 0) return false;
  int bw = refLen > queryLen ? refLen : queryLen;
  if (bw > kBandWidth) bw = kBandWidth;
  int diff = refLen > queryLen ? refLen - queryLen : queryLen - refLen;
  // The band must reach the corner where both sequences end. With 120 reference and 100 query
  // bases the width grows from 7 to 20.
  if (bw < diff) bw = diff;
  const int width = (2 * bw + 1) * 3 + 6;  // doubles per row, M/I/D per band cell plus margins
  const size_t cells = static_cast<size_t>(queryLen + 1) * static_cast<size_t>(width);
  try {
    if (fwd.size() < cells) {
      fwd.resize(cells);
      bwd.resize(cells);
    }
    if (scale.size() < static_cast<size_t>(queryLen + 2)) scale.resize(static_cast<size_t>(queryLen) + 2);
  } catch (const std::bad_alloc&) {
    throw RuntimeError(err_fmt("Out of memory"));
  }
  // The recurrences read the margin cells beside the band and rely on them being zero. The row
  // width changes with bw, so values left by an earlier call could lie anywhere in the new layout.
  std::fill(fwd.begin(), fwd.begin() + static_cast<ptrdiff_t>(cells), 0.0);
  std::fill(bwd.begin(), bwd.begin() + static_cast<ptrdiff_t>(cells), 0.0);

  // Rows and columns are 1-based below: query base i, reference base k.
  auto rowOf = [&](std::vector<double>& m, int i) { return m.data() + static_cast<size_t>(i) * width; };
  // The first band cell of a row sits at index 3, after one margin cell. With bw = 7 and i = 10
  // the band is k = 3..17, at indices 3..45.
  auto slot = [bw](int i, int k) {
    int lo = i - bw;
    if (lo < 0) lo = 0;
    return (k - lo + 1) * 3;
  };
  auto qualAt = [&](int i) {
    uint8_t v = quals[i - 1];
    return v > 93 ? 93 : v;
  };
  auto emit = [&](int k, int i) -> double {
    uint8_t r = ref[k - 1], b = query[i - 1];
    if (r > 3 || b > 3) return 1.0;
    return r == b ? match[qualAt(i)] : mismatch[qualAt(i)];
  };

  const double d = kGapOpen, e = kGapExtend;
  // sM and sI are the chance of ending after a query base. The deletion row of t lacks this factor
  // because an alignment cannot end in a deletion, and the zeros forbid direct steps between
  // insertion and deletion.
  const double sM = 1.0 / (2 * queryLen + 2), sI = sM;
  double t[9];
  t[0] = (1 - d - d) * (1 - sM);  // M -> M
  t[1] = d * (1 - sM);            // M -> I
  t[2] = d * (1 - sM);            // M -> D
  t[3] = (1 - e) * (1 - sI);      // I -> M
  t[4] = e * (1 - sI);            // I -> I
  t[5] = 0.0;
  t[6] = 1 - e;                   // D -> M
  t[7] = 0.0;
  t[8] = e;                       // D -> D
  // The start is spread evenly over the reference window, so leading reference bases cost nothing.
  const double beginM = (1 - d) / refLen, beginI = d / refLen;
  double* s = scale.data();

  // Forward.
  rowOf(fwd, 0)[slot(0, 0)] = 1.0;
  s[0] = 1.0;
  {
    double* f1 = rowOf(fwd, 1);
    int hi = refLen < bw + 1 ? refLen : bw + 1;
    double sum = 0.0;
    for (int k = 1; k <= hi; ++k) {
      int u = slot(1, k);
      f1[u] = emit(k, 1) * beginM;
      f1[u + 1] = kInsEmission * beginI;
      sum += f1[u] + f1[u + 1];
    }
    s[1] = sum;
    int a = slot(1, 1), z = slot(1, hi) + 2;
    for (int x = a; x <= z; ++x) f1[x] /= sum;
  }
  for (int i = 2; i <= queryLen; ++i) {
    double* fi = rowOf(fwd, i);
    const double* fp = rowOf(fwd, i - 1);
    const int lo = i - bw > 1 ? i - bw : 1;
    const int hi = i + bw < refLen ? i + bw : refLen;
    // Cell k of row i sits at oi + 3k, of row i - 1 at op + 3k.
    const int oi = 3 * (1 - (i - bw > 0 ? i - bw : 0)), op = 3 * (1 - (i - 1 - bw > 0 ? i - 1 - bw : 0));
    const uint8_t b = query[i - 1];
    const int qv = qualAt(i);
    const double eMatch = match[qv], eMismatch = mismatch[qv];
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) {
      const uint8_t r = ref[k - 1];
      const double em = (r > 3 || b > 3) ? 1.0 : r == b ? eMatch : eMismatch;
      const int u = oi + 3 * k, diag = op + 3 * (k - 1), up = op + 3 * k, left = u - 3;
      fi[u] = em * (t[0] * fp[diag] + t[3] * fp[diag + 1] + t[6] * fp[diag + 2]);
      fi[u + 1] = kInsEmission * (t[1] * fp[up] + t[4] * fp[up + 1]);
      fi[u + 2] = t[2] * fi[left] + t[8] * fi[left + 2];
      sum += fi[u] + fi[u + 1] + fi[u + 2];
    }
    s[i] = sum;
    const int a = oi + 3 * lo, z = oi + 3 * hi + 2;
    const double inv = 1.0 / sum;
    for (int x = a; x <= z; ++x) fi[x] *= inv;
  }
  {
    const double* fl = rowOf(fwd, queryLen);
    double sum = 0.0;
    for (int k = 1; k <= refLen; ++k) {
      int u = slot(queryLen, k);
      // Reference positions outside the last row's band have no cell and are passed over.
      if (u < 3 || u >= width - 3) continue;
      sum += fl[u] * sM + fl[u + 1] * sI;
    }
    s[queryLen + 1] = sum;
  }

  // Backward.
  {
    double* bl = rowOf(bwd, queryLen);
    for (int k = 1; k <= refLen; ++k) {
      int u = slot(queryLen, k);
      if (u < 3 || u >= width - 3) continue;
      bl[u] = sM / s[queryLen] / s[queryLen + 1];
      bl[u + 1] = sI / s[queryLen] / s[queryLen + 1];
    }
  }
  for (int i = queryLen - 1; i >= 1; --i) {
    double* bi = rowOf(bwd, i);
    const double* bn = rowOf(bwd, i + 1);
    // The forward pass has no deletion in its first row, so the backward pass clears it there too.
    const double notFirst = i > 1 ? 1.0 : 0.0;
    const int lo = i - bw > 1 ? i - bw : 1;
    const int hi = i + bw < refLen ? i + bw : refLen;
    const int oi = 3 * (1 - (i - bw > 0 ? i - bw : 0)), on = 3 * (1 - (i + 1 - bw > 0 ? i + 1 - bw : 0));
    const uint8_t b = query[i];
    const int qv = qualAt(i + 1);
    const double eMatch = match[qv], eMismatch = mismatch[qv];
    // Here D depends on the cell to the right, so k descends.
    for (int k = hi; k >= lo; --k) {
      const int u = oi + 3 * k, diag = on + 3 * (k + 1), down = on + 3 * k, right = u + 3;
      double em = 0.0;
      // At the last reference base no further match is possible, and ref[k] would lie past the
      // end.
      if (k < refLen) {
        const uint8_t r = ref[k];
        em = (r > 3 || b > 3) ? 1.0 : r == b ? eMatch : eMismatch;
      }
      em *= bn[diag];
      bi[u] = em * t[0] + kInsEmission * t[1] * bn[down + 1] + t[2] * bi[right + 2];
      bi[u + 1] = em * t[3] + kInsEmission * t[4] * bn[down + 1];
      bi[u + 2] = (em * t[6] + t[8] * bi[right + 2]) * notFirst;
    }
    const int a = oi + 3 * lo, z = oi + 3 * hi + 2;
    const double inv = 1.0 / s[i];
    for (int x = a; x <= z; ++x) bi[x] *= inv;
  }

  // Posterior decoding.
  for (int i = 1; i <= queryLen; ++i) {
    const double* fi = rowOf(fwd, i);
    const double* bi = rowOf(bwd, i);
    int lo = i - bw > 1 ? i - bw : 1;
    int hi = i + bw < refLen ? i + bw : refLen;
    double sum = 0.0, best = 0.0;
    int bestState = -1;
    for (int k = lo; k <= hi; ++k) {
      int u = slot(i, k);
      double z = fi[u] * bi[u];
      if (z > best) best = z, bestState = (k - 1) << 2;
      sum += z;
      z = fi[u + 1] * bi[u + 1];
      if (z > best) best = z, bestState = (k - 1) << 2 | 1;
      sum += z;
    }
    // Forward and backward rows both contain s[i], so the products do not add up to 1 until
    // divided by their sum.
    best /= sum;
    state[i - 1] = bestState;
    // The factor 4.343 turns a natural logarithm into Phred units: a posterior of 0.999 gives
    // 30.0, and adding 0.499 before the cast rounds it to 30.
    int v = sat_cast<int>(-4.343 * std::log(1.0 - best) + 0.499);
    if (v > 100) v = 99;
    if (v < kMinQual) v = kMinQual;
    q[i - 1] = static_cast<uint8_t>(v);
  }
  return true;
}
