// Many alternates against one reference on the AR engines: the reference
// profile and border rows are built once per reset. Each alternate is split
// at one row: the rows above are computed from the alignment's start
// (forward), the rows below from its end (backward, over the reversed
// sequences). Forward rows of a prefix shared with the previous alternate and
// backward rows of a shared suffix are kept and not computed again (the
// batch caller sorts the alternates so that neighbours share long prefixes
// and hints the row where the suffix shared with the next one begins). The
// two parts are joined at the split, and a look-ahead over the backward rows
// marks the moves the one-pass walk-back would make there, so the result is
// the one-pass AR alignment's.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/smithwaterman_fast.h"

namespace SMITHWATERMAN {

struct SWEngineAR::Stitch {
  bool on = false;     // stitched mode for this batch
  bool vec = false;    // 16-bit vector rows (else 32-bit scalar rows)
  const char* ref = nullptr;
  int n = 0;
  const Parameters* param = nullptr;
  OVERHANG_STRATEGY strategy = CLIP_OVERHANGS;
  int max_len = 0;
  int nb = 0;
  size_t stride = 0;   // columns per row of the state arrays and codes
  int cached_rows = 0;   // forward rows valid for `prefix`
  int cached_suffix = 0; // backward rows valid for `suffix`
  int rows_computed = 0;
  std::vector<uint8_t> buf;
  // Regions of buf (valid after reset).
  int32_t* prof32 = nullptr;
  int16_t* prof16 = nullptr;
  int32_t* H32 = nullptr;  // (max_len + 1) rows: row 0 is the top border
  int32_t* E32 = nullptr;
  int16_t* H16 = nullptr;
  int16_t* E16 = nullptr;
  int32_t* B = nullptr;
  uint8_t* codes = nullptr;
  char* prefix = nullptr;
  // Backward rows: row l holds alternate position m - l (row 0 the border
  // past the alternate's end) at n + 1 reference positions (the last one the
  // border past the reference's end).
  int32_t* Hb = nullptr;
  int32_t* Eb = nullptr;
  int32_t* Fb = nullptr;
  uint8_t* ties = nullptr;
  uint8_t* marks = nullptr;
  char* suffix = nullptr;  // the cached suffix, reversed
  std::vector<std::tuple<int, int, int> > candidates;
};

SWEngineAR::SWEngineAR() : stitch_(new Stitch) {}
SWEngineAR::~SWEngineAR() = default;

int SWEngineAR::rowsComputed() const { return stitch_->rows_computed; }

void SWEngineAR::reset(const char* ref, int ref_len, int max_len, const Parameters& param,
                       OVERHANG_STRATEGY strategy) {
  SWEngineBase::reset(ref, ref_len, max_len, param, strategy);
  Stitch& st = *stitch_;
  st.on = switches().stitch != 0 && strategy != LOCAL;
  st.cached_rows = 0;
  st.cached_suffix = 0;
  st.rows_computed = 0;
  st.ref = ref;
  st.n = ref_len;
  st.param = &param;
  st.strategy = strategy;
  st.max_len = std::max(0, max_len);
  if (!st.on) return;
  st.vec = vectorRows() && param.maxAbsWeight() < kVectorWeightLimit;

  fast::Problem pb{};
  pb.rows = nullptr;
  pb.m = st.max_len;
  pb.cols = ref;
  pb.n = ref_len;
  pb.ar = true;
  pb.p = &param;
  pb.strategy = strategy;
  pb.band = std::max(ref_len, st.max_len) + 1;
  const int P = pb.nsyms();
  st.nb = (ref_len + 7) / 8;
  st.stride = st.vec ? size_t(st.nb) * 8 : size_t(ref_len);
  const size_t rows = size_t(st.max_len) + 1;
  fast::Carver cv(st.buf);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) cv.commit();
    if (st.vec) {
      st.prof16 = cv.take<int16_t>(size_t(P) * st.stride);
      st.H16 = cv.take<int16_t>(rows * st.stride);
      st.E16 = cv.take<int16_t>(rows * st.stride);
      st.B = cv.take<int32_t>(rows * size_t(st.nb));
    } else {
      st.prof32 = cv.take<int32_t>(size_t(P) * st.stride);
      st.H32 = cv.take<int32_t>(rows * st.stride);
      st.E32 = cv.take<int32_t>(rows * st.stride);
    }
    st.codes = cv.take<uint8_t>(size_t(st.max_len) * st.stride);
    st.prefix = cv.take<char>(size_t(st.max_len));
    const size_t cells = rows * size_t(ref_len + 1);
    st.Hb = cv.take<int32_t>(cells);
    st.Eb = cv.take<int32_t>(cells);
    st.Fb = cv.take<int32_t>(cells);
    st.ties = cv.take<uint8_t>(cells);
    st.marks = cv.take<uint8_t>(cells);
    st.suffix = cv.take<char>(size_t(st.max_len));
  }
  st.candidates.reserve(size_t(st.max_len) + size_t(ref_len) + 2);
  // Backward row 0: past the alternate's end.
  {
    const int n = ref_len;
    const int32_t open = param.w_open, ext = param.w_extend;
    const bool e2e = strategy == END_TO_END;
    for (int j = n; j >= 0; --j) {
      const int32_t h = e2e && j < n ? open + (n - 1 - j) * ext : 0;
      st.Hb[j] = h;
      st.Eb[j] = h;
      st.Fb[j] = e2e && j < n ? (n - j) * ext : 0;
      uint8_t b = 8 | 32;
      if (j < n) {
        const int32_t he = ext + st.Fb[j + 1];
        b = uint8_t(8 | (open + st.Fb[j + 1] == h ? 4 : 0) | (h >= he ? 32 : 0) | (he >= h ? 64 : 0));
      }
      st.ties[j] = b;
    }
  }
  if (st.vec) {
    fast::buildProfile16(pb, st.prof16, st.nb);
    fast::topRow16(pb, st.H16, st.E16, st.B, st.nb);
  } else {
    for (int k = 0; k < P; ++k)
      for (int c = 0; c < ref_len; ++c)
        st.prof32[size_t(k) * st.stride + size_t(c)] = pb.entry(k, static_cast<unsigned char>(ref[c]));
    for (int c = 0; c < ref_len; ++c) {
      st.H32[c] = pb.top(c);
      st.E32[c] = st.H32[c] + param.w_open;
    }
  }
}

