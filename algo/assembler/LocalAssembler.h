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
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequence.h"
#include "algo/assembler/SeqBaseGraph.h"

struct ReadClip;
struct ReadThread;
struct AssemblyResult;
class Logger;
class KMerFactory;
struct KmerPathGraphResult;
namespace GRAPH {
class KmerPathGraph;
class ReadSequenceKmerGraphBuilder;
}  // namespace GRAPH

// The assembler's logger, tag "HCAssembler".
Logger& hcAssemblerLogger();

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

  // Read down-sampling before a multi-k-mer assembly. Both draw from a
  // minimal-standard generator seeded at 1 on every call, so the same input
  // always gives the same selection.
  //
  // Caps the depth of every region position at target, keeping the least
  // covered positions whole; keep gets one flag per clip. With pairMates a
  // kept clip keeps the other clip of its read name.
  static void downSample2(const std::vector<ReadClip>& clips, std::vector<bool>& keep, const GenomeLoc& region,
                          int target, bool pairMates);
  // The same, appending copies of the kept clips to out in input order.
  static void downSample(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, const GenomeLoc& region,
                         int target, bool pairMates);
  // Caps the number of clips starting at each position so that about
  // clips / divisor are kept; median gets the median coverage of the kept
  // reads over window (not written when everything is kept).
  static void downSampleByStart(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                                const GenomeLoc& region, int divisor, int& median, const GenomeLoc& window,
                                bool pairMates);

  // Read support of one candidate haplotype (weights are record counts).
  struct HapCoverInfo {
    int32_t index;       // position in the input
    int32_t o_cover;     // weight of the records it contains
    int32_t o_distinct;  // weight of the records no other input haplotype contains
    int32_t p_distinct;  // weight it alone still held when it was removed
    int32_t p_cover;     // running sum of p_distinct from the first entry
  };
  // Ranks the haplotypes by the support no other remaining haplotype
  // carries: the most needed first.
  static void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                           std::vector<HapCoverInfo>& out);

  // Adds the k-mer hashes of every read segment's bases outside its anchor
  // window (soft-clipped bases and the k - 1 bases next to them).
  static void collectSoftClipKmers(const GRAPH::ReadSequenceList& reads, int k, std::set<long unsigned int>& out,
                                   uint32_t debugFlags);
  // Gives every candidate a CIGAR over the whole reference and adds the
  // accepted ones to out. Candidates anchored at both ends share one batch
  // alignment; dangling ones are placed by a local alignment first (with
  // maxDangling above 0, their clipped ends may be rescued when the reads'
  // soft clips back them and at least minUniqueSupport reads support them
  // alone).
  static void computeCigar(const GRAPH::ReadSequenceList& reads, std::vector<HaplotypeInfo>& haps,
                           AssemblyResultSet& out, const Haplotype& ref, int k, bool recoverMiddleSc,
                           int maxDangling, int minUniqueSupport, int debugFlags);
  // The end rescue of a clip alignment at offset of bases against ref: a
  // soft clip at either end becomes M when at least half of its bases equal
  // the reference bases next to the aligned part (offset moves back for a
  // leading one). True when the CIGAR changed.
  static bool recoverDanglingEnds(const char* ref, int refLen, const std::string& bases, Cigar& cigar, int& offset,
                                  bool debug);
  // Places the candidates one at a time, each against the already placed
  // haplotype it aligns to best; out must hold only the reference.
  static void computeCigarIterative(std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out,
                                    const Haplotype& ref, int debugFlags);
  // Rewrites h's CIGAR (starting at reference position start) so that every
  // difference region against ref becomes M plus one indel, a difference at
  // the haplotype's start a soft clip; sets h.loc.
  static void normalizeHapCigar(const Haplotype& ref, Haplotype& h, int start);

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

    // The local read-count test: observed of n reads (n scaled by
    // extra + 1) is too few for a haplotype at fraction Af.
    bool isLowSupport(int n, int observed, int extra) const;
  };

  // log10 of the probability of fewer than c successes in n trials of
  // success probability 10^p: binomial terms summed from 0 with the
  // approximate log-sum (the single term for 0 when c is at most 1).
  static double log10FewerThan(int n, int c, double p);

  // Fills the block for a caller: the model constants, the depth from which
  // the read-length estimate is worth running and the normal quantile of
  // the missing rate. k is the smallest k-mer size, pf the prune factor.
  // Throws InvalidArgument unless 0 < missingRate < 1.
  static void estimateThresholds(int k, int pf, PruneParam& P, int avgBQ, double af, double missingRate,
                                 double readLength);
  // log10 probability that fewer than c reads carry a k-mer of a haplotype
  // at depth D and read length L; effDepth gets the depth left after reads
  // shorter than k.
  double log10MissProb(int D, int L, int c, int k, const GRAPH::ReadSequenceList& reads, double& effDepth) const;
  // The largest k (in steps of 5 from k0, at most kMax) whose miss
  // probability stays at most the missing rate.
  int largestSafeKmer(int D, int L, int k0, int kMax, int c, const GRAPH::ReadSequenceList& reads) const;
  // Lowers pf to the largest safe prune factor and then raises k.
  void estimatePruneAndKmer(int D, int L, int kMax, int& k, int& pf, const GRAPH::ReadSequenceList& reads) const;
  // The largest safe prune factor at depth D for k (0 when none is).
  static int estimatePruneFactor(const PruneParam& P, int D, int k, const GRAPH::ReadSequenceList& reads);
  // Raises minKmerSize and pruneFactor for read length L at depth dp.
  void estimateByReadLength(int L);
  // The largest k whose expected share of error-free k-mers at per-base
  // error rate e stays at least f (INT32_MAX when e or f is not in (0, 1)).
  static int errorFreeKmerBound(double e, double f);
  // The diagnostic table of safe k-mer sizes by depth and prune factor.
  void printThresholdTable(int minDepth, int maxDepth, int startK, int maxK, int maxPf, FILE* out = stderr) const;

  MultiKmerAssembler() { minBaseQuality = 10; }
  ~MultiKmerAssembler() override;

  // Estimates k and the prune factor, builds the path graph (retrying with
  // a larger missing rate while the first graph holds more than hapLimit
  // haplotypes), and adds the reference and the selected haplotypes to out.
  void runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                         AssemblyResultSet& out) override;
  // One attempt: the k-mer graph at minKmerSize, pruned by chain support,
  // converted, then grown one k at a time until simple enough. limit: the
  // initial haplotype count above which the attempt fails (-1: none).
  KmerPathGraphResult* buildKmerPathGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& ref, int limit);
  // The haplotypes of an assembled graph, at most maxHapCnt by read
  // support, with CIGARs, into out. A graph of more than 100,000 haplotypes
  // is given up with a warning.
  void finishAssembly(const KmerPathGraphResult& result, const Haplotype& ref, AssemblyResultSet& out,
                      const GRAPH::ReadSequenceList& reads);
  // A corrected copy of the assembly input: read segments whose k-mers did
  // not survive in the region's k-mer graph (pruned by chain support at
  // pruneFactor) are rewritten along its best-matching paths. The
  // reference and given haplotypes pass through. Owned by the caller; it
  // points into reads, which must outlive it.
  GRAPH::ReadSequenceList* correctReadSequences(const GRAPH::ReadSequenceList& reads, int kmerSize, int pruneFactor,
                                                int maxPaths, int debug);
  // Colours black every edge of every chain that holds an edge of pruning
  // multiplicity at least pruneFactor or a reference edge.
  static void markSupportedChains(GRAPH::SeqKmerGraph& graph, int pruneFactor);
  // Fills an empty path graph from a pruned k-mer graph.
  static void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const GRAPH::SeqKmerGraph& graph,
                                              GRAPH::KmerPathGraph& pathGraph,
                                              const GRAPH::ReadSequenceKmerGraphBuilder& builder);
  // Derives the path graph for k + 1 from the one for k (in, whose path
  // sequences move to out). Isolated pieces may be appended to haps.
  static void fixupKmerPathGraph(GRAPH::KmerPathGraph& in, GRAPH::KmerPathGraph& out,
                                 std::vector<HaplotypeInfo>& haps, bool isoKmersToHaps, bool debug, bool clean,
                                 PruneParam& params, bool keepIsolatedPaths, bool hasLoop);

  // Steps 1 to 6 of the run (estimates, attempts with retries at a larger
  // missing rate): the last attempt, owned by the caller. runLocalAssembly_
  // adds the reference to its result set and finishes a status-2 graph.
  KmerPathGraphResult* buildFinalKmerPathGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& ref);

  // ---- read-guided routes on a finished path graph (ReadThread.h) ----
  // A vertex (uid) is an index into graph.paths. The reference as one walk
  // (soff 0, eoff length, uoff the first seed's vertex offset).
  static void mapRef2Graph(const GRAPH::KmerPathGraph& graph, const char* bases, size_t length, ReadThread& out);
  // One walk per read window: its longest run of chained seeds.
  static void mapReads2Graph(const GRAPH::KmerPathGraph& graph, const std::vector<ReadClip>& clips,
                             std::vector<ReadThread>& out);
  // Per uid, the ascending indices of the walks that begin there.
  static void getStartReadIndex(const GRAPH::KmerPathGraph& graph, const std::vector<ReadThread>& threads,
                                std::vector<std::vector<size_t>>& out);
  // Per window, the window of its mate by read name, or -1 (secondary,
  // duplicate and supplementary reads take no part).
  static void getMateIndex(const std::vector<ReadClip>& clips, std::vector<int32_t>& out);
  // Haplotypes traced along the reads and read pairs (PathTrace.h), at
  // most maxHapCnt, through the CIGAR step into out (which holds the
  // reference). Gives up, adding nothing, at 100,000 traced paths.
  void tracePaths(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                  const GRAPH::KmerPathGraph& graph, const Haplotype& ref, AssemblyResultSet& out);
  // The tracing of tracePaths without its CIGAR step: the kept candidates
  // with their pads stripped. False (haps left empty) when tracing stopped
  // at 100,000 paths.
  bool traceHaplotypes(const std::vector<ReadClip>& clips, const GRAPH::KmerPathGraph& graph, const Haplotype& ref,
                       std::vector<HaplotypeInfo>& haps);
  // Haplotypes of the unitig-thread graph after its repeats are split by
  // read evidence (GraphSplit.h). False, adding nothing, when the graph is
  // refused: a self loop, a reference repeat above maxRefRepeat, an empty
  // reference walk, a cycle left after splitting, or more than 100,000
  // source-to-sink paths.
  bool getHaplotypeByGraphSplit(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                                const GRAPH::KmerPathGraph& graph, const Haplotype& ref, AssemblyResultSet& out);
  // The same without its CIGAR step: the kept candidates, pads stripped.
  bool graphSplitHaplotypes(const std::vector<ReadClip>& clips, const GRAPH::KmerPathGraph& graph,
                            const Haplotype& ref, std::vector<HaplotypeInfo>& haps);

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
  // The read-length estimate's bound by sequencing errors: with a per-base
  // error rate e of the region's reads and a share f above 0, the estimate
  // raises k only while (1 - e)^k stays at least f (never below the k it
  // starts from) and, stopped by that bound, leaves the prune factor as it
  // is. f = 0 turns the bound off.
  double readErrorRate = 0;
  double minErrorFreeShare = 0;
  // The growth of k after the start by the same bound: when set (and the
  // bound is on), k grows no further than the largest k whose expected
  // share of error-free k-mers stays at least minErrorFreeShare, and the
  // graph at that k is taken as it is. False: k grows up to maxKmerSize.
  bool boundKmerGrowth = false;
  // The choice among a finished graph's paths when there are more than
  // maxHapCnt: true: the reference path and two walks phased by the reads'
  // votes at the branches (see MultiKmerAssembler.cpp); false: all paths
  // enumerated and the best maxHapCnt by reads they hold whole.
  bool phaseOverflow = false;
  // With phaseOverflow: a walk that ends before the reference sink carries
  // on at the path k-mer its reads hold next (see MultiKmerAssembler.cpp).
  bool rejoinWalks = false;
  // With phaseOverflow: besides the two walks, up to this many walks for
  // each that make one of its closest choices the other way (0: none).
  int32_t phaseAlternatives = 0;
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
