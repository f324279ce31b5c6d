// The region machinery of the assembly-based germline callers.
//
// An ActiveRegionEngine walks a shard in the driver's steps: per step it
// turns the reads into per-locus activity (LocusLikelihoods), feeds the
// smoothed activity profile, pops the active regions that are final, cuts
// them by the shard's target intervals into pieces of at most
// `maxRegionSize`, queues one RegionTask per piece (its reference, reads,
// read clips, region depth and given alleles) and, when allowed, runs the
// task's assembly on the shared pool. Tasks are consumed strictly in queue
// (genome) order: gVCF reference blocks for the gap before the piece, then
// the caller's region calling. A caller derives from it and fills the hooks:
//
//   newTask()          a task record (a caller may extend RegionTask)
//   assembleTask(t)    the assembly step: state 0 -> 1, t->haps, t->K, t->E
//   callRegion(t)      region calling of an assembled task with haplotypes
//   prepareTask(t)     extra work when a task is made (default nothing)
//   accumulateActivity, activityProbabilities, referenceModel
//                      the per-locus likelihood rules (default
//                      LocusLikelihoods')
//
// The engine also buffers records while a region is phased (writeRecord).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo/ActiveRegionProfile.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/videdirozu/LocusLikelihoods.h"
#include "readdata/interval.h"
#include "readdata/read.h"

// Debug regions of the germline callers (environment variable dbgloc:
// "contig:start-end,...#level"; "*" matches every region).
class thread_coop;

namespace vdzdebug {
// Parses the variable when it is set (the list is emptied first).
void load(const char* value);
// The level for a region overlapping [start, end) of contig, 0 when none.
int levelFor(const char* contig, Locus start, Locus end);
// The level of the variable whatever the regions (0 when unset).
int rawLevel();
// Whether the variable lists no region (only "#level", or nothing usable).
bool noRegions();
// Held while a debug region prints: for the whole region when its debug
// level is positive, so that no two regions' lines interleave; a thread
// that holds it may take it again.
std::recursive_mutex& mutex();
// Takes mutex(), running queued tasks of pool (may be null) while another
// thread holds it, so a holder waiting for its pool tasks goes on.
std::unique_lock<std::recursive_mutex> lock(thread_coop* pool);
// Held while assembly tasks add to the statistics.
std::mutex& statsMutex();
}  // namespace vdzdebug

// One candidate allele of a region position: a haplotype's event (hap >= 0)
// or a given allele (hap -1). word holds the event's kind: 0 an SNP or MNP,
// an indel (kIndel mark and kind 1), an end clip at the haplotype's start
// (kind 2) or elsewhere (kind 3).
struct VarEntry {
  static constexpr uint32_t kIndel = 0x80000000u;  // in word: an indel event
  static constexpr uint32_t kKindMask = 3;
  static constexpr uint32_t kKindIndel = 1;
  static constexpr uint32_t kLeftBreakend = 2;
  static constexpr uint32_t kRightBreakend = 3;

  int32_t hap = -1;
  const char* ref = nullptr;
  int32_t refLen = 0;
  int32_t zero = 0;
  const char* alt = nullptr;
  int32_t altLen = 0;
  uint32_t word = 0;

  uint32_t kind() const { return word & kKindMask; }
  bool breakend() const { return !(word & kIndel) && kind() >= kLeftBreakend; }
};
using VarMap = std::map<int32_t, std::vector<VarEntry>>;

// Assembly statistics of the haplotype callers: per-region histograms.
struct AssembleMetric {
  std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(129, 0);
  std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(101, 0);
  std::vector<int64_t> hist_hcnt = std::vector<int64_t>(129, 0);
  std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(101, 0);

  void add(const AssembleMetric& o);
  void clear();
  // The four histograms in the statistics layout.
  void print(FILE* out) const;
};

// One shard's output of a haplotype caller: the VCF part, the haplotype BAM
// part and the assembly statistics.
class RegionCallResult : public Algo::Result {
 public:
  ~RegionCallResult() override;
  std::unique_ptr<Algo::Result> vcResult;  // the shard's VariantCallAlgo::Result
  std::string bamPart;
  AssembleMetric metric;
};

// One queued region piece.
struct RegionTask {
  virtual ~RegionTask();
  RegionTask() = default;
  RegionTask(const RegionTask&) = delete;
  RegionTask& operator=(const RegionTask&) = delete;

