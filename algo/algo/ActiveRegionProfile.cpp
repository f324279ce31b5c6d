/*
 * Accumulates a smoothed activity signal locus by locus and slices it into regions once the sums
 * behind them have settled. Additions write kernel-weighted contributions into the sorted buffer,
 * and updateEnds then places readyEnd behind the newest end by margin(), the farthest a later
 * contribution can reach back. popRegion starts regions below readyEnd and consumes what it
 * returns, so repeated calls yield successive regions until it answers false. finish lifts the
 * readyEnd limit, which makes a reset necessary before the next interval is fed.
 */
#include "algo/algo/ActiveRegionProfile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {
constexpr double kSqrtTwoPi = 2.5066282746310002;
}

ActiveRegionProfile::ActiveRegionProfile(int halfWidth, double sigma, double minWeight) {
  if (halfWidth <= 0) return;
  buildKernel(halfWidth, sigma);
  // Weights fall with distance, so the first hit from the outside is the widest cut. Rebuilding at
  // that width renormalises the remaining weights to a total of 1. When no weight reaches
  // minWeight, the full-width kernel stays.
  for (int j = halfWidth; j >= 0; --j) {
    if (kernel[j] >= minWeight) {
      buildKernel(j, sigma);
      break;
    }
  }
}

// Stores one half of the kernel, since both sides are equal. With h = 1 and s = 1 the raw weights
// 0.399 and 0.242 total 0.883 over three loci and become 0.452 and 0.274.
void ActiveRegionProfile::buildKernel(int h, double s) {
  kernel.assign(static_cast<size_t>(h) + 1, 0.0);
  for (int j = 0; j <= h; ++j) kernel[j] = exp(-static_cast<double>(j * j) / ((s + s) * s)) / (s * kSqrtTwoPi);
  // Normalise the full symmetric kernel, summed from -h to h.
  double total = 0;
  for (int i = -h; i <= h; ++i) total += kernel[i < 0 ? -i : i];
  for (double& w : kernel) w /= total;
}

int ActiveRegionProfile::margin() const {
  return kernel.empty() ? maxExtension : maxExtension + static_cast<int>(kernel.size()) - 1;
}

void ActiveRegionProfile::reset(int locus) {
  lowerBound = locus;
  currentEnd = readyEnd = 0;
  sums.clear();
  head = 0;
}

size_t ActiveRegionProfile::lowerIndex(uint32_t locus) const {
  // Additions land near the back; check there before searching.
  if (head == sums.size() || sums.back().locus < locus) return sums.size();
  auto it = std::lower_bound(sums.begin() + head, sums.end(), locus,
                             [](const Entry& e, uint32_t l) { return e.locus < l; });
  return static_cast<size_t>(it - sums.begin());
}

bool ActiveRegionProfile::getSum(uint32_t locus, double* sum) const {
  size_t i = lowerIndex(locus);
  if (i == sums.size() || sums[i].locus != locus) return false;
  if (sum) *sum = sums[i].sum;
  return true;
}

// Appends, adds to or inserts the entry at the index from lowerIndex, which keeps the loci
// strictly increasing.
void ActiveRegionProfile::accumulate(uint32_t locus, double v) {
  size_t i = lowerIndex(locus);
  if (i == sums.size()) sums.push_back({locus, v});
  else if (sums[i].locus == locus) sums[i].sum += v;
  else sums.insert(sums.begin() + i, Entry{locus, v});
}

void ActiveRegionProfile::add(int locus, double p) {
  if (kernel.empty()) {
    if (locus >= 0) accumulate(static_cast<uint32_t>(locus), p);
    return;
  }
  const int64_t h = static_cast<int64_t>(kernel.size()) - 1;
  const int64_t l = locus;
  // Clips the left side at lowerBound. With h = 3 and lowerBound = 100, locus 101 starts at i = -1
  // and touches 100 to 104; locus 98 starts at i = 2 and touches 100 and 101; locus 96 gives i = 4
  // and adds nothing.
  int64_t i = -std::min<int64_t>(h, l - lowerBound);
  if (l + i < 0) i = -l;  // loci are never negative
  if (i > h) return;
  // Walk the touched loci in order, merging with the existing entries.
  size_t k = lowerIndex(static_cast<uint32_t>(l + i));
  for (; i <= h; ++i) {
    uint32_t t = static_cast<uint32_t>(l + i);
    double v = p * kernel[i < 0 ? -i : i];
    if (k == sums.size()) {
      sums.push_back({t, v});
    } else if (sums[k].locus == t) {
      sums[k].sum += v;
    } else {
      sums.insert(sums.begin() + k, Entry{t, v});
    }
    // Moving k along with the locus keeps sums[k] the first entry not below the next t, so one
    // search serves the whole walk.
    ++k;
  }
}

void ActiveRegionProfile::updateEnds(unsigned end) {
  currentEnd = end;
  unsigned m = static_cast<unsigned>(margin());
  // Unsigned subtraction would wrap for a small end, hence the clamp to 0. With a margin of 100,
  // an end of 1000 makes loci below 900 final.
  readyEnd = end < m ? 0 : end - m;
}

