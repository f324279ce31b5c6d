// The assembly-based germline caller "Videdirozu".
//
// Videdirozu (the algorithm) parses its options into a Param block that
// every engine copies, owns the pair-HMM, the ploidy likelihood tables, the
// optional haplotype BAM writer and the run's assembly statistics, and merges
// each shard's VCF part, haplotype BAM part and statistics in genome order.
//
// Videdirozu::Engine is an ActiveRegionEngine (ActiveRegionEngine.h: the
// activity profile, active regions, the task queue and the gVCF reference
// blocks between regions) with three hooks filled here: the assembly step of
// a queued region (assembleTask, VidedirozuAssembly.cpp), region calling
// (callRegion, VidedirozuCalling.cpp) and the activity likelihoods.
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
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "algo/vcall/videdirozu/LocusLikelihoods.h"

class Videdirozu : public VariantCallAlgo {
 public:
  class Engine;
  class Result;

  // The option block each engine copies.
  struct Param {
    int32_t pruneFactor = 2;
    int32_t minBaseQual = 10;
    int32_t minMapQual = 20;
    int32_t maxAltAlleles = 0;  // 0: derived from the ploidy
    int32_t ploidy = 2;
    int32_t phasing = -1;       // -1: not given
    int32_t phmmChunkSize = 1000;
    int32_t pcrIndelModel = 3;
    std::string phmmParam;
    uint32_t refModelMask = 0x10000;  // mate on another contig
    uint32_t readClipFlags = 2;
    uint32_t readFlagMask = 0x360704;
    uint32_t readFlagFixed = 0x360204;
    int32_t assembleQlen = -1;
    int32_t refconfMargin = 20;
    std::vector<int32_t> kmerSizes = {10, 25};
    double kmerMissingRate = 1e-9;
    int32_t assembleMode = 1;
    int32_t resampleDepth = 10000;
    int32_t resampleReadLen = 100;
    int32_t maxRegionSize = 300;
    int32_t regionExtension = 100;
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
  struct AssembleMetric {
    std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(129, 0);
    std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(101, 0);
    std::vector<int64_t> hist_hcnt = std::vector<int64_t>(129, 0);
    std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(101, 0);

    void add(const AssembleMetric& o);
    void clear();
    // The four histograms in the statistics layout.
    void print(FILE* out) const;
  };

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

class Videdirozu::Result : public Algo::Result {
 public:
  ~Result() override;
  std::unique_ptr<Algo::Result> vcResult;  // the shard's VariantCallAlgo::Result
  std::string bamPart;
  AssembleMetric metric;
};


class Videdirozu::Engine : public ActiveRegionEngine, public Videdirozu::Param {
 public:
  // The reads of a region scored against its haplotypes: the clips over the
  // clip region, the haplotype alleles, the read x haplotype likelihoods
  // (a negative NaN first: left out; a positive NaN: poorly modeled), and the
  // clips realigned to their best haplotypes with the reads they own. Made by
  // the assembly step (on the pool when the task runs there) or at calling.
  struct Scores {
    std::vector<ReadClip> clips;
    std::vector<Allele> haps;
    std::vector<double> M;
    std::vector<ReadClip> realigned;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    size_t usable = 0;
    bool ready = false;
  };
  struct Task : RegionTask {
    Scores scores;
  };

  Engine(const AlgoContext& ctx, Videdirozu* algo);
  ~Engine() override;

  void init() override;
  Algo::Result* done() override;

  // The assembly step of one task (state 0 -> 1): haplotypes, K and E.
  void assembleTask(RegionTask* task) override;
  // Region calling of an assembled task with haplotypes.
  void callRegion(RegionTask* task) override;
  RegionTask* newTask() override { return new Task; }
  void prepareTask(RegionTask* task) override;
  void calcRegion(const Interval& R, const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                  std::vector<ReadClip>& clips, const std::list<Read*>& reads, VarMap& given,
                  Scores* scored = nullptr);
  // Fills s for the haplotypes over K and E (thread-safe: touches only s and
  // read-only engine state).
  void scoreRegion(const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                   const std::list<Read*>& reads, Scores& s) const;

  // Which alleles of a site stay when it has more than maxAlt alternates:
  // sums[0] is the reference's (0), sums[a] the summed read likelihoods of
  // alternate a; keep[a] 0 drops it. Alleles above the value at rank
  // maxAlt + 1 stay, then the first of those equal to it while slots last.
  static void selectAlternates(const std::vector<double>& sums, int maxAlt, std::vector<char>& keep);
  // Realigns clips [first, last) to their best haplotypes (rows of M).
  static void realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& M,
                               const Haplotype* ref, std::vector<ReadClip>& clips, unsigned first, unsigned last,
                               int debug, std::vector<std::unique_ptr<RealignedRead>>& owned);

  Videdirozu* vdz() const { return static_cast<Videdirozu*>(algo); }

  const PairHMM* hmm;
  std::unique_ptr<HapBamWriter> hapBam;  // the engine's copy, or null
  std::string bamPath, bamPart;
  AssembleMetric metric;

 private:
  void writeHapBam(const Interval& R, const Interval& K, const std::vector<const Haplotype*>& haps,
                   const Scores& s, size_t H);

  // Per-call storage, reused.
  Scores inlineScores;
  std::vector<Allele> alts;
  std::vector<std::vector<int>> alleleHaps;
  std::vector<double> alleleLL;
  std::vector<double> sums;
  std::vector<GenotypeLikelihoods> gls;
  std::string alleleBuf;
  std::vector<std::string> altStore;
  std::vector<ReadClip> sideClips;
  std::list<Read*> sideReads;
  GenotypeIndex gi;
};
