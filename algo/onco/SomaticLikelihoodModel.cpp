/*
 * Treats per-read allele likelihoods as a mixture with unknown allele fractions and scores alleles
 * by variational Bayes with a Dirichlet distribution over those fractions. Read matrices are flat
 * and row-major, one row per read and one column per allele. The posterior fit alternates between
 * soft read assignments and updated pseudocounts; the evidence is computed from that fit, and
 * per-allele odds are differences of two evidences. The germline posterior is a separate closed
 * formula. Results are in log10, while the gamma-function work is done in natural logs.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/MathUtil.h"

// Precondition checks that end the process in every build type.
#define SLM_CHECK(cond)                                                                                      \
  do {                                                                                                       \
    if (!(cond)) {                                                                                           \
      std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                   #cond);                                                                                   \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (0)

namespace {
constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kLn10 = 2.302585092994046;
}  // namespace

// Near zero the pole term -1/x dominates, so two terms suffice. Otherwise digamma(x) = digamma(x +
// 1) - 1/x lifts x to at least 49, where the short asymptotic series is accurate. For x = 47.5,
// two steps reach 49.5 with shift = -1/47.5 - 1/48.5.
double SomaticLikelihoodModel::digamma(double x) {
  SLM_CHECK(x > 0.);
  if (x <= 0.00001) return -kEulerGamma - 1 / x;
  double shift = 0;
  while (x < 49) {
    shift -= 1 / x;
    x += 1;
  }
  double x2 = x * x, x4 = x2 * x2, x6 = x4 * x2;
  return shift + std::log(x) - 1 / (2 * x) - 1 / (12 * x2) + 1 / (120 * x4) - 1 / (252 * x6);
}

// Log10 of gamma(sum) over the product of gammas, the constant that makes a Dirichlet density
// integrate to 1. For {1, 1, 1} it is log10(2), about 0.301.
double SomaticLikelihoodModel::log10DirichletNormalization(const std::vector<double>& alpha) {
  double sum = 0, lg = 0;
  for (double a : alpha) {
    sum += a;
    lg += MathUtil::lnGamma(a);
  }
  return (MathUtil::lnGamma(sum) - lg) / kLn10;
}

// Expected log10 fraction of each allele under the Dirichlet. An empty alpha aborts, because
// digamma rejects a sum of zero.
void SomaticLikelihoodModel::log10MeanWeights(const std::vector<double>& alpha, std::vector<double>& out) {
  double sum = 0;
  for (double a : alpha) sum += a;
  double ds = digamma(sum);
  out.resize(alpha.size());
  for (size_t j = 0; j < alpha.size(); ++j) out[j] = (digamma(alpha[j]) - ds) / kLn10;
}

// Exponentiates the expected log fraction, which is not the mean fraction, so the weights sum to
// less than 1: alpha {1, 1} gives about 0.368 each. Callers divide by a weighted sum, which
// cancels the shortfall.
void SomaticLikelihoodModel::meanWeights(const std::vector<double>& alpha, std::vector<double>& out) {
  double sum = 0;
  for (double a : alpha) sum += a;
  double ds = digamma(sum);
  out.resize(alpha.size());
  for (size_t j = 0; j < alpha.size(); ++j) out[j] = std::exp(digamma(alpha[j]) - ds);
}

// Each informative read is split among the alleles in shares that add up to 1. With equal weights,
// a row {0.9, 0.1} adds 0.9 and 0.1; scaling the whole row changes nothing.
void SomaticLikelihoodModel::effectiveCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                             const std::vector<double>& alpha, std::vector<double>& counts) {
  std::vector<double> w;
  meanWeights(alpha, w);
  counts.assign(nAllele, 0.0);
  for (uint64_t i = 0; i < nRead; ++i) {
    const double* row = &likelihoods[i * nAllele];
    double den = 0;
    for (uint64_t k = 0; k < nAllele; ++k) den += w[k] * row[k];
    // A row without a positive finite weighted sum carries no information.
    if (!(den > 0) || !std::isfinite(den)) continue;
    for (uint64_t j = 0; j < nAllele; ++j) counts[j] += w[j] * row[j] / den;
  }
}

void SomaticLikelihoodModel::effectiveCountsFromLog10(uint64_t nRead, uint64_t nAllele,
                                                      const std::vector<double>& log10Likelihoods,
                                                      std::vector<double>& counts) {
  counts.assign(nAllele, 0.0);
  std::vector<double> row(nAllele);
  for (uint64_t i = 0; i < nRead; ++i) {
    // Normalisation works in place, so it gets a copy and the caller's matrix stays intact.
    for (uint64_t j = 0; j < nAllele; ++j) row[j] = log10Likelihoods[i * nAllele + j];
    MathUtil::normalize_log10(row, false, false);
    for (uint64_t j = 0; j < nAllele; ++j) counts[j] += row[j];
  }
}

// Fixed-point iteration from a flat start. Pseudocounts must be positive, since an allele without
// read support keeps only its prior and digamma needs x > 0. The output must not alias
// priorPseudocounts, which is still read after posterior is reset.
void SomaticLikelihoodModel::getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele,
                                                         const std::vector<double>& likelihoods,
                                                         const std::vector<double>& priorPseudocounts,
                                                         std::vector<double>& posterior) {
  SLM_CHECK(likelihoods.size() == nRead * nAllele);
  SLM_CHECK(priorPseudocounts.size() == nAllele);
  posterior.assign(nAllele, 1.0);
  if (nAllele == 0) return;
  std::vector<double> counts, next(nAllele);
  for (int it = 0; it < kMaxIterations; ++it) {
    effectiveCounts(nRead, nAllele, likelihoods, posterior, counts);
    double total = 0, change = 0;
    for (uint64_t j = 0; j < nAllele; ++j) {
      next[j] = counts[j] + priorPseudocounts[j];
      total += next[j];
      change += std::fabs(next[j] - posterior[j]);
    }
    posterior = next;
    // Stops once the summed absolute change is under 0.1% of the total: with 100 informative reads
    // and priors {1, 1}, under 0.102. At the iteration cap the latest estimate is kept.
    if (change < 0.001 * total) break;
  }
}

// Variational lower bound on the log10 evidence. The expected log-fraction terms cancel when alpha
// equals prior plus counts, leaving the two normalisations plus each read's expected log
// likelihood and assignment entropy. Both matrices must hold the same values, one in log10 and one
// linear.
double SomaticLikelihoodModel::log10Evidence(uint64_t nRead, uint64_t nAllele,
                                             const std::vector<double>& log10Likelihoods,
                                             const std::vector<double>& likelihoods,
                                             const std::vector<double>& priorPseudocounts) {
  SLM_CHECK(log10Likelihoods.size() == nRead*nAllele);
  SLM_CHECK(likelihoods.size() == log10Likelihoods.size());
  SLM_CHECK(priorPseudocounts.size() == nAllele);
  std::vector<double> alpha;
  getAlleleFractionsPosterior(nRead, nAllele, likelihoods, priorPseudocounts, alpha);
  // Must precede meanWeights, which would abort on an empty alpha.
  if (nAllele == 0) return 0;
  double evidence = log10DirichletNormalization(priorPseudocounts) - log10DirichletNormalization(alpha);
  std::vector<double> w;
  meanWeights(alpha, w);
  for (uint64_t i = 0; i < nRead; ++i) {
    const double* row = &likelihoods[i * nAllele];
    const double* lrow = &log10Likelihoods[i * nAllele];
    double den = 0;
    for (uint64_t k = 0; k < nAllele; ++k) den += w[k] * row[k];
    if (!(den > 0) || !std::isfinite(den)) continue;
    for (uint64_t j = 0; j < nAllele; ++j) {
      double r = w[j] * row[j] / den;
      evidence += r * lrow[j];
      // r * log10(r) tends to 0, but log10(0) is minus infinity; skipping tiny shares avoids NaN
      // and loses at most about 8e-8 per term.
      if (r >= 0.00000001) evidence -= r * std::log10(r);
    }
  }
  return evidence;
}

// Compares the full model with one lacking each allele in turn, under flat priors; positive odds
// favour keeping the allele. Column 0 is not tested, so odds[0] belongs to allele 1.
void SomaticLikelihoodModel::log10OddsPerAllele(uint64_t nRead, uint64_t nAllele,
                                                const std::vector<double>& log10Likelihoods,
                                                std::vector<double>& odds) {
  odds.assign(nAllele > 0 ? nAllele - 1 : 0, 0.0);
  if (nAllele <= 1) return;
  std::vector<double> lk(log10Likelihoods.size());
  for (size_t i = 0; i < lk.size(); ++i) lk[i] = std::pow(10.0, log10Likelihoods[i]);
  double full = log10Evidence(nRead, nAllele, log10Likelihoods, lk, std::vector<double>(nAllele, 1.0));
  std::vector<double> sub, subLk;
  for (uint64_t drop = 1; drop < nAllele; ++drop) {
    sub.clear();
    subLk.clear();
    for (size_t i = 0; i < log10Likelihoods.size(); ++i) {
      // Removes one column from the row-major matrix: with 3 alleles and drop = 1, indices 1, 4, 7
      // and so on are left out.
      if (i % nAllele == drop) continue;
      sub.push_back(log10Likelihoods[i]);
      subLk.push_back(lk[i]);
    }
    odds[drop - 1] = full - log10Evidence(nRead, nAllele - 1, sub, subLk, std::vector<double>(nAllele - 1, 1.0));
  }
}

// Returns germline / (germline + rest) in log10. The factor 2c(1 - c) + c * c is the
// Hardy-Weinberg chance of carrying at least one copy at frequency c, and (1 - c) squared that of
// none: 0.19 and 0.81 for c = 0.1. log10Prior must be below 0 to keep notPrior finite.
double SomaticLikelihoodModel::log10GermlinePosterior(double u, double v, double c, double log10Prior) {
  double notPrior = std::log10(1 - std::pow(10.0, log10Prior));
  double germline = std::log10(2 * c * (1 - c) + c * c) + u + v + notPrior;
  double rest = MathUtil::approx_log10_sum_pow10(2 * std::log10(1 - c) + v + log10Prior,
                                                 2 * std::log10(1 - c) + notPrior);
  return germline - MathUtil::approx_log10_sum_pow10(germline, rest);
}
