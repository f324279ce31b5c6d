// Pruning of read-threading k-mer graphs: chains (maximal linear runs of
// edges), removal of weakly supported chains off the reference, and the
// adaptive method that grows trusted chains from well-supported seeds by
// the log odds of their ends' support.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

struct Chain {
  std::vector<SeqKmerGraph::Edge> edges;  // in path order
  int64_t edgeCount = 0;
  SeqKmerGraph::Vertex lastVertex = SeqKmerGraph::null_vertex();
};

using ChainList = std::vector<std::unique_ptr<Chain>>;

// The chains starting at vertices without in-edges and at every chain end
// reached from them, in discovery order.
ChainList collectChains(const SeqKmerGraph& g);

// Removes every chain whose edges are all off the reference with a pruning
// multiplicity below pruneFactor, then the vertices left without edges.
void pruneLowWeightChains(SeqKmerGraph& g, int pruneFactor);

// Removes the chains that growth from the seeds never accepts, in two
// passes (the second with the error rate estimated by the first).
void pruneAdaptively(SeqKmerGraph& g, int maxVars, double initErr, double minLod, double minSeedLod);

// The chains of chains (in their order) that are not accepted.
std::vector<const Chain*> findErrorChains(const SeqKmerGraph& g, const ChainList& chains, int maxVars,
                                          double errorRate, double minLod, double minSeedLod);

// Base-10 log odds that a chain end with own support y against competing
// support a is real rather than error at rate x.
double endLogOdds(int other, int supporting, double errorRate);

// The quantised error rate used by findErrorChains: Q and 10^(-Q/10).
int32_t errorRateQuality(double errorRate);
double quantisedErrorRate(double errorRate);

double digamma(double x);

}  // namespace GRAPH
