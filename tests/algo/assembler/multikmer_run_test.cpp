// The multi-k-mer assembler's run: retries, selection, pruning, and recall
// on simulated reads with sequencing errors, the same for any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "support/germline_assembler.h"
#include "base/profiler.h"

namespace {

std::unique_ptr<MultiKmerAssembler> germline(int depth) { return testutil::germlineMultiKmerAssembler(depth); }

std::string randomSeq(std::mt19937& g, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("ACGT"[g() % 4]);
  return s;
}

// Reads of 100 bases at random starts along the haplotypes, with
// substitution errors at the given rate.
struct Window {
  std::string refBases;
  Haplotype ref;
  std::vector<std::string> reads;
  GRAPH::ReadSequenceList list{0, 0};

  Window(std::string r, const std::vector<std::string>& haps, int readsPerHap, double errorRate, unsigned seed)
      : refBases(std::move(r)) {
    ref = Haplotype::reference(refBases.c_str(), GenomeLoc(5000, 5000 + int(refBases.size()), "chr2"));
    std::mt19937 g(seed);
    for (const std::string& h : haps)
      for (int i = 0; i < readsPerHap; ++i) {
        std::string s = h.substr(g() % (h.size() - 99), 100);
        for (char& c : s)
          if (std::uniform_real_distribution<double>(0, 1)(g) < errorRate) c = "ACGT"[(std::string("ACGT").find(c) + 1 + g() % 3) % 4];
        reads.push_back(s);
      }
    GRAPH::ReadSequence rs;
    rs.sample = "XXX_UNNAMED_XXX";
    rs.name = "ref";
    rs.bases = refBases.c_str();
    rs.stop = rs.anchorEnd = int(refBases.size());
    rs.isRef = true;
    list.add(rs);
    for (const std::string& s : reads) {
      GRAPH::ReadSequence q;
      q.sample = "s";
      q.name = "r";
      q.bases = s.c_str();
      q.stop = q.anchorEnd = 100;
      list.add(q);
      list.updateStats(100);
    }
  }
  std::vector<std::string> assemble(MultiKmerAssembler& a) {
    AssemblyResultSet out;
    a.runLocalAssembly_(list, ref, out);
    std::vector<std::string> got;
    for (const Haplotype* h : out.haplotypes) got.push_back(std::string(h->bases, h->length) + " " + h->cigar.toString());
    return got;
  }
};

TEST(MultiKmerRun, RetriesUpToNineAttemptsFromTheDefaultRate) {
  std::mt19937 g(31);
  std::string ref = randomSeq(g, 250);
  std::string alt = ref;
  alt[100] = alt[100] == 'A' ? 'C' : 'A';
  Window w(ref, {ref, alt}, 40, 0, 1);
  auto a = germline(20);
  a->pruneFactor = 1;
  a->hapLimit = 1;  // two haplotypes always exceed it
  a->debugFlags = 4;
  testing::internal::CaptureStderr();
  std::vector<std::string> got = w.assemble(*a);
  std::string log = testing::internal::GetCapturedStderr();
  int attempts = 0;
  for (size_t at = 0; (at = log.find("MultiKmerAssembler::runLocalAssembly_ dp=", at)) != std::string::npos; ++at)
    ++attempts;
  EXPECT_EQ(attempts, 9);
  EXPECT_NEAR(a->param.MissingRate, 0.1, 1e-12);
  EXPECT_NEAR(a->param.log10MissingRate, -1.0, 1e-12);
  EXPECT_EQ(got.size(), 2u);  // the last attempt has no limit
  // With the prune factor above 1 nothing is retried.
  auto b = germline(20);
  b->hapLimit = 1;
  b->debugFlags = 4;
  testing::internal::CaptureStderr();
  w.assemble(*b);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("dp=", log.find("dp=") + 1), std::string::npos);
}

// A region of one base leaves no k-mer size of 1 or more: no graph is
// built, and the set holds the reference alone.
TEST(MultiKmerRun, RegionTooShortForAnyKmerGivesTheReferenceOnly) {
  std::mt19937 g(5);
  const std::string hap = randomSeq(g, 160);
  for (int estimate : {0, 1}) {
    Window w(hap.substr(60, 1), {hap}, 30, 0, 2);
    auto a = germline(30);
    a->estimateMode = estimate;
    std::vector<std::string> got = w.assemble(*a);
    EXPECT_LT(a->minKmerSize, 1) << estimate;
    ASSERT_EQ(got.size(), 1u) << estimate;
    EXPECT_EQ(got[0], hap.substr(60, 1) + " 1M") << estimate;
  }
}

