// Insert-size metrics: a histogram of insert sizes per pair orientation
// with its median, deviation, extremes, trimmed mean and widths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

// The values index the histogram, count and statistics arrays as well as the name tables used for
// output.
enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };

// Filled only for orientations that pass the read ratio. The mean and standard deviation come from
// the trimmed histogram, the other figures from the full one.
struct InsertSizeStats {
  int64_t readPairs = 0;
  int32_t maxInsertSize = 0;
  int32_t minInsertSize = 0;
  double median = 0;
  double medianAbsoluteDeviation = 0;
  double mean = 0;
  double standardDeviation = 0;
  // Entries 0 to 8 hold the widths for 10% to 90% of the reads, entry 9 the one for 99%. Zero
  // marks a share not yet reached.
  int64_t widthOf[10] = {};
};

struct InsertSizeMetricBuilder : ReadMetricsFactory {
  ReadMetrics* create() const override;
  // Multiplies the median absolute deviation to set the cutoff; ignored when histWidth is not 0.
  double deviation = 10;
  double minReadRatio = 0.05;
  int32_t histWidth = 0;
  std::string seTag = "MI";
};

class InsertSizeMetric : public ReadMetrics {
 public:
  explicit InsertSizeMetric(const InsertSizeMetricBuilder& b)
      : deviation(b.deviation), minReadRatio(b.minReadRatio), histWidth(b.histWidth), seTag(b.seTag) {}
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int32_t getNumTypes() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  // Stays 0 until finalize has summed the histograms, and includes reads whose sizes were trimmed
  // afterwards.
  int64_t getReadCount() const override { return totalCount; }

  static PairOrientation getPairOrientation(const Read& read);
  void computeStats(int orientation);
  const InsertSizeStats& stats(int orientation) const { return stat[orientation]; }
  std::map<int32_t, int64_t> histogram[3];

 private:
  bool included(int orientation) const;
  int64_t counts[3] = {};
  int64_t totalCount = 0;
  InsertSizeStats stat[3];
  double deviation;
  double minReadRatio;
  int32_t histWidth;
  std::string seTag;
};
