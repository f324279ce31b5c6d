// The small-variant detector of the composite tumor/normal caller Tolvane.
//
// VAzuvuvivozaNovoBase (a VariantCallAlgo) holds what the detector shares
// with its engines: the parameter block, the tumor and normal samples, the
// tumor/normal pair-HMM, the area-info file and the haplotype BAM writer.
// VAzuvuvivozaNovo adds the tail of the parameter block and the given
// alleles. Only Tolvane builds it (Tolvane.h), under the name "Tolvane".
//
// The engine is a RegionCaller of the shared region core
// (algo/vcall/videdirozu) with this detector's settings: the three-pass
// locus evidence (algo/onco/VAzuvuvivoza) with the clip-mean extension and
// the optional Fisher test, region pieces of 300 loci in 100-base windows,
// assembly with given haplotypes as extra sequences, the read prefilter,
// realignment, the haplotype BAM and the area-info rows
// (VAzuvuvivozaNovoRegion.cpp). Its VCF part, area-info part and haplotype
// BAM part travel to the detector's merge in a Result. Site calling is the
// engine's callSites hook.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/onco/VAzuvuvivoza/AreaInfo.h"
#include "algo/onco/VAzuvuvivoza/LocusEvidence.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "algo/vcall/videdirozu/RegionCaller.h"

class AlgoReadCache;
class OutputFile;
class HapBamWriter;
class PairHMM;

// The per-class thresholds of syn mode: four variant classes by fourteen
// thresholds, with their built-in values. One table per caller instance.
struct SynThresholds {
  static constexpr int kRows = 4;
  static constexpr int kColumns = 14;
  static const char* const kRowNames[kRows];        // "snv", "snv:chrx", "indel", "indel:chrx"
  static const char* const kColumnNames[kColumns];  // "min_tlod_lowmq", ...
  double cell[kRows][kColumns];
  SynThresholds();
  // The option name of a cell: row, "syn_", column ("snv:syn_max_pv").
  static std::string optionName(int row, int column);
};

// Process-wide lookup tables of the detector, filled before any engine
// starts: base codes ('A' 0, 'C' 1, 'G' 2, 'T' 3, anything else 4) and seven
// values per base quality 0..256.
namespace tnnovo {
extern uint8_t baseCodeTable[256];
extern const char kCodeBases[5];
extern double qualityTable[257][7];
void fillTables();
}  // namespace tnnovo

class VAzuvuvivozaNovoBase : public VariantCallAlgo {
 public:
  class Engine;
  class Result;

  // The block every engine copies.
  struct Common {
    bool use_non_uniq_kmer = true;
    int32_t kmer_iter_step = 10;
    int32_t kmer_iter_max_cnt = 6;
    int32_t kmer_iter_max_size = -1;
    FeatureGraphAssembler::Param fg;  // the feature-graph block
    bool detect_pon = false;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = double(2.2f);
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    uint32_t read_flag_mask = 0x360704;
    uint32_t read_flag_fixed = 0x360204;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int32_t contamination_downsample_mode = 1;
    int32_t active_min_map_qual = 20;
    double min_normalLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    double max_fisher_pv_active = 0;
    uint8_t filter_bits = 0x04;  // 1 no_mapq_cap, 2 ignore_normal_lod_loc, 4 filter_str_contraction
    int32_t prune_factor = 2;
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int32_t prune_max_vars = 100;
    int32_t min_base_qual = 5;
    int32_t min_base_qual_asm = 10;
    int32_t min_map_qual = 20;
    int32_t min_clip_len = 30;
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = 3;  // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE
    std::string pcr_indel_model_file;
    std::string phmm_param;
    std::vector<int> kmer_sizes;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 100000;
    int32_t resample_read_len = 100;
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0;
    bool clip_by_minbq = false;
    bool rank_sum_per_sample = false;
    bool phasing = true;
    bool ann_entropy = false;
    std::string read_flag_mask_text;
    int32_t trim_flags = 0;  // 1 trim soft clips, 2 trim adaptors
    std::string trim_primer;
    MultiKmerAssembler::PruneParam assembler;
    int32_t keep_overlap = 1;

