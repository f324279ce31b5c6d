// VariantPhaser: read-backed phasing of one sample's variants. Engines cut
// the heterozygous variants of their widened shard into regions and phase
// them into phase blocks; the merge thread joins the blocks of neighbouring
// shards and writes the input VCF again (phased records with "|" and PS),
// optionally a VCF of the phased records alone and a BED file of phased and
// unphased stretches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/phaser/PhaserEvents.h"
#include "readdata/interval.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class VariantPhaser : public Algo {
 public:
  class Engine;
  class Result;

  struct Param {
    uint32_t read_flag_mask = 0x360704;
    uint32_t fixed_flag_mask = 0x360204;
    int32_t var_type = 1;
    int32_t ploidy = 2;
    double call_conf = 30.0;
    int32_t region_margin = 10000;
    int32_t max_region_size = 100000000;
    int32_t max_region_vars = 50000000;
    int32_t min_region_link = 1;
    bool trust_input_gt = false;
    int32_t prune_factor = 3;
    double prune_ratio = 0.15;
    int32_t min_phase_depth = 0;
    double min_phase_depth_ratio = 0.2;
    double min_phase_relative_ratio = 0.2;
    double max_poor_depth_ratio = 1.0;
    int32_t ignore_del_len = 300;
    std::string out_bed;
    bool output_bed_tag = false;
    int32_t max_depth = 0;
  };

  struct ReadScore {
    Locus start = 0, end = 0;
    std::vector<double> scores;
  };

  struct PhaseBlock {
    const char* chr = nullptr;
    int32_t evt_s = 0, evt_e = 0;
    Locus s = 0, e = 0;
    Locus rs = 0, re = 0;
    Locus ext_s = 0, ext_e = 0;
    std::vector<PHASER::SNPEvent> variants;
    std::vector<uint8_t> variant_tags;
    std::vector<std::vector<int32_t>> haps;
    std::unordered_map<std::string, ReadScore> read_scores{1};
    std::vector<PHASER::INDELEvent> indels;
    // 8: an allele not recognised; kIndelOneSided: one haplotype's allele
    // known, the other's reads show none.
    std::vector<uint8_t> indel_tags;
    static constexpr uint8_t kIndelOneSided = 32;
    std::vector<std::vector<int32_t>> indel_haps;

    PhaseBlock() { read_scores.max_load_factor(1.0); }
    void check() const;
    void trimToExt();
    void dropReads() { read_scores.clear(); }
    void swap(PhaseBlock& o);
  };

  enum RegionFlags : uint8_t { PHASED = 1, LOWCOV = 2, PHASEBIAS = 4, POOR = 8, EXT_LOWCOV = 16 };

  struct PhaseRegion {
    const char* contig = nullptr;
    uint32_t start = 0, end = 0;
    uint8_t flags = 0;
  };

  using RegionList = std::deque<PhaseRegion>;

  VariantPhaser(const AlgoContext& ctx, int argc, char** argv);
  ~VariantPhaser() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // ---- blocks and regions ----
  static void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);
  static void cutPhasedRegions(PhaseBlock& pb0, PhaseBlock& pb1, RegionList& r0, RegionList& r1);
  static void appendPhaseRegion(RegionList& d, PhaseRegion x);
  static void combinePhasedRegions(RegionList& r0, RegionList& r1);
  bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, bool, bool) const;

  // ---- output ----
  void switchContig(const char* chr);
  void writeOutPending();
  // Whole-genome runs: the records of the VCF's contigs that the reference
  // lacks, unphased, after everything else.
  void writeOutUnknownContigs();
  void writeOutUnphasedRegion(VCFWriter* writer, VCFCache* cache, const char* chr, Locus start, Locus end);
  void writeOutPhaseBlock(VCFWriter* writer, VCFWriter* ext, VCFCache* cache, PhaseBlock& pb);
  // One record; phased (GT joined by '|', PS) when ps is not empty, else
  // with any input phase removed. Throws RuntimeError for a sample column
  // with more values than FORMAT keys.
  static void writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event* r, const std::string& ps,
                                     const std::vector<int>& gt, bool keepUnphased);
  static void writeExtLine(VCFWriter* writer, const PHASER::SNPEvent& v, const std::string& ps,
                           const std::vector<int>& gt);
  void writeBedRegion(const PhaseRegion& r);
  void addCommandLineHeader(const std::string& commandLine);

  // The level of the debug lines (environment variable dbgloc).
  static int phaseLogLevel;

  Param param;
  std::string inputPath;
  std::string outputPath;
  std::string extPath;
  std::unique_ptr<VCFWriter> writer;
  std::unique_ptr<VCFWriter> extWriter;
  std::unique_ptr<VCFCache> vcfcache;
  VCFHeader header;
  FILE* bedFile = nullptr;
  std::unique_ptr<OutputFile> bedOut;
  std::unique_ptr<PhaseBlock> currTailBlock;
  std::string currContig;
  std::deque<Interval> unphasedRegions;
  RegionList phaseRegions;
  std::vector<Contig> contigs;

 private:
  void writeHeldBlock();
  void writeBedRegions(bool holdBack, const Shard* shard);
};

// One region of variants handed from the queue to the phasing step.
struct PendingVariant {
  PHASER::SNPEvent event;
  Locus span_start = 0;
  Locus span_end = 0;
  int32_t link = 0;
};

class VariantPhaser::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, VariantPhaser* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

  // Gathers the variant events and read evidence of [begin, end).
  void execLoci(Locus begin, Locus end);
  // Phases one region [start, end) holding the given variants.
  void execRegionByClustering(std::vector<PHASER::SNPEvent>& variants, Locus start, Locus end);
  void processRegions(bool final);
  // The next region of the pending queue: true with its variants and span.
  bool nextRegion(int32_t maxSize, int32_t maxVars, int32_t minLink, bool final,
                  std::vector<PHASER::SNPEvent>& variants, Locus& start, Locus& end);

  const Param* param;
  VariantPhaser* phaser;
  std::unique_ptr<VCFCache> vcfcache;
  Locus vcfcache_start = 0;
  std::deque<PendingVariant> pendingVariants;
  std::deque<PhaseBlock> blocks;
  std::deque<RegionList> blockRegions;
  PHASER::ReadVariantTracker readVariantTracker;
};

class VariantPhaser::Result : public Algo::Result, public VCFWriter::Result {
 public:
  ~Result() override = default;
  std::unique_ptr<PhaseBlock> headBlock;
  std::unique_ptr<PhaseBlock> tailBlock;
  std::deque<PhaseBlock> blocks;
  RegionList regions;
};

namespace PHASER {
// The trace dump of a block at a trace level.
void debugoutPhaseBlock(const VariantPhaser::PhaseBlock& pb, int level);
}  // namespace PHASER
