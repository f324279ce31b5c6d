/*
 * Models the true allele fractions of candidate variants as a mixture of beta-binomial clusters
 * and turns each candidate's evidence into an error probability. Records come in through
 * accumulate, partial models are joined with merge, and learn fixes the contig order, discovers
 * extra clusters on its first run with data, iterates EM and then drops the data. Scoring
 * afterwards needs only the clusters and the length priors. Data are visited through contigOrder,
 * so data on a contig it lacks take no part. The priors are shared behind a mutex, while per-pair
 * terms are cached per thread and depend on the cluster shapes alone. Values are natural logs
 * unless a name says log10.
 */
#include "algo/onco/SomaticClustering.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "base/MathUtil.h"
#include "base/profiler.h"
#include "base/exception.h"
#include "readdata/vcf/variantgetter.h"

namespace {

constexpr double kLog10E = MathUtil::kLog10E;
constexpr double kLn3 = 1.0986122886681098;

// lgamma_r hands the sign to a local variable; plain lgamma writes the global signgam, which
// concurrent callers would race on.
double lgam(double x) {
  int sign = 0;
  return lgamma_r(x, &sign);
}

double lnBeta(double x, double y) { return lgam(x) + lgam(y) - lgam(x + y); }

double lnBinomial(int n, int k) { return MathUtil::log10_binomial_coefficient(n, k) / kLog10E; }

}  // namespace

namespace {

// The asymptotic series of digamma beyond ln x - 1 / (2x), at z = 1 / x^2.
double digammaSeries(double z) {
  return z * (1.0 / 12 -
              z * (1.0 / 120 - z * (1.0 / 252 - z * (1.0 / 240 - z * (1.0 / 132 - z * (691.0 / 32760 - z / 12))))));
}

}  // namespace

namespace {

// The x part of digammaDifference: the recurrence of x up to 10 into r, then
// x, 1 / x and the series at 1 / x^2.
inline void digammaUp(double& x, double& r, double& inv, double& series) {
  // Uses psi(x) = psi(x + 1) - 1 / x until the series is accurate: 7.5 takes three steps, to 10.5.
  // x must be above 0, which the shape floors in fitShapes guarantee there.
  while (x < 10) {
    r -= 1 / x;
    x += 1;
  }
  inv = 1 / x;
  series = digammaSeries(inv * inv);
}

// digammaDifference(x1, y) and digammaDifference(x2, y) with the terms of y
// computed once when y needs no recurrence (the same operations, so the
// same values).
inline void digammaDifferences(double x1, double x2, double y, double* d1, double* d2) {
  // A small y needs its own recurrence, so nothing can be shared and both differences are computed
  // separately.
  if (y < 10) {
    *d1 = SomaticClustering::digammaDifference(x1, y);
    *d2 = SomaticClustering::digammaDifference(x2, y);
    return;
  }
  const double iy = 1 / y, sy = digammaSeries(iy * iy);
  double r1 = 0, i1, s1, r2 = 0, i2, s2;
  digammaUp(x1, r1, i1, s1);
  digammaUp(x2, r2, i2, s2);
  *d1 = r1 + (std::log(x1 / y) - 0.5 * (i1 - iy) - (s1 - sy));
  *d2 = r2 + (std::log(x2 / y) - 0.5 * (i2 - iy) - (s2 - sy));
}

}  // namespace

double SomaticClustering::digamma(double x) {
  // psi(x) = psi(x + j) - sum 1 / (x + i) for i < j, then the asymptotic
  // series from x >= 10, where its first dropped term is below 5e-17.
  double r = 0;
  while (x < 10) {
    r -= 1 / x;
    x += 1;
  }
  const double inv = 1 / x;
  return r + (std::log(x) - 0.5 * inv - digammaSeries(inv * inv));
}

// psi(x) - psi(y) with one log of the ratio, which avoids subtracting two nearly equal logs. The
// recurrence of y enters with the opposite sign. For x = 9, y = 10 one step gives r = -1/9 and x =
// 10; the log and both series then cancel, leaving exactly -1/9.
double SomaticClustering::digammaDifference(double x, double y) {
  double r = 0;
  while (x < 10) {
    r -= 1 / x;
    x += 1;
  }
  while (y < 10) {
    r += 1 / y;
    y += 1;
  }
  const double ix = 1 / x, iy = 1 / y;
  return r + (std::log(x / y) - 0.5 * (ix - iy) - (digammaSeries(ix * ix) - digammaSeries(iy * iy)));
}

// The data in data order with the index of each datum's distinct (ALT count,
// depth) pair: every per-pair term of one model state is computed once.
struct SomaticClustering::DataView {
  // Points into the model's data, so a view is valid only until data are added to or cleared from
  // that model.
  std::vector<const Datum*> order;
  // Per datum, its ALT count and depth side by side (the gradient steps read
  // them in order).
  std::vector<int32_t> counts;
  std::vector<uint32_t> pairOf;
  std::vector<std::pair<int32_t, int32_t>> pairs;  // (k, n)

