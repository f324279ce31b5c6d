// Scalar lane types: the portable twin of the vector back ends.
//
// simd::scalar::Vec<T, N> holds N lanes of T in plain memory and offers the
// operations of the vector back ends with exactly their results, lane for
// lane. It is the reference the back ends are tested against and the back
// end of a kernel's scalar version when that version is written generically.
// 256-bit types (N lanes of 32 bytes) follow the AVX2 rule that lane shifts
// work inside each 128-bit half. See simd_sse41.h for the operation list.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace simd::scalar {

template <class T, int N>
struct Vec {
  using lane_type = T;
  static constexpr int lanes = N;
  // Lanes per 128-bit half (lane shifts stay inside one).
  static constexpr int group = 16 / int(sizeof(T));
  T v[N];

  static Vec zero() { Vec r; for (int i = 0; i < N; ++i) r.v[i] = T(0); return r; }
  static Vec set1(T x) { Vec r; for (int i = 0; i < N; ++i) r.v[i] = x; return r; }
  static Vec load(const T* p) { Vec r; std::memcpy(r.v, p, sizeof(r.v)); return r; }
  static Vec load_aligned(const T* p) { return load(p); }
};

template <class T, int N> inline void store(T* p, const Vec<T, N>& a) { std::memcpy(p, a.v, sizeof(a.v)); }
template <class T, int N> inline void store_aligned(T* p, const Vec<T, N>& a) { store(p, a); }

namespace detail {
template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
             std::conditional_t<sizeof(T) == 2, uint16_t,
             std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
template <class T> inline Bits<T> bits(T x) { Bits<T> b; std::memcpy(&b, &x, sizeof b); return b; }
template <class T> inline T from_bits(Bits<T> b) { T x; std::memcpy(&x, &b, sizeof b); return x; }
template <class T> inline T mask_of(bool c) { return from_bits<T>(c ? Bits<T>(~Bits<T>(0)) : Bits<T>(0)); }
// Wrapping integer arithmetic without signed overflow.
template <class T> inline T wrap_add(T a, T b) {
  if constexpr (std::is_integral_v<T>) return T(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b)); else return a + b;
}
template <class T> inline T wrap_sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) return T(std::make_unsigned_t<T>(a) - std::make_unsigned_t<T>(b)); else return a - b;
}
template <class T> inline T wrap_mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) return T(uint64_t(int64_t(a)) * uint64_t(int64_t(b))); else return a * b;
}
template <class T> inline T sat(int64_t x) {
  if (x < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (x > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return T(x);
}
}  // namespace detail

#define PELMORIX_SCALAR_LANEWISE(name, expr)                                 \
  template <class T, int N>                                                  \
  inline Vec<T, N> name(const Vec<T, N>& a, const Vec<T, N>& b) {            \
    Vec<T, N> r;                                                             \
    for (int i = 0; i < N; ++i) { const T x = a.v[i], y = b.v[i]; r.v[i] = (expr); } \
    return r;                                                                \
  }

PELMORIX_SCALAR_LANEWISE(operator+, detail::wrap_add(x, y))
PELMORIX_SCALAR_LANEWISE(operator-, detail::wrap_sub(x, y))
PELMORIX_SCALAR_LANEWISE(operator*, detail::wrap_mul(x, y))
PELMORIX_SCALAR_LANEWISE(min, y < x ? y : x)
PELMORIX_SCALAR_LANEWISE(max, y > x ? y : x)
PELMORIX_SCALAR_LANEWISE(cmpeq, detail::mask_of<T>(x == y))
PELMORIX_SCALAR_LANEWISE(cmpgt, detail::mask_of<T>(x > y))
PELMORIX_SCALAR_LANEWISE(cmplt, detail::mask_of<T>(x < y))
PELMORIX_SCALAR_LANEWISE(cmpge, detail::mask_of<T>(x >= y))
PELMORIX_SCALAR_LANEWISE(cmple, detail::mask_of<T>(x <= y))
PELMORIX_SCALAR_LANEWISE(operator&, detail::from_bits<T>(detail::bits(x) & detail::bits(y)))
PELMORIX_SCALAR_LANEWISE(operator|, detail::from_bits<T>(detail::bits(x) | detail::bits(y)))
PELMORIX_SCALAR_LANEWISE(operator^, detail::from_bits<T>(detail::bits(x) ^ detail::bits(y)))
PELMORIX_SCALAR_LANEWISE(andnot, detail::from_bits<T>(detail::Bits<T>(~detail::bits(x)) & detail::bits(y)))
PELMORIX_SCALAR_LANEWISE(adds, detail::sat<T>(int64_t(x) + int64_t(y)))
PELMORIX_SCALAR_LANEWISE(subs, detail::sat<T>(int64_t(x) - int64_t(y)))
PELMORIX_SCALAR_LANEWISE(operator/, x / y)
#undef PELMORIX_SCALAR_LANEWISE

// Floating-point min and max follow x86: min(a, b) is a < b ? a : b, so a NaN
// in either lane gives b.
template <int N> inline Vec<float, N> min(const Vec<float, N>& a, const Vec<float, N>& b) {
  Vec<float, N> r; for (int i = 0; i < N; ++i) r.v[i] = a.v[i] < b.v[i] ? a.v[i] : b.v[i]; return r;
}
template <int N> inline Vec<float, N> max(const Vec<float, N>& a, const Vec<float, N>& b) {
  Vec<float, N> r; for (int i = 0; i < N; ++i) r.v[i] = a.v[i] > b.v[i] ? a.v[i] : b.v[i]; return r;
}
template <int N> inline Vec<double, N> min(const Vec<double, N>& a, const Vec<double, N>& b) {
  Vec<double, N> r; for (int i = 0; i < N; ++i) r.v[i] = a.v[i] < b.v[i] ? a.v[i] : b.v[i]; return r;
}
template <int N> inline Vec<double, N> max(const Vec<double, N>& a, const Vec<double, N>& b) {
  Vec<double, N> r; for (int i = 0; i < N; ++i) r.v[i] = a.v[i] > b.v[i] ? a.v[i] : b.v[i]; return r;
}

// Negation: 0 - a for integers (wrapping), the sign flipped for floats.
template <class T, int N> inline Vec<T, N> operator-(const Vec<T, N>& a) {
  Vec<T, N> r;
  for (int i = 0; i < N; ++i) {
    if constexpr (std::is_integral_v<T>) r.v[i] = detail::wrap_sub(T(0), a.v[i]); else r.v[i] = -a.v[i];
  }
  return r;
}

template <class T, int N>
inline Vec<T, N> select(const Vec<T, N>& m, const Vec<T, N>& a, const Vec<T, N>& b) {
  Vec<T, N> r;
  for (int i = 0; i < N; ++i) r.v[i] = detail::bits(m.v[i]) ? a.v[i] : b.v[i];
  return r;
}

template <class T, int N>
inline Vec<T, N> fma(const Vec<T, N>& a, const Vec<T, N>& b, const Vec<T, N>& c) {
  Vec<T, N> r; for (int i = 0; i < N; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]); return r;
}
template <class T, int N> inline Vec<T, N> sqrt(const Vec<T, N>& a) {
  Vec<T, N> r; for (int i = 0; i < N; ++i) r.v[i] = std::sqrt(a.v[i]); return r;
}

