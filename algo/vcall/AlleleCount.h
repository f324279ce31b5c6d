// Allele-count models: from per-sample genotype likelihoods at one site to
// the probability that no alternate allele is present, a maximum-likelihood
// allele count per alternate allele and a per-allele posterior of absence.
//
// Five models, all pure functions of their arguments:
//   BiAllelicDiploidACModel / BiAllelicACModel   exact recursion over the
//       total alternate count, one alternate allele (diploid / any ploidy);
//   MultiAllelicDiploidACModel / MultiAllelicACModel   the exact model run
//       once per alternate allele on collapsed likelihoods, alleles ranked by
//       confidence for their priors, then once on "reference or not";
//   MultinomialACModel   expectation-maximisation of allele frequencies.
//
// GenotypeIndex walks the genotypes of one ploidy in VCF order.
//
// DepthProfile is the per-worker rolling store of per-locus depth that the
// haplotype callers query before they call a region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// One sample at one site.
struct GenotypeLikelihoods {
  int32_t tag = 0;          // the filling caller's; never read here
  int32_t ploidy = 2;
  std::vector<double> gl;   // log10 likelihoods in VCF genotype order; empty: no data
};

struct AlleleCountResult {
  double log10LikelihoodAC0 = 0;    // total alternate count 0 ...
  double log10LikelihoodACgt0 = 0;  // ... and above 0, normalised together
  double log10PriorAC0 = 0;
  double log10PriorACgt0 = 0;
  double log10PosteriorAC0 = 0;     // QUAL = -10 * this
  double log10PosteriorACgt0 = 0;
  std::vector<int> mleAlleleCounts;          // per alternate allele
  std::vector<double> log10PosteriorAbsent;  // per alternate allele
};

// Genotypes of `ploidy` copies over counts.size() alleles, as copy counts,
// enumerated in VCF order: for diploids j/k (j <= k) has index k(k+1)/2 + j.
struct GenotypeIndex {
  int index = -1;           // -1: no current genotype
  int ploidy = 0;
  std::vector<int> counts;  // copies of each allele; entry 0 is the reference

  // Number of genotypes of ploidy p over n alleles: C(p + n - 1, n - 1).
  static int64_t numGenotypes(int p, int n);

  // First genotype (all reference) of ploidy p; index -1 when p is 0.
  void reset(int p);
  // The next genotype; index -1 after the last. Needs two alleles or more.
  void next();
  // Sets one count and leaves the index stale until recalc().
  void set(size_t allele, int c);
  // Ploidy and index from the counts.
  void recalc();
};

// Log10 posteriors of every genotype of one sample of ploidy p under
// Hardy-Weinberg proportions of the given log10 allele frequencies; the
// number of alleles is gi.counts.size(). out holds numGenotypes(p, n)
// values; gi is scratch.
void multinomial_genotype_posteriors(double* out, const double* log10Freqs, const double* gl, int p,
                                     GenotypeIndex& gi);

// Exact models for one alternate allele. log10Priors[i] is the log10 prior
// of a total alternate count i and must cover the participating samples'
// chromosomes.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result, bool unused);

struct BiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                      AlleleCountResult& result);
};
struct BiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                      AlleleCountResult& result);
};
struct MultiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                      AlleleCountResult& result);
};
struct MultiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                      AlleleCountResult& result);
};
// alleleCountPriors: alts + 1 linear pseudo-counts, the reference first.
struct MultinomialACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                      const std::vector<double>& alleleCountPriors, AlleleCountResult& result);
};

// Two per-locus integer series over a moving stretch of one contig: the
// depth a caller counted, and optionally a second count over the same loci.
class DepthProfile {
 public:
  // Starts over at start - window/2 (0 when that would be negative).
  void reset(uint32_t start, int window);
  // Makes the first series end at `end` and copies values[0 .. end-start)
  // to loci start .. end-1. Needs origin <= start.
  void setFirst(uint32_t start, uint32_t end, const int* values);
  void setSecond(uint32_t start, uint32_t end, const int* values);
  // Smallest mean over windows centred at a .. b, rounded up; 0 when no
  // full window fits the stored values.
  int minWindowMean(uint32_t a, uint32_t b) const;
  // Upper median of the first series over [a, b).
  int median(uint32_t a, uint32_t b) const;
  // Sum of the second series over the sum of the first, over [a, b).
  uint64_t ratio(uint32_t a, uint32_t b) const;
  // Drops what lies before pos - window/2.
  void advance(uint32_t pos);

  uint32_t origin() const { return origin_; }
  size_t size() const { return firstSeries.size(); }

 private:
  static void setSeries(std::deque<int>& s, uint32_t origin, uint32_t start, uint32_t end, const int* values);

  std::deque<int> firstSeries;
  std::deque<int> secondSeries;
  uint32_t origin_ = 0;
  int window = 0;
};
