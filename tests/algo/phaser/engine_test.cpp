// The read-backed phasing engine's pieces: the read phase rules, the allele
// call from phased reads, the window clustering, and the growth of a block's
// high-confidence range over its events.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/ClusterPhaser.h"
#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/PhaserEvents.h"
#include "algo/phaser/VariantPhaser.h"
#include "readdata/fahandle.h"
#include "support/test_read.h"
#include "support/test_util.h"

using PHASER::EvtPhaseBlock;

namespace {

PHASER::SNPEvent snp(Locus pos, char ref, char alt) {
  PHASER::SNPEvent e;
  e.chr = "chr1";
  e.pos = pos;
  e.ref = ref;
  e.alts = {alt};
  e.source = PHASER::SNPEvent::SOURCE_VCF;
  return e;
}

// A read over events [a, b) showing the given bases at quality q.
PHASER::ReadEvtThread thread(const std::deque<PHASER::SNPEvent>& evts, int a, const std::string& bases,
                             uint8_t q = 30) {
  PHASER::ReadEvtThread t;
  t.name = "r";
  t.iEvt_s = a;
  t.iEvt_e = a + static_cast<int64_t>(bases.size());
  t.start = evts[a].pos;
  t.end = evts[t.iEvt_e - 1].pos + 1;
  t.length = static_cast<int32_t>(t.end - t.start);
  for (char b : bases) t.basequals.emplace_back(b, q);
  return t;
}

}  // namespace

TEST(PhaserReadRules, StrictAndFinalTables) {
  const struct {
    double m0, m1;
    int phase;
    bool poor;
  } strict[] = {
      {1000, 0, 2, false}, {999, 0, 0, false},      {0, 1000, 1, false},      {4000, 1000, 2, false},
      {3900, 1000, 2, true}, {20000, 10001, 2, true}, {0, 0, 0, false},
  };
  for (const auto& c : strict) {
    SCOPED_TRACE(::testing::Message() << c.m0 << "/" << c.m1);
    bool poor = false;
    EXPECT_EQ(PHASER::strictPhase(c.m0, c.m1, &poor), c.phase);
    EXPECT_EQ(poor, c.poor);
  }
  // A read whose telling bases are all of low quality (top: its best such
  // base's weight) phases by a margin of two such bases; from Q27 up the
  // margin stays 1000; no telling base never phases.
  const struct {
    double m0, m1, top;
    int phase;
    bool poor;
  } low[] = {
      {200, 0, 100, 2, false},  {0, 199, 100, 0, false},   {700, 100, 100, 2, false}, {600, 200, 100, 2, true},
      {999, 0, 1000, 0, false}, {999, 0, 501.2, 0, false}, {640, 0, 316.2, 2, false}, {0, 0, 0, 0, false},
  };
  for (const auto& c : low) {
    SCOPED_TRACE(::testing::Message() << c.m0 << "/" << c.m1 << " top " << c.top);
    bool poor = false;
    EXPECT_EQ(PHASER::strictPhase(c.m0, c.m1, &poor, c.top), c.phase);
    EXPECT_EQ(poor, c.poor);
  }
  // Final rules: a difference of 100 phases; a read is accepted while its
  // smaller sum stays below twice its length or 3000 per event.
  const struct {
    double m0, m1;
    int length;
    int events;
    int phase;
    bool poor;
  } fin[] = {
      {100, 0, 150, 1, 2, false},   {99, 0, 150, 1, 0, false},    {300, 299, 150, 1, 0, false},
      {300, 3000, 150, 1, 1, false}, {3000, 9000, 150, 1, 1, true}, {3000, 9000, 150, 2, 1, false},
      {299.9, 900, 150, 0, 1, false},
  };
  for (const auto& c : fin) {
    SCOPED_TRACE(::testing::Message() << c.m0 << "/" << c.m1 << " len " << c.length << " events " << c.events);
    bool poor = false;
    EXPECT_EQ(PHASER::finalPhase(c.m0, c.m1, c.length, c.events, &poor), c.phase);
    EXPECT_EQ(poor, c.poor);
  }
}

TEST(PhaserReadRules, CallEvidence) {
  const PHASER::SNPEvent e = snp(100, 'A', 'C');
  using W = std::array<std::array<double, 5>, 2>;
  // Base indexes A C G T N: haplotype 0 on A, haplotype 1 on C.
  W w{};
  w[0][0] = 90;
  w[1][1] = 80;
  PHASER::Evidence ev = PHASER::callEvidence(e, w, {90, 80});
  EXPECT_EQ(ev.flags, 0);
  EXPECT_EQ(ev.a0, 0);
  EXPECT_EQ(ev.a1, 1);
  // A tie between A and C takes the lower base index (A, allele 0).
  w = W{};
  w[0][0] = w[0][1] = 50;
  w[1][1] = 100;
  ev = PHASER::callEvidence(e, w, {100, 100});
  EXPECT_EQ(ev.a0, 0);
  EXPECT_EQ(ev.a1, 1);
  EXPECT_EQ(ev.flags, PHASER::EVT_POOR);  // half of haplotype 0's weight elsewhere
  // Bases of no allele on both sides: both 0; on one side it takes the
  // other's allele.
  w = W{};
  w[0][2] = 10;
  w[1][3] = 10;
  ev = PHASER::callEvidence(e, w, {10, 10});
  EXPECT_EQ(ev.a0, 0);
  EXPECT_EQ(ev.a1, 0);
  w[1][1] = 20;
  ev = PHASER::callEvidence(e, w, {10, 30});
  EXPECT_EQ(ev.a0, 1);
  EXPECT_EQ(ev.a1, 1);
  // Bias: the weaker side below 20% of the two called weights.
  w = W{};
  w[0][0] = 81;
  w[1][1] = 19;
  EXPECT_EQ(PHASER::callEvidence(e, w, {81, 19}).flags, PHASER::EVT_BIAS);
  w[1][1] = 21;
  EXPECT_EQ(PHASER::callEvidence(e, w, {81, 21}).flags, 0);
}

