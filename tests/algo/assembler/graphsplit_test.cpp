// The graph-split route: the unitig-thread graph, x-shapes with their
// read-walk and read-pair evidence, the split driver, and the haplotypes of
// the split graph, with the dot dumps judged by graphviz.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/GraphSplit.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadThread.h"
#include "path_routes_fixture.h"
#include "support/test_util.h"
#include "support/workdir_fixture.h"

namespace {

using routefix::PathGraph;
using routefix::Windows;
using V = GraphSplit::Vertex;
using Vs = std::vector<V>;

std::string printed(const GraphSplit::XShape& s) {
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  s.print(f);
  fclose(f);
  std::string out(buf, n);
  free(buf);
  return out;
}

// A split over hand-made walks: one path-graph vertex per given length (its
// own two k-mers), walks and mates set directly.
struct Split {
  PathGraph pg;
  std::vector<ReadThread> threads;
  ReadThread ref;
  std::vector<std::vector<size_t>> start;
  std::vector<int32_t> mates;
  MultiKmerAssembler::PruneParam P;
  std::unique_ptr<GraphSplit> gs;

  explicit Split(const std::vector<size_t>& lens) : pg(10, 0) {
    std::mt19937 g(3);
    for (size_t len : lens) {
      const int a = pg.g.addKmer(), b = pg.g.addKmer();
      pg.path(a, b, routefix::randomBases(g, len));
    }
  }
  static ReadThread thread(const std::vector<size_t>& w) {
    ReadThread t;
    t.assign(w.begin(), w.end());
    return t;
  }
  void walk(const std::vector<size_t>& w, int times = 1) {
    for (int i = 0; i < times; ++i) {
      threads.push_back(thread(w));
      mates.push_back(-1);
    }
  }
  void pair(const std::vector<size_t>& a, const std::vector<size_t>& b) {
    const int32_t i = int32_t(threads.size());
    threads.push_back(thread(a));
    threads.push_back(thread(b));
    mates.push_back(i + 1);
    mates.push_back(i);
  }
  void build(bool debug = false) {
    MultiKmerAssembler::getStartReadIndex(pg.g, threads, start);
    gs = std::make_unique<GraphSplit>(pg.g, threads, ref, start, mates, 350, &P, debug, "t");
    gs->initUtGraph();
    gs->initReadIndexes();
  }
  UnitigThreadGraph& G() { return *gs->utGraph; }
  Vs out(V v) {
    Vs r;
    for (auto [b, e] = boost::out_edges(v, G().g); b != e; ++b) r.push_back(boost::target(*b, G().g));
    return r;
  }
  Vs in(V v) {
    Vs r;
    for (auto [b, e] = boost::in_edges(v, G().g); b != e; ++b) r.push_back(boost::source(*b, G().g));
    return r;
  }
  size_t edgeCount() { return boost::num_edges(G().g); }
};

// A split whose unitig-thread graph is set by hand (vertex i stands for
// uids[i]); the last two vertices are the source and the sink.
struct Manual : Split {
  Manual(const std::vector<size_t>& lens, const std::vector<int>& uids, const std::vector<std::pair<V, V>>& edges)
      : Split(lens) {
    MultiKmerAssembler::getStartReadIndex(pg.g, threads, start);
    gs = std::make_unique<GraphSplit>(pg.g, threads, ref, start, mates, 350, &P, false, "t");
    gs->utGraph = new UnitigThreadGraph;
    for (int u : uids) G().addNode(u);
    gs->vS = uids.size() - 2;
    gs->vT = uids.size() - 1;
    for (auto [a, b] : edges) G().addEdgeAlways(a, b);
  }
  void indexes() {
    MultiKmerAssembler::getStartReadIndex(pg.g, threads, start);
    gs->initReadIndexes();
  }
  GraphSplit::XShape shape(V head) {
    GraphSplit::XShape s;
    EXPECT_TRUE(gs->findXShape(head, &s));
    EXPECT_TRUE(gs->prepareXShape(&s));
    return s;
  }
};

TEST(UnitigThreadGraph, BuildMatchAndRefilter) {
  {  // Invalid uids are skipped: vertices follow the valid uids.
    Split s({20, 20, 20, 20, 20, 20});
    s.pg.g.paths[3].not_valid = true;
    s.pg.g.paths[5].not_valid = true;
    s.ref = Split::thread({0, 1, 2, 4});
    s.build();
    EXPECT_EQ(s.G().v2uids, (std::vector<int32_t>{0, 1, 2, 4, -1, -2}));
    EXPECT_EQ(s.gs->vS, 4u);
    EXPECT_EQ(s.gs->vT, 5u);
  }
  {  // Reference steps first; a step taken twice is one edge.
    Split s({20, 20, 20, 20, 20});
    s.walk({0, 4});
    s.walk({0, 1});
    s.walk({0, 4});
    s.walk({3});  // adds nothing
    s.ref = Split::thread({0, 1, 2});
    s.build();
    EXPECT_EQ(s.out(0), (Vs{1, 4}));
    EXPECT_EQ(s.out(s.gs->vS), (Vs{0}));
    EXPECT_EQ(s.in(s.gs->vT), (Vs{2}));
    EXPECT_EQ(s.edgeCount(), 5u);
    EXPECT_TRUE(s.gs->threadMatchesFrom(0, Split::thread({0, 1, 2})));
    EXPECT_FALSE(s.gs->threadMatchesFrom(0, Split::thread({0, 2})));
    EXPECT_TRUE(s.gs->threadMatchesFrom(1, Split::thread({9, 2})));  // the first uid is not compared
    EXPECT_TRUE(s.gs->threadMatchesFrom(3, Split::thread({4})));    // one uid fits anywhere
  }
  {  // A one-uid reference: the source and sink edges only.
    Split s({20, 20});
    s.ref = Split::thread({1});
    s.build();
    EXPECT_EQ(s.edgeCount(), 2u);
    EXPECT_EQ(s.out(s.gs->vS), (Vs{1}));
    EXPECT_EQ(s.out(1), (Vs{s.gs->vT}));
    EXPECT_DEATH(s.gs->initUtGraph(), "utGraph == __null");
  }
  {  // A copy whose edge towards a walk's next uid is gone loses the walk.
    Split s({20, 20, 20});
    s.pair({1, 2}, {0});
    s.ref = Split::thread({0, 1, 2});
    s.build();
    EXPECT_EQ(s.gs->v2readpairIdx[1], (std::vector<size_t>{0}));
    EXPECT_EQ(s.gs->v2readpairIdx[0], (std::vector<size_t>{1}));
    const V copy = s.G().addNode(1);
    s.gs->v2readpairIdx.push_back(s.gs->v2readpairIdx[1]);
    s.gs->refilterReadPairs(copy);
    s.gs->refilterReadPairs(1);
    EXPECT_TRUE(s.gs->v2readpairIdx[copy].empty());
    EXPECT_EQ(s.gs->v2readpairIdx[1], (std::vector<size_t>{0}));
    // The dump: reference unitigs (and their copies) as boxes, red steps.
    s.G().addEdge(copy, 2);
    s.G().addEdge(0, copy);
    char* buf = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&buf, &n);
    s.gs->writeDot(f);
    fclose(f);
    const std::string dot(buf, n);
    free(buf);
    EXPECT_EQ(dot,
              "digraph UnitigThread{\tVS [shape=doubleoctagon]\n\tVT [shape=doubleoctagon]\n"
              "\tV0 [shape=box label=\"V0_P0_len=20_rp1\"];\n"
              "\tV1 [shape=box label=\"V1_P1_len=20_rp1\"];\n"
              "\tV2 [shape=box label=\"V2_P2_len=20_rp0\"];\n"
              "\tV5 [shape=box label=\"V5_P1_len=20_rp0\"];\n"
              "\tV0 -> V1 [color=red];\n\tV1 -> V2 [color=red];\n\tVS -> V0 [color=red];\n"
              "\tV2 -> VT [color=red];\n\tV5 -> V2 [color=red];\n\tV0 -> V5 [color=red];\n}");
  }
  {  // A uid off the reference is drawn plain, its step blue.
    Split s({20, 20});
    s.walk({0, 1});
    s.ref = Split::thread({0});
    s.build();
    char* buf = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&buf, &n);
    s.gs->writeDot(f);
    fclose(f);
    const std::string dot(buf, n);
    free(buf);
    EXPECT_NE(dot.find("\tV1 [ label=\"V1_P1_len=20_rp0\"];\n"), std::string::npos) << dot;
    EXPECT_NE(dot.find("\tV0 -> V1 [color=blue];\n"), std::string::npos) << dot;
  }
}

