// SSE4.1 lane types (128 bits). Include only from files named *_sse41.cpp,
// which are built with -msse4.1 and reached through the dispatch point of
// base/simd.h.
//
// Types: I8x16, I16x8, I32x4 (integer lanes), F32x4, F64x2 (floating lanes),
// and W128 naming them for kernels written over a register width. Every
// operation gives the result of its scalar twin in simd_scalar.h:
//   T::zero(), T::set1(x), T::load(p), T::load_aligned(p), store(p, v),
//   store_aligned(p, v), store_low(p, v) (the low 8 bytes);
//   + - (integers wrap), * (I16, I32: low half of the product; floats), /
//   (floats), unary -, adds/subs (I8, I16: saturating), min, max;
//   cmpeq, cmpgt, cmplt, cmpge, cmple: all-ones lanes where true (floats:
//   false when either lane is NaN); & | ^ andnot(a, b) = ~a & b;
//   select(mask, a, b): a where the mask lane is set, b elsewhere;
//   shl<s>, shr<s> (I16, I32; shr is arithmetic);
//   shift_in<s>(v, prev): lanes move s places up, the s lowest taken from the
//   top of prev; shift_up<s>(v): the same with zeros;
//   extract<i>(v), insert<i>(v, x); hmax, hmin (integers), hsum (I32 and
//   floats, upper half added onto lower half until one lane is left);
//   any(v): some bit set; pack_sat(a, b): I16 lanes of a then b into I8 with
//   saturation; to_float(I32x4); sqrt; fma(a, b, c) = a * b + c rounded once.
// Byte lanes only: movemask(v) (bit i = top bit of lane i; also I8x32),
//   shr_u<s> (lanes as unsigned), lookup16(table, idx) (idx lanes 0..15),
//   zip_lo/zip_hi(a, b) (a0 b0 a1 b1 ... of the low or high halves).
// Floating min(a, b) is a < b ? a : b and max(a, b) is a > b ? a : b.
#pragma once

#if !defined(__SSE4_1__)
#error "simd_sse41.h needs a file built with -msse4.1 (name it *_sse41.cpp)"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace simd::sse41 {
#include "base/simd_x86_128.inc"
#undef PELMORIX_SIMD_INLINE
}  // namespace simd::sse41
