// Pieces of Videdirozu that need no reads: option words, the derived
// alternate-allele limit, the alternate selection of crowded sites, the
// region split by target intervals and the statistics layout.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "algo/vcall/videdirozu/Videdirozu.h"

namespace {

// A leading plus sign appends to the sizes passed in, while a plain list replaces them. The list
// is edited in place, and rejected text such as "15," leaves it as it was, even though its first
// number is valid. Numbers may carry a hexadecimal prefix, so 0x10 gives 16.
TEST(Videdirozu, KmerSizeLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int32_t> sizes;
  } cases[] = {
      {"+40", true, {10, 25, 40}},      {"15,31", true, {15, 31}}, {"0x10", true, {16}},
      {"+12,13", true, {10, 25, 12, 13}}, {"15x", false, {10, 25}}, {"15,", false, {10, 25}},
      {"", false, {10, 25}},             {"-5", false, {10, 25}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> sizes = {10, 25};
    EXPECT_EQ(Videdirozu::parseKmerSizes(c.text, sizes), c.ok) << c.text;
    EXPECT_EQ(sizes, c.sizes) << c.text;
  }
}

TEST(Videdirozu, WordsAndDerivedLimit) {
  EXPECT_EQ(Videdirozu::parsePcrIndelModel("none"), 0);
  EXPECT_EQ(Videdirozu::parsePcrIndelModel("Hostile"), 1);
  EXPECT_EQ(Videdirozu::parsePcrIndelModel("AGGRESSIVE"), 2);
  EXPECT_EQ(Videdirozu::parsePcrIndelModel("conservative"), 3);
  EXPECT_EQ(Videdirozu::parsePcrIndelModel("/tmp/table.txt"), -1);
  // With n alternates and ploidy 2 there are (n+2)(n+1)/2 genotypes: 998991 at n = 1412, but
  // 1000405 at 1413. Ploidy 1 gives n+1 genotypes, so 999999 shows that exactly 10^6 is still
  // accepted.
  EXPECT_EQ(Videdirozu::deriveMaxAltAlleles(2), 1412);
  EXPECT_EQ(Videdirozu::deriveMaxAltAlleles(1), 999999);
  // C(3 + n, n) = (n+3)(n+2)(n+1)/6 passes 10^6 first at n = 180.
  EXPECT_EQ(Videdirozu::deriveMaxAltAlleles(3), 179);
}

TEST(Videdirozu, CrowdedSitesKeepTheBestAlternates) {
  const double nonRef = 0;  // the reference and <NON_REF> sum 0
  struct Case {
    const char* what;
    std::vector<double> sums;
    int maxAlt;
    std::vector<char> keep;
  } cases[] = {
      {"two equal alternates: the earlier stays", {0, -5, -5}, 1, {1, 1, 0}},
      {"the best two of three", {0, -9, -2, -4}, 2, {1, 0, 1, 1}},
      {"gVCF: <NON_REF> takes the one slot", {0, -3, -1, nonRef}, 1, {1, 0, 0, 1}},
      {"within the limit nothing goes", {0, -3, -1}, 2, {1, 1, 1}},
      {"a tie with the reference keeps one more", {0, 0, 0, -1}, 1, {1, 1, 1, 0}},
  };
  // Sums and flags are indexed by allele with the reference first, and the limit counts alternates
  // only. In the last case two alternates equal the reference's 0, so both stay although the limit
  // is 1.
  for (const Case& c : cases) {
    std::vector<char> keep;
    Videdirozu::Engine::selectAlternates(c.sums, c.maxAlt, keep);
    EXPECT_EQ(keep, c.keep) << c.what;
  }
}

TEST(Videdirozu, RegionsSplitByTargetIntervals) {
  // Pieces are half-open. The same vector serves all three calls, so the expectations also require
  // each call to drop the results of the one before.
  std::vector<std::pair<Locus, Locus>> pieces;
  // An inactive gap of 700 loci inside one interval: 300, 300 and 100.
  ActiveRegionEngine::splitByTargets({{0, 10000}}, 1000, 1700, 300, pieces);
  EXPECT_EQ(pieces, (std::vector<std::pair<Locus, Locus>>{{1000, 1300}, {1300, 1600}, {1600, 1700}}));
  // A region over two intervals becomes one piece in each.
  ActiveRegionEngine::splitByTargets({{0, 500}, {600, 900}, {2000, 3000}}, 400, 700, 300, pieces);
  EXPECT_EQ(pieces, (std::vector<std::pair<Locus, Locus>>{{400, 500}, {600, 700}}));
  // Nothing outside the intervals.
  ActiveRegionEngine::splitByTargets({{0, 500}}, 600, 700, 300, pieces);
  EXPECT_TRUE(pieces.empty());
}

TEST(Videdirozu, StatisticsLayout) {
  Videdirozu::AssembleMetric m;
  m.hist_org_hcnt[2] = 5;
  m.hist_org_hcnt[128] = 1;
  m.hist_hcnt[3] = 4;
  m.hist_poor_read_ratio[0] = 7;
  Videdirozu::AssembleMetric other = m;
  // Adding a copy of itself doubles each bin, which is where the 10, 2, 8 and 14 below come from.
  m.add(other);
  EXPECT_EQ(m.hist_org_hcnt[2], 10);
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  m.print(f);
  // The stream must be closed before text and len are read, and the buffer then belongs to the
  // caller, hence the free.
  fclose(f);
  std::string out(text, len);
  free(text);
  std::string org = "hist_org_hcnt : \n";
  for (int i = 0; i < 129; ++i) org += std::to_string(i == 2 ? 10 : i == 128 ? 2 : 0) + "\t";
  org += "\ntot_cnt=12\nhist_unmatched_read_ratio : \n";
  EXPECT_EQ(out.substr(0, org.size()), org);
  // The unmatched-read histogram was never filled, so its total is 0.
  EXPECT_NE(out.find("\ntot_cnt=0\nhist_hcnt : \n"), std::string::npos);
  EXPECT_NE(out.find("\ntot_cnt=8\nhist_poor_read_ratio : \n14\t"), std::string::npos);
  // The tail is exactly 12 characters long, which pins the poor-read histogram as the last
  // section.
  EXPECT_EQ(out.substr(out.size() - 12), "\ntot_cnt=14\n");
}

}  // namespace
