// HybridStage3, the third stage of the hybrid short/long-read pipeline.
//
// The input holds short reads, long reads (read groups with "LR" >= 1) and
// the second stage's haplotype records (tag "ZT": the reference place the
// haplotype stands for, or "NO_COOR"). In every step window each short read
// is matched exactly (or, where the haplotype is of low quality, by
// Smith-Waterman) against local haplotypes built from the long reads and
// against the haplotype records; a read a haplotype record explains better
// than the local haplotypes moves to the place that record stands for, a
// read whose best match has no place is dropped, every other read stays.
// Pairs whose mates both start in the shard are decided in the engine; a
// paired read whose mate starts elsewhere goes to a name-hash bin with its
// candidate places and the pair is decided jointly at the end of the run.
// Only short reads are written, in processing order (SO:unsorted).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/assembler/Cigar.h"
#include "readdata/interval.h"
#include "readdata/read.h"

class ClonedRead;
class HapBamWriter;
class ReadWriter;
struct ReadGroup;
struct bam_header_t;
struct bam1_t;

namespace stage3 {

// The marker contig of a placement without reference position.
extern const char* const kNoCoor;
// The private tag that carries a read's candidate list in the bin files.
constexpr char kCandidateTag[3] = "YC";

// One candidate placement of a read.
struct AlignInfo {
  bool rev = false;
  Interval alignRange;  // contig: a name of the contig list, or kNoCoor
  Cigar cigar;
  int32_t nm = 0;
  int32_t qm = 0;

  bool noCoor() const;
  // "contig,start,strand,CIGAR,nm,qm" (0-based start).
  std::string toString() const;
  // The form above; contig names resolve through refTids to the names of
  // contigs. False on any malformed field.
  bool parse(const std::string& text, const std::map<std::string, int>& refTids, const std::vector<Contig>& contigs);
  bool samePlace(const AlignInfo& o) const;
};
// Order of a candidate list: contig name, start, end, forward first.
bool alignLess(const AlignInfo& a, const AlignInfo& b);
// Sorts and drops entries at the same place as their predecessor.
void sortUnique(std::vector<AlignInfo>& list);
// Entries joined by ';'.
std::string saText(const std::vector<AlignInfo>& list);
// False when an entry does not parse.
bool parseSA(const std::string& text, std::vector<AlignInfo>& list, const std::map<std::string, int>& refTids,
             const std::vector<Contig>& contigs);
// The tie-break hash of candidate texts (libstdc++'s std::hash).
size_t tieHash(const std::string& text);

// The pair span penalty of span l.
int spanPenalty(int64_t l);

// The eight counters of a run or a part of it.
struct RealignStat {
  enum { kReads, kPaired, kUnpaired, kLocalMatch, kMove, kUnmap, kWriteout, kUnpairedWriteout, kCount };
  uint64_t v[kCount] = {};
  void add(const RealignStat& o) {
    for (int i = 0; i < kCount; ++i) v[i] += o.v[i];
  }
  // "Reads %zu, paired cnt %zu, ..." (the first seven).
  std::string line() const;
};

// A target of a haplotype record.
struct HapTarget {
  const Read* read = nullptr;
  const char* contig = nullptr;  // a contig-list name or kNoCoor
  int32_t pos = 0;
  Cigar cigar;
};

// Parses a "ZT" text into t; false when it is malformed or names a contig
// outside refTids.
bool parseZT(const char* text, const Read& hapRead, const std::map<std::string, int>& refTids,
             const std::vector<Contig>& contigs, HapTarget& t);

// High-quality discrepancies of read r aligned from haplotype offset hoff of
// h along cigar, with threshold t.
int hqDiscrepancies(const Read& h, int hoff, const Read& r, const Cigar& cigar, int t);

// 0 when r's bases lie in h around where r's alignment maps onto h (exactly,
// or with no high-quality discrepancy where h has a base of quality 5 or
// less in the window), with off and cigar set; else 6000.
int matchError(const Read& h, const Read& r, int& off, Cigar& cigar, int v);

// The placement on the reference of r matched at off with cigar on the
// haplotype record of t; false when the lifted CIGAR disagrees with the span.
bool liftMatch(const HapTarget& t, const Read& r, int off, const Cigar& readToHap, AlignInfo& out);

}  // namespace stage3

class HybridStage3 : public Algo {
 public:
  class Engine;
  class Result;
  using AlignInfo = stage3::AlignInfo;
  using RealignStat = stage3::RealignStat;

  // A first mate waiting for its partner.
  struct PendingMate {
    std::unique_ptr<ClonedRead> read;
    bool matchOrg = false;
    bool matchUnmap = false;
    std::vector<AlignInfo> best_alignOnRef;
  };