  // Datum i has its ALT count at counts[2 * i] and its depth at counts[2 * i + 1]; fitShapes and
  // emStep rely on this layout.
  explicit DataView(const SomaticClustering& model) {
    std::unordered_map<uint64_t, uint32_t> index;
    model.forEachDatum([&](const Datum& d) {
      order.push_back(&d);
      counts.push_back(d.alt_count);
      counts.push_back(d.depth);
      const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(d.alt_count)) << 32) |
                           static_cast<uint32_t>(d.depth);
      // The candidate index is the current size of pairs. A known key keeps its old index and
      // pairs does not grow, so index and pairs stay in step.
      auto [it, added] = index.emplace(key, static_cast<uint32_t>(pairs.size()));
      if (added) pairs.emplace_back(d.alt_count, d.depth);
      pairOf.push_back(it->second);
    });
  }
};



// ---------------------------------------------------------------- clusters

void SomaticClustering::Cluster::setShape(double a, double b) {
  // The only place where log_norm, equal to -ln B(alpha, beta), is derived. Assigning alpha or
  // beta directly would leave logLikelihood with a stale norm.
  alpha = a;
  beta = b;
  log_norm = lgam(alpha + beta) - lgam(alpha) - lgam(beta);
}

void SomaticClustering::Cluster::setMean(double m) {
  // The cap keeps 1 - m above 0, so both shapes come out positive even for an allele fraction of
  // 1. m itself must be above 0.
  m = std::min(m, 1 - relative_sd);
  mean = m;
  // s is alpha + beta, solved from the beta variance m(1 - m) / (s + 1) = (m * relative_sd)^2.
  // With m = 0.5 and a relative_sd of 0.1, s = 0.5 / 0.005 - 1 = 99 and both shapes are 49.5, a
  // standard deviation of 0.05.
  const double s = (1 - m) / (m * relative_sd * relative_sd) - 1;
  setShape(m * s, s - m * s);
}

// Beta-binomial ln probability of k ALT reads in n. With alpha = beta = 1 each k is equally
// likely, 1 / (n + 1): 0.1 for n = 9.
double SomaticClustering::Cluster::logLikelihood(int k, int n) const {
  return lgam(k + alpha) + lgam(n - k + beta) - lgam(n + alpha + beta) + lnBinomial(n, k) + log_norm;
}

// ---------------------------------------------------------------- model

SomaticClustering::SomaticClustering(double callable_sites)
    : callableSites(callable_sites), log_variant_vs_artifact_prior(std::log(0.1)) {
  for (int L = -kMaxIndel; L <= kMaxIndel; ++L) variant_priors[L] = L == 0 ? std::log(1e-6) : std::log(1e-7);
  Cluster background;
  background.setShape(1, 1);
  background.log_weight = std::log(1 + 0.01);
  Cluster high;
  high.setShape(10, 1);
  high.log_weight = std::log(0.01);
  // The order matters: discover_clusters treats cluster 0 as the background and appends new ones
  // behind these two, and write_metadata picks its labels by position.
  clusters = {background, high};
}

// Written out because a mutex cannot be copied. The priors go through priors(), which holds the
// lock of the source while copying.
SomaticClustering::SomaticClustering(const SomaticClustering& o)
    : callableSites(o.callableSites),
      data(o.data),
      contigOrder(o.contigOrder),
      log_variant_vs_artifact_prior(o.log_variant_vs_artifact_prior),
      artifactCount(o.artifactCount),
      initialized(o.initialized),
      clusters(o.clusters),
      threads(o.threads),
      variant_priors(o.priors()) {}

SomaticClustering& SomaticClustering::operator=(const SomaticClustering& o) {
  if (this == &o) return *this;
  // Copied before this object's own lock is taken, so the two locks are never held together and
  // two models assigned to each other concurrently cannot deadlock.
  std::map<int32_t, double> p = o.priors();
  callableSites = o.callableSites;
  data = o.data;
  contigOrder = o.contigOrder;
  log_variant_vs_artifact_prior = o.log_variant_vs_artifact_prior;
  artifactCount = o.artifactCount;
  initialized = o.initialized;
  clusters = o.clusters;
  threads = o.threads;
  std::lock_guard<std::mutex> lock(priorMutex);
  variant_priors = std::move(p);
  return *this;
}

// Returns a copy, so callers can iterate without the lock while log_variant_prior may be adding
// lengths.
std::map<int32_t, double> SomaticClustering::priors() const {
  std::lock_guard<std::mutex> lock(priorMutex);
  return variant_priors;
}

void SomaticClustering::setPrior(int32_t length, double value) {
  std::lock_guard<std::mutex> lock(priorMutex);
  variant_priors[length] = value;
}

