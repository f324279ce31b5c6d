// The prefix-stripping alignment and the alternate-path alignment.
#include <cstring>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/smithwaterman_full.h"

namespace SMITHWATERMAN {

void SWPairwiseAlignmentWithAlterPath::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                             const char* alt, int alt_len, const Parameters& param) {
  ASM_CHECK(ref_len > 0);
  ASM_CHECK(alt_len > 0);
  fullAlign(result, ref, ref_len, alt, alt_len, 0, param, strategy, true);
}

namespace {

// Whether an indel at the start (end) of the middle CIGAR could move across
// the junction with the stripped prefix of length p (suffix of length s).
bool prefixJunction(const Cigar& mid, const char* ref, const char* alt, int p) {
  // Without a prefix base there is nothing to cross, and p - 1 would index before the sequences.
  if (mid.empty() || p < 1) return false;
  const uint32_t op = mid.op(0);
  const int L = int(mid.len(0));
  // An insertion can slide left when its last base equals the last prefix base: ref CA, alt CAA, p
  // = 2, L = 1 compares alt[2] with ref[1], both A.
  if (op == BAM_CINS) return alt[p - 1 + L] == ref[p - 1];
  if (op == BAM_CDEL) return alt[p - 1] == ref[p - 1 + L];
  return false;
}

bool suffixJunction(const Cigar& mid, const char* ref, int R, const char* alt, int A, int s) {
  if (mid.empty()) return false;
  const uint32_t op = mid.op(mid.size() - 1);
  const int L = int(mid.len(mid.size() - 1));
  if (op == BAM_CINS) {
    // With the suffix and the insertion taken off, these index the last base left in each
    // sequence; a negative index means none is left.
    const int ri = R - s - 1, ai = A - s - L - 1;
    return ri >= 0 && ai >= 0 && ref[ri] == alt[ai];
  }
  if (op == BAM_CDEL) {
    const int ai = A - s - 1, ri = R - s - L - 1;
    return ai >= 0 && ri >= 0 && alt[ai] == ref[ri];
  }
  return false;
}

// cigar = M q, then mid, then M s (merging with adjacent M operations).
void surround(Cigar& cigar, const Cigar& mid, int q, int s) {
  Cigar out;
  if (q > 0) out.add(BAM_CMATCH, uint32_t(q));
  for (uint32_t c : mid) out.add(c);
  if (s > 0) out.add(BAM_CMATCH, uint32_t(s));
  cigar.swap(out);
}

}  // namespace

void SWPairwiseAlignmentPrefix::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                      const char* alt, int alt_len, const Parameters& param) {
  // Stripped bases are scored at w_match each, which a score matrix need not agree with.
  ASM_CHECK(!param.w_matrix);
  stripped(result, ref, ref_len, alt, alt_len, param);
  // Stripping fixes the prefix as matches, which can keep an indel from its other places; with
  // retry, a raised flag therefore discards this result and aligns the whole sequences.
  if (retry && (result.gap_mark_flag || result.alt_path_flag || result.shiftable_flag)) {
    result.reset();
    ASM_CHECK(ref_len > 0);
    ASM_CHECK(alt_len > 0);
    SWEngine::threadInstance()->align(result, ref, ref_len, alt, alt_len, param, strategy);
  }
}

void SWPairwiseAlignmentPrefix::middle(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                       const char* alt, int alt_len, const Parameters& param,
                                       OVERHANG_STRATEGY st) {
  if (alt_path_options[0] || alt_path_options[1] || alt_path_options[2])
    SWPairwiseAlignmentWithAlterPath(st).align(result, ref, ref_len, alt, alt_len, param);
  else
    SWPairwiseAlignment(st).alignNearDiagonal(result, ref, ref_len, alt, alt_len, param);
}

