/*
 * Builds a graph of features linked by the threads that pass through them, untangles its
 * crossings, and then finds a pair of paths through it. prepare() must come first: it counts the
 * links between neighbouring features, drops weak edges, and splits each crossing whose threads
 * show which entry goes with which exit. callDipoldyByDP() then walks the finished graph window by
 * window, keeping for each pair of vertices the best-scoring pair of paths and the threads that
 * agree with them. Vertices are indexes into parallel arrays, so a vertex number stays usable
 * while splitting adds copies and removes edges.
 */
#include "algo/phaser/FeatureThreadGraph.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/procguard.h"

namespace PHASER {

// ---------------------------------------------------------------- graph

FeatureThreadGraph::Vertex FeatureThreadGraph::addNode(const Feature& f) {
  const Vertex v = boost::add_vertex(g);
  // The feature and count arrays are indexed by vertex number, so the new number must equal their
  // current length. Adding a vertex by another route would shift every later lookup.
  assert(v == v2features.size() && "v == v2features.size()");
  v2features.push_back(f);
  inCount.push_back(0);
  outCount.push_back(0);
  return v;
}

// Linear scan of the out-edges of u. On success the edge is stored through e if e is not null; on
// failure *e is left untouched.
bool FeatureThreadGraph::findEdge(Vertex u, Vertex v, Edge* e) const {
  for (auto [it, end] = boost::out_edges(u, g); it != end; ++it)
    if (boost::target(*it, g) == v) {
      if (e) *e = *it;
      return true;
    }
  return false;
}

// Adding the same pair again raises the count of the existing edge instead of making a parallel
// one. The totals per vertex grow by the same amount, so counts 1, 1 and 3 on one pair leave a
// single edge of 5.
void FeatureThreadGraph::addEdge(Vertex u, Vertex v, int32_t count) {
  Edge e;
  if (!findEdge(u, v, &e)) e = boost::add_edge(u, v, g).first;
  g[e].count += count;
  outCount[u] += count;
  inCount[v] += count;
}

void FeatureThreadGraph::prune(int32_t factor, FeatureThreadGraph& out, double ratio) const {
  // Vertices are copied in order, with or without edges, so an empty out gets the same numbers as
  // this graph and the edges below can reuse u and v directly.
  for (Vertex v = 0; v < vertexCount(); ++v) out.addNode(v2features[v]);
  for (auto [it, end] = boost::edges(g); it != end; ++it) {
    const Vertex u = boost::source(*it, g), v = boost::target(*it, g);
    const int32_t c = g[*it].count;
    if (c >= factor || c >= outCount[u] * ratio || c >= inCount[u] * ratio) out.addEdge(u, v, c);
  }
}

// ---------------------------------------------------------------- split object

void FeatureThreadGraphSplit::initFtGraph() {
  // Runs once per object, since the graph must not exist yet. Each edge count ends up as the
  // number of times threads step directly from one feature to the next.
  assert(graph == nullptr && "graph == __null");
  graph = std::make_unique<FeatureThreadGraph>();
  std::map<Feature, Vertex> vertexOf;
  // Features with a negative idx get no vertex, so no path can pass through one.
  for (const Feature& f : *features)
    if (f.idx >= 0) vertexOf[f] = graph->addNode(f);
  for (const FeatureThread& t : *threads) {
    for (size_t i = 0; i + 1 < t.features.size(); ++i) {
      const Feature &a = t.features[i], &b = t.features[i + 1];
      // A negative idx breaks the link: in a thread a, -1, b neither step makes an edge, and a is
      // not joined to b across the gap.
      if (a.idx < 0 || b.idx < 0) continue;
      auto x = vertexOf.find(a), y = vertexOf.find(b);
      if (x != vertexOf.end() && y != vertexOf.end()) graph->addEdge(x->second, y->second, 1);
    }
  }
}

// Records for each feature every (thread, position) where it occurs, so that countXShapeLinks
// visits only threads that touch a crossing instead of scanning them all.
void FeatureThreadGraphSplit::buildFeatureIndex() {
  featureIndex.clear();
  for (size_t i = 0; i < features->size(); ++i) featureIndex[(*features)[i]] = i;
  featureOccurrences.assign(features->size(), {});
  for (size_t t = 0; t < threads->size(); ++t) {
    const auto& fs = (*threads)[t].features;
    for (size_t j = 0; j < fs.size(); ++j) {
      // A thread feature missing from the feature list is filed under slot 0. Readers of a slot
      // must therefore compare the feature itself again, as countXShapeLinks does.
      auto it = featureIndex.emplace(fs[j], 0).first;
      if (featureOccurrences.empty()) featureOccurrences.resize(1);
      featureOccurrences[it->second].emplace_back(t, j);
    }
  }
}

void FeatureThreadGraphSplit::writeDot(FILE* out) const {
  const FeatureThreadGraph& G = *graph;
  fputs("digraph FeatureThread{", out);
  for (Vertex v = 0; v < G.vertexCount(); ++v)
    fprintf(out, "\tV%d [%s label=\"V%d_%d_%d\"];\n", static_cast<int>(v), G.v2features[v].idx == 0 ? "shape=box" : "",
            static_cast<int>(v), static_cast<int>(G.v2features[v].locus), G.v2features[v].idx);
  for (auto [it, end] = boost::edges(G.g); it != end; ++it) {
    const Vertex u = boost::source(*it, G.g), v = boost::target(*it, G.g);
    // An edge is red only when both of its ends have idx 0; those same vertices are drawn as
    // boxes.
    const bool red = G.v2features[u].idx == 0 && G.v2features[v].idx == 0;
    fprintf(out, "\tV%d -> V%d [color=%s label=\"%d\"];\n", static_cast<int>(u), static_cast<int>(v),
            red ? "red" : "blue", G.g[*it].count);
  }
  fputs("}", out);
}

// The pattern is used as the format string: it must take the name as %s and, when number is not
// negative, an integer after it. If the file can't be opened, the dump is skipped silently.
void FeatureThreadGraphSplit::dumpDot(const char* pattern, int number) const {
  char path[512];
  if (number < 0)
    snprintf(path, sizeof path, pattern, name.c_str());
  else
    snprintf(path, sizeof path, pattern, name.c_str(), number);
  FILE* f = fopen(path, "w");
  if (!f) return;
  writeDot(f);
  fclose(f);
}

// The order matters: pruning needs the counted graph, and splitting needs both the pruned graph
// and the occurrence index. The index holds thread positions, not vertices, so replacing the graph
// does not make it stale.
void FeatureThreadGraphSplit::prepare() {
  initFtGraph();
  buildFeatureIndex();
  if (debug) dumpDot("split_%s_init.dot");
  auto pruned = std::make_unique<FeatureThreadGraph>();
  graph->prune(prune_factor, *pruned, prune_ratio);
  graph = std::move(pruned);
  if (debug) dumpDot("split_%s_prune.dot");
  splitByReadThread();
  if (debug) dumpDot("split_%s_done.dot");
}

// ---------------------------------------------------------------- x shapes

bool FeatureThreadGraphSplit::findXShape(Vertex v, XShape& x) const {
  const FeatureThreadGraph& G = *graph;
  // An x shape is a chain entered by at least two edges and left by at least two, with no branch
  // in between. With A->C, B->C, C->D, D->E and D->F, starting at C gives the chain C, D. A single
  // vertex with two entries and two exits is a chain of one. On false, x may already be partly
  // overwritten.
  if (G.inDegree(v) < 2 || G.outDegree(v) == 0) return false;
  x.chain.clear();
  Vertex d = v;
  for (;;) {
    x.chain.push_back(d);
    if (G.outDegree(d) > 1) break;
    d = boost::target(*boost::out_edges(d, G.g).first, G.g);
    // The walk fails at a dead end, on coming back to the start, or where another edge joins. A
    // joining vertex may begin a shape of its own, which is found when the search starts there.
    if (G.outDegree(d) == 0 || d == v || G.inDegree(d) != 1) return false;
  }
  x.features.clear();
  for (Vertex c : x.chain) x.features.push_back(G.v2features[c]);
  // The distance in locus between the chain's ends serves as priority, and smaller values are
  // taken first. A one-vertex chain has length 0 and so goes before longer ones.
  x.len = x.features.back().locus - x.features.front().locus;
  x.priority = x.len;
  x.stage = 0;
  return true;
}

// Shapes wait in the queue while other splits change edges, so the degrees at both ends are
// checked again and the neighbour lists are rebuilt just before use. It also zeroes the counts,
// which countXShapeLinks relies on.
bool FeatureThreadGraphSplit::refreshXShape(XShape& x) const {
  const FeatureThreadGraph& G = *graph;
  const Vertex first = x.chain.front(), last = x.chain.back();
  if (G.inDegree(first) < 2 || G.outDegree(last) < 2) return false;
  x.in_vs.clear();
  x.out_vs.clear();
  for (auto [it, end] = boost::in_edges(first, G.g); it != end; ++it) x.in_vs.push_back(boost::source(*it, G.g));
  for (auto [it, end] = boost::out_edges(last, G.g); it != end; ++it) x.out_vs.push_back(boost::target(*it, G.g));
  x.in_out_cnt.assign(x.in_vs.size() * x.out_vs.size(), XShape::Cell{});
  return true;
}

// Finds which neighbours of v the thread can continue into, from position pos onwards or
// backwards. One entry in result is a clear answer, none means no fit, and two or more mean the
// thread ended before it could decide.
void FeatureThreadGraphSplit::match(Vertex v, const FeatureThread& t, int pos, bool forward,
                                    std::vector<std::pair<size_t, std::vector<Vertex>>>& result) const {
  const FeatureThreadGraph& G = *graph;
  const auto& r = t.features;
  result.clear();
  assert((pos >= 0) && (pos < (int)r.size()) && "(pos>=0) && (pos < (int)r.size())");
  auto neighbours = [&](Vertex x, auto&& visit) {
    if (forward) {
      for (auto [it, end] = boost::out_edges(x, G.g); it != end; ++it) visit(boost::target(*it, G.g));
    } else {
      for (auto [it, end] = boost::in_edges(x, G.g); it != end; ++it) visit(boost::source(*it, G.g));
    }
  };
  // The index counts every neighbour, matching or not, in edge order. It is therefore the same
  // index as in in_vs or out_vs, provided the graph has not changed since refreshXShape.
  size_t i = 0;
  neighbours(v, [&](Vertex y) {
    if (r[pos].idx >= 0 && G.v2features[y] == r[pos]) result.push_back({i, {y}});
    ++i;
  });
  const int step = forward ? 1 : -1;
  // Several neighbours can carry the same feature once chains have been copied, so the thread is
  // followed further until fewer than two candidates remain. If V5 and V9 both match but only V9
  // leads to the thread's next feature, only V9's index is kept. A negative idx matches nothing
  // here, so meeting one while still undecided empties the result.
  for (int p = pos + step; result.size() >= 2 && p >= 0 && p < static_cast<int>(r.size()); p += step) {
    std::vector<std::pair<size_t, std::vector<Vertex>>> kept;
    for (auto& [idx, frontier] : result) {
      std::set<Vertex> next;
      for (Vertex x : frontier)
        neighbours(x, [&](Vertex y) {
          if (r[p].idx >= 0 && G.v2features[y] == r[p]) next.insert(y);
        });
      // The frontier holds all vertices reachable for this candidate, without duplicates, while
      // idx still names the first neighbour it came from.
      if (!next.empty()) kept.push_back({idx, std::vector<Vertex>(next.begin(), next.end())});
    }
    result.swap(kept);
  }
}

// Counts, for each pair of entry and exit, the threads that run through the whole chain and fit
// exactly one neighbour on each side. Ambiguous threads count for no pair.
void FeatureThreadGraphSplit::countXShapeLinks(XShape& x) const {
  if (debug) fputc('\n', stderr);
  auto fi = featureIndex.find(x.features.front());
  // Leaving here keeps all counts at zero, which splitByReadThread treats as a shape that can't be
  // split.
  if (fi == featureIndex.end() || fi->second >= featureOccurrences.size()) return;
  const size_t n = x.chain.size();
  std::vector<std::pair<size_t, std::vector<Vertex>>> fwd, bwd;
  for (const auto& [t, j] : featureOccurrences[fi->second]) {
    const FeatureThread& T = (*threads)[t];
    // The thread needs one feature before the chain and one after it. With a chain of 2 at
    // position 3, positions 2 and 5 must exist, so it must hold at least 6 features.
    if (!(T.features.size() > j + n) || j == 0) continue;
    bool same = true;
    for (size_t k = 0; k < n && same; ++k) same = T.features[j + k].idx >= 0 && T.features[j + k] == x.features[k];
    if (!same) continue;
    match(x.chain.back(), T, static_cast<int>(j + n), true, fwd);
    if (fwd.size() != 1) continue;
    match(x.chain.front(), T, static_cast<int>(j - 1), false, bwd);
    if (bwd.size() != 1) continue;
    const size_t i = bwd[0].first, o = fwd[0].first;
    x.cell(i, o).count += 1;
    if (debug) {
      fprintf(stderr, "rid_pos (%d,%d), thread :", static_cast<int>(t), static_cast<int>(j));
      for (const Feature& f : T.features) fprintf(stderr, " %d/%d", static_cast<int>(f.locus), f.idx);
      fprintf(stderr, " in %d out %d\n", static_cast<int>(i), static_cast<int>(o));
    }
  }
}

// Pass lists as true only after refreshXShape, because findXShape does not fill in_vs and out_vs.
void FeatureThreadGraphSplit::printXShape(const XShape& x, bool lists) const {
  const FeatureThreadGraph& G = *graph;
  fputc('V', stderr);
  for (size_t i = 0; i < x.chain.size(); ++i) fprintf(stderr, i ? ",%d" : "%d", static_cast<int>(x.chain[i]));
  fputs(" P", stderr);
  for (size_t i = 0; i < x.features.size(); ++i)
    fprintf(stderr, i ? ",%d/%d" : "%d/%d", static_cast<int>(x.features[i].locus), x.features[i].idx);
  fprintf(stderr, " len=%d stage=%d priority=%f", static_cast<int>(x.len), x.stage, x.priority);
  if (!lists) return;
  fprintf(stderr, " in %d :", static_cast<int>(x.in_vs.size()));
  for (Vertex v : x.in_vs)
    fprintf(stderr, " V%d_P%d/%d", static_cast<int>(v), static_cast<int>(G.v2features[v].locus), G.v2features[v].idx);
  fprintf(stderr, " out %d :", static_cast<int>(x.out_vs.size()));
  for (Vertex v : x.out_vs)
    fprintf(stderr, " V%d_P%d/%d", static_cast<int>(v), static_cast<int>(G.v2features[v].locus), G.v2features[v].idx);
}

namespace {

struct QueueOrder {
  bool operator()(const std::unique_ptr<FeatureThreadGraphSplit::XShape>& a,
                  const std::unique_ptr<FeatureThreadGraphSplit::XShape>& b) const {
    // The heap's top is its greatest element: "greater" is the smaller
    // stage, then the smaller priority, then the earlier entry.
    if (a->stage != b->stage) return a->stage > b->stage;
    if (a->priority != b->priority) return a->priority > b->priority;
    // Each push hands out a new seq, so no two queued entries tie and the order of splitting is
    // the same on every run.
    return a->seq > b->seq;
  }
};

}  // namespace

// Takes crossings one at a time, shortest first, and gives each supported pair of entry and exit
// its own copy of the chain. Since a split changes the degrees around it, the neighbourhood is
// searched again for new crossings after each one.
void FeatureThreadGraphSplit::splitByReadThread() {
  FeatureThreadGraph& G = *graph;
  // A heap of records: the top is the smaller stage, then the smaller
  // priority, then the earlier entry.
  std::vector<std::unique_ptr<XShape>> queue;
  const QueueOrder order;
  // Holds the first vertex of each queued shape, so that lookAround does not queue the same shape
  // twice. It must be updated whenever an entry leaves the queue for good.
  std::set<Vertex> starts;
  uint64_t seq = 0;
  auto push = [&](std::unique_ptr<XShape> x) {
    x->seq = seq++;
    queue.push_back(std::move(x));
    std::push_heap(queue.begin(), queue.end(), order);
  };
  for (Vertex v = 0; v < G.vertexCount(); ++v) {
    auto x = std::make_unique<XShape>();
    if (!findXShape(v, *x)) continue;
    if (debug) {
      fprintf(stderr, "Find a x shape in %d out %d : ", static_cast<int>(G.inDegree(x->chain.front())),
              static_cast<int>(G.outDegree(x->chain.back())));
      printXShape(*x, false);
      fputc('\n', stderr);
    }
    starts.insert(x->chain.front());
    push(std::move(x));
  }
  // Candidate starts around the vertices of a split.
  auto lookAround = [&](const std::set<Vertex>& around) {
    for (Vertex w : around) {
      Vertex g = w;
      // A vertex with one entry can lie inside or at the end of a chain, so the walk goes back
      // along single entries to where the chain begins. For X->G, Y->G, G->W, W->P and W->Q,
      // starting from W leads back to G.
      if (G.inDegree(w) == 1) {
        Vertex cur = w;
        bool found = false;
        for (;;) {
          g = boost::source(*boost::in_edges(cur, G.g).first, G.g);
          if (G.inDegree(g) != 1) {
            found = true;
            break;
          }
          // Coming back to w means a closed loop, and a predecessor with several exits means the
          // chain can't extend past it. Either way there is no start to find.
          if (g == w || G.outDegree(g) != 1) break;
          cur = g;
        }
        if (!found) continue;
      }
      if (G.inDegree(g) < 2 || starts.count(g)) continue;
      auto x = std::make_unique<XShape>();
      if (!findXShape(g, *x)) continue;
      if (debug) {
        fprintf(stderr, "Find a new x shape in %d out %d : ", static_cast<int>(G.inDegree(x->chain.front())),
                static_cast<int>(G.outDegree(x->chain.back())));
        printXShape(*x, false);
        fputc('\n', stderr);
      }
      starts.insert(g);
      push(std::move(x));
    }
  };
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), order);
    std::unique_ptr<XShape> x = std::move(queue.back());
    queue.pop_back();
    // An earlier split may have removed entries or exits of this shape. Its start is released so
    // that a later search can queue the vertex again if it qualifies.
    if (!refreshXShape(*x)) {
      starts.erase(x->chain.front());
      if (debug) {
        fputs("Remove a invalid x shape : ", stderr);
        printXShape(*x, true);
        fputc('\n', stderr);
      }
      continue;
    }
    if (debug) {
      fputs("Split a x shape : ", stderr);
      printXShape(*x, true);
      fputc(' ', stderr);
    }
    // A shape that failed once comes back with stage 1, behind all shapes of stage 0, and is
    // dropped here without another count. Until then its start stays reserved, so lookAround does
    // not queue it afresh.
    if (x->stage == 1) {
      starts.erase(x->chain.front());
      if (debug) fputs("can't split for stage 1\n", stderr);
      continue;
    }
    countXShapeLinks(*x);
    int64_t tot = 0;
    for (const auto& c : x->in_out_cnt) tot += c.count;
    const size_t nIn = x->in_vs.size(), nOut = x->out_vs.size();
    bool split = true;
    // With ten or more threads, a pair is linked by reaching either the absolute or the relative
    // limit: for a total of 20 and a ratio of 0.1, a count of 2 is enough. Entries and exits
    // without a linked pair lose their edge to the chain.
    if (tot > 9) {
      for (auto& c : x->in_out_cnt)
        c.linked = static_cast<int64_t>(c.count) >= prune_factor || c.count >= static_cast<double>(tot) * prune_ratio;
    } else {
      // With few threads one is enough to link a pair, but every entry and every exit must then
      // have a link. Counts 3 and 1 for the first entry with 0 and 0 for the second leave that
      // entry unlinked, so the shape is not split.
      for (auto& c : x->in_out_cnt) c.linked = c.count != 0;
      for (size_t i = 0; i < nIn && split; ++i) {
        bool any = false;
        for (size_t o = 0; o < nOut; ++o) any = any || x->cell(i, o).linked;
        split = any;
      }
      for (size_t o = 0; o < nOut && split; ++o) {
        bool any = false;
        for (size_t i = 0; i < nIn; ++i) any = any || x->cell(i, o).linked;
        split = any;
      }
    }
    if (debug) {
      fputs(" in_out_cnt:", stderr);
      for (const auto& c : x->in_out_cnt) fprintf(stderr, " %d", static_cast<int>(c.count));
      fprintf(stderr, " tot_cnt:%d spliited:%c ", static_cast<int>(tot), split ? 't' : 'f');
      fputs(" in_out_link:", stderr);
      for (const auto& c : x->in_out_cnt) fprintf(stderr, " %d", c.linked ? 1 : 0);
      fputc('\n', stderr);
      if (split) {
        fputs("Split result : ", stderr);
        for (const auto& c : x->in_out_cnt) fprintf(stderr, " %d", c.linked ? 1 : 0);
        fputc(' ', stderr);
      }
    }
    if (!split) {
      if (debug) fputs("Can't be splitted.\n", stderr);
      x->stage += 1;
      push(std::move(x));
      continue;
    }
    // Only the edges into and out of the chain are removed; its inner edges stay for the first
    // linked pair. The neighbour lists were saved by refreshXShape, so they survive the removal.
    const Vertex cs = x->chain.front(), ce = x->chain.back();
    for (Vertex u : x->in_vs) {
      FeatureThreadGraph::Edge e;
      while (G.findEdge(u, cs, &e)) G.removeEdge(e);
    }
    for (Vertex w : x->out_vs) {
      FeatureThreadGraph::Edge e;
      while (G.findEdge(ce, w, &e)) G.removeEdge(e);
    }
    int links = 0;
    for (size_t i = 0; i < nIn; ++i) {
      for (size_t o = 0; o < nOut; ++o) {
        const XShape::Cell& c = x->cell(i, o);
        if (!c.linked) continue;
        const int32_t cnt = static_cast<int32_t>(c.count);
        Vertex s = cs, t = ce;
        // The first linked pair reuses the original chain and each further pair gets a full copy.
        // If A goes with C and B with D, the result is A->chain->C and B->copy->D. An entry linked
        // to two exits reaches each through a separate chain.
        if (links++ > 0) {
          std::vector<Vertex> copy;
          for (Vertex v : x->chain) copy.push_back(G.addNode(G.v2features[v]));
          for (size_t k = 0; k + 1 < copy.size(); ++k) G.addEdge(copy[k], copy[k + 1], cnt);
          s = copy.front();
          t = copy.back();
        }
        G.addEdge(x->in_vs[i], s, cnt);
        assert((x->in_vs[i] != t) && (s != x->out_vs[o]) &&
               "(xshape->in_vs[in] != t) && (s != xshape->out_vs[out])");
        G.addEdge(t, x->out_vs[o], cnt);
        if (debug)
          fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", static_cast<int>(x->in_vs[i]), static_cast<int>(s),
                  static_cast<int>(t), static_cast<int>(x->out_vs[o]));
      }
    }
    // Must come before lookAround, which skips vertices that are still listed as starts.
    starts.erase(cs);
    if (debug) fputc('\n', stderr);
    // The chains now have a single entry and exit each, so new shapes are looked for from the
    // neighbours whose degrees may have changed.
    std::set<Vertex> around(x->in_vs.begin(), x->in_vs.end());
    around.insert(x->out_vs.begin(), x->out_vs.end());
    lookAround(around);
    if (debug) {
      fprintf(stderr, "Double check %d xshapes : ", static_cast<int>(queue.size()));
      size_t found = 0;
      XShape probe;
      for (Vertex v = 0; v < G.vertexCount(); ++v)
        if (findXShape(v, probe)) {
          ++found;
          printXShape(probe, false);
          fputc(' ', stderr);
        }
      fprintf(stderr, " peakmem=%d\n", static_cast<int>(peak_rss() >> 20));
      // The three numbers can differ without an error in the search: a queued shape that an
      // earlier split has broken stays in the queue until it is popped.
      if (found != queue.size() || found != starts.size()) {
        fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", static_cast<int>(found),
                static_cast<int>(queue.size()), static_cast<int>(starts.size()));
        for (Vertex v : starts)
          fprintf(stderr, " V%d_P%d/%d", static_cast<int>(v), static_cast<int>(G.v2features[v].locus),
                  G.v2features[v].idx);
        fputc('\n', stderr);
        lookAround(around);
      }
      dumpDot("split_%s_%d.dot", dotNumber++);
    }
  }
}

