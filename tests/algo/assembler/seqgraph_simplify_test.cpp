/*
 * Checks the merging, splitting and cleaning steps of the sequence graph on small graphs built by
 * name. A test adds vertices first, then edges, runs one step and compares the whole graph as
 * sorted text, since merges replace the vertices it started from. Later tests run simplifyGraph
 * and cleanSequenceGraph, which combine such steps, and check the returned outcome, the stages
 * printed on standard error and the files written to the working directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/GraphDump.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/SeqStringGraphUtil.h"
#include "support/test_util.h"
#include "support/workdir_fixture.h"

namespace {

using namespace GRAPH;

// An assembler whose assembly step does nothing; it serves to carry the debug and dump options
// into cleanSequenceGraph.
struct Frame : AssemblerBase {
  void runLocalAssembly_(const ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

struct G {
  IdFactory ids;
  SeqStringGraph g{25, ids};
  // Filled by add and not updated by graph operations, so an entry is of use only while its vertex
  // still exists.
  std::map<std::string, SVertex> v;  // by name
  SVertex add(const std::string& name, const std::string& seq) {
    SeqStringVertex d;
    d.sequence = seq;
    return v[name] = g.addVertex(d);
  }
  // Both names must have been added before: operator[] would otherwise insert a default descriptor
  // for an unknown name.
  void edge(const std::string& a, const std::string& b, int m = 1, bool ref = false) {
    g.addOrIncrementEdge(v[a], v[b], SimpleEdge(m, ref));
  }
  // "seq>seq:m[*]" for every edge, sorted.
  std::multiset<std::string> edges() const {
    // A multiset, because distinct vertices may carry the same sequence and duplicates must count.
    std::multiset<std::string> out;
    auto [b, e] = g.edgeRange();
    for (; b != e; ++b) {
      const SimpleEdge& d = g.edata(*b);
      out.insert(g.vdata(g.source(*b)).sequence + ">" + g.vdata(g.target(*b)).sequence + ":" +
                 std::to_string(d.multiplicity) + (d.isRef ? "*" : ""));
    }
    return out;
  }
  std::multiset<std::string> seqs() const {
    std::multiset<std::string> out;
    auto [b, e] = g.vertexRange();
    for (; b != e; ++b) out.insert(g.vdata(*b).sequence);
    return out;
  }
};

using S = std::multiset<std::string>;

TEST(ZipChains, MergesLinearRuns) {
  G t;
  t.add("x", "GG");
  t.add("a", "A");
  t.add("b", "C");
  t.add("c", "T");
  t.add("y", "TT");
  t.edge("x", "a", 3, true);
  t.edge("a", "b", 3, true);
  t.edge("b", "c", 3, true);
  // The lower multiplicity of this edge does not stop the merge, so all five vertices become
  // GG+A+C+T+TT.
  t.edge("c", "y", 2, true);
  EXPECT_TRUE(zipChains(t.g));
  EXPECT_EQ(t.seqs(), (S{"GGACTTT"}));
  EXPECT_FALSE(zipChains(t.g));

  // No merge across a change of onRef.
  G r;
  r.add("a", "A");
  r.add("b", "C");
  r.add("c", "G");
  r.edge("a", "b", 1, true);
  r.edge("b", "c", 1, false);
  r.g.vdata(r.v["c"]).onRef = false;
  r.g.addOrIncrementEdge(r.v["c"], r.g.addVertex(SeqStringVertex{"T", 0, false, -1}), SimpleEdge(1, false));
  zipChains(r.g);
  // A and C merge, the run stops at G, where onRef changes, and G and T stay separate vertices.
  EXPECT_EQ(r.seqs(), (S{"AC", "G", "T"}));

  // X -> A -> B -> A: the loop vanishes with the merge.
  G l;
  l.add("x", "X");
  l.add("a", "A");
  l.add("b", "B");
  l.edge("x", "a");
  l.edge("a", "b");
  // This second edge into a makes the chain start at a instead of x. Once A and B are one vertex,
  // the edge would lead from it to itself, and it is not carried over.
  l.edge("b", "a");
  EXPECT_TRUE(zipChains(l.g));
  EXPECT_EQ(l.edges(), (S{"X>AB:1"}));
}

TEST(Simplify, DiamondWithoutSharedSequenceSpendsTwoIds) {
  G t;
  t.add("top", "GGG");
  t.add("m1", "A");
  t.add("m2", "C");
  t.add("bot", "TTT");
  t.edge("top", "m1");
  t.edge("top", "m2");
  t.edge("m1", "bot");
  t.edge("m2", "bot");
  int32_t before = t.ids.next;
  EXPECT_FALSE(mergeDiamonds(t.g));
  // The refused merge still draws two ids, so ids given out later depend on failed attempts too.
  EXPECT_EQ(t.ids.next, before + 2);

  G d;
  d.add("top", "GGG");
  d.add("m1", "ACT");
  d.add("m2", "AGT");
  d.add("bot", "CCC");
  d.edge("top", "m1", 2, true);
  d.edge("top", "m2", 3);
  d.edge("m1", "bot", 2, true);
  d.edge("m2", "bot", 3);
  EXPECT_TRUE(mergeDiamonds(d.g));
  // ACT and AGT share the prefix A and the suffix T, which leaves C and G as the middles. The
  // inner edges keep the multiplicities 2 and 3 of their branch, while the new outer edges get 1
  // and are marked as reference.
  EXPECT_EQ(d.edges(), (S{"GGG>A:1*", "A>C:2*", "A>G:3", "C>T:2*", "G>T:3", "T>CCC:1*"}));
}

TEST(Simplify, TailsNeedTenSharedBases) {
  for (int shared : {9, 10}) {
    G t;
    std::string suffix(size_t(shared), 'A');
    t.add("top", "GGG");
    t.add("t1", "C" + suffix);
    t.add("t2", "T" + suffix);
    t.edge("top", "t1", 4, true);
    t.edge("top", "t2", 2);
    t.g.vdata(t.v["t1"]).onRef = true;
    bool merged = mergeTails(t.g);
    EXPECT_EQ(merged, shared == 10);
    if (merged) {
      // Each tail splits into its own first base and the shared run. The edges into the run are
      // new and carry multiplicity 0, and the reference mark follows the C branch.
      EXPECT_EQ(t.edges(), (S{"GGG>C:4*", "GGG>T:2", "C>" + suffix + ":0*", "T>" + suffix + ":0"})); }
  }
}

TEST(Simplify, SplitCommonSuffix) {
  G t;
  t.add("s1", "GG");
  t.add("s2", "CC");
  t.add("a", "TACG");
  t.add("b", "ACG");  // exactly the suffix: its in-edges go to its suffix vertex
  t.add("v", "T");
  t.edge("s1", "a", 2, true);
  t.edge("s2", "b", 3);
  t.edge("a", "v", 2, true);
  t.edge("b", "v", 3);
  EXPECT_TRUE(SplitCommonSuffix::split(t.g, t.v["v"]));
  // TACG becomes T and ACG, joined by a new edge of multiplicity 1, while b has no prefix left and
  // CC leads straight to its ACG. ACG>T is listed twice, as 2* and 3, because the two suffix
  // vertices are not merged here.
  EXPECT_EQ(t.edges(), (S{"GG>T:2*", "T>ACG:1*", "ACG>T:2*", "CC>ACG:3", "ACG>T:3"}));

  // Refused when the reference source would become a bare suffix.
  G r;
  r.add("a", "ACG");
  r.add("p", "G");
  r.add("b", "TACG");
  r.add("v", "T");
  // With no edge into it, a starts the reference, and its whole sequence is the shared suffix ACG.
  r.edge("a", "v", 1, true);
  r.edge("p", "b", 1);
  r.edge("b", "v", 1);
  EXPECT_FALSE(SplitCommonSuffix::split(r.g, r.v["v"]));
}

TEST(Simplify, MergeSuffixesNeedsPredecessorsWithInEdges) {
  G t;
  t.add("a", "AC");
  t.add("b", "AC");
  t.add("v", "G");
  t.edge("a", "v");
  t.edge("b", "v");
  EXPECT_FALSE(mergeSuffixes(t.g));
  t.add("x", "T");
  t.add("y", "C");
  // Reuses the descriptors of a and b, which works because the refused merge left both in place.
  t.edge("x", "a", 2);
  t.edge("y", "b", 5);
  EXPECT_TRUE(mergeSuffixes(t.g));
  // Both AC vertices are folded into v as ACG, and each incoming edge keeps its own multiplicity.
  EXPECT_EQ(t.edges(), (S{"T>ACG:2", "C>ACG:5"}));
}

TEST(Simplify, CycleCapsAndDebugStages) {
  G t;
  t.add("top", "GGG");
  t.add("m1", "ACT");
  t.add("m2", "AGT");
  t.add("bot", "CCC");
  t.edge("top", "m1");
  t.edge("top", "m2");
  t.edge("m1", "bot");
  t.edge("m2", "bot");
  EXPECT_TRUE(simplifyGraph(false, t.g, "p_", 1));
  // With debug every stage is printed on standard error, by name.
  G d;
  d.add("a", "A");
  d.add("b", "C");
  d.edge("a", "b", 1, true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(simplifyGraph(true, d.g, "sequenceGraph.25.1_", 2147483647));
  std::string err = testing::internal::GetCapturedStderr();
  size_t p = 0;
  for (const char* stage : {"simplifyGraph.0.1.dot", "simplifyGraph.0.2.diamonds.dot", "simplifyGraph.0.2.tails.dot",
                            "simplifyGraph.0.3.split_suffix.dot", "simplifyGraph.0.4.merge_suffix.dot"}) {
    // Searching on from the last hit checks the order as well. A miss sets p to npos, so the
    // stages after it fail too.
    p = err.find(std::string("sequenceGraph.25.1_") + stage + "\ndigraph", p);
    EXPECT_NE(p, std::string::npos) << stage;
  }
}

// The tests look in this temporary directory for the files that the graph code writes under
// relative names.
class CleanDir : public testutil::InTempWorkDir {};

TEST_F(CleanDir, Outcomes) {
  Frame a;
  {
    // Two orphans: the second survives as the only vertex and gets the empty
    // vertex behind it.
    G t;
    t.add("a", "ACG");
    t.add("b", "TTT");
    EXPECT_EQ(cleanSequenceGraph(a, t.g), AssemblyResult::ASSEMBLED);
    EXPECT_EQ(t.edges(), (S{"TTT>:0*"}));
  }
  {
    // No reference edge at all.
    G t;
    t.add("a", "ACG");
    t.add("b", "TTT");
    t.add("c", "GGG");
    // The fork at a leaves zipping no linear run to merge.
    t.edge("a", "b");
    t.edge("a", "c");
    EXPECT_EQ(cleanSequenceGraph(a, t.g), AssemblyResult::NO_REFERENCE_PATH);
    EXPECT_EQ(t.g.vertexCount(), 0u);
  }
  {
    // A dead-end branch and a branch that only points into the source go;
    // the bubble stays.
    G t;
    t.add("src", "AAAAC");
    t.add("mid", "GT");
    t.add("snk", "TTGCA");
    t.add("alt", "CT");
    t.add("dead", "GGGGG");
    t.add("into", "CCCCC");
    t.edge("src", "mid", 5, true);
    t.edge("mid", "snk", 5, true);
    t.edge("src", "alt", 3);
    t.edge("alt", "snk", 3);
    t.edge("src", "dead", 1);
    t.edge("into", "src", 1);
    EXPECT_EQ(cleanSequenceGraph(a, t.g), AssemblyResult::ASSEMBLED);
    S seqs = t.seqs();
    EXPECT_EQ(seqs.count("GGGGG"), 0u);
    EXPECT_EQ(seqs.count("CCCCC"), 0u);
    // Only part of the source is looked for, since simplification may move bases between vertices.
    // The separator keeps a match from spanning two of them.
    std::string all;
    for (const std::string& s : seqs) all += s + "|";
    EXPECT_NE(all.find("AAAA"), std::string::npos) << all;
  }
}

TEST(ZipChains, StartClosedIntoARingByAnEarlierMerge) {
  // Merging ACA+C leaves AA and the merged vertex in a ring of single
  // edges; the chain from AA stops when it comes back to AA.
  G t;
  t.add("a", "ACA");
  t.add("b", "C");
  t.add("c", "AA");
  t.edge("a", "b");
  t.edge("b", "c");
  t.edge("b", "a", 1, true);
  t.edge("c", "a", 1, true);
  EXPECT_TRUE(zipChains(t.g));
  // ACA+C gives ACAC and drops the edge from C back to ACA; AA followed by ACAC then gives AAACAC,
  // and the ring's closing edge goes as well.
  EXPECT_EQ(t.seqs(), (S{"AAACAC"}));
  EXPECT_TRUE(simplifyGraph(false, t.g, "", 2147483647));
}

TEST_F(CleanDir, NonConvergenceWritesTheMarkFile) {
  auto build = [](G& t) {
    t.add("0", "CA");
    t.add("1", "ACA");
    t.add("2", "ACA");
    t.add("3", "G");
    t.edge("3", "2");
    t.edge("2", "0");
    t.edge("1", "0");
    t.edge("2", "0", 1, true);
  };
  G quiet;
  build(quiet);
  // False reports that the cycle limit was reached without the graph settling; without debug no
  // mark file is written.
  EXPECT_FALSE(simplifyGraph(false, quiet.g, "sequenceGraph.25.1_", 2147483647));
  EXPECT_EQ(testutil::run_output("ls " + dir.path()), "");
  G t;
  build(t);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(simplifyGraph(true, t.g, "sequenceGraph.25.1_", 2147483647));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("sequenceGraph.25.1_simplifyGraph.100.4.merge_suffix.dot\n"), std::string::npos);
  // Cycles count from 0 and the last one run is number 100.
  EXPECT_EQ(err.find("sequenceGraph.25.1_simplifyGraph.101."), std::string::npos);
  EXPECT_NE(err.find("SeqGraphUtil WARN :Infinite loop detected in simpliciation routines.  Writing current graph to "
                     "debugMeMark.dot"),
            std::string::npos);
  std::string mark = testutil::read_file(dir.file("sequenceGraph.25.1_debugMeMark.dot"));
  // rfind with position 0 tests only for a prefix.
  EXPECT_EQ(mark.rfind("digraph assemblyGraphs {\n", 0), 0u);
  // A cap below the limit ends the loop as converged.
  G capped;
  build(capped);
  EXPECT_TRUE(simplifyGraph(false, capped.g, "", 50));
}

TEST_F(CleanDir, DumpsInStepOrder) {
  auto build = [](G& t) {
    t.add("src", "AAAAC");
    t.add("mid", "GT");
    t.add("snk", "TTGCA");
    t.add("alt", "CT");
    t.edge("src", "mid", 5, true);
    t.edge("mid", "snk", 5, true);
    t.edge("src", "alt", 3);
    t.edge("alt", "snk", 3);
  };
  Frame debug;
  // This flag value sends the dumps to standard error, whereas dumpGraphs below writes them to
  // files.
  debug.debugFlags = 4;
  G t;
  build(t);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cleanSequenceGraph(debug, t.g), AssemblyResult::ASSEMBLED);
  std::string err = testing::internal::GetCapturedStderr();
  size_t p = 0;
  for (const char* name : {"1.dot", "2.zipped.dot", "3.removeSingletonOrphanVertices.dot", "3.pruned.dot",
                           "4.merged.dot", "5.final.dot"}) {
    size_t q = err.find(std::string("C sequenceGraph.25.") + name + "\n", p);
    EXPECT_NE(q, std::string::npos) << name;
    // A missing name leaves p where it was, so the later steps are still checked on their own.
    if (q != std::string::npos) p = q;
  }
  EXPECT_NE(err.find("sequenceGraph.25.1_simplifyGraph.0.1.dot\n"), std::string::npos);

  Frame quiet;
  G u;
  build(u);
  testing::internal::CaptureStderr();
  cleanSequenceGraph(quiet, u.g);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testutil::run_output("ls " + dir.path()), "");

  Frame files;
  files.dumpGraphs = true;
  G w;
  build(w);
  cleanSequenceGraph(files, w.g);
  EXPECT_TRUE(testutil::file_exists(dir.file("sequenceGraph.25.5.final.dot")));
  // Where Graphviz is installed, its parser confirms that the dump is valid dot.
  if (testutil::have_tool("dot")) {
    EXPECT_EQ(testutil::run("dot -Tsvg " + dir.file("sequenceGraph.25.3.pruned.dot") + " -o /dev/null"), 0); }
}

}  // namespace
