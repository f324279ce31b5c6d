// Each vector pair-HMM engine gives the same bits on every back end (the
// generic lanes with std::fma, SSE4.1, AVX2, NEON), and those bits are the
// stored ones, so that a build on another architecture is held to them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMMVector.h"
#include "base/simd.h"

namespace {

// Builds six read and haplotype cases from a fixed seed, runs them through an engine and compares
// the raw bits of each result with a stored table. The flow is cases() into run(), which returns
// one 64-bit pattern per read and haplotype pair, then checkBackEnds(), which repeats this for
// each instruction set that has a kernel. Results are matched by position alone, so a change in
// the number or order of random draws, or in the haplotype order, invalidates all four tables.
struct Case {
  std::string read;
  std::vector<uint8_t> bq, iq, dq, gq;
  std::vector<std::string> haps;
};

// A fixed fixture built from raw generator output only (no distributions),
// so it is the same on every platform.
std::vector<Case> cases() {
  std::mt19937 rng(2024);
  auto bases = [&](int n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGTACGTACGTACGTN"[rng() % 17];
    return s;
  };
  std::vector<Case> out;
  for (int t = 0; t < 6; ++t) {
    Case c;
    // The haplotype has 40 to 119 bases and the read 10 to 39, so hapLen - readLen is at least 1
    // and the modulo below never divides by zero.
    int hapLen = 40 + static_cast<int>(rng() % 80), readLen = 10 + static_cast<int>(rng() % 30);
    std::string hap = bases(hapLen);
    // Odd cases carry two 'Z' at both ends of the read and of every haplotype; even cases have
    // none.
    int pads = t % 2 ? 2 : 0;
    c.read = std::string(pads, 'Z') + hap.substr(rng() % (hapLen - readLen), readLen) + std::string(pads, 'Z');
    for (size_t p = 0; p < c.read.size(); ++p) {
      // The test for 'Z' comes first, so pads stay intact and use up no random draw here. The
      // drawn base may equal the old one.
      if (c.read[p] != 'Z' && rng() % 10 == 0) c.read[p] = "ACGT"[rng() % 4];
      c.bq.push_back(c.read[p] == 'Z' ? 127 : static_cast<uint8_t>(5 + rng() % 50));
      c.iq.push_back(static_cast<uint8_t>(10 + rng() % 50));
      c.dq.push_back(static_cast<uint8_t>(10 + rng() % 50));
      c.gq.push_back(static_cast<uint8_t>(3 + rng() % 30));
    }
    std::string padded = std::string(pads, 'Z') + hap + std::string(pads, 'Z');
    c.haps = {padded, padded, padded};
    // Offset by pads to hit a real base: with hapLen 40 and pads 2 this is index 22. If a 'T' is
    // already there, the haplotype stays a duplicate of the first.
    c.haps[1][pads + hapLen / 2] = 'T';
    c.haps[2].insert(pads + hapLen / 3, "GA");
    // Sorting fixes which stored value belongs to which haplotype.
    std::sort(c.haps.begin(), c.haps.end());
    out.push_back(c);
  }
  return out;
}

std::vector<uint64_t> run(PairHMM::Engine& e) {
  std::vector<uint64_t> bits;
  for (const Case& c : cases()) {
    size_t maxHap = 0;
    for (auto& h : c.haps) maxHap = std::max(maxHap, h.size());
    // Sized for the longest haplotype, as the insertion makes one of the three two bases longer.
    e.initialize(static_cast<int>(c.read.size()), static_cast<int>(maxHap), 0);
    for (size_t p = 0; p < c.read.size(); ++p)
      e.setReadPosition(static_cast<int>(c.read.size()), static_cast<int>(p), c.bq[p], c.iq[p], c.dq[p], c.gq[p]);
    for (auto& h : c.haps) {
      double v = e.compute(static_cast<int>(c.read.size()), c.read.data(), static_cast<int>(h.size()), h.data(), false);
      uint64_t b;
      // Copying the bits makes the comparison exact: 0.0 and -0.0 differ, and a NaN equals itself.
      memcpy(&b, &v, sizeof b);
      bits.push_back(b);
    }
  }
  return bits;
}

template <class E>
void checkBackEnds(const char* name, const std::vector<uint64_t>& stored) {
  std::vector<simd::Isa> isas = {simd::Isa::scalar, simd::Isa::sse41, simd::Isa::avx2, simd::Isa::neon};
  int ran = 0;
  for (simd::Isa isa : isas) {
    // Sets without a kernel are skipped before an engine is constructed for them.
    if (!E::kernel(isa)) continue;
    E engine(isa);
    std::vector<uint64_t> got = run(engine);
    ++ran;
    // Guards the indexing of stored below.
    ASSERT_EQ(got.size(), stored.size());
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(got[k], stored[k]) << name << " on " << simd::isa_name(isa) << ", value " << k;
  }
  // Without this, the test would pass even if every set had been skipped.
  EXPECT_GE(ran, 1);
}

}  // namespace

