// The read-count table: written and read back, and the reader's rules for
// comments, line ends, short and long lines, number bases and bad headers.
#include <gtest/gtest.h>

#include <string>

#include "algo/cnv/TargetWeightMatrix.h"
#include "base/exception.h"
#include "readdata/interval.h"
#include "support/test_util.h"

namespace {

using cnv::readTargetWeights;

TEST(CNVTables, ReadCountTableRoundTrip) {
  testutil::TempDir t;
  IntervalListEntry a, b;
  a.contig = "chr1";
  a.start = 99;
  a.end = 200;
  a.name = "A";
  b.contig = "chr10";
  b.start = 0;
  b.end = 50;
  b.name = "B|C_1";
  // Entry (1, 1) is never set below, yet the table must show 0 for it: a new matrix starts out
  // zeroed.
  cnv::TargetWeightMatrix m(2, 2);
  m.sampleNames = {"s1", "s2"};
  // The matrix holds pointers to the intervals, so a and b must outlive its use.
  m.targets = {&a, &b};
  m.set(0, 0, 3);
  // Seven digits, one more than the table keeps, to show the rounding on the way out and back.
  m.set(0, 1, 1234567);
  m.set(1, 0, 0.5);
  m.writeReadCountTable(t.file("c.tsv"));
  EXPECT_EQ(testutil::read_file(t.file("c.tsv")),
            "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\ts1\ts2\n"
            "chr1\t99\t200\tA\t3\t1.23457e+06\nchr10\t0\t50\tB|C_1\t0.5\t0\n");
  // With false the start comes back as written; with true, further down, one is taken off it, 99
  // becoming 98.
  auto r = readTargetWeights(t.file("c.tsv"), false);
  ASSERT_EQ(r->nRows, 2u);
  ASSERT_EQ(r->nCols, 2u);
  EXPECT_EQ(r->sampleNames, m.sampleNames);
  EXPECT_STREQ(r->targets[1]->contig, "chr10");
  EXPECT_EQ(r->targets[0]->start, 99u);
  EXPECT_EQ(r->targets[1]->name, "B|C_1");
  EXPECT_EQ(r->get(0, 1), 1234570.0);  // six significant digits
  auto one = readTargetWeights(t.file("c.tsv"), true);
  EXPECT_EQ(one->targets[0]->start, 98u);

  // The directory does not exist, so the file cannot be created, and the writer must throw.
  EXPECT_THROW(m.writeReadCountTable(t.file("missing/c.tsv")), RuntimeError);
}

TEST(CNVTables, ReaderRules) {
  testutil::TempDir t;
  // CRLF ends, '#' lines anywhere, octal and hex starts, a long line keeps
  // its first values, a short one is dropped, a non-number reads as 0.
  testutil::write_file(t.file("a.tsv"),
                       "#x\r\ncontig\tstart\tstop\tname\ta\tb\r\nc1\t010\t0x20\tT1\t1\t2\t9\r\n#between\r\n"
                       "c1\t40\t50\tT2\t3\r\nc2\t60\t70\tT3\tfoo\t4\r\n");
  auto m = readTargetWeights(t.file("a.tsv"), false);
  // Three data lines, but T2 has one value for two samples, so T1 and T3 remain and T3 moves up to
  // row 1.
  ASSERT_EQ(m->nRows, 2u);
  // The prefix picks the base: 010 is octal 8, and 0x20 is hex 32.
  EXPECT_EQ(m->targets[0]->start, 8u);
  EXPECT_EQ(m->targets[0]->end, 32u);
  EXPECT_EQ(m->get(0, 1), 2.0);
  EXPECT_EQ(m->targets[1]->name, "T3");
  EXPECT_EQ(m->get(1, 0), 0.0);
  EXPECT_EQ(m->get(1, 1), 4.0);
  // The last header field sits right before the CRLF; a carriage return left on it would make this
  // name differ.
  EXPECT_EQ(m->sampleNames[1], "b");

  struct Bad {
    const char* text;
    const char* message;
  };
  // In order: a header without samples, data ahead of the header, a header without data, and a
  // single row too short for its two samples. That row is dropped, which leaves no data, hence the
  // same message as the case before.
  const Bad bad[] = {
      {"contig\tstart\tstop\tname\n", "Incomplete header in the input file."},
      {"c1\t1\t2\tT\t3\ncontig\tstart\tstop\tname\ta\n", "Ill-constructed input data file."},
      {"contig\tstart\tstop\tname\ta\n", "Incorrect input target weights file."},
      {"contig\tstart\tstop\tname\ta\tb\nc1\t1\t2\tT\t3\n", "Incorrect input target weights file."},
  };
  for (const Bad& b : bad) {
    testutil::write_file(t.file("b.tsv"), b.text);
    try {
      readTargetWeights(t.file("b.tsv"), false);
      // Reached only when the reader accepts the text; without it a missing exception would pass
      // unnoticed. It does not end the test, so the remaining cases still run.
      ADD_FAILURE() << b.text;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), b.message) << b.text;
    }
  }
  EXPECT_THROW(readTargetWeights(t.file("none.tsv"), false), RuntimeError);
}

}  // namespace
