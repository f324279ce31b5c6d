// Genotype likelihoods of the repeat caller from its read x allele matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algo/vcall/hifihp/HiFiHP.h"
#include "base/MathUtil.h"

namespace {

std::vector<double> log10Table(int P) {
  std::vector<double> t(static_cast<size_t>(P) + 1);
  for (int n = 0; n <= P; ++n) t[static_cast<size_t>(n)] = MathUtil::log10_int(n);
  return t;
}

std::vector<double> likelihoods(const std::vector<double>& L, size_t nA, const std::vector<int>& samples, int s, int P,
                                double beta) {
  GenotypeIndex index;
  GenotypeLikelihoods g;
  HiFiHPCaller::sampleLikelihoods(L, nA, samples, s, P, beta, log10Table(P), index, g);
  EXPECT_EQ(g.ploidy, P);
  return g.gl;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(HiFiHPGenotypes, UnusableRowsLeaveTheHomozygousBonus) {
  // Every row marked unusable (lambda 0 without a model entry).
  const std::vector<double> L = {kNaN, -1.0, kNaN, -2.0, kNaN, -0.5};
  const std::vector<int> samples = {0, 0, 0};
  std::vector<double> gl = likelihoods(L, 2, samples, 0, 2, 2.0);
  ASSERT_EQ(gl.size(), 3u);
  EXPECT_DOUBLE_EQ(gl[0], 0.0);
  EXPECT_DOUBLE_EQ(gl[1], -2.0);
  EXPECT_DOUBLE_EQ(gl[2], 0.0);
  // beta 0: all values 0, none negative zero.
  gl = likelihoods(L, 2, samples, 0, 2, 0.0);
  for (double v : gl) {
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(std::signbit(v));
  }
  // A sample without reads of its own at the site behaves the same.
  const std::vector<double> U = {-0.01, -3.0};
  gl = likelihoods(U, 2, {0}, 1, 2, 1.5);
  EXPECT_DOUBLE_EQ(gl[0], 0.0);
  EXPECT_DOUBLE_EQ(gl[1], -1.5);
  EXPECT_DOUBLE_EQ(gl[2], 0.0);
  // Ploidy 0: nothing.
  EXPECT_TRUE(likelihoods(U, 2, {0}, 0, 0, 0.0).empty());
}

TEST(HiFiHPGenotypes, ReadMixturesPerGenotype) {
  // Two alleles, diploid: reads favouring REF (3) and ALT (1), one unusable.
  const std::vector<double> L = {-0.01, -3.0, -0.01, -3.0, -0.02, -2.5, -3.0, -0.01, kNaN, -0.1};
  const std::vector<int> samples = {0, 0, 0, 0, 0};
  const std::vector<double> gl = likelihoods(L, 2, samples, 0, 2, 0.0);
  // Reference by hand: per read log10((n0 10^L0 + n1 10^L1) / 2).
  std::vector<double> raw(3, 0.0);
  const int counts[3][2] = {{2, 0}, {1, 1}, {0, 2}};
  for (int g = 0; g < 3; ++g)
    for (int r = 0; r < 4; ++r)
      raw[g] += std::log10((counts[g][0] * std::pow(10, L[2 * r]) + counts[g][1] * std::pow(10, L[2 * r + 1])) / 2);
  const double best = std::max(raw[0], std::max(raw[1], raw[2]));
  ASSERT_EQ(gl.size(), 3u);
  for (int g = 0; g < 3; ++g) {
    const double want = std::round(-10 * (raw[g] - best)) * -0.1;
    EXPECT_NEAR(gl[g], want, 1e-9) << g;
  }
  // Three alleles at ploidy 3: one value per genotype in VCF order, the
  // best one 0, all multiples of -0.1.
  const std::vector<double> M = {-0.1, -1.0, -2.0, -1.0, -0.1, -2.0, -2.0, -1.0, -0.1};
  const std::vector<double> g3 = likelihoods(M, 3, {0, 0, 0}, 0, 3, 0.0);
  ASSERT_EQ(g3.size(), 10u);
  int zeros = 0;
  for (double v : g3) {
    EXPECT_LE(v, 0.0);
    EXPECT_NEAR(v * 10, std::round(v * 10), 1e-9);
    zeros += v == 0.0;
  }
  EXPECT_GE(zeros, 1);
  // The genotype with one copy of each allele (0/1/2, index 5 in VCF order)
  // explains the three reads best.
  EXPECT_EQ(g3[5], 0.0);
}
