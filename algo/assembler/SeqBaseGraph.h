// The assembly graphs: a directed graph on Boost's adjacency list (vertices
// in a list, so handles stay valid until removed; out-edges in vectors;
// in-edges kept too; edges in a list), the sequence-carrying SeqBaseGraph
// with its reference source and sink, the k-mer graph SeqKmerGraph and the
// sequence graph SeqStringGraph. Vertex and edge iteration follow insertion
// order. Colours are Boost's default colours (white 0, gray 1, black 4).
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/MultiSampleEdge.h"

// Source of vertex ids; never reset, so ids are unique across the graphs
// built from one factory.
struct IdFactory {
  int32_t next = 0;
  int32_t take() { return next++; }
};

namespace GRAPH {

struct MultiSampleKmerVertex {
  KMer* kmer = nullptr;  // owned by the KMerFactory
  char mark = 0;         // '+' for the vertex of a unique k-mer
  bool onRef = false;
  int32_t id = -1;
  int32_t kmerId = -1;

  std::string bases() const { return kmer ? std::string(kmer->bases, kmer->length) : std::string(); }
  char lastBase() const { return kmer && kmer->length ? kmer->bases[kmer->length - 1] : '\0'; }
};

struct SeqStringVertex {
  std::string sequence;
  char mark = 0;
  bool onRef = false;
  int32_t id = -1;
};

template <typename V>
struct VertexProp {
  boost::default_color_type color = boost::white_color;
  uint64_t index = 0;
  V data;
};

template <typename E>
struct EdgeProp {
  boost::default_color_type color = boost::white_color;
  E data;
};

template <typename V, typename E>
class DirectedGraph
    : public boost::adjacency_list<boost::vecS, boost::listS, boost::bidirectionalS, VertexProp<V>, EdgeProp<E>,
                                   boost::no_property, boost::listS> {
 public:
  using Base = boost::adjacency_list<boost::vecS, boost::listS, boost::bidirectionalS, VertexProp<V>, EdgeProp<E>,
                                     boost::no_property, boost::listS>;
  using Vertex = typename boost::graph_traits<Base>::vertex_descriptor;
  using Edge = typename boost::graph_traits<Base>::edge_descriptor;

  DirectedGraph() = default;
  virtual ~DirectedGraph() = default;
  DirectedGraph(const DirectedGraph&) = delete;
  DirectedGraph& operator=(const DirectedGraph&) = delete;

  static Vertex null_vertex() { return boost::graph_traits<Base>::null_vertex(); }
  Base& base() { return *this; }
  const Base& base() const { return *this; }

  V& vdata(Vertex v) { return (*this)[v].data; }
  const V& vdata(Vertex v) const { return (*this)[v].data; }
  E& edata(Edge e) { return (*this)[e].data; }
  const E& edata(Edge e) const { return (*this)[e].data; }
  boost::default_color_type& vcolor(Vertex v) { return (*this)[v].color; }
  boost::default_color_type& ecolor(Edge e) { return (*this)[e].color; }

  size_t vertexCount() const { return boost::num_vertices(base()); }
  size_t edgeCount() const { return boost::num_edges(base()); }
  size_t outDegree(Vertex v) const { return boost::out_degree(v, base()); }
  size_t inDegree(Vertex v) const { return boost::in_degree(v, base()); }
  Vertex source(Edge e) const { return boost::source(e, base()); }
  Vertex target(Edge e) const { return boost::target(e, base()); }
  auto vertexRange() const { return boost::vertices(base()); }
  auto edgeRange() const { return boost::edges(base()); }
  auto outEdges(Vertex v) const { return boost::out_edges(v, base()); }
  auto inEdges(Vertex v) const { return boost::in_edges(v, base()); }

  // First out-edge of u to v, if any.
  bool findEdge(Vertex u, Vertex v, Edge& out) const {
    auto [b, e] = outEdges(u);
    for (; b != e; ++b)
      if (target(*b) == v) {
        out = *b;
        return true;
      }
    return false;
  }

  Edge addEdge(Vertex u, Vertex v, const E& value) {
    EdgeProp<E> p;
    p.data = value;
    return boost::add_edge(u, v, p, base()).first;
  }
  void removeEdge(Edge e) {
    auto [b, end] = outEdges(source(e));
    bool found = false;
    for (; b != end && !found; ++b) found = *b == e;
    if (!found) asm_check_failed("rng.first != rng.second", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    boost::remove_edge(e, base());
  }

  // Removes v with all its edges; false for the null vertex.
  virtual bool removeVertex(Vertex v) {
    if (v == null_vertex()) return false;
    boost::clear_vertex(v, base());
    boost::remove_vertex(v, base());
    return true;
  }
};

template <typename V, typename E>
class SeqBaseGraph : public DirectedGraph<V, E> {
 public:
  using Vertex = typename DirectedGraph<V, E>::Vertex;
  using Edge = typename DirectedGraph<V, E>::Edge;
  using VertexValue = V;
  using EdgeValue = E;

  SeqBaseGraph(int k, IdFactory& ids) : kmerSize(k), idFactory(ids) { ASM_CHECK(kmerSize >= 1); }

  Vertex get_ref_source() const { return refSource; }
  Vertex get_ref_sink() const { return refSink; }

  // Adds a vertex holding value, with the next id of the factory.
  Vertex addVertex(const V& value) {
    VertexProp<V> p;
    p.data = value;
    p.data.id = idFactory.take();
    return boost::add_vertex(p, this->base());
  }

  // Adds a vertex holding value with the id it already has.
  Vertex addVertexKeepId(const V& value) {
    VertexProp<V> p;
    p.data = value;
    return boost::add_vertex(p, this->base());
  }

  // Adds e's support to the edge u -> v, or adds e as that edge; a new
  // reference edge marks both ends as on the reference.
  void addOrIncrementEdge(Vertex u, Vertex v, const E& e) {
    Edge found;
    if (this->findEdge(u, v, found)) {
      E& d = this->edata(found);
      d.multiplicity += e.multiplicity;
      if (e.isRef) d.isRef = true;
      return;
    }
    this->addEdge(u, v, e);
    if (e.isRef) {
      this->vdata(u).onRef = true;
      this->vdata(v).onRef = true;
    }
  }

  int32_t kmerSize;
  Vertex refSource = DirectedGraph<V, E>::null_vertex();
  Vertex refSink = DirectedGraph<V, E>::null_vertex();
  IdFactory& idFactory;
};

using SeqStringGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
 public:
  SeqKmerGraph(int k, IdFactory& ids, int capacity)
      : SeqBaseGraph(k, ids), singleSampleCapacity(capacity) {}

  virtual MultiSampleEdge* createEdge(bool isRef, int multiplicity) {
    auto* e = new MultiSampleEdge();
    e->init(isRef, size_t(multiplicity), size_t(singleSampleCapacity));
    return e;
  }

  // A new sequence graph with one vertex per k-mer vertex (the whole k-mer
  // for a vertex without in-edges, else its last base) and the edges merged
  // by endpoints. The k-mer graph is unchanged.
  SeqStringGraph* toSequenceGraph(IdFactory& ids) const;

  int32_t singleSampleCapacity;
  int32_t refSourceKmerId = -1;
  int32_t refSinkKmerId = -1;
};

}  // namespace GRAPH
