// The graph-split route of MultiKmerAssembler (getHaplotypeByGraphSplit):
// a finished path graph is copied into a unitig-thread graph that keeps
// only the steps the reference or some read walk takes, and every repeat
// of it (an x-shape: a chain that two or more branches enter and two or
// more leave) is split into one copy per way through that read walks or
// read pairs support. An acyclic result is read off source to sink.
#pragma once

#include <boost/graph/adjacency_list.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadThread.h"

namespace GRAPH {
class KmerPathGraph;
}

// Vertices stand for path-graph vertices (uids); several may carry one uid
// once repeats are split. Vertices are never removed.
class UnitigThreadGraph {
 public:
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property,
                                      boost::no_property, boost::no_property, boost::listS>;
  using Vertex = size_t;
  using Edge = Graph::edge_descriptor;

  // Appends a vertex standing for uid (-1 the source, -2 the sink).
  Vertex addNode(int uid);
  // Adds u->v unless some edge u->v exists.
  void addEdge(Vertex u, Vertex v);
  // Adds u->v even when one exists.
  void addEdgeAlways(Vertex u, Vertex v) { boost::add_edge(u, v, g); }
  // Removes every edge u->v.
  void removeEdge(Vertex u, Vertex v) { boost::remove_edge(u, v, g); }

  size_t vertexCount() const { return boost::num_vertices(g); }
  size_t inDegree(Vertex v) const { return boost::in_degree(v, g); }
  size_t outDegree(Vertex v) const { return boost::out_degree(v, g); }
  Vertex source(Edge e) const { return boost::source(e, g); }
  Vertex target(Edge e) const { return boost::target(e, g); }

  Graph g;
  std::vector<int32_t> v2uids;
};

class GraphSplit {
 public:
  using Vertex = UnitigThreadGraph::Vertex;

  // Evidence for one (in-branch, out-branch) pair of an x-shape. The
  // counters are 32-bit so deep data does not wrap them.
  struct InOutCell {
    uint32_t cnt = 0;          // read walks from the in-branch through the chain to the out-branch
    uint32_t readpairCnt = 0;  // read pairs with one read on each side
    bool ref = false;          // the reference takes this way
    bool link = false;         // the split joins the two branches
    bool inSelfLoop = false;   // the in-branch is the chain's tail
    bool outSelfLoop = false;  // the out-branch is the chain's head
  };

  // A node of a bounded tree of paths around a chain.
  struct TraceTreeNode {
    std::vector<Vertex> vs;
    std::vector<size_t> dists;
    std::vector<TraceTreeNode> children;
  };

  struct XShape {
    std::vector<Vertex> vs;   // the chain, head to tail
    std::vector<size_t> uids;
    size_t len = 0;           // bases of the chain
    int32_t stage = 0;
    double priority = 0;
    size_t numIn = 0;
    size_t numOut = 0;
    std::vector<Vertex> in_vs;   // sources of the head's in-edges
    std::vector<Vertex> out_vs;  // targets of the tail's out-edges
    std::vector<std::vector<InOutCell>> cells;
    TraceTreeNode fwdRoot;
    TraceTreeNode bwdRoot;
    bool hasSelfLoop = false;

    // "V<chain> P<uids> len=.. stage=.. priority=.." (no line break).
    void print(FILE* out) const;
  };

  // One entry per surviving branch: its index and its frontier.
  using MatchResult = std::vector<std::pair<size_t, std::vector<Vertex>>>;

  GraphSplit(const GRAPH::KmerPathGraph& graph, const std::vector<ReadThread>& threads, const ReadThread& refThread,
             const std::vector<std::vector<size_t>>& startIndex, const std::vector<int32_t>& mates, size_t meanISize,
             const MultiKmerAssembler::PruneParam* params, bool debug, std::string name)
      : graph(graph),
        threads(threads),
        refThread(refThread),
        startIndex(startIndex),
        mates(mates),
        meanISize(meanISize),
        params(params),
        debug(debug),
        name(std::move(name)) {}
  ~GraphSplit() { delete utGraph; }
  GraphSplit(const GraphSplit&) = delete;
  GraphSplit& operator=(const GraphSplit&) = delete;

  // ---- the unitig-thread graph ----
  // One vertex per valid uid, the source and the sink, and the steps of the
  // reference and then of the read walks. Needs a non-empty reference walk.
  void initUtGraph();
  // uidThreadPos, uidRefPos and v2readpairIdx.
  void initReadIndexes();
  // Whether rt's uids can be followed from v (its first uid is not compared).
  bool threadMatchesFrom(Vertex v, const ReadThread& rt) const;
  // Keeps in v's read-pair list only the walks that can still be followed.
  void refilterReadPairs(Vertex v);
  void writeDot(FILE* out) const;

  // ---- x-shapes ----
  bool findXShape(Vertex v, XShape* shape) const;
  bool prepareXShape(XShape* shape) const;
  void match(Vertex v, const ReadThread& rt, int pos, bool forward, MatchResult& result, bool isRef) const;
  void checkInOutByThreads(XShape* shape) const;

  // ---- read pairs ----
  void traceTree(XShape* shape, bool forward, TraceTreeNode& root, size_t maxDist) const;
  static void collectTreePaths(const TraceTreeNode& node, std::vector<std::vector<Vertex>>& out);
  void printTraceTreeNode(FILE* out, const TraceTreeNode& node, size_t depth) const;
  void checkInOutByPair(XShape* shape) const;

  // ---- the split ----
  void splitByReadThreadAndPair();

  // ---- reading the result ----
  // Number of source-to-sink paths, saturating at UINT64_MAX; the graph
  // must be acyclic.
  uint64_t countAllPaths() const;
  void getAllPaths(std::deque<std::vector<size_t>>& out) const;
  double getPathScore(const std::vector<size_t>& path) const;

  const GRAPH::KmerPathGraph& graph;
  const std::vector<ReadThread>& threads;
  const ReadThread& refThread;
  const std::vector<std::vector<size_t>>& startIndex;
  const std::vector<int32_t>& mates;
  size_t meanISize;
  const MultiKmerAssembler::PruneParam* params;
  bool debug;
  std::string name;
  UnitigThreadGraph* utGraph = nullptr;
  Vertex vS = Vertex(-1);
  Vertex vT = Vertex(-1);
  std::vector<std::vector<std::pair<size_t, size_t>>> uidThreadPos;
  std::vector<std::vector<size_t>> uidRefPos;
  std::deque<std::vector<size_t>> v2readpairIdx;

 private:
  size_t uidLen(int32_t uid) const;
  // Appends a copy of the chain (with its read-pair lists), consecutive
  // copies joined; returns its vertices.
  std::vector<Vertex> copyChain(const XShape& s);
  void dumpDot(const char* fileName) const;
};

// True when the graph has a directed cycle.
bool hasCycle(const UnitigThreadGraph& g);