// ---------------------------------------------------------------- diploid dynamic programming

bool FeatureThreadGraphSplit::isLinked(Vertex u, Vertex v) const {
  // Besides real edges, a path may jump from a vertex without exits or to a vertex without
  // entries. This carries paths across gaps in the graph; callDipoldyByDP charges a penalty for
  // such jumps.
  const FeatureThreadGraph& G = *graph;
  return G.findEdge(u, v) || G.outDegree(u) == 0 || G.inDegree(v) == 0;
}

// Depth-first check of whether some path from v fits the thread from pos onwards. The recursion
// goes at most as deep as the thread has features left.
bool FeatureThreadGraphSplit::fullMatch(Vertex v, const FeatureThread& t, int pos) const {
  const FeatureThreadGraph& G = *graph;
  if (pos >= static_cast<int>(t.features.size())) return true;
  const Feature& cur = t.features[pos];
  const Feature& gf = G.v2features[v];
  // The caller must pair a vertex with a thread feature of the same locus; the recursion expects
  // each edge to lead to the locus of the thread's next feature.
  assert(cur.locus == gf.locus && "curr_uid.locus == graph_uid.locus");
  // An idx of -1 on either side fits anything; otherwise the two values must be equal.
  if (cur.idx != gf.idx && cur.idx != -1 && gf.idx != -1) return false;
  // Running out of graph counts as a match, so a thread that reaches past a dead end is still
  // accepted.
  if (pos == static_cast<int>(t.features.size()) - 1 || G.outDegree(v) == 0) return true;
  for (auto [it, end] = boost::out_edges(v, G.g); it != end; ++it)
    if (fullMatch(boost::target(*it, G.g), t, pos + 1)) return true;
  return false;
}

