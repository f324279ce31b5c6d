// The fast engines (RA and AR, scalar and vector rows).
#include "algo/assembler/smithwaterman_fast.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/AsmCheck.h"

namespace SMITHWATERMAN {
namespace fast {

namespace {
const char kBases[] = "ACGTN";
}

int Problem::nsyms() const { return p->alphabet_index ? p->alphabet_size : 5; }

int Problem::symOf(unsigned char c) const { return p->alphabet_index ? p->alphabet_index[c] : defaultBaseIndex[c]; }

int32_t Problem::entry(int k, unsigned char colbyte) const {
  const int P = nsyms();
  if (p->w_matrix) return p->w_matrix[k * P + symOf(colbyte)];
  // The last symbol of an alphabet stands for bytes outside it; its letter
  // (the terminating NUL) matches no sequence byte.
  const char letter = p->alphabet_index ? p->alphabet[k < P - 1 ? k : P - 1] : kBases[k];
  const bool eq = letter != 0 && static_cast<unsigned char>(letter) == colbyte;
  return eq ? p->w_match : p->w_mismatch;
}

int32_t Problem::top(int c) const {
  if (strategy != END_TO_END && strategy != OPEN_REF_END) return 0;
  if (c >= band) return kMinusInf;
  return p->w_open + c * p->w_extend;
}

int32_t Problem::left(int r) const {
  if (r < 0) return 0;
  if (strategy != END_TO_END && strategy != OPEN_REF_END) return 0;
  if (r >= band) return kMinusInf;
  return p->w_open + r * p->w_extend;
}

SwRowFn& activeRowKernel() {
  static SwRowFn k = swRowKernels().best();
  return k;
}

int walkBack(const uint8_t* codes, size_t stride, const Problem& pb, int row, int col, Cigar& cigar,
             const MarkedRows* marked) {
  // Operators of the three moves: diagonal, row direction, column direction.
  const uint32_t ops[3] = {BAM_CMATCH, pb.ar ? uint32_t(BAM_CINS) : uint32_t(BAM_CDEL),
                           pb.ar ? uint32_t(BAM_CDEL) : uint32_t(BAM_CINS)};
  const OVERHANG_STRATEGY strategy = pb.strategy;
  const int t = pb.ar ? pb.m - 1 - row : pb.n - 1 - col;
  uint32_t pending = 0;  // COUNT_OVERHANGS: trailing bases joining the last M
  if (t > 0) {
    if (strategy == COUNT_OVERHANGS) pending = uint32_t(t);
    else cigar.add(BAM_CSOFT_CLIP, uint32_t(t));
  }
  auto add = [&](uint32_t op, uint32_t len) {
    if (pending) {
      if (op == BAM_CMATCH) { len += pending; pending = 0; }
      else { cigar.add(BAM_CMATCH, pending); pending = 0; }
    }
    cigar.add(op, len);
  };
  const bool dbg = switches().swdbg != 0;
  int state = 0;
  while (row >= 0 && col >= 0) {
    if (marked && row >= marked->split) {
      const int move = marked->move(marked->ctx, row, col, state);
      ASM_CHECK_IN(move >= 0, "static int SMITHWATERMAN::SWEngineAR::backtrack()");
      if (dbg) fprintf(stderr, "  %3d,%3d %d %c\n", row, col, state, "MID"[move]);
      add(ops[move], 1);
      if (move == 0) { --row; --col; }
      else if (move == 1) --row;
      else --col;
      state = move;
      continue;
    }
    const int j = col, j0 = pb.colStart(row), j1 = pb.colEnd(row) + 1;
    ASM_CHECK_IN(j >= j0 && j < j1, pb.ar ? "static int SMITHWATERMAN::SWEngineAR::backtrack()"
                                          : "static int SMITHWATERMAN::SWEngineRA::backtrack()");
    const size_t k = size_t(j - j0);
    const uint8_t code = pb.nibbles ? uint8_t((codes[size_t(row) * stride + k / 2] >> (4 * (k & 1))) & 15)
                                    : codes[size_t(row) * stride + k];
    if (code & kFloor) break;
    const int winner = (code & kWinMask) == kWinVert ? 1 : (code & kWinMask) == kWinHoriz ? 2 : 0;
    const int vmove = (code & kOpenV) ? 0 : 1, hmove = (code & kOpenH) ? 0 : 2;
    if (dbg) fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", row, col, state, "MID."[hmove], "MID."[vmove], "MID."[winner]);
    int move = state == 0 ? winner : state == 1 ? vmove : hmove;
    if (move == 0 && state != 0) move = winner;
    add(ops[move], 1);
    if (move == 0) { --row; --col; }
    else if (move == 1) --row;
    else --col;
    state = move;
  }
  const int alt_left = pb.ar ? row + 1 : col + 1;
  const int ref_left = pb.ar ? col + 1 : row + 1;
  switch (strategy) {
    case CLIP_OVERHANGS:
    case LOCAL:
      if (alt_left > 0) cigar.add(BAM_CSOFT_CLIP, uint32_t(alt_left));
      return ref_left;
    case END_TO_END:
    case OPEN_REF_END:
      if (ref_left > 0) cigar.add(BAM_CDEL, uint32_t(ref_left));
      else if (alt_left > 0) cigar.add(BAM_CINS, uint32_t(alt_left));
      return 0;
    case COUNT_OVERHANGS:
      if (alt_left > 0) add(BAM_CMATCH, uint32_t(alt_left));
      else if (pending) cigar.add(BAM_CMATCH, pending);
      return ref_left - alt_left;
  }
  return 0;
}

void finishResult(SWPairwiseAlignmentResult& result, const Problem& pb, const EndSearch::Cell& end,
                  const uint8_t* codes, size_t stride, const MarkedRows* marked) {
  // The band check leaves the caller's result untouched.
  if (EndSearch::dist(end.i, end.j) >= pb.band) return;
  Cigar& cigar = *result.cigar;
  const size_t first = cigar.size();
  const int row = pb.ar ? end.j - 1 : end.i - 1;
  const int col = pb.ar ? end.i - 1 : end.j - 1;
  result.offset = walkBack(codes, stride, pb, row, col, cigar, marked);
  std::reverse(cigar.begin() + long(first), cigar.end());
  result.score = end.score;
  result.ref_end = end.i;
  result.alt_end = end.j;
}

namespace {

// Feeds the end search with the values of row r (or of the top row, r = -1).
template <class At>
void feedRow(EndSearch& es, const Problem& pb, int r, At at) {
  const int n = pb.n, m = pb.m;
  const OVERHANG_STRATEGY st = pb.strategy;
  if (st == LOCAL) {
    if (r >= 0)
      for (int c = 0; c < n; ++c) es.addBest(at(c), pb.refPos(r, c), pb.altPos(r, c));
    return;
  }
  if (st == END_TO_END) return;
  // The last column of this orientation.
  const int32_t last = (r < 0 || pb.inBand(r, n - 1)) ? at(n - 1) : kMinusInf;
  if (!pb.ar) {
    if (r < 0) es.startCol(last, 0, pb.n);
    else es.addCol(last, r + 1, pb.n);
  } else {
    if (r < 0) es.startRow(last, pb.n, 0);
    else es.addRow(last, pb.n, r + 1);
  }
  if (r != m - 1) return;
  // The last row of this orientation, from its left border.
  const int32_t lb = pb.left(m - 1);
  if (!pb.ar) {
    es.startRow(lb, m, 0);
    for (int c = 0; c < n; ++c) es.addRow(pb.inBand(r, c) ? at(c) : kMinusInf, m, c + 1);
  } else {
    es.startCol(lb, 0, m);
    for (int c = 0; c < n; ++c) es.addCol(pb.inBand(r, c) ? at(c) : kMinusInf, c + 1, m);
  }
}

EndSearch::Cell cornerOrSearch(EndSearch& es, const Problem& pb, int32_t corner) {
  if (pb.strategy == END_TO_END) {
    const int i = pb.ar ? pb.n : pb.m, j = pb.ar ? pb.m : pb.n;
    return {corner, i, j};
  }
  return es.finish(pb.strategy);
}

}  // namespace

namespace {

// The profile of the scalar rows: entry(k, cols[c]) at k * n + c, through
// a table by byte when the columns outnumber the bytes.
void fillProfile(const Problem& pb, int32_t* prof) {
  const int P = pb.nsyms(), n = pb.n;
  if (n <= 256) {
    for (int k = 0; k < P; ++k)
      for (int c = 0; c < n; ++c)
        prof[size_t(k) * size_t(n) + size_t(c)] = pb.entry(k, static_cast<unsigned char>(pb.cols[c]));
    return;
  }
  int32_t byByte[256];
  for (int k = 0; k < P; ++k) {
    for (int b = 0; b < 256; ++b) byByte[b] = pb.entry(k, static_cast<unsigned char>(b));
    int32_t* row = prof + size_t(k) * size_t(n);
    for (int c = 0; c < n; ++c) row[c] = byByte[static_cast<unsigned char>(pb.cols[c])];
  }
}

// Columns c0..c1 of one scalar row, with the tie order of each
// orientation: AR prefers the diagonal, then the column direction; RA the
// diagonal, then the row direction. Written without branches on the scores.
template <bool AR, bool LOCAL>
void scalarRow(int32_t* H, int32_t* E, const int32_t* pr, uint8_t* code_row, int c0, int c1, int32_t diag,
               int32_t F, int32_t open, int32_t ext) {
  for (int c = c0; c <= c1; ++c) {
    const int32_t d = diag + pr[c];
    diag = H[c];
    const int32_t D = E[c];
    int32_t best;
    uint8_t code;
    if constexpr (AR) {
      const bool diagWins = d >= D && d >= F;
      const bool vert = D >= F;
      const int32_t gap = vert ? D : F;
      best = diagWins ? d : gap;
      code = diagWins ? uint8_t(0) : (vert ? uint8_t(kWinVert) : uint8_t(kWinHoriz));
    } else {
      const bool diagWins = d >= F && d >= D;
      const bool horiz = F >= D;
      const int32_t gap = horiz ? F : D;
      best = diagWins ? d : gap;
      code = diagWins ? uint8_t(0) : (horiz ? uint8_t(kWinHoriz) : uint8_t(kWinVert));
    }
    int32_t value = best;
    if constexpr (LOCAL) {
      const bool floor = best <= 0;
      value = floor ? 0 : best;
      code = uint8_t(code | (floor ? kFloor : 0));
    }
    const int32_t vo = value + open;
    const int32_t ee = D + ext, fe = F + ext;
    const bool openV = vo > ee, openH = vo > fe;
    E[c] = openV ? vo : ee;
    F = openH ? vo : fe;
    code = uint8_t(code | (openV ? kOpenV : 0) | (openH ? kOpenH : 0));
    H[c] = value;
    code_row[c - c0] = code;
  }
}

}  // namespace

void alignScalar(SWPairwiseAlignmentResult& result, const Problem& pb, std::vector<uint8_t>& buf) {
  const int m = pb.m, n = pb.n, P = pb.nsyms();
  const int W = std::min(n, 2 * pb.band - 1);
  Carver cv(buf);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) cv.commit();
    int32_t* H = cv.take<int32_t>(size_t(n));
    int32_t* E = cv.take<int32_t>(size_t(n));
    int32_t* prof = cv.take<int32_t>(size_t(P) * size_t(n));
    uint8_t* codes = cv.take<uint8_t>(size_t(m) * size_t(W));
    if (pass == 0) continue;

