/*
 * Aligns the bases of a record to a slice of the reference with Smith-Waterman and writes the
 * result back as the record's position and CIGAR. realignMergedRecord cuts the slice and calls
 * alignOnce once or twice; each call returns an Attempt with a tidied CIGAR, an offset counted
 * from the start of the slice and a score. The record is touched only at the end, by
 * replaceRecordCigar, so an earlier return leaves it as it was.
 */
#include "algo/dedup/UmiRealign.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/dedup/UmiRecordCigar.h"
#include "readdata/bam.h"

namespace {

using SMITHWATERMAN::OVERHANG_STRATEGY;

// Scoring over "ACGT" and a fifth class for every other letter.
struct RealignScoring {
  std::array<int32_t, 25> matrix{};
  SMITHWATERMAN::Parameters param{2, -8, -12, -2};
  RealignScoring() {
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 5; ++c)
        matrix[static_cast<size_t>(5 * r + c)] = (r == 4 && c == 4) ? 2 : (r == 4 || c == 4) ? -2 : r == c ? 2 : -8;
    // w_matrix points into this object's own array, so a copy would still refer to the matrix of
    // the object it came from.
    param.w_matrix = matrix.data();
    param.setAlphabet("ACGT");
  }
};

struct Attempt {
  std::vector<uint32_t> cigar;
  int64_t offset = 0;
  int64_t score = 0;
};

Attempt alignOnce(OVERHANG_STRATEGY strategy, const char* ref, int refLen, const std::string& seq,
                  const SMITHWATERMAN::Parameters& param) {
  thread_local SMITHWATERMAN::SWPairwiseAlignment clip(SMITHWATERMAN::CLIP_OVERHANGS);
  thread_local SMITHWATERMAN::SWPairwiseAlignment local(SMITHWATERMAN::LOCAL);
  thread_local Cigar cigar;
  SMITHWATERMAN::SWPairwiseAlignment& aligner = strategy == SMITHWATERMAN::LOCAL ? local : clip;
  SMITHWATERMAN::SWPairwiseAlignmentResult result(&cigar);
  result.reset();
  aligner.align(result, ref, refLen, seq.data(), static_cast<int>(seq.size()), param);
  Attempt a;
  if (result.offset < 0) return a;
  a.offset = result.offset;
  for (uint32_t w : cigar) {
    // Neighbours of one kind joined (clips made of end insertions).
    if (!a.cigar.empty() && bam_cigar_op(a.cigar.back()) == bam_cigar_op(w))
      a.cigar.back() += bam_cigar_oplen(w) << 4;
    else
      a.cigar.push_back(w);
  }
  auto& c = a.cigar;
  // The mask clears the operation in the low four bits and keeps the length, so 3I50M becomes
  // 3S50M.
  if (!c.empty() && bam_cigar_op(c.front()) == BAM_CINS) c.front() = (c.front() & ~0xFu) | BAM_CSOFT_CLIP;
  if (!c.empty() && bam_cigar_op(c.back()) == BAM_CINS) c.back() = (c.back() & ~0xFu) | BAM_CSOFT_CLIP;
  for (size_t i = 0; i + 1 < c.size(); ++i)
    if (bam_cigar_op(c[i]) == BAM_CSOFT_CLIP && bam_cigar_op(c[i + 1]) == BAM_CSOFT_CLIP) {
      c[i] += bam_cigar_oplen(c[i + 1]) << 4;
      c.erase(c.begin() + static_cast<long>(i) + 1);
      // At i = 0 the unsigned index wraps and the loop's ++i brings it back to 0, so the joined
      // clip is compared with its new neighbour.
      --i;
    }
  if (c.size() >= 3) {
    // Dropping a leading deletion moves the start: 5S3D40M at offset 10 becomes 5S40M at offset
    // 13.
    if (bam_cigar_op(c[0]) == BAM_CSOFT_CLIP && bam_cigar_op(c[1]) == BAM_CDEL) {
      a.offset += bam_cigar_oplen(c[1]);
      c.erase(c.begin() + 1);
    }
    const size_t n = c.size();
    if (n >= 3 && bam_cigar_op(c[n - 1]) == BAM_CSOFT_CLIP && bam_cigar_op(c[n - 2]) == BAM_CDEL)
      c.erase(c.begin() + static_cast<long>(n) - 2);
  }
  // Counts aligned bases, mismatches included, and not the aligner's own score, so that it can be
  // compared with the read length.
  for (uint32_t w : c) {
    const uint32_t op = bam_cigar_op(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) a.score += bam_cigar_oplen(w);
  }
  return a;
}

}  // namespace

bool realignMergedRecord(bam1_t* b, const char* ref, int64_t refStart, int64_t refEnd, int64_t lo, int64_t hi) {
  static const RealignScoring scoring;
  const int64_t s = std::max(refStart, lo), e = std::min(hi, refEnd);
  const int n = b->core.l_qseq;
  if (e <= s || n <= 0 || !ref) return false;
  std::string seq(static_cast<size_t>(n), 'N');
  bam1_decode_seq(n, bam1_seq(b), seq.data(), false);
  const char* span = ref + (s - refStart);
  const int spanLen = static_cast<int>(e - s);
  Attempt best = alignOnce(SMITHWATERMAN::CLIP_OVERHANGS, span, spanLen, seq, scoring.param);
  if (!(best.score > 0 && best.score >= 0.85 * n)) {
    Attempt other = alignOnce(SMITHWATERMAN::LOCAL, span, spanLen, seq, scoring.param);
    if (other.score > best.score) best = std::move(other);
  }
  if (best.score <= 0 || best.cigar.empty()) return false;
  // A CIGAR that does not account for all n bases would contradict the stored sequence, so it is
  // refused while b is still unchanged.
  if (cigar_query_length(best.cigar.data(), static_cast<int>(best.cigar.size())) != n) return false;
  replaceRecordCigar(b, static_cast<int32_t>(s + best.offset), best.cigar);
  return true;
}
