// A battery of lane operations, run by every back end on the same inputs.
// Each back end's file instantiates it over its own lane types; the test
// compares the bytes each one writes with those of the scalar twin. Plain
// arrays only: this is compiled with each instruction set's flags.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace simd_battery {

// Results of one back end: floating results are tagged so that the test can
// treat any two NaNs as equal.
struct Out {
  // Two parallel arrays of 262144 entries: is_float[i] describes bytes[i], and only the first n
  // entries of either have meaning. At over half a megabyte, an Out belongs on the heap rather
  // than on a thread's stack.
  uint8_t bytes[1 << 18];
  uint8_t is_float[1 << 18];
  size_t n = 0;
  // lane: the size of a floating lane, 0 for integers.
  void put(const void* p, size_t len, size_t lane) {
    // An item goes in whole or not at all, so a floating lane is never split at the end and a
    // reader can step over full lanes up to n.
    if (n + len > sizeof bytes) return;
    std::memcpy(bytes + n, p, len);
    // The lane size is repeated on every byte of the item, so it can be read at whichever position
    // a lane begins.
    std::memset(is_float + n, int(lane), len);
    n += len;
  }
};

// Deterministic inputs with the edge values of each lane type mixed in.
inline uint32_t next(uint32_t& s) { s = s * 1664525u + 1013904223u; return s >> 8; }

// Fills v with n values that depend only on the seed and T, so back ends with equal lane counts
// get identical inputs. Four of the seven integer cases are edge or small values, and the rest
// take raw bits.
template <class T>
void fill(T* v, int n, uint32_t seed) {
  for (int i = 0; i < n; ++i) {
    // next drops the low 8 bits of its state, so r lies below 2^24.
    const uint32_t r = next(seed);
    if constexpr (std::is_integral_v<T>) {
      switch (r % 7) {
        case 0: v[i] = std::numeric_limits<T>::min(); break;
        case 1: v[i] = std::numeric_limits<T>::max(); break;
        case 2: v[i] = T(0); break;
        // Small values from -4 to 4, which make equal lanes and zero crossings likely.
        case 3: v[i] = T(int(r % 9) - 4); break;
        default: { T x; std::memcpy(&x, &r, sizeof x); v[i] = x; }
      }
    } else {
      switch (r % 9) {
        case 0: v[i] = std::numeric_limits<T>::quiet_NaN(); break;
        case 1: v[i] = std::numeric_limits<T>::infinity(); break;
        case 2: v[i] = T(-0.0); break;
        case 3: v[i] = std::numeric_limits<T>::denorm_min(); break;
        case 4: v[i] = T(int(r % 9) - 4); break;
        // Gives values between about -102.35 and 102.35. Dividing by 977 leaves fractions that
        // binary cannot hold exactly, so the arithmetic has rounding to get right.
        default: v[i] = T((double(r % 200001) - 100000.0) / 977.0);
      }
    }
  }
}

// Writes a vector's lanes in memory order. The unqualified store is found through the argument's
// namespace, which lets one template serve every back end.
template <class V, class O>
void put(O& out, const V& v) {
  using T = typename V::lane_type;
  T t[V::lanes];
  store(t, v);
  out.put(t, sizeof t, std::is_integral_v<T> ? 0 : sizeof(T));
}
// Callers name T themselves, which fixes the number of bytes written whatever type a back end
// returns. Otherwise later results would sit at different offsets and compare as different.
template <class T, class O>
void put_scalar(O& out, T x) { out.put(&x, sizeof x, std::is_integral_v<T> ? 0 : sizeof(T)); }

