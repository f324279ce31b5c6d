/*
 * Cuts the values of each contig into pieces of differing mean by recursive arc search and
 * permutation tests, then calls the pieces as gains, losses or neutral. A Segments object holds
 * values and targets under one shared index, and a Segment covers a half-open range of that index
 * with its own copy of the values and parameters. The expected order is setParams, prepare,
 * segment, callSegments and then mergeNeutral, each using what the earlier steps left behind. One
 * static generator serves all the tests, so the order of recursion is part of the result. write
 * and read carry finished segments through a text file, and JointSegment pairs index ranges from
 * two series.
 */
#include "algo/cnv/Segments.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/SegmentRandom.h"
#include "algo/cnv/cnvdebug.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "base/saturate.h"

namespace cnv {

// Parameters are copied from the owner here, so a later setParams does not reach segments that
// exist already. A negative start or an empty range copies no values, although n is still e - s.
Segment::Segment(Segments* o, const std::string& c, int32_t s, int32_t e)
    : contig(c),
      owner(o),
      start(s),
      end(e),
      n(e - s),
      values(s >= 0 && e > s ? o->values.begin() + s : o->values.begin(),
             s >= 0 && e > s ? o->values.begin() + e : o->values.begin()),
      min_width(o->min_width),
      alpha(o->alpha),
      nperm(o->nperm),
      p_method(o->p_method),
      kmax(o->kmax),
      nmin(o->nmin),
      eta(o->eta),
      trim(o->trim),
      undo_prune(o->undo_prune),
      undo_SD(o->undo_SD) {}

// The arc search compares partial sums and relies on the values summing to zero, so this must run
// before maxArc. For 1, 1, 4 the mean is 2, the values become -1, -1, 2 and tss is 6.
void Segment::center() {
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = n > 0 ? sum / n : 0;
  tss = 0;
  for (double& v : values) {
    v -= mean;
    tss += v * v;
  }
  // In hybrid mode arcs of up to kmax probes are tested by permutation and longer ones by the tail
  // formula. delta is the share of the segment where the formula takes over: kmax = 25 and n = 260
  // give 0.1.
  hybrid = p_method == "hybrid" && nmin < n;
  delta = hybrid ? (kmax + 1.0) / n : 0;
}

// Turns a between-groups sum of squares into a squared t statistic with n - 2 degrees of freedom:
// tss = 20, bss = 12, n = 10 give 12 / (8 / 8) = 12. When almost nothing is left unexplained, the
// residual sum is taken as 1, which avoids dividing by zero or by a negative rounding error.
double Segment::tSquare(double bss) const {
  return tss > bss + 1e-4 ? bss / ((tss - bss) / (n - 2)) : bss * (n - 2);
}

// Finds the arc i+1..j that maximises N * (K[j] - K[i])^2 / (L * (N - L)), where K holds the
// partial sums and L = j - i. Instead of trying all pairs it cuts K into blocks, bounds what each
// pair of blocks can reach and scans the pairs that may still win. The return value is a sum of
// squares, which callers pass through tSquare. If the partial sums never leave 0, both indexes are
// N - 1 and the result is 0.
double Segment::arcSearch(const double* x, int32_t* outI, int32_t* outJ) const {
  const int32_t N = n;
  const double dn = N;
  // About sqrt(N) blocks balance the number of pairs against the work inside one: N = 100 gives 10
  // blocks of 10. Below 50 values a single block is used.
  const int32_t nb = N >= 50 ? static_cast<int32_t>(std::round(std::sqrt(static_cast<float>(N)))) : 1;
  std::vector<double>& K = partial;
  K.resize(static_cast<size_t>(N));
  blocks.resize(static_cast<size_t>(nb));
  double acc = 0;
  double mn = 0, mx = 0;
  // For centred input the last partial sum is 0 up to rounding, so the extremes start at 0 and at
  // position N - 1.
  int32_t c = N - 1, d = N - 1;
  for (int32_t l = 0, k = 0; l < nb; ++l) {
    Block& b = blocks[static_cast<size_t>(l)];
    b.first = k;
    // Rounding the cumulative share spreads a remainder over the blocks and makes the last block
    // end at N - 1. With N = 103 and 10 blocks the first ends at 9 and the last at 102.
    b.last = static_cast<int32_t>(std::round(static_cast<double>(l + 1) * N / nb)) - 1;
    for (; k <= b.last; ++k) {
      acc += x[k];
      K[static_cast<size_t>(k)] = acc;
      // The test on b.first replaces extremes left over from the previous call, since the blocks
      // are reused between permutations.
      if (k == b.first || acc < b.mn) b.mn = acc, b.imn = k;
      if (k == b.first || acc > b.mx) b.mx = acc, b.imx = k;
      if (acc < mn) mn = acc, c = k;
      if (acc > mx) mx = acc, d = k;
    }
  }
  int32_t bi = N - 1, bj = N - 1;
  double best = 0;
  if (mx - mn > 0) {
    bi = std::min(c, d);
    bj = std::max(c, d);
    const double lam = bj - bi;
    // The arc between the global extremes is a strong first candidate; a high starting value lets
    // the bounds below reject more pairs.
    best = dn * (mx - mn) * (mx - mn) / (lam * (dn - lam));
    pairs.clear();
    for (int32_t l = 0; l < nb; ++l)
      for (int32_t o = l; o < nb; ++o) {
        const Block &bl = blocks[static_cast<size_t>(l)], &bo = blocks[static_cast<size_t>(o)];
        // Limits the lengths that this pair of blocks can produce, and keeps both the arc and its
        // complement at min_width probes or more.
        const int32_t alenhi = std::min(N - min_width, bo.last - bl.first);
        const int32_t alenlo = std::max(l == o ? 1 : bo.first - bl.last, min_width);
        const double s1 = std::fabs(bo.mx - bl.mn), s2 = std::fabs(bl.mx - bo.mn);
        const double sm = std::max(s1, s2);
        // L * (N - L) is concave, so over a range of lengths it is smallest at one of the ends.
        // Dividing by that minimum gives an upper bound: N = 100, lengths 10 to 30 and sm = 3 give
        // 100 / 900 * 9 = 1.
        const double bound = dn / std::min(static_cast<double>(alenlo) * (N - alenlo),
                                           static_cast<double>(alenhi) * (N - alenhi)) * sm * sm;
        if (!(bound >= best)) continue;
        const int32_t alen = s1 > s2 ? std::abs(bo.imx - bl.imn) : std::abs(bo.imn - bl.imx);
        const double key = dn / (static_cast<double>(alen) * (N - alen)) * sm * sm;
        pairs.push_back({key, bound, l, o, alenlo, alenhi, alen});
      }
    // The list is walked from the back, so the pairs with the largest key come first and raise
    // best early. The stable sort keeps ties in a fixed order, which makes the chosen arc
    // repeatable.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.key < b.key; });
    auto scan = [&](const Block& bl, const Block& bo, int32_t lam) {
      // These limits keep i inside the first block and i + lam inside the second.
      const int32_t from = std::max(bl.first, bo.first - lam), to = std::min(bl.last, bo.last - lam);
      double top = 0;
      int32_t at = -1;
      for (int32_t i = from; i <= to; ++i) {
        const double diff = std::fabs(K[static_cast<size_t>(i + lam)] - K[static_cast<size_t>(i)]);
        if (diff > top) top = diff, at = i;
      }
      if (at < 0) return;
      const double bss = dn * top * top / (static_cast<double>(lam) * (N - lam));
      if (bss > best) {
        best = bss;
        bi = at;
        bj = at + lam;
      }
    };
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      // best may have risen since the pair was stored, so its bound is tested again.
      if (!(it->bound >= best)) continue;
      const Block &bl = blocks[static_cast<size_t>(it->l)], &bo = blocks[static_cast<size_t>(it->o)];
      // Lengths are scanned from both ends towards alen and N - alen. Those in between have a
      // larger L * (N - L) and a difference of at most sm, so they cannot exceed the key of the
      // pair. With N = 100 and alen = 30, lengths 31 to 69 are skipped.
      if (it->alenlo <= N / 2)
        for (int32_t lam = it->alenlo; lam <= std::min(it->alen, N - it->alen); ++lam) scan(bl, bo, lam);
      if (it->alenhi >= N / 2)
        for (int32_t lam = it->alenhi; lam >= std::max(it->alen, N - it->alen); --lam) scan(bl, bo, lam);
    }
  }
  *outI = bi;
  *outJ = bj;
  return best;
}