TEST(XShape, FindAndPrepare) {
  {  // Two in, two out, one vertex: its unitig's length.
    Manual m({20, 20, 37, 20, 20}, {0, 1, 2, 3, 4, -1, -2}, {{0, 2}, {1, 2}, {2, 3}, {2, 4}});
    GraphSplit::XShape s = m.shape(2);
    EXPECT_EQ(s.vs, (Vs{2}));
    EXPECT_EQ(s.len, 37u);
    EXPECT_EQ(s.in_vs, (Vs{0, 1}));
    EXPECT_EQ(s.out_vs, (Vs{3, 4}));
    EXPECT_FALSE(s.hasSelfLoop);
    EXPECT_FALSE(m.gs->findXShape(0, &s));
  }
  {  // A chain running into a second junction is no x-shape; that junction is.
    Manual m({20, 20, 20, 20, 20, 20, 20}, {0, 1, 2, 3, 4, 5, 6, -1, -2},
             {{0, 2}, {1, 2}, {2, 3}, {5, 3}, {3, 4}, {3, 6}});
    GraphSplit::XShape s;
    EXPECT_FALSE(m.gs->findXShape(2, &s));
    EXPECT_TRUE(m.gs->findXShape(3, &s));
  }
  {  // A head followed by a cycle back to itself.
    Manual m({20, 20, 20}, {0, 1, 2, -1, -2}, {{0, 1}, {1, 2}, {2, 1}});
    GraphSplit::XShape s;
    EXPECT_FALSE(m.gs->findXShape(1, &s));
  }
  {  // The print line of a found shape.
    Manual m({20, 20, 20, 81, 81, 20, 20}, {0, 1, 2, 5, 6, 0, 1, 3, 4, -1, -2},
             {{0, 7}, {1, 7}, {7, 8}, {8, 2}, {8, 5}});
    GraphSplit::XShape s;
    ASSERT_TRUE(m.gs->findXShape(7, &s));
    EXPECT_EQ(printed(s), "V7,8 P3,4 len=152 stage=0 priority=152.000000");
  }
  {  // A tail with an edge back to the head.
    Manual n({20, 20, 20}, {0, 1, 2, -1, -2}, {{0, 1}, {1, 1}, {1, 2}});
    GraphSplit::XShape t = n.shape(1);
    EXPECT_TRUE(t.hasSelfLoop);
    EXPECT_EQ(t.in_vs, (Vs{0, 1}));
    EXPECT_EQ(t.out_vs, (Vs{1, 2}));
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_FALSE(t.cells[0][j].inSelfLoop);
      EXPECT_TRUE(t.cells[1][j].inSelfLoop);
    }
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(t.cells[i][0].outSelfLoop);
      EXPECT_FALSE(t.cells[i][1].outSelfLoop);
    }
  }
}