  int32_t state = 0;  // 0 queued, 1 assembled, 2 called
  std::future<void> future;
  bool async = false;
  std::exception_ptr error;  // of an asynchronous run
  // Who runs the assembly of an asynchronous task: kQueued until a pool
  // thread or the consumer claims it, kDone when the pool run has ended.
  enum Claim : int { kQueued = 0, kClaimed = 1, kDone = 2 };
  std::shared_ptr<std::atomic<int>> claim;
  uint64_t order = 0;  // the pool's order key of the task's work
  Interval gap, R, W, K, E;  // all on the shard's contig
  std::string ref;           // bases of W
  std::list<Read*> reads;    // of W, not owned
  std::vector<ReadClip> clips;
  std::vector<ReadClip> mateClips;  // the mates paired clips point to
  std::vector<Haplotype*> haps;  // owned
  VarMap given;
  std::deque<std::string> givenBases;  // alternate bases of the given entries
  int32_t depth = 0;        // smallest window mean depth of R
  int32_t medianDepth = 0;  // median depth of R
  int32_t meanQual = 0;     // mean base quality of R (the depth profile's ratio)
  uint8_t gvcf = 0;
  uint32_t baseFlags = 0;
};

class ActiveRegionEngine : public VariantCallAlgo::Engine {
 public:
  // What the region machinery reads of the caller's options.
  struct RegionParams {
    int32_t regionExtension = 100;
    int32_t maxRegionSize = 300;
    int32_t assembleQlen = -1;
    int32_t resampleReadLen = 100;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 10;
    int32_t ploidy = 2;
    uint32_t readFlagMask = 0x360704;
    uint32_t readClipFlags = 2;
    uint32_t refModelMask = 0x10000;
    double givenActivity = 1.0;  // activity of a given-allele site
    bool givenSpan = false;        // every locus of a given REF is forced, not only its first
    bool givenIncludeAll = false;  // given records of any FILTER force activity
    bool linkClipMates = true;     // the region clips link overlapping mates
    // >= 0: the region clips pair overlapping mates instead (quality caps
    // 20, this value where the mates disagree, 20 for indels).
    int32_t regionMateCap = -1;
    int32_t clipMinMapQual = 0;          // region clips of reads below this mapping quality dropped
    bool needClips = false;              // a region piece without clips ends at once
    bool givenRequired = true;           // with given alleles, a piece without any ends at once
    bool givenRegionIncludeAll = false;  // the pieces' given alleles of any FILTER
    bool givenAltTrim = false;           // each given ALT trimmed against REF once more
    bool debugWithoutRegions = false;    // a dbgloc of only "#level" debugs every region
    // With assembleQlen != 0: a piece goes to the pool only while a pool
    // thread waits for work (else it is assembled when consumed).
    bool assembleWhenIdle = false;
  };

  ActiveRegionEngine(const AlgoContext& ctx, VariantCallAlgo* algo, const RegionParams& rp,
                     const PloidyLikelihoodTable* table);
  ~ActiveRegionEngine() override;

  void init() override;
  void exec(Locus a, Locus b) override;
  // Finishes the profile at the shard end, consumes every task and returns
  // the base's result.
  Algo::Result* done() override;
  void writeRecord(VariantContext& r) override;

