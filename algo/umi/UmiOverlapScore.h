// Scoring for the read-pair overlap consensus: the 6 x 6 substitution
// matrix over "ACGTZ" + other (Z an anchor that only aligns to itself, N
// in the other class), the score of a finished alignment, and the padded
// aligner that anchors one end of an alignment and strips the pad again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"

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

// Removes a pad of n bases from the end named by side (0 left, 1 right) of
// an alignment of the padded sequences: the gap element at the far end is
// dropped (a deletion, the offset moving past it for a right pad) or
// becomes a soft clip (an insertion); a clip shorter than n at the padded
// end is kept aside while the match before it loses n bases. False when
// that element is no match (*dumpable set) or shorter than n.
bool strip_alignment_pad(std::vector<uint32_t>& cigar, int n, int side, int& offset, bool* dumpable = nullptr);

// A Smith-Waterman front end for short windows: one end of both sequences
// can be padded with 'N' (a soft anchor) or, for pads over 999, one 'Z' (a
// hard anchor); the pad is taken out of the result. One record per
// parameter set and overhang strategy; buffers are reused between calls.
class OverlapAligner {
 public:
  OverlapAligner(const SMITHWATERMAN::Parameters* params, int strategy);
  OverlapAligner(const OverlapAligner&) = delete;
  OverlapAligner& operator=(const OverlapAligner&) = delete;

  // 0 on success (cigar, offset and refSpan hold the result), -1 on failure.
  // side: 0 pad at the left end, 1 at the right end.
  int alignPadded(const char* ref, int refLen, const char* query, int queryLen, int n, int side);
  // As alignPadded, but a repeat of one of the last kMemo successful calls
  // (same parameters, strategy, pad, side and sequences) takes its cigar,
  // offset and refSpan from memory; result, engineCigar and the padded
  // copies then stay those of the last alignment computed.
  int alignPaddedMemo(const char* ref, int refLen, const char* query, int queryLen, int n, int side);
  void setStrategy(int s);

  Cigar engineCigar;
  int strategy;
  const SMITHWATERMAN::Parameters* params;
  // The parameters with the 'Z' row and column at 0, for alignments without
  // a 'Z' (their weights fit the vector engines' lanes; the result is the
  // same); null when the parameters have no 'Z'.
  std::array<int32_t, 36> plainMatrix{};
  std::unique_ptr<SMITHWATERMAN::Parameters> plainParams;
  SMITHWATERMAN::SWPairwiseAlignmentResult result;
  SMITHWATERMAN::SWPairwiseAlignment sw;
  std::vector<uint32_t> cigar;
  int offset = 0;
  int refSpan = 0;
  std::vector<char> paddedRef, paddedQuery;

 private:
  static constexpr int kMemo = 8;
  struct Memo {
    const SMITHWATERMAN::Parameters* params = nullptr;  // null: empty
    int strategy = 0, n = 0, side = 0;
    std::string ref, query;
    std::vector<uint32_t> cigar;
    int offset = 0, refSpan = 0;
  };
  std::array<Memo, kMemo> memo_;
  int memoNext_ = 0;
};

}  // namespace UMI_MODEL
