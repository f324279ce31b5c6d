// LocusCollector: the first pass of duplicate marking. Its engines hand the
// reads of each window to collectScoreInfo, buffer the records in sorted
// runs in temporary files, and done() merges every run into the score-info
// output (VCF-format text, compressed and indexed by its name).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/UmiContext.h"
#include "readdata/vcf/vcfsort.h"

class Read;

// The record order of both passes: bam1_compare_full at level 2 without a
// tag list is negative.
bool recordOrderLess(const Read* a, const Read* b);

class LocusCollector : public Algo {
 public:
  class Engine;
  class Result : public Algo::Result {};

  LocusCollector(const AlgoContext& ctx, int argc, char** argv);
  ~LocusCollector() override = default;

  void done() override;
  // done() proper; done() removes the temporary files however it ends.
  void doneInner();
  void merge(const Shard& shard, Algo::Result* result) override { delete result; }
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void deleteEngine(Algo::Engine* engine) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  DedupParams params;
  int32_t function = 0;      // 0 score_info, 1 fixmate
  int32_t fixmateLevel = 0;  // 1: option fixmate, +2: function fixmate
  std::string outputPath;
  std::string tempDir;
  std::mutex mutex;
  VcfRunTable runs;
  std::map<std::string, int> cleanupIds;  // temporary file -> its exit-cleanup entry
  std::string algoCommandLine;
  uint32_t flagMask = 0x20B04;
  int32_t maxReadSpan = 0;
  std::map<int32_t, int64_t> spanHistogram;
  std::string spanHistogramPath;
  std::vector<int32_t> rgLibrary;
  std::vector<std::string> libraryNames;
  std::map<std::string, std::string> umiOptions;
  std::string umiTag;  // option umi_tag, checked
  // Reads (no flag of flagMask) seen, and those without the UMI tag.
  int64_t umiTagReads = 0, umiTagMissing = 0;
  int32_t debug = 0;
  int32_t stepSize = -1;
  bool consensus = false;
  // Consensus mode: the UMI context that gathers the training statistics.
  std::unique_ptr<UmiContext> umi;
  int32_t noGroupLibrary = 0;
};

class LocusCollector::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, LocusCollector* algo);
  ~Engine() override = default;

  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override { return new LocusCollector::Result(); }
  // Scores the reads that start in [start, scoreEnd), which lies past end
  // only in the contig's last step.
  virtual void processWindow(Locus start, Locus end, std::list<Read*>& reads, Locus scoreEnd);

  LocusCollector* lc() const { return static_cast<LocusCollector*>(algo); }

  std::list<Read*> reads;
  std::unique_ptr<VcfLineRecordHelper> lines;
  uint32_t windowStart = 0xFFFFFFFFu;
  std::map<std::string, int> cleanupIds;  // temporary files listed for removal at exit
  // Lists the helper's current temporary file for removal at exit.
  void listTemporary();
  int32_t maxReadSpan = 0;
  std::map<int32_t, int64_t> spanHistogram;
  std::unique_ptr<UmiContext> umi;  // worker copy in consensus mode
  int64_t umiTagReads = 0, umiTagMissing = 0;
};
