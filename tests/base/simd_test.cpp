// Every lane back end gives its scalar twin's results, lane for lane, and
// the dispatch point hands out what the processor can run.
#include "base/simd.h"
#include "base/simd_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "tests/base/simd_battery.h"

namespace {

using simd_battery::Out;

// First differing position, or -1; two NaNs of one floating lane are equal.
long first_difference(const Out& a, const Out& b) {
  // Outputs of different length differ at the latest where the shorter one ends, so that position
  // is returned without looking at the bytes.
  if (a.n != b.n) return long(std::min(a.n, b.n));
  for (size_t i = 0; i < a.n;) {
    // The tag is read from a alone, since both sides come from the same sequence of puts.
    const size_t lane = a.is_float[i];
    if (lane == 4 || lane == 8) {
      bool nan_a, nan_b;
      if (lane == 4) {
        float x, y; std::memcpy(&x, a.bytes + i, 4); std::memcpy(&y, b.bytes + i, 4);
        nan_a = std::isnan(x); nan_b = std::isnan(y);
      } else {
        double x, y; std::memcpy(&x, a.bytes + i, 8); std::memcpy(&y, b.bytes + i, 8);
        nan_a = std::isnan(x); nan_b = std::isnan(y);
      }
      // Bytes are compared, not values, so 0.0 and -0.0 count as different. Only a pair of NaNs is
      // excused, whatever their payloads.
      if (!(nan_a && nan_b) && std::memcmp(a.bytes + i, b.bytes + i, lane) != 0) return long(i);
      i += lane;
    } else {
      if (a.bytes[i] != b.bytes[i]) return long(i);
      ++i;
    }
  }
  return -1;
}

// Reference output for the 128-bit back ends, kept on the heap because of the size of Out.
std::unique_ptr<Out> scalar_128() {
  auto out = std::make_unique<Out>();
  simd_battery::run<simd::scalar::W128>(*out);
  return out;
}
std::unique_ptr<Out> scalar_256() {
  auto out = std::make_unique<Out>();
  // run comes before halves, the same order as in run_avx2_256; swapping them in one place only
  // would misalign the two outputs.
  simd_battery::run<simd::scalar::W256>(*out);
  simd_battery::halves<simd::scalar::W256>(*out);
  return out;
}

TEST(Simd, ScalarTwinMeetsKnownValues) {
  using V = simd::scalar::I16x8;
  const int16_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  int16_t r[8];
  // The last three lanes of b move in ahead of the first five of a.
  simd::scalar::store(r, simd::scalar::shift_in<3>(V::load(a), V::load(b)));
  const int16_t want[8] = {60, 70, 80, 1, 2, 3, 4, 5};
  EXPECT_EQ(0, std::memcmp(r, want, sizeof r));
  // The true sum, 33000, does not fit in 16 bits and saturates.
  simd::scalar::store(r, simd::scalar::adds(V::set1(32000), V::set1(1000)));
  EXPECT_EQ(32767, r[0]);
  using F = simd::scalar::F64x2;
  // x * x is 1 + 2^-29 + 2^-60, and a double near 1 has no room for the last term. The rounded
  // product loses it, while fma subtracts from the exact product and returns 2^-60.
  const double x = 1.0 + std::ldexp(1.0, -30);
  double e[2];
  simd::scalar::store(e, simd::scalar::fma(F::set1(x), F::set1(x), -(F::set1(x) * F::set1(x))));
  EXPECT_EQ(std::ldexp(1.0, -60), e[0]);  // one rounding: the product's error survives
  using W = simd::scalar::I16x16;
  int16_t c[16], s[16];
  for (int i = 0; i < 16; ++i) c[i] = int16_t(i);
  simd::scalar::store(s, simd::scalar::shift_up<1>(W::load(c)));
  EXPECT_EQ(0, s[0]);
  EXPECT_EQ(0, s[8]);  // the upper half shifts on its own
  // Lane 9 gets the 8 from lane 8. A shift across the full width would also have put 7 into lane
  // 8, which the check above rules out.
  EXPECT_EQ(8, s[9]);
  EXPECT_EQ(2 + 4 + 6, simd::scalar::hsum(simd::scalar::I32x4::load(std::array<int32_t, 4>{0, 2, 4, 6}.data())));
  // Byte lanes: top bits, unsigned shifts, table lookup and interleaving.
  using B = simd::scalar::I8x16;
  int8_t p[16], q[16], o[16];
  // Multiples of 3 become negative, such as -125 at i = 3, and the others stay positive, so only
  // the former have their top bit set. q runs from 100 to 115.
  for (int i = 0; i < 16; ++i) { p[i] = int8_t(i % 3 == 0 ? -128 + i : i); q[i] = int8_t(100 + i); }
  EXPECT_EQ(0x9249u, simd::scalar::movemask(B::load(p)));  // lanes 0, 3, 6, 9, 12, 15
  simd::scalar::store(o, simd::scalar::shr_u<4>(B::set1(int8_t(-16))));
  EXPECT_EQ(15, o[0]);  // 0xF0 as unsigned, not sign-filled
  // Every index is 5, so each lane receives q[5], which is 105.
  simd::scalar::store(o, simd::scalar::lookup16(B::load(q), B::set1(5)));
  EXPECT_EQ(105, o[7]);
  // Interleaves the upper halves: p[8], q[8], p[9] and so on up to q[15].
  simd::scalar::store(o, simd::scalar::zip_hi(B::load(p), B::load(q)));
  EXPECT_EQ(p[8], o[0]);
  EXPECT_EQ(q[8], o[1]);
  EXPECT_EQ(q[15], o[15]);
}

TEST(Simd, EveryBackEndMatchesScalar) {
  auto ref128 = scalar_128();
  auto ref256 = scalar_256();
  // Two empty outputs would compare as equal, so the reference must hold a fair amount of data
  // first.
  ASSERT_GT(ref128->n, 10000u);
  // Nothing was cut off for want of room (put drops what does not fit).
  ASSERT_LT(ref128->n, sizeof ref128->bytes);
  ASSERT_LT(ref256->n, sizeof ref256->bytes);
  int checked = 0;
#if defined(__x86_64__)
  if (simd::isa_supported(simd::Isa::sse41)) {
    auto out = std::make_unique<Out>();
    simd_battery::run_sse41_128(*out);
    EXPECT_EQ(-1, first_difference(*ref128, *out)) << "sse41";
    ++checked;
  }
  if (simd::isa_supported(simd::Isa::avx2)) {
    auto out = std::make_unique<Out>();
    simd_battery::run_avx2_128(*out);
    EXPECT_EQ(-1, first_difference(*ref128, *out)) << "avx2, 128 bits";
    auto wide = std::make_unique<Out>();
    simd_battery::run_avx2_256(*wide);
    EXPECT_EQ(-1, first_difference(*ref256, *wide)) << "avx2, 256 bits";
    ++checked;
  }
#elif defined(__aarch64__)
  // No support check is needed here, because NEON is a standard part of 64-bit ARM.
  auto out = std::make_unique<Out>();
  simd_battery::run_neon_128(*out);
  EXPECT_EQ(-1, first_difference(*ref128, *out)) << "neon";
  ++checked;
#endif
  // If the processor offers more than scalar, at least one comparison above must have run;
  // otherwise the test would pass without testing anything.
  if (simd::best_isa() != simd::Isa::scalar) { EXPECT_GT(checked, 0); }
}

// The bodies differ so that the two functions stay distinct, and the pointer tells which version
// was picked.
int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }

