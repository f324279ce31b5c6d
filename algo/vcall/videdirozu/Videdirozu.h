// The assembly-based germline caller "Videdirozu".
//
// Videdirozu (the algorithm) parses its options into a Param block that
// every engine copies, owns the pair-HMM, the ploidy likelihood tables, the
// optional haplotype BAM writer and the run's assembly statistics, and merges
// each shard's VCF part, haplotype BAM part and statistics in genome order.
//
// Videdirozu::Engine is a RegionCaller (RegionCaller.h, on
// ActiveRegionEngine.h: the activity profile, active regions, the task queue,
// the gVCF reference blocks between regions and the region-calling core
// shared with the Ferrovar caller) with the assembly step of a queued region
// (assembleTask, VidedirozuAssembly.cpp) and its region calling hook
// (callRegion, VidedirozuCalling.cpp).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "algo/vcall/videdirozu/RegionCaller.h"
#include "algo/vcall/videdirozu/LocusLikelihoods.h"

class Videdirozu : public VariantCallAlgo {
 public:
  class Engine;
  class Result;

  // The option block each engine copies.
  struct Param : hapopts::GermlineCallSettings, hapopts::GermlineAssemblySettings {
    std::string phmmParam;
    uint32_t refModelMask = 0x10000;  // mate on another contig
    uint32_t readClipFlags = 2;
    uint32_t readFlagMask = 0x360704;
    uint32_t readFlagFixed = 0x360204;
    int32_t assembleQlen = -1;
    int32_t refconfMargin = 20;
    uint8_t outputAssembleMetric = 0;
    uint8_t coalignHap = 0;
    int32_t expectDcovMK = 1000;
    int32_t asmMinBaseQual = 10;
    FeatureGraphAssembler::Param fg;
    MultiKmerAssembler::PruneParam asmParams;

    Param() {
      fg.minBaseQual = 15;
      fg.extendSoftClipThresh = -10;
    }
  };

  // Assembly statistics: per-region histograms.
  using AssembleMetric = ::AssembleMetric;

  Videdirozu(const AlgoContext& ctx, int argc, char** argv);
  ~Videdirozu() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Option words.
  static int parsePcrIndelModel(const char* text);  // -1 when unknown
  // "10,25", "+40": false when an element does not end at ',' or the end.
  static bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);
  // The largest alternate count whose genotype count C(ploidy + n, n) stays
  // at most 1,000,000.
  static int deriveMaxAltAlleles(int ploidy);
  // The option names that a model bundle may set.
  static const std::vector<std::string>& bundleOptions();

  Param param;
  std::unique_ptr<PairHMM> hmm;
  PloidyLikelihoodTable table;
  std::string bamOutput;
  std::unique_ptr<HapBamWriter> hapBam;
  AssembleMetric metric;
  std::string commandLine;  // driver command line, " --algo" and the arguments
  bool phasingOn = false;
};

// One shard's output.
class Videdirozu::Result : public RegionCallResult {};

// The engine: the shared region machinery and calling core with
// Videdirozu's assembly step (assembly and scoring on the pool).
class Videdirozu::Engine : public RegionCaller, public Videdirozu::Param {
 public:
  using Scores = RegionScores;
  struct Task : RegionTask {
    Scores scores;
  };

  Engine(const AlgoContext& ctx, Videdirozu* algo);
  ~Engine() override;

  Algo::Result* done() override;

  // The assembly step of one task (state 0 -> 1): haplotypes, K and E.
  void assembleTask(RegionTask* task) override;
  // Region calling of an assembled task with haplotypes.
  void callRegion(RegionTask* task) override;
  RegionTask* newTask() override { return new Task; }
  void calcRegion(const Interval& R, const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                  std::vector<ReadClip>& clips, const std::list<Read*>& reads, VarMap& given,
                  Scores* scored = nullptr);

  Videdirozu* vdz() const { return static_cast<Videdirozu*>(algo); }
};
