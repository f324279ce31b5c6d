// Allele-count models against brute-force enumeration of genotype
// assignments, the multi-allelic ranking and collapsing rules, the
// multinomial model, the genotype enumerator and the depth profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <limits>
#include <random>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "base/MathUtil.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

GenotypeLikelihoods sample(int ploidy, std::vector<double> gl) {
  GenotypeLikelihoods g;
  g.ploidy = ploidy;
  g.gl = std::move(gl);
  return g;
}

// Coalescent-style priors for up to n chromosomes: entry i = log10(theta/i).
std::vector<double> priors(int n, double theta = 0.001) {
  std::vector<double> p(n + 1);
  double sum = 0;
  for (int i = 1; i <= n; ++i) {
    p[i] = std::log10(theta / i);
    sum += theta / i;
  }
  p[0] = std::log10(1 - sum);
  return p;
}

long double binom(int n, int k) {
  if (k < 0 || k > n) return 0;
  long double r = 1;
  for (int i = 0; i < k; ++i) r = r * (n - i) / (i + 1);
  return r;
}

// lik[j] of the exact models by enumerating every assignment of alternate
// copies to the samples (each with its own ploidy; gl[g] for g copies).
std::vector<double> bruteLik(const std::vector<GenotypeLikelihoods>& s) {
  int numChr = 0;
  for (auto& x : s) numChr += x.ploidy;
  std::vector<long double> sum(numChr + 1, 0);
  std::vector<int> g(s.size(), 0);
  while (true) {
    int total = 0;
    long double prod = 1;
    for (size_t k = 0; k < s.size(); ++k) {
      total += g[k];
      prod *= binom(s[k].ploidy, g[k]) * std::pow(10.0L, static_cast<long double>(s[k].gl[g[k]]));
    }
    sum[total] += prod;
    size_t k = 0;
    while (k < s.size() && ++g[k] > s[k].ploidy) g[k++] = 0;
    if (k == s.size()) break;
  }
  std::vector<double> lik(numChr + 1);
  for (int j = 0; j <= numChr; ++j)
    lik[j] = sum[j] > 0 ? static_cast<double>(std::log10(sum[j] / binom(numChr, j))) : kNegInf;
  return lik;
}

double log10sum(const std::vector<double>& v, size_t from) {
  long double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += std::pow(10.0L, static_cast<long double>(v[i]));
  return static_cast<double>(std::log10(s));
}

void normalize(double& a, double& b) {
  long double t = std::log10(std::pow(10.0L, (long double)a) + std::pow(10.0L, (long double)b));
  a = static_cast<double>(a - t);
  b = static_cast<double>(b - t);
}

// The expected result of an exact model over informative samples.
struct Expected {
  double lik0, likGt0, post0, postGt0;
  int mle, map;
};

Expected expectedExact(const std::vector<GenotypeLikelihoods>& s, const std::vector<double>& pri) {
  std::vector<double> lik = bruteLik(s);
  // The recursion stops after the first row 6 below the best row so far.
  double top = lik[0];
  for (size_t j = 1; j < lik.size(); ++j) {
    top = std::max(top, lik[j]);
    if (lik[j] < top - 6) {
      lik.resize(j + 1);
      break;
    }
  }
  Expected e{};
  e.lik0 = lik[0];
  e.likGt0 = lik.size() > 1 ? log10sum(lik, 1) : -1000000;
  e.post0 = e.lik0 + pri[0];
  e.postGt0 = e.likGt0 + log10sum(pri, 1);
  normalize(e.lik0, e.likGt0);
  normalize(e.post0, e.postGt0);
  double best = kNegInf, bestPost = kNegInf;
  for (size_t j = 0; j < lik.size(); ++j) {
    if (lik[j] > best) best = lik[j], e.mle = static_cast<int>(j);
    if (lik[j] + pri[j] > bestPost) bestPost = lik[j] + pri[j], e.map = static_cast<int>(j);
  }
  return e;
}

std::vector<double> randomGl(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> d(-12, 0);
  std::vector<double> gl(n);
  for (double& x : gl) x = d(rng);
  // Make one genotype the clear favourite, as real data has.
  gl[rng() % n] = -std::uniform_real_distribution<double>(0, 0.3)(rng);
  return gl;
}

