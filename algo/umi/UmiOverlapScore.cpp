/*
 * Scores finished alignments and runs Smith-Waterman on two short sequences that share a pad at
 * one end. An aligner call pads both sequences, lets the engine fill engineCigar, copies that to
 * cigar and strips the pad from the copy, so the raw answer survives for the debug dump. The memo
 * variant sits in front and replays recent successes. After a failed call cigar, offset and
 * refSpan may hold half-finished values, so callers must test the return code first. Results and
 * buffers are members, so threads must not share an aligner.
 */
#include "algo/umi/UmiOverlapScore.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/umi/UmiUtil.h"
#include "readdata/bam.h"

namespace UMI_MODEL {

std::array<int32_t, 36> make_overlap_score_matrix(int32_t match, int32_t mismatch, int32_t otherOther) {
  // At a match score of 10, one Z pair is worth 1000 matched bases, so a short window gives up
  // almost anything else to keep Z on Z.
  constexpr int32_t kAnchor = 10000;
  std::array<int32_t, 36> m{};
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      // Z is tested before the other class, so Z against an other letter gets -10000 and not 0. An
      // other letter against a plain base costs nothing.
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
  // With a matrix, A against A and A against C stand for every match and mismatch. Letters are
  // compared as characters below, so N against N earns the match score here.
  const int32_t a = s.matrix ? s.matrix[0] : s.match;
  const int32_t b = s.matrix ? s.matrix[1] : s.mismatch;
  int64_t ri = refOffset, qi = 0;
  int32_t score = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const int32_t L = static_cast<int32_t>(bam_cigar_oplen(cigar[i]));
    const int type = bam_cigar_type(op);
    if (op == BAM_CINS || op == BAM_CDEL) {
      // With gapOpen -6 and gapExtend -1, a gap of 3 adds -6 + 2 x -1 = -8.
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
    // Type bit 2 marks operations that use up reference, bit 1 those that use up query. A soft
    // clip moves only qi, which keeps the next match on its own bases.
    if (type & 2) ri += L;
    if (type & 1) qi += L;
  }
  out.score = score;
  return score;
}

// ---------------------------------------------------------------- padded aligner

namespace {

bool dbgSwEnabled() {
  static const bool on = getenv("dbg_sw") != nullptr;  // thread-safe one-time initialisation
  return on;
}
// Numbers the dumps of all threads.
std::atomic<int> g_dumpCounter{0};

std::string cigarText(const std::vector<uint32_t>& c) {
  return c.empty() ? std::string("*") : cigar_text(c.data(), static_cast<int>(c.size()));
}

int refLength(const std::vector<uint32_t>& c) { return cigar_ref_length(c.data(), static_cast<int>(c.size())); }

uint32_t withOp(uint32_t w, uint32_t op) { return bam_cigar_gen(bam_cigar_oplen(w), op); }

}  // namespace

// With n = 5 and a right pad, 3D45M2S at offset 10 becomes 40M2S at offset 13. On false, cigar and
// offset may already be altered and must not be used.
bool strip_alignment_pad(std::vector<uint32_t>& cigar, int n, int side, int& offset, bool* dumpable) {
  if (dumpable) *dumpable = false;
  const auto len = [](uint32_t w) { return static_cast<int>(bam_cigar_oplen(w)); };
  const auto op = [](uint32_t w) { return bam_cigar_op(w); };
  if (side == 1) {
    if (!cigar.empty() && op(cigar.front()) == BAM_CDEL) {
      offset += len(cigar.front());  // the first query base stays on its reference base
      cigar.erase(cigar.begin());
    }
    // Runs after the deletion is gone, so an insertion that stood right behind it becomes a clip
    // too.
    if (!cigar.empty() && op(cigar.front()) == BAM_CINS) cigar.front() = withOp(cigar.front(), BAM_CSOFT_CLIP);
    uint32_t aside = 0;
    if (!cigar.empty() && op(cigar.back()) == BAM_CSOFT_CLIP && len(cigar.back()) < n) {
      aside = cigar.back();
      cigar.pop_back();
    }
    if (cigar.empty() || op(cigar.back()) != BAM_CMATCH) {
      if (dumpable) *dumpable = true;
      return false;
    }
    const int m = len(cigar.back());
    if (m < n) return false;
    if (m == n)
      cigar.pop_back();
    else
      cigar.back() = bam_cigar_gen(static_cast<uint32_t>(m - n), BAM_CMATCH);
    if (aside) cigar.push_back(aside);
    return true;
  }
  // For a left pad offset needs no change: the match loses its first n bases, and the reference
  // loses the same n bases in front, so the two shifts cancel.
  if (!cigar.empty() && op(cigar.back()) == BAM_CDEL) cigar.pop_back();
  if (!cigar.empty() && op(cigar.back()) == BAM_CINS) cigar.back() = withOp(cigar.back(), BAM_CSOFT_CLIP);
  uint32_t aside = 0;
  if (!cigar.empty() && op(cigar.front()) == BAM_CSOFT_CLIP && len(cigar.front()) < n) {
    aside = cigar.front();
    cigar.erase(cigar.begin());
  }
  if (cigar.empty() || op(cigar.front()) != BAM_CMATCH) {
    if (dumpable) *dumpable = true;
    return false;
  }
  const int m = len(cigar.front());
  if (m < n) return false;
  if (m == n)
    cigar.erase(cigar.begin());
  else
    cigar.front() = bam_cigar_gen(static_cast<uint32_t>(m - n), BAM_CMATCH);
  if (aside) cigar.insert(cigar.begin(), aside);
  return true;
}

// result is given the address of engineCigar and plainParams points into plainMatrix, which is why
// an aligner must not be copied. The plain set is a snapshot taken here; it does not follow later
// changes to the caller's parameters.
OverlapAligner::OverlapAligner(const SMITHWATERMAN::Parameters* p, int s)
    : strategy(s), params(p), result(&engineCigar), sw(static_cast<SMITHWATERMAN::OVERHANG_STRATEGY>(s)) {
  if (p->w_matrix && p->alphabet_index && p->alphabet_size == 6 && p->alphabet_index[uint8_t('Z')] < 5) {
    const int z = p->alphabet_index[uint8_t('Z')];
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) plainMatrix[static_cast<size_t>(6 * r + c)] = r == z || c == z ? 0 : p->w_matrix[6 * r + c];
    plainParams = std::make_unique<SMITHWATERMAN::Parameters>(*p);
    plainParams->w_matrix = plainMatrix.data();
  }
}

