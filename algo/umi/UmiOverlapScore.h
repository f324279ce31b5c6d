// Scoring for the read-pair overlap consensus: the 6 x 6 substitution
// matrix over "ACGTZ" + other (Z an anchor that only aligns to itself, N
// in the other class) and the score of a finished alignment.
#pragma once

#include <array>
#include <cstdint>

namespace UMI_MODEL {

struct OverlapScoring {
  int32_t match;
  int32_t mismatch;
  int32_t gapOpen;
  int32_t gapExtend;
  const int32_t* matrix;  // 36 values or null
};

struct OverlapScore {
  int32_t matches = 0;
  int32_t mismatches = 0;
  int32_t leadClip = 0;
  int32_t trailClip = 0;
  int32_t score = 0;
};

// Row-major, rows and columns A, C, G, T, Z, other.
std::array<int32_t, 36> make_overlap_score_matrix(int32_t match, int32_t mismatch, int32_t otherOther);

// The score of the alignment of query against ref from refOffset: gaps
// open + extend x (L - 1), compared bases the match score (matrix entry 0
// with a matrix) or the mismatch score (entry 1), clips nothing.
int32_t score_alignment(const OverlapScoring& s, const char* ref, const char* query, int refOffset,
                        const uint32_t* cigar, int n, OverlapScore& out);

}  // namespace UMI_MODEL