std::unique_ptr<Segment> Segment::maxArc() const {
  int32_t bi = 0, bj = 0;
  const double best = arcSearch(values.data(), &bi, &bj);
  // Turns local partial-sum indexes into owner indexes: start = 100, bi = 9, bj = 19 give the
  // range 110 to 120, which is 10 probes. As bi is at least 0, the arc begins after the first
  // probe of the segment.
  auto arc = std::make_unique<Segment>(owner, contig, start + bi + 1, start + bj + 1);
  // Replaces the owner's values, copied by the constructor, with the centred ones. The offset does
  // not matter to a later split, which centres again.
  arc->values.assign(values.begin() + bi + 1, values.begin() + bj + 1);
  arc->statistic = tSquare(best);
  return arc;
}

double Segment::maxShortArcStatistic(const double* x, int32_t k) const {
  // Every arc's difference of partial sums is at most the range of K, and
  // n / (L (n - L)) falls as the shorter side L grows: lengths are visited
  // upward and the search stops once even the range cannot beat the best.
  const int32_t N = n;
  const double dn = N;
  std::vector<double>& K = partial;
  K.resize(static_cast<size_t>(N));
  double acc = 0, mn = 0, mx = 0;
  for (int32_t i = 0; i < N; ++i) {
    acc += x[i];
    K[static_cast<size_t>(i)] = acc;
    if (i == 0 || acc < mn) mn = acc;
    if (i == 0 || acc > mx) mx = acc;
  }
  const double range = mx - mn;
  double best = 0;
  // With no length between min_width and this limit the loop is skipped and the statistic is 0.
  const int32_t top = std::min(k, N / 2);
  for (int32_t lam = std::max(min_width, 1); lam <= top; ++lam) {
    const double factor = dn / (static_cast<double>(lam) * (N - lam));
    if (factor * range * range < best) break;
    const double denom = static_cast<double>(lam) * (N - lam);
    double diff = 0;
    for (int32_t i = 0; i + lam < N; ++i) diff = std::max(diff, std::fabs(K[static_cast<size_t>(i + lam)] - K[static_cast<size_t>(i)]));
    // An arc of N - lam probes is the complement of one of lam probes and has the same
    // denominator, so both lengths are covered in one step.
    for (int32_t i = 0; i < lam; ++i)
      diff = std::max(diff, std::fabs(K[static_cast<size_t>(i + N - lam)] - K[static_cast<size_t>(i)]));
    best = std::max(best, dn * diff * diff / denom);
  }
  return tSquare(best);
}

