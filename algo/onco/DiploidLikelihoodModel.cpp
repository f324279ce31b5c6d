/*
 * Turns base observations into genotype log10 likelihoods, and read depths into the chance that a
 * test passes. The genotype half runs from baseLikelihoods through addBase, which the cached model
 * calls once per table cell. The power half first finds the smallest count whose LOD reaches a
 * threshold, then sums binomial probabilities from there. The depth tables hold such results for
 * small depths and compute on the spot for depths outside their range.
 */
#include "algo/onco/DiploidLikelihoodModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/MathUtil.h"

namespace onco {

// For alleles a1 <= a2 the index is a2 * (a2 + 1) / 2 + a1, so CT (1, 3) is 6 + 1 = 7.
const uint8_t kGenotypeAlleles[kGenotypes][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2},
                                                 {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
const char kGenotypeLetters[kGenotypes][3] = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};

void baseLikelihoods(int b, int q, double out[4], double x) {
  const double eps = std::pow(10.0, -q / 10.0);
  for (int t = 0; t < 4; ++t) {
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      double frag = (k == t) ? 1 - x : x / 3;
      if (frag == 0) continue;
      // Quality 0 makes eps 1, which would rule out the observed base itself. The factor 1 for
      // every k makes the sum 1 instead, so such a base favours no genotype.
      double read = (q == 0) ? 1.0 : (b == k ? 1 - eps : eps / 3);
      sum += frag * read;
    }
    out[t] = std::log10(sum);
  }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double x) : pcrError(x) {
  const double half = std::log10(0.5);
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < kGenotypes; ++g) {
      int a1 = kGenotypeAlleles[g][0], a2 = kGenotypeAlleles[g][1];
      // In this branch and the next exactly one allele is the reference: it takes 1 - f and the
      // other takes f. With r = C, genotype AC falls in the next branch, so A gets f and C gets 1
      // - f.
      if (a1 == r && a2 != r) {
        w1[r][g] = std::log10(1 - f);
        w2[r][g] = std::log10(f);
      } else if (a2 == r && a1 != r) {
        w1[r][g] = std::log10(f);
        w2[r][g] = std::log10(1 - f);
      } else {
        w1[r][g] = half;
        w2[r][g] = half;
      }
    }
}

void VarAlleleDiploidModel::addBase(int r, int b, int q, double* lk) const {
  double p[4];
  baseLikelihoods(b, q, p, pcrError);
  for (int g = 0; g < kGenotypes; ++g) {
    int a1 = kGenotypeAlleles[g][0], a2 = kGenotypeAlleles[g][1];
    // A read comes from one allele or the other, so the two probabilities are added in linear
    // space; separate reads multiply, so their logs add up in lk.
    lk[g] += std::log10(std::pow(10.0, w1[r][g] + p[a1]) + std::pow(10.0, w2[r][g] + p[a2]));
  }
}

VarAlleleDiploidModelWithCache::VarAlleleDiploidModelWithCache() : table(4 * 4 * kCacheQuals * kGenotypes, 0.0) {}

void VarAlleleDiploidModelWithCache::fill(double f, double x) {
  // addBase accumulates, so a refill must start from zeros.
  std::fill(table.begin(), table.end(), 0.0);
  VarAlleleDiploidModel m(f, x);
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 4; ++b)
      for (int q = 0; q < kCacheQuals; ++q) m.addBase(r, b, q, &table[((r * 4 + b) * kCacheQuals + q) * kGenotypes]);
}

namespace {

double lodAt(int n, int k, double f, double e) {
  double lp = 0;
  // A zero count is skipped because 0 * log10(0) is NaN, as with k = 0, f = 0 and e = 0.
  if (n - k > 0) lp += (n - k) * std::log10(f * e + (1 - f) * (1 - e));
  if (k > 0) lp += k * std::log10(f * (1 - e) + (1 - f) * e);
  return lp;
}

// P(Bin(n, p) = j), exact at the degenerate probabilities.
double binomPmf(int n, int j, double p) {
  if (j < 0 || j > n) return 0;
  if (p <= 0) return j == 0 ? 1 : 0;
  if (p >= 1) return j == n ? 1 : 0;
  return std::pow(10.0, MathUtil::log10_binomial_probability(n, j, std::log10(p)));
}

}  // namespace

int minAltForLod(int n, double e, double c, double T, double* frac) {
  if (n <= 0) return -1;
  double prev = 0;
  for (int k = 0; k <= n; ++k) {
    double g = static_cast<double>(k) / n;
    double m = std::min(c, g);
    double lod = lodAt(n, k, g, e) - lodAt(n, k, m, e);
    // Interpolates between the LODs at k - 1 and k: with 4 and 8 around T = 5, frac is 1 - 1 / 4 =
    // 0.75, and detectionPower then counts 0.75 of P(k - 1).
    if (lod >= T) {
      *frac = 1 - (T - prev) / (lod - prev);
      return k;
    }
    prev = lod;
  }
  return -1;
}

