// Depth of coverage per locus, per partition group (reads split by the
// fields of their read group), per interval, with binned depth statistics.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/interval.h"
#include "readdata/read.h"

class Read;
struct ReadGroup;

// Counters of one read group at one locus: depth, then A, C, G, T, N and
// deletions.
struct LocusCounts {
  uint32_t c[7];
};

// Indices of a read group's sample, ID, library, platform and center names;
// -1 where it has none.
struct PartitionKey {
  int32_t idx[5] = {-1, -1, -1, -1, -1};
};

struct GroupKey {
  const PartitionKey* key = nullptr;
  int32_t mask = 0;
  bool operator<(const GroupKey& o) const;
  bool operator==(const GroupKey& o) const { return !(*this < o) && !(o < *this); }
};

struct DepthHistogram {
  int32_t low = 1, high = 500, binCount = 499, scale = 1;
  std::vector<int32_t> bounds;
  std::vector<uint16_t> table;
  // Builds the bounds and the depth-to-bin table from low, high, binCount
  // and scale (1 log, 0 linear).
  void build();
  int bin(int64_t depth) const {
    if (depth < 0) return 0;
    if (depth < high && static_cast<size_t>(depth) < table.size()) return table[static_cast<size_t>(depth)];
    return static_cast<int>(bounds.size()) - 1;
  }
  // b[i], or high for an index past the bounds.
  int32_t bound(size_t i) const { return i < bounds.size() ? bounds[i] : high; }
};

struct GroupStats {
  std::vector<int64_t> counts;
  int64_t loci = 0;
  const DepthHistogram* histogram = nullptr;
  int64_t total = 0;
  void count(int64_t depth) {
    ++counts[static_cast<size_t>(histogram->bin(depth))];
    ++loci;
    total += depth;
  }
};

struct RankedStats {
  std::vector<int64_t> counts;
  int64_t count = 0;
  const DepthHistogram* histogram = nullptr;
};

struct DepthStats {
  int64_t loci = 0;
  int64_t total = 0;
  std::map<int32_t, std::map<GroupKey, GroupStats>> groups;
  std::map<int32_t, std::vector<RankedStats>> ranked;
  void add(const DepthStats& other);
};

// The statistic rules the files print.
std::string granularQuantile(const GroupStats& g, double q);
double percentAbove(const GroupStats& g, int32_t threshold);
double medianLowerBound(const GroupStats& g);

struct RefSeqGene;

struct RefSeqTranscript {
  int32_t bin = 0, strand = 0, txStart = 0, txEnd = 0, cdsStart = 0, cdsEnd = 0, exonCount = 0;
  std::string name;
  std::vector<int32_t> exonStarts, exonEnds, exonFrames;
  int32_t score = 0, cdsStartStat = 0, cdsEndStat = 0;
  const char* contig = nullptr;
  RefSeqGene* gene = nullptr;
};

struct RefSeqGene {
  std::string name;
  int32_t index = 0;
  std::vector<RefSeqTranscript*> transcripts;
};

class RefSeqGeneList {
 public:
  bool findTranscripts(const std::string& contig, int64_t start, int64_t end, std::vector<const RefSeqTranscript*>& out) const;
  bool findGenes(const std::string& contig, int64_t start, int64_t end, std::vector<int32_t>& out, bool multiple) const;

  std::map<std::string, std::vector<std::unique_ptr<RefSeqTranscript>>> transcripts;
  std::map<std::string, std::unique_ptr<RefSeqGene>> genes;
  std::vector<RefSeqGene*> byIndex;
  int32_t transcriptCount = 0, exonCount = 0;
};

// Fills an empty list from a refGene-layout file; false after a message on
// standard error.
bool loadRefSeqTranscripts(RefSeqGeneList& list, const std::string& path);
// The integers of a comma-separated list (an empty piece reads 0); their number.
int parseIntList(const std::string& text, std::vector<int32_t>& out);

struct GeneCoverage {
  DepthStats stats;
  std::string name;
};

class CoverageMetrics : public Algo {
 public:
  class Engine;
  class Result;