void Segment::shuffle(const double* src) { shuffleInto(src, static_cast<size_t>(n), perm, Segments::rng); }

// Moves the segment to a new range before it is split again. Cutting off the right end keeps the
// present, possibly centred values; other changes copy afresh from the owner. tss, hybrid and
// delta still describe the old range until center() runs.
void Segment::rebind(int32_t newStart, int32_t newEnd) {
  if (newEnd <= end && newStart == start) {
    values.resize(static_cast<size_t>(newEnd - newStart));
  } else {
    values.assign(owner->values.begin() + newStart, owner->values.begin() + newEnd);
  }
  start = newStart;
  end = newEnd;
  n = newEnd - newStart;
}

// Decides whether the best arc is larger than chance would give, by counting permutations that
// reach the scaled statistic. At most r such rejections are allowed. The stopping table lets a
// clear case end before all nperm rounds, so the number of draws taken varies with the data.
bool Segment::significant(double scaled, double b) {
  const std::vector<int32_t>& boundary = stopBoundary(nperm, alpha, eta);
  int32_t r = 0;
  if (hybrid) {
    const double p = tailProbability(b, n, delta, ngrid, tol);
    if (p > alpha) return false;
    // The tail formula has already used p of the allowed error, and the permutations get what
    // remains: alpha = 0.01, p = 0.004 and nperm = 10000 leave about 60 rejections.
    r = sat_cast<int32_t>(nperm * (alpha - p));
  } else {
    r = sat_cast<int32_t>(nperm * alpha);
  }
  const char* mode = hybrid ? "Hybrid" : "Brute-force";
  // Row r + 1 of the table starts at r(r + 1)/2, and each rejection moves one entry to the right.
  // For r = 2 the row covers indexes 3 to 5, for 0, 1 and 2 rejections.
  size_t k = static_cast<size_t>(r) * static_cast<size_t>(r + 1) / 2;
  int32_t rejections = 0;
  int32_t bi = 0, bj = 0;
  for (int32_t np = 0; np < nperm; ++np) {
    shuffle(values.data());
    const double s = hybrid ? maxShortArcStatistic(perm.data(), kmax) : tSquare(arcSearch(perm.data(), &bi, &bj));
    if (s >= scaled) ++rejections, ++k;
    if (rejections > r) {
      if (debugLevel == 2) fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", r, np, mode);
      return false;
    }
    // boundary[k] is the number of permutations after which this few rejections is enough to
    // accept the arc. The size test guards the read.
    if (k < boundary.size() && np + 1 >= boundary[k]) {
      if (debugLevel == 2) fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", boundary[k], np, mode);
      return true;
    }
  }
  return true;
}

// Takes ownership of seg and returns the final pieces from left to right. The recursion itself
// goes from right to left; since all calls draw from one generator, changing that order would
// change the permutations and possibly the pieces.
std::vector<std::unique_ptr<Segment>> Segment::split(std::unique_ptr<Segment> seg) {
  using Pieces = std::vector<std::unique_ptr<Segment>>;
  const bool debug = debugLevel != 0;
  if (debug)
    fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", seg->start, seg->end, seg->n);
  Pieces out;
  auto whole = [&]() {
    out.push_back(std::move(seg));
    return std::move(out);
  };
  if (seg->n < 2 * seg->min_width) return whole();
  seg->center();
  std::unique_ptr<Segment> arc = seg->maxArc();
  const double b = std::sqrt(arc->statistic);
  // Values without variation give a statistic of 0 and an empty arc, and they leave here before
  // that arc is used.
  if (b <= 0.1) return whole();
  // The small reduction lets a permutation that matches the observed value up to rounding count as
  // a rejection.
  arc->statistic *= 0.99999;
  // A large statistic with enough probes on both sides is accepted without permutations. With b =
  // 8, an arc of 40 in 100 probes skips the test, while an arc of 9 does not.
  const bool needTest = b < 7 || std::min(arc->n, seg->n - arc->n) <= 9;
  if (needTest && !seg->significant(arc->statistic, b)) return whole();
  auto append = [&](Pieces&& pieces) {
    for (auto& p : pieces) out.push_back(std::move(p));
  };
  auto announce = [&](int32_t a, int32_t z) {
    if (debug) fprintf(stderr, "Identified new segment: %d -> %d.\n", a, z);
  };
  const int32_t m = seg->start, h = seg->end, g = arc->start, f = arc->end;
  // The arc reaches the right end, so there is one change point, at g, and no second flank to
  // test.
  if (f == h) {
    seg->rebind(m, g);
    Pieces right = split(std::move(arc));
    Pieces left = split(std::move(seg));
    append(std::move(left));
    append(std::move(right));
    return out;
  }
  // v tests the change at g and w the change at f, each comparing the arc with one neighbour. Both
  // must be computed before any rebind, because they read seg's present values through offsets
  // from m.
  const double v = seg->flankPValue(g - m, arc->n, seg->values.data());
  const double w = seg->flankPValue(arc->n, h - f, seg->values.data() + (g - m));
  const double a = seg->alpha;
  // Two accepted changes give three pieces. If the one at f holds alone, the left flank and the
  // arc are joined again as m to f.
  if (w <= a) {
    auto flank = std::make_unique<Segment>(seg->owner, seg->contig, f, h);
    announce(f, h);
    Pieces right = split(std::move(flank));
    if (v <= a) {
      announce(m, g);
      announce(g, f);
      Pieces mid = split(std::move(arc));
      seg->rebind(m, g);
      Pieces left = split(std::move(seg));
      append(std::move(left));
      append(std::move(mid));
    } else {
      announce(m, f);
      seg->rebind(m, f);
      append(split(std::move(seg)));
    }
    append(std::move(right));
    return out;
  }
  // Here the change at f was rejected, so the arc is extended to h and swallows the right flank.
  if (v <= a) {
    announce(g, h);
    announce(m, g);
    arc->rebind(g, h);
    Pieces right = split(std::move(arc));
    seg->rebind(m, g);
    Pieces left = split(std::move(seg));
    append(std::move(left));
    append(std::move(right));
    return out;
  }
  return whole();
}

