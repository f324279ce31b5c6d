// The vector form of the realigner's mismatch-quality sum, written once over
// a register width and built per instruction set (RealignKernel_*.cpp).
#pragma once

#include <cstdint>
#include <cstring>

int mismatchQual_sse41(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap);
int mismatchQual_avx2(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap);
int mismatchQual_neon(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap);

namespace realignkernel {

// Sum of 8 bytes packed in a word (each byte below 256, so the 16-bit
// partial sums cannot overflow).
inline int byteSum8(uint64_t x) {
  uint64_t pairs = (x & 0x00FF00FF00FF00FFull) + ((x >> 8) & 0x00FF00FF00FF00FFull);
  return static_cast<int>((pairs * 0x0001000100010001ull) >> 48);
}

// Sixteen positions per round, the cap checked after each round; the tail
// goes base by base. Bytes count as comparable when they are 'A', 'C', 'G'
// or 'T'.
template <class W>
int mismatchQual(const uint8_t* r, const uint8_t* q, const uint8_t* t, int n, int cap) {
  using V = typename W::I8;
  const V A = V::set1('A'), C = V::set1('C'), G = V::set1('G'), T = V::set1('T');
  int sum = 0;
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    V a = V::load(reinterpret_cast<const int8_t*>(r + k)), b = V::load(reinterpret_cast<const int8_t*>(t + k)),
      w = V::load(reinterpret_cast<const int8_t*>(q + k));
    V va = cmpeq(a, A) | cmpeq(a, C) | cmpeq(a, G) | cmpeq(a, T);
    V vb = cmpeq(b, A) | cmpeq(b, C) | cmpeq(b, G) | cmpeq(b, T);
    V mis = andnot(cmpeq(a, b), va & vb);
    alignas(16) int8_t buf[16];
    store(buf, w & mis);
    uint64_t lo, hi;
    memcpy(&lo, buf, 8);
    memcpy(&hi, buf + 8, 8);
    sum += byteSum8(lo) + byteSum8(hi);
    if (sum > cap) return sum;
  }
  for (; k < n; ++k) {
    const uint8_t a = r[k], b = t[k];
    const bool ok = (a == 'A' || a == 'C' || a == 'G' || a == 'T') && (b == 'A' || b == 'C' || b == 'G' || b == 'T');
    if (ok && a != b) sum += q[k];
  }
  return sum;
}

}  // namespace realignkernel
