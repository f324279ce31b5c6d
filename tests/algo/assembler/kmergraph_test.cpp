/*
 * Tests the path from sequences to assembly graph, one layer after another. KMerFactory turns
 * k-mers into dense ids, ReadSequenceKmerGraphBuilder threads a reference and reads through
 * vertices for those ids, and the resulting graph can be pruned, converted to a string graph or
 * dumped as DOT text. Most builder tests use k = 4 and very short sequences, so that every k-mer
 * and edge count can be listed by hand. The k-mer records point into the caller's sequences, so in
 * each test the strings must outlive the factory and the graph.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/GraphDump.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraph.h"
#include "algo/assembler/SeqBaseGraphUtil.h"

namespace {

using namespace GRAPH;
using KUtil = SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>;
using SUtil = SeqBaseGraphUtil<SeqStringVertex, SimpleEdge>;

// Sets only the sequence; the id is assigned when addVertex puts the vertex into a graph.
SeqStringVertex sv(const std::string& s) {
  SeqStringVertex v;
  v.sequence = s;
  return v;
}

// The value pf is the multiplicity below which a non-reference edge is drawn dotted; header false
// leaves out the opening digraph line.
std::string dot(const SeqStringGraph& g, int pf, bool header = true) {
  std::ostringstream os;
  printGraph(g, os, pf, header);
  return os.str();
}

TEST(KMerFactory, InternsByContent) {
  KMerFactory f;
  std::string a = "ACGTACGT", b = "TTACGTAA";
  // The caller computes the hash and passes it in, which lets the test below force a collision.
  int64_t i1 = f.getOrAddKmerId(a.data(), 4, kmerHash(a.data(), 4));
  int64_t i2 = f.getOrAddKmerId(b.data() + 2, 4, kmerHash(b.data() + 2, 4));
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 0);  // the same content in another sequence
  // The record keeps a pointer into the sequence that first brought the k-mer and does not copy
  // the bases, so that sequence must stay alive and unmoved.
  EXPECT_EQ(f.record(0).kmer->bases, a.data());
  // Two contents forced onto one hash get different ids.
  int64_t i3 = f.getOrAddKmerId(a.data() + 1, 4, kmerHash(a.data(), 4));
  // CGTA is stored here under the hash of ACGT. An equal hash alone must not count as a match; the
  // bases decide.
  EXPECT_EQ(i3, 1);
  EXPECT_EQ(f.findKmerId(a.data() + 1, 4, kmerHash(a.data(), 4)), 1);
  // A lookup that fails returns -1 and adds nothing, so the size stays at 2.
  EXPECT_EQ(f.findKmerId("GGGG", 4, kmerHash("GGGG", 4)), -1);
  EXPECT_EQ(f.size(), 2);
  // Many k-mers: the arena grows block by block, the records stay valid.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "ACGT"[(i * 7 + i / 3) % 4];
  std::vector<uint64_t> ids;
  f.sequenceKmerIds(big.data(), int(big.size()), 12, true, ids);
  // One id per start position: 2000 - 12 + 1 = 1989. The position in the vector is the k-mer's
  // offset in the sequence, which the loop below relies on.
  ASSERT_EQ(ids.size(), big.size() - 11);
  for (size_t p = 0; p < ids.size(); p += 97) {
    const KMer* k = f.record(int64_t(ids[p])).kmer;
    EXPECT_EQ(std::string(k->bases, 12), big.substr(p, 12));
    EXPECT_EQ(k->hash, kmerHash(big.data() + p, 12));
  }
}

TEST(KMerFactory, SuccessorCache) {
  KMerFactory f;
  std::string ref = "ACGTT", read = "ACGTT", other = "ACGNA", other2 = "ACGRA";
  std::vector<uint64_t> r, s;
  f.sequenceKmerIds(ref.data(), 5, 3, true, r);
  // New k-mers get ids in order of first appearance: ACG, CGT, GTT. The slots of next are indexed
  // by base code, so T is slot 3.
  EXPECT_EQ(r, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(f.record(0).next[3], 1);  // ACG + T -> CGT
  // A read with the same content must come back with the reference's ids, not new ones.
  f.sequenceKmerIds(read.data(), 5, 3, false, s);
  EXPECT_EQ(s, r);
  // Bytes outside A/C/G/T/Z never go through the cache: N and R after the
  // same k-mer keep their own contents.
  f.sequenceKmerIds(other.data(), 5, 3, false, s);
  f.sequenceKmerIds(other2.data(), 5, 3, false, r);
  // N and R share code 4. If CGN had been cached in that slot of ACG, the lookup for CGR would
  // have returned CGN's id; slot 4 therefore stays at -1.
  EXPECT_NE(s[1], r[1]);
  EXPECT_EQ(std::string(f.record(int64_t(r[1])).kmer->bases, 3), "CGR");
  EXPECT_EQ(f.record(0).next[4], -1);
}

TEST(MultiSampleEdge, PerSampleCounts) {
  // Capacity 1: 3 reads of sample A, 5 of sample B.
  MultiSampleEdge e(false, 1, 1);
  // The multiplicity of 1 from the constructor belongs to the first sample: 1 + 2 = 3.
  e.incMultiplicity(2);
  // A flush closes the count of one sample. Without it the next sample's reads would be added to
  // the same count, giving 8 in place of 3 and 5.
  e.flushSingleSampleMultiplicity();
  e.incMultiplicity(5);
  e.flushSingleSampleMultiplicity();
  EXPECT_EQ(e.multiplicity, 8);
  // The pruning multiplicity is the smallest of the counts kept. Capacity 1 keeps just the
  // largest, 5; capacity 2 below keeps 3 and 5 and gives 3.
  EXPECT_EQ(e.getPruningMultiplicity(), 5u);
  // The label reads total/pruning multiplicity, with a total of 1 + 2 + 5 = 8.
  EXPECT_EQ(e.getDotLabel(), "8/5");
  // Capacity 2 keeps the two largest of {creating count, 3, 5}.
  MultiSampleEdge c(true, 1, 2);
  c.incMultiplicity(2);
  c.flushSingleSampleMultiplicity();
  c.incMultiplicity(5);
  c.flushSingleSampleMultiplicity();
  EXPECT_EQ(c.singleSampleMultiplicities.size(), 2u);
  EXPECT_EQ(c.getPruningMultiplicity(), 3u);
  MultiSampleEdge d;
  EXPECT_EQ(d.multiplicity, 0);
  EXPECT_EQ(d.singleSampleCapacity, 1u);
  EXPECT_EQ(SimpleEdge(0, false).getDotLabel(), "0");
  // With no room for a single count there would be no pruning multiplicity, so a capacity of 0
  // aborts.
  EXPECT_DEATH(MultiSampleEdge(false, 1, 0), "singleSampleCapacity > 0");
}

TEST(SeqGraph, VerticesEdgesAndRemoval) {
  IdFactory ids;
  SeqStringGraph g(3, ids);
  // Removing the null vertex is answered with false and does not abort.
  EXPECT_FALSE(g.removeVertex(SeqStringGraph::null_vertex()));
  auto a = g.addVertex(sv("AC")), b = g.addVertex(sv("G")), c = g.addVertex(sv("T"));
  EXPECT_EQ(g.vdata(a).id, 0);
  EXPECT_EQ(g.vdata(c).id, 2);
  g.addOrIncrementEdge(a, b, SimpleEdge(2, false));
  // A second edge between the same vertices is merged into the first: 2 + 3 = 5, and the reference
  // flag is set once either addition has it.
  g.addOrIncrementEdge(a, b, SimpleEdge(3, true));
  g.addOrIncrementEdge(b, c, SimpleEdge(1, true));
  g.addOrIncrementEdge(c, c, SimpleEdge(1, false));  // self-loop
  EXPECT_EQ(g.edgeCount(), 3u);
  SeqStringGraph::Edge e;
  ASSERT_TRUE(g.findEdge(a, b, e));
  EXPECT_EQ(g.edata(e).multiplicity, 5);
  EXPECT_TRUE(g.edata(e).isRef);
  EXPECT_FALSE(g.vdata(a).onRef);  // onRef is set only when a new edge is a reference edge
  EXPECT_TRUE(g.vdata(b).onRef && g.vdata(c).onRef);
  EXPECT_TRUE(SUtil::hasCycle(g));
  // Vertex c takes b -> c and its self-loop with it, so only a -> b is left. The self-loop is both
  // an in-edge and an out-edge, yet the edge count must drop for it just once.
  EXPECT_TRUE(g.removeVertex(c));  // the self-loop goes once
  EXPECT_EQ(g.vertexCount(), 2u);
  EXPECT_EQ(g.edgeCount(), 1u);
  EXPECT_EQ(g.outDegree(b), 0u);
  EXPECT_FALSE(SUtil::hasCycle(g));
  EXPECT_EQ(g.vdata(g.addVertex(sv("A"))).id, 3);  // ids are never reused
  EXPECT_DEATH(SeqStringGraph(0, ids), "kmerSize >= 1");
}

TEST(SeqGraph, RemovePathsNotConnectedToRef) {
  IdFactory ids;
  {
    // A single vertex has no reference edge either, but is left as it is; the two-vertex graph at
    // the end of this test aborts.
    SeqStringGraph one(3, ids);
    one.addVertex(sv("ACG"));
    SUtil::removePathsNotConnectedToRef(one);
    EXPECT_EQ(one.vertexCount(), 1u);
  }
  SeqStringGraph g(3, ids);
  auto s = g.addVertex(sv("S")), m = g.addVertex(sv("M")), t = g.addVertex(sv("T"));
  auto dead = g.addVertex(sv("D")), orphan = g.addVertex(sv("O")), bub = g.addVertex(sv("B"));
  g.addOrIncrementEdge(s, m, SimpleEdge(1, true));
  g.addOrIncrementEdge(m, t, SimpleEdge(1, true));
  g.addOrIncrementEdge(m, dead, SimpleEdge(1, false));    // reachable, never reaches the sink
  g.addOrIncrementEdge(orphan, t, SimpleEdge(1, false));  // reaches the sink, not reachable
  g.addOrIncrementEdge(s, bub, SimpleEdge(1, false));
  g.addOrIncrementEdge(bub, t, SimpleEdge(1, false));
  // A vertex stays only if it can be reached from the reference source S and can itself reach the
  // sink T. B passes both tests, D fails the second and O the first.
  SUtil::removePathsNotConnectedToRef(g);
  std::vector<std::string> left;
  auto [b, e] = g.vertexRange();
  for (; b != e; ++b) left.push_back(g.vdata(*b).sequence);
  // Vertices are visited in the order they were added, and removals do not disturb that order.
  EXPECT_EQ(left, (std::vector<std::string>{"S", "M", "T", "B"}));
  (void)dead;
  (void)orphan;
  SeqStringGraph none(3, ids);
  auto x = none.addVertex(sv("X")), y = none.addVertex(sv("Y"));
  // The only edge is not a reference edge, so no reference source can be found.
  none.addOrIncrementEdge(x, y, SimpleEdge(1, false));
  EXPECT_DEATH(SUtil::removePathsNotConnectedToRef(none), "refSourceVertex != graph.null_vertex\\(\\)");
}

TEST(GraphDump, DotText) {
  IdFactory ids;
  SeqStringGraph g(3, ids);
  EXPECT_EQ(dot(g, 0), "digraph assemblyGraphs {\n}\n");
  // The factory's counter is the id of the next vertex, so the dump shows 4, then 7, then 8.
  ids.next = 4;
  auto a = g.addVertex(sv("AC"));
  ids.next = 7;
  auto b = g.addVertex(sv("G"));
  auto c = g.addVertex(sv(""));
  g.vdata(b).mark = '+';
  g.addOrIncrementEdge(a, b, SimpleEdge(3, false));
  g.addOrIncrementEdge(b, c, SimpleEdge(0, true));
  // With a threshold of 5 the edge of multiplicity 3 is dotted. The reference edge is not,
  // although its 0 is lower; it gets a second, red line instead.
  EXPECT_EQ(dot(g, 5),
            "digraph assemblyGraphs {\n"
            "\tSV_4_AC -> SV_7_G [style=dotted,color=grey,label=\"3\"];\n"
            "\tSV_7_G -> SV_8_ [label=\"0\"];\n"
            "\tSV_7_G -> SV_8_ [color=red];\n"
            "\tSV_4_AC [label=\"AC\",shape=box]\n"
            "\tSV_7_G [label=\"G+\",shape=box]\n"
            "\tSV_8_ [label=\"\",shape=box]\n"
            "}\n");
  // The comparison is strict: multiplicity 3 is not below a threshold of 3.
  EXPECT_EQ(dot(g, 3).find("dotted"), std::string::npos);
  EXPECT_EQ(dot(g, 0, false).rfind("\tSV_4_AC -> SV_7_G [label=\"3\"];\n", 0), 0u);
}

// A list holding the reference and the reads.
struct Input {
  std::vector<std::string> texts;
  ReadSequenceList list{1, 0};
  const char* sampleA = "A";
  const char* sampleB = "B";
  // The reference gets a sample name of its own, so its count is never merged with that of a read
  // sample.
  void ref(const std::string& s) { add(s, true, "XXX_UNNAMED_XXX", "ref", 1, 0); }
  void read(const std::string& s, const char* sample, int count = 1, int start = 0) {
    add(s, false, sample, "r", count, start);
  }
  void add(const std::string& s, bool isRef, const char* sample, const char* name, int count, int start) {
    // The list stores c_str() pointers, and a growing vector would move the strings and invalidate
    // them. Room for 64 is reserved on the first call; later calls change nothing.
    texts.reserve(64);
    texts.push_back(s);
    ReadSequence r;
    r.sample = sample;
    r.name = name;
    r.bases = texts.back().c_str();
    r.start = start;
    r.stop = int(s.size());
    r.count = count;
    r.isRef = isRef;
    list.add(r);
  }
};

// Keys look like "ACGT>CGTT", with a star for a reference edge. Counts are summed because
// different vertices can hold the same bases. Looking up a missing edge with [] gives 0, so a
// wrong key shows up as a failed count.
std::map<std::string, int> edges(const SeqKmerGraph& g) {
  std::map<std::string, int> m;
  auto [b, e] = g.edgeRange();
  for (; b != e; ++b)
    m[g.vdata(g.source(*b)).bases() + ">" + g.vdata(g.target(*b)).bases() + (g.edata(*b).isRef ? "*" : "")] +=
        g.edata(*b).multiplicity;
  return m;
}

TEST(KmerGraphBuilder, ThreadsReferenceAndReads) {
  Input in;
  in.ref("ACGTTGCA");
  in.read("ACGTTGCA", in.sampleA, 1);
  in.read("ACGTTGCA", in.sampleA, 2);
  in.read("TTGCATT", in.sampleB, 1);  // leaves the reference at its end
  in.read("ACGT", in.sampleB, 1);     // one k-mer from its start: nothing
  in.read("AC", in.sampleB, 1);       // shorter than k: not cached
  KMerFactory f;
  ReadSequenceKmerGraphBuilder b(f, in.list, 4, false, false, 0, 1, false, false);
  // The samples are the reference, A and B. Of B's three reads two are cached, since AC is shorter
  // than k.
  ASSERT_EQ(b.samples.size(), 3u);
  EXPECT_EQ(b.samples[2].second.size(), 2u);
  IdFactory ids;
  std::unique_ptr<SeqKmerGraph> g(b.buildGraph(ids, 0));
  ASSERT_TRUE(g);
  EXPECT_EQ(b.toString(), "ReadThreadingAssembler{kmerSize=4}");
  auto m = edges(*g);
  // 1 (ref) + 1 + 2, and 1 more counted backwards from the read that starts
  // at TTGC (its bases T, T, G agree with the three vertices behind it).
  EXPECT_EQ(m["ACGT>CGTT*"], 5);
  EXPECT_EQ(m["TGCA>GCAT"], 1);
  EXPECT_EQ(m["GCAT>CATT"], 1);
  EXPECT_EQ(g->vdata(g->refSource).bases(), "ACGT");
  EXPECT_EQ(g->vdata(g->refSink).bases(), "TGCA");
  EXPECT_EQ(std::string(f.record(g->refSourceKmerId).kmer->bases, 4), "ACGT");
  EXPECT_EQ(std::string(f.record(g->refSinkKmerId).kmer->bases, 4), "TGCA");
  // Every vertex of a unique k-mer is marked.
  auto [vb, ve] = g->vertexRange();
  for (; vb != ve; ++vb) EXPECT_EQ(g->vdata(*vb).mark, '+');
  // Per-sample flush: the reference sample counts 1, sample A 3.
  SeqKmerGraph::Edge e;
  auto src = g->refSource;
  ASSERT_EQ(g->outDegree(src), 1u);
  e = *g->outEdges(src).first;
  // The same edge has a total of 5, but pruning looks at single samples: 1 for the reference, 3
  // for A and 1 for B, of which capacity 1 keeps the 3.
  EXPECT_EQ(g->edata(e).getPruningMultiplicity(), 3u);

  std::unique_ptr<SeqStringGraph> sg(g->toSequenceGraph(ids));
  EXPECT_EQ(sg->vertexCount(), g->vertexCount());
  EXPECT_EQ(sg->edgeCount(), g->edgeCount());
  auto [sb, se] = sg->vertexRange();
  // The source vertex turns into its whole k-mer and each later one into its last base, so joining
  // the vertices along a path spells the sequence.
  EXPECT_EQ(sg->vdata(*sb).sequence, "ACGT");
  EXPECT_EQ(sg->vdata(*std::next(sb)).sequence, "T");
  // The result is null although g has its refSource set, so the source vertex cannot be fetched
  // this way after the conversion.
  EXPECT_EQ(sg->get_ref_source(), SeqStringGraph::null_vertex());
}

TEST(KmerGraphBuilder, CountsBackwardsAndTheSourceGuard) {
  Input in;
  in.ref("GATTACAGG");
  // Starts at TACA, inside the reference: counts rise on the edges behind.
  in.read("TACAGG", in.sampleA, 1);
  // Its middle k-mer equals the reference's first: a new vertex, not the source.
  in.read("CCGATTC", in.sampleA, 1);
  KMerFactory f;
  ReadSequenceKmerGraphBuilder b(f, in.list, 4, false, false, 0, 1, false, false);
  IdFactory ids;
  std::unique_ptr<SeqKmerGraph> g(b.buildGraph(ids, 0));
  ASSERT_TRUE(g);
  auto m = edges(*g);
  // Walking back from TACA compares its first bases T, A, C with the last bases of GATT, ATTA and
  // TTAC. All agree, so each edge rises from the reference's 1 to 2.
  EXPECT_EQ(m["GATT>ATTA*"], 2);  // k - 1 = 3 edges behind TACA, bases agree
  EXPECT_EQ(m["ATTA>TTAC*"], 2);
  EXPECT_EQ(m["TTAC>TACA*"], 2);
  EXPECT_EQ(m["TACA>ACAG*"], 2);
  // Threading CCGATTC through the existing GATT would have given the source an in-edge from CGAT.
  // The second GATT vertex keeps the source a true start.
  EXPECT_EQ(g->inDegree(g->refSource), 0u);
  int gatt = 0;
  auto [vb, ve] = g->vertexRange();
  for (; vb != ve; ++vb) gatt += g->vdata(*vb).bases() == "GATT";
  EXPECT_EQ(gatt, 2);
}

TEST(KmerGraphBuilder, RejectsRepeatedKmers) {
  IdFactory ids;
  {
    Input in;
    in.ref("ACGTACGTAA");  // ACGT twice
    KMerFactory f;
    ReadSequenceKmerGraphBuilder b(f, in.list, 4, false, false, 0, 1, false, true);
    EXPECT_EQ(b.buildGraph(ids, 0), nullptr);
    // A rejected build also drops the cached samples, so the builder cannot simply be asked again.
    EXPECT_TRUE(b.samples.empty());
  }
  {
    Input in;
    in.ref("ACGTACGTAA");
    KMerFactory f;
    // The same reference is accepted once the next-to-last argument is true.
    ReadSequenceKmerGraphBuilder b(f, in.list, 4, false, false, 0, 1, true, true);
    std::unique_ptr<SeqKmerGraph> g(b.buildGraph(ids, 0));
    ASSERT_TRUE(g);
    KUtil::removePathsNotConnectedToRef(*g);
    EXPECT_FALSE(KUtil::hasCycle(*g));  // repeated k-mers get vertices of their own
  }
  {
    Input in;
    in.ref("ACGTTGCA");
    in.read("GGCCGGCC", in.sampleA);  // repeats GGCC in a read
    KMerFactory f;
    // The reference's own 4-mers are distinct here. With the last argument false, GGCC at 0 and 4
    // of a read is enough for a null graph.
    ReadSequenceKmerGraphBuilder b(f, in.list, 4, false, false, 0, 1, false, false);
    EXPECT_EQ(b.buildGraph(ids, 0), nullptr);
  }
}

TEST(KmerGraphBuilder, NoCheckReferenceRepeats) {
  struct Case {
    std::string ref;
    int k;
  } cases[] = {{"AAAAAAAAAAA", 10}, {"AAAAAAAAAAAAAAAAA", 10}, {"CGTACGATTTCGTACGAT", 6}, {"ACACACACACAC", 4}};
  for (const Case& c : cases) {
    Input in;
    in.ref(c.ref);
    // For the first case this leaves 9 bases, fewer than k = 10, so only the reference is
    // threaded.
    in.read(c.ref.substr(2), in.sampleA);
    KMerFactory f;
    ReadSequenceKmerGraphBuilder b(f, in.list, c.k, false, false, 0, 1, true, true);
    IdFactory ids;
    // This variant keeps one vertex per distinct k-mer, so a repeat leads back to an earlier
    // vertex. ACACACACACAC alternates between ACAC and CACA and has ACAC as both source and sink.
    std::unique_ptr<SeqKmerGraph> g(b.buildGraphNoUniqueCheck(ids, 0));
    ASSERT_TRUE(g) << c.ref;
    ASSERT_NE(g->refSource, SeqKmerGraph::null_vertex());
    ASSERT_NE(g->refSink, SeqKmerGraph::null_vertex());
    std::vector<uint64_t> ids2;
    // The builder has already registered these k-mers in the same factory, so the call returns the
    // ids used in the graph.
    f.sequenceKmerIds(c.ref.data(), int(c.ref.size()), c.k, true, ids2);
    EXPECT_EQ(g->refSourceKmerId, int32_t(ids2.front()));
    EXPECT_EQ(g->refSinkKmerId, int32_t(ids2.back()));
    // Every pair of consecutive reference k-mers is joined by a reference edge.
    std::vector<SeqKmerGraph::Vertex> table;
    // The table maps a k-mer id to its vertex, which lets consecutive reference ids be turned into
    // the ends of an edge.
    b.buildKmerVertexTable(*g, table);
    for (size_t i = 0; i + 1 < ids2.size(); ++i) {
      SeqKmerGraph::Edge e;
      ASSERT_TRUE(g->findEdge(table[ids2[i]], table[ids2[i + 1]], e)) << c.ref << " " << i;
      EXPECT_TRUE(g->edata(e).isRef);
    }
    EXPECT_TRUE(KUtil::hasCycle(*g)) << c.ref;
  }
}

TEST(KmerGraphBuilder, DumpsWhileThreading) {
  Input in;
  in.ref("ACGTTGCA");
  in.read("ACGTTGCA", in.sampleA);
  KMerFactory f;
  ReadSequenceKmerGraphBuilder b(f, in.list, 4, false, false, 0, 1, false, false);
  IdFactory ids;
  testing::internal::CaptureStderr();
  // The value 32 asks for a dump after each threaded sequence. The title holds k, a running
  // number, the sample, the name and the start and stop.
  std::unique_ptr<SeqKmerGraph> g(b.buildGraph(ids, 32));
  std::string err = testing::internal::GetCapturedStderr();
  // Searching with rfind from position 0 tests for a prefix: the reference must be threaded and
  // dumped before any read.
  EXPECT_EQ(err.rfind("threading_4.0.XXX_UNNAMED_XXX.ref_0_8.dot\ndigraph assemblyGraphs {\n", 0), 0u) << err;
  EXPECT_NE(err.find("threading_4.1.A.r_0_8.dot\n"), std::string::npos);
  std::ostringstream os;
  ReadSequenceKmerGraphBuilder::printGraph(*g, os);
  // The label 2/1 is a total of 2, one from the reference and one from sample A, with a largest
  // single-sample count of 1.
  EXPECT_NE(os.str().find("\tMV_0_ACGT -> MV_1_CGTT [label=\"2/1\"];\n\tMV_0_ACGT -> MV_1_CGTT [color=red];\n"),
            std::string::npos)
      << os.str();
  // The node name holds the full k-mer, while the label shows it only for the source and just the
  // last base elsewhere. The plus marks a unique k-mer.
  EXPECT_NE(os.str().find("\tMV_0_ACGT [label=\"ACGT+\",shape=box]\n\tMV_1_CGTT [label=\"T+\",shape=box]\n"),
            std::string::npos);
}

}  // namespace
