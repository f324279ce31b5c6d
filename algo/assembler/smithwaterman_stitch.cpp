// Many alternates against one reference on the AR engines: the reference
// profile and border row are built once per reset, and the rows of an
// alternate's common prefix with the previous alternate are kept and not
// computed again (the batch caller sorts the alternates so that neighbours
// share long prefixes). The result is the one-pass AR alignment's.
#include <algorithm>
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
  int cached_rows = 0; // rows of `prefix` whose state is valid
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

void SWEngineAR::align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int) {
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

  int p = 0;
  if (switches().stitch == 1) {
    const int lim = std::min(st.cached_rows, alt_len);
    while (p < lim && st.prefix[p] == alt[p]) ++p;
  }
  st.rows_computed = alt_len - p;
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
  for (int r = p; r < alt_len; ++r) {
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
  st.cached_rows = alt_len;

  // The end cell from the stored rows, as the one-pass alignment finds it.
  auto value = [&](int r, int c) -> int32_t {  // r: state row (0 = top border)
    if (st.vec) return int32_t(st.H16[size_t(r) * S + size_t(c)]) + st.B[size_t(r) * size_t(st.nb) + size_t(c >> 3)];
    return st.H32[size_t(r) * S + size_t(c)];
  };
  const int n = st.n, m = alt_len;
  fast::EndSearch es;
  es.ar = true;
  fast::EndSearch::Cell end;
  if (pb.strategy == END_TO_END) {
    end = {value(m, n - 1), n, m};
  } else {
    es.startRow(value(0, n - 1), n, 0);
    for (int r = 0; r < m; ++r) es.addRow(value(r + 1, n - 1), n, r + 1);
    es.startCol(pb.left(m - 1), 0, m);
    for (int c = 0; c < n; ++c) es.addCol(value(m, c), c + 1, m);
    end = es.finish(pb.strategy);
  }
  fast::finishResult(result, pb, end, st.codes, S);
}

}  // namespace SMITHWATERMAN
