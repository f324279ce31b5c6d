// Recalibration data model: the empirical-quality estimate, quantization,
// covariate keys, the table file reader and writer, partial files and the
// read side's lookup tables and static levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "algo/qcal/QualCal.h"
#include "algo/qcal/QualCalTable.h"
#include "algo/qcal/RecalApply.h"
#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Runs fn with stderr redirected and returns what it printed. googletest allows one stderr capture
// at a time, and an exception leaving fn would skip GetCapturedStderr and leave the capture open,
// so callers that expect a throw catch it inside the lambda.
std::string captureErr(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// A table text: the three RecalTables given as row lists (without the
// format lines, which are computed).
std::string tableText(const std::vector<std::string>& t0, const std::vector<std::string>& t1,
                      const std::vector<std::string>& t2, int tables = 5, int cmax = 500) {
  // The count in the first line is the caller's number and is not derived from what follows. The
  // body holds five tables, Arguments, Quantized and the three RecalTables, so 3 or 0 gives a
  // header that disagrees with the body.
  std::string s = "#:PELMORIX_QCAL_TABLE.V1:" + std::to_string(tables) + "\n";
  s += "#:PELMORIX_QCAL_TABLE:2:17;\n#:PELMORIX_QCAL_TABLE:Arguments:x\nArgument\tValue\n";
  // Seventeen rows in alphabetical order, matching the 2:17 in the format line above. The nullptr
  // holds the place of maximum_cycle_value, which the loop fills from cmax. Adding or dropping an
  // entry means changing the 17 too.
  const char* args[] = {"binary_tag_name\tnull", "covariate\tA,B", "default_platform\tnull",
                        "deletions_default_quality\t45", "force_platform\tnull", "indels_context_size\t3",
                        "insertions_default_quality\t45", "low_quality_tail\t2", nullptr,
                        "mismatches_context_size\t2", "mismatches_default_quality\t-1", "no_standard_covs\tfalse",
                        "quantizing_levels\t16", "recalibration_report\tnull", "run_without_dbsnp\tfalse",
                        "solid_nocall_strategy\tTHROW_EXCEPTION", "solid_recal_mode\tSET_Q_ZERO"};
  for (const char* a : args) s += a ? std::string(a) + "\n" : "maximum_cycle_value\t" + std::to_string(cmax) + "\n";
  s += "\n#:PELMORIX_QCAL_TABLE:3:94\n#:PELMORIX_QCAL_TABLE:Quantized:Quality quantization map\n"
       "QualityScore\tCount\tQuantizedScore\n";
  // An identity map with zero counts, so quantization leaves the qualities of tests built on this
  // text alone. The 94 rows, 0 to 93, must agree with the 3:94 of the format line.
  for (int q = 0; q < 94; ++q) s += std::to_string(q) + "\t0\t" + std::to_string(q) + "\n";
  s += "\n";
  // The row count comes from rows.size(), so a malformed row is refused for its own content and
  // not for a count that disagrees. An empty list gives a table with count 0 and just the column
  // header.
  auto table = [&](const char* name, int cols, const char* header, const std::vector<std::string>& rows) {
    s += "#:PELMORIX_QCAL_TABLE:" + std::to_string(cols) + ":" + std::to_string(rows.size()) + "\n";
    s += std::string("#:PELMORIX_QCAL_TABLE:") + name + ":\n" + header + "\n";
    for (const std::string& r : rows) s += r + "\n";
    s += "\n";
  };
  table("RecalTable0", 6, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", t0);
  table("RecalTable1", 6, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", t1);
  table("RecalTable2", 8, "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
                          "Observations\tErrors", t2);
  return s;
}

}  // namespace

TEST(QualCalMath, EmpiricalQualityWorkedExamples) {
  // The arguments are observations, highest quality allowed, reported quality and errors. Without
  // observations the reported quality comes back. 10 errors in 1000 is a rate of 0.01, or Q20: a
  // reported 20 stays 20, while a reported 30 moves one step to 29, so the reported value weighs
  // heavily against the data.
  EXPECT_EQ(qcal::empiricalQuality(0, 93, 30, 0), 30);
  EXPECT_EQ(qcal::empiricalQuality(1000, 93, 20, 10), 20);
  EXPECT_EQ(qcal::empiricalQuality(1000, 93, 30, 10), 29);
  EXPECT_EQ(qcal::empiricalQuality(10, 93, 45, 0), 45);
  // Limited to the maximum quality, and huge counts scale without overflow.
  EXPECT_EQ(qcal::empiricalQuality(0, 20, 30, 0), 20);
  EXPECT_EQ(qcal::empiricalQuality(int64_t(1) << 40, 93, 30, (int64_t(1) << 40) / 1000.0), 30);
  // The largest counts a table may hold, and errors far past the count
  // (UBSan watches the arithmetic).
  const int64_t most = INT64_MAX - 2;
  // INT64_MAX - 2 is 9223372036854775805, the count that the reader test below accepts as the
  // largest observations cell, while 9223372036854775806 is refused there. If the limit changes,
  // both tests have to move together.
  EXPECT_EQ(qcal::empiricalQuality(most, 93, 30, static_cast<double>(most) / 1000.0), 30);
  // 1e30 does not fit in an int64_t and -1e30 is a negative error count, so converting either one
  // without limiting it first would be undefined behaviour. The checks ask just for a result
  // within 0 to 93, and a NaN fails them as well, since comparisons with it are false.
  for (double errors : {1e30, 5e18, -1e30}) {
    const double q = qcal::empiricalQuality(most, 93, 30, errors);
    EXPECT_TRUE(q >= 0 && q <= 93) << errors << ": " << q;
    const double r = qcal::empiricalQuality(100, 93, 30, errors);
    EXPECT_TRUE(r >= 0 && r <= 93) << errors << ": " << r;
  }
}

// Sixteen levels mean sixteen intervals over 0 to 93. For an all-zero histogram these are 0 to 78
// merged into one that maps to 93, plus the fifteen single qualities 79 to 93. With counts at 30
// they are 0 to 29, 30 alone, 31 to 80 and the thirteen singles 81 to 93, so 3 + 13 = 16.
TEST(QualCalMath, QuantizationOfHistograms) {
  std::vector<int64_t> h(94, 0);
  std::vector<int> q = qcal::quantizeQualities(h, 93, 6, 16);
  for (int i = 0; i <= 78; ++i) EXPECT_EQ(q[i], 93) << i;
  for (int i = 79; i <= 93; ++i) EXPECT_EQ(q[i], i) << i;
  h[30] = 1000;
  q = qcal::quantizeQualities(h, 93, 6, 16);
  for (int i = 0; i <= 29; ++i) EXPECT_EQ(q[i], 93) << i;
  EXPECT_EQ(q[30], 30);
  for (int i = 31; i <= 80; ++i) EXPECT_EQ(q[i], 93) << i;
  for (int i = 81; i <= 93; ++i) EXPECT_EQ(q[i], i) << i;
  // Level counts outside 1..94 are clamped: one interval, or none merged.
  q = qcal::quantizeQualities(h, 93, 6, 0);
  // With a single interval both ends of the range share a value, and the test does not pin which
  // one. With 94 levels or more each quality keeps an interval of its own, so the map is the
  // identity whatever the histogram holds.
  EXPECT_EQ(q[0], q[93]);
  q = qcal::quantizeQualities(h, 93, 6, 500);
  for (int i = 0; i <= 93; ++i) EXPECT_EQ(q[i], i);
}

TEST(QualCalMath, StaticLevels) {
  // Levels may come unsorted, and qualities below 6 keep their value. Without down, the expected
  // values fit rounding by error probability and not by distance in quality: 10 and 20 stand for
  // 0.1 and 0.01, whose midpoint 0.055 is about Q12.6, so 12 goes to 10 and 13 to 20. With down, a
  // quality falls to the level at or below it, so 19 gives 10, and 9, under the lowest level,
  // gives 6.
  struct Case {
    std::vector<int32_t> levels;
    bool down;
    std::vector<std::pair<int, int>> expect;  // quality -> mapped
  } cases[] = {
      {{10, 20, 30}, false, {{0, 0}, {5, 5}, {6, 6}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {93, 30}}},
      {{30, 10, 20}, true, {{5, 5}, {6, 6}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {93, 30}}},
      {{25}, false, {{5, 5}, {6, 25}, {93, 25}}},
  };
  for (const Case& c : cases) {
    QuantizationMap m;
    m.setIdentity(94);
    m.setStaticLevels(c.levels, c.down);
    for (auto [q, v] : c.expect) EXPECT_EQ(m.quantized[q], v) << "level set " << c.levels[0] << " q " << q;
  }
  // An empty level list leaves the map as setIdentity made it. A single level is the other
  // extreme: in the {25} case above it takes in the qualities from 6 up, including 6 itself.
  QuantizationMap id;
  id.setIdentity(94);
  id.setStaticLevels({}, false);
  EXPECT_EQ(id.quantized[40], 40);
}

// Keys use two bits for each base, A=0, C=1, G=2, T=3, with the current base in the high bits and
// the one sequenced before it in the low bits. A context of two therefore fills 0 to 15, and 16 is
// free to mean missing. After bases come the first kept base and the number of bases kept.
TEST(QualCalKeys, ContextKeys) {
  const uint8_t* bases = reinterpret_cast<const uint8_t*>("ACGTNACG");
  std::vector<int32_t> k(8);
  qcal::contextKeys(8, 2, k.data(), 16, bases, 0, 8, false);
  // base i >= 1: code(i) * 4 + code(i - 1); the N makes its own and the next
  // base's context missing.
  EXPECT_EQ(k, (std::vector<int32_t>{16, 1 * 4 + 0, 2 * 4 + 1, 3 * 4 + 2, 16, 16, 1 * 4 + 0, 2 * 4 + 1}));
  // Reverse: complemented, from the end down.
  qcal::contextKeys(4, 2, k.data(), 16, bases, 0, 4, true);
  // sequencing order T(3)->A, G->C, C->G, A->T: base 3 (T, comp A=0) first.
  EXPECT_EQ(k[3], 16);
  EXPECT_EQ(k[2], 1 * 4 + 0);  // C (comp of G) after A
  EXPECT_EQ(k[1], 2 * 4 + 1);
  // A key is stored at the base's position in the read but built in sequencing order. Stored base
  // 0 is A, complemented to T (3), and the base sequenced just before it is stored base 1, C
  // complemented to G (2), which gives 3 * 4 + 2 = 14.
  EXPECT_EQ(k[0], 3 * 4 + 2);
  // Outside the kept range, and a kept range shorter than k.
  qcal::contextKeys(8, 2, k.data(), 16, bases, 1, 2, false);
  // Bases 1 and 2 are kept. Base 1 has no key although base 0 exists, because a context may not
  // reach outside the kept range. Base 2 is G after C, 2 * 4 + 1 = 9. Slots outside the range are
  // overwritten with the missing key: k[0] still held 14 from the call before.
  EXPECT_EQ(k[0], 16);
  EXPECT_EQ(k[1], 16);
  EXPECT_EQ(k[2], 2 * 4 + 1);
  EXPECT_EQ(k[3], 16);
  qcal::contextKeys(8, 3, k.data(), 64, bases, 0, 2, false);
  // Two kept bases cannot hold a context of three, so the whole output is the missing key, here 4
  // * 4 * 4 = 64, including the six slots past the kept range.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(k[i], 64);
}

TEST(QualCalKeys, CycleKeys) {
  AlignQualBase set;
  // Cycle c is stored as key c + cmax, so cycles -500 to 500 become keys 0 to 1000, and 1001 is
  // the first value left over to mean missing.
  const int cmax = 500, missing = 2 * cmax + 1;
  // One base more than cmax, so the read of 501 bases further down has real storage behind it and
  // is refused for its length alone.
  std::vector<uint8_t> bases(501, 'A');
  std::vector<int32_t> sub(501), ind(501);
  // A reverse read of 100 bases: stored base 0 has cycle 100, the last 1;
  // as second of a pair -100 and -1.
  qcal::cycleKeys(bases.data(), 100, 0, false, true, -cmax, cmax, ind.data(), missing, cmax,
                  set.cycleRow(true, false), sub.data());
  // cycleKeys takes second of pair and then reverse, whereas cycleRow takes reverse first, so
  // (false, true) goes with cycleRow(true, false). Keep the two calls in step when changing a
  // case, or the row belongs to another orientation.
  EXPECT_EQ(sub[0], cmax + 100);
  EXPECT_EQ(sub[99], cmax + 1);
  // Indel keys are withheld near the ends of a read. The checks bracket the start at bases 3 and
  // 4, and find base 96, the fourth from the end, without a key. A read of 8 bases is nothing but
  // margin, which is why the forward case below expects missing throughout.
  EXPECT_EQ(ind[3], missing);
  EXPECT_EQ(ind[4], sub[4]);
  EXPECT_EQ(ind[96], missing);
  qcal::cycleKeys(bases.data(), 100, 0, true, true, -cmax, cmax, ind.data(), missing, cmax, set.cycleRow(true, true),
                  sub.data());
  EXPECT_EQ(sub[0], cmax - 100);
  EXPECT_EQ(sub[99], cmax - 1);
  qcal::cycleKeys(bases.data(), 8, 0, false, false, -cmax, cmax, ind.data(), missing, cmax,
                  set.cycleRow(false, false), sub.data());
  EXPECT_EQ(sub[0], cmax + 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ind[i], missing);
  // Flow platform: T, A, C, G runs share a cycle.
  const uint8_t* flow = reinterpret_cast<const uint8_t*>("TTACGGTA");
  // A new cycle starts when the bases fall back in the order T, A, C, G. TT, A, C and GG run
  // through that order once and share cycle 1. The next T opens cycle 2, and the A after it stays
  // there. This platform passes nullptr where the calls above pass a cycleRow.
  qcal::cycleKeys(flow, 8, 6, false, false, -cmax, cmax, ind.data(), missing, cmax, nullptr, sub.data());
  EXPECT_EQ(std::vector<int32_t>(sub.begin(), sub.begin() + 8),
            (std::vector<int32_t>{cmax + 1, cmax + 1, cmax + 1, cmax + 1, cmax + 1, cmax + 1, cmax + 2, cmax + 2}));
  // Errors.
  try {
    qcal::cycleKeys(bases.data(), 501, 0, false, false, -cmax, cmax, ind.data(), missing, cmax,
                    set.cycleRow(false, false), sub.data());
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("cycle 501 exceeding the maximum allowed: 500"), std::string::npos);
  }
  // Ten bases lie well inside the cycle range, so it is platform index 4 itself that is refused
  // here.
  EXPECT_THROW(qcal::cycleKeys(bases.data(), 10, 4, false, false, -cmax, cmax, ind.data(), missing, cmax, nullptr,
                               sub.data()),
               InvalidArgument);
}

TEST(QualCalKeys, Platforms) {
  // Matching ignores case and accepts a name anywhere in the text, as xxSOLEXAyy shows. Text
  // without a known name gives -1, and the underscore is enough to keep ION_TORRENT from being
  // recognised.
  EXPECT_EQ(qcal::matchPlatform("illumina"), 0);
  EXPECT_EQ(qcal::matchPlatform("xxSOLEXAyy"), 0);
  EXPECT_EQ(qcal::matchPlatform("SOLID"), 1);
  EXPECT_EQ(qcal::matchPlatform("LS454"), 5);
  EXPECT_EQ(qcal::matchPlatform("ION_TORRENT"), -1);
  EXPECT_EQ(qcal::matchPlatform("PacBio"), 2);
  AlignQualBase set;
  // Being recognised is not being supported: matchPlatform knows SOLID as index 1, yet
  // platformIndex answers -1 and prints the warning.
  std::string err = captureErr([&] { EXPECT_EQ(set.platformIndex("SOLID"), -1); });
  EXPECT_EQ(err, "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n");
  // Keys: PU when present, RG + ID otherwise, the bare ID for PacBio; a key
  // shared by two IDs lists both.
  EXPECT_EQ(set.getRGId("a", "u1", "ILLUMINA"), 0);
  EXPECT_EQ(set.getRGId("b", "u1", "ILLUMINA"), 0);
  EXPECT_EQ(set.getRGId("c", nullptr, "ILLUMINA"), 1);
  EXPECT_EQ(set.getRGId("p", "u9", "PACBIO"), 2);
  EXPECT_EQ(set.records[0].key, "PUu1");
  EXPECT_EQ(set.records[1].key, "RGc");
  EXPECT_EQ(set.records[2].key, "p");
  EXPECT_EQ(set.keyLists["PUu1"], (std::vector<std::string>{"a", "b"}));
  const AlignQualBase& cset = set;
  // A const object selects the overload that looks up without registering. A known key returns its
  // index and an unknown one -1, where the non-const call would have added a record.
  EXPECT_EQ(cset.getRGId("p", "u9", "PACBIO"), 2);
  EXPECT_EQ(cset.getRGId("zz", nullptr, "ILLUMINA"), -1);
}

TEST(QualCalTableFile, EmptySetWritesAllSections) {
  TempDir dir;
  AlignQualBase set;
  const std::string path = dir.file("t.table");
  // false asks for the text table. The partial-file tests pass true and get the binary form.
  set.writeRecalTable(path, false);
  std::string text = testutil::read_file(path);
  // rfind with position 0 can match at the very beginning and nowhere else, so this is a
  // starts-with check.
  EXPECT_EQ(text.rfind("#:PELMORIX_QCAL_TABLE.V1:5\n#:PELMORIX_QCAL_TABLE:2:17;\n", 0), 0u);
  EXPECT_NE(text.find("\n#:PELMORIX_QCAL_TABLE:6:0\n#:PELMORIX_QCAL_TABLE:RecalTable0:\n"), std::string::npos);
  EXPECT_NE(text.find("\n#:PELMORIX_QCAL_TABLE:8:0\n#:PELMORIX_QCAL_TABLE:RecalTable2:\n"), std::string::npos);
  // The same result as the all-zero case of QuantizationOfHistograms: 0 to 78 map to 93, and from
  // 79 on each quality maps to itself.
  EXPECT_NE(text.find("\n0\t0\t93\n"), std::string::npos);
  EXPECT_NE(text.find("\n78\t0\t93\n79\t0\t79\n"), std::string::npos);
  EXPECT_NE(text.find("mismatches_default_quality\t-1\n"), std::string::npos);
  // Read back: the arguments return.
  ReadQualCal rq(path, true);
  rq.init(false);
  EXPECT_EQ(rq.args.maximumCycleValue, 500);
  EXPECT_EQ(rq.args.covariates.size(), 4u);
  EXPECT_TRUE(rq.cells.empty());
  // A failed open is an InvalidArgument; nothing is left behind.
  EXPECT_THROW(set.writeRecalTable(dir.file("no/such/dir/t.table"), false), InvalidArgument);
}

TEST(QualCalTableFile, ReaderRejectsMalformedTables) {
  TempDir dir;
  const std::string rg0 = "rg\tM\t20.0000\t20.0000\t100\t1.00";
  // The good table with another maximum_cycle_value text.
  auto withCycle = [&](const std::string& value) {
    // Replaces the whole line with its newline. One value used below, 4294967796, is 2^32 + 500: a
    // parser that cut it to 32 bits would read the usual 500 and accept the file without notice.
    std::string text = tableText({rg0}, {}, {});
    const std::string key = "maximum_cycle_value\t500\n";
    text.replace(text.find(key), key.size(), "maximum_cycle_value\t" + value + "\n");
    return text;
  };
  // message must occur somewhere in stderr, and an empty one skips that check. A case may succeed
  // and still have a message: a quality or cycle that parses but is too large costs a warning and
  // the row, and loading goes on, while a number past 64 bits fails the load.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string message;
  } cases[] = {
      {"good", tableText({rg0}, {"rg\t20\tM\t20.00\t100\t1.00"}, {"rg\t20\tAC\tContext\tM\t20.00\t100\t1.00"}), true, ""},
      {"three tables", tableText({rg0}, {}, {}, 3), true, ""},
      {"no tables", tableText({rg0}, {}, {}, 0), true, ""},
      {"rg missing in table 0", tableText({rg0}, {"other\t20\tM\t20.00\t100\t1.00"}, {}), false,
       "Error: read group other is not in RecalTable0"},
      {"unknown covariate", tableText({rg0}, {}, {"rg\t20\tAC\tColour\tM\t20.00\t100\t1.00"}), false,
       "Error: unknown covariate Colour"},
      {"negative quality", tableText({rg0}, {"rg\t-3\tM\t20.00\t100\t1.00"}, {}), false, "Error: negative quality -3"},
      {"context letter", tableText({rg0}, {}, {"rg\t20\tAN\tContext\tM\t20.00\t100\t1.00"}), false,
       "Error: context AN holds a letter other than A, C, G and T"},
      {"context length", tableText({rg0}, {}, {"rg\t20\tACG\tContext\tM\t20.00\t100\t1.00"}), false,
       "Error: length of context ACG does not meet the requirement in this line: rg\t20\tACG\tContext"},
      {"bad event", tableText({"rg\tX\t20.0000\t20.0000\t100\t1.00"}, {}, {}), false, "Error: invalid operation X"},
      {"token count", tableText({"rg\tM\t20.0000"}, {}, {}), false, "Error: there should be 6 tokens in this line: rg\tM\t20.0000"},
      // Errors or qualities that are not finite, or errors past 64 bits once
      // scaled, in any of the tables.
      {"infinite errors in table 0", tableText({"rg\tM\t20.0000\t20.0000\t100\t1e999"}, {}, {}), false,
       "Error: wrong format for quality table in this line: rg\tM\t20.0000\t20.0000\t100\t1e999"},
      {"inf errors in table 1", tableText({rg0}, {"rg\t20\tM\t20.00\t100\tinf"}, {}), false,
       "Error: wrong format for quality table in this line: rg\t20\tM\t20.00\t100\tinf"},
      {"nan errors in a context row", tableText({rg0}, {}, {"rg\t20\tAC\tContext\tM\t20.00\t100\tnan"}), false,
       "Error: wrong format for quality table in this line: rg\t20\tAC\tContext\tM\t20.00\t100\tnan"},
      {"huge errors in a cycle row", tableText({rg0}, {}, {"rg\t20\t5\tCycle\tM\t20.00\t100\t1e12"}), false,
       "Error: wrong format for quality table in this line: rg\t20\t5\tCycle\tM\t20.00\t100\t1e12"},
      {"nan reported quality", tableText({"rg\tM\tnan\tnan\t100\t1.00"}, {}, {}), false,
       "Error: wrong format for quality table in this line: rg\tM\tnan"},
      {"large but fitting errors", tableText({"rg\tM\t20.0000\t20.0000\t100\t5e11"}, {}, {}), true, ""},
      // Integer cells past 64 bits, and observations that are no count.
      {"observations past 64 bits", tableText({"rg\tM\t20.0000\t20.0000\t9223372036854775808\t1.00"}, {}, {}),
       false, "Error: wrong format for quality table in this line: rg\tM\t20.0000\t20.0000\t9223372036854775808"},
      {"observations past the count limit", tableText({rg0}, {"rg\t20\tM\t20.00\t9223372036854775806\t1.00"}, {}),
       false, "Error: wrong format for quality table in this line: rg\t20\tM\t20.00\t9223372036854775806"},
      {"negative observations", tableText({rg0}, {}, {"rg\t20\tAC\tContext\tM\t20.00\t-1\t1.00"}), false,
       "Error: wrong format for quality table in this line: rg\t20\tAC\tContext\tM\t20.00\t-1"},
      {"largest observations", tableText({"rg\tM\t20.0000\t20.0000\t9223372036854775805\t1.00"}, {}, {}), true,
       ""},
      {"quality past 64 bits", tableText({rg0}, {"rg\t99999999999999999999\tI\t20.00\t100\t1.00"}, {}), false,
       "Error: wrong format for quality table in this line: rg\t99999999999999999999\tI"},
      {"largest quality is skipped", tableText({rg0}, {"rg\t9223372036854775807\tI\t20.00\t100\t1.00"}, {}), true,
       "Warning: skip this large score 9223372036854775807 in this line: "},
      {"cycle past 64 bits", tableText({rg0}, {}, {"rg\t20\t-99999999999999999999\tCycle\tM\t20.00\t100\t1.00"}),
       false, "Error: wrong format for quality table in this line: rg\t20\t-99999999999999999999\tCycle"},
      // Arguments past 32 bits, and a cycle range past the binary form's.
      {"cycle value past 32 bits", withCycle("4294967796"), false,
       "Error: wrong format for quality table in this line: maximum_cycle_value\t4294967796"},
      {"cycle value past the limit", withCycle("100000001"), false, "Error: wrong format for quality table"},
      {"largest cycle value", withCycle("100000000"), true, ""},
      {"lowest cycle is skipped", tableText({rg0}, {}, {"rg\t20\t-9223372036854775808\tCycle\tM\t20.00\t100\t1.00"}),
       true, "Warning: skip this large cycle -9223372036854775808 in this line: "},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("t.table");
    testutil::write_file(path, c.text);
    // A new reader for each case, so no case can depend on what an earlier table left behind. The
    // file itself is overwritten in place.
    ReadQualCal rq(path, true);
    bool ok = true;
    std::string err = captureErr([&] { ok = rq.readRecalTable(path, ":", true); });
    EXPECT_EQ(ok, c.ok) << c.what << ": " << err;
    if (!c.message.empty()) { EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err; }
  }
  // Skipped rows: a large score and a large cycle (which still widens the
  // dimension).
  {
    const std::string path = dir.file("s.table");
    testutil::write_file(path, tableText({rg0}, {"rg\t61\tI\t20.00\t100\t1.00", "rg\t93\tM\t20.00\t100\t1.00",
                                                 "rg\t94\tM\t20.00\t100\t1.00"},
                                         {"rg\t30\t-501\tCycle\tM\t20.00\t100\t1.00"}));
    ReadQualCal rq(path, true);
    std::string err = captureErr([&] { EXPECT_TRUE(rq.readRecalTable(path, ":", true)); });
    EXPECT_NE(err.find("Warning: skip this large score 61 in this line: rg\t61\tI"), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: skip this large score 94"), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: skip this large cycle -501 in this line: "), std::string::npos) << err;
    // Of the three quality rows just the substitution at 93 survives: 94 is over the limit for M,
    // and 61 is over a lower limit for I. The lower bound of 30 comes from the row whose cycle
    // -501 was refused, because its quality still counted towards the range.
    EXPECT_EQ(rq.cells["rg"].quality.size(), 1u);
    EXPECT_EQ(rq.cells["rg"].dim[0].lo, 30);
    EXPECT_EQ(rq.cells["rg"].dim[0].hi, 93);
  }
  // Table order and line length.
  {
    std::string text = tableText({rg0}, {}, {});
    size_t at = text.find("RecalTable0:");
    // Renames the third table in the text. The reader numbers tables from 0, with Arguments and
    // Quantized first, hence the 2-th in the message.
    text.replace(at, 11, "RecalTable1");
    const std::string path = dir.file("o.table");
    testutil::write_file(path, text);
    ReadQualCal rq(path, true);
    std::string err = captureErr([&] { EXPECT_FALSE(rq.readRecalTable(path, ":", true)); });
    EXPECT_NE(err.find("Error: expecting 2-th table RecalTable0 but got RecalTable1"), std::string::npos) << err;
  }
  // A Quantized row count far beyond any quality: the map is not sized by
  // it (2^31 rows would take 18 GB), and the short table is refused.
  {
    std::string text = tableText({rg0}, {}, {});
    size_t at = text.find("#:PELMORIX_QCAL_TABLE:3:94\n");
    ASSERT_NE(at, std::string::npos);
    // The 26 characters are the format line without its newline, which has to stay to end the
    // longer replacement. The text still holds just 94 rows, so the reader meets the end of the
    // table far short of the stated count.
    text.replace(at, 26, "#:PELMORIX_QCAL_TABLE:3:2147483647");
    const std::string path = dir.file("q.table");
    testutil::write_file(path, text);
    ReadQualCal rq(path, true);
    bool ok = true;
    std::string err = captureErr([&] { ok = rq.readRecalTable(path, ":", true); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Error:"), std::string::npos) << err;
  }
  for (int len : {4094, 4095}) {
    // The name is padded so that the row has len - 1 characters, or len with its newline. A line
    // of 4094 including the newline is accepted. One more raises RuntimeError, unlike the
    // malformed tables above, for which readRecalTable returns false.
    std::string name(static_cast<size_t>(len - 1 - std::string("\tM\t20.0000\t20.0000\t100\t1.00").size()), 'r');
    const std::string path = dir.file("l.table");
    testutil::write_file(path, tableText({name + "\tM\t20.0000\t20.0000\t100\t1.00"}, {}, {}));
    ReadQualCal rq(path, true);
    if (len == 4094) {
      EXPECT_TRUE(rq.readRecalTable(path, ":", true));
    } else {
      EXPECT_THROW(rq.readRecalTable(path, ":", true), RuntimeError);
    }
  }
  // A missing file fails the init with the load error.
  ReadQualCal missing(dir.file("none.table"), false);
  // Construction took the path without complaint, and the failure surfaces in init, which turns
  // the failed read into an exception. The cause, a file that could not be opened, is reported on
  // stderr and not in the exception text.
  std::string err = captureErr([&] {
    try {
      missing.init(false);
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + dir.file("none.table"));
    }
  });
  EXPECT_NE(err.find("Failed to open file"), std::string::npos);
}

