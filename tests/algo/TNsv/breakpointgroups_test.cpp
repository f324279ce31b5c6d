// Breakpoint grouping by consensus overlap: identical and reverse-complement
// texts, extension to the union, group membership and support, and the
// bounds of the offsets tried.
#include "algo/TNsv/TNsv/BreakpointGroups.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tnsv;

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

PointMtStruct point(char side, const std::string& clipped, const std::string& anchored, uint32_t support,
                    PackingStore& store) {
  PointMtStruct p;
  p.side = side;
  p.support = support;
  packBreakpoint(p, clipped, anchored, store);
  return p;
}

TEST(BreakpointGroups, IdenticalReverseAndExtendedTexts) {
  PackingStore store;
  const std::string S = randomBases(150, 5);
  GroupList groups;
  // identical texts group at d = a - b and keep their texts
  PointMtStruct A = point('L', S.substr(0, 30), S.substr(30, 70), 4, store);
  PointMtStruct B = point('L', S.substr(0, 30), S.substr(30, 70), 3, store);
  ASSERT_TRUE(mergeBreakpoints(A, B, groups, {"c", 0}, {"c", 1}, store));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(A.group, 0);
  EXPECT_EQ(B.group, 0);
  EXPECT_EQ(groups[0].members.size(), 2u);
  EXPECT_EQ(clippedText(B), S.substr(0, 30));
  EXPECT_EQ(anchoredText(B), S.substr(30, 70));
  // B as the reverse complement of A's text: found by the second attempt,
  // B's texts stay in B's orientation
  PointMtStruct C = point('L', S.substr(0, 30), S.substr(30, 70), 1, store);
  const std::string rc = revCompBases(S.substr(0, 100));
  PointMtStruct D = point('L', rc.substr(0, 70), rc.substr(70), 2, store);
  ASSERT_TRUE(mergeBreakpoints(C, D, groups, {"c", 2}, {"c", 3}, store));
  EXPECT_EQ(C.group, 1);
  EXPECT_EQ(clippedText(D), rc.substr(0, 70));
  EXPECT_EQ(anchoredText(D), rc.substr(70));
  // an overlap that extends both: F = S[0, 100) and H = S[10, 130), both
  // with the junction at S position 30
  PointMtStruct F = point('L', S.substr(0, 30), S.substr(30, 70), 1, store);
  PointMtStruct H = point('L', S.substr(10, 20), S.substr(30, 100), 1, store);
  ASSERT_TRUE(mergeBreakpoints(F, H, groups, {"c", 4}, {"c", 5}, store));
  EXPECT_EQ(clippedText(F), S.substr(0, 30));
  EXPECT_EQ(anchoredText(F), S.substr(30, 100));
  EXPECT_EQ(clippedText(H), S.substr(0, 30));
  EXPECT_EQ(anchoredText(H), S.substr(30, 100));
  // side R (reference text anchored + clipped): the same union
  PointMtStruct R1 = point('R', S.substr(60, 40), S.substr(0, 60), 1, store);
  PointMtStruct R2 = point('R', S.substr(60, 70), S.substr(20, 40), 1, store);
  ASSERT_TRUE(mergeBreakpoints(R1, R2, groups, {"c", 6}, {"c", 7}, store));
  EXPECT_EQ(anchoredText(R1), S.substr(0, 60));
  EXPECT_EQ(clippedText(R1), S.substr(60, 70));
  EXPECT_EQ(anchoredText(R2), S.substr(0, 60));
  EXPECT_EQ(clippedText(R2), S.substr(60, 70));
  // unrelated texts are not grouped
  PointMtStruct U1 = point('L', randomBases(30, 8), randomBases(70, 9), 1, store);
  PointMtStruct U2 = point('L', randomBases(30, 10), randomBases(70, 11), 1, store);
  EXPECT_FALSE(mergeBreakpoints(U1, U2, groups, {"c", 8}, {"c", 9}, store));
  EXPECT_EQ(U1.group, -1);
}

TEST(BreakpointGroups, MembershipAndSupport) {
  PackingStore store;
  const std::string S = randomBases(120, 6);
  std::map<std::string, std::vector<PointMtStruct>> pts;
  std::vector<PointMtStruct>& v = pts["c"];
  for (uint32_t s : {5u, 7u, 11u, 2u}) v.push_back(point('L', S.substr(0, 30), S.substr(30, 70), s, store));
  GroupList groups(4);  // A lands in group 3
  v[0].group = 3;
  groups[3].members.push_back({"c", 0});
  EXPECT_EQ(groupSupport(groups, pts, v[1]), 7u);  // ungrouped: its own
  ASSERT_TRUE(mergeBreakpoints(v[0], v[1], groups, {"c", 0}, {"c", 1}, store));
  EXPECT_EQ(v[1].group, 3);
  ASSERT_EQ(groups[3].members.size(), 2u);
  EXPECT_EQ(groups[3].members[1].index, 1u);
  // both grouped: nothing changes
  v[2].group = 1;
  EXPECT_FALSE(mergeBreakpoints(v[0], v[2], groups, {"c", 0}, {"c", 2}, store));
  EXPECT_EQ(groups[3].members.size(), 2u);
  // a third member: every member's group support is the sum
  ASSERT_TRUE(mergeBreakpoints(v[3], v[0], groups, {"c", 3}, {"c", 0}, store));
  EXPECT_EQ(groups.size(), 4u);
  for (int i : {0, 1, 3}) EXPECT_EQ(groupSupport(groups, pts, v[static_cast<size_t>(i)]), 14u) << i;
  // consuming one member consumes the group
  consume(v[1], groups);
  EXPECT_FALSE(available(v[3], groups));
}

TEST(BreakpointGroups, OffsetBounds) {
  const std::string X = randomBases(100, 12);
  std::string lA, rA, lB, rB;
  // Y starts at X position 79 with its junction 20 in: B's junction would
  // lie on X's last character, offset eHigh = 79, which is not tried
  const std::string Y1 = X.substr(79) + randomBases(30, 13);
  EXPECT_TRUE(mergeOverlap(X, Y1, lA, rA, lB, rB, 90, 20));
  // one base earlier it is found
  const std::string Y2 = X.substr(78) + randomBases(30, 14);
  ASSERT_FALSE(mergeOverlap(X, Y2, lA, rA, lB, rB, 90, 20));
  EXPECT_EQ(lA, X.substr(0, 90));
  EXPECT_EQ(lB, X.substr(0, 98));
  EXPECT_EQ(lA + rA, X + Y2.substr(22));
  EXPECT_EQ(lB + rB, lA + rA);
  // Y starting before X
  std::string lA2, rA2, lB2, rB2;
  const std::string pre = randomBases(15, 15);
  ASSERT_FALSE(mergeOverlap(X, pre + X.substr(0, 50), lA2, rA2, lB2, rB2, 30, 45));
  EXPECT_EQ(lA2, pre + X.substr(0, 30));
  EXPECT_EQ(rA2, X.substr(30));
  EXPECT_EQ(lB2, lA2);
}

}  // namespace
