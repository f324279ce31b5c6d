// Allele-count models, the genotype enumerator and the depth profile.
#include "algo/vcall/AlleleCount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "base/MathUtil.h"

// Internal invariants that callers always meet; checked in every build.
#define AC_CHECK(cond, text)                                                        \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", __FILE__, __LINE__, text); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

namespace {

// Log10 of probability zero. Sums built up with approxSum start from it, and it fills recursion
// cells that no assignment of alternate copies can reach.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Likelihood of "some alternate copy" when no row above 0 was computed.
constexpr double kNoAlternate = -1000000;
// A sample whose likelihoods sum to this or more tells nothing.
constexpr double kUninformative = -0.1;
// The multinomial iteration stops well before this; it only bounds a
// pathological site.
constexpr int kMaxRounds = 10000;

double approxSum(double a, double b) { return MathUtil::approx_log10_sum_pow10(a, b); }

double sumOf(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The raw log10 values are added, so a flat {0, 0, 0} sums to 0 and is uninformative, while {0,
// -1, -3} sums to -4 and is kept. An empty vector also sums to 0.
bool informative(const GenotypeLikelihoods& s) { return sumOf(s.gl) < kUninformative; }

// Normalises a pair of log10 values so that their powers of ten sum to 1.
void normalizePair(double& x, double& y) {
  double v[2] = {x, y};
  MathUtil::normalize_log10(v, v + 2, true, false);
  x = v[0];
  y = v[1];
}

// Whole-phred value of a log10 likelihood relative to the best class:
// round((v - max) * -10) * -0.1, halves away from zero.
double wholePhred(double v, double max) { return std::round((v - max) * -10) * -0.1; }

void toWholePhred(std::vector<double>& v) {
  double m = *std::max_element(v.begin(), v.end());
  for (double& x : v) x = wholePhred(x, m);
}

// Scratch of one thread, grown as sites need it (no allocation per site).
struct Scratch {
  // rows, lik and taking belong to the exact models, which run while multiAllelic still holds
  // collapsed, keys, likPairs, order and inner. The two groups must stay disjoint, or an inner run
  // would overwrite its caller's state.
  std::vector<double> rows;  // recursion rows
  std::vector<double> lik;   // likelihood per total alternate count
  // Points into the vector passed to the current call, so the entries mean nothing once that call
  // has returned.
  std::vector<const GenotypeLikelihoods*> taking;
  std::vector<GenotypeLikelihoods> collapsed;
  std::vector<double> post;
  // Ranking keys in multiAllelic; the multinomial model uses the same buffer for its four
  // per-allele arrays.
  std::vector<double> keys;
  std::vector<double> likPairs;
  std::vector<int> order;
  std::vector<double> cls[3];
  AlleleCountResult inner;
};

// Threads do not share a Scratch, but nested calls on one thread do, so a function that calls
// another must not keep live data in members the callee writes.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Shared tail of the exact models: rows lik[0..J] are done.
void finishExact(const std::vector<double>& lik, int last, int mle, int map, const std::vector<double>& log10Priors,
                 AlleleCountResult& result) {
  // last is the final row computed, which may lie below the chromosome count after an early stop;
  // the alternate likelihood sums rows 1 to last. The prior for "above 0", in contrast, sums the
  // whole prior vector from entry 1.
  result.log10LikelihoodAC0 = lik[0];
  result.log10LikelihoodACgt0 =
      last == 0 ? kNoAlternate : MathUtil::log10_sum_pow10(lik.data() + 1, lik.data() + last + 1);
  result.log10PriorAC0 = log10Priors[0];
  result.log10PriorACgt0 = MathUtil::log10_sum_pow10(log10Priors, 1);
  result.log10PosteriorAC0 = result.log10LikelihoodAC0 + result.log10PriorAC0;
  result.log10PosteriorACgt0 = result.log10LikelihoodACgt0 + result.log10PriorACgt0;
  normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACgt0);
  normalizePair(result.log10PosteriorAC0, result.log10PosteriorACgt0);
  // Absence is all or nothing here: a most probable count above 0 gives -1000000, otherwise 0,
  // which is log10 of 1. Both vectors are appended to, so the exact models clear them on entry.
  result.log10PosteriorAbsent.push_back(map > 0 ? kNoAlternate : 0);
  result.mleAlleleCounts.push_back(mle);
}

// Keeps the best counts of the rows seen so far; true when the recursion
// may stop after row j.
struct RowTracker {
  double bestLik = kNegInf, bestPost = kNegInf;
  int mle = 0, map = 0;
  bool update(int j, double lik, double prior) {
    // Row 0 is taken unconditionally so that the best values are set even if it is minus infinity.
    // Later rows must be strictly better, so a tie keeps the lower count.
    if (j == 0 || lik > bestLik) {
      bestLik = lik;
      mle = j;
    }
    double post = lik + prior;
    if (j == 0 || post > bestPost) {
      bestPost = post;
      map = j;
    }
    // Stops once a row is more than 6 log10 units, a factor of a million, below the best
    // likelihood. With a best of -3, a row at -9.5 ends the recursion and one at -8.9 does not.
    // Priors play no part in this test.
    return lik < bestLik - 6;
  }
};

}  // namespace

// ------------------------------------------------------------ GenotypeIndex

int64_t GenotypeIndex::numGenotypes(int p, int n) {
  // C(p + n - 1, k) is symmetric, so the shorter of the two products is used. After step i, r is
  // itself a binomial coefficient, which makes every division exact: p = 2, n = 3 gives 4, then 4
  // * 3 / 2 = 6.
  int64_t k = std::min<int64_t>(p, n - 1);
  int64_t r = 1;
  for (int64_t i = 0; i < k; ++i) r = r * (p + n - 1 - i) / (i + 1);
  return r;
}

// The number of alleles is the size of counts, which the caller sets beforehand and which stays
// unchanged here.
void GenotypeIndex::reset(int p) {
  std::fill(counts.begin(), counts.end(), 0);
  if (!counts.empty()) counts[0] = p;
  ploidy = p;
  index = p == 0 ? -1 : 0;
}

// For two copies of three alleles the counts run {2,0,0}, {1,1,0}, {0,2,0}, {1,0,1}, {0,1,1},
// {0,0,2}. While a reference copy is left, it simply moves to allele 1.
void GenotypeIndex::next() {
  const size_t n = counts.size();
  if (counts[0] > 0) {
    --counts[0];
    ++counts[1];
  } else {
    // With no reference copy left, the lowest allele in use passes one copy to the next allele and
    // returns its others to the reference.
    size_t j = 1;
    while (j + 1 < n && counts[j] == 0) ++j;
    // Every copy already sits on the last allele, so the walk is over; the counts are left all
    // zero.
    if (j + 1 >= n) {
      counts[n - 1] = 0;
      index = -1;
      return;
    }
    // counts[j] must be read before it is cleared. counts[0] is 0 on this path, so assigning loses
    // nothing.
    counts[0] = counts[j] - 1;
    counts[j] = 0;
    ++counts[j + 1];
  }
  ++index;
}

// ploidy is not adjusted either, so neither it nor index describes the counts until recalc() runs.
void GenotypeIndex::set(size_t allele, int c) {
  AC_CHECK(c >= 0, "c >= 0");
  counts[allele] = c;
  index = -1;
}

void GenotypeIndex::recalc() {
  const int n = static_cast<int>(counts.size());
  ploidy = std::accumulate(counts.begin(), counts.end(), 0);
  if (n == 0 || ploidy == 0) {
    index = -1;
    return;
  }
  // Starts from the number of genotypes and subtracts those that come later in the order. For
  // {1,1,0} this is 6 - 3 - 1 = 2, hence index 1.
  int64_t t = numGenotypes(ploidy, n);
  int r = ploidy - counts[n - 1];
  for (int i = n - 1; i >= 1 && r > 0; --i) {
    // r is the number of copies on alleles below i. Genotypes that agree above allele i but hold
    // more copies of i come later, and they number numGenotypes(r - 1, i + 1).
    t -= numGenotypes(r - 1, i + 1);
    r -= counts[i - 1];
  }
  index = static_cast<int>(t - 1);
  AC_CHECK(index >= 0, "index >= 0");
}

// ------------------------------------------------------- genotype posteriors

void multinomial_genotype_posteriors(double* out, const double* log10Freqs, const double* gl, int p,
                                     GenotypeIndex& gi) {
  // Each genotype gets its likelihood times p! / (c0! c1! ...) times the allele frequencies raised
  // to their copy counts; a diploid heterozygote thus gets the factor 2. gl must hold a value for
  // every genotype.
  const int n = static_cast<int>(gi.counts.size());
  gi.reset(p);
  if (p == 0) {
    out[0] = 0;
    return;
  }
  const int64_t ng = GenotypeIndex::numGenotypes(p, n);
  const double lf = MathUtil::log10_factorial(p);
  for (int64_t g = 0; g < ng; ++g) {
    if (g > 0) gi.next();
    double v = gl[g] + lf;
    for (int a = 0; a < n; ++a) {
      int c = gi.counts[a];
      // Unused alleles are skipped because a frequency of zero is minus infinity in log10, and 0
      // times that would be NaN.
      if (c > 0) v += c * log10Freqs[a] - MathUtil::log10_factorial(c);
    }
    out[g] = v;
  }
  MathUtil::normalize_log10(out, out + ng, true, false);
}

// ------------------------------------------------------------ exact models

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative) {
  // Computes, for each total alternate count j, the likelihood of the first k samples holding j
  // alternate copies, adding one sample at a time. Only three rows are needed, as a diploid sample
  // contributes at most two copies.
  result.mleAlleleCounts.clear();
  result.log10PosteriorAbsent.clear();
  Scratch& s = scratch();
  s.taking.clear();
  for (const GenotypeLikelihoods& g : gls)
    if (!g.gl.empty() && (!skipUninformative || informative(g))) s.taking.push_back(&g);
  const int N = static_cast<int>(s.taking.size());
  const int numChr = 2 * N;
  // Counts run from 0 to 2N, so three participating samples need seven priors.
  AC_CHECK((int)log10Priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");

  // z(k, j) for rows j, j-1 and j-2, N + 1 entries each, rotated by pointer.
  const size_t width = static_cast<size_t>(N) + 1;
  s.rows.assign(3 * width, kNegInf);
  double* row = s.rows.data();          // j
  double* row1 = row + width;           // j - 1
  double* row2 = row1 + width;          // j - 2
  s.lik.assign(numChr + 1, kNegInf);
  RowTracker best;
  const double log2 = MathUtil::log10_int(2);
  int last = 0;
  for (int j = 0;; ++j) {
    if (j == 0) {
      row[0] = 0;
      // With no alternate copies every sample is homozygous reference, so row 0 is the running sum
      // of the first likelihoods.
      for (int k = 1; k <= N; ++k) row[k] = row[k - 1] + s.taking[k - 1]->gl[0];
    } else {
      double* oldest = row2;
      row2 = row1;
      row1 = row;
      row = oldest;
      // Zero samples cannot hold j > 0 copies. Rows are recycled, so the old value has to be
      // overwritten.
      row[0] = kNegInf;
      for (int k = 1; k <= N; ++k) {
        const double* L = s.taking[k - 1]->gl.data();
        const int twoK = 2 * k;
        double term0 = kNegInf, term1 = kNegInf;
        // Sample k without an alternate copy needs all j copies to fit in the 2k - 2 chromosomes
        // before it. The bound also keeps both log10_int arguments positive.
        if (j < twoK - 1)
          term0 = MathUtil::log10_int(twoK - j) + MathUtil::log10_int(twoK - j - 1) + row[k - 1] + L[0];
        if (j < twoK) term1 = log2 + MathUtil::log10_int(j) + MathUtil::log10_int(twoK - j) + row1[k - 1] + L[1];
        double sum;
        if (j >= 2) {
          double term2 = MathUtil::log10_int(j) + MathUtil::log10_int(j - 1) + row2[k - 1] + L[2];
          sum = approxSum(term0, approxSum(term1, term2));
        } else {
          sum = approxSum(term0, term1);
        }
        // Dividing by 2k(2k - 1) turns the term weights into probabilities. For k = 2, j = 2 the
        // weights are 2, 8 and 2, which sum to 4 * 3 = 12.
        row[k] = sum - MathUtil::log10_int(twoK) - MathUtil::log10_int(twoK - 1);
      }
    }
    s.lik[j] = row[N];
    last = j;
    // update() comes first so that the last row is still considered for the best counts. Without
    // samples numChr is 0 and the loop ends after row 0.
    if (best.update(j, s.lik[j], log10Priors[j]) || j == numChr) break;
  }
  finishExact(s.lik, last, best.mle, best.map, log10Priors, result);
}

// The same recursion for mixed ploidies. The unnamed flag has no effect: uninformative samples are
// dropped whatever the caller passes.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result, bool) {
  result.mleAlleleCounts.clear();
  result.log10PosteriorAbsent.clear();
  Scratch& s = scratch();
  s.taking.clear();
  int numChr = 0, maxPloidy = 0;
  for (const GenotypeLikelihoods& g : gls) {
    if (g.gl.empty() || !informative(g)) continue;
    AC_CHECK((int)g.gl.size() == g.ploidy + 1, "(int)gl.size() == ploidy+1");
    s.taking.push_back(&g);
    numChr += g.ploidy;
    maxPloidy = std::max(maxPloidy, g.ploidy);
  }
  const int N = static_cast<int>(s.taking.size());
  AC_CHECK((int)log10Priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");

  // Rows j, j-1, ..., j-maxPloidy; rows[d] points at row j-d.
  const size_t width = static_cast<size_t>(N) + 1;
  // A sample carrying g alternate copies reads the row g steps back, so the highest ploidy sets
  // how many rows must be kept.
  const int depth = maxPloidy + 1;
  s.rows.assign(depth * width, kNegInf);
  constexpr int kInlineRows = 16;
  double* inlineRows[kInlineRows];
  std::vector<double*> heapRows;
  double** rows = inlineRows;
  if (depth > kInlineRows) {
    heapRows.resize(depth);
    rows = heapRows.data();
  }
  for (int d = 0; d < depth; ++d) rows[d] = s.rows.data() + d * width;
  s.lik.assign(numChr + 1, kNegInf);
  RowTracker best;
  int last = 0;
  for (int j = 0;; ++j) {
    if (j == 0) {
      rows[0][0] = 0;
      for (int k = 1; k <= N; ++k) rows[0][k] = rows[0][k - 1] + s.taking[k - 1]->gl[0];
    } else {
      // Only the pointers move. The oldest row becomes the current one, and entries 0 to N are all
      // rewritten below.
      double* oldest = rows[depth - 1];
      for (int d = depth - 1; d > 0; --d) rows[d] = rows[d - 1];
      rows[0] = oldest;
      double* row = rows[0];
      row[0] = kNegInf;
      int before = 0;  // S_(k-1)
      for (int k = 1; k <= N; ++k) {
        const GenotypeLikelihoods& smp = *s.taking[k - 1];
        const int P = smp.ploidy;
        const int upto = before + P;  // S_k
        double sum = kNegInf;
        const int gHi = std::min(P, j);
        // Earlier samples have room for `before` alternate copies, so this one must carry at least
        // j - before. With before = 2, P = 4 and j = 5, g runs from 3 to 4.
        for (int g = std::max(0, j - before); g <= gHi; ++g) {
          double t = rows[g][k - 1] + smp.gl[g] + MathUtil::log10_binomial_coefficient(j, g) +
                     MathUtil::log10_binomial_coefficient(upto - j, P - g);
          sum = approxSum(sum, t);
        }
        // Division by C(upto, P) makes the weights a distribution. With before = 2, P = 2 and j =
        // 2 they are 1, 4 and 1, and C(4, 2) is 6. An empty range, when j exceeds upto, leaves the
        // cell at minus infinity.
        row[k] = sum == kNegInf ? kNegInf : sum - MathUtil::log10_binomial_coefficient(upto, P);
        before = upto;
      }
    }
    s.lik[j] = rows[0][N];
    last = j;
    if (best.update(j, s.lik[j], log10Priors[j]) || j == numChr) break;
  }
  finishExact(s.lik, last, best.mle, best.map, log10Priors, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result) {
  AC_CHECK(alts == 1, "alts == 1");
  biallelic_diploid_compute(gls, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
  AC_CHECK(alts == 1, "alts == 1");
  biallelic_omniploid_compute(gls, log10Priors, result, false);
}

// ------------------------------------------------------ multi-allelic models

namespace {

using ExactModel = void (*)(const std::vector<GenotypeLikelihoods>&, const std::vector<double>&,
                            AlleleCountResult&, bool);

// Collapses diploid sample `s` onto the copies of allele a (a > 0) or, with
// a == 0, onto the non-reference copies: three whole-phred values in out.
void collapseDiploid(const GenotypeLikelihoods& s, int nAlleles, int a, std::vector<double>& out) {
  std::vector<double>* cls = scratch().cls;
  for (int c = 0; c < 3; ++c) cls[c].clear();
  for (int k = 0; k < nAlleles; ++k)
    for (int j = 0; j <= k; ++j) {
      // Genotype 1/2 is class 1 when a is 1 or 2, but class 2 when a is 0, as both of its copies
      // are non-reference.
      int c = a > 0 ? (j == a) + (k == a) : (j > 0) + (k > 0);
      cls[c].push_back(s.gl[k * (k + 1) / 2 + j]);
    }
  out.resize(3);
  for (int c = 0; c < 3; ++c) out[c] = MathUtil::log10_sum_pow10(cls[c]);
  toWholePhred(out);
}

void collapseAnyPloidy(const GenotypeLikelihoods& s, int nAlleles, int a, GenotypeIndex& gi, std::vector<double>& out) {
  const int P = s.ploidy;
  out.assign(P + 1, kNegInf);
  gi.counts.resize(nAlleles);
  gi.reset(P);
  const int64_t ng = GenotypeIndex::numGenotypes(P, nAlleles);
  // The second bound stops at the end of a short likelihood vector; the genotypes beyond it add
  // nothing to their classes.
  for (int64_t g = 0; g < ng && g < static_cast<int64_t>(s.gl.size()); ++g) {
    if (g > 0) gi.next();
    int c = a > 0 ? gi.counts[a] : P - gi.counts[0];
    out[c] = approxSum(out[c], s.gl[g]);
  }
  toWholePhred(out);
}

// The shared outline of the two multi-allelic models.
void multiAllelic(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                  AlleleCountResult& result, bool diploid) {
  ExactModel exact = diploid ? biallelic_diploid_compute : biallelic_omniploid_compute;
  // The exact models use other members of the scratch than these.
  Scratch& s = scratch();
  std::vector<GenotypeLikelihoods>& collapsed = s.collapsed;
  AlleleCountResult& inner = s.inner;
  std::vector<double>& keys = s.keys;
  std::vector<double>& likPairs = s.likPairs;
  std::vector<int>& order = s.order;

  result.mleAlleleCounts.clear();
  result.log10PosteriorAbsent.assign(alts, 0);
  keys.assign(alts, 0);
  likPairs.assign(2 * static_cast<size_t>(alts), 0);
  const int nAlleles = alts + 1;
  GenotypeIndex gi;

  auto collapseInto = [&](const GenotypeLikelihoods& smp, int a, GenotypeLikelihoods& dst) {
    dst.tag = smp.tag;
    dst.ploidy = diploid ? 2 : smp.ploidy;
    if (diploid)
      collapseDiploid(smp, nAlleles, a, dst.gl);
    else
      collapseAnyPloidy(smp, nAlleles, a, gi, dst.gl);
  };

  // One run per alternate allele over the informative samples.
  for (int a = 1; a <= alts; ++a) {
    // Counts the entries filled in this run, so that existing elements and their buffers are
    // reused and leftovers from an earlier run are cut off before the model sees them.
    size_t used = 0;
    for (const GenotypeLikelihoods& smp : gls) {
      if (smp.gl.empty()) continue;
      bool info = informative(smp);
      // Uninformative samples have no influence on the per-allele runs: the diploid path leaves
      // them out here, while the other path passes flat values that its exact model then drops.
      if (diploid && !info) continue;
      if (collapsed.size() <= used) collapsed.emplace_back();
      GenotypeLikelihoods& dst = collapsed[used++];
      if (info) {
        collapseInto(smp, a, dst);
      } else {
        dst.ploidy = smp.ploidy;
        dst.gl.assign(smp.ploidy + 1, 0);
      }
    }
    collapsed.resize(used);
    exact(collapsed, log10Priors, inner, false);
    result.mleAlleleCounts.push_back(inner.mleAlleleCounts[0]);
    likPairs[2 * (a - 1)] = inner.log10LikelihoodAC0;
    likPairs[2 * (a - 1) + 1] = inner.log10LikelihoodACgt0;
    // Negated so that an ascending sort puts the allele with the highest posterior of presence
    // first.
    keys[a - 1] = -inner.log10PosteriorACgt0;
  }

  // Rank the alleles, most confidently present first; each rank pays one
  // more factor of the total non-reference prior.
  const double p = MathUtil::log10_sum_pow10(log10Priors, 1);
  order.resize(alts);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    if (keys[x] != keys[y]) return keys[x] < keys[y];
    return x < y;
  });
  for (int r = 1; r <= alts; ++r) {
    int a = order[r - 1];
    // With p = -2 the first rank gets a prior of 0.01 for being present and the second 0.0001.
    double present = r * p;
    double absent = std::log10(1 - std::pow(10.0, present));
    normalizePair(absent, present);
    double post0 = likPairs[2 * a] + absent, post1 = likPairs[2 * a + 1] + present;
    normalizePair(post0, post1);
    // Stored under the allele's own index, not its rank, to line up with mleAlleleCounts.
    result.log10PosteriorAbsent[a] = post0;
  }

  // Final pass: reference against any alternate.
  size_t used = 0;
  for (const GenotypeLikelihoods& smp : gls) {
    if (smp.gl.empty()) continue;
    if (collapsed.size() <= used) collapsed.emplace_back();
    GenotypeLikelihoods& dst = collapsed[used++];
    // Unlike in the per-allele runs, the diploid path keeps uninformative samples as flat entries,
    // and the exact model counts them. log10Priors must therefore cover two chromosomes for every
    // sample that has data.
    if (informative(smp)) {
      collapseInto(smp, 0, dst);
    } else {
      dst.ploidy = diploid ? 2 : smp.ploidy;
      dst.gl.assign(dst.ploidy + 1, 0);
    }
  }
  collapsed.resize(used);
  exact(collapsed, log10Priors, inner, false);
  // Only the six site-wide values come from this pass. Counts and absence per allele remain those
  // of the per-allele runs and the ranking.
  result.log10LikelihoodAC0 = inner.log10LikelihoodAC0;
  result.log10LikelihoodACgt0 = inner.log10LikelihoodACgt0;
  result.log10PriorAC0 = inner.log10PriorAC0;
  result.log10PriorACgt0 = inner.log10PriorACgt0;
  result.log10PosteriorAC0 = inner.log10PosteriorAC0;
  result.log10PosteriorACgt0 = inner.log10PosteriorACgt0;
}

}  // namespace

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                         const std::vector<double>& log10Priors, AlleleCountResult& result) {
  if (alts < 2) {
    BiAllelicDiploidACModel::compute(alts, gls, log10Priors, result);
    return;
  }
  multiAllelic(alts, gls, log10Priors, result, true);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                  const std::vector<double>& log10Priors, AlleleCountResult& result) {
  if (alts < 2) {
    BiAllelicACModel::compute(alts, gls, log10Priors, result);
    return;
  }
  multiAllelic(alts, gls, log10Priors, result, false);
}

