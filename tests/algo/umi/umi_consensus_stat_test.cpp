// The UMI metrics record: addition, the "#UMI metrics" report and reading
// it back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/umi/ConsensusStat.h"

namespace {

// Runs write against an in-memory stream and returns the report text. The consensus rates go to
// stderr instead, so they are captured separately and handed back through err when the caller asks
// for them.
std::string report(const ConsensusStat& s, std::string* err = nullptr) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  testing::internal::CaptureStderr();
  s.write(out);
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  // open_memstream brings text and size up to date only on a flush or close, so the close has to
  // come before the string is built. The buffer then belongs to the caller, hence the free.
  std::fclose(out);
  std::string r(text, size);
  std::free(text);
  return r;
}

// Parses text through a read-only memory stream, so the const_cast never leads to a write into the
// string. The result is read's own return value: 0 on success, -1 when any line was rejected.
int readBack(const std::string& text, ConsensusStat& s, std::string* err = nullptr) {
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  testing::internal::CaptureStderr();
  const int r = s.read(in);
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  std::fclose(in);
  return r;
}

// With every count at zero the four scalar lines are still printed, but no section headings.
const char kHead0[] =
    "#UMI metrics\ninput reads: 0\noutput reads: 0\npair overlapped groups: 0\npair non-overlapped groups: 0\n";

TEST(UmiMetrics, EmptyRecordAndOverlapPairs) {
  ConsensusStat s;
  std::string err;
  EXPECT_EQ(report(s, &err), kHead0);
  EXPECT_EQ(err, "");
  s.pairOverlap = 7;
  s.pairNonOverlap = 9;
  EXPECT_NE(report(s).find("pair overlapped groups: 7\npair non-overlapped groups: 9\n"), std::string::npos);
  // One nonzero count switches both lines to the second pair. The first pair's 7 and 9 vanish and
  // the report shows 0 and 1, with no mixing or summing.
  s.pairNonOverlap2 = 1;  // the second pair, once it has any count
  EXPECT_NE(report(s).find("pair overlapped groups: 0\npair non-overlapped groups: 1\n"), std::string::npos);
}

ConsensusStat full() {
  ConsensusStat s;
  s.nobs = 1000;
  s.nsub = 4;
  s.nins = 1;
  s.duplexNobs = 500;
  s.duplexNsub = 2;
  s.groupSizeHistogram = {{1, 50}, {3, 7}, {12, 1}};
  s.duplexHistogram = {{-1, 3}, {21, 4}};
  // Slot i stands for necc i + 1: slot 0 is printed as necc 1 and slot 9 as necc 10.
  s.correctedGroups[0] = 5;
  s.correctedReads[0] = 11;
  s.correctedGroups[9] = 1;
  s.correctedReads[9] = 2;
  s.ambiguousGroups[1] = 3;
  s.ambiguousReads[1] = 6;
  s.pairOverlap = 4;
  s.pairNonOverlap = 6;
  s.inputReads = 120;
  s.outputReads = 40;
  // Three and one out of four bases give the ratios 0.750000 and 0.250000 in the report.
  s.inputBqHistogram[30] = 3;
  s.inputBqHistogram[40] = 1;
  s.outputBqHistogram[127] = 2;
  return s;
}

TEST(UmiMetrics, ReportTextAndReadBack) {
  std::string err;
  const std::string text = report(full(), &err);
  EXPECT_EQ(text,
            "#UMI metrics\ninput reads: 120\noutput reads: 40\npair overlapped groups: 4\n"
            "pair non-overlapped groups: 6\n"
            "\n#group size histogram:\nsize\tcounts\n1\t50\n3\t7\n12\t1\n"
            "\n#duplex stat:\n-1\t3\n21\t4\n"
            "\n#group corrections\nnecc\tgroups\treads\n1\t5\t11\n10\t1\t2\n"
            "\n#ambiguous group corrections\nnecc\tgroups\treads\n2\t3\t6\n"
            "\n#input BQ hist\nBQ\tbases\tratio\n30\t3\t0.750000\n40\t1\t0.250000\n"
            "\n#output BQ hist\nBQ\tbases\tratio\n127\t2\t1.000000\n");
  // Each rate is a count over its own nobs: 4 / 1000 and 2 / 500 both print as 0.004.
  EXPECT_EQ(err,
            "\n#consensus stat: nobs 1000 nsub 4 sub rate 0.004 nins 1 ins rate 0.001 ndel 0 del rate 0\n"
            "\n#duplex consensus stat: nobs 500 nsub 2 sub rate 0.004\n");
  ConsensusStat back;
  EXPECT_EQ(readBack(text, back), 0);
  // Every number of the file comes back; the consensus counters are not in it.
  EXPECT_EQ(report(back), text);
  EXPECT_EQ(back.nobs, 0);
  EXPECT_EQ(back.correctedReads[9], 2);
  EXPECT_EQ(back.ambiguousGroups[1], 3);
  // Written with the second overlap pair, read into the first.
  ConsensusStat second;
  second.pairOverlap2 = 2;
  second.pairNonOverlap2 = 3;
  ConsensusStat b2;
  EXPECT_EQ(readBack(report(second), b2), 0);
  EXPECT_EQ(b2.pairOverlap, 2);
  EXPECT_EQ(b2.pairNonOverlap, 3);
  EXPECT_EQ(b2.pairOverlap2, 0);

  // An all-zero input histogram suppresses both histogram sections.
  ConsensusStat out;
  out.outputBqHistogram[20] = 9;
  EXPECT_EQ(report(out), kHead0);
}

