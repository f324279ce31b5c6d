// Dirichlet-multinomial allele-fraction model of a somatic site: each read
// carries a likelihood per allele, the allele fractions a Dirichlet prior.
// A mean-field variational fit gives the posterior pseudocounts and a log10
// evidence; the evidence with and without an allele gives its log10 odds.
//
// Matrices are flat, read-major: entry (read i, allele j) at i * nAllele + j.
// All operations are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SomaticLikelihoodModel {
 public:
  // Iteration cap of the variational fit; valid input converges far sooner.
  static constexpr int kMaxIterations = 1000;

  static double digamma(double x);
  static void getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                          const std::vector<double>& priorPseudocounts,
                                          std::vector<double>& posterior);
  static double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                              const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);
  static void log10OddsPerAllele(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                                 std::vector<double>& odds);
  static double log10DirichletNormalization(const std::vector<double>& alpha);
  static void log10MeanWeights(const std::vector<double>& alpha, std::vector<double>& out);
  static void meanWeights(const std::vector<double>& alpha, std::vector<double>& out);
  static void effectiveCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                              const std::vector<double>& alpha, std::vector<double>& counts);
  static void effectiveCountsFromLog10(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                                       std::vector<double>& counts);
  static double log10GermlinePosterior(double u, double v, double c, double log10Prior);
};
