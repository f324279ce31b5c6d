// HybridStage2, the second stage of the hybrid short/long-read pipeline.
//
// Modes 0 and 1 walk an alignment input that holds the first stage's
// haplotype records ("XT" "TO_HAP"), the aligned haplotype pieces and other
// reads. Where pieces align away from their origin (primary alignment or an
// "XA" hit) an AltAlign record ties the reference interval to the haplotype
// interval; reads that belong to no haplotype are assembled region by region
// into unmap_bam. At the end the joined AltAligns become records on the
// alternate place (alt_bam) and every range that takes part goes to all_bed.
// Mode 4 writes low-mappability ranges to all_bed, mode 5 moves the records
// of an alternate BAM back to their origin (reorg_bam), mode 6 checks
// realigned reads against an alternate BAM (standard error only).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/ActiveRegionProfile.h"
#include "algo/algo/Algo.h"
#include "algo/assembler/Cigar.h"
#include "algo/vcall/HapCutAltMap/AltAlign.h"
#include "algo/vcall/HapCutAltMap/AltJoin.h"
#include "algo/vcall/HapCutAltMap/Stage2Tables.h"
#include "readdata/interval.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"

class BamWriter;
class HapBamWriter;
class ReadWriter;
struct ReadGroup;
struct bam_header_t;

namespace stage2 {

// A haplotype piece named "<hap>_off_<s>_<e>_<contig>:<a>-<b>".
struct PieceName {
  std::string hap;
  uint32_t hs = 0, he = 0;
  std::string contig;  // origin
  uint32_t start = 0, end = 0;
};
// False when the name is not a piece or its origin contig is not in contigs.
bool parsePieceName(const char* name, const std::map<std::string, int>& contigs, PieceName& out);

// Activity of a locus with `count` informative reads.
inline double locusActivity(int count) { return count < 3 ? 0.02 * count : 0.04; }

// The origin of a read in mode 6: its "XR" placement
// ("contig,pos,strand,CIGAR,...") or its own alignment.
struct ReadOrigin {
  int tid = -1;
  std::string contig;
  uint32_t start = 0, end = 0;
  bool reverse = false;
};
ReadOrigin readOrigin(const Read& r, const std::vector<Contig>& contigs, const std::map<std::string, int>& byName);

// Mode 6's base searches of read r in haplotype read h.
bool exactMatch(const Read& h, const Read& r, int& off, int debug);
int matchErr(const Read& h, const Read& r, int& off, Cigar& cigar, int debug);

}  // namespace stage2

class HybridStage2 : public Algo {
 public:
  class Engine;
  class Result;

  struct Options {
    int32_t max_depth = 1500;
    int32_t min_region_size = 100;
    int32_t max_region_size = 300;
    int32_t region_extension = 100;
    int32_t realign_ext_range = 0;
    int32_t padding = 20;
    int32_t min_cluster_size = 5;
    int32_t max_xa = 100000;
    int32_t min_read_span = 37;
    int32_t max_cluster_size = 500;
    int32_t min_kmer_size = 30;
    int32_t prune_factor = 20;
    int32_t debug = 0;
    int32_t target_extension = 0;
    int32_t max_target_size = 1500;
    int32_t min_mapq_eval = 0;
    int32_t file_trunk_size = 67108864;
    int32_t mode = 0;
    std::string hap_bed, all_bed, unmap_bam, alt_bam, alt_map = "-", hapcut_to_bam = "-", reorg_bam;
  };
  static constexpr uint32_t kReadMask = 0x704;
  static constexpr size_t kPendingLimit = 1000000;

  // One target haplotype as aligned on the reference.
  struct HapReadInfo {
    const char* contig = nullptr;
    Locus start = 0;
    std::string bases;
    Cigar cigar;
  };
  using HapInfoMap = std::map<int, std::unique_ptr<HapReadInfo>>;
  using PairMap = std::map<std::string, std::pair<std::string, std::string>>;

  HybridStage2(const AlgoContext& ctx, int argc, char** argv);
  ~HybridStage2() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void deleteEngine(Algo::Engine* engine) override;

  // One sorted part into a BAM piece and its range tuples (sorted,
  // coalesced); RuntimeError "Failed to read file ..." when it cannot be read.
  void handleAltAlignChunk(const std::string& part, const std::string& piece, std::vector<RangeTuple>& ranges);
  // Writes one AltAlign through writer; out gets the segment's origin (its
  // hid the origin contig). False when nothing was written or the origin
  // contig is unknown.
  bool writeOutAltAlign(HapBamWriter& writer, FAHandle& ref, const AltAlign& aa, AltAlign& out);
  // The mode 6 pairing of one read's text into map; prints complete pairs.
  static void addPairText(PairMap& map, const std::string& name, const std::string& text, bool first);

  Options opt;
  std::string commandLine;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigMap;
  stage2::TargetHaps targets;
  stage2::ChunkTable chunks;
  std::vector<int32_t> lrTable;
  std::unique_ptr<HapBamWriter> unmapWriter, altWriter;
  bam_header_t* reorgHeader = nullptr;
  std::unique_ptr<ReadWriter> reorgWriter;
  std::map<std::string, std::string> writerOptions;
  std::string partBase, tempDir;
  RecordPartWriter::ChunkIndex chunkIndex;
  std::mutex mutex;
  HapInfoMap hapInfo;
  PairMap pairs;
  std::vector<RangeTuple> ranges;
  int64_t sortedCount = 0;
  const ReadGroup* firstReadGroup = nullptr;

 private:
  void doneAltAligns();
  void openAllBed();
  void writeAllBed(const std::vector<std::pair<int, std::vector<std::pair<unsigned, unsigned>>>>& byContig);
  std::unique_ptr<OutputFile> allBedOut;
  FILE* allBedFp = nullptr;
  std::vector<std::string> sortedParts;  // removed on every exit
};

class HybridStage2::Result : public Algo::Result {
 public:
  std::string part;
  std::vector<RangeTuple> ranges;
  HapInfoMap hapInfo;
  PairMap pairs;
};

class HybridStage2::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, HybridStage2* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

  // Modes 0 and 1.
  void execLoci(Locus a, Locus b);
  void processActiveRegions();
  void execRegion(const Interval& region);
  void handOn();
  // Modes 4, 5 and 6.
  void execLowMappability(Locus a, Locus b);
  void execReorgAltbam(Locus a, Locus b);
  void execCheckWithAltbam(Locus a, Locus b);

  std::unique_ptr<RecordPartWriter> partWriter;

 private:
  const Read* findMatchingAltHap(const std::vector<const Read*>& alts, const Read& r, const stage2::ReadOrigin& o);
  void checkProcessed(Locus s, Locus t) const;

  HybridStage2* stage;
  const HybridStage2::Options* o;
  HapInfoMap tid2reads;
  PairMap pairs;
  std::vector<AltAlign> pending;
  std::unique_ptr<HapBamWriter> unmapWriter;
  std::string unmapPart;
  std::unique_ptr<BamWriter> reorgPart;
  std::string reorgPath;
  ActiveRegionProfile profile;
  std::vector<double> activity;
  std::vector<int> counts;
  std::vector<RangeTuple> ranges;
  std::vector<std::pair<Locus, Locus>> runTargets;
  std::list<Read*> reads;
  std::vector<char> refwin;
  int tid = -1;
};