TEST(XShape, ReadWalkAndReferenceEvidence) {
  // In-branches A (uid 0) and A' (a copy of uid 0 ... here uid 5), chain X
  // (uid 1), out-branches B, B' (both uid 2) going on to C (uid 3) and D
  // (uid 4).
  //   vertices: 0 A(0) 1 X(1) 2 B(2) 3 B'(2) 4 C(3) 5 D(4) 6 A2(0) 7 S 8 T
  Manual m({20, 20, 20, 20, 20}, {0, 1, 2, 2, 3, 4, 0, -1, -2},
           {{0, 1}, {6, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 5}, {7, 0}, {5, 8}});
  m.walk({0, 1, 2, 3});  // the out-branch told apart one step later: (?, 0)
  m.walk({0, 1, 2, 4});  // ... towards D: out-branch 1, but A and A2 both fit
  m.walk({0, 1});        // ends on the chain: nothing
  m.walk({1, 2, 3});     // starts on the chain: nothing
  m.ref = Split::thread({0, 1, 2, 4});
  m.indexes();
  GraphSplit::XShape s = m.shape(1);
  ASSERT_EQ(s.in_vs, (Vs{0, 6}));
  m.gs->checkInOutByThreads(&s);
  // Every read walk fits both in-branches back to its first uid: no count.
  for (const auto& row : s.cells)
    for (const auto& c : row) EXPECT_EQ(c.cnt, 0u);
  // The reference: in-branch 0 (its predecessor is the source), out 1.
  EXPECT_TRUE(s.cells[0][1].ref);
  EXPECT_FALSE(s.cells[0][0].ref || s.cells[1][0].ref || s.cells[1][1].ref);

  // Now the in-branches differ by uid: the counts land.
  Manual n({20, 20, 20, 20, 20, 20}, {0, 1, 2, 2, 3, 4, 5, -1, -2},
           {{0, 1}, {6, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 5}, {7, 1}, {1, 8}});
  n.walk({0, 1, 2, 3});
  n.walk({0, 1, 2, 3});
  n.walk({5, 1, 2, 4});
  n.walk({5, 1, 2});  // out-branch undecided: nothing
  n.walk({5, 0, 1});  // ends on the chain's last uid: nothing
  // A reference that starts and ends on the chain.
  n.ref = Split::thread({1});
  n.indexes();
  GraphSplit::XShape t;
  ASSERT_TRUE(n.gs->findXShape(1, &t));
  ASSERT_TRUE(n.gs->prepareXShape(&t));
  ASSERT_EQ(t.in_vs, (Vs{0, 6, 7}));
  ASSERT_EQ(t.out_vs, (Vs{2, 3, 8}));
  n.gs->checkInOutByThreads(&t);
  EXPECT_EQ(t.cells[0][0].cnt, 2u);
  EXPECT_EQ(t.cells[1][1].cnt, 1u);
  uint32_t total = 0;
  for (const auto& row : t.cells)
    for (const auto& c : row) total += c.cnt;
  EXPECT_EQ(total, 3u);
  EXPECT_TRUE(t.cells[2][2].ref);
}