  virtual RegionTask* newTask() { return new RegionTask; }
  virtual void prepareTask(RegionTask*) {}
  virtual void assembleTask(RegionTask* task) = 0;
  virtual void callRegion(RegionTask* task) = 0;
  // After a task is assembled and before it is called (default nothing).
  virtual void taskAssembled(RegionTask*) {}
  // The per-locus likelihoods of a step and their activity (defaults: the
  // rules of LocusLikelihoods); probabilities and extensions are indexed
  // from first.
  virtual void accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads);
  virtual void activityProbabilities(Locus first, Locus end, double* probability, int* extension);
  // Whether the activity stage uses the per-locus likelihoods (`locus`);
  // a caller whose activity and depth hooks never read them says no, and
  // a step then neither clears nor masks them.
  virtual bool activityUsesLocusLikelihoods() const { return true; }
  // The reads of [start, end) the caller uses (default: the walker's read
  // cache with the read flag mask).
  virtual void fetchReads(Locus start, Locus end, std::list<Read*>& out);
  // The depth of each locus of a step for the depth profile (default: the
  // activity coverage).
  virtual void locusDepths(Locus first, Locus end, std::vector<int>& out);
  // The reads of a region window after they were fetched, before the clips
  // are made (default nothing).
  virtual void regionReads(std::list<Read*>& /*reads*/) {}
  // After a step's activity went into the profile (default nothing).
  virtual void activityAdded(Locus /*first*/, Locus /*end*/, const double* /*probability*/) {}
  // mask[i] = 1 for the loci of [first, end) inside the shard's target
  // intervals up to the current one.
  void targetMask(Locus first, Locus end, std::vector<char>& mask) const;

  void computeActivity(Locus first, Locus end);
  void processRegions(bool flush);
  // The lowest locus whose reads a queued task still fetches or holds
  // (INT64_MAX with an empty queue): the read window never moves past it.
  int64_t queuedReadsFrom() const;
  void queueRegion(Locus start, Locus end);
  // Reference bases of [start, end) into refBases (non-ACGT as 'N'), then
  // the reads of that window that the caller uses.
  void fetchRegion(Locus start, Locus end, std::list<Read*>& reads);
  // The pieces of [start, end) inside the target intervals, each at most
  // maxSize long.
  void splitRegion(Locus start, Locus end, Locus maxSize, std::vector<std::pair<Locus, Locus>>& out) const;
  // The same over a sorted list of intervals.
  static void splitByTargets(const std::vector<std::pair<Locus, Locus>>& targets, Locus start, Locus end,
                             Locus maxSize, std::vector<std::pair<Locus, Locus>>& out);
  void calcInactive(Locus a, Locus b);
  // Consumes one task: gap blocks, assembly when still queued, calling.
  void calcRegion(RegionTask* task);
  // Reference-model likelihoods of [from, to) from clips into the locus
  // buffers (loci from origin), reference window end windowEnd.
  virtual void referenceModel(Locus from, Locus to, Locus origin, Locus windowEnd,
                              const std::vector<ReadClip>& clips);
  // Reference confidence of [from, to) from the buffers of origin.
  void addReferenceConfidence(Locus from, Locus to, Locus origin);

  Locus contigLength() const;
  // Builds the clips of reads over [start, end) with the caller's quality
  // and flags, mates linked; with pairCap >= 0 overlapping mates are paired
  // instead (20, pairCap, 20), their extra clips kept in mates.
  void buildClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                  int pairCap = -1, std::vector<ReadClip>* mates = nullptr) const;
  // The given record (0-based pos, REF, ALTs) normalised: ALTs that are
  // empty, symbolic, "*" or hold other bases than ACGTN dropped; without
  // ALTs REF keeps its first base (valid); else the common suffix, then the
  // common prefix (pos advanced) removed, each allele keeping a base.
  // Returns whether the site is valid.
  static bool normalizeGivenAlleles(int64_t& pos, std::string& ref, std::vector<std::string>& alts);
  // An ALT trimmed against REF once more: when both are longer than one base
  // and their lengths differ, the last (shorter - 1) bases must agree and are
  // removed from both. False when they disagree.
  static bool trimGivenAlt(std::string& ref, std::string& alt);
  int sampleSlot(const Read& r) const;

  RegionParams rp;
  ActiveRegionProfile profile;
  DepthProfile depthProfile;
  const PloidyLikelihoodTable* table;
  LocusLikelihoods locus;
  Locus lastStart = 0, lastEnd = 0;
  std::list<RegionTask*> queue;
  size_t queueLength = 0;
  bool buffering = false;
  std::vector<VariantContext> recordBuffer;
  std::deque<std::string> bufferedBases;  // allele bases of the buffered records

  // The target intervals of the shard's contig, and the shard's.
  std::vector<std::pair<Locus, Locus>> targets;
  int currentTarget = -1;
  const char* targetContig = nullptr;

  int debugLevel(Locus start, Locus end) const;

 protected:
  std::vector<Read*> activityReads;
  std::list<Read*> fetched;
  std::vector<double> probabilities;
  std::vector<int> extensions;
  std::vector<const VCFCache::Event*> events;
  std::vector<int> depthWords;
  std::vector<char> masked;

 private:
  void loadTargets();
  void loadGiven(RegionTask* t);
  void waitTask(RegionTask* t);
  // Waits for the front task's assembly: runs it here when no pool thread
  // has taken it yet, else helps the pool meanwhile (with assembleWhenIdle
  // only with the queued pieces' sub-tasks).
  void awaitFront(RegionTask* t);
};
