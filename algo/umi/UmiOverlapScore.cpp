#include "algo/umi/UmiOverlapScore.h"

#include "readdata/bam.h"

namespace UMI_MODEL {

std::array<int32_t, 36> make_overlap_score_matrix(int32_t match, int32_t mismatch, int32_t otherOther) {
  constexpr int32_t kAnchor = 10000;
  std::array<int32_t, 36> m{};
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      int32_t v;
      if (r == 4 || c == 4)
        v = r == c ? kAnchor : -kAnchor;
      else if (r == 5 || c == 5)
        v = r == c ? otherOther : 0;
      else
        v = r == c ? match : mismatch;
      m[static_cast<size_t>(6 * r + c)] = v;
    }
  return m;
}

int32_t score_alignment(const OverlapScoring& s, const char* ref, const char* query, int refOffset,
                        const uint32_t* cigar, int n, OverlapScore& out) {
  out = OverlapScore();
  const int32_t a = s.matrix ? s.matrix[0] : s.match;
  const int32_t b = s.matrix ? s.matrix[1] : s.mismatch;
  int64_t ri = refOffset, qi = 0;
  int32_t score = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const int32_t L = static_cast<int32_t>(bam_cigar_oplen(cigar[i]));
    const int type = bam_cigar_type(op);
    if (op == BAM_CINS || op == BAM_CDEL) {
      score += s.gapOpen + s.gapExtend * (L - 1);
    } else if (op == BAM_CSOFT_CLIP) {
      if (i == 0)
        out.leadClip = L;
      else
        out.trailClip = L;
    } else if ((type & 2) && op != BAM_CDEL) {
      const bool compares = op != BAM_CREF_SKIP;
      for (int32_t k = 0; k < L && compares; ++k) {
        if (ref[ri + k] == query[qi + k]) {
          score += a;
          ++out.matches;
        } else {
          score += b;
          ++out.mismatches;
        }
      }
    }
    if (type & 2) ri += L;
    if (type & 1) qi += L;
  }
  out.score = score;
  return score;
}

}  // namespace UMI_MODEL
