/*
 * Tests local assembly at several depths on synthetic sequences made from fixed seeds, so that
 * each run sees the same bases. Complete runs load a reference and reads into an Input, pass its
 * list to HCLocalAssembler, and check the haplotypes, the returned AssemblyResults or the debug
 * text on stderr. The dangling-branch tests work one layer lower: Built threads an Input into a
 * k-mer graph with k = 10, and a merger then edits that graph in place. The scoring and trimming
 * tests build small string graphs by hand, so the expected values can be worked out on paper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssembleResult.h"
#include "algo/assembler/DanglingChainMerger.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraphUtil.h"

namespace {

using namespace GRAPH;

// The standard fixes the output of mt19937, so a seed names the same sequence on every platform.
// The modulo adds no bias because 4 divides the generator's range of 2^32.
std::string random_bases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

// The result differs from c for every input: A becomes C, and anything else becomes A. Tests use
// it to plant a certain mismatch without knowing the random base.
char other(char c) { return c == 'A' ? 'C' : 'A'; }

SeqStringGraph::Vertex vx(SeqStringGraph& g, const char* s) {
  SeqStringVertex d;
  d.sequence = s;
  return g.addVertex(d);
}

// The reference and reads as an assembly input.
struct Input {
  // Each ReadSequence points into these strings. The reserve keeps push_back from moving them,
  // which would leave earlier pointers dangling, so one Input can take at most 256 sequences.
  std::vector<std::string> texts;
  ReadSequenceList list{1, 0};
  Input() { texts.reserve(256); }
  void add(const std::string& s, bool isRef, int count = 1) {
    texts.push_back(s);
    ReadSequence r;
    r.sample = isRef ? "XXX_UNNAMED_XXX" : "S";
    r.name = isRef ? "ref" : "r";
    r.bases = texts.back().c_str();
    r.stop = int(s.size());
    r.count = count;
    r.isRef = isRef;
    list.add(r);
  }
};

TEST(BestPaths, BubbleScores) {
  IdFactory ids;
  SeqStringGraph g(10, ids);
  auto src = vx(g, "AAAA"), refm = vx(g, "C"), alt = vx(g, "G"), dead = vx(g, "T"), snk = vx(g, "TTTT");
  g.addOrIncrementEdge(src, refm, SimpleEdge(30, true));
  g.addOrIncrementEdge(refm, snk, SimpleEdge(30, true));
  g.addOrIncrementEdge(src, alt, SimpleEdge(10, false));
  g.addOrIncrementEdge(alt, snk, SimpleEdge(10, false));
  g.addOrIncrementEdge(src, dead, SimpleEdge(50, false));  // leads nowhere: not in the total
  std::vector<HaplotypeInfo> paths;
  findKBestPaths(g, 128, paths);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].bases, "AAAACTTTT");
  EXPECT_TRUE(paths[0].isRef);
  // A path's score adds log10(edge / sum of the live out-edges) over its vertices. At src that is
  // 30 / (30 + 10); refm has one out-edge, so it adds log10(1) = 0. Counting the dead edge would
  // give 30 / 90.
  EXPECT_NEAR(paths[0].score, std::log10(30.0 / 40), 1e-12);
  EXPECT_EQ(paths[1].bases, "AAAAGTTTT");
  EXPECT_FALSE(paths[1].isRef);
  EXPECT_NEAR(paths[1].score, std::log10(10.0 / 40), 1e-12);
  // The vector still holds the two earlier paths, so a size of 1 shows both the limit at work and
  // that old contents are replaced, not appended to.
  findKBestPaths(g, 1, paths);
  EXPECT_EQ(paths.size(), 1u);
  // A multiplicity of 0 counts as 0.5.
  SeqStringGraph::Edge e;
  // Both edges of the alternative path drop to 0. At src it then weighs 0.5 / (30 + 0.5), while
  // alt -> snk remains the only way out of alt and still contributes 0.
  ASSERT_TRUE(g.findEdge(alt, snk, e));
  g.edata(e).multiplicity = 0;
  ASSERT_TRUE(g.findEdge(src, alt, e));
  g.edata(e).multiplicity = 0;
  findKBestPaths(g, 128, paths);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NEAR(paths[1].score, std::log10(0.5 / 30.5), 1e-12);
}

TEST(HCLocalAssembler, FindsASubstitutionAndAnInsertion) {
  std::string ref = random_bases(120, 11);
  std::string snp = ref;
  snp[60] = other(snp[60]);
  std::string ins = ref.substr(0, 40) + "GATTACA" + ref.substr(40);
  Input in;
  in.add(ref, true);
  // Reads start at 0, 8, ... 40 and are at least 70 long, so every one of them spans position 60
  // and the insertion at 40 to 46.
  for (int i = 0; i < 6; ++i) {
    in.add(ref.substr(size_t(i * 8), 70), false);
    in.add(snp.substr(size_t(i * 8), 70), false);
    in.add(ins.substr(size_t(i * 8), 80), false);
  }
  Haplotype refHap = Haplotype::reference(ref.c_str(), GenomeLoc(1000, 1120, "chr1"));
  HCLocalAssembler a;
  std::vector<int32_t> sizes = {10, 25};
  a.kmerSizes = &sizes;
  AssemblyResultSet out;
  a.runLocalAssembly_(in.list, refHap, out);
  ASSERT_NE(out.refHaplotype, nullptr);
  bool foundSnp = false, foundIns = false;
  for (const Haplotype* h : out.haplotypes) {
    // Whatever variant it carries, a haplotype must align over the whole 120-base region, so that
    // its event positions can be read from the region's start.
    EXPECT_EQ(h->cigar.getReferenceLength(), 120) << h->cigar.toString();
    std::vector<Event> ev;
    h->getEvents(refHap, ev, 0);
    for (const Event& e : ev) {
      // Region start 1000 plus index 60.
      if (e.type == Event::SUBSTITUTION && e.loc.start == 1060) foundSnp = true;
      // An insertion's alternative bases include the reference base before it: 1 + 7 for GATTACA =
      // 8.
      if (e.type == Event::INSERTION && e.altBases().size() == 8) foundIns = true;
    }
  }
  EXPECT_TRUE(foundSnp);
  EXPECT_TRUE(foundIns);
}

TEST(HCLocalAssembler, KmerEscalation) {
  // A 60-base unit twice: every k up to 60 repeats a reference k-mer, which
  // the builder rejects; 35, 45 and 55 are tried, 65 gives the graph.
  std::string unit = random_bases(60, 3);
  // 20 + 60 + 60 + 20 = 160 bases, with the copies of the unit starting at 20 and 80.
  std::string ref = random_bases(20, 4) + unit + unit + random_bases(20, 5);
  Input in;
  in.add(ref, true);
  in.add(ref, false, 3);
  Haplotype refHap = Haplotype::reference(ref.c_str(), GenomeLoc(0, int(ref.size()), "c"));
  HCLocalAssembler a;
  std::vector<int32_t> sizes = {10, 25};
  a.kmerSizes = &sizes;
  // This flag makes the assembler report each attempted size on stderr, which is how the test sees
  // the sequence of attempts.
  a.debugFlags = 4;
  AssemblyResultSet out;
  testing::internal::CaptureStderr();
  a.runLocalAssembly_(in.list, refHap, out);
  std::string err = testing::internal::GetCapturedStderr();
  std::string tries;
  // The 29 is the length of the searched phrase, so substr takes the number up to the line end.
  // The ++p steps past the current match; without it find would return the same one forever.
  for (size_t p = 0; (p = err.find("Try to create graph for kmer ", p)) != std::string::npos; ++p)
    tries += err.substr(p + 29, err.find('\n', p) - p - 29) + ",";
  EXPECT_EQ(tries, "10,25,35,45,55,65,");
  // The reads equal the reference, so they must not add a second haplotype.
  EXPECT_EQ(out.haplotypes.size(), 1u);

  // Sizes longer than the reference: FAILED results, no escalation.
  HCLocalAssembler b;
  std::vector<int32_t> big = {500};
  b.kmerSizes = &big;
  std::vector<AssemblyResult*> results;
  // The results belong to the caller, which deletes them. A size of 500 against 160 bases still
  // yields an entry, unlike a size rejected for repeats, which leaves none.
  b.createGraphs(in.list, refHap, results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->status, AssemblyResult::FAILED);
  delete results[0];

  // A limit on the size: only 35 is tried, as the last attempt.
  HCLocalAssembler c;
  c.kmerSizes = &sizes;
  // The next step after 35 would be 45, beyond this limit.
  c.kmerIterMaxSize = 40;
  c.debugFlags = 4;
  results.clear();
  testing::internal::CaptureStderr();
  c.createGraphs(in.list, refHap, results);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kmer 35\n"), std::string::npos);
  EXPECT_EQ(err.find("kmer 45\n"), std::string::npos);
  // The last attempt allows a repeating reference: it gives a graph.
  ASSERT_EQ(results.size(), 1u);
  // Deleting a result does not free its graph, so the graph goes first, while the pointer to it
  // can still be read.
  for (AssemblyResult* r : results) {
    delete r->pGraph_;
    delete r;
  }

  HCLocalAssembler d;
  d.kmerSizes = &sizes;
  // With no further rounds allowed, and 10 and 25 both rejected for repeats, nothing is returned.
  d.kmerIterMaxCnt = 0;
  results.clear();
  d.createGraphs(in.list, refHap, results);
  EXPECT_TRUE(results.empty());
}

TEST(HCLocalAssembler, EmptySizeListKeepsOnlyTheReference) {
  std::string ref = random_bases(80, 51);
  Input in;
  in.add(ref, true);
  in.add(ref, false, 3);
  Haplotype refHap = Haplotype::reference(ref.c_str(), GenomeLoc(0, 80, "c"));
  HCLocalAssembler a;
  std::vector<int32_t> none;
  a.kmerSizes = &none;
  AssemblyResultSet out;
  // No size means no graph, yet the result set must still receive the reference haplotype.
  a.runLocalAssembly_(in.list, refHap, out);
  ASSERT_EQ(out.haplotypes.size(), 1u);
  EXPECT_EQ(out.refHaplotype, out.haplotypes[0]);
}

TEST(BestPaths, VerboseListing) {
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  // The star follows from the true argument, and the letters R, S and E from the three flags.
  // Scores print as whole multiples of 1e-8, so -0.25 becomes -25000000.
  printHaplotypeListing(f, 7, true, {HaplotypeInfo(0, "ACGT", true, true, true), HaplotypeInfo(-0.25, "AGGT")});
  fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "kmer 7*\n0 bases=ACGT,RSE,score=0*.00000001\n1 bases=AGGT,,score=-25000000*.00000001\n");
  free(buf);
}

TEST(HCLocalAssembler, ComplexityThreshold) {
  // A read repeating k-mers: 4 * (non-unique k-mers) must not exceed the
  // unique-k-mer vertices.
  // A 30-base reference: 21 unique 10-mers; the read repeats 12 distinct
  // 10-mers, and 21 < 4 * 12.
  std::string ref = random_bases(30, 21);
  std::string rep = random_bases(12, 22);
  std::string read = rep + rep + rep + rep;  // many repeated 10-mers
  Input in;
  in.add(ref, true);
  in.add(read, false);
  Haplotype refHap = Haplotype::reference(ref.c_str(), GenomeLoc(0, 30, "c"));
  HCLocalAssembler a;
  // The two calls differ only in the fourth argument, which lifts the threshold when true. The
  // 48-base read has period 12, hence its 12 distinct 10-mers.
  std::unique_ptr<AssemblyResult> r(a.createGraph(in.list, refHap, 10, false, false, true, false));
  EXPECT_EQ(r, nullptr);
  if (r) delete r->pGraph_;
  std::unique_ptr<AssemblyResult> low(a.createGraph(in.list, refHap, 10, true, false, true, false));
  ASSERT_NE(low, nullptr);
  delete low->pGraph_;
}

// A graph of one reference and one read through the builder (k = 10).
struct Built {
  // Declared first so that it is destroyed last: the factory's k-mer records point into these
  // texts, and the graph relies on those records.
  Input in;
  KMerFactory factory;
  IdFactory ids;
  std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
  std::unique_ptr<SeqKmerGraph> g;
  // Call this after the last in.add: the builder sorts the list into samples when it is
  // constructed, so later additions would not be threaded.
  void build() {
    builder = std::make_unique<ReadSequenceKmerGraphBuilder>(factory, in.list, 10, false, false, 0, 1, false, true);
    g.reset(builder->buildGraph(ids, 0));
  }
};

TEST(DanglingTails, LengthTestAndJoin) {
  std::string ref = random_bases(60, 31);
  for (int t : {3, 2}) {
    Built b;
    b.in.add(ref, true);
    // The read leaves the reference at 30 with a substitution and ends t
    // bases later: t + 1 vertices below the branch point.
    std::string read = ref.substr(10, 20) + other(ref[30]) + ref.substr(31, size_t(t));
    b.in.add(read, false, 3);
    b.build();
    ASSERT_TRUE(b.g);
    SeqKmerGraphDanglingChainMerger m(-1, &b.factory, b.g.get());
    std::vector<SeqKmerGraph::Vertex> tails;
    auto [vb, ve] = b.g->vertexRange();
    // A dangling tail is a vertex without out-edges that is not the reference's own end.
    for (; vb != ve; ++vb)
      if (b.g->outDegree(*vb) == 0 && *vb != b.g->refSink) tails.push_back(*vb);
    ASSERT_EQ(tails.size(), 1u);
    size_t edges = b.g->edgeCount();
    // The minimum length here is 4 vertices: t = 3 gives 3 + 1 = 4 and is joined, t = 2 gives 3
    // and is left alone. A join adds a single edge and returns 1.
    EXPECT_EQ(m.recoverDanglingTail(tails[0], 2, 4), t == 3 ? 1 : 0) << t;
    EXPECT_EQ(b.g->edgeCount(), edges + (t == 3 ? 1 : 0));
  }
  // Wholly in an insertion: the join would go back to the branch point.
  Built b;
  b.in.add(ref, true);
  b.build();
  SeqKmerGraphDanglingChainMerger m(-1, &b.factory, b.g.get());
  SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper r;
  // 3I2M consumes GTT without any reference base, then pairs the alternative's AC at 3 and 4 with
  // the reference's AC at 0 and 1.
  r.altBases = "GTTAC";
  r.refBases = "ACGGG";
  r.cigar = Cigar("3I2M");
  // The paths only need one vertex per base here, so the same vertex fills all five places.
  r.altPath.assign(5, b.g->refSource);
  r.refPath.assign(5, b.g->refSource);
  EXPECT_EQ(m.mergeDanglingTail(r), 0);
}

TEST(DanglingHeads, MismatchInTheExpandedTopKmerExtendsThenJoins) {
  std::string ref = random_bases(60, 41);
  Built b;
  b.in.add(ref, true);
  std::string read = ref.substr(20, 30);
  // Index 2 of the read is reference position 22. The 10-mers covering it start at 13 to 22, but
  // the read supplies only those from 20, so the missing ones must come from the reference.
  read[2] = other(read[2]);
  b.in.add(read, false, 3);
  b.build();
  ASSERT_TRUE(b.g);
  SeqKmerGraphDanglingChainMerger m(-1, &b.factory, b.g.get());
  size_t vertices = b.g->vertexCount();
  m.recoverDanglingHeads(2, 0);
  EXPECT_GT(b.g->vertexCount(), vertices);  // the branch grew by reference k-mers
  using Util = SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>;
  // A head that failed to join cannot be reached from the reference source and would be removed
  // here. Finding two paths afterwards therefore proves the join.
  Util::removePathsNotConnectedToRef(*b.g);
  IdFactory sids;
  std::unique_ptr<SeqStringGraph> sg(b.g->toSequenceGraph(sids));
  std::vector<HaplotypeInfo> paths;
  findKBestPaths(*sg, 128, paths);
  ASSERT_EQ(paths.size(), 2u);
  std::string alt = ref;
  alt[22] = read[2];
  EXPECT_TRUE(paths[0].bases == alt || paths[1].bases == alt) << paths[0].bases << "\n" << paths[1].bases;
}

TEST(TrimOutsideReference, BubbleIntoTheSource) {
  IdFactory ids;
  SeqStringGraph g(10, ids);
  auto a = vx(g, "A"), b = vx(g, "C"), src = vx(g, "GGG"), snk = vx(g, "TTT"), after = vx(g, "AAA");
  // Vertex a reaches src both directly and through b, so a removal working backwards from src can
  // meet it twice and must still delete it once.
  g.addOrIncrementEdge(a, b, SimpleEdge(1, false));
  g.addOrIncrementEdge(b, src, SimpleEdge(1, false));
  g.addOrIncrementEdge(a, src, SimpleEdge(1, false));
  g.addOrIncrementEdge(src, snk, SimpleEdge(5, true));
  g.addOrIncrementEdge(snk, after, SimpleEdge(1, false));
  HCLocalAssembler h;
  h.trimOutsideReference(g);
  // Only src and snk remain, joined by the reference edge.
  EXPECT_EQ(g.vertexCount(), 2u);
  EXPECT_EQ(g.edgeCount(), 1u);
}

}  // namespace
