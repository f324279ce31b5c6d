/*
 * Supplies the random draws and the early-stopping thresholds of the permutation tests. The
 * generator feeds shuffleInto, and each draw moves its state, so a result depends on the order in
 * which callers draw. The thresholds come from hypergeometric tails: a bisection finds one entry,
 * etaBoundary chains the entries of a row and scores the row, and buildStopBoundary tunes the
 * level of a row until its bracket is narrow. stopBoundary keeps the finished tables in a
 * function-local static map and hands out references to them.
 */
#include "algo/cnv/SegmentRandom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "base/MathUtil.h"

namespace cnv {

MTRandom::MTRandom(uint32_t s) { seed(static_cast<int32_t>(s)); }

void MTRandom::seed(int32_t s) {
  if (s == -1) s = stored;
  stored = s;
  // The congruential sequence; its first 51 values after the seed are
  // discarded.
  uint32_t x = static_cast<uint32_t>(s);
  for (int k = 0; k < 51; ++k) x = 69069u * x + 1u;
  for (int i = 0; i < 624; ++i) {
    x = 69069u * x + 1u;
    mt[i] = x;
  }
  mti = 624;
}

uint32_t MTRandom::next() {
  constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu;
  if (mti >= 624) {
    int k = 0;
    for (; k < 624 - 397; ++k) {
      const uint32_t y = (mt[k] & kUpper) | (mt[k + 1] & kLower);
      mt[k] = mt[k + 397] ^ (y >> 1) ^ mag01[y & 1u];
    }
    // The partner index wraps here, so this part reads words already renewed in the same pass: k =
    // 227 uses mt[0]. The loops must therefore run in this order.
    for (; k < 623; ++k) {
      const uint32_t y = (mt[k] & kUpper) | (mt[k + 1] & kLower);
      mt[k] = mt[k + (397 - 624)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    const uint32_t y = (mt[623] & kUpper) | (mt[0] & kLower);
    mt[623] = mt[396] ^ (y >> 1) ^ mag01[y & 1u];
    mti = 0;
  }
  uint32_t y = mt[mti++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double MTRandom::unif() {
  const double u = next() * 2.3283064365386963e-10;
  // A zero word would give 0, so half a step replaces it. Staying below 1 is what keeps the index
  // in shuffleInto within 0..i.
  if (u <= 0) return 1.1641532185403984e-10;
  if (u >= 1) return 0.9999999998835847;
  return u;
}

void shuffleInto(const double* src, size_t n, std::vector<double>& out, MTRandom& rng) {
  out.assign(src, src + n);
  for (size_t i = n; i-- > 0;) {
    // With n = 5 and a first draw of 0.5, i is 4 and j is (int)2.5 = 2. The pass for i = 0 swaps
    // nothing but still takes a draw, so a call uses exactly n draws.
    const size_t j = static_cast<size_t>(static_cast<int>(static_cast<double>(i + 1) * rng.unif()));
    if (j < i) std::swap(out[i], out[j]);
  }
}

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// ln binom(a, b); minus infinity (a zero term) when a < b.
double lnBinom(int32_t a, int32_t b) {
  if (a < b || b < 0) return kMinusInf;
  return M_LN10 * MathUtil::log10_binomial_coefficient(a, b);
}
// ln binom(s, 2) = ln s + ln(s - 1) - ln 2; minus infinity below 2.
double lnBinom2(int32_t s) {
  if (s < 2) return kMinusInf;
  return std::log(static_cast<double>(s)) + std::log(static_cast<double>(s - 1)) - M_LN2;
}
double lnOf(int32_t v) { return v <= 0 ? kMinusInf : std::log(static_cast<double>(v)); }

// P(row) of the entries s[0..r-1] (s_1..s_r).
double rowProbability(int32_t N, int32_t r, const int32_t* s) {
  // Terms are combined as logarithms and divided by binom(N, r) before exp, since the binomials
  // themselves can overflow a double. A minus infinity factor makes its term 0. r must be at least
  // 2, as S(2) is read unconditionally.
  const double D = lnBinom(N, r);
  auto S = [&](int32_t k) { return s[k - 1]; };  // 1-based
  double p = std::exp(lnBinom(N - S(1), r) - D);
  p += std::exp(lnOf(S(1)) + lnBinom(N - S(2), r - 1) - D);
  if (r >= 3) {
    const double e = lnBinom(N - S(3), r - 2) - D;
    p += std::exp(lnBinom2(S(1)) + e) + std::exp(lnOf(S(1)) + lnOf(S(2) - S(1)) + e);
  }
  for (int32_t t = 1; t <= r - 3; ++t) {
    const double e = lnBinom(N - S(t + 3), r - 2 - t) - D;
    const int32_t st = S(t), s1 = S(t + 1), s2 = S(t + 2);
    p += std::exp(lnBinom(st, t + 2) + e);
    p += std::exp(lnBinom(st, t + 1) + lnOf(s2 - st) + e);
    p += std::exp(lnBinom(st, t) + lnOf(s1 - st) + lnOf(s2 - s1) + e);
    p += std::exp(lnBinom(st, t) + lnBinom2(s1 - st) + e);
  }
  return p;
}

// P(X <= i) for X hypergeometric: N items, r marked, m drawn; 0 below the
// support, 1 at or above its top, clipped to [0, 1]. The probabilities are
// summed from the lowest value of the support upward, each term from the
// one before by the ratio of consecutive probabilities (r is small: at most
// nperm x alpha + 1 terms).
double hyperCdf(int32_t N, int32_t r, int32_t m, int32_t i) {
  const int32_t low = std::max(0, r + m - N);
  if (i < low) return 0.0;
  if (i >= std::min(r, m)) return 1.0;
  double term = std::exp(lnBinom(r, low) + lnBinom(N - r, m - low) - lnBinom(N, m));
  double c = term;
  for (int32_t k = low; k < i; ++k) {
    // With N = 10, r = 2, m = 3 the first term is 56/120; the ratio 2*3/(1*6) = 1 repeats it, so
    // P(X <= 1) is 0.933.
    term *= static_cast<double>(r - k) * static_cast<double>(m - k) /
            (static_cast<double>(k + 1) * static_cast<double>(N - r - m + k + 1));
    c += term;
  }
  return c < 0 ? 0.0 : c > 1 ? 1.0 : c;
}

}  // namespace

// The tail probability falls as mid grows, so the bisection closes in on the smallest count whose
// probability is at most eta. The starting ends are not evaluated; a range shorter than 2 returns
// hi at once.
int32_t etaBoundarySearch(int32_t nperm, int32_t r, int32_t lo, int32_t hi, int32_t i, double eta) {
  while (hi - lo >= 2) {
    const int32_t mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
    const double c = hyperCdf(nperm, r, mid, i);
    if (eta >= c)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

double etaBoundary(int32_t nperm, int32_t r, double eta, int32_t* row) {
  int32_t b = 1;
  for (int32_t i = 0; i < r; ++i) {
    row[i] = etaBoundarySearch(nperm, r, b, nperm, i, eta);
    b = row[i] + 1;
  }
  return rowProbability(nperm, r, row);
}

namespace {

std::vector<int32_t> buildStopBoundary(int32_t nperm, double alpha, double eta) {
  const int32_t R = static_cast<int32_t>(std::floor(nperm * alpha)) + 1;
  std::vector<int32_t> table(static_cast<size_t>(R) * static_cast<size_t>(R + 1) / 2);
  table[0] = nperm - static_cast<int32_t>(nperm * eta);
  double eta0 = eta;
  for (int32_t r = 2; r <= R; ++r) {
    int32_t* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(r - 1) / 2;
    double hi = 1.1 * eta0;
    double pHi = etaBoundary(nperm, r, hi, row);
    double lo = 0.25 * eta0;
    double pLo = etaBoundary(nperm, r, lo, row);
    // Interpolates the level between the two ends until they differ by at most 1%. Each trial
    // overwrites the row in place, so the table keeps the entries of the last trial.
    while ((hi - lo) / lo > 0.01) {
      eta0 = lo + (hi - lo) * (eta - pLo) / (pHi - pLo);
      const double p = etaBoundary(nperm, r, eta0, row);
      if (p > eta) {
        hi = eta0;
        pHi = p;
      } else {
        lo = eta0;
        pLo = p;
      }
    }
  }
  return table;
}

}  // namespace

const std::vector<int32_t>& stopBoundary(int32_t nperm, double alpha, double eta) {
  static std::map<std::tuple<int32_t, double, double>, std::unique_ptr<std::vector<int32_t>>> tables;
  auto& slot = tables[{nperm, alpha, eta}];
  if (!slot) slot = std::make_unique<std::vector<int32_t>>(buildStopBoundary(nperm, alpha, eta));
  return *slot;
}

}  // namespace cnv