namespace {

// One 32-bit AR row from state row r into row r + 1 (no band).
void scalarRow(const fast::Problem& pb, const int32_t* prof, const int32_t* Hin, const int32_t* Ein, int32_t* H,
               int32_t* E, uint8_t* code_row, int r) {
  const int32_t open = pb.p->w_open, ext = pb.p->w_extend;
  int32_t diag = pb.left(r - 1);
  int32_t F = pb.left(r) + open;
  for (int c = 0; c < pb.n; ++c) {
    const int32_t d = diag + prof[c];
    diag = Hin[c];
    const int32_t D = Ein[c];
    int32_t best;
    uint8_t code;
    if (d >= D && d >= F) { best = d; code = 0; }
    else if (D >= F) { best = D; code = kWinVert; }
    else { best = F; code = kWinHoriz; }
    const int32_t vo = best + open, ee = D + ext, fe = F + ext;
    if (vo > ee) { E[c] = vo; code |= kOpenV; } else { E[c] = ee; }
    if (vo > fe) { F = vo; code |= kOpenH; } else { F = fe; }
    H[c] = best;
    code_row[c] = code;
  }
}

}  // namespace

namespace {

// Backward row l (alternate position i = m - l) from row l - 1: H is the best
// score of the rest of the alternate from i against the rest of the
// reference from j, E the same inside a vertical gap that may continue, F
// inside a horizontal one; the tie bits record every optimal continuation.
template <class Prof>
void backwardRow(const fast::Problem& pb, const Prof* prof, int32_t* H, int32_t* E, int32_t* F, uint8_t* ties,
                 int l) {
  const int n = pb.n;
  const int32_t open = pb.p->w_open, ext = pb.p->w_extend;
  const size_t W = size_t(n) + 1;
  const int32_t* H1 = H - W;
  const int32_t* E1 = E - W;
  const bool gaps = pb.strategy == END_TO_END || pb.strategy == OPEN_REF_END;
  {
    const int32_t h = gaps ? open + (l - 1) * ext : 0;
    const int32_t ve = ext + E1[n];
    H[n] = h;
    E[n] = std::max(h, ve);
    F[n] = h;
    ties[n] = uint8_t((open + E1[n] == h ? 2 : 0) | (h >= ve ? 8 : 0) | (ve >= h ? 16 : 0) | 32);
  }
  for (int j = n - 1; j >= 0; --j) {
    const int32_t d = int32_t(prof[j]) + H1[j + 1];
    const int32_t v = open + E1[j];
    const int32_t hz = open + F[j + 1];
    const int32_t h = std::max(d, std::max(v, hz));
    const int32_t ve = ext + E1[j], he = ext + F[j + 1];
    H[j] = h;
    E[j] = std::max(h, ve);
    F[j] = std::max(h, he);
    ties[j] = uint8_t((d == h ? 1 : 0) | (v == h ? 2 : 0) | (hz == h ? 4 : 0) | (h >= ve ? 8 : 0) | (ve >= h ? 16 : 0) |
                      (h >= he ? 32 : 0) | (he >= h ? 64 : 0));
  }
}

struct MarkCtx {
  const uint8_t* marks;
  int m, n;
};

int markedMove(const void* ctx, int row, int col, int state) {
  const MarkCtx& c = *static_cast<const MarkCtx*>(ctx);
  const uint8_t mk = c.marks[size_t(c.m - row - 1) * size_t(c.n + 1) + size_t(col + 1)];
  const int fm = mk & 3, fv = (mk >> 2) & 3, fh = (mk >> 4) & 3;
  // A gap that continues through the cell, else the cell's own best move.
  if (state == 1 && fv == 2) return 1;
  if (state == 2 && fh == 3) return 2;
  return fm - 1;
}

}  // namespace