TEST(TraceTree, TreesAndReadPairEvidence) {
  // Chain X (vertex 2, 100 bases) entered from A (0) and B (1), left to
  // C (3, 20 bases, then the sink), D (4, 300 bases, then a fork to E, F)
  // and the sink itself.
  //   0 A 1 B 2 X 3 C 4 D 5 E 6 F 7 S 8 T
  Manual m({50, 50, 100, 20, 300, 20, 20}, {0, 1, 2, 3, 4, 5, 6, -1, -2},
           {{7, 0}, {0, 2}, {1, 2}, {2, 3}, {2, 4}, {2, 8}, {3, 8}, {4, 5}, {4, 6}});
  m.pair({3}, {0});     // out-side C, mate on in-branch A: cell (0, 0)
  m.pair({2, 4}, {1});  // out-side read starting on the chain, mate on B: (1, 1)
  m.pair({2}, {4});     // on every out-branch's paths, and no in-side read: nothing
  m.indexes();
  GraphSplit::XShape s = m.shape(2);
  m.gs->traceTree(&s, true, s.fwdRoot, 350);
  ASSERT_EQ(s.fwdRoot.children.size(), 3u);
  EXPECT_EQ(s.fwdRoot.dists, (std::vector<size_t>{100}));
  // C leads on to the sink, which ends the stretch.
  EXPECT_EQ(s.fwdRoot.children[0].vs, (Vs{3}));
  EXPECT_EQ(s.fwdRoot.children[0].dists, (std::vector<size_t>{111}));
  // D reaches 100 + 291 = 391 >= 350: its fork is a leaf.
  EXPECT_EQ(s.fwdRoot.children[1].vs, (Vs{4}));
  EXPECT_TRUE(s.fwdRoot.children[1].children.empty());
  // The sink as a branch: a child of its own at the chain's distance.
  EXPECT_EQ(s.fwdRoot.children[2].vs, (Vs{8}));
  EXPECT_EQ(s.fwdRoot.children[2].dists, (std::vector<size_t>{100}));
  std::vector<Vs> paths;
  GraphSplit::collectTreePaths(s.fwdRoot, paths);
  EXPECT_EQ(paths, (std::vector<Vs>{{2, 3}, {2, 4}, {2, 8}}));
  m.gs->traceTree(&s, false, s.bwdRoot, 350);
  GraphSplit::collectTreePaths(s.bwdRoot, paths);
  EXPECT_EQ(paths, (std::vector<Vs>{{2, 0}, {2, 1}}));
  // A forward tree over a branch that returns to the head from a fork.
  Manual loop({20, 20, 20, 20, 20}, {0, 1, 2, 3, 4, -1, -2}, {{0, 1}, {4, 1}, {1, 2}, {1, 3}, {3, 4}, {3, 1}});
  GraphSplit::XShape ls = loop.shape(1);
  loop.gs->traceTree(&ls, true, ls.fwdRoot, 350);
  ASSERT_EQ(ls.fwdRoot.children.size(), 2u);
  // Child 1 (towards 3) is grown first and forks into 4 and the head: the
  // head ends the traversal; child 0 keeps its single vertex.
  EXPECT_EQ(ls.fwdRoot.children[0].vs, (Vs{2}));
  EXPECT_EQ(ls.fwdRoot.children[1].children.size(), 2u);

  GraphSplit::XShape p = m.shape(2);
  m.gs->checkInOutByPair(&p);
  EXPECT_EQ(p.cells[0][0].readpairCnt, 1u);
  EXPECT_EQ(p.cells[1][1].readpairCnt, 1u);
  uint32_t total = 0;
  for (const auto& row : p.cells)
    for (const auto& c : row) total += c.readpairCnt;
  EXPECT_EQ(total, 2u);
}