TEST(MultiKmerRun, SelectsOnlyAboveMaxHapCnt) {
  std::mt19937 g(32);
  std::string ref = randomSeq(g, 300);
  std::vector<std::string> haps{ref};
  for (int p : {60, 130, 200}) {
    std::string h = ref;
    h[size_t(p)] = h[size_t(p)] == 'G' ? 'T' : 'G';
    haps.push_back(h);
  }
  Window w(ref, haps, 60, 0, 2);
  // The final graph holds five haplotypes (the four and one more path);
  // the selection runs only above maxHapCnt and keeps at most maxHapCnt
  // (the reference always enters the set first).
  ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"selectHaplotype\"");
  for (auto [cap, selects] : {std::pair{6, false}, {5, false}, {4, true}, {2, true}}) {
    auto a = germline(30);
    a->maxHapCnt = cap;
    const uint32_t before = ctr->timed_calls + ctr->untimed_calls;
    std::vector<std::string> got = w.assemble(*a);
    EXPECT_EQ(ctr->timed_calls + ctr->untimed_calls - before, selects ? 1u : 0u) << cap;
    EXPECT_LE(got.size(), size_t(cap) + 1) << cap;
    if (!selects) { EXPECT_GE(got.size(), 4u); }
  }
}

TEST(MultiKmerRun, SelectionSkippedForHugeInputs) {
  // Ten bubbles of single steps: 1024 haplotypes of 14 bases over a
  // reference too short for any alternate to be accepted.
  auto a = germline(30);
  a->maxHapCnt = 16;
  std::string refBases = "AAAAAAAAAAAAAA";
  Haplotype ref = Haplotype::reference(refBases.c_str(), GenomeLoc(0, 14, "chr1"));
  KmerPathGraphResult r;
  r.status = 2;
  r.graph = new GRAPH::KmerPathGraph;
  r.haps = new std::vector<HaplotypeInfo>;
  GRAPH::KmerPathGraph& pg = *r.graph;
  pg.k = 4;
  for (int i = 0; i <= 10; ++i) pg.addKmer();
  for (int i = 0; i < 10; ++i) {
    std::string x = "AAAAA", y = "AAAAC";
    pg.addPath(i, i + 1, x, true);
    pg.addPath(i, i + 1, y, false);
  }
  pg.ref_source = 0;
  pg.ref_sink = 10;
  for (auto [n, skipped] : {std::pair{97657, true}, {10, false}}) {
    std::vector<std::string> store(1, "ACGT");
    GRAPH::ReadSequenceList reads(0, 0);
    GRAPH::ReadSequence q;
    q.bases = store[0].c_str();
    q.stop = 4;
    reads.sequences.assign(size_t(n), q);
    AssemblyResultSet out;
    out.add(&ref);
    testing::internal::CaptureStderr();
    a->finishAssembly(r, ref, out, reads);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("skip selectHaplotype chr1:1-14 due to big read number 97657 and big hap number 1024") !=
                  std::string::npos,
              skipped)
        << log;
  }
}

TEST(MultiKmerRun, PruneFactorZeroKeepsErrorPaths) {
  std::mt19937 g(33);
  std::string ref = randomSeq(g, 200);
  Window w(ref, {ref}, 40, 0, 3);
  std::string err = ref.substr(50, 100);
  err[50] = err[50] == 'A' ? 'T' : 'A';
  w.reads.push_back(err);
  GRAPH::ReadSequence q;
  q.sample = "s";
  q.name = "e";
  q.bases = w.reads.back().c_str();
  q.stop = q.anchorEnd = 100;
  w.list.add(q);
  for (auto [pf, want] : {std::pair{0, 2}, {2, 1}}) {
    auto a = germline(40);
    a->pruneFactor = pf;
    std::unique_ptr<KmerPathGraphResult> r(a->buildKmerPathGraph(w.list, w.ref, -1));
    ASSERT_EQ(r->status, 2);
    EXPECT_EQ(r->initHapCnt, want) << pf;
  }
  // A single chain: one path between two k-mers, one haplotype.
  Window plain(ref, {ref}, 40, 0, 4);
  auto a = germline(40);
  a->maxKmerSize = 100;  // as the run sets it: the longest read
  std::unique_ptr<KmerPathGraphResult> r(a->buildKmerPathGraph(plain.list, plain.ref, -1));
  ASSERT_EQ(r->status, 2);
  EXPECT_EQ(r->initHapCnt, 1);
  EXPECT_EQ(r->graph->validPathCount(), 1);
  EXPECT_EQ(r->graph->validKmerCount(), 2);
}

