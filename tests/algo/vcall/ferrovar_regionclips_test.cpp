// The clips of Ferrovar's region calling on reads made from SAM text: the
// pre-processed set P and the genotyping set G with their links, marks and
// runs; the merge of split pieces' likelihood rows; the long-read repeat
// rule of a site; the supporting haplotype of a breakend and its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/ferrovar/Ferrovar.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read_test_util.h"
#include "support/test_read.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;

bool excluded(double v) { return std::isnan(v) && std::signbit(v); }
bool unscored(double v) { return std::isnan(v) && !std::signbit(v); }

// A random reference of chr1 without homopolymers or dinucleotide repeats.
std::string reference() { return testutil::repeatFreeBases(1000, 5); }

// Reads of two read groups on chr1 / chr2: group 0 short reads, group 1 the
// long-read group (LR table {0, 1}).
struct RegionClips : ::testing::Test {
  ReadFileHeader header{std::vector<BAMHandle*>{}, nullptr, 1};
  ReadGroup shortGroup, longGroup;
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::list<Read*> reads;
  std::string ref = reference();
  Ferrovar::Param p;
  std::vector<ReadClip> P, G;
  std::vector<Ferrovar::Run> runs;
  Ferrovar::VarMap map;

  void SetUp() override {
    header.contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    shortGroup.header = longGroup.header = &header;
    shortGroup.index = 0;
    longGroup.index = 1;
    shortGroup.sampleIndex = longGroup.sampleIndex = 0;
    p.lrReadGroups = {0, 1};
  }
  // A read of the reference at 0-based pos with a plain M CIGAR.
  BAMRead& add(const std::string& name, int flag, Locus pos, int len, const ReadGroup& g, const std::string& tags = "",
               const std::string& mate = "*\t0\t0") {
    const std::string seq = ref.substr(pos, size_t(len));
    owned.push_back(bam_read(sam_line(name, flag, int(pos) + 1, std::to_string(len) + "M", seq,
                                      std::string(size_t(len), '?'), tags, 60, mate),
                             &g));
    reads.push_back(owned.back().get());
    return *owned.back();
  }
  bool prepare(Locus start = 100, Locus end = 300) {
    Interval E;
    E.contig = "chr1";
    E.start = start;
    E.end = end;
    return Ferrovar::prepareRegionClips(p, E, reads, ref.data(), 0, Locus(ref.size()), map, P, G, runs);
  }
  size_t indexOf(const std::vector<ReadClip>& v, const Read* r) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i].read == r) return i;
    return v.size();
  }
};

TEST_F(RegionClips, UsedLengthsLeftForTheExclusionRule) {
  // E ends at 300: a read starting at 291 leaves 9 used bases, 290 leaves 10.
  const Read& nine = add("nine", 0, 291, 50, shortGroup);
  const Read& ten = add("ten", 0, 290, 50, shortGroup);
  EXPECT_FALSE(prepare());
  ASSERT_EQ(P.size(), 2u);
  ASSERT_EQ(G.size(), 2u);
  const ReadClip& c9 = P[indexOf(P, &nine)];
  const ReadClip& c10 = P[indexOf(P, &ten)];
  EXPECT_EQ(c9.eoff - c9.soff, 9);  // at most 9: the caller excludes it
  EXPECT_EQ(c10.eoff - c10.soff, 10);
  EXPECT_EQ(G[indexOf(G, &nine)].eoff - G[indexOf(G, &nine)].soff, 9);
}