// Operations that integer and floating lanes share. Results are compared by offset, so the scalar
// twin and a back end have to go through the same sequence; adding a line here extends both at
// once.
template <class V, class O>
void common(O& out, const V& a, const V& b) {
  using T = typename V::lane_type;
  constexpr int L = V::lanes, G = V::group;
  put(out, a + b); put(out, a - b); put(out, -a);
  put(out, min(a, b)); put(out, max(a, b));
  put(out, cmpeq(a, b)); put(out, cmpgt(a, b)); put(out, cmplt(a, b));
  // Comparing a with itself is false only in NaN lanes, which the floating inputs contain.
  put(out, cmpge(a, b)); put(out, cmple(a, b)); put(out, cmpeq(a, a));
  put(out, a & b); put(out, a | b); put(out, a ^ b); put(out, andnot(a, b));
  put(out, select(cmpgt(a, b), a, b)); put(out, select(cmplt(a, b), b, a));
  // The counts cover both ends, 0 and G, as well as the steps between. Naming templates like
  // shift_in<1> without a qualifier needs C++20, where lookup through the arguments can find them.
  put(out, shift_in<1>(a, b)); put(out, shift_in<2>(a, b)); put(out, shift_in<G - 1>(a, b));
  put(out, shift_in<G>(a, b)); put(out, shift_in<0>(a, b));
  put(out, shift_up<1>(a)); put(out, shift_up<G / 2>(a));
  put_scalar<T>(out, extract<0>(a)); put_scalar<T>(out, extract<L - 1>(a)); put_scalar<T>(out, extract<L / 2>(b));
  put(out, insert<1>(a, extract<0>(b))); put(out, insert<L - 1>(a, T(3)));
  put_scalar<int>(out, any(a) ? 1 : 0); put_scalar<int>(out, any(V::zero()) ? 1 : 0);
  put_scalar<int>(out, any(cmpgt(a, b)) ? 1 : 0);
  // Takes lane 2 where there is one; two-lane vectors such as F64x2 fall back to lane 1.
  put(out, V::set1(extract<(L > 2 ? 2 : 1)>(b)));
  T t[L];
  for (int i = 0; i < L; ++i) t[i] = T(i);
  put(out, V::load(t));
  // Twice the length and zeroed, because the last load starts at u + 1: it reads lanes 1 to L - 1
  // of a and then one zero, from an address that is not vector-aligned.
  alignas(64) T u[2 * L] = {};
  store_aligned(u, a);
  put(out, V::load_aligned(u));
  put(out, V::load(u + 1));
}

// Adds the integer operations to common, chosen by lane width: saturating sums up to 16 bits, byte
// masks and tables at 8, products and shifts from 16 up, conversion to float at 32.
template <class V, class O>
void integer(O& out, const V& a, const V& b) {
  using T = typename V::lane_type;
  common(out, a, b);
  put_scalar<T>(out, hmax(a)); put_scalar<T>(out, hmin(a));
  // Zeroed first, so that lanes store_low leaves alone compare as zeros and not as indeterminate
  // bytes.
  T low[V::lanes] = {};
  store_low(low, a);
  out.put(low, sizeof low, 0);
  if constexpr (sizeof(T) <= 2) { put(out, adds(a, b)); put(out, subs(a, b)); }
  if constexpr (sizeof(T) == 1) {
    put_scalar<uint32_t>(out, movemask(a)); put_scalar<uint32_t>(out, movemask(cmpeq(a, b)));
    if constexpr (V::lanes == 16) {
      put(out, shr_u<4>(a)); put(out, shr_u<1>(b)); put(out, shr_u<7>(a));
      // Both index vectors are brought into 0 to 15, the range of a 16-entry table, one by masking
      // and the other by an unsigned shift.
      put(out, lookup16(a, b & V::set1(15))); put(out, lookup16(b, shr_u<4>(a)));
      put(out, zip_lo(a, b)); put(out, zip_hi(a, b));
    }
  }
  if constexpr (sizeof(T) >= 2) { put(out, a * b); put(out, shl<3>(a)); put(out, shr<3>(a)); put(out, shr<15>(b)); }
  if constexpr (sizeof(T) == 4) { put_scalar<T>(out, hsum(a)); put(out, to_float(a)); }
}

