// The feature thread graph of a region: features and threads from window
// records, graph construction, pruning, the dot text, the split of x shapes
// by read threads, and the diploid dynamic programming.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/VariantPhaser.h"
#include "support/test_util.h"

using PHASER::Feature;
using PHASER::FeatureThread;
using PHASER::FeatureThreadGraph;
using PHASER::FeatureThreadGraphSplit;
using Vertex = FeatureThreadGraph::Vertex;

namespace {

Feature F(Locus l, int i) { return Feature{l, i}; }

FeatureThread T(std::vector<Feature> f) {
  FeatureThread t;
  t.features = std::move(f);
  return t;
}

// A split object over owned features and threads.
struct Split {
  std::vector<Feature> features;
  std::vector<FeatureThread> threads;
  FeatureThreadGraphSplit s;
  Split() {
    s.features = &features;
    s.threads = &threads;
  }
  void add(int n, std::vector<Feature> f) {
    for (int i = 0; i < n; ++i) threads.push_back(T(f));
  }
  // Builds the graph and the feature index (no pruning).
  FeatureThreadGraph& build() {
    s.initFtGraph();
    s.buildFeatureIndex();
    return *s.graph;
  }
};

// "u->v:count" of every edge, in creation order.
std::string edges(const FeatureThreadGraph& g) {
  std::string out;
  for (auto [it, end] = boost::edges(g.g); it != end; ++it)
    out += std::to_string(boost::source(*it, g.g)) + "->" + std::to_string(boost::target(*it, g.g)) + ":" +
           std::to_string(g.g[*it].count) + " ";
  return out;
}

std::string dot(const FeatureThreadGraphSplit& s) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  s.writeDot(f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// Runs in a fresh working folder (the debug dot files land there).
struct InDir {
  testutil::TempDir dir;
  std::string old;
  InDir() {
    char b[4096];
    old = getcwd(b, sizeof b) ? b : ".";
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  ~InDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

}  // namespace

TEST(FeatureThreads, FromWindowRecords) {
  using Block = VariantPhaser::PhaseBlock;
  std::vector<Block> w(3);
  const Locus spans[3][2] = {{100, 200}, {200, 300}, {300, 400}};
  const size_t centers[3] = {2, 1, 2};
  for (int i = 0; i < 3; ++i) {
    w[i].s = spans[i][0];
    w[i].e = spans[i][1];
    PHASER::SNPEvent v;
    v.pos = spans[i][0] + 5;
    w[i].variants.push_back(v);
    w[i].haps.assign(centers[i], {});
  }
  w[0].read_scores["r"] = {0, 0, {-1, -2}};
  w[1].read_scores["r"] = {0, 0, {-7}};
  w[2].read_scores["r"] = {0, 0, {-1, -1}};
  w[0].read_scores["q"] = {0, 0, {-3, -2}};
  EXPECT_EQ(PHASER::featureList(w), (std::vector<Feature>{F(105, 0), F(105, 1), F(205, 0), F(305, 0), F(305, 1)}));
  FeatureThread t = PHASER::featureThread(w, 150, 350, "r");
  EXPECT_EQ(t.features, (std::vector<Feature>{F(105, 0), F(205, 0), F(305, -1)}));
  // Its mate shares the name, so the same entries.
  EXPECT_EQ(PHASER::featureThread(w, 210, 390, "r").features, (std::vector<Feature>{F(205, 0), F(305, -1)}));
  EXPECT_EQ(PHASER::featureThread(w, 120, 180, "q").features, (std::vector<Feature>{F(105, 1)}));
  EXPECT_EQ(PHASER::featureThread(w, 120, 250, "none").features, (std::vector<Feature>{F(105, -1), F(205, -1)}));
  EXPECT_TRUE(PHASER::featureThread(w, 400, 500, "r").features.empty());
  EXPECT_TRUE(PHASER::featureThread(w, 10, 100, "r").features.empty());
}

TEST(FeatureThreadGraph, BuildPruneAndDot) {
  Split x;
  x.features = {F(10, 0), F(10, 1), F(20, 0), F(20, -1), F(30, 0)};
  x.add(2, {F(10, 0), F(20, 0)});
  x.add(1, {F(10, 1), F(20, 0), F(30, 0)});
  x.add(1, {F(10, 1), F(20, -1), F(30, 0)});  // -1 breaks the thread
  x.add(1, {F(30, 0)});                        // one feature: no edge
  FeatureThreadGraph& g = x.build();
  ASSERT_EQ(g.vertexCount(), 4u);  // no vertex for idx -1
  EXPECT_EQ(edges(g), "0->2:2 1->2:1 2->3:1 ");
  EXPECT_EQ(g.outCount[0], 2);
  EXPECT_EQ(g.inCount[2], 3);
  EXPECT_EQ(dot(x.s),
            "digraph FeatureThread{\tV0 [shape=box label=\"V0_10_0\"];\n\tV1 [ label=\"V1_10_1\"];\n"
            "\tV2 [shape=box label=\"V2_20_0\"];\n\tV3 [shape=box label=\"V3_30_0\"];\n"
            "\tV0 -> V2 [color=red label=\"2\"];\n\tV1 -> V2 [color=blue label=\"1\"];\n"
            "\tV2 -> V3 [color=red label=\"1\"];\n}");
  // Feature index: list positions, occurrences by thread and position;
  // features not in the list (idx -1) collect under entry 0.
  EXPECT_EQ(x.s.featureIndex.at(F(20, 0)), 2u);
  EXPECT_EQ(x.s.featureOccurrences[2], (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(x.s.featureOccurrences[0].size(), 2u);
  // No feature with a center: an empty graph.
  Split empty;
  empty.features = {F(10, -1)};
  empty.add(3, {F(10, -1)});
  EXPECT_EQ(empty.build().vertexCount(), 0u);
}

TEST(FeatureThreadGraph, PruneKeepsBySourceTotals) {
  FeatureThreadGraph g;
  const Vertex u = g.addNode(F(10, 0)), v = g.addNode(F(20, 0)), w = g.addNode(F(20, 1)), lone = g.addNode(F(30, 0));
  g.addEdge(u, v, 2);
  g.addEdge(u, w, 3);
  struct Case {
    int32_t out, in;
    const char* want;
  } cases[] = {
      {20, 10, "0->1:2 0->2:3 "},  // 2 >= 10 x 0.15
      {20, 20, "0->2:3 "},         // the count equal to prune_factor stays
  };
  for (const Case& c : cases) {
    g.outCount[u] = c.out;
    g.inCount[u] = c.in;
    g.inCount[v] = 100;  // the target's totals play no part
    FeatureThreadGraph out;
    g.prune(3, out, 0.15);
    EXPECT_EQ(edges(out), c.want);
    ASSERT_EQ(out.vertexCount(), 4u);
    EXPECT_EQ(out.v2features[lone], F(30, 0));
    EXPECT_EQ(out.outCount[u], c.out == 20 && c.in == 10 ? 5 : 3);
  }
}

namespace {

// In vertices A0 A1 (locus 10), the chain at 20 (one vertex), out vertices
// B0 B1 (30).
void oneVertexX(Split& x, int n00, int n01, int n10, int n11) {
  x.features = {F(10, 0), F(10, 1), F(20, 0), F(30, 0), F(30, 1)};
  x.add(n00, {F(10, 0), F(20, 0), F(30, 0)});
  x.add(n01, {F(10, 0), F(20, 0), F(30, 1)});
  x.add(n10, {F(10, 1), F(20, 0), F(30, 0)});
  x.add(n11, {F(10, 1), F(20, 0), F(30, 1)});
}

}  // namespace

TEST(ThreadGraphSplit, FindsXShapes) {
  Split x;
  oneVertexX(x, 1, 0, 0, 1);
  x.build();
  FeatureThreadGraphSplit::XShape xs;
  ASSERT_TRUE(x.s.findXShape(2, xs));
  EXPECT_EQ(xs.chain, (std::vector<Vertex>{2}));
  EXPECT_EQ(xs.len, 0u);
  EXPECT_FALSE(x.s.findXShape(0, xs));
  // A chain that runs into a vertex without successors, or into one with two
  // predecessors, is none; the latter may start its own.
  Split y;
  y.features = {F(10, 0), F(10, 1), F(20, 0), F(30, 0), F(30, 1), F(40, 0)};
  y.add(1, {F(10, 0), F(20, 0), F(30, 0), F(40, 0)});
  y.add(1, {F(10, 1), F(20, 0), F(30, 0)});
  y.add(1, {F(30, 1), F(40, 0)});
  FeatureThreadGraph& g = y.build();
  EXPECT_FALSE(y.s.findXShape(2, xs));  // 20 -> 30 -> 40 (two in), then 40 has no successor
  EXPECT_EQ(g.inDegree(5), 2u);
  EXPECT_FALSE(y.s.findXShape(5, xs));  // no successor
}

TEST(ThreadGraphSplit, SplitDecisions) {
  struct Case {
    const char* what;
    int n00, n01, n10, n11;
    const char* want;
    size_t vertices;
  } cases[] = {
      // Two supported combinations: the chain serves the first, a copy the second.
      {"5 and 5", 5, 0, 0, 5, "0->2:5 2->3:5 1->5:5 5->4:5 ", 6},
      // tot 9, A1 reaches the chain only by reads that end there: not
      // split, dropped at stage 1, the graph unchanged.
      {"tot 9", 9, 0, 0, 0, "0->2:9 2->3:9 2->4:3 1->2:3 ", 5},
      // tot 10: count 2 links (>= 1.5), count 1 does not.
      {"tot 10", 7, 0, 1, 2, "0->2:7 2->3:7 1->5:2 5->4:2 ", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Split x;
    oneVertexX(x, c.n00, c.n01, c.n10, c.n11);
    // Reads that start or end at the chain add no count.
    x.add(3, {F(20, 0), F(30, 1)});
    x.add(3, {F(10, 1), F(20, 0)});
    x.build();
    x.s.splitByReadThread();
    EXPECT_EQ(edges(*x.s.graph), c.want);
    EXPECT_EQ(x.s.graph->vertexCount(), c.vertices);
  }
}

TEST(ThreadGraphSplit, NoCellLinkedAndThreeVertexChain) {
  {
    // 4 x 4 combinations once each: tot 16, every cell below 3 and 2.4.
    Split x;
    for (int i = 0; i < 4; ++i) x.features.push_back(F(10, i));
    x.features.push_back(F(20, 0));
    for (int o = 0; o < 4; ++o) x.features.push_back(F(30, o));
    for (int i = 0; i < 4; ++i)
      for (int o = 0; o < 4; ++o) x.add(1, {F(10, i), F(20, 0), F(30, o)});
    FeatureThreadGraph& g = x.build();
    ASSERT_EQ(boost::num_edges(g.g), 8u);
    x.s.splitByReadThread();
    EXPECT_EQ(boost::num_edges(x.s.graph->g), 0u);
    EXPECT_EQ(x.s.graph->vertexCount(), 9u);
  }
  {
    // Three links of a three-vertex chain: two copies of three vertices.
    Split x;
    x.features = {F(10, 0), F(10, 1), F(20, 0), F(30, 0), F(40, 0), F(50, 0), F(50, 1)};
    x.add(4, {F(10, 0), F(20, 0), F(30, 0), F(40, 0), F(50, 0)});
    x.add(4, {F(10, 0), F(20, 0), F(30, 0), F(40, 0), F(50, 1)});
    x.add(4, {F(10, 1), F(20, 0), F(30, 0), F(40, 0), F(50, 1)});
    x.build();
    FeatureThreadGraphSplit::XShape xs;
    ASSERT_TRUE(x.s.findXShape(2, xs));
    EXPECT_EQ(xs.len, 20u);
    x.s.splitByReadThread();
    const FeatureThreadGraph& g = *x.s.graph;
    ASSERT_EQ(g.vertexCount(), 13u);
    EXPECT_EQ(edges(g),
              "2->3:12 3->4:12 0->2:4 4->5:4 7->8:4 8->9:4 0->7:4 9->6:4 10->11:4 11->12:4 1->10:4 12->6:4 ");
    EXPECT_EQ(g.v2features[12], F(40, 0));
  }
}

TEST(ThreadGraphSplit, ShorterFirstAndDotFiles) {
  InDir here;
  Split x;
  // A long x shape (chain 20..40) and a short one (chain at 120).
  x.features = {F(10, 0), F(10, 1), F(20, 0), F(30, 0), F(40, 0), F(50, 0), F(50, 1),
                F(110, 0), F(110, 1), F(120, 0), F(130, 0), F(130, 1)};
  x.add(5, {F(10, 0), F(20, 0), F(30, 0), F(40, 0), F(50, 0)});
  x.add(5, {F(10, 1), F(20, 0), F(30, 0), F(40, 0), F(50, 1)});
  x.add(5, {F(110, 0), F(120, 0), F(130, 0)});
  x.add(5, {F(110, 1), F(120, 0), F(130, 1)});
  x.build();
  x.s.debug = true;
  x.s.name = "A10_131";
  testing::internal::CaptureStderr();
  x.s.splitByReadThread();
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t shortAt = err.find("Split a x shape : V9 "), longAt = err.find("Split a x shape : V2,3,4 ");
  ASSERT_NE(shortAt, std::string::npos) << err;
  ASSERT_NE(longAt, std::string::npos) << err;
  EXPECT_LT(shortAt, longAt);
  EXPECT_EQ(testutil::list_dir(here.dir.path()), (std::vector<std::string>{"split_A10_131_0.dot", "split_A10_131_1.dot"}));
  EXPECT_EQ(testutil::read_file(here.dir.file("split_A10_131_1.dot")), dot(x.s));
  if (!testutil::have_tool("dot")) PELMORIX_TOOL_MISSING() << "dot";
  EXPECT_EQ(testutil::run("dot -Tplain '" + here.dir.file("split_A10_131_1.dot") + "' > /dev/null"), 0);
}

TEST(ThreadGraphSplit, CountsBeyondSixteenBits) {
  Split x;
  oneVertexX(x, 70000, 0, 0, 3);
  x.build();
  FeatureThreadGraphSplit::XShape xs;
  ASSERT_TRUE(x.s.findXShape(2, xs));
  ASSERT_TRUE(x.s.refreshXShape(xs));
  x.s.countXShapeLinks(xs);
  EXPECT_EQ(xs.cell(0, 0).count, 70000u);
  EXPECT_EQ(xs.cell(1, 1).count, 3u);
}

// ---------------------------------------------------------------- diploid search

namespace {

// Two disjoint paths over three windows, n1 and n2 reads.
bool twoPaths(int n1, int n2, std::vector<std::vector<Feature>>& haps, std::vector<uint8_t>& flags,
              std::vector<std::set<int32_t>>& sets) {
  Split x;
  x.features = {F(10, 0), F(10, 1), F(20, 0), F(20, 1), F(30, 0), F(30, 1)};
  x.add(n1, {F(10, 0), F(20, 0), F(30, 0)});
  x.add(n2, {F(10, 1), F(20, 1), F(30, 1)});
  x.build();
  return x.s.callDipoldyByDP(haps, flags, sets);
}

}  // namespace

TEST(DiploidSearch, BalanceOfTheTwoHaplotypes) {
  std::vector<std::vector<Feature>> haps;
  std::vector<uint8_t> flags;
  std::vector<std::set<int32_t>> sets;
  ASSERT_TRUE(twoPaths(5, 5, haps, flags, sets));
  ASSERT_EQ(haps.size(), 2u);
  std::vector<Feature> h0{F(10, 0), F(20, 0), F(30, 0)}, h1{F(10, 1), F(20, 1), F(30, 1)};
  // Which path is the first haplotype is the search's choice.
  EXPECT_TRUE((haps[0] == h0 && haps[1] == h1) || (haps[0] == h1 && haps[1] == h0));
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0, 0}));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].size() + sets[1].size(), 10u);
  const struct {
    int n1, n2;
    bool ok;
  } cases[] = {{8, 1, true}, {12, 1, true}, {16, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n1);
    std::vector<uint8_t> fl{9};
    std::vector<std::set<int32_t>> ss;
    EXPECT_EQ(twoPaths(c.n1, c.n2, haps, fl, ss), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(haps.empty());
      EXPECT_EQ(fl, std::vector<uint8_t>{9});
    }
  }
  // One window, one vertex: both haplotypes hold the same reads.
  Split one;
  one.features = {F(10, 0)};
  one.add(4, {F(10, 0)});
  one.build();
  EXPECT_FALSE(one.s.callDipoldyByDP(haps, flags, sets));
  // No window at all.
  Split none;
  none.build();
  EXPECT_FALSE(none.s.callDipoldyByDP(haps, flags, sets));
}

TEST(DiploidSearch, JumpPenaltyAndUndecidedFeatures) {
  // Windows 10 and 20 with no edge between them: 2 and 7 threads stay
  // active through an undecided feature, 4 start at B0.
  Split x;
  x.features = {F(10, 0), F(10, 1), F(20, 0), F(20, 1)};
  x.add(2, {F(10, 0), F(20, -1)});
  x.add(7, {F(10, 1), F(20, -1)});
  x.add(4, {F(20, 0)});
  x.build();
  x.s.debug = true;
  std::vector<std::vector<Feature>> haps;
  std::vector<uint8_t> flags;
  std::vector<std::set<int32_t>> sets;
  testing::internal::CaptureStderr();
  x.s.callDipoldyByDP(haps, flags, sets);
  const std::string err = testing::internal::GetCapturedStderr();
  // Node (B0, B1) from (A0, A1) as stored: min(2, 4) on the first haplotype.
  EXPECT_NE(err.find("check linked node 1  (V0 ,V1) matches=9, penalty=2/0, score=7"), std::string::npos) << err;
  // A thread whose next feature contradicts a haplotype leaves it.
  Split y;
  y.features = {F(10, 0), F(20, 0), F(20, 1)};
  y.add(1, {F(10, 0), F(20, 1)});
  y.build();
  FeatureThreadGraphSplit::HaplotypeInfo prev, out;
  prev.thread_pos = {{0, 0}};
  y.s.updateHaplotypeInfo(prev, 1, F(20, 0), out);
  EXPECT_TRUE(out.thread_pos.empty());
  y.s.updateHaplotypeInfo(prev, 2, F(20, 1), out);
  EXPECT_EQ(out.thread_pos, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}}));
}

