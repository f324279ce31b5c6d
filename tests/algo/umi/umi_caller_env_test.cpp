// The UMI consensus switches read once per process, set before anything
// reads them: skip_overlap_consensus keeps the ends of pairs apart, and
// dbg_sw dumps the inputs of a padded alignment whose pad cannot be taken
// out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiOverlapScore.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;

namespace {

const bool kSet = setenv("skip_overlap_consensus", "1", 1) == 0 && setenv("dbg_sw", "1", 1) == 0;

TEST(UmiCallerSwitches, SkipOverlapConsensusKeepsEndsApart) {
  ASSERT_TRUE(kSet);
  UMIParam p;
  p.init();
  UMIConsensusCaller c(p, nullptr, nullptr);
  umitest::Family f;
  f.add("o0", 99, 100, "10M", "ACGTACGTAC", 30);
  f.add("o0", 147, 105, "10M", "CGTACTTGCA", 30);
  UMIConsensusCaller::ReadPairs pairs = {{f.reads[0], f.reads[1]}};
  std::deque<bam1_t*> out;
  ConsensusStat stat;
  std::vector<ConsensusTraining> tr;
  EXPECT_EQ(c.callPairConsensus("O", {INT64_MIN, INT64_MAX}, pairs, 1, out, stat, &tr), 2);
  EXPECT_EQ(tr.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->core.pos, 100);
  EXPECT_EQ(out[1]->core.pos, 105);
  for (bam1_t* b : out) bam1_free(b);
}

TEST(UmiCallerSwitches, DbgSwDumpsAFailedPadStrip) {
  ASSERT_TRUE(kSet);
  const std::array<int32_t, 36> m = make_overlap_score_matrix(2, -8, 2);
  SMITHWATERMAN::Parameters params(0, 0, -12, -2);
  params.w_matrix = m.data();
  params.setAlphabet("ACGTZ");
  OverlapAligner al(&params, 0);
  const std::string ref = "ACGTACGTAC", query = "ACGTACGTACGGGGGG";
  testing::internal::CaptureStderr();
  // The engine clips the query's tail with its pad: no match to strip.
  EXPECT_EQ(al.alignPadded(ref.data(), 10, query.data(), 16, 3, 1), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "dbg_sw: >ref1 0 0,0,-12,-2 1024\n"
                 "dbg_sw: ACGTACGTACNNN\n"
                 "dbg_sw: >seq1 " + al.result.cigar->toString() + " " + std::to_string(al.result.offset) + "," +
                     std::to_string(al.result.score) + "," + std::to_string(al.result.ref_end) + "," +
                     std::to_string(al.result.alt_end) + "\n"
                 "dbg_sw: ACGTACGTACGGGGGGNNN\n");
  EXPECT_EQ(al.result.cigar->toString(), "13M6S");
  // Successful alignments dump nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(al.alignPadded(ref.data(), 10, ref.data(), 10, 3, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
