/*
 * Builds a sequence graph from a k-mer graph in two passes, vertices before edges, so that both
 * ends of an edge are already mapped when it is added.
 */
#include "algo/assembler/SeqBaseGraph.h"

#include <map>
#include <memory>

namespace GRAPH {

SeqStringGraph* SeqKmerGraph::toSequenceGraph(IdFactory& ids) const {
  auto g = std::make_unique<SeqStringGraph>(kmerSize, ids);
  std::map<Vertex, SeqStringGraph::Vertex> map;
  auto [vb, ve] = vertexRange();
  for (; vb != ve; ++vb) {
    const MultiSampleKmerVertex& kv = vdata(*vb);
    SeqStringVertex sv;
    // With k = 3 the path ACG -> CGT -> GTA becomes ACG, T, A.
    sv.sequence = inDegree(*vb) == 0 ? kv.bases() : std::string(1, kv.lastBase());
    sv.mark = kv.mark;
    sv.onRef = false;
    map[*vb] = g->addVertex(sv);
  }
  auto [eb, ee] = edgeRange();
  for (; eb != ee; ++eb) {
    const MultiSampleEdge& ke = edata(*eb);
    g->addOrIncrementEdge(map[source(*eb)], map[target(*eb)], SimpleEdge(ke.multiplicity, ke.isRef));
  }
  return g.release();
}

}  // namespace GRAPH
