// SomaticClustering: the allele-fraction model of the somatic calls that
// TNfilter learns from the call set it filters.
//
// Every recorded ALT allele is one datum (TLOD in natural-log units, tumor
// ALT count and depth, the filters' artifact and non-somatic
// probabilities). learn() fits a mixture of beta-binomial clusters
// (background, high allele fraction) and binomial clusters found at peaks of
// the allele-fraction density, and the per-indel-length log priors of
// somatic variants. The filters then ask for likelihoods, priors and the
// probability that an allele is a sequencing error. Natural logarithms
// throughout.
//
// A value type: copies carry the data; the prior table is guarded by a mutex
// of each object's own, since prior lookups may add entries while several
// threads query the same model.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/locus.h"

class VariantGetter;

class SomaticClustering {
 public:
  struct Cluster {
    double alpha = 1;
    double beta = 1;
    double log_weight = 0;
    double mean = 0;  // binomial clusters only
    double learning_rate = 0.01;
    int32_t epochs = 10;
    double log_norm = 0;  // lgamma(alpha + beta) - lgamma(alpha) - lgamma(beta)
    double relative_sd = 0.01;
    int32_t kind = 0;  // 0 beta-binomial, 1 binomial

    void setShape(double a, double b);
    // A narrow beta of mean m (capped at 1 - relative_sd).
    void setMean(double m);
    // ln BB(k | n) under this cluster.
    double logLikelihood(int k, int n) const;
  };

  struct Datum {
    double tlod = 0;  // natural-log units
    int32_t alt_count = 0;
    int32_t depth = 0;
    double artifact_prob = 0;
    int32_t indel_length = 0;
    double non_somatic_prob = 0;
  };

  static constexpr int kMaxIndel = 10;
  static constexpr double kProbCutoff = 0.9;
  static constexpr int kDiscoveryAttempts = 5;
  static constexpr int kEmIterations = 5;
  static constexpr int kQuantiles = 50;
  static constexpr double kPeakQuantile = 0.1;
  static constexpr double kMaxNewWeight = 0.9;

  explicit SomaticClustering(double callable_sites = 0);
  SomaticClustering(const SomaticClustering& other);
  SomaticClustering& operator=(const SomaticClustering& other);

  // Records the record's non-symbolic ALT alleles (one probability of each
  // list per ALT allele). Throws InvalidArgument when TLOD, AD and ALT
  // counts disagree.
  void accumulate(const VariantGetter& record, const std::string& tumor_sample,
                  const std::vector<double>& artifact_probs, const std::vector<double>& non_somatic_probs);
  // Takes over a copy's data, prior entries and artifact count.
  void merge(const SomaticClustering& other);
  // Fits the model to the data recorded since the last call, then drops them.
  void learn(const std::vector<Contig>& contigs);

  double log_likelihood_given_somatic(int alt_count, int depth) const;
  double log_variant_prior(int indel_length) const;
  double error_probability(const Datum& d) const;
  void merge_priors(const SomaticClustering& other);
  // The metadata lines of the statistics file.
  std::string write_metadata() const;

  std::vector<double> cluster_log10_terms(int k, int n, bool normalise, bool in_log10) const;
  std::vector<double> cluster_posteriors(int k, int n) const;
  void em_iteration(bool learn_priors);
  void discover_clusters();
  std::vector<double> af_quantiles(int count) const;
  // Peaks (allele fraction of the highest point, area) of a density y at x.
  static std::vector<std::pair<double, double>> identify_peaks(const std::vector<double>& af_quantiles,
                                                               const std::vector<double>& background_quantiles);
  // (1 - artifact) (1 - non-somatic) (1 - error probability).
  double somaticWeight(const Datum& d) const;
  // The digamma function for x > 0 (recurrence up to 10, then the
  // asymptotic series), accurate to a few units in the last place.
  static double digamma(double x);
  // digamma(x) - digamma(y) with one logarithm.
  static double digammaDifference(double x, double y);

  double callableSites;
  // contig -> position -> data in recording order
  std::map<std::string, std::map<uint32_t, std::vector<Datum>>> data;
  std::vector<std::string> contigOrder;
  double log_variant_vs_artifact_prior;
  int32_t artifactCount = 0;
  bool initialized = false;
  std::vector<Cluster> clusters;
  // Threads learn() may use for the per-datum weights (the result does not
  // depend on it).
  int threads = 1;

  // The prior table (lengths -10 to 10, and any length looked up since).
  std::map<int32_t, double> priors() const;
  void setPrior(int32_t length, double value);

 private:
  struct DataView;
  // The data in data order: contigs of the contig order, positions ascending.
  template <class F>
  void forEachDatum(F&& fn) const;
  void emStep(const DataView& v, bool learn_priors);
  // The sequential gradient steps of a beta-binomial cluster's shapes.
  static void fitShapes(Cluster& cl, const std::vector<double>& resp, const std::vector<int32_t>& counts);
  std::vector<double> afQuantiles(const DataView& v, int count) const;
  // Per datum of the view, somaticWeight.
  std::vector<double> somaticWeights(const DataView& v) const;
  // Per cluster, the beta-binomial term of error_probability without TLOD
  // and weight.
  void errorTerms(int k, int n, double* out) const;
  double errorProbabilityFrom(const double* terms, const Datum& d, double prior, double other) const;
  // errorTerms of the pair, then each cluster's logLikelihood, from this
  // thread's memo of the current shapes; valid until the next call.
  const double* memoTerms(int k, int n) const;

  mutable std::mutex priorMutex;
  mutable std::map<int32_t, double> variant_priors;
};

// (1 - e^b) / (e^b e^a + 1 - e^b): the probability of the other hypothesis
// given the natural-log odds a of the variant and its natural-log prior b.
double posterior_error_probability(double log_odds, double log_prior);
