// KernelSegmentation<T>: cuts one contig's position-ordered records into
// segments of records that look alike under a kernel.
//
// Three steps on one contig: computeFeatures (a low-rank approximation of
// the kernel over a random basis of at most maxBasis records, so that the
// dot product of two feature vectors approximates the kernel of their
// records), findCandidates (a sliding two-window contrast; its most
// persistent minima are the candidate change points) and selectChangePoints
// (bottom-up merging of the candidates, then a penalised choice of how many
// to keep). A change point c is a boundary between records c and c + 1;
// windows and ranges wrap around the contig's ends (indices modulo n).
//
// The kernel-independent half lives in KernelSearch (compiled once); the
// template adds the records, the basis draw and the kernel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "algo/vqsr/java_random.h"

// Singular value decomposition of a column-major matrix: U and VT of the
// reduced ('S') form, s descending.
struct svd {
  int rows = 0;
  int cols = 0;
  int rank = 0;  // min(rows, cols)
  std::vector<double> s;
  std::vector<double> U;
  std::vector<double> VT;
  // Decomposes a (rows x cols, overwritten). Throws RuntimeError when
  // LAPACK reports a failure.
  void decompose(int rows, int cols, std::vector<double>& a);
};

class KernelSearch {
 public:
  struct Segment {
    int start = 0;
    int end = 0;  // exclusive
    double cost = 0;
  };
  struct RangeSum {
    double normSum = 0;
    double squaredSum = 0;
    double cost = 0;
    int start = 0;
    int end = 0;
    std::vector<double> featureSum;
  };

  // Runs f(0), ..., f(count - 1), side by side where it can; the steps use
  // it for independent blocks of work and give the same results without it.
  using Runner = std::function<void(size_t count, const std::function<void(size_t)>& f)>;
  // Records per block of the feature rows.
  static constexpr int kRowBlock = 1024;

  virtual ~KernelSearch() = default;

  // run(count, f) when there is a runner, else f(0), ..., f(count - 1).
  void forEach(size_t count, const std::function<void(size_t)>& f) const;

  // Sums over the records start, start + 1, ... (modulo n) up to end (the
  // first one always taken, so start == end modulo n covers all n) and
  // stores the range's within-scatter cost into the segment.
  RangeSum sumRange(Segment& segment) const;
  // From the basis kernel matrix K (m x m, overwritten) and the cross matrix
  // Q (n x m, row-major): features and norms. A value that is not finite
  // throws RuntimeError.
  void buildFeatures(std::vector<double>& K, const std::vector<double>& Q);
  // The contrast of each split (between records i and i + 1) against the
  // joined window; more negative is a stronger boundary.
  std::vector<float> contrastScores() const;
  void findCandidates();
  void selectChangePoints();

  std::vector<std::vector<double>> features;
  std::vector<double> norms;
  std::vector<double> singularValues;  // of the last decomposition
  int n = 0;
  int m = 0;
  int window = 50;
  int maxChangePoints = 10;
  double penaltyLinear = 1.0;
  double penaltyLog = 1.0;
  Runner run;
  std::vector<int> changePoints;
  std::vector<Segment> segments;
};

template <class T>
class KernelSegmentation : public KernelSearch {
 public:
  // Similarity of two records (the base knows none).
  virtual double kernel(const T&, const T&) { return 0.0; }

  // Takes one contig's records and resets the generator and the outputs.
  void prepareContig(std::vector<T> contigRecords) {
    records = std::move(contigRecords);
    rng.setSeed(seed);
    n = static_cast<int>(records.size());
    m = std::min(n, maxBasis);
    features.clear();
    norms.clear();
    changePoints.clear();
    segments.clear();
  }

  // One segment {0, n} below 2 x window records, otherwise the three steps.
  void searchContig() {
    if (n < 2 * window) {
      segments.assign(1, Segment{0, n, 0.0});
      return;
    }
    computeFeatures();
    findCandidates();
    selectChangePoints();
  }

  void computeFeatures() {
    std::vector<const T*> basis;
    basis.reserve(m);
    if (m < n) {
      for (int j = 0; j < m; ++j) basis.push_back(&records[rng.nextInt(n)]);
    } else {
      for (int j = 0; j < m; ++j) basis.push_back(&records[j]);
    }
    std::vector<double> K(static_cast<size_t>(m) * m), Q(static_cast<size_t>(n) * m);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) K[static_cast<size_t>(i) * m + j] = kernel(*basis[i], *basis[j]);
    const size_t blocks = (static_cast<size_t>(n) + kRowBlock - 1) / kRowBlock;
    forEach(blocks, [&](size_t b) {
      const int from = static_cast<int>(b) * kRowBlock, to = std::min(n, from + kRowBlock);
      for (int i = from; i < to; ++i)
        for (int k = 0; k < m; ++k) Q[static_cast<size_t>(i) * m + k] = kernel(records[i], *basis[k]);
    });
    buildFeatures(K, Q);
  }

  std::vector<T> records;
  int seed = 1216;
  JavaUtil::Random rng{1216};
  int maxBasis = 100;
};
