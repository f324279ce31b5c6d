// The first-generation haplotype tumor/normal small-variant caller
// "VAzuvuvivoza".
//
// VAzuvuvivoza (the algorithm) parses its options into a map by name (last
// occurrence wins), applies them in name order, and sets a calling run up
// through the set-up it shares with the composite callers' detector
// (VAzuvuvivozaNovoBase: samples, area-information file, pair-HMM, header
// lines, merge of shard parts). With --merge it concatenates partial VCFs.
//
// VAzuvuvivoza::Engine is a RegionCaller (algo/vcall/videdirozu): the shared
// step flow, activity profile, region loop and region-calling core, with the
// three-pass locus evidence (LocusEvidence.h) as its activity rule, the
// clips, prefilter and realignment rule of RegionCalc.h, the area
// information of AreaInfo.h and its own site calling (VAzuvuvivozaSites.cpp,
// filters in SiteFilters.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "algo/onco/VAzuvuvivoza/AreaInfo.h"
#include "algo/onco/VAzuvuvivoza/LocusEvidence.h"
#include "algo/onco/VAzuvuvivoza/SiteFilters.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "algo/vcall/videdirozu/RegionCaller.h"

class VAzuvuvivoza : public VAzuvuvivozaNovoBase {
 public:
  class Engine;

  // Flag bits of Common::filter_bits.
  enum : uint8_t {
    kNoMapqCap = 1,
    kIgnoreNormalLodLoc = 2,
    kFilterStrContraction = 4,
    kFilterClusteredReadPosition = 8,
    kFilterStrandBias = 16,
  };

  struct Param : VAzuvuvivozaNovoBase::Common {
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    int32_t strand_bias_depth = 1024;
    double strand_bias_error = double(0.001f);
    Param();
  };

  VAzuvuvivoza(const AlgoContext& ctx, int argc, char** argv);
  ~VAzuvuvivoza() override;

  void init() override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void addHeaderLines() override;

  // Applies the options of the map in name order, then the positional
  // arguments (rejectUnknown: an unhandled option fails).
  void parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args, bool rejectUnknown);
  // The genotype priors of n allele-count classes with heterozygosity h;
  // returns entry 0.
  static double fillPriors(std::vector<double>& priors, double h);

  Param param;
  Setup setup;
  bool merging = false;
  bool called = false;
  onco::StrandBiasPowerTable strandBias;
  PloidyLikelihoodTable table;
  MultiKmerAssembler::PruneParam asmParams;
  Trimmer trimmer;
  std::vector<std::vector<double>> snpPriors, indelPriors;
};

class VAzuvuvivoza::Engine : public RegionCaller {
 public:
  // The scores of a region piece and its clips' mate index.
  struct Scores : RegionScores {
    std::vector<int> mateIndex;
  };
  struct Task : RegionTask {
    Scores scores;
  };

  Engine(const AlgoContext& ctx, VAzuvuvivoza* algo);
  ~Engine() override;

  void init() override;
  Algo::Result* done() override;

  // Activity: the three-pass locus evidence.
  void accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads) override;
  void activityProbabilities(Locus first, Locus end, double* probability, int* extension) override;
  void locusDepths(Locus first, Locus end, std::vector<int>& out) override;

  RegionTask* newTask() override { return new Task; }
  // The shared preparation, then the clips of low-mapping-quality reads
  // dropped from the assembly clips.
  void prepareTask(RegionTask* task) override;
  void assembleTask(RegionTask* task) override;
  void callRegion(RegionTask* task) override;

  // Site calling of a scored piece (VAzuvuvivozaSites.cpp).
  void callSites(RegionTask* task, Scores& scores, VarMap& map, int32_t& phaseSpan);
  // The overlapping-pair resolution of one site: sets the counted bit.
  void call_region_removeOverlap(int32_t p, const std::vector<ReadClip>& clips, int debug, std::vector<int>& mate,
                                 std::vector<uint32_t>& status, const std::vector<double>& L, size_t A) const;
  bool germlineAtRisk(int32_t p, int debug);
  bool inPanel(int32_t p);
  void annotateDbsnp(int32_t p, VariantContext& record, const std::string& ref, const std::string& alt);

  VAzuvuvivoza* vz() const { return static_cast<VAzuvuvivoza*>(algo); }

  VAzuvuvivoza::Param P;
  vazu::LocusEvidence ev;
  vazu::FilterSettings filters;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::unique_ptr<VCFCache> dbsnp;
  std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
  std::string areaInfoPart;
  FILE* areaInfo = nullptr;

 protected:
  void prepareClips(const Interval& E, const std::vector<const Haplotype*>& haps, const std::list<Read*>& reads,
                    const VarMap* map, const char* ref, Locus refStart, Locus refEnd, RegionScores& s) const override;
  bool clipUsable(const ReadClip& c) const override;
  // Bit 5: every scored clip; bit 4: the clips the prefilter kept; bit 3:
  // the "+" line (0-based start, all clips) and the CHUNK line.
  void scoringDebug(const Interval& K, const std::vector<ReadClip>& scored, const RegionScores& s, size_t H,
                    size_t chunks, int level) const override;

 private:
  AlleleLikelihoods al;
  onco::DownsampleSettings downsample;
  std::vector<uint32_t> status;
  std::vector<char> marks;
  std::vector<const VCFCache::Event*> found;
};
