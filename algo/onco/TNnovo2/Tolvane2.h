// The second composite tumor/normal caller "Tolvane2" (registered, not
// listed): its option set and parameter record, the fixed annotation
// selection, sample picking, the haplotype pair-HMM, the header with the
// sample columns in name order, the merge of shard parts and the callable
// statistics file (output + ".stats").
//
// Tolvane2::Engine is a RegionCaller (algo/vcall/videdirozu) with this
// caller's settings: the region step (pieces of max_region_size, windows by
// region_extension, discordant stacks thinned, overlapping mates paired,
// given alleles with the extra ALT trim), the assembly step with the
// depth-driven multi-k-mer path (Tolvane2Region.cpp), the read scoring and
// the somatic realignment of the shared core, and the haplotype BAM.
// Detection (the activity rule) and site calling are the engine's hooks,
// on the routines shared with DIdororediru2.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/SomaticSites.h"
#include "algo/onco/TumorNormalEvidence.h"
#include "algo/onco/TumorNormalOptions.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "algo/vcall/videdirozu/RegionCaller.h"

class AlgoReadCache;
class HapBamWriter;
class PairHMM;

class Tolvane2 : public VariantCallAlgo, public onco::SomaticInputs {
 public:
  class Engine;
  class Result;

  struct Param {
    int32_t prune_factor = 0;
    int32_t min_base_qual = 10;
    std::vector<int> kmer_sizes = {10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 100000;
    int32_t resample_read_len = 100;
    bool adaptive_pruning = true;
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int32_t prune_max_vars = 100;
    int32_t expect_dcov_MK = 10000;
    FeatureGraphAssembler::Param fg;  // the feature-graph block
    bool detect_pon = false;
    int32_t contamination_downsample_mode = 1;
    float min_init_tumor_lod = 2.0f;
    float min_normal_lod = 2.2f;
    double min_tumor_lod = 3.0;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    double default_af_tumor_normal = 0.000001;
    double default_af_tumor_only = 0.00000005;
    uint32_t read_flag_mask = 0x360704;
    uint32_t read_flag_fixed = 0x360204;
    MultiKmerAssembler::PruneParam assembler;
    bool local_prune = false;
    int32_t min_base_qual2 = 10;
    int32_t min_map_qual = 20;
    int32_t max_region_size = 300;
    int32_t region_extension = 100;
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = 3;
    std::string pcr_indel_model_file;
    std::string phmm_param;
    double max_error_per_read = 2.0;
    int32_t max_mnp_distance = 1;
    bool independent_mates = false;
    bool phasing = true;
    std::string read_flag_mask_text;
    bool call_pon_sites = false;
    double max_germline_af = 0.01;
    uint32_t trim_flags = 2;
    int32_t callable_depth = 10;
    bool given_include_all = false;

    Param() {
      fg.minMapQual = 20;
      fg.minBaseQual = 15;
      fg.extendSoftClipThresh = -10;
    }
  };

  Tolvane2(const AlgoContext& ctx, int argc, char** argv);
  ~Tolvane2() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  virtual void addHeaderLines();

  static const OptionSet::Entry* optionTable();
  // The haplotype BAM merge point of a shard ending at shardEnd.
  static int bamMergePoint(Locus shardEnd, int32_t regionExtension);

  Param param;
  std::unique_ptr<PairHMM> hmm;
  PloidyLikelihoodTable table;
  // The region trimmer: paddings 150, 20, 75, extension 25.
  Trimmer trimmer;
  std::unique_ptr<AlgoReadCache> readCache;
  std::unique_ptr<VCFCache> germlineCache;
  std::vector<std::unique_ptr<VCFCache>> ponCaches;
  std::unique_ptr<HapBamWriter> hapBam;
  std::string commandLine;