void SWPairwiseAlignmentPrefix::stripped(SWPairwiseAlignmentResult& result, const char* ref, int R,
                                         const char* alt, int A, const Parameters& param) {
  Cigar& cigar = *result.cigar;
  auto full = [&] {
    ASM_CHECK(R > 0);
    ASM_CHECK(A > 0);
    SWEngine::threadInstance()->align(result, ref, R, alt, A, param, strategy);
  };
  // Stripping pins the alignment to position 0 of both sequences, so the other strategies use it
  // only behind ten leading Ns; R >= 10 keeps memcmp inside the reference.
  const bool applies = strategy == END_TO_END || strategy == OPEN_REF_END ||
                       (R >= 10 && memcmp(ref, "NNNNNNNNNN", 10) == 0);
  if (!applies) return full();

  const int lim = std::min(R, A);
  int p = 0;
  while (p < lim && ref[p] == alt[p]) ++p;
  if (p == A) {
    // The alternate is a prefix of the reference. End to end, the rest of
    // the reference is a deletion, so that the CIGAR spans it.
    cigar.clear();
    cigar.add(BAM_CMATCH, uint32_t(A));
    // R = 12 and A = 10 give 10M2D here, but just 10M under the other strategies.
    if (strategy == END_TO_END && R > A) cigar.add(BAM_CDEL, uint32_t(R - A));
    result.offset = 0;
    return;
  }
  if (p == R) {
    Cigar mid;
    mid.add(BAM_CINS, uint32_t(A - R));
    cigar.clear();
    cigar.add(BAM_CMATCH, uint32_t(R));
    cigar.add(BAM_CINS, uint32_t(A - R));
    result.shiftable_flag = prefixJunction(mid, ref, alt, R);
    result.offset = 0;
    return;
  }
  int q;
  if (indel_margin) {
    // Gives back as many prefix bases as the lengths differ, so that the middle alignment can
    // place an indel among them: R = 100, A = 97, p = 40 give d = 3, q = 37.
    const int d = R > A ? R - A : A - R;
    if (d >= p) return full();
    q = p - d;
  } else {
    q = p;
    if (q == 0) return full();
  }

  if (strategy != OPEN_REF_END) {
    int s = 0;
    while (s < lim && ref[R - 1 - s] == alt[A - 1 - s]) ++s;
    if (s > 0) {
      // Prefix and suffix can overlap in the shorter sequence, and the prefix then yields: ref
      // CAAAG, alt CAAG with q = 3, s = 3 give q2 = 1, mr = 1, ma = 0 and 1M1D3M.
      const int q2 = std::min(q, lim - s);
      const int mr = R - s - q2, ma = A - s - q2;
      Cigar mid;
      if (mr > 0 && ma > 0) {
        middle(result, ref + q2, mr, alt + q2, ma, param, END_TO_END);
        mid.swap(cigar);
        surround(cigar, mid, q2, s);
        result.shiftable_flag = prefixJunction(mid, ref, alt, q2) || suffixJunction(mid, ref, R, alt, A, s);
        // The middle's score lacks the stripped bases, all of them matches.
        result.score += (q2 + s) * param.w_match;
      } else {
        // mr and ma cannot both be 0: the sequences would be equal, and p == A has already
        // returned.
        if (mr == 0) mid.add(BAM_CINS, uint32_t(ma));
        else mid.add(BAM_CDEL, uint32_t(mr));
        surround(cigar, mid, q2, s);
        result.shiftable_flag =
            (q2 > 0 && prefixJunction(mid, ref, alt, q2)) || suffixJunction(mid, ref, R, alt, A, s);
      }
      result.offset = 0;
      return;
    }
  }
  // Both remainders are non-empty here, since q <= p and the cases p == A and p == R have
  // returned.
  middle(result, ref + q, R - q, alt + q, A - q, param, OPEN_REF_END);
  Cigar mid;
  mid.swap(cigar);
  surround(cigar, mid, q, 0);
  result.shiftable_flag = prefixJunction(mid, ref, alt, q);
  result.score += q * param.w_match;
  result.offset = 0;
}

}  // namespace SMITHWATERMAN