// Extends a path by one vertex and moves its threads along. Each entry of thread_pos is a thread
// and the position it has reached: it finishes, advances by one, or is dropped because its next
// feature disagrees with f.
void FeatureThreadGraphSplit::updateHaplotypeInfo(const HaplotypeInfo& prev, Vertex v, const Feature& f,
                                                  HaplotypeInfo& out) const {
  out.vss = prev.vss;
  out.vss.push_back(v);
  out.hap = prev.hap;
  out.hap.push_back(f);
  out.matched = prev.matched;
  out.penalty = prev.penalty;
  out.thread_pos.clear();
  std::vector<int32_t>* grown = nullptr;
  // The list of finished threads is shared between paths and copied only when a thread finishes in
  // this step. Appending to the shared list directly would change other candidates that grew from
  // the same path.
  std::shared_ptr<std::vector<int32_t>> fresh;
  for (const auto& [t, c] : prev.thread_pos) {
    const auto& ft = (*threads)[static_cast<size_t>(t)].features;
    assert(c < (int)ft.size() && "r_pos.second < (int)ft.size()");
    // A thread of 3 features at position 2 has nothing left to compare and moves to the finished
    // list, whatever f is. At position 1 it is compared first and becomes (t, 2) if it agrees.
    if (c == static_cast<int32_t>(ft.size()) - 1) {
      if (!grown) {
        fresh = prev.matched ? std::make_shared<std::vector<int32_t>>(*prev.matched)
                             : std::make_shared<std::vector<int32_t>>();
        grown = fresh.get();
      }
      grown->push_back(t);
      continue;
    }
    const Feature& g = ft[static_cast<size_t>(c) + 1];
    if (g.idx < 0 || g == f) out.thread_pos.emplace_back(t, c + 1);
  }
  if (fresh) out.matched = std::move(fresh);
}