    fillProfile(pb, prof);
    for (int c = 0; c < n; ++c) {
      H[c] = pb.top(c);
      E[c] = H[c] == kMinusInf ? kMinusInf : H[c] + pb.p->w_open;
    }
    const int32_t open = pb.p->w_open, ext = pb.p->w_extend;
    const bool local = pb.strategy == LOCAL;
    EndSearch es;
    es.ar = pb.ar;
    es.best = {0, 0, 0};
    feedRow(es, pb, -1, [&](int c) { return H[c]; });
    for (int r = 0; r < m; ++r) {
      const int32_t* pr = prof + size_t(pb.symOf(static_cast<unsigned char>(pb.rows[r]))) * size_t(n);
      const int c0 = pb.colStart(r), c1 = pb.colEnd(r);
      uint8_t* code_row = codes + size_t(r) * size_t(W);
      if (c0 > c1) {  // the band has left the matrix
        feedRow(es, pb, r, [&](int c) { return H[c]; });
        continue;
      }
      const int32_t diag = c0 == 0 ? pb.left(r - 1) : H[c0 - 1];
      const int32_t F = c0 == 0 ? pb.left(r) + open : kMinusInf;
      if (pb.ar) {
        if (local) scalarRow<true, true>(H, E, pr, code_row, c0, c1, diag, F, open, ext);
        else scalarRow<true, false>(H, E, pr, code_row, c0, c1, diag, F, open, ext);
      } else {
        if (local) scalarRow<false, true>(H, E, pr, code_row, c0, c1, diag, F, open, ext);
        else scalarRow<false, false>(H, E, pr, code_row, c0, c1, diag, F, open, ext);
      }
      feedRow(es, pb, r, [&](int c) { return H[c]; });
    }
    const EndSearch::Cell end = cornerOrSearch(es, pb, pb.inBand(m - 1, n - 1) ? H[n - 1] : kMinusInf);
    finishResult(result, pb, end, codes, size_t(W));
  }
}