// Permutation p-value for a difference in mean between the first a values of z and the next c. It
// returns the share of nperm random regroupings whose deviation is at least the observed one, in
// either direction. A side with one value returns 1 without drawing.
double Segment::flankPValue(int32_t a, int32_t c, const double* z) const {
  if (a == 1 || c == 1) return 1;
  const int32_t N = a + c;
  double sum = 0, sq = 0;
  for (int32_t i = 0; i < N; ++i) sum += z[i], sq += z[i] * z[i];
  const double zbar = sum / N;
  const double tssz = sq - N * zbar * zbar;
  const bool firstSmaller = a <= c;
  // Working with the smaller group needs fewer draws per round. Its deviation from the common mean
  // fixes that of the other group, so nothing is lost.
  const int32_t m = firstSmaller ? a : c, o = firstSmaller ? c : a;
  double gs = 0;
  for (int32_t i = firstSmaller ? 0 : a, e = firstSmaller ? a : N; i < e; ++i) gs += z[i];
  const double ostat = 0.99999 * std::fabs(gs / m - zbar);
  // The between-groups sum of squares follows from one group alone: m = 10, o = 20 and a deviation
  // of 1 give 10 * 30 / 20 = 15, the same as 10 * 1 + 20 * 0.25.
  const double q = ostat * ostat * m * N / o;
  // A very clear difference with at least 10 values in the smaller group is accepted without
  // permutations.
  if (q / ((tssz - q) / (N - 2)) > 25 && m >= 10) return 0;
  std::vector<double> w(z, z + N);
  int32_t rejections = 0;
  for (int32_t k = 0; k < nperm; ++k) {
    double s = 0;
    // Shuffling just the last m positions is enough to draw a random group of m. w is not restored
    // between rounds, because a further shuffle of any arrangement is just as random.
    for (int32_t i = N - 1; i >= N - m; --i) {
      const int32_t j = static_cast<int32_t>((i + 1) * Segments::rng.unif());
      std::swap(w[static_cast<size_t>(i)], w[static_cast<size_t>(j)]);
      s += w[static_cast<size_t>(i)];
    }
    if (ostat <= std::fabs(s / m - zbar)) ++rejections;
  }
  return static_cast<double>(rejections) / nperm;
}

namespace {

double erfcOf(double v) {
  if (std::isinf(v)) return v > 0 ? 0.0 : 2.0;
  // Evaluated in double precision (no promotion to long double).
  using DoublePolicy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;
  return boost::math::erfc(v, DoublePolicy());
}

}  // namespace

// Evaluates a correction factor whose logarithm is a slowly converging series. Terms are added in
// doubling batches, 1 to 2, 3 to 4, 5 to 8 and so on, until a batch changes the sum by no more
// than the relative tolerance. Small x, where the terms fade slowest, uses a closed form.
double tailNu(double x, double tol) {
  if (x <= 0.01) return std::exp(-0.583 * x);
  const double lambda0 = M_LN2 - 2 * std::log(x);
  auto terms = [&](int64_t from, int64_t to) {
    double t = 0;
    for (int64_t m = from; m <= to; ++m) t += erfcOf(x * std::sqrt(static_cast<double>(m)) / (2 * M_SQRT2)) / m;
    return t;
  };
  double old = lambda0;
  double cur = lambda0 - terms(1, 2);
  int64_t lo = 3, hi = 4;
  while (std::fabs((cur - old) / cur) > tol) {
    old = cur;
    cur -= terms(lo, hi);
    lo = hi + 1;
    hi *= 2;
  }
  return std::exp(cur);
}

// Approximates the chance that the largest arc statistic exceeds b when no change exists, for arcs
// holding at least a share delta of the probes. It integrates over arc shares from 0.5 to 1 -
// delta in ngrid slices. delta must be above 0, since F has a pole at y = 0.5.
double tailProbability(double b, int32_t n, double delta, int32_t ngrid, double tol) {
  const double dincr = (0.5 - delta) / ngrid;
  // F is the antiderivative of 1 / (t(1 - t))^2 with y = t - 0.5, so this steep factor is
  // integrated exactly and just nu is sampled, at the middle of each slice.
  auto F = [](double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); };
  // Both variables start one step early because the loop advances them first. With delta = 0.1 and
  // ngrid = 100 the step is 0.004, the first midpoint 0.502 and the end of the last slice 0.9.
  double t = 0.5 - 0.5 * dincr, ya = 0.5 - dincr, sum = 0;
  for (int32_t i = 1; i <= ngrid; ++i) {
    t += dincr;
    ya += dincr;
    const double x = (b / std::sqrt(static_cast<double>(n))) / std::sqrt(t * (1 - t));
    const double y = ya - 0.5;
    const double nu = tailNu(x, tol);
    sum += nu * nu * (F(y + dincr) - F(y));
  }
  return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

