// Indel realignment ("Realigner"): reads near insertion and deletion
// targets are realigned to the best consensus of the target, so that the
// reads that carry one indel agree on its placement, and the mate fields of
// moved reads are repaired before output.
//
// Each engine widens its shard by max_isize_for_matefix + 500 on both sides
// and processes the margins too; a read is written only by the shard that
// holds its final position. A realignment that would carry a read out of the
// shard holding its input position, or into it, is dropped (the read keeps
// its alignment), so every record is written by the shard of its input
// position, whatever the neighbours decided about it: neighbours can differ
// when a shard is not much longer than the widening. To keep neighbouring
// shards in agreement about the reads near a shard end, target chains
// restart at the right-hand shard's widened start, targets holding a marked
// position within 1000 bases after that start are left alone, and reads
// spanning more than 1000 reference bases neither create targets nor take
// part in cleaning.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/ReadWriterAlgo.h"
#include "algo/qcal/RealignMateFixer.h"
#include "algo/qcal/RealignRead.h"
#include "readdata/interval.h"

class VCFCache;

struct LocusMark {
  uint32_t flags = 0;
  int32_t farestPos = -1;
  static constexpr uint32_t kIndel = 0x1, kPoint = 0x2, kInsertion = 0x4, kKnown = 0x8;
};

struct RealignTarget {
  RealignTarget(const char* contig, Locus start, Locus end, int farestPos, int kind, bool known);
  void absorb(const RealignTarget& n);
  bool cleanable() const {
    return eventStart >= 0 && eventStart <= eventStop && eventStop - eventStart <= 499;
  }

  const char* contig;
  Locus start;
  Locus end;
  int farestPos;
  int eventStart = -1;
  int eventStop = -1;
  int kind;
  std::vector<int> points;
  bool known;
  bool guarded = false;  // holds a position next to a neighbour's widened start: never cleaned
};

// Allele classes: 0 none, 1 SNV, 2 MNV, 3 indel, 4 mixed, 5 other.
int classifyAllele(const char* allele, size_t length, int refLen);
int classifyAlleles(const char* alt, int refLen);

// Debug bits of the environment variable dbglevel.
extern int realignDebugLevel;

class Realigner : public ReadWriterAlgo {
 public:
  class Engine;

  Realigner(const AlgoContext& ctx, int argc, char** argv);
  ~Realigner() override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  std::vector<std::string> knownSites;
  std::vector<VCFCache*> knownSiteCaches;
  int chunkSize = 10000;
  bool hasTargetList = false;
  uint32_t targetFetchMask = 0x3F0704;
  IntervalMap targetIntervals;
  bool allFlowPlatform = true;
  bool anyFlowPlatform = false;
  int maxIsizeForMatefix = 3000;

 private:
  IntervalList targetList;  // owns the contig names of targetIntervals
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, Realigner* algo, ReadWriter* partWriter);
  ~Engine() override;

  void init() override;
  void exec(Locus start, Locus end) override;

  void emitReads(Locus bound, std::list<Read*>& reads);
  void createTargets(Locus from, Locus to);
  void cleanTarget(const RealignTarget& t, std::list<Read*>& reads);
  void cleanReads(const RealignTarget& t, std::vector<Read*>& reads,
                  std::unordered_map<Read*, AlignedRead*>& result);
  void outputCleanedReads(std::vector<Read*>& toClean, std::vector<Read*>& notToClean,
                          std::unordered_map<Read*, AlignedRead*>& result);

  RealignMateFixer mateFixer;
  std::vector<LocusMark> locusMarks;
  std::vector<RealignTarget> pendingTargets;
  std::vector<VCFCache*> knownSiteCaches;
  int chunkSize;
  int maxIsizeForMatefix;
  bool allFlowPlatform;
  bool anyFlowPlatform;
  bool hasTargetList;
  const IntervalMap* targetIntervals;
  int nextTargetInterval = 0;
  const std::vector<Interval>* contigTargetIntervals = nullptr;
  Read* lastOutputRead = nullptr;
  Locus targetCursor = 0;

  // Shard-end agreement (see the file comment): the widened starts of the
  // shards whose widened ranges meet this one, in order (chains restart at
  // each, and each starts a [start, start + 1000) window of uncleaned
  // targets), and the shard ends no read moves across.
  std::vector<Locus> chainRestarts;
  size_t nextChainRestart = 0;
  std::vector<Locus> shardEnds;

 private:
  Realigner* ra() const { return static_cast<Realigner*>(algo); }
  bool inOwnRange(long locus) const;
  bool inGuard(Locus p) const;
  // Whether a move from a to b crosses the end of a shard.
  bool crossesShardEnd(long a, long b) const;
  std::list<Read*>::iterator markerNode(std::list<Read*>& reads);
  const char* contigName() const;

};

// Best consensus search, exposed for the tests. readIdx/positions get the
// moves of the best candidate.
Consensus* findBestCon(const std::string& refText, int w, std::vector<AlignedRead*>& altReads,
                       std::vector<Consensus>& cons, std::vector<int>& readIdx, std::vector<int>& positions);
Consensus* findBestConCoop(thread_coop* pool, const std::string& refText, int w, std::vector<AlignedRead*>& altReads,
                           std::vector<Consensus>& cons, std::vector<int>& readIdx, std::vector<int>& positions,
                           int chunkSize);
void bestPlacement(const std::string& bases, int w, const AlignedRead& a, int& shift, int& score);
bool applyConsensus(const Consensus& k, int w, AlignedRead& a, int p);
// Mapping quality of a realigned read: +10, at most 254; 255 stays.
int raisedMappingQuality(int mapq);
// (total - best) * 0.1: reads are rewritten from 5.0 on.
double realignImprovement(uint64_t totalRawMismatchSum, int bestMismatchSum);
// Whether an overlapping read may be realigned.
bool eligibleForCleaning(const Read& r, bool allFlowPlatform, bool anyFlowPlatform);
bool mismatchColumnsReduced(const std::vector<AlignedRead*>& altReads, const std::string& refText, int w, FILE* dbg);
