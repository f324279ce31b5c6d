// Per-base read metrics: mean quality by cycle, the quality distribution,
// the quality yield and the base distribution by cycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

// Declares four read metrics, each as a builder that holds the filter settings and a metric object
// that keeps the tallies. create() gives the metric a raw pointer to its builder, so the builder
// has to outlive the metrics it makes. Reads enter through handleRead, partial results are joined
// with merge, and the title and text methods turn the tallies into rows. Three of the metrics
// leave finalize empty and do any arithmetic at output, while the quality yield derives its
// columns in finalize.
struct MeanQualityByCycleMetricBuilder : ReadMetricsFactory {
  MeanQualityByCycleMetricBuilder(bool skipUnmapped, bool skipQcFail, bool oq)
      : skipUnmapped(skipUnmapped), skipQcFail(skipQcFail), oq(oq) {}
  ReadMetrics* create() const override;
  bool skipUnmapped;
  bool skipQcFail;
  // Selects the original-quality variant, which counts reads but gathers no cycles, so its table
  // stays empty.
  bool oq;
};

class MeanQualityByCycleMetric : public ReadMetrics {
 public:
  explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder* p) : params(p) {}
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int32_t getNumTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return readCount; }

 private:
  // Lengthens the four vectors together; they must stay equal in length.
  void grow(size_t n);
  const MeanQualityByCycleMetricBuilder* params;
  // Indexed by cycle from 0; dividing by the count at the same index gives the mean.
  std::vector<double> firstSum, secondSum;
  std::vector<int64_t> firstCount, secondCount;
  int64_t readCount = 0;
};

struct QualityDistributionMetricBuilder : ReadMetricsFactory {
  QualityDistributionMetricBuilder(bool skipUnmapped, bool skipQcFail, bool countNoCall, bool oq)
      : skipUnmapped(skipUnmapped), skipQcFail(skipQcFail), countNoCall(countNoCall), oq(oq) {}
  ReadMetrics* create() const override;
  bool skipUnmapped;
  bool skipQcFail;
  // When false, the bases '.', 'n' and 'N' are left out of the histogram.
  bool countNoCall;
  bool oq;
};

class QualityDistributionMetric : public ReadMetrics {
 public:
  explicit QualityDistributionMetric(const QualityDistributionMetricBuilder* p) : params(p), histogram(128, 0) {}
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int32_t getNumTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return readCount; }

 private:
  const QualityDistributionMetricBuilder* params;
  // Indexed by quality value, with a fixed 128 bins; handleRead skips values from 128 up.
  std::vector<int64_t> histogram;
  // Stays 0 for the original-quality variant, and the output methods use that to leave the table
  // blank.
  int64_t readCount = 0;
};

struct QualityYieldMetricsBuilder : ReadMetricsFactory {
  QualityYieldMetricsBuilder(bool secondary, bool supplementary)
      : includeSecondary(secondary), includeSupplementary(supplementary) {}
  ReadMetrics* create() const override;
  bool includeSecondary;
  bool includeSupplementary;
};

// Keeps its counters in one array, so merge, reset and output can loop over the columns.
class QualityYieldMetrics : public ReadMetrics {
 public:
  // Column order of the table.
  enum { TOTAL_READS, PF_READS, READ_LENGTH, TOTAL_BASES, PF_BASES, Q20_BASES, PF_Q20_BASES, Q30_BASES,
         // kColumns comes last so that it equals the number of columns, 11, and sizes v.
         PF_Q30_BASES, Q20_EQUIVALENT_YIELD, PF_Q20_EQUIVALENT_YIELD, kColumns };
  explicit QualityYieldMetrics(const QualityYieldMetricsBuilder* p) : params(p) {}
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int32_t getNumTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return v[TOTAL_READS]; }
  // column is an enum value below kColumns; READ_LENGTH and the two yields have their final
  // meaning after finalize.
  int64_t value(int column) const { return v[column]; }

 private:
  const QualityYieldMetricsBuilder* params;
  int64_t v[kColumns] = {};
};

struct BaseDistributionByCycleMetricsBuilder : ReadMetricsFactory {
  BaseDistributionByCycleMetricsBuilder(bool alignedOnly, bool pfOnly)
      : alignedReadsOnly(alignedOnly), pfReadsOnly(pfOnly) {}
  ReadMetrics* create() const override;
  bool alignedReadsOnly;
  bool pfReadsOnly;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
 public:
  explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder* p) : params(p) {}
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int32_t getNumTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return readCount; }

 private:
  void grow(size_t n);
  const BaseDistributionByCycleMetricsBuilder* params;
  std::vector<double> first[5], second[5];  // A, C, G, T, other
  // Bases of all five classes at a cycle, the divisor for the percentages; as long as the vectors
  // above.
  std::vector<int64_t> firstTotal, secondTotal;
  int64_t readCount = 0;
};