SWEngineAR::LookaheadEnds SWEngineAR::lookahead(uint8_t* marks, const uint8_t* ties, int alt_len, int ref_len,
                                                int split, std::vector<std::tuple<int, int, int> >& candidates) {
  const int m = alt_len, n = ref_len;
  const size_t W = size_t(n) + 1;
  const bool dbg = switches().swdbg != 0;
  LookaheadEnds ends;
  auto at = [&](int i, int j) { return size_t(m - i) * W + size_t(j); };
  // Pushes (i, j, state) unless that cell already carries a mark for it;
  // a pushed gap state is marked "restart" until it is expanded.
  auto push = [&](int i, int j, int state) {
    uint8_t& mk = marks[at(i, j)];
    const int shift = 2 * state;
    if ((mk >> shift) & 3) return;
    mk = uint8_t(mk | (1 << shift));
    candidates.emplace_back(i, j, state);
  };
  auto markM = [&](int i, int j, int move) {  // 1 diagonal, 2 vertical, 3 horizontal
    uint8_t& mk = marks[at(i, j)];
    const int cur = mk & 3;
    if (cur == 1 || (move == 3 && cur != 0) || (move == 2 && cur == 2)) return false;
    mk = uint8_t((mk & ~3) | move);
    return cur == 0;
  };
  while (!candidates.empty()) {
    const auto [i, j, state] = candidates.back();
    candidates.pop_back();
    if (i == m || j == n) {
      if (dbg) fprintf(stderr, "* %3d,%3d %d\n", i, j, state);
      if (i == m) ends.last_row_col = std::max(ends.last_row_col, j);
      if (j == n) {
        const int d = std::abs(n - i), bd = ends.last_col_row < 0 ? INT_MAX : std::abs(n - ends.last_col_row);
        if (d < bd || (d == bd && i < ends.last_col_row)) ends.last_col_row = i;
      }
    }
    const uint8_t b = ties[at(i, j)];
    if (dbg) {
      auto bit = [&](int k, char c) { return (b >> k) & 1 ? c : '.'; };
      fprintf(stderr, "  %3d,%3d %d %c%c|%c%c|%c%c%c\n", i, j, state, bit(6, 'e'), bit(5, 'o'), bit(4, 'e'),
              bit(3, 'o'), bit(2, 'D'), bit(1, 'I'), bit(0, 'M'));
    }
    if (state == 0) {
      if (i < m && j < n) ASM_CHECK_IN(b & 7, "static void SMITHWATERMAN::SWEngineAR::lookahead()");
      if ((b & 1) && i < m && j < n && markM(i + 1, j + 1, 1)) candidates.emplace_back(i + 1, j + 1, 0);
      if ((b & 2) && i < m) push(i + 1, j, 1);
      if ((b & 4) && j < n) push(i, j + 1, 2);
    } else if (state == 1) {
      const bool ext = (b & 16) && i < m, close = (b & 8) != 0;
      ASM_CHECK_IN(ext || close, "static void SMITHWATERMAN::SWEngineAR::lookahead()");
      uint8_t& mk = marks[at(i, j)];
      mk = uint8_t((mk & ~12) | ((ext ? 2 : 1) << 2));
      if (ext) push(i + 1, j, 1);
      if (close && markM(i, j, 2)) candidates.emplace_back(i, j, 0);
    } else {
      const bool ext = (b & 64) && j < n, close = (b & 32) != 0;
      ASM_CHECK_IN(ext || close, "static void SMITHWATERMAN::SWEngineAR::lookahead()");
      uint8_t& mk = marks[at(i, j)];
      mk = uint8_t((mk & ~48) | ((ext ? 3 : 1) << 4));
      if (ext) push(i, j + 1, 2);
      if (close && markM(i, j, 3)) candidates.emplace_back(i, j, 0);
    }
  }
  return ends;
}