int FeatureThreadGraphSplit::score(const DynamicProgrammingNode& n) const {
  // Distinct threads of both paths: the finished ones (each path's matched
  // list, less those on both) and the active ones (each once); a thread is
  // never finished on one path and active on the other.
  auto msize = [](const HaplotypeInfo& h) { return h.matched ? static_cast<int>(h.matched->size()) : 0; };
  // Kept between calls to reuse its memory, since scoring runs for every candidate; it has to be
  // emptied each time.
  thread_local std::vector<int32_t> active;
  active.clear();
  for (const HaplotypeInfo* h : {&n.haps.first, &n.haps.second})
    for (const auto& tp : h->thread_pos) active.push_back(tp.first);
  std::sort(active.begin(), active.end());
  const int nActive = static_cast<int>(std::unique(active.begin(), active.end()) - active.begin());
  // With 5 and 4 finished, 2 of them on both, and 3 distinct active threads, the result is 5 + 4 -
  // 2 + 3 = 10 before penalties. A thread enters both paths in the same window and moves one
  // position per window, which is why its state can't differ between them.
  const int matches = msize(n.haps.first) + msize(n.haps.second) - n.bothMatched + nActive;
  return matches - n.haps.first.penalty - n.haps.second.penalty;
}

// Threads that finish in the next window on both paths (active at their
// last position on both).
int32_t FeatureThreadGraphSplit::finishingOnBoth(const HaplotypeInfo& a, const HaplotypeInfo& b) const {
  thread_local std::vector<int32_t> fa, fb;
  fa.clear();
  fb.clear();
  for (const auto& [t, c] : a.thread_pos)
    if (c == static_cast<int32_t>((*threads)[static_cast<size_t>(t)].features.size()) - 1) fa.push_back(t);
  if (fa.empty()) return 0;
  for (const auto& [t, c] : b.thread_pos)
    if (c == static_cast<int32_t>((*threads)[static_cast<size_t>(t)].features.size()) - 1) fb.push_back(t);
  std::sort(fa.begin(), fa.end());
  std::sort(fb.begin(), fb.end());
  int32_t n = 0;
  // Merge walk over two sorted lists, counting the common entries: {2, 5, 9} and {5, 9, 11} give
  // 2.
  for (size_t i = 0, j = 0; i < fa.size() && j < fb.size();) {
    if (fa[i] < fb[j]) {
      ++i;
    } else if (fb[j] < fa[i]) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// Counts the distinct threads from the full id sets instead of bothMatched, so its score can be
// compared with the one from score() to check that running count.
void DynamicProgrammingNode::debugPrint(FILE* out) const {
  assert(haps.first.hap.size() == haps.second.hap.size() && "haps.first.hap.size() == haps.second.hap.size()");
  assert((haps.first.vss.empty() || vs.first == haps.first.vss.back()) && "vs.first == haps.first.vss.back()");
  assert((haps.second.vss.empty() || vs.second == haps.second.vss.back()) && "vs.second == haps.second.vss.back()");
  auto msize = [](const HaplotypeInfo& h) { return h.matched ? static_cast<int>(h.matched->size()) : 0; };
  std::set<int32_t> ids;
  for (const HaplotypeInfo* h : {&haps.first, &haps.second}) {
    if (h->matched) ids.insert(h->matched->begin(), h->matched->end());
    for (const auto& tp : h->thread_pos) ids.insert(tp.first);
  }
  const int matches = static_cast<int>(ids.size());
  fprintf(out, "(V%d M%d T%d P%d, V%d M%d T%d P%d) TotalMatch=%d, Score=%d ", static_cast<int>(vs.first),
          msize(haps.first), static_cast<int>(haps.first.thread_pos.size()), haps.first.penalty,
          static_cast<int>(vs.second), msize(haps.second), static_cast<int>(haps.second.thread_pos.size()),
          haps.second.penalty, matches, matches - haps.first.penalty - haps.second.penalty);
  for (size_t k = 0; k < haps.first.hap.size(); ++k)
    fprintf(out, "%d/%d/%d,", static_cast<int>(haps.first.hap[k].locus), haps.first.hap[k].idx, haps.second.hap[k].idx);
  fputs(" \nThread_pos0:", out);
  for (size_t i = 0; i < haps.first.thread_pos.size(); ++i)
    fprintf(out, " %d:R%d:%d", static_cast<int>(i), haps.first.thread_pos[i].first, haps.first.thread_pos[i].second);
  fputs("\nThread_pos1:", out);
  for (size_t i = 0; i < haps.second.thread_pos.size(); ++i)
    fprintf(out, " %d:R%d:%d", static_cast<int>(i), haps.second.thread_pos[i].first, haps.second.thread_pos[i].second);
  fputs(" \n", out);
}

// Chooses two paths through all windows that together explain the most threads, less penalties.
// Returns false if there is no complete path, no positive score, or no convincing difference
// between the two; haps is then empty, while flags and threadSets are left as they were.
bool FeatureThreadGraphSplit::callDipoldyByDP(std::vector<std::vector<Feature>>& haps, std::vector<uint8_t>& flags,
                                              std::vector<std::set<int32_t>>& threadSets) const {
  const FeatureThreadGraph& G = *graph;
  // Windows, their index, threads by start, vertices by window.
  std::vector<Locus> windows;
  std::vector<int> featuresPerWindow;
  for (size_t i = 0; i < features->size(); ++i) {
    // A new window opens whenever the locus changes, so features of the same locus have to be
    // adjacent in the list.
    if (i == 0 || (*features)[i].locus != (*features)[i - 1].locus) {
      windows.push_back((*features)[i].locus);
      featuresPerWindow.push_back(0);
    }
    ++featuresPerWindow.back();
  }
  const size_t L = windows.size();
  std::map<Locus, size_t> loc2Varidx;
  for (size_t k = 0; k < L; ++k) loc2Varidx.emplace(windows[k], k);
  std::vector<std::vector<int32_t>> startsAt(L);
  for (size_t t = 0; t < threads->size(); ++t) {
    const auto& fs = (*threads)[t].features;
    if (fs.empty()) continue;
    auto it = loc2Varidx.find(fs[0].locus);
    assert(it != loc2Varidx.end() && "loc2Varidx.find(loc) != loc2Varidx.end()");
    startsAt[it->second].push_back(static_cast<int32_t>(t));
  }
  std::vector<std::vector<Vertex>> vertsAt(L);
  for (Vertex v = 0; v < G.vertexCount(); ++v) {
    auto it = loc2Varidx.find(G.v2features[v].locus);
    if (L) vertsAt[it == loc2Varidx.end() ? 0 : it->second].push_back(v);
  }
  if (debug) {
    for (size_t k = 0; k < L; ++k) {
      fprintf(stderr, "idx %d loc %d nFeature %d nThread %d nV %d : ", static_cast<int>(k),
              static_cast<int>(windows[k]), featuresPerWindow[k], static_cast<int>(startsAt[k].size()),
              static_cast<int>(vertsAt[k].size()));
      for (int32_t t : startsAt[k]) fprintf(stderr, " R%d", t);
      fputc('\n', stderr);
    }
  }
  std::vector<DynamicProgrammingNode> prev, cur;
  for (size_t k = 0; k < L; ++k) {
    const std::vector<Vertex>& vs = vertsAt[k];
    cur.clear();
    // The pair has no order and may use one vertex twice, so 3 vertices give 6 nodes. Because (a,
    // b) and (b, a) share a node, both orientations of each previous node are tried below.
    for (size_t a = 0; a < vs.size(); ++a)
      for (size_t b = a; b < vs.size(); ++b) {
        DynamicProgrammingNode n;
        n.vs = {vs[a], vs[b]};
        cur.push_back(std::move(n));
      }
    if (debug)
      fprintf(stderr, "Dynamic programming for varidx %d Loc %d nV %d Node %d\n", static_cast<int>(k),
              static_cast<int>(windows[k]), static_cast<int>(vs.size()), static_cast<int>(cur.size()));
    // Applies to the first window and also after a window that left no nodes. In the latter case
    // the paths restart and end up shorter than L, which the length check at the end rejects.
    if (prev.empty()) {
      for (DynamicProgrammingNode& n : cur) {
        n.haps.first.vss = {n.vs.first};
        n.haps.first.hap = {G.v2features[n.vs.first]};
        n.haps.second.vss = {n.vs.second};
        n.haps.second.hap = {G.v2features[n.vs.second]};
        n.assigned = true;
      }
    } else {
      // Threads starting here, for the jump penalty.
      auto startingLike = [&](const Feature& f) {
        int j = 0;
        // Counts the starting threads that would fit f, including those whose first idx is
        // negative.
        for (int32_t t : startsAt[k]) {
          const Feature& f0 = (*threads)[static_cast<size_t>(t)].features[0];
          if (f0 == f || f0.idx < 0) ++j;
        }
        return j;
      };
      for (size_t ni = 0; ni < cur.size(); ++ni) {
        DynamicProgrammingNode& N = cur[ni];
        if (debug)
          fprintf(stderr, "Update node %d (V%d %d/%d,V%d %d/%d) :\n ", static_cast<int>(ni),
                  static_cast<int>(N.vs.first), static_cast<int>(G.v2features[N.vs.first].locus),
                  G.v2features[N.vs.first].idx, static_cast<int>(N.vs.second),
                  static_cast<int>(G.v2features[N.vs.second].locus), G.v2features[N.vs.second].idx);
        int best = -1;
        for (size_t pi = 0; pi < prev.size(); ++pi) {
          const DynamicProgrammingNode& P = prev[pi];
          for (int orient = 0; orient < 2; ++orient) {
            const bool exchanged = orient == 0;
            const HaplotypeInfo& p1 = exchanged ? P.haps.second : P.haps.first;
            const HaplotypeInfo& p2 = exchanged ? P.haps.first : P.haps.second;
            const Vertex u1 = exchanged ? P.vs.second : P.vs.first;
            const Vertex u2 = exchanged ? P.vs.first : P.vs.second;
            if (!isLinked(u1, N.vs.first) || !isLinked(u2, N.vs.second)) continue;
            HaplotypeInfo h1, h2;
            updateHaplotypeInfo(p1, N.vs.first, G.v2features[N.vs.first], h1);
            updateHaplotypeInfo(p2, N.vs.second, G.v2features[N.vs.second], h2);
            // A jump costs the number of fitting threads that start here, capped by the smaller
            // active count of the two previous paths. With 4 and 6 active and 3 starting, the
            // penalty is 3; with 8 starting it is 4.
            const int a = static_cast<int>(std::min(P.haps.first.thread_pos.size(), P.haps.second.thread_pos.size()));
            if (!G.findEdge(u1, N.vs.first)) h1.penalty += std::min(a, startingLike(h1.hap.back()));
            if (!G.findEdge(u2, N.vs.second)) h2.penalty += std::min(a, startingLike(h2.hap.back()));
            DynamicProgrammingNode cand;
            cand.vs = N.vs;
            // Has to use the previous paths, where finishing threads are still active; the updated
            // ones have already moved them to the matched lists. Without this sum, score() would
            // count such threads twice.
            cand.bothMatched = P.bothMatched + finishingOnBoth(p1, p2);
            cand.haps = {std::move(h1), std::move(h2)};
            const int sc = score(cand);
            if (debug)
              fprintf(stderr, "check linked node %d%c (V%d ,V%d) matches=%d, penalty=%d/%d, score=%d",
                      static_cast<int>(pi), exchanged ? '*' : ' ', static_cast<int>(u1), static_cast<int>(u2),
                      sc + cand.haps.first.penalty + cand.haps.second.penalty, cand.haps.first.penalty,
                      cand.haps.second.penalty, sc);
            // Penalties can make a score negative, so the first candidate is accepted through the
            // assigned flag whatever its score. On equal scores the earlier candidate stays.
            if (!N.assigned || sc > best) {
              N.haps = std::move(cand.haps);
              N.bothMatched = cand.bothMatched;
              N.assigned = true;
              best = sc;
              if (debug) fputs(" accept\n", stderr);
            } else if (debug) {
              fputs(" skip\n", stderr);
            }
          }
        }
      }
      // A node that no previous node links to has no path: dropped.
      cur.erase(std::remove_if(cur.begin(), cur.end(), [](const DynamicProgrammingNode& n) { return !n.assigned; }),
                cur.end());
    }
    // Starting threads are added after the best predecessor is chosen, because they depend only on
    // the node's own vertices. Adding them earlier would make the next update step compare them
    // one position too far.
    for (DynamicProgrammingNode& N : cur) {
      for (int32_t t : startsAt[k]) {
        const FeatureThread& T = (*threads)[static_cast<size_t>(t)];
        const Feature& f0 = T.features[0];
        // A longer thread joins only if the graph from this vertex can carry it to its end or to a
        // dead end. A thread may join both paths; score() still counts it once.
        if ((f0 == N.haps.first.hap.back() || f0.idx < 0) &&
            (T.features.size() == 1 || fullMatch(N.vs.first, T, 0)))
          N.haps.first.thread_pos.emplace_back(t, 0);
        if ((f0 == N.haps.second.hap.back() || f0.idx < 0) &&
            (T.features.size() == 1 || fullMatch(N.vs.second, T, 0)))
          N.haps.second.thread_pos.emplace_back(t, 0);
      }
    }
    prev.swap(cur);
    if (debug) {
      fprintf(stderr, "After update vardix %d Loc %d node %d: \n", static_cast<int>(k), static_cast<int>(windows[k]),
              static_cast<int>(prev.size()));
      for (size_t i = 0; i < prev.size(); ++i) {
        fprintf(stderr, "Node %d : ", static_cast<int>(i));
        prev[i].debugPrint(stderr);
      }
    }
  }
  haps.clear();
  if (prev.empty()) return false;
  // Starting at 0 means that only a positive score is chosen; otherwise chosen stays null and the
  // call returns false.
  int bestScore = 0;
  const DynamicProgrammingNode* chosen = nullptr;
  for (const DynamicProgrammingNode& n : prev) {
    const int s = score(n);
    if (s > bestScore) {
      bestScore = s;
      chosen = &n;
    }
  }
  // A path that does not reach over every window (a window without
  // vertices restarted it) gives no result.
  if (!chosen || chosen->haps.first.hap.size() != L) return false;
  std::set<int32_t> S1, S2;
  auto collect = [](const HaplotypeInfo& h, std::set<int32_t>& s) {
    if (h.matched) s.insert(h.matched->begin(), h.matched->end());
    for (const auto& tp : h.thread_pos) s.insert(tp.first);
  };
  collect(chosen->haps.first, S1);
  collect(chosen->haps.second, S2);
  // Only threads that support one path and not the other tell the two apart. If there are none,
  // the paths are equally supported and no result is given.
  size_t d1 = 0, d2 = 0;
  for (int32_t t : S1) d1 += S2.count(t) ? 0 : 1;
  for (int32_t t : S2) d2 += S1.count(t) ? 0 : 1;
  const size_t s = d1 + d2;
  if (s == 0) return false;
  // Measures how far the split of these threads is from even, in standard deviations of a fair
  // coin. 10 against 6 gives 2 * (8 - 6) / 4 = 1 and passes; 15 against 1 gives 2 * (8 - 1) / 4 =
  // 3.5 and is rejected. The division s / 2 rounds down, so 3 against 2 gives 0.
  const double test = 2.0 * (static_cast<double>(s / 2) - static_cast<double>(std::min(d1, d2))) / std::sqrt(static_cast<double>(s));
  if (!(test < 3)) return false;
  // A flag of 1 marks a window where both paths use the same vertex. Copies made by splitting are
  // different vertices, so a window can stay 0 even though both paths show the same feature there.
  flags.assign(L, 0);
  for (size_t k = 0; k < L; ++k)
    if (chosen->haps.first.vss[k] == chosen->haps.second.vss[k]) flags[k] = 1;
  haps.push_back(chosen->haps.first.hap);
  haps.push_back(chosen->haps.second.hap);
  threadSets.resize(2);
  threadSets[0].insert(S1.begin(), S1.end());
  threadSets[1].insert(S2.begin(), S2.end());
  return true;
}

}  // namespace PHASER