// Shared by all Segments objects, so draws made for one move the sequence for the others;
// segment() rewinds it at its start.
MTRandom Segments::rng(25);

// values is a copy, but source keeps the caller's pointer and callSegments reads it later, so that
// array must outlive the object. The same holds for the intervals behind targets.
Segments::Segments(const std::vector<const Interval*>& t, const double* v)
    : probeCount(static_cast<int32_t>(t.size())), targets(t), source(v) {
  if (v) values.assign(v, v + t.size());
  buildContigRuns();
}

// A run is a stretch of neighbouring targets on one contig. A contig that returns after another
// one starts a second run, which segment() refuses.
void Segments::buildContigRuns() {
  contigs.clear();
  for (int32_t i = 0; i < probeCount; ++i) {
    const char* c = targets[static_cast<size_t>(i)]->contig;
    if (contigs.empty() || contigs.back().name != c) contigs.push_back({c, 0});
    ++contigs.back().count;
  }
}

void Segments::setParams(int32_t minWidth, int32_t permutations, int32_t kMax, int32_t nMin,
                         const std::string& undoSplits, double a, double e, double t, double undoPrune,
                         double undoSD) {
  min_width = minWidth;
  nperm = permutations;
  kmax = kMax;
  nmin = nMin;
  undo_splits = undoSplits;
  alpha = a;
  eta = e;
  trim = t;
  undo_prune = undoPrune;
  undo_SD = sat_cast<int32_t>(undoSD);
}

// Values that are not positive, NaN included, have no usable logarithm and are dropped together
// with their targets, so that both lists keep the same index. The contig runs are stale afterwards
// and must be rebuilt, as prepare does.
void Segments::toLog2() {
  bool allPositive = true;
  for (double v : values)
    if (!(v > 0)) allPositive = false;
  if (allPositive) {
    for (double& v : values) v = std::log2(v);
    return;
  }
  std::vector<double> kept;
  std::vector<const Interval*> keptTargets;
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] > 0) {
      kept.push_back(std::log2(values[i]));
      keptTargets.push_back(targets[i]);
    }
  values = std::move(kept);
  targets = std::move(keptTargets);
  probeCount = static_cast<int32_t>(values.size());
}

// Estimates the noise from differences between neighbouring values, so that long shifts in level
// hardly count. The largest differences are trimmed, and dividing by S makes up for the spread
// lost by trimming. A negative argument selects the trim member. The fraction must lie above 0 and
// below 0.5: the quantile is infinite at 0 and 1 - 2t is zero at 0.5.
double Segments::trimmedSD(double trimFraction) const {
  const double t = trimFraction < 0 ? trim : trimFraction;
  const size_t n = values.size();
  if (n < 2) return 0;
  std::vector<double> q(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) q[i] = std::fabs(values[i + 1] - values[i]);
  std::sort(q.begin(), q.end());
  // For 101 values and t = 0.025 there are 100 differences, of which the smallest 95 are kept.
  const size_t keep = static_cast<size_t>(std::round(static_cast<double>(n - 1) * (1 - 2 * t)));
  const boost::math::normal_distribution<double> normal;
  const double a = boost::math::quantile(normal, 1 - t);
  const double step = 2 * a / 10000;
  double S = 0;
  // Midpoint sum for the variance of a standard normal cut off at -a and a.
  for (int k = 0; k < 10000; ++k) {
    const double m = -a + a / 10000 + k * step;
    S += m * m * boost::math::pdf(normal, m) / (1 - 2 * t) * step;
  }
  double sq = 0;
  // The factor 0.5 is there because the difference of two independent values has twice the
  // variance of one.
  for (size_t j = 0; j < keep && j < q.size(); ++j) sq += q[j] * q[j] * 0.5 / static_cast<double>(keep);
  return std::sqrt((1 / S) * sq);
}

// Pulls isolated probes towards the median of their window. Neighbours are taken from the same
// contig, and results go to a separate vector, so a replaced value does not influence the probes
// after it.
void Segments::smoothOutliers() {
  const double s = trimmedSD(0.025);
  const double o = outlierSDScale * s, m = smoothSDScale * s;
  std::vector<double> out = values;
  std::vector<double> window;
  int32_t runStart = 0;
  for (const ContigRun& run : contigs) {
    const int32_t first = runStart, last = runStart + run.count - 1;
    for (int32_t i = first; i <= last; ++i) {
      const int32_t lo = std::max(i - smoothRegion, first), hi = std::min(i + smoothRegion, last);
      // g and h end up as the smallest distance above and below the neighbours. g stays positive
      // if the probe lies above them all, h if it lies below them all; a probe between its
      // neighbours has both negative and is left alone.
      double g = 100 * o, h = 100 * o;
      bool close = false;
      for (int32_t j = lo; j <= hi && !close; ++j) {
        if (j == i) continue;
        const double d = values[static_cast<size_t>(i)] - values[static_cast<size_t>(j)];
        if (std::fabs(d) <= o) {
          close = true;
        } else {
          g = std::min(g, d);
          h = std::min(h, -d);
        }
      }
      if (close || (g <= 0 && h <= 0)) continue;
      window.assign(values.begin() + lo, values.begin() + hi + 1);
      const double M = median(window);
      double v = values[static_cast<size_t>(i)];
      if (g > 0) v = M + m;
      if (h > 0) v = M - m;
      out[static_cast<size_t>(i)] = v;
    }
    runStart += run.count;
  }
  values = std::move(out);
}

