// Active-region profile: kernel construction, spreading at the lower bound,
// region cutting (threshold, gaps, minimum and maximum size, local minima),
// and agreement with a plain ordered-map model of the profile.
#include "algo/algo/ActiveRegionProfile.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using Regions = std::vector<std::pair<unsigned, unsigned>>;

// Discrete Gaussian of half-width h, normalised so that the full symmetric
// kernel sums to one.
std::vector<double> gaussian(int h, double sigma) {
  std::vector<double> w(h + 1);
  double total = 0;
  for (int j = 0; j <= h; ++j) {
    w[j] = std::exp(-0.5 * j * j / (sigma * sigma)) / (sigma * std::sqrt(2 * M_PI));
    // A weight away from the centre serves both sides of the symmetric kernel, so it counts twice
    // in the total.
    total += (j == 0 ? 1 : 2) * w[j];
  }
  for (double& x : w) x /= total;
  return w;
}

// Collects regions as half-open pairs, start included and end excluded, until the profile has no
// further region to give.
Regions drain(ActiveRegionProfile& prof, unsigned minSize, unsigned maxSize) {
  Regions out;
  unsigned s, e;
  while (prof.popRegion(&s, &e, minSize, maxSize)) out.push_back({s, e});
  return out;
}

// Unsmoothed profile fed with values[i] at locus i, finished at its size.
Regions cutAll(const std::vector<double>& values, unsigned minSize, unsigned maxSize) {
  ActiveRegionProfile prof(0, 17, 1e-5);
  prof.reset(0);
  prof.addRange(0, values.size(), values.data());
  // Loci within the margin of the fed end are not ready yet, so this first drain may leave a tail.
  // Finishing the profile releases it for the second drain, and the two lists are joined in order.
  Regions r = drain(prof, minSize, maxSize);
  prof.finish(values.size());
  Regions rest = drain(prof, minSize, maxSize);
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}

std::vector<double> filled(size_t n, double v, std::vector<std::pair<size_t, double>> changes = {}) {
  std::vector<double> out(n, v);
  for (auto [i, x] : changes) out[i] = x;
  return out;
}

// The profile written plainly over an ordered map, as a model to compare with.
struct MapProfile {
  // A locus without an entry counts as a gap, which ends a region just as a sum at or below the
  // threshold does.
  std::map<uint32_t, double> sums;
  std::vector<double> kernel;
  int32_t lower = 0;
  // cur is the end of the fed range. Loci below ready may be cut into regions; those from ready on
  // have to wait for more input.
  unsigned cur = 0, ready = 0;
  double threshold = 0.002;
  // The margin is 50 plus the half-width, and the kernel holds one weight more than its
  // half-width: 51 weights give 100, an empty kernel gives 50.
  int margin() const { return kernel.empty() ? 50 : 50 + int(kernel.size()) - 1; }
  void add(int locus, double p) {
    if (kernel.empty()) {
      sums[locus] += p;
      return;
    }
    int h = int(kernel.size()) - 1;
    // The left side stops at the lower bound: for locus 1003 and bound 1000, i starts at -3. The
    // share that would fall further left is dropped, not spread over the rest.
    for (int i = -std::min(h, locus - lower); i <= h; ++i) sums[locus + i] += p * kernel[std::abs(i)];
  }
  void addRange(unsigned start, unsigned end, const double* p) {
    for (unsigned i = 0; start + i < end; ++i)
      if (p[i] > 0) add(start + i, p[i]);
    cur = end;
    // The subtraction is unsigned and would wrap for an end below the margin, so that case gives
    // 0. With a margin of 50, an end of 70 gives 20.
    ready = end < unsigned(margin()) ? 0 : end - margin();
  }
  void finish(unsigned locus) {
    cur = std::min(cur, locus);
    sums.erase(sums.lower_bound(cur), sums.end());
    // The largest value lifts the limits on pop that wait for more input, so the tail can come out
    // even when it is shorter than the maximum size.
    ready = UINT32_MAX;
  }
  bool pop(unsigned* start, unsigned* end, unsigned A, unsigned B) {
    if (ready <= B) return false;
    auto it = sums.begin();
    while (it != sums.end() && it->first < ready && it->second <= threshold) it = sums.erase(it);
    if (it == sums.end() || it->first >= ready) return false;
    unsigned S = it->first;
    // A region of maximum size starting here would reach past the ready end, so its final extent
    // is not known yet. Nothing is cut until more input arrives.
    if (S + B > ready) return false;
    // e is one past the last accepted locus, and cut is the best place to split so far, with cut
    // equal to S meaning none was found.
    unsigned e = S + 1, cut = S, stop;
    // c is the sum at e - 1 and prev the sum before it. Starting prev at 0 keeps the first locus
    // from counting as a dip, since a dip has to be lower than its predecessor.
    double c = it->second, prev = 0, best = DBL_MAX;
    for (;;) {
      auto nx = std::next(it);
      if (S + B > e) {
        if (nx == sums.end() || nx->first != e || nx->second <= threshold) {
          stop = e;
          break;
        }
        // A dip is lower than the locus before it and no higher than the one after it. The cut
        // goes just behind it: a dip at 15 gives 16. Comparing with <= lets the later of two equal
        // dips win.
        if (e >= S + A && c <= best && nx->second >= c && c < prev) best = c, cut = e;
        ++e, prev = c, c = nx->second, it = nx;
        // No stored locus is left. A tail shorter than the maximum size stays whole, whatever dips
        // it has; a split at a dip applies when the size is exactly the maximum.
        if (std::next(it) == sums.end()) {
          stop = (S + B == e && cut > S) ? cut : e;
          break;
        }
      } else {
        // The last locus that fits may itself be the lowest dip, which takes a look at the locus
        // beyond it. With dips of 0.3 at 15 and 0.1 at 29 and a maximum of 30, the cut moves from
        // 16 to 30.
        if (cut > S && nx != sums.end() && nx->first == e && nx->second >= c && c <= best && c < prev) cut = e;
        stop = cut > S ? cut : e;
        break;
      }
    }
    // Loci from stop onwards stay in the map, so after a split the next region can begin right at
    // the cut.
    sums.erase(sums.begin(), sums.lower_bound(stop));
    *start = S, *end = stop;
    return true;
  }
};

}  // namespace