void expectMatches(const AlleleCountResult& r, const Expected& e, double tol) {
  EXPECT_NEAR(r.log10LikelihoodAC0, e.lik0, tol);
  EXPECT_NEAR(r.log10LikelihoodACgt0, e.likGt0, tol);
  EXPECT_NEAR(r.log10PosteriorAC0, e.post0, tol);
  EXPECT_NEAR(r.log10PosteriorACgt0, e.postGt0, tol);
  ASSERT_EQ(r.mleAlleleCounts.size(), 1u);
  EXPECT_EQ(r.mleAlleleCounts[0], e.mle);
  ASSERT_EQ(r.log10PosteriorAbsent.size(), 1u);
  EXPECT_EQ(r.log10PosteriorAbsent[0], e.map > 0 ? -1000000 : 0);
}

// Error allowance: two table-driven pair sums per sample and row, each off
// by at most 2.5e-5.
double tableTolerance(size_t samples) { return 2 * 2.5e-5 * (samples + 1) + 1e-9; }

}  // namespace

TEST(AlleleCount, DiploidExactMatchesEnumeration) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 60; ++trial) {
    int n = 1 + trial % 6;
    std::vector<GenotypeLikelihoods> s;
    for (int k = 0; k < n; ++k) s.push_back(sample(2, randomGl(rng, 3)));
    auto pri = priors(2 * n);
    AlleleCountResult r;
    biallelic_diploid_compute(s, pri, r, false);
    expectMatches(r, expectedExact(s, pri), tableTolerance(s.size()));
  }
}

TEST(AlleleCount, AnyPloidyExactMatchesEnumeration) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 80; ++trial) {
    int n = 1 + trial % 6;
    std::vector<GenotypeLikelihoods> s;
    int numChr = 0;
    for (int k = 0; k < n; ++k) {
      int p = 1 + static_cast<int>(rng() % 4);
      s.push_back(sample(p, randomGl(rng, p + 1)));
      numChr += p;
    }
    auto pri = priors(numChr + 3);  // a longer table: its whole tail is the prior above 0
    AlleleCountResult r;
    biallelic_omniploid_compute(s, pri, r, false);
    expectMatches(r, expectedExact(s, pri), tableTolerance(s.size()));
  }
}

TEST(AlleleCount, ExactModelEdgeCases) {
  auto pri = priors(8);
  AlleleCountResult r;
  // No sample with data (an empty gl is no data).
  std::vector<GenotypeLikelihoods> none = {sample(2, {})};
  biallelic_diploid_compute(none, pri, r, false);
  EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
  EXPECT_EQ(r.log10PosteriorAbsent, std::vector<double>{0});
  EXPECT_DOUBLE_EQ(r.log10LikelihoodAC0, 0);
  EXPECT_DOUBLE_EQ(r.log10LikelihoodACgt0, -1000000);
  biallelic_omniploid_compute(none, pri, r, false);
  EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
  EXPECT_DOUBLE_EQ(r.log10LikelihoodACgt0, -1000000);

  // A heterozygous sample: lik (-5, 0, -5), the count is 1.
  biallelic_diploid_compute({sample(2, {-5, 0, -5})}, pri, r, false);
  EXPECT_EQ(r.mleAlleleCounts[0], 1);
  double lik12 = std::log10(1 + std::pow(10.0, -5));
  EXPECT_NEAR(r.log10LikelihoodACgt0 - r.log10LikelihoodAC0, lik12 + 5, 1e-9);

  // (0, -7, -20): row 1 is 7 below row 0, so row 2 is never computed and
  // the likelihood above 0 is row 1 alone.
  biallelic_diploid_compute({sample(2, {0, -7, -20})}, pri, r, false);
  EXPECT_NEAR(r.log10LikelihoodACgt0 - r.log10LikelihoodAC0, -7, 1e-9);
  EXPECT_EQ(r.mleAlleleCounts[0], 0);

  // A tie between counts 0 and 1 keeps 0.
  biallelic_diploid_compute({sample(2, {0, 0, -10})}, pri, r, false);
  EXPECT_EQ(r.mleAlleleCounts[0], 0);

  // The bi-allelic front doors skip a sample that tells nothing.
  std::vector<GenotypeLikelihoods> with = {sample(2, {-6, 0, -9}), sample(2, {0, 0, 0})};
  std::vector<GenotypeLikelihoods> without = {sample(2, {-6, 0, -9})};
  AlleleCountResult a, b;
  BiAllelicDiploidACModel::compute(1, with, pri, a);
  biallelic_diploid_compute(without, pri, b, false);
  EXPECT_EQ(a.log10PosteriorAC0, b.log10PosteriorAC0);
  EXPECT_EQ(a.log10LikelihoodACgt0, b.log10LikelihoodACgt0);
  // ... which the plain diploid model keeps when asked to.
  biallelic_diploid_compute(with, pri, a, false);
  EXPECT_NE(a.log10LikelihoodACgt0, b.log10LikelihoodACgt0);
}

