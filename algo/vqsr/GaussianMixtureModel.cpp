/*
 * Fits a mixture of Gaussians to sites by variational Bayes and scores sites by their log10
 * density under it. train() seeds the components with random means refined by k-means, alternates
 * EStep and MStep until the mixture weights settle, then replaces the posterior parameters with
 * plain weighted means and covariances. evaluateData() runs first on the good model, which leaves
 * its log density in each site's lod, then on the bad model, which turns that value into the final
 * score. Parallel sums are kept per part and folded in part order, so rounding does not depend on
 * which thread finishes first.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/coop.h"
#include "base/lapack.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "base/specfunc.h"

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
// The log10 of e^(-q/2) is q times this, so a quadratic form goes straight to log10 units.
constexpr double kMinusHalfOverLn10 = -0.21714724095162588;
constexpr double kHalfOverLn10 = 0.21714724095162588;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Plain double(double) functions for logDeterminant; the one passed in sets the base of its
// result.
double log10Fn(double v) { return std::log10(v); }
double lnFn(double v) { return std::log(v); }

// Cholesky of a copy of m (uplo "L"); the LAPACK info.
int cholesky(const SquareMatrix& m, SquareMatrix* out = nullptr) {
  SquareMatrix copy = m;
  int n = m.n, info = 0;
  // LAPACK reads columns while the matrix is stored by rows, so "L" here is the triangle (i, j)
  // with j >= i. The factorization overwrites its input, hence the copy; the other triangle keeps
  // the values of m.
  dpotrf_("L", &n, copy.a.data(), &n, &info, 1);
  if (out) *out = std::move(copy);
  return info;
}

// The Cholesky info of m (uplo "L"), with a factor whose smallest pivot is
// at rounding level (its square at most dim x DBL_EPSILON x the largest
// diagonal element) counted as not positive definite: 1 + the place of
// that pivot. A covariance with an annotation constant over its sites is
// singular; rounding alone decides whether LAPACK finds a tiny positive or
// a negative pivot there, and a tiny positive one gives the annotation a
// variance of about 1e-30 that outweighs every other annotation.
int singularToWorkingPrecision(const SquareMatrix& m) {
  SquareMatrix factor;
  int info = cholesky(m, &factor);
  if (info != 0) return info;
  double largest = 0;
  for (int i = 0; i < m.n; ++i) largest = std::max(largest, m(i, i));
  // The limit scales with the matrix: for 4 dimensions and a largest diagonal element of 1 it is
  // about 8.9e-16, so a squared pivot of 1e-30 counts as singular although LAPACK accepted it.
  const double floor = m.n * DBL_EPSILON * largest;
  for (int i = 0; i < m.n; ++i)
    if (factor(i, i) * factor(i, i) <= floor) return i + 1;
  return 0;
}

}  // namespace

// The determinant is the squared product of the factor's diagonal, so its log is twice the sum of
// f over that diagonal. For a diagonal matrix (4, 9) the factor has 2 and 3, and log10 gives 2 x
// (0.301 + 0.477) = 1.556, the log10 of 36. An empty matrix gives 0, the log of 1.
double logDeterminant(const SquareMatrix& m, double (*f)(double)) {
  if (m.n == 0) return 0;
  SquareMatrix factor;
  int info = cholesky(m, &factor);
  if (info != 0) {
    fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
    // A matrix that is not positive definite yields a finite, very low value, about -307.7 in
    // log10, and a message rather than an exception.
    return f(DBL_MIN);
  }
  double sum = 0;
  for (int i = 0; i < m.n; ++i) sum += f(factor(i, i));
  return 2 * sum;
}

// Needed after dpotri and after the scatter kernels, which fill just the elements with column >=
// row; later code reads the full matrix.
void copyUpperToLower(SquareMatrix& m) {
  for (int i = 1; i < m.n; ++i)
    for (int j = 0; j < i; ++j) m(i, j) = m(j, i);
}

// The product of the LU pivots, negated once per row swap. Unlike logDeterminant it also takes
// matrices that are not positive definite, so print() can show a zero or negative determinant.
double luDeterminant(const SquareMatrix& m) {
  if (m.n == 0) return 1;
  SquareMatrix copy = m;
  int n = m.n, info = 0;
  std::vector<int> piv(n);
  dgetrf_(&n, &n, copy.a.data(), &n, piv.data(), &info);
  double det = 1;
  for (int i = 0; i < n; ++i) {
    det *= copy(i, i);
    // LAPACK numbers rows from 1, so piv[i] == i + 1 means row i stayed in place. For the rows (0,
    // 1) and (1, 0) piv is {2, 2}: one swap, pivots 1 and 1, determinant -1.
    if (piv[i] != i + 1) det = -det;
  }
  return det;
}

// --- MultivariateGaussian ------------------------------------------------

MultivariateGaussian::MultivariateGaussian(int d)
    : dim(d), mu(d, 0.0), sigma(d), sigmaInverse(d), sigmaInverseRows(d, nullptr) {}

// Each coordinate is uniform in [-4, 4): a draw of 0.75 gives 2.
void MultivariateGaussian::initializeRandomMu(JavaUtil::Random* random) {
  for (int i = 0; i < dim; ++i) mu[i] = 8 * random->nextDouble() - 4;
}

// Builds sigma as r times its transpose, with r lower triangular. The entries of r have a
// magnitude of at least 0.55, so its diagonal has no zero and the product is positive definite, as
// the first invertSigma() requires.
void MultivariateGaussian::initializeRandomSigma(JavaUtil::Random* random) {
  SquareMatrix r(dim);
  for (int j = 0; j < dim; ++j)
    for (int i = j; i < dim; ++i) {
      // The value is drawn before the sign, column by column. Swapping the two draws or the loops
      // would change the starting model for a given seed.
      double u = random->nextDouble();
      bool negative = random->nextBoolean();
      r(i, j) = (negative ? -1.0 : 1.0) * (0.55 + 1.25 * u);
    }
  for (int i = 0; i < dim; ++i)
    for (int k = 0; k < dim; ++k) {
      double s = 0;
      // The sum runs over the whole row, so it counts on the entries of r above the diagonal still
      // being zero.
      for (int m = 0; m < dim; ++m) s += r(i, m) * r(k, m);
      sigma(i, k) = s;
    }
}

// Inverts through the Cholesky factor and throws std::domain_error when sigma is not positive
// definite. sigma is left as it is, and sigmaInverse is replaced only after both LAPACK steps
// succeed.
void MultivariateGaussian::invertSigma() {
  SquareMatrix inv = sigma;
  int n = dim, info = 0;
  dpotrf_("L", &n, inv.a.data(), &n, &info, 1);
  if (info != 0) throw std::domain_error("Singular matrix");
  dpotri_("L", &n, inv.a.data(), &n, &info, 1);
  if (info != 0) throw std::domain_error("Failed matrix inverse");
  // dpotri writes one triangle; the other still holds old values of sigma until this copy.
  copyUpperToLower(inv);
  sigmaInverse = std::move(inv);
}

// No square root: k-means just compares distances, and squaring keeps their order.
double MultivariateGaussian::distanceSquared(const double* x) const {
  double s = 0;
  for (int i = 0; i < dim; ++i) {
    double d = mu[i] - x[i];
    s += d * d;
  }
  return s;
}

// The row pointers go into sigmaInverse's storage, which invertSigma() replaces, so this must
// follow each inversion before evaluateLog10() is called.
void MultivariateGaussian::cacheRows() {
  for (int i = 0; i < dim; ++i) sigmaInverseRows[i] = sigmaInverse.row(i);
}

// --- BayesianMultivariateGaussian -----------------------------------------

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d, double hpA, double hpB, double hpLambda)
    : MultivariateGaussian(d), hp_a(hpA), hp_b(hpB), hp_lambda(hpLambda), shrinkageTerm(d), scatter(d) {}

// Adds x to the diagonal until sigma can be inverted, testing at most dim times. With dim 3 and x
// = 1e-4 the tests see sigma plus 0, 1e-4 and 2e-4. False means that no test passed; invertSigma()
// then either accepts the last sum or throws.
bool BayesianMultivariateGaussian::regularizeSigma(double x) {
  if (probSum < 1e-10) {
    // A component with practically no weight has no usable covariance, so it gets a small round
    // one, x on the diagonal, and a weight whose log is finite.
    probSum = 1e-10;
    sigma.zero();
    for (int i = 0; i < dim; ++i) sigma(i, i) = x;
  }
  bool ok = false;
  for (int attempt = 0; attempt < dim; ++attempt) {
    int info = singularToWorkingPrecision(sigma);
    if (info == 0) {
      ok = true;
      break;
    }
    // A negative info reports a bad argument to LAPACK, which a larger diagonal cannot cure.
    if (info < 0) break;
    for (int i = 0; i < dim; ++i) sigma(i, i) += x;
  }
  invertSigma();
  return ok;
}

// Prepares evaluateLog10() for the plain normal density: the constant is the log10 of 1 / sqrt((2
// pi)^dim x det). For two dimensions and a unit sigma it is about -0.798. The mixture weight is
// not included; mixtureTerms() adds it.
void BayesianMultivariateGaussian::precomputeDenominatorForEvaluation() {
  invertSigma();
  cacheRows();
  cachedDenomLog10 = -(dim / 2.0) * kLog10TwoPi - 0.5 * logDeterminant(sigma, log10Fn);
}

// Prepares evaluateLog10() for EStep. During the fit sigma holds the posterior's inverse scale
// matrix, not a covariance, so hp_a times its inverse is the expected precision, and its log
// determinant is subtracted. The digamma terms in hp_lambda and lambdaSum are the expected log of
// the mixture weight, so EStepCompute must not add the weight again. lambdaSum is the total of
// hp_lambda over the components.
void BayesianMultivariateGaussian::precomputeDenominatorForVariationalBayes(double lambdaSum) {
  invertSigma();
  for (double& v : sigmaInverse.a) v *= hp_a;
  cacheRows();
  double s = 0;
  for (int i = 0; i < dim; ++i) s += DPSI((hp_a - i) / 2);
  double ld = logDeterminant(sigma, lnFn);
  // The terms are natural logs; the division by ln 10 brings them to the log10 units of the
  // quadratic form.
  cachedDenomLog10 =
      (0.5 * (dim * kLn2 + s - ld) + DPSI(hp_lambda) - DPSI(lambdaSum) - dim / (2 * hp_b)) / kLn10;
}

// What the value means depends on the precompute method called last: after the variational one it
// is an expected log that includes the mixture weight, after the evaluation one a log density
// without it. Nothing is written, so threads may share the component.
double BayesianMultivariateGaussian::evaluateLog10(const double* x) const {
  // d_j = x_j - mu_j is recomputed where needed: no scratch space per call.
  double q = 0;
  for (int i = 0; i < dim; ++i) {
    const double* row = sigmaInverseRows[i];
    double s = 0;
    for (int j = 0; j < dim; ++j) s += row[j] * (x[j] - mu[j]);
    q += s * (x[i] - mu[i]);
  }
  return q * kMinusHalfOverLn10 + cachedDenomLog10;
}

// Gives each part its own slot, so the tasks can add without locks. It has to run before they
// start, because the slots are resized here.
void BayesianMultivariateGaussian::resetAccumulators(int numParts, bool pointEstimates) {
  std::fill(mu.begin(), mu.end(), 0.0);
  probSum = pointEstimates ? 0 : 1e-10;
  sigma.zero();
  shrinkageTerm.zero();
  scatter.zero();
  partSum.assign(numParts, 0.0);
  partMu.assign(numParts, std::vector<double>(dim, 0.0));
  partSigma.assign(numParts, SquareMatrix(dim));
}

// Leaves mu at the mean of the data alone, because the scatter is taken about that mean;
// computeSigma() blends in the prior mean afterwards. The shrinkage term holds the pull between
// the two means: with probSum 30 and beta 10, w is 0.75 and the outer product of mu - m0 is scaled
// by 7.5.
void BayesianMultivariateGaussian::computeMean(int numParts, const std::vector<double>& m0, double beta) {
  for (int p = 0; p < numParts; ++p) {
    probSum += partSum[p];
    for (int i = 0; i < dim; ++i) mu[i] += partMu[p][i];
  }
  // Keeps a component without any weight from dividing zero by zero; its mean becomes 0.
  if (probSum < 1e-10) probSum = 1e-10;
  for (int i = 0; i < dim; ++i) mu[i] /= probSum;
  double w = probSum / (beta + probSum);
  dataWeight = w;
  priorWeight = 1 - w;
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j < dim; ++j) shrinkageTerm(i, j) = ((beta * w) * (mu[i] - m0[i])) * (mu[j] - m0[j]);
}

// Adds scatter, prior and shrinkage term into sigma. It needs dataWeight, priorWeight and
// shrinkageTerm from computeMean() and must wait for the scatter tasks, since it moves the mu they
// read.
void BayesianMultivariateGaussian::computeSigma(int numParts, const std::vector<double>& m0, const SquareMatrix& s0,
                                                bool pointEstimates, double beta, double alpha, double nu) {
  for (int p = 0; p < numParts; ++p)
    for (size_t e = 0; e < scatter.a.size(); ++e) scatter.a[e] += partSigma[p].a[e];
  copyUpperToLower(scatter);
  // The order scatter, s0, shrinkage term is part of the result: grouping the additions
  // differently could change the last bits.
  for (size_t e = 0; e < sigma.a.size(); ++e) sigma.a[e] += scatter.a[e];
  for (size_t e = 0; e < sigma.a.size(); ++e) sigma.a[e] += s0.a[e];
  for (size_t e = 0; e < sigma.a.size(); ++e) sigma.a[e] += shrinkageTerm.a[e];
  for (int i = 0; i < dim; ++i) mu[i] = priorWeight * m0[i] + dataWeight * mu[i];
  // A point estimate divides by the total weight to get a covariance and leaves the
  // hyperparameters alone. In the variational case sigma stays an undivided sum, and the weight
  // goes into the hyperparameters that the next EStep reads.
  if (pointEstimates) {
    for (double& v : sigma.a) v /= probSum;
  } else {
    hp_a = probSum + nu;
    hp_b = probSum + beta;
    hp_lambda = probSum + alpha;
  }
}

void BayesianMultivariateGaussian::print(FILE* f, const char* prefix) const {
  fprintf(f, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n", prefix,
          hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, luDeterminant(sigma));
  char num[64];
  std::string line = std::string(prefix) + "mu = [ ";
  for (int i = 0; i < dim; ++i) {
    snprintf(num, sizeof num, "%5.6f\t", mu[i]);
    line += num;
  }
  // Drops the tab after the last number.
  if (dim > 0) line.pop_back();
  line += " ]";
  fprintf(f, "%s\n", line.c_str());
  for (int i = 0; i < dim; ++i) {
    line = i == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
    for (int j = 0; j < dim; ++j) {
      snprintf(num, sizeof num, "%5.6f\t", sigma(i, j));
      line += num;
    }
    if (dim > 0) line.pop_back();
    fprintf(f, "%s\n", line.c_str());
  }
}

// --- part split -------------------------------------------------------------

int partCount(size_t n, int partsize) {
  // Rounds up: 2500 items in parts of 1000 give 2499 / 1000 + 1 = 3. The signed type matters for n
  // = 0, where -1 / 1000 truncates to 0 and gives one empty part, while a part size of 1 gives
  // none.
  long long parts = (static_cast<long long>(n) - 1) / partsize + 1;
  return static_cast<int>(parts);
}

// Calls fn(part, begin, end) for each part, in order on the calling thread when there is no pool,
// else as one task per part. The cuts depend on n and partsize alone, not on the number of
// threads.
void runParts(thread_coop* pool, size_t n, int partsize, const std::function<void(int, size_t, size_t)>& fn) {
  int parts = partCount(n, partsize);
  auto range = [&](int p, size_t& b, size_t& e) {
    // Clamping shortens the last part: for 2500 items in parts of 1000, part 2 is [2000, 2500).
    b = std::min(n, static_cast<size_t>(p) * partsize);
    e = std::min(n, (static_cast<size_t>(p) + 1) * partsize);
  };
  if (!pool) {
    for (int p = 0; p < parts; ++p) {
      size_t b, e;
      range(p, b, e);
      fn(p, b, e);
    }
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(parts);
  for (int p = 0; p < parts; ++p) {
    size_t b, e;
    range(p, b, e);
    // fn is held by reference, so a task must not outlive this call; p, b and e change with the
    // loop and are copied.
    thread_coop::task_type task([&fn, p, b, e] { fn(p, b, e); });
    // The future has to be taken first, as the next line moves the task and its promise away.
    futures.push_back(task.promise.get_future());
    pool->enqueue(std::move(task));
  }
  wait_each(pool, futures);  // the first failure, in part order
}

// Runs one task per pair of part and component, so a few parts can still occupy many threads. With
// 3 components, task 7 is part 2, component 1.
void runPartComponents(thread_coop* pool, size_t n, int partsize, int components,
                       const std::function<void(int, int, size_t, size_t)>& fn) {
  const int parts = partCount(n, partsize);
  runParts(pool, static_cast<size_t>(parts) * components, 1, [&](int t, size_t, size_t) {
    const int p = t / components;
    const size_t b = std::min(n, static_cast<size_t>(p) * partsize);
    const size_t e = std::min(n, (static_cast<size_t>(p) + 1) * partsize);
    fn(p, t % components, b, e);
  });
}

// --- GaussianMixtureModel ------------------------------------------------------

GaussianMixtureModel::GaussianMixtureModel(int k, int d, const VarCalParams& p, JavaUtil::Random* r)
    : numGaussians(k), dim(d), params(p), priorMean(d, 0.0), priorInverseScale(d), random(r) {
  // MStep adds this small diagonal to each sigma, which keeps it positive definite even for a
  // component that attracts no sites.
  for (int i = 0; i < d; ++i) priorInverseScale(i, i) = 1.0 / 200;
  for (int i = 0; i < k; ++i)
    gaussians.push_back(new BayesianMultivariateGaussian(d, p.prior_counts, p.shrinkage, p.dirichlet));
  mixtureWeightLog10.assign(k, std::log10(1.0 / k));
  responsibilities.assign(k, {});
}

// The model owns its components. A site's assignedGaussian points to one of them and dangles from
// here on.
GaussianMixtureModel::~GaussianMixtureModel() {
  for (BayesianMultivariateGaussian* g : gaussians) delete g;
}

void GaussianMixtureModel::train(const std::vector<Datum*>& data) {
  dense.resize(data.size() * static_cast<size_t>(dim));
  // A contiguous copy of the sites, dim values per site, so that the repeated passes need not
  // follow a pointer for each one.
  runParts(pool, data.size(), kSiteGrain, [&](int, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) std::copy_n(data[i]->x.data(), dim, dense.data() + i * dim);
  });
  denseOf = &data;
  initRandomModel(data, params.kmeans_iter);
  if (params.debug) {
    fprintf(stderr, "Model after random init\n");
    print(stderr);
  }
  bool estepRan = false;
  for (int i = 0; i < params.max_iter; ++i) {
    // MStep reads the responsibilities written here. The first pass works from the k-means means,
    // the random sigmas and the hyperparameters given to the constructor.
    EStep(data);
    estepRan = true;
    MStep(data);
    double delta = updateMixtureWeights();
    if (params.debug) fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
    // i counts from 0, so with min_iter = 5 the earliest stop is at i = 4, after five rounds.
    // max_iter still ends the loop if it is smaller.
    if (i >= params.min_iter - 1 && params.prob_tol > delta) break;
  }
  // Without any iteration the point estimates still need responsibilities.
  if (!estepRan) EStep(data);
  // Uses the responsibilities of the last EStep and reads the dense copy, so it comes before the
  // buffer is released.
  evaluateModelParam(data);
  denseOf = nullptr;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<double>().swap(dense);
  if (params.debug) {
    fprintf(stderr, "Model after EM\n");
    print(stderr);
  }
}

// Draws all means, then lets k-means draw again for empty clusters, then draws the sigmas. All
// draws come from one generator on the calling thread, so this order fixes the starting model for
// a seed.
void GaussianMixtureModel::initRandomModel(const std::vector<Datum*>& data, int kmeansIterations) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("VBEM::initRandomModel");
  ResourceProfiler::Timer t(ctr);
  for (BayesianMultivariateGaussian* g : gaussians) g->initializeRandomMu(random);
  for (int it = 0; it < kmeansIterations; ++it) {
    kmeansAssign(data);
    kmeansUpdate(data);
  }
  for (BayesianMultivariateGaussian* g : gaussians) {
    g->probSum = 1.0 / numGaussians;
    g->initializeRandomSigma(random);
  }
}

void GaussianMixtureModel::kmeansAssign(const std::vector<Datum*>& data) {
  const SiteRows x = rows(data);
  runParts(pool, data.size(), kSiteGrain, [&](int, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      double best = DBL_MAX;
      const BayesianMultivariateGaussian* nearest = nullptr;
      for (const BayesianMultivariateGaussian* g : gaussians) {
        double d = g->distanceSquared(x(i));
        // The strict comparison gives a tie to the lower index. A NaN distance never wins, so such
        // a site may stay unassigned, and kmeansUpdate() skips it.
        if (d < best) {
          best = d;
          nearest = g;
        }
      }
      data[i]->assignedGaussian = nearest;
    }
  });
}

// Moves each mean to the centre of the sites that kmeansAssign() gave it; that call must come
// first and on this same model.
void GaussianMixtureModel::kmeansUpdate(const std::vector<Datum*>& data) {
  const int k = numGaussians;
  for (BayesianMultivariateGaussian* g : gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
  std::vector<long long> counts(k, 0);
  int parts = partCount(data.size(), params.partsize);
  std::vector<std::vector<double>> sums(std::max(parts, 0), std::vector<double>(static_cast<size_t>(k) * dim, 0.0));
  std::vector<std::vector<long long>> partCounts(std::max(parts, 0), std::vector<long long>(k, 0));
  const SiteRows x = rows(data);
  // Uses params.partsize rather than kSiteGrain because the cuts decide how the sums round, and so
  // belong to the result.
  runParts(pool, data.size(), params.partsize, [&](int p, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const BayesianMultivariateGaussian* a = data[i]->assignedGaussian;
      if (!a) continue;
      // The search has no end test: it relies on the pointer being one of this model's components.
      int idx = 0;
      while (gaussians[idx] != a) ++idx;
      ++partCounts[p][idx];
      double* s = sums[p].data() + static_cast<size_t>(idx) * dim;
      const double* xi = x(i);
      for (int j = 0; j < dim; ++j) s[j] += xi[j];
    }
  });
  for (int p = 0; p < parts; ++p)
    for (int c = 0; c < k; ++c) {
      counts[c] += partCounts[p][c];
      for (int j = 0; j < dim; ++j) gaussians[c]->mu[j] += sums[p][static_cast<size_t>(c) * dim + j];
    }
  for (int c = 0; c < k; ++c) {
    if (counts[c] != 0) {
      for (double& v : gaussians[c]->mu) v /= counts[c];
    } else {
      // An empty cluster has no mean to take, so it restarts at a random place instead of dividing
      // by zero.
      gaussians[c]->initializeRandomMu(random);
    }
  }
}

// Turns the component values of each site into shares that sum to 1. A task writes only the
// indices in [begin, end), so tasks need no lock.
void GaussianMixtureModel::EStepCompute(const std::vector<Datum*>& data, size_t begin, size_t end) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("EStep_compute");
  ResourceProfiler::Timer t(ctr);
  const int k = numGaussians;
  // A few components: the values live on the stack.
  double small[16];
  std::vector<double> large;
  double* v = small;
  if (k > 16) {
    large.resize(k);
    v = large.data();
  }
  const SiteRows x = rows(data);
  for (size_t i = begin; i < end; ++i) {
    double m = -INFINITY;
    const double* xi = x(i);
    for (int c = 0; c < k; ++c) {
      v[c] = gaussians[c]->evaluateLog10(xi);
      if (c == 0 || v[c] > m) m = v[c];
    }
    double s = 0;
    for (int c = 0; c < k; ++c) {
      // Subtracting the maximum makes the largest term 1, so the sum cannot underflow. Values of
      // -400 and -401 would both become 0 as powers of ten; here they become 1 and 0.1, giving
      // shares of 0.909 and 0.091.
      v[c] = std::pow(10.0, v[c] - m);
      s += v[c];
    }
    for (int c = 0; c < k; ++c) responsibilities[c][i] = v[c] / s;
  }
}

void GaussianMixtureModel::EStep(const std::vector<Datum*>& data) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("VBEM::EStep");
  ResourceProfiler::Timer t(ctr);
  double lambdaSum = 0;
  for (const BayesianMultivariateGaussian* g : gaussians) lambdaSum += g->hp_lambda;
  for (int c = 0; c < numGaussians; ++c) {
    gaussians[c]->precomputeDenominatorForVariationalBayes(lambdaSum);
    // Sized before the tasks start, since they write by index.
    responsibilities[c].resize(data.size());
  }
  runParts(pool, data.size(), kSiteGrain, [&](int, size_t b, size_t e) { EStepCompute(data, b, e); });
}

namespace {

// The weighted sums of one part for one component: acc[j] += w x[j] over
// the sites in order, the weights' sum returned. The accumulators live in
// locals (one per dimension, the same additions in the same order as in
// memory), so the loop is not held back by stores the compiler must assume
// alias the sites.
template <int D>
double accumulateMeanFixed(const SiteRows& x, const double* r, size_t b, size_t e, double* out) {
  double acc[D];
  for (int j = 0; j < D; ++j) acc[j] = out[j];
  double sum = 0;
  for (size_t i = b; i < e; ++i) {
    const double w = r[i];
    sum += w;
    const double* xi = x(i);
    for (int j = 0; j < D; ++j) acc[j] += w * xi[j];
  }
  for (int j = 0; j < D; ++j) out[j] = acc[j];
  return sum;
}

double accumulateMeanAny(const SiteRows& x, const double* r, size_t b, size_t e, int d, double* out) {
  double sum = 0;
  for (size_t i = b; i < e; ++i) {
    const double w = r[i];
    sum += w;
    const double* xi = x(i);
    for (int j = 0; j < d; ++j) out[j] += w * xi[j];
  }
  return sum;
}

// The upper triangle of the weighted scatter about mu of one part for one
// component: out(a, b) += ((x_a - mu_a) w) (x_b - mu_b) for b >= a.
template <int D>
void accumulateScatterFixed(const SiteRows& x, const double* r, const double* mu, size_t b, size_t e, double* out) {
  double acc[D][D];
  // Only elements with c >= a are set, and only those are read; the rest of acc stays
  // uninitialized.
  for (int a = 0; a < D; ++a)
    for (int c = a; c < D; ++c) acc[a][c] = out[a * D + c];
  double m[D];
  for (int a = 0; a < D; ++a) m[a] = mu[a];
  for (size_t i = b; i < e; ++i) {
    const double w = r[i];
    const double* xi = x(i);
    double diff[D];
    for (int a = 0; a < D; ++a) diff[a] = xi[a] - m[a];
    for (int a = 0; a < D; ++a) {
      const double da = diff[a] * w;
      for (int c = a; c < D; ++c) acc[a][c] += da * diff[c];
    }
  }
  for (int a = 0; a < D; ++a)
    for (int c = a; c < D; ++c) out[a * D + c] = acc[a][c];
}

void accumulateScatterAny(const SiteRows& x, const double* r, const double* mu, size_t b, size_t e, int d,
                          double* out) {
  for (size_t i = b; i < e; ++i) {
    const double w = r[i];
    const double* xi = x(i);
    for (int a = 0; a < d; ++a) {
      // Multiplies by the weight first, as the fixed-size kernel does, so both round alike.
      const double da = (xi[a] - mu[a]) * w;
      double* row = out + static_cast<size_t>(a) * d;
      for (int c = a; c < d; ++c) row[c] += da * (xi[c] - mu[c]);
    }
  }
}

// f(std::integral_constant<int, D>) for d = D in 1 .. 8, else with D = 0
// (the kernels for any dimension).
template <typename F>
decltype(auto) withDimension(int d, F&& f) {
  switch (d) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 5: return f(std::integral_constant<int, 5>{});
    case 6: return f(std::integral_constant<int, 6>{});
    case 7: return f(std::integral_constant<int, 7>{});
    case 8: return f(std::integral_constant<int, 8>{});
    default: return f(std::integral_constant<int, 0>{});
  }
}

double accumulateMean(const SiteRows& x, const double* r, size_t b, size_t e, int d, double* out) {
  return withDimension(d, [&](auto dim) {
    // The case 0 has to be discarded at compile time, since accumulateMeanFixed<0> would declare
    // an array of length zero.
    if constexpr (dim.value == 0)
      return accumulateMeanAny(x, r, b, e, d, out);
    else
      return accumulateMeanFixed<dim.value>(x, r, b, e, out);
  });
}

void accumulateScatter(const SiteRows& x, const double* r, const double* mu, size_t b, size_t e, int d,
                       double* out) {
  withDimension(d, [&](auto dim) {
    if constexpr (dim.value == 0)
      accumulateScatterAny(x, r, mu, b, e, d, out);
    else
      accumulateScatterFixed<dim.value>(x, r, mu, b, e, out);
  });
}

}  // namespace

// Re-estimates the components from the responsibilities in two passes, because the scatter needs
// the mean over all parts. Each pass ends with a fold on the calling thread. shrinkage, dirichlet
// and priorCounts arrive in computeSigma() as beta, alpha and nu. MStep passes the priors,
// evaluateModelParam() zeros.
void computeGaussianParams(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& r,
                           std::vector<BayesianMultivariateGaussian*>& gaussians, const std::vector<double>& m0,
                           const SquareMatrix& s0, thread_coop* pool, int partsize, bool pointEstimates,
                           double shrinkage, double dirichlet, double priorCounts, const double* dense) {
  static ResourceProfiler::Counter* muCtr = ResourceProfiler::counter("accumMu_compute");
  static ResourceProfiler::Counter* sigmaCtr = ResourceProfiler::counter("accumSigma_compute");
  const int parts = partCount(data.size(), partsize);
  const int k = static_cast<int>(gaussians.size());
  for (BayesianMultivariateGaussian* g : gaussians) g->resetAccumulators(std::max(parts, 0), pointEstimates);
  const SiteRows x{data, dense, gaussians.empty() ? 0 : gaussians[0]->dim};
  runPartComponents(pool, data.size(), partsize, k, [&](int p, int c, size_t b, size_t e) {
    ResourceProfiler::Timer t(muCtr);
    BayesianMultivariateGaussian* g = gaussians[c];
    // The slots of part p in component c belong to this task alone.
    g->partSum[p] += accumulateMean(x, r[c].data(), b, e, g->dim, g->partMu[p].data());
  });
  for (BayesianMultivariateGaussian* g : gaussians) g->computeMean(std::max(parts, 0), m0, shrinkage);
  runPartComponents(pool, data.size(), partsize, k, [&](int p, int c, size_t b, size_t e) {
    ResourceProfiler::Timer t(sigmaCtr);
    BayesianMultivariateGaussian* g = gaussians[c];
    accumulateScatter(x, r[c].data(), g->mu.data(), b, e, g->dim, g->partSigma[p].a.data());
  });
  for (BayesianMultivariateGaussian* g : gaussians)
    g->computeSigma(std::max(parts, 0), m0, s0, pointEstimates, shrinkage, dirichlet, priorCounts);
}

void GaussianMixtureModel::MStep(const std::vector<Datum*>& data) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("VBEM::MStep");
  ResourceProfiler::Timer t(ctr);
  computeGaussianParams(data, responsibilities, gaussians, priorMean, priorInverseScale, pool, params.partsize,
                        false, params.shrinkage, params.dirichlet, params.prior_counts, rows(data).dense);
}

double GaussianMixtureModel::updateMixtureWeights() {
  double total = 0;
  for (const BayesianMultivariateGaussian* g : gaussians) total += g->probSum;
  std::vector<double> w(numGaussians);
  double m = -INFINITY;
  for (int c = 0; c < numGaussians; ++c) {
    w[c] = std::log10(gaussians[c]->probSum / total);
    if (c == 0 || w[c] > m) m = w[c];
  }
  double t = 0;
  for (double& v : w) {
    v = std::pow(10.0, v - m);
    t += v;
  }
  double delta = 0;
  for (int c = 0; c < numGaussians; ++c) {
    w[c] = std::log10(w[c] / t);
    delta += std::fabs(mixtureWeightLog10[c] - w[c]);
  }
  mixtureWeightLog10 = w;
  return delta;
}

// With zero priors computeGaussianParams() yields the plain weighted mean and covariance, the form
// that the evaluation density expects.
void GaussianMixtureModel::evaluateModelParam(const std::vector<Datum*>& data) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("VBEM::evaluateModelParam");
  ResourceProfiler::Timer t(ctr);
  std::vector<double> zeros(dim, 0.0);
  SquareMatrix zeroMatrix(dim);
  computeGaussianParams(data, responsibilities, gaussians, zeros, zeroMatrix, pool, params.partsize, true, 0, 0, 0,
                        rows(data).dense);
  // Without the prior's diagonal a covariance can be singular, for instance when an annotation is
  // constant, so a small amount is added where needed.
  for (BayesianMultivariateGaussian* g : gaussians) g->regularizeSigma(1e-4);
  updateMixtureWeights();
}

// --- evaluation -------------------------------------------------------------------

namespace {

// The log10 terms term(0) .. term(n - 1): the largest, and the sum of 10 to
// the power of each term less the largest.
template <class Term>
void log10Terms(int n, Term term, double* maxOut, double* sumOut) {
  double small[16];
  std::vector<double> large;
  double* v = small;
  if (n > 16) {
    large.resize(n);
    v = large.data();
  }
  double m = -INFINITY;
  for (int c = 0; c < n; ++c) {
    v[c] = term(c);
    if (c == 0 || v[c] > m) m = v[c];
  }
  double s = 0;
  for (int c = 0; c < n; ++c) s += std::pow(10.0, v[c] - m);
  *maxOut = m;
  *sumOut = s;
}

}  // namespace

// Adds the weight here because the evaluation constant leaves it out;
// precomputeDenominatorForEvaluation() must have run. The density is 10^max times sum, kept apart
// so that it can be used in log or linear form.
void GaussianMixtureModel::mixtureTerms(const double* x, double* maxOut, double* sumOut) const {
  log10Terms(
      numGaussians, [&](int c) { return mixtureWeightLog10[c] + gaussians[c]->evaluateLog10(x); }, maxOut, sumOut);
}

double GaussianMixtureModel::mixtureLog10(const double* x) const {
  double m, s;
  mixtureTerms(x, &m, &s);
  // Two terms of -3 give a maximum of -3 and a sum of 2, hence -2.699.
  return std::log10(s) + m;
}

double GaussianMixtureModel::evaluateDatumLog10(Datum& d, JavaUtil::Random* g) const {
  for (bool f : d.missing)
    if (f) return evaluateDatumMarginalized(d, g);
  return mixtureLog10(d.x.data());
}

// Averages the density over standard normal draws for the missing values. Both modes take
// iter_for_marginal samples per missing value: 2 missing and 10 iterations give 20. Mode 0 redraws
// one missing value at a time while the others keep what they hold; the other mode redraws them
// all for each sample. The last draws stay in d.x.
double GaussianMixtureModel::evaluateDatumMarginalized(Datum& d, JavaUtil::Random* g) const {
  double total = 0;
  long long count = 0;
  auto sample = [&] {
    double m, s;
    mixtureTerms(d.x.data(), &m, &s);
    // The mean is over densities, not over their logs, so each sample goes back to linear scale.
    // Very low densities can underflow to 0, and if all do, the result is minus infinity.
    total += std::pow(10.0, m) * s;
    ++count;
  };
  const int n = static_cast<int>(d.x.size());
  if (params.iter_for_marginal_mode == 0) {
    for (int j = 0; j < n; ++j) {
      if (j >= static_cast<int>(d.missing.size()) || !d.missing[j]) continue;
      for (int it = 0; it < params.iter_for_marginal; ++it) {
        d.x[j] = g->nextGaussian();
        sample();
      }
    }
  } else {
    long long f = 0;
    for (bool b : d.missing) f += b;
    for (long long it = 0; it < params.iter_for_marginal * f; ++it) {
      for (int j = 0; j < n && j < static_cast<int>(d.missing.size()); ++j)
        if (d.missing[j]) d.x[j] = g->nextGaussian();
      sample();
    }
  }
  return std::log10(total / static_cast<double>(count));
}

double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& d, int a) const {
  // The flags come first because evaluateDatumMarginalized() leaves random draws in the missing
  // places, where a NaN test would no longer find them.
  bool missing = d.missing.empty() ? std::isnan(d.x[a]) : static_cast<bool>(d.missing[a]);
  if (missing) return NAN;
  double m, s;
  log10Terms(
      numGaussians,
      [&](int c) {
        // The variance stands where a standard deviation would.
        const double sd = gaussians[c]->sigma(a, a);
        const double z = (d.x[a] - gaussians[c]->mu[a]) / sd;
        return mixtureWeightLog10[c] + (-(z * z) * kHalfOverLn10 - std::log10(sd * kSqrtTwoPi));
      },
      &m, &s);
  return m + std::log10(s);
}

// Scores one part. The good pass stores its log density in lod and the bad pass reads it from
// there, so each site needs one good pass and then one bad pass; a second bad pass would take the
// finished score for a density.
void GaussianMixtureModel::evaluateDataPart(const std::vector<Datum*>& data, size_t begin, size_t end, bool isBad,
                                            JavaUtil::Random* g) {
  for (size_t i = begin; i < end; ++i) {
    // One NaN makes the whole model unusable, and this lets the other parts stop early. Relaxed
    // order is enough, as the flag guards no other data.
    if (!usable.load(std::memory_order_relaxed)) return;
    Datum& d = *data[i];
    double l = evaluateDatumLog10(d, g);
    if (std::isnan(l)) {
      usable.store(false, std::memory_order_relaxed);
      return;
    }
    if (!isBad) {
      d.lod = l;
    } else {
      // With prior 2, good -3 and bad -5 the score is (2 + 5) - 3 = 4.
      double good = d.lod;
      // True for an infinite value. Such a site gets a random score between min_accept_lod and
      // twice that: for a limit of -100 and a draw of 0.25 it is -125.
      if (std::fabs(good) > DBL_MAX)
        d.lod = params.min_accept_lod * (1 + g->nextDouble());
      else
        d.lod = (d.prior - l) + good;
    }
  }
}

void GaussianMixtureModel::evaluateData(const std::vector<Datum*>& data, bool isBad) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("VBEM::evaluateData");
  ResourceProfiler::Timer t(ctr);
  if (!readyForEvaluation) {
    // Done before the tasks start, since they share the cached rows and constants.
    for (BayesianMultivariateGaussian* g : gaussians) g->precomputeDenominatorForEvaluation();
    readyForEvaluation = true;
  }
  if (params.debug) fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));
  // Consistent mode scores the sites in order on the calling thread, with every draw taken from
  // the model's own generator.
  if (params.consistent) {
    runParts(nullptr, data.size(), params.partsize,
             [&](int, size_t b, size_t e) { evaluateDataPart(data, b, e, isBad, random); });
    return;
  }
  int32_t l = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(random->nextLong())));
  // Unsigned arithmetic, because overflow wraps there but is undefined for signed integers.
  uint32_t h = static_cast<uint32_t>(l) * 64u + static_cast<uint32_t>(l >> 2) + 0x9E3779B9u;
  int parts = partCount(data.size(), params.partsize);
  std::vector<JavaUtil::Random> gens;
  gens.reserve(std::max(parts, 0));
  for (int p = 0; p < parts; ++p) {
    // Adding p keeps the seeds of different parts distinct. Each part has its own generator, so
    // results depend on partsize but not on how threads are scheduled.
    int32_t seed = static_cast<int32_t>(static_cast<uint32_t>(l) ^ (h + static_cast<uint32_t>(p)));
    gens.emplace_back(static_cast<int64_t>(seed));
  }
  runParts(pool, data.size(), params.partsize,
           [&](int p, size_t b, size_t e) { evaluateDataPart(data, b, e, isBad, &gens[p]); });
}

void GaussianMixtureModel::print(FILE* f) const {
  std::vector<std::pair<double, int>> order;
  for (int c = 0; c < numGaussians; ++c) order.emplace_back(mixtureWeightLog10[c], c);
  std::sort(order.begin(), order.end());
  fprintf(f, "GaussianMixtureModel: \n");
  // The order is ascending by weight; walking it backwards prints the heaviest component first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    fprintf(f, "Gaussians[%d]:\n", it->second);
    fprintf(f, "    mixtureWeightLog10 = %f\n", it->first);
    gaussians[it->second]->print(f, "    ");
  }
}

// Names for each site the annotation that speaks most against the good model: the one with the
// smallest good minus bad log density. Differences of 0.5, -1.2 and 0.3 give culprit 1. Missing
// annotations return NaN and are passed over; if none is left the culprit stays -1. Both models
// must already be trained.
void findCulprit(const std::vector<Datum*>& data, const GaussianMixtureModel* good,
                 const GaussianMixtureModel* bad) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("findCulprit");
  ResourceProfiler::Timer t(ctr);
  runParts(good->pool, data.size(), kSiteGrain, [&](int, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      Datum& d = *data[i];
      d.culprit = -1;
      double best = DBL_MAX;
      for (int a = 0; a < static_cast<int>(d.x.size()); ++a) {
        double g = good->evaluateDatumInOneDimension(d, a);
        double bv = bad->evaluateDatumInOneDimension(d, a);
        if (!std::isnan(g) && !std::isnan(bv) && g - bv < best) {
          best = g - bv;
          d.culprit = a;
        }
      }
    }
  });
}

// A Fisher-Yates shuffle that walks forward: element k swaps with a random place in 0 .. k. It
// takes one draw per element after the first, so the order depends on the seed and the generator's
// state.
void shuffleData(std::vector<Datum*>& data, JavaUtil::Random* random) {
  for (size_t k = 1; k < data.size(); ++k) {
    long long m = static_cast<long long>(k) + 1;
    // For k = 3, m is 4 and a draw of 0.5 gives place 2, so data[3] and data[2] change places.
    long long j = static_cast<long long>(sat_cast<int>(random->nextDouble() * static_cast<double>(m))) % m;
    if (static_cast<size_t>(j) != k) std::swap(data[k], data[j]);
  }
}
