// Packed bases of the detection core: packing and decoding, reverse
// complement of words and copies, breakpoint texts, the word-parallel match
// lengths against a base-by-base count, the partial-overlap test and the
// two text-overlap operations.
#include "algo/TNsv/TNsv/PackedBases.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using namespace tnsv;

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

std::vector<BASE_BIN_TYPE> pack(const std::string& s) {
  std::vector<BASE_BIN_TYPE> w(packedWords(s.size()) + 1, 0);
  packText(s, w.data());
  return w;
}

TEST(PackedBases, PackDecodeAndReverseComplement) {
  EXPECT_EQ(decodeBases(pack("").data(), 0, 0), "");
  const std::string s = randomBases(40, 1);
  std::vector<BASE_BIN_TYPE> w = pack(s);
  EXPECT_EQ(packedWords(40), 2u);
  EXPECT_EQ(decodeBases(w.data(), 0, 40), s);
  EXPECT_EQ(decodeBases(w.data(), 7, 20), s.substr(7, 20));
  // the table entry of AAAAAAAC is GTTTTTTT
  EXPECT_EQ(revCompWord(0), ~BASE_BIN_TYPE(0));  // all A -> all T
  EXPECT_EQ(revCompWord(BASE_BIN_TYPE(0x4000) << 48) & 0xFFFF, 0xFFFEu);
  std::vector<BASE_BIN_TYPE> rc(2);
  const int off = revCompCopy(w.data(), 40, rc.data());
  EXPECT_EQ(off, 24);
  EXPECT_EQ(decodeBases(rc.data(), off, 40), revCompBases(s));
  EXPECT_EQ(revCompBases("ACGTN"), "NACGT");
  testing::internal::CaptureStderr();
  EXPECT_EQ(revCompBases("AXG"), "CXT");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base X\n");
}

TEST(PackedBases, BreakpointTexts) {
  PackingStore store;
  for (char side : {'L', 'R'}) {
    PointMtStruct p;
    p.side = side;
    const std::string clip = randomBases(37, 2), anchor = randomBases(70, 3);
    packBreakpoint(p, clip, anchor, store);
    EXPECT_EQ(p.clipLen, 37);
    EXPECT_EQ(p.anchorLen, 70);
    EXPECT_EQ(clippedText(p), clip) << side;
    EXPECT_EQ(anchoredText(p), anchor) << side;
    int j = -1;
    EXPECT_EQ(breakpointText(p, &j), side == 'L' ? clip + anchor : anchor + clip);
    EXPECT_EQ(j, side == 'L' ? 37 : 70);
    // the stored bases read from the outer end of the clip
    EXPECT_EQ(decodeBases(p.bases, 0, 37), side == 'L' ? clip : revCompBases(clip));
  }
  PointMtStruct r;
  r.side = 'R';
  packBreakpoint(r, "", "ACGGT", store);
  int j = -1;
  EXPECT_EQ(breakpointText(r, &j), "ACGGT");
  EXPECT_EQ(j, 5);
  EXPECT_EQ(decodeBases(r.bases, 0, 5), "ACCGT");
  // a base other than A, C, G, T is reported and packs as A at its place
  PointMtStruct n;
  testing::internal::CaptureStderr();
  packBreakpoint(n, "ANG", "CC", store);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid base N\n");
  EXPECT_EQ(breakpointText(n, nullptr), "AAGCC");
  // the store serves large requests from blocks of their own
  BASE_BIN_TYPE* big = store.take(PackingStore::kBlockWords + 5);
  big[PackingStore::kBlockWords + 4] = 1;
  BASE_BIN_TYPE* next = store.take(3);
  EXPECT_EQ(next[0] | next[1] | next[2], 0u);
}