template <class F>
void SomaticClustering::forEachDatum(F&& fn) const {
  // Contigs come in the order given to learn, not that of the container. The order matters because
  // fitShapes updates after each datum. With an empty contigOrder nothing is visited.
  for (const std::string& contig : contigOrder) {
    auto c = data.find(contig);
    if (c == data.end()) continue;
    for (const auto& [pos, list] : c->second)
      for (const Datum& d : list) fn(d);
  }
}

void SomaticClustering::accumulate(const VariantGetter& record, const std::string& tumor_sample,
                                   const std::vector<double>& artifact_probs,
                                   const std::vector<double>& non_somatic_probs) {
  const std::vector<int> ad = record.formatInts(tumor_sample, "AD", {});
  const std::vector<double> tlod = record.infoDoubles("TLOD", {});
  // A record without AD for the tumor sample or without TLOD is skipped silently; only fields of
  // inconsistent size throw.
  if (ad.empty() || tlod.empty()) return;
  const VariantContext& vc = *record.vc;
  // AD has the reference first and then one value per ALT, TLOD one value per ALT: two ALTs need
  // two TLODs and three ADs. This also bounds the ad[i + 1] and tlod[j] accesses below.
  if (tlod.size() + 1 != ad.size() || tlod.size() != vc.alts.size())
    throw InvalidArgument("Invalid VCF format with inconsistent number of fields at " + vc.chrom + ":" +
                          std::to_string(vc.pos));
  // Symbolic alleles add no depth: AD 90,8,2 with a symbolic second ALT gives 98.
  int depth = ad[0];
  for (size_t i = 0; i < vc.alts.size(); ++i)
    if (!vc.alts[i].isSymbolic()) depth += ad[i + 1];
  for (size_t j = 0; j < vc.alts.size(); ++j) {
    if (vc.alts[j].isSymbolic()) continue;
    const double art = j < artifact_probs.size() ? artifact_probs[j] : 0.0;
    const double non = j < non_somatic_probs.size() ? non_somatic_probs[j] : 0.0;
    // A probable artifact leaves only a count, which emStep adds to its artifact total. An allele
    // that is probably non-somatic leaves no trace at all; the rest become data.
    if (art > kProbCutoff) {
      ++artifactCount;
    } else if (non <= kProbCutoff) {
      Datum d;
      // TLOD arrives in log10 and is kept as a natural log, the unit of the cluster terms it is
      // added to.
      d.tlod = tlod[j] / kLog10E;
      d.alt_count = ad[j + 1];
      d.depth = depth;
      d.artifact_prob = art;
      // Negative for deletions, 0 for substitutions, positive for insertions; this is the key of
      // the prior table.
      d.indel_length = vc.alts[j].length - vc.ref.length;
      d.non_somatic_prob = 1 - (1 - art) * (1 - non);
      data[vc.chrom][vc.pos].push_back(d);
    }
  }
}

// Joins data, priors and the artifact count. Clusters, contig order and thread count stay this
// model's own. Lists at the same position are appended, so the order of merges decides the order
// of their data.
void SomaticClustering::merge(const SomaticClustering& other) {
  for (const auto& [contig, byPos] : other.data) {
    auto& mine = data[contig];
    for (const auto& [pos, list] : byPos) {
      auto& l = mine[pos];
      l.insert(l.end(), list.begin(), list.end());
    }
  }
  merge_priors(other);
  artifactCount += other.artifactCount;
}

void SomaticClustering::merge_priors(const SomaticClustering& other) {
  if (&other == this) return;
  // The other model's priors are copied under its lock before this one is locked, so the locks
  // never nest. For a length both have, the other's value wins.
  std::map<int32_t, double> p = other.priors();
  std::lock_guard<std::mutex> lock(priorMutex);
  for (const auto& [L, v] : p) variant_priors[L] = v;
}

std::vector<double> SomaticClustering::cluster_log10_terms(int k, int n, bool normalise, bool in_log10) const {
  std::vector<double> t;
  t.reserve(clusters.size());
  // memoTerms returns the K error terms followed by the K log likelihoods; the offset skips to the
  // second half. The pointer must be used before the next memoTerms call on this thread, which may
  // move the storage.
  const double* lik = memoTerms(k, n) + clusters.size();
  for (size_t c = 0; c < clusters.size(); ++c) t.push_back(clusters[c].log_weight + lik[c]);
  if (normalise || in_log10)
    for (double& v : t) v *= kLog10E;
  if (normalise) MathUtil::normalize_log10(t, false, false);
  return t;
}

std::vector<double> SomaticClustering::cluster_posteriors(int k, int n) const {
  return cluster_log10_terms(k, n, true, true);
}

// ln of the weighted sum of the cluster likelihoods, summed in log10 space so that very small
// likelihoods do not underflow.
double SomaticClustering::log_likelihood_given_somatic(int k, int n) const {
  return MathUtil::log10_sum_pow10(cluster_log10_terms(k, n, false, true)) / kLog10E;
}