TEST_F(RegionClips, ChimericTestOfTheXrTag) {
  // The read covers [100, 150) of chr1.
  struct Case {
    const char* tag;
    int flag;
    bool chimeric;
  };
  const Case cases[] = {
      {"XR:Z:chr1,450,+,50M", 0, false},   // exactly 300 past the end
      {"XR:Z:chr1,451,+,50M", 0, true},    // 301 past it
      {"XR:Z:chr1,-200,+,50M", 0, false},  // the start is 300 past it
      {"XR:Z:chr1,-201,+,50M", 0, true},
      {"XR:Z:chr2,120,+,50M", 0, true},    // another contig
      {"XR:Z:chr10,120,+", 0, true},       // a longer name is another contig
      {"XR:Z:chr1,120,-,50M", 0, true},    // the other strand
      {"XR:Z:chr1,120,-,50M", 16, false},  // reverse read, '-'
      {"XR:Z:chr1,120,+,50M", 16, true},
      {"XR:Z:chr1,120,", 0, false},        // empty strand: forward
      {"XR:Z:chr1,120", 0, false},         // no second comma
      {"XR:Z:chr1", 0, false},             // no comma
      {"XR:Z:chr1,x,+", 0, false},         // no number
      // A position that does not fill its field, or lies past the 64-bit
      // range, makes the tag malformed: not marked (no wrapped sums).
      {"XR:Z:chr1,1000x,+", 0, false},
      {"XR:Z:chr1,99999999999999999999,+", 0, false},
      {"XR:Z:chr1,-99999999999999999999,+", 0, false},
      {"XR:i:5", 0, false},                // not a string
      {"", 0, false},                      // no tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const BAMRead& r = add("r", c.flag, 100, 50, shortGroup, c.tag);
    EXPECT_EQ(Ferrovar::xrChimeric(r), c.chimeric);
  }
  // A read that is not a BAMRead has no tags to test.
  testutil::TestRead plain(100, "50M", ref.substr(100, 50), 30, &shortGroup);
  EXPECT_FALSE(Ferrovar::xrChimeric(plain.read));
}

TEST_F(RegionClips, MarksOfTheGenotypingSet) {
  const Read& lr = add("lr", 0, 110, 80, longGroup, "XR:Z:chr2,10,+");
  const Read& chim = add("chim", 0, 120, 80, shortGroup, "XR:Z:chr2,10,+");
  const Read& plain = add("plain", 0, 130, 80, shortGroup);
  prepare();
  ASSERT_EQ(G.size(), 3u);
  EXPECT_EQ(G[indexOf(G, &lr)].marks, ReadClip::kLongRead);  // no chimeric test for long reads
  EXPECT_EQ(G[indexOf(G, &chim)].marks, ReadClip::kChimeric);
  EXPECT_EQ(G[indexOf(G, &plain)].marks, 0);
  for (const ReadClip& c : P) EXPECT_EQ(c.marks, 0);
  // No LR table: nothing is marked.
  p.lrReadGroups.clear();
  prepare();
  for (const ReadClip& c : G) EXPECT_EQ(c.marks, 0);
}

TEST_F(RegionClips, MateLinksAndIndexesOfTheTwoSets) {
  const Read& a = add("pair", 0x1 | 0x20 | 0x40, 120, 60, shortGroup, "", "=\t141\t81");
  const Read& b = add("pair", 0x1 | 0x10 | 0x80, 140, 60, shortGroup, "", "=\t121\t-81");
  const Read& lone = add("lone", 0, 100, 60, shortGroup);
  prepare();
  ASSERT_EQ(P.size(), 3u);
  ASSERT_EQ(G.size(), 3u);
  const size_t ia = indexOf(G, &a), ib = indexOf(G, &b), il = indexOf(G, &lone);
  ASSERT_NE(G[ia].mate, nullptr);
  EXPECT_EQ(G[ia].mate, &G[ib]);
  EXPECT_EQ(G[ib].mate, &G[ia]);
  EXPECT_EQ(P[indexOf(P, &a)].mate, &P[indexOf(P, &b)]);
  // The overlap stays on linked clips; unlinked ones carry their G index in
  // P and no runs in G.
  EXPECT_EQ(G[ia].moff, P[indexOf(P, &a)].moff);
  EXPECT_GT(G[ia].mlen, 0);
  EXPECT_EQ(P[indexOf(P, &lone)].moff, int32_t(il));
  EXPECT_EQ(G[il].moff, 0);
  EXPECT_EQ(G[il].mlen, 0);
}