void buildProfile16(const Problem& pb, int16_t* prof, int nb) {
  const int P = pb.nsyms(), stride = nb * 8;
  if (const int32_t* w = pb.p->w_matrix) {  // each column's symbol once
    for (int c = 0; c < stride; ++c) {
      const int sym = c < pb.n ? pb.symOf(static_cast<unsigned char>(pb.cols[c])) : -1;
      for (int k = 0; k < P; ++k)
        prof[size_t(k) * size_t(stride) + size_t(c)] = sym < 0 ? int16_t(0) : int16_t(w[k * P + sym]);
    }
    return;
  }
  if (pb.n <= 256) {
    for (int k = 0; k < P; ++k) {
      int16_t* row = prof + size_t(k) * size_t(stride);
      for (int c = 0; c < stride; ++c)
        row[c] = c < pb.n ? int16_t(pb.entry(k, static_cast<unsigned char>(pb.cols[c]))) : int16_t(0);
    }
    return;
  }
  // Long rows: each symbol's weights by column byte, looked up per column
  // (as the scalar profile does).
  int16_t byByte[256];
  for (int k = 0; k < P; ++k) {
    for (int b = 0; b < 256; ++b) byByte[b] = int16_t(pb.entry(k, static_cast<unsigned char>(b)));
    int16_t* row = prof + size_t(k) * size_t(stride);
    const unsigned char* cols = reinterpret_cast<const unsigned char*>(pb.cols);
    for (int c = 0; c < pb.n; ++c) row[c] = byByte[cols[c]];
    for (int c = pb.n; c < stride; ++c) row[c] = 0;
  }
}