double SomaticClustering::log_variant_prior(int L) const {
  double v;
  {
    std::lock_guard<std::mutex> lock(priorMutex);
    auto it = variant_priors.find(L);
    if (it != variant_priors.end()) {
      v = it->second;
    } else {
      // 1 lies above the ln of any probability, so the minimum is always a stored prior. An
      // unknown length thus gets the smallest known prior, and it is stored so that later lookups
      // agree.
      v = 1;
      for (const auto& [len, value] : variant_priors) v = std::min(v, value);
      variant_priors[L] = v;
    }
  }
  // The stored value covers substitutions as a whole; one particular ALT base gets a third of it,
  // 1e-6 becoming about 3.3e-7. The table keeps the undivided value.
  return L == 0 ? v - kLn3 : v;
}

namespace {

// posterior_error_probability with log10(1 - e^b) given.
double posteriorWithOther(double a, double b, double other) {
  // Weighs "real", with ln odds a and ln prior b, against "error" and returns the normalised share
  // of the latter. With a = ln 1e6 and b = ln 1e-6 both sides are about 1, so the result is about
  // 0.5.
  double v[2] = {(a + b) * kLog10E, other};
  MathUtil::normalize_log10(v, v + 2, false, false);
  return v[1];
}

// b has to be below 0: at 0 the logarithm of zero gives minus infinity.
double log10OneMinusExp(double b) { return std::log10(1 - std::exp(b)); }

}  // namespace

double posterior_error_probability(double a, double b) { return posteriorWithOther(a, b, log10OneMinusExp(b)); }

// Per cluster, the ln ratio of its marginal likelihood to that under a flat allele fraction; the
// binomial coefficient cancels. A cluster with alpha = beta = 1 gets 0, so errorProbabilityFrom
// uses the TLOD unchanged for it.
void SomaticClustering::errorTerms(int k, int n, double* out) const {
  const double flat = lnBeta(k + 1.0, n - k + 1.0);
  for (size_t c = 0; c < clusters.size(); ++c)
    out[c] = (lnBeta(k + clusters[c].alpha, n - k + clusters[c].beta) - lnBeta(clusters[c].alpha, clusters[c].beta)) -
             flat;
}

namespace {

// Per thread: the per-cluster terms of (ALT count, depth) pairs under one set
// of cluster shapes. They depend on nothing else, so every model of those
// shapes shares them; other shapes empty the memo.
struct PairTermMemo {
  // Three values per cluster: alpha, beta and log_norm. Weights are left out because the cached
  // terms do not contain them, so a change of weights alone keeps the memo.
  std::vector<double> shapes;
  std::unordered_map<uint64_t, uint32_t> index;
  std::vector<double> terms;  // per entry: K error terms, then K log likelihoods
};

thread_local PairTermMemo pairTermMemo;
// Entries kept before the memo starts over (a few MB a thread).
constexpr size_t kMemoEntries = 1u << 16;

}  // namespace

const double* SomaticClustering::memoTerms(int k, int n) const {
  PairTermMemo& m = pairTermMemo;
  const size_t K = clusters.size();
  bool same = m.shapes.size() == 3 * K;
  for (size_t c = 0; same && c < K; ++c)
    same = m.shapes[3 * c] == clusters[c].alpha && m.shapes[3 * c + 1] == clusters[c].beta &&
           m.shapes[3 * c + 2] == clusters[c].log_norm;
  // A change of shapes or of the cluster count makes all entries wrong, and a full memo is emptied
  // by the same path. The shapes are recorded anew before any entry is added.
  if (!same || m.index.size() >= kMemoEntries) {
    m.shapes.clear();
    for (const Cluster& c : clusters) {
      m.shapes.push_back(c.alpha);
      m.shapes.push_back(c.beta);
      m.shapes.push_back(c.log_norm);
    }
    m.index.clear();
    m.terms.clear();
  }
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(k)) << 32) | static_cast<uint32_t>(n);
  // The index stores the offset into terms, not an entry number. It stays right when terms is
  // reallocated, whereas pointers returned earlier do not.
  auto [it, added] = m.index.emplace(key, static_cast<uint32_t>(m.terms.size()));
  if (added) {
    m.terms.resize(m.terms.size() + 2 * K);
    double* t = &m.terms[it->second];
    errorTerms(k, n, t);
    for (size_t c = 0; c < K; ++c) t[K + c] = clusters[c].logLikelihood(k, n);
  }
  return &m.terms[it->second];
}

double SomaticClustering::errorProbabilityFrom(const double* terms, const Datum& d, double prior, double other) const {
  // Up to 16 clusters fit on the stack, which spares an allocation per datum; more fall back to
  // the vector.
  double h[16];
  std::vector<double> more;
  double* t = h;
  if (clusters.size() > 16) {
    more.resize(clusters.size());
    t = more.data();
  }
  for (size_t c = 0; c < clusters.size(); ++c) t[c] = (terms[c] + d.tlod + clusters[c].log_weight) * kLog10E;
  // ln odds of a real variant over all clusters: the sum of weight times e^(term + TLOD).
  const double a = MathUtil::log10_sum_pow10(t, t + clusters.size()) / kLog10E;
  return posteriorWithOther(a, prior, other);
}