TEST(AlleleCountDeathTest, Invariants) {
  auto pri = priors(2);
  AlleleCountResult r;
  std::vector<GenotypeLikelihoods> two = {sample(2, {-5, 0, -5}), sample(2, {-5, 0, -5})};
  EXPECT_DEATH(BiAllelicDiploidACModel::compute(2, two, pri, r), "alts == 1");
  EXPECT_DEATH(MultiAllelicACModel::compute(0, two, pri, r), "alts == 1");
  EXPECT_DEATH(biallelic_diploid_compute(two, pri, r, false), "log10Priors.size\\(\\) >= numChr\\+1");
  EXPECT_DEATH(biallelic_omniploid_compute({sample(3, {-5, 0, -5})}, priors(5), r, false),
               "gl.size\\(\\) == ploidy\\+1");
  GenotypeIndex gi;
  gi.counts.resize(2);
  EXPECT_DEATH(gi.set(1, -1), "c >= 0");
}

namespace {

// Collapse of one diploid sample, written out directly: classes by copies
// of allele a (a > 0) or by non-reference copies (a == 0), exact sums,
// whole phred relative to the best class.
std::vector<double> collapse2(const std::vector<double>& gl, int nAlleles, int a) {
  std::vector<std::vector<double>> cls(3);
  for (int k = 0; k < nAlleles; ++k)
    for (int j = 0; j <= k; ++j) {
      int c = a > 0 ? (j == a) + (k == a) : (j > 0) + (k > 0);
      cls[c].push_back(gl[k * (k + 1) / 2 + j]);
    }
  std::vector<double> out(3);
  for (int c = 0; c < 3; ++c) out[c] = log10sum(cls[c], 0);
  double m = std::max({out[0], out[1], out[2]});
  for (double& x : out) x = std::round((x - m) * -10) * -0.1;
  return out;
}

}  // namespace

