/*
 * Finds the positions where the level of a numeric signal changes, one signal per contig, and
 * reports each as the index of the first value to its right. Each position is scored by Welch's
 * t-test between the values just before and just after it. The peaks of that score are filtered,
 * pruned by retesting the whole segments between neighbouring peaks, and shifted by a few
 * positions to the best cut. Lists found on several signals can then be pooled by mergeBreakpoints
 * and tested again by pruneMergedBreakpoints against those signals. Scores are -10 log10 of the
 * p-value, so larger means a clearer change.
 */
#include "algo/cnv/crestvol/Breakpoints.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/coop.h"

namespace crestvol {

// Sorted neighbours less than this far apart are joined by mergeBreakpoints: with 5, breakpoints
// 100 and 104 join but 100 and 105 do not. It is a plain mutable global, read while merging, so
// set it before the call.
int32_t mergeBreakRange = 5;

namespace {

// The variance divides by n - 1, so n must be at least 2; both callers return early for shorter
// input.
void meanVar(const double* v, size_t n, double* mean, double* var) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += v[i];
  *mean = s / static_cast<double>(n);
  double q = 0;
  for (size_t i = 0; i < n; ++i) q += (v[i] - *mean) * (v[i] - *mean);
  *var = q / static_cast<double>(n - 1);
}

}  // namespace

namespace {

// -10 log10 of the two-sided tail 2 P(T > |t|) under Student's t with df
// degrees of freedom, for a tail too small for a double: the series of the
// regularised incomplete beta function at small w = df / (df + t^2)
// (I_w(a, b) = w^a (1 - w)^b / (a B(a, b)) * sum_k (a + b)_k / (a + 1)_k w^k
// with a = df / 2, b = 1 / 2), or the asymptotic normal tail past 2^52.
double logTailPhred(double t, double df) {
  // t must be finite and not zero, since the series divides by its square. welchScore ensures this
  // by handling both cases before it calls here.
  const double at = std::fabs(t);
  double lnP = 0;
  if (df > 4503599627370496.0) {
    // erfc(u) ~ exp(-u^2) / (u sqrt(pi)) (1 - 1 / (2 u^2) + 3 / (4 u^4))
    const double u = at / std::sqrt(2.0), u2 = u * u;
    lnP = -u2 - std::log(u * std::sqrt(M_PI)) + std::log1p(-1 / (2 * u2) + 3 / (4 * u2 * u2));
  } else {
    const double a = df / 2, b = 0.5, z = at * at;
    // Both logarithms go through log1p, so neither w nor 1 - w loses digits when it is close to 1.
    const double lnW = -std::log1p(z / df), ln1mW = -std::log1p(df / z);
    const double w = df / (df + z);
    double term = 1, sum = 1;
    // Each term is the previous one times a factor below 1, because b < 1 and w < 1, so the terms
    // shrink. The loop ends once a term no longer changes the sum at double precision, and the
    // fixed limit bounds it for w near 1.
    for (int k = 0; k < 100000; ++k) {
      term *= (a + b + k) / (a + 1 + k) * w;
      sum += term;
      if (term < sum * 1e-17) break;
    }
    const double lnBeta = boost::math::lgamma(a) + boost::math::lgamma(b) - boost::math::lgamma(a + b);
    lnP = a * lnW + b * ln1mW - std::log(a) - lnBeta + std::log(sum);
  }
  // Changes the base from e to 10: lnP = -700 gives about 3040.
  return -10 * lnP / std::log(10.0);
}

double welchScore(const double* x, size_t nx, const double* y, size_t ny, bool logTail) {
  // A side with fewer than two values has no variance, so it scores 0, the same as no difference.
  // Pruning therefore treats a breakpoint beside a nearly empty segment as weak.
  if (nx < 2 || ny < 2) return 0;
  double mx = 0, my = 0, vx = 0, vy = 0;
  meanVar(x, nx, &mx, &vx);
  meanVar(y, ny, &my, &vy);
  const double a = vx / static_cast<double>(nx), b = vy / static_cast<double>(ny);
  const double se = std::sqrt(a + b);
  // With no spread on either side t is undefined. The result is 1 whatever the two means are, the
  // same value that boundarySignal gives to positions it cannot test.
  if (se == 0) return 1;
  // Welch-Satterthwaite degrees of freedom, usually not a whole number. With equal variances and n
  // values on each side it comes to 2(n - 1).
  const double df = (a + b) * (a + b) / (a * a / static_cast<double>(nx - 1) + b * b / static_cast<double>(ny - 1));
  const double t = (mx - my) / se;
  if (t == 0) return 0;
  double p = 0;
  if (std::isinf(t)) {
    p = 0;
  } else if (df > 4503599627370496.0) {
    p = boost::math::erfc(std::fabs(t) / std::sqrt(2.0));
  } else {
    const double z = t * t;
    // Both forms are the same tail probability; the choice keeps the argument away from 1, where
    // digits would be lost. For df = 10, t = 1 the first is used with 1/11, and t = 3 gives the
    // second with 10/19.
    p = df > 2 * z ? boost::math::ibetac(0.5, df / 2, z / (df + z)) : boost::math::ibeta(df / 2, 0.5, df / (df + z));
  }
  // Below 1e-290 the tail comes from its logarithm (the two agree there to
  // many digits); an infinite t stays at the cap.
  if (logTail && p < 1e-290 && std::isfinite(t)) return logTailPhred(t, df);
  // p = 0.001 gives 30. A p that underflowed to 0 gives infinity here, which the next line turns
  // into 10000.
  const double phred = -10 * std::log10(p);
  return std::isfinite(phred) ? phred : 10000;
}

}  // namespace