// Threads that finish on both haplotypes (through a window both share)
// count once in a node's score; the debug dump counts them over sets.
TEST(DiploidSearch, ThreadsFinishedOnBothPathsCountOnce) {
  Split x;
  x.features = {F(10, 0), F(10, 1), F(20, 0), F(30, 0), F(30, 1)};
  x.add(5, {F(10, 0), F(20, 0), F(30, 0)});
  x.add(5, {F(10, 1), F(20, 0), F(30, 1)});
  x.add(3, {F(20, 0)});
  x.add(2, {F(10, 0), F(20, 0)});
  x.build();
  x.s.debug = true;
  std::vector<std::vector<Feature>> haps;
  std::vector<uint8_t> flags;
  std::vector<std::set<int32_t>> sets;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(x.s.callDipoldyByDP(haps, flags, sets));
  const std::string err = testing::internal::GetCapturedStderr();
  // The pair (C0, C1): 3 + 2 finished and 5 + 5 active threads.
  EXPECT_NE(err.find("matches=15, penalty=0/0, score=15 accept"), std::string::npos) << err;
  EXPECT_NE(err.find("TotalMatch=15, Score=15"), std::string::npos) << err;
  EXPECT_EQ(err.find("matches=18"), std::string::npos) << err;
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 1, 0}));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].size() + sets[1].size(), 18u);
}