// The split driver on a 2 x 2 x-shape: in-branches 0 (A) and 1 (A2), chain 2
// (X), out-branches 3 (B) and 4 (B2); the reference runs on uid 5 unless
// the case says otherwise. Walks give the counts (in, out).
struct XCase {
  Split s;
  explicit XCase(size_t chainLen = 40) : s({20, 20, chainLen, 20, 20, 20}) {}
  void counts(int c00, int c01, int c10, int c11) {
    s.walk({0, 2, 3}, c00);
    s.walk({0, 2, 4}, c01);
    s.walk({1, 2, 3}, c10);
    s.walk({1, 2, 4}, c11);
    // the four steps exist whatever the counts
    s.walk({0, 2});
    s.walk({1, 2});
    s.walk({2, 3});
    s.walk({2, 4});
  }
  std::string run(bool debug = true) {
    if (s.ref.empty()) s.ref = Split::thread({5});
    s.build(debug);
    testing::internal::CaptureStderr();
    s.gs->splitByReadThreadAndPair();
    return testing::internal::GetCapturedStderr();
  }
  // (in, out) of every vertex that stands for the chain's uid.
  std::vector<std::pair<Vs, Vs>> chains() {
    std::vector<std::pair<Vs, Vs>> r;
    for (V v = 0; v < s.G().vertexCount(); ++v)
      if (s.G().v2uids[v] == 2) r.push_back({s.in(v), s.out(v)});
    return r;
  }
};

using Chains = std::vector<std::pair<Vs, Vs>>;