// Capped score: once the tail underflows to 0 the result is 10000, so very strong changes all tie.
double welchPhred(const double* x, size_t nx, const double* y, size_t ny) {
  return welchScore(x, nx, y, ny, false);
}

// Keeps very strong changes in order: a tail of 1e-400 scores 4000 here, where welchPhred gives
// 10000. The result is not limited to 10000.
double welchPhredLog(const double* x, size_t nx, const double* y, size_t ny) {
  return welchScore(x, nx, y, ny, true);
}

double welchPhredLog(const std::vector<double>& x, const std::vector<double>& y) {
  return welchPhredLog(x.data(), x.size(), y.data(), y.size());
}

double welchPhred(const std::vector<double>& x, const std::vector<double>& y) {
  return welchPhred(x.data(), x.size(), y.data(), y.size());
}

namespace {

// The score the settings choose: capped, or from the log tail.
double settingsScore(const BreakpointSettings& st, const double* x, size_t nx, const double* y, size_t ny) {
  return welchScore(x, nx, y, ny, st.logTailScore);
}
double settingsScore(const BreakpointSettings& st, const std::vector<double>& x, const std::vector<double>& y) {
  return settingsScore(st, x.data(), x.size(), y.data(), y.size());
}

// An empty vector would give 0 / 0, so callers test for empty first.
double meanOf(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}  // namespace

// Keeps the values within f standard deviations of the mean, both limits included, in one pass
// without recomputing the mean. Nine 1s and one 11 have mean 2 and deviation about 3.16, so f = 2
// keeps up to about 8.3 and drops the 11. Fewer than two values give an empty result, even for a
// single value.
std::vector<double> valuesWithinSigma(const double* v, size_t n, double f) {
  std::vector<double> out;
  if (n < 2) return out;
  double m = 0, var = 0;
  meanVar(v, n, &m, &var);
  const double s = std::sqrt(var);
  for (size_t i = 0; i < n; ++i)
    if (m - f * s <= v[i] && v[i] <= m + f * s) out.push_back(v[i]);
  return out;
}

namespace {

// Values [from, to) of the boundary signal: 1 within pvRange of either end,
// else the score of the pvRange values before k against those from k on.
void boundarySignal(const std::vector<double>& x, int64_t R, std::vector<double>& s, int64_t from, int64_t to) {
  // With n = 100 and R = 10, positions 10 to 89 are tested. The capped score is used whatever
  // logTailScore says, so a strong step can give a run of equal 10000s, which the peak search
  // handles as a flat top. Only s[from, to) is written, so separate ranges can be filled at the
  // same time.
  const int64_t n = static_cast<int64_t>(x.size());
  for (int64_t k = from; k < to; ++k)
    s[static_cast<size_t>(k)] = k < R || k + R >= n ? 1.0
                                                     : welchPhred(&x[static_cast<size_t>(k - R)], static_cast<size_t>(R),
                                                                  &x[static_cast<size_t>(k)], static_cast<size_t>(R));
}

std::vector<int32_t> breakpointsOfSignal(const std::vector<double>& x, std::vector<double>& s,
                                         const BreakpointSettings& st);

}  // namespace

std::vector<int32_t> findBreakpoints(const std::vector<double>& x, const BreakpointSettings& st) {
  std::vector<double> s(x.size(), 1.0);
  boundarySignal(x, st.pvRange, s, 0, static_cast<int64_t>(x.size()));
  return breakpointsOfSignal(x, s, st);
}

namespace {

// Takes the peaks of s, filters them by height, distance and prominence, prunes them with segment
// scores from x, then refines their positions. s must be as long as x and completely filled. The
// result is strictly ascending.
std::vector<int32_t> breakpointsOfSignal(const std::vector<double>& x, std::vector<double>& s,
                                         const BreakpointSettings& st) {
  const int64_t n = static_cast<int64_t>(x.size());
  auto S = [&](int64_t i) { return s[static_cast<size_t>(i)]; };
  // Local maxima, flat tops at their (lower) middle.
  std::vector<int64_t> peaks;
  for (int64_t i = 1; i < n - 1;) {
    // A peak needs a rise before it and a fall after it, so the first and last positions cannot be
    // peaks, nor can a flat run that reaches the end. A flat top over 4 to 7 leaves j = 8 and
    // gives (4 + 8 - 1) / 2 = 5.
    if (S(i - 1) < S(i)) {
      int64_t j = i + 1;
      while (j < n - 1 && S(j) == S(i)) ++j;
      if (S(j) < S(i)) {
        peaks.push_back((i + j - 1) / 2);
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
  // A setting of 0 switches off this filter, and likewise the two after it. The order matters: a
  // peak dropped for its height can no longer suppress a neighbour by distance.
  if (st.minPeakHeight != 0) {
    std::vector<int64_t> kept;
    for (int64_t p : peaks)
      if (S(p) >= st.minPeakHeight) kept.push_back(p);
    peaks.swap(kept);
  }
  if (st.minPeakDistance != 0 && !peaks.empty()) {
    const int64_t D = st.minPeakDistance;
    std::vector<size_t> order(peaks.size());
    std::iota(order.begin(), order.end(), 0);
    // Highest peaks choose first; the stable sort lets the leftmost win among equals. A dropped
    // peak suppresses nothing: with D = 10 and heights 80, 60, 50 at 100, 106, 112, the first
    // removes 106 and 112 survives.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return S(peaks[a]) > S(peaks[b]); });
    std::vector<char> keep(peaks.size(), 1);
    for (size_t i : order) {
      if (!keep[i]) continue;
      // Peaks are ascending, so the scan can stop at the first one at least D away.
      for (size_t k = i; k-- > 0 && peaks[i] - peaks[k] < D;) keep[k] = 0;
      for (size_t k = i + 1; k < peaks.size() && peaks[k] - peaks[i] < D; ++k) keep[k] = 0;
    }
    std::vector<int64_t> kept;
    for (size_t i = 0; i < peaks.size(); ++i)
      if (keep[i]) kept.push_back(peaks[i]);
    peaks.swap(kept);
  }
  if (st.minProminence != 0) {
    std::vector<int64_t> kept;
    for (int64_t p : peaks) {
      // Walks each way until a higher value or the end, noting the lowest value passed. The
      // prominence is the height above the higher of the two minima: height 40 with minima 5 and
      // 20 gives 20.
      double left = S(p), right = S(p);
      for (int64_t i = p; i >= 0 && S(i) <= S(p); --i) left = std::min(left, S(i));
      for (int64_t i = p; i < n && S(i) <= S(p); ++i) right = std::min(right, S(i));
      if (S(p) - std::max(left, right) >= st.minProminence) kept.push_back(p);
    }
    peaks.swap(kept);
  }
  if (peaks.empty()) return {};
  auto trim = [&](int64_t a, int64_t b) {
    return valuesWithinSigma(x.data() + a, static_cast<size_t>(b - a), st.segmentOutlierNsigma);
  };
  auto score = [&](const std::vector<double>& a, const std::vector<double>& b) { return settingsScore(st, a, b); };
  const size_t m = peaks.size();
  // q[i] compares the trimmed segments on either side of peak i, reaching to the neighbouring
  // peaks or the ends of the signal. It must stay parallel to peaks through the pruning below.
  std::vector<double> q(m);
  for (size_t i = 0; i < m; ++i)
    q[i] = score(trim(i ? peaks[i - 1] : 0, peaks[i]), trim(peaks[i], i + 1 < m ? peaks[i + 1] : n));
  // Each T is a minimum score, despite the name maxPv. The thresholds apply in the order listed,
  // each round starting from the survivors and scores of the one before. When no peaks are left,
  // the inner loop does not run and the empty q is never read.
  for (double T : st.maxPv) {
    const size_t present = peaks.size();
    std::vector<char> removed(present, 0);
    auto leftOf = [&](size_t i) -> int64_t {
      for (size_t k = i; k-- > 0;)
        if (!removed[k]) return static_cast<int64_t>(k);
      return -1;
    };
    auto rightOf = [&](size_t i) -> int64_t {
      for (size_t k = i + 1; k < present; ++k)
        if (!removed[k]) return static_cast<int64_t>(k);
      return -1;
    };
    for (size_t pass = 0; pass < present; ++pass) {
      const size_t at = static_cast<size_t>(std::min_element(q.begin(), q.end()) - q.begin());
      if (q[at] >= T) break;
      removed[at] = 1;
      // Removed peaks stay in place so that indices remain valid during the round. For T up to
      // 10000 this value stops a removed entry from being picked again.
      q[at] = 10000;
      const int64_t L = leftOf(at), N = rightOf(at);
      const int64_t c = L >= 0 ? peaks[static_cast<size_t>(L)] : 0, e = N >= 0 ? peaks[static_cast<size_t>(N)] : n;
      // Removing a peak changes only the scores of its nearest remaining neighbours, which now
      // share this longer segment. With peaks 100, 200, 300 and n = 400, removing 200 retests 100
      // as [0, 100) against [100, 300), and 300 as [100, 300) against [300, 400).
      const std::vector<double> merged = trim(c, e);
      if (L >= 0) {
        const int64_t H = leftOf(static_cast<size_t>(L));
        q[static_cast<size_t>(L)] = score(trim(H >= 0 ? peaks[static_cast<size_t>(H)] : 0, c), merged);
      }
      if (N >= 0) {
        const int64_t X = rightOf(static_cast<size_t>(N));
        q[static_cast<size_t>(N)] = score(merged, trim(e, X >= 0 ? peaks[static_cast<size_t>(X)] : n));
      }
    }
    std::vector<int64_t> keptPeaks;
    std::vector<double> keptQ;
    for (size_t i = 0; i < present; ++i)
      if (!removed[i]) keptPeaks.push_back(peaks[i]), keptQ.push_back(q[i]);
    peaks.swap(keptPeaks);
    q.swap(keptQ);
  }
  for (size_t i = 0; i < peaks.size(); ++i) {
    const int64_t d = i ? peaks[i - 1] : 0, Send = i + 1 < peaks.size() ? peaks[i + 1] : n, U = peaks[i];
    // The cut moves at most 3 places, not past the midpoint to a neighbour, and leaves at least 3
    // values on each side. For d = 96, U = 100, Send = 104 the range is 99 to 101; for 98, 100,
    // 102 it is empty and the peak stays. d is already refined while Send is not, and these limits
    // keep the peaks ascending.
    const int64_t lower = std::max({U - 3, d + 3, (U + d) / 2}), upper = std::min({U + 3, Send - 3, (U + Send) / 2});
    if (lower > upper) continue;
    int64_t at = U;
    if (st.levelEdges) {
      // The bins [lower, upper) go to the side whose level (the trimmed
      // mean of the segment on that side of U) is nearer in squared
      // distance, as one cut: the cut of least total distance, the first on
      // ties. A side with no trimmed values keeps the peak where it is.
      const std::vector<double> l = trim(d, U), r = trim(U, Send);
      if (l.empty() || r.empty()) continue;
      const double ml = meanOf(l), mr = meanOf(r);
      // Starts with all the bins on the right, then moves them left one at a time. With ml = 1, mr
      // = 3 and bins 1.2, 0.9, 2.8 the cost runs 7.69, 4.49, 0.09, 3.29, so the cut falls at lower
      // + 2.
      double cost = 0;
      for (int64_t v = lower; v < upper; ++v) cost += (x[static_cast<size_t>(v)] - mr) * (x[static_cast<size_t>(v)] - mr);
      double best = cost;
      at = lower;
      for (int64_t v = lower; v < upper; ++v) {
        const double xv = x[static_cast<size_t>(v)];
        cost += (xv - ml) * (xv - ml) - (xv - mr) * (xv - mr);
        if (cost < best) best = cost, at = v + 1;
      }
      peaks[i] = at;
      continue;
    }
    // Tries each cut, upper included, on the untrimmed segments. The strict comparison keeps the
    // leftmost of equal scores.
    double best = -std::numeric_limits<double>::infinity();
    for (int64_t v = lower; v <= upper; ++v) {
      const double sc = settingsScore(st, &x[static_cast<size_t>(d)], static_cast<size_t>(v - d),
                                      &x[static_cast<size_t>(v)], static_cast<size_t>(Send - v));
      if (sc > best) best = sc, at = v;
    }
    peaks[i] = at;
  }
  return std::vector<int32_t>(peaks.begin(), peaks.end());
}

}  // namespace

std::vector<std::vector<int32_t>> findBreakpoints(const std::vector<std::vector<double>>& signals,
                                                  const BreakpointSettings& settings, thread_coop* pool) {
  // The boundary signals (one test per record, most of the time) in chunks
  // on the pool; every value is computed alone, so the result does not
  // depend on the pool.
  std::vector<std::vector<double>> boundary(signals.size());
  // Sized before any task starts, so that tasks only write to their own elements and nothing is
  // reallocated under them.
  for (size_t c = 0; c < signals.size(); ++c) boundary[c].assign(signals[c].size(), 1.0);
  constexpr int64_t kChunk = 2048;
  if (pool && pool->workers.size() >= 2) {
    std::vector<std::future<void>> futs;
    for (size_t c = 0; c < signals.size(); ++c)
      for (int64_t from = 0; from < static_cast<int64_t>(signals[c].size()); from += kChunk) {
        const int64_t to = std::min<int64_t>(from + kChunk, static_cast<int64_t>(signals[c].size()));
        futs.push_back(pool->submit([&, c, from, to] { boundarySignal(signals[c], settings.pvRange, boundary[c], from, to); }));
      }
    // The peak search reads a contig's whole boundary signal, so its chunks must be finished
    // before the next tasks are submitted. The tasks also hold references to locals of this
    // function.
    wait_each(pool, futs);
    // Then each contig's peaks, pruning and refinement as a task of its own.
    std::vector<std::vector<int32_t>> out(signals.size());
    futs.clear();
    for (size_t c = 0; c < signals.size(); ++c)
      futs.push_back(pool->submit([&, c] { out[c] = breakpointsOfSignal(signals[c], boundary[c], settings); }));
    wait_each(pool, futs);
    return out;
  }
  for (size_t c = 0; c < signals.size(); ++c)
    boundarySignal(signals[c], settings.pvRange, boundary[c], 0, static_cast<int64_t>(signals[c].size()));
  std::vector<std::vector<int32_t>> out;
  out.reserve(signals.size());
  for (size_t c = 0; c < signals.size(); ++c) out.push_back(breakpointsOfSignal(signals[c], boundary[c], settings));
  return out;
}

// Pools the lists of each contig, sorts them and replaces each run of close breakpoints by the
// midpoint of its first and last. A list with fewer contigs adds nothing to the later ones.
std::vector<std::vector<int32_t>> mergeBreakpoints(const std::vector<std::vector<std::vector<int32_t>>>& perAnnotation) {
  size_t contigs = 0;
  for (const auto& a : perAnnotation) contigs = std::max(contigs, a.size());
  std::vector<std::vector<int32_t>> out(contigs);
  for (size_t c = 0; c < contigs; ++c) {
    std::vector<int32_t> all;
    for (const auto& a : perAnnotation)
      if (c < a.size()) all.insert(all.end(), a[c].begin(), a[c].end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size();) {
      // Distance is measured from the previous breakpoint, not the start of the run, so a run can
      // span more than the range. With range 5, 100, 104, 108 and 120 become 104 and 120.
      size_t j = i;
      // Equal breakpoints always join, whatever the range.
      while (j + 1 < all.size() && (all[j + 1] == all[j] || static_cast<int64_t>(all[j + 1]) - all[j] < mergeBreakRange)) ++j;
      out[c].push_back(j == i ? all[i] : static_cast<int32_t>((static_cast<int64_t>(all[i]) + all[j]) / 2));
      i = j + 1;
    }
  }
  return out;
}

namespace {

// One contig's merged breakpoints pruned: a breakpoint fails when the
// highest of the signals' scores of its two flanking trimmed segments is
// below T, or when the largest relative difference of their means,
// |left - right| / max(|left|, |right|), is below minChange; of the failing
// ones the lowest score goes first, then its neighbours are tested again.
void pruneMergedContig(std::vector<int32_t>& bp, const std::vector<const std::vector<double>*>& xs, double T,
                       double minChange, const BreakpointSettings& st) {
  if (bp.empty() || xs.empty()) return;
  // The length comes from the first signal, so the others must be at least as long. Breakpoints
  // must be ascending and no greater than n.
  const int64_t n = static_cast<int64_t>(xs.front()->size());
  std::vector<int64_t> at(bp.begin(), bp.end());
  std::vector<double> score(at.size()), change(at.size());
  // The best score and the largest change may come from different signals. Means of 2 and 3 give a
  // change of 1/3. If no signal has values on both sides, the change stays 0 and fails any
  // positive minChange.
  auto test = [&](size_t i) {
    const int64_t a = i ? at[i - 1] : 0, b = at[i], c = i + 1 < at.size() ? at[i + 1] : n;
    score[i] = -std::numeric_limits<double>::infinity();
    change[i] = 0;
    for (const std::vector<double>* x : xs) {
      const std::vector<double> l = valuesWithinSigma(x->data() + a, static_cast<size_t>(b - a), st.segmentOutlierNsigma);
      const std::vector<double> r = valuesWithinSigma(x->data() + b, static_cast<size_t>(c - b), st.segmentOutlierNsigma);
      score[i] = std::max(score[i], settingsScore(st, l, r));
      if (l.empty() || r.empty()) continue;
      const double ml = meanOf(l), mr = meanOf(r);
      const double top = std::max(std::fabs(ml), std::fabs(mr));
      if (top > 0) change[i] = std::max(change[i], std::fabs(ml - mr) / top);
    }
  };
  for (size_t i = 0; i < at.size(); ++i) test(i);
  // Removes one breakpoint per turn, the leftmost on equal scores, because joining its segments
  // can lift a failing neighbour above the limits or push a passing one below them.
  while (true) {
    size_t k = at.size();
    for (size_t i = 0; i < at.size(); ++i)
      if ((score[i] < T || change[i] < minChange) && (k == at.size() || score[i] < score[k])) k = i;
    if (k == at.size()) break;
    at.erase(at.begin() + static_cast<std::ptrdiff_t>(k));
    score.erase(score.begin() + static_cast<std::ptrdiff_t>(k));
    change.erase(change.begin() + static_cast<std::ptrdiff_t>(k));
    // After the erase, k - 1 and k are the left and right neighbours. For k = 0 the subtraction
    // wraps to the largest size_t, which the bound check below rejects.
    for (size_t i : {k - 1, k})
      if (i < at.size()) test(i);
  }
  bp.assign(at.begin(), at.end());
}

}  // namespace

// Changes merged in place, one contig at a time. Signals without the contig are skipped, and if
// none has it its breakpoints stay as they are. The pointers in signals must not be null.
void pruneMergedBreakpoints(std::vector<std::vector<int32_t>>& merged,
                            const std::vector<const std::vector<std::vector<double>>*>& signals, double threshold,
                            double minChange, const BreakpointSettings& settings, thread_coop* pool) {
  auto one = [&](size_t c) {
    std::vector<const std::vector<double>*> xs;
    for (const auto* s : signals)
      if (c < s->size()) xs.push_back(&(*s)[c]);
    pruneMergedContig(merged[c], xs, threshold, minChange, settings);
  };
  // Each task changes only merged[c] and reads the shared signals, so contigs can run in any order
  // with the same result.
  if (pool && pool->workers.size() >= 2) {
    std::vector<std::future<void>> futs;
    for (size_t c = 0; c < merged.size(); ++c) futs.push_back(pool->submit([&, c] { one(c); }));
    wait_each(pool, futs);
    return;
  }
  for (size_t c = 0; c < merged.size(); ++c) one(c);
}

}  // namespace crestvol