    Common() {
      fg.minMapQual = 20;
      fg.minBaseQual = 15;
    }
  };
  // The whole record: the common block and the detector's own tail.
  struct Param : Common {
    double hc_sig_factor = 0.5;
    double tlod_min_af = 0;
    double nlod_min_af = 0.2;
    int32_t syn_mode_word = 0;  // 0 off, 1 to 4 on
  };
  // Names, paths and lists handed beside the record; empty: not given.
  struct Setup {
    std::string normal_sample, tumor_sample, dbsnp, area_info, output, bam_output, model_id;
    std::vector<std::string> cosmic, pon, annotation;
    std::string command_line, given, kept_output;
  };

  // The header line of the area-info file (121 bytes).
  static const char kAreaInfoHeader[];

  VAzuvuvivozaNovoBase(const AlgoContext& ctx, const char* name, const Param& param, const Setup& setup);
  ~VAzuvuvivozaNovoBase() override;
  // A caller that parses its own options first (help and merge runs set up
  // nothing), then calls setupInputs.
  VAzuvuvivozaNovoBase(const AlgoContext& ctx, const char* name);
  // The checks and set-up of a calling run: read flag mask, reference and
  // reads, tables, debug switch, samples, area-info file, pair-HMM and its
  // parameters, emit mode, haplotype BAM writer, annotations.
  void setupInputs(const Common& param, const Setup& setup);

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  virtual void addHeaderLines();

  Common common;
  std::string tumorSample, normalSample;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::vector<std::string> cosmicPaths, ponPaths;
  std::string areaInfoPath, bamOutput;
  std::unique_ptr<PairHMM> hmm;
  PloidyLikelihoodTable table;
  FILE* areaInfo = nullptr;  // owned
  std::unique_ptr<HapBamWriter> hapBam;
  std::unique_ptr<AlgoReadCache> readCache;
  std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
  bool intermediateOutput = false;  // the output is read back by the run
  std::string writtenPath;          // where done left the output's data

  // The area-info file's output under a temporary name until the run
  // commits (null when none).
  std::unique_ptr<OutputFile> areaOut;

  // Appends the part file at path to out in 16 KiB blocks; a read or write
  // failure throws RuntimeError with the name and the part path.
  static void appendPart(const std::string& name, FILE* out, const std::string& path);
  // The haplotype BAM merge point of a shard ending at shardEnd: 100 before
  // it, 0 below 100.
  static int bamMergePoint(Locus shardEnd) { return shardEnd < 100 ? 0 : int(std::min<Locus>(shardEnd - 100, INT32_MAX)); }
};

class VAzuvuvivozaNovo : public VAzuvuvivozaNovoBase {
 public:
  class Engine;
  VAzuvuvivozaNovo(const AlgoContext& ctx, const char* name, const Param& param, const Setup& setup);
  ~VAzuvuvivozaNovo() override;

  void init() override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void addHeaderLines() override;

  Param param;
  std::string keptOutput;
  const SynThresholds* syn = nullptr;  // the caller's class thresholds (syn mode 4)
};

// One shard's parts.
class VAzuvuvivozaNovoBase::Result : public Algo::Result {
 public:
  ~Result() override;
  std::string areaInfoPart;
  VariantCallAlgo::Result* vcPart = nullptr;  // owned until merge hands it on
  std::string bamPart;
};