void ActiveRegionProfile::addRange(unsigned start, unsigned end, const double* p) {
  for (unsigned i = 0; start + i < end; ++i)
    if (p[i] > 0) add(static_cast<int>(start + i), p[i]);
  updateEnds(end);
}

void ActiveRegionProfile::addRangeExtended(int start, unsigned end, const double* p, const int* extension) {
  for (int64_t i = 0; static_cast<int64_t>(start) + i < static_cast<int64_t>(end); ++i) {
    // The negated comparison also skips NaN, which would otherwise spoil every sum it touched.
    if (!(p[i] > 0)) continue;
    const int64_t L = static_cast<int64_t>(start) + i;
    if (!extension || extension[i] <= 0) {
      add(static_cast<int>(L), p[i]);
    } else if (weightedExtension) {
      int64_t x = std::min<int64_t>(extension[i], margin());
      // Raises the weight at L itself instead of widening it: an extension of 10 at locus 100 adds
      // p 21 times, but at locus 4 only 15 times, because just 4 loci lie to its left.
      int64_t times = x + std::min<int64_t>(L, x) + 1;
      for (int64_t n = 0; n < times; ++n) add(static_cast<int>(L), p[i]);
    } else {
      int64_t x = std::min<int64_t>(extension[i], maxExtension);
      for (int64_t t = L - std::min<int64_t>(L, x); t <= L + x; ++t) add(static_cast<int>(t), p[i]);
    }
  }
  updateEnds(end);
}

void ActiveRegionProfile::dropFront(size_t n) {
  head += n;
  compact();
}

void ActiveRegionProfile::compact() {
  if (head == sums.size()) {
    sums.clear();
    head = 0;
  } else if (head >= 64 && head * 2 >= sums.size()) {
    sums.erase(sums.begin(), sums.begin() + head);
    head = 0;
  }
}

bool ActiveRegionProfile::popRegion(unsigned* start, unsigned* end, unsigned minSize, unsigned maxSize) {
  if (readyEnd <= maxSize) {
    *start = *end = 0;
    return false;
  }
  *start = *end = readyEnd;
  // Inactive entries before the first active one are dropped.
  size_t k = head;
  while (k < sums.size() && sums[k].locus < readyEnd && !(sums[k].sum > threshold)) ++k;
  bool found = k < sums.size() && sums[k].locus < readyEnd;
  dropFront(k - head);
  if (!found) return false;

  const uint64_t S = sums[head].locus;
  const uint64_t SB = S + maxSize;
  const uint64_t SA = S + minSize;
  // The choice of a cut looks across the whole maxSize window, so a region starting at 1000 with
  // maxSize 300 waits until readyEnd reaches 1300.
  if (SB > readyEnd) {  // the region could still grow
    *end = static_cast<unsigned>(S);
    return false;
  }
  // Walks from S while loci are adjacent and active, noting the lowest local minimum as a cut. For
  // sums 5, 3, 1, 2, 4 from locus 100, with minSize 2 and maxSize 4, the minimum at 102 gives cut
  // = 103, so [100, 103) is returned and 103 opens the next search.
  size_t it = head;
  uint64_t e = S + 1, cut = S, stop;
  double cur = sums[it].sum, prev = 0, best = DBL_MAX;
  for (;;) {
    const size_t nx = it + 1;
    if (SB > e) {
      if (nx >= sums.size() || sums[nx].locus != e || !(sums[nx].sum > threshold)) {
        // A gap or inactive locus ends the region here even below minSize, which restricts only
        // cuts at minima.
        stop = e;
        break;
      }
      const double next = sums[nx].sum;
      // Locus e - 1 is a local minimum no deeper than the best so far.
      if (e >= SA && cur <= best && next >= cur && cur < prev) {
        best = cur;
        cut = e;
      }
      ++e;
      prev = cur;
      cur = next;
      it = nx;
      if (it + 1 >= sums.size()) {
        stop = (SB == e && cut > S) ? cut : e;
        break;
      }
    } else {
      if (cut > S) {
        if (nx < sums.size() && sums[nx].locus == e && e >= SA && sums[nx].sum >= cur && cur <= best && cur < prev)
          cut = e;
        stop = cut;
      } else {
        // Without any usable minimum the region is cut at full maxSize length.
        stop = e;
      }
      break;
    }
  }
  size_t n = 0;
  while (head + n < sums.size() && sums[head + n].locus < stop) ++n;
  dropFront(n);
  *start = static_cast<unsigned>(S);
  *end = static_cast<unsigned>(stop);
  return true;
}

void ActiveRegionProfile::finish(unsigned locus) {
  // Kernel tails may have created entries past the end of the interval; they are removed so that
  // no region can start there.
  currentEnd = std::min(currentEnd, locus);
  while (head < sums.size() && sums.back().locus >= currentEnd) sums.pop_back();
  compact();
  readyEnd = UINT32_MAX;
}
