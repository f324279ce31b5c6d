// The overlap consensus scoring: substitution matrix and alignment score.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "algo/umi/UmiOverlapScore.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

TEST(UmiOverlapScore, Matrices) {
  const std::array<int32_t, 36> m = make_overlap_score_matrix(2, -8, 2);
  const std::array<int32_t, 36> want = {2,      -8,     -8,     -8,     -10000, 0,       //
                                        -8,     2,      -8,     -8,     -10000, 0,       //
                                        -8,     -8,     2,      -8,     -10000, 0,       //
                                        -8,     -8,     -8,     2,      -10000, 0,       //
                                        -10000, -10000, -10000, -10000, 10000,  -10000,  //
                                        0,      0,      0,      0,      -10000, 2};
  EXPECT_EQ(m, want);
  const std::array<int32_t, 36> s = make_overlap_score_matrix(1, -2, 1);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(s[static_cast<size_t>(6 * r + c)], s[static_cast<size_t>(6 * c + r)]);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], -2);
  EXPECT_EQ(s[35], 1);
}

TEST(UmiOverlapScore, AlignmentScore) {
  const std::string ref = "TTACGTACGTACGT";
  // From ref offset 2: 2S, 3M (ACG = ACG), 1I (T), 2M (TA vs TA), 2D (CG),
  // 1M (T vs A: mismatch), 1S.
  const std::string query = "GGACGTTAAC";
  const std::vector<uint32_t> cigar = umitest::parseCigar("2S3M1I2M2D1M1S");
  OverlapScoring plain{3, -4, -6, -1, nullptr};
  OverlapScore out;
  // 5 matches x 3, 1 mismatch x -4, gaps -6 and -6 - 1.
  EXPECT_EQ(score_alignment(plain, ref.data(), query.data(), 2, cigar.data(), static_cast<int>(cigar.size()), out),
            15 - 4 - 6 - 7);
  EXPECT_EQ(out.matches, 5);
  EXPECT_EQ(out.mismatches, 1);
  EXPECT_EQ(out.leadClip, 2);
  EXPECT_EQ(out.trailClip, 1);
  EXPECT_EQ(out.score, -2);
  // With a matrix only its entries 0 and 1 count: a Z against A is -8, not
  // the anchor's -10000.
  const std::array<int32_t, 36> m = make_overlap_score_matrix(2, -8, 2);
  OverlapScoring withMatrix{0, 0, -6, -1, m.data()};
  const std::string z = "ZA";
  const std::vector<uint32_t> two = umitest::parseCigar("2M");
  EXPECT_EQ(score_alignment(withMatrix, "AA", z.data(), 0, two.data(), static_cast<int>(two.size()), out), 2 - 8);
  EXPECT_EQ(score_alignment(withMatrix, "AA", z.data(), 0, two.data(), 0, out), 0);
  EXPECT_EQ(out.matches + out.mismatches + out.leadClip + out.trailClip, 0);
}

}  // namespace
