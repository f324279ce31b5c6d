// The local assembler frame and its assemblers.
//
// A caller drives one active region at a time: it builds the region's
// reference haplotype and an empty AssemblyResultSet, creates an assembler
// and sets its fields, turns the region's read clips into the assembly input
// with getReadSequenceList, calls runLocalAssembly_, deletes the list and the
// assembler, and then trims the result set (Trimmer) and reads the kept
// haplotypes' events. An assembler lives for one region on one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequence.h"
#include "algo/assembler/SeqBaseGraph.h"

struct ReadClip;
struct AssemblyResult;

class AssemblerBase {
 public:
  AssemblerBase() = default;
  virtual ~AssemblerBase();
  AssemblerBase(const AssemblerBase&) = delete;
  AssemblerBase& operator=(const AssemblerBase&) = delete;

  // Assembles the list into haplotypes added to out.
  virtual void runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                 AssemblyResultSet& out) = 0;

  // Builds the assembly input of one region: the reference and the given
  // haplotypes (padded with padLength 'Z' on both sides when padLength is
  // above 0) and every clip's usable segments. The list points into
  // sequenceBuffer, so the next call invalidates it; the caller owns it.
  // Diagnostics go to debugFile when it is not null.
  GRAPH::ReadSequenceList* getReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                               const std::vector<const Haplotype*>& given, FILE* debugFile,
                                               int minSegmentLength);

  // Strips the 'Z' pads of assembled candidates, setting is_start and is_end
  // where a pad was removed.
  void handleAnchor(const Haplotype& ref, std::vector<HaplotypeInfo>& haps) const;

  // Inserts the hash of every k-mer of seq (base-33 polynomial of its bytes,
  // modulo 2^64); nothing when len is below k.
  static void getKmerHashs(const char* seq, int len, int k, std::set<long unsigned int>& out);

  // The assembler's graph dump: with dumpGraphs the dot document goes to the
  // file called name (through the dump opener); with debug bit value 4 it
  // goes to standard error after a line "C <name>".
  void dumpSeqGraph(const GRAPH::SeqStringGraph& g, const char* name) const;
  void dumpKmerGraph(const GRAPH::SeqKmerGraph& g, const char* name) const;

  // Spells the graph's reference path and compares it with the reference
  // haplotype; a mismatch is logged as a warning (true when they agree).
  template <typename V, typename E>
  bool sanityCheckReferenceGraph(const GRAPH::SeqBaseGraph<V, E>& graph, const Haplotype& ref) const;

  bool dumpGraphs = false;
  uint32_t debugFlags = 0;     // bit value 4: diagnostic lines and graph dumps
  uint32_t minBaseQuality = 0;
  int32_t pruneFactor = 2;
  int32_t maxPruneFactor = 15;
  int32_t padLength = 0;
  std::vector<char> sequenceBuffer;
};

class MultiKmerAssembler : public AssemblerBase {
 public:
  // Constants of the k-mer coverage model that picks the k-mer size and the
  // prune factor of a region. Probabilities are base-10 logarithms.
  struct PruneParam {
    double Af = 0.2;                // allele fraction of a haplotype that must not be lost
    double MissingRate = 1e-9;      // accepted probability of losing a true k-mer
    double log10MissingRate = -9.0;
    double zThreshold = 3.0;        // one-sided normal quantile for MissingRate
    double baseError = 0.001;
    double log10BaseError = -3.0;
    int32_t depthThreshold = 200;   // smallest depth worth the read-length estimate
    int32_t reserved = 25;          // kept for the callers' blocks; not read here
    int32_t AvgBQ;                  // set by the threshold estimate, not here
    bool localPrune = false;        // local read-count test of the path graphs
    double localPruneZ = 2.0;

    PruneParam() {}
  };

  MultiKmerAssembler() { minBaseQuality = 10; }
  ~MultiKmerAssembler() override;