TEST(ActiveRegionProfile, KernelIsNormalisedGaussian) {
  ActiveRegionProfile prof(50, 17, 1e-5);
  std::vector<double> want = gaussian(50, 17);
  const std::vector<double>& k = prof.getKernel();
  ASSERT_EQ(k.size(), 51u);  // every weight up to 50 is above 1e-5
  double total = k[0];
  for (size_t j = 0; j < k.size(); ++j) {
    EXPECT_NEAR(k[j], want[j], 1e-15) << j;
    if (j) total += 2 * k[j];
  }
  EXPECT_NEAR(total, 1.0, 1e-14);
  EXPECT_EQ(prof.margin(), 100);
}

TEST(ActiveRegionProfile, KernelCutAtMinimumWeight) {
  // With a narrow sigma the far weights fall below the minimum; the kernel
  // is rebuilt with the largest half-width still at or above it.
  for (double sigma : {3.0, 5.0, 9.5}) {
    SCOPED_TRACE(sigma);
    std::vector<double> first = gaussian(50, sigma);
    int j = 50;
    while (j > 0 && first[j] < 1e-5) --j;
    // Makes sure that each sigma really shortens the kernel. For sigma 3 the weight is about
    // 1.1e-5 at 13 and below 1e-5 at 14, so j is 13 and the margin 63.
    ASSERT_LT(j, 50);
    ActiveRegionProfile prof(50, sigma, 1e-5);
    // The shorter kernel is normalised anew; cutting off the tail of the first one would leave a
    // total below one.
    std::vector<double> want = gaussian(j, sigma);
    ASSERT_EQ(prof.getKernel().size(), want.size());
    for (int i = 0; i <= j; ++i) EXPECT_NEAR(prof.getKernel()[i], want[i], 1e-15);
    EXPECT_EQ(prof.margin(), 50 + j);
  }
  // No weight qualifies: the first half-width stays.
  ActiveRegionProfile none(10, 2, 1.0);
  EXPECT_EQ(none.getKernel().size(), 11u);
}

