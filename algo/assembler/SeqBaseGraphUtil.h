// Graph-level algorithms shared by the k-mer and sequence graphs: keeping
// only what lies on a reference-source-to-sink path, and the depth-first
// visit of the cycle test.
#pragma once

#include <vector>

#include "algo/assembler/SeqBaseGraph.h"

namespace GRAPH {

template <typename V, typename E>
struct SeqBaseGraphUtil {
  using Graph = SeqBaseGraph<V, E>;
  using Vertex = typename Graph::Vertex;

  static bool hasRefIn(const Graph& g, Vertex v) {
    auto [b, e] = g.inEdges(v);
    for (; b != e; ++b)
      if (g.edata(*b).isRef) return true;
    return false;
  }
  static bool hasRefOut(const Graph& g, Vertex v) {
    auto [b, e] = g.outEdges(v);
    for (; b != e; ++b)
      if (g.edata(*b).isRef) return true;
    return false;
  }

  // The graph's reference source, else the first vertex without an incoming
  // reference edge that has an outgoing one (or is the only vertex).
  static Vertex findRefSource(const Graph& g) {
    if (g.refSource != Graph::null_vertex()) return g.refSource;
    auto [b, e] = g.vertexRange();
    for (; b != e; ++b)
      if (!hasRefIn(g, *b) && (hasRefOut(g, *b) || g.vertexCount() == 1)) return *b;
    return Graph::null_vertex();
  }
  static Vertex findRefSink(const Graph& g) {
    if (g.refSink != Graph::null_vertex()) return g.refSink;
    auto [b, e] = g.vertexRange();
    for (; b != e; ++b)
      if (!hasRefOut(g, *b) && (hasRefIn(g, *b) || g.vertexCount() == 1)) return *b;
    return Graph::null_vertex();
  }

  // Removes every vertex without edges, in vertex order, except the
  // reference source (or, without one, a vertex that is the graph's only
  // vertex when it is examined).
  static void removeSingletonOrphanVertices(Graph& g) {
    auto [b, e] = g.vertexRange();
    for (auto it = b; it != e;) {
      Vertex v = *it++;
      if (g.inDegree(v) || g.outDegree(v)) continue;
      if (g.refSource != Graph::null_vertex() ? v == g.refSource : g.vertexCount() == 1) continue;
      g.removeVertex(v);
    }
  }

  // Marks in each vertex's index word whether the walk from start (forward
  // over out-edges, or backward over in-edges) reached it; colours end white.
  static void markReachable(Graph& g, Vertex start, bool forward) {
    auto [b, e] = g.vertexRange();
    for (auto it = b; it != e; ++it) g.vcolor(*it) = boost::white_color;
    std::vector<Vertex> stack;
    size_t n = g.vertexCount();
    stack.reserve(n > 3 ? n / 2 : 1);
    stack.push_back(start);
    while (!stack.empty()) {
      Vertex v = stack.back();
      stack.pop_back();
      if (forward) {
        auto [ob, oe] = g.outEdges(v);
        for (; ob != oe; ++ob)
          if (g.vcolor(g.target(*ob)) == boost::white_color) stack.push_back(g.target(*ob));
      } else {
        auto [ib, ie] = g.inEdges(v);
        for (; ib != ie; ++ib)
          if (g.vcolor(g.source(*ib)) == boost::white_color) stack.push_back(g.source(*ib));
      }
      g.vcolor(v) = boost::black_color;
    }
    for (auto it = b; it != e; ++it) {
      g[*it].index = g.vcolor(*it) == boost::black_color ? 1 : 0;
      g.vcolor(*it) = boost::white_color;
    }
  }

  // Removes every vertex that is not both reachable from the reference
  // source and able to reach the reference sink.
  static void removePathsNotConnectedToRef(Graph& g) {
    Vertex refSourceVertex = findRefSource(g);
    if (refSourceVertex == Graph::null_vertex())
      asm_check_failed("refSourceVertex != graph.null_vertex()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    Vertex refSinkVertex = findRefSink(g);
    if (refSinkVertex == Graph::null_vertex())
      asm_check_failed("refSinkVertex != graph.null_vertex()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    markReachable(g, refSourceVertex, true);
    std::vector<bool> fromSource;
    auto [b, e] = g.vertexRange();
    for (auto it = b; it != e; ++it) fromSource.push_back(g[*it].index == 1);
    markReachable(g, refSinkVertex, false);
    std::vector<Vertex> drop;
    size_t i = 0;
    for (auto it = b; it != e; ++it, ++i)
      if (!fromSource[i] || g[*it].index != 1) drop.push_back(*it);
    for (Vertex v : drop) g.removeVertex(v);
  }

  // Depth-first visit from a white vertex: gray while open, black when done;
  // an edge into a gray vertex sets cycle.
  static void visitForCycle(Graph& g, Vertex start, bool& cycle) {
    using OutIt = decltype(g.outEdges(start).first);
    std::vector<std::pair<Vertex, std::pair<OutIt, OutIt>>> stack;
    g.vcolor(start) = boost::gray_color;
    stack.push_back({start, g.outEdges(start)});
    while (!stack.empty()) {
      auto& [v, range] = stack.back();
      if (range.first == range.second) {
        g.vcolor(v) = boost::black_color;
        stack.pop_back();
        continue;
      }
      Vertex t = g.target(*range.first);
      ++range.first;
      boost::default_color_type c = g.vcolor(t);
      if (c == boost::gray_color) {
        cycle = true;
      } else if (c == boost::white_color) {
        g.vcolor(t) = boost::gray_color;
        stack.push_back({t, g.outEdges(t)});
      }
    }
  }

  // True when the graph has a cycle.
  static bool hasCycle(Graph& g) {
    auto [b, e] = g.vertexRange();
    for (auto it = b; it != e; ++it) g.vcolor(*it) = boost::white_color;
    bool cycle = false;
    for (auto it = b; it != e; ++it)
      if (g.vcolor(*it) == boost::white_color) visitForCycle(g, *it, cycle);
    return cycle;
  }
};

}  // namespace GRAPH
