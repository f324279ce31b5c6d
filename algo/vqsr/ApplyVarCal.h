// ApplyVarCal: applies one or more VarCal recalibrations (recalibration VCF
// and tranches file per variant type) to a call set: each record gets the
// INFO values of its recalibration record and a FILTER value chosen by the
// truth-sensitivity tranches or by a VQSLOD cut-off. Traversal mode only;
// each engine writes one shard's records to a piece that merge() appends.
#pragma once

#include <cfloat>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vqsr/tranche.h"
#include "readdata/locus.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfwriter.h"

class IOHandle;

class ApplyVarCal : public Algo {
 public:
  // One input or recalibration record, parsed.
  struct RecordView {
    const VCFCache::Event* event = nullptr;
    int typeBits = 0;
    std::vector<std::string> filters;
    std::map<std::string, std::string> info;

    void parse(const VCFCache::Event* e);
    // The record line: FILTER joined by ";" ("PASS" when empty), INFO in
    // key order ("." when empty), the other columns as read.
    std::string text() const;
    void addFilter(const std::string& value);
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
    void apply(RecordView& record) const;
    std::string filterFor(double vqslod) const;
  };

  class Engine;
  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string path;
  };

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
};