// The growing-k loop after clean steps. Two SNVs 15 bases apart share the
// 14 bases between them: below k = 14 the path across them runs from a
// k-mer with two ways in to one with two ways out (nextChange 14); at
// k = 14 the shared stretch is one k-mer with two ways in and two out
// (nextChange = k). The loop stops at the first k whose recomputed value
// reaches maxKmerSize, or when k would pass maxKmerSize.
TEST(MultiKmerRun, GrowingKStopsAtTheNextTopologyChange) {
  std::mt19937 g(34);
  const std::string ref = randomSeq(g, 300);
  std::string two = ref, one = ref;
  two[140] = two[140] == 'A' ? 'C' : 'A';
  two[155] = two[155] == 'G' ? 'T' : 'G';
  one[140] = two[140];
  const Window close(ref, {ref, two}, 60, 0, 5), single(ref, {ref, one}, 60, 0, 6);
  struct Case {
    const Window* w;
    int minK, maxK, finalK;
  } cases[] = {
      {&close, 10, 30, 15},  // 14 from the path, kept until k = 15
      {&close, 13, 30, 15},  // 14 from the k-mer itself at k = 14
      {&close, 13, 14, 14},  // nextChange reaches maxKmerSize at once
      {&close, 13, 13, 14},  // k passes maxKmerSize
      {&single, 10, 30, 11},  // no change ahead: one step
  };
  for (const Case& c : cases) {
    auto a = germline(40);
    a->minKmerSize = c.minK;
    a->maxKmerSize = c.maxK;
    std::unique_ptr<KmerPathGraphResult> r(a->buildKmerPathGraph(c.w->list, c.w->ref, -1));
    ASSERT_EQ(r->status, 2) << c.minK << " " << c.maxK;
    EXPECT_EQ(r->graph->k, c.finalK) << c.minK << " " << c.maxK;
  }
}

// Isolated k-mers become haplotypes only from k = maxKmerSize / 3 on: a
// read group of 9 bases falls apart into one k-mer at k = 9, one of 10 at
// k = 10 (the loop runs on to k = 15, as above).
TEST(MultiKmerRun, IsolatedKmersBecomeHaplotypesFromAThirdOfMaxKmerSize) {
  std::mt19937 g(35);
  const std::string ref = randomSeq(g, 300);
  std::string two = ref;
  two[140] = two[140] == 'A' ? 'C' : 'A';
  two[155] = two[155] == 'G' ? 'T' : 'G';
  // Two short sequences sharing no 8-mer with the window or each other.
  std::set<std::string> seen;
  for (const std::string* h : {&ref, const_cast<const std::string*>(&two)})
    for (size_t i = 0; i + 8 <= h->size(); ++i) seen.insert(h->substr(i, 8));
  auto fresh = [&](size_t n) {
    for (;;) {
      std::string q = randomSeq(g, n);
      std::set<std::string> mine;
      bool ok = true;
      for (size_t i = 0; i + 8 <= n; ++i) ok &= !seen.count(q.substr(i, 8)) && mine.insert(q.substr(i, 8)).second;
      if (!ok) continue;
      seen.insert(mine.begin(), mine.end());
      return q;
    }
  };
  const std::string q9 = fresh(9), q10 = fresh(10);
  Window w(ref, {ref, two}, 60, 0, 7);
  for (const std::string* q : {&q9, &q10})
    for (int c = 0; c < 3; ++c) {
      GRAPH::ReadSequence s;
      s.sample = "s";
      s.name = "q";
      s.bases = q->c_str();
      s.stop = s.anchorEnd = int(q->size());
      w.list.add(s);
    }
  struct Case {
    int maxK;
    bool with9, with10;
  } cases[] = {{30, false, true}, {27, true, true}, {33, false, false}};
  for (const Case& c : cases) {
    auto a = germline(40);
    a->minKmerSize = 8;
    a->maxKmerSize = c.maxK;
    std::unique_ptr<KmerPathGraphResult> r(a->buildKmerPathGraph(w.list, w.ref, -1));
    ASSERT_EQ(r->status, 2) << c.maxK;
    EXPECT_EQ(r->graph->k, 15) << c.maxK;
    bool got9 = false, got10 = false;
    for (const HaplotypeInfo& h : *r->haps) {
      got9 |= h.bases == q9;
      got10 |= h.bases == q10;
      if (h.bases == q9 || h.bases == q10) {
        EXPECT_FALSE(h.isRef || h.is_start || h.is_end);
      }
    }
    EXPECT_EQ(got9, c.with9) << c.maxK;
    EXPECT_EQ(got10, c.with10) << c.maxK;
  }
}

