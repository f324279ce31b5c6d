// The substitution error model against closed forms evaluated by numpy, its
// file form, the observation and transition operations, and the model
// choice by read flag and family size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "base/coop.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

// Reads "rate" lines (256 x 4 rows of 4) and "pair rate q1 q2 b1 b2" lines
// (one row of 4); prints one value per line.
const char* kOracle = R"(
import sys
import numpy as np
def amp(e):
    return np.where(np.eye(4, dtype=bool), 1 - e, e / 3)          # A[l, k]
def seq(q):
    p = 10.0 ** (-q / 10.0)
    return np.where(np.eye(4, dtype=bool), 1 - p, p / 3)          # S1[j, l]
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == 'single':
        e = float(f[1]); A = amp(e)
        for q in range(256):
            rows = seq(q) @ A                                      # [j, k] = sum_l S1[j, l] A[l, k]
            for j in range(4):
                for k in range(4): print(repr(float(rows[j, k])))
    else:
        e, q1, q2, b1, b2 = float(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5])
        A = amp(e)
        s1 = np.ones(4) if q1 == 0 else seq(q1)[b1]
        s2 = np.ones(4) if q2 == 0 else seq(q2)[b2]
        row = (s1 * s2) @ A
        for k in range(4): print(repr(float(row[k])))
)";

std::vector<double> askOracle(const std::string& queries) { return umitest::askNumpy(kOracle, queries); }
using umitest::expectClose;

// Writes all queries to the oracle in one batch, then walks through the tables in the same order
// and compares value by value.
TEST(UmiSubstitutionModel, RowsMatchClosedForms) {
  const double rates[] = {0, 1e-4, 1e-3};
  std::mt19937 rng(106);
  struct Pair {
    int q1, q2, b1, b2;
  };
  // Covers the ends of the quality range. In a pair, quality 0 makes that side neutral, a factor
  // of 1 for each base; in the single table the same quality counts against the observed base.
  std::vector<Pair> pairs = {{0, 0, 1, 2}, {0, 30, 3, 3}, {40, 0, 0, 1}, {255, 255, 2, 2}, {1, 2, 0, 3}};
  for (int i = 0; i < 60; ++i)
    pairs.push_back({static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 4),
                     static_cast<int>(rng() % 4)});
  std::string queries;
  for (double e : rates) {
    char line[64];
    // 17 significant digits carry a double through text unchanged, so the oracle works with
    // exactly the rate given to init.
    snprintf(line, sizeof line, "single %.17g\n", e);
    queries += line;
    for (const Pair& p : pairs) {
      snprintf(line, sizeof line, "pair %.17g %d %d %d %d\n", e, p.q1, p.q2, p.b1, p.b2);
      queries += line;
    }
  }
  const std::vector<double> want = askOracle(queries);
  // For each of 3 rates there are 256 * 16 = 4096 single values and 65 pairs * 4 = 260 pair
  // values, 13068 in all. A short answer must stop here, because the loops below index want
  // without a check.
  ASSERT_EQ(want.size(), 3 * (256 * 16 + pairs.size() * 4));
  // Runs on through all the loops, so their nesting must follow the oracle's printing: rate, then
  // quality, observed base and true base, then the pairs.
  size_t at = 0;
  for (double e : rates) {
    SimpleBaseErrorModelWithLookupTable m;
    // The minimum quality of 10 is stored but does not alter the table: the rows for qualities
    // below 10 are compared with the same closed form.
    m.init(10, true, e);
    EXPECT_EQ(m.minBaseQual, 10);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) EXPECT_EQ(m.trans_matrix[j * 4 + i], i == j ? 1 - e : e / 3);
    for (int q = 0; q < 256; ++q)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k)
          expectClose(m.lookupOne(j, q)[k], want[at++],
                      "single e=" + std::to_string(e) + " q=" + std::to_string(q) + " base " + std::to_string(j));
    for (const Pair& p : pairs)
      for (int k = 0; k < 4; ++k)
        expectClose(m.lookupPair(p.b1, p.q1, p.b2, p.q2)[k], want[at++],
                    "pair q " + std::to_string(p.q1) + "," + std::to_string(p.q2));
  }
  // Quality 0 alone: the observed base 0, the others 1/3 (rate 0).
  SimpleBaseErrorModelWithLookupTable m;
  // With rate 0 only the sequencing error is left: quality 0 means an error probability of 10^0 =
  // 1, so the observed base gets 1 - 1 = 0. The second argument leaves out the pair table, hence
  // the null pair lookup.
  m.init(0, false, 0);
  EXPECT_EQ(m.lookupOne(2, 0)[2], 0.0);
  EXPECT_DOUBLE_EQ(m.lookupOne(2, 0)[0], 1.0 / 3);
  EXPECT_EQ(m.lookupPair(0, 30, 0, 30), nullptr);
}