// The order matters: noise is measured on the log scale, runs are rebuilt because toLog2 can drop
// probes, smoothing needs those runs, and the stored deviation describes the smoothed values. The
// last call builds the stopping table ahead of the first test, so parameters must be set before.
void Segments::prepare(bool smooth, bool log2) {
  if (log2) toLog2();
  buildContigRuns();
  if (smooth) smoothOutliers();
  trimmedSDValue = trimmedSD(trim);
  stopBoundary(nperm, alpha, eta);
}

Segments::~Segments() = default;

void Segments::write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigOrder) const {
  MetricFile file;
  if (const int err = file.tryOpen(path))
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err)));
  FILE* fp = file.stream();
  fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", fp);
  // emplace keeps the first index of each contig. The loop below walks on from there while the
  // contig stays the same, so segments of one contig must be adjacent. A contig not listed in
  // contigOrder is not written.
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < segments.size(); ++i) first.emplace(segments[i]->contig, i);
  for (const std::string& c : contigOrder) {
    auto it = first.find(c);
    if (it == first.end()) continue;
    for (size_t i = it->second; i < segments.size() && segments[i]->contig == c; ++i) {
      const Segment& s = *segments[i];
      const Interval& a = *targets[static_cast<size_t>(s.start)];
      const Interval& b = *targets[static_cast<size_t>(s.end - 1)];
      // Starts are held 0-based with an exclusive end, while the text uses 1-based inclusive
      // positions: 99 to 200 is printed as 100 and 200.
      fprintf(fp, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), s.contig.c_str(), static_cast<int>(a.start + 1),
              static_cast<int>(b.end), s.n, s.mean, s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
    }
  }
  file.close(name);
}

// Rebuilds segments from a file made by write and checks them against the present targets. Rows
// must follow target order without gaps, because b, the first target not yet claimed, is where the
// next row has to begin.
std::unique_ptr<Segments> Segments::read(const std::string& sample, const std::string& path,
                                         const std::vector<const Interval*>& targets, const double* values) {
  const int32_t n = static_cast<int32_t>(targets.size());
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("Failed to open file segment file.");
  auto out = std::make_unique<Segments>(targets, values);
  int32_t b = 0;
  char buf[1000];
  std::vector<std::string> fields;
  // Closes the file before throwing, since nothing else would release the plain FILE pointer.
  auto fail = [&](const char* message) {
    fclose(f);
    throw RuntimeError(message);
  };
  while (fgets(buf, sizeof buf, f)) {
    if (buf[0] == '#' || strncmp(buf, "Sample", 6) == 0) continue;
    size_t s = 0, e = strlen(buf);
    while (s < e && isspace(static_cast<unsigned char>(buf[s]))) ++s;
    while (e > s && isspace(static_cast<unsigned char>(buf[e - 1]))) --e;
    fields.clear();
    const std::string line(buf + s, e - s);
    size_t from = 0;
    for (size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == '\t') {
        fields.push_back(line.substr(from, i - from));
        from = i + 1;
      }
    if (fields.size() != 7) fail("CNV result file  is ill-formed.");
    if (fields[0] != sample) fail("Sample name of the CNV result file does not match.");
    const std::string& contig = fields[1];
    const unsigned long start = strtoul(fields[2].c_str(), nullptr, 0);
    const unsigned long end = strtoul(fields[3].c_str(), nullptr, 0);
    const long count = strtol(fields[4].c_str(), nullptr, 10);
    const float mean = strtof(fields[5].c_str(), nullptr);
    const int32_t call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
    // The count is checked first, so that the target lookups after it stay in range. A row of 5
    // probes at b = 10 must start at target 10 and end at target 14.
    const bool fits = count >= 1 && b + count <= n && static_cast<size_t>(b + count) <= targets.size() &&
                      contig == targets[static_cast<size_t>(b)]->contig &&
                      static_cast<unsigned long>(targets[static_cast<size_t>(b)]->start) + 1 == start &&
                      static_cast<unsigned long>(targets[static_cast<size_t>(b + count - 1)]->end) == end;
    if (!fits) fail("Interval list contig/start/end locus does not match those in the CNV result file.");
    auto seg = std::make_unique<Segment>(out.get(), contig, b, b + static_cast<int32_t>(count));
    seg->call = call;
    seg->mean = mean;
    out->segments.push_back(std::move(seg));
    b += static_cast<int32_t>(count);
  }
  fclose(f);
  return out;
}