// The lookup tables grow with the cycle span: a span the table may state
// (cycles of +-100000000) but whose tables would take gigabytes is refused
// when the table is read to apply it; the raw cells (the plot's reading)
// still load, and so does a span of ordinary reads.
TEST(QualCalTableFile, CycleSpanBoundsTheLookupTables) {
  TempDir dir;
  const std::string rg0 = "rg\tM\t20.0000\t20.0000\t100\t1.00";
  // Writes a table whose two cycle rows, at +cycle and -cycle, set the span. Above 500 the stated
  // maximum has to rise as well, or the reader would skip both rows as large cycles.
  auto table = [&](int cycle) {
    std::string text = tableText({rg0}, {"rg\t20\tM\t20.00\t100\t1.00"},
                                 {"rg\t20\t" + std::to_string(cycle) + "\tCycle\tM\t20.00\t100\t1.00",
                                  "rg\t20\t-" + std::to_string(cycle) + "\tCycle\tM\t20.00\t100\t1.00"});
    const std::string key = "maximum_cycle_value\t500\n";
    if (cycle > 500) text.replace(text.find(key), key.size(), "maximum_cycle_value\t100000000\n");
    const std::string path = dir.file("c" + std::to_string(cycle) + ".table");
    testutil::write_file(path, text);
    return path;
  };
  const std::string wide = table(100000000), narrow = table(150);
  ReadQualCal rq(wide, false);
  bool ok = true;
  // The last argument makes the difference: false prepares lookup tables and so meets the memory
  // bound, true keeps raw cells. The same file fails here and loads below, which shows that its
  // text is well formed.
  std::string err = captureErr([&] { ok = rq.readRecalTable(wide, ":", false); });
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("Error: the quality table " + wide + " asks for "), std::string::npos) << err;
  EXPECT_NE(err.find(" MB of lookup tables (cycles -100000000 to 100000000, maximum_cycle_value 100000000), more "
                     "than 2048 MB\n"),
            std::string::npos)
      << err;
  ReadQualCal raw(wide, true);
  EXPECT_TRUE(raw.readRecalTable(wide, ":", true));
  ReadQualCal fits(narrow, false);
  EXPECT_TRUE(fits.readRecalTable(narrow, ":", false));
}

