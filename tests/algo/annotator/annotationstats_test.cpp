// The annotators' shared statistics and read rules: the worked cases, and
// Fisher's test, the excess-heterozygosity test and the rank-sum z against
// values that scipy and exact enumeration in Python give for seeded inputs.
#include "algo/annotator/AnnotationStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/read.h"
#include "support/test_util.h"

namespace {

const char* kPython = "/usr/bin/python3";

// Only the exit status of the import counts; its error text is discarded so that a machine without
// scipy gives a clean skip.
bool haveScipy() { return testutil::run(std::string(kPython) + " -c 'import scipy.stats' 2>/dev/null") == 0; }

// Runs a Python script over an input file and returns its output numbers.
std::vector<double> pythonNumbers(const std::string& script, const std::string& input) {
  // Script and input live in a temporary directory, and the script finds the input path in
  // sys.argv[1].
  testutil::TempDir dir;
  testutil::write_file(dir.file("s.py"), script);
  testutil::write_file(dir.file("in.txt"), input);
  // A failing script is recorded with its output but does not stop the function. What it printed
  // is still parsed, and the callers compare sizes before they index the result.
  int st = 0;
  std::string out = testutil::run_output(std::string(kPython) + " '" + dir.file("s.py") + "' '" + dir.file("in.txt") + "'", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<double> v;
  std::istringstream is(out);
  std::string tok;
  while (is >> tok) v.push_back(std::stod(tok));
  return v;
}

TEST(FisherExactTest, WorkedCases) {
  MathUtil::Table2x2 zero;
  EXPECT_EQ(StrandBiasTests::fisherExactTest(200, zero, false), 1.0);
  // Only the two extreme tables are as unlikely as this one, each with 1 / C(20,10) = 1 / 184756 =
  // 5.41e-6, which gives 1.0825e-5 for both tails and half of that for one.
  MathUtil::Table2x2 t{10, 0, 0, 10};
  EXPECT_NEAR(StrandBiasTests::fisherExactTest(200, t, false), 1.0825e-5, 1e-8);
  EXPECT_EQ(t.a, 10);  // below the cap nothing is scaled
  // The table is passed by reference and scaled in place when its total is above the cap: 2400
  // down to 200 is a factor of 12, so each 600 becomes 50.
  MathUtil::Table2x2 big{600, 600, 600, 600};
  double p = StrandBiasTests::fisherExactTest(200, big, false);
  EXPECT_EQ(big.a, 50);
  EXPECT_EQ(big.b, 50);
  EXPECT_EQ(big.c, 50);
  EXPECT_EQ(big.d, 50);
  MathUtil::Table2x2 fifty{50, 50, 50, 50};
  EXPECT_DOUBLE_EQ(p, StrandBiasTests::fisherExactTest(200, fifty, false));
  // One-sided keeps only one tail.
  MathUtil::Table2x2 t2{10, 0, 0, 10};
  EXPECT_NEAR(StrandBiasTests::fisherExactTest(200, t2, true), 1.0825e-5 / 2, 1e-8);
}

TEST(FisherExactTest, MatchesScipyTwoSided) {
  if (!haveScipy()) PELMORIX_TOOL_MISSING() << "scipy is needed";
  std::mt19937 rng(7);
  std::vector<MathUtil::Table2x2> tables;
  for (int i = 0; i < 300; ++i) {
    // With cells up to 39 the first 200 tables total at most 156 and stay below the cap of 200.
    // The last 100 have cells up to 399, so scaling is exercised as well.
    int cap = i < 200 ? 40 : 400;
    // Values in a braced list are evaluated from left to right, so the seed gives the same tables
    // with any compiler.
    tables.push_back({static_cast<int>(rng() % cap), static_cast<int>(rng() % cap), static_cast<int>(rng() % cap),
                      static_cast<int>(rng() % cap)});
  }
  std::vector<double> ours;
  std::string input;
  // t is a copy, because the test may scale it. The input line is written after the call for the
  // same reason: it has to hold the scaled counts.
  for (MathUtil::Table2x2 t : tables) {
    ours.push_back(StrandBiasTests::fisherExactTest(200, t, false));
    // scipy sees the table as we tested it (scaled above the cap).
    input += std::to_string(t.a) + " " + std::to_string(t.b) + " " + std::to_string(t.c) + " " +
             std::to_string(t.d) + "\n";
  }
  std::vector<double> ref = pythonNumbers(
      "import sys\nfrom scipy.stats import fisher_exact\n"
      "for line in open(sys.argv[1]):\n"
      "    a,b,c,d = map(int, line.split())\n"
      "    print(repr(fisher_exact([[a,b],[c,d]], alternative='two-sided')[1]))\n",
      input);
  // Stops here on a size mismatch, since the loop below indexes both vectors with one counter.
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_NEAR(ours[i], ref[i], 1e-9 + 1e-7 * ref[i]) << "table " << i << ": " << input.substr(0, 0);
}

TEST(SymmetricOddsRatio, Values) {
  // One is added to each cell, so an empty table has R = 1 and R + 1/R = 2, and the two ratio
  // terms cancel.
  EXPECT_NEAR(StrandBiasTests::symmetricOddsRatio({0, 0, 0, 0}), std::log(2.0), 1e-12);
  // 10,0,0,10 -> R = 121, symmetric = 121 + 1/121, ratios 1/11 and 1/11.
  EXPECT_NEAR(StrandBiasTests::symmetricOddsRatio({10, 0, 0, 10}), std::log(121 + 1.0 / 121), 1e-12);
  EXPECT_NEAR(StrandBiasTests::symmetricOddsRatio({10, 0, 0, 10}), 4.796, 5e-4);
}

TEST(ExcessHet, WorkedCasesAndExactDistribution) {
  // A single copy of the rarer allele can only sit in a heterozygote, so there is nothing to test
  // and the result is fixed at 0.5.
  HetCounts one{0, 1, 0};
  EXPECT_EQ(InbreedingTests::excessHetPValue(one), 0.5);
  // The counts are passed by reference and reordered so that homFirst is the smaller homozygote
  // count.
  HetCounts swapped{7, 3, 2};
  InbreedingTests::excessHetPValue(swapped);
  EXPECT_EQ(swapped.homFirst, 2);
  EXPECT_EQ(swapped.homSecond, 7);
  // Ten certain heterozygotes: phred 25.5733.
  HetCounts ten{0, 10, 0};
  EXPECT_NEAR(-10 * std::log10(InbreedingTests::excessHetPValue(ten)), 25.5733, 5e-5);

  std::mt19937 rng(11);
  std::vector<HetCounts> cases;
  for (int i = 0; i < 200; ++i)
    cases.push_back({static_cast<int>(rng() % 30), static_cast<int>(rng() % 60), static_cast<int>(rng() % 300)});
  // Edge cases: the first two have no copy of the rarer allele and give 0.5. For {0, 2, 0} the
  // weights are 4 for two heterozygotes and 2 for none, so the result is (4 / 2) / 6 = 1/3.
  cases.push_back({0, 0, 5});
  cases.push_back({1, 0, 0});
  cases.push_back({0, 2, 0});
  std::string input;
  std::vector<double> ours;
  for (HetCounts c : cases) {
    // Written before the call, which may swap the homozygote counts of c. The script does its own
    // swap.
    input += std::to_string(c.homFirst) + " " + std::to_string(c.het) + " " + std::to_string(c.homSecond) + "\n";
    ours.push_back(InbreedingTests::excessHetPValue(c));
  }
  // Enumerates the heterozygote counts with the same parity as the rare allele count and sums
  // exact integers. It needs only the standard library, so there is no scipy check in this test.
  std::vector<double> ref = pythonNumbers(
      "import sys\nfrom math import comb\nfrom fractions import Fraction\n"
      "for line in open(sys.argv[1]):\n"
      "    r,h,c = map(int, line.split())\n"
      "    if r > c: r,c = c,r\n"
      "    rare = 2*r+h; n = r+h+c\n"
      "    if rare <= 1:\n"
      "        print(0.5); continue\n"
      "    def prob(k):\n"
      "        aa = (rare-k)//2; bb = n-k-aa\n"
      "        return comb(n,k)*comb(n-k,aa)*2**k\n"
      "    ks = range(rare%2, rare+1, 2)\n"
      "    tot = sum(prob(k) for k in ks)\n"
      "    tail = Fraction(prob(h),2) + sum(prob(k) for k in ks if k > h)\n"
      "    print(repr(float(tail/tot)))\n",
      input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], ref[i], 1e-12 + 1e-9 * ref[i]) << "case " << i;
}

TEST(RankSumTest, WorkedCases) {
  // An empty group on either side gives NaN, not 0, so that no data can be told from no
  // difference.
  EXPECT_TRUE(std::isnan(RankSumTests::rankSumTest(0, {1, 2, 3}, {})));
  EXPECT_TRUE(std::isnan(RankSumTests::rankSumTest(0, {}, {1})));
  // The sign bit matters for text output: printf may write a negative NaN as -nan.
  EXPECT_FALSE(std::signbit(RankSumTests::rankSumTest(0, {}, {1})));
  EXPECT_EQ(RankSumTests::rankSumTest(0, {5, 5, 5}, {5, 5}), 0.0);
  // When all values tie, the variance of the rank sum is zero and the normal approximation would
  // divide by it; the answer has to be 0, as for the small groups above.
  EXPECT_EQ(RankSumTests::rankSumTest(0, std::vector<int>(20, 3), std::vector<int>(15, 3)), 0.0);
  // Fixes the sign: positive when the first group, the ALT values, ranks higher.
  EXPECT_GT(RankSumTests::rankSumTest(0, {30, 31, 32, 33}, {1, 2, 3}), 0);
}

TEST(RankSumTest, NormalApproximationMatchesScipy) {
  if (!haveScipy()) PELMORIX_TOOL_MISSING() << "scipy is needed";
  std::mt19937 rng(5);
  std::string input;
  std::vector<double> ours;
  for (int i = 0; i < 60; ++i) {
    // Both groups have at least 10 values, so this stays with the normal approximation; the next
    // test uses 1 to 9 for the exact path.
    std::vector<int> alt(10 + rng() % 40), ref(10 + rng() % 40);
    int shift = static_cast<int>(rng() % 4);
    for (int& v : alt) v = static_cast<int>(rng() % 12) + shift;  // many ties
    for (int& v : ref) v = static_cast<int>(rng() % 12);
    for (int v : alt) input += std::to_string(v) + " ";
    input += "|";
    for (int v : ref) input += " " + std::to_string(v);
    input += "\n";
    // The two-sided p-value from scipy has lost the direction, so only the size of z can be
    // compared. The asymptotic method corrects for ties and continuity by default, which z has to
    // match.
    ours.push_back(std::fabs(RankSumTests::rankSumTest(0, alt, ref)));
  }
  std::vector<double> ref = pythonNumbers(
      "import sys\nfrom scipy.stats import mannwhitneyu, norm\n"
      "for line in open(sys.argv[1]):\n"
      "    a, b = line.split('|')\n"
      "    x = list(map(int, a.split())); y = list(map(int, b.split()))\n"
      "    p = mannwhitneyu(x, y, alternative='two-sided', method='asymptotic').pvalue\n"
      "    print(repr(norm.isf(p/2)))\n",
      input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], ref[i], 1e-7) << "case " << i;
}

