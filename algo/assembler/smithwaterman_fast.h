// Shared pieces of the fast engines: symbols and profiles, the border
// values, the row programmes (scalar 32-bit with an optional band, and the
// 16-bit vector rows), the end-cell rules and the walk-back, in the
// orientation of either engine (RA: rows are reference bases; AR: rows are
// alternate bases).
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/smithwaterman_kernel.h"

namespace SMITHWATERMAN {
namespace fast {

// Carves aligned regions out of an engine's growable scratch buffer.
class Carver {
 public:
  explicit Carver(std::vector<uint8_t>& buf) : buf_(buf) {}
  // First pass sizes, second pass hands out pointers.
  template <class T>
  T* take(size_t count) {
    off_ = (off_ + 63) & ~size_t(63);
    const size_t at = off_;
    off_ += count * sizeof(T);
    return sizing_ ? nullptr : reinterpret_cast<T*>(base_ + at);
  }
  void commit() {
    if (buf_.size() < off_ + 64) buf_.resize(off_ + 64);
    base_ = buf_.data() + ((64 - reinterpret_cast<uintptr_t>(buf_.data()) % 64) % 64);
    sizing_ = false;
    off_ = 0;
  }

 private:
  std::vector<uint8_t>& buf_;
  uint8_t* base_ = nullptr;
  size_t off_ = 0;
  bool sizing_ = true;
};

// The alignment in one engine's orientation.
struct Problem {
  const char* rows;  // RA: reference; AR: alternate
  int m;
  const char* cols;
  int n;
  bool ar;
  const Parameters* p;
  OVERHANG_STRATEGY strategy;
  int band;  // > 0 always: the unbanded case uses max(m, n) + 1
  // A window of diagonals instead (alignVectorWindow): row r computes the
  // 8-column blocks that hold columns r + wlo .. r + whi.
  bool windowed = false;
  int wlo = 0, whi = 0;
  // Direction codes two to a byte (cell k of a row in the low half of byte
  // k / 2 when k is even, else the high half): the vector rows of
  // strategies other than LOCAL, whose codes take four bits.
  bool nibbles = false;

  int nsyms() const;
  int symOf(unsigned char c) const;
  int32_t entry(int k, unsigned char colbyte) const;
  // Border scores: the top row (before row 0) at column c, and the left
  // border of row r (r = -1: the corner).
  int32_t top(int c) const;
  int32_t left(int r) const;
  bool inBand(int r, int c) const {
    return windowed ? c >= colStart(r) && c <= colEnd(r) : r - c < band && c - r < band;
  }
  int colStart(int r) const {
    if (windowed) return r + wlo > 0 ? (r + wlo) & ~7 : 0;
    return r - band + 1 > 0 ? r - band + 1 : 0;
  }
  int colEnd(int r) const {
    if (windowed) return ((r + whi) & ~7) + 7 < n - 1 ? ((r + whi) & ~7) + 7 : n - 1;
    return r + band - 1 < n - 1 ? r + band - 1 : n - 1;
  }
  // Reference-engine coordinates (1-based, 0 the border) of cell (r, c).
  int refPos(int r, int c) const { return ar ? c + 1 : r + 1; }
  int altPos(int r, int c) const { return ar ? r + 1 : c + 1; }
};

// The end-cell rules of the reference engine, fed in either orientation.
struct EndSearch {
  // Candidates in reference-engine coordinates.
  // Zero until set: a caller that never feeds the last row (no free ends)
  // never reads it either, which the compiler cannot see.
  struct Cell {
    int32_t score = 0;
    int i = 0, j = 0;
  };
  Cell col{};   // the last column (j = alt_len), later rows winning ties
  Cell row{};   // the last row (i = ref_len), closer to the diagonal winning ties
  Cell best{};  // local: the whole matrix
  bool ar = false;
  void startCol(int32_t v, int i, int j) { col = {v, i, j}; }
  void addCol(int32_t v, int i, int j) {
    if (v >= col.score) col = {v, i, j};
  }
  void startRow(int32_t v, int i, int j) { row = {v, i, j}; }
  void addRow(int32_t v, int i, int j) {
    if (v > row.score || (v == row.score && dist(i, j) < dist(row.i, row.j))) row = {v, i, j};
  }
  void addBest(int32_t v, int i, int j) {
    if (v > best.score) { best = {v, i, j}; return; }
    if (v != best.score) return;
    const int d = dist(i, j), bd = dist(best.i, best.j);
    if (d < bd || (ar && d == bd && i < best.i)) best = {v, i, j};
  }
  Cell finish(OVERHANG_STRATEGY strategy) const {
    if (strategy == LOCAL) return best;
    if (strategy == OPEN_REF_END) return col;
    Cell c = col;
    if (row.score > c.score || (row.score == c.score && dist(row.i, row.j) < dist(c.i, c.j))) c = row;
    return c;
  }
  static int dist(int a, int b) { return a > b ? a - b : b - a; }
};

// Moves of the rows below a split, read from look-ahead marks instead of
// direction codes (stitched alignment): move(row, col, state) gives 0
// (diagonal), 1 (row direction) or 2 (column direction), -1 when unmarked.
struct MarkedRows {
  int split;  // rows >= split take their moves from marks
  int (*move)(const void* ctx, int row, int col, int state);
  const void* ctx;
};

// Walks back from (end_row, end_col) of the code matrix; row r's codes
// start at column colStart(r) and take stride bytes. Appends the CIGAR in
// reverse and returns offset.
int walkBack(const uint8_t* codes, size_t stride, const Problem& pb, int end_row, int end_col, Cigar& cigar,
             const MarkedRows* marked = nullptr);

// One alignment with the scalar 32-bit rows (any band).
void alignScalar(SWPairwiseAlignmentResult& result, const Problem& pb, std::vector<uint8_t>& buf);
// One unbanded alignment with the 16-bit vector rows on the given kernel.
void alignVector(SWPairwiseAlignmentResult& result, const Problem& pb, std::vector<uint8_t>& buf,
                 SwRowFn kernel);

// One windowed alignment (pb.windowed, strategy CLIP_OVERHANGS or
// END_TO_END, weights that fit the lanes) with the 16-bit vector rows: only
// the window's blocks are computed and hold direction codes, and cells
// outside it count as minus infinity, so the result is the best over the
// paths that stay inside the window.
void alignVectorWindow(SWPairwiseAlignmentResult& result, const Problem& pb, std::vector<uint8_t>& buf,
                       SwRowFn kernel);
// The 16-bit profile: nsyms rows of nb * 8 scores over the columns.
void buildProfile16(const Problem& pb, int16_t* prof, int nb);
// Row -1 of the vector rows, relative to each block's base.
void topRow16(const Problem& pb, int16_t* H, int16_t* E, int32_t* B, int nb);

// Writes result fields and the reversed CIGAR from an end cell.
void finishResult(SWPairwiseAlignmentResult& result, const Problem& pb, const EndSearch::Cell& end,
                  const uint8_t* codes, size_t stride, const MarkedRows* marked = nullptr);

// The kernel the vector engines use unless a test picks another.
SwRowFn& activeRowKernel();

}  // namespace fast
}  // namespace SMITHWATERMAN
