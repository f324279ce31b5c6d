// GC bias metrics: reference windows of 100 bases and the reads binned by
// the GC percentage of a window at their 5' end, per accumulation category
// (all reads, and on request per sample, library and read group, each also
// for non-duplicate reads only).
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct ReadGroup;

// The accumulation level names, in this order: "ALL_READS", "SAMPLE",
// "LIBRARY", "READ_GROUP" (constants, no run-time initialisation).
extern const char* const kGCLevelNames[4];

struct GCBiasParams {
  int32_t windowSize = 100;
  bool bisulfite = false;
  bool alsoIgnoreDuplicates = false;
  std::set<std::string> levels{"ALL_READS"};
};

struct AccumulationCategory {
  int level = 0;  // index into kGCLevelNames
  bool uniqueOnly = false;
  std::string value;
};

struct GCDetailRow {
  int32_t gc = 0;
  int64_t windows = 0;
  int64_t readStarts = 0;
  int32_t meanBaseQuality = 0;
  double normalizedCoverage = 0;
  double errorBarWidth = 0;
};

struct GCCategoryStats {
  int64_t windows[101] = {};
  int64_t readStarts[101] = {};
  int64_t bases[101] = {};
  int64_t errors[101] = {};
  int64_t totalClusters = 0;
  int64_t alignedReads = 0;
  std::vector<GCDetailRow> rows;
  double atDropout = 0;
  double gcDropout = 0;
  double normalizedCoverage[5] = {};
};

struct GCWindowState {
  int32_t nCount = 0;
  int32_t gcCount = 0;
  uint8_t firstBase = 0;
  bool restart = true;
};

// The category list of a run: "All Reads" (and its unique copy), then the
// sample, library and read-group categories asked for, from the header's
// read groups in header order.
std::vector<AccumulationCategory> makeCategories(const GCBiasParams& params, const std::vector<const ReadGroup*>& groups);
// The value a read group has at a level ("unknown" when none).
const char* categoryName(int level, const ReadGroup* rg);
std::string categoryValue(int level, const ReadGroup* rg);

// GC percentage of [start, end) of buf (whose first byte is at bufStart),
// sliding from the previous window unless restart is set; -1 with 5 or more N.
int calcWindowGC(const std::string& buf, Locus bufStart, Locus start, Locus end, GCWindowState& state);
// Mismatched aligned bases plus inserted and deleted bases against ref.
int countMismatchesWithInsDel(const Read& read, const std::string& ref, Locus refStart, bool bisulfite);

class GCBiasMetricMetricBuilder;

class GCBiasMetric : public ReadMetrics {
 public:
  GCBiasMetric(const GCBiasParams* params, const std::vector<AccumulationCategory>* categories);
  void handleRead(const Read& read, const std::string& ref, Locus windowStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int32_t getNumTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t getReadCount() const override { return 0; }
  void getSummaryTitle(std::string& title) const;
  void getSummaryOutputs(std::vector<std::string>& lines) const;

  void addRead(const Read& read, const std::string& ref, Locus refStart, const std::vector<int32_t>& gc,
               Locus arrayBase);
  void countWindow(int gc) {
    for (GCCategoryStats& s : stats) ++s.windows[gc];
  }
  const GCCategoryStats& category(size_t i) const { return stats[i]; }
  bool reported(size_t i) const { return reportedFlags[i] != 0; }

 private:
  bool finalizeCategory(GCCategoryStats& s);
  // The three name columns of a category.
  std::string nameColumns(const AccumulationCategory& c) const;
  const GCBiasParams* params;
  const std::vector<AccumulationCategory>* categories;
  std::vector<GCCategoryStats> stats;
  std::vector<int32_t> reportedFlags;
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
 public:
  GCBiasMetricMetricBuilder(const GCBiasParams& params, const std::vector<AccumulationCategory>* categories)
      : params(params), categories(categories) {}
  ReadMetrics* create() const override { return new GCBiasMetric(&params, categories); }

 private:
  GCBiasParams params;
  const std::vector<AccumulationCategory>* categories;
};

class GCBias : public ReadMetricsAlgo {
 public:
  class Engine;
  GCBias(const AlgoContext& ctx, int argc, char** argv);
  void done() override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  std::string summaryPath;
  MetricFile summary;
  std::vector<AccumulationCategory> categories;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, GCBias* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}
  void init() override;
  void processReads(std::list<Read*>& reads, Locus lower, Locus stepEnd, Locus windowEnd) override;

 private:
  std::vector<int32_t> gcArray, scratch;
  Locus arrayBase = 0;
  int64_t lastWindow = -2;
  GCWindowState state;
  bool firstStep = true;
  std::string buf;
};