TEST(RankSumTest, SmallGroupsMatchExactMidP) {
  if (!haveScipy()) PELMORIX_TOOL_MISSING() << "scipy is needed";
  std::mt19937 rng(9);
  std::string input;
  std::vector<double> ours;
  for (int i = 0; i < 25; ++i) {
    // At most 9 values a side keeps the enumeration in the script small: C(18,9) = 48620 subsets
    // at worst.
    std::vector<int> alt(1 + rng() % 9), ref(1 + rng() % 9);
    for (int& v : alt) v = static_cast<int>(rng() % 8) + 1;
    for (int& v : ref) v = static_cast<int>(rng() % 8);
    for (int v : alt) input += std::to_string(v) + " ";
    input += "|";
    for (int v : ref) input += " " + std::to_string(v);
    input += "\n";
    ours.push_back(RankSumTests::rankSumTest(0, alt, ref));
  }
  // Goes through every way to pick the ALT ranks and turns the mid-p value into a signed z. One
  // ALT above three equal REF values beats 3 of 4 picks and ties with 1, so p = 3.5 / 4 = 0.875
  // and z = 1.150. Tied values share their average rank, and fractions keep the comparison with
  // the observed sum exact.
  std::vector<double> ref = pythonNumbers(
      "import sys\nfrom itertools import combinations\nfrom fractions import Fraction\nfrom scipy.stats import norm\n"
      "for line in open(sys.argv[1]):\n"
      "    a, b = line.split('|')\n"
      "    x = list(map(int, a.split())); y = list(map(int, b.split()))\n"
      "    vals = sorted(x + y)\n"
      "    rank = {}\n"
      "    i = 0\n"
      "    while i < len(vals):\n"
      "        j = i\n"
      "        while j < len(vals) and vals[j] == vals[i]: j += 1\n"
      "        rank[vals[i]] = Fraction(i + 1 + j, 2)\n"
      "        i = j\n"
      "    ranks = [rank[v] for v in vals]\n"
      "    obs = sum(rank[v] for v in x)\n"
      "    lt = eq = tot = 0\n"
      "    for c in combinations(range(len(vals)), len(x)):\n"
      "        s = sum(ranks[k] for k in c)\n"
      "        tot += 1\n"
      "        if s < obs: lt += 1\n"
      "        elif s == obs: eq += 1\n"
      "    print(repr(norm.ppf((lt + eq / 2) / tot)))\n",
      input);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], ref[i], 1e-9) << "case " << i;
}

