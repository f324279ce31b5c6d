// Per-locus activity smoothed by a Gaussian kernel, cut into active regions.
//
// An engine feeds the activity probabilities of each step (addRange or
// addRangeExtended), pops the regions that later steps can no longer change
// (popRegion), and at the end of an interval declares everything final
// (finish) and drains the rest. The sums live in a flat, locus-ordered buffer
// whose entries are only added near the back and removed from either end, so
// the steady state allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ActiveRegionProfile {
 public:
  // halfWidth 0: no smoothing. Otherwise the kernel is cut to the largest
  // distance whose weight is at least minWeight.
  ActiveRegionProfile(int halfWidth, double sigma, double minWeight);

  // Farthest distance beyond the current end that a later addition can reach.
  int margin() const;
  // Starts an interval at locus: nothing is spread before it.
  void reset(int locus);
  // Spreads p over the kernel around locus.
  void add(int locus, double p);
  // Adds p[i] at start + i for every positive p[i] below end.
  void addRange(unsigned start, unsigned end, const double* p);
  // Like addRange; a positive extension[i] (array may be null) widens the
  // contribution of that locus.
  void addRangeExtended(int start, unsigned end, const double* p, const int* extension);
  // The next final region [*start, *end) of at least minSize loci (when cut)
  // and at most maxSize; false when none is ready.
  bool popRegion(unsigned* start, unsigned* end, unsigned minSize, unsigned maxSize);
  // Ends the interval at locus; everything becomes final.
  void finish(unsigned locus);

  // Inspection.
  const std::vector<double>& getKernel() const { return kernel; }
  // Sum at locus; false when the locus has no entry.
  bool getSum(uint32_t locus, double* sum) const;
  size_t entryCount() const { return sums.size() - head; }
  unsigned getReadyEnd() const { return readyEnd; }
  unsigned getCurrentEnd() const { return currentEnd; }

 private:
  struct Entry {
    uint32_t locus;
    double sum;
  };

  void buildKernel(int halfWidth, double sigma);
  // sums[locus] += v, entering the locus when absent.
  void accumulate(uint32_t locus, double v);
  size_t lowerIndex(uint32_t locus) const;
  void dropFront(size_t n);
  void compact();
  void updateEnds(unsigned end);

  // Live entries are sums[head, size()), strictly increasing by locus.
  std::vector<Entry> sums;
  size_t head = 0;
  std::vector<double> kernel;   // kernel[j]: weight at distance j; empty: no smoothing
  int32_t lowerBound = 0;
  unsigned currentEnd = 0;
  unsigned readyEnd = 0;
  int32_t maxExtension = 50;

 public:
  double threshold = 0.002;      // a locus is active when its sum exceeds this
  bool weightedExtension = true;  // how addRangeExtended uses extensions
};
