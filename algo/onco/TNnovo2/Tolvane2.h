// The second composite tumor/normal caller "Tolvane2" (registered, not
// listed): its option set and parameter record, the fixed annotation
// selection, sample picking, the haplotype pair-HMM, the header with the
// sample columns in name order, the merge of shard parts and the callable
// statistics file (output + ".stats"). Region calling is not built yet: the
// engines write empty parts and count no callable locus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/vcalgo/VariantCallAlgo.h"

class AlgoReadCache;
class HapBamWriter;
class PairHMM;

class Tolvane2 : public VariantCallAlgo {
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
    int32_t trim_flags = 2;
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
  std::unique_ptr<AlgoReadCache> readCache;
  std::string tumorSample, normalSample;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::string germlineVcf;
  std::vector<std::string> ponPaths;
  std::unique_ptr<VCFCache> germlineCache;
  std::vector<std::unique_ptr<VCFCache>> ponCaches;
  std::string bamOutput;
  std::unique_ptr<HapBamWriter> hapBam;
  uint64_t callableTotal = 0;
  int32_t trimItrErrors = 1;
  std::string commandLine;
  bool merging = false;

 private:
  void readOptions(const std::map<std::string, const char*>& options);
  void selectAnnotations();
  void setUp();
};

class Tolvane2::Result : public Algo::Result {
 public:
  ~Result() override;
  VariantCallAlgo::Result* vcPart = nullptr;
  std::string bamPart;
  uint64_t callable = 0;
};

class Tolvane2::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, Tolvane2* algo);
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;
  Param param;
  uint64_t callable = 0;
};