TEST(QualCalApply, LookupCombinesCovariates) {
  // Qualities 6..41, cycles -151..151 (304 slots with the no-cycle slot).
  TempDir dir;
  // The error counts give round qualities: 25118.86 in 100000 is about 0.251, or Q6, and 1000 in a
  // million is Q30. Among the covariate cells, 3981.07 in a million is Q24 and 10000 is Q20. With
  // so many observations the estimate follows the data. The cells at -151 and 151 hold ten
  // observations each and stretch the cycle range.
  std::vector<std::string> t1 = {"rg\t6\tM\t6.00\t100000\t25118.86", "rg\t30\tM\t30.00\t1000000\t1000.00",
                                 "rg\t41\tM\t41.00\t100\t0.00"};
  // Context "CC" is key 1 + 4 * 1 = 5; cycle 9 is slot 9 + 151 = 160.
  std::vector<std::string> t2 = {"rg\t30\tCC\tContext\tM\t30.00\t1000000\t3981.07",
                                 "rg\t30\t9\tCycle\tM\t30.00\t1000000\t10000.00",
                                 "rg\t30\t-151\tCycle\tM\t30.00\t10\t0.00", "rg\t30\t151\tCycle\tM\t30.00\t10\t0.00"};
  const std::string path = dir.file("t.table");
  testutil::write_file(path, tableText({"rg\tM\t30.0000\t30.0000\t2100100\t2100.00"}, t1, t2));
  ReadQualCal rq(path, false);
  rq.init(true);
  EXPECT_EQ(rq.getRGIndex("rg", "ILLUMINA"), 0);
  EXPECT_EQ(rq.getRGIndex("nope", "ILLUMINA"), -1);
  // Keep the order: init loads the file, read groups can then be resolved by name, and
  // delayed_init runs before cycleSlots and lookup are asked.
  rq.delayed_init(nullptr);
  ASSERT_EQ(rq.cycleSlots(), 304);
  // E_ctx = 24, E_cycle = 20, E_q = 30: 24 + 20 - 30 = 14.
  EXPECT_EQ(rq.lookup(0, 0, 30, 5, 160), 14);
  EXPECT_EQ(rq.lookup(0, 0, 30, 5, 303), 24);   // no cycle: context alone
  EXPECT_EQ(rq.lookup(0, 0, 30, 6, 160), 20);   // no context cell: cycle alone
  EXPECT_EQ(rq.lookup(0, 0, 30, 16, 303), 30);  // neither: the quality level
  // A quality without covariate cells: its whole block holds its own level.
  EXPECT_LT(rq.lookup(0, 0, 6, 0, 0), 30);
  EXPECT_EQ(rq.lookup(0, 0, 6, 3, 100), rq.lookup(0, 0, 6, 0, 0));
  EXPECT_EQ(rq.lookup(0, 0, 50, 0, 0), rq.lookup(0, 0, 5, 0, 0));  // outside the range: read-group value
  EXPECT_EQ(rq.lookup(0, 1, 30, 0, 0), -1);     // no insertion table

  // A read through recalibrateRead: base 8 (cycle 9, after a C) is a C, so
  // its context is CC; base 0 has neither context nor a cycle cell.
  ReadGroup group;
  group.id = "rg";
  Read read;
  const char* seq = "AGTAGTACCGTAGTAGTAGT";
  // The read borrows the characters of seq, which must outlive it. CC occurs once in them, at
  // bases 7 and 8, so base 8 is the one position that hits both the context cell and the cycle
  // cell.
  read.bases = reinterpret_cast<const uint8_t*>(seq);
  read.len = 20;
  read.rg = &group;
  std::vector<uint8_t> quals(20, 30);
  quals[19] = 5;  // below the preserve-below quality: kept
  EXPECT_TRUE(rq.recalibrateRead(read, quals.data(), nullptr, nullptr, 0));
  EXPECT_EQ(quals[8], 14);
  EXPECT_EQ(quals[0], 30);
  EXPECT_EQ(quals[19], 5);
  // An index of -1, which getRGIndex returns for an unknown read group, makes the call answer
  // false.
  EXPECT_FALSE(rq.recalibrateRead(read, quals.data(), nullptr, nullptr, -1));
  // A read longer than the table's maximum cycle value.
  std::string longSeq(501, 'A');
  Read longRead = read;
  longRead.bases = reinterpret_cast<const uint8_t*>(longSeq.data());
  longRead.len = 501;
  std::vector<uint8_t> longQuals(501, 30);
  // The limit is the table's maximum_cycle_value of 500 and not 151, the widest cycle that has a
  // cell.
  EXPECT_THROW(rq.recalibrateRead(longRead, longQuals.data(), nullptr, nullptr, 0), InvalidArgument);
}

