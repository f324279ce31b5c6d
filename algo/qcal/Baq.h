// Base alignment quality (BAQ): the banded glocal pair-HMM of a read's
// bases against a reference window, run forward and backward with per-row
// scaling, giving per query base the most probable state (reference offset
// in the window, match or insertion) and the Phred probability that it is
// wrong.
//
// One BaqAligner keeps its matrices between calls and grows them to the
// largest problem seen; it is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

class BaqAligner {
 public:
  static constexpr double kGapOpen = 1e-4;
  static constexpr double kGapExtend = 0.1;
  static constexpr int kBandWidth = 7;
  static constexpr int kMinQual = 4;  // floor of emission qualities and of results

  BaqAligner();

  // ref and query hold base codes (0..3, 4 for any other base); quals the
  // query's base qualities (values above 93 are read as 93). For each query
  // base writes state (reference offset << 2 | 0 match / 1 insertion) and q
  // (the BAQ quality: 4..99). Returns false when either length is not
  // positive. Throws RuntimeError "Out of memory" when the matrices cannot
  // be had.
  bool align(const uint8_t* ref, int refLen, const uint8_t* query, int queryLen, const uint8_t* quals, int* state,
             uint8_t* q);

  // Emission probabilities by quality 0..93: {mismatch, match}.
  double mismatch[94];
  double match[94];

 private:
  std::vector<double> fwd, bwd, scale;
};