// With the phased depth known, a haplotype's reads are poor when more than
// a tenth of their weight shows another base and, at low depth, more than
// three reads' share of it, at most 30%.
TEST(PhaserReadRules, PoorShareByDepth) {
  const PHASER::SNPEvent e = snp(100, 'A', 'C');
  const struct {
    int depth;         // phased reads of haplotype 0
    double dissent;    // weight share of haplotype 0 on G
    bool poor;
  } cases[] = {
      {0, 0.11, true},   {0, 0.09, false},  // depth unknown: the plain share
      {30, 0.11, true},  {60, 0.11, true},  // high depth: the plain share
      {10, 0.29, false}, {10, 0.31, true},  // three reads of ten
      {7, 0.29, false},  {7, 0.31, true},   // capped at 30%
      {3, 0.34, true},   {2, 0.5, true},    // one read of two or three
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.depth << " " << c.dissent);
    std::array<std::array<double, 5>, 2> w{};
    w[0][0] = 100 * (1 - c.dissent);
    w[0][2] = 100 * c.dissent;
    w[1][1] = 100;
    const PHASER::Evidence ev = PHASER::callEvidence(e, w, {100, 100}, {c.depth, 40});
    EXPECT_EQ(ev.flags, c.poor ? PHASER::EVT_POOR : 0);
    EXPECT_EQ(ev.a0, 0);
    EXPECT_EQ(ev.a1, 1);
  }
}