void SWEngineAR::align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint) {
  Stitch& st = *stitch_;
  if (!st.on) {
    align(result, ref_, ref_len_, alt, alt_len, *param_, strategy_);
    return;
  }
  const int max_len = st.max_len;
  ASM_CHECK(alt_len <= max_len);
  fast::Problem pb{};
  pb.rows = alt;
  pb.m = alt_len;
  pb.cols = st.ref;
  pb.n = st.n;
  pb.ar = true;
  pb.p = st.param;
  pb.strategy = st.strategy;
  pb.band = std::max(st.n, alt_len) + 1;
  const int n = st.n, m = alt_len;
  const size_t W = size_t(n) + 1;
  const bool dbg = switches().swdbg != 0;

  // Rows shared with the previous alternate, and the split.
  int p = 0, s = 0;
  if (switches().stitch == 1) {
    const int lim = std::min(st.cached_rows, m);
    while (p < lim && st.prefix[p] == alt[p]) ++p;
    const int slim = std::min(st.cached_suffix, m);
    while (s < slim && st.suffix[s] == alt[m - 1 - s]) ++s;
  }
  int split;
  if (p + s >= m) {
    split = p;
  } else {
    const int v = m - s;
    split = hint < 0 || hint >= v ? v : hint <= p ? p : hint;
  }
  const int back_rows = m - split;  // backward rows 1..back_rows used
  st.rows_computed = std::max(0, split - p) + std::max(0, back_rows - s);

  const size_t S = st.stride;
  SwRow16 row{};
  if (st.vec) {
    row.nb = st.nb;
    row.open = int16_t(pb.p->w_open);
    row.ext = int16_t(pb.p->w_extend);
    row.local = false;
    row.vert_first = true;
  }
  SwRowFn kernel = fast::activeRowKernel();
  for (int r = p; r < split; ++r) {
    const int sym = pb.symOf(static_cast<unsigned char>(alt[r]));
    uint8_t* code_row = st.codes + size_t(r) * S;
    if (st.vec) {
      row.prof = st.prof16 + size_t(sym) * S;
      row.Hin = st.H16 + size_t(r) * S;
      row.Ein = st.E16 + size_t(r) * S;
      row.Bin = st.B + size_t(r) * size_t(st.nb);
      row.Hout = st.H16 + size_t(r + 1) * S;
      row.Eout = st.E16 + size_t(r + 1) * S;
      row.Bout = st.B + size_t(r + 1) * size_t(st.nb);
      row.codes = code_row;
      row.diag0 = pb.left(r - 1);
      row.f0 = pb.left(r) + pb.p->w_open;
      kernel(row);
    } else {
      scalarRow(pb, st.prof32 + size_t(sym) * S, st.H32 + size_t(r) * S, st.E32 + size_t(r) * S,
                st.H32 + size_t(r + 1) * S, st.E32 + size_t(r + 1) * S, code_row, r);
    }
    st.prefix[r] = alt[r];
  }
  for (int l = s + 1; l <= back_rows; ++l) {
    const int i = m - l;
    const size_t sym = size_t(pb.symOf(static_cast<unsigned char>(alt[i])));
    const size_t off = size_t(l) * W;
    if (st.vec) backwardRow(pb, st.prof16 + sym * S, st.Hb + off, st.Eb + off, st.Fb + off, st.ties + off, l);
    else backwardRow(pb, st.prof32 + sym * S, st.Hb + off, st.Eb + off, st.Fb + off, st.ties + off, l);
    st.suffix[l - 1] = alt[i];
  }
  st.cached_rows = split;
  st.cached_suffix = back_rows;

  // Forward values (state row sr: after sr alternate bases) and backward
  // values at position (i, j): the rest of the alternate from i, of the
  // reference from j.
  auto fH = [&](int sr, int c) -> int32_t {
    if (st.vec) return int32_t(st.H16[size_t(sr) * S + size_t(c)]) + st.B[size_t(sr) * size_t(st.nb) + size_t(c >> 3)];
    return st.H32[size_t(sr) * S + size_t(c)];
  };
  auto fE = [&](int sr, int c) -> int32_t {
    if (st.vec) return int32_t(st.E16[size_t(sr) * S + size_t(c)]) + st.B[size_t(sr) * size_t(st.nb) + size_t(c >> 3)];
    return st.E32[size_t(sr) * S + size_t(c)];
  };
  auto bidx = [&](int i, int j) { return size_t(m - i) * W + size_t(j); };
  const OVERHANG_STRATEGY strategy = pb.strategy;
  const bool free_ends = strategy == CLIP_OVERHANGS || strategy == COUNT_OVERHANGS;
  const int r = split;

  // Joins at the split: every optimal way of passing from row r - 1 (the
  // top border for r = 0) into the backward rows, or of starting below it.
  std::memset(st.marks, 0, size_t(m - r + 1) * W);
  auto& cand = st.candidates;
  cand.clear();
  int32_t T = INT32_MIN;
  auto join = [&](int i, int j, int state, int32_t v) {
    if (v < T) return;
    if (v > T) { T = v; cand.clear(); }
    cand.emplace_back(i, j, state);
  };
  if (r == 0) join(0, 0, 0, st.Hb[bidx(0, 0)]);
  for (int c = 1; c <= n; ++c) join(r, c, 0, fH(r, c - 1) + st.Hb[bidx(r, c)]);
  if (r > 0) {
    for (int c = 1; c <= n; ++c) join(r, c, 1, fE(r - 1, c - 1) + st.Eb[bidx(r, c)]);
    if (!free_ends) join(r, 0, 1, pb.left(r - 1) + st.Eb[bidx(r, 0)]);
  }
  if (free_ends)
    for (int i = std::max(r, 1); i <= m; ++i) join(i, 0, 0, st.Hb[bidx(i, 0)]);
  if (dbg)
    for (const auto& [ci, cj, cs] : cand) fprintf(stderr, "> %3d %3d %d %d\n", ci, cj, cs, T);
  const LookaheadEnds ends = lookahead(st.marks, st.ties, m, n, r, cand);

  // The end cell, by the one-pass alignment's rules.
  fast::EndSearch es;
  es.ar = true;
  fast::EndSearch::Cell end;
  if (strategy == END_TO_END) {
    end = {T, n, m};
  } else {
    if (free_ends) {
      es.startRow(fH(0, n - 1), n, 0);
      for (int i = 0; i < r; ++i) es.addRow(fH(i + 1, n - 1), n, i + 1);
      if (ends.last_col_row > r) es.addRow(T, n, ends.last_col_row);
    }
    es.startCol(pb.left(m - 1), 0, m);
    if (r == m) {
      for (int c = 0; c < n; ++c) es.addCol(fH(m, c), c + 1, m);
    } else if (ends.last_row_col >= 1) {
      es.addCol(T, ends.last_row_col, m);
    }
    end = es.finish(strategy);
  }
  const MarkCtx ctx{st.marks, m, n};
  const fast::MarkedRows marked{r, &markedMove, &ctx};
  fast::finishResult(result, pb, end, st.codes, S, &marked);
  if (dbg) fprintf(stderr, "< %3d %3d %d %d\n", end.j, end.i, r, end.score);
}

}  // namespace SMITHWATERMAN