TEST(QualCalPlot, WorkedExample) {
  TempDir dir;
  const std::string path = dir.file("t.table");
  // Both qualities of context AC merge into one plot row with 200 observations and 1 error. The
  // reported value comes from expected errors: 100 * 0.01 + 100 * 0.001 = 1.1, over 200 is 0.0055,
  // or 22.60. The last number in the row is empirical minus reported, 22.00 - 22.60 = -0.60.
  testutil::write_file(path, tableText({"rg\tM\t22.0000\t22.6000\t200\t1.00"}, {},
                                       {"rg\t20\tAC\tContext\tM\t20.00\t100\t1.00",
                                        "rg\t30\tAC\tContext\tM\t30.00\t100\t0.00"}));
  ReadQualCal rq(path, true);
  rq.init(false);
  FILE* fp = tmpfile();
  writePlotRows(rq, fp, "After");
  // A stream that was just written has to be repositioned before it may be read, and this also
  // returns to the first row.
  rewind(fp);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
  fclose(fp);
  EXPECT_STREQ(line, "rg,AC,Context,Base Substitution,200,1.00,22.00,22.60,-0.60,After\n");
}

TEST(QualCalPartial, RoundTripAndRefusals) {
  TempDir dir;
  // Registers the read group, gives it a table of full size and fills cell 5. Errors are three
  // times the observations, so swapping the two fields on the way through a file would show.
  auto counted = [](AlignQualBase& set, const char* id, int64_t obs) {
    int i = set.getRGId(id, nullptr, "ILLUMINA");
    set.tables[i].reset(new QCalDataUnit[static_cast<size_t>(set.tableSize())]);
    set.tables[i][5].observations = obs;
    set.tables[i][5].errors = obs * 3;
  };
  AlignQualBase a, b;
  a.getRGId("x", nullptr, "ILLUMINA");  // id 0 without a table
  counted(a, "y", 10);
  counted(b, "x", 7);
  counted(b, "y", 1);
  a.writeRecalTable(dir.file("a.bin"), true);
  b.writeRecalTable(dir.file("b.bin"), true);
  AlignQualBase m;
  // Reading and adding are separate steps. The result has one slot for each read group of the
  // file, null where that group had no table, and addTables then sums the counts. m starts without
  // read groups and has taken over those of the first file by the time its records are checked.
  auto ta = m.readPartialTable(dir.file("a.bin"), "QualCal");
  ASSERT_EQ(ta.size(), 2u);
  EXPECT_FALSE(ta[0]);
  ASSERT_TRUE(ta[1]);
  EXPECT_EQ(ta[1][5].empirical, -1.0);
  m.addTables(ta);
  auto tb = m.readPartialTable(dir.file("b.bin"), "QualCal");
  m.addTables(tb);
  // x has counts in b.bin alone, so 7 stands. y adds up over both files: 10 + 1 observations and
  // 30 + 3 errors.
  EXPECT_EQ(m.tables[0][5].observations, 7);
  EXPECT_EQ(m.tables[1][5].observations, 11);
  EXPECT_EQ(m.tables[1][5].errors, 33);
  EXPECT_EQ(m.records[1].key, "RGy");
  // Empty set: N = 0 and K = 0.
  AlignQualBase empty;
  empty.writeRecalTable(dir.file("e.bin"), true);
  AlignQualBase m2;
  EXPECT_TRUE(m2.readPartialTable(dir.file("e.bin"), "QualCal").empty());

  // Refusals: missing, cut, corrupted count, another cycle range, another
  // read-group order.
  std::string bytes = testutil::read_file(dir.file("b.bin"));
  testutil::write_file(dir.file("cut.bin"), bytes.substr(0, bytes.size() / 2));
  std::string big = bytes;
  // The first counted string (binary_tag_name) gets a length beyond the file.
  big[4] = '\xff';
  big[5] = '\xff';
  big[6] = '\xff';
  testutil::write_file(dir.file("len.bin"), big);
  AlignQualBase c600;
  // The range changes before counted() asks tableSize() for the array length, so the array fits
  // the range that is written.
  c600.setMaximumCycle(600);
  counted(c600, "x", 1);
  c600.writeRecalTable(dir.file("c600.bin"), true);
  AlignQualBase swapped;
  counted(swapped, "y", 1);
  counted(swapped, "x", 1);
  swapped.writeRecalTable(dir.file("swapped.bin"), true);
  // b.bin is merged first in each round, so there is a state to disagree with: its cycle range and
  // the read-group order x, y. swapped.bin lists y before x, and adding it by index would credit
  // the counts of one group to the other.
  for (const char* f : {"missing.bin", "cut.bin", "len.bin", "c600.bin", "swapped.bin"}) {
    AlignQualBase merge;
    auto t = merge.readPartialTable(dir.file("b.bin"), "QualCal");
    merge.addTables(t);
    std::string err = captureErr([&] {
      try {
        merge.readPartialTable(dir.file(f), "QualCal");
        ADD_FAILURE() << f;
      } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find(dir.file(f)), std::string::npos) << e.what();
      }
    });
    if (std::string(f) == "cut.bin") { EXPECT_NE(err.find("terminated unexpectedly"), std::string::npos); }
  }
}
