#include "algo/assembler/smithwaterman_full.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace SMITHWATERMAN {

namespace {

// Move codes: the gap length in the low 28 bits, the kind above it and the
// tie mark in a bit of its own, so that a gap of any length decodes whole.
// The top bit marks a local cell whose score is 0 (where the walk stops).
constexpr uint32_t kLenMask = (1u << 28) - 1;
constexpr uint32_t kDel = 1u << 28;  // vertical: reference bases only
constexpr uint32_t kIns = 2u << 28;  // horizontal: alternate bases only
constexpr uint32_t kKindMask = 3u << 28;
constexpr uint32_t kTie = 1u << 30;
constexpr uint32_t kZero = 1u << 31;
constexpr uint32_t kLongGap = 1000;

inline int32_t dist(int a, int b) { return std::abs(a - b); }

// The move table of the calling thread: every cell the walk reads is
// written first, so it is never cleared. Tables up to kKeptCells are kept
// between calls; a larger one lives for its call only.
constexpr size_t kKeptCells = size_t(1) << 23;
struct MoveTable {
  std::unique_ptr<uint32_t[]> cells;
  size_t size = 0;
  uint32_t* take(size_t n, std::unique_ptr<uint32_t[]>& once) {
    if (n > kKeptCells) {
      once.reset(new uint32_t[n]);
      return once.get();
    }
    if (n > size) {
      cells.reset();
      cells.reset(new uint32_t[n]);
      size = n;
    }
    return cells.get();
  }
};

}  // namespace

