// AVX2 lane types. Include only from files named *_avx2.cpp, which are built
// with -mavx2 -mfma and reached through the dispatch point of base/simd.h.
//
// The 128-bit types and operations of simd_sse41.h exist here too (their
// AVX encodings, with a hardware fused multiply-add), together with 256-bit
// types I8x32, I16x16, I32x8, F32x8, F64x4 and W256 naming them. The 256-bit
// types have the same operations with these rules:
//   - shift_in and shift_up move lanes inside each 128-bit half (the bottom
//     lanes of the upper half come from the upper half of prev);
//   - pack_sat(a, b) gives the lanes of a, then those of b, in order;
//   - lo(v), hi(v) give the two halves, combine(lo, hi) joins them, and
//     swap_halves(v) exchanges them.
#pragma once

#if !defined(__AVX2__) || !defined(__FMA__)
#error "simd_avx2.h needs a file built with -mavx2 -mfma (name it *_avx2.cpp)"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace simd::avx2 {
// Defined only around the include, so the setting does not leak into the including file. The
// include sits inside this namespace, which makes the 128-bit types members of simd::avx2; the
// 256-bit code below needs them as its Half types.
#define PELMORIX_SIMD_HAVE_FMA 1
#include "base/simd_x86_128.inc"
#undef PELMORIX_SIMD_HAVE_FMA

