// Dedup: the second pass of duplicate marking. Per step its engine loads the
// score info of the window, marks duplicates (markDup), fixes mates
// (fixMate) or marks reads listed by name, sets 0x400 or drops duplicates,
// repairs mate fields and writes the reads through an embedded read writer;
// per library it counts the duplication metrics. With --fun score_info it
// runs an embedded LocusCollector instead; in the non-traversal run mode
// with --merge it adds up partial metrics files.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/MarkDup.h"
#include "algo/dedup/ScoreInfo.h"
#include "algo/dedup/UmiContext.h"
#include "readdata/vcf/vcfheader.h"

class ReadWriterAlgo;
class ReadFilter;
class RawReadFilter;
class StringMdbSet;
class VCFCache;
class OutputFile;
class ReadCache;
class FAHandle;

// A record of a UMI step's output queue with the leading fields of the
// full record order (contig, position, strand, name key); records equal in
// these are ordered by the full comparison.
struct RecordOrderKey {
  uint64_t location = 0;
  // The strand bit on top of the name key's leading 63 bits.
  uint64_t strandName = 0;
  bam1_t* record = nullptr;
  bool operator<(const RecordOrderKey& o) const {
    if (location != o.location) return location < o.location;
    if (strandName != o.strandName) return strandName < o.strandName;
    return tieLess(o);
  }
  // Records equal in the leading fields: the full comparison.
  bool tieLess(const RecordOrderKey& o) const;
};
// The queue's records in the full record order (bam1_full_less).
void sortRecordQueue(thread_coop* pool, const UmiRecordQueue& queue, std::vector<RecordOrderKey>& order);

enum DedupFunction : int32_t { ScoreInfo = 0, MarkDuplicates = 1, FixMate = 2, ByReadName = 3 };

class Dedup : public Algo {
 public:
  class Engine;
  class Result;

  Dedup(const AlgoContext& ctx, int argc, char** argv);
  ~Dedup() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void deleteEngine(Algo::Engine* engine) override;
  bool ignoreNoCoor() const override;
  bool marksReadsInOwnOutput() const override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // Library of a read (reads without a read group: the empty-name library).
  int32_t libraryCount() const { return static_cast<int32_t>(libraryNames.size()) + 1; }

  std::unique_ptr<ReadWriterAlgo> writer;
  std::unique_ptr<LocusCollector> collector;
  std::vector<std::string> writerArgs, collectorArgs;
  std::string algoCommandLine;
  DedupParams params;
  DedupParams paramsCopy;
  DedupFunction function = MarkDuplicates;
  bool rmdup = false;
  int32_t fixmateLevel = 0;
  bool fixisize = false;
  bool opticalHistogram = false;
  int32_t opticalPixelDistance = 100;
  uint32_t flagMask = 0x20B04;
  std::vector<std::string> libraryNames;
  std::vector<int32_t> rgLibrary;
  int32_t noGroupLibrary = 0;
  std::vector<DupCounterSet> totals;
  std::vector<OpticalHistogram> histograms;
  bool keepHistograms = false;
  std::string metricsPath;
  std::vector<std::unique_ptr<VCFCache>> scoreInfo;
  std::vector<std::string> scoreInfoPaths;
  // Score-info records met among the reads, and those that belonged to one.
  std::atomic<uint64_t> scoreRecords{0}, scoreRecordsMatched{0};
  std::string outputPath;
  bool outputDupReadName = false;
  std::unique_ptr<OutputFile> nameOutput;
  FILE* nameFile = nullptr;
  std::unique_ptr<StringMdbSet> nameSet;
  // Names listed at a record whose primary mate is still to come.
  std::unordered_set<std::string> openPairNames;
  // Whether a tagged name of a shard's list is written (merge thread).
  bool keepDupName(char tag, const std::string& name);
  std::vector<std::string> dupReadNamePaths;
  std::vector<ReadFilter*> nameFilters;  // owned
  bool mergeMode = false;
  std::vector<std::string> partialFiles;
  // RNA mode with large spans: the cache of long-span reads.
  int32_t maxReadSpan = 0;
  int32_t stepSize = -1;
  std::unique_ptr<FAHandle> largeSpanReference;
  std::unique_ptr<ReadCache> largeSpanCache;
  int32_t debug = 0;
  // UMI mode: the algorithm's context (consensus or UMI-tag grouping).
  std::unique_ptr<UmiContext> umi;
  bool consensusMode = false;
  // Consensus mode until init: the score-info header whose models it loads.
  std::unique_ptr<VCFHeader> modelHeader;
  // Merge mode: the partial files' UMI metrics.
  ConsensusStat mergedUmi;
  bool mergedUmiSeen = false;
  std::mutex mutex;
};

class Dedup::Result : public Algo::Result {
 public:
  ~Result() override;
  Algo::Result* writerResult = nullptr;
  Algo::Result* collectorResult = nullptr;
  std::vector<DupCounterSet> counters;
  std::vector<OpticalHistogram> histograms;
  std::string namePath;
};

class Dedup::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, Dedup* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus start, Locus end) override;
  void exec_no_coor() override;
  Algo::Result* done() override;
  virtual void processStep(Locus a, Locus b, std::list<Read*>& reads);

  Dedup* dd() const { return static_cast<Dedup*>(algo); }

  Algo::Engine* writerEngine = nullptr;     // owned
  Algo::Engine* collectorEngine = nullptr;  // owned by the collector's deleteEngine
  std::vector<std::unique_ptr<VCFCache>> caches;
  MateInfoByVcf mateInfo;
  std::vector<DupCounterSet> counters;
  std::vector<OpticalHistogram> histograms;
  std::vector<ReadFilter*> filters;  // owned clones
  std::list<Read*> reads;
  DupSet dups;
  MateFixMap fixes;
  uint32_t accStart = 0xFFFFFFFFu;
  // Long-span reads (RNA mode).
  std::unique_ptr<FAHandle> lsReference;
  std::unique_ptr<ReadCache> lsCache;
  std::multimap<std::string, Read*> lsReads;
  bool lsInit = false;
  // Duplicate names of the shard.
  std::string namePath;
  FILE* nameFile = nullptr;
  std::string stepLines;  // the step's tagged duplicate names
  bam1_t* record;
  // UMI mode: the engine's context copy and the step's output records.
  std::unique_ptr<UmiContext> umi;
  UmiRecordQueue umiQueue;
  std::vector<RecordOrderKey> queueOrder;

 private:
  void writeRecord(Read* r, bool dup);
  void writeBam(bam1_t* b);
  void processUmiStep(Locus countStart, Locus a, Locus b, std::list<Read*>& list);
  void addDupName(const char* name, uint16_t flag, int32_t tid, int64_t pos, int32_t mtid, int64_t mpos);
  void flushNames();
  // The read-name filters in turn: true when one drops the read (a copy a
  // filter returns instead is deleted).
  bool droppedByFilters(Read* r);
};
