// The recalibration model: data points, multivariate Gaussian components in
// their variational-Bayes form, and the Gaussian mixture trained by
// variational-Bayes EM, evaluated into per-site log10 likelihoods, VQSLOD
// and culprit annotations.
//
// Matrices are dense, row-major dim x dim; LAPACK sees them column-major
// (that is transposed), which is harmless for the symmetric matrices it
// factorises here. Every pass over the sites is split into parts of
// `partsize` sites run as pool tasks and combined in part order, so a model
// depends on the data, the generator and partsize, never on the threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "algo/vqsr/java_random.h"

class thread_coop;
class BayesianMultivariateGaussian;

// One flag per annotation, packed: up to 64 in the object itself (no block
// of its own per site), more in one block.
class MissingFlags {
 public:
  class reference {
   public:
    reference(MissingFlags* f, size_t i) : f_(f), i_(i) {}
    operator bool() const { return f_->get(i_); }
    reference& operator=(bool v) {
      f_->set(i_, v);
      return *this;
    }
    reference& operator=(const reference& o) { return *this = static_cast<bool>(o); }

   private:
    MissingFlags* f_;
    size_t i_;
  };
  class const_iterator {
   public:
    const_iterator(const MissingFlags* f, size_t i) : f_(f), i_(i) {}
    bool operator*() const { return f_->get(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const MissingFlags* f_;
    size_t i_;
  };

  MissingFlags() = default;
  MissingFlags(std::initializer_list<bool> values) {
    assign(values.size(), false);
    size_t i = 0;
    for (bool v : values) set(i++, v);
  }
  MissingFlags(const MissingFlags& o) { *this = o; }
  MissingFlags& operator=(const MissingFlags& o) {
    if (this == &o) return *this;
    n_ = o.n_;
    bits_ = o.bits_;
    more_.reset();
    if (o.more_) {
      more_ = std::make_unique<uint64_t[]>(words(n_));
      std::copy_n(o.more_.get(), words(n_), more_.get());
    }
    return *this;
  }
  MissingFlags(MissingFlags&& o) noexcept = default;
  MissingFlags& operator=(MissingFlags&& o) noexcept = default;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void assign(size_t n, bool v) {
    n_ = static_cast<uint32_t>(n);
    bits_ = v ? ~uint64_t{0} : 0;
    more_.reset();
    if (n > 64) {
      more_ = std::make_unique<uint64_t[]>(words(n));
      std::fill_n(more_.get(), words(n), bits_);
    }
  }
  void resize(size_t n, bool v) {
    MissingFlags grown;
    grown.assign(n, v);
    for (size_t i = 0; i < std::min(n, static_cast<size_t>(n_)); ++i) grown.set(i, get(i));
    *this = std::move(grown);
  }
  bool operator[](size_t i) const { return get(i); }
  reference operator[](size_t i) { return reference(this, i); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, n_); }

 private:
  static size_t words(size_t n) { return (n + 63) / 64; }
  uint64_t& word(size_t i) { return more_ ? more_[i / 64] : bits_; }
  uint64_t word(size_t i) const { return more_ ? more_[i / 64] : bits_; }
  bool get(size_t i) const { return (word(i) >> (i % 64)) & 1; }
  void set(size_t i, bool v) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (v)
      word(i) |= bit;
    else
      word(i) &= ~bit;
  }

  uint32_t n_ = 0;
  uint64_t bits_ = 0;
  std::unique_ptr<uint64_t[]> more_;
};

// One point of the model space.
class Datum {
 public:
  Datum() = default;
  Datum(const Datum&) = default;
  Datum& operator=(const Datum&) = default;
  // Moves keep the values' blocks: merging a shard's sites copies nothing.
  Datum(Datum&&) noexcept = default;
  Datum& operator=(Datum&&) noexcept = default;
  virtual ~Datum() = default;
  // x gets n values (new ones 0), missing n flags (new ones set).
  virtual void resize(int n) {
    x.resize(n, 0.0);
    missing.resize(n, true);
  }

  double prior = 2.0;  // Phred while collected, then log10 odds
  double lod = 0;      // good-model log10 likelihood, then VQSLOD
  const BayesianMultivariateGaussian* assignedGaussian = nullptr;  // k-means only
  int culprit = -1;
  std::vector<double> x;
  MissingFlags missing;
};