TEST(PackedBases, JunctionPairs) {
  std::vector<PointMtStruct> pts(4);
  const uint32_t pos[] = {100, 110, 121, 125};
  const char side[] = {'L', 'R', 'R', 'L'};
  for (int i = 0; i < 4; ++i) {
    pts[i].pos = pos[i];
    pts[i].side = side[i];
  }
  GroupList groups(2);
  groups[1].active = 0;
  EXPECT_TRUE(isJunctionPair(pts, 0, groups));    // 10 apart, sides differ
  EXPECT_FALSE(isJunctionPair(pts, 1, groups));   // same side
  EXPECT_TRUE(isJunctionPair(pts, 2, groups));
  EXPECT_FALSE(isJunctionPair(pts, 3, groups));   // no next
  EXPECT_FALSE(isJunctionPairWithin(pts, 0, groups, 9));
  pts[1].group = 1;  // its group is consumed
  EXPECT_FALSE(isJunctionPair(pts, 0, groups));
  pts[1].group = 0;
  pts[1].active = 0;  // the group's byte counts, not its own
  EXPECT_TRUE(isJunctionPair(pts, 0, groups));
  pts[2].active = 0;
  EXPECT_FALSE(isJunctionPair(pts, 2, groups));
  consume(pts[1], groups);  // through its group
  EXPECT_EQ(groups[0].active, 0);
  EXPECT_FALSE(isJunctionPair(pts, 0, groups));
}

int64_t slowForward(const std::string& a, int64_t pa, const std::string& b, int64_t pb, int64_t n) {
  int64_t t = 0;
  while (t < n && a[pa + t] == b[pb + t]) ++t;
  return n <= 0 ? 0 : t;
}
int64_t slowBackward(const std::string& a, int64_t pa, const std::string& b, int64_t pb, int64_t n) {
  int64_t t = 0;
  while (t < n && a[pa - t] == b[pb - t]) ++t;
  return n <= 0 ? 0 : t;
}

TEST(PackedBases, MatchLengthsEqualBaseByBase) {
  std::mt19937 rng(7);
  const std::string a = randomBases(300, 4);
  for (int k = 0; k < 3000; ++k) {
    // b is a piece of a with a few differences
    const int64_t offA = rng() % 20, pa = rng() % 100, pb = rng() % 60;
    std::string b = randomBases(300, 100 + k);
    const int64_t n = rng() % 150;
    for (int64_t t = 0; t < n; ++t) b[pb + t] = a[offA + pa + t];
    if (n > 0 && rng() % 2) b[pb + rng() % n] = "ACGT"[rng() % 4];
    const auto wa = pack(a), wb = pack(b);
    ASSERT_EQ(forwardMatchLength(wa.data(), offA, pa, wb.data(), pb, n), slowForward(a, offA + pa, b, pb, n))
        << k;
    const int64_t ea = offA + pa + n - 1, eb = pb + n - 1;
    ASSERT_EQ(backwardMatchLength(wa.data(), 0, ea, wb.data(), eb, n), slowBackward(a, ea, b, eb, n)) << k;
  }
  const auto w = pack(a);
  EXPECT_EQ(forwardMatchLength(w.data(), 0, 0, w.data(), 0, 0), 0);
  EXPECT_EQ(forwardMatchLength(w.data(), 0, 0, w.data(), 0, -3), 0);
  // identical over several words with different offsets inside the words
  EXPECT_EQ(forwardMatchLength(w.data(), 3, 10, w.data(), 13, 200), 200);
  // backward counts the start positions: a difference there gives 0
  std::string c = a;
  c[120] = c[120] == 'A' ? 'C' : 'A';
  const auto wc = pack(c);
  EXPECT_EQ(backwardMatchLength(w.data(), 0, 120, wc.data(), 120, 50), 0);
  EXPECT_EQ(backwardMatchLength(w.data(), 0, 119, wc.data(), 119, 50), 50);
}