TEST(UmiMetrics, AddAndAddAll) {
  ConsensusStat a = full(), b = full();
  a.add(b);
  EXPECT_EQ(a.nobs, 2000);
  EXPECT_EQ(a.duplexNsub, 4);
  // Histograms merge by key, so size 3 goes from 7 to 7 + 7 = 14.
  EXPECT_EQ(a.groupSizeHistogram.at(3), 14);
  EXPECT_EQ(a.inputReads, 240);
  EXPECT_EQ(a.pairNonOverlap, 12);
  EXPECT_EQ(a.correctedGroups[0], 5);  // left alone by add
  EXPECT_EQ(a.inputBqHistogram[30], 3);
  ConsensusStat c;
  c.groupSizeHistogram[99] = 1;
  c.addAll(b);
  // Key 99 survives beside 1, 3 and 12 from b, so addAll merges into the map rather than replacing
  // it.
  EXPECT_EQ(c.groupSizeHistogram.size(), 4u);
  EXPECT_EQ(c.correctedReads[9], 2);
  EXPECT_EQ(c.outputBqHistogram[127], 2);
}

// A record cleared this way adds nothing, whatever it held.
TEST(UmiMetrics, ClearAddedLeavesNothingForAdd) {
  ConsensusStat s = full();
  // full() leaves these five counters at zero. Without values here, the test could not notice
  // clearAdded missing one of them.
  s.ndel = 3;
  s.duplexNins = 2;
  s.duplexNdel = 1;
  s.pairOverlap2 = 3;
  s.pairNonOverlap2 = 5;
  s.clearAdded();
  ConsensusStat a = full();
  std::string err0, err1;
  const std::string before = report(a, &err0);
  a.add(s);
  EXPECT_EQ(report(a, &err1), before);
  // The consensus counters appear only on stderr, so comparing the report text alone would not
  // cover them.
  EXPECT_EQ(err1, err0);
  EXPECT_EQ(a.pairOverlap2 + a.pairNonOverlap2, 0);
  EXPECT_EQ(a.duplexNdel, 0);
  // What add does not read stays.
  EXPECT_EQ(s.correctedGroups[0], 5);
  EXPECT_EQ(s.inputBqHistogram[30], 3);
}

TEST(UmiMetrics, ReadFailures) {
  struct Case {
    const char* what;
    std::string text;
    int64_t inputReads, outputReads;
    const char* err;
  };
  // A bad scalar ends the read at once, while an unknown line or a bad row only makes the result
  // -1 and later lines still count. The checks after the loop pick cases by index, so keep the
  // order.
  const Case cases[] = {
      {"unknown line", "#UMI metrics\ninput reads: 5\nfoo\noutput reads: 6\n", 5, 6, "Unknown line : foo\n"},
      {"scalar stops at once", "input reads: x\noutput reads: 6\n", 0, 0, ""},
      {"bad row ends the section", "#group size histogram:\nsize\tcounts\n1\t2\n3\n\noutput reads: 6\n", 0, 6, ""},
      {"necc without a slot", "#group corrections\nnecc\tgroups\treads\n11\t1\t1\n1\t2\t3\n", 0, 0, ""},
      {"quality without a slot", "#input BQ hist\nBQ\tbases\tratio\n128\t1\t1.0\n-1\t1\t1.0\n5\t2\t1.0\n", 0, 0, ""},
  };
  for (const Case& c : cases) {
    ConsensusStat s;
    std::string err;
    EXPECT_EQ(readBack(c.text, s, &err), -1) << c.what;
    EXPECT_EQ(s.inputReads, c.inputReads) << c.what;
    EXPECT_EQ(s.outputReads, c.outputReads) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
  ConsensusStat s;
  EXPECT_EQ(readBack(cases[2].text, s), -1);
  // Row 1 was stored before the incomplete row 3, which leaves no entry behind.
  EXPECT_EQ(s.groupSizeHistogram.size(), 1u);
  EXPECT_EQ(readBack(cases[3].text, s), -1);
  // The rejected necc 11 does not end its section: the next row still fills slot 0.
  EXPECT_EQ(s.correctedGroups[0], 2);
  EXPECT_EQ(s.correctedReads[0], 3);
  EXPECT_EQ(readBack(cases[4].text, s), -1);
  EXPECT_EQ(s.inputBqHistogram[5], 2);
  // Quality 128 is dropped, not clamped into the last slot.
  EXPECT_EQ(s.inputBqHistogram[127], 0);
}

}  // namespace