TEST(AlleleCount, DiploidMultiAllelicRanksAndFinalPass) {
  // Three alternates; allele 2 is clearly present (0/2 favoured), allele 1
  // weakly, allele 3 not at all.
  std::vector<GenotypeLikelihoods> s = {
      // 0/0 0/1 1/1 0/2 1/2 2/2 0/3 1/3 2/3 3/3
      sample(2, {-30, -8, -40, 0, -25, -35, -40, -45, -50, -60}),
      sample(2, {-3, -2.5, -20, -1, -15, -25, -30, -35, -40, -50}),
      sample(2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),  // no information
  };
  auto pri = priors(6);
  AlleleCountResult r;
  MultiAllelicDiploidACModel::compute(3, s, pri, r);
  ASSERT_EQ(r.mleAlleleCounts.size(), 3u);
  ASSERT_EQ(r.log10PosteriorAbsent.size(), 3u);

  // Per-allele runs leave the uninformative sample out.
  double p = log10sum(pri, 1);
  std::vector<std::pair<double, double>> liks;
  std::vector<double> keys;
  for (int a = 1; a <= 3; ++a) {
    std::vector<GenotypeLikelihoods> c = {sample(2, collapse2(s[0].gl, 4, a)), sample(2, collapse2(s[1].gl, 4, a))};
    AlleleCountResult inner;
    biallelic_diploid_compute(c, pri, inner, false);
    EXPECT_EQ(r.mleAlleleCounts[a - 1], inner.mleAlleleCounts[0]);
    liks.push_back({inner.log10LikelihoodAC0, inner.log10LikelihoodACgt0});
    keys.push_back(-inner.log10PosteriorACgt0);
  }
  // Allele 2 ranks first, then 1, then 3.
  EXPECT_LT(keys[1], keys[0]);
  EXPECT_LT(keys[0], keys[2]);
  int rankOf[3] = {2, 1, 3};
  for (int a = 0; a < 3; ++a) {
    double present = rankOf[a] * p, absent = std::log10(1 - std::pow(10.0, present));
    normalize(absent, present);
    double post0 = liks[a].first + absent, post1 = liks[a].second + present;
    normalize(post0, post1);
    EXPECT_NEAR(r.log10PosteriorAbsent[a], post0, 1e-9) << "allele " << a + 1;
  }

  // The final pass: every sample, the uninformative one as (0, 0, 0).
  std::vector<GenotypeLikelihoods> fin = {sample(2, collapse2(s[0].gl, 4, 0)), sample(2, collapse2(s[1].gl, 4, 0)),
                                          sample(2, {0, 0, 0})};
  AlleleCountResult f;
  biallelic_diploid_compute(fin, pri, f, false);
  EXPECT_EQ(r.log10LikelihoodAC0, f.log10LikelihoodAC0);
  EXPECT_EQ(r.log10LikelihoodACgt0, f.log10LikelihoodACgt0);
  EXPECT_EQ(r.log10PriorAC0, f.log10PriorAC0);
  EXPECT_EQ(r.log10PriorACgt0, f.log10PriorACgt0);
  EXPECT_EQ(r.log10PosteriorAC0, f.log10PosteriorAC0);
  EXPECT_EQ(r.log10PosteriorACgt0, f.log10PosteriorACgt0);
}

TEST(AlleleCount, EqualKeysRankByAlleleIndex) {
  // Two alternates with identical evidence: allele 1 takes rank 1.
  std::vector<GenotypeLikelihoods> s = {sample(2, {-20, 0, -30, 0, -25, -30})};
  auto pri = priors(2);
  AlleleCountResult r;
  MultiAllelicDiploidACModel::compute(2, s, pri, r);
  EXPECT_GT(r.log10PosteriorAbsent[1], r.log10PosteriorAbsent[0]);
}

TEST(AlleleCount, AnyPloidyMultiAllelicMatchesCollapsedExactModel) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    const int alts = 2 + trial % 2, nAlleles = alts + 1;
    std::vector<GenotypeLikelihoods> s;
    int numChr = 0;
    for (int k = 0; k < 4; ++k) {
      int p = 1 + static_cast<int>(rng() % 3);
      s.push_back(sample(p, randomGl(rng, static_cast<int>(GenotypeIndex::numGenotypes(p, nAlleles)))));
      numChr += p;
    }
    s.push_back(sample(3, std::vector<double>(GenotypeIndex::numGenotypes(3, nAlleles), 0)));  // no information
    auto pri = priors(numChr + 3);
    AlleleCountResult r;
    MultiAllelicACModel::compute(alts, s, pri, r);

    // Collapse by non-reference copies with pair sums in genotype order.
    std::vector<GenotypeLikelihoods> fin;
    for (auto& smp : s) {
      std::vector<double> cls(smp.ploidy + 1, kNegInf);
      GenotypeIndex gi;
      gi.counts.resize(nAlleles);
      gi.reset(smp.ploidy);
      for (size_t g = 0; g < smp.gl.size(); ++g, gi.next()) {
        int c = smp.ploidy - gi.counts[0];
        cls[c] = MathUtil::approx_log10_sum_pow10(cls[c], smp.gl[g]);
      }
      double m = *std::max_element(cls.begin(), cls.end());
      for (double& x : cls) x = std::round((x - m) * -10) * -0.1;
      bool informative = std::accumulate(smp.gl.begin(), smp.gl.end(), 0.0) < -0.1;
      fin.push_back(sample(smp.ploidy, informative ? cls : std::vector<double>(smp.ploidy + 1, 0)));
    }
    AlleleCountResult f;
    biallelic_omniploid_compute(fin, pri, f, false);
    EXPECT_EQ(r.log10PosteriorAC0, f.log10PosteriorAC0);
    EXPECT_EQ(r.log10PosteriorACgt0, f.log10PosteriorACgt0);
    EXPECT_EQ(r.log10LikelihoodAC0, f.log10LikelihoodAC0);
    EXPECT_EQ(r.log10LikelihoodACgt0, f.log10LikelihoodACgt0);

    // The uninformative sample takes part in neither pass.
    std::vector<GenotypeLikelihoods> without(s.begin(), s.end() - 1);
    AlleleCountResult w;
    MultiAllelicACModel::compute(alts, without, pri, w);
    EXPECT_EQ(r.log10PosteriorAC0, w.log10PosteriorAC0);
    EXPECT_EQ(r.log10PosteriorAbsent, w.log10PosteriorAbsent);
    EXPECT_EQ(r.mleAlleleCounts, w.mleAlleleCounts);
  }
}