double SomaticClustering::error_probability(const Datum& d) const {
  const double* terms = memoTerms(d.alt_count, d.depth);
  const double prior = log_variant_prior(d.indel_length);
  return errorProbabilityFrom(terms, d, prior, log10OneMinusExp(prior));
}

// Weight of one datum; somaticWeights repeats this formula in bulk, so both have to change
// together.
double SomaticClustering::somaticWeight(const Datum& d) const {
  return (1 - d.artifact_prob) * (1 - d.non_somatic_prob) * (1 - error_probability(d));
}

std::vector<double> SomaticClustering::somaticWeights(const DataView& v) const {
  const size_t K = clusters.size();
  // One row of K error terms per distinct pair, addressed as p * K. Computing them here spares
  // each worker thread from filling a memo of its own.
  std::vector<double> terms(v.pairs.size() * K);
  for (size_t p = 0; p < v.pairs.size(); ++p) errorTerms(v.pairs[p].first, v.pairs[p].second, &terms[p * K]);
  const size_t N = v.order.size();
  std::vector<double> w(N);
  // The prior of each indel length and its log10(1 - e^prior), looked up
  // once (a lookup of a length the table lacks stores the value it returns,
  // so later lookups agree).
  std::vector<std::pair<double, double>> prior(N);
  std::pair<double, double> inRange[2 * kMaxIndel + 1];
  bool known[2 * kMaxIndel + 1] = {};
  for (size_t i = 0; i < N; ++i) {
    const int L = v.order[i]->indel_length;
    if (L >= -kMaxIndel && L <= kMaxIndel) {
      const size_t j = static_cast<size_t>(L + kMaxIndel);
      if (!known[j]) {
        // All lookups happen on the calling thread before any worker starts, so the workers need
        // neither the mutex nor the table.
        const double p = log_variant_prior(L);
        inRange[j] = {p, log10OneMinusExp(p)};
        known[j] = true;
      }
      prior[i] = inRange[j];
    } else {
      const double p = log_variant_prior(L);
      prior[i] = {p, log10OneMinusExp(p)};
    }
  }
  // Each datum's weight on its own: blocks of data on threads of their own
  // give the same values for any count.
  auto block = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Datum& d = *v.order[i];
      // Workers only read shared data and each writes its own range of w, so no locking is needed.
      w[i] = (1 - d.artifact_prob) * (1 - d.non_somatic_prob) *
             (1 - errorProbabilityFrom(&terms[v.pairOf[i] * K], d, prior[i].first, prior[i].second));
    }
  };
  const size_t T = threads > 1 && N >= 20000 ? static_cast<size_t>(threads) : 1;
  std::vector<std::thread> workers;
  // Block t covers N * t / T up to N * (t + 1) / T, leaving no gap or overlap: 20001 data on 2
  // threads split at 10000. The calling thread takes block 0.
  for (size_t t = 1; t < T; ++t) workers.emplace_back(block, N * t / T, N * (t + 1) / T);
  block(0, N / T);
  for (std::thread& t : workers) t.join();
  return w;
}

// ---------------------------------------------------------------- learning

void SomaticClustering::learn(const std::vector<Contig>& contigs) {
  // Has to be set before any DataView is built, since the view walks the data in this order. With
  // no data the clusters and priors stay as they are.
  contigOrder.clear();
  for (const Contig& c : contigs) contigOrder.emplace_back(c.name);
  if (data.empty()) return;
  // Discovery runs once per model; later calls refine the clusters already there.
  if (!initialized) discover_clusters();
  const DataView v(*this);
  for (int i = 0; i < kEmIterations; ++i) emStep(v, true);
  // The view's pointers dangle from here on. Dropping the data and the count lets the next pass
  // accumulate anew without counting a record twice.
  data.clear();
  artifactCount = 0;
}