// An input SNV whose phased reads all lie on one haplotype (the other's cut
// short at an SV or a contig's end): two or more clean reads give the other
// haplotype the call's other allele; one read, a dissenting base, a pileup
// candidate, or reads on both haplotypes keep the bias rule.
TEST(PhaserReadRules, OneSidedCalls) {
  const struct {
    const char* what;
    uint8_t source;
    double a0, g0, c1, t1;  // haplotype 0's weight on A and G, haplotype 1's on C and T
    std::pair<int, int> depth;
    int a0call, a1call;
    uint8_t flags;
  } cases[] = {
      {"two clean reads on haplotype 0", PHASER::SNPEvent::SOURCE_VCF, 500, 0, 0, 0, {2, 0}, 0, 1, 0},
      {"two clean reads on haplotype 1", PHASER::SNPEvent::SOURCE_BOTH, 0, 0, 500, 0, {0, 2}, 0, 1, 0},
      {"one read", PHASER::SNPEvent::SOURCE_VCF, 500, 0, 0, 0, {1, 0}, 0, 0, PHASER::EVT_BIAS},
      {"a dissenting read", PHASER::SNPEvent::SOURCE_VCF, 500, 20, 0, 0, {3, 0}, 0, 0, PHASER::EVT_BIAS},
      {"pileup candidate", PHASER::SNPEvent::SOURCE_PILEUP, 500, 0, 0, 0, {2, 0}, 0, 0, PHASER::EVT_BIAS},
      {"reads on both", PHASER::SNPEvent::SOURCE_VCF, 500, 0, 20, 5, {3, 2}, 0, 1, PHASER::EVT_BIAS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PHASER::SNPEvent e = snp(100, 'A', 'C');
    e.source = c.source;
    std::array<std::array<double, 5>, 2> w{};
    w[0][0] = c.a0;
    w[0][2] = c.g0;
    w[1][1] = c.c1;
    w[1][3] = c.t1;
    const std::pair<double, double> tot{c.a0 + c.g0, c.c1 + c.t1};
    PHASER::Evidence ev = PHASER::callEvidence(e, w, tot, c.depth);
    ASSERT_TRUE(ev.flags & PHASER::EVT_BIAS);
    PHASER::oneSided(e, w, tot, c.depth, ev);
    EXPECT_EQ(ev.flags & PHASER::EVT_BIAS, c.flags);
    if (!c.flags) {
      EXPECT_EQ(ev.a0, c.a0call);
      EXPECT_EQ(ev.a1, c.a1call);
    }
  }
}

// With the phased depth known, a haplotype below a fifth of the weight is
// no bias when its reads there all show an allele other than the other
// haplotype's: long reads weigh by their length, and one clean short read
// against five long ones phases the site.
TEST(PhaserReadRules, BiasByDepth) {
  const PHASER::SNPEvent e = snp(100, 'A', 'C');
  const struct {
    const char* what;
    double a0, g0, c1;  // haplotype 0's weight on A and G, haplotype 1's on C
    std::pair<int, int> depth;
    uint8_t flags;
  } cases[] = {
      {"one clean read", 10, 0, 90, {1, 5}, 0},
      {"weak side dissents", 10, 0.5, 90, {2, 5}, PHASER::EVT_BIAS},
      {"depth not known", 10, 0, 90, {0, 0}, PHASER::EVT_BIAS},
      {"no read on the weak side", 0, 0, 90, {0, 5}, PHASER::EVT_BIAS},
      {"balanced", 30, 0, 70, {3, 5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<std::array<double, 5>, 2> w{};
    w[0][0] = c.a0;
    w[0][2] = c.g0;
    w[1][1] = c.c1;
    const PHASER::Evidence ev = PHASER::callEvidence(e, w, {c.a0 + c.g0, c.c1}, c.depth);
    EXPECT_EQ(ev.flags, c.flags);
  }
  // The weak side showing the strong side's allele stays biased.
  std::array<std::array<double, 5>, 2> w{};
  w[0][1] = 10;
  w[1][1] = 90;
  const PHASER::Evidence ev = PHASER::callEvidence(e, w, {10, 90}, {1, 5});
  EXPECT_EQ(ev.flags, PHASER::EVT_BIAS);
  EXPECT_EQ(ev.a0, ev.a1);
}

// The strict read rule makes a read poor past one Q40 mismatch: two long
// reads of haplotype 0 with two errors among thirty sites are left out and
// every site keeps haplotype 1's reads only (biased). update calls those
// sites again with the reads that only the cap left out, when their margin
// is clear (eight errors among thirty are not).
TEST(PhaserEvtBlock, CappedReadsCallBiasedSites) {
  std::deque<PHASER::SNPEvent> evts;
  for (int k = 0; k < 30; ++k) evts.push_back(snp(100 + 50 * k, 'A', 'C'));
  for (const int errors : {2, 8}) {
    SCOPED_TRACE(errors);
    std::string h0(30, 'A');
    for (int k = 0; k < errors; ++k) h0[static_cast<size_t>(3 + 3 * k)] = 'C';
    std::vector<PHASER::ReadEvtThread> reads;
    for (int r = 0; r < 2; ++r) reads.push_back(thread(evts, 0, h0, 40));
    for (int r = 0; r < 3; ++r) reads.push_back(thread(evts, 0, std::string(30, 'C'), 40));
    EvtPhaseBlock b;
    b.hc_s = 0;
    b.hc_e = 30;
    b.haps = {std::vector<int>(30, 0), std::vector<int>(30, 1)};
    b.update(evts, reads);
    const bool phased = errors == 2;
    for (int k = 0; k < 30; ++k) {
      SCOPED_TRACE(k);
      const bool wrong = h0[static_cast<size_t>(k)] == 'C';
      EXPECT_EQ(b.evt_flags[k], phased && !wrong ? 0 : PHASER::EVT_BIAS);
      if (phased && !wrong) {
        EXPECT_EQ(b.haps[0][k], 0);
        EXPECT_EQ(b.haps[1][k], 1);
      }
    }
    if (phased) {
      for (int r = 0; r < 5; ++r) EXPECT_EQ(b.read_phase[r], r < 2 ? 1 : 2) << r;
    } else {
      EXPECT_GE(b.hc_s, b.hc_e);
    }
  }
}

TEST(PhaserPileup, Candidates) {
  const struct {
    int good, mismatch, indel;
    int base[4];
    uint8_t ref;
    std::string alts;
  } cases[] = {
      {10, 2, 0, {8, 2, 0, 0}, 0, "C"},    // 8 A and 2 C over A
      {10, 1, 0, {9, 1, 0, 0}, 0, ""},     // 9 and 1: too few mismatches
      {10, 9, 0, {1, 9, 0, 0}, 0, ""},     // 9 C over A: one base dominates
      {9, 4, 0, {5, 4, 0, 0}, 0, ""},      // fewer than 10 good bases
      {10, 5, 2, {5, 5, 0, 0}, 0, ""},     // indels above 15%
      {20, 20, 0, {0, 6, 7, 7}, 0, "CGT"}, // three alternatives
      {20, 20, 0, {5, 5, 5, 5}, 4, "ACGT"}, // a reference N: four
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alts);
    const std::vector<char> a = PHASER::pileupAlts(c.good, c.mismatch, c.indel, c.base, c.ref);
    EXPECT_EQ(std::string(a.begin(), a.end()), c.alts);
  }
}

TEST(PhaserClustering, WindowsOf2000Bases) {
  using W = std::vector<std::pair<int, int>>;
  EXPECT_EQ(PHASER::cutWindows({}), W{});
  EXPECT_EQ(PHASER::cutWindows({100}), (W{{0, 1}}));
  // 2000 bp past the first event stays in the window, 2001 starts the next;
  // the bound counts from the window's first event, not the previous one.
  EXPECT_EQ(PHASER::cutWindows({100, 2100}), (W{{0, 2}}));
  EXPECT_EQ(PHASER::cutWindows({100, 2101}), (W{{0, 1}, {1, 2}}));
  EXPECT_EQ(PHASER::cutWindows({0, 1500, 2500, 3000, 4600}), (W{{0, 2}, {2, 4}, {4, 5}}));
}

TEST(PhaserClustering, AssignAndUpdate) {
  const std::vector<std::vector<int>> centers{{0, 0, 1}, {1, 1, 0}};
  int a = 7, d = 7;
  PHASER::assignRead({0, -1, 1}, centers, a, d);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(d, 0);
  // Equally far from both: no center, the distance stays.
  PHASER::assignRead({0, 1, -1}, centers, a, d);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(d, 1);
  PHASER::assignRead({-1, -1, -1}, centers, a, d);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(d, 0);
  // Most frequent value per column, smallest on ties, 0 without values; a
  // value of 4 (four alternatives) counts as its own.
  const std::vector<std::vector<int>> m{{4, 1, -1}, {4, 0, -1}, {2, -1, -1}, {1, 1, 1}};
  std::vector<std::vector<int>> c{{-1, -1, -1}, {9, 9, 9}};
  PHASER::updateCenters(m, {0, 0, 0, -1}, c);
  EXPECT_EQ(c[0], (std::vector<int>{4, 0, 0}));
  EXPECT_EQ(c[1], (std::vector<int>{0, 0, 0}));
}

TEST(PhaserClustering, TwoHaplotypesAndAMinorCenter) {
  // Ten rows per haplotype over six columns, the first of each covering all
  // of it, the others parts.
  std::vector<std::vector<int>> m;
  const std::vector<int> h0{0, 1, 0, 1, 1, 0}, h1{1, 0, 1, 0, 0, 1};
  for (int r = 0; r < 20; ++r) {
    std::vector<int> row = r < 10 ? h0 : h1;
    for (int k = 0; k < 6; ++k)
      if (r % 10 && (k + r) % 3 == 0) row[k] = -1;
    m.push_back(row);
  }
  std::vector<std::vector<int>> centers;
  std::vector<int> assign, dist;
  PHASER::clusterReads(PHASER::ClusterSettings(), m, centers, assign, dist);
  ASSERT_EQ(centers.size(), 2u);
  EXPECT_TRUE((centers[0] == h0 && centers[1] == h1) || (centers[0] == h1 && centers[1] == h0));
  for (int r = 0; r < 20; ++r) {
    EXPECT_EQ(dist[r], 0);
    EXPECT_EQ(centers[assign[r]], r < 10 ? h0 : h1);
  }
  // One odd row of 21 (below 10% of the assigned rows) makes no center.
  m.push_back({1, 1, 1, 1, 1, 1});
  PHASER::clusterReads(PHASER::ClusterSettings(), m, centers, assign, dist);
  EXPECT_EQ(centers.size(), 2u);
  // Without differences one center.
  std::vector<std::vector<int>> same(5, h0);
  PHASER::clusterReads(PHASER::ClusterSettings(), same, centers, assign, dist);
  ASSERT_EQ(centers.size(), 1u);
  EXPECT_EQ(centers[0], h0);
}

// extend grows the range from its core over events that the phased reads
// call, walks over a poor event and stops at a biased one.
TEST(PhaserEvtBlock, ExtendWalksOverPoorStopsAtBias) {
  std::deque<PHASER::SNPEvent> evts;
  for (int k = 0; k < 6; ++k) evts.push_back(snp(100 + 50 * k, 'A', 'C'));
  // Core: events 1 and 2. Reads of haplotype 0 show A at all six events;
  // seven reads of haplotype 1 cover events 0 to 4 and show C, but at event 4
  // five of them A (poor); the eighth covers event 5 too, with C (one
  // clean read against eight: too little weight, but no bias), or no
  // read of haplotype 1 reaches event 5 (bias: the walk stops).
  for (const bool reaches : {false, true}) {
    SCOPED_TRACE(reaches);
    std::vector<PHASER::ReadEvtThread> reads;
    for (int r = 0; r < 8; ++r) reads.push_back(thread(evts, 0, "AAAAAA"));
    for (const char* b : {"CCCCA", "CCCCA", "CCCCA", "CCCCA", "CCCCC", "CCCCA", "CCCCC", "CCCCCC"})
      reads.push_back(thread(evts, 0, reaches || strlen(b) == 5 ? b : "CCCCC"));
    const std::vector<std::vector<int>> haps{{-1, 0, 0, -1, -1, -1}, {-1, 1, 1, -1, -1, -1}};
    EvtPhaseBlock b;
    b.s = 1;
    b.e = 3;
    b.ext_s = 0;
    b.ext_e = 6;
    b.extend(evts, reads, haps);
    EXPECT_EQ(b.hc_s, 0);
    EXPECT_EQ(b.hc_e, reaches ? 6 : 4);  // event 3 phased; 4 poor (walked over)
    EXPECT_EQ(b.haps[0][3], 0);
    EXPECT_EQ(b.haps[1][3], 1);
    EXPECT_EQ(b.haps[0][5], reaches ? 0 : -1);
    EXPECT_EQ(b.haps[1][5], reaches ? 1 : -1);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(b.read_phase[r], r < 8 ? 1 : 2) << r;
    if (reaches) continue;
    // update re-calls every event; fewer than two phased reads give 0x88.
    std::vector<PHASER::ReadEvtThread> few{reads[0]};
    EvtPhaseBlock u = b;
    u.update(evts, few);
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(u.evt_flags[k], PHASER::EVT_NODEPTH | PHASER::EVT_POOR) << k;
      EXPECT_EQ(u.haps[0][k], -1);
    }
    EXPECT_GE(u.hc_s, u.hc_e);
  }
}

// A read without a base at an event (a deletion over it) carries no allele
// there: it adds neither weight nor depth, so four such reads among thirty
// leave the event clean, while four reads of another base make it poor.
TEST(PhaserEvtBlock, ReadsWithoutABaseCarryNoAllele) {
  std::deque<PHASER::SNPEvent> evts;
  for (int k = 0; k < 4; ++k) evts.push_back(snp(100 + 50 * k, 'A', 'C'));
  for (const char other : {'N', 'G'}) {
    SCOPED_TRACE(other);
    std::vector<PHASER::ReadEvtThread> reads;
    for (int r = 0; r < 30; ++r) reads.push_back(thread(evts, 0, "AAAA"));
    for (int r = 0; r < 30; ++r) reads.push_back(thread(evts, 0, r < 4 ? std::string("CC") + other + "C" : "CCCC"));
    EvtPhaseBlock b;
    b.hc_s = 0;
    b.hc_e = 4;
    b.haps = {{0, 0, 0, 0}, {1, 1, 1, 1}};
    b.update(evts, reads);
    EXPECT_EQ(b.evt_depth[2].second, other == 'N' ? 26 : 30);
    EXPECT_EQ(b.evt_flags[2], other == 'N' ? 0 : PHASER::EVT_POOR);
    EXPECT_EQ(b.haps[1][2], 1);
    EXPECT_EQ(b.hc_e, 4);
  }
}

TEST(PhaserClustering, PoorWindows) {
  const struct {
    size_t centers;
    std::vector<int> dist;
    size_t valid;
    bool poor;
    int far;
  } cases[] = {
      {1, {}, 0, true, 0},                                 // no valid read
      {4, {0, 0, 0, 0}, 4, true, 0},                       // four centers
      {3, {0, 0, 0, 0}, 4, false, 0},                      // three
      {2, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, true, 1},    // exactly 10% far
      {2, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 11, false, 1},  // below 10%
      {2, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, 10, false, 0},   // one event off is not far
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.centers << " centers, " << c.valid << " reads");
    int far = -1;
    EXPECT_EQ(PHASER::poorWindow(c.centers, c.dist, c.valid, &far), c.poor);
    EXPECT_EQ(far, c.far);
  }
}

