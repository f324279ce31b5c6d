// ReadSequenceKmerGraphBuilder: threads the assembly input of one region
// into a k-mer graph for one k-mer size.
//
// Every usable sequence's k-mer ids are computed once through the caller's
// KMerFactory. buildGraph counts the k-mers that repeat inside a sequence
// (non-unique), may reject the k-mer size for them, and raises counts
// backwards when a read starts inside the graph; buildGraphNoUniqueCheck
// treats every k-mer as unique. The reference fixes the graph's source and
// sink; a reference that repeats a k-mer in the no-check mode reuses the
// k-mer's vertex and closes a cycle.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequence.h"
#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

struct ReadSequenceWithKmerCache {
  const ReadSequence* sequenceForKmers = nullptr;
  std::vector<uint64_t> kmerIds;  // positions 0 .. stop - k
};

struct KmerThreadingInfo {
  int32_t kmerSize = 0;
  std::vector<std::pair<const ReadSequence*, int64_t>> positions;
};

class ReadSequenceKmerGraphBuilder {
 public:
  using Vertex = SeqKmerGraph::Vertex;

  ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& reads, int kmerSize,
                               bool startAtExistingVertex, bool unused, char unusedQuality,
                               int singleSampleCapacity, bool allowRefNonUnique, bool allowNonUnique);
  ~ReadSequenceKmerGraphBuilder();
  ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
  ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

  // A new graph owned by the caller; null when the k-mer size is rejected.
  SeqKmerGraph* buildGraph(IdFactory& ids, uint32_t debugFlags);
  // A new graph owned by the caller; never null.
  SeqKmerGraph* buildGraphNoUniqueCheck(IdFactory& ids, uint32_t debugFlags);

  void handleReadSequence(SeqKmerGraph& g, const ReadSequenceWithKmerCache& s);
  Vertex traceNextKmerNotFound(SeqKmerGraph& g, Vertex v, const ReadSequenceWithKmerCache& s, size_t position);
  int64_t findStart(const ReadSequenceWithKmerCache& s) const;
  void buildKmerVertexTable(const SeqKmerGraph& g, std::vector<Vertex>& table) const;
  void getInvEvidence(const std::set<int>& skip, KmerThreadingInfo& info) const;
  // Appends every k-mer occurrence of the cached sequences whose k-mer
  // nodeOfKmer maps to a node n >= 0: a reference occurrence to the hit
  // record nodes[n], a read occurrence to nodes[n + offset].
  void collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer, std::deque<KmerHits>& nodes,
                              int32_t offset) const;
  // The same for one cached sequence, every occurrence to nodes[n].
  void collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer, const ReadSequenceWithKmerCache& s,
                              std::deque<KmerHits>& nodes) const;
  // Rewrites bases into corrSeq: every stretch whose k-mers have no vertex
  // in the graph (after the head) is replaced by the graph path between the
  // surviving k-mers around it that matches it best. True when corrSeq
  // differs from the bases.
  bool correctSeq(const SeqKmerGraph& g, const std::vector<Vertex>& kmerVertexTable, const char* bases,
                  size_t length, int maxPaths, std::string& corrSeq, int debug) const;
  // Walks of 1 .. maxSteps edges from `from` that reach `to`, breadth first;
  // the search stops as soon as one level holds more than maxPaths walks.
  static void getLinkedPaths(const SeqKmerGraph& g, Vertex from, Vertex to, int maxSteps, int maxPaths,
                             std::vector<std::vector<Vertex>>& found, std::vector<std::vector<Vertex>>& frontier);
  std::string toString() const { return "ReadThreadingAssembler{kmerSize=" + std::to_string(kmerSize) + "}"; }
  static void printGraph(const SeqKmerGraph& g, std::ostream& os);

  int32_t kmerSize;
  int32_t singleSampleCapacity;
  KMerFactory& kmerFactory;
  bool alreadyBuilt = false;
  int32_t threadingCount = 0;
  const ReadSequenceList& reads;
  std::vector<int32_t> nonUniqueCount;
  std::vector<Vertex> uniqueVertex;
  // Per k-mer id, the number (from 1) of the last sequence in which
  // countNonUnique saw it once and twice.
  std::vector<uint32_t> seenOnce, seenTwice;
  bool increaseCountsBackwards = true;
  bool increaseCountsThroughBranches = false;
  int32_t refSourceIdx = -1;
  bool allowRefNonUnique;
  bool allowNonUnique;
  bool startAtExistingVertex;
  std::vector<std::pair<const char*, std::vector<ReadSequenceWithKmerCache*>>> samples;

 private:
  SeqKmerGraph* build(IdFactory& ids, uint32_t debugFlags, bool check);
  bool countNonUnique();  // true when the reference repeats a k-mer
  void clearSamples();
  Vertex newVertex(SeqKmerGraph& g, uint64_t id);
  void increaseCountsBackwardsFrom(SeqKmerGraph& g, Vertex w, const KMer& k, int offset, int count);
  bool noCheck = false;
};

}  // namespace GRAPH