// Gradient ascent on the responsibility-weighted beta-binomial log likelihood, one step per datum,
// so the result depends on the data order. It touches only its own cluster, which lets emStep run
// several at once.
void SomaticClustering::fitShapes(Cluster& cl, const std::vector<double>& resp, const std::vector<int32_t>& counts) {
  double alpha = cl.alpha, beta = cl.beta;
  const size_t N = resp.size();
  // psi of alpha, beta and their sum, kept while the shapes stay unchanged.
  double psiA = digamma(alpha), psiB = digamma(beta), psiAB = digamma(alpha + beta);
  double lastA = alpha, lastB = beta;
  // With an infinite rate a zero weight yields infinity times 0, a NaN, so the shortcut for
  // weightless data would change the result and is off.
  const bool finiteRate = std::isfinite(cl.learning_rate);
  for (int e = 0; e < cl.epochs; ++e) {
    for (size_t i = 0; i < N; ++i) {
      const double g = resp[i];
      if (alpha != lastA || beta != lastB) {
        if (alpha != lastA) psiA = digamma(alpha);
        if (beta != lastB) psiB = digamma(beta);
        psiAB = digamma(alpha + beta);
        lastA = alpha;
        lastB = beta;
      }
      // A datum of no weight moves neither shape (shapes already at or above
      // their floors stay where they are).
      if (g == 0 && finiteRate && alpha >= 1.0 && beta >= 0.5) continue;
      const int k = counts[2 * i], n = counts[2 * i + 1];
      // psi(k + a) - psi(n + a + b) + psi(a + b) - psi(a), and its twin for beta.
      const double top = n + alpha + beta;
      double dA, dB;
      digammaDifferences(k + alpha, n - k + beta, top, &dA, &dB);
      // Both steps are computed from the old shapes before either is assigned; updating alpha
      // first would alter the gradient of beta.
      double a2 = alpha + cl.learning_rate * g * (dA + psiAB - psiA);
      double b2 = beta + cl.learning_rate * g * (dB + psiAB - psiB);
      alpha = std::max(a2, 1.0);
      beta = std::max(b2, 0.5);
    }
  }
  // Only here do the new shapes reach the cluster, together with a matching log_norm.
  cl.setShape(alpha, beta);
}

void SomaticClustering::em_iteration(bool learn_priors) {
  const DataView v(*this);
  emStep(v, learn_priors);
}

void SomaticClustering::emStep(const DataView& v, bool learn_priors) {
  const size_t K = clusters.size();
  const size_t N = v.order.size();
  // Each cluster starts with a weight of 1, so none falls to zero and its log weight stays finite.
  std::vector<double> total(K, 1.0);
  std::vector<std::vector<double>> resp(K, std::vector<double>(N));
  // Somatic weight per indel length: -10..10 in an array, others in a map.
  double inRange[2 * kMaxIndel + 1] = {};
  std::map<int32_t, double> outside;
  double A = artifactCount;
  std::vector<double> posteriors(v.pairs.size() * K);
  for (size_t p = 0; p < v.pairs.size(); ++p) {
    const std::vector<double> q = cluster_posteriors(v.pairs[p].first, v.pairs[p].second);
    std::copy(q.begin(), q.end(), posteriors.begin() + static_cast<std::ptrdiff_t>(p * K));
  }
  // Posteriors and weights must both be complete before the cluster loop below, which overwrites
  // the parameters they are computed from.
  const std::vector<double> weights = somaticWeights(v);
  for (size_t i = 0; i < N; ++i) {
    const Datum& d = *v.order[i];
    const double w = weights[i];
    if (d.indel_length >= -kMaxIndel && d.indel_length <= kMaxIndel)
      inRange[d.indel_length + kMaxIndel] += w;
    else
      outside[d.indel_length] += w;
    const double* p = &posteriors[v.pairOf[i] * K];
    for (size_t c = 0; c < K; ++c) {
      resp[c][i] = w * p[c];
      total[c] += w * p[c];
    }
    A += d.artifact_prob;
  }
  double T = 0;
  for (double t : total) T += t;
  // The beta-binomial clusters' gradient steps are independent of each
  // other: with more than one thread allowed, all but the last run on
  // threads of their own (the profile line "clustering_gradient" is their
  // wall time); a one-thread run fits them one after the other.
  static ResourceProfiler::Counter* gradientCtr = ResourceProfiler::counter("clustering_gradient");
  ResourceProfiler::Timer gradientTimer(gradientCtr);
  std::vector<std::thread> workers;
  // The last beta-binomial cluster is fitted on the calling thread; K means there is none.
  size_t lastBeta = K;
  for (size_t c = 0; c < K; ++c)
    if (clusters[c].kind == 0) lastBeta = c;
  for (size_t c = 0; c < K; ++c) {
    Cluster& cl = clusters[c];
    cl.log_weight = std::log(total[c] / T);
    if (cl.kind == 0) {
      if (c == lastBeta || threads <= 1)
        fitShapes(cl, resp[c], v.counts);
      else
        workers.emplace_back([&cl, &r = resp[c], &v] { fitShapes(cl, r, v.counts); });
    } else {
      // The mean is weighted ALT reads over weighted depth: 5 of 50 and 20 of 100 at full weight
      // give 25 / 150, about 0.167. The small start values avoid 0 / 0; a cluster without weight
      // gets 1, which setMean caps.
      double num = 1e-4, den = 1e-4;
      for (size_t i = 0; i < N; ++i) {
        num += resp[c][i] * v.counts[2 * i];
        den += resp[c][i] * v.counts[2 * i + 1];
      }
      cl.setMean(num / den);
    }
  }
  // The workers hold references to clusters, resp and v, so they must finish before this function
  // returns.
  for (std::thread& w : workers) w.join();
  gradientTimer.stop();
  if (!learn_priors) return;
  // Summed in length order.
  double S = 0;
  auto o = outside.begin();
  for (; o != outside.end() && o->first < -kMaxIndel; ++o) S += o->second;
  for (double val : inRange) S += val;
  for (; o != outside.end(); ++o) S += o->second;
  // Smoothed share of variants among variants and artifacts: S = 30 and A = 68 give 31 / 100.
  log_variant_vs_artifact_prior = std::log((1 + S) / (A + S + 2));
  // Without a number of callable sites no rate per site can be formed, and the earlier priors
  // stay.
  if (callableSites != 0) {
    for (int L = -kMaxIndel; L <= kMaxIndel; ++L) {
      // Expected variants of this length per site: a weight of 30 over 3e7 sites gives 1e-6. The
      // floors below keep the logarithm finite for lengths never seen. Lengths outside the range
      // are not updated.
      const double val = inRange[L + kMaxIndel] / callableSites;
      setPrior(L, std::log(std::max(val, L == 0 ? 1e-8 : 1e-9)));
    }
  }
}