// The two mates of a pair in one window share one score entry: the later
// mate's scores stand, and both mates' threads take its best center.
TEST(PhaserClustering, MatesShareOneScoreEntry) {
  VariantPhaser::PhaseBlock w0, w1;
  w0.s = 100;
  w0.e = 301;
  w0.variants = {snp(100, 'A', 'C'), snp(300, 'A', 'C')};
  w0.haps = {{0, 1}, {1, 0}};
  w1.s = 2500;
  w1.e = 2501;
  w1.variants = {snp(2500, 'A', 'C')};
  w1.haps = {{0}, {1}};
  // Rows: pair p's first mate shows center 0, its second mate center 1; a
  // single read s shows both alleles of neither (a tie).
  const std::vector<std::string> names{"p", "s", "p"};
  const std::vector<std::vector<int>> rows{{0, 1}, {0, 0}, {1, -1}};
  PHASER::scoreWindowRows(w0.read_scores, names, rows, w0.haps);
  ASSERT_EQ(w0.read_scores.size(), 2u);
  EXPECT_EQ(w0.read_scores["p"].scores, (std::vector<double>{-1, 0}));
  EXPECT_EQ(w0.read_scores["s"].scores, (std::vector<double>{-1, -1}));
  PHASER::scoreWindowRows(w1.read_scores, std::vector<std::string>{"p"}, {{0}}, w1.haps);
  const std::vector<VariantPhaser::PhaseBlock> windows{w0, w1};
  using F = std::vector<PHASER::Feature>;
  // The first mate lies in the first window only, the second reaches the
  // next one: both carry center 1 in the first window.
  EXPECT_EQ(PHASER::featureThread(windows, 90, 240, "p").features, (F{{100, 1}}));
  EXPECT_EQ(PHASER::featureThread(windows, 250, 2600, "p").features, (F{{100, 1}, {2500, 0}}));
  EXPECT_EQ(PHASER::featureThread(windows, 90, 400, "s").features, (F{{100, -1}}));
  EXPECT_EQ(PHASER::featureThread(windows, 301, 2500, "s").features, (F{}));
}