TEST(ActiveRegionProfile, NoSmoothingWithHalfWidthZero) {
  ActiveRegionProfile prof(0, 17, 1e-5);
  EXPECT_TRUE(prof.getKernel().empty());
  EXPECT_EQ(prof.margin(), 50);
  prof.reset(0);
  prof.add(10, 0.25);
  // A second value at the same locus adds to the first and creates no new entry. 0.25 and 0.5 are
  // exact in binary, so the sum can be compared exactly.
  prof.add(10, 0.5);
  double s = 0;
  ASSERT_TRUE(prof.getSum(10, &s));
  EXPECT_EQ(s, 0.75);
  EXPECT_FALSE(prof.getSum(9, nullptr));
  EXPECT_FALSE(prof.getSum(11, nullptr));
  EXPECT_EQ(prof.entryCount(), 1u);
}

TEST(ActiveRegionProfile, SpreadIsCutAtTheLowerBound) {
  ActiveRegionProfile prof(50, 17, 1e-5);
  const std::vector<double>& k = prof.getKernel();
  prof.reset(1000);
  prof.add(1000, 1.0);
  EXPECT_FALSE(prof.getSum(999, nullptr));
  // The locus and its 50 right neighbours: the whole left half fell below the bound.
  EXPECT_EQ(prof.entryCount(), 51u);
  for (int j = 0; j <= 50; ++j) {
    double s;
    ASSERT_TRUE(prof.getSum(1000 + j, &s));
    EXPECT_EQ(s, k[j]);
  }
  // Three loci past the bound: three loci to the left get their share.
  prof.reset(1000);
  prof.add(1003, 2.0);
  EXPECT_FALSE(prof.getSum(999, nullptr));
  double s;
  ASSERT_TRUE(prof.getSum(1000, &s));
  EXPECT_EQ(s, 2.0 * k[3]);
  ASSERT_TRUE(prof.getSum(1053, &s));
  EXPECT_EQ(s, 2.0 * k[50]);
  // Three loci on the left, the locus itself and 50 on the right.
  EXPECT_EQ(prof.entryCount(), 54u);
}

TEST(ActiveRegionProfile, ReadyEndAndEarlyPops) {
  ActiveRegionProfile prof(0, 17, 1e-5);
  // The odd starting values show that a failed pop sets both outputs to 0.
  unsigned s = 7, e = 9;
  EXPECT_FALSE(prof.popRegion(&s, &e, 10, 30));  // nothing added yet
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 0u);

  prof.reset(0);
  std::vector<double> p(100, 0.5);
  prof.addRange(0, 40, p.data());
  EXPECT_EQ(prof.getCurrentEnd(), 40u);
  EXPECT_EQ(prof.getReadyEnd(), 0u);  // end below the margin
  // The values pointer belongs to the start of the range, not to locus 0, hence the offset of 40.
  prof.addRange(40, 70, p.data() + 40);
  EXPECT_EQ(prof.getReadyEnd(), 20u);
  EXPECT_FALSE(prof.popRegion(&s, &e, 10, 30));  // ready end not above the maximum
  EXPECT_EQ(e, 0u);
  prof.addRange(70, 100, p.data() + 70);
  EXPECT_EQ(prof.getReadyEnd(), 50u);
  // A region of up to 30 loci from 0 ends below the ready end of 50, so it can be cut now.
  ASSERT_TRUE(prof.popRegion(&s, &e, 10, 30));
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 30u);
  EXPECT_FALSE(prof.popRegion(&s, &e, 10, 30));  // 30 + 30 > 50: could still grow
  prof.finish(100);
  EXPECT_EQ(prof.getReadyEnd(), UINT32_MAX);
  EXPECT_EQ(drain(prof, 10, 30), (Regions{{30, 60}, {60, 90}, {90, 100}}));
  EXPECT_EQ(prof.entryCount(), 0u);
}