TEST(SplitDriver, Decisions) {
  {  // (5, 0 / 0, 3): the chain for (0, 0), one copy for (1, 1).
    XCase x;
    x.counts(5, 0, 0, 3);
    x.run(false);
    EXPECT_EQ(x.chains(), (Chains{{{0}, {3}}, {{1}, {4}}}));
  }
  {  // (5, 0 / 0, 0): no link for in 1 and out 1; stages 1 and 2, then dropped.
    XCase x;
    x.counts(5, 0, 0, 0);
    const std::string log = x.run();
    EXPECT_NE(log.find("stage=0"), std::string::npos);
    EXPECT_NE(log.find("Split a x shape : V2 P2 len=40 stage=1"), std::string::npos) << log;
    EXPECT_NE(log.find("Split a x shape : V2 P2 len=40 stage=2"), std::string::npos) << log;
    EXPECT_EQ(log.find("stage=3"), std::string::npos);
    EXPECT_EQ(log.find("Split result"), std::string::npos);
    EXPECT_EQ(x.chains(), (Chains{{{0, 1}, {3, 4}}}));
  }
  // The statistical test (Af 0.2, z 2): (15, 1 / 0, 0) totals 16, where the
  // test is never used (16 * 0.2 / sqrt(0.8 * 16 * 0.2) is exactly 2);
  // (16, 1 / 0, 0) totals 17 and is always split, in-branch 1 cut off.
  for (auto [c00, split] : {std::pair{15, false}, {16, true}}) {
    XCase x;
    x.s.P.localPrune = true;
    x.s.P.Af = 0.2;
    x.s.P.localPruneZ = 2.0;
    x.counts(c00, 1, 0, 0);
    x.run(false);
    const Chains want = split ? Chains{{{0}, {3}}, {{0}, {4}}} : Chains{{{0, 1}, {3, 4}}};
    EXPECT_EQ(x.chains(), want) << c00;
  }
  {  // (30, 1 / 2, 25): the 1 and the 2 are significantly low.
    XCase x;
    x.s.P.localPrune = true;
    x.counts(30, 1, 2, 25);
    const std::string log = x.run();
    EXPECT_NE(log.find(" in_out_cnt: 30 1 2 25 in_out_readpair_cnt: 0 0 0 0 tot_cnt:58 spliited:t "
                       " in_out_link: 1 0 0 1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(x.chains(), (Chains{{{0}, {3}}, {{1}, {4}}}));
  }
  {  // A reference cell is linked without any read.
    XCase x;
    x.s.ref = Split::thread({0, 2, 3});
    x.counts(0, 0, 0, 3);
    x.run(false);
    EXPECT_EQ(x.chains(), (Chains{{{0}, {3}}, {{1}, {4}}}));
  }
  // Read pairs only: consulted at stage 1 for chains below 350 bases.
  for (auto [len, split] : {std::pair{size_t(349), true}, {size_t(350), false}}) {
    XCase x(len);
    x.counts(0, 0, 0, 0);
    x.s.pair({3}, {0});
    x.s.pair({4}, {1});
    x.run(false);
    const Chains want = split ? Chains{{{0}, {3}}, {{1}, {4}}} : Chains{{{0, 1}, {3, 4}}};
    EXPECT_EQ(x.chains(), want) << len;
  }
}

TEST(SplitDriver, SelfLoopIsUnrolled) {
  // X (uid 1) entered from A (0) and from itself, left to B (2) and itself:
  // A -> X -> B, A -> C1 -> C2 -> B, and C2 -> C2 only with a walk through
  // the loop. That new self loop is unrolled in turn (its loop cell has no
  // walk it can tell apart), leaving A -> C1 -> C2 -> C2' -> B.
  for (bool loopEvidence : {false, true}) {
    Split s({20, 20, 20, 20});
    s.walk({0, 1, 2});
    s.walk({1, 1});
    if (loopEvidence) s.walk({1, 1, 1});
    s.ref = Split::thread({3});
    s.build();
    s.gs->splitByReadThreadAndPair();
    // X, C1, C2 all stand for uid 1.
    Vs ones;
    for (V v = 0; v < s.G().vertexCount(); ++v)
      if (s.G().v2uids[v] == 1) ones.push_back(v);
    ASSERT_EQ(ones.size(), loopEvidence ? 4u : 3u) << loopEvidence;
    const V X = ones[0], C1 = ones[1], C2 = ones[2];
    EXPECT_EQ(s.in(X), (Vs{0}));
    EXPECT_EQ(s.out(X), (Vs{2}));
    EXPECT_EQ(s.in(C1), (Vs{0}));
    EXPECT_EQ(s.out(C1), (Vs{C2}));
    if (loopEvidence) {
      EXPECT_EQ(s.out(C2), (Vs{ones[3]}));
      EXPECT_EQ(s.out(ones[3]), (Vs{2}));
    } else {
      EXPECT_EQ(s.out(C2), (Vs{2}));
    }
    EXPECT_FALSE(hasCycle(s.G()));
  }
}

TEST(SplitDriver, CountersDoNotWrapOnDeepData) {
  // 70,000 walks for (0, 0) and for (1, 1): 16-bit counters would read 4,464.
  XCase x;
  x.counts(70000, 0, 0, 70000);
  x.s.ref = Split::thread({5});
  x.s.build();
  GraphSplit::XShape s;
  ASSERT_TRUE(x.s.gs->findXShape(2, &s));
  ASSERT_TRUE(x.s.gs->prepareXShape(&s));
  x.s.gs->checkInOutByThreads(&s);
  EXPECT_EQ(s.cells[0][0].cnt, 70000u);
  EXPECT_EQ(s.cells[1][1].cnt, 70000u);
  x.s.gs->splitByReadThreadAndPair();
  EXPECT_EQ(x.chains(), (Chains{{{0}, {3}}, {{1}, {4}}}));
}

TEST(GraphSplitPaths, EnumerationAndScores) {
  Split s({20, 20, 20, 20});
  s.walk({0, 1, 2});
  s.walk({1, 2});
  s.walk({0, 1});
  s.walk({2, 3});  // runs past the path's end
  s.ref = Split::thread({0, 1, 2});
  s.build();
  EXPECT_FALSE(hasCycle(s.G()));
  EXPECT_EQ(s.gs->countAllPaths(), 2u);  // from the source to the sink and to 3
  std::deque<std::vector<size_t>> paths;
  s.gs->getAllPaths(paths);
  EXPECT_EQ(paths, (std::deque<std::vector<size_t>>{{0, 1, 2}, {0, 1, 2, 3}}));
  EXPECT_DOUBLE_EQ(s.gs->getPathScore({0, 1, 2}), 2.0);
  EXPECT_DOUBLE_EQ(s.gs->getPathScore({1, 2}), 1.0);
  EXPECT_DOUBLE_EQ(s.gs->getPathScore({0, 1, 2, 3}), 1.0);
  EXPECT_DOUBLE_EQ(s.gs->getPathScore({1, 2, 3}), 1.0);
  EXPECT_DOUBLE_EQ(s.gs->getPathScore({2}), 0.0);
  EXPECT_DOUBLE_EQ(s.gs->getPathScore({0, 3}), 0.0);
}

// ---- the route on real sequences ----

// A cycle of two vertices with k = 4 that the reference walks n times:
// TTCGAAAC (AAACTGGGT GGGTCAAAC)^n AAACGTTA.
struct RepeatGraph {
  PathGraph pg{4, 4};
  std::string ref;
  explicit RepeatGraph(int n) {
    pg.path(0, 1, "TTCGAAAC", true);
    pg.path(1, 2, "AAACTGGGT", true);
    pg.path(2, 1, "GGGTCAAAC", true);
    pg.path(1, 3, "AAACGTTA", true);
    pg.g.ref_source = 0;
    pg.g.ref_sink = 3;
    ref = "TTCGAAAC";
    for (int i = 0; i < n; ++i) ref += "TGGGTCAAAC";
    ref += "GTTA";
  }
};

// n bubbles in series (k = 10): junctions J0..Jn of 30 bases, between each
// two a reference and an alternate base; one read over each bubble allele.
struct BubbleSeries {
  PathGraph pg{10, 0};
  Windows w;
  std::string ref;
  explicit BubbleSeries(int n) {
    std::mt19937 g(11);
    std::vector<std::string> J;
    for (int i = 0; i <= n; ++i) J.push_back(routefix::randomBases(g, 30));
    for (int i = 0; i <= 2 * n + 1; ++i) pg.g.addKmer();
    for (int i = 0; i <= n; ++i) pg.path(2 * i, 2 * i + 1, J[size_t(i)], true);
    ref = J[0];
    for (int i = 1; i <= n; ++i) {
      const std::string& a = J[size_t(i) - 1];
      for (char x : {'A', 'C'}) {
        pg.path(2 * i - 1, 2 * i, a.substr(20) + x + J[size_t(i)].substr(0, 10), x == 'A');
        w.add("b" + std::to_string(i) + x, a + x + J[size_t(i)]);
      }
      ref += "A" + J[size_t(i)];
    }
    pg.g.ref_source = 0;
    pg.g.ref_sink = 2 * n + 1;
  }
};

struct RouteRun {
  bool ok;
  std::string log;
  std::vector<HaplotypeInfo> haps;
};

RouteRun route(const GRAPH::KmerPathGraph& g, const std::vector<ReadClip>& clips, const std::string& refSeq,
               bool debug) {
  MultiKmerAssembler a;
  a.maxHapCnt = 16;
  a.debugFlags = debug ? 4 : 0;
  Haplotype ref = Haplotype::reference(refSeq.c_str(), GenomeLoc(0, int(refSeq.size()), "c"));
  RouteRun r;
  testing::internal::CaptureStderr();
  r.ok = a.graphSplitHaplotypes(clips, g, ref, r.haps);
  r.log = testing::internal::GetCapturedStderr();
  return r;
}

class GraphSplitRoute : public testutil::InTempWorkDir {};

TEST_F(GraphSplitRoute, Refusals) {
  {  // A vertex that begins and ends with one k-mer: refused at once.
    PathGraph pg(4, 2);
    pg.path(0, 1, "TTCGAAAC", true);
    pg.path(1, 1, "AAACAAAC");
    const RouteRun r = route(pg.g, {}, "TTCGAAAC", true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log, "Self loop for uid 1 \n");
  }
  for (auto [n, refused] : {std::pair{21, true}, {20, false}}) {
    RepeatGraph rg(n);
    const RouteRun r = route(rg.pg.g, {}, rg.ref, true);
    EXPECT_EQ(r.log.find("Too complicate graph due to big repeat cnt 21 for uid 1 \n") != std::string::npos, refused)
        << r.log.substr(0, 300);
    if (refused) {
      EXPECT_FALSE(r.ok);
    } else {
      EXPECT_NE(r.log.find("Split a x shape"), std::string::npos);
    }
  }
  {  // A reference the graph does not hold: nothing to join source and sink.
    RepeatGraph rg(2);
    const RouteRun r = route(rg.pg.g, {}, "GCGCGCGCGCGC", false);
    EXPECT_FALSE(r.ok);
  }
  {  // A cycle that no x-shape enters stays: refused after the split.
    RepeatGraph rg(1);
    Windows w;
    w.add("loop", "AAACTGGGTCAAACTGGGTC");
    const std::string plain = "TTCGAAACGTTA";
    const RouteRun r = route(rg.pg.g, w.clips, plain, true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("GraphSplit can't handle it. \n"), std::string::npos) << r.log;
    EXPECT_TRUE(r.haps.empty());
  }
}

TEST_F(GraphSplitRoute, TooManyPathsAreRefused) {
  for (auto [n, refused] : {std::pair{20, true}, {16, false}}) {
    BubbleSeries b(n);
    const RouteRun r = route(b.pg.g, b.w.clips, b.ref, refused);
    EXPECT_EQ(r.ok, !refused) << n;
    if (refused) {
      EXPECT_NE(r.log.find("Too many paths 1048576, GraphSplit can't handle it. \n"), std::string::npos);
      EXPECT_TRUE(r.haps.empty());
      // Through the CIGAR step: nothing added.
      MultiKmerAssembler a;
      Haplotype ref = Haplotype::reference(b.ref.c_str(), GenomeLoc(0, int(b.ref.size()), "c"));
      std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList({}, ref, {}, nullptr, 10));
      AssemblyResultSet out;
      out.add(&ref);
      EXPECT_FALSE(a.getHaplotypeByGraphSplit(b.w.clips, *list, b.pg.g, ref, out));
      EXPECT_EQ(out.haplotypes.size(), 1u);
    } else {
      ASSERT_EQ(r.haps.size(), 16u);
      for (const HaplotypeInfo& h : r.haps) {
        EXPECT_EQ(h.bases.size(), b.ref.size());
        EXPECT_TRUE(h.is_start && h.is_end);
      }
    }
  }
}

// Builds the route's split for the graph and reads, judging the init and
// done dumps with graphviz against hasCycle and the graph's counts.
void judgeDumps(const GRAPH::KmerPathGraph& g, const std::vector<ReadClip>& clips, const std::string& refSeq) {
  ReadThread ref;
  MultiKmerAssembler::mapRef2Graph(g, refSeq.c_str(), refSeq.size(), ref);
  std::vector<int32_t> mates;
  MultiKmerAssembler::getMateIndex(clips, mates);
  std::vector<ReadThread> threads;
  MultiKmerAssembler::mapReads2Graph(g, clips, threads);
  std::vector<std::vector<size_t>> start;
  MultiKmerAssembler::getStartReadIndex(g, threads, start);
  pathroute::applyPairingRule(threads, mates);
  MultiKmerAssembler::PruneParam P;
  GraphSplit gs(g, threads, ref, start, mates, 350, &P, false, "j");
  gs.initUtGraph();
  gs.initReadIndexes();
  for (int stage = 0; stage < 2; ++stage) {
    if (stage == 1) gs.splitByReadThreadAndPair();
    FILE* f = fopen("judge.dot", "w");
    ASSERT_NE(f, nullptr);
    gs.writeDot(f);
    fclose(f);
    EXPECT_EQ(testutil::run("dot -Tsvg judge.dot -o judge.svg 2>/dev/null"), 0);
    const int acyclic = testutil::run("acyclic -n judge.dot");
    EXPECT_EQ(acyclic != 0, hasCycle(*gs.utGraph)) << stage;
    const std::string counts = testutil::run_output("gc -n -e judge.dot");
    int nodes = 0, edges = 0;
    ASSERT_EQ(sscanf(counts.c_str(), "%d %d", &nodes, &edges), 2) << counts;
    EXPECT_EQ(size_t(nodes), gs.utGraph->vertexCount());
    EXPECT_EQ(size_t(edges), boost::num_edges(gs.utGraph->g));
  }
}

TEST_F(GraphSplitRoute, DumpsJudgedByGraphviz) {
  for (const char* tool : {"dot", "gc", "acyclic"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " missing";
  RepeatGraph rg(20);
  BubbleSeries b(3);
  RepeatGraph loop(1);
  Windows lw;
  lw.add("loop", "AAACTGGGTCAAACTGGGTC");
  judgeDumps(rg.pg.g, {}, rg.ref);
  judgeDumps(b.pg.g, b.w.clips, b.ref);
  judgeDumps(loop.pg.g, lw.clips, "TTCGAAACGTTA");
  // The route's own dumps: every one parses.
  route(rg.pg.g, {}, rg.ref, true);
  route(b.pg.g, b.w.clips, b.ref, true);
  const std::vector<std::string> files = testutil::list_dir(".");
  int dumps = 0;
  for (const std::string& f : files) {
    if (f.rfind("split_", 0) != 0) continue;
    ++dumps;
    EXPECT_EQ(testutil::run("dot -Tsvg '" + f + "' -o /dev/null 2>/dev/null"), 0) << f;
  }
  EXPECT_GE(dumps, 5);
  EXPECT_TRUE(testutil::file_exists(std::string("split_c:1-") + std::to_string(rg.ref.size()) + "_init.dot"));
  EXPECT_TRUE(testutil::file_exists(std::string("split_c:1-") + std::to_string(rg.ref.size()) + "_0.dot"));
}

TEST_F(GraphSplitRoute, DumpNamesAreSafe) {
  // A region name with a path in it, and a symbolic link where a dump goes.
  BubbleSeries b(2);
  MultiKmerAssembler a;
  a.debugFlags = 4;
  const std::string contig = "../../x";
  Haplotype ref = Haplotype::reference(b.ref.c_str(), GenomeLoc(0, int(b.ref.size()), contig.c_str()));
  std::vector<HaplotypeInfo> haps;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(a.graphSplitHaplotypes(b.w.clips, b.pg.g, ref, haps));
  testing::internal::GetCapturedStderr();
  const std::string name = "split_.._.._x:1-" + std::to_string(b.ref.size()) + "_init.dot";
  EXPECT_TRUE(testutil::file_exists(name)) << name;
  EXPECT_FALSE(testutil::file_exists("../victim"));
  // The link is not followed.
  ASSERT_EQ(symlink("../victim", ("split_c:1-" + std::to_string(b.ref.size()) + "_done.dot").c_str()), 0);
  Haplotype ref2 = Haplotype::reference(b.ref.c_str(), GenomeLoc(0, int(b.ref.size()), "c"));
  testing::internal::CaptureStderr();
  a.graphSplitHaplotypes(b.w.clips, b.pg.g, ref2, haps);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(testutil::file_exists("../victim"));
}

}  // namespace
