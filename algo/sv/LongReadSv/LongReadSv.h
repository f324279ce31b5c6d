// LongReadSV: structural variants from long-read alignments, in stages that
// pass files: collection of signatures and coverage from the reads (stage
// 0), clustering of signatures into candidates (stage 1), training tables
// from truth sets (stage 99), candidate model training (stage 98) and the
// calling stage (stage 2; stage -1 runs 0, 1 and 2 in one pass).
//
// The engines only cut alignment records into aligned blocks and count
// coverage per bin; everything else runs in done() on the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/sv/LongReadSv/SvCandidate.h"
#include "algo/sv/LongReadSv/SvTypes.h"
#include "readdata/ReadFilter.h"
#include "readdata/vcf/vcfheader.h"

class Read;

// The parameter block of the algorithm, copied whole into every engine.
struct LongReadSVParam {
  int32_t stage = -1;
  int32_t debug = 0;
  int32_t debug_group = -1;
  int32_t min_map_qual = 20;
  uint32_t read_flag_mask = 0x360704;
  uint32_t fixed_flag_mask = 0x360204;
  int32_t min_sv_size = 40;
  int32_t max_sv_size = 20000;
  int32_t small_sv_size = 10000;
  int32_t large_del_size = 120000;
  int32_t cov_bin_size = 100;
  int32_t cov_flank_bins = 5;
  int32_t min_segment_len = 1000;
  int32_t max_bnd_off_dist = 5000;
  int32_t min_bridge = 1000;
  int32_t group_min_signatures = 1000;
  int32_t group_max_gap = 10000;
  double max_cluster_dist = 3.0;
  int32_t min_sv_cluster = 3;
  int32_t link_bnd_window = 100;
  int32_t min_dp = 2;
  double min_af = 0.15;
  int32_t max_var_size_bndf = 300;
  int32_t max_depth = 500;
  bool indel_ignore_bnd = true;
  int32_t calling_cluster_slack = 500;
  int32_t calling_cluster_max_span = 10000;
  int32_t calling_cluster_max_size = 1000;
  int32_t group_shard_size = 100000;
  int32_t max_consensus_gap = 10;
  double min_consensus_identity = 0.95;
  int32_t last_loc_overlap = 40;
  bool ignore_bnd = true;
  int32_t max_clip_len = 30000;
  int32_t group_mode = 0;
  int32_t call_mode = 0;
  int32_t match_kmer_size = 15;
  int32_t calling_support_pad = 30;
  int32_t calling_non_support_pad = 3000;
  int32_t truth_margin = 1000;
  float truth_size_tolerance = 0.2f;
};

// Keeps only the primary record of one target read (by name).
class MainReadFilter : public ReadFilter {
 public:
  explicit MainReadFilter(const Read* target) : ReadFilter("MainReadFilter"), target(target) {}
  Read* apply(Read* read) override;
  ReadTransform* clone(FAHandle*) const override { return new MainReadFilter(target); }

  const Read* target;
};

class CandidateModel;

class LongReadSV : public Algo {
 public:
  using Param = LongReadSVParam;
  class Engine;
  class Result;

  LongReadSV(const AlgoContext& ctx, int argc, char** argv);
  ~LongReadSV() override;

  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Collection (main thread): signatures from the merged records.
  void collect();
  // The signature, alignment and coverage files.
  void saveSignatures();
  void saveAlignments(const std::string& path);
  void saveCoverage(const std::string& path);
  void loadSignatures(const std::string& path);
  void loadCoverage(const std::string& path);
  // The cluster stage.
  void clusterStage();
  // Candidate file.
  void saveCandidates(const std::string& path);
  void loadCandidates(const std::string& path);
  // Model features of one candidate.
  void makeCandidateData(const SVCandidate& c, CandidateData& d) const;
  // Training tables from the truth sets.
  void loadTruth(const std::string& bed, const std::string& vcf);
  void makeTrainingTables();
  void trainStage();
  // The calling stage (stages 2 and -1).
  void callStage();
  // Sample names of the merged read header, in order.
  std::vector<std::string> sampleNames() const;

  // The mean read length step shared by the engines and the merge.
  static uint64_t meanStep(uint64_t mean, uint64_t count, uint64_t n, double add);

  Param param;
  std::string cmdLine;
  std::string signature, candidate, bnd_vcf, bam_output, output, truth_bed, truth_vcf, train_param, model;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  uint64_t meanReadLen = 0;
  uint64_t readCount = 0;
  std::vector<std::vector<uint64_t>> contig_coverage;
  struct TruthRegion {
    uint32_t start, end;
  };
  struct TruthSV {
    uint32_t pos, end;
    int32_t svlen, allele1, allele2;
  };
  std::vector<std::vector<TruthRegion>> truth_regions;
  std::vector<std::vector<TruthSV>> truth_svs;
  ReadNameBuffer names;
  // The alignment records as the shards gave them (one store per shard, in
  // merge order) and, during collection, their order by read name.
  std::vector<SvAlignStore> alignParts;
  struct AlignRef {
    uint32_t part, rec;
  };
  std::vector<AlignRef> alignOrder;
  std::deque<SvEdgeSignature> signatures;
  std::deque<SVCandidate> candidates;
  std::unique_ptr<CandidateModel> candidateModel;
  VCFHeader header;
};

class LongReadSV::Result : public Algo::Result {
 public:
  SvAlignStore aligns;
  std::vector<uint64_t> coverage;
  uint64_t meanReadLen = 0;
  uint64_t readCount = 0;
};

class LongReadSV::Engine : public Algo::Engine, public LongReadSVParam {
 public:
  Engine(const AlgoContext& ctx, LongReadSV* algo);
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

  // Cuts one record into blocks; false when it yields nothing.
  bool parseRead(const Read& read, SvReadAlign& out);

  SvAlignStore aligns;
  std::vector<uint64_t> coverage;
  uint64_t meanReadLen = 0;
  uint64_t readCount = 0;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  std::string algoName;

 private:
  std::list<Read*> fetched;
  SvReadAlign scratch;  // reused for every record
  Locus covStart = 0;   // the shard's first base, where its coverage bins begin
};