void topRow16(const Problem& pb, int16_t* H, int16_t* E, int32_t* B, int nb) {
  for (int b = 0; b < nb; ++b) {
    const int32_t base = pb.top(8 * b);
    B[b] = base;
    for (int k = 0; k < 8; ++k) {
      const int c = 8 * b + k;
      const int32_t v = c < pb.n ? pb.top(c) : base;
      H[c] = int16_t(v - base);
      E[c] = int16_t(v + pb.p->w_open - base);
    }
  }
}

namespace {

// The arrays of the vector rows, carved out of an engine's scratch buffer,
// with the profile and the top row filled.
struct VectorScratch {
  int16_t* H;
  int16_t* E;
  int32_t* B;
  int16_t* prof;
  int* hits;
  uint8_t* codes;
  uint8_t* row;  // one row of byte codes, before they are packed
};

// The byte codes (each below 16) of nblocks blocks of 8 cells, two to a byte.
void packNibbles(const uint8_t* in, uint8_t* out, int nblocks) {
  for (int b = 0; b < nblocks; ++b) {
    uint64_t x;
    std::memcpy(&x, in + 8 * size_t(b), 8);
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;  // byte 2i: cells 2i and 2i + 1
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    x = (x | (x >> 16)) & 0xFFFFFFFFull;
    const uint32_t y = uint32_t(x);
    std::memcpy(out + 4 * size_t(b), &y, 4);
  }
}

VectorScratch vectorScratch(const Problem& pb, std::vector<uint8_t>& buf, size_t codeBytes, size_t rowBytes) {
  const int nb = (pb.n + 7) / 8;
  const size_t stride = size_t(nb) * 8;
  Carver cv(buf);
  VectorScratch s{};
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) cv.commit();
    s.H = cv.take<int16_t>(stride);
    s.E = cv.take<int16_t>(stride);
    s.B = cv.take<int32_t>(size_t(nb));
    s.prof = cv.take<int16_t>(size_t(pb.nsyms()) * stride);
    s.hits = cv.take<int>(size_t(nb));
    s.codes = cv.take<uint8_t>(codeBytes);
    s.row = cv.take<uint8_t>(rowBytes);
  }
  buildProfile16(pb, s.prof, nb);
  topRow16(pb, s.H, s.E, s.B, nb);
  return s;
}

}  // namespace