// One site of the call set.
class VariantDatum : public Datum {
 public:
  bool known = false;
  bool truth = false;
  bool training = false;
  bool bad = false;
  bool ti = false;
  bool snp = false;
  bool outlier = false;
  bool aggre = false;
  uint16_t typeMask = 1;
  uint16_t altCount = 1;
  int32_t pos = 0;
  int32_t refLen = 0;
  int32_t contigIndex = 0;
};

// The model settings, copied whole into every mixture.
struct VarCalParams {
  double shrinkage = 1.0;
  double dirichlet = 0.001;
  double prior_counts = 20.0;
  double max_mq = 0;
  int32_t max_gaussians = -1;
  int32_t max_neg_gaussians = 2;
  int32_t kmeans_iter = 100;
  int32_t max_iter = 150;
  int32_t min_iter = 2;
  int32_t min_training_variants = 1000;
  int32_t iter_for_marginal = 20;
  int32_t iter_for_marginal_mode = 0;
  double std_thresh = 10.0;
  double prob_tol = 0.002;
  double min_accept_lod = -2000.0;
  double bad_lod_thresh = -5.0;
  int32_t consistent = 0;
  int32_t partsize = 131072;
  int32_t debug = 0;
};

// Dense square matrix, row-major.
struct SquareMatrix {
  int n = 0;
  std::vector<double> a;
  SquareMatrix() = default;
  explicit SquareMatrix(int order) : n(order), a(static_cast<size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return a[static_cast<size_t>(i) * n + j]; }
  double operator()(int i, int j) const { return a[static_cast<size_t>(i) * n + j]; }
  double* row(int i) { return a.data() + static_cast<size_t>(i) * n; }
  void zero() { std::fill(a.begin(), a.end(), 0.0); }
};

// 2 x sum of f(L(i,i)) over the Cholesky factor; f of the smallest normal
// double (printing the LAPACK info) when the matrix is not positive definite.
double logDeterminant(const SquareMatrix& m, double (*f)(double));
// Element (i, j) = element (j, i) for every i > j.
void copyUpperToLower(SquareMatrix& m);
// Determinant by LU factorisation (1 for order 0).
double luDeterminant(const SquareMatrix& m);

class MultivariateGaussian {
 public:
  explicit MultivariateGaussian(int dim);
  virtual ~MultivariateGaussian() = default;

  // mu[i] = 8u - 4 for i in order.
  void initializeRandomMu(JavaUtil::Random* random);
  // sigma = R R^T with R lower triangular, elements drawn column by column.
  void initializeRandomSigma(JavaUtil::Random* random);
  // sigmaInverse = sigma^-1; std::domain_error "Singular matrix" or
  // "Failed matrix inverse" when LAPACK fails.
  void invertSigma();
  double distanceSquared(const double* x) const;

  int dim;
  std::vector<double> mu;
  SquareMatrix sigma;
  SquareMatrix sigmaInverse;
  std::vector<const double*> sigmaInverseRows;

 protected:
  void cacheRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
 public:
  BayesianMultivariateGaussian(int dim, double hpA, double hpB, double hpLambda);

  // Diagonal loading by x until Cholesky succeeds (at most dim attempts),
  // then invertSigma; true when a factorisation succeeded.
  bool regularizeSigma(double x);
  void precomputeDenominatorForEvaluation();
  void precomputeDenominatorForVariationalBayes(double lambdaSum);
  double evaluateLog10(const double* x) const;
  double evaluateLog10(const Datum& d) const { return evaluateLog10(d.x.data()); }

  void resetAccumulators(int numParts, bool pointEstimates);
  void computeMean(int numParts, const std::vector<double>& m0, double beta);
  void computeSigma(int numParts, const std::vector<double>& m0, const SquareMatrix& s0, bool pointEstimates,
                    double beta, double alpha, double nu);

  void print(FILE* f, const char* prefix) const;

  double probSum = 0;
  double hp_a, hp_b, hp_lambda;
  double cachedDenomLog10 = 0;
  SquareMatrix shrinkageTerm;
  SquareMatrix scatter;
  double dataWeight = 0;
  double priorWeight = 0;
  std::vector<double> partSum;
  std::vector<std::vector<double>> partMu;
  std::vector<SquareMatrix> partSigma;
};

// The values of sites 0 .. n-1 of a list, read from a dense row-major copy
// (n x dim) when one is set, else through the sites.
struct SiteRows {
  const std::vector<Datum*>& data;
  const double* dense;
  int dim;
  const double* operator()(size_t i) const { return dense ? dense + i * dim : data[i]->x.data(); }
};