TEST_F(RegionClips, RepeatPiecesKeepTheirGenotypingClip) {
  // A long read with a 15-base homopolymer at [200, 215) of its bases.
  std::string seq = ref.substr(150, 120);
  for (int i = 50; i < 65; ++i) seq[size_t(i)] = 'A';
  seq[49] = seq[65] = 'C';
  const Read& before = add("before", 0, 100, 60, shortGroup);
  owned.push_back(bam_read(sam_line("long", 0, 151, "120M", seq, std::string(120, '?')), &longGroup));
  const Read& lr = *owned.back();
  reads.push_back(owned.back().get());
  const Read& other = add("other", 0, 160, 100, shortGroup);
  // A second long read with two homopolymers: three pieces, two runs.
  std::string seq2 = ref.substr(170, 120);
  for (int i = 20; i < 35; ++i) seq2[size_t(i)] = 'A';
  for (int i = 70; i < 85; ++i) seq2[size_t(i)] = 'T';
  seq2[19] = seq2[35] = seq2[69] = seq2[85] = 'C';
  owned.push_back(bam_read(sam_line("long2", 0, 171, "120M", seq2, std::string(120, '?')), &longGroup));
  const Read& lr2 = *owned.back();
  reads.push_back(owned.back().get());
  p.repeatSpans = {9, 12, 0, 9};

  EXPECT_TRUE(prepare(100, 300));
  ASSERT_EQ(G.size(), 4u);
  ASSERT_EQ(P.size(), 7u);
  const size_t g = indexOf(G, &lr), g2 = indexOf(G, &lr2);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].id, int32_t(g2));
  EXPECT_EQ(runs[2].id, int32_t(g2));
  EXPECT_EQ(runs[1].off, 20);
  EXPECT_EQ(runs[2].off, 70);
  EXPECT_EQ(G[g2].moff, 1);
  EXPECT_EQ(G[g2].mlen, 2);
  int pieces2 = 0;
  for (const ReadClip& c : P) pieces2 += c.read == &lr2 && c.moff == int32_t(g2);
  EXPECT_EQ(pieces2, 3);
  EXPECT_EQ(runs[0].id, int32_t(g));
  EXPECT_EQ(runs[0].unit, 1);
  EXPECT_EQ(runs[0].off, 50);
  EXPECT_EQ(runs[0].run, 15);
  EXPECT_EQ(G[g].moff, 0);  // first run
  EXPECT_EQ(G[g].mlen, 1);  // one run
  EXPECT_EQ(G[g].soff, 0);
  EXPECT_EQ(G[g].eoff, 120);
  int pieces = 0;
  for (const ReadClip& c : P) {
    if (c.read != &lr) continue;
    ++pieces;
    EXPECT_EQ(c.moff, int32_t(g));
    // Each piece keeps 10 bases of the homopolymer.
    EXPECT_TRUE(c.eoff == 60 || c.soff == 55) << c.soff << "-" << c.eoff;
  }
  EXPECT_EQ(pieces, 2);
  EXPECT_EQ(P[indexOf(P, &before)].moff, int32_t(indexOf(G, &before)));
  EXPECT_EQ(P[indexOf(P, &other)].moff, int32_t(indexOf(G, &other)));

  // No split without repeat spans or without an LR table.
  p.repeatSpans.clear();
  EXPECT_FALSE(prepare(100, 300));
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(P.size(), 4u);
  p.repeatSpans = {9, 12, 0, 9};
  p.lrReadGroups.clear();
  EXPECT_FALSE(prepare(100, 300));
  EXPECT_EQ(P.size(), 4u);
  EXPECT_EQ(G[indexOf(G, &lr)].mlen, 0);
  // A long read in a group without a positive LR value is never split.
  p.lrReadGroups = {1, 0};
  EXPECT_FALSE(prepare(100, 300));  // the short reads' group is now the long one, without repeats
  EXPECT_EQ(P.size(), 4u);
  EXPECT_TRUE(runs.empty());
  for (const ReadClip& c : G) EXPECT_EQ(c.marks, c.read->rg == &shortGroup ? ReadClip::kLongRead : 0);
}

