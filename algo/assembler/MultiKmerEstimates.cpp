// The k-mer coverage model of the multi-k-mer assembler: which k-mer size
// and prune factor a region can afford without losing a true haplotype.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>

#include "algo/assembler/LocalAssembler.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/saturate.h"

namespace {

double term(int n, int i, double p) { return MathUtil::log10_binomial_probability(n, i, p); }

// The first i from 1 at which the running sum S(n, i + 1, p) reaches thr,
// or n when none does below n. Expects S(n, 1, p) below thr.
int firstReaching(int n, double p, double thr) {
  double sum = term(n, 0, p);
  for (int i = 1; i < n; ++i) {
    sum = MathUtil::approx_log10_sum_pow10(sum, term(n, i, p));
    if (sum >= thr) return i;
  }
  return n;
}

// The read's chance to carry a given k-mer of the haplotype, with base
// errors.
double kmerCarryP(const MultiKmerAssembler::PruneParam& P, int k, int L, bool lengthFactor) {
  double p = std::log10(P.Af * std::pow(1 - P.baseError, k));
  if (lengthFactor) p += k < L ? std::log10(double(L - k) / L) : std::log10(1e-10);
  return p;
}

}  // namespace

double MultiKmerAssembler::log10FewerThan(int n, int c, double p) {
  if (c <= 1) return term(n, 0, p);
  // Terms past n are impossible counts: they add nothing.
  int last = std::min(c - 1, n);
  double sum = term(n, 0, p);
  for (int i = 1; i <= last; ++i) sum = MathUtil::approx_log10_sum_pow10(sum, term(n, i, p));
  return sum;
}

bool MultiKmerAssembler::PruneParam::isLowSupport(int n, int observed, int extra) const {
  if (n == 0 || double(observed) / n >= Af) return false;
  double m = double(n) * (double(extra) + 1);
  return (Af * m - observed) / std::sqrt((1 - Af) * Af * m) > localPruneZ;
}

void MultiKmerAssembler::estimateThresholds(int k, int pf, PruneParam& P, int avgBQ, double af, double missingRate,
                                            double readLength) {
  if (!(missingRate > 0 && missingRate < 1))
    throw InvalidArgument(err_msg("k-mer missing rate %g is not above 0 and below 1", missingRate));
  P.Af = af;
  P.MissingRate = missingRate;
  P.log10MissingRate = std::log10(missingRate);
  P.AvgBQ = avgBQ;
  P.log10BaseError = -avgBQ / 10.0;
  P.baseError = std::pow(10.0, -avgBQ / 10.0);

  const double L = readLength;
  const double p = std::log10((L - k) * P.Af / L);
  if (!std::isfinite(p) || p > 0) {
    // No read covers a k-mer this long: no depth is enough.
    P.depthThreshold = INT32_MAX;
  } else {
    int64_t d = std::max(pf, 10);
    while (d < INT32_MAX && !(log10FewerThan(int(d), pf, p) < P.log10MissingRate)) d += 5;
    P.depthThreshold = int32_t(std::min<int64_t>(d, INT32_MAX));
  }
  // The upper tail of the normal distribution, which stays exact for rates
  // far below the resolution of 1 - rate.
  double z = 3.0;
  while (!(0.5 * std::erfc(z / 1.4142135623730951) < missingRate)) z += 0.2;
  P.zThreshold = z;
}

double MultiKmerAssembler::log10MissProb(int D, int L, int c, int k, const GRAPH::ReadSequenceList& reads,
                                         double& effDepth) const {
  double p = kmerCarryP(param, k, L, estimateMode != 2);
  effDepth = D * (1 - reads.lengthFraction(k));
  if (effDepth < c) return 0;
  return log10FewerThan(sat_cast<int>(effDepth), c, p);
}

