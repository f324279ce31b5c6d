// The structural-variant quality score: single terms at and between their
// bounds, and the two candidate scores.
#include "algo/TNsv/TNsv/QualScore.h"

#include <gtest/gtest.h>

namespace {

using namespace tnsv;

TEST(QualScore, BreakendPairTerms) {
  const QualScore q = QualScore::core();
  // term 6: two contigs 0, 500 apart the full 10 points, 750 apart 5
  EXPECT_EQ(q.term(6, static_cast<double>(kNoDistance)), 0);
  EXPECT_NEAR(q.term(6, -500), 10, 1e-12);
  EXPECT_NEAR(q.term(6, -750), 5, 1e-12);
  // two normal read pairs cost 30 points, more no more
  EXPECT_EQ(q.term(3, 2), -30);
  EXPECT_EQ(q.term(3, 7), -30);
  BndFeatures f;
  f.meanMapq[0] = 60;
  f.meanMapq[1] = 20;
  EXPECT_DOUBLE_EQ(bndScore(q, f, false), 0.3235294117647059 * 14);
  // a full candidate: every positive term at its top
  f.meanMapq[1] = 40;
  f.anchorLen[0] = f.anchorLen[1] = 100;
  f.flankA = f.flankB = 25;
  f.tumorReads = 12;
  f.calledDistance = 0;
  f.pairDistance = -400;
  f.support[0] = f.support[1] = 12;
  f.shift = 20;
  const double top = 0.3235294117647059 * 34 + 2 + 14 + 32 + 10 + 10 + 1;
  EXPECT_NEAR(bndScore(q, f, false), top - 3, 1e-9);
  EXPECT_NEAR(bndScore(q, f, true), top - 30, 1e-9);
  // a negative sum is 0
  f.normalReads = 3;
  f.tumorReads = 0;
  f.calledDistance = kNoDistance;
  f.pairDistance = kNoDistance;
  f.flankA = 0;
  f.support[0] = 0;
  f.anchorLen[0] = 0;
  EXPECT_EQ(bndScore(q, f, true), 0);
  EXPECT_EQ(qualOf(bndScore(q, f, true)), 0);
  EXPECT_EQ(qualOf(9.5), 10);
  EXPECT_TRUE(reaches(9.5, 9.6));
  EXPECT_FALSE(reaches(9.4, 9.6));
}

TEST(QualScore, InsertionSides) {
  const QualScore q = QualScore::core();
  InsFeatures f;
  f.tumorReads[0] = 25;  // 2 after the division: 6.4
  f.tumorReads[1] = 9;   // 0 after the division
  f.rightCalled = -60;   // 9 points
  EXPECT_NEAR(insScore(q, f), 6.4, 1e-12);
  // the other terms add up; term 8 is always divided by 10
  f.meanMapq[0] = f.meanMapq[1] = 40;
  f.anchorLen[0] = f.anchorLen[1] = 30;
  f.clipLen[0] = 35;
  f.clipLen[1] = 60;
  f.support[0] = f.support[1] = 7;
  f.positionDistance = 4;
  const double want = 0.3235294117647059 * 34 + 1 + 0.3333333333333333 * 15 + 0.4 - 0.6 + 6.4;
  EXPECT_NEAR(insScore(q, f), want, 1e-9);
  // one normal read on each side costs 15 each
  f.normalReads[0] = f.normalReads[1] = 1;
  EXPECT_NEAR(insScore(q, f), std::max(0.0, want - 30), 1e-9);
}

// Every other term at its top, a read-pair insertion (no called position
// near) reaches the pass score 30 only with 20 tumor reads on both sides:
// 10-19 on a side give 3.2 points and a QUAL of 27 at most.
TEST(QualScore, ReadPairInsertionNeedsTwentyReadsPerSideToPass) {
  const QualScore q = QualScore::core();
  InsFeatures f;
  f.meanMapq[0] = f.meanMapq[1] = 60;
  f.anchorLen[0] = f.anchorLen[1] = 100;
  f.clipLen[0] = f.clipLen[1] = 60;
  f.support[0] = f.support[1] = 12;
  struct Case {
    int left, right, qual;
  };
  for (const Case& c : {Case{19, 40, 27}, Case{13, 18, 27}, Case{20, 20, 30}, Case{40, 20, 30}, Case{9, 40, 24}}) {
    f.tumorReads[0] = c.left;
    f.tumorReads[1] = c.right;
    EXPECT_EQ(qualOf(insScore(q, f)), c.qual) << c.left << " " << c.right;
    EXPECT_EQ(reaches(insScore(q, f), 30), c.qual >= 30) << c.left << " " << c.right;
  }
}

}  // namespace
