/*
 * Finds change points in a sequence of n records by kernel segmentation. buildFeatures gives each
 * record a feature vector, so the cost of a range, its scatter around the mean, needs only sums
 * and dot products. contrastScores rates each record as a boundary, findCandidates keeps the most
 * persistent minima of those scores, and selectChangePoints merges segments one at a time and
 * picks the number of points with the lowest penalised cost. The steps share features, norms,
 * changePoints and segments, so they must run in that order.
 */
#include "algo/onco/KernelSegmentation.h"

#include <algorithm>
#include <cmath>

#include "base/exception.h"
#include "base/lapack.h"
#include "external/persistence1d/persistence1d.h"

namespace {

constexpr const char* kKernelFailure = "Could not perfrom on reduced Kernel matrix.";

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A running sum over a window of the features that slides by one record.
struct SlidingSum {
  KernelSearch::RangeSum sum;
  int width;

  // Removes the record at the start, adds the one at the end, advances both
  // and returns the new cost.
  double slide(const KernelSearch& ks) {
    const int n = ks.n;
    const std::vector<double>& x = ks.features[sum.start];
    std::vector<double>& S = sum.featureSum;
    // The leaving record is taken out of S first, because |S + x|^2 = |S|^2 + 2 x.S + |x|^2 needs
    // S without x. For the same reason y joins S only after its dot product is taken.
    for (size_t l = 0; l < S.size(); ++l) S[l] -= x[l];
    sum.squaredSum -= 2 * dot(x, S) + ks.norms[sum.start];
    const int e = sum.end % n;
    const std::vector<double>& y = ks.features[e];
    sum.squaredSum += 2 * dot(y, S) + ks.norms[e];
    for (size_t l = 0; l < S.size(); ++l) S[l] += y[l];
    sum.normSum += ks.norms[e] - ks.norms[sum.start];
    sum.start = (sum.start + 1) % n;
    sum.end = e + 1;
    sum.cost = sum.normSum - sum.squaredSum / width;
    return sum.cost;
  }
};

// {0, c1 + 1}, {c1 + 1, c2 + 1}, ..., {ck + 1, n} for ascending points c.
std::vector<KernelSearch::Segment> segmentsBetween(const std::vector<int>& points, int n) {
  std::vector<KernelSearch::Segment> out;
  int previous = 0;
  for (int c : points) {
    out.push_back({previous, c + 1, 0});
    previous = c + 1;
  }
  out.push_back({previous, n, 0});
  return out;
}

}  // namespace

void KernelSearch::forEach(size_t count, const std::function<void(size_t)>& f) const {
  // A runner may run the calls side by side, so f must write only to the slot of its own index.
  if (run) {
    run(count, f);
    return;
  }
  for (size_t i = 0; i < count; ++i) f(i);
}

void svd::decompose(int r, int c, std::vector<double>& a) {
  rows = r;
  cols = c;
  rank = std::min(r, c);
  s.assign(rank, 0.0);
  U.assign(static_cast<size_t>(r) * rank, 0.0);
  VT.assign(static_cast<size_t>(rank) * c, 0.0);
  const char job = 'S';
  int info = 0, lwork = -1;
  double query = 0;
  // With lwork = -1 LAPACK only reports the best workspace size in query. The second call does the
  // work and overwrites a. Matrices are column-major, and the trailing ones are the lengths of the
  // two job strings.
  dgesvd_(&job, &job, &r, &c, a.data(), &r, s.data(), U.data(), &r, VT.data(), &rank, &query, &lwork, &info, 1, 1);
  if (info != 0) throw RuntimeError(kKernelFailure);
  lwork = static_cast<int>(query);
  std::vector<double> work(std::max(lwork, 1));
  dgesvd_(&job, &job, &r, &c, a.data(), &r, s.data(), U.data(), &r, VT.data(), &rank, work.data(), &lwork, &info, 1,
          1);
  if (info != 0) throw RuntimeError(kKernelFailure);
}

