// The overlap consensus scoring: substitution matrix and alignment score.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiOverlapScore.h"
#include "readdata/bam.h"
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

std::string cigarString(const std::vector<uint32_t>& c) {
  std::string t;
  for (uint32_t w : c) t += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
  return t;
}

TEST(UmiOverlapAligner, PadStripping) {
  struct Case {
    int side;
    const char* in;
    bool ok;
    bool dumpable;
    const char* out;
    int offset;  // from 7
  };
  const Case cases[] = {
      // Right-end pad of 10.
      {1, "5S15M", true, false, "5S5M", 7},
      {1, "3M2I10M", true, false, "3M2I", 7},
      {1, "8M", false, false, "", 7},
      {1, "2D15M", true, false, "5M", 9},  // the offset moves past the deletion
      {1, "2I13M", true, false, "2S3M", 7},
      {1, "12M3S", true, false, "2M3S", 7},  // a clip shorter than the pad is kept aside
      {1, "5M2I", false, true, "", 7},
      {1, "5M12S", false, true, "", 7},
      {1, "", false, true, "", 7},
      // Left-end pad of 10: the mirror image.
      {0, "15M5S", true, false, "5M5S", 7},
      {0, "10M2I3M", true, false, "2I3M", 7},
      {0, "8M", false, false, "", 7},
      {0, "15M2D", true, false, "5M", 7},
      {0, "13M2I", true, false, "3M2S", 7},
      {0, "3S12M", true, false, "3S2M", 7},
      {0, "2I5M", false, true, "", 7},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> cigar = umitest::parseCigar(c.in);
    int offset = 7;
    bool dumpable = false;
    const bool ok = strip_alignment_pad(cigar, 10, c.side, offset, &dumpable);
    EXPECT_EQ(ok, c.ok) << c.in << " side " << c.side;
    EXPECT_EQ(dumpable, c.dumpable) << c.in;
    if (c.ok) {
      EXPECT_EQ(cigarString(cigar), c.out) << c.in;
      EXPECT_EQ(offset, c.offset) << c.in;
    }
  }
}

struct AlignerSetup {
  std::array<int32_t, 36> matrix = make_overlap_score_matrix(2, -8, 2);
  SMITHWATERMAN::Parameters params{0, 0, -12, -2};
  AlignerSetup() {
    params.w_matrix = matrix.data();
    params.setAlphabet("ACGTZ");
  }
};

TEST(UmiOverlapAligner, Alignments) {
  AlignerSetup s;
  OverlapAligner al(&s.params, 0);
  const std::string ref = "TTGACCATGCAGTACGGATC";
  // A query matching the reference from base 4, anchored by a Z at its right
  // end: the pad is gone from the result, the offset is in the unpadded
  // reference.
  const std::string q = ref.substr(4);
  ASSERT_EQ(al.alignPadded(ref.data(), static_cast<int>(ref.size()), q.data(), static_cast<int>(q.size()), 5000, 1), 0);
  EXPECT_EQ(std::string(al.paddedRef.begin(), al.paddedRef.end()), ref + "Z");
  EXPECT_EQ(std::string(al.paddedQuery.begin(), al.paddedQuery.end()), q + "Z");
  EXPECT_EQ(cigarString(al.cigar), "16M");
  EXPECT_EQ(al.offset, 4);
  EXPECT_EQ(al.refSpan, 16);
  // A left 'N' pad of 3: the pad is stripped from the front.
  const std::string q2 = ref.substr(0, 12);
  ASSERT_EQ(al.alignPadded(ref.data(), static_cast<int>(ref.size()), q2.data(), static_cast<int>(q2.size()), 3, 0), 0);
  EXPECT_EQ(std::string(al.paddedQuery.begin(), al.paddedQuery.end()), "NNN" + q2);
  EXPECT_EQ(cigarString(al.cigar), "12M");
  EXPECT_EQ(al.offset, 0);
  EXPECT_EQ(al.refSpan, 12);
  // Empty inputs fail.
  EXPECT_EQ(al.alignPadded(ref.data(), 0, q.data(), static_cast<int>(q.size()), 0, 0), -1);
  EXPECT_EQ(al.alignPadded(ref.data(), static_cast<int>(ref.size()), q.data(), 0, 0, 0), -1);
  // Wholly clipped results: sequences of one and two bases of equal length
  // become one match at offset 0; longer ones fail.
  for (int strategy : {0, 4}) {
    al.setStrategy(strategy);
    ASSERT_EQ(al.alignPadded("A", 1, "C", 1, 0, 0), 0) << strategy;
    EXPECT_EQ(cigarString(al.cigar), "1M");
    EXPECT_EQ(al.offset, 0);
    EXPECT_EQ(al.refSpan, 1);
    ASSERT_EQ(al.alignPadded("AC", 2, "GT", 2, 0, 0), 0) << strategy;
    EXPECT_EQ(cigarString(al.cigar), "2M");
    EXPECT_EQ(al.refSpan, 2);
    EXPECT_EQ(al.alignPadded("ACG", 3, "TTT", 3, 0, 0), -1) << strategy;
    EXPECT_EQ(al.alignPadded("AC", 2, "G", 1, 0, 0), -1) << strategy;
  }
}

