// Hybrid-selection metrics: how well reads were captured by a bait set and
// how evenly they cover a target set. TargetMetric is the per-read
// accumulator (bait classes, read filters, per-target depths flushed per
// contig into histograms); HsMetric adds the library size, the sequencing
// penalties and the two tables; HsMetricAlgo loads the interval lists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/interval.h"

struct TargetMetricOptions {
  int32_t nearDistance = 250;
  int32_t minMapQual = 20;
  int32_t minBaseQual = 20;
  bool clipOverlappingReads = true;
  int16_t coverageCap = 200;
};

// Contig name -> its intervals sorted by start, merged, none empty.
using ContigIntervalMap = std::map<std::string, std::vector<IntervalListEntry>>;

struct BaitSetInfo {
  std::string name;
  int64_t baitTerritory = 0;
  int64_t targetTerritory = 0;
  int64_t genomeSize = 0;
  std::map<std::string, std::vector<double>> gc;  // per contig, per target
};

// Depths of one target from target position offset on, saturating at 32767.
struct TargetCoverage {
  const std::string* contig = nullptr;  // key of the target map
  std::vector<int16_t> depth;
  int32_t offset = 0;
};

class TargetMetric : public ReadMetrics {
 public:
  TargetMetric(const TargetMetricOptions& options, const BaitSetInfo& baitSet, const ContigIntervalMap& targets,
               int64_t targetCount, const ContigIntervalMap& baits, int64_t baitCount);

  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override { computeCoverageStatistics(); }

  void computeCoverageStatistics();

  // Read and base counters.
  int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0, pfSelectedPairs = 0,
          pfSelectedUniquePairs = 0, pfUqReadsAligned = 0, pfUqBasesAligned = 0, onBaitBases = 0,
          nearBaitBases = 0, offBaitBases = 0, onTargetBases = 0, onTargetFromPairBases = 0;
  int64_t pfBasesAligned = 0;
  double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;
  double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0, pctSelectedBases = 0, pctOffBait = 0,
         onBaitVsSelected = 0, meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0,
         zeroCvgTargetsPct = 0;
  double fold80 = 0;
  double pctTargetBases[8] = {};
  double atDropout = 0, gcDropout = 0;
  std::vector<int64_t> baseQual;  // coverage_cap + 1 bins
  std::vector<int64_t> depth;     // coverage_cap + 1 bins, the last one for depths at or above the cap

  const TargetMetricOptions& options;
  const BaitSetInfo& baitSet;

 protected:
  void flushContigCoverage(const std::string& contig);
  void collectOverlaps(Locus start, Locus end, const std::vector<IntervalListEntry>& list, int32_t& cursor, int32_t pad,
                       std::vector<const IntervalListEntry*>& out) const;
  void addDepth(const IntervalListEntry* t, const std::string* contig, Locus p);

  const ContigIntervalMap& targets;
  int64_t targetCount;
  const ContigIntervalMap& baits;
  int64_t baitCount;
  std::map<const IntervalListEntry*, TargetCoverage> coverage;
  const std::string* currentContig = nullptr;
  int64_t zeroCoverageTargets = 0, depthSum = 0, countedPositions = 0, territoryCounted = 0;
  std::vector<int64_t> fullDepth;
  int64_t levels[8] = {};
  int32_t targetTotal = 0;
  std::map<const IntervalListEntry*, int64_t> targetSums;
  int32_t targetCursor = 0, baitCursor = 0;

 private:
  // The interval vectors of the read's contig, looked up once per contig.
  const char* lookedUp = nullptr;
  const std::string* readContig = nullptr;
  const std::vector<IntervalListEntry>* readTargets = nullptr;
  const std::vector<IntervalListEntry>* readBaits = nullptr;
  std::vector<const IntervalListEntry*> t, b;
};

// The library size that n read pairs with c unique ones imply (0 when no
// pair is a duplicate).
int64_t librarySizeFromPairs(int64_t n, int64_t c);

// The factor by which sequencing must grow for 80% of the target bases to
// reach the coverage goal; -1 when it cannot be found.
double hsPenaltyForCoverage(int64_t librarySize, const BaitSetInfo& baitSet, const TargetMetric& m, double goal);

class HsMetric : public TargetMetric {
 public:
  using TargetMetric::TargetMetric;
  void finalize() override;
  int32_t getNumTypes() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return totalReads; }

  double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
  int64_t hsLibrarySize = 0;
  double hsPenalty[6] = {};
};

class HsMetricBuilder : public ReadMetricsFactory {
 public:
  ReadMetrics* create() const override;

  TargetMetricOptions options;
  BaitSetInfo baitSet;
  ContigIntervalMap targets, baits;
  int64_t targetCount = 0, baitCount = 0;
};

class HsMetricAlgo : public ReadMetricsAlgo {
 public:
  HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv);

 private:
  std::unique_ptr<IntervalList> targetList, baitList;
};
