#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/CigarUtils.h"

namespace {

std::string str(const Cigar& c) { return c.toString(); }

TEST(Cigar, Parse) {
  struct Case {
    const char* text;
    const char* want;  // "" = malformed (empty Cigar)
  } cases[] = {
      {"10M5M", "15M"},
      {"5S10M2I3D1N4=2X1H1P1B", "5S10M2I3D1N4=2X1H1P1B"},
      {"007M", "7M"},
      {"3M0I2M", ""},
      {"M", ""},
      {"5", ""},
      {"", ""},
      {"5Q", ""},
      {"5M3", ""},
      {"-5M", ""},
      // Lengths are held in 28 bits.
      {"268435455M", "268435455M"},
      {"268435456M", ""},
      {"4294967297M", ""},                  // wraps to 1 in 32 bits
      {"99999999999999999999999M", ""},     // more digits than 64 bits hold
      {"268435455M1M", ""},                 // merged length too long
      {"200000000M68435456M", ""},
      {"200000000M68435455M", "268435455M"},
  };
  for (const Case& c : cases) {
    Cigar cig(c.text);
    EXPECT_EQ(str(cig), c.want) << c.text;
    EXPECT_EQ(cig.empty(), std::string(c.want).empty()) << c.text;
  }
}

TEST(Cigar, LengthsAndMerge) {
  Cigar c("5S10M2I3D1N4=2X1H1P");
  EXPECT_EQ(c.getReadLength(), 5 + 10 + 2 + 4 + 2);
  EXPECT_EQ(c.getReferenceLength(), 10 + 3 + 1 + 4 + 2);
  EXPECT_TRUE(c.hasN());
  EXPECT_FALSE(Cigar("10M").hasN());
  EXPECT_EQ(Cigar().toString(), "");

  Cigar b;
  b.add(BAM_CMATCH, 3);
  b.add(BAM_CMATCH, 4);
  b.add(BAM_CINS, 1);
  b.add(BAM_CMATCH, 2);
  EXPECT_EQ(str(b), "7M1I2M");
  // A merge past 28 bits starts a second operation rather than wrapping.
  Cigar big;
  big.add(BAM_CMATCH, Cigar::kMaxLength);
  big.add(BAM_CMATCH, 2);
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big.len(0), Cigar::kMaxLength);
  EXPECT_EQ(big.len(1), 2u);
}

TEST(CigarUtils, TrimInPlace) {
  struct Case {
    const char* cigar;
    int start, end;
    const char* want;
  } cases[] = {
      {"10M2D10M", 0, 10, "10M2D"},
      {"10M2D10M", 10, 20, "2D10M"},
      {"10M2D10M", 2, 8, "6M2D"},
      {"10M2D10M", 0, 20, "10M2D10M"},
      {"5S10M", 3, 12, "2S7M"},
      {"4M2I4M", 3, 7, "1M2I1M"},
      {"4M2I4M", 4, 6, "2I"},
      {"10M", 3, 3, ""},
  };
  for (const Case& c : cases) {
    Cigar cig(c.cigar);
    trimCigar(cig, c.start, c.end);
    EXPECT_EQ(str(cig), c.want) << c.cigar << " [" << c.start << "," << c.end << ")";
  }
}

TEST(CigarUtils, TrimCopyingReadWindow) {
  struct Case {
    const char* cigar;
    int start, end;
    const char* want;
    int refStart, refEnd;
  } cases[] = {
      {"5S10M", 3, 12, "2S7M", 0, 7},
      {"10M2D10M", 5, 15, "5M2D5M", 5, 17},
      // A deletion at a window edge is not strictly inside: left out.
      {"10M2D10M", 10, 20, "10M", 12, 22},
      {"10M2D10M", 0, 10, "10M", 0, 10},
      {"4M3I4M", 2, 9, "2M3I2M", 2, 6},
  };
  for (const Case& c : cases) {
    Cigar out("99M");
    int rs = -7, re = -7;
    trimCigar(Cigar(c.cigar), c.start, c.end, out, rs, re);
    EXPECT_EQ(str(out), c.want) << c.cigar;
    EXPECT_EQ(rs, c.refStart) << c.cigar;
    EXPECT_EQ(re, c.refEnd) << c.cigar;
  }
  // Nothing to cut: out emptied, the span left at its starting values.
  Cigar out("3M");
  int rs = 0, re = 0;
  trimCigar(Cigar("10M"), 0, 0, out, rs, re);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rs, 10);
  EXPECT_EQ(re, 0);
}

TEST(CigarUtils, TrimCopyingReferenceWindow) {
  struct Case {
    const char* cigar;
    int start, end;
    const char* want;
    int readStart, readEnd;
  } cases[] = {
      {"10M2D10M", 5, 17, "5M2D5M", 5, 15},
      {"4M3I4M", 2, 6, "2M3I2M", 2, 9},
      // An insertion at the window's edge is not strictly inside it.
      {"4M3I4M", 4, 8, "4M", 7, 11},
      {"3S10M", 0, 4, "4M", 3, 7},
  };
  for (const Case& c : cases) {
    Cigar out;
    int rs = -7, re = -7;
    trimCigarToRef(Cigar(c.cigar), c.start, c.end, out, rs, re);
    EXPECT_EQ(str(out), c.want) << c.cigar;
    EXPECT_EQ(rs, c.readStart) << c.cigar;
    EXPECT_EQ(re, c.readEnd) << c.cigar;
  }
}