void alignVector(SWPairwiseAlignmentResult& result, const Problem& pb, std::vector<uint8_t>& buf, SwRowFn kernel) {
  const int m = pb.m, n = pb.n;
  const int nb = (n + 7) / 8;
  const size_t stride = size_t(nb) * 8;
  {
    const bool pack = pb.strategy != LOCAL;
    const size_t cstride = pack ? stride / 2 : stride;
    const VectorScratch s = vectorScratch(pb, buf, size_t(m) * cstride, pack ? stride : 0);
    int16_t* H = s.H;
    int16_t* E = s.E;
    int32_t* B = s.B;
    int16_t* prof = s.prof;
    int* hits = s.hits;
    uint8_t* codes = s.codes;
    auto at = [&](int c) { return int32_t(H[c]) + B[c >> 3]; };
    EndSearch es;
    es.ar = pb.ar;
    es.best = {0, 0, 0};
    feedRow(es, pb, -1, at);
    SwRow16 row{};
    row.Hin = row.Hout = H;
    row.Ein = row.Eout = E;
    row.Bin = row.Bout = B;
    row.nb = nb;
    row.open = int16_t(pb.p->w_open);
    row.ext = int16_t(pb.p->w_extend);
    row.local = pb.strategy == LOCAL;
    row.vert_first = pb.ar;
    row.hits = hits;
    for (int r = 0; r < m; ++r) {
      row.prof = prof + size_t(pb.symOf(static_cast<unsigned char>(pb.rows[r]))) * stride;
      row.codes = pack ? s.row : codes + size_t(r) * stride;
      row.diag0 = pb.left(r - 1);
      row.f0 = pb.left(r) + pb.p->w_open;
      row.best_abs = es.best.score;
      kernel(row);
      if (pack) packNibbles(s.row, codes + size_t(r) * cstride, nb);
      if (row.local) {
        for (int h = 0; h < row.nhits; ++h) {
          const int b = hits[h];
          for (int c = 8 * b; c < std::min(n, 8 * b + 8); ++c) es.addBest(at(c), pb.refPos(r, c), pb.altPos(r, c));
        }
      } else {
        feedRow(es, pb, r, at);
      }
    }
    const EndSearch::Cell end = cornerOrSearch(es, pb, at(n - 1));
    Problem q = pb;
    q.nibbles = pack;
    finishResult(result, q, end, codes, cstride);
  }
}

void alignVectorWindow(SWPairwiseAlignmentResult& result, const Problem& pb, std::vector<uint8_t>& buf,
                       SwRowFn kernel) {
  ASM_CHECK(pb.windowed && (pb.strategy == CLIP_OVERHANGS || pb.strategy == END_TO_END));
  const int m = pb.m, n = pb.n;
  const int nb = (n + 7) / 8;
  const size_t stride = size_t(nb) * 8;
  // Blocks of one row's window: at most this many.
  const int wb = std::min(nb, (pb.whi - pb.wlo) / 8 + 2);
  const size_t cstride = size_t(wb) * 8;
  // Scores of cells outside the window, below every score of a path
  // inside it by more than any path's spread within a block and above the
  // lanes' wrap-around.
  constexpr int16_t kOut = -20000;
  {
    const VectorScratch s = vectorScratch(pb, buf, size_t(m) * (cstride / 2), cstride);
    int16_t* H = s.H;
    int16_t* E = s.E;
    int32_t* B = s.B;
    const int16_t* prof = s.prof;
    uint8_t* codes = s.codes;
    auto at = [&](int c) { return int32_t(H[c]) + B[c >> 3]; };
    EndSearch es;
    es.ar = pb.ar;
    es.best = {0, 0, 0};
    feedRow(es, pb, -1, at);
    SwRow16 row{};
    row.open = int16_t(pb.p->w_open);
    row.ext = int16_t(pb.p->w_extend);
    row.local = false;
    row.vert_first = pb.ar;
    int prev0 = -1, prev1 = -1;  // the previous row's window (blocks)
    for (int r = 0; r < m; ++r) {
      const int b0 = pb.colStart(r) >> 3, b1 = pb.colEnd(r) >> 3;
      if (r == 0) {
        prev0 = b0;
        prev1 = b1;  // the top border holds its own scores
      }
      // Blocks that enter the window see no cell above them.
      for (int b = std::max(prev1 + 1, b0); b <= b1; ++b) {
        B[b] = B[b - 1];
        for (int k = 0; k < 8; ++k) H[8 * b + k] = E[8 * b + k] = kOut;
      }
      const int32_t base0 = B[b0];
      if (b0 == 0) {
        row.diag0 = pb.left(r - 1);
        row.f0 = pb.left(r) + pb.p->w_open;
      } else {
        // The cell up and left of the window is in the previous row's
        // window only when the window moved right by a block.
        row.diag0 = b0 - 1 >= prev0 ? at(8 * b0 - 1) : base0 + kOut;
        row.f0 = base0 + kOut;
      }
      const size_t off = size_t(b0) * 8;
      row.prof = prof + size_t(pb.symOf(static_cast<unsigned char>(pb.rows[r]))) * stride + off;
      row.Hin = row.Hout = H + off;
      row.Ein = row.Eout = E + off;
      row.Bin = row.Bout = B + b0;
      row.nb = b1 - b0 + 1;
      row.codes = s.row;
      kernel(row);
      packNibbles(s.row, codes + size_t(r) * (cstride / 2), b1 - b0 + 1);
      feedRow(es, pb, r, at);
      prev0 = b0;
      prev1 = b1;
    }
    const EndSearch::Cell end = cornerOrSearch(es, pb, pb.inBand(m - 1, n - 1) ? at(n - 1) : kMinusInf);
    Problem q = pb;
    q.nibbles = true;
    finishResult(result, q, end, codes, cstride / 2);
  }
}

}  // namespace fast