double detectionPower(int n, double a, double e, double s, int k, double frac) {
  if (k < 0) return 0;
  double p = a * (1 - e) + s * (1 - a) * e;
  double sum = 0;
  for (int j = k; j <= n; ++j) sum += binomPmf(n, j, p);
  if (k > 0) sum += frac * binomPmf(n, k - 1, p);
  return sum;
}

double normalPower(int n, double e, double T) {
  // Scores i reference reads as homozygous reference against an even heterozygote. With e = 0.001
  // and T = 2.3, 7 clean reads reach 2.10 and 8 reach 2.40, so depth 7 has power 0.
  auto lod = [&](int i) { return i * std::log10(1 - e) + (n - i) * std::log10(e) - n * std::log10(0.5); };
  int i = 0;
  for (; i <= n; ++i)
    if (lod(i) >= T) break;
  if (i > n) return 0;
  double sum = 0;
  // j reference reads mean n - j errors, and the errors follow Bin(n, e).
  for (int j = i; j <= n; ++j) sum += binomPmf(n, n - j, e);
  if (i > 0) sum += (1 - (T - lod(i - 1)) / (lod(i) - lod(i - 1))) * binomPmf(n, n - i + 1, e);
  return sum;
}

void TumorPowerTable::init(int maxDepth, double e_, double c_, double T_, double a_, int flag) {
  e = e_, c = c_, T = T_, a = a_, s = flag ? 1.0 : 0.0;
  powers.assign(maxDepth, 0.0);
  for (int d = 0; d < maxDepth; ++d) {
    // frac starts at 0 for each depth because minAltForLod leaves it alone when no count reaches
    // T.
    double frac = 0;
    int k = minAltForLod(d, e, c, T, &frac);
    powers[d] = detectionPower(d, a, e, s, k, frac);
  }
}

double TumorPowerTable::power(int64_t depth) const {
  if (depth >= 0 && static_cast<uint64_t>(depth) < powers.size()) return powers[depth];
  int n = static_cast<int>(std::min<int64_t>(depth, std::numeric_limits<int>::max()));
  double frac = 0;
  int k = minAltForLod(n, e, c, T, &frac);
  return detectionPower(n, a, e, s, k, frac);
}

void StrandBiasPowerTable::init(int maxDepth, double e_, double c_, double T_, double flag) {
  e = e_, c = c_, T = T_, s = flag;
  minAlt.assign(maxDepth, -1);
  fracs.assign(maxDepth, 0.0);
  // The fraction a comes with each query, so only the count and its frac can be kept; power() sums
  // the tail anew.
  for (int d = 0; d < maxDepth; ++d) minAlt[d] = minAltForLod(d, e, c, T, &fracs[d]);
}

double StrandBiasPowerTable::power(int64_t depth, double a) const {
  int n = static_cast<int>(std::min<int64_t>(depth, std::numeric_limits<int>::max()));
  double frac = 0;
  int k;
  if (depth >= 0 && static_cast<uint64_t>(depth) < minAlt.size()) {
    k = minAlt[depth];
    frac = fracs[depth];
  } else {
    k = minAltForLod(n, e, c, T, &frac);
  }
  return detectionPower(n, a, e, s, k, frac);
}

void NormalPowerTable::init(int maxDepth, double e_, double T_) {
  e = e_, T = T_;
  values.assign(maxDepth, 0.0);
  for (int d = 0; d < maxDepth; ++d) values[d] = normalPower(d, e, T);
}

double NormalPowerTable::power(int64_t depth) const {
  if (depth >= 0 && static_cast<uint64_t>(depth) < values.size()) return values[depth];
  return normalPower(static_cast<int>(std::min<int64_t>(depth, std::numeric_limits<int>::max())), e, T);
}

void medianAndMad(std::vector<uint64_t>& v, double& median, double& mad) {
  if (v.empty()) {
    median = mad = -1;
    return;
  }
  std::sort(v.begin(), v.end());
  size_t n = v.size(), m = n / 2;
  if (n % 2)
    median = static_cast<double>(v[m]);
  else
    median = static_cast<float>(v[m - 1] + v[m]) * 0.5f;
  std::vector<double> d(n);
  // For {1, 2, 4, 9} the median is 3, the sorted deviations are 1, 1, 2, 6 and mad is 1.5.
  for (size_t i = 0; i < n; ++i) d[i] = std::fabs(median - static_cast<double>(v[i]));
  std::sort(d.begin(), d.end());
  mad = (n % 2) ? d[m] : (d[m - 1] + d[m]) / 2;
}

}  // namespace onco