TEST(AlleleCount, SingleAlternateGoesToTheExactModels) {
  std::vector<GenotypeLikelihoods> s = {sample(2, {-9, 0, -12}), sample(2, {0, 0, 0})};
  auto pri = priors(4);
  AlleleCountResult a, b;
  MultiAllelicDiploidACModel::compute(1, s, pri, a);
  BiAllelicDiploidACModel::compute(1, s, pri, b);
  EXPECT_EQ(a.log10PosteriorAC0, b.log10PosteriorAC0);
  EXPECT_EQ(a.mleAlleleCounts, b.mleAlleleCounts);
  MultiAllelicACModel::compute(1, s, pri, a);
  BiAllelicACModel::compute(1, s, pri, b);
  EXPECT_EQ(a.log10PosteriorAC0, b.log10PosteriorAC0);
}

TEST(AlleleCount, MultinomialHeterozygote) {
  std::vector<GenotypeLikelihoods> s = {sample(2, {-50, 0, -50})};
  AlleleCountResult r;
  MultinomialACModel::compute(1, s, {0.01, 0.01}, r);
  EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{1});
  ASSERT_EQ(r.log10PosteriorAbsent.size(), 1u);
  EXPECT_LT(r.log10PosteriorAbsent[0], -10);
  // The site is variant: no mass on all-reference.
  EXPECT_LT(r.log10PosteriorAC0, -10);
  EXPECT_NEAR(r.log10PosteriorACgt0, 0, 1e-9);
  EXPECT_DOUBLE_EQ(r.log10PriorAC0, -1e-10);

  // A hom-ref sample: the alternate is absent.
  MultinomialACModel::compute(1, {sample(2, {0, -50, -50})}, {0.01, 0.01}, r);
  EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
  EXPECT_GT(r.log10PosteriorAbsent[0], -1e-3);
}

TEST(AlleleCount, MultinomialPosteriorsOfOneSample) {
  // Diploid over three alleles with equal frequencies: genotype priors are
  // 1/9 for homozygotes and 2/9 for heterozygotes.
  GenotypeIndex gi;
  gi.counts.resize(3);
  std::vector<double> gl(6, 0), freq(3, std::log10(1.0 / 3)), out(6);
  multinomial_genotype_posteriors(out.data(), freq.data(), gl.data(), 2, gi);
  for (int g = 0; g < 6; ++g) {
    bool hom = g == 0 || g == 2 || g == 5;
    EXPECT_NEAR(out[g], std::log10(hom ? 1.0 / 9 : 2.0 / 9), 1e-12) << g;
  }
}