namespace {

// A block over four events whose core is [s, e) and whose range reaches
// [hc_s, hc_e); every haplotype value of the range is set.
EvtPhaseBlock rangeBlock(int s, int e, int hc_s, int hc_e, const std::vector<int>& phase, double weight) {
  EvtPhaseBlock b;
  b.s = s;
  b.e = e;
  b.hc_s = hc_s;
  b.hc_e = hc_e;
  b.ext_s = 0;
  b.ext_e = 4;
  b.haps.assign(2, std::vector<int>(4, -1));
  for (int k = hc_s; k < hc_e; ++k) {
    b.haps[0][k] = k % 2;
    b.haps[1][k] = 1 - k % 2;
  }
  b.evt_flags.assign(4, 0);
  b.read_phase = phase;
  b.read_flags.assign(phase.size(), 0);
  b.read_weight.assign(phase.size(), weight);
  return b;
}

}  // namespace

TEST(PhaserEvtBlock, ChainLinks) {
  // No phased read in common: KEEP and POOR; both blocks lose what they
  // grew past their cores (event 2), the next block's events and reads come in.
  {
    EvtPhaseBlock c = rangeBlock(0, 2, 0, 3, {1, 2, 0, 0, 0, 0}, 1000);
    EvtPhaseBlock b = rangeBlock(3, 4, 2, 4, {0, 0, 0, 0, 1, 2}, 1000);
    const PHASER::BlockLink link = PHASER::chainBlock(c, b);
    EXPECT_FALSE(link.flip);
    EXPECT_TRUE(link.poor);
    EXPECT_EQ(c.haps[0], (std::vector<int>{0, 1, -1, 1}));
    EXPECT_EQ(c.haps[1], (std::vector<int>{1, 0, -1, 0}));
    EXPECT_EQ(c.read_phase, (std::vector<int>{1, 2, 0, 0, 1, 2}));
    EXPECT_EQ(c.e, 4);
    EXPECT_EQ(c.hc_e, 4);
  }
  // Shared reads on the other haplotype: FLIP, the combined block's
  // haplotypes and read phases exchanged, the overlap kept where both agree.
  {
    EvtPhaseBlock c = rangeBlock(0, 2, 0, 3, {1, 2, 1, 2, 0, 0}, 1000);
    EvtPhaseBlock b = rangeBlock(3, 4, 2, 4, {0, 0, 2, 1, 1, 2}, 1000);
    std::swap(b.haps[0], b.haps[1]);
    const PHASER::BlockLink link = PHASER::chainBlock(c, b);
    EXPECT_TRUE(link.flip);
    EXPECT_FALSE(link.poor);
    EXPECT_EQ(link.f_wt, 2000);
    EXPECT_EQ(c.haps[0], (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(c.read_phase, (std::vector<int>{2, 1, 2, 1, 1, 2}));
  }
  // The minority weight (the smaller weight of each shared read) against 5%
  // of the majority; a disagreeing overlap value becomes -1.
  const struct {
    double minority;
    bool poor;
  } cases[] = {{100, true}, {99, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.minority);
    EvtPhaseBlock c = rangeBlock(0, 2, 0, 3, {1, 1, 0}, 2000);
    EvtPhaseBlock b = rangeBlock(3, 4, 2, 4, {1, 2, 0}, 2000);
    c.read_weight[1] = t.minority;
    b.haps[0][2] = 1 - b.haps[0][2];
    const PHASER::BlockLink link = PHASER::chainBlock(c, b);
    EXPECT_FALSE(link.flip);
    EXPECT_EQ(link.k_wt, 2000);
    EXPECT_EQ(link.f_wt, t.minority);
    EXPECT_EQ(link.poor, t.poor);
    EXPECT_EQ(c.haps[0][2], -1);
    EXPECT_EQ(c.read_phase, (std::vector<int>{1, 0, 0}));
  }
}

namespace {

// Reads laid by hand with their phases, run through the block builder over
// SNP events at 100 and 500 whose haplotypes are set.
struct BuiltBlock {
  std::deque<PHASER::SNPEvent> evts{snp(100, 'A', 'C'), snp(500, 'A', 'C')};
  std::deque<PHASER::INDELEvent> indels;
  std::vector<std::unique_ptr<testutil::TestRead>> reads;
  std::vector<int> phase;
  void add(Locus pos, const std::string& cigar, const std::string& bases, int p) {
    reads.push_back(std::make_unique<testutil::TestRead>(pos, cigar, bases, 30, nullptr));
    phase.push_back(p);
  }
  void build(int ignoreDelLen, VariantPhaser::PhaseBlock& pb, VariantPhaser::RegionList& regions,
             FAHandle* reference = nullptr) {
    std::list<Read*> list;
    std::vector<PHASER::ReadEvtThread> threads(reads.size());
    const std::vector<Locus> loci{100, 500};
    for (size_t r = 0; r < reads.size(); ++r) {
      list.push_back(&reads[r]->read);
      PHASER::fillReadEvtThread(&reads[r]->read, loci, threads[r]);
    }
    EvtPhaseBlock b;
    b.hc_s = 0;
    b.hc_e = 2;
    b.haps = {{0, 1}, {1, 0}};
    b.evt_flags.assign(2, 0);
    b.read_phase = phase;
    b.read_flags.assign(phase.size(), 0);
    b.read_weight.assign(phase.size(), 1000);
    PHASER::ReadVariantTracker tracker;
    tracker.depth.assign(1000, 2);
    VariantPhaser::Param param;
    param.ignore_del_len = ignoreDelLen;
    b.generatePhaseBlock(param, "chr1", list, evts, indels, threads, tracker, pb, regions, reference);
  }
};

std::string regionText(const VariantPhaser::RegionList& regions) {
  std::string out;
  for (const auto& r : regions)
    out += std::to_string(r.start) + "-" + std::to_string(r.end) + ":" + std::to_string(r.flags) + " ";
  return out;
}

}  // namespace

// Phase coverage through deletions up to ignore_del_len (all of them when
// negative); each stretch of equal flags is one region, bounds 1-based.
TEST(PhaserEvtBlock, DeletionCoverageRegions) {
  const struct {
    int ignore;
    const char* regions;
  } cases[] = {
      // haplotype 1's 300-base deletion counts, haplotype 2's of 301 does not:
      // phased, biased and low there
      {300, "51-151:1 151-452:7 452-601:1 "},
      {301, "51-601:1 "},
      {-1, "51-601:1 "},
      {299, "51-151:1 151-451:2 451-452:7 452-601:1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignore);
    BuiltBlock bb;
    bb.add(50, "100M300D150M", std::string(250, 'A'), 1);
    bb.add(50, "100M301D149M", std::string(249, 'A'), 2);
    for (auto& r : bb.reads) r->read.name = "r";
    VariantPhaser::PhaseBlock pb;
    VariantPhaser::RegionList regions;
    bb.build(c.ignore, pb, regions);
    EXPECT_EQ(regionText(regions), c.regions);
    EXPECT_EQ(pb.ext_s, 50u);
    EXPECT_EQ(pb.ext_e, 600u);
  }
}

// An indel's allele per haplotype is the string its phased reads show most
// often, the smallest string among equal counts; a string of neither allele
// gives -1 and tag 8.
TEST(PhaserEvtBlock, IndelAlleleTies) {
  BuiltBlock bb;
  bb.add(50, "550M", std::string(550, 'A'), 1);
  bb.add(50, "550M", std::string(550, 'A'), 2);
  PHASER::INDELEvent ev;
  ev.chr = "chr1";
  ev.pos = 700;
  ev.ref = "AC";
  ev.alts = {"A"};
  bb.indels.push_back(ev);
  // Reads over [651, 751): bases 49 and 50 of a read lie at 700 and 701.
  auto at700 = [](const char* two) {
    std::string b(100, 'T');
    b[49] = two[0];
    b[50] = two[1];
    return b;
  };
  std::string del(99, 'T');
  del[49] = 'A';
  // Haplotype 1: "AC" twice before "A" twice; haplotype 2: "AG" twice before
  // "AC" twice; then haplotype 1 against a lone "GG" for the -1 case below.
  for (int k = 0; k < 2; ++k) bb.add(651, "100M", at700("AC"), 1);
  for (int k = 0; k < 2; ++k) bb.add(651, "50M1D49M", del, 1);
  for (int k = 0; k < 2; ++k) bb.add(651, "100M", at700("AG"), 2);
  for (int k = 0; k < 2; ++k) bb.add(651, "100M", at700("AC"), 2);
  for (size_t r = 0; r < bb.reads.size(); ++r) bb.reads[r]->read.name = r % 2 ? "odd" : "even";
  VariantPhaser::PhaseBlock pb;
  VariantPhaser::RegionList regions;
  bb.build(300, pb, regions);
  ASSERT_EQ(pb.indels.size(), 1u);
  EXPECT_EQ(pb.indel_haps[0][0], 1);
  EXPECT_EQ(pb.indel_haps[1][0], 0);
  EXPECT_EQ(pb.indel_tags[0], 2);
  // Three "GG" reads of haplotype 2 outvote: no allele.
  for (int k = 0; k < 3; ++k) bb.add(651, "100M", at700("GG"), 2);
  for (auto& r : bb.reads) r->read.name = "r";
  bb.build(300, pb, regions);
  EXPECT_EQ(pb.indel_haps[0][0], 1);
  EXPECT_EQ(pb.indel_haps[1][0], -1);
  EXPECT_EQ(pb.indel_tags[0], 2 | 8);
  // Haplotype 2's reads end before the indel (cut at an SV beside it): the
  // allele of haplotype 1 is known, the other is left to the writer; with a
  // dissenting read on haplotype 1, or a single read, it is not.
  for (const int extra : {0, 1, 2}) {
    SCOPED_TRACE(extra);
    BuiltBlock one;
    one.indels.push_back(ev);
    for (int k = 0; k < (extra == 2 ? 1 : 2); ++k) one.add(651, "50M1D49M", del, 1);
    if (extra == 1) one.add(651, "100M", at700("AC"), 1);
    for (int k = 0; k < 3; ++k) one.add(600, "90M", std::string(90, 'T'), 2);
    one.build(300, pb, regions);
    ASSERT_EQ(pb.indels.size(), 1u);
    EXPECT_EQ(pb.indel_haps[1][0], -1);
    EXPECT_EQ(pb.indel_tags[0], extra == 0 ? 2 | VariantPhaser::PhaseBlock::kIndelOneSided : 2 | 8);
  }
}

// With the reference, an indel's allele per haplotype comes from the reads
// realigned against each allele's haplotype: a deletion and an insertion
// that the aligner laid at the other end of their repeat (one read with an
// error inside the insertion) are recognised; the bases laid over the REF
// span show neither (the exact strings give REF).
// Constant Q20 reads at seven sites each (as ONT and older CLR files give):
// the strict margin of one Q30 base left every read unphased, so no site had
// two phased reads.
TEST(PhaserEvtBlock, LowQualityReadsPhaseByTheirAlleles) {
  std::deque<PHASER::SNPEvent> evts;
  for (int k = 0; k < 7; ++k) evts.push_back(snp(100 + 1500 * k, 'A', 'C'));
  std::vector<PHASER::ReadEvtThread> reads;
  for (int r = 0; r < 3; ++r) {
    reads.push_back(thread(evts, 0, r ? "AAAAAAA" : "AAGAAAA", 20));  // one read with an error
    reads.push_back(thread(evts, 0, "CCCCCCC", 20));
  }
  EvtPhaseBlock b;
  b.hc_s = 0;
  b.hc_e = 7;
  b.haps = {std::vector<int>(7, 0), std::vector<int>(7, 1)};
  b.update(evts, reads);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(b.read_phase[r], r % 2 ? 2 : 1) << r;
  for (int k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(b.evt_flags[k] & PHASER::EVT_MASK, 0);
    EXPECT_EQ(b.haps[0][k], 0);
    EXPECT_EQ(b.haps[1][k], 1);
  }
  EXPECT_EQ(b.hc_s, 0);
  EXPECT_EQ(b.hc_e, 7);
}

// An SNV realigned in a read with an indel beside it: the allele nearest to
// the read's bases, and no base at all (quality 0: neither for nor against a
// haplotype) when two alleles are as near, as a noisy read's errors next to
// the site make it; before, the tie kept the base's quality and counted as
// a mismatch against both haplotypes.
TEST(PhaserEvtBlock, RealignedTiesCarryNoBase) {
  std::string ref = testutil::repeatFreeBases(1000, 7);
  ref[500] = 'A';
  testutil::TempDir dir;
  testutil::write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
  testutil::write_file(dir.file("ref.fa.fai"), "chr1\t1000\t6\t1000\t1001\n");
  FAHandle fa(dir.file("ref.fa").c_str());
  std::deque<PHASER::SNPEvent> evts{snp(500, 'A', 'C')};
  // Bases of 450-549 with the given base at 500 and 506 deleted.
  auto bases = [&](char at500) {
    std::string b = ref.substr(450, 100);
    b[50] = at500;
    return b.substr(0, 56) + b.substr(57);
  };
  std::vector<std::unique_ptr<testutil::TestRead>> rs;
  rs.push_back(std::make_unique<testutil::TestRead>(450, "56M1D43M", bases('C'), 20, nullptr));
  rs.push_back(std::make_unique<testutil::TestRead>(450, "56M1D43M", bases('A'), 20, nullptr));
  rs.push_back(std::make_unique<testutil::TestRead>(450, "56M1D43M", bases('G'), 20, nullptr));
  std::vector<PHASER::ReadEvtThread> threads(rs.size());
  const std::vector<Locus> loci{500};
  for (size_t r = 0; r < rs.size(); ++r) PHASER::fillReadEvtThread(&rs[r]->read, loci, threads[r]);
  PHASER::realignSnvsNearIndels(&fa, "chr1", evts, threads);
  EXPECT_EQ(threads[0].basequals[0], (std::pair<char, uint8_t>{'C', 20}));
  EXPECT_EQ(threads[1].basequals[0], (std::pair<char, uint8_t>{'A', 20}));
  EXPECT_EQ(threads[2].basequals[0], (std::pair<char, uint8_t>{'N', 0}));
  EvtPhaseBlock b;
  b.haps = {{0}, {1}};
  b.evt_flags.assign(1, 0);
  double m0 = -1, m1 = -1;
  b.mismatches(evts, threads[2], 0, 1, false, m0, m1);
  EXPECT_EQ(m0, 0);
  EXPECT_EQ(m1, 0);
}

TEST(PhaserEvtBlock, IndelAllelesByRealignment) {
  std::string ref;
  uint32_t x = 12345;
  for (int i = 0; i < 1000; ++i) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  ref.replace(699, 8, "TAAAAAAG");  // homopolymer at 700-705
  ref.replace(800, 6, "GCTCTA");    // CT repeated at 801-804
  testutil::TempDir dir;
  testutil::write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
  testutil::write_file(dir.file("ref.fa.fai"), "chr1\t1000\t6\t1000\t1001\n");
  FAHandle fa(dir.file("ref.fa").c_str());
  auto indel = [](Locus pos, const std::string& r, const std::string& a) {
    PHASER::INDELEvent ev;
    ev.chr = "chr1";
    ev.pos = pos;
    ev.ref = r;
    ev.alts = {a};
    return ev;
  };
  for (const bool withRef : {true, false}) {
    SCOPED_TRACE(withRef);
    BuiltBlock bb;
    bb.add(50, "550M", std::string(550, 'A'), 1);
    bb.add(50, "550M", std::string(550, 'A'), 2);
    bb.indels.push_back(indel(699, "TA", "T"));
    bb.indels.push_back(indel(800, "G", "GCT"));
    for (int k = 0; k < 3; ++k) {
      // Haplotype 1: one A less, the gap at the run's end (705).
      bb.add(651, "54M1D45M", ref.substr(651, 54) + ref.substr(706, 45), 1);
      bb.add(651, "100M", ref.substr(651, 100), 2);
      // Haplotype 1: one CT more (CA once), laid after 804.
      bb.add(751, "54M2I46M", ref.substr(751, 54) + (k ? "CT" : "CA") + ref.substr(805, 46), 1);
      bb.add(751, "100M", ref.substr(751, 100), 2);
    }
    std::vector<std::string> names;
    for (size_t r = 0; r < bb.reads.size(); ++r) names.push_back("r" + std::to_string(r));
    for (size_t r = 0; r < bb.reads.size(); ++r) bb.reads[r]->read.name = names[r].c_str();
    VariantPhaser::PhaseBlock pb;
    VariantPhaser::RegionList regions;
    bb.build(300, pb, regions, withRef ? &fa : nullptr);
    ASSERT_EQ(pb.indels.size(), 2u);
    EXPECT_EQ(pb.indel_haps[0], withRef ? (std::vector<int32_t>{1, 1}) : (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(pb.indel_haps[1], (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(pb.indel_tags, (std::vector<uint8_t>{2, 2}));
  }
}