void fullAlign(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
               int band, const Parameters& p, OVERHANG_STRATEGY strategy, bool marks) {
  const int64_t cells = int64_t(ref_len + 1) * int64_t(alt_len + 1);
  if (ref_len < 0 || alt_len < 0 || cells > int64_t(INT32_MAX))
    throw std::length_error("cannot create std::vector larger than max_size()");
  // Scores are kept for two rows only; the moves of cell (i, j), i and j
  // from 1, sit at (i - 1) * alt_len + j - 1.
  const size_t A = size_t(alt_len);
  static thread_local MoveTable table;
  std::unique_ptr<uint32_t[]> once;
  uint32_t* const B = table.take(std::max<size_t>(size_t(ref_len) * A, 1), once);
  auto move = [&](int i, int j) -> uint32_t& { return B[size_t(i - 1) * A + size_t(j - 1)]; };
  std::vector<int32_t> rowA(A + 1, 0), rowB(A + 1, 0);
  std::vector<int32_t> lastCol(size_t(ref_len) + 1, 0);
  const bool local = strategy == LOCAL;
  if (local) band = 0;
  const bool gap_borders = strategy == END_TO_END || strategy == OPEN_REF_END;
  auto border = [&](int x) -> int32_t {
    if (!gap_borders || x == 0) return 0;
    return (band > 0 && x > band) ? kMinusInf : p.w_open + (x - 1) * p.w_extend;
  };
  for (int j = 1; j <= alt_len; ++j) rowA[size_t(j)] = border(j);
  lastCol[0] = rowA[A];

  // The local end cell: the first best in row order, ties to the cell
  // nearest the diagonal.
  int bi = 0, bj = 0, t = 0;
  int32_t lbest = kMinusInf;
  auto feedLocal = [&](int i, const int32_t* row) {
    for (int j = 0; j <= alt_len; ++j) {
      const int32_t v = row[j];
      if (v > lbest || (v == lbest && dist(i, j) < dist(bi, bj))) { lbest = v; bi = i; bj = j; }
    }
  };
  if (local) feedLocal(0, rowA.data());

  std::vector<int32_t> V(A + 2, kMinusInf), LV(A + 2, 0);
  auto subst = [&](int i, int j) -> int32_t {
    const unsigned char r = static_cast<unsigned char>(ref[i - 1]), a = static_cast<unsigned char>(alt[j - 1]);
    if (p.w_matrix) return p.w_matrix[p.alphabet_size * p.alphabet_index[r] + p.alphabet_index[a]];
    return r == a ? p.w_match : p.w_mismatch;
  };
  const bool tie_marks = marks && !local;

  int32_t* Sp = rowA.data();
  int32_t* Si = rowB.data();
  for (int i = 1; i <= ref_len; ++i) {
    int32_t H = kMinusInf, LH = 0;
    Si[0] = border(i);
    for (int j = 1; j <= alt_len; ++j) {
      uint32_t& Bij = move(i, j);
      const bool left_of_band = band > 0 && j <= i - band;
      const bool right_of_band = band > 0 && j >= i + band;
      if (right_of_band) {
        H = kMinusInf;
        LH = 0;
        V[j] += p.w_extend;
        const int32_t open = Sp[j] + p.w_open;
        if (open > V[j]) { V[j] = open; LV[j] = 1; } else { LV[j] += 1; }
        if (V[j] < -((1 << 30) - 1)) { Si[j] = kMinusInf; Bij = 0; }
        else { Si[j] = V[j]; Bij = kDel | uint32_t(LV[j]); }
        continue;
      }
      int32_t diag, down;
      if (left_of_band) {
        V[j] = kMinusInf;
        LV[j] = 0;
        diag = down = kMinusInf;
      } else {
        diag = Sp[j - 1] + subst(i, j);
        V[j] += p.w_extend;
        const int32_t open = Sp[j] + p.w_open;
        if (open > V[j]) { V[j] = open; LV[j] = 1; } else { LV[j] += 1; }
        down = V[j];
      }
      H += p.w_extend;
      const int32_t hopen = Si[j - 1] + p.w_open;
      if (hopen > H) { H = hopen; LH = 1; } else { LH += 1; }
      const int32_t right = H;
      int32_t best;
      uint32_t code;
      if (diag >= down && diag >= right) {
        best = diag;
        code = (tie_marks && diag == std::max(down, right)) ? kTie : 0;
      } else if (right >= down) {
        best = right;
        code = kIns | uint32_t(LH) | (tie_marks ? kTie : 0);
      } else {
        best = down;
        code = kDel | uint32_t(LV[j]);
      }
      if (local && best <= 0) {
        best = 0;
        code |= kZero;
      }
      Si[j] = best;
      Bij = code;
    }
    lastCol[size_t(i)] = Si[A];
    if (local) feedLocal(i, Si);
    std::swap(Sp, Si);
  }
  const int32_t* lastRow = Sp;  // row ref_len
  auto score = [&](int i, int j) -> int32_t { return j == alt_len ? lastCol[size_t(i)] : lastRow[j]; };

  // End cell.
  if (strategy == END_TO_END) {
    bi = ref_len;
    bj = alt_len;
  } else if (local) {
    t = alt_len - bj;
  } else {
    bj = alt_len;
    for (int i = 1; i <= ref_len; ++i)
      if (lastCol[size_t(i)] >= lastCol[size_t(bi)]) bi = i;
    if (strategy != OPEN_REF_END) {
      for (int j = 0; j <= alt_len; ++j) {
        const int32_t v = lastRow[j], cur = score(bi, bj);
        if (v > cur || (v == cur && dist(ref_len, j) < dist(bi, bj))) {
          bi = ref_len;
          bj = j;
        }
      }
      t = alt_len - bj;
    }
  }
  result.score = local ? lbest : score(bi, bj);
  result.ref_end = bi;
  result.alt_end = bj;

  // Walk back, appending from the end; the CIGAR is reversed at the end.
  Cigar& cigar = *result.cigar;
  const size_t first = cigar.size();
  uint32_t run_op = BAM_CMATCH, run_len = 0;
  if (t > 0) {
    if (strategy == COUNT_OVERHANGS) run_len = uint32_t(t);
    else cigar.add(BAM_CSOFT_CLIP, uint32_t(t));
  }
  int i = bi, j = bj;
  if (marks && !local) result.reserved_flag = false;
  while (i > 0 && j > 0) {
    const uint32_t code = move(i, j);
    if (local && (code & kZero)) break;
    if (marks && !local) {
      if (code & kTie) result.alt_path_flag = true;
      if ((code & kKindMask) && (code & kLenMask) >= kLongGap) result.gap_mark_flag = true;
    }
    uint32_t op, len;
    switch (code & kKindMask) {
      case kDel: op = BAM_CDEL; len = code & kLenMask; i -= int(len); break;
      case kIns: op = BAM_CINS; len = code & kLenMask; j -= int(len); break;
      default: op = BAM_CMATCH; len = 1; --i; --j; break;
    }
    if (op == run_op) {
      run_len += len;
    } else {
      if (run_len > 0) cigar.add(run_op, run_len);
      run_op = op;
      run_len = len;
    }
  }
  if (run_len > 0) cigar.add(run_op, run_len);
  switch (strategy) {
    case CLIP_OVERHANGS:
    case LOCAL:
      if (j > 0) cigar.add(BAM_CSOFT_CLIP, uint32_t(j));
      result.offset = i;
      break;
    case END_TO_END:
    case OPEN_REF_END:
      if (i > 0) cigar.add(BAM_CDEL, uint32_t(i));
      else if (j > 0) cigar.add(BAM_CINS, uint32_t(j));
      result.offset = 0;
      break;
    case COUNT_OVERHANGS:
      if (j > 0) cigar.add(BAM_CMATCH, uint32_t(j));
      result.offset = i - j;
      break;
  }
  std::reverse(cigar.begin() + long(first), cigar.end());

  if (band > 0 && dist(result.ref_end, result.alt_end) >= band) result.reset();
}

}  // namespace SMITHWATERMAN
