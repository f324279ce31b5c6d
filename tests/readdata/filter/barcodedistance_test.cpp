// Barcode distances against python3-levenshtein's edit distance on seeded
// random pairs, and the worked examples of the bounded, dangling and duplex
// forms.
#include "readdata/filter/BarcodeDistance.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// The four ints follow the column order of the WorkedExamples table; two swapped values would
// still compile.
int32_t dist(int count_limit, int max_dist, int dangling, int count_filter, const std::string& a,
             const std::string& b) {
  BarcodeDistance p;
  p.count_limit = count_limit;
  p.max_dist = max_dist;
  p.dangling = dangling;
  p.count_filter = count_filter;
  return BarcodeDistance::distance(p, a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
}

// b made from a by n random edits.
std::string mutate(std::mt19937& rng, std::string a, int n) {
  const char* bases = "ACGTN";
  for (int i = 0; i < n; ++i) {
    int kind = static_cast<int>(rng() % 3);
    // An insertion may also go behind the last base, so with 8 bases it draws from 0 to 8 and the
    // other kinds from 0 to 7. An empty string gets position 0 and changes only by insertion.
    size_t at = a.empty() ? 0 : rng() % (a.size() + (kind == 1));
    if (kind == 0 && !a.empty()) {
      a[at % a.size()] = bases[rng() % 4];
    } else if (kind == 1) {
      a.insert(a.begin() + static_cast<long>(std::min(at, a.size())), bases[rng() % 4]);
    } else if (!a.empty()) {
      a.erase(a.begin() + static_cast<long>(at % a.size()));
    }
  }
  return a;
}

}  // namespace

TEST(BarcodeDistance, AgreesWithLevenshteinOnRandomPairs) {
  if (testutil::run("/usr/bin/python3 -c 'import Levenshtein' 2>/dev/null") != 0)
    PELMORIX_TOOL_MISSING() << "python3-levenshtein needed";
  testutil::TempDir tmp;
  std::mt19937 rng(2026);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    std::string a;
    for (int n = 8 + static_cast<int>(rng() % 13); n > 0; --n) a += "ACGTN"[rng() % (i % 7 ? 4 : 5)];
    // Each tenth b is a run of A as long as a, which keeps the Hamming distance defined on distant
    // pairs. The rest get up to 4 edits; a has at least 8 bases, so b keeps at least 4 and each
    // line still splits into two words.
    std::string b = i % 10 == 0 ? mutate(rng, std::string(a.size(), 'A'), 0) : mutate(rng, a, static_cast<int>(rng() % 5));
    pairs.emplace_back(a, b);
    text += a + " " + b + "\n";
  }
  testutil::write_file(tmp.file("pairs.txt"), text);
  int st = 0;
  // One Python process handles the whole file and prints two numbers per pair; -1 marks unequal
  // lengths, where no Hamming distance exists.
  std::string out = testutil::run_output(
      "/usr/bin/python3 -c 'import sys,Levenshtein\nfor l in open(sys.argv[1]):\n a,b=l.split()\n"
      " print(Levenshtein.distance(a,b), Levenshtein.hamming(a,b) if len(a)==len(b) else -1)' " +
          tmp.file("pairs.txt"),
      &st);
  ASSERT_EQ(st, 0);
  std::istringstream in(out);
  int checked = 0;
  for (const auto& [a, b] : pairs) {
    int edit = 0, ham = 0;
    ASSERT_TRUE(in >> edit >> ham);
    SCOPED_TRACE(a + " " + b);
    for (int max_dist : {1, 2, 3, 4}) {
      // A larger distance is reported as max_dist + 1, so an edit distance of 7 gives 3 at
      // max_dist 2. The base-count filter is on here and off in the next check, and must not
      // change the result.
      EXPECT_EQ(dist(max_dist, max_dist, 0, 1, a, b), std::min(edit, max_dist + 1)) << max_dist;
      EXPECT_EQ(dist(0, max_dist, 0, 0, a, b), std::min(edit, max_dist + 1)) << max_dist;
    }
    // A max_dist of -1 gives the edit distance without a cap, and 0 gives the Hamming distance.
    EXPECT_EQ(dist(2, -1, 0, 0, a, b), edit);
    EXPECT_EQ(dist(2, 0, 0, 1, a, b), ham >= 0 ? ham : BarcodeDistance::kIncomparable);
    // Dropping tails never raises the distance.
    EXPECT_LE(dist(2, 2, 1, 1, a, b), std::min(edit, 3));
    ++checked;
  }
  EXPECT_EQ(checked, 3000);
}