  CoverageMetrics(const AlgoContext& ctx, int argc, char** argv);
  ~CoverageMetrics() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  ReadAccess readAccess() const override { return ReadAccess::Streaming; }

  // The option words of a mask joined by "_"; the label of a group.
  static std::string partitionName(int32_t mask);
  std::string groupLabel(const GroupKey& g) const;
  std::string partitionFile(int32_t mask, const char* word) const;

  // One partition mask: its groups in key order and the group of each read
  // group (by header index).
  struct Partition {
    int32_t mask = 0;
    std::vector<GroupKey> groups;
    std::vector<int32_t> groupOf;
  };

  uint32_t readFlagMask = 0x00320704;
  int32_t minMapQual = -1, maxMapQual = 2147483647, minBaseQual = -1, maxBaseQual = 127, countType = 0;
  bool omitBaseOutput = false, printBaseCounts = false, omitLocusStat = false, omitIntervalStat = false,
       omitSampleStat = false, includeRefN = false, ignoreDelSites = false, includeDel = false,
       overlappingTranscriptCountMultiple = false;
  std::vector<int32_t> thresholds;
  std::set<int32_t> masks;
  DepthHistogram histogram;
  std::vector<std::string> names[5];
  std::vector<PartitionKey> keys;  // by read-group index
  std::vector<Partition> partitions;
  std::string outputPath;
  MetricFile locusFile;
  std::unique_ptr<RefSeqGeneList> geneList;
  std::vector<GeneCoverage> geneCoverage;

 private:
  void parsePartition(const std::string& value);
  void finishInterval();
  void writeIntervalRow(int32_t mask, const std::map<GroupKey, GroupStats>& groups);
  void writeGroupTables();
  void writeGeneSummaries();
  MetricFile& openPartitionFile(std::map<int32_t, std::unique_ptr<MetricFile>>& files, int32_t mask, const char* word);

  std::map<int32_t, std::unique_ptr<MetricFile>> intervalSummary;
  std::map<int32_t, std::vector<RankedStats>> intervalRanked;
  DepthStats runStats;
  bool haveInterval = false;
  std::string currentContig;
  bool currentContigNull = false;
  Locus currentStart = 0, currentEnd = 0;
  DepthStats current;
};

class CoverageMetrics::Result : public Algo::Result {
 public:
  std::string path;
  DepthStats stats;
};

class CoverageMetrics::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, CoverageMetrics* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  struct Event {
    int32_t type;  // Read::SNP or Read::DEL, 0 when none is left
    Locus s, t;
    int32_t o;
  };
  struct Walk {
    const Read* read = nullptr;
    Read::Alignment a;
    Locus ws = 0, we = 0;
    bool empty = true;
    Event ev{0, 0, 0, 0};
    bool next();
  };
  CoverageMetrics* cm() const { return static_cast<CoverageMetrics*>(algo); }
  bool window(const Read& r, Locus& ws, Locus& we) const;
  bool mapqPasses(const Read& r) const;
  bool qualPasses(uint8_t q) const;
  void countBase(const Read& r, int offset, Locus p);
  void countEvent(const Read& r, const Event& e, Locus from, Locus to);
  void countRead(const Read& r);
  void countPair(const Read& r1, const Read& r2);
  void finishLoci(Locus start, Locus e);
  // The per-locus rows go through rows (written to part when it holds
  // kRowFlush bytes, and by done()): no per-row allocation or stdio call.
  char* rowSpace(size_t bound);
  void flushRows();

  Locus stepStart = 0;
  Locus stepLength = 0;
  std::vector<LocusCounts> counts;  // read group r, locus i at r * stepLength + i
  std::string ref;
  Locus refStart = 0;
  std::string partPath;
  FILE* part = nullptr;
  std::vector<char> rows;
  size_t rowsUsed = 0;
  size_t rowBound = 0;  // longest row the options can make, without the contig name
  std::vector<std::vector<GroupStats>> groupStats;    // per partition, per group
  std::vector<std::vector<RankedStats>> rankedStats;  // per partition
  std::vector<LocusCounts> groupCounts;
  std::vector<int64_t> depths;
  int64_t loci = 0, total = 0;
  std::list<Read*> reads, pairs;
};
