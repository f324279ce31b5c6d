// The row kernel over one register width's lane types. Included by the
// per-instruction-set files, each instantiating it for its own types.
#pragma once

#include <algorithm>
#include <cstdint>

#include "algo/assembler/smithwaterman_kernel.h"

namespace SMITHWATERMAN {

template <class W>
inline void swRow16(SwRow16& a) {
  using V = typename W::I16;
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
  a.nhits = 0;
  for (int b = 0; b < a.nb; ++b) {
    const V H = V::load(a.Hin + 8 * b);
    const V E = V::load(a.Ein + 8 * b);
    const int32_t base = a.Bin[b];
    const int32_t next_dcarry = int32_t(extract<7>(H)) + base;
    const V diag = insert<0>(shift_up<1>(H), int16_t(dcarry - base)) + V::load(a.prof + 8 * b);
    dcarry = next_dcarry;
    V DE = max(diag, E);
    V fl = neg;
    if (a.local) {
      fl = V::set1(int16_t(std::clamp<int32_t>(-base, INT16_MIN, INT16_MAX)));
      DE = max(DE, fl);
    }
    // Horizontal candidates: a prefix maximum over the lanes, first without
    // the candidate entering the block, which is added last.
    const V X = shift_in<1>(DE + open, neg);
    V F = max(X, adds(shift_in<1>(X, neg), s1));
    F = max(F, adds(shift_in<2>(F, neg), s2));
    F = max(F, adds(shift_in<4>(F, neg), s4));
    const int32_t part7 = std::max(int32_t(extract<7>(DE)) + a.open, int32_t(extract<7>(F)) + s);
    const int16_t fin_rel = int16_t(fin - base);
    fin = std::max(part7 + base, fin + s8);
    F = max(F, V::set1(fin_rel) + ramp);
    const V best = max(DE, F);  // with the floor already in DE
    const V value = best;
    // Winner with the tie order.
    V code;
    if (!a.vert_first) {
      const V gap = max(F, E);
      const V ndiag = cmpgt(gap, diag);        // a gap beats the diagonal
      const V vert = cmpgt(E, F);              // horizontal wins ties
      code = (ndiag & one) + (ndiag & vert & one);
    } else {
      const V gap = max(F, E);
      const V ndiag = cmpgt(gap, diag);
      const V horiz = cmpgt(F, E);             // vertical wins ties
      code = (ndiag & two) - (ndiag & horiz & one);
    }
    const V vo = value + open;
    const V Ee = E + ext, Fe = F + ext;
    code = code | (cmpgt(vo, Ee) & four) | (cmpgt(vo, Fe) & eight);
    if (a.local) {
      code = code | (cmpge(fl, max(max(diag, E), F)) & sixteen);
      if (any(cmpge(value, V::set1(int16_t(std::clamp<int32_t>(a.best_abs - base, INT16_MIN, INT16_MAX))))))
        a.hits[a.nhits++] = b;
    }
    const V En = max(vo, Ee);
    const int16_t v0 = extract<0>(value);
    const V sub = V::set1(v0);
    store(a.Hout + 8 * b, value - sub);
    store(a.Eout + 8 * b, En - sub);
    a.Bout[b] = base + v0;
    store_low(reinterpret_cast<int8_t*>(a.codes + 8 * b), pack_sat(code, code));
  }
}

}  // namespace SMITHWATERMAN