TEST(UmiOverlapAligner, SameResultsWithoutTheAnchorWeights) {
  // Alignments without a 'Z' take the parameters without the anchor's
  // weights (so the vector engines can run): the same results as the full
  // parameters through the engine directly.
  AlignerSetup s;
  std::mt19937 rng(4);
  for (int strategy : {0, 4}) {
    OverlapAligner al(&s.params, strategy);
    ASSERT_NE(al.plainParams, nullptr);
    for (int i = 0; i < 40; ++i) {
      std::string ref, q;
      for (int k = 0; k < 60 + static_cast<int>(rng() % 80); ++k) ref += "ACGT"[rng() % 4];
      const int from = static_cast<int>(rng() % 20);
      q = ref.substr(static_cast<size_t>(from), 40);
      for (char& c : q)
        if (rng() % 12 == 0) c = "ACGT"[rng() % 4];
      if (i % 3 == 0) q.erase(10, 2);
      if (i % 3 == 1) q.insert(15, "GG");
      Cigar direct;
      SMITHWATERMAN::SWPairwiseAlignmentResult res(&direct);
      SMITHWATERMAN::SWPairwiseAlignment sw(static_cast<SMITHWATERMAN::OVERHANG_STRATEGY>(strategy));
      sw.align(res, ref.data(), static_cast<int>(ref.size()), q.data(), static_cast<int>(q.size()), s.params);
      ASSERT_EQ(al.alignPadded(ref.data(), static_cast<int>(ref.size()), q.data(), static_cast<int>(q.size()), 0, 0), 0);
      EXPECT_EQ(al.result.score, res.score) << i;
      EXPECT_EQ(al.offset, res.offset) << i;
      EXPECT_EQ(cigarString(al.cigar), direct.toString()) << i;
    }
  }
}

TEST(UmiOverlapAligner, RepeatedCallsFromMemoryGiveFreshResults) {
  // A stream of anchored and padded calls with many repeats (and near
  // repeats: one base, the pad, the side or the strategy changed) through
  // the remembering form gives the results of a fresh aligner every time.
  AlignerSetup s;
  std::mt19937 rng(83);
  std::vector<std::string> refs, queries;
  for (int i = 0; i < 6; ++i) {
    std::string ref;
    for (int k = 0; k < 80 + static_cast<int>(rng() % 60); ++k) ref += "ACGT"[rng() % 4];
    std::string q = ref.substr(static_cast<size_t>(rng() % 10), 50);
    if (i % 2) q.erase(20, 3);
    refs.push_back(ref);
    queries.push_back(q);
    q[static_cast<size_t>(rng() % q.size())] ^= 6;  // A<->G, C<->T: one base changed
    queries.push_back(q);
  }
  OverlapAligner memo(&s.params, 0);
  int calls = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string& ref = refs[rng() % refs.size()];
    const std::string& q = queries[rng() % queries.size()];
    const int pads[] = {0, 3, 12, 1000};
    const int pad = pads[rng() % 4], side = static_cast<int>(rng() % 2), strategy = rng() % 3 ? 0 : 4;
    memo.setStrategy(strategy);
    OverlapAligner fresh(&s.params, strategy);
    const int want = fresh.alignPadded(ref.data(), static_cast<int>(ref.size()), q.data(), static_cast<int>(q.size()),
                                       pad, side);
    const int got = memo.alignPaddedMemo(ref.data(), static_cast<int>(ref.size()), q.data(),
                                         static_cast<int>(q.size()), pad, side);
    ASSERT_EQ(got, want) << i;
    if (want != 0) continue;
    ++calls;
    // Whatever the pad, a successful alignment covers the whole query.
    ASSERT_EQ(cigar_query_length(fresh.cigar.data(), static_cast<int>(fresh.cigar.size())), static_cast<int>(q.size()))
        << i << " " << cigarString(fresh.cigar);
    ASSERT_EQ(cigarString(memo.cigar), cigarString(fresh.cigar)) << i;
    ASSERT_EQ(memo.offset, fresh.offset) << i;
    ASSERT_EQ(memo.refSpan, fresh.refSpan) << i;
  }
  EXPECT_GT(calls, 100);
}

}  // namespace

