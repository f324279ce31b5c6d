// The haplotype-based tumor/normal small-variant caller "DIdororediru2".
//
// DIdororediru2 (the algorithm) parses its options into a Param block that
// every engine copies, picks the tumor and the normal sample among the read
// groups, owns the tumor/normal pair-HMM, the optional haplotype BAM writer,
// its read filters (a master AlgoReadCache) and the germline and
// panel-of-normals caches, writes the VCF header and, at the end, the
// callable statistics file (output path + ".stats"). With --merge it
// concatenates partial VCFs and sums their statistics files.
//
// DIdororediru2::Engine is a RegionCaller (algo/vcall/videdirozu): the shared
// step flow, activity profile, region loop and region-calling core, with the
// tumor/normal locus evidence as its activity rule (DIdororediru2Engine.cpp).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/SomaticSites.h"
#include "algo/onco/TumorNormalEvidence.h"
#include "algo/onco/TumorNormalOptions.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "algo/vcall/videdirozu/LocusLikelihoods.h"
#include "algo/vcall/videdirozu/RegionCaller.h"

class AlgoReadCache;
class VCFCache;

class DIdororediru2 : public VariantCallAlgo, public onco::SomaticInputs {
 public:
  class Engine;
  class Result;

  // The option block each engine copies.
  struct Param {
    int32_t pruneFactor = 0;
    int32_t asmMinBaseQual = 10;
    std::vector<int32_t> kmerSizes = {10, 25};
    int32_t assembleMode = 1;
    int32_t resampleDepth = 100000;
    int32_t resampleReadLen = 100;
    bool adaptivePruning = true;
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int32_t pruneMaxVars = 100;
    int32_t asmMinMapQual = 20;
    FeatureGraphAssembler::Param fg;
    bool detectPon = false;
    int32_t contaminationDownsampleMode = 1;
    float minInitTumorLod = 2.0f;
    float minNormalLod = 2.2f;
    double minTumorLod = 3.0;
    double tumorContaminationFrac = 0;
    double normalContaminationFrac = 0;
    double defaultAfTumorNormal = 1e-6;
    double defaultAfTumorOnly = 5e-8;
    uint32_t readFlagMask = 0x360704;
    uint32_t readFlagFixed = 0x360204;
    bool callGermlineSites = false;
    int32_t minBaseQual = 10;
    int32_t minMapQual = 20;
    int32_t minReadLen = 30;
    int32_t minReadWindow = 10;
    int32_t phmmChunkSize = 1000;
    int32_t pcrIndelModel = 3;  // NONE 0, HOSTILE 1, AGGRESSIVE 2, CONSERVATIVE 3
    std::string pcrIndelModelFile;
    std::string phmmParam;
    double maxErrorPerRead = 2.0;
    int32_t maxMnpDistance = 1;
    bool independentMates = false;
    bool phasing = true;
    std::string readFlagMaskText;
    bool callPonSites = false;
    double maxGermlineAf = 0.01;
    uint32_t readClipFlags = 2;
    int32_t callableDepth = 10;
    bool givenIncludeAll = false;
    bool dontBoostQuals = false;

    Param() {
      fg.minBaseQual = 15;
      fg.extendSoftClipThresh = -10;
    }
  };

  DIdororediru2(const AlgoContext& ctx, int argc, char** argv);
  ~DIdororediru2() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Applies the options of the map in name order, then the positional
  // arguments (strict: an unhandled option fails).
  void parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args, bool strict);
  // Samples, debug switches, pair-HMM and trimming of a calling run.
  void setupInputs();
  // Merge mode: the statistics files of the partials (checked first), then
  // the partial VCFs into the output.
  void mergePartialStats(int n, char** partials);
  void selectAnnotations();
  // The header lines of this caller and the sample columns.
  void addHeaderLines();

  // "key=value,..." into kv; false when a piece lacks "=", has nothing after
  // it or its value does not end at the piece's end.
  static bool parsePhmmParam(const std::string& text, std::map<std::string, double>& kv);
  // A germline (REF, ALT) pair and a site pair are one allele: equal REFs
  // with equal ALTs, or one is the other with the same reference bases
  // appended to both.
  static bool germlineAlleleMatch(std::string_view ref1, std::string_view alt1, std::string_view ref2,
                                  std::string_view alt2);
  // The statistics file text of a callable count.
  static std::string statsText(uint64_t callable);
  // The callable count of a statistics file; throws RuntimeError
  // "<algo>: cannot open file <path>, <error>" or "<algo>: failed to read
  // file <path>, <reason>".
  static uint64_t readStats(const std::string& algo, const std::string& path);
  // Writes the statistics file at path through OutputFile; RuntimeError
  // "<algo>: cannot open file <path>, <error>" when it cannot be created and
  // "<algo>: Failed to close file <path>: <error>" when writing fails.
  static void writeStats(const std::string& algo, const std::string& path, uint64_t callable);

  Param param;
  // The region trimmer (paddings 150, 20, 75, extension 25 at construction;
  // 75, 20, 75, 100 once the inputs are set up; extension over indels from
  // bit 3 of assemble_mode).
  Trimmer trimmer;
  std::unique_ptr<PairHMM> hmm;
  PloidyLikelihoodTable table;
  MultiKmerAssembler::PruneParam asmParams;
  std::unique_ptr<AlgoReadCache> readCache;
  std::unique_ptr<VCFCache> germlineCache;
  std::vector<std::unique_ptr<VCFCache>> ponCaches;
  std::string givenPath;
  std::unique_ptr<HapBamWriter> hapBam;
  std::string commandLine;  // driver command line, " --algo" and the arguments
  bool tumorOnly() const { return normalSample.empty(); }
  bool called = false;  // set up for calling (not help, not merge)
};