// ---------------------------------------------------------- multinomial model

void MultinomialACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& alleleCountPriors, AlleleCountResult& result) {
  const int n = alts + 1;
  Scratch& s = scratch();
  // freq[0..n), expected[n..2n), next[2n..3n), absent[3n..4n)
  s.keys.assign(4 * static_cast<size_t>(n), 0);
  double* freq = s.keys.data();
  double* expected = freq + n;
  double* next = expected + n;
  double* absent = next + n;
  // The first round assumes equal frequencies, 1/n for each allele.
  const double start = -MathUtil::log10_int(n);
  std::fill(freq, freq + n, start);
  GenotypeIndex gi;
  gi.counts.resize(n);

  // Evaluates one sample under the current freq. s.post only grows, so the returned count, not its
  // size, bounds the valid entries. gi is left on the last genotype, and callers reset it before
  // walking again.
  auto posteriors = [&](const GenotypeLikelihoods& smp) -> int64_t {
    int64_t ng = GenotypeIndex::numGenotypes(smp.ploidy, n);
    if (static_cast<int64_t>(s.post.size()) < ng) s.post.resize(ng);
    multinomial_genotype_posteriors(s.post.data(), freq, smp.gl.data(), smp.ploidy, gi);
    return ng;
  };

  // Each round derives the expected copies of every allele from the genotype posteriors, then
  // derives new frequencies from those copies plus the pseudo-counts.
  for (int round = 0; round < kMaxRounds; ++round) {
    std::fill(next, next + n, kNegInf);
    for (const GenotypeLikelihoods& smp : gls) {
      if (smp.gl.empty()) continue;
      int64_t ng = posteriors(smp);
      if (smp.ploidy == 0) continue;
      gi.reset(smp.ploidy);
      for (int64_t g = 0; g < ng; ++g) {
        if (g > 0) gi.next();
        for (int a = 0; a < n; ++a)
          if (gi.counts[a] > 0) next[a] = approxSum(next[a], s.post[g] + MathUtil::log10_int(gi.counts[a]));
      }
    }
    double change = 0, total = 0;
    for (int a = 0; a < n; ++a) {
      next[a] = std::pow(10.0, next[a]);
      change = std::max(change, std::fabs(next[a] - expected[a]));
      expected[a] = next[a];
      total += next[a] + alleleCountPriors[a];
    }
    // Expected copies of 3 and 1 with pseudo-counts of 1 and 1 give a total of 6 and frequencies
    // of 4/6 and 2/6.
    for (int a = 0; a < n; ++a) freq[a] = std::log10((expected[a] + alleleCountPriors[a]) / total);
    // Ends once no expected count has moved by more than 0.1 copies. The frequencies are updated
    // before the test, so the passes below use the latest ones.
    if (change <= 0.1) break;
  }

  result.mleAlleleCounts.resize(alts);
  for (int a = 1; a <= alts; ++a) result.mleAlleleCounts[a - 1] = sat_cast<int>(std::round(expected[a]));

  // Starts at log10 of 1; every sample then multiplies in its probability of carrying no copy of
  // the allele.
  std::fill(absent, absent + n, 0);
  double S = 0;
  for (const GenotypeLikelihoods& smp : gls) {
    if (smp.gl.empty()) continue;
    int64_t ng = posteriors(smp);
    for (int a = 1; a <= alts; ++a) {
      double q = kNegInf;
      gi.reset(smp.ploidy);
      for (int64_t g = 0; g < ng; ++g) {
        if (g > 0) gi.next();
        if (gi.counts[a] > 0) q = approxSum(q, s.post[g]);
      }
      // The approximate sum can reach or pass 0, where 1 - 10^q would have no finite logarithm.
      // Minus infinity then persists through later additions. An ordinary q of -1 adds log10(0.9).
      if (q >= 0)
        absent[a] = kNegInf;
      else
        absent[a] += std::log10(1 - std::pow(10.0, q));
    }
    // Entry 0 is the all-reference genotype, so S becomes the log10 probability that no sample
    // carries an alternate copy.
    S += s.post[0];
  }
  result.log10PosteriorAbsent.assign(absent + 1, absent + n);
  constexpr double kFlatPrior = -1e-10;
  result.log10LikelihoodAC0 = S;
  result.log10LikelihoodACgt0 = std::log10(1 - std::pow(10.0, S));
  // Both sides get the same prior, so it cancels when the pair is normalised; the pseudo-counts
  // have already acted through the frequencies.
  result.log10PriorAC0 = kFlatPrior;
  result.log10PriorACgt0 = kFlatPrior;
  result.log10PosteriorAC0 = S + kFlatPrior;
  result.log10PosteriorACgt0 = result.log10LikelihoodACgt0 + kFlatPrior;
  normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACgt0);
  normalizePair(result.log10PosteriorAC0, result.log10PosteriorACgt0);
}