  // The read-guided trace entry is not available; always throws
  // InvalidArgument.
  virtual void runLocalAssemblyByTrace(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                       AssemblyResultSet& out);

  // Copies the parameter block and sets the region's depth and the
  // haplotype count above which a run retries.
  void init(const PruneParam& p, int depth, int limit) {
    param = p;
    dp = depth;
    hapLimit = limit;
  }

  int32_t minKmerSize = 10;
  int32_t maxIndelLen = 100;         // largest length difference of a non-reference path
  int32_t maxHapCnt = 16;            // most haplotypes kept
  int32_t maxNonPathVertexNum = 100000;
  int32_t dp = 0;                    // depth of the region
  PruneParam param;
  bool recoverMiddleSc = false;
  int32_t maxDangling = 0;
  bool coalignHap = false;
  bool keepIsolatedPaths = false;
  int32_t maxRefRepeat = 20;
  bool adaptivePruning = false;
  double pruneInitErr = 0.001;
  double pruneMinLod = 1.0;
  double pruneMinSeedLod = 4.0;
  int32_t pruneMaxVars = 100;
  int32_t estimateMode = 0;
  int32_t hapLimit = -1;             // 0 or below: never retry
  int32_t maxKmerSize = -1;          // recomputed by every run
};

namespace GRAPH {
// The best paths (at most k) from the graph's reference source to its
// reference sink, best first; a path scores the sum of log10 of each edge's
// share of the support of its sibling out-edges that lead to the sink.
void findKBestPaths(SeqStringGraph& g, int k, std::vector<HaplotypeInfo>& out);

// The verbose listing of the haplotypes of one k-mer: "kmer <index>" ("*"
// after it when the k-mer has no in-paths), then one line per haplotype, its
// number and its text form.
void printHaplotypeListing(FILE* out, int kmerIndex, bool noInPaths, const std::vector<HaplotypeInfo>& haps);
}  // namespace GRAPH

// The read-threading assembler: one k-mer graph per k-mer size (escalating
// to larger sizes when none of the listed ones gives a graph), pruned, with
// dangling ends recovered, converted and cleaned, and its best paths added
// as haplotypes with CIGARs over the whole reference.
class HCLocalAssembler : public AssemblerBase {
 public:
  HCLocalAssembler() = default;
  ~HCLocalAssembler() override;

  void runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                         AssemblyResultSet& out) override;
  void createGraphs(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                    std::vector<AssemblyResult*>& results);
  AssemblyResult* createGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& ref, int k,
                              bool allowLowComplexity, bool allowRefNonUnique, bool allowNonUnique,
                              bool cycleCheckAfterPruning);
  // Removes what hangs before the reference source and after the sink.
  void trimOutsideReference(GRAPH::SeqStringGraph& g);
  void findBestPaths(std::vector<GRAPH::SeqStringGraph*>& graphs, const Haplotype& ref,
                     const std::map<const GRAPH::SeqStringGraph*, AssemblyResult*>& results,
                     AssemblyResultSet& out);

  int32_t maxPathsPerGraph = 128;
  bool recoverDanglingEnds = true;
  int32_t minDanglingLength = 4;
  int32_t kmerIterStep = 10;
  uint32_t kmerIterMaxCnt = 6;
  int32_t kmerIterMaxSize = -1;        // negative: no limit
  const std::vector<int32_t>* kmerSizes = nullptr;  // the caller's list, not owned
  bool fixedKmerSizes = false;
  int32_t pruningSampleCount = 1;
  bool cleanKmerGraph = true;
  bool rawSequenceGraph = false;
  bool allowRefNonUnique = false;
  bool allowNonUnique = true;
  bool cycleCheckAfterPruning = false;
  IdFactory kmerGraphIds;
  IdFactory seqGraphIds;
  bool adaptivePruning = false;
  double pruneInitErr = 0.001;
  double pruneMinLod = 1.0;
  double pruneMinSeedLod = 4.0;
  int32_t pruneMaxVars = 100;
};
