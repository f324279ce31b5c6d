// The row kernel over one register width's lane types. Included by the
// per-instruction-set files, each instantiating it for its own types.
#pragma once

#include <algorithm>
#include <cstdint>

#include "algo/assembler/smithwaterman_kernel.h"

namespace SMITHWATERMAN {

template <class W, bool LOCAL, bool VERT_FIRST>
inline void swRow16Body(SwRow16& a) {
  using V = typename W::I16;
  // Everything the loop reads goes into locals: the stores below could
  // otherwise alias the argument block.
  const int16_t* const prof = a.prof;
  const int16_t* const Hin = a.Hin;
  const int16_t* const Ein = a.Ein;
  const int32_t* const Bin = a.Bin;
  int16_t* const Hout = a.Hout;
  int16_t* const Eout = a.Eout;
  int32_t* const Bout = a.Bout;
  uint8_t* const codes = a.codes;
  const int nb = a.nb;
  const int32_t best_abs = a.best_abs;
  int* const hits = a.hits;
  int nhits = 0;
  const V open = V::set1(a.open), ext = V::set1(a.ext);
  const int16_t s = std::max(a.open, a.ext);  // step of the horizontal candidate
  const V s1 = V::set1(s), s2 = V::set1(int16_t(2 * s)), s4 = V::set1(int16_t(4 * s));
  const V neg = V::set1(INT16_MIN);
  const int16_t ramp_init[8] = {0, s, int16_t(2 * s), int16_t(3 * s), int16_t(4 * s), int16_t(5 * s),
                                int16_t(6 * s), int16_t(7 * s)};
  const V ramp = V::load(ramp_init);
  const V one = V::set1(1), two = V::set1(2), four = V::set1(4), eight = V::set1(8), sixteen = V::set1(16);
  const int32_t s8 = 8 * int32_t(s);
  int32_t dcarry = a.diag0, fin = a.f0;
  for (int b = 0; b < nb; ++b) {
    const V H = V::load(Hin + 8 * b);
    const V E = V::load(Ein + 8 * b);
    const int32_t base = Bin[b];
    const int32_t next_dcarry = int32_t(extract<7>(H)) + base;
    const V diag = insert<0>(shift_up<1>(H), int16_t(dcarry - base)) + V::load(prof + 8 * b);
    dcarry = next_dcarry;
    V DE = max(diag, E);
    V fl = neg;
    if constexpr (LOCAL) {
      fl = V::set1(int16_t(std::clamp<int32_t>(-base, INT16_MIN, INT16_MAX)));
      DE = max(DE, fl);
    }
    // Horizontal candidates: a prefix maximum over the lanes, first without
    // the candidate entering the block, which joins last; the candidate
    // handed to the next block needs only this block's lane 7.
    const V DO = DE + open;
    const V X = shift_in<1>(DO, neg);
    V F = max(X, adds(shift_in<1>(X, neg), s1));
    F = max(F, adds(shift_in<2>(F, neg), s2));
    F = max(F, adds(shift_in<4>(F, neg), s4));
    const int32_t part7 = int32_t(extract<7>(max(DO, adds(F, s1))));
    const int16_t fin_rel = int16_t(fin - base);
    fin = std::max(part7 + base, fin + s8);
    F = max(F, V::set1(fin_rel) + ramp);
    const V value = max(DE, F);  // the floor is already in DE
    // The winner, with the tie order.
    const V gap = max(F, E);
    const V ndiag = cmpgt(gap, diag);  // a gap beats the diagonal
    V code;
    if constexpr (!VERT_FIRST) code = (ndiag & one) + (ndiag & cmpgt(E, F) & one);
    else code = (ndiag & two) - (ndiag & cmpgt(F, E) & one);
    const V vo = value + open;
    const V Ee = E + ext;
    code = code | (cmpgt(vo, Ee) & four) | (cmpgt(vo, F + ext) & eight);
    if constexpr (LOCAL) {
      code = code | (cmpge(fl, max(gap, diag)) & sixteen);
      if (any(cmpge(value, V::set1(int16_t(std::clamp<int32_t>(best_abs - base, INT16_MIN, INT16_MAX))))))
        hits[nhits++] = b;
    }
    const V En = max(vo, Ee);
    const int16_t v0 = extract<0>(value);
    const V sub = V::set1(v0);
    store(Hout + 8 * b, value - sub);
    store(Eout + 8 * b, En - sub);
    Bout[b] = base + v0;
    store_low(reinterpret_cast<int8_t*>(codes + 8 * b), pack_sat(code, code));
  }
  a.nhits = nhits;
}

template <class W>
inline void swRow16(SwRow16& a) {
  if (a.local) {
    if (a.vert_first) swRow16Body<W, true, true>(a);
    else swRow16Body<W, true, false>(a);
  } else {
    if (a.vert_first) swRow16Body<W, false, true>(a);
    else swRow16Body<W, false, false>(a);
  }
}

}  // namespace SMITHWATERMAN