// Sets just the span and mate fields. In flag, 1 is paired, 8 mate unmapped, 16 reverse and 32
// mate reverse; isize carries a sign.
Read pairedRead(Locus pos, Locus end, uint16_t flag, uint32_t mpos, int32_t isize) {
  Read r;
  r.pos = pos;
  r.end = end;
  r.flag = flag;
  r.mpos = mpos;
  r.isize = isize;
  return r;
}

TEST(AdaptorTrimmedSpan, Cases) {
  struct Case {
    const char* what;
    Read read;
    Locus begin, end;  // the window asked for
    Locus wantBegin, wantEnd;
  };
  // Spans are half-open. A forward read at 1000 with insert 80 ends at 1000 + 80 = 1080, while a
  // reverse read starts no earlier than its mate, here 1030. Trimming needs a mapped mate on the
  // other strand and a nonzero insert whose sign fits the read's strand.
  const Case cases[] = {
      {"insert 150 untouched", pairedRead(1000, 1100, 1 | 32, 1050, 150), 0, 5000, 1000, 1100},
      {"forward, insert 80", pairedRead(1000, 1100, 1 | 32, 1020, 80), 0, 5000, 1000, 1080},
      {"window clamped to the span", pairedRead(1000, 1100, 1 | 32, 1050, 150), 1010, 1200, 1010, 1100},
      {"reverse, mate inside", pairedRead(1000, 1100, 1 | 16, 1030, -70), 0, 5000, 1030, 1100},
      {"negative insert on forward", pairedRead(1000, 1100, 1 | 32, 990, -110), 0, 5000, 1000, 1100},
      {"same strands untouched", pairedRead(1000, 1100, 1, 1020, 80), 0, 5000, 1000, 1100},
      {"mate unmapped untouched", pairedRead(1000, 1100, 1 | 8 | 32, 1020, 80), 0, 5000, 1000, 1100},
      {"not paired untouched", pairedRead(1000, 1100, 32, 1020, 80), 0, 5000, 1000, 1100},
      {"insert 0 untouched", pairedRead(1000, 1100, 1 | 32, 1020, 0), 0, 5000, 1000, 1100},
  };
  for (const Case& c : cases) {
    // The window is passed in and narrowed in place, so each case works on its own copies.
    Locus b = c.begin, e = c.end;
    adaptorTrimmedSpan(c.read, b, e);
    EXPECT_EQ(b, c.wantBegin) << c.what;
    EXPECT_EQ(e, c.wantEnd) << c.what;
  }
}