template <int S, class T, int N> inline Vec<T, N> shl(const Vec<T, N>& a) {
  Vec<T, N> r; for (int i = 0; i < N; ++i) r.v[i] = T(std::make_unsigned_t<T>(a.v[i]) << S); return r;
}
template <int S, class T, int N> inline Vec<T, N> shr(const Vec<T, N>& a) {
  Vec<T, N> r; for (int i = 0; i < N; ++i) r.v[i] = T(a.v[i] >> S); return r;
}

// Lanes move S places up inside each 128-bit half; the S lanes at the bottom
// of a half come from the top of the same half of prev.
template <int S, class T, int N>
inline Vec<T, N> shift_in(const Vec<T, N>& a, const Vec<T, N>& prev) {
  constexpr int G = Vec<T, N>::group;
  static_assert(S >= 0 && S <= G);
  Vec<T, N> r;
  for (int h = 0; h < N; h += G)
    for (int i = 0; i < G; ++i) r.v[h + i] = i >= S ? a.v[h + i - S] : prev.v[h + G - S + i];
  return r;
}
template <int S, class T, int N> inline Vec<T, N> shift_up(const Vec<T, N>& a) {
  return shift_in<S>(a, Vec<T, N>::zero());
}

template <int I, class T, int N> inline T extract(const Vec<T, N>& a) { static_assert(I >= 0 && I < N); return a.v[I]; }
template <int I, class T, int N> inline Vec<T, N> insert(Vec<T, N> a, T x) { static_assert(I >= 0 && I < N); a.v[I] = x; return a; }

template <class T, int N> inline T hmax(const Vec<T, N>& a) { T m = a.v[0]; for (int i = 1; i < N; ++i) m = a.v[i] > m ? a.v[i] : m; return m; }
template <class T, int N> inline T hmin(const Vec<T, N>& a) { T m = a.v[0]; for (int i = 1; i < N; ++i) m = a.v[i] < m ? a.v[i] : m; return m; }
// Sum of the lanes in a fixed order: the upper half of the lanes is added
// onto the lower half until one lane is left.
template <class T, int N> inline T hsum(const Vec<T, N>& a) {
  T t[N];
  for (int i = 0; i < N; ++i) t[i] = a.v[i];
  for (int w = N / 2; w >= 1; w /= 2)
    for (int i = 0; i < w; ++i) t[i] = detail::wrap_add(t[i], t[i + w]);
  return t[0];
}
// True when any bit of any lane is set.
template <class T, int N> inline bool any(const Vec<T, N>& a) {
  for (int i = 0; i < N; ++i) if (detail::bits(a.v[i])) return true;
  return false;
}