void Segments::segment() {
  // Rewinding to the stored seed makes a repeated run on the same data draw the same permutations.
  rng.seed(-1);
  segments.clear();
  const bool debug = debugLevel != 0;
  std::map<std::string, int32_t> seen;
  for (const ContigRun& run : contigs)
    if (!seen.emplace(run.name, 0).second)
      throw RuntimeError(err_msg("%s: probes of contig %s do not form one run", name.c_str(), run.name.c_str()));
  std::vector<int32_t> offsets(contigs.size());
  for (size_t r = 0, at = 0; r < contigs.size(); at += static_cast<size_t>(contigs[r].count), ++r)
    offsets[r] = static_cast<int32_t>(at);
  std::vector<size_t> order(contigs.size());
  for (size_t r = 0; r < order.size(); ++r) order[r] = r;
  // Contigs are processed by name, so the draws do not depend on the order of the targets; chr10
  // comes before chr2. kept is indexed by run, which restores the input order at the end.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return contigs[a].name < contigs[b].name; });
  std::vector<std::vector<std::unique_ptr<Segment>>> kept(contigs.size());
  for (size_t r : order) {
    const ContigRun& run = contigs[r];
    if (debug) fprintf(stderr, "Perform segmentation on contig %s.\n", run.name.c_str());
    auto seg = std::make_unique<Segment>(this, run.name, offsets[r], offsets[r] + run.count);
    std::vector<std::unique_ptr<Segment>> pieces = Segment::split(std::move(seg));
    if (undo_splits == "prune")
      prune(pieces);
    else if (undo_splits == "sdundo")
      undoBySD(pieces);
    if (debug) fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.name.c_str(), static_cast<unsigned long>(pieces.size()));
    kept[r] = std::move(pieces);
  }
  for (auto& pieces : kept)
    for (auto& p : pieces) segments.push_back(std::move(p));
  // Means are taken from the owner's values because the pieces may hold centred ones. The average
  // is raised back from log2: values 1 and 3 give 2^2 = 4.
  for (auto& sp : segments) {
    double sum = 0;
    for (int32_t i = sp->start; i < sp->end; ++i) sum += values[static_cast<size_t>(i)];
    sp->mean = std::pow(2.0, sum / sp->n);
  }
  if (debug) fprintf(stderr, "Total number of segments: %lu.\n", static_cast<unsigned long>(segments.size()));
}

namespace {

// A piece takes the range from its start to newEnd with a fresh copy of the
// owner's values; the pieces [from, to] after it are removed.
void absorb(std::vector<std::unique_ptr<Segment>>& pieces, size_t at, size_t last) {
  Segment& s = *pieces[at];
  const int32_t newEnd = pieces[last]->end;
  // A fresh copy is needed since the pieces may have been centred on different means. sum, median
  // and mean are left as they were, so a caller that needs them must recompute.
  s.values.assign(s.owner->values.begin() + s.start, s.owner->values.begin() + newEnd);
  s.end = newEnd;
  s.n = newEnd - s.start;
  pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(at + 1), pieces.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

}  // namespace

void Segments::prune(std::vector<std::unique_ptr<Segment>>& pieces) {
  const size_t P = pieces.size();
  if (P <= 1) return;
  double total = 0, explained = 0;
  for (auto& sp : pieces) {
    sp->sum = 0;
    for (int32_t i = sp->start; i < sp->end; ++i) {
      const double v = values[static_cast<size_t>(i)];
      total += v * v;
      sp->sum += v;
    }
    explained += sp->sum * sp->sum / sp->n;
  }
  // What the pieces leave unexplained. For 0, 2 and 4, 6 the total is 56, the explained part 4/2 +
  // 100/2 = 52 and the rest 4. Without a remainder the ratio below would divide by zero, hence the
  // early return.
  const double rss0 = total - explained;
  if (!(rss0 > 0)) return;
  const double cap = (1 + 2 * undo_prune) * rss0;
  int64_t index = -1;
  size_t count = 1;
  for (size_t j = 1; j < P; ++j) {
    double f = cap;
    for (size_t k = 0; k + j < P; ++k) {
      double rest = 0, joinedSum = 0;
      int64_t joinedN = 0;
      for (size_t q = 0; q < P; ++q) {
        const Segment& sp = *pieces[q];
        // Pieces k to k + j are treated as one, with their sums and sizes pooled. Joining the two
        // pieces of the example gives 56 - 144/4 = 20.
        if (q >= k && q <= k + j) {
          joinedSum += sp.sum;
          joinedN += sp.n;
        } else {
          rest += sp.sum * sp.sum / sp.n;
        }
      }
      const double rss = total - (rest + joinedSum * joinedSum / static_cast<double>(joinedN));
      if (rss < f) {
        f = rss;
        index = static_cast<int64_t>(k);
        count = j;
      }
    }
    if (f / rss0 > 1 + undo_prune) {
      if (index != -1) {
        if (debugLevel != 0)
          fprintf(stderr, "Skip segments %d - %d.\n", static_cast<int>(index + 1), static_cast<int>(index) + static_cast<int>(count));
        absorb(pieces, static_cast<size_t>(index), static_cast<size_t>(index) + count);
      }
      return;
    }
  }
}

void Segments::undoBySD(std::vector<std::unique_ptr<Segment>>& pieces) {
  if (pieces.size() <= 1) return;
  const double threshold = undo_SD * trimmedSDValue;
  auto setMedian = [&](Segment& sp) {
    sp.median = cnv::median(values.data() + sp.start, static_cast<size_t>(sp.n));
  };
  for (auto& sp : pieces) setMedian(*sp);
  while (pieces.size() > 1) {
    size_t e = 0;
    double closest = std::fabs(pieces[0]->median - pieces[1]->median);
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
      const double d = std::fabs(pieces[i]->median - pieces[i + 1]->median);
      if (d < closest) closest = d, e = i;
    }
    if (!(threshold > closest)) return;
    absorb(pieces, e, e + 1);
    // Just the joined piece has new content; the other medians remain valid.
    setMedian(*pieces[e]);
  }
}

namespace {

// Sample standard deviation: 0 for no value, undefined (NaN) for one.
double spread(const std::vector<double>& v) {
  if (v.size() == 1) return std::numeric_limits<double>::quiet_NaN();
  return sampleStdDev(v.data(), v.size());
}

}  // namespace