KernelSearch::RangeSum KernelSearch::sumRange(Segment& segment) const {
  RangeSum r;
  r.start = segment.start;
  r.end = segment.end;
  const int first = segment.start % n, stop = segment.end % n;
  r.featureSum = features[first];
  double cross = 0;
  int count = 0, i = first;
  // Positions wrap at n. The test comes last because the full range {0, n} has first equal to stop
  // and must still go round once; an empty range would therefore also be read as the full circle.
  do {
    if (count > 0) {
      cross += 2 * dot(features[i], r.featureSum);
      for (size_t l = 0; l < r.featureSum.size(); ++l) r.featureSum[l] += features[i][l];
    }
    r.normSum += norms[i];
    ++count;
    i = (i + 1) % n;
  } while (i != stop);
  r.squaredSum = r.normSum + cross;
  // The cost is the sum of squared distances to the range's mean. Features 1 and 3 give 10 - 16 /
  // 2 = 2, which is (1 - 2)^2 + (3 - 2)^2.
  r.cost = r.normSum - r.squaredSum / count;
  segment.cost = r.cost;
  return r;
}

void KernelSearch::buildFeatures(std::vector<double>& K, const std::vector<double>& Q) {
  for (double v : K)
    if (!std::isfinite(v)) throw RuntimeError(kKernelFailure);
  for (double v : Q)
    if (!std::isfinite(v)) throw RuntimeError(kKernelFailure);
  svd d;
  d.decompose(m, m, K);
  singularValues = d.s;
  // W[j][k] = U(j, k) / sqrt(s_k + 1e-10), row-major.
  std::vector<double> W(static_cast<size_t>(m) * m);
  for (int k = 0; k < m; ++k) {
    // With this scaling the dot product of two features approximates the kernel through the
    // inverse of K (the Nystroem method). The small constant avoids a division by zero when K is
    // rank deficient.
    const double scale = std::sqrt(d.s[k] + 1e-10);
    for (int j = 0; j < m; ++j) W[static_cast<size_t>(j) * m + k] = d.U[j + static_cast<size_t>(m) * k] / scale;
  }
  features.assign(n, {});
  norms.assign(n, 0.0);
  // Rows are independent: blocks of them side by side.
  const size_t blocks = (static_cast<size_t>(n) + kRowBlock - 1) / kRowBlock;
  forEach(blocks, [&](size_t b) {
    const int from = static_cast<int>(b) * kRowBlock, to = std::min(n, from + kRowBlock);
    for (int i = from; i < to; ++i) {
      std::vector<double>& f = features[i];
      f.assign(m, 0.0);
      const double* q = &Q[static_cast<size_t>(i) * m];
      for (int k = 0; k < m; ++k) {
        const double qk = q[k];
        const double* w = &W[static_cast<size_t>(k) * m];
        for (int l = 0; l < m; ++l) f[l] += qk * w[l];
      }
      double s = 0;
      for (int l = 0; l < m; ++l) s += f[l] * f[l];
      norms[i] = s;
    }
  });
}

std::vector<float> KernelSearch::contrastScores() const {
  // Both windows start one step early, at n - 1, because slide() advances before it returns: the
  // first call yields the cost of the window that starts at record 0.
  const int w = window;
  Segment shortRange{n - 1, n - 1 + w, 0}, longRange{n - 1, n - 1 + 2 * w, 0};
  SlidingSum shortSum{sumRange(shortRange), w}, longSum{sumRange(longRange), 2 * w};
  std::vector<double> shortCost(n), longCost(n);
  for (int i = 0; i < n; ++i) {
    shortCost[i] = shortSum.slide(*this);
    longCost[i] = longSum.slide(*this);
  }
  std::vector<float> score(n);
  for (int i = 0; i < n; ++i) {
    const int a = (i + 1) % n;
    // b starts the window of w records ending at i, and a the one just after i. The second + n
    // handles a negative remainder: with n = 1000, w = 50 and i = 9, b is -40 + 1000 = 960. The
    // score is the cost of both halves minus that of the joined window, so a strong boundary is a
    // deep minimum.
    const int b = ((i + 1 - w) % n + n) % n;
    const float sum = static_cast<float>(shortCost[a]) + static_cast<float>(shortCost[b]);
    score[i] = sum - static_cast<float>(longCost[b]);
  }
  return score;
}

