// ApplyVarCal: applies one or more VarCal recalibrations (recalibration VCF
// and tranches file per variant type) to a call set: each record gets the
// INFO values of its recalibration record and a FILTER value chosen by the
// truth-sensitivity tranches or by a VQSLOD cut-off. Traversal mode only;
// each engine writes one shard's records to a piece that merge() appends.
#pragma once

#include <cfloat>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vcalgo/VCFPartResult.h"
#include "algo/vqsr/tranche.h"
#include "readdata/locus.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfwriter.h"

class IOHandle;

class ApplyVarCal : public Algo {
 public:
  // One input or recalibration record, parsed into views of its cached
  // line (valid while the record stays in its cache); the buffers are reused
  // from record to record, so parsing allocates nothing once warm.
  struct RecordView {
    using Item = std::pair<std::string_view, std::string_view>;
    const VCFCache::Event* event = nullptr;
    int typeBits = 0;
    std::vector<std::string_view> filters;
    std::vector<Item> info;  // ascending key, one item per key (the last one)

    void parse(const VCFCache::Event* e);
    // The INFO item of a key, or null.
    const Item* find(std::string_view key) const;
    // Adds the item unless the key is present.
    void addInfo(const Item& item);
    void eraseInfo(std::string_view key);
    // The record line: FILTER joined by ";" ("PASS" when empty), INFO in
    // key order ("." when empty), the other columns as read.
    void text(std::string& out) const;
    // value must outlive the view.
    void addFilter(std::string_view value);
  };

  static constexpr double kUnset = -DBL_MAX;

  struct VqsrModel {
    std::string name;
    std::map<std::string, std::string> params;
    int varType = 1;
    std::string recalPath, tranchesPath;
    std::vector<std::unique_ptr<Tranche>> tranches;
    std::unique_ptr<VCFCache> recalCache;
    double sensitivity = kUnset;
    double vqslodCutoff = kUnset;
    std::vector<const VCFCache::Event*> windowRecords;
    std::multimap<int32_t, int32_t> windowIndex;

    // Messages go to standard error; false when any was printed.
    bool parseParams(const std::map<std::string, std::string>& map);
    bool load();
    std::unique_ptr<VqsrModel> clone() const;
    void fetchWindow(const char* contig, Locus begin, Locus end);
    // candidate: scratch for the recalibration records. False when the
    // record got no VQSLOD (none in the recalibration file, none of its
    // own) and so no filter.
    bool apply(RecordView& record, RecordView& candidate) const;
    // A filter value that lives as long as the model.
    std::string_view filterFor(double vqslod) const;
    std::string topPlus;  // the first tranche's name followed by "+"
  };

  class Engine;

  ApplyVarCal(const AlgoContext& ctx, int argc, char** argv);
  ~ApplyVarCal() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // The ID of a structured header line ("" when it has none).
  static std::string headerLineId(const std::string& line);

  std::string commandLine;
  std::string vcf, output;
  std::vector<std::unique_ptr<VqsrModel>> models;
  std::set<std::string, std::less<>> ignoredFilters;
  std::unique_ptr<VCFCache> inputCache;
  std::unique_ptr<VCFWriter> writer;
  std::vector<Contig> contigs;
  // Per model: the records it was applied to and those it could not
  // filter, summed over the engines.
  std::mutex countMutex;
  std::vector<std::pair<int64_t, int64_t>> modelCounts;

 private:
  void writeHeader();
  std::string provenanceLine() const;
};

class ApplyVarCal::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, ApplyVarCal* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

 private:
  ApplyVarCal* av;
  std::unique_ptr<VCFWriter> writer;
  std::unique_ptr<VCFCache> input;
  std::vector<std::unique_ptr<VqsrModel>> models;
  std::vector<const VCFCache::Event*> records;
  std::string partPath;
  RecordView view, candidate;  // reused from record to record
  std::string line;
  std::vector<std::pair<int64_t, int64_t>> counts;  // per model: applied, not filtered
};