// Saturating narrowing: the lanes of a, then those of b.
template <int N> inline Vec<int8_t, 2 * N> pack_sat(const Vec<int16_t, N>& a, const Vec<int16_t, N>& b) {
  Vec<int8_t, 2 * N> r;
  for (int i = 0; i < N; ++i) { r.v[i] = detail::sat<int8_t>(a.v[i]); r.v[N + i] = detail::sat<int8_t>(b.v[i]); }
  return r;
}
// Byte lanes: bit i of the result is the top bit of lane i.
template <int N> inline uint32_t movemask(const Vec<int8_t, N>& a) {
  static_assert(N <= 32);
  uint32_t m = 0;
  for (int i = 0; i < N; ++i) m |= uint32_t(uint8_t(a.v[i]) >> 7) << i;
  return m;
}
// Byte lanes taken as unsigned and shifted right by S (zeros come in).
template <int S> inline Vec<int8_t, 16> shr_u(const Vec<int8_t, 16>& a) {
  Vec<int8_t, 16> r; for (int i = 0; i < 16; ++i) r.v[i] = int8_t(uint8_t(a.v[i]) >> S); return r;
}
// Lane i is table lane idx[i]; every idx lane must lie in 0..15.
inline Vec<int8_t, 16> lookup16(const Vec<int8_t, 16>& table, const Vec<int8_t, 16>& idx) {
  Vec<int8_t, 16> r; for (int i = 0; i < 16; ++i) r.v[i] = table.v[idx.v[i] & 15]; return r;
}
// The low (zip_lo) or high (zip_hi) eight lanes of a and b, interleaved: a0 b0 a1 b1 ...
inline Vec<int8_t, 16> zip_lo(const Vec<int8_t, 16>& a, const Vec<int8_t, 16>& b) {
  Vec<int8_t, 16> r; for (int i = 0; i < 8; ++i) { r.v[2 * i] = a.v[i]; r.v[2 * i + 1] = b.v[i]; } return r;
}
inline Vec<int8_t, 16> zip_hi(const Vec<int8_t, 16>& a, const Vec<int8_t, 16>& b) {
  Vec<int8_t, 16> r; for (int i = 0; i < 8; ++i) { r.v[2 * i] = a.v[8 + i]; r.v[2 * i + 1] = b.v[8 + i]; } return r;
}
// Stores the low half of the lanes (8 bytes of a 128-bit type).
template <class T, int N> inline void store_low(T* p, const Vec<T, N>& a) { std::memcpy(p, a.v, sizeof(a.v) / 2); }

template <int N> inline Vec<float, N> to_float(const Vec<int32_t, N>& a) {
  Vec<float, N> r; for (int i = 0; i < N; ++i) r.v[i] = float(a.v[i]); return r;
}

// Halves of a 256-bit type and back.
template <class T, int N> inline Vec<T, N / 2> lo(const Vec<T, N>& a) { Vec<T, N / 2> r; std::memcpy(r.v, a.v, sizeof(r.v)); return r; }
template <class T, int N> inline Vec<T, N / 2> hi(const Vec<T, N>& a) { Vec<T, N / 2> r; std::memcpy(r.v, a.v + N / 2, sizeof(r.v)); return r; }
template <class T, int N> inline Vec<T, 2 * N> combine(const Vec<T, N>& l, const Vec<T, N>& h) {
  Vec<T, 2 * N> r; std::memcpy(r.v, l.v, sizeof(l.v)); std::memcpy(r.v + N, h.v, sizeof(h.v)); return r;
}
template <class T, int N> inline Vec<T, N> swap_halves(const Vec<T, N>& a) { return combine(hi(a), lo(a)); }

using I8x16 = Vec<int8_t, 16>;
using I16x8 = Vec<int16_t, 8>;
using I32x4 = Vec<int32_t, 4>;
using F32x4 = Vec<float, 4>;
using F64x2 = Vec<double, 2>;
using I8x32 = Vec<int8_t, 32>;
using I16x16 = Vec<int16_t, 16>;
using I32x8 = Vec<int32_t, 8>;
using F32x8 = Vec<float, 8>;
using F64x4 = Vec<double, 4>;

// The two register widths, as kernels written over a width take them.
struct W128 { using I8 = I8x16; using I16 = I16x8; using I32 = I32x4; using F32 = F32x4; using F64 = F64x2; };
struct W256 { using I8 = I8x32; using I16 = I16x16; using I32 = I32x8; using F32 = F32x8; using F64 = F64x4; };

}  // namespace simd::scalar
