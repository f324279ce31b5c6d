// Ferrovar's read-clip pre-processing on reads made from SAM text
// (homopolymer errors, large indels, long repeat stretches), and its
// settings of the per-locus likelihoods (activity metrics, long deletions,
// large-indel cuts and the read exclusion mask of the reference model).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/ClipCut.h"
#include "algo/vcall/ferrovar/Ferrovar.h"
#include "base/MathUtil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read_test_util.h"
#include "support/caller_engine_fixture.h"
#include "support/test_util.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;

// A random reference of chr1 without repeats of its own, plus edits.
std::string reference() { return testutil::repeatFreeBases(1000, 11); }

std::string quals(size_t n, char q = '?') { return std::string(n, q); }

ReadClip whole(const Read& r) {
  ReadClip c;
  c.read = &r;
  c.soff = 0;
  c.eoff = r.len;
  c.sloc = r.pos;
  c.eloc = r.end;
  c.s0 = r.pos;
  c.e0 = r.end;
  return c;
}

std::vector<unsigned char> bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

TEST(FerrovarClips, HomopolymerErrors) {
  struct Case {
    const char* what;
    int runLength;          // homopolymer at [100, 100 + runLength)
    int flag;               // 0x1 paired, 0x10 reverse
    std::vector<int> errs;  // loci with a high-quality mismatch
    int wantSoff, wantEoff, wantSloc, wantEloc;
  };
  // Reads cover [50, 150): offsets are locus - 50.
  const Case cases[] = {
      {"forward, three errors: cut before the first", 10, 0x1, {120, 125, 130}, 0, 70, 50, 120},
      {"forward, two errors: whole", 10, 0x1, {120, 125}, 0, 100, 50, 150},
      {"nine identical bases make no homopolymer", 9, 0x1, {120, 125, 130}, 0, 100, 50, 150},
      {"unpaired reads are never cut", 10, 0x0, {120, 125, 130}, 0, 100, 50, 150},
      {"reverse keeps the last error as its first base", 10, 0x11, {60, 70, 80}, 30, 100, 80, 150},
      {"errors before the homopolymer do not cut a forward read", 10, 0x1, {60, 70, 80}, 0, 100, 50, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ref = reference();
    for (int i = 0; i < c.runLength; ++i) ref[size_t(100 + i)] = 'A';
    ref[99] = ref[size_t(100 + c.runLength)] = 'C';
    std::string seq = ref.substr(50, 100);
    for (int l : c.errs) seq[size_t(l - 50)] = seq[size_t(l - 50)] == 'G' ? 'T' : 'G';
    auto r = bam_read(sam_line("r", c.flag, 51, "100M", seq, quals(100)));
    std::vector<ReadClip> clips = {whole(*r)};
    Ferrovar::clipStrErrors(clips, 3, 6, bytes(ref), 0, 0, nullptr);
    EXPECT_EQ(clips[0].soff, c.wantSoff);
    EXPECT_EQ(clips[0].eoff, c.wantEoff);
    EXPECT_EQ(clips[0].sloc, Locus(c.wantSloc));
    EXPECT_EQ(clips[0].eloc, Locus(c.wantEloc));
  }
  // Errors at or below the quality threshold do not count; a known event in
  // the cut part keeps the clip whole.
  std::string ref = reference();
  for (int i = 100; i < 112; ++i) ref[size_t(i)] = 'A';
  std::string seq = ref.substr(50, 100);
  for (int l : {120, 125, 130}) seq[size_t(l - 50)] = seq[size_t(l - 50)] == 'G' ? 'T' : 'G';
  std::string q = quals(100);
  q[75] = '!' + 6;  // locus 125 at quality 6
  auto low = bam_read(sam_line("r", 1, 51, "100M", seq, q));
  std::vector<ReadClip> clips = {whole(*low)};
  Ferrovar::clipStrErrors(clips, 3, 6, bytes(ref), 0, 0, nullptr);
  EXPECT_EQ(clips[0].eoff, 100);
  auto hi = bam_read(sam_line("r", 1, 51, "100M", seq, quals(100)));
  Ferrovar::VarMap known;
  known[135].push_back(Ferrovar::SiteEvent{});
  clips = {whole(*hi)};
  Ferrovar::clipStrErrors(clips, 3, 6, bytes(ref), 0, 0, &known);
  EXPECT_EQ(clips[0].eoff, 100);
  clips = {whole(*hi)};
  Ferrovar::clipStrErrors(clips, 3, 6, bytes(ref), 0, 0, nullptr);
  EXPECT_EQ(clips[0].eoff, 70);
}

TEST(FerrovarClips, LargeIndels) {
  const std::string ref = reference();
  const int L = 5;
  // A deletion right before the clip's start moves the start L bases left
  // when it is longer than L.
  for (int len : {6, 5}) {
    SCOPED_TRACE(len);
    const std::string seq = ref.substr(100, 50) + ref.substr(size_t(150 + len), 50);
    auto r = bam_read(sam_line("d", 0, 101, "50M" + std::to_string(len) + "D50M", seq, quals(100)));
    ReadClip c = whole(*r);
    c.soff = 50;
    c.sloc = Locus(150 + len);
    std::vector<ReadClip> clips = {c};
    const bool changed = clipLargeIndel(clips, 120, 400, L);
    ASSERT_EQ(clips.size(), 1u);
    if (len == 6) {
      EXPECT_TRUE(changed);
      EXPECT_EQ(clips[0].soff, 45);
      EXPECT_EQ(clips[0].sloc, 151u);
      EXPECT_EQ(clips[0].s0, 156u);
    } else {
      EXPECT_FALSE(changed);
      EXPECT_EQ(clips[0].soff, 50);
      EXPECT_EQ(clips[0].sloc, 155u);
    }
  }
  // An insertion longer than 2L inside a clip splits it, each piece keeping
  // L bases of it; one of 2L does not.
  for (int len : {11, 10}) {
    SCOPED_TRACE(len);
    const std::string seq = ref.substr(100, 50) + std::string(size_t(len), 'T') + ref.substr(150, 50);
    auto r = bam_read(sam_line("i", 0, 101, "50M" + std::to_string(len) + "I50M", seq, quals(size_t(100 + len))));
    std::vector<ReadClip> clips = {whole(*r)};
    const bool changed = clipLargeIndel(clips, 0, 1000, L);
    if (len == 11) {
      EXPECT_TRUE(changed);
      ASSERT_EQ(clips.size(), 2u);
      // Sorted by start: the remainder (starting at 145) after the head.
      EXPECT_EQ(clips[0].sloc, 100u);
      EXPECT_EQ(clips[0].eoff, 55);
      EXPECT_EQ(clips[0].eloc, 155u);
      EXPECT_EQ(clips[0].e0, 150u);
      EXPECT_EQ(clips[1].soff, 56);
      EXPECT_EQ(clips[1].sloc, 145u);
      EXPECT_EQ(clips[1].eoff, 111);
      EXPECT_EQ(clips[1].s0, 150u);
    } else {
      EXPECT_FALSE(changed);
      ASSERT_EQ(clips.size(), 1u);
      EXPECT_EQ(clips[0].eoff, 110);
    }
  }
  // A long leading soft clip that the clip starts inside keeps only its last
  // L bases; clips with a mate link are left alone.
  const std::string seq = std::string(20, 'G') + ref.substr(300, 80);
  auto sc = bam_read(sam_line("s", 0, 301, "20S80M", seq, quals(100)));
  ReadClip c = whole(*sc);
  c.soff = 2;
  c.sloc = 282;
  std::vector<ReadClip> clips = {c, c};
  clips[1].mate = &clips[0];
  clips[0].mate = &clips[1];
  EXPECT_FALSE(clipLargeIndel(clips, 0, 1000, L));
  clips = {c};
  EXPECT_TRUE(clipLargeIndel(clips, 0, 1000, L));
  EXPECT_EQ(clips[0].soff, 15);
  EXPECT_EQ(clips[0].sloc, 295u);
  EXPECT_EQ(clips[0].s0, 300u);
}

TEST(FerrovarClips, LongRepeatStretches) {
  const std::vector<int32_t> spans = {9, 12, 0, 9};
  ReadGroup lr, plain;
  lr.index = 0;
  plain.index = 1;
  const std::vector<int32_t> table = {1, 0};
  struct Case {
    const char* what;
    std::string repeat;  // placed at read offset 40 (locus 140)
    const ReadGroup* rg;
    size_t wantClips;
    size_t wantRuns;
  };
  const Case cases[] = {
      {"a 15-base homopolymer splits the clip", std::string(15, 'A'), &lr, 2, 1},
      {"a 20-base dinucleotide repeat: unit 2 is disabled", "ACACACACACACACACACAC", &lr, 1, 0},
      {"a 9-base trinucleotide repeat gives one run", "ACGACGACG", &lr, 2, 1},
      {"a read group without LR is never split", std::string(15, 'A'), &plain, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ref = reference();
    ref.replace(140, c.repeat.size(), c.repeat);
    ref[139] = 'T';
    ref[140 + c.repeat.size()] = 'T';
    auto r = bam_read(sam_line("l", 0, 101, "100M", ref.substr(100, 100), quals(100)), c.rg);
    std::vector<ReadClip> clips = {whole(*r)};
    std::vector<Ferrovar::Run> runs;
    Ferrovar::splitLongStr(clips, 0, 1000, runs, spans, table);
    EXPECT_EQ(clips.size(), c.wantClips);
    ASSERT_EQ(runs.size(), c.wantRuns);
    if (runs.empty()) continue;
    const Ferrovar::Run& run = runs[0];
    EXPECT_EQ(run.id, 0);
    EXPECT_EQ(run.off, 40);
    EXPECT_EQ(run.run, int(c.repeat.size()));
    EXPECT_EQ(run.sloc, 140);
    EXPECT_EQ(run.eloc, 140 + int(c.repeat.size()));
    if (c.repeat.size() == 15) {
      // Each piece keeps 10 bases of the stretch.
      EXPECT_EQ(clips[0].eoff, 50);
      EXPECT_EQ(clips[0].eloc, 150u);
      EXPECT_EQ(clips[1].soff, 45);
      EXPECT_EQ(clips[1].sloc, 145u);
      EXPECT_EQ(clips[1].eoff, 100);
    }
  }
  // findRuns alone: runs below their unit's threshold are kept with id -1.
  std::string ref = reference();
  ref.replace(120, 10, std::string(10, 'G'));
  ref[119] = ref[130] = 'T';
  auto r = bam_read(sam_line("f", 0, 101, "100M", ref.substr(100, 100), quals(100)), &lr);
  std::vector<Ferrovar::Run> found;
  Ferrovar::findRuns(whole(*r), 3, spans, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, -1);  // 10 bases, unit 1 needs 12
  EXPECT_EQ(found[0].off, 20);
}

TEST(FerrovarClips, SortRepointsMateLinks) {
  const std::string ref = reference();
  auto a = bam_read(sam_line("a", 0, 301, "50M", ref.substr(300, 50), quals(50)));
  auto b = bam_read(sam_line("b", 0, 101, "50M", ref.substr(100, 50), quals(50)));
  auto m = bam_read(sam_line("m", 0, 121, "50M", ref.substr(120, 50), quals(50)));
  std::vector<ReadClip> clips = {whole(*a), whole(*b), whole(*m)};
  clips[0].mate = &clips[2];
  clips[2].mate = &clips[0];
  sortClipsWithMates(clips);
  EXPECT_EQ(clips[0].read, b.get());
  EXPECT_EQ(clips[1].read, m.get());
  EXPECT_EQ(clips[2].read, a.get());
  EXPECT_EQ(clips[1].mate, &clips[2]);
  EXPECT_EQ(clips[2].mate, &clips[1]);
  EXPECT_EQ(clips[0].mate, nullptr);
}

// ------------------------------------------------------- locus likelihoods

using FerrovarLoci = testutil::CallerEngineFixture;

TEST_F(FerrovarLoci, ActivityMetrics) {
  const std::string ref(100, 'A');
  for (int i = 0; i < 20; ++i) {
    std::string b(50, 'A');
    if (i < 10) b[20] = 'C';
    add(1030, "50M", b);
  }
  for (int metric : {0, 1, 2, 5}) {
    SCOPED_TRACE(metric);
    LocusLikelihoods ll(&table, 1, &map, 20, 10);
    ll.activeMetric = metric;
    ll.prepareLoci(100, 2);
    ll.accumulateActivity(1000, 1100, ref.data(), list());
    const uint32_t reads = ll.coverage[50] & LocusLikelihoods::kCountMask;
    EXPECT_EQ(reads, 20u);
    std::vector<double> p(100);
    std::vector<int> ext(100);
    ll.activityProbabilities(*engine, 1000, 1100, ref.data(), p.data(), ext.data());
    const double qual = -10 * engine->acResult.log10PosteriorAC0;
    // Locus 1050 is the only variant one; the engine's result is its own.
    const double want = metric == 0   ? 1 - std::pow(10.0, -qual / 10)
                        : metric == 2 ? -10 * engine->acResult.log10LikelihoodAC0 / 20
                                      : qual;
    EXPECT_DOUBLE_EQ(p[50], want);
    EXPECT_DOUBLE_EQ(p[50], Ferrovar::activityValue(metric, qual, engine->acResult.log10LikelihoodAC0, reads));
  }
}

TEST_F(FerrovarLoci, LongDeletionsCountAtTheirEnds) {
  const std::string ref(200, 'A');
  add(1000, "20M50D20M", std::string(40, 'A'));  // deletion [1020, 1070)
  add(1100, "20M10D20M", std::string(40, 'A'));  // deletion [1120, 1130)
  for (int largeIndel : {0, 10}) {
    SCOPED_TRACE(largeIndel);
    LocusLikelihoods ll(&table, 1, &map, 20, 10);
    ll.largeIndel = largeIndel;
    ll.prepareLoci(200, 2);
    ll.accumulateActivity(1000, 1200, ref.data(), list());
    int evidence = 0;
    for (int l = 1021; l < 1069; ++l) evidence += (ll.coverage[size_t(l - 1000)] & LocusLikelihoods::kEvidence) != 0;
    // Loci 1020-1024 and 1065-1069 only (the block edges at 1019 and 1070
    // are their own evidence).
    EXPECT_EQ(evidence, largeIndel ? 8 : 48);
    if (largeIndel) {
      EXPECT_TRUE(ll.coverage[24] & LocusLikelihoods::kEvidence);
      EXPECT_FALSE(ll.coverage[25] & LocusLikelihoods::kEvidence);
      EXPECT_FALSE(ll.coverage[64] & LocusLikelihoods::kEvidence);
      EXPECT_TRUE(ll.coverage[65] & LocusLikelihoods::kEvidence);
      EXPECT_EQ(ll.likelihoods(0, 40)[0], 0);
    }
    for (int l = 1120; l < 1130; ++l) EXPECT_TRUE(ll.coverage[size_t(l - 1000)] & LocusLikelihoods::kEvidence) << l;
  }
  // A deletion cut by the window still counts by its full extent.
  LocusLikelihoods ll(&table, 1, &map, 20, 10);
  ll.largeIndel = 10;
  ll.prepareLoci(200, 2);
  ll.accumulateActivity(1040, 1200, ref.data() + 40, list());
  EXPECT_FALSE(ll.coverage[0] & LocusLikelihoods::kEvidence);  // 1040: middle of [1020, 1070)
  EXPECT_TRUE(ll.coverage[25] & LocusLikelihoods::kEvidence);  // 1065: last five
}

TEST_F(FerrovarLoci, ReferenceModelMaskAndLargeIndelCuts) {
  const std::string ref(200, 'A');
  Read& chimeric = add(1000, "100M", std::string(100, 'A'));
  chimeric.xflag = 1;  // mate on another contig
  std::vector<ReadClip> clips = {whole(chimeric)};
  for (uint32_t mask : {0x10000u, 0u}) {
    LocusLikelihoods ll(&table, 1, &map, 20, 10);
    ll.prepareLoci(200, 2);
    ll.accumulateReference(1000, 1100, 1000, 1200, ref.data(), clips, 6, 10, mask);
    EXPECT_EQ(ll.coverage[50], mask ? 0u : 1u) << mask;
  }
  // A clip whose start large-indel clipping moved past its laid-down bases:
  // those bases add nothing when the setting is on.
  Read& r = add(1000, "100M", std::string(100, 'A'));
  ReadClip c = whole(r);
  c.sloc = 1040;
  c.soff = 40;
  c.s0 = 1045;
  clips = {c};
  for (int largeIndel : {0, 9}) {
    LocusLikelihoods ll(&table, 1, &map, 20, 10);
    ll.largeIndel = largeIndel;
    ll.prepareLoci(200, 2);
    ll.accumulateReference(1000, 1100, 1000, 1200, ref.data(), clips, 6, 10, 0);
    EXPECT_EQ(ll.coverage[42], largeIndel ? 0u : 1u) << largeIndel;
    EXPECT_EQ(ll.coverage[46], 1u);
  }
}

}  // namespace
