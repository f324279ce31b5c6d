// UmiContext: the UMI side of both duplicate-marking passes. It holds the
// UMI options, the error models and the consensus callers built from them,
// the barcode model that splits position clusters into UMI groups, the UMI
// metrics and a window of reference bases. Every engine works on its own
// copy, which borrows the models, callers and barcode model of the
// algorithm's context and keeps its own metrics and reference window.
//
// In the second pass the context turns the read clusters of a step into
// output records: per UMI group a consensus (the group's best member when no
// caller exists) tagged with MI, followed by the members flagged 0x400
// unless duplicates are removed.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/ConsensusStat.h"
#include "algo/umi/ReadCluster.h"
#include "algo/umi/UMIParam.h"
#include "readdata/locus.h"

struct bam1_t;
struct ReadGroup;
class Read;
class ReadFileHeader;
class BarcodeECCModelBase;
class UMIConsensusCaller;
class thread_coop;
struct AlgoContext;
struct DedupParams;

class VCFHeader;

namespace UMI_MODEL {
class UMIBaseErrorModel;
class UMIIndelErrorModel;
class HistArena;
class LocusAlleleCount;
class LocusDepthCount;
class LocusRepeatCount;
struct TidInterval;
}  // namespace UMI_MODEL

using DupCallback = void (*)(void* data, const Read* read);
using UmiRecordQueue = std::deque<std::pair<bam1_t*, const ReadGroup*>>;

// Orderings of the consensus.
bool readNameLess(const Read* a, const Read* b);
bool pairNameLess(const std::pair<Read*, Read*>& a, const std::pair<Read*, Read*>& b);
bool countThenNameOrder(const std::pair<int, Read*>& a, const std::pair<int, Read*>& b);

// The read-pair N-section check of two overlapping spliced mates (mask:
// bit 0 intersecting junctions must be equal, bit 1 unmatched junctions
// stay out of the common span); a mate inside the other's gap fails.
bool readPairNSectionsAgree(const Read& r1, const Read& r2, int mask);

// A set of reads by address (open addressing; no order).
class ReadSet {
 public:
  // True when r was not in the set yet.
  bool insert(Read* r);
  bool contains(const Read* r) const;
  // Room for n reads without growing.
  void reserve(size_t n);
  size_t size() const { return count + (hasNull ? 1 : 0); }
  template <class F>
  void forEach(F f) const {
    if (hasNull) f(nullptr);
    for (Read* r : slots)
      if (r) f(r);
  }

 private:
  size_t slotOf(const Read* r) const;
  std::vector<Read*> slots;  // null: a free slot
  size_t count = 0;
  bool hasNull = false;
};

class UmiContext {
 public:
  explicit UmiContext(const ReadFileHeader* header);
  // The worker copy of an algorithm's context.
  struct WorkerCopy {};
  UmiContext(const UmiContext& algoContext, WorkerCopy);
  ~UmiContext();
  UmiContext(const UmiContext&) = delete;
  UmiContext& operator=(const UmiContext&) = delete;

  // The UMI options by name (unknown keys ignored, numbers read base 10
  // without checks); a non-zero Levenshtein distance also sets eccDist.
  void setOptions(const std::map<std::string, std::string>& options);
  // Callers from the models present, the barcode model from the tag.
  void initModels();
  // The reference window [start - pad, end + pad) of the shard's contig.
  void fetchReference(const AlgoContext& ctx, Locus start, Locus end);
  // Whether two mates show the same indels where they overlap.
  bool matesIndelsAgree(const Read* a, const Read* b) const;
  // Bit 0: polish soft clips (with polishSoftClips); bit 1: simplify CIGARs.
  void postProcessRecords(std::deque<bam1_t*>& records, int steps) const;