// -------------------------------------------------------------- DepthProfile

void DepthProfile::reset(uint32_t start, int w) {
  window = w;
  uint32_t h = static_cast<uint32_t>(w / 2);
  // Comparing first avoids unsigned wraparound. A window of 100 puts the origin at 150 for start
  // 200, and at 0 for start 30.
  origin_ = h > start ? 0 : start - h;
  firstSeries.clear();
  secondSeries.clear();
}

void DepthProfile::setSeries(std::deque<int>& s, uint32_t origin, uint32_t start, uint32_t end, const int* values) {
  // Loci before the origin have been dropped and are not stored again.
  if (end < origin) end = origin;
  // Resizing can cut the series short or extend it; loci between the old end and start are filled
  // with zeros.
  s.resize(static_cast<size_t>(end) - origin);
  if (end <= start) return;
  uint32_t from = std::max(start, origin);
  // Values for loci before the origin are skipped: with origin 100, start 90 and end 110,
  // values[10] to values[19] land at indexes 0 to 9.
  std::copy(values + (from - start), values + (end - start), s.begin() + (from - origin));
}

void DepthProfile::setFirst(uint32_t start, uint32_t end, const int* values) {
  setSeries(firstSeries, origin_, start, end, values);
}

// Uses the same origin as the first series, so equal indexes mean equal loci, though the two
// lengths may differ.
void DepthProfile::setSecond(uint32_t start, uint32_t end, const int* values) {
  setSeries(secondSeries, origin_, start, end, values);
}