template <class V, class O>
void floating(O& out, const V& a, const V& b, const V& c) {
  using T = typename V::lane_type;
  common(out, a, b);
  // Negative lanes of a give NaN roots, which compare equal whatever their bits; a * a is never
  // negative, so the second call compares real roots.
  put(out, a * b); put(out, a / b); put(out, sqrt(a)); put(out, sqrt(a * a));
  put(out, fma(a, b, c)); put(out, fma(a, a, -(a * a)));  // the rounding error of a * a
  // Floating addition is not associative, so the sums match byte for byte only if a back end's
  // order of adding rounds as the scalar twin's does.
  put_scalar<T>(out, hsum(a)); put_scalar<T>(out, hsum(b * b));
  put(out, select(cmpge(a, c), a, c));
}

// W names one back end's set of lane types. The seeds of x, y and z are far enough apart that,
// over 40 rounds, two operands of one type never start from the same seed: for bytes, 11 to 50
// against 101 to 140.
template <class W, class O>
void run(O& out) {
  using I8 = typename W::I8; using I16 = typename W::I16; using I32 = typename W::I32;
  using F32 = typename W::F32; using F64 = typename W::F64;
  for (uint32_t round = 0; round < 40; ++round) {
    {
      int8_t x[I8::lanes], y[I8::lanes];
      fill(x, I8::lanes, 11 + round); fill(y, I8::lanes, 101 + round);
      integer(out, I8::load(x), I8::load(y));
    }
    {
      int16_t x[I16::lanes], y[I16::lanes];
      fill(x, I16::lanes, 21 + round); fill(y, I16::lanes, 201 + round);
      const I16 a = I16::load(x), b = I16::load(y);
      integer(out, a, b);
      put(out, pack_sat(a, b));
    }
    {
      int32_t x[I32::lanes], y[I32::lanes];
      fill(x, I32::lanes, 31 + round); fill(y, I32::lanes, 301 + round);
      integer(out, I32::load(x), I32::load(y));
    }
    {
      float x[F32::lanes], y[F32::lanes], z[F32::lanes];
      fill(x, F32::lanes, 41 + round); fill(y, F32::lanes, 401 + round); fill(z, F32::lanes, 4001 + round);
      floating(out, F32::load(x), F32::load(y), F32::load(z));
    }
    {
      double x[F64::lanes], y[F64::lanes], z[F64::lanes];
      fill(x, F64::lanes, 51 + round); fill(y, F64::lanes, 501 + round); fill(z, F64::lanes, 5001 + round);
      floating(out, F64::load(x), F64::load(y), F64::load(z));
    }
  }
}

// The 256-bit extras: halves and their recombination.
template <class W, class O>
void halves(O& out) {
  using I16 = typename W::I16; using F64 = typename W::F64; using I8 = typename W::I8;
  int16_t x[I16::lanes];
  fill(x, I16::lanes, 7);
  const I16 a = I16::load(x);
  // The halves go back exchanged, so a combine that takes its arguments the wrong way round would
  // rebuild a and show up as a difference.
  put(out, lo(a)); put(out, hi(a)); put(out, combine(hi(a), lo(a)));
  double d[F64::lanes];
  fill(d, F64::lanes, 8);
  const F64 f = F64::load(d);
  put(out, lo(f)); put(out, hi(f)); put(out, combine(hi(f), lo(f)));
  int8_t b[I8::lanes];
  fill(b, I8::lanes, 9);
  const I8 c = I8::load(b);
  put(out, combine(hi(c), lo(c)));
  put(out, swap_halves(a)); put(out, swap_halves(f)); put(out, swap_halves(c));
}

// Entry points of the back-end files (null out: nothing written).
void run_sse41_128(Out& out);
// Ask isa_supported first: the code behind these calls uses instructions that a lesser processor
// cannot execute.
void run_avx2_128(Out& out);
void run_avx2_256(Out& out);
void run_neon_128(Out& out);

}  // namespace simd_battery
