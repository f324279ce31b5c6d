// JavaUtil::Random: the 48-bit linear congruential generator (multiplier
// 0x5DEECE66D, addend 11, modulus 2^48) with the derived draws of the JDK's
// java.util.Random, reproduced bit for bit so that a seeded run repeats
// exactly and matches runs of JVM tools given the same seed.
//
// Header-only and free of other dependencies: recalibration, the metrics,
// contamination and copy-number code all draw from it.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace JavaUtil {

// Natural logarithm computed exactly as the JVM's strict math library does
// (argument reduction to [sqrt(2)/2, sqrt(2)), then a degree-14 minimax
// polynomial in s = f / (2 + f)), so that the Gaussian draws match the JDK's
// bit for bit; the C library's log differs from it in the last bit for
// about one argument in fifty.
inline double strictLog(double x) {
  constexpr double kLn2Hi = 0x1.62e42fee00000p-1, kLn2Lo = 0x1.a39ef35793c76p-33;
  constexpr double kTwo54 = 0x1p54;
  constexpr double kP1 = 0x1.5555555555593p-1, kP2 = 0x1.999999997fa04p-2,
                   kP3 = 0x1.2492494229359p-2, kP4 = 0x1.c71c51d8e78afp-3,
                   kP5 = 0x1.7466496cb03dep-3, kP6 = 0x1.39a09d078c69fp-3,
                   kP7 = 0x1.2f112df3e5244p-3;
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  int32_t hi = static_cast<int32_t>(bits >> 32);
  uint32_t lo = static_cast<uint32_t>(bits);
  int k = 0;
  if (hi < 0x00100000) {  // negative, zero or subnormal
    if (((hi & 0x7fffffff) | lo) == 0) return -std::numeric_limits<double>::infinity();
    if (hi < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;
    x *= kTwo54;
    std::memcpy(&bits, &x, 8);
    hi = static_cast<int32_t>(bits >> 32);
  }
  if (hi >= 0x7ff00000) return x + x;  // inf or NaN
  k += (hi >> 20) - 1023;
  hi &= 0x000fffff;
  int32_t half = (hi + 0x95f64) & 0x100000;  // set when the mantissa is above sqrt(2)
  bits = (static_cast<uint64_t>(static_cast<uint32_t>(hi | (half ^ 0x3ff00000))) << 32) |
         (bits & 0xffffffffULL);
  std::memcpy(&x, &bits, 8);
  k += half >> 20;
  double f = x - 1.0;
  double dk = k;
  if ((0x000fffff & (2 + hi)) < 3) {  // |f| < 2^-20
    if (f == 0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
    double r = f * f * (0.5 - 0.33333333333333333 * f);
    return k == 0 ? f - r : dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  double s = f / (2.0 + f);
  double z = s * s;
  double w = z * z;
  int32_t far = (hi - 0x6147a) | (0x6b851 - hi);
  double t1 = w * (kP2 + w * (kP4 + w * kP6));
  double t2 = z * (kP1 + w * (kP3 + w * (kP5 + w * kP7)));
  double r = t2 + t1;
  if (far > 0) {
    double hfsq = 0.5 * f * f;
    return k == 0 ? f - (hfsq - s * (hfsq + r))
                  : dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  return k == 0 ? f - s * (f - r) : dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

class Random {
 public:
  static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
  static constexpr uint64_t kAddend = 0xBULL;
  static constexpr uint64_t kMask = (1ULL << 48) - 1;

  explicit Random(int64_t s) { setSeed(s); }

  // A generator whose 48-bit state is `state` as given, without the
  // scrambling of setSeed (the form of erand48's three 16-bit words).
  static Random fromState(uint64_t state) {
    Random r(0);
    r.seed = state & kMask;
    return r;
  }

  void setSeed(int64_t s) {
    seed = (static_cast<uint64_t>(s) ^ kMultiplier) & kMask;
    haveNextGaussian = false;
  }

  // One step; the new 48-bit state.
  uint64_t nextState() {
    seed = (seed * kMultiplier + kAddend) & kMask;
    return seed;
  }

  // One step; the top `bits` (1..32) bits of the new state as a signed int.
  int32_t next(int bits) { return static_cast<int32_t>(static_cast<uint32_t>(nextState() >> (48 - bits))); }

  double nextDouble() {
    int64_t hi = next(26);
    int64_t lo = next(27);
    return static_cast<double>((hi << 27) + lo) * 0x1.0p-53;
  }

  bool nextBoolean() { return next(1) != 0; }

  int64_t nextLong() {
    int64_t hi = next(32);
    int64_t lo = next(32);
    // hi * 2^32 + lo with 64-bit wrap-around.
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) + static_cast<uint64_t>(lo));
  }

  // A value in [0, n); n = 0 gives 0 after one step.
  int32_t nextInt(int32_t n) {
    assert(n >= 0 && "n >= 0");
    if ((n & -n) == n) {  // a power of two, or 0
      return static_cast<int32_t>((static_cast<int64_t>(n) * next(31)) >> 31);
    }
    int32_t bits, val;
    do {
      bits = next(31);
      val = bits % n;
    } while (static_cast<int32_t>(static_cast<uint32_t>(bits) - static_cast<uint32_t>(val) +
                                  static_cast<uint32_t>(n - 1)) < 0);
    return val;
  }

  // Standard normal value by the polar method; the second value of a pair
  // is kept for the next call.
  double nextGaussian() {
    if (haveNextGaussian) {
      haveNextGaussian = false;
      return nextGaussianValue;
    }
    double a, b, s;
    do {
      a = 2 * nextDouble() - 1;
      b = 2 * nextDouble() - 1;
      s = a * a + b * b;
    } while (s >= 1 || s == 0);
    double m = std::sqrt(-2 * strictLog(s) / s);
    nextGaussianValue = b * m;
    haveNextGaussian = true;
    return a * m;
  }

  uint64_t seed = 0;
  bool haveNextGaussian = false;
  double nextGaussianValue = 0;
};

}  // namespace JavaUtil
