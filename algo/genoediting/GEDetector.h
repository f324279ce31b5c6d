// Gene-editing evaluation: a treated sample against an optional mock
// (control) sample over named edit targets.
//
// GeneEditEvaluator piles up, locus by locus, every small difference between
// the reads and the reference (substitutions, insertions, deletions, and
// soft-clipped read ends no other event explains, kept as <NON_REF>),
// counts supporting reads per sample, filters the candidates and tests each
// for enrichment in the treated sample with a one-sided Fisher test. The
// candidates of the active regions go to a VCF (per-sample AD, DP, read
// identifiers); every target whose start lies in the run's intervals gets
// its per-target tables and one line of the summary table.
//
// Read identity is a five-letter read hash shared by both mates. Sets of
// read hashes are sorted vectors of packed keys (ReadHashSet): the five
// ASCII codes packed big-endian, so numeric order is the byte order of the
// texts and unions and differences are linear merges.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/ActiveRegionProfile.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/interval.h"

class Read;

namespace geneedit {

using ReadHashSet = std::vector<uint64_t>;  // sorted, unique packed keys

// The packed key of a read name: h = h * 131 + byte over the name, 30 bits,
// as five base-64 letters (bits 0-5 first).
uint64_t readHashKey(const char* name);
// The five-letter text of a key.
std::string readHashText(uint64_t key);
// Sorts and removes duplicates.
void normalizeSet(ReadHashSet& s);
ReadHashSet setUnion(const ReadHashSet& a, const ReadHashSet& b);
ReadHashSet setMinus(const ReadHashSet& a, const ReadHashSet& b);
// The texts in ascending order joined by '|', or "." when the set is empty.
std::string joinHashes(const ReadHashSet& s);

// One-sided Fisher p-value of the table [[a, b], [c, d]] (treated alt, mock
// alt, treated ref, mock ref) on the side away from the hypergeometric mode,
// at most 1.
double oneSidedFisher(int a, int b, int c, int d);

}  // namespace geneedit

// One evaluated target (treated then mock counters: total, substitutions,
// deletions, insertions, indels, NON_REF, modified without NON_REF,
// modified with NON_REF).
struct GERegionSummary {
  IntervalListEntry target;  // end one larger than the listed end
  std::array<std::array<int, 8>, 2> counts{};
};

class GeneEditEvaluator : public VariantCallAlgo {
 public:
  class Engine;
  class Result;

  // A candidate key: ref and alt bases without a padding base. Ref points
  // into the engine's reference window, alt into a read or to <NON_REF>.
  struct Variant {
    Allele ref;
    Allele alt;
    bool operator<(const Variant& o) const;
    bool isNonRef() const { return alt.isSymbolic(); }
  };

  struct CandidateInfo {
    Locus adjStart = 0, adjEnd = 0;          // the span, set by the metric pass
    std::array<geneedit::ReadHashSet, 2> readHashes;
    std::vector<const Read*> reads;           // supporting reads, in order added
    std::array<int, 2> depth{};
    std::array<int, 2> altCnt{};
    double pv = 0;
    unsigned filter = 0;
  };

  using CandidateMap = std::map<Locus, std::map<Variant, CandidateInfo>>;

  // The fixed settings and the options every engine reads.
  struct Params {
    int minBaseQual = 6;
    int minMapQual = 10;
    int longIndel = 100;
    int minSoftClip = 1;
    uint32_t readFlagMask = 0x360704;
    uint32_t fixedFlagBits = 0x360204;
    int readWindowFlags = 6;
    double minAF = 0.0;
    double minAFDiffAbs = 0.001;
    double minAFDiffRatio = 1.0;
    int minTreatDepth = 10;
    int minMockDepth = 10;
    int minAltCnt = 0;
    double maxFisherPV = 0.05;
    double activeThresh = 0.0;
    int regionExt = 200;
    bool omitTargetMetrics = false;
    int debug = 0;
    int margin0() const { return longIndel + regionExt; }
  };

  GeneEditEvaluator(const AlgoContext& ctx, int argc, char** argv);
  ~GeneEditEvaluator() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Filter bits, p-value and AF comparison of one candidate from its
  // depths and alt counts (samples: number of output samples).
  static void filterCandidate(const Params& p, int samples, CandidateInfo& c);

  Params params;
  std::string treated, mock;
  std::string prefix;
  IntervalList targetList;
  std::map<std::string, std::vector<IntervalListEntry>> targetsByContig;
  std::deque<GERegionSummary> summaries;
};

class GeneEditEvaluator::Result : public Algo::Result {
 public:
  ~Result() override;
  VariantCallAlgo::Result* vc = nullptr;  // owned
  std::deque<GERegionSummary> summaries;
};

class GeneEditEvaluator::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, GeneEditEvaluator* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus a, Locus b) override;
  Algo::Result* done() override;

  // The per-locus pileup of [b, c).
  void execLoci(Locus b, Locus c);
  void processActiveRegions(bool final);
  void execRegionSaveVariants(Locus start, Locus end);
  // The metric pass of one target; region.end is one past the listed end.
  void execRegionCalcMetric(const IntervalListEntry& region);

  // Output sample of a read (0 treated, 1 mock), -1 for any other.
  int sampleSlot(const Read& r) const;
  // Reads of [s, e) with the mask, of the two samples and enough mapping
  // quality, with their output samples.
  void fetchReads(Locus s, Locus e, std::vector<std::pair<const Read*, int>>& out);
  // The reference window is the base's [refStart, refEnd) with refBases.
  char refAt(Locus l) const { return refBases[l - refStart]; }
  const char* refPtr(Locus l) const { return refBases.data() + (l - refStart); }
  Locus contigLength() const;

  GeneEditEvaluator* ge;
  const Params* prm;
  const std::map<std::string, std::vector<IntervalListEntry>>* targets;
  const std::vector<IntervalListEntry>* contigTargets = nullptr;
  int nSamples;
  int margin;  // M
  Locus windowStart = 0, widenedStart = 0, widenedEnd = 0;
  ActiveRegionProfile profile;
  CandidateMap candidates;
  std::deque<GERegionSummary> shardSummaries;

  // Scratch.
  std::list<Read*> fetched;
  std::vector<int> depth;
  std::vector<double> activity;
  std::vector<uint64_t> rowKeys;               // read hash of each fetched row
  std::vector<uint32_t> rowIds, altMark, seenIds;
  std::vector<std::vector<uint32_t>> altRows;  // per written ALT: its supporting rows
  std::string alleleBuffer;
};
