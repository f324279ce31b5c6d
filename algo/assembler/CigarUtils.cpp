/*
 * Cuts alignments down to a window, carries a read's alignment to a haplotype over to the
 * reference, and shifts indels left. The routines walk the operations from left to right with
 * running positions and append through Cigar::add, so touching pieces with the same operator join
 * up. The two copying trims share one walk with the roles of read and reference swapped.
 */
#include "algo/assembler/CigarUtils.h"

#include <algorithm>

#include "algo/assembler/AsmCheck.h"

namespace {

inline bool is_match(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// One copying window trim. With byRef the window and the walk's stop are in
// reference coordinates and the span reported is the read's; otherwise the
// other way round.
void trim_window(const Cigar& cigar, int start, int end, Cigar& out, int& spanStart, int& spanEnd,
                 bool byRef) {
  // The output is cleared before the input is read, so the two must be different objects.
  out.clear();
  // Starts at the full length so that std::min can lower it; a window that meets no operation of a
  // non-empty alignment leaves this start with an end of 0.
  spanStart = byRef ? cigar.getReadLength() : cigar.getReferenceLength();
  spanEnd = 0;
  if (end <= 0 || cigar.empty()) return;
  int pos = 0, other = 0;  // window dimension, reported dimension
  for (size_t i = 0; i < cigar.size() && pos < end; ++i) {
    uint32_t op = cigar.op(i);
    int len = int(cigar.len(i));
    bool inWindowDim = byRef ? Cigar::consumesRef(op) : Cigar::consumesRead(op);
    bool inOtherDim = byRef ? Cigar::consumesRead(op) : Cigar::consumesRef(op);
    int posEnd = pos + (inWindowDim ? len : 0);
    int otherEnd = other + (inOtherDim ? len : 0);
    // An operation that takes no window position has posEnd == pos, so it is kept whole when
    // strictly inside the window and dropped at either edge. Read window [3, 8) of 5M2D5M gives
    // 2M2D3M and reference span [3, 10).
    if (start < posEnd) {
      int before = pos < start ? start - pos : 0;
      int after = end < posEnd ? posEnd - end : 0;
      int kept = len - before - after;
      if (kept > 0) out.add(op, uint32_t(kept));
      if (inOtherDim) {
        spanStart = std::min(spanStart, other + before);
        spanEnd = std::max(spanEnd, otherEnd - after);
      } else {
        spanStart = std::min(spanStart, other);
        spanEnd = std::max(spanEnd, otherEnd);
      }
    }
    pos = posEnd;
    other = otherEnd;
  }
}

}  // namespace

// Positions count read bases. Unlike the copying trims, deletions touching either edge stay:
// 5M2D5M cut to [0, 5) gives 5M2D, and cut to [5, 10) gives 2D5M.
void trimCigar(Cigar& cigar, int start, int end) {
  Cigar out;
  int pos = 0;
  for (size_t i = 0; i < cigar.size(); ++i) {
    uint32_t op = cigar.op(i);
    int len = int(cigar.len(i));
    if (pos >= end && op != BAM_CDEL) break;
    switch (op) {
      case BAM_CDEL:
        if (len > 0 && pos >= start) out.add(op, uint32_t(len));
        break;
      case BAM_CMATCH:
      case BAM_CINS:
      case BAM_CSOFT_CLIP:
      case BAM_CEQUAL:
      case BAM_CDIFF: {
        int overlap = std::min(pos + len, end) - std::max(pos, start);
        if (overlap > 0) out.add(op, uint32_t(overlap));
        pos += len;
        break;
      }
      default:
        // A reference skip, hard clip or padding met before the window's end aborts.
        ASM_CHECK(0);
    }
  }
  cigar.swap(out);
}

void trimCigar(const Cigar& cigar, int start, int end, Cigar& out, int& refStart, int& refEnd) {
  trim_window(cigar, start, end, out, refStart, refEnd, false);
}

void trimCigarToRef(const Cigar& cigar, int refStart, int refEnd, Cigar& out, int& readStart, int& readEnd) {
  trim_window(cigar, refStart, refEnd, out, readStart, readEnd, true);
}

// Walks both alignments together, with lr and lh the lengths left in the current read and
// haplotype operations. Read 6M at hapStart 2 on haplotype 5M2D5M gives 3M2D3M and returns 2, the
// reference offset of the first projected operation. The output must not be either input, as it is
// cleared while both are still needed.
int CigarUtils::projectCigar(const Cigar& readToHap, const Cigar& hapToRef, int hapStart, Cigar& out) {
  // Find the haplotype operation holding haplotype position hapStart.
  int hapPos = 0, refLen = 0;
  size_t hi = 0;
  int lh = 0;
  for (; hi < hapToRef.size(); ++hi) {
    uint32_t op = hapToRef.op(hi);
    int len = int(hapToRef.len(hi));
    if (Cigar::consumesRead(op) && len > 0 && hapStart >= hapPos && hapStart < hapPos + len) {
      lh = hapPos + len - hapStart;
      if (Cigar::consumesRef(op)) refLen += hapStart - hapPos;
      break;
    }
    if (Cigar::consumesRead(op)) hapPos += len;
    if (Cigar::consumesRef(op)) refLen += len;
  }
  // No operation holds hapStart, so the read alignment is copied unchanged and the offset runs on
  // past the haplotype's end one for one: 5M2D5M with hapStart 10 returns 12 + 10 - 10 = 12.
  if (hi == hapToRef.size()) {
    out = readToHap;
    return hapToRef.getReferenceLength() + hapStart - hapToRef.getReadLength();
  }
  int offset = refLen;
  if (readToHap.empty()) return offset;

  out.clear();
  // A deletion at the very start of the projection moves the start instead.
  auto addDel = [&](uint32_t n) {
    if (out.empty())
      offset += int(n);
    else
      out.add(BAM_CDEL, n);
  };
  size_t ri = 0;
  uint32_t r = readToHap.op(0);
  int lr = int(readToHap.len(0));
  uint32_t hp = hapToRef.op(hi);
  auto nextRead = [&]() -> bool {
    if (++ri >= readToHap.size()) return false;
    r = readToHap.op(ri);
    lr = int(readToHap.len(ri));
    return true;
  };
  for (;;) {
    if (lr <= 0) {
      if (!nextRead()) break;
      continue;
    }
    if (lh <= 0) {
      if (++hi >= hapToRef.size()) {
        // Past the haplotype: the rest of the read as it is.
        for (;;) {
          if (lr > 0) {
            if (r == BAM_CDEL)
              addDel(uint32_t(lr));
            else
              out.add(r, uint32_t(lr));
          }
          if (!nextRead()) break;
        }
        break;
      }
      hp = hapToRef.op(hi);
      lh = int(hapToRef.len(hi));
      continue;
    }
    int k = std::min(lr, lh);
    // These read bases take no haplotype base, so lh stays as it is.
    if (r == BAM_CINS || r == BAM_CSOFT_CLIP) {
      out.add(r, uint32_t(lr));
      lr = 0;
    } else if (r == BAM_CDEL) {
      if (is_match(hp)) {
        addDel(uint32_t(k));
        lr -= k;
        lh -= k;
      } else if (hp == BAM_CINS || hp == BAM_CSOFT_CLIP) {
        // The read lacks bases that the haplotype has beyond the reference, so the two cancel and
        // nothing is written.
        lr -= k;
        lh -= k;
      } else {
        // The haplotype's deletion takes no haplotype base, so it is written whole while the
        // read's own deletion stays pending; the two then merge in add().
        if (hp == BAM_CDEL) addDel(uint32_t(lh));
        lh = 0;
      }
    } else if (!is_match(r)) {
      lr = 0;
    } else if (is_match(hp)) {
      out.add(BAM_CMATCH, uint32_t(k));
      lr -= k;
      lh -= k;
    } else if (hp == BAM_CINS || hp == BAM_CSOFT_CLIP) {
      // The read matches bases that the reference does not have, which makes them an insertion
      // against it.
      out.add(BAM_CINS, uint32_t(k));
      lr -= k;
      lh -= k;
    } else {
      if (hp == BAM_CDEL) addDel(uint32_t(lh));
      lh = 0;
    }
  }
  return offset;
}

// Operations gather in pending up to and including an indel, which is shifted there before flush()
// moves them to the result. An indel therefore moves back only over the match directly before it,
// never across an earlier indel.
void CigarUtils::leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int refLen, const char* read,
                                            int readLen, int refIndex, int readIndex, Cigar& resultOut,
                                            bool checkRef) {
  Cigar pending, result;
  auto flush = [&]() {
    for (uint32_t c : pending) result.add(c);
    refIndex += pending.getReferenceLength();
    readIndex += pending.getReadLength();
    pending.clear();
  };
  for (uint32_t c : cigar) {
    pending.add(c);
    uint32_t op = Cigar::opOf(c);
    if (op != BAM_CINS && op != BAM_CDEL) continue;
    // A soft clip still pending before the match makes three operations, so that indel is left in
    // place.
    if (pending.size() == 2 && pending.op(0) == BAM_CMATCH && pending.op(1) == op) {
      int m = int(pending.len(0)), n = int(pending.len(1));
      int t = 0;
      if (op == BAM_CINS) {
        // Each step left needs the base before the insertion to equal its last base, so the read
        // spells the same after the move. With checkRef the shift also stops at a base that
        // differs from the reference.
        for (; t < m; ++t) {
          int before = readIndex + m - t - 1, last = readIndex + m - t + n - 1;
          if (before < 0 || last >= readLen || read[before] != read[last]) break;
          if (checkRef) {
            int refPos = refIndex + m - t - 1;
            if (refPos < 0 || refPos >= refLen || read[before] != ref[refPos]) break;
          }
        }
      } else {
        // Reference CAAAT with 3M1D1M: two steps compare A with A, the third compares C with A and
        // stops at t = 2. This gives 1M1D2M, and the final 1M merges to make 1M1D3M.
        for (; t < m; ++t) {
          int before = refIndex + m - t - 1, last = refIndex + m - t + n - 1;
          if (before < 0 || last >= refLen || ref[before] != ref[last]) break;
        }
      }
      if (t > 0) {
        pending.clear();
        if (m - t > 0) pending.add(BAM_CMATCH, uint32_t(m - t));
        pending.add(op, uint32_t(n));
        // The bases passed over return as a match after the indel, so both lengths stay equal and
        // flush() advances the indices correctly.
        pending.add(BAM_CMATCH, uint32_t(t));
      }
    }
    flush();
  }
  flush();
  ASM_CHECK(result.getReferenceLength() == cigar.getReferenceLength());
  // Swapped in last, so the result may be the same object as the input.
  resultOut.swap(result);
}
