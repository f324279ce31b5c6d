// Read walks on the path graph (seeds, runs, start and mate indexes, the
// pairing rule) and path tracing along reads and read pairs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/PathTrace.h"
#include "algo/assembler/ReadThread.h"
#include "path_routes_fixture.h"

namespace {

using routefix::PathGraph;
using routefix::Windows;

// Three chained vertices A -> B -> C spelling S (k = 10), and a vertex D
// off the chain holding one 11-mer of C twice.
struct ChainGraph {
  PathGraph pg{10, 6};
  std::string A, B, C, D, S, X;
  ChainGraph() {
    std::mt19937 g(7);
    A = routefix::randomBases(g, 60);
    B = A.substr(50) + routefix::randomBases(g, 30);
    C = B.substr(30) + routefix::randomBases(g, 30);
    X = C.substr(25, 11);
    D = routefix::randomBases(g, 60);
    D.replace(5, 11, X);
    D.replace(30, 11, X);
    pg.path(0, 1, A, true);
    pg.path(1, 2, B, true);
    pg.path(2, 3, C, true);
    pg.path(4, 5, D);
    pg.g.ref_source = 0;
    pg.g.ref_sink = 3;
    S = A + B.substr(10) + C.substr(10);
  }
};

std::string withMismatch(std::string s, size_t at) {
  s[at] = routefix::otherBase(s[at]);
  return s;
}

TEST(ReadThreadMapping, WalksOfReadWindows) {
  ChainGraph cg;
  struct Case {
    const char* what;
    std::string bases;
    std::vector<size_t> walk;
    int uoff, soff, eoff;
  } cases[] = {
      {"middle of a vertex", cg.S.substr(15, 30), {0}, 15, 0, 30},
      {"across three vertices", cg.S.substr(30, 70), {0, 1, 2}, 30, 0, 70},
      {"mismatch, left run longer", withMismatch(cg.S.substr(0, 41), 25), {0}, 0, 0, 25},
      {"mismatch, right run longer", withMismatch(cg.S.substr(0, 41), 12), {0}, 13, 13, 41},
      {"mismatch, equal spans", withMismatch(cg.S.substr(0, 41), 20), {0}, 0, 0, 20},
      {"shorter than a seed", cg.S.substr(0, 10), {}, 0, 0, 0},
      {"seed in two vertices", cg.X, {3}, 30, 0, 11},
  };
  Windows w;
  for (const Case& c : cases) w.add(c.what, c.bases);
  std::vector<ReadThread> threads(2);  // replaced
  MultiKmerAssembler::mapReads2Graph(cg.pg.g, w.clips, threads);
  ASSERT_EQ(threads.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ReadThread& t = threads[i];
    EXPECT_EQ(std::vector<size_t>(t.begin(), t.end()), cases[i].walk) << cases[i].what;
    EXPECT_EQ(t.uoff, cases[i].uoff) << cases[i].what;
    EXPECT_EQ(t.soff, cases[i].soff) << cases[i].what;
    EXPECT_EQ(t.eoff, cases[i].eoff) << cases[i].what;
  }
  // A window over part of a read maps only its own bases.
  w.clips[1].soff = 10;
  w.clips[1].eoff = 40;
  MultiKmerAssembler::mapReads2Graph(cg.pg.g, w.clips, threads);
  EXPECT_EQ(std::vector<size_t>(threads[1].begin(), threads[1].end()), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(threads[1].uoff, 40);
  EXPECT_EQ(threads[1].soff, 10);
  EXPECT_EQ(threads[1].eoff, 40);

  std::vector<std::vector<size_t>> start(1, std::vector<size_t>{99});
  MultiKmerAssembler::getStartReadIndex(cg.pg.g, threads, start);
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(start[0], (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(start[1].empty() && start[2].empty());
  EXPECT_EQ(start[3], (std::vector<size_t>{6}));
}

TEST(ReadThreadMapping, ReferenceWalk) {
  ChainGraph cg;
  ReadThread ref;
  ref.uoff = -7;
  MultiKmerAssembler::mapRef2Graph(cg.pg.g, cg.S.c_str(), cg.S.size(), ref);
  EXPECT_EQ(std::vector<size_t>(ref.begin(), ref.end()), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(ref.uoff, 0);
  EXPECT_EQ(ref.soff, 0);
  EXPECT_EQ(ref.eoff, int(cg.S.size()));
  // Shorter than a seed: an empty walk over the whole length.
  MultiKmerAssembler::mapRef2Graph(cg.pg.g, "ACGT", 4, ref);
  EXPECT_TRUE(ref.empty());
  EXPECT_EQ(ref.soff, 0);
  EXPECT_EQ(ref.eoff, 4);
  // A reference the graph does not spell without a gap.
  const std::string gapped = cg.S.substr(0, 40) + withMismatch(cg.S.substr(40, 40), 15) + cg.S.substr(80);
  EXPECT_DEATH(MultiKmerAssembler::mapRef2Graph(cg.pg.g, gapped.c_str(), gapped.size(), ref),
               "aligns.i-1..eoff == .int..aligns.i..soff.seedSize-1.");
}

TEST(ReadThreadMapping, MateIndexAndPairingRule) {
  ChainGraph cg;
  Windows w;
  const std::string on = cg.S.substr(0, 40), off(40, 'T');
  struct R {
    const char* name;
    uint16_t flag;
    bool mapped;
  } reads[] = {
      {"p1", 0x41, true},  {"p1", 0x91, true},   // 0-1: a pair
      {"p2", 0x41, true},  {"p2", 0x181, true},  // 2-3: mate secondary
      {"p3", 0x441, true}, {"p3", 0x81, true},   // 4-5: duplicate
      {"p4", 0x841, true}, {"p4", 0x81, true},   // 6-7: supplementary
      {"p5", 0x41, true},  {"p5", 0x81, true},  {"p5", 0x81, true},  // 8-10: three times
      {"p6", 0x41, true},  {"p6", 0x81, false},  // 11-12: one walk empty
  };
  for (const R& r : reads) w.add(r.name, r.mapped ? on : off, r.flag);
  std::vector<int32_t> mates{5, 5};
  MultiKmerAssembler::getMateIndex(w.clips, mates);
  const std::vector<int32_t> want{1, 0, -1, -1, -1, -1, -1, -1, 10, 8, 8, 12, 11};
  EXPECT_EQ(mates, want);
  std::vector<ReadThread> threads;
  MultiKmerAssembler::mapReads2Graph(cg.pg.g, w.clips, threads);
  EXPECT_TRUE(threads[12].empty());
  pathroute::applyPairingRule(threads, mates);
  EXPECT_EQ(mates[0], 1);
  EXPECT_EQ(mates[11], -1);
  EXPECT_EQ(mates[12], -1);
}

// ---- tracing ----

// A hand-made trace: walks, mates and flags set directly.
struct Trace {
  PathGraph pg;
  Windows w;
  std::vector<ReadThread> threads;
  std::vector<std::vector<size_t>> start;
  std::vector<int32_t> mates;
  std::unique_ptr<PathTrace> tr;

  explicit Trace(int kmers) : pg(10, kmers) {}
  size_t vertex(int from, int to, size_t len) {
    std::mt19937 g(unsigned(100 + pg.g.paths.size()));
    return pg.path(from, to, routefix::randomBases(g, len));
  }
  size_t read(std::vector<size_t> walk, bool reverse = false, int32_t mate = -1, int uoff = 0) {
    w.add("r" + std::to_string(threads.size()), "ACGT", reverse ? 0x10 : 0);
    ReadThread t;
    t.assign(walk.begin(), walk.end());
    t.uoff = uoff;
    threads.push_back(t);
    mates.push_back(mate);
    return threads.size() - 1;
  }
  void init() {
    MultiKmerAssembler::getStartReadIndex(pg.g, threads, start);
    tr = std::make_unique<PathTrace>(&w.clips, &pg.g, &threads, &start, &mates, false);
  }
  // Traces from the start paths to the end; the finished paths.
  std::vector<std::vector<size_t>> run() {
    for (size_t u = 0; u < pg.g.paths.size(); ++u) {
      if (!pg.g.kmers[size_t(pg.g.paths[u].start_kmer_id)].inPaths.empty()) continue;
      auto p = std::make_unique<TracedPathInfo>();
      p->path.push_back(u);
      tr->matchReadsAfterExtend(*p);
      tr->pending.push_back(std::move(p));
    }
    while (!tr->pending.empty()) {
      TracedPathInfo* p = tr->pending.front().release();
      tr->pending.pop_front();
      tr->tracePath(p);
    }
    std::vector<std::vector<size_t>> out;
    for (const auto& f : tr->finished) out.push_back(f->path);
    return out;
  }
};

using Paths = std::vector<std::vector<size_t>>;

TEST(PathTrace, ChainsBranchesAndSingleReads) {
  {  // One chain: the start path runs to the end in one step.
    Trace t(4);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(2, 3, 30);
    t.init();
    EXPECT_EQ(t.run(), (Paths{{0, 1, 2}}));
    EXPECT_EQ(t.tr->finished[0]->pos, (std::vector<int64_t>{0, 20, 40}));
    EXPECT_EQ(t.tr->finished[0]->seqLen, 70u);
  }
  {  // A branch no read passes: the path finishes at the branch point.
    Trace t(4);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(1, 3, 30);
    t.init();
    EXPECT_EQ(t.run(), (Paths{{0}}));
  }
  {  // Two single reads, one going on past the other: one extension, both claimed.
    Trace t(6);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(1, 3, 30);
    t.vertex(2, 4, 30);
    t.vertex(2, 5, 30);
    t.read({0, 1});
    t.read({0, 1, 3});
    t.read({0, 1, 4}, true);  // reverse reads never extend
    t.init();
    EXPECT_EQ(t.run(), (Paths{{0, 1, 3}}));
    EXPECT_EQ(t.tr->usedReads, (std::set<size_t>{0, 1}));
  }
  {  // Two extensions: copies, the last one traced first.
    Trace t(4);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(1, 3, 30);
    t.read({0, 1});
    t.read({0, 2});
    t.init();
    EXPECT_EQ(t.run(), (Paths{{0, 2}, {0, 1}}));
  }
  {  // A pair going on past the branch: the single reads of that step are not
     // consulted, so the other branch is never taken.
    Trace t(4);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(1, 3, 30);
    t.read({0}, false, 1);     // 0: forward, its mate 1 goes on into vertex 1
    t.read({0, 1}, true, 0);   // 1
    t.read({0, 2});            // 2: a forward single read into vertex 2
    t.init();
    EXPECT_EQ(t.run(), (Paths{{0, 1}}));
    EXPECT_EQ(t.tr->usedReads, (std::set<size_t>{0, 1}));
  }
  {  // Single reads: the first path position with a read going on decides; a
     // read starting further on that picks the other branch is not looked at.
    Trace t(6);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(1, 3, 30);
    t.vertex(2, 4, 30);
    t.vertex(2, 5, 30);
    t.read({0}, false, 1);     // 0-1: a pair taking the path to 0, 1
    t.read({0, 1}, true, 0);
    t.read({0, 1, 3});         // 2: from position 0 on to vertex 3
    t.read({1, 4});            // 3: from position 1 on to vertex 4
    t.init();
    EXPECT_EQ(t.run(), (Paths{{0, 1, 3}}));
    EXPECT_EQ(t.tr->usedReads, (std::set<size_t>{0, 1, 2}));
  }
  {  // A forward read whose mate has no walk is matched as a single read.
    Trace t(2);
    t.vertex(0, 1, 30);
    t.read({0}, false, 1);
    t.read({}, true, 0);
    t.init();
    TracedPathInfo p;
    p.path = {0};
    t.tr->matchReadsAfterExtend(p);
    EXPECT_EQ(p.matched.size(), 1u);
    EXPECT_EQ(p.matched[0], (std::pair<int32_t, int32_t>{0, -1}));
    EXPECT_TRUE(p.candidates.empty());
  }
}

TEST(PathTrace, InsertSizeOfPairExtensions) {
  // A forward read on vertex 0 whose mate runs on into vertex 1; the insert
  // size is (mate uoff) + 150 - (read uoff) here.
  struct Case {
    int readUoff, mateUoff, isize;
    bool accepted;
  } cases[] = {{100, 0, 50, false}, {99, 0, 51, true}, {0, 500, 650, false}, {0, 499, 649, true}};
  for (const Case& c : cases) {
    Trace t(4);
    t.vertex(0, 1, 30);
    t.vertex(1, 2, 30);
    t.vertex(1, 3, 30);
    t.read({0}, false, 1, c.readUoff);
    t.read({0, 1}, true, 0, c.mateUoff);
    t.init();
    TracedPathInfo p;
    p.path = {0};
    t.tr->matchReadsAfterExtend(p);
    ASSERT_EQ(p.candidates.size(), 1u);
    EXPECT_EQ(t.tr->getISize(p, t.threads[0], 0, t.threads[1], 0), c.isize);
    const Paths got = t.run();
    EXPECT_EQ(got, c.accepted ? (Paths{{0, 1}}) : (Paths{{0}})) << c.isize;
    if (c.accepted) {
      EXPECT_EQ(t.tr->finished[0]->matched.at(0), (std::pair<int32_t, int32_t>{0, 0}));
    }
  }
}

TEST(PathTrace, Scores) {
  Trace t(4);
  t.vertex(0, 1, 300);
  t.vertex(1, 2, 30);
  t.vertex(2, 3, 30);
  t.read({0});
  t.read({0});
  t.read({0}, false, 3);
  t.read({0}, true, 2);
  t.read({0, 1});
  t.read({1, 2});
  t.init();
  TracedPathInfo one;
  one.path = {0};
  one.seqLen = 300;
  one.matched = {{0, {0, -1}}, {1, {0, -1}}};
  EXPECT_DOUBLE_EQ(t.tr->getScore(one), 1.0);  // 2 x 150 / 300
  one.matched[2] = {0, 0};                      // a pair counts twice
  EXPECT_DOUBLE_EQ(t.tr->getScore(one), 2.0);
  TracedPathInfo chain;
  chain.path = {0, 1, 2};
  chain.matched = {{4, {0, -1}}};
  EXPECT_DOUBLE_EQ(t.tr->getScore(chain), 0.0);  // junction 1 uncovered
  chain.matched[5] = {1, -1};
  EXPECT_DOUBLE_EQ(t.tr->getScore(chain), 1.0);
  TracedPathInfo empty;
  EXPECT_DEATH(t.tr->getScore(empty), "pathInfo.path.size\\(\\) > 0");
  EXPECT_EQ(PathTrace::join({0, 1, 2}, {1, 2, 3}, 0), 1);
  EXPECT_EQ(PathTrace::join({0, 1, 2}, {1, 2, 3}, 2), -1);
  EXPECT_EQ(PathTrace::join({0, 1, 2}, {1, 3}, 0), -1);
}

TEST(PathTrace, PadTrimming) {
  struct Case {
    std::string in;
    bool start, end;
    std::string out;
    bool outStart, outEnd;
  } cases[] = {
      {"ZZZACGTZZZ", false, false, "ACGT", true, true},
      {"ZZZACGT", true, false, "ACGT", true, false},
      {"ACGTZZZ", false, true, "ACGT", false, true},
      {"ACGT", false, false, "ACGT", false, false},
      {"ZZZ", false, false, "", true, false},
  };
  for (const Case& c : cases) {
    std::vector<HaplotypeInfo> h{HaplotypeInfo(0, c.in, false, c.start, c.end)};
    PathTrace::trimPads(h, 3);
    EXPECT_EQ(h[0].bases, c.out) << c.in;
    EXPECT_EQ(h[0].is_start, c.outStart) << c.in;
    EXPECT_EQ(h[0].is_end, c.outEnd) << c.in;
  }
  std::vector<HaplotypeInfo> neg{HaplotypeInfo(0, "ZZACGT")};
  PathTrace::trimPads(neg, -2);  // a negative pad length is no pad
  EXPECT_EQ(neg[0].bases, "ZZACGT");
  std::vector<HaplotypeInfo> bad{HaplotypeInfo(0, "ACGT", false, true, false)};
  EXPECT_DEATH(PathTrace::trimPads(bad, 3), "!hi.is_start");
  std::vector<HaplotypeInfo> shortPad{HaplotypeInfo(0, "ZZACGT")};
  EXPECT_DEATH(PathTrace::trimPads(shortPad, 3), "hi.bases\\[j\\] == 'Z'");
}

TEST(PathTrace, RouteOnRealWalks) {
  // A reference chain with one SNV bubble; reads on both alleles.
  std::mt19937 g(5);
  const std::string L = routefix::randomBases(g, 200), R = routefix::randomBases(g, 200);
  PathGraph pg(10, 4);
  std::string refAllele = L.substr(190) + "A" + R.substr(0, 10), altAllele = L.substr(190) + "C" + R.substr(0, 10);
  pg.path(0, 1, L, true);
  pg.path(1, 2, refAllele, true);
  pg.path(1, 2, altAllele);
  pg.path(2, 3, R, true);
  pg.g.ref_source = 0;
  pg.g.ref_sink = 3;
  const std::string refSeq = L + "A" + R, altSeq = L + "C" + R;
  Windows w;
  for (int i = 0; i < 4; ++i) {
    w.add("ra" + std::to_string(i), refSeq.substr(size_t(150 + 10 * i), 100));
    w.add("rb" + std::to_string(i), altSeq.substr(size_t(150 + 10 * i), 100));
  }
  Haplotype ref = Haplotype::reference(refSeq.c_str(), GenomeLoc(0, int(refSeq.size()), "c"));
  MultiKmerAssembler a;
  a.maxHapCnt = 16;
  a.debugFlags = 4;
  std::vector<HaplotypeInfo> haps;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(a.traceHaplotypes(w.clips, pg.g, ref, haps));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("RefThread : \n0,1,3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Traced 2 paths : \n"), std::string::npos) << log;
  ASSERT_EQ(haps.size(), 2u);
  std::set<std::string> got{haps[0].bases, haps[1].bases};
  EXPECT_EQ(got, (std::set<std::string>{refSeq, altSeq}));
  // Single reads extending a path are claimed, not matched: both score 0,
  // in the order they finished (the last extension is traced first).
  for (const HaplotypeInfo& h : haps) {
    EXPECT_TRUE(h.is_start && h.is_end);
    EXPECT_DOUBLE_EQ(h.score, 0.0);
  }
  EXPECT_EQ(haps[0].bases, altSeq);
  a.maxHapCnt = 1;
  a.debugFlags = 0;
  ASSERT_TRUE(a.traceHaplotypes(w.clips, pg.g, ref, haps));
  ASSERT_EQ(haps.size(), 1u);
  EXPECT_EQ(haps[0].bases, altSeq);
  // Through the CIGAR step: the alternate joins the reference in the set.
  a.maxHapCnt = 16;
  a.debugFlags = 0;
  std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList({}, ref, {}, nullptr, 10));
  AssemblyResultSet out;
  out.add(&ref);
  a.tracePaths(w.clips, *list, pg.g, ref, out);
  ASSERT_EQ(out.haplotypes.size(), 2u);
  EXPECT_EQ(std::string(out.haplotypes[1]->bases, out.haplotypes[1]->length), altSeq);
}

TEST(PathTrace, StopsAtTheLimitOfPaths) {
  // n separate two-base vertices: n start paths, each finishing at once.
  for (auto [n, traced] : {std::pair{size_t(99999), true}, {size_t(100000), false}}) {
    PathGraph pg(1, 0);
    for (size_t i = 0; i < n; ++i) {
      const int a = pg.g.addKmer(), b = pg.g.addKmer();
      pg.path(a, b, "AC");
    }
    Windows w;
    MultiKmerAssembler asmb;
    const std::string refSeq = "ACGT";
    Haplotype ref = Haplotype::reference(refSeq.c_str(), GenomeLoc(0, 4, "c"));
    std::vector<HaplotypeInfo> haps;
    EXPECT_EQ(asmb.traceHaplotypes(w.clips, pg.g, ref, haps), traced) << n;
    EXPECT_EQ(haps.size(), traced ? 16u : 0u) << n;
    if (!traced) {
      asmb.debugFlags = 4;
      testing::internal::CaptureStderr();
      asmb.traceHaplotypes(w.clips, pg.g, ref, haps);
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find("Too many traced paths, trace stopped\n"), std::string::npos);
      EXPECT_EQ(log.find("Traced "), std::string::npos);
    }
  }
}

}  // namespace