// Tables built with a pool on hand hold the same bytes as tables built
// without; the pool is no longer used once its holder is gone.
TEST(UmiSubstitutionModel, TablesBuiltOnThePoolEqualSerialOnes) {
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.start([] {});
  // The single and pair tables lie in one block, so one comparison over this length covers both.
  constexpr size_t kDoubles = SimpleBaseErrorModelWithLookupTable::kSingleDoubles +
                              SimpleBaseErrorModelWithLookupTable::kPairDoubles;
  for (double e : {1e-3, 0.0}) {
    SimpleBaseErrorModelWithLookupTable serial, shared;
    serial.init(0, true, e);
    {
      // The inner braces matter: the pool is current only while this holder lives, and the check
      // after them expects it to be withdrawn.
      const TableBuildPool on(&pool);
      EXPECT_EQ(TableBuildPool::current(), &pool);
      shared.init(0, true, e);
    }
    EXPECT_EQ(TableBuildPool::current(), nullptr);
    // Compares bits, not values within a tolerance, so sharing out the work must not change how
    // any entry is computed.
    EXPECT_EQ(memcmp(serial.table, shared.table, kDoubles * sizeof(double)), 0) << e;
  }
  pool.join();
}

TEST(UmiSubstitutionModel, ObservationsAndTransitions) {
  SimpleBaseErrorModelWithLookupTable paired, single;
  paired.init(0, true, 1e-3);
  single.init(0, false, 1e-3);
  const std::vector<ObsOne> one = {{1, 30}, {1, 20}, {3, 0}};
  const std::vector<ObsPair> two = {{1, 30, 1, 35}};
  // Starting from ones leaves just the product of the applied rows in the vector.
  double v[4] = {1, 1, 1, 1}, w[4] = {1, 1, 1, 1};
  paired.applyObs(&one, &two, v);
  for (int k = 0; k < 4; ++k) {
    const double expect =
        paired.lookupOne(1, 30)[k] * paired.lookupOne(1, 20)[k] * paired.lookupOne(3, 0)[k] * paired.lookupPair(1, 30, 1, 35)[k];
    EXPECT_DOUBLE_EQ(v[k], expect);
  }
  // Without a pair table the pair list leaves the vector as it is.
  single.applyObsPair(two, w);
  for (double x : w) EXPECT_EQ(x, 1.0);
  single.applyObs(nullptr, nullptr, w);
  for (double x : w) EXPECT_EQ(x, 1.0);
  // A null row leaves the vector unchanged, and a length of 2 touches only the first two cells. As
  // w still holds ones, w[0] becomes the row's value and w[2] stays 1.
  multiplyRow(w, nullptr, 4);
  multiplyRow(w, paired.lookupOne(0, 10), 2);
  EXPECT_EQ(w[0], paired.lookupOne(0, 10)[0]);
  EXPECT_EQ(w[2], 1.0);

  // applyModelOne: the transition matrix times the vector.
  const double in[4] = {0.5, 0.25, 0.125, 0.125};
  double out[4];
  paired.applyModelOne(in, out);
  const double e = 1e-3;
  for (int j = 0; j < 4; ++j) {
    double s = 0;
    // For j = 0 this is 0.999 * 0.5 + (0.001 / 3) * (0.25 + 0.125 + 0.125), about 0.499667.
    for (int i = 0; i < 4; ++i) s += (i == j ? 1 - e : e / 3) * in[i];
    EXPECT_DOUBLE_EQ(out[j], s);
  }
  // applyModel: whole vectors only; three equal vectors come out equal.
  double many[14];
  // 14 values make three vectors of 4 with 2 left over. The two last cells get values of their own
  // to show that the remainder is not touched.
  for (int i = 0; i < 14; ++i) many[i] = in[i % 4];
  many[12] = 7;
  many[13] = 9;
  paired.applyModel(many, 14);
  // Exact equality with applyModelOne: the form for many vectors must not round differently.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(many[i], out[i % 4]) << i;
  EXPECT_EQ(many[12], 7);
  EXPECT_EQ(many[13], 9);
}

