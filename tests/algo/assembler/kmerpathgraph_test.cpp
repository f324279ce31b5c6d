// The k-mer path graph: construction, searches, compaction, counting and
// enumeration, dumps judged by graphviz, and the occurrence collection of
// the k-mer graph builder.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "support/test_util.h"

namespace {

using GRAPH::KmerPathGraph;

// A graph of k 4 with n k-mers; paths are added with a given step count.
struct Builder {
  // The tests reach into this graph directly, so they can set fields such as ref_source, pos and
  // hit indexes without running a full assembly.
  KmerPathGraph g;
  explicit Builder(int n, int k = 4) {
    g.k = k;
    for (int i = 0; i < n; ++i) g.addKmer();
  }
  // A path's sequence is its start k-mer plus one base per step, so k 4 and 3 steps give 7 bases.
  // steps must be at least 1, since addPath requires more than k bases. Returns the index of the
  // new path, which is the last one added.
  int path(int s, int e, int steps, bool isRef = false, char fill = 'A') {
    std::string seq(size_t(g.k + steps), fill);
    g.addPath(s, e, seq, isRef);
    return int(g.paths.size() - 1);
  }
  // Sets the reference flag and position by hand, which lets a test place k-mers without giving
  // them hit records.
  void ref(int u, int pos) {
    g.kmers[size_t(u)].isRef = 1;
    g.kmers[size_t(u)].pos = pos;
  }
};

std::string dotText(const KmerPathGraph& g) {
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  g.writeDot(f);
  // The stream must be closed before buf and n are read, since open_memstream settles them only on
  // a flush or close. The buffer then belongs to the caller, hence the copy and the free.
  fclose(f);
  std::string s(buf, n);
  free(buf);
  return s;
}

TEST(KmerPathGraph, AddPathMovesTheSequenceAndChecks) {
  Builder b(2);
  // addPath empties the string it is given, so each call needs its own named string.
  std::string seq = "ACGTA";
  b.g.addPath(0, 1, seq, true);
  EXPECT_TRUE(seq.empty());
  EXPECT_EQ(b.g.paths[0].seq, "ACGTA");
  EXPECT_EQ(b.g.kmers[0].outPaths, std::vector<int32_t>{0});
  EXPECT_EQ(b.g.kmers[1].inPaths, std::vector<int32_t>{0});
  std::string four = "ACGT";
  // Four bases hold the start k-mer but no step, so the length check must stop them. The death
  // statement runs in a child process and leaves this graph as it was. The text is a regular
  // expression, which is why the parentheses are escaped.
  EXPECT_DEATH(b.g.addPath(0, 1, four, false), "\\(int\\)curr.seq.size\\(\\) > k");
  std::string five = "ACGTT";
  // Only ids 0 and 1 exist, so an end id of 2 must be refused.
  EXPECT_DEATH(b.g.addPath(0, 2, five, false), "end_kmer_id >= 0");
}

TEST(KmerPathGraph, HitRecordsAreRecycledFromTheTop) {
  KmerPathGraph g;
  EXPECT_EQ(g.allocHits(4), 0);
  EXPECT_EQ(g.allocHits(4), 1);
  EXPECT_EQ(g.allocHits(4), 2);
  // Leaves a stale hit in the top record, to prove later that reuse empties it.
  g.hitPool[2].hits.push_back({nullptr, 7});
  g.clear();
  // After clear the cursor names the highest record. Later allocations walk down from it, giving
  // 2, 1, 0, and the pool grows again with 3 only once those are used up.
  EXPECT_EQ(g.hitCursor, 2);
  EXPECT_EQ(g.allocHits(5), 2);
  EXPECT_TRUE(g.hitPool[2].hits.empty());
  EXPECT_EQ(g.hitPool[2].k, 5);
  EXPECT_EQ(g.allocHits(5), 1);
  EXPECT_EQ(g.allocHits(5), 0);
  EXPECT_EQ(g.allocHits(5), 3);
}

TEST(KmerPathGraph, ReferenceAnchorsNeedOneOccurrence) {
  GRAPH::ReadSequence ref;
  // The first round gives k-mer 0 one reference occurrence, the second gives it two.
  for (int twice : {0, 1}) {
    Builder b(2);
    b.path(0, 1, 3, true);
    b.g.ref_source = 0;
    b.g.ref_sink = 1;
    for (int u : {0, 1}) {
      b.g.kmers[size_t(u)].isRef = 1;
      // A fresh pool hands out 0 and then 1, so a record's index equals its k-mer's id in the
      // lines below.
      b.g.kmers[size_t(u)].refHits = b.g.allocHits(4);
    }
    b.g.hitPool[0].hits.push_back({&ref, 0});
    // A repeated k-mer cannot fix where the haplotype starts. It still takes the position of its
    // first hit, 0, but loses the start anchor, while k-mer 1 keeps its end anchor.
    if (twice) b.g.hitPool[0].hits.push_back({&ref, 9});
    b.g.hitPool[1].hits.push_back({&ref, 3});
    b.g.set_refidx_start_end();
    EXPECT_EQ(b.g.kmers[0].pos, 0);
    EXPECT_EQ(b.g.kmers[1].pos, 3);
    EXPECT_EQ(b.g.kmers[0].refStartAnchor, twice ? 0u : 1u);
    EXPECT_EQ(b.g.kmers[1].refEndAnchor, 1u);
    std::vector<HaplotypeInfo> haps;
    b.g.enumerateHaplotypes(haps, false);
    ASSERT_EQ(haps.size(), 1u);
    // The haplotype's start flag follows the anchor of its first k-mer, not merely the fact that
    // it begins at ref_source.
    EXPECT_EQ(haps[0].is_start, !twice);
    EXPECT_TRUE(haps[0].is_end);
    EXPECT_TRUE(haps[0].isRef);
  }
}

TEST(KmerPathGraph, MergeKeepsTheLowerPathIndex) {
  // K-mers 0 -> 1 -> 2 with path 7 into k-mer 1 and path 3 out of it.
  Builder b(3);
  // The fillers run straight from 0 to 2, so they set the path numbers while k-mer 1 keeps exactly
  // one path in and one out.
  for (int i = 0; i < 3; ++i) b.path(0, 2, 1, false, 'C');  // paths 0-2: filler
  std::string out = "GGGGT";
  b.g.addPath(1, 2, out, true);  // path 3
  for (int i = 4; i < 7; ++i) b.path(0, 2, 1, false, 'C');
  std::string in = "ACGTGGGG";
  b.g.addPath(0, 1, in, true);  // path 7
  b.g.ref_source = 0;
  b.g.ref_sink = 2;
  b.g.mergePassThroughKmers();
  EXPECT_TRUE(b.g.kmers[1].not_valid);
  EXPECT_TRUE(b.g.paths[7].not_valid);
  EXPECT_FALSE(b.g.paths[3].not_valid);
  // The two sequences share the k bases of the removed k-mer, GGGG, which must appear once: 8 + 5
  // - 4 = 9 bases.
  EXPECT_EQ(b.g.paths[3].seq, "ACGTGGGGT");
  EXPECT_EQ(b.g.paths[3].start_kmer_id, 0);
  EXPECT_EQ(b.g.paths[3].end_kmer_id, 2);
  EXPECT_TRUE(b.g.paths[3].isRef);
  // Path 7 was the last out-path of k-mer 0. The surviving path 3 must now be listed in its place,
  // or a walk from k-mer 0 would follow a path that is no longer valid.
  EXPECT_EQ(b.g.kmers[0].outPaths.back(), 3);
  // A pass-through k-mer that is the reference source stays.
  Builder c(3);
  // K-mer 0 has one path in and one out, so only its role as ref_source protects it from the
  // merge.
  c.path(1, 0, 1);
  c.path(0, 2, 1);
  c.g.ref_source = 0;
  c.g.ref_sink = 2;
  c.g.mergePassThroughKmers();
  EXPECT_FALSE(c.g.kmers[0].not_valid);
  EXPECT_FALSE(c.g.paths[0].not_valid);
  EXPECT_FALSE(c.g.paths[1].not_valid);
  // The in-path with the lower index survives and takes the end.
  Builder d(3);
  d.path(0, 1, 2, false, 'A');
  d.path(1, 2, 2, true, 'A');
  d.g.ref_source = 0;
  d.g.ref_sink = 2;
  d.g.mergePassThroughKmers();
  EXPECT_FALSE(d.g.paths[0].not_valid);
  EXPECT_TRUE(d.g.paths[1].not_valid);
  EXPECT_EQ(d.g.paths[0].end_kmer_id, 2);
  EXPECT_EQ(d.g.paths[0].seq.size(), 8u);
  // The merged path counts as reference only if both parts did. Here the in-path did not, unlike
  // in the first case, where both were reference paths.
  EXPECT_FALSE(d.g.paths[0].isRef);
  // The end k-mer's in-list must name the survivor, path 0, in place of the absorbed path 1.
  EXPECT_EQ(d.g.kmers[2].inPaths, std::vector<int32_t>{0});
}

TEST(KmerPathGraph, LoopMarksTheClosingPathOnly) {
  Builder b(2);
  int p = b.path(0, 1, 2);
  // This path leads back to k-mer 0, where the search came from, so it alone carries the mark.
  int q = b.path(1, 0, 2);
  EXPECT_TRUE(b.g.hasLoop());
  EXPECT_FALSE(b.g.paths[size_t(p)].onLoop);
  EXPECT_TRUE(b.g.paths[size_t(q)].onLoop);
  Builder acyclic(3);
  acyclic.path(0, 1, 2);
  acyclic.path(1, 2, 2);
  // K-mer 2 is reached in two ways here. Meeting a finished k-mer again is not a loop.
  acyclic.path(0, 2, 2);
  EXPECT_FALSE(acyclic.g.hasLoop());
}

TEST(KmerPathGraph, LongIndelByStepsAgainstReferenceDistance) {
  // Running every case at two base positions shows that the verdict rests on distances, not on
  // absolute reference positions.
  for (int base : {0, 40000}) {
    // The limit itself is allowed. An extra of 100 makes the bubble 10 + 390 = 400 steps against
    // 300 on the reference, a difference of 100, while 101 is too long. The negative values check
    // the same edge for deletions.
    for (auto [extra, want] : {std::pair{100, false}, {101, true}, {-100, false}, {-101, true}}) {
      // Reference 0 -> 1 -> 2 over 300 steps, and a bubble 0 -> 3 -> 2.
      Builder b(4);
      b.ref(0, base);
      b.ref(1, base + 150);
      b.ref(2, base + 300);
      b.path(0, 1, 150, true);
      b.path(1, 2, 150, true);
      b.path(0, 3, 10);
      b.path(3, 2, 290 + extra);
      b.g.ref_source = 0;
      b.g.ref_sink = 2;
      EXPECT_EQ(b.g.hasLongIndel(100), want) << base << " " << extra;
      // K-mer 3 is not on the reference, so its position comes from k-mer 0 plus the 10 steps
      // walked. It is checked only where no long indel is reported.
      if (!want) { EXPECT_EQ(b.g.kmers[3].pos, base + 10); }
    }
  }
}

TEST(KmerPathGraph, CountAndEnumerationStartRules) {
  // ref_source 0 has an in-path from 3; k-mer 3 has none.
  Builder b(4);
  b.path(3, 0, 1, false, 'C');
  b.path(0, 1, 1, true, 'A');
  b.path(0, 2, 1, false, 'G');
  b.path(1, 2, 1, true, 'A');
  b.g.ref_source = 0;
  b.g.ref_sink = 2;
  // From 3: 2 paths; from ref_source 0: 2 paths.
  EXPECT_EQ(b.g.countHaplotypes(), 4u);
  std::vector<HaplotypeInfo> haps;
  b.g.enumerateHaplotypes(haps, false);
  ASSERT_EQ(haps.size(), 2u);
  // The first path gives its whole sequence, start k-mer included, and each later path adds only
  // the bases after its first k.
  EXPECT_EQ(haps[0].bases, "CCCCC" "A" "A");
  EXPECT_EQ(haps[1].bases, "CCCCC" "G");
}

TEST(KmerPathGraph, CountSaturatesOnManyBubbles) {
  // 70 bubbles in series: 2^70 paths.
  const int n = 70;
  Builder b(n + 1);
  for (int i = 0; i < n; ++i) {
    b.path(i, i + 1, 1, true, 'A');
    b.path(i, i + 1, 1, false, 'C');
  }
  b.g.ref_source = 0;
  b.g.ref_sink = n;
  // Each bubble doubles the count, and 2^70 does not fit in 64 bits, so the count must stop at the
  // maximum instead of wrapping round.
  EXPECT_EQ(b.g.countHaplotypes(), UINT64_MAX);
  Builder small(11);
  for (int i = 0; i < 10; ++i) {
    small.path(i, i + 1, 1, true, 'A');
    small.path(i, i + 1, 1, false, 'C');
  }
  small.g.ref_source = 0;
  small.g.ref_sink = 10;
  EXPECT_EQ(small.g.countHaplotypes(), 1024u);
  std::vector<HaplotypeInfo> haps;
  small.g.enumerateHaplotypes(haps, false);
  EXPECT_EQ(haps.size(), 1024u);
  // Haplotypes follow the order in which out-paths were added, so the first takes the A branch in
  // all 10 bubbles and the last takes C. Length is 4 + 10 = 14.
  EXPECT_EQ(haps[0].bases, std::string(14, 'A'));
  EXPECT_EQ(haps[1023].bases, std::string(4, 'C') + std::string(10, 'C'));
}

TEST(KmerPathGraph, EnumerationThroughACycleUsesThePartBuilt) {
  // 0 -> 1 -> 2, and 1 -> 1 (a self loop): the loop adds the part of
  // list(1) built so far.
  Builder b(3);
  b.path(0, 1, 1, true, 'A');
  // The loop must be added before the exit to k-mer 2. Out-paths are taken in order, so it is
  // followed while the list is still empty and contributes nothing.
  b.path(1, 1, 2, false, 'G');
  b.path(1, 2, 1, true, 'T');
  b.g.ref_source = 0;
  b.g.ref_sink = 2;
  std::vector<HaplotypeInfo> haps;
  b.g.enumerateHaplotypes(haps, false);
  ASSERT_EQ(haps.size(), 1u);  // the loop comes first and finds list(1) empty
  EXPECT_EQ(haps[0].bases, "AAAAAT");
  EXPECT_GE(b.g.countHaplotypes(), 2u);
}

// Counts node and edge statements of a dot text with graphviz's gc.
std::pair<int, int> gcCounts(const testutil::TempDir& dir, const std::string& dot) {
  testutil::write_file(dir.file("g.dot"), dot);
  int status = 0;
  std::istringstream out(testutil::run_output("gc -n -e " + dir.file("g.dot"), &status));
  EXPECT_EQ(status, 0);
  // If gc prints nothing, both stay at -1, which no real count can equal.
  int nodes = -1, edges = -1;
  out >> nodes >> edges;
  return {nodes, edges};
}

TEST(KmerPathGraph, DotDumpsJudgedByGraphviz) {
  if (!testutil::have_tool("dot") || !testutil::have_tool("gc") || !testutil::have_tool("acyclic")) PELMORIX_TOOL_MISSING();
  testutil::TempDir dir;
  // The fixed seed makes the graphs the same on each run.
  std::mt19937 gen(3);
  int cycles = 0, acyclicSeen = 0;
  for (int trial = 0; trial < 16; ++trial) {
    const int n = 3 + int(gen() % 8);
    Builder b(n);
    // This chain links all the k-mers from source to sink before the random paths are added.
    for (int i = 0; i + 1 < n; ++i) b.path(i, i + 1, 1 + int(gen() % 5), true);
    for (int e = 0; e < n; ++e) {
      int u = int(gen() % n), v = int(gen() % n);
      // Odd trials point paths from the lower to the higher id, so 3,1 becomes 1,3 and 2,2 becomes
      // 2,3. Only a self-loop on the last k-mer can remain, so these trials have no longer cycle.
      if (trial % 2) std::tie(u, v) = std::pair(std::min(u, v), std::max(u, v) + (u == v && v + 1 < n));
      b.path(u, v, 1 + int(gen() % 5));
    }
    b.g.ref_source = 0;
    b.g.ref_sink = n - 1;
    if (trial % 3 == 0) b.g.mergePassThroughKmers();
    // hasLoop sets the onLoop marks that are read further down, so it has to run after any merge
    // and before that check.
    const bool loop = b.g.hasLoop();
    b.g.countReadSupport();
    std::string dot = dotText(b.g);
    auto [nodes, edges] = gcCounts(dir, dot);
    EXPECT_EQ(testutil::run("dot -Tsvg -o /dev/null " + dir.file("g.dot")), 0) << dot;
    // The two extra nodes are VS and VT, and the two extra edges tie them to the reference source
    // and sink.
    EXPECT_EQ(nodes, b.g.validKmerCount() + 2) << dot;
    EXPECT_EQ(edges, b.g.validPathCount() + 2) << dot;
    // acyclic -n exits 1 for a graph with a cycle, but does not count a
    // self-loop as one: compare with the cycles that a path closes between
    // two k-mers. The VS/VT edges add none.
    bool onLoop = false, longCycle = false;
    // Paths absorbed by a merge stay in the vector, so they must be passed over. A self-loop sets
    // onLoop but not longCycle.
    for (const GRAPH::KmerPath& p : b.g.paths)
      if (!p.not_valid && p.onLoop) onLoop = true, longCycle |= p.start_kmer_id != p.end_kmer_id;
    EXPECT_EQ(onLoop, loop);
    int st = testutil::run("acyclic -n " + dir.file("g.dot"));
    EXPECT_EQ(st != 0, longCycle) << dot;
    cycles += longCycle;
    acyclicSeen += !loop;
  }
  // Both kinds of graph must have come up, or the comparisons above would prove little. A trial
  // whose only loops are self-loops counts towards neither.
  EXPECT_GT(cycles, 0);
  EXPECT_GT(acyclicSeen, 0);
}

TEST(KmerPathGraph, ReadSupportAndPrint) {
  // Two ways from AAA to GGG, one read through each.
  Builder b(2, 3);
  std::string p0 = "AAACGGG", p1 = "AAATGGG";
  b.g.addPath(0, 1, p0, true);
  b.g.addPath(0, 1, p1, false);
  b.g.ref_source = 0;
  b.g.ref_sink = 1;
  std::string r1 = "TAAACGGGT", r2 = "AAATGGGA";
  GRAPH::ReadSequence s1, s2;
  s1.bases = r1.c_str();
  s1.stop = int(r1.size());
  s2.bases = r2.c_str();
  s2.stop = int(r2.size());
  b.g.kmers[0].readHits = b.g.allocHits(3);
  b.g.kmers[1].readHits = b.g.allocHits(3);
  // Offsets are where the k-mer begins in each read: AAA is at 1 in TAAACGGGT and at 0 in
  // AAATGGGA.
  b.g.hitPool[0].hits = {{&s1, 1}, {&s2, 0}};
  b.g.hitPool[1].hits = {{&s1, 5}, {&s2, 4}};
  b.g.countReadSupport();
  EXPECT_EQ(b.g.kmers[0].depth, 2);
  // Head support looks at the base after the start k-mer: s1 has AAA at 1, so base 1 + 3 = 4, a C,
  // picks path 0. Tail support looks at the base before the end k-mer: GGG at 5 gives base 4,
  // again C.
  EXPECT_EQ(b.g.paths[0].headReads, 1);  // s1 continues with C
  EXPECT_EQ(b.g.paths[1].headReads, 1);  // s2 with T
  EXPECT_EQ(b.g.paths[0].tailReads, 1);  // s1 enters k-mer 1 from C
  EXPECT_EQ(b.g.paths[1].tailReads, 1);
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  b.g.print(f);
  fclose(f);
  std::string text(buf, n);
  free(buf);
  // The two paths differ only in the middle base, printed between their end k-mers. Positions show
  // as -1 because nothing in this test sets them.
  EXPECT_EQ(text,
            "KmerPathGraph_K3_KC2_EC2_RS0_RE1{\n"
            "P0[0(-1) AAA-C-GGG 1(-1)]R \n"
            "P1[0(-1) AAA-T-GGG 1(-1)]  \n"
            "> V0(-1)[-1,0] > 0 1\n"
            "0 1 > V1(-1)[-1,1] >\n"
            "}\n");
  // A node label ends with the k-mer's depth. An edge label gives head and tail reads and then the
  // steps, 7 - 3 = 4, with red for the reference path.
  EXPECT_EQ(dotText(b.g),
            "digraph PathGraph_K3_KC2_EC2_RS0_RE1 {\tV0 [label=\"V0 2\" ]; \n\tV1 [label=\"V1 2\" ]; \n"
            "\tV0 -> V1 [label=\"P0 1-1 4\" color=red];\n\tV0 -> V1 [label=\"P1 1-1 4\" color=blue];\n"
            "\tVS [shape=doubleoctagon]\n\tVT [shape=doubleoctagon]\n\tVS -> V0 [color=red];\tV1 -> VT [color=red];\n}");
}

TEST(ReadSequenceKmerGraphBuilder, CollectsOccurrencesIntoNodes) {
  std::string ref = "ACGTACGTTT", read = "GACGTACG";
  GRAPH::ReadSequenceList list(0, 0);
  GRAPH::ReadSequence r;
  r.sample = "s";
  r.name = "ref";
  r.bases = ref.c_str();
  r.stop = r.anchorEnd = int(ref.size());
  r.isRef = true;
  list.add(r);
  GRAPH::ReadSequence q;
  q.sample = "s";
  q.name = "r";
  q.bases = read.c_str();
  // The read's first base lies outside its used range, so collection starts at ACGT. Offsets still
  // count from the start of the bases, which is why 1 and 3 are expected below.
  q.start = 1;
  q.stop = q.anchorEnd = int(read.size());
  list.add(q);
  KMerFactory factory;
  GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, 4, false, false, 0, 1, true, true);
  IdFactory ids;
  // The build registers the k-mers in the factory, which must happen before findKmerId can look
  // them up and before nodeOf is sized.
  std::unique_ptr<GRAPH::SeqKmerGraph> graph(builder.buildGraphNoUniqueCheck(ids, 0));
  // Map ACGT to node 0 and GTAC to node 1.
  std::vector<int32_t> nodeOf(size_t(factory.size()), -1);
  nodeOf[size_t(factory.findKmerId("ACGT", 4, kmerHash("ACGT", 4)))] = 0;
  nodeOf[size_t(factory.findKmerId("GTAC", 4, kmerHash("GTAC", 4)))] = 1;
  // Two nodes need four records: reference hits go to the node's own index and read hits to that
  // index plus 2, the last argument of the call.
  std::deque<GRAPH::KmerHits> nodes(4);
  builder.collectKmerOccurrences(nodeOf, nodes, 2);
  auto offsets = [](const GRAPH::KmerHits& h, const char* bases) {
    std::vector<int> o;
    for (const GRAPH::KmerHit& x : h.hits) {
      EXPECT_EQ(x.read->bases, bases);
      o.push_back(x.offset);
    }
    return o;
  };
  EXPECT_EQ(offsets(nodes[0], ref.c_str()), (std::vector<int>{0, 4}));
  EXPECT_EQ(offsets(nodes[1], ref.c_str()), (std::vector<int>{2}));
  EXPECT_EQ(offsets(nodes[2], read.c_str()), (std::vector<int>{1}));
  EXPECT_EQ(offsets(nodes[3], read.c_str()), (std::vector<int>{3}));
}

}  // namespace