TEST(CigarUtils, ProjectCigar) {
  struct Case {
    const char* read;
    const char* hap;
    int hapStart;
    const char* want;
    int offset;
  } cases[] = {
      {"10M", "8M2I10M", 5, "3M2I5M", 5},
      {"10M", "8M2D10M", 5, "3M2D7M", 5},
      {"10M", "20M", 4, "10M", 4},
      // The read starts inside a haplotype insertion.
      {"6M", "5M3I10M", 6, "2I4M", 5},
      // A read deletion over haplotype matches; a read deletion at the very
      // start moves the offset instead.
      {"3M2D3M", "20M", 2, "3M2D3M", 2},
      {"2D5M", "20M", 2, "5M", 4},
      // A read deletion over a haplotype insertion cancels.
      {"3M2D3M", "5M2I10M", 2, "6M", 2},
      // Read soft clips and insertions stay as they are.
      {"2S6M1I3M", "30M", 10, "2S6M1I3M", 10},
      // The read runs past the haplotype's end.
      {"8M", "5M", 2, "8M", 2},
      // A haplotype deletion right where the read starts goes into the offset.
      {"4M", "3M2D5M", 3, "4M", 5},
  };
  for (const Case& c : cases) {
    Cigar out;
    int off = CigarUtils::projectCigar(Cigar(c.read), Cigar(c.hap), c.hapStart, out);
    EXPECT_EQ(str(out), c.want) << c.read << " on " << c.hap << " at " << c.hapStart;
    EXPECT_EQ(off, c.offset) << c.read << " on " << c.hap << " at " << c.hapStart;
  }
  // Past the haplotype's bases: a copy of the read CIGAR, offset continues
  // linearly beyond the haplotype's reference span.
  Cigar out;
  EXPECT_EQ(CigarUtils::projectCigar(Cigar("4M"), Cigar("8M2I"), 12, out), 8 + 12 - 10);
  EXPECT_EQ(str(out), "4M");
  // An empty read CIGAR leaves out as it was.
  Cigar keep("7M");
  EXPECT_EQ(CigarUtils::projectCigar(Cigar(), Cigar("8M2D10M"), 9, keep), 11);
  EXPECT_EQ(str(keep), "7M");
}

TEST(CigarUtils, LeftAlignSequentially) {
  struct Case {
    const char* cigar;
    std::string ref, read;
    bool checkRef;
    const char* want;
  } cases[] = {
      {"3M1D2M", "AAAAAA", "AAAAA", false, "1D5M"},
      {"5M2D3M", "ACGTACACGT", "ACGTACGT", false, "4M2D4M"},
      // CA inserted into CACACA, placed at the rightmost equivalent spot.
      {"8M2I2M", "GTCACACAGT", "GTCACACACAGT", false, "2M2I8M"},
      // Nothing to move.
      {"4M1I4M", "ACGTACGT", "ACGTTACGT", false, "3M1I5M"},
      {"4M1I4M", "ACGTACGT", "ACGTGACGT", false, "4M1I4M"},
      // An indel only moves inside the M right before it.
      {"2M1D2M1D2M", "AAAAAAAA", "AAAAAA", false, "1D2M1D4M"},
      {"2S3M1I2M", "TTTTT", "GGTTTTTT", false, "2S3M1I2M"},
      {"", "", "", false, ""},
  };
  for (const Case& c : cases) {
    Cigar out;
    CigarUtils::leftAlignCigarSequentially(Cigar(c.cigar), c.ref.data(), int(c.ref.size()), c.read.data(),
                                           int(c.read.size()), 0, 0, out, c.checkRef);
    EXPECT_EQ(str(out), c.want) << c.cigar << " " << c.ref << "/" << c.read;
  }
  // With the reference check an insertion moves only over read bases that
  // match the reference: the read's first C stands against a G.
  std::string ref = "GCT", read = "CCCT";
  Cigar out;
  CigarUtils::leftAlignCigarSequentially(Cigar("2M1I1M"), ref.data(), 3, read.data(), 4, 0, 0, out, false);
  EXPECT_EQ(str(out), "1I3M");
  CigarUtils::leftAlignCigarSequentially(Cigar("2M1I1M"), ref.data(), 3, read.data(), 4, 0, 0, out, true);
  EXPECT_EQ(str(out), "1M1I2M");
  // In place, and with start indexes into longer sequences.
  std::string r2 = "xxAAAAAA", q2 = "yAAAAA";
  Cigar c("3M1D2M");
  CigarUtils::leftAlignCigarSequentially(c, r2.data(), int(r2.size()), q2.data(), int(q2.size()), 2, 1, c, false);
  EXPECT_EQ(str(c), "1D5M");
}

TEST(CigarUtilsDeath, TrimRejectsOperatorsItCannotPlace) {
  Cigar c("5M3N5M");
  EXPECT_DEATH(trimCigar(c, 0, 10), "void trimCigar\\(Cigar ?&, int, int\\)");
}

}  // namespace