class VAzuvuvivozaNovoBase::Engine : public RegionCaller {
 public:
  Engine(const AlgoContext& ctx, VAzuvuvivozaNovoBase* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

  // The shared core's settings from the parameter block.
  static RegionParams regionParams(const Common& c);
  static CallParams callParams(const Common& c);
  static AssemblyStep::Settings assemblySettings(const Common& c);
  static vazu::LocusEvidence::Settings evidenceSettings(const Common& c, int32_t tumorIndex, bool hasNormal);

  // Detection: the three passes, then the Fisher test of the normal check
  // (0 < max_fisher_pv_active < 1) and the clip-mean extensions.
  void accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads) override;
  void activityProbabilities(Locus first, Locus end, double* probability, int* extension) override;
  void locusDepths(Locus first, Locus end, std::vector<int>& out) override;
  void fetchReads(Locus start, Locus end, std::list<Read*>& out) override;
  // The normal check with the optional Fisher test: rejected when (normal
  // LOD <= min_normalLOD_active, or normal alt >= max_normalAlt_active and
  // p >= max_fisher_pv_active) for a locus a normal read reached, with a
  // normal sample; p is 0 unless 0 < max_fisher_pv_active < 1.
  static bool normalRejects(const vazu::LocusLod& l, const Common& c, bool hasNormal);
  // The two-sided Fisher test of {tumor ref, normal ref; tumor alt, normal
  // alt} (cap 2000) when 0 < max_fisher_pv_active < 1, else 0.
  static double normalPValue(const vazu::LocusLod& l, const Common& c);
  // Per locus of the step, the soft-clip count and the running mean of the
  // high-quality clipped bases of the tumor reads' alternate bases next to
  // a soft clip.
  void clipMeans(Locus first, Locus end, const std::vector<Read*>& reads);
  int32_t clipCountAt(Locus l) const { return clipCount[l - clipFirst]; }
  double clipMeanAt(Locus l) const { return clipMean[l - clipFirst]; }
  // The activity extension of a locus: the integer part of its clip mean
  // when that is above 6.0, else 0.
  static int clipExtension(double mean) { return mean > 6.0 ? int(mean) : 0; }

  struct Scores : RegionScores {
    std::vector<int> mates;   // mate table of the read windows (-1: none)
    std::vector<int> status;  // clip status words
  };
  struct Task : RegionTask {
    Scores scores;
  };
  RegionTask* newTask() override { return new Task; }
  void assembleTask(RegionTask* task) override;
  void callRegion(RegionTask* task) override;
  // Site calling of a scored piece (default: nothing); phaseSpan is reported
  // back for the area-info row.
  virtual void callSites(RegionTask& task, Scores& scores, VarMap& candidates, const vazu::AreaInfo& tumorInfo,
                         const vazu::AreaInfo& normalInfo, int& phaseSpan);

  // The haplotype fit allowance of a clip of len read bases:
  // min(ceil(0.02 x len), max_error_per_read); the threshold is -4 x it.
  static double fitAllowance(int len, double maxErrorPerRead);

  VAzuvuvivozaNovoBase* base() const { return static_cast<VAzuvuvivozaNovoBase*>(algo); }

  Common common;
  std::string areaInfoPart;
  FILE* areaInfo = nullptr;
  std::unique_ptr<AlgoReadCache> reads;
  std::vector<std::unique_ptr<VCFCache>> cosmics, pons;
  int32_t tumorIndex = -1, normalIndex = -1;

 protected:
  void prepareClips(const Interval& E, const std::vector<const Haplotype*>& haps, const std::list<Read*>& reads,
                    const VarMap* map, const char* ref, Locus refStart, Locus refEnd, RegionScores& s) const override;
  bool clipUsable(const ReadClip& c) const override;

  vazu::LocusEvidence evidence;
  std::vector<int32_t> clipCount;
  std::vector<double> clipMean;
  Locus clipFirst = 0;
};

namespace tnnovo {
class TNSiteCaller;
}

class VAzuvuvivozaNovo::Engine : public VAzuvuvivozaNovoBase::Engine {
 public:
  Engine(const AlgoContext& ctx, VAzuvuvivozaNovo* algo);
  ~Engine() override;
  void init() override;
  // Site calling of a scored piece (TNSiteCalling.h; wired in TNEngineCalling.cpp).
  void callSites(RegionTask& task, Scores& scores, VarMap& candidates, const vazu::AreaInfo& tumorInfo,
                 const vazu::AreaInfo& normalInfo, int& phaseSpan) override;
  Param param;
  struct SiteCallerDelete {
    void operator()(tnnovo::TNSiteCaller* p) const;
  };
  std::unique_ptr<tnnovo::TNSiteCaller, SiteCallerDelete> siteCaller;
  std::vector<uint32_t> siteStatus;

 protected:
  // Syn mode 1 to 4: 30 read bases, both samples; else the base rule.
  bool clipUsable(const ReadClip& c) const override;
};