TEST_F(RegionClips, RegionSettingsReachTheClips) {
  // Anchor pads go on P only; large-indel cuts come before G is taken.
  const Read& r = add("r", 0, 50, 100, shortGroup);
  p.anchorThresh = 5;
  p.anchorLength = 7;
  prepare(100, 300);
  ASSERT_EQ(P.size(), 1u);
  EXPECT_EQ(P[0].sloc, 100u);
  EXPECT_EQ(P[0].lpad, 7);
  EXPECT_EQ(G[0].lpad, 0);
  EXPECT_EQ(G[0].read, &r);
  // trim_str_errors 2 runs the homopolymer cut with five errors.
  owned.clear();
  reads.clear();
  p.anchorThresh = 0;
  p.trimStrErrors = 2;
  std::string hp = ref;
  for (int i = 150; i < 162; ++i) hp[size_t(i)] = 'A';
  hp[149] = hp[162] = 'C';
  std::string seq = hp.substr(100, 100);
  const int errs[] = {170, 173, 176, 179, 182};
  for (int n : {4, 5}) {
    SCOPED_TRACE(n);
    std::string s = seq;
    for (int i = 0; i < n; ++i) s[size_t(errs[i] - 100)] = s[size_t(errs[i] - 100)] == 'G' ? 'T' : 'G';
    owned.clear();
    reads.clear();
    owned.push_back(bam_read(sam_line("e", 0x1, 101, "100M", s, std::string(100, '?')), &shortGroup));
    reads.push_back(owned.back().get());
    Interval E;
    E.contig = "chr1";
    E.start = 100;
    E.end = 200;
    Ferrovar::prepareRegionClips(p, E, reads, hp.data(), 0, Locus(hp.size()), map, P, G, runs);
    ASSERT_EQ(P.size(), 1u);
    EXPECT_EQ(P[0].eoff, n == 5 ? 70 : 100);
    EXPECT_EQ(G[0].eoff, P[0].eoff);
  }
}

// ------------------------------------------------------- split-row merge

TEST(RegionClipsMerge, PiecesFoldIntoOneRowPerRead) {
  const size_t H = 2;
  std::vector<std::unique_ptr<testutil::TestRead>> rs;
  for (int i = 0; i < 8; ++i) rs.push_back(std::make_unique<testutil::TestRead>(Locus(10 * i), "20M", 20));
  auto clip = [&](int i) {
    ReadClip c;
    c.read = &rs[size_t(i)]->read;
    c.eoff = 20;
    return c;
  };
  // G: a, b, c unlinked; d and e linked to each other; f unlinked without
  // pieces; g, h unlinked with one piece each.
  std::vector<ReadClip> G = {clip(0), clip(1), clip(2), clip(3), clip(4), clip(5), clip(6), clip(7)};
  G[3].mate = &G[4];
  G[4].mate = &G[3];
  const double x = kExcludedRow, u = kUnscoredRow;
  struct Piece {
    int read;      // index of the read (and, unlinked, of its G clip)
    bool linked;   // key by read
    int gIndex;    // G index kept by an unlinked piece
    double v0, v1;
  };
  const Piece pieces[] = {
      {0, false, 0, -1, -2},  {0, false, 0, x, x},    {0, false, 0, -3, -4},  // a: usable ones summed
      {1, false, 1, x, x},    {1, false, 1, u, u},                            // b: none usable, one excluded
      {2, false, 2, u, u},    {2, false, 2, u, u},                            // c: all unscored
      {3, true, 0, -5, -6},                                                   // d by its read
      {4, true, 0, x, x},                                                     // e excluded
      {6, false, 6, -7, -8},                                                  // g
      {7, false, 3, -9, -9},  // keeps a linked G clip: no such key, passed over
      {7, false, 99, -9, -9}, // out of range: passed over
      {5, true, 0, -9, -9},   // linked piece whose read has no linked G clip
      {7, false, 7, u, u},    {7, false, 7, -1.5, -2.5},  // h: unscored piece ignored
  };
  std::vector<ReadClip> P;
  std::vector<double> M;
  for (const Piece& pc : pieces) {
    ReadClip c = clip(pc.read);
    c.moff = pc.gIndex;
    if (pc.linked) c.mate = &G[0];  // any link: keyed by the read
    P.push_back(c);
    M.push_back(pc.v0);
    M.push_back(pc.v1);
  }
  std::vector<double> summed(3, 7.0);
  Ferrovar::mergeSplitRows(P, G, H, M, summed);
  ASSERT_EQ(M.size(), G.size() * H);
  EXPECT_EQ(M[0], -4);
  EXPECT_EQ(M[1], -6);
  EXPECT_TRUE(excluded(M[2]));
  EXPECT_TRUE(unscored(M[4]));
  EXPECT_EQ(M[6], -5);
  EXPECT_EQ(M[7], -6);
  EXPECT_TRUE(excluded(M[8]));
  EXPECT_TRUE(unscored(M[10]));  // f: no pieces at all
  EXPECT_EQ(M[12], -7);
  EXPECT_EQ(M[13], -8);
  EXPECT_EQ(M[14], -1.5);
  EXPECT_EQ(M[15], -2.5);
  // The marks are the named bit patterns.
  uint64_t bits;
  memcpy(&bits, &M[2], sizeof bits);
  EXPECT_EQ(bits, 0xfff8000000000000ull);
}