int MultiKmerAssembler::largestSafeKmer(int D, int L, int k0, int kMax, int c,
                                        const GRAPH::ReadSequenceList& reads) const {
  if (D < c) return k0;
  int k = k0;
  double e;
  while (k + 5 <= kMax && log10MissProb(D, L, c, k + 5, reads, e) <= param.log10MissingRate) k += 5;
  return k;
}

void MultiKmerAssembler::estimatePruneAndKmer(int D, int L, int kMax, int& k, int& pf,
                                              const GRAPH::ReadSequenceList& reads) const {
  double p = kmerCarryP(param, k, L, estimateMode != 2);
  int n = sat_cast<int>(D * (1 - reads.lengthFraction(k)));
  int r;
  if (n <= 0 || term(n, 0, p) >= param.log10MissingRate)
    r = 1;
  else
    r = firstReaching(n, p, param.log10MissingRate);
  pf = std::min(pf, r);
  if (D < pf) return;
  k = largestSafeKmer(D, L, k, kMax, pf, reads);
}

int MultiKmerAssembler::estimatePruneFactor(const PruneParam& P, int D, int k, const GRAPH::ReadSequenceList& reads) {
  int L = reads.count > 0 ? int(reads.totalBases / reads.count) : 0;
  double p = kmerCarryP(P, k, L, true);
  int n = sat_cast<int>(D * (1 - reads.lengthFraction(k)));
  if (n <= 0 || !(term(n, 0, p) < P.log10MissingRate)) return 0;
  return firstReaching(n, p, P.log10MissingRate);
}

int MultiKmerAssembler::errorFreeKmerBound(double e, double f) {
  if (!(e > 0 && e < 1 && f > 0 && f < 1)) return INT32_MAX;
  return sat_cast<int>(std::floor(std::log(f) / std::log1p(-e)));
}

void MultiKmerAssembler::estimateByReadLength(int L) {
  if (L <= 0) return;
  const int bound = std::max(minKmerSize, errorFreeKmerBound(readErrorRate, minErrorFreeShare));
  while (minKmerSize < 0.6 * L) {
    // A k the depth could afford but most reads hold with an error: stop
    // here, as where the depth runs out.
    if (minKmerSize + 5 > bound) return;
    double p = std::log10((L - (minKmerSize + 5)) * param.Af / L);
    if (log10FewerThan(dp, pruneFactor, p) > param.log10MissingRate) return;
    minKmerSize += 5;
  }
  double a = (L - minKmerSize) * param.Af / L;
  double lambda = dp * a;
  int c;
  if (lambda < 100) {
    double t = param.MissingRate / std::exp(-lambda);
    double termv = 1, sum = 1;
    c = 0;
    while (sum < t) {
      ++c;
      termv *= lambda / c;
      sum += termv;
    }
  } else {
    c = sat_cast<int>(lambda - param.zThreshold * std::sqrt((1 - a) * lambda));
  }
  pruneFactor = std::max(pruneFactor, std::min(maxPruneFactor, c));
}

void MultiKmerAssembler::printThresholdTable(int minDepth, int maxDepth, int startK, int maxK, int maxPf,
                                             FILE* out) const {
  GRAPH::ReadSequenceList none(0, 0);
  fprintf(out, "Af %f AvgBQ %d MissingRate %f\n", param.Af, param.AvgBQ, param.MissingRate);
  fputs("Dp", out);
  for (int pf = 1; pf <= maxPf; ++pf) fprintf(out, "\tPf=%d", pf);
  fputs("\tpf,K\n", out);
  for (int D = minDepth; D <= maxDepth; ++D) {
    fprintf(out, "%d", D);
    for (int pf = 1; pf <= maxPf; ++pf) fprintf(out, "\t%d", largestSafeKmer(D, maxK, startK, maxK, pf, none));
    int k = startK, pf = maxPf;
    estimatePruneAndKmer(D, maxK, maxK, k, pf, none);
    fprintf(out, "\t%d,%d\n", pf, k);
  }
}