TEST(PairHMMVector, SameBitsOnEveryBackEnd) {
  // Six cases times three haplotypes give 18 values; value 7, for example, is case 2, haplotype 1,
  // both counted from zero.
  checkBackEnds<EngineRHNEON<double>>("drhneon", {
      0xc021380b7911b58e, 0xc021380b796af578, 0xc0213bfb003d2c2a, 0xc0299527cbb7d574,
      0xc03166bf6ea13430, 0xc03345a3376a2a14, 0xc025aa1f1b4df7d4, 0xc025aa1f1b4df7d4,
      0xc02b9eb295127b44, 0xc03bf2eb9253e017, 0xc03e6c9aa1bab11c, 0xc03cbb0aa4d1f08c,
      0xc00188d44ae4d3a0, 0xc00188d44aa7d630, 0xc0019dc20c7c9a10, 0xc030b35816ae18f6,
      0xc030b0ed53a6daa7, 0xc030b100edaf9754,
  });
  // The float engines' results are also held as doubles, and differ from the double engines' in
  // the low bits, so they need their own table.
  checkBackEnds<EngineRHNEON<float>>("frhneon", {
      0xc021380b8b0eed26, 0xc021380b8b682d0c, 0xc0213bfb123a63c2, 0xc0299527dcb733ce,
      0xc03166bf777c1c2a, 0xc03345a33e1030fe, 0xc025aa1f2b146216, 0xc025aa1f2b146216,
      0xc02b9eb2a0e1d66c, 0xc03bf2eb9c0534b4, 0xc03e6c9aacc77183, 0xc03cbb0aafb4fdd8,
      0xc00188d494fed6c0, 0xc00188d494c1d940, 0xc0019dc256969d90, 0xc030b35820023cee,
      0xc030b0ed5cfaf0d6, 0xc030b100f703bf4c,
  });
  checkBackEnds<EngineHRNEON<double>>("dhrneon", {
      0xc021380b7911b58e, 0xc021380b796af578, 0xc0213bfb003d2c2a, 0xc0299527cbb7d574,
      0xc03166bf6ea13430, 0xc03345a3376a2a14, 0xc025aa1f1b4df7d4, 0xc025aa1f1b4df7d4,
      0xc02b9eb295127b44, 0xc03bf2eb9253e017, 0xc03e6c9aa1bab11c, 0xc03cbb0aa4d1f08c,
      0xc00188d44ae4d3a0, 0xc00188d44aa7d630, 0xc0019dc20c7c9a10, 0xc030b35816ae18f6,
      0xc030b0ed53a6daa7, 0xc030b100edaf9754,
  });
  checkBackEnds<EngineHRNEON<float>>("fhrneon", {
      0xc021380b8b0f02ee, 0xc021380b8b6842d2, 0xc0213bfb123a798a, 0xc0299527dcb733ce,
      0xc03166bf777c1c14, 0xc03345a33e1019a8, 0xc025aa1f2b4d22e6, 0xc025aa1f2b4d22e6,
      0xc02b9eb2a0e1d734, 0xc03bf2eb9c0534b4, 0xc03e6c9aacc77192, 0xc03cbb0aafb4fdd9,
      0xc00188d494fecb50, 0xc00188d494c1cdd0, 0xc0019dc256969190, 0xc030b3581fa0c429,
      0xc030b0ed5c998b85, 0xc030b100f6a23098,
  });
}

// checkBackEnds() silently skips a set without a kernel, so a missing one shows up only here.
TEST(PairHMMVector, BackEndsOfThisProcessor) {
  // Every set the processor has is built into the vector engines.
  for (simd::Isa isa : simd::supported_isas()) {
    EXPECT_TRUE(EngineHRNEON<float>::kernel(isa)) << simd::isa_name(isa);
    EXPECT_TRUE(EngineRHNEON<double>::kernel(isa)) << simd::isa_name(isa);
  }
}
