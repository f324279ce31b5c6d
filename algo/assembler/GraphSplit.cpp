// The unitig-thread graph, x-shapes with their read-walk evidence, the
// trace trees with their read-pair evidence, and reading paths off the
// split graph.
#include "algo/assembler/GraphSplit.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/DumpFile.h"
#include "algo/assembler/KmerPathGraph.h"

// The message is passed separately from the condition, so the two may differ. The condition is
// evaluated exactly once in every build, and match() relies on that because its check also fills a
// variable.
#define SPLIT_CHECK(cond, text) ((cond) ? (void)0 : asm_check_failed(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

namespace {

// Adds without wrapping. The test subtracts instead of adding, so it cannot overflow itself:
// UINT64_MAX - 1 plus 3 gives UINT64_MAX.
uint64_t satAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ---- UnitigThreadGraph ----

UnitigThreadGraph::Vertex UnitigThreadGraph::addNode(int uid) {
  const Vertex v = boost::add_vertex(g);
  // With vector storage a new vertex gets the next index, which must equal the length of v2uids
  // before the push. This keeps v2uids[v] the uid of vertex v.
  SPLIT_CHECK(v == v2uids.size(), "v == v2uids.size()");
  v2uids.push_back(int32_t(uid));
  return v;
}

void UnitigThreadGraph::addEdge(Vertex u, Vertex v) {
  // The adjacency list accepts parallel edges, so duplicates have to be looked for here. A
  // repeated step would otherwise raise the degrees and make a plain chain look like a branch.
  for (auto [b, e] = boost::out_edges(u, g); b != e; ++b)
    if (boost::target(*b, g) == v) return;
  boost::add_edge(u, v, g);
}

// ---- GraphSplit: the graph and its indexes ----

size_t GraphSplit::uidLen(int32_t uid) const { return uid < 0 ? 0 : graph.paths[size_t(uid)].seq.size(); }

// Runs once per object, before initReadIndexes, which sizes its per-vertex lists from this graph.
void GraphSplit::initUtGraph() {
  SPLIT_CHECK(utGraph == nullptr, "utGraph == __null");
  ASM_CHECK(!refThread.empty());
  utGraph = new UnitigThreadGraph;
  // Maps a uid to its vertex, with -1 for invalid uids. If uid 1 of 0..2 is invalid, uids 0 and 2
  // become vertices 0 and 1, the source 2 and the sink 3.
  std::vector<int64_t> vertexOf(graph.paths.size(), -1);
  for (size_t u = 0; u < graph.paths.size(); ++u)
    if (!graph.paths[u].not_valid) vertexOf[u] = int64_t(utGraph->addNode(int(u)));
  vS = utGraph->addNode(-1);
  vT = utGraph->addNode(-2);
  auto at = [&](size_t uid) {
    // The seed index holds valid vertices only, so no walk names another.
    ASM_CHECK(uid < vertexOf.size() && vertexOf[uid] >= 0);
    return Vertex(vertexOf[uid]);
  };
  // Reference steps go in first, so a read walk repeating one adds nothing. Walks with fewer than
  // two uids have no step and add no edge.
  for (size_t i = 0; i + 1 < refThread.size(); ++i) utGraph->addEdge(at(refThread[i]), at(refThread[i + 1]));
  utGraph->addEdge(vS, at(refThread.front()));
  utGraph->addEdge(at(refThread.back()), vT);
  for (const ReadThread& w : threads)
    for (size_t i = 0; i + 1 < w.size(); ++i) utGraph->addEdge(at(w[i]), at(w[i + 1]));
}

// Read walks are reached through startIndex, so a walk listed nowhere in it enters none of the
// read indexes.
void GraphSplit::initReadIndexes() {
  const size_t nUid = startIndex.size();
  uidThreadPos.assign(nUid, {});
  for (size_t u = 0; u < nUid; ++u)
    for (size_t t : startIndex[u]) {
      const ReadThread& w = threads[t];
      // Only interior positions are recorded, because a walk is evidence for a way through a
      // repeat only if it has a uid on both sides. The walk 5,7,9 yields one entry, position 1
      // under uid 7.
      if (w.size() < 3) continue;
      for (size_t j = 1; j + 1 < w.size(); ++j) uidThreadPos[w[j]].emplace_back(t, j);
    }
  // The reference keeps its end positions as well, since the source and the sink stand in for the
  // missing neighbours there.
  uidRefPos.assign(nUid, {});
  for (size_t d = 0; d < refThread.size(); ++d) uidRefPos[refThread[d]].push_back(d);
  // These lists belong to vertices, not uids, so that copies of one uid can later hold different
  // walks. A walk is listed only if it has a mate and both walks are non-empty; the source and the
  // sink keep empty lists.
  v2readpairIdx.assign(utGraph->vertexCount(), {});
  for (size_t i = 0; i < utGraph->vertexCount(); ++i) {
    const int32_t u = utGraph->v2uids[i];
    if (u < 0) continue;
    for (size_t t : startIndex[size_t(u)]) {
      const int32_t m = mates[t];
      if (m != -1 && !threads[t].empty() && !threads[size_t(m)].empty()) v2readpairIdx[i].push_back(t);
    }
  }
}

// Follows the walk with a set of candidate vertices, since several vertices may carry the wanted
// uid and any of them may be the one that leads on. A walk of at most one uid matches trivially.
bool GraphSplit::threadMatchesFrom(Vertex v, const ReadThread& rt) const {
  const auto& G = utGraph->g;
  std::vector<Vertex> frontier{v}, next;
  for (size_t i = 1; i < rt.size(); ++i) {
    next.clear();
    const int32_t want = int32_t(rt[i]);
    for (Vertex x : frontier)
      for (auto [b, e] = boost::out_edges(x, G); b != e; ++b) {
        const Vertex t = boost::target(*b, G);
        if (utGraph->v2uids[t] == want) next.push_back(t);
      }
    if (next.empty()) return false;
    std::sort(next.begin(), next.end());
    // Two candidates can lead to the same vertex; without this the frontier would gather
    // duplicates at every step.
    next.erase(std::unique(next.begin(), next.end()), next.end());
    frontier.swap(next);
  }
  return true;
}

void GraphSplit::refilterReadPairs(Vertex v) {
  std::vector<size_t>& list = v2readpairIdx[v];
  size_t w = 0;
  // Compacts the list in place and keeps its order; the write index never passes the element being
  // read.
  for (size_t t : list)
    if (threadMatchesFrom(v, threads[t])) list[w++] = t;
  list.resize(w);
}

void GraphSplit::writeDot(FILE* out) const {
  std::set<int64_t> refUids(refThread.begin(), refThread.end());
  // Reference steps are held as uid pairs, so every copy of such a step is drawn red, whichever
  // vertices it joins.
  std::set<std::pair<int64_t, int64_t>> refSteps;
  for (size_t i = 0; i + 1 < refThread.size(); ++i) refSteps.emplace(int64_t(refThread[i]), int64_t(refThread[i + 1]));
  if (!refThread.empty()) {
    refSteps.emplace(-1, int64_t(refThread.front()));
    refSteps.emplace(int64_t(refThread.back()), -2);
  }
  fputs("digraph UnitigThread{", out);
  fputs("\tVS [shape=doubleoctagon]\n", out);
  fputs("\tVT [shape=doubleoctagon]\n", out);
  const auto& G = utGraph->g;
  for (size_t i = 0; i < utGraph->vertexCount(); ++i) {
    const int32_t u = utGraph->v2uids[i];
    if (u < 0) continue;
    // The size test lets the graph be drawn before initReadIndexes has filled the read-pair lists;
    // the count is then 0.
    fprintf(out, "\tV%d [%s label=\"V%d_P%d_len=%d_rp%d\"];\n", int(i), refUids.count(u) ? "shape=box" : "", int(i), u,
            int(uidLen(u)), int(i < v2readpairIdx.size() ? v2readpairIdx[i].size() : 0));
  }
  for (auto [b, e] = boost::edges(G); b != e; ++b) {
    const Vertex s = boost::source(*b, G), t = boost::target(*b, G);
    const int32_t us = utGraph->v2uids[s], ut = utGraph->v2uids[t];
    if (us == -1)
      fprintf(out, "\tVS -> V%d [color=red];\n", int(t));
    else if (ut == -2)
      fprintf(out, "\tV%d -> VT [color=red];\n", int(s));
    else
      fprintf(out, "\tV%d -> V%d [color=%s];\n", int(s), int(t), refSteps.count({us, ut}) ? "red" : "blue");
  }
  fputs("}", out);
}

void GraphSplit::dumpDot(const char* fileName) const {
  FILE* f = openDumpFile(fileName);
  if (!f) return;
  writeDot(f);
  fclose(f);
}

// ---- x-shapes ----

void GraphSplit::XShape::print(FILE* out) const {
  fputc('V', out);
  for (size_t i = 0; i < vs.size(); ++i) fprintf(out, i ? ",%d" : "%d", int(vs[i]));
  fputs(" P", out);
  for (size_t i = 0; i < uids.size(); ++i) fprintf(out, i ? ",%d" : "%d", int(uids[i]));
  fprintf(out, " len=%d stage=%d priority=%f", int(len), stage, priority);
}

// Looks for a repeat whose head is v: at least two edges enter v, single edges lead on, and the
// chain ends at the first vertex with two or more out-edges. On failure the shape may be left
// partly overwritten.
bool GraphSplit::findXShape(Vertex v, XShape* shape) const {
  const UnitigThreadGraph& G = *utGraph;
  if (G.inDegree(v) < 2) return false;
  shape->vs.clear();
  Vertex d = v;
  size_t n = G.outDegree(d);
  if (n == 0) return false;
  for (;;) {
    shape->vs.push_back(d);
    if (n >= 2) break;
    d = G.target(*boost::out_edges(d, G.g).first);
    n = G.outDegree(d);
    // Inner vertices must have one in-edge, or another branch would join halfway. A dead end,
    // which includes the sink, or a return to v also rules the chain out. The in-edge rule keeps
    // the walk from circling among later vertices.
    if (n == 0 || d == v || G.inDegree(d) != 1) return false;
  }
  shape->stage = 0;
  shape->uids.clear();
  const size_t k = size_t(graph.k);
  // Counts k once and then each vertex's length beyond k. With k = 25 and lengths 40 and 30 this
  // gives 25 + 15 + 5 = 45.
  size_t len = k;
  for (Vertex x : shape->vs) {
    const int32_t u = G.v2uids[x];
    shape->uids.push_back(size_t(int64_t(u)));
    len += uidLen(u) - k;
  }
  shape->len = len;
  shape->priority = double(len);
  return true;
}

// Reads the degrees afresh, so a shape found earlier is rejected if it has since lost its
// branches. Needs the chain from findXShape, and resets all evidence and link flags in the cells.
bool GraphSplit::prepareXShape(XShape* shape) const {
  const UnitigThreadGraph& G = *utGraph;
  const Vertex head = shape->vs.front(), tail = shape->vs.back();
  shape->numIn = G.inDegree(head);
  shape->numOut = G.outDegree(tail);
  if (shape->numIn < 2 || shape->numOut < 2) return false;
  shape->cells.assign(shape->numIn, std::vector<InOutCell>(shape->numOut));
  shape->in_vs.clear();
  // The position of a branch in in_vs and out_vs is its place in the edge iteration. match() and
  // traceTree() number branches the same way, so the chain's edges must not change while the cells
  // are being filled.
  for (auto [b, e] = boost::in_edges(head, G.g); b != e; ++b) shape->in_vs.push_back(G.source(*b));
  shape->out_vs.clear();
  for (auto [b, e] = boost::out_edges(tail, G.g); b != e; ++b) shape->out_vs.push_back(G.target(*b));
  shape->hasSelfLoop = false;
  // An edge from tail to head is both an in-branch and an out-branch. It therefore flags a whole
  // row through inSelfLoop and a whole column through outSelfLoop.
  for (size_t i = 0; i < shape->numIn; ++i) {
    if (shape->in_vs[i] == tail) shape->hasSelfLoop = true;
    for (size_t j = 0; j < shape->numOut; ++j) {
      shape->cells[i][j].inSelfLoop = shape->in_vs[i] == tail;
      shape->cells[i][j].outSelfLoop = shape->out_vs[j] == head;
    }
  }
  return true;
}

// Finds which branches of v agree with the walk from pos outwards. Each result entry holds the
// edge's index and the vertices reached so far. An empty result means no branch fits, one entry is
// a decision, and two or more mean the walk ended before it could tell them apart.
void GraphSplit::match(Vertex v, const ReadThread& rt, int pos, bool forward, MatchResult& result, bool isRef) const {
  const UnitigThreadGraph& G = *utGraph;
  result.clear();
  const int n = int(rt.size());
  // Past its ends a read walk has nothing more to say, whereas the reference goes on to the source
  // (-1) or the sink (-2).
  auto wanted = [&](int p, int32_t& want) {
    if (p >= 0 && p < n) {
      want = int32_t(rt[size_t(p)]);
      return true;
    }
    if (!isRef) return false;
    want = p >= n ? -2 : -1;
    return true;
  };
  int32_t want = 0;
  // This call also fills want for the first step. For a read walk, pos must lie inside the walk.
  SPLIT_CHECK(wanted(pos, want), "0");
  size_t b = 0;
  if (forward) {
    for (auto [ei, ee] = boost::out_edges(v, G.g); ei != ee; ++ei, ++b)
      if (G.v2uids[G.target(*ei)] == want) result.push_back({b, {G.target(*ei)}});
  } else {
    for (auto [ei, ee] = boost::in_edges(v, G.g); ei != ee; ++ei, ++b)
      if (G.v2uids[G.source(*ei)] == want) result.push_back({b, {G.source(*ei)}});
  }
  int p = forward ? pos + 1 : pos - 1;
  std::vector<Vertex> next;
  // Looks further along the walk only while the choice is open. If edges 0 and 2 both lead to uid
  // 9 and the next uid, 4, follows only the second, index 2 alone remains. The survivor is not
  // compared with the rest of the walk.
  while (result.size() >= 2) {
    if (!wanted(p, want)) break;
    size_t w = 0;
    for (size_t r = 0; r < result.size(); ++r) {
      next.clear();
      for (Vertex x : result[r].second) {
        if (forward) {
          for (auto [ei, ee] = boost::out_edges(x, G.g); ei != ee; ++ei)
            if (G.v2uids[G.target(*ei)] == want) next.push_back(G.target(*ei));
        } else {
          for (auto [ei, ee] = boost::in_edges(x, G.g); ei != ee; ++ei)
            if (G.v2uids[G.source(*ei)] == want) next.push_back(G.source(*ei));
        }
      }
      // A branch that cannot continue is dropped, and later ones move down into its slot with
      // their original edge index.
      if (next.empty()) continue;
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      result[w].first = result[r].first;
      result[w].second = next;
      ++w;
    }
    result.resize(w);
    p += forward ? 1 : -1;
  }
}

// Adds the evidence of walks that cross the whole chain. Needs the indexes from initReadIndexes
// and the cells from prepareXShape.
void GraphSplit::checkInOutByThreads(XShape* shape) const {
  if (debug) fputc('\n', stderr);
  const size_t L = shape->vs.size();
  const size_t u0 = shape->uids[0];
  const Vertex head = shape->vs.front(), tail = shape->vs.back();
  auto coversChain = [&](const ReadThread& rt, size_t c) {
    for (size_t x = 0; x < L; ++x)
      if (rt[c + x] != shape->uids[x]) return false;
    return true;
  };
  MatchResult fwd, bwd;
  // The index is by uid, so it also offers walks that may belong to another copy of this chain.
  // Matching from this chain's own head and tail sorts those out.
  for (const auto& [t, c] : uidThreadPos[u0]) {
    const ReadThread& rt = threads[t];
    // The strict comparison demands a uid after the chain; the one before it is certain because
    // only interior positions are indexed. In a walk of 5 uids with c = 1, a chain of 3 passes (3
    // < 4) and one of 4 does not.
    if (!(L < rt.size() - c) || !coversChain(rt, c)) continue;
    match(tail, rt, int(c + L), true, fwd, false);
    // Walks that fit no branch or several are left out, so cnt holds only unambiguous crossings.
    if (fwd.size() != 1) continue;
    match(head, rt, int(c) - 1, false, bwd, false);
    if (bwd.size() != 1) continue;
    const size_t i = bwd[0].first, j = fwd[0].first;
    ++shape->cells[i][j].cnt;
    if (debug) {
      fprintf(stderr, "rid_pos (%d,%d), thread :", int(t), int(c));
      for (size_t u : rt) fprintf(stderr, " %d", int(u));
      fprintf(stderr, " in %d out %d\n", int(i), int(j));
    }
  }
  const size_t R = refThread.size();
  // The reference must not fit two branches on one side. In debug mode the graph is dumped before
  // the failure is reported.
  auto refFail = [&]() {
    if (debug) dumpDot("assert_fail.dot");
    asm_check_failed("0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  };
  for (size_t c : uidRefPos[u0]) {
    // Unlike a read walk, the reference may end with the chain, hence <= here.
    if (!(L <= R - c) || !coversChain(refThread, c)) continue;
    size_t i = 0, j = 0;
    // A chain at the very start of the reference is entered from the source. If this copy has no
    // edge from the source, this position of the reference belongs elsewhere and is skipped; the
    // sink is treated likewise below.
    if (c == 0) {
      auto it = std::find(shape->in_vs.begin(), shape->in_vs.end(), vS);
      if (it == shape->in_vs.end()) continue;
      i = size_t(it - shape->in_vs.begin());
    } else {
      match(head, refThread, int(c) - 1, false, bwd, true);
      if (bwd.size() >= 2) refFail();
      if (bwd.empty()) continue;
      i = bwd[0].first;
    }
    if (c + L == R) {
      auto it = std::find(shape->out_vs.begin(), shape->out_vs.end(), vT);
      if (it == shape->out_vs.end()) continue;
      j = size_t(it - shape->out_vs.begin());
    } else {
      match(tail, refThread, int(c + L), true, fwd, true);
      if (fwd.size() >= 2) refFail();
      if (fwd.empty()) continue;
      j = fwd[0].first;
    }
    shape->cells[i][j].ref = true;
  }
}

// ---- trace trees and read pairs ----

void GraphSplit::traceTree(XShape* shape, bool forward, TraceTreeNode& root, size_t maxDist) const {
  const UnitigThreadGraph& G = *utGraph;
  const size_t k = size_t(graph.k);
  const Vertex head = shape->vs.front();
  root = TraceTreeNode();
  root.vs = shape->vs;
  // The backward root is reversed so that in both directions the tree grows from the last vertex
  // of a node.
  if (!forward) std::reverse(root.vs.begin(), root.vs.end());
  root.dists.resize(root.vs.size());
  root.dists[0] = uidLen(G.v2uids[root.vs[0]]);
  for (size_t i = 1; i < root.vs.size(); ++i) root.dists[i] = root.dists[i - 1] + uidLen(G.v2uids[root.vs[i]]) - k;
  auto edgeCount = [&](Vertex x) { return forward ? G.outDegree(x) : G.inDegree(x); };
  auto neighbours = [&](Vertex x, std::vector<Vertex>& out) {
    out.clear();
    if (forward)
      for (auto [b, e] = boost::out_edges(x, G.g); b != e; ++b) out.push_back(G.target(*b));
    else
      for (auto [b, e] = boost::in_edges(x, G.g); b != e; ++b) out.push_back(G.source(*b));
  };
  std::vector<TraceTreeNode*> stack{&root};
  std::vector<Vertex> nb;
  while (!stack.empty()) {
    TraceTreeNode* N = stack.back();
    stack.pop_back();
    // Coming back to the head ends the whole trace, not just this branch, so nodes still on the
    // stack keep their single vertex. The root is exempt because its own last vertex can be the
    // head.
    if (N != &root && N->vs.back() == head) return;
    for (;;) {
      const Vertex x = N->vs.back();
      const size_t m = N->dists.back();
      const size_t numChildren = edgeCount(x);
      if (numChildren == 1) {
        // The limit is tested before a step is taken, so the last vertex of a path may lie beyond
        // maxDist.
        if (m >= maxDist) break;
        neighbours(x, nb);
        const Vertex y = nb[0];
        const int32_t uy = G.v2uids[y];
        // On a single edge the source or sink ends the path without being added. At a fork it
        // becomes a leaf child with its parent's distance, so that the children still match the
        // edges one to one.
        if (uy < 0) break;
        N->vs.push_back(y);
        N->dists.push_back(m + uidLen(uy) - k + 1);
        if (N != &root && y == head) return;
        continue;
      }
      if (numChildren >= 2 && m < maxDist) {
        neighbours(x, nb);
        // The vector gets its final size before pointers to its elements go on the stack; growing
        // it later would leave them dangling. Children are filled in edge order, so the root's
        // child index is also a cell index.
        N->children.resize(numChildren);
        size_t iChild = 0;
        for (Vertex y : nb) {
          TraceTreeNode& child = N->children[iChild++];
          child.vs.assign(1, y);
          const int32_t uy = G.v2uids[y];
          if (uy < 0) {
            child.dists.assign(1, m);
          } else {
            child.dists.assign(1, m + uidLen(uy) - k + 1);
            stack.push_back(&child);
          }
        }
        SPLIT_CHECK(iChild == numChildren, "iChild == numChildren");
      }
      break;
    }
  }
}

// Lists the vertex sequences from this node to each leaf. A node {1} with leaves {2} and {3,4}
// gives 1,2 and 1,3,4. The output is cleared on entry, which lets callers reuse one buffer.
void GraphSplit::collectTreePaths(const TraceTreeNode& node, std::vector<std::vector<Vertex>>& out) {
  out.clear();
  if (node.children.empty()) {
    out.push_back(node.vs);
    return;
  }
  std::vector<std::vector<Vertex>> sub;
  for (const TraceTreeNode& c : node.children) {
    collectTreePaths(c, sub);
    for (std::vector<Vertex>& p : sub) {
      std::vector<Vertex> full = node.vs;
      full.insert(full.end(), p.begin(), p.end());
      out.push_back(std::move(full));
    }
  }
}

void GraphSplit::printTraceTreeNode(FILE* out, const TraceTreeNode& node, size_t depth) const {
  for (size_t d = 0; d < depth; ++d) fputc('\t', out);
  SPLIT_CHECK(node.vs.size() == node.dists.size(), "node.vs.size() == node.dists.size()");
  for (size_t i = 0; i < node.vs.size(); ++i)
    fprintf(out, i ? ",V%d_P%d_D%d" : "V%d_P%d_D%d", int(node.vs[i]), utGraph->v2uids[node.vs[i]], int(node.dists[i]));
  fputc('\n', out);
  for (const TraceTreeNode& c : node.children) printTraceTreeNode(out, c, depth + 1);
}

// Collects read-pair evidence: all bounded paths on each side are listed, each walk is tied to the
// branches it fits, and pairs with one clear branch on either side are counted. Needs
// prepareXShape and initReadIndexes first.
void GraphSplit::checkInOutByPair(XShape* xshape) const {
  const UnitigThreadGraph& G = *utGraph;
  const size_t L = xshape->vs.size();
  traceTree(xshape, true, xshape->fwdRoot, meanISize);
  traceTree(xshape, false, xshape->bwdRoot, meanISize);
  if (debug) {
    fputs("Fwd Tree:\n", stderr);
    printTraceTreeNode(stderr, xshape->fwdRoot, 0);
    fputs("Bwd Tree:\n", stderr);
    printTraceTreeNode(stderr, xshape->bwdRoot, 0);
  }
  std::vector<std::vector<std::vector<Vertex>>> fwdPaths(xshape->numOut), bwdPaths(xshape->numIn);
  // The root gets children only while its last distance is below meanISize, so a chain at least
  // that long fails here. Callers must pass shorter chains.
  SPLIT_CHECK(xshape->fwdRoot.children.size() == fwdPaths.size(),
              "xshape->fwdRoot.children.size() == fwdPaths.size()");
  std::vector<std::vector<Vertex>> sub;
  for (size_t j = 0; j < fwdPaths.size(); ++j) {
    collectTreePaths(xshape->fwdRoot.children[j], sub);
    for (const std::vector<Vertex>& p : sub) {
      std::vector<Vertex> full = xshape->fwdRoot.vs;
      full.insert(full.end(), p.begin(), p.end());
      fwdPaths[j].push_back(std::move(full));
    }
  }
  SPLIT_CHECK(xshape->bwdRoot.children.size() == bwdPaths.size(),
              "xshape->bwdRoot.children.size() == bwdPaths.size()");
  for (size_t i = 0; i < bwdPaths.size(); ++i) {
    collectTreePaths(xshape->bwdRoot.children[i], sub);
    for (const std::vector<Vertex>& p : sub) {
      std::vector<Vertex> full = xshape->bwdRoot.vs;
      full.insert(full.end(), p.begin(), p.end());
      // Turned round, a backward path reads in walk direction, with the chain as its last L
      // vertices.
      std::reverse(full.begin(), full.end());
      bwdPaths[i].push_back(std::move(full));
    }
  }
  if (debug) {
    auto dump = [&](const char* title, const char* label, const std::vector<std::vector<std::vector<Vertex>>>& all) {
      fputs(title, stderr);
      for (size_t j = 0; j < all.size(); ++j) {
        fprintf(stderr, label, int(j), int(all[j].size()));
        for (const std::vector<Vertex>& p : all[j]) {
          for (Vertex v : p) {
            const int32_t u = G.v2uids[v];
            fprintf(stderr, "V%d_P%d_L%d ", int(v), u, int(uidLen(u)));
          }
          fputc('\n', stderr);
        }
      }
    };
    dump("Fwd Paths:\n", "out_idx %d path %d\n", fwdPaths);
    dump("Bwd Paths:\n", "in_idx %d path %d\n", bwdPaths);
  }
  // Maps the index of a walk to the set of branches whose paths contain it.
  std::map<int32_t, std::set<size_t>> outSupport, inSupport;
  std::vector<int32_t> U;
  auto support = [&](const std::vector<std::vector<std::vector<Vertex>>>& all, bool inSide,
                     std::map<int32_t, std::set<size_t>>& into) {
    for (size_t b = 0; b < all.size(); ++b)
      for (const std::vector<Vertex>& P : all[b]) {
        U.clear();
        for (Vertex v : P) U.push_back(G.v2uids[v]);
        // On the in-side a walk must start before the chain, or it would say nothing about the
        // branch. On the out-side it may start inside the chain; one that stays there fits every
        // out-branch and is discarded below as ambiguous.
        const int64_t qEnd = inSide ? int64_t(P.size()) - int64_t(L) : int64_t(P.size());
        for (int64_t q = 0; q < qEnd; ++q)
          for (size_t t : v2readpairIdx[P[size_t(q)]]) {
            const ReadThread& rt = threads[t];
            SPLIT_CHECK(!rt.empty(), "!rt.empty()");
            // A walk that runs past the end of a traced path is not counted as support from it.
            if (size_t(q) + rt.size() > P.size()) continue;
            bool same = true;
            for (size_t x = 0; x < rt.size() && same; ++x) same = U[size_t(q) + x] == int32_t(rt[x]);
            if (same) into[int32_t(t)].insert(b);
          }
      }
  };
  support(fwdPaths, false, outSupport);
  support(bwdPaths, true, inSupport);
  if (debug) {
    auto dump = [&](const char* title, const char* label, const std::map<int32_t, std::set<size_t>>& m) {
      fputs(title, stderr);
      for (const auto& [t, S] : m) {
        fprintf(stderr, "RC%d-%d ", t, mates[size_t(t)]);
        pathroute::printWalk(stderr, threads[size_t(t)], true);
        fputs(" => ", stderr);
        if (mates[size_t(t)] >= 0) pathroute::printWalk(stderr, threads[size_t(mates[size_t(t)])], true);
        fputs(label, stderr);
        for (size_t x : S) fprintf(stderr, "%d ", int(x));
        if (S.size() == 1) fputc('*', stderr);
        fputc('\n', stderr);
      }
    };
    dump("Readpair supporting inidx : \n", " support inidx : ", inSupport);
    dump("Readpair supporting outidx : \n", " support outidx : ", outSupport);
  }
  // Only walks that point to a single branch are kept. The debug listing above comes first and so
  // still shows the others; its star marks the unique ones.
  std::erase_if(outSupport, [](const auto& e) { return e.second.size() > 1; });
  std::erase_if(inSupport, [](const auto& e) { return e.second.size() > 1; });
  // If walk 12 fits only out-branch 1 and its mate only in-branch 0, cells[0][1] gains one pair.
  for (const auto& [t, S] : outSupport) {
    const int32_t mate = mates[size_t(t)];
    SPLIT_CHECK(mate >= 0, "mate >= 0");
    auto it = inSupport.find(mate);
    if (it == inSupport.end()) continue;
    ++xshape->cells[*it->second.begin()][*S.begin()].readpairCnt;
  }
}

// ---- reading the split graph ----

bool hasCycle(const UnitigThreadGraph& ug) {
  const auto& G = ug.g;
  const size_t n = ug.vertexCount();
  std::vector<uint8_t> colour(n, 0);  // 0 unvisited, 1 on the search path, 2 finished
  using It = UnitigThreadGraph::Graph::out_edge_iterator;
  std::vector<std::pair<size_t, std::pair<It, It>>> stack;
  for (size_t s = 0; s < n; ++s) {
    if (colour[s]) continue;
    colour[s] = 1;
    stack.push_back({s, boost::out_edges(s, G)});
    while (!stack.empty()) {
      auto& [v, range] = stack.back();
      if (range.first == range.second) {
        colour[v] = 2;
        stack.pop_back();
        continue;
      }
      const size_t t = boost::target(*range.first, G);
      // The iterator must advance before the push below, which may reallocate the stack and
      // invalidate v and range.
      ++range.first;
      if (colour[t] == 1) return true;
      if (colour[t] == 0) {
        colour[t] = 1;
        stack.push_back({t, boost::out_edges(t, G)});
      }
    }
  }
  return false;
}

uint64_t GraphSplit::countAllPaths() const {
  const UnitigThreadGraph& ug = *utGraph;
  const size_t n = ug.vertexCount();
  std::vector<uint64_t> count(n, 0);
  std::vector<uint8_t> done(n, 0);
  using It = UnitigThreadGraph::Graph::out_edge_iterator;
  std::vector<std::pair<size_t, std::pair<It, It>>> stack;
  for (size_t s = 0; s < n; ++s) {
    if (done[s]) continue;
    stack.push_back({s, boost::out_edges(s, ug.g)});
    while (!stack.empty()) {
      auto& [v, range] = stack.back();
      if (range.first != range.second) {
        const size_t t = boost::target(*range.first, ug.g);
        if (!done[t]) {
          // The edge is not advanced here. Once t is finished the same edge is looked at again,
          // and only then is its count added. On a cycle this would never end, so the graph has to
          // be acyclic.
          stack.push_back({t, boost::out_edges(t, ug.g)});
          continue;
        }
        count[v] = satAdd(count[v], count[t]);
        ++range.first;
        continue;
      }
      if (ug.outDegree(v) == 0) count[v] = 1;
      done[v] = 1;
      stack.pop_back();
    }
  }
  // Paths are counted from every vertex without in-edges, not just vS, and an isolated vertex
  // counts as one. The total can therefore exceed the number of paths getAllPaths emits.
  uint64_t total = 0;
  for (size_t v = 0; v < n; ++v)
    if (ug.inDegree(v) == 0) total = satAdd(total, count[v]);
  return total;
}

// Appends every path to out without clearing it. The number of paths can grow exponentially with
// the graph, and countAllPaths gives that number without listing them.
void GraphSplit::getAllPaths(std::deque<std::vector<size_t>>& out) const {
  const UnitigThreadGraph& ug = *utGraph;
  using It = UnitigThreadGraph::Graph::out_edge_iterator;
  std::vector<std::pair<It, It>> stack;
  std::vector<Vertex> prefix;
  // A path of the source or the sink alone (cut off by a split) carries
  // no bases and is no candidate.
  auto emit = [&]() {
    std::vector<size_t> uids;
    for (Vertex v : prefix)
      if (ug.v2uids[v] >= 0) uids.push_back(size_t(ug.v2uids[v]));
    if (!uids.empty()) out.push_back(std::move(uids));
  };
  for (size_t v = 0; v < ug.vertexCount(); ++v) {
    if (ug.inDegree(v) != 0) continue;
    prefix.assign(1, v);
    if (ug.outDegree(v) == 0) {
      emit();
      continue;
    }
    stack.assign(1, boost::out_edges(v, ug.g));
    while (!stack.empty()) {
      auto& range = stack.back();
      if (range.first == range.second) {
        // stack[i] iterates over the out-edges of prefix[i], so both shrink together. A vertex
        // without out-edges is only ever put on prefix and is taken off right after its path is
        // emitted.
        stack.pop_back();
        prefix.pop_back();
        continue;
      }
      const Vertex t = ug.target(*range.first);
      ++range.first;
      prefix.push_back(t);
      if (ug.outDegree(t) == 0) {
        emit();
        prefix.pop_back();
      } else {
        stack.push_back(boost::out_edges(t, ug.g));
      }
    }
  }
}

// The score is the support of the weakest step: c[x] counts the read walks that lie wholly on the
// path and cover the step from x to x + 1. Counts of 3, 1 and 4 give 1. A path of fewer than two
// uids has no step and scores 0.
double GraphSplit::getPathScore(const std::vector<size_t>& path) const {
  if (path.size() < 2) return 0;
  std::vector<int64_t> c(path.size() - 1, 0);
  for (size_t i = 0; i + 1 < path.size(); ++i)
    for (size_t t : startIndex[path[i]]) {
      const ReadThread& w = threads[t];
      if (w.size() < 2 || i + w.size() > path.size()) continue;
      if (!std::equal(w.begin(), w.end(), path.begin() + std::ptrdiff_t(i))) continue;
      // A walk of 3 uids matching at i = 1 covers the steps 1 and 2.
      for (size_t x = i; x + 2 <= i + w.size(); ++x) ++c[x];
    }
  return double(*std::min_element(c.begin(), c.end()));
}
