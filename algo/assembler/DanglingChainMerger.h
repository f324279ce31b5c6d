// Recovery of dangling ends of a read-threading k-mer graph: a branch that
// leaves the reference and ends (tail) or begins (head) without rejoining it
// is aligned to the reference path, and when the alignment is simple enough
// one edge of weight 1 joins it back where the two sequences agree again.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

class SeqKmerGraphDanglingChainMerger {
 public:
  using Vertex = SeqKmerGraph::Vertex;
  using Edge = SeqKmerGraph::Edge;

  struct DanglingChainMergeHelper {
    std::vector<Vertex> altPath;
    std::vector<Vertex> refPath;
    std::string altBases;
    std::string refBases;
    Cigar cigar;
  };

  SeqKmerGraphDanglingChainMerger(int maxMismatches, KMerFactory* factory, SeqKmerGraph* graph)
      : maxMismatches(maxMismatches), kmerFactory(factory), graph(graph) {}

  void recoverDanglingTails(int pruneFactor, int minDanglingLength);
  void recoverDanglingHeads(int pruneFactor, int minDanglingLength);
  int recoverDanglingTail(Vertex v, int pruneFactor, int minDanglingLength);
  int recoverDanglingHead(Vertex v, int pruneFactor, int minDanglingLength);
  int mergeDanglingTail(DanglingChainMergeHelper record);
  int mergeDanglingHead(DanglingChainMergeHelper& record);
  bool extendAltPath(DanglingChainMergeHelper& record, int n);
  static Edge addEdgeIfAbsent(SeqKmerGraph& g, Vertex u, Vertex v, const MultiSampleEdge& e);

  int32_t maxMismatches;
  KMerFactory* kmerFactory;
  SeqKmerGraph* graph;

 private:
  void align(DanglingChainMergeHelper& r) const;
  bool isRefSource(Vertex v) const;
  bool isRefSink(Vertex v) const;
};

}  // namespace GRAPH