std::vector<double> SomaticClustering::af_quantiles(int Q) const { return afQuantiles(DataView(*this), Q); }

// Weighted quantiles of the allele fraction, ascending and without near-duplicates, so there may
// be fewer than Q. For Q = 2 and fractions 0.1, 0.2, 0.3, 0.4 of weight 1, the step is 2: the sum
// first exceeds 2 at 0.3, and the maximum 0.4 is appended.
std::vector<double> SomaticClustering::afQuantiles(const DataView& v, int Q) const {
  std::vector<std::pair<double, double>> list;
  const std::vector<double> weights = somaticWeights(v);
  for (size_t i = 0; i < v.order.size(); ++i)
    list.emplace_back(static_cast<double>(v.order[i]->alt_count) / v.order[i]->depth, weights[i]);
  std::vector<double> out;
  if (list.empty()) return out;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double T = 0;
  for (const auto& p : list) T += p.second;
  const double step = T / Q;
  double b = step, c = 0;
  for (const auto& [f, w] : list) {
    c += w;
    if (c > b) {
      if (out.empty() || std::fabs(f - out.back()) > 1e-10) out.push_back(f);
      // A step of 0 (no weight at all) never moves b.
      while (c > b && step > 0) b += step;
    }
  }
  const double fmax = list.back().first;
  if (out.empty() || std::fabs(fmax - out.back()) > 1e-10) out.push_back(fmax);
  // Keeps 1 - fraction above 0 for the binomial probabilities computed at these points.
  if (out.back() >= 1) out.back() = 0.9999999999;
  return out;
}

// Cuts the curve at its local minima and returns, per piece, the x of the highest point and the
// trapezoid area. For x = 0.1, 0.2, 0.3, 0.4 and y = 1, 3, 1, 4 the cut is at 0.3, giving (0.2,
// 0.45) and (0.4, 0.25).
std::vector<std::pair<double, double>> SomaticClustering::identify_peaks(const std::vector<double>& x,
                                                                         const std::vector<double>& y) {
  if (x.size() != y.size()) throw RuntimeError("af_quantiles.size() == background_quantiles.size()");
  std::vector<std::pair<double, double>> peaks;
  if (x.empty()) return peaks;
  double peak_x = 0, peak_y = 0, area = 0;
  if (y[0] > peak_y) {
    peak_x = x[0];
    peak_y = y[0];
  }
  // The area left of the first point is a triangle that starts at the origin.
  area += 0.5 * y[0] * x[0];
  const size_t last = x.size() - 1;
  for (size_t i = 1; i < x.size(); ++i) {
    area += 0.5 * (y[i - 1] + y[i]) * (x[i] - x[i - 1]);
    if (i != last) {
      if (y[i] > peak_y) {
        peak_x = x[i];
        peak_y = y[i];
      }
      // A point is a minimum if it does not rise from the left and rises to the right, or falls
      // from the left and does not fall further. The strict comparison on one side keeps the
      // inside of a flat stretch from counting.
      if (y[i] <= y[i - 1] && (y[i] < y[i + 1] || (y[i] < y[i - 1] && y[i] <= y[i + 1]))) {
        peaks.emplace_back(peak_x, area);
        peak_x = x[i];
        peak_y = y[i];
        area = 0;
      }
    } else {
      if (y[i] > peak_y) peak_x = x[i];
      peaks.emplace_back(peak_x, area);
    }
  }
  return peaks;
}

