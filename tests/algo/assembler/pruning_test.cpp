/*
 * Checks chain collection, low-weight and adaptive pruning, and numeric helpers on small
 * hand-built k-mer graphs. A test adds edges by vertex name through G, which creates missing
 * vertices, then runs a graph function and reads the result back as names. The pruning tests set
 * refSource on the graph before they prune. The digamma test takes its expected values from scipy,
 * run as a child process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/SeqKmerGraphUtil.h"
#include "support/test_util.h"

namespace {

using namespace GRAPH;
using Vertex = SeqKmerGraph::Vertex;

// A k-mer graph over named vertices; the k-mers are the names.
struct G {
  IdFactory ids;
  SeqKmerGraph g{3, ids, 1};
  std::vector<std::string> names;
  std::vector<KMer> kmers;
  std::map<std::string, Vertex> v;
  G() {
    // Vertices point at elements of kmers, so it must not reallocate once add has run: a 65th
    // vertex could move the k-mers and leave those pointers dangling.
    names.reserve(64);
    kmers.reserve(64);
  }
  Vertex add(const std::string& n) {
    names.push_back(n);
    kmers.push_back(KMer{n.size(), names.back().c_str(), 0});
    MultiSampleKmerVertex d;
    d.kmer = &kmers.back();
    return v[n] = g.addVertex(d);
  }
  // An edge whose multiplicity and pruning multiplicity are m.
  void edge(const std::string& a, const std::string& b, int m, bool ref = false) {
    if (!v.count(a)) add(a);
    if (!v.count(b)) add(b);
    g.addEdge(v[a], v[b], MultiSampleEdge(ref, size_t(m), 1));
  }
  std::string chainText(const Chain& c) {
    // Needs at least one edge: the source of the first edge starts the text, then each edge adds
    // its target, as in AAA>CCC>MMM.
    std::string s = g.vdata(g.source(c.edges.front())).bases();
    for (auto e : c.edges) s += ">" + g.vdata(g.target(e)).bases();
    return s;
  }
  // Scans the live graph rather than v, which keeps its entry after a vertex has been pruned.
  bool has(const std::string& n) {
    auto [b, e] = g.vertexRange();
    for (; b != e; ++b)
      if (g.vdata(*b).bases() == n) return true;
    return false;
  }
};

TEST(Chains, MergesAndCycles) {
  G t;
  t.edge("AAA", "CCC", 1);
  t.edge("CCC", "MMM", 1);
  t.edge("GGG", "MMM", 1);
  t.edge("MMM", "TTT", 1);
  t.edge("TTT", "ZZZ", 1);
  ChainList chains = collectChains(t.g);
  std::vector<std::string> got;
  for (const auto& c : chains) got.push_back(t.chainText(*c));
  // MMM has two incoming edges, so both chains that reach it end there and a new one starts.
  EXPECT_EQ(got, (std::vector<std::string>{"AAA>CCC>MMM", "GGG>MMM", "MMM>TTT>ZZZ"}));
  EXPECT_EQ(chains[0]->edgeCount, 2);
  EXPECT_EQ(chains[0]->lastVertex, t.v["MMM"]);

  G c;
  // UUU is entered from SSS and from WWW, so the chain from SSS stops there and the cycle forms
  // its own chain, starting and ending at UUU.
  c.edge("SSS", "UUU", 1);
  c.edge("UUU", "VVV", 1);
  c.edge("VVV", "WWW", 1);
  c.edge("WWW", "UUU", 1);
  chains = collectChains(c.g);
  got.clear();
  for (const auto& ch : chains) got.push_back(c.chainText(*ch));
  EXPECT_EQ(got, (std::vector<std::string>{"SSS>UUU", "UUU>VVV>WWW>UUU"}));
}

TEST(Pruning, LowWeightChains) {
  G t;
  t.edge("REF1", "REF2", 0, true);  // weak but on the reference: kept
  t.edge("REF2", "REF3", 0, true);
  t.edge("REF1", "ERR1", 1);  // 1, 1, 0: removed
  t.edge("ERR1", "ERR2", 1);
  t.edge("ERR2", "ERR3", 0);
  t.edge("REF1", "OK1", 1);  // 1, 2, 1: kept
  t.edge("OK1", "OK2", 2);
  t.edge("OK2", "OK3", 1);
  t.g.refSource = t.v["REF1"];
  pruneLowWeightChains(t.g, 2);
  EXPECT_FALSE(t.has("ERR1") || t.has("ERR2") || t.has("ERR3"));
  EXPECT_TRUE(t.has("OK3") && t.has("REF3"));
  // Two reference edges and the three OK edges remain: a single weight of 2 saves its whole chain.
  EXPECT_EQ(t.g.edgeCount(), 5u);

  // An isolated reference source stays.
  G lone;
  lone.edge("SRC", "XXX", 1);
  lone.g.refSource = lone.v["SRC"];
  pruneLowWeightChains(lone.g, 2);
  EXPECT_EQ(lone.g.vertexCount(), 1u);
  EXPECT_TRUE(lone.has("SRC"));
}

TEST(Pruning, EndLogOddsAndErrorRate) {
  double e = quantisedErrorRate(0.001);
  EXPECT_EQ(errorRateQuality(0.001), 30);
  EXPECT_NEAR(e, 0.001, 1e-15);
  EXPECT_NEAR(endLogOdds(0, 5, e), 14.219, 5e-4);
  EXPECT_NEAR(endLogOdds(5, 1, e), 1.374, 5e-4);
  EXPECT_NEAR(endLogOdds(20, 1, e), 0.324, 5e-4);
  // A rate of 0 saturates the quality instead of wrapping.
  EXPECT_EQ(errorRateQuality(0), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(quantisedErrorRate(0), 0.0);
  for (int a : {0, 1, 7, 100}) {
    double v = endLogOdds(a, 3, 0);
    EXPECT_TRUE(std::isinf(v) && v > 0) << a;
  }
}

TEST(Pruning, Digamma) {
  EXPECT_EQ(digamma(1), -0.5772156649015325);
  // Exact equality pins the small-argument form -gamma - 1/x: the next series term, about 1.6e-6
  // here, would show in a double of this size.
  EXPECT_EQ(digamma(1e-6), -0.5772156649015329 - 1e6);
  EXPECT_NEAR(digamma(49), 3.8815815101626, 1e-12);
  EXPECT_DEATH(digamma(0), "x > 0\\.");
  // Debian's python3, which has scipy (python3-scipy).
  if (!testutil::file_exists("/usr/bin/python3")) PELMORIX_TOOL_MISSING();
  // Against scipy over 1e-6 .. 1000.
  std::vector<double> xs;
  // A geometric grid covers the range; the even steps below crowd around the zero of digamma near
  // 1.4616.
  for (double x = 1e-6; x < 1000; x *= 1.37) xs.push_back(x);
  for (double x = 1.40; x < 1.53; x += 0.005) xs.push_back(x);
  std::ostringstream prog;
  // 17 significant digits let Python read back exactly the same double.
  prog.precision(17);
  prog << "import scipy.special as s\nfor x in [";
  for (double x : xs) prog << x << ",";
  prog << "]: print(repr(float(s.digamma(x))))\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("d.py"), prog.str());
  int status = 0;
  std::istringstream out(testutil::run_output("/usr/bin/python3 " + dir.file("d.py"), &status));
  ASSERT_EQ(status, 0);
  size_t i = 0;
  for (double want; out >> want; ++i) {
    ASSERT_LT(i, xs.size());
    double got = digamma(xs[i]);
    // Near the zero a relative tolerance would shrink to almost nothing, so an absolute one
    // applies there.
    if (std::fabs(xs[i] - 1.4616321449683622) < 0.1)
      EXPECT_NEAR(got, want, 1e-12) << xs[i];
    else
      EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)) << xs[i];
  }
  // Catches output that stops early, which the loop alone would accept.
  EXPECT_EQ(i, xs.size());
}

TEST(Pruning, AdaptiveKeepsSupportedBranches) {
  // A reference path with a well-supported alternative branch and a weak
  // error tip.
  G t;
  t.edge("R0", "R1", 30, true);
  t.edge("R1", "R2", 30, true);
  t.edge("R2", "R3", 30, true);
  t.edge("R3", "R4", 30, true);
  // The branch leaves at R1 and rejoins at R3 with weight 14 against 30, while the E tip hangs off
  // R2 with weight 1.
  t.edge("R1", "A1", 14);
  t.edge("A1", "A2", 14);
  t.edge("A2", "R3", 14);
  t.edge("R2", "E1", 1);
  t.edge("E1", "E2", 1);
  t.g.refSource = t.v["R0"];
  pruneAdaptively(t.g, 100, 0.001, 1.0, 4.0);
  EXPECT_TRUE(t.has("A1") && t.has("A2"));
  EXPECT_FALSE(t.has("E1") || t.has("E2"));
  EXPECT_TRUE(t.has("R4"));
}

TEST(Pruning, CleanRegionSecondPassAtRateZero) {
  // No error chain in the first pass: the second runs at rate 0, where every
  // supported end passes, so nothing off the seed is lost.
  G t;
  t.edge("R0", "R1", 20, true);
  t.edge("R1", "R2", 20, true);
  t.edge("R2", "R3", 20, true);
  t.edge("R1", "B1", 9);
  t.edge("B1", "R3", 9);
  t.g.refSource = t.v["R0"];
  ChainList chains = collectChains(t.g);
  EXPECT_TRUE(findErrorChains(t.g, chains, 100, 0.001, 1.0, 4.0).empty());
  EXPECT_TRUE(findErrorChains(t.g, chains, 100, 0.0, 1.0, 4.0).empty());
  pruneAdaptively(t.g, 100, 0.001, 1.0, 4.0);
  EXPECT_TRUE(t.has("B1"));
  EXPECT_EQ(t.g.edgeCount(), 5u);
}

}  // namespace
