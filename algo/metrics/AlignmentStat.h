// Alignment summary metrics: per read category, how the reads passed the
// quality filter, aligned, mismatched, paired, looked chimeric or began
// with adapter sequence.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/metrics/ReadMetrics.h"

// The unique 16-base windows (with at most one 'N') of the adapters longer
// than 15 bases, and their reverse complements, in any order.
std::vector<std::string> adapterKmers(const std::vector<std::string>& adapters);

class AlignmentSummaryMetric;

struct AlignmentSummaryMetricBuilder : ReadMetricsFactory {
  ReadMetrics* create() const override;
  std::vector<std::string> adapterKmers;
  bool referencePresent = true;
  int32_t maxInsertSize = 100000;
  bool bisulfite = false;
};

class AlignmentSummaryMetric : public ReadMetrics {
 public:
  // The integer output columns, in table order among themselves.
  enum { TOTAL_READS, PF_READS, PF_NOISE_READS, PF_READS_ALIGNED, PF_ALIGNED_BASES, PF_HQ_ALIGNED_READS,
         PF_HQ_ALIGNED_BASES, PF_HQ_ALIGNED_Q20_BASES, READS_ALIGNED_IN_PAIRS, kCounts };
  explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder* p) : params(p) {}
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int32_t getNumTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return count[TOTAL_READS]; }

  int64_t count[kCounts] = {};
  // Derived columns (finalize).
  double pctPfReads = 0, pctPfReadsAligned = 0, medianMismatches = 0, mismatchRate = 0, errorRate = 0,
         indelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0, strandBalance = 0, pctChimeras = 0,
         pctAdapter = 0;
  int64_t badCycles = 0;

 private:
  void noCallCycles(const Read& read);
  const AlignmentSummaryMetricBuilder* params;
  int64_t adapterReads = 0, forwardAligned = 0, chimeraCandidates = 0, chimeras = 0, totalBases = 0,
          indels = 0, mismatches = 0, mismatchBases = 0, errorBases = 0;
  std::map<int32_t, int64_t> badCycleHist;
  std::map<int64_t, int64_t> mismatchHist;
};

struct MultiCategroyAlignmentSummaryMetricBuilder : ReadMetricsFactory {
  ReadMetrics* create() const override {
    return new MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>(&builder);
  }
  AlignmentSummaryMetricBuilder builder;
};

