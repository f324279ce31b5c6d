// KmerPathGraph: the compacted assembly graph of the multi-k-mer assembler.
// Junction k-mers are nodes; every unbranched chain between two junctions
// is one path carrying the chain's bases (from the first base of its start
// k-mer to the last base of its end k-mer, so neighbouring paths overlap by
// k bases). Every k-mer remembers where it occurs in the reference and in
// the reads, which lets the graph for k + 1 be derived from the graph for k.
//
// Stores only grow at the back and are cleared as a whole; removal marks an
// element not_valid. Searches run with explicit stacks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequence.h"

namespace GRAPH {

struct KmerHit {
  const ReadSequence* read = nullptr;  // not owned
  int32_t offset = 0;                  // first base of the k-mer in read->bases
};

struct KmerHits {
  int32_t k = 0;
  std::vector<KmerHit> hits;
};

struct KmerNode {
  std::vector<int32_t> inPaths;   // paths ending here, in the order added
  std::vector<int32_t> outPaths;  // paths starting here
  int32_t refHits = -1;           // hitPool index of the reference occurrences
  int32_t readHits = -1;          // hitPool index of the read occurrences
  int64_t depth = 0;              // read occurrences (countReadSupport)
  uint32_t isRef : 1 = 0;
  uint32_t not_valid : 1 = 0;
  uint32_t refStartAnchor : 1 = 0;  // the reference source, once in the reference
  uint32_t refEndAnchor : 1 = 0;    // the reference sink, once in the reference
  uint32_t color : 3 = 0;           // 0 new, 1 open, 2 done
  // Reference offset of a reference k-mer, or the distance hasLongIndel
  // gives the others. 32 bits, so long regions keep their offsets.
  int32_t pos = -1;
};

struct KmerPath {
  std::string seq;  // always longer than k
  int32_t start_kmer_id = -1;
  int32_t end_kmer_id = -1;
  int64_t headReads = 0;  // reads passing from the start k-mer into the path
  int64_t tailReads = 0;  // reads passing from the path into the end k-mer
  bool isRef = false;
  bool not_valid = false;
  bool onLoop = false;  // closes a cycle (hasLoop)
};

class KmerPathGraph {
 public:
  KmerPathGraph() = default;
  virtual ~KmerPathGraph();
  KmerPathGraph(const KmerPathGraph&) = delete;
  KmerPathGraph& operator=(const KmerPathGraph&) = delete;

  // Appends a fresh k-mer; returns its index.
  int32_t addKmer();
  // Appends a path; seq is moved into it (left empty).
  void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);
  // A fresh, empty hit record for k-mer length k (recycled from below
  // hitCursor first).
  int32_t allocHits(int k);
  // Empties the k-mers and paths; the hit records become reusable.
  void clear();

  // Reference positions of the reference k-mers and the anchors of the
  // reference source and sink.
  void set_refidx_start_end();
  // True when some cycle exists; marks every cycle-closing path onLoop.
  bool hasLoop();
  // True when a non-reference path's step count differs from the
  // reference distance it spans by more than maxIndelLen.
  bool hasLongIndel(int maxIndelLen);
  // Depth of every k-mer and the reads passing into and out of every path.
  void countReadSupport();
  // Joins the two paths around every k-mer with one way in and one way out
  // (not the reference source or sink); the lower path index survives.
  void mergePassThroughKmers();
  // Number of source-to-end paths, saturating at UINT64_MAX.
  uint64_t countHaplotypes();
  // Every path from a k-mer without in-paths to one without out-paths.
  void enumerateHaplotypes(std::vector<HaplotypeInfo>& out, bool verbose);
  // Compacts the graph (mergePassThroughKmers); removes no path.
  void adaptive_pruneGraph(int pruneMaxVars, double pruneInitErr, double pruneMinLod, double pruneMinSeedLod);
  // Dot text (call countReadSupport first).
  void writeDot(FILE* f) const;
  // Text dump; inconsistencies go to standard error.
  void print(FILE* f) const;

  int32_t validKmerCount() const;
  int32_t validPathCount() const;

  int32_t k = 0;
  int32_t ref_source = -1;
  int32_t ref_sink = -1;
  std::deque<KmerNode> kmers;
  std::deque<KmerPath> paths;
  std::deque<KmerHits> hitPool;
  int32_t hitCursor = -1;
};

}  // namespace GRAPH

// One attempt of the multi-k-mer assembler: status 0 failed, 2 assembled;
// the final path graph (null when the k-mer graph was rejected before
// conversion), the isolated pieces the fix-up set aside, and the haplotype
// count of the freshly converted graph. Owns its graph and vector.
struct KmerPathGraphResult {
  int32_t status = 0;
  GRAPH::KmerPathGraph* graph = nullptr;
  std::vector<HaplotypeInfo>* haps = nullptr;
  int32_t initHapCnt = 0;
  KmerPathGraphResult() = default;
  ~KmerPathGraphResult();
  KmerPathGraphResult(const KmerPathGraphResult&) = delete;
  KmerPathGraphResult& operator=(const KmerPathGraphResult&) = delete;
};