void OverlapAligner::setStrategy(int s) {
  strategy = s;
  sw.strategy = static_cast<SMITHWATERMAN::OVERHANG_STRATEGY>(s);
}

int OverlapAligner::alignPadded(const char* ref, int refLen, const char* query, int queryLen, int n, int side) {
  if (refLen <= 0 || queryLen <= 0) return -1;
  char pad = 'N';
  // From here n is 1, so the strip step takes off one base, not the number asked for.
  if (n > 999) {
    pad = 'Z';
    n = 1;
  }
  if (n < 0) n = 0;
  auto build = [&](std::vector<char>& out, const char* seq, int len) {
    out.clear();
    if (side == 0) out.insert(out.end(), static_cast<size_t>(n), pad);
    out.insert(out.end(), seq, seq + len);
    if (side != 0) out.insert(out.end(), static_cast<size_t>(n), pad);
  };
  build(paddedRef, ref, refLen);
  build(paddedQuery, query, queryLen);
  result.reset();
  const auto hasZ = [](const char* x, int len) { return memchr(x, 'Z', len) || memchr(x, 'z', len); };
  // A Z in either sequence or in the pad needs the anchor weights, so the zeroed matrix is used
  // only when there is none.
  const bool plain = plainParams && pad != 'Z' && !hasZ(ref, refLen) && !hasZ(query, queryLen);
  sw.align(result, paddedRef.data(), static_cast<int>(paddedRef.size()), paddedQuery.data(),
           static_cast<int>(paddedQuery.size()), plain ? *plainParams : *params);
  cigar.assign(engineCigar.begin(), engineCigar.end());
  offset = result.offset;
  refSpan = refLength(cigar);
  if (n > 0) {
    bool dumpable = false;
    if (!strip_alignment_pad(cigar, n, side, offset, &dumpable)) {
      if (dumpable && dbgSwEnabled()) {
        const int k = g_dumpCounter.fetch_add(1) + 1;
        // The dump is joined into one string and written by one call, which keeps the lines of
        // different threads from mixing.
        std::string text = "dbg_sw: >ref" + std::to_string(k) + " " + std::to_string(strategy) + " " +
                           std::to_string(params->w_match) + "," + std::to_string(params->w_mismatch) + "," +
                           std::to_string(params->w_open) + "," + std::to_string(params->w_extend) + " 1024\n";
        text += "dbg_sw: " + std::string(paddedRef.begin(), paddedRef.end()) + "\n";
        text += "dbg_sw: >seq" + std::to_string(k) + " " + cigarText(engineCigar) + " " +
                std::to_string(result.offset) + "," + std::to_string(result.score) + "," +
                std::to_string(result.ref_end) + "," + std::to_string(result.alt_end) + "\n";
        text += "dbg_sw: " + std::string(paddedQuery.begin(), paddedQuery.end()) + "\n";
        fputs(text.c_str(), stderr);
      }
      return -1;
    }
  }
  // Nothing was aligned. Only two sequences of equal length, at most 2 bases, are accepted as a
  // plain match: 2S on a 2-base reference becomes 2M at offset 0.
  if (cigar.size() == 1 && bam_cigar_op(cigar[0]) == BAM_CSOFT_CLIP) {
    if (refLen != queryLen || queryLen > 2) return -1;
    cigar[0] = bam_cigar_gen(static_cast<uint32_t>(queryLen), BAM_CMATCH);
    offset = 0;
  }
  // Taken again because stripping shortens the match: 45M with a pad of 5 now spans 40.
  refSpan = refLength(cigar);
  return 0;
}

