// The feature thread graph of one phasing region: one vertex per center
// (feature) of a clustering window, an edge from a feature to one of the
// next window when reads support both, with the number of such reads. The
// split object builds and prunes the graph, splits it where several
// branches meet and part again (x shapes) by the reads that cross, and
// searches the two haplotypes of a diploid sample by dynamic programming.
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/locus.h"

namespace PHASER {

struct Feature {
  Locus locus = 0;
  int32_t idx = -1;
  bool operator==(const Feature& o) const { return locus == o.locus && idx == o.idx; }
  bool operator!=(const Feature& o) const { return !(*this == o); }
  bool operator<(const Feature& o) const { return locus != o.locus ? locus < o.locus : idx < o.idx; }
};

struct FeatureThread {
  std::vector<Feature> features;
  std::string name;
};

// The region's feature list from its window records (phase blocks, one per
// clustering window, in window order): one feature per center of each
// window, at the locus of the window's first variant.
template <class Window>
std::vector<Feature> featureList(const std::vector<Window>& windows) {
  std::vector<Feature> out;
  for (const Window& w : windows)
    for (size_t c = 0; c < w.haps.size(); ++c) out.push_back(Feature{w.variants[0].pos, static_cast<int32_t>(c)});
  return out;
}

// One read as the centers it supports, window after window from the first
// window that ends after its start to the last that starts before its end:
// the unique best-scoring center of the read's entry, -1 without an entry or
// on a tie.
template <class Window>
FeatureThread featureThread(const std::vector<Window>& windows, Locus start, Locus end, const std::string& name) {
  FeatureThread t;
  t.name = name;
  size_t k = 0;
  while (k < windows.size() && windows[k].e <= start) ++k;
  for (; k < windows.size() && windows[k].s < end; ++k) {
    int32_t idx = -1;
    auto it = windows[k].read_scores.find(name);
    if (it != windows[k].read_scores.end()) {
      const std::vector<double>& sc = it->second.scores;
      for (size_t c = 0; c < sc.size(); ++c) {
        if (idx < 0 || sc[c] > sc[static_cast<size_t>(idx)])
          idx = static_cast<int32_t>(c);
      }
      for (size_t c = 0; c < sc.size() && idx >= 0; ++c)
        if (static_cast<int32_t>(c) != idx && sc[c] == sc[static_cast<size_t>(idx)]) idx = -1;
    }
    t.features.push_back(Feature{windows[k].variants[0].pos, idx});
  }
  return t;
}

class FeatureThreadGraph {
 public:
  struct EdgeProp {
    int32_t count = 0;
  };
  using Graph = boost::adjacency_list<boost::listS, boost::vecS, boost::bidirectionalS, boost::no_property, EdgeProp,
                                      boost::no_property, boost::listS>;
  using Vertex = uint64_t;
  using Edge = Graph::edge_descriptor;

  Vertex addNode(const Feature& f);
  void addEdge(Vertex u, Vertex v, int32_t count);
  // The edge u -> v, when there is one.
  bool findEdge(Vertex u, Vertex v, Edge* e = nullptr) const;
  void removeEdge(Edge e) { boost::remove_edge(e, g); }
  void prune(int32_t prune_factor, FeatureThreadGraph& out, double prune_ratio) const;

  size_t vertexCount() const { return v2features.size(); }
  size_t inDegree(Vertex v) const { return boost::in_degree(v, g); }
  size_t outDegree(Vertex v) const { return boost::out_degree(v, g); }
  int32_t count(Edge e) const { return g[e].count; }

  Graph g;
  std::vector<Feature> v2features;
  std::vector<int32_t> inCount;
  std::vector<int32_t> outCount;
};

// One haplotype path of the diploid search up to the current window.
struct HaplotypeInfo {
  std::vector<uint64_t> vss;
  std::vector<Feature> hap;
  // Shared between the paths that a step does not change.
  std::shared_ptr<const std::vector<int32_t>> matched;
  std::vector<std::pair<int32_t, int32_t>> thread_pos;
  int32_t penalty = 0;
};

// One candidate state of the diploid search at one window.
struct DynamicProgrammingNode {
  std::pair<uint64_t, uint64_t> vs;
  std::pair<HaplotypeInfo, HaplotypeInfo> haps;
  // Threads in the matched lists of both paths (the two paths of a node
  // come from one node before, so a thread finishes on both at once or is
  // active on neither after finishing on one).
  int32_t bothMatched = 0;
  bool assigned = false;
  void debugPrint(FILE* out) const;
};

class FeatureThreadGraphSplit {
 public:
  using Vertex = FeatureThreadGraph::Vertex;

  using HaplotypeInfo = PHASER::HaplotypeInfo;
  using DynamicProgrammingNode = PHASER::DynamicProgrammingNode;

  struct XShape {
    std::vector<Vertex> chain;
    std::vector<Feature> features;
    uint32_t len = 0;
    int32_t stage = 0;
    double priority = 0;
    uint64_t seq = 0;  // order of entry, for equal stage and priority
    std::vector<Vertex> in_vs, out_vs;
    struct Cell {
      uint32_t count = 0;
      bool linked = false;
    };
    std::vector<Cell> in_out_cnt;  // n_in rows of n_out cells
    Cell& cell(size_t i, size_t o) { return in_out_cnt[i * out_vs.size() + o]; }
  };

  FeatureThreadGraphSplit() = default;
  FeatureThreadGraphSplit(const FeatureThreadGraphSplit&) = delete;
  FeatureThreadGraphSplit& operator=(const FeatureThreadGraphSplit&) = delete;

  void initFtGraph();
  void buildFeatureIndex();
  void writeDot(FILE* out) const;
  // Writes the dot text to the file named from the pattern and the region
  // name; a file that cannot be made is skipped.
  void dumpDot(const char* pattern, int number = -1) const;
  // Builds the graph, prunes it, splits it (the caller's pipeline).
  void prepare();
  void splitByReadThread();
  bool findXShape(Vertex v, XShape& x) const;
  bool refreshXShape(XShape& x) const;
  void countXShapeLinks(XShape& x) const;
  void match(Vertex v, const FeatureThread& t, int pos, bool forward,
             std::vector<std::pair<size_t, std::vector<Vertex>>>& result) const;

  bool callDipoldyByDP(std::vector<std::vector<Feature>>& haps, std::vector<uint8_t>& flags,
                       std::vector<std::set<int32_t>>& threadSets) const;
  void updateHaplotypeInfo(const HaplotypeInfo& prev, Vertex v, const Feature& f, HaplotypeInfo& out) const;
  bool fullMatch(Vertex v, const FeatureThread& t, int pos) const;
  bool isLinked(Vertex u, Vertex v) const;

  const std::vector<Feature>* features = nullptr;
  const std::vector<FeatureThread>* threads = nullptr;
  int32_t prune_factor = 3;
  double prune_ratio = 0.15;
  bool debug = false;
  std::string name;
  std::map<Feature, uint64_t> featureIndex;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> featureOccurrences;
  std::unique_ptr<FeatureThreadGraph> graph;

 private:
  int score(const DynamicProgrammingNode& n) const;
  int32_t finishingOnBoth(const HaplotypeInfo& a, const HaplotypeInfo& b) const;
  void printXShape(const XShape& x, bool lists) const;
  mutable int dotNumber = 0;
};

}  // namespace PHASER