TEST(GenotypeIndex, VcfOrderAndRecalcAgree) {
  for (int n = 2; n <= 5; ++n)
    for (int p = 1; p <= 5; ++p) {
      GenotypeIndex gi, check;
      gi.counts.resize(n);
      check.counts.resize(n);
      gi.reset(p);
      int64_t seen = 0;
      while (gi.index >= 0) {
        EXPECT_EQ(gi.index, seen);
        check.counts = gi.counts;
        check.recalc();
        EXPECT_EQ(check.index, gi.index);
        EXPECT_EQ(check.ploidy, p);
        if (p == 2) {
          int j = -1, k = -1;
          for (int a = 0; a < n; ++a)
            for (int c = 0; c < gi.counts[a]; ++c) (j < 0 ? j : k) = a;
          EXPECT_EQ(gi.index, k * (k + 1) / 2 + j);
        }
        ++seen;
        gi.next();
      }
      EXPECT_EQ(seen, GenotypeIndex::numGenotypes(p, n));
    }
  GenotypeIndex gi;
  gi.counts = {3};
  gi.recalc();
  EXPECT_EQ(gi.index, 0);
  gi.counts.assign(3, 0);
  gi.reset(0);
  EXPECT_EQ(gi.index, -1);
  gi.set(1, 1);
  gi.set(2, 1);
  EXPECT_EQ(gi.index, -1);
  gi.recalc();
  EXPECT_EQ(gi.index, 4);  // 1/2
  EXPECT_EQ(GenotypeIndex::numGenotypes(2, 1), 1);
  EXPECT_EQ(GenotypeIndex::numGenotypes(0, 4), 1);
  EXPECT_EQ(GenotypeIndex::numGenotypes(30, 30), 59132290782430712LL);
}

TEST(DepthProfile, Examples) {
  DepthProfile d;
  d.reset(30, 100);
  EXPECT_EQ(d.origin(), 0u);
  d.reset(130, 100);
  EXPECT_EQ(d.origin(), 80u);

  // W >= n.
  d.reset(50, 100);
  std::vector<int> hundred(100, 7);
  d.setFirst(0, 100, hundred.data());
  EXPECT_EQ(d.minWindowMean(0, 100), 0);

  d.reset(1, 3);
  EXPECT_EQ(d.origin(), 0u);
  int v[] = {4, 4, 4, 1, 1, 1, 4};
  d.setFirst(0, 7, v);
  EXPECT_EQ(d.minWindowMean(0, 10), 1);
  EXPECT_EQ(d.minWindowMean(1, 2), 3);  // windows at 1 and 2: sums 12 and 9
  EXPECT_EQ(d.minWindowMean(3, 3), 0);  // a == b

  int four[] = {1, 5, 3, 9};
  d.reset(0, 0);
  d.setFirst(0, 4, four);
  EXPECT_EQ(d.median(0, 4), 5);
  EXPECT_EQ(d.median(1, 3), 5);
  EXPECT_EQ(d.median(10, 20), 0);
  EXPECT_EQ(d.minWindowMean(0, 4), 0);  // a window of 0

  // Ratio of the sums: 20 / 50 truncates to 0, 150 / 50 gives 3.
  int first[] = {10, 20, 20}, second[] = {5, 5, 10}, zero[] = {0, 0, 0}, big[] = {50, 50, 50};
  d.reset(0, 0);
  EXPECT_EQ(d.ratio(0, 3), 0u);  // no second series
  d.setFirst(0, 3, first);
  d.setSecond(0, 3, second);
  EXPECT_EQ(d.ratio(0, 3), 0u);
  d.setSecond(0, 3, big);
  EXPECT_EQ(d.ratio(0, 3), 3u);
  d.setFirst(0, 3, zero);
  EXPECT_EQ(d.ratio(0, 3), 0u);

  // setFirst cuts or extends the tail to its end.
  d.reset(0, 2);
  d.setFirst(0, 7, v);
  EXPECT_EQ(d.size(), 7u);
  d.setFirst(2, 4, four);
  EXPECT_EQ(d.size(), 4u);
  d.setFirst(6, 6, four);  // nothing copied, zeros appended
  EXPECT_EQ(d.size(), 6u);
  EXPECT_EQ(d.median(4, 6), 0);

  // advance: backwards does nothing, past the end empties both series.
  d.reset(10, 4);  // origin 8
  d.setFirst(8, 15, v);
  d.setSecond(8, 15, v);
  d.advance(9);  // new origin 7 is not beyond 8
  EXPECT_EQ(d.origin(), 8u);
  d.advance(13);  // origin 11
  EXPECT_EQ(d.origin(), 11u);
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.median(11, 12), 1);
  // Values for loci already dropped are not stored again.
  int late[] = {9, 9, 2, 3};
  d.setFirst(9, 13, late);
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.median(11, 12), 2);
  d.advance(100);
  EXPECT_EQ(d.origin(), 98u);
  EXPECT_EQ(d.size(), 0u);
  EXPECT_EQ(d.ratio(0, 1000), 0u);
}