TEST(Simd, DispatchPicksSupportedVersions) {
  const auto isas = simd::supported_isas();
  ASSERT_FALSE(isas.empty());
  // The list runs from scalar up to the best set, so its ends can be checked against known
  // answers.
  EXPECT_EQ(simd::Isa::scalar, isas.front());
  EXPECT_EQ(simd::best_isa(), isas.back());
  EXPECT_STREQ("avx2", simd::isa_name(simd::Isa::avx2));

  simd::Kernels<int (*)(int)> k;
  k.scalar = twice;
  k.sse41 = PELMORIX_SIMD_X86(thrice);
  k.neon = PELMORIX_SIMD_NEON(thrice);
  EXPECT_EQ(twice, k.get(simd::Isa::scalar));
  // No AVX2 version: the best is the next set down that the family has.
  EXPECT_EQ(simd::best_isa() == simd::Isa::scalar ? twice : thrice, k.best());
  // get answers for exactly the set asked for and gives null for an empty slot; falling back to a
  // lower set is left to best.
  EXPECT_EQ(nullptr, k.get(simd::Isa::avx2));
#if defined(__x86_64__)
  EXPECT_FALSE(simd::isa_supported(simd::Isa::neon));
  EXPECT_EQ(nullptr, k.get(simd::Isa::neon));
#endif
}

}  // namespace