class GaussianMixtureModel {
 public:
  GaussianMixtureModel(int numGaussians, int dim, const VarCalParams& params, JavaUtil::Random* random);
  virtual ~GaussianMixtureModel();
  GaussianMixtureModel(const GaussianMixtureModel&) = delete;
  GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

  void train(const std::vector<Datum*>& data);
  void initRandomModel(const std::vector<Datum*>& data, int kmeansIterations);
  void kmeansAssign(const std::vector<Datum*>& data);
  void kmeansUpdate(const std::vector<Datum*>& data);
  void EStep(const std::vector<Datum*>& data);
  void MStep(const std::vector<Datum*>& data);
  double updateMixtureWeights();
  void evaluateModelParam(const std::vector<Datum*>& data);

  // isBad false: lod = log10 likelihood; true: lod = prior + lod - L_bad.
  void evaluateData(const std::vector<Datum*>& data, bool isBad);
  void evaluateDataPart(const std::vector<Datum*>& data, size_t begin, size_t end, bool isBad,
                        JavaUtil::Random* g);
  double evaluateDatumLog10(Datum& d, JavaUtil::Random* g) const;
  double evaluateDatumMarginalized(Datum& d, JavaUtil::Random* g) const;
  double evaluateDatumInOneDimension(const Datum& d, int a) const;

  void print(FILE* f) const;

  int numGaussians;
  int dim;
  VarCalParams params;
  std::vector<double> priorMean;
  SquareMatrix priorInverseScale;
  std::vector<BayesianMultivariateGaussian*> gaussians;
  std::vector<double> mixtureWeightLog10;
  std::vector<std::vector<double>> responsibilities;
  bool readyForEvaluation = false;
  std::atomic<bool> usable{true};
  JavaUtil::Random* random;
  thread_coop* pool = nullptr;

 private:
  void EStepCompute(const std::vector<Datum*>& data, size_t begin, size_t end);
  double mixtureLog10(const double* x) const;
  // The training list's values, copied once per train() into one block so
  // that the passes over it stream instead of chasing every site's vector.
  SiteRows rows(const std::vector<Datum*>& data) const {
    return {data, &data == denseOf ? dense.data() : nullptr, dim};
  }
  std::vector<double> dense;
  const std::vector<Datum*>* denseOf = nullptr;
  // max_k v_k and sum_k 10^(v_k - max), v_k = log10 weight + component term.
  void mixtureTerms(const double* x, double* maxOut, double* sumOut) const;
};

// The parameter update shared by the M-step and the point-estimate step.
void computeGaussianParams(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& r,
                           std::vector<BayesianMultivariateGaussian*>& gaussians, const std::vector<double>& m0,
                           const SquareMatrix& s0, thread_coop* pool, int partsize, bool pointEstimates,
                           double shrinkage, double dirichlet, double priorCounts,
                           const double* dense = nullptr);
// culprit of every datum: the annotation with the smallest good - bad
// one-dimensional log10 likelihood (ties: the lowest index; -1 for none).
void findCulprit(const std::vector<Datum*>& data, const GaussianMixtureModel* good,
                 const GaussianMixtureModel* bad);
// In place: for k = 1 .. size-1, exchange k with (int)(nextDouble * (k+1)).
void shuffleData(std::vector<Datum*>& data, JavaUtil::Random* random);

// Part split: numParts = (n - 1) / partsize + 1 (so n = 0 gives one empty
// part unless partsize is 1); fn(p, begin, end) for every part, as pool
// tasks when pool is set (futures awaited in part order, the first stored
// exception rethrown after all have finished), else inline in order.
int partCount(size_t n, int partsize);
void runParts(thread_coop* pool, size_t n, int partsize, const std::function<void(int, size_t, size_t)>& fn);
// fn(p, c, begin, end) for every part p of runParts and component c in
// [0, components), each pair its own pool task: a pair's result depends only
// on its own inputs, so the split does not change any sum.
void runPartComponents(thread_coop* pool, size_t n, int partsize, int components,
                       const std::function<void(int, int, size_t, size_t)>& fn);
// Work whose result per site does not depend on the split (E-step
// responsibilities, k-means assignment, culprits) runs in runParts pieces of
// this many sites, whatever partsize is, so that every thread has work.
constexpr int kSiteGrain = 16384;