TEST(PackedBases, PartialMatch) {
  const std::string s = randomBases(100, 9);
  const auto w = pack(s);
  uint32_t s1, s2, fwd, bwd;
  int32_t len;
  // identical at shift 0: the overlap's extent around refPoint
  EXPECT_FALSE(checkPartialMatch2(w.data(), 100, 0, w.data(), 100, 0, s1, s2, len, 40, 40, 50, 10, fwd, bwd));
  EXPECT_EQ(len, 100);
  EXPECT_EQ(fwd, 60u);
  EXPECT_EQ(bwd, 40u);
  // rejections before any comparison
  EXPECT_TRUE(checkPartialMatch2(w.data(), 100, 0, w.data(), 100, 100, s1, s2, len, 0, 0, 50, 10, fwd, bwd));
  EXPECT_TRUE(checkPartialMatch2(w.data(), 100, 0, w.data(), 100, -100, s1, s2, len, 0, 0, 50, 10, fwd, bwd));
  EXPECT_TRUE(checkPartialMatch2(w.data(), 100, 0, w.data(), 100, 70, s1, s2, len, 40, 0, 10, 10, fwd, bwd));
  EXPECT_EQ(len, 30);
  // one difference: at the anchor rejects, 30 after it is accepted up to
  // minLen 81
  std::string d = s;
  d[50] = d[50] == 'A' ? 'C' : 'A';
  auto wd = pack(d);
  EXPECT_TRUE(checkPartialMatch2(w.data(), 100, 0, wd.data(), 100, 0, s1, s2, len, 40, 40, 50, 10, fwd, bwd));
  EXPECT_EQ(fwd, 0u);
  d = s;
  d[80] = d[80] == 'A' ? 'C' : 'A';
  wd = pack(d);
  EXPECT_FALSE(checkPartialMatch2(w.data(), 100, 0, wd.data(), 100, 0, s1, s2, len, 81, 40, 50, 10, fwd, bwd));
  EXPECT_EQ(fwd, 30u);
  EXPECT_EQ(bwd, 51u);
  EXPECT_TRUE(checkPartialMatch2(w.data(), 100, 0, wd.data(), 100, 0, s1, s2, len, 82, 40, 50, 10, fwd, bwd));
  // a shifted copy read with a base offset: seq2 = seq1 from base 20 on
  const auto tail = pack(s.substr(20));
  EXPECT_FALSE(checkPartialMatch2(w.data(), 100, 0, tail.data(), 80, 20, s1, s2, len, 40, 30, 30, 10, fwd, bwd));
  EXPECT_EQ(s1, 20u);
  EXPECT_EQ(s2, 0u);
  EXPECT_EQ(len, 80);
  // overlaps below 32 bases are compared too
  const auto shortSeq = pack(s.substr(0, 20));
  EXPECT_FALSE(checkPartialMatch2(w.data(), 100, 0, shortSeq.data(), 20, 0, s1, s2, len, 10, 0, 10, 5, fwd, bwd));
}

TEST(PackedBases, TextOverlaps) {
  int p, q, n;
  EXPECT_FALSE(overlapDiffers("ACGTAC", "ACG", 0, p, q, n));
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(overlapDiffers("ACGTAC", "ACG", 7, p, q, n));
  EXPECT_TRUE(overlapDiffers("ACG", "ACGTAC", -7, p, q, n));
  EXPECT_FALSE(overlapDiffers("ACGTAC", "TACX", 3, p, q, n));  // overlap "TAC"
  EXPECT_EQ(p, 3);
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(overlapDiffers("ACGTAC", "GGAC", -2, p, q, n));  // "AC" vs "AC"
  EXPECT_EQ(q, 2);
  EXPECT_EQ(longestOverlap("ABCDE", "DEF", 5), 2);
  EXPECT_EQ(longestOverlap("ABCDE", "D", 5), -1);
  EXPECT_EQ(longestOverlap("ABCDE", "XYZ", 5), -1);
  EXPECT_EQ(longestOverlap("ABCDE", "ZAB", 1), 2);  // i < 0: Y's tail against X's start
}

}  // namespace