// ---------------------------------------------------------------- engines

namespace {

fast::Problem problemOf(bool ar, const char* ref, int ref_len, const char* alt, int alt_len, int band,
                        const Parameters& param, OVERHANG_STRATEGY strategy) {
  fast::Problem pb;
  pb.ar = ar;
  pb.rows = ar ? alt : ref;
  pb.m = ar ? alt_len : ref_len;
  pb.cols = ar ? ref : alt;
  pb.n = ar ? ref_len : alt_len;
  pb.p = &param;
  pb.strategy = strategy;
  pb.band = band > 0 ? band : std::max(ref_len, alt_len) + 1;
  return pb;
}

bool vectorFits(const Parameters& param) { return param.maxAbsWeight() < kVectorWeightLimit; }

// True when symbol z occurs in seq at its first position only (first) or at
// its last position only (!first).
bool onlyAtEnd(const fast::Problem& pb, const char* seq, int len, int z, bool first) {
  const int at = first ? 0 : len - 1;
  for (int i = 0; i < len; ++i)
    if ((pb.symOf(static_cast<unsigned char>(seq[i])) == z) != (i == at)) return false;
  return true;
}

// The anchored form, which the vector rows take too: every weight at or
// beyond kVectorWeightLimit belongs to the row or column of one symbol of a
// matrix (the anchor) and stays within kAnchorWeightLimit, every other
// weight and both gap weights stay below kAnchorOtherLimit, and the anchor
// stands at the same end (first or last position) of both sequences and
// nowhere else. The anchor's row and column are then a border of the
// programme: neighbouring scores differ by at most one anchor weight and a
// few ordinary steps, and a lane's difference from its block's base by at
// most two anchor weights and eight such steps.
bool anchoredFits(const fast::Problem& pb) {
  const Parameters& p = *pb.p;
  if (!p.w_matrix || !p.alphabet_index || pb.m < 1 || pb.n < 1) return false;
  if (std::abs(p.w_open) >= kAnchorOtherLimit || std::abs(p.w_extend) >= kAnchorOtherLimit) return false;
  const int P = p.alphabet_size;
  const auto fits = [&](int z) {
    for (int r = 0; r < P; ++r)
      for (int c = 0; c < P; ++c) {
        const int32_t w = std::abs(p.w_matrix[r * P + c]);
        if (w >= ((r == z || c == z) ? kAnchorWeightLimit + 1 : kAnchorOtherLimit)) return false;
      }
    return true;
  };
  int z = -1;
  for (int k = 0; k < P && z < 0; ++k)
    if (fits(k)) z = k;
  if (z < 0) return false;
  for (bool first : {true, false})
    if (onlyAtEnd(pb, pb.rows, pb.m, z, first) && onlyAtEnd(pb, pb.cols, pb.n, z, first)) return true;
  return false;
}

}  // namespace

