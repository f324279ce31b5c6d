// The structural-variant quality score: ten clamped linear terms
// {lower, upper, weight} summed over a candidate's features (breakend pairs
// and insertions), floored at 0; QUAL is the score rounded half up.
#pragma once

#include <cstdint>

namespace tnsv {

// Feature value that stands for "no called position" / "other contig".
constexpr int64_t kNoDistance = -2147483647;

struct QualScore {
  double terms[10][3];  // lower, upper, weight
  // The table the detection core uses.
  static QualScore core();
  // weight * (min(max(x, lower), upper) - lower)
  double term(int i, double x) const;
};

// Features of a breakend-pair candidate. Distances are given as the score
// reads them: minus the distance, or kNoDistance.
struct BndFeatures {
  double meanMapq[2] = {0, 0};  // mapqSum / support of each breakpoint
  int32_t anchorLen[2] = {0, 0};
  int32_t support[2] = {0, 0};
  int32_t flankA = 0, flankB = 0;
  int32_t tumorReads = 0;   // first read counter
  int32_t normalReads = 0;  // second read counter
  int64_t calledDistance = kNoDistance;  // feature 5
  int64_t pairDistance = kNoDistance;    // feature 6
  int32_t shift = 0;                     // gap bases
};

// Features of an insertion candidate.
struct InsFeatures {
  double meanMapq[2] = {0, 0};
  int32_t anchorLen[2] = {0, 0};
  int32_t clipLen[2] = {0, 0};
  int32_t support[2] = {0, 0};
  int32_t normalReads[2] = {0, 0};
  int32_t tumorReads[2] = {0, 0};  // left (flankA) and right (flankB) side
  int64_t leftCalled = kNoDistance, rightCalled = kNoDistance;
  int64_t positionDistance = 0;  // between the two breakpoint positions
};

// Terms 0 to 8; term 8 is divided by 10 unless fullShiftWeight is set.
double bndScore(const QualScore& q, const BndFeatures& f, bool fullShiftWeight);
// Terms 0, 1, 9, both term-3 values, 7, 8 / 10 and the smaller side value
// (the larger of term 4 over tumor reads / 10 and term 5 per side).
double insScore(const QualScore& q, const InsFeatures& f);

inline int qualOf(double score) { return static_cast<int>(score + 0.5); }
inline bool reaches(double score, double threshold) { return qualOf(score) >= static_cast<int>(threshold + 0.5); }

}  // namespace tnsv
