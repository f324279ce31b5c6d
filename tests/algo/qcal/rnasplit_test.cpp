// The RNA splitter's core: pieces of spliced reads, hard-clip folding,
// overhang clipping against registered splices, and the histogram bins.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/RNASplitReads.h"
#include "readdata/bam.h"
#include "readdata/read.h"

namespace {

std::unique_ptr<BAMRead> makeRead(const std::string& cigar, int pos, const std::string& seq, int mapq = 50) {
  Cigar c(cigar.c_str());
  std::vector<uint8_t> q(seq.size(), 30);
  bam1_t* b = bam1_init();
  const uint8_t rg[] = "g1";
  bam1_setup(b, "rd", 2, 0x1 | 0x20 | 0x40, 0, pos, pos + c.getReferenceLength(), static_cast<uint8_t>(mapq),
             static_cast<int>(c.size()), c.data(), 0, 5000, 321, static_cast<int>(seq.size()), seq.c_str(), q.data(),
             0, nullptr);
  bam1_aux_append(b, "XY", 'Z', 3, rg);
  std::unique_ptr<BAMRead> r(new BAMRead(b, nullptr, 0));
  bam1_free(b);
  return r;
}

std::string cigarOf(const Read* r) { return r->getCigarString(); }

struct Pieces {
  std::deque<SplitPiece> q;
  ~Pieces() {
    for (SplitPiece& p : q)
      if (p.ownsRead) delete p.read;
  }
};

TEST(RnaSplit, PiecesOfSplicedReads) {
  struct Case {
    const char* cigar;
    int pos;
    std::vector<std::pair<std::string, int>> pieces;
  } cases[] = {
      {"50M1000N50M", 100, {{"50M1050H", 100}, {"1050H50M", 1150}}},
      {"20M100N5D30M", 100, {{"20M135H", 100}, {"125H30M", 225}}},
      {"5S20M100N30M5S", 100, {{"5S20M135H", 100}, {"125H30M5S", 220}}},
      {"10M50N10M50N10M", 0, {{"10M120H", 0}, {"60H10M60H", 60}, {"120H10M", 120}}},
      {"100M", 7, {{"100M", 7}}},
      // N operations that meet, or enclose only a deletion, give no piece
      // between them.
      {"20M10N1332N30M", 100, {{"20M1372H", 100}, {"1362H30M", 1462}}},
      {"20M100N5D100N30M", 100, {{"20M235H", 100}, {"225H30M", 325}}},
      {"20M100N2I30M", 100, {{"20M130H", 100}, {"120H2I30M", 220}}},
      {"5S40M2D18M1342N30M3I5M", 100, {{"5S40M2D18M1377H", 100}, {"1407H30M3I5M", 1502}}},
  };
  for (const Case& c : cases) {
    Cigar cg(c.cigar);
    auto r = makeRead(c.cigar, c.pos, std::string(cg.getReadLength(), 'A'));
    Pieces p;
    splitRead(r.get(), -1000, 100000, nullptr, &p.q);
    ASSERT_EQ(p.q.size(), c.pieces.size()) << c.cigar;
    for (size_t i = 0; i < p.q.size(); ++i) {
      const Read* x = p.q[i].read;
      EXPECT_EQ(cigarOf(x), c.pieces[i].first) << c.cigar;
      EXPECT_EQ(static_cast<int>(x->pos), c.pieces[i].second) << c.cigar;
      EXPECT_STREQ(x->name, "rd");
      EXPECT_EQ(x->flag, 0x1 | 0x20 | 0x40);
      EXPECT_EQ(x->mapq, 50);
      EXPECT_EQ(x->mpos, 5000u);
      EXPECT_EQ(x->isize, 321);
      EXPECT_NE(bam1_aux_find(&static_cast<const BAMRead*>(x)->bam, "XY"), nullptr);
    }
    if (c.pieces.size() == 1) {
      EXPECT_EQ(p.q[0].read, r.get());  // a read without N stands for itself
      EXPECT_EQ(p.q[0].ownsRead, 0);
    }
  }
  // A segment wholly outside the window gets no piece.
  auto r = makeRead("50M1000N50M", 100, std::string(100, 'C'));
  Pieces p;
  splitRead(r.get(), 1100, 1300, nullptr, &p.q);
  ASSERT_EQ(p.q.size(), 1u);
  EXPECT_EQ(p.q[0].read->pos, 1150u);
}

TEST(RnaSplit, CleanHardClips) {
  struct Case {
    const char* in;
    const char* out;
    int folded;
  } cases[] = {
      {"120H5D30M", "125H30M", 5},
      {"10H3N2D5M4D6H", "15H5M10H", 5},
      {"30M", "30M", 0},
      {"5D10M", "5D10M", 0},
  };
  for (const Case& c : cases) {
    Cigar x(c.in);
    EXPECT_EQ(cleanHardClips(x), c.folded) << c.in;
    EXPECT_EQ(x.toString(), c.out) << c.in;
  }
}

// A reference of As with a 100-base read of As at 1000; the splice
// [1097, 2000) comes from another read of the step.
TEST(RnaSplit, OverhangsClippedWhenTheyDisagreeWithTheReference) {
  const std::string ref(3000, 'A');
  struct Case {
    int mismatches;      // among the last bases of the read
    int splice0, splice1;
    int maxBases;
    int refStart, refEnd;
    const char* cigar;
    int pos;
  } cases[] = {
      {2, 1097, 2000, 40, 0, 3000, "97M3H", 1000},
      {1, 1097, 2000, 40, 0, 3000, "100M", 1000},
      {1, 1099, 2000, 40, 0, 3000, "99M1H", 1000},   // one overhanging base that mismatches
      {41, 1059, 2000, 40, 0, 3000, "100M", 1000},   // 41 bases: above the limit
      {41, 1059, 2000, 50, 0, 3000, "59M41H", 1000},
      {51, 1049, 2000, 60, 0, 3000, "100M", 1000},   // more than half the read
      {3, 1097, 2000, 40, 0, 1098, "100M", 1000},    // reference partly outside the window
  };
  for (const Case& c : cases) {
    std::string seq(100, 'A');
    for (int i = 0; i < c.mismatches; ++i) seq[99 - i] = 'C';
    auto r = makeRead("100M", 1000, seq);
    OverhangFixer f;
    f.setLimits(c.maxBases, 1);
    f.setReference(ref.data() + c.refStart, c.refStart, c.refEnd);
    f.addPiece(pieceOf(r.get(), 0));
    f.addSplice(Splice{c.splice0, c.splice1});
    f.addSplice(Splice{c.splice0, c.splice1});  // a second registration changes nothing
    ASSERT_EQ(f.pieces.size(), 1u);
    EXPECT_EQ(cigarOf(f.pieces[0].read), c.cigar) << c.mismatches << " " << c.splice0;
    EXPECT_EQ(static_cast<int>(f.pieces[0].read->pos), c.pos);
    EXPECT_EQ(f.spliceCount(), 1u);
    if (f.pieces[0].ownsRead) delete f.pieces[0].read;
  }
  // A left overhang, found when the piece is added after the splice.
  std::string seq(100, 'A');
  seq[0] = seq[1] = 'G';
  auto r = makeRead("100M", 1000, seq);
  OverhangFixer f;
  f.setReference(ref.data(), 0, 3000);
  f.addSplice(Splice{500, 1003});
  f.addPiece(pieceOf(r.get(), 0));
  EXPECT_EQ(cigarOf(f.pieces[0].read), "3H97M");
  EXPECT_EQ(f.pieces[0].read->pos, 1003u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.pieces[0].read->getBases()), 97), std::string(97, 'A'));
  delete f.pieces[0].read;
}

TEST(RnaSplit, HistogramBins) {
  std::map<int, int> h{{0, 3}, {7, 2}, {45, 1}, {44, 4}};
  std::string text = histogramText(h);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 23);
  EXPECT_EQ(text.substr(0, 8), "0 3\n2 0\n");
  EXPECT_NE(text.find("6 2\n"), std::string::npos);
  EXPECT_NE(text.find("44 5\n"), std::string::npos);
  EXPECT_EQ(histogramText({{9, 4}, {3, 1}}), "0 5\n");
  EXPECT_EQ(histogramText({}), "");
  // Largest 1000: (1010 / 20) = 50, width 50, 21 bins.
  std::string big = histogramText({{1000, 1}});
  EXPECT_EQ(big.substr(big.size() - 7), "1000 1\n");
}

}  // namespace