void SWEngineBase::reset(const char* ref, int ref_len, int, const Parameters& param, OVERHANG_STRATEGY strategy) {
  ref_ = ref;
  ref_len_ = ref_len;
  param_ = &param;
  strategy_ = strategy;
}

void SWEngineBase::align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int) {
  align(result, ref_, ref_len_, alt, alt_len, *param_, strategy_);
}

namespace {
// One alignment in the given orientation: the vector rows when asked for
// and the weights fit their lanes, else the scalar rows (with any band).
void oneShot(bool ar, bool vector, SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
             int alt_len, int band, const Parameters& param, OVERHANG_STRATEGY strategy, std::vector<uint8_t>& buf) {
  const fast::Problem pb = problemOf(ar, ref, ref_len, alt, alt_len, band, param, strategy);
  if (vector && band <= 0 && (vectorFits(param) || anchoredFits(pb)))
    fast::alignVector(result, pb, buf, fast::activeRowKernel());
  else fast::alignScalar(result, pb, buf);
}
}  // namespace

void SWEngineRA::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                       const Parameters& param, OVERHANG_STRATEGY strategy) {
  oneShot(false, false, result, ref, ref_len, alt, alt_len, 0, param, strategy, buf_);
}

void SWEngineRA::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                       int band, const Parameters& param, OVERHANG_STRATEGY strategy) {
  oneShot(false, false, result, ref, ref_len, alt, alt_len, band, param, strategy, buf_);
}

void SWEngineRANEON::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                           int alt_len, const Parameters& param, OVERHANG_STRATEGY strategy) {
  oneShot(false, true, result, ref, ref_len, alt, alt_len, 0, param, strategy, buf_);
}

void SWEngineAR::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                       const Parameters& param, OVERHANG_STRATEGY strategy) {
  oneShot(true, false, result, ref, ref_len, alt, alt_len, 0, param, strategy, buf_);
}

void SWEngineAR::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                       int band, const Parameters& param, OVERHANG_STRATEGY strategy) {
  oneShot(true, false, result, ref, ref_len, alt, alt_len, band, param, strategy, buf_);
}

void SWEngineARNEON::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                           int alt_len, const Parameters& param, OVERHANG_STRATEGY strategy) {
  oneShot(true, true, result, ref, ref_len, alt, alt_len, 0, param, strategy, buf_);
}

bool SWEngineAR::alignWindow(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                             int alt_len, int lo, int hi, const Parameters& param, OVERHANG_STRATEGY strategy) {
  if (!vectorRows() || !vectorFits(param) || param.w_matrix || (strategy != CLIP_OVERHANGS && strategy != END_TO_END))
    return false;
  fast::Problem pb = problemOf(true, ref, ref_len, alt, alt_len, 0, param, strategy);
  pb.windowed = true;
  pb.wlo = lo;
  pb.whi = hi;
  fast::alignVectorWindow(result, pb, buf_, fast::activeRowKernel());
  return true;
}

namespace {
int backtrackIn(bool ar, const uint8_t* codes, int rows, int cols, int end_row, int end_col, int band,
                OVERHANG_STRATEGY strategy, Cigar& cigar, size_t stride) {
  fast::Problem pb{};
  pb.m = rows;
  pb.n = cols;
  pb.ar = ar;
  pb.strategy = strategy;
  pb.band = band > 0 ? band : std::max(rows, cols) + 1;
  if (!stride) stride = size_t(std::min(cols, 2 * pb.band - 1));
  return fast::walkBack(codes, stride, pb, end_row, end_col, cigar);
}
}  // namespace

int SWEngineRA::backtrack(const uint8_t* codes, int rows, int cols, int end_row, int end_col, int band,
                          OVERHANG_STRATEGY strategy, Cigar& cigar, size_t stride) {
  return backtrackIn(false, codes, rows, cols, end_row, end_col, band, strategy, cigar, stride);
}

int SWEngineAR::backtrack(const uint8_t* codes, int rows, int cols, int end_row, int end_col, int band,
                          OVERHANG_STRATEGY strategy, Cigar& cigar, size_t stride) {
  return backtrackIn(true, codes, rows, cols, end_row, end_col, band, strategy, cigar, stride);
}

}  // namespace SMITHWATERMAN