TEST(ActiveRegionProfile, RegionCutting) {
  // The index in values is the locus, and the regions are half-open. The minimum size counts from
  // the start of each region, not from locus 0, and loci between two regions are inactive.
  struct Case {
    const char* what;
    std::vector<double> values;
    unsigned minSize, maxSize;
    Regions want;
  } cases[] = {
      {"single trailing locus", filled(11, 0, {{10, 0.5}}), 1, 300, {{10, 11}}},
      {"sum equal to the threshold is inactive", filled(9, 0, {{5, 0.002}, {6, 0.5}, {7, 0.002}, {8, 0.0021}}), 1,
       300, {{6, 7}, {8, 9}}},
      {"gap between loci ends a region", filled(9, 0.5, {{5, 0}}), 1, 300, {{0, 5}, {6, 9}}},
      {"no local minimum: cut at the maximum size", filled(100, 0.5), 10, 30, {{0, 30}, {30, 60}, {60, 90}, {90, 100}}},
      {"one dip after the minimum size: cut just after it", filled(100, 0.5, {{15, 0.1}}), 10, 30,
       {{0, 16}, {16, 46}, {46, 76}, {76, 100}}},
      {"dip before the minimum size is not a cut", filled(40, 0.5, {{5, 0.1}}), 10, 30, {{0, 30}, {30, 40}}},
      {"equal dips: the later wins", filled(40, 0.5, {{12, 0.1}, {20, 0.1}}), 10, 30, {{0, 21}, {21, 40}}},
      {"deeper earlier dip beats a shallower later one", filled(40, 0.5, {{12, 0.1}, {20, 0.2}}), 10, 30,
       {{0, 13}, {13, 40}}},
      {"dip just before the maximum size", filled(40, 0.5, {{15, 0.3}, {29, 0.1}}), 10, 30, {{0, 30}, {30, 40}}},
      {"falling activity ends a region before the maximum", filled(60, 0.5, {{20, 0.001}}), 5, 100,
       {{0, 20}, {21, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cutAll(c.values, c.minSize, c.maxSize), c.want);
  }
}

TEST(ActiveRegionProfile, FinishDropsLociAtOrAfterTheEnd) {
  ActiveRegionProfile prof(0, 17, 1e-5);
  prof.reset(0);
  std::vector<double> p(100, 0.5);
  prof.addRange(0, 100, p.data());
  // All 100 loci were added, but those from 45 on must vanish, which leaves a last region of 15
  // loci.
  prof.finish(45);
  EXPECT_EQ(prof.getCurrentEnd(), 45u);
  EXPECT_FALSE(prof.getSum(45, nullptr));
  EXPECT_TRUE(prof.getSum(44, nullptr));
  EXPECT_EQ(drain(prof, 10, 30), (Regions{{0, 30}, {30, 45}}));
  prof.finish(200);  // never moves the end forward
  EXPECT_EQ(prof.getCurrentEnd(), 45u);
}

TEST(ActiveRegionProfile, ExtendedRanges) {
  std::vector<double> p(20, 0);
  std::vector<int> ext(20, 0);
  // With an extension of 3, locus 10 has room on both sides, while locus 1 has a single locus to
  // its left. Extensions of 0 and -2 have to act as none at all.
  p[10] = 0.1, ext[10] = 3;
  p[1] = 0.2, ext[1] = 3;
  p[15] = 0.3, ext[15] = 0;
  p[17] = 0.4, ext[17] = -2;
  {
    // Weighted: the locus itself gets x + min(L, x) + 1 shares.
    ActiveRegionProfile prof(0, 17, 1e-5);
    prof.reset(0);
    prof.addRangeExtended(0, 20, p.data(), ext.data());
    double s;
    ASSERT_TRUE(prof.getSum(10, &s));
    // 3 + 3 + 1 = 7 shares of 0.1, all booked at locus 10. The sum may carry rounding error, hence
    // the tolerant comparison.
    EXPECT_DOUBLE_EQ(s, 0.7);
    ASSERT_TRUE(prof.getSum(1, &s));
    EXPECT_DOUBLE_EQ(s, 1.0);  // 3 + 1 + 1 shares
    ASSERT_TRUE(prof.getSum(15, &s));
    EXPECT_EQ(s, 0.3);
    ASSERT_TRUE(prof.getSum(17, &s));
    EXPECT_EQ(s, 0.4);
    EXPECT_EQ(prof.entryCount(), 4u);
    EXPECT_EQ(prof.getCurrentEnd(), 20u);
  }
  {
    // Unweighted: one share at every locus of the extension.
    ActiveRegionProfile prof(0, 17, 1e-5);
    prof.weightedExtension = false;
    prof.reset(0);
    prof.addRangeExtended(0, 20, p.data(), ext.data());
    for (unsigned l = 7; l <= 13; ++l) {
      double s;
      ASSERT_TRUE(prof.getSum(l, &s)) << l;
      EXPECT_EQ(s, 0.1);
    }
    EXPECT_FALSE(prof.getSum(6, nullptr));
    EXPECT_FALSE(prof.getSum(14, nullptr));
    for (unsigned l = 0; l <= 4; ++l) EXPECT_TRUE(prof.getSum(l, nullptr)) << l;
    // Loci 7 to 13, then 0 to 4 because the extension of locus 1 is cut at the bound, then 15 and
    // 17 on their own.
    EXPECT_EQ(prof.entryCount(), 7u + 5u + 2u);
  }
  {
    // Without an extension array it is a plain range.
    ActiveRegionProfile a(50, 17, 1e-5), b(50, 17, 1e-5);
    a.reset(0), b.reset(0);
    a.addRangeExtended(0, 20, p.data(), nullptr);
    b.addRange(0, 20, p.data());
    ASSERT_EQ(a.entryCount(), b.entryCount());
    // The smoothed activity of locus 17 reaches 67, so 80 loci also cover the empty stretch behind
    // it.
    for (unsigned l = 0; l < 80; ++l) {
      double x = -1, y = -1;
      EXPECT_EQ(a.getSum(l, &x), b.getSum(l, &y));
      EXPECT_EQ(x, y);
    }
  }
}

TEST(ActiveRegionProfile, AgreesWithOrderedMapModel) {
  // Streams of random activity with quiet stretches, fed step by step and
  // popped after each step, across several intervals of one profile.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> u(0, 1);
  for (int halfWidth : {0, 50}) {
    ActiveRegionProfile prof(halfWidth, 17, 1e-5);
    MapProfile model;
    // The model borrows the kernel, so this test compares spreading and cutting; how the kernel is
    // built is checked by the tests above.
    model.kernel = prof.getKernel();
    size_t regions = 0;
    unsigned locus = 0;
    for (int interval = 0; interval < 6; ++interval) {
      SCOPED_TRACE(testing::Message() << halfWidth << " interval " << interval);
      // Each interval starts further behind the previous one and is longer, and the size limits
      // grow with it, from 1 and 40 up to 36 and 190.
      unsigned start = locus + 37 * interval, end = start + 3000 + 500 * interval;
      unsigned minSize = 1 + interval * 7, maxSize = 40 + interval * 30;
      prof.reset(start);
      model.sums.clear(), model.lower = start, model.cur = model.ready = 0;
      std::vector<double> p;
      for (unsigned pos = start; pos < end;) {
        unsigned step = std::min<unsigned>(end - pos, 100 + rng() % 400);
        p.assign(step, 0);
        for (unsigned i = 0; i < step; ++i) {
          // Stretches of 211 loci alternate: one quiet stretch, where about 3% of the loci have
          // activity, then two busy ones, where about 10% have none.
          bool busy = ((pos + i) / 211) % 3 != 0;
          double r = u(rng);
          p[i] = busy ? (r < 0.1 ? 0 : r * r * 0.05) : (r < 0.97 ? 0 : 0.01);
        }
        prof.addRange(pos, pos + step, p.data());
        model.addRange(pos, pos + step, p.data());
        pos += step;
        for (;;) {
          unsigned s1 = 0, e1 = 0, s2 = 0, e2 = 0;
          bool a = prof.popRegion(&s1, &e1, minSize, maxSize);
          bool b = model.pop(&s2, &e2, minSize, maxSize);
          // Both have to refuse at the same moment, so a region that comes out too early or too
          // late also fails, not just one with wrong borders.
          ASSERT_EQ(a, b) << "at " << pos;
          if (!a) break;
          ASSERT_EQ(s1, s2);
          ASSERT_EQ(e1, e2);
          ++regions;
        }
        // Equal counts show that both dropped the same number of loci, including inactive ones
        // erased by a pop that returned nothing.
        ASSERT_EQ(prof.entryCount(), model.sums.size());
      }
      // Ending ten loci early makes both sides discard entries that were already added.
      prof.finish(end - 10);
      model.finish(end - 10);
      for (;;) {
        unsigned s1 = 0, e1 = 0, s2 = 0, e2 = 0;
        bool a = prof.popRegion(&s1, &e1, minSize, maxSize);
        bool b = model.pop(&s2, &e2, minSize, maxSize);
        ASSERT_EQ(a, b);
        if (!a) break;
        ASSERT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2));
        ++regions;
      }
      locus = end;
    }
    // Guards against a comparison that passes because hardly any region was cut.
    EXPECT_GT(regions, 100u);
  }
}