// The part of an integer type that does not depend on lane width. set1 is only declared, because
// its intrinsic differs per width; the definitions follow the expansions. The aligned forms need a
// 32-byte aligned address, and store_low writes just the lower 16 bytes. andnot(a, b) is ~a & b.
// select works bit by bit, so mask lanes must be all ones or all zeros to pick whole lanes. With
// 32-bit lanes, shift_in<1>(a, p) gives p3 a0 a1 a2 p7 a4 a5 a6, and shift_up<1>(a) gives 0 a0 a1
// a2 0 a4 a5 a6.
#define PELMORIX_SIMD_INT256(Name, T, N, Half)                                            \
  struct Name {                                                                           \
    using lane_type = T;                                                                  \
    static constexpr int lanes = N;                                                       \
    static constexpr int group = N / 2;                                                   \
    __m256i v;                                                                            \
    static PELMORIX_SIMD_INLINE Name zero() { return {_mm256_setzero_si256()}; }          \
    static PELMORIX_SIMD_INLINE Name load(const T* p) { return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))}; } \
    static PELMORIX_SIMD_INLINE Name load_aligned(const T* p) { return {_mm256_load_si256(reinterpret_cast<const __m256i*>(p))}; } \
    static PELMORIX_SIMD_INLINE Name set1(T x);                                           \
  };                                                                                      \
  PELMORIX_SIMD_INLINE void store(T* p, Name a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.v); } \
  PELMORIX_SIMD_INLINE void store_aligned(T* p, Name a) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), a.v); } \
  PELMORIX_SIMD_INLINE void store_low(T* p, Name a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(a.v)); } \
  PELMORIX_SIMD_INLINE Name operator&(Name a, Name b) { return {_mm256_and_si256(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator|(Name a, Name b) { return {_mm256_or_si256(a.v, b.v)}; }  \
  PELMORIX_SIMD_INLINE Name operator^(Name a, Name b) { return {_mm256_xor_si256(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name andnot(Name a, Name b) { return {_mm256_andnot_si256(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name select(Name m, Name a, Name b) { return {_mm256_or_si256(_mm256_and_si256(m.v, a.v), _mm256_andnot_si256(m.v, b.v))}; } \
  PELMORIX_SIMD_INLINE bool any(Name a) { return !_mm256_testz_si256(a.v, a.v); }        \
  template <int S> PELMORIX_SIMD_INLINE Name shift_in(Name a, Name prev) {                \
    static_assert(S >= 0 && S <= N / 2);                                                  \
    if constexpr (S == 0) return a; else if constexpr (S == N / 2) return prev;           \
    else return {_mm256_alignr_epi8(a.v, prev.v, 16 - S * int(sizeof(T)))};               \
  }                                                                                       \
  template <int S> PELMORIX_SIMD_INLINE Name shift_up(Name a) {                           \
    static_assert(S >= 0 && S <= N / 2);                                                  \
    return {_mm256_bslli_epi128(a.v, S * int(sizeof(T)))};                                \
  }                                                                                       \
  PELMORIX_SIMD_INLINE Half lo(Name a) { return {_mm256_castsi256_si128(a.v)}; }          \
  PELMORIX_SIMD_INLINE Half hi(Name a) { return {_mm256_extracti128_si256(a.v, 1)}; }     \
  PELMORIX_SIMD_INLINE Name combine(Half l, Half h) { return {_mm256_inserti128_si256(_mm256_castsi128_si256(l.v), h.v, 1)}; } \
  PELMORIX_SIMD_INLINE Name swap_halves(Name a) { return {_mm256_permute4x64_epi64(a.v, 0x4e)}; }

// The lane count times the lane size has to be 32 bytes (16 lanes of int16_t, for example), and
// Half has to be the 16-byte type with the same lane type, or lo, hi and combine would relabel the
// lanes.
PELMORIX_SIMD_INT256(I8x32, int8_t, 32, I8x16)
PELMORIX_SIMD_INT256(I16x16, int16_t, 16, I16x8)
PELMORIX_SIMD_INT256(I32x8, int32_t, 8, I32x4)
#undef PELMORIX_SIMD_INT256

PELMORIX_SIMD_INLINE I8x32 I8x32::set1(int8_t x) { return {_mm256_set1_epi8(x)}; }
PELMORIX_SIMD_INLINE I16x16 I16x16::set1(int16_t x) { return {_mm256_set1_epi16(x)}; }
PELMORIX_SIMD_INLINE I32x8 I32x8::set1(int32_t x) { return {_mm256_set1_epi32(x)}; }

// Operations whose intrinsics differ only in the suffix. Addition and subtraction wrap, so
// negating the lowest value gives it back. Comparisons yield all ones or all zeros per lane, ready
// for select. AVX2 compares integers only for equal and greater, so cmpge and cmple invert the
// opposite test by xor with cmpeq(a, a), which is all ones: for 5 >= 5, cmpgt gives 0 and the xor
// turns it into -1.
#define PELMORIX_SIMD_INT256_OPS(Name, sfx)                                                   \
  PELMORIX_SIMD_INLINE Name operator+(Name a, Name b) { return {_mm256_add_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator-(Name a, Name b) { return {_mm256_sub_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator-(Name a) { return Name::zero() - a; }                    \
  PELMORIX_SIMD_INLINE Name cmpeq(Name a, Name b) { return {_mm256_cmpeq_##sfx(a.v, b.v)}; }  \
  PELMORIX_SIMD_INLINE Name cmpgt(Name a, Name b) { return {_mm256_cmpgt_##sfx(a.v, b.v)}; }  \
  PELMORIX_SIMD_INLINE Name cmplt(Name a, Name b) { return cmpgt(b, a); }                     \
  PELMORIX_SIMD_INLINE Name cmpge(Name a, Name b) { return cmpgt(b, a) ^ cmpeq(a, a); }       \
  PELMORIX_SIMD_INLINE Name cmple(Name a, Name b) { return cmpgt(a, b) ^ cmpeq(a, a); }       \
  PELMORIX_SIMD_INLINE Name min(Name a, Name b) { return {_mm256_min_##sfx(a.v, b.v)}; }      \
  PELMORIX_SIMD_INLINE Name max(Name a, Name b) { return {_mm256_max_##sfx(a.v, b.v)}; }

// These suffixes mean signed lanes for min, max and cmpgt too: a byte of 200 counts as -56 and
// sorts below 0.
PELMORIX_SIMD_INT256_OPS(I8x32, epi8)
PELMORIX_SIMD_INT256_OPS(I16x16, epi16)
PELMORIX_SIMD_INT256_OPS(I32x8, epi32)
#undef PELMORIX_SIMD_INT256_OPS

PELMORIX_SIMD_INLINE I8x32 adds(I8x32 a, I8x32 b) { return {_mm256_adds_epi8(a.v, b.v)}; }
// Clamps where operator- wraps: -100 - 100 gives -128 here, but 56 with the operator.
PELMORIX_SIMD_INLINE I8x32 subs(I8x32 a, I8x32 b) { return {_mm256_subs_epi8(a.v, b.v)}; }
// The 16-bit form clamps as well: 30000 + 10000 gives 32767, not -25536. There is no such pair for
// I32x8, whose sums wrap.
PELMORIX_SIMD_INLINE I16x16 adds(I16x16 a, I16x16 b) { return {_mm256_adds_epi16(a.v, b.v)}; }
PELMORIX_SIMD_INLINE I16x16 subs(I16x16 a, I16x16 b) { return {_mm256_subs_epi16(a.v, b.v)}; }
// Keeps the low 16 bits of each product, so 300 * 300 = 90000 comes out as 24464. Callers have to
// keep products within int16_t if they need the true value.
PELMORIX_SIMD_INLINE I16x16 operator*(I16x16 a, I16x16 b) { return {_mm256_mullo_epi16(a.v, b.v)}; }
// Likewise the low 32 bits of each 64-bit product.
PELMORIX_SIMD_INLINE I32x8 operator*(I32x8 a, I32x8 b) { return {_mm256_mullo_epi32(a.v, b.v)}; }
// Moves bits inside each lane, unlike shift_up, which moves whole lanes. Bits pushed past the top
// are lost, sign bit included.
template <int S> PELMORIX_SIMD_INLINE I16x16 shl(I16x16 a) { return {_mm256_slli_epi16(a.v, S)}; }
// Arithmetic shift: the sign bit is copied in from the left, so the result rounds down, not toward
// zero. shr<1> of -5 is -3, while -5 / 2 is -2.
template <int S> PELMORIX_SIMD_INLINE I16x16 shr(I16x16 a) { return {_mm256_srai_epi16(a.v, S)}; }
template <int S> PELMORIX_SIMD_INLINE I32x8 shl(I32x8 a) { return {_mm256_slli_epi32(a.v, S)}; }
// Sign-filling as in the 16-bit form, so this is not a replacement for dividing negative lanes.
template <int S> PELMORIX_SIMD_INLINE I32x8 shr(I32x8 a) { return {_mm256_srai_epi32(a.v, S)}; }

// The lane number is a template argument because the instruction takes it as a constant. The
// intrinsic hands the byte back zero-extended in an int; the cast restores the sign, turning 255
// into -1.
template <int I> PELMORIX_SIMD_INLINE int8_t extract(I8x32 a) { static_assert(I >= 0 && I < 32); return int8_t(_mm256_extract_epi8(a.v, I)); }
// The cast restores the sign here too: 65535 becomes -1.
template <int I> PELMORIX_SIMD_INLINE int16_t extract(I16x16 a) { static_assert(I >= 0 && I < 16); return int16_t(_mm256_extract_epi16(a.v, I)); }
template <int I> PELMORIX_SIMD_INLINE int32_t extract(I32x8 a) { static_assert(I >= 0 && I < 8); return int32_t(_mm256_extract_epi32(a.v, I)); }
// Returns a changed copy; the caller's vector stays as it was, so the result has to be assigned.
template <int I> PELMORIX_SIMD_INLINE I8x32 insert(I8x32 a, int8_t x) { static_assert(I >= 0 && I < 32); return {_mm256_insert_epi8(a.v, x, I)}; }
template <int I> PELMORIX_SIMD_INLINE I16x16 insert(I16x16 a, int16_t x) { static_assert(I >= 0 && I < 16); return {_mm256_insert_epi16(a.v, x, I)}; }
template <int I> PELMORIX_SIMD_INLINE I32x8 insert(I32x8 a, int32_t x) { static_assert(I >= 0 && I < 8); return {_mm256_insert_epi32(a.v, x, I)}; }

// Folds the upper half onto the lower one, then leaves the remaining 16 lanes to the 128-bit
// overload; this is a call by type, not recursion. The wider lane types below reduce the same way.
PELMORIX_SIMD_INLINE int8_t hmax(I8x32 a) { return hmax(max(lo(a), hi(a))); }
PELMORIX_SIMD_INLINE int8_t hmin(I8x32 a) { return hmin(min(lo(a), hi(a))); }
// Bit i is the sign bit of lane i, so a comparison result gives one bit per lane. The cast to
// unsigned keeps lane 31 from making the mask negative, which matters when it is shifted right or
// widened.
PELMORIX_SIMD_INLINE uint32_t movemask(I8x32 a) { return uint32_t(_mm256_movemask_epi8(a.v)); }
PELMORIX_SIMD_INLINE int16_t hmax(I16x16 a) { return hmax(max(lo(a), hi(a))); }
PELMORIX_SIMD_INLINE int16_t hmin(I16x16 a) { return hmin(min(lo(a), hi(a))); }
PELMORIX_SIMD_INLINE int32_t hmax(I32x8 a) { return hmax(max(lo(a), hi(a))); }
PELMORIX_SIMD_INLINE int32_t hmin(I32x8 a) { return hmin(min(lo(a), hi(a))); }
// The lane sums here wrap modulo 2^32; no wider type is used to hold the total.
PELMORIX_SIMD_INLINE int32_t hsum(I32x8 a) { return hsum(lo(a) + hi(a)); }

PELMORIX_SIMD_INLINE I8x32 pack_sat(I16x16 a, I16x16 b) {
  // The pack instruction works on each 128-bit half by itself and leaves the quarters as a low, b
  // low, a high, b high. The permutation 0xd8 picks quarters 0, 2, 1, 3, which puts all of a
  // before all of b. Without it the lanes would be interleaved in blocks of eight. Values are
  // clamped to int8_t on the way: 300 becomes 127 and -300 becomes -128.
  return {_mm256_permute4x64_epi64(_mm256_packs_epi16(a.v, b.v), 0xd8)};
}

// Holds nothing but the register, so an intrinsic's result can be wrapped with plain braces, as
// the operations below do.
struct F32x8 {
  using lane_type = float;
  static constexpr int lanes = 8;
  // Lanes in one 128-bit half. shift_in and shift_up accept shifts from 0 up to this number and
  // reject others at compile time.
  static constexpr int group = 4;
  __m256 v;
  static PELMORIX_SIMD_INLINE F32x8 zero() { return {_mm256_setzero_ps()}; }
  static PELMORIX_SIMD_INLINE F32x8 set1(float x) { return {_mm256_set1_ps(x)}; }
  static PELMORIX_SIMD_INLINE F32x8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  // Needs a 32-byte aligned address and may fault on another one; use load for pointers of unknown
  // alignment.
  static PELMORIX_SIMD_INLINE F32x8 load_aligned(const float* p) { return {_mm256_load_ps(p)}; }
};
// The double counterpart, with half as many lanes in the same 32 bytes; loops that mix it with
// F32x8 need two of these for each vector of floats.
struct F64x4 {
  using lane_type = double;
  static constexpr int lanes = 4;
  static constexpr int group = 2;
  __m256d v;
  static PELMORIX_SIMD_INLINE F64x4 zero() { return {_mm256_setzero_pd()}; }
  static PELMORIX_SIMD_INLINE F64x4 set1(double x) { return {_mm256_set1_pd(x)}; }
  static PELMORIX_SIMD_INLINE F64x4 load(const double* p) { return {_mm256_loadu_pd(p)}; }
  static PELMORIX_SIMD_INLINE F64x4 load_aligned(const double* p) { return {_mm256_load_pd(p)}; }
};

#define PELMORIX_SIMD_FLOAT256(Name, T, sfx, Half, hsfx)                                      \
  PELMORIX_SIMD_INLINE void store(T* p, Name a) { _mm256_storeu_##sfx(p, a.v); }              \
  PELMORIX_SIMD_INLINE void store_aligned(T* p, Name a) { _mm256_store_##sfx(p, a.v); }       \
  PELMORIX_SIMD_INLINE Name operator+(Name a, Name b) { return {_mm256_add_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator-(Name a, Name b) { return {_mm256_sub_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator*(Name a, Name b) { return {_mm256_mul_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator/(Name a, Name b) { return {_mm256_div_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name min(Name a, Name b) { return {_mm256_min_##sfx(a.v, b.v)}; }      \
  PELMORIX_SIMD_INLINE Name max(Name a, Name b) { return {_mm256_max_##sfx(a.v, b.v)}; }      \
  PELMORIX_SIMD_INLINE Name sqrt(Name a) { return {_mm256_sqrt_##sfx(a.v)}; }                 \
  PELMORIX_SIMD_INLINE Name fma(Name a, Name b, Name c) { return {_mm256_fmadd_##sfx(a.v, b.v, c.v)}; } \
  PELMORIX_SIMD_INLINE Name cmpeq(Name a, Name b) { return {_mm256_cmp_##sfx(a.v, b.v, _CMP_EQ_OQ)}; } \
  PELMORIX_SIMD_INLINE Name cmpgt(Name a, Name b) { return {_mm256_cmp_##sfx(a.v, b.v, _CMP_GT_OQ)}; } \
  PELMORIX_SIMD_INLINE Name cmplt(Name a, Name b) { return {_mm256_cmp_##sfx(a.v, b.v, _CMP_LT_OQ)}; } \
  PELMORIX_SIMD_INLINE Name cmpge(Name a, Name b) { return {_mm256_cmp_##sfx(a.v, b.v, _CMP_GE_OQ)}; } \
  PELMORIX_SIMD_INLINE Name cmple(Name a, Name b) { return {_mm256_cmp_##sfx(a.v, b.v, _CMP_LE_OQ)}; } \
  PELMORIX_SIMD_INLINE Name operator&(Name a, Name b) { return {_mm256_and_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator|(Name a, Name b) { return {_mm256_or_##sfx(a.v, b.v)}; }  \
  PELMORIX_SIMD_INLINE Name operator^(Name a, Name b) { return {_mm256_xor_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name andnot(Name a, Name b) { return {_mm256_andnot_##sfx(a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name operator-(Name a) { return {_mm256_xor_##sfx(a.v, _mm256_set1_##sfx(T(-0.0)))}; } \
  PELMORIX_SIMD_INLINE Name select(Name m, Name a, Name b) { return {_mm256_blendv_##sfx(b.v, a.v, m.v)}; } \
  PELMORIX_SIMD_INLINE bool any(Name a) { const __m256i b = _mm256_cast##sfx##_si256(a.v); return !_mm256_testz_si256(b, b); } \
  PELMORIX_SIMD_INLINE Half lo(Name a) { return {_mm256_cast##sfx##256_##sfx##128(a.v)}; }  \
  PELMORIX_SIMD_INLINE Half hi(Name a) { return {_mm256_extractf128_##sfx(a.v, 1)}; }         \
  PELMORIX_SIMD_INLINE Name combine(Half l, Half h) { return {_mm256_insertf128_##sfx(_mm256_cast##sfx##128_##sfx##256(l.v), h.v, 1)}; } \
  PELMORIX_SIMD_INLINE Name swap_halves(Name a) { return {_mm256_permute2f128_##sfx(a.v, a.v, 1)}; } \
  template <int S> PELMORIX_SIMD_INLINE Name shift_in(Name a, Name prev) {                    \
    static_assert(S >= 0 && S <= Name::group);                                                \
    if constexpr (S == 0) return a; else if constexpr (S == Name::group) return prev;         \
    else return {_mm256_castsi256_##sfx(_mm256_alignr_epi8(_mm256_cast##sfx##_si256(a.v), _mm256_cast##sfx##_si256(prev.v), 16 - S * int(sizeof(T))))}; \
  }                                                                                           \
  template <int S> PELMORIX_SIMD_INLINE Name shift_up(Name a) {                               \
    static_assert(S >= 0 && S <= Name::group);                                                \
    return {_mm256_castsi256_##sfx(_mm256_bslli_epi128(_mm256_cast##sfx##_si256(a.v), S * int(sizeof(T))))}; \
  }                                                                                           \
  template <int I> PELMORIX_SIMD_INLINE T extract(Name a) {                                   \
    static_assert(I >= 0 && I < Name::lanes);                                                 \
    alignas(32) T t[Name::lanes]; _mm256_store_##sfx(t, a.v); return t[I];                    \
  }                                                                                           \
  template <int I> PELMORIX_SIMD_INLINE Name insert(Name a, T x) {                            \
    static_assert(I >= 0 && I < Name::lanes);                                                 \
    alignas(32) T t[Name::lanes]; _mm256_store_##sfx(t, a.v); t[I] = x; return Name::load_aligned(t); \
  }

// The shifts reinterpret the lanes as bytes and convert nothing: for F64x4, shift_in<1>(a, p)
// shifts by 16 - 8 = 8 bytes and gives p1 a0 p3 a2. extract and insert go through a 32-byte
// aligned array in memory, which the aligned store and load rely on.
PELMORIX_SIMD_FLOAT256(F32x8, float, ps, F32x4, ps)
PELMORIX_SIMD_FLOAT256(F64x4, double, pd, F64x2, pd)
#undef PELMORIX_SIMD_FLOAT256

// Same order as the scalar twin: upper half onto lower half, repeatedly.
PELMORIX_SIMD_INLINE float hsum(F32x8 a) { return hsum(lo(a) + hi(a)); }
// The order is part of the result, because floating addition rounds. The lanes 1e16, 1, -1e16, 1
// first fold to 0 and 2, giving 2; adding them from left to right would lose the first 1 and give
// 1.
PELMORIX_SIMD_INLINE double hsum(F64x4 a) { return hsum(lo(a) + hi(a)); }
// Converts by value, not by reinterpreting bits. A float holds 24 significant bits, so larger
// integers may be rounded: 16777217 becomes 16777216 in the default rounding mode.
PELMORIX_SIMD_INLINE F32x8 to_float(I32x8 a) { return {_mm256_cvtepi32_ps(a.v)}; }

// Lets a kernel template take the vector width as one type parameter and name its lane types
// through it. The members differ in lane count, from 32 for I8 to 4 for F64, so loop steps should
// come from the lanes constant of the type being loaded.
struct W256 { using I8 = I8x32; using I16 = I16x16; using I32 = I32x8; using F32 = F32x8; using F64 = F64x4; };

#undef PELMORIX_SIMD_INLINE
}  // namespace simd::avx2
