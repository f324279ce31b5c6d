// The pileup additions of every instruction set against the scalar twin
// and a plain loop: the same bits for every genotype count, run length,
// skipped entry and alignment of the rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "algo/vcall/PileupAdd.h"

namespace {

TEST(PileupAdd, EveryEngineAddsLikeThePlainLoop) {
  std::mt19937_64 rng(3434);
  std::uniform_real_distribution<double> value(-40.0, 0.0);
  const auto& table = pileup::addRowsKernels();
  ASSERT_NE(table.best(), nullptr);
  for (simd::Isa isa : simd::supported_isas()) {
    pileup::AddRowsFn fn = table.get(isa);
    if (!fn) continue;
    SCOPED_TRACE(simd::isa_name(isa));
    for (int G : {1, 2, 3, 4, 10, 20, 35}) {
      for (uint32_t n : {0u, 1u, 7u, 150u}) {
        for (int shift : {0, 1}) {  // rows 16-byte aligned, and 8 bytes off
          SCOPED_TRACE("G " + std::to_string(G) + " n " + std::to_string(n) + " shift " + std::to_string(shift));
          // A few table entries, some repeated, some positions skipped.
          std::vector<double> entries(static_cast<size_t>(G) * 16 + 1);
          for (double& v : entries) v = value(rng);
          entries[0] = -0.0;
          std::vector<const double*> look(n);
          for (uint32_t k = 0; k < n; ++k) {
            const unsigned pick = static_cast<unsigned>(rng() % 20);
            look[k] = pick >= 16 ? nullptr : entries.data() + 1 + static_cast<size_t>(pick) * G;
          }
          std::vector<double> base(static_cast<size_t>(n) * G + 2);
          for (double& v : base) v = value(rng);
          std::vector<double> want = base, scalar = base, got = base;
          for (uint32_t k = 0; k < n; ++k)
            if (look[k])
              for (int g = 0; g < G; ++g) want[shift + static_cast<size_t>(k) * G + g] += look[k][g];
          pileup::addRowsScalar(scalar.data() + shift, look.data(), n, G);
          fn(got.data() + shift, look.data(), n, G);
          ASSERT_EQ(std::memcmp(scalar.data(), want.data(), want.size() * sizeof(double)), 0);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
        }
      }
    }
  }
}

}  // namespace