  // The consensus of clusters [first, last) of one step.
  void consensusOnePair(const PairedReadClusterArray& clusters, int first, int last, Locus countStart,
                        Locus stepStart, Locus stepEnd, std::set<Read*>& dupSet, UmiRecordQueue& out,
                        DupCallback callback, void* callbackData, std::mutex* mutex, thread_coop* pool);
  void consensusOneSingle(const SingleReadClusterArray& clusters, int first, int last, Locus countStart,
                          Locus stepStart, Locus stepEnd, std::set<Read*>& dupSet, UmiRecordQueue& out,
                          DupCallback callback, void* callbackData, std::mutex* mutex, thread_coop* pool);
  // Both arrays of a step, in tasks of about 2000 pairs or reads on pool,
  // then the step's input and output counts.
  void consensusClusters(const PairedReadClusterArray& paired, const SingleReadClusterArray& singles,
                         Locus countStart, Locus stepStart, Locus stepEnd, std::set<Read*>& dupSet,
                         UmiRecordQueue& out, DupCallback callback, void* callbackData, thread_coop* pool);
  // The consensus records of one group.
  // Without a caller, sizeTagLater leaves the group-size tag to the caller
  // of this (which sets it with the other tags of each record).
  void consensusPairs(const PairedReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                      ReadSet* passedThrough, ConsensusStat& stat, int separateMates,
                      bool sizeTagLater = false) const;
  void consensusSingles(const SingleReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                        ReadSet* passedThrough, ConsensusStat& stat) const;
  // The duplex consensus of one group: a consensus per source strand (the
  // UMI tag's last digit), then of both strands; 1 when only one strand
  // was present, else 2.
  int duplexConsensusPairs(const PairedReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                           ConsensusStat& stat, int separateMates) const;
  int duplexConsensusSingles(const SingleReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                             ConsensusStat& stat) const;

  // The mate-overlap steps and the consensus of a group of at least
  // min_reads pairs (ordered; working: as ordered, before any change) into
  // recs: soft clips projected between mates, the overlap consensus of
  // mates that disagree on an indel, and the realignment of a merged
  // record, which is called again mate by mate when it does not fit the
  // group. False when the records must not be polished.
  bool overlapConsensusOfGroup(PairedReadCluster& g, const std::vector<std::pair<Read*, Read*>>& working,
                               const std::string& name, std::deque<bam1_t*>& recs, ReadSet& passed,
                               ConsensusStat& gstat) const;
  // A merged record fits its group: its clipped ends meet the window's and
  // each of its deletions is a deletion of a member read.
  bool mergedRecordAccepted(const bam1_t* b, const PairedReadCluster& g,
                            const std::vector<std::pair<Read*, Read*>>& working) const;

  // The consensus record name of a group whose first member is named first.
  std::string consensusName(const std::string& key, const char* first) const;
  bool hasConsensusModels() const { return baseModel != nullptr; }

  // First pass. The training statistics of one chunk [start, end) of
  // reads (null when it has no training site); repeat statistics go to
  // repeat when the repeat model is on. Sets the training minimum base
  // quality of the model settings.
  UMI_MODEL::LocusAlleleCount* collectChunkStatistics(const AlgoContext& ctx, Locus start, Locus end,
                                                      const std::vector<Read*>& reads,
                                                      std::unique_ptr<UMI_MODEL::LocusRepeatCount>& repeat,
                                                      thread_coop* pool);
  // The UMI groups of a chunk's clusters as training data, counted into
  // alleleCount (and their reads into repeatCount).
  void collectModelData(const PairedReadClusterArray& paired, const SingleReadClusterArray& singles,
                        thread_coop* pool);
  // Adds statistics into this context's own (taken over when it has none).
  void addStatistics(std::unique_ptr<UMI_MODEL::LocusAlleleCount> allele,
                     std::unique_ptr<UMI_MODEL::LocusRepeatCount> repeat);
  // Trains the models from the statistics and embeds them in the header as
  // "consensus_mod_N" lines; writes the repeat model file when one is named.
  // With a pool the training sites are summed on it. With release the
  // statistics are freed as releaseStatistics does before it returns (on
  // the pool while the models are written).
  void buildModels(VCFHeader& header, thread_coop* pool = nullptr, bool release = false);
  // Trains the models and writes each beside prefix (".base", ".indel",
  // ".duplex.base", ".duplex.indel"), each file new and private.
  void dumpModels(const std::string& prefix, thread_coop* pool = nullptr);
  // Frees the allele statistics (their many small lists in shares on the
  // pool when there is one).
  void releaseStatistics(thread_coop* pool);
  // Second pass: whether the header carries a substitution model.
  static bool hasConsensusModels(const VCFHeader& header);
  // The models of the header's "consensus_mod_N" lines, then initModels.
  void loadModelsFromHeader(const VCFHeader& header);
  // The four files of dumpModels, then initModels.
  void loadModelFiles(const std::string& prefix);
  // Depth and allele statistics from a file of saved depth counts.
  void loadTrainingPrepData(const std::vector<UMI_MODEL::TidInterval>& list, const std::string& path);