void SomaticClustering::discover_clusters() {
  const DataView v(*this);
  // Taken once, before any cluster is added, so the scores of all attempts use the same weights.
  // afQuantiles computes its own from the current clusters.
  const std::vector<double> weights = somaticWeights(v);
  double W = 0;
  for (double w : weights) W += w;
  const size_t N = v.order.size(), P = v.pairs.size();
  double best = -1e10;
  for (int attempt = 0; attempt < kDiscoveryAttempts; ++attempt) {
    const std::vector<double> q = afQuantiles(v, kQuantiles);
    std::vector<double> kept;
    for (const Cluster& c : clusters) kept.push_back(c.log_weight);
    // Per pair: the background posterior and the binomial probability at each quantile.
    std::vector<double> background(P), binomial(P * q.size());
    std::vector<double> log10q(q.size());
    for (size_t j = 0; j < q.size(); ++j) log10q[j] = std::log10(q[j]);
    for (size_t p = 0; p < P; ++p) {
      const int k = v.pairs[p].first, n = v.pairs[p].second;
      background[p] = cluster_posteriors(k, n)[0];
      for (size_t j = 0; j < q.size(); ++j)
        binomial[p * q.size() + j] = std::pow(10.0, MathUtil::log10_binomial_probability(n, k, log10q[j]));
    }
    std::vector<double> density(q.size(), 0.0);
    for (size_t i = 0; i < N; ++i) {
      const size_t p = v.pairOf[i];
      const double* b = &binomial[p * q.size()];
      // The binomial probability of k in n integrates to 1 / (n + 1) over the allele fraction. The
      // factor depth + 1 undoes this, so a datum adds an area equal to its weight times background
      // posterior, whatever its depth.
      const double scale = weights[i] * background[p] * (v.order[i]->depth + 1);
      for (size_t j = 0; j < q.size(); ++j) density[j] += scale * b[j];
    }
    const auto peaks = identify_peaks(q, density);
    // A single quantile yields no peak either, as identify_peaks reports only from the second
    // point on.
    if (peaks.empty()) break;
    size_t top = 0;
    double A = 0;
    for (size_t i = 0; i < peaks.size(); ++i) {
      A += peaks[i].second;
      if (peaks[i].second > peaks[top].second) top = i;
    }
    const double U = peaks[top].first, V = peaks[top].second;
    // Near-duplicate quantiles are dropped, so q can be shorter than kQuantiles and the index has
    // to be clamped. A main peak below this quantile ends the search.
    const size_t lowest = std::min<size_t>(static_cast<size_t>(kQuantiles * kPeakQuantile), q.size() - 1);
    if (U < q[lowest]) break;
    const double f = std::min(V / A, kMaxNewWeight);
    Cluster c;
    c.kind = 1;
    c.setMean(U);
    c.log_weight = std::log(f) + clusters[0].log_weight;
    clusters.push_back(c);
    clusters[0].log_weight += std::log(1 + f);
    for (int i = 0; i < kEmIterations; ++i) emStep(v, false);
    std::vector<double> likelihood(P);
    for (size_t p = 0; p < P; ++p) likelihood[p] = log_likelihood_given_somatic(v.pairs[p].first, v.pairs[p].second);
    double score = 0;
    for (size_t i = 0; i < N; ++i) score += weights[i] * likelihood[v.pairOf[i]];
    // Each cluster costs 2 ln W, about 9.2 for a total weight of 100, so a further cluster must
    // gain more likelihood than that. The first attempt is compared with -1e10 only.
    score -= 2.0 * static_cast<double>(clusters.size()) * std::log(W);
    if (score < best) {
      clusters.pop_back();
      for (size_t i = 0; i < clusters.size(); ++i) clusters[i].log_weight = kept[i];
      break;
    }
    best = score;
  }
  // Set even if no cluster was added, so learn does not search again.
  initialized = true;
}

// ---------------------------------------------------------------- metadata

std::string SomaticClustering::write_metadata() const {
  std::string out;
  char b[256];
  const std::map<int32_t, double> p = priors();
  for (int L = -kMaxIndel; L <= kMaxIndel; ++L) {
    auto it = p.find(L);
    // A length missing from the table prints as 0. The SNV line shows the stored prior, before
    // log_variant_prior splits it over three bases.
    const double v = it == p.end() ? 0.0 : it->second;
    if (L < 0)
      snprintf(b, sizeof b, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", L, v);
    else if (L == 0)
      snprintf(b, sizeof b, "#<METADATA>Ln prior of SNV=%.10g\n", v);
    else
      snprintf(b, sizeof b, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", L, v);
    out += b;
  }
  for (size_t i = 0; i < clusters.size(); ++i) {
    const Cluster& c = clusters[i];
    const double w = std::exp(c.log_weight);
    if (i == 0)
      snprintf(b, sizeof b, "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n",
               w, c.alpha, c.beta);
    else if (i == 1)
      snprintf(b, sizeof b, "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n", w,
               c.alpha, c.beta);
    else
      snprintf(b, sizeof b, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", w, c.mean);
    out += b;
  }
  return out;
}
