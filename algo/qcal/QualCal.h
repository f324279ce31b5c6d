// QualCal: the algorithm that counts every base of the input by read group,
// reported quality, context and cycle (known variant sites left out) and
// writes the recalibration table; in a sharded run a partial file, with
// --merge the sum of partial files, with --plot the plot table of up to
// three tables.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/qcal/QualCalTable.h"

class VCFCache;
class ReadQualCal;

class QualCal : public Algo {
 public:
  class Engine;
  static constexpr uint32_t kDefaultMask = 0x3E0704;
  static constexpr uint32_t kFixedBits = 0x3E0204;

  QualCal(const AlgoContext& ctx, int argc, char** argv);
  ~QualCal() override;

  void done() override;
  void merge(const Shard& shard, Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Counts reads [first, last) on the calling thread into its own count set.
  int countTask(Locus regionStart, Locus regionEnd, unsigned refOffset, const char* ref, const int32_t* sites,
                int siteCount, Read* const* first, Read* const* last, int maxOps, Locus contigLength,
                const std::vector<int>& rgMap);
  // The plot output step.
  void writePlotTable();

  uint32_t readFlagMask = kDefaultMask;
  int chunkSize = 1000;
  AlignQualBase main;
  std::vector<std::unique_ptr<AlignQualBase>> threadSets;  // guarded by mutex
  std::mutex mutex;
  int instance = 0;
  std::vector<std::string> knownSites;
  std::vector<std::unique_ptr<VCFCache>> caches;
  std::string output;
  std::vector<std::pair<std::string, std::string>> plotInputs;  // path, label
  bool mergeMode = false;
  bool plotMode = false;
};

// Accumulates one loaded table (raw ReadQualCal) and writes its plot rows.
void writePlotRows(const ReadQualCal& table, FILE* out, const std::string& label);