  int isCopy = 0;
  const ReadFileHeader* header;
  UMIParam param;
  UMIParam duplexParam;
  UMIParam rnaParam;
  UMIParam duplexRnaParam;
  const DedupParams* dedupParam = nullptr;
  int32_t eccDist = 1;
  int32_t eccLevDist = 0;
  int32_t eccMode = 0;
  int32_t rnaMode = 0;
  int32_t debug = 0;
  int32_t polishSoftClips = 1;
  int32_t modelMinBaseQual = 0;
  int32_t tagConsensusUmi = 1;
  int32_t removeDuplicates = 0;
  std::string algoName;
  std::string tempDir;
  std::string dumpDir = ".";  // where debug dumps of the models stay
  UMI_MODEL::UMIBaseErrorModel* baseModel = nullptr;
  UMI_MODEL::UMIIndelErrorModel* indelModel = nullptr;
  UMIConsensusCaller* caller = nullptr;
  UMIConsensusCaller* rnaCaller = nullptr;
  UMI_MODEL::UMIBaseErrorModel* duplexBaseModel = nullptr;
  UMI_MODEL::UMIIndelErrorModel* duplexIndelModel = nullptr;
  UMIConsensusCaller* duplexCaller = nullptr;
  UMIConsensusCaller* duplexRnaCaller = nullptr;
  BarcodeECCModelBase* barcodeModel = nullptr;
  ConsensusStat pairMetrics;
  ConsensusStat singleMetrics;
  Locus refStart = 0;
  Locus refEnd = 0;
  std::vector<char> refBases;
  int32_t refPadding = 20;
  std::unique_ptr<UMI_MODEL::LocusAlleleCount> alleleCount;
  std::unique_ptr<UMI_MODEL::LocusRepeatCount> repeatCount;
  std::unique_ptr<UMI_MODEL::LocusDepthCount> depthCount;
  // The first pass's depth statistics of the current window, re-keyed
  // window after window (never copied to a worker copy).
  std::unique_ptr<UMI_MODEL::LocusDepthCount> windowDepth;
  // Where the first pass's training sites of this context take their
  // histograms (shared with the allele statistics that hold them).
  std::shared_ptr<UMI_MODEL::HistArena> histArena;

 private:
  void freeCallers();
};

// A text tag and its new value.
struct TextTag {
  const char* tag;  // two characters
  const std::string* value;
};
// bam1_aux_replace of each of n (at most 4) text tags in turn.
void setTextTags(bam1_t* b, const TextTag* tags, int n);

// Frees the records of a written queue, keeping some for reuse by the
// calling thread's consensus; the queue is left empty.
void recycleRecords(UmiRecordQueue& queue);

// Base qualities of many reads counted into a 128-slot histogram;
// qualities of 128 and above (255: none) are left out. Four banks take the
// bases in turn, so that bases of one quality do not wait on each other's
// counts; the banks go into the histogram at flush (and at the end).
class QualityCounter {
 public:
  explicit QualityCounter(int64_t* histogram) : histogram(histogram) {}
  ~QualityCounter() { flush(); }
  QualityCounter(const QualityCounter&) = delete;
  QualityCounter& operator=(const QualityCounter&) = delete;
  void add(const uint8_t* quals, int n);
  void flush();

 private:
  int64_t* histogram;
  uint32_t bank[4][256] = {};
  uint64_t pending = 0;  // bases in the banks
};