int DepthProfile::minWindowMean(uint32_t a, uint32_t b) const {
  const int64_t n = static_cast<int64_t>(firstSeries.size());
  const int64_t W = window, h = W / 2, O = origin_;
  if (W >= n || W <= 0) return 0;
  // Centres are clamped so that whole windows lie in the stored stretch. With origin 100, 20
  // values and a window of 5, they run from 102 to 117, the last window covering 115 to 119.
  int64_t i0 = std::max<int64_t>(a, O + h);
  int64_t stop = W + static_cast<int64_t>(b) - h > O + n ? O + n + h - W : static_cast<int64_t>(b);
  if (stop <= i0) return 0;
  // Window centred at p covers loci p - h .. p - h + W - 1.
  int64_t sum = 0;
  auto at = [&](int64_t locus) { return static_cast<int64_t>(firstSeries[static_cast<size_t>(locus - O)]); };
  for (int64_t l = i0 - h; l < i0 - h + W; ++l) sum += at(l);
  int64_t m = sum;
  for (int64_t p = i0 + 1; p <= stop; ++p) {
    // Sliding by one locus adds the value that enters and subtracts the one that leaves, so the
    // cost per centre does not depend on the window size.
    sum += at(p - h + W - 1) - at(p - h - 1);
    m = std::min(m, sum);
  }
  // Comparing sums is enough because all windows have equal width; the division comes last and
  // rounds up, so a sum of 11 over 5 loci gives 3.
  return static_cast<int>((W + m - 1) / W);
}

