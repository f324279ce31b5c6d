/*
 * Checks how assembly graphs are written in dot form: into files, to standard error, and as labels
 * of single vertices. Each test works in a temporary directory on a k-mer graph built from an
 * 11-base reference and one read that differs from it at the fifth base, plus the sequence graph
 * converted from it. The k-mer graph has to be built first, since the sequence graph is derived
 * from it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "algo/assembler/GraphDump.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "support/test_util.h"
#include "support/workdir_fixture.h"

namespace {

struct Frame : AssemblerBase {
  void runLocalAssembly_(const GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

class GraphDumpFiles : public testutil::InTempWorkDir {
 protected:
  void SetUp() override {
    InTempWorkDir::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so its failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    ref = "ACGTTGCAGGT";
    read = "ACGTAGCAGGT";
    auto add = [&](const std::string& s, bool isRef, const char* sample) {
      GRAPH::ReadSequence r;
      r.sample = sample;
      r.name = isRef ? "ref" : "r";
      // Both strings passed in are fixture members, so this pointer stays valid for the whole
      // test.
      r.bases = s.c_str();
      r.stop = int(s.size());
      r.isRef = isRef;
      list.add(r);
    };
    add(ref, true, "XXX_UNNAMED_XXX");
    add(read, false, "S");
    GRAPH::ReadSequenceKmerGraphBuilder b(factory, list, 4, false, false, 0, 1, true, true);
    kg.reset(b.buildGraph(kids, 0));
    ASSERT_TRUE(kg);
    sg.reset(kg->toSequenceGraph(sids));
  }
  std::string ref, read;
  GRAPH::ReadSequenceList list{1, 0};
  KMerFactory factory;
  IdFactory kids, sids;
  // Declared after the list and factories, so the graphs are destroyed before what they were built
  // from.
  std::unique_ptr<GRAPH::SeqKmerGraph> kg;
  std::unique_ptr<GRAPH::SeqStringGraph> sg;
};

TEST_F(GraphDumpFiles, FilesParseWithDot) {
  if (!testutil::have_tool("dot")) PELMORIX_TOOL_MISSING() << "graphviz missing";
  Frame a;
  a.dumpGraphs = true;
  a.pruneFactor = 2;
  testing::internal::CaptureStderr();
  a.dumpKmerGraph(*kg, "kmer.chr1:100-200.dot");
  a.dumpSeqGraph(*sg, "seq.chr1:100-200.dot");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const char* f : {"kmer.chr1:100-200.dot", "seq.chr1:100-200.dot"}) {
    std::string text = testutil::read_file(dir.file(f));
    EXPECT_EQ(text.rfind("digraph assemblyGraphs {\n", 0), 0u) << f;
    EXPECT_NE(text.find("style=dotted,color=grey,"), std::string::npos) << f;  // the read's own edges
    EXPECT_NE(text.find("[color=red];"), std::string::npos) << f;
    // A zero exit status means graphviz could parse the dump; otherwise the dump's text is shown.
    EXPECT_EQ(testutil::run("dot -Tsvg '" + dir.file(f) + "' -o /dev/null"), 0) << text;
  }
}

TEST_F(GraphDumpFiles, DebugGoesToStandardErrorOnly) {
  Frame a;
  a.debugFlags = 4;
  testing::internal::CaptureStderr();
  a.dumpSeqGraph(*sg, "seq.dot");
  std::string err = testing::internal::GetCapturedStderr();
  std::ostringstream doc;
  // Using the assembler's own prune factor keeps the expected text right whatever its default is.
  GRAPH::printGraph(*sg, doc, a.pruneFactor, true);
  EXPECT_EQ(err, "C seq.dot\n" + doc.str());
  EXPECT_FALSE(testutil::file_exists(dir.file("seq.dot")));

  // With neither dumpGraphs nor debugFlags set, a dump leaves no file and no output.
  Frame quiet;
  testing::internal::CaptureStderr();
  quiet.dumpKmerGraph(*kg, "k.dot");
  GRAPH::printSimplifierStage(*sg, "stage", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(testutil::file_exists(dir.file("k.dot")));

  testing::internal::CaptureStderr();
  GRAPH::printSimplifierStage(*sg, "stage", true);
  std::ostringstream zero;
  GRAPH::printGraph(*sg, zero, 0, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "stage\n" + zero.str());
}

TEST_F(GraphDumpFiles, LabelsFollowInEdges) {
  // A k-mer vertex with in-edges shows one base; without them, its k-mer.
  auto [b, e] = kg->vertexRange();
  // This vertex must start with an in-edge, so that removing its in-edges shows both label forms
  // on one vertex.
  auto second = *std::next(b);
  EXPECT_EQ(GRAPH::vertexLabel(*kg, second), std::string(1, kg->vdata(second).lastBase()) + "+");
  while (kg->inDegree(second) > 0) kg->removeEdge(*kg->inEdges(second).first);
  EXPECT_EQ(GRAPH::vertexLabel(*kg, second), kg->vdata(second).bases() + "+");
  EXPECT_EQ(GRAPH::vertexName(*kg, second), "MV_1_" + kg->vdata(second).bases());
}

}  // namespace