TEST(BarcodeDistance, WorkedExamples) {
  struct Case {
    int count_limit, max_dist, dangling, count_filter;
    const char* a;
    const char* b;
    int32_t d;
  };
  const Case cases[] = {
      {2, 0, 0, 1, "ACGTACGT", "ACGAACGA", 2},
      {2, 0, 0, 1, "ACGT", "ACGTA", BarcodeDistance::kIncomparable},
      {2, 2, 0, 1, "ACGT", "ACGTAA", 2},
      {2, 2, 0, 1, "ACGT", "ACGTAAA", 3},
      {2, 2, 0, 1, "AAAAAAAA", "CCCCCCCC", 3},  // the base counts differ by 16
      {2, 2, 1, 1, "ACGTACGTACGTACGT", "ACGTACGTACGTACGTA", 0},
      {2, 2, 0, 1, "ACGTACGTACGTACGT", "ACGTACGTACGTACGTA", 1},
      {2, 2, 1, 1, "ACGTACGTACGTACGA", "ACGTACGTACGTACGTA", 1},
      {2, 2, 0, 1, "ACGTACGTAC", "ACGTTCGTAC", 1},
      {2, 2, 1, 1, "ACGTACGTAC", "ACGTTCGTAC", 1},
      {2, 0, 0, 1, "ACGTACGTAC", "ACGTTCGTAC", 1},
      {2, -1, 1, 0, "ACGTACGTAC", "ACGTTCGTAC", 1},
      {2, 2, 0, 1, "acgt", "ACGT", 3},  // lower case differs byte-wise
      {2, 2, 0, 1, "", "", 0},
      {2, 3, 0, 0, "", "ACG", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(dist(c.count_limit, c.max_dist, c.dangling, c.count_filter, c.a, c.b), c.d);
  }
  int32_t ca[5] = {0, 0, 0, 0, 0}, cb[5] = {1, 0, 0, 0, 0};
  countBases("acgtN-A", 7, ca);
  // The capital A lands in slot 0 and the other six bytes, lower case, N and dash, in slot 4.
  // Against one A this differs by 0 + 6 = 6.
  EXPECT_EQ(ca[0], 1);
  EXPECT_EQ(ca[4], 6);
  EXPECT_EQ(baseCountDistance(ca, cb), 6);
  EXPECT_EQ(hammingDistance("ACGT", "ACTT", 4), 1);
}

TEST(BarcodeDistance, Duplex) {
  BarcodeDistance p;
  p.count_limit = 5;
  p.max_dist = 5;
  const char a[] = "ACGTACGT-TTTTGGGG";
  const char b[] = "ACGTACGA-TTTTCCCG";  // halves at 1 and 3
  // The flag chooses how the halves combine: true gives the larger of 1 and 3, false gives 4,
  // their sum. The limits of 5 lie above both, so no cap interferes.
  EXPECT_EQ(BarcodeDistance::duplexDistance(p, a, 17, b, 17, true), 3);
  // This b also has 17 bytes but no dash, so it cannot be split into halves.
  EXPECT_EQ(BarcodeDistance::duplexDistance(p, a, 17, "ACGTACGATTTTCCCGG", 17, true),
            BarcodeDistance::kIncomparable);
  EXPECT_EQ(BarcodeDistance::duplexDistance(p, a, 17, b, 17, false), 4);
}