// Windows with one truth variant each: SNVs and 1-20 bp indels,
// heterozygous or homozygous, in sequence with homopolymers and tandem
// repeats; reads with 0.5% substitution errors at 30x and 300x.
struct Truth {
  std::string ref, alt;
  bool indel;
  bool het;
};

std::vector<Truth> makeTruths(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<Truth> out;
  for (int i = 0; i < n; ++i) {
    std::string ref = randomSeq(g, 300);
    if (i % 4 == 1) ref.replace(170, 10, std::string(10, "ACGT"[g() % 4]));
    if (i % 4 == 2) {
      std::string unit = randomSeq(g, 2 + g() % 5);
      std::string tr;
      while (tr.size() < 15) tr += unit;
      ref.replace(170, tr.size(), tr);
    }
    std::string alt = ref;
    const size_t p = 150;
    bool indel = i % 2 == 1;
    if (!indel) {
      alt[p] = alt[p] == 'A' ? 'C' : 'A';
    } else if (g() % 2) {
      alt.insert(p, randomSeq(g, 1 + g() % 20));
    } else {
      alt.erase(p, 1 + g() % 20);
    }
    out.push_back({ref, alt, indel, i % 3 != 0});
  }
  return out;
}

std::vector<std::vector<std::string>> assembleAll(const std::vector<Truth>& truths, int readsPerHap, int threads) {
  std::vector<std::vector<std::string>> results(truths.size());
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i = size_t(t); i < truths.size(); i += size_t(threads)) {
        const Truth& tr = truths[i];
        std::vector<std::string> haps = tr.het ? std::vector<std::string>{tr.ref, tr.alt}
                                               : std::vector<std::string>{tr.alt, tr.alt};
        Window w(tr.ref, haps, readsPerHap, 0.005, unsigned(100 + i));
        auto a = germline(readsPerHap * 2 * 100 / 300);
        results[i] = w.assemble(*a);
      }
    });
  for (std::thread& th : pool) th.join();
  return results;
}

TEST(MultiKmerRun, RecallOnSimulatedWindowsAndThreadIndependence) {
  const std::vector<Truth> truths = makeTruths(40, 77);
  for (int readsPerHap : {45, 450}) {  // 30x and 300x over the window
    std::vector<std::vector<std::string>> res = assembleAll(truths, readsPerHap, 1);
    int snv = 0, snvFound = 0, indel = 0, indelFound = 0;
    for (size_t i = 0; i < truths.size(); ++i) {
      bool found = false;
      for (const std::string& h : res[i]) found |= h.substr(0, h.find(' ')) == truths[i].alt;
      (truths[i].indel ? indel : snv) += 1;
      (truths[i].indel ? indelFound : snvFound) += found;
    }
    EXPECT_GE(snvFound, std::ceil(0.95 * snv)) << readsPerHap;
    EXPECT_GE(indelFound, std::ceil(0.90 * indel)) << readsPerHap;
    if (readsPerHap == 45) {
      EXPECT_EQ(assembleAll(truths, readsPerHap, 4), res);
      // Read correction first (k 8, prune factor 2, 4 paths): recall is no
      // lower.
      int corrected = 0;
      for (size_t i = 0; i < truths.size(); ++i) {
        const Truth& tr = truths[i];
        std::vector<std::string> haps = tr.het ? std::vector<std::string>{tr.ref, tr.alt}
                                               : std::vector<std::string>{tr.alt, tr.alt};
        Window w(tr.ref, haps, readsPerHap, 0.005, unsigned(100 + i));
        auto a = germline(readsPerHap * 2 * 100 / 300);
        std::unique_ptr<GRAPH::ReadSequenceList> fixed(a->correctReadSequences(w.list, 8, 2, 4, 0));
        AssemblyResultSet out;
        a->runLocalAssembly_(*fixed, w.ref, out);
        bool found = false;
        for (const Haplotype* h : out.haplotypes) found |= std::string(h->bases, h->length) == tr.alt;
        corrected += found;
      }
      EXPECT_GE(corrected, snvFound + indelFound);
    }
  }
}

}  // namespace