// Derives the calling threshold from the data: it pools source values of segments below
// outlierCutoff, drops those far from the pool's mean and takes the deviation of the rest. Segment
// means must be set before, by segment() or read().
void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
  std::vector<double> pool;
  for (auto& sp : segments)
    if (std::log2(sp->mean) < outlierCutoff)
      for (int32_t i = sp->start; i < sp->end; ++i) pool.push_back(source[i]);
  const double e = spread(pool);
  double mu = 0;
  for (double x : pool) mu += x;
  if (!pool.empty()) mu /= static_cast<double>(pool.size());
  std::vector<double> kept;
  for (double x : pool)
    if (std::fabs(x - mu) < neutralThreshold * e) kept.push_back(x);
  const double thr = spread(kept);
  if (debugLevel == 2)
    fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", static_cast<int>(pool.size()), mu, e);
  if (debugLevel != 0) fprintf(stderr, "Filtering threshold to call variant: %g.\n", thr);
  for (auto& sp : segments) {
    const double l = std::log2(sp->mean);
    // With a threshold of 0.2, log2 means of -0.5, 0.1 and 0.3 become -1, 0 and 1. If the
    // threshold is NaN, both comparisons fail and the call is 0.
    sp->call = l < -thr ? -1 : l > thr ? 1 : 0;
  }
}

// i stays in place after a join, so a whole row of neutral segments on one contig collapses into
// its first.
void Segments::mergeNeutral() {
  for (size_t i = 0; i + 1 < segments.size();) {
    Segment& a = *segments[i];
    const Segment& b = *segments[i + 1];
    if (a.contig == b.contig && a.call == 0 && b.call == 0) {
      a.values.insert(a.values.end(), b.values.begin(), b.values.end());
      a.end = b.end;
      a.n += b.n;
      segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else {
      ++i;
    }
  }
}

void Segments::setSegments(const std::vector<JointSegment>& records) {
  segments.clear();
  // The record's indexes count targets of its afSeries, so this object has to be that series.
  for (const JointSegment& r : records) segments.push_back(std::make_unique<Segment>(this, r.contig, r.afFirst, r.afEnd));
}

JointSegment::JointSegment(const std::string& c, uint32_t s, uint32_t e, const Segment* cr, const Segment* af)
    : contig(c), start(s), end(e), length(static_cast<int32_t>(e - s)) {
  // Collects the targets of one segment that belong to [s, e). With overlap set, touching the
  // range is enough; otherwise the target must start inside it. For 100 to 200, a target at 90 to
  // 110 counts for cr but not for af. The break relies on targets sorted by start.
  auto take = [&](const Segment* seg, bool overlap, Segments*& series, int32_t& first, int32_t& last, int32_t& count) {
    if (!seg) return;
    series = seg->owner;
    for (int32_t i = seg->start; i < seg->end; ++i) {
      const Interval& t = *seg->owner->targets[static_cast<size_t>(i)];
      if (t.start >= e) break;
      if (overlap ? !(t.end > s) : t.start < s) continue;
      if (first < 0) first = i;
      last = i + 1;
    }
    count = first < 0 ? 0 : last - first;
  };
  take(cr, true, crSeries, crFirst, crEnd, crCount);
  take(af, false, afSeries, afFirst, afEnd, afCount);
}

// x must lie before y on the contig. The result also spans the gap between them, in its bounds as
// well as in its length.
JointSegment JointSegment::merge(const JointSegment& x, const JointSegment& y) {
  if (x.contig != y.contig) throw RuntimeError("Cannot merge two segements on two contigs.");
  JointSegment r = x;
  r.end = y.end;
  r.length = static_cast<int32_t>(y.end - x.start);
  if (!r.crSeries) r.crSeries = y.crSeries;
  if (!r.afSeries) r.afSeries = y.afSeries;
  // Joins the index ranges of one series. An empty side yields to the other; otherwise the range
  // runs from x's first to y's end and takes in targets between them: 5 to 8 and 10 to 12 become 5
  // to 12, count 7.
  auto side = [](int32_t xc, int32_t xf, int32_t ye, int32_t yc, int32_t yf, int32_t& c, int32_t& f, int32_t& e) {
    if (xc == 0) {
      c = yc, f = yf, e = ye;
    } else if (yc != 0) {
      f = xf, e = ye, c = ye - xf;
    }
  };
  side(x.crCount, x.crFirst, y.crEnd, y.crCount, y.crFirst, r.crCount, r.crFirst, r.crEnd);
  side(x.afCount, x.afFirst, y.afEnd, y.afCount, y.afFirst, r.afCount, r.afFirst, r.afEnd);
  return r;
}

// Fits the bounds to the targets actually covered. The cr targets can just narrow the range, after
// which the af targets may widen it, so the order matters: bounds 100 to 500, cr 150 to 450 and af
// 120 to 400 end as 120 to 450. With neither kind the bounds stay.
void JointSegment::fitBounds() {
  if (crCount == 0 && afCount == 0) return;
  auto target = [](const Segments* s, int32_t i) -> const Interval& { return *s->targets[static_cast<size_t>(i)]; };
  if (crCount == 0) {
    start = target(afSeries, afFirst).start;
    end = target(afSeries, afEnd - 1).end;
    return;
  }
  start = std::max<uint32_t>(start, target(crSeries, crFirst).start);
  end = std::min<uint32_t>(end, target(crSeries, crEnd - 1).end);
  if (afCount != 0) {
    start = std::min<uint32_t>(start, target(afSeries, afFirst).start);
    end = std::max<uint32_t>(end, target(afSeries, afEnd - 1).end);
  }
}

}  // namespace cnv