TEST(UmiSubstitutionModel, SaveAndLoad) {
  testutil::TempDir dir;
  SimpleBaseErrorModelWithLookupTable a;
  a.init(12, false, 2.5e-4);
  const std::string path = dir.file("m.bin");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  EXPECT_TRUE(a.save(f));
  fclose(f);
  const std::string bytes = testutil::read_file(path);
  // The error rate alone is stored, so the minimum quality 12 and the choice of no pair table
  // given to init are lost in the file.
  ASSERT_EQ(bytes.size(), 8u);
  double e;
  memcpy(&e, bytes.data(), 8);  // little-endian IEEE double
  EXPECT_EQ(e, 2.5e-4);
  SimpleBaseErrorModelWithLookupTable b;
  f = fopen(path.c_str(), "rb");
  EXPECT_TRUE(b.load(f));
  fclose(f);
  // A loaded model has the pair table and minimum quality 0.
  EXPECT_TRUE(b.paired);
  EXPECT_EQ(b.minBaseQual, 0);
  EXPECT_EQ(b.errorRate, 2.5e-4);
  ASSERT_NE(b.lookupPair(1, 20, 2, 20), nullptr);
  // Both single tables derive from the same rate, so the rows agree exactly even though the two
  // models differ in minimum quality and pair table.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(b.lookupOne(2, 33)[k], a.lookupOne(2, 33)[k]);
  // A short file: no model.
  f = fopen(path.c_str(), "rb");
  // Skipping 3 of the 8 bytes leaves 5, too few for the double. The load must then fail before it
  // builds a table.
  fseek(f, 3, SEEK_SET);
  SimpleBaseErrorModelWithLookupTable c;
  EXPECT_FALSE(c.load(f));
  fclose(f);
  EXPECT_EQ(c.table, nullptr);
  f = fopen("/dev/full", "wb");
  if (f) {
    // On Linux a write to this device fails for lack of space. Without buffering the failure
    // reaches save itself; with a buffer it could first appear at fclose. Where the device cannot
    // be opened, this part is skipped.
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_FALSE(a.save(f));
    fclose(f);
  }
}

TEST(UmiModelChoice, ByReadFlagAndFamilySize) {
  SimpleBaseErrorModelWithLookupTable m[4];
  using Table = std::vector<std::vector<const ErrorModel*>>;
  EXPECT_EQ(ErrorModelGroup::getErrorModel(Table{}, 3, 0), nullptr);
  EXPECT_EQ(ErrorModelGroup::getErrorModel(Table{{&m[0]}}, 50, 7), &m[0]);  // one row: size and flag ignored
  // Rows go by flag and columns by family size. The expected values fit column size - 2 kept
  // within the row: size 3 with flag 0 meets the null in column 1 and falls back to column 0, and
  // sizes from 4 up use column 2. The fallback goes only towards smaller sizes, so size 2 with
  // flag 2 gets null although larger columns are filled. An empty row gives null.
  const Table t = {{&m[0], nullptr, &m[1]}, {}, {nullptr, &m[2], &m[3]}};
  struct Case {
    int size, flag;
    const ErrorModel* expected;
  };
  for (const Case& c : {Case{1, 0, &m[0]}, Case{2, 0, &m[0]}, Case{3, 0, &m[0]}, Case{4, 0, &m[1]},
                        Case{40, 0, &m[1]}, Case{3, 1, nullptr}, Case{2, 2, nullptr}, Case{3, 2, &m[2]},
                        Case{9, 2, &m[3]}})
    EXPECT_EQ(ErrorModelGroup::getErrorModel(t, c.size, c.flag), c.expected) << c.size << " " << c.flag;
}

// The flag is checked once there are three rows; with a single row even flag 7 was accepted above.
void choiceWithBadFlag() {
  SimpleBaseErrorModelWithLookupTable m;
  ErrorModelGroup::getErrorModel({{&m}, {&m}, {&m}}, 2, 3);
}
// A table has either one row for everything or one for each of the three flags, so two rows are
// refused even though flag 1 would be a valid index.
void choiceWithTwoRows() {
  SimpleBaseErrorModelWithLookupTable m;
  ErrorModelGroup::getErrorModel({{&m}, {&m}}, 2, 1);
}
// A lone row serves all sizes and so must hold exactly one model.
void choiceWithOneRowOfTwo() {
  SimpleBaseErrorModelWithLookupTable m;
  ErrorModelGroup::getErrorModel({{&m, &m}}, 2, 1);
}
// Without init the model has no transition matrix, and applying it must end in the assertion
// instead of reading through a null pointer.
void transitionWithoutMatrix() {
  SimpleBaseErrorModelWithLookupTable m;
  double in[4] = {}, out[4];
  m.applyModelOne(in, out);
}

TEST(UmiModelChoiceDeathTest, Assertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(choiceWithBadFlag(), "readflag >= 0 && readflag <= 2");
  EXPECT_DEATH(choiceWithTwoRows(), "modelTable.size\\(\\) == 3");
  EXPECT_DEATH(choiceWithOneRowOfTwo(), "modelTable\\[0\\].size\\(\\) == 1u");
  EXPECT_DEATH(transitionWithoutMatrix(), "UmiModel.*trans_matrix && dim");
}

}  // namespace