int DepthProfile::median(uint32_t a, uint32_t b) const {
  const uint64_t O = origin_, n = firstSeries.size();
  uint64_t i0 = std::max<uint64_t>(a, O), stop = std::min<uint64_t>(b, O + n);
  if (stop <= i0) return 0;
  // Works on a copy, since nth_element reorders its input and the series must stay in locus order.
  std::vector<int> v(firstSeries.begin() + (i0 - O), firstSeries.begin() + (stop - O));
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

uint64_t DepthProfile::ratio(uint32_t a, uint32_t b) const {
  if (secondSeries.empty()) return 0;
  const uint64_t O = origin_;
  uint64_t i0 = std::max<uint64_t>(a, O);
  // Limits the range to loci present in both series, so both sums cover the same positions.
  uint64_t stop = std::min<uint64_t>({b, O + secondSeries.size(), O + firstSeries.size()});
  if (stop <= i0) return 0;
  int64_t s1 = 0, s2 = 0;
  for (uint64_t l = i0; l < stop; ++l) {
    s1 += firstSeries[l - O];
    s2 += secondSeries[l - O];
  }
  if (s1 == 0) return 0;
  // Integer division drops the fraction: sums of 7 and 2 give 3.
  return static_cast<uint64_t>(s2) / static_cast<uint64_t>(s1);
}

void DepthProfile::advance(uint32_t pos) {
  const uint32_t h = static_cast<uint32_t>(window / 2);
  // Keeps the unsigned subtraction below from wrapping. The origin moves forward only; a target at
  // or before it changes nothing.
  if (pos < h) return;
  const uint32_t to = pos - h;
  if (to <= origin_) return;
  // The new origin lies past the end of the first series, so nothing stored there survives, and
  // erasing that many entries would overrun it.
  if (static_cast<uint64_t>(origin_) + firstSeries.size() < to) {
    firstSeries.clear();
    secondSeries.clear();
  } else {
    size_t drop = to - origin_;
    // The second series may be shorter than the first, so the number erased is capped at its size.
    // Both must lose the same leading loci to stay aligned with the new origin.
    if (!secondSeries.empty()) secondSeries.erase(secondSeries.begin(), secondSeries.begin() + std::min(drop, secondSeries.size()));
    firstSeries.erase(firstSeries.begin(), firstSeries.begin() + drop);
  }
  origin_ = to;
}