void KernelSearch::findCandidates() {
  const std::vector<float> score = contrastScores();
  p1d::Persistence1D persistence;
  persistence.run(score);
  const std::vector<p1d::PersistencePair> pairs = persistence.allPairs();
  const int g = persistence.GetGlobalMinimumIndex(false);
  std::vector<int> picked;
  // A point is the last record of its segment, so n - 1 would leave an empty segment behind it.
  // The global minimum goes in first and counts towards maxChangePoints.
  if (g != 0 && g != n - 1) picked.push_back(g);
  // Highest persistence first; of equal ones the larger minimum index.
  for (auto it = pairs.rbegin(); it != pairs.rend() && static_cast<int>(picked.size()) < maxChangePoints; ++it) {
    const int c = it->minimumIndex;
    if (c == 0 || c == n - 1 || c == g) continue;
    picked.push_back(c);
  }
  // segmentsBetween needs ascending points; sumRange then stores the costs that selectChangePoints
  // starts from.
  std::sort(picked.begin(), picked.end());
  changePoints = picked;
  segments = segmentsBetween(changePoints, n);
  for (Segment& s : segments) sumRange(s);
}

void KernelSearch::selectChangePoints() {
  const size_t d = changePoints.size();
  std::vector<double> gain(d + 1, 0.0);
  std::vector<int> removed(d, 0);
  std::vector<int> points = changePoints;
  // Each round drops the point whose removal raises the total cost least, the leftmost on a tie.
  // removed[t] is the point dropped when t + 1 were left, so the first k entries of removed are
  // the k points that survived longest.
  for (size_t t = d; t-- > 0;) {
    double best = 1e10;
    size_t at = points.size();
    // The joined ranges side by side, then the choice in order.
    std::vector<double> joinedCost(segments.size() - 1);
    forEach(joinedCost.size(), [&](size_t i) {
      Segment joined{segments[i].start, segments[i + 1].end, 0};
      sumRange(joined);
      joinedCost[i] = joined.cost;
    });
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      const double J = joinedCost[i] - segments[i].cost - segments[i + 1].cost;
      if (J < best) {
        best = J;
        at = i;
      }
    }
    // Only non-finite costs stay above the start value.
    if (at == points.size()) throw RuntimeError(kKernelFailure);
    removed[t] = points[at];
    // gain[t] is the cost with t points relative to keeping all d, so gain[d] is 0.
    gain[t] = gain[t + 1] + best;
    // This equals the joined cost already computed. The two erasures keep one more segment than
    // points.
    segments[at].cost = best + segments[at].cost + segments[at + 1].cost;
    segments[at].end = segments[at + 1].end;
    points.erase(points.begin() + static_cast<std::ptrdiff_t>(at));
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  size_t kBest = 0;
  for (size_t k = 0; k <= d; ++k) {
    const double kk = static_cast<double>(k);
    // The penalty grows with k, and the strict comparison below keeps the smaller k on a tie. With
    // no candidates the loop sees only k = 0 and one segment remains.
    if (k > 0) gain[k] += penaltyLinear * kk + penaltyLog * kk * std::log(n / (kk + 1e-10));
    if (gain[k] < gain[kBest]) kBest = k;
  }
  changePoints.assign(removed.begin(), removed.begin() + static_cast<std::ptrdiff_t>(kBest));
  std::sort(changePoints.begin(), changePoints.end());
  segments = segmentsBetween(changePoints, n);
}