TEST(SupportedAllele, BestAlleleAssignment) {
  const char* b = "ACG";
  std::vector<Allele> alts = {Allele(b, 1), Allele(b + 1, 1)};
  // A zero-length first ALT stands for a dropped allele; its column stays in the likelihood rows.
  std::vector<Allele> dropped = {Allele(b, 0), Allele(b + 1, 1)};
  const double nan = std::nan("");
  struct Case {
    std::vector<double> row;
    bool droppedFirst, keptOnly;
    int want;
  };
  // Result 0 is REF, 1 and 2 are the ALTs, and -1 means no support. With keptOnly the dropped
  // column is skipped, so in {-5.0, -1.0, -1.1} allele 2 wins over REF by 3.9. The index still
  // counts the dropped allele. In the last row only 0.05 separates the two that remain.
  const Case cases[] = {
      {{-1.0, -3.0, -4.0}, false, false, 0},
      {{-3.0, -1.0, -4.0}, false, false, 1},
      {{-1.0, -1.2, -4.0}, false, false, -1},    // exactly 0.2 apart: no support
      {{-1.0, -1.2001, -4.0}, false, false, 0},  // just above
      {{-1.0, -1.0, -4.0}, false, false, -1},    // tie: the later counts as second
      {{nan, -1.0, -4.0}, false, false, -1},
      {{-5.0, -1.0, -4.0}, true, false, -1},     // best is the dropped allele
      {{-5.0, -1.0, -4.0}, true, true, 2},       // dropped allele left out
      {{-5.0, -1.0, -1.1}, true, true, 2},
      {{-1.15, -1.0, -1.1}, true, true, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(supportedAllele(c.row.data(), c.droppedFirst ? dropped : alts, c.keptOnly), c.want)
        << c.row[0] << "," << c.row[1] << "," << c.row[2];
}

}  // namespace
