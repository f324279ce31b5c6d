// The minimal-standard multiplicative generator (state * 48271 modulo
// 2^31 - 1) with the down-sampling's own index draw and shuffles. Seeded at
// 1 it walks the same sequence as std::minstd_rand; the draws are not those
// of the standard distributions.
#pragma once

#include <cstdint>
#include <utility>

class MinStdRandom {
 public:
  static constexpr uint32_t kModulus = 2147483647u;

  uint32_t next() {
    state = uint32_t(uint64_t(state) * 48271u % kModulus);
    return state;
  }
  // An index below n (n at least 1), without modulo bias.
  uint32_t below(uint32_t n) {
    const uint32_t reject = (kModulus - 1) % n;
    uint32_t r;
    do r = next() - 1;
    while (r < reject);
    return r % n;
  }
  // Swaps a[k] with a[below(k + 1)] for k = 0 .. m - 1.
  template <typename T>
  void shuffleForward(T* a, size_t m) {
    for (size_t k = 0; k < m; ++k) std::swap(a[k], a[below(uint32_t(k + 1))]);
  }
  // Swaps a[k] with a[below(k + 1)] for k = m - 1 down to 1.
  template <typename T>
  void shuffleBackward(T* a, size_t m) {
    for (size_t k = m; k-- > 1;) std::swap(a[k], a[below(uint32_t(k + 1))]);
  }

  uint32_t state = 1;
};