// ------------------------------------------------------- repeat rule

TEST(RegionClipsRepeat, LongReadsCoveredByRunsLeaveTheSite) {
  // Site [200, 203). Reads of 100 bases with whole clips.
  std::vector<std::unique_ptr<testutil::TestRead>> rs;
  std::vector<Ferrovar::Run> runs;
  auto clip = [&](Locus start, uint16_t marks, int runSloc = -1, int runEloc = -1) {
    rs.push_back(std::make_unique<testutil::TestRead>(start, "100M", 100));
    ReadClip c;
    c.read = &rs.back()->read;
    c.eoff = 100;
    c.sloc = start;
    c.eloc = start + 100;
    c.marks = marks;
    if (runSloc >= 0) {
      c.moff = int32_t(runs.size());
      c.mlen = 2;
      runs.push_back({0, 3, 5, 1, 1, 2});  // far away: never covers
      runs.push_back({0, 1, 10, 12, runSloc, runEloc});
    }
    return c;
  };
  const uint16_t L = ReadClip::kLongRead;
  struct Case {
    const char* what;
    std::vector<ReadClip> G;
    bool leaves;
  };
  const Case cases[] = {
      {"two reaching, one covered", {clip(150, L, 195, 210), clip(150, L)}, true},
      {"three reaching, one covered", {clip(150, L, 195, 210), clip(150, L), clip(160, L)}, false},
      {"no long reads", {clip(150, 0, 195, 210), clip(150, 0)}, false},
      {"short reads do not count", {clip(150, L, 195, 210), clip(150, 0), clip(160, ReadClip::kChimeric)}, true},
      {"a read ending right before the site still reaches", {clip(150, L, 195, 210), clip(150, L), clip(99, L)}, false},
      {"a read ending two before it does not", {clip(150, L, 195, 210), clip(150, L), clip(98, L)}, true},
      {"a read starting two after it does not", {clip(150, L, 195, 210), clip(150, L), clip(205, L)}, true},
      {"a read starting one after it does", {clip(150, L, 195, 210), clip(150, L), clip(204, L)}, false},
      {"run starting at p + 1 covers", {clip(150, L, 201, 210), clip(150, L)}, true},
      {"run starting at p + 2 does not", {clip(150, L, 202, 210), clip(150, L)}, false},
      {"run ending at p + u does not", {clip(150, L, 195, 203), clip(150, L)}, false},
      {"run ending at p + u + 1 covers", {clip(150, L, 195, 204), clip(150, L)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ferrovar::repeatCoveredSite(c.G, runs, 200, 3), c.leaves);
  }
  // A linked long read has no runs: its overlap integers are not run indexes.
  std::vector<ReadClip> G = {clip(150, L), clip(150, L)};
  ReadClip covering = clip(150, L, 195, 210);
  G[0].mate = &G[1];
  G[0].moff = covering.moff;
  G[0].mlen = covering.mlen;
  EXPECT_FALSE(Ferrovar::repeatCoveredSite(G, runs, 200, 3));
}

// ------------------------------------------------------- breakends

TEST(RegionClipsBreakend, SupportingHaplotype) {
  // Alleles: REF, the breakend (a = 1), another ALT. Haplotypes 0..3; the
  // breakend's list is {1, 3}.
  const size_t A = 3, H = 4;
  const double nan = kUnscoredRow;
  const double la = -1.0;
  const double edge = la - 0.2;  // exactly 0.2 below: still supports
  const double inside = std::nextafter(edge, 0.0);
  struct Case {
    const char* what;
    std::vector<double> ll;  // clips x A
    std::vector<double> m;   // clips x H
    std::vector<int> haps;
    int want;
  };
  const Case cases[] = {
      {"one supporting clip decides", {-3, -1, -2}, {0, -1, 0, -5}, {1, 3}, 1},
      {"sums over supporting clips", {-3, -1, -2, -3, -1, -2}, {0, -1, 0, -5, 0, -9, 0, -1}, {1, 3}, 3},
      {"exactly 0.2 supports", {edge, la, -5, -5, la, -5}, {0, -3, 0, -1, 0, -1, 0, -2}, {1, 3}, 3},
      {"closer than 0.2 does not", {inside, la, -5, -5, la, -5}, {0, -3, 0, -1, 0, -1, 0, -2}, {1, 3}, 1},
      {"another ALT close to it", {-5, la, inside, -5, la, -5}, {0, -3, 0, -1, 0, -1, 0, -2}, {1, 3}, 1},
      {"unusable rows do not count", {nan, -1, -5, -5, -1, -5}, {0, -3, 0, -1, 0, -1, 0, -2}, {1, 3}, 1},
      {"ties go to the first", {-3, -1, -2}, {0, -2, 0, -2}, {3, 1}, 3},
      {"no support: the first", {-1, -3, -2}, {0, -1, 0, -5}, {3, 1}, 3},
      {"empty list", {-3, -1, -2}, {0, -1, 0, -5}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = c.ll.size() / A;
    EXPECT_EQ(Ferrovar::breakendHaplotype(c.ll.data(), A, 1, c.m.data(), H, n, c.haps), c.want);
  }
}

TEST(RegionClipsBreakend, HaplotypeText) {
  const std::string bases = "ACGTACGTAC";
  Haplotype lead(bases.data(), bases.size(), GenomeLoc(), false, 0, Cigar("3S7M"));
  Haplotype trail(bases.data(), bases.size(), GenomeLoc(), false, 0, Cigar("7M3S"));
  std::string out = "old";
  // ".AAC": four characters: the first two bases are the inserted part.
  Ferrovar::breakendHapText(lead, 4, true, out);
  EXPECT_EQ(out, "GTACGTAC|3S7M");
  // "CAA.": the last two.
  Ferrovar::breakendHapText(trail, 4, false, out);
  EXPECT_EQ(out, "ACGTACGT|7M3S");
  // "C." and ".C": nothing inserted.
  Ferrovar::breakendHapText(trail, 2, false, out);
  EXPECT_EQ(out, "ACGTACGTAC|7M3S");
  Haplotype del(bases.data(), bases.size(), GenomeLoc(), false, 0, Cigar("2S4M1D4M12N"));
  Ferrovar::breakendHapText(del, 3, true, out);
  EXPECT_EQ(out, "CGTACGTAC|2S4M1D4M12N");
}

}  // namespace
