// NEON lane types (128 bits, AArch64). Include only from files named
// *_neon.cpp, which are built on AArch64 only and reached through the
// dispatch point of base/simd.h.
//
// The types and operations are those of simd_sse41.h, with the same results
// lane for lane (floating min and max included: min(a, b) is a < b ? a : b).
#pragma once

#if !defined(__aarch64__)
#error "simd_neon.h is for AArch64 builds (files named *_neon.cpp)"
#endif

#include <arm_neon.h>

#include <cstdint>

namespace simd::neon {

// Each lane operation below carries this attribute, so a call turns into its few instructions even
// where the inliner would decline it. The name is undefined again at the end of the header,
// because simd_sse41.h uses the same one.
#define PELMORIX_SIMD_INLINE inline __attribute__((always_inline))

// Generates one integer lane type with its free functions. s is the signed intrinsic suffix and u
// the unsigned one of the same width: NEON compares return unsigned vectors and vbsl wants an
// unsigned mask, hence the reinterprets. select works bit by bit, so mask lanes must be all ones
// or all zeros to match the scalar twin. andnot swaps its operands because vbic inverts the second
// one. shift_in reads N lanes from prev followed by a, starting at lane N - S: with S = 1, prev
// {1,2,3,4} and a {5,6,7,8} give {4,5,6,7}. S = 0 would need index N, which vext rejects.
#define PELMORIX_SIMD_NEON_INT(Name, T, N, vt, s, u)                                        \
  struct Name {                                                                             \
    using lane_type = T;                                                                    \
    static constexpr int lanes = N;                                                         \
    static constexpr int group = N;                                                         \
    vt v;                                                                                   \
    static PELMORIX_SIMD_INLINE Name zero() { return {vdupq_n_##s(0)}; }                    \
    static PELMORIX_SIMD_INLINE Name set1(T x) { return {vdupq_n_##s(x)}; }                 \
    static PELMORIX_SIMD_INLINE Name load(const T* p) { return {vld1q_##s(p)}; }            \
    static PELMORIX_SIMD_INLINE Name load_aligned(const T* p) { return {vld1q_##s(p)}; }    \
  };                                                                                        \
  PELMORIX_SIMD_INLINE void store(T* p, Name a) { vst1q_##s(p, a.v); }                      \
  PELMORIX_SIMD_INLINE void store_aligned(T* p, Name a) { vst1q_##s(p, a.v); }              \
  PELMORIX_SIMD_INLINE void store_low(T* p, Name a) { vst1_##s(p, vget_low_##s(a.v)); }     \
  PELMORIX_SIMD_INLINE Name operator+(Name a, Name b) { return {vaddq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator-(Name a, Name b) { return {vsubq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator-(Name a) { return {vnegq_##s(a.v)}; }                  \
  PELMORIX_SIMD_INLINE Name min(Name a, Name b) { return {vminq_##s(a.v, b.v)}; }           \
  PELMORIX_SIMD_INLINE Name max(Name a, Name b) { return {vmaxq_##s(a.v, b.v)}; }           \
  PELMORIX_SIMD_INLINE Name cmpeq(Name a, Name b) { return {vreinterpretq_##s##_##u(vceqq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmpgt(Name a, Name b) { return {vreinterpretq_##s##_##u(vcgtq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmplt(Name a, Name b) { return {vreinterpretq_##s##_##u(vcltq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmpge(Name a, Name b) { return {vreinterpretq_##s##_##u(vcgeq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmple(Name a, Name b) { return {vreinterpretq_##s##_##u(vcleq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name operator&(Name a, Name b) { return {vandq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator|(Name a, Name b) { return {vorrq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator^(Name a, Name b) { return {veorq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name andnot(Name a, Name b) { return {vbicq_##s(b.v, a.v)}; }        \
  PELMORIX_SIMD_INLINE Name select(Name m, Name a, Name b) { return {vbslq_##s(vreinterpretq_##u##_##s(m.v), a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE bool any(Name a) { return vmaxvq_u32(vreinterpretq_u32_##s(a.v)) != 0; } \
  PELMORIX_SIMD_INLINE T hmax(Name a) { return vmaxvq_##s(a.v); }                           \
  PELMORIX_SIMD_INLINE T hmin(Name a) { return vminvq_##s(a.v); }                           \
  template <int S> PELMORIX_SIMD_INLINE Name shift_in(Name a, Name prev) {                  \
    static_assert(S >= 0 && S <= N);                                                        \
    if constexpr (S == 0) return a; else if constexpr (S == N) return prev;                 \
    else return {vextq_##s(prev.v, a.v, N - S)};                                            \
  }                                                                                         \
  template <int S> PELMORIX_SIMD_INLINE Name shift_up(Name a) { return shift_in<S>(a, Name::zero()); } \
  template <int I> PELMORIX_SIMD_INLINE T extract(Name a) { static_assert(I >= 0 && I < N); return vgetq_lane_##s(a.v, I); } \
  template <int I> PELMORIX_SIMD_INLINE Name insert(Name a, T x) { static_assert(I >= 0 && I < N); return {vsetq_lane_##s(x, a.v, I)}; }

// N times the size of T must be 16 bytes, and the vector type and both suffixes must name that
// same lane width. Unary minus wraps, so the lowest value stays as it is (-128 gives -128). any()
// reads the register as four 32-bit words whatever the lane type, since it only asks whether some
// bit is set.
PELMORIX_SIMD_NEON_INT(I8x16, int8_t, 16, int8x16_t, s8, u8)
PELMORIX_SIMD_NEON_INT(I16x8, int16_t, 8, int16x8_t, s16, u16)
PELMORIX_SIMD_NEON_INT(I32x4, int32_t, 4, int32x4_t, s32, u32)
#undef PELMORIX_SIMD_NEON_INT

PELMORIX_SIMD_INLINE I8x16 adds(I8x16 a, I8x16 b) { return {vqaddq_s8(a.v, b.v)}; }
// Saturates at both ends: -100 - 100 gives -128, not the wrapped 56.
PELMORIX_SIMD_INLINE I8x16 subs(I8x16 a, I8x16 b) { return {vqsubq_s8(a.v, b.v)}; }
// 30000 + 10000 stops at 32767, where operator+ would wrap to -25536.
PELMORIX_SIMD_INLINE I16x8 adds(I16x8 a, I16x8 b) { return {vqaddq_s16(a.v, b.v)}; }
PELMORIX_SIMD_INLINE I16x8 subs(I16x8 a, I16x8 b) { return {vqsubq_s16(a.v, b.v)}; }
// Keeps the low 16 bits of each product: 300 * 300 = 90000 comes out as 24464.
PELMORIX_SIMD_INLINE I16x8 operator*(I16x8 a, I16x8 b) { return {vmulq_s16(a.v, b.v)}; }
// Keeps the low 32 bits, so 65536 * 65536 gives 0.
PELMORIX_SIMD_INLINE I32x4 operator*(I32x4 a, I32x4 b) { return {vmulq_s32(a.v, b.v)}; }
// S is a template argument because the intrinsic takes its count as an immediate, which must lie
// in 0..15 here. Bits pushed past the top are lost without saturation.
template <int S> PELMORIX_SIMD_INLINE I16x8 shl(I16x8 a) { if constexpr (S == 0) return a; else return {vshlq_n_s16(a.v, S)}; }
// Arithmetic shift: the sign bit is copied in, so results round down and -5 shifted by 1 gives -3.
// The S == 0 branch is needed because the immediate of a NEON right shift starts at 1.
template <int S> PELMORIX_SIMD_INLINE I16x8 shr(I16x8 a) { if constexpr (S == 0) return a; else return {vshrq_n_s16(a.v, S)}; }
template <int S> PELMORIX_SIMD_INLINE I32x4 shl(I32x4 a) { if constexpr (S == 0) return a; else return {vshlq_n_s32(a.v, S)}; }
// Rounds down like the 16-bit form: -7 shifted by 2 gives -2. Zero again needs its own branch.
template <int S> PELMORIX_SIMD_INLINE I32x4 shr(I32x4 a) { if constexpr (S == 0) return a; else return {vshrq_n_s32(a.v, S)}; }
// Wraps on overflow. Wrapping integer addition gives the same sum in any order, so one
// across-vector add matches the pairwise scalar twin; the float versions below can't rely on that.
PELMORIX_SIMD_INLINE int32_t hsum(I32x4 a) { return vaddvq_s32(a.v); }
// vqmovn narrows each input to eight clamped bytes, 300 to 127 and -200 to -128. a must be the
// first argument of vcombine to land in lanes 0..7.
PELMORIX_SIMD_INLINE I8x16 pack_sat(I16x8 a, I16x8 b) { return {vcombine_s8(vqmovn_s16(a.v), vqmovn_s16(b.v))}; }
// NEON has no single instruction for this, so each lane's top bit is moved to its own place within
// a byte and each half is then added up into one byte of the result.
PELMORIX_SIMD_INLINE uint32_t movemask(I8x16 a) {
  // Each byte becomes 0 or 1. The shift has to be unsigned: a signed one would smear the sign bit
  // into 0xFF.
  const uint8x16_t top = vshrq_n_u8(vreinterpretq_u8_s8(a.v), 7);
  // The places restart at 0 for the upper half because a byte lane has room for only eight
  // positions.
  const int8x16_t place = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  // A set lane i now holds 1 << (i % 8): lane 1 holds 2 and lane 10 holds 4.
  const uint8x16_t bits = vshlq_u8(top, place);
  // The bits within a half are distinct, so adding them equals OR-ing them and the sum is at most
  // 255, which fits the byte vaddv_u8 returns. With only lanes 1 and 10 set the result is 2 | 4 <<
  // 8 = 1026.
  return uint32_t(vaddv_u8(vget_low_u8(bits))) | uint32_t(vaddv_u8(vget_high_u8(bits))) << 8;
}
// Reinterpreting as unsigned makes zeros come in at the top, so lane -1 (0xFF) shifted by 4 gives
// 15, where an arithmetic shift would leave -1.
template <int S> PELMORIX_SIMD_INLINE I8x16 shr_u(I8x16 a) {
  static_assert(S >= 0 && S < 8);
  // A lane of 0x90 with S = 4 gives 9. S = 0 returns early since vshrq_n_u8 takes no zero count.
  if constexpr (S == 0) return a; else return {vreinterpretq_s8_u8(vshrq_n_u8(vreinterpretq_u8_s8(a.v), S))};
}
// idx lanes must lie in 0..15. Outside that range vqtbl1q yields 0 while the scalar twin masks the
// index with 15, so the two agree only while callers keep to the range.
PELMORIX_SIMD_INLINE I8x16 lookup16(I8x16 table, I8x16 idx) { return {vqtbl1q_s8(table.v, vreinterpretq_u8_s8(idx.v))}; }
PELMORIX_SIMD_INLINE I8x16 zip_lo(I8x16 a, I8x16 b) { return {vzip1q_s8(a.v, b.v)}; }
// Takes lanes 8..15: a8 b8 a9 b9 up to a15 b15. With zip_lo it covers all 32 input lanes once.
PELMORIX_SIMD_INLINE I8x16 zip_hi(I8x16 a, I8x16 b) { return {vzip2q_s8(a.v, b.v)}; }

// Generates one floating lane type. Bitwise operators go through the unsigned type u, as NEON has
// no bitwise operations on float vectors; us is the suffix of those integer operations. fma passes
// c first because vfma adds the product of its last two arguments to its first. min and max are a
// compare plus select, not vminq and vmaxq, which return NaN when either lane is NaN: here a false
// compare picks b, so min(NaN, 1) is 1 and min(1, NaN) is NaN.
#define PELMORIX_SIMD_NEON_FLOAT(Name, T, N, vt, s, u, us)                                  \
  struct Name {                                                                             \
    using lane_type = T;                                                                    \
    static constexpr int lanes = N;                                                         \
    static constexpr int group = N;                                                         \
    vt v;                                                                                   \
    static PELMORIX_SIMD_INLINE Name zero() { return {vdupq_n_##s(0)}; }                    \
    static PELMORIX_SIMD_INLINE Name set1(T x) { return {vdupq_n_##s(x)}; }                 \
    static PELMORIX_SIMD_INLINE Name load(const T* p) { return {vld1q_##s(p)}; }            \
    static PELMORIX_SIMD_INLINE Name load_aligned(const T* p) { return {vld1q_##s(p)}; }    \
  };                                                                                        \
  PELMORIX_SIMD_INLINE void store(T* p, Name a) { vst1q_##s(p, a.v); }                      \
  PELMORIX_SIMD_INLINE void store_aligned(T* p, Name a) { vst1q_##s(p, a.v); }              \
  PELMORIX_SIMD_INLINE Name operator+(Name a, Name b) { return {vaddq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator-(Name a, Name b) { return {vsubq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator*(Name a, Name b) { return {vmulq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator/(Name a, Name b) { return {vdivq_##s(a.v, b.v)}; }     \
  PELMORIX_SIMD_INLINE Name operator-(Name a) { return {vnegq_##s(a.v)}; }                  \
  PELMORIX_SIMD_INLINE Name sqrt(Name a) { return {vsqrtq_##s(a.v)}; }                      \
  PELMORIX_SIMD_INLINE Name fma(Name a, Name b, Name c) { return {vfmaq_##s(c.v, a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name cmpeq(Name a, Name b) { return {vreinterpretq_##s##_##u(vceqq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmpgt(Name a, Name b) { return {vreinterpretq_##s##_##u(vcgtq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmplt(Name a, Name b) { return {vreinterpretq_##s##_##u(vcltq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmpge(Name a, Name b) { return {vreinterpretq_##s##_##u(vcgeq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name cmple(Name a, Name b) { return {vreinterpretq_##s##_##u(vcleq_##s(a.v, b.v))}; } \
  PELMORIX_SIMD_INLINE Name operator&(Name a, Name b) { return {vreinterpretq_##s##_##u(vandq_##us(vreinterpretq_##u##_##s(a.v), vreinterpretq_##u##_##s(b.v)))}; } \
  PELMORIX_SIMD_INLINE Name operator|(Name a, Name b) { return {vreinterpretq_##s##_##u(vorrq_##us(vreinterpretq_##u##_##s(a.v), vreinterpretq_##u##_##s(b.v)))}; } \
  PELMORIX_SIMD_INLINE Name operator^(Name a, Name b) { return {vreinterpretq_##s##_##u(veorq_##us(vreinterpretq_##u##_##s(a.v), vreinterpretq_##u##_##s(b.v)))}; } \
  PELMORIX_SIMD_INLINE Name andnot(Name a, Name b) { return {vreinterpretq_##s##_##u(vbicq_##us(vreinterpretq_##u##_##s(b.v), vreinterpretq_##u##_##s(a.v)))}; } \
  PELMORIX_SIMD_INLINE Name select(Name m, Name a, Name b) { return {vbslq_##s(vreinterpretq_##u##_##s(m.v), a.v, b.v)}; } \
  PELMORIX_SIMD_INLINE Name min(Name a, Name b) { return select(cmplt(a, b), a, b); }       \
  PELMORIX_SIMD_INLINE Name max(Name a, Name b) { return select(cmpgt(a, b), a, b); }       \
  PELMORIX_SIMD_INLINE bool any(Name a) { return vmaxvq_u32(vreinterpretq_u32_##s(a.v)) != 0; } \
  template <int S> PELMORIX_SIMD_INLINE Name shift_in(Name a, Name prev) {                  \
    static_assert(S >= 0 && S <= N);                                                        \
    if constexpr (S == 0) return a; else if constexpr (S == N) return prev;                 \
    else return {vextq_##s(prev.v, a.v, N - S)};                                            \
  }                                                                                         \
  template <int S> PELMORIX_SIMD_INLINE Name shift_up(Name a) { return shift_in<S>(a, Name::zero()); } \
  template <int I> PELMORIX_SIMD_INLINE T extract(Name a) { static_assert(I >= 0 && I < N); return vgetq_lane_##s(a.v, I); } \
  template <int I> PELMORIX_SIMD_INLINE Name insert(Name a, T x) { static_assert(I >= 0 && I < N); return {vsetq_lane_##s(x, a.v, I)}; }

PELMORIX_SIMD_NEON_FLOAT(F32x4, float, 4, float32x4_t, f32, u32, u32)
PELMORIX_SIMD_NEON_FLOAT(F64x2, double, 2, float64x2_t, f64, u64, u64)
#undef PELMORIX_SIMD_NEON_FLOAT

// Same order as the scalar twin: upper half onto lower half, repeatedly.
PELMORIX_SIMD_INLINE float hsum(F32x4 a) {
  // t holds {a0 + a2, a1 + a3}.
  const float32x2_t t = vadd_f32(vget_low_f32(a.v), vget_high_f32(a.v));
  // Float addition isn't associative, so the pairing is part of the result. Lanes {1e8, 1, -1e8,
  // 1} give 0 + 2 = 2 this way; adding neighbours first would lose both ones and give 0.
  return vget_lane_f32(t, 0) + vget_lane_f32(t, 1);
}
// With two lanes there is a single addition, so no order has to be kept.
PELMORIX_SIMD_INLINE double hsum(F64x2 a) { return vgetq_lane_f64(a.v, 0) + vgetq_lane_f64(a.v, 1); }
// Integers beyond 24 significant bits are rounded: 16777217 becomes 16777216 in the default
// rounding mode.
PELMORIX_SIMD_INLINE F32x4 to_float(I32x4 a) { return {vcvtq_f32_s32(a.v)}; }

// A kernel templated on a width names its types as W::I8, W::F32 and so on. The member names must
// stay equal to those of the scalar W128 so that the same kernel source compiles with either.
struct W128 { using I8 = I8x16; using I16 = I16x8; using I32 = I32x4; using F32 = F32x4; using F64 = F64x2; };

#undef PELMORIX_SIMD_INLINE
}  // namespace simd::neon