  struct Options {
    int32_t unpaired_bin_num = 128;
    int32_t max_nm = 0;
    int32_t max_qm = 40;
    int32_t region_ext = 1000;
    int32_t debug = 0;
    std::string dbg_bam;
  };
  static constexpr uint32_t kReadMask = 0xF00;

  HybridStage3(const AlgoContext& ctx, int argc, char** argv);
  ~HybridStage3() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Best placement of one read / of a pair; see the engine.
  static bool getBestRefAlign(const HybridStage3& algo, const std::vector<AlignInfo>& cands, AlignInfo& out,
                              int& qual);
  static bool getBestRefAlign(const HybridStage3& algo, const std::vector<AlignInfo>& c0,
                              const std::vector<AlignInfo>& c1, AlignInfo& out0, AlignInfo& out1, int& qual);
  // Moves the read to the placement (null: a "NO_COOR" placement, the read
  // destroyed).
  static std::unique_ptr<ClonedRead> adjustClonedRead(const HybridStage3& algo, std::unique_ptr<ClonedRead> read,
                                                      const AlignInfo& placement, int qual);
  // Moves both reads; both destroyed on a "NO_COOR" placement.
  static void adjustClonedRead(const HybridStage3& algo, std::unique_ptr<ClonedRead>& r0,
                               std::unique_ptr<ClonedRead>& r1, const AlignInfo& p0, const AlignInfo& p1, int qual);
  // Writes one read (NM and MD removed when it moved) / a pair (NM, MD, MC
  // removed from both when either moved); the candidate tag never passes.
  static void writeRead(ReadWriter& w, Read& r, bool moved, bam1_t* rec);
  static void writePair(ReadWriter& w, ClonedRead& r0, ClonedRead& r1, bam1_t* rec);
  // The joint decision of a pair, shared by the engines and the bins: writes
  // it (or drops it) and counts.
  void decidePair(PendingMate& first, PendingMate& second, ReadWriter& w, RealignStat& st, int v, bam1_t* rec) const;
  // Resolves one bin into w.
  void realign_unpaired_chunk(const std::string& bin, ReadWriter& w, RealignStat& st, int debugLevel) const;

  bool isLongRead(const Read& r) const;
  // The contig-list name of tid, null when there is none.
  const char* contigName(int tid) const {
    return tid >= 0 && size_t(tid) < contigs.size() ? contigs[size_t(tid)].name : nullptr;
  }
  const ReadGroup* recordGroup(const bam1_t* b) const;

  Options opt;
  std::string output;
  std::string format = "bam";
  std::string commandLine;
  std::map<std::string, int> ref_tids;
  std::vector<Contig> contigs;
  bam_header_t* header = nullptr;
  std::unique_ptr<ReadWriter> mainWriter;
  std::unique_ptr<HapBamWriter> dbgWriter;
  std::vector<std::string> binPaths;
  std::vector<std::unique_ptr<ReadWriter>> binWriters;
  std::vector<int32_t> long_read_level;
  RealignStat stat;
  uint64_t droppedMates = 0;
  int engineVerbosity = 0;
  bool scoringDebug = false;
  int binDebug = 0;
  bool sequentialBins = false;

 private:
  std::unique_ptr<ReadWriter> openIntermediate(const std::string& path) const;
  void copyRecords(const std::string& path, ReadWriter& to, const std::string& toPath);
  void cleanTemporaries();
  std::vector<std::string> binOutputs;
};

class HybridStage3::Result : public Algo::Result {
 public:
  std::string mainPart, unpairedPart, dbgPart;
  std::vector<uint64_t> counters;
  uint64_t droppedMates = 0;
  ~Result() override;
};

class HybridStage3::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, HybridStage3* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;
  void execLoci(Locus start, Locus end);

 private:
  // The shard that ends its contig also holds the places past the end.
  bool inShard(Locus p) const { return p >= shardStart && (p < shardEnd || ownsPastEnd); }
  void decideSingle(const Read& r, bool matchOrg, bool matchUnmap, std::vector<AlignInfo>& cands);
  void decidePaired(const Read& r, bool matchOrg, bool matchUnmap, std::vector<AlignInfo>& cands);
  void sendUnpaired(const Read& r, bool matchOrg, bool matchUnmap, int localErr, std::vector<AlignInfo>& cands);

  HybridStage3* stage;
  int v = 0;
  int tid = -1;
  Locus shardStart = 0, shardEnd = 0, extStart = 0, extEnd = 0;
  bool ownsPastEnd = false;  // the shard ends its contig
  std::unique_ptr<ReadWriter> mainPart, unpairedPart;
  std::string mainPath, unpairedPath, dbgPath;
  std::unique_ptr<HapBamWriter> dbgPart;
  std::map<std::string, HybridStage3::PendingMate> pendingMates;
  RealignStat st;
  bam1_t* rec = nullptr;
  std::list<Read*> reads;
};