 private:
  void readOptions(const std::map<std::string, const char*>& options);
  void selectAnnotations();
  void setUp();
};

class Tolvane2::Result : public RegionCallResult {
 public:
  ~Result() override;
  uint64_t callable = 0;
  uint64_t normalUncovered = 0;  // loci of the tumor without a normal read
};

class Tolvane2::Engine : public RegionCaller {
 public:
  Engine(const AlgoContext& ctx, Tolvane2* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

  // The shared core's settings from the parameter record.
  static RegionParams regionParams(const Param& p);
  static CallParams callParams(const Param& p);
  static AssemblyStep::Settings assemblySettings(const Param& p, const Trimmer* trimmer);

  // Detection (the activity rule, Tolvane2Calling.cpp): the shared
  // tumor/normal locus evidence with this caller's settings; the depth and
  // base-quality sums of every locus go to the depth profile and the
  // callable loci of the shard are counted.
  void accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads) override;
  void activityProbabilities(Locus first, Locus end, double* probability, int* extension) override;
  void locusDepths(Locus first, Locus end, std::vector<int>& out) override;
  bool activityUsesLocusLikelihoods() const override { return false; }
  void activityAdded(Locus first, Locus end, const double* probability) override;
  // The evidence settings of this caller.
  static onco::TumorNormalEvidence::Settings evidenceSettings(const Tolvane2& algo);
  // The site-calling settings of this caller.
  static SomaticSiteCaller::Settings siteSettings(const Tolvane2& algo);
  // The reads come from the caller's read cache (its filters applied).
  void fetchReads(Locus start, Locus end, std::list<Read*>& out) override;
  // Discordant stacks thinned before the clips are made.
  void regionReads(std::list<Read*>& reads) override;

  struct Task : RegionTask {
    RegionScores scores;
  };
  RegionTask* newTask() override { return new Task; }
  // The region line of debug bit 1, then the core's read preparation.
  void prepareTask(RegionTask* task) override;
  // Assembly, trimming and, with two or more haplotypes, the read scoring
  // and realignment (on the pool when the task runs there).
  void assembleTask(RegionTask* task) override;
  // Call region: the haplotype BAM records, the candidate events into a
  // fresh map, then site calling.
  void callRegion(RegionTask* task) override;
  // Site calling of a scored piece: candidates are the haplotypes' events
  // (with their spanning entries) and the region's given alleles; the
  // shared somatic site calling writes the records (Tolvane2Calling.cpp).
  virtual void callSites(RegionTask& task, RegionScores& scores, VarMap& candidates, const VarMap& given);

  // The multi-k-mer path's down-sampling target for mean base quality q,
  // mean clip length L and k-mer size k: round(4 / e x L / (L - k)), 0 when
  // it is not finite and positive (L <= k).
  static int downsampleTarget(int q, int L, int k);
  // The factor of a median depth above target: median / target + 1.
  static int downsampleFactor(int median, int target) { return median / target + 1; }
  // The computed prune factor: (L2 - k) x (lambda + 3 sqrt(lambda)) / L2
  // truncated, lambda = D x e; 0 when L2 <= k.
  static int computedPruneFactor(int L2, int k, int depth, int q);

  // Given-allele injection after the local assembly: every given ALT that
  // no assembled haplotype (other than the reference) carries already is
  // spliced into each of the first five haplotypes that can take it (none
  // of their events overlaps it), with its CIGAR; the results are added
  // to results. mnpGap joins mismatches of the haplotypes' events.
  static void injectGivenAlleles(const Haplotype& ref, const VarMap& given, int mnpGap, AssemblyResultSet& results);
  // The CIGAR of a haplotype with r bases at read offset off replaced by a
  // bases: the source when r = a, else the source split after the allele's
  // first base with an insertion or deletion of |a - r| there.
  static Cigar splicedCigar(const Cigar& source, int off, int r, int a);

  Tolvane2* t2() const { return static_cast<Tolvane2*>(algo); }

  Param param;
  std::unique_ptr<AlgoReadCache> reads;
  std::unique_ptr<VCFCache> germline;
  std::vector<std::unique_ptr<VCFCache>> pons;
  uint64_t callable = 0;
  uint64_t normalUncovered = 0;  // loci of the tumor without a normal read
  onco::TumorNormalEvidence evidence;
  std::vector<int> qualityWords;  // base-quality sums of a step
  SomaticSiteCaller sites;
};