// The checkhap switch of the environment (0 when unset).
int dzCheckHap();

// One shard's output: the VCF part, the haplotype BAM part and the shard's
// callable count.
class DIdororediru2::Result : public RegionCallResult {
 public:
  uint64_t callable = 0;
  uint64_t normalUncovered = 0;  // loci of the tumor without a normal read
};

class DIdororediru2::Engine : public RegionCaller, public DIdororediru2::Param {
 public:
  Engine(const AlgoContext& ctx, DIdororediru2* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus a, Locus b) override;
  Algo::Result* done() override;

  void fetchReads(Locus start, Locus end, std::list<Read*>& out) override;
  void accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads) override;
  void activityProbabilities(Locus first, Locus end, double* probability, int* extension) override;
  void locusDepths(Locus first, Locus end, std::vector<int>& out) override;
  bool activityUsesLocusLikelihoods() const override { return false; }
  void activityAdded(Locus first, Locus end, const double* probability) override;
  void regionReads(std::list<Read*>& reads) override { thinDiscordantPairs(reads); }
  // The settings of the shared region core, call step and assembly step.
  static RegionParams regionParams(const DIdororediru2::Param& p);
  static CallParams callParams(const DIdororediru2::Param& p);
  static AssemblyStep::Settings assemblySettings(const DIdororediru2& a);
  // Removes reads of discordant pairs (mate on another contig, or an insert
  // above 999999) that disagree with the other reads of their start about
  // the mate's contig.
  static void thinDiscordantPairs(std::list<Read*>& reads);
  // The task of a region piece with the scores of its reads.
  struct Task : RegionTask {
    RegionScores scores;
  };
  RegionTask* newTask() override { return new Task; }
  // Assembly (the shared step) and the read scoring of a piece.
  void assembleTask(RegionTask* task) override;
  // The haplotype BAM records of an assembled piece with two or more
  // haplotypes.
  void callRegion(RegionTask* task) override;
  // Debug bit 3: the clips before and after the read prefilter, the
  // haplotypes, the "+" and CHUNK lines of the pair-HMM.
  void scoringDebug(const Interval& K, const std::vector<ReadClip>& scored, const RegionScores& s, size_t H,
                    size_t chunks, int level) const override;
  // Debug bit 4: the haplotypes (without bit 3) and the reads some
  // haplotype explains, tumor first, with their likelihoods in natural-log
  // units.
  void modelDebug(const std::vector<const Haplotype*>& haps, const RegionScores& s, int level) const;

  // The read window of the evidence walk (adapter bases left out).
  static void readWindow(const Read& r, Locus& ws, Locus& we) { onco::TumorNormalEvidence::readWindow(r, ws, we); }

  DIdororediru2* dz() const { return static_cast<DIdororediru2*>(algo); }

  std::unique_ptr<AlgoReadCache> reads;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::unique_ptr<VCFCache> germline;
  std::vector<std::unique_ptr<VCFCache>> pons;
  uint64_t callable = 0;
  uint64_t normalUncovered = 0;  // loci of the tumor without a normal read

  // Site calling of the scored pieces.
  SomaticSiteCaller sites;

  // The locus evidence of a step (reset by each step).
  onco::TumorNormalEvidence evidence;
};
