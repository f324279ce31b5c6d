// Whole-genome coverage metrics: depth of high-quality coverage over every
// counted reference position of the run, the bases left out of it by
// reason, a depth histogram and the theoretical sensitivity for
// heterozygous SNPs that the depth and base-quality distributions allow.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"

class Read;

// The tallies of one shard or of the whole run, in output column order.
struct WgsCoverageStats {
  // Columns after GENOME_TERRITORY, numbered from 0 (MEAN_COVERAGE).
  enum Column {
    kMean, kSd, kMedian, kMad, kExcMapq, kExcDupe, kExcUnpaired, kExcBaseq, kExcOverlap, kExcCapped, kExcTotal,
    kPct1x, kHetSensitivity = kPct1x + 14, kHetQ, kColumns
  };
  static constexpr int kThresholds[14] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

  int64_t territory = 0;
  double col[kColumns] = {};
  std::vector<int64_t> baseQual;    // index: base quality
  std::vector<int64_t> unfiltered;  // index: depth of bases of quality 3 or more, at most the cap
  std::vector<int64_t> depth;       // index: capped high-quality depth

  void clear();
  // The run's totals += other (the derived columns are not touched).
  void add(const WgsCoverageStats& other);
};

// Adds 1 to bin i of a histogram that grows on demand.
inline void histogramAdd(std::vector<int64_t>& h, size_t i, int64_t n = 1) {
  if (i >= h.size()) h.resize(i + 1, 0);
  h[i] += n;
}

// The theoretical het-SNP sensitivity from base-quality weights q and depth
// weights u, drawing sampleSize sums of qualities with the seeded generator;
// logOdds is the detection threshold. The draws are worked out on pool when
// one is given (the result does not depend on it).
// The sum over depths k of u_k times the chance that a het site seen k times
// shows enough alternate qualities: p[m][k] is the share of sums of m draws
// at or above the threshold of depth k (p is K x K, K at most u's size).
double sensitivityFromShares(const std::vector<std::vector<double>>& p, const std::vector<double>& u);
double theoreticalHetSensitivity(const std::vector<double>& q, const std::vector<double>& u, int32_t sampleSize,
                                 double logOdds, thread_coop* pool = nullptr);

class WgsMetricsAlgo : public Algo {
 public:
  class Engine;
  class Result;

  struct Options {
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    int32_t coverageCap = 250;
    bool includeUnpaired = false;
    bool baseQualHistogram = false;
    int32_t sampleSize = 10000;
  };

  WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
  ~WgsMetricsAlgo() override;

  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  ReadAccess readAccess() const override { return ReadAccess::Streaming; }

  // Derives the summary columns of the run's totals.
  void derive();

  std::string outputPath;
  MetricFile output;
  WgsCoverageStats totals;
  Options options;
};

class WgsMetricsAlgo::Result : public Algo::Result {
 public:
  WgsCoverageStats stats;
};

class WgsMetricsAlgo::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, WgsMetricsAlgo* algo);
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  // Walks the aligned bases of r inside the step window that have a
  // counted reference base and a stored base: f(position index, base, quality).
  template <class F>
  void walk(const Read& r, F&& f);

  const Options* opt;
  WgsCoverageStats stats;
  std::string ref;
  Locus winStart = 0, winEnd = 0;
  bool allCounted = false;  // every reference base of the window is counted
  std::list<Read*> reads;
  std::vector<const Read*> retained;
  static constexpr uint32_t kNoRead = 0xFFFFFFFFu;
  std::vector<uint32_t> slots;     // name hash table: the last retained read of the name, or kNoRead
  std::vector<uint32_t> chain;     // per retained read: the one before it of its name, or kNoRead
  std::vector<int32_t> cover;      // read starts minus read ends per window position
  std::vector<int32_t> unfiltered;  // per window position
  std::vector<int32_t> high;        // per window position
  std::vector<int32_t> group;       // one group's depth over the window
};