int OverlapAligner::alignPaddedMemo(const char* ref, int refLen, const char* query, int queryLen, int n, int side) {
  // Parameters are compared by address, so a set edited in place still hits its old entries.
  // Lengths are compared before memcmp, which therefore stays inside both buffers.
  const auto same = [&](const Memo& m) {
    return m.params == params && m.strategy == strategy && m.n == n && m.side == side &&
           m.ref.size() == static_cast<size_t>(refLen) && m.query.size() == static_cast<size_t>(queryLen) &&
           memcmp(m.ref.data(), ref, m.ref.size()) == 0 && memcmp(m.query.data(), query, m.query.size()) == 0;
  };
  if (refLen > 0 && queryLen > 0)
    for (const Memo& m : memo_)
      if (m.params && same(m)) {
        cigar = m.cigar;
        offset = m.offset;
        refSpan = m.refSpan;
        return 0;
      }
  const int rc = alignPadded(ref, refLen, query, queryLen, n, side);
  if (rc != 0) return rc;
  // Entries are overwritten in turn, and a hit does not renew its entry. Failures are not stored,
  // so a failing call is computed again each time.
  Memo& m = memo_[static_cast<size_t>(memoNext_)];
  memoNext_ = (memoNext_ + 1) % kMemo;
  m.params = params;
  m.strategy = strategy;
  m.n = n;
  m.side = side;
  m.ref.assign(ref, static_cast<size_t>(refLen));
  m.query.assign(query, static_cast<size_t>(queryLen));
  m.cigar = cigar;
  m.offset = offset;
  m.refSpan = refSpan;
  return 0;
}

}  // namespace UMI_MODEL
