// Saturating floating-to-integer conversion.
//
// Results match what AArch64's FCVTZ* instructions give, on every host: NaN
// converts to 0, values beyond the range of the target type to its bound,
// everything else truncates toward zero. Use this wherever a floating value
// becomes an integer.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

template <typename Int, typename Float>
constexpr Int sat_cast(Float v) noexcept {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (v != v) return 0;
  constexpr Float lo = static_cast<Float>(std::numeric_limits<Int>::min());
  // 2^bits as a float is exact; any value >= it is out of range.
  constexpr Float hi = static_cast<Float>(std::numeric_limits<Int>::max() / 2 + 1) * 2;
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

// A quiet NaN with the sign bit clear, as arithmetic produces on AArch64.
template <typename Float = double>
constexpr Float positive_nan() noexcept {
  return std::numeric_limits<Float>::quiet_NaN();
}

// The quiet NaN with the sign bit set (0xfff8000000000000 for a double),
// for NaN values that carry a meaning apart from the positive one; test it
// with std::signbit, never by arithmetic.
template <typename Float = double>
constexpr Float negative_nan() noexcept {
  return -std::numeric_limits<Float>::quiet_NaN();
}

// v itself, or the positive quiet NaN when v is any NaN. Formatting a NaN
// through printf prints its sign, and x86 arithmetic makes negative ones;
// pass computed floats through this before printing so they read "nan".
template <typename Float>
constexpr Float unsigned_nan(Float v) noexcept {
  static_assert(std::is_floating_point_v<Float>);
  return v != v ? positive_nan<Float>() : v;
}
