// The annotators of Tolvane2, registered at start-up for this caller only:
// the five somatic annotators it shares with DIdororediru2 (depth, allele
// depth, pair orientation counts, median metrics, strand bias), the
// tumor/normal allele-depth independence test (ADFQ) and the strand
// artifact posterior (SA_POST_PROB, SA_MAP_AF).
#include "algo/onco/TNnovo2/Tolvane2Annotators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/annotator/Annotator.h"
#include "algo/onco/TNnovo2/Tolvane2.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "base/MathUtil.h"
#include "algo/assembler/AsmCheck.h"
#include "base/saturate.h"
#include "readdata/read.h"

namespace tolvane2 {

// Tests whether the tumor and the other samples share one alt-to-ref ratio and returns -10 log10
// of the p-value, so 0.001 gives 30. The p-value is the observed table plus one tail, chosen from
// two walks over tables with the same row and column sums.
double independencePhred(int tumorAlt, int otherAlt, int tumorRef, int otherRef) {
  auto probability = [](int a, int b, int c, int d) {
    MathUtil::Table2x2 t;
    t.a = a;
    t.b = b;
    t.c = c;
    t.d = d;
    return t.probability(0);
  };
  const double p0 = probability(tumorAlt, otherAlt, tumorRef, otherRef);
  // The tiny margin keeps tables that tie with the observed one from counting as more probable
  // through rounding.
  const double limit = p0 * (1 + 1e-10);
  // One walk: move reads by step (alt of the tumor first) while every cell
  // stays >= 0; tables no more probable than the observed one add to the
  // tail, a more probable one is remembered.
  auto walk = [&](int step, bool& metLarger) {
    double tail = 0;
    metLarger = false;
    // Starts one read away, so the observed table is not in the tail. From 3, 0, 1, 4 a step of 1
    // goes to 2, 1, 2, 3 with the margins unchanged, while a step of -1 puts -1 in b and ends at
    // once.
    int a = tumorAlt - step, b = otherAlt + step, c = tumorRef + step, d = otherRef - step;
    while (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
      const double p = probability(a, b, c, d);
      if (p <= limit) tail += p;
      else metLarger = true;
      a -= step;
      b += step;
      c += step;
      d -= step;
    }
    return tail;
  };
  bool larger1, larger2;
  const double s1 = walk(1, larger1), s2 = walk(-1, larger2);
  double p;
  // A walk that met a more probable table went across the peak, so the tail of the other side is
  // taken; if neither did, the smaller tail is.
  if (larger1) p = p0 + s2;
  else if (larger2) p = p0 + s1;
  else p = p0 + std::min(s1, s2);
  return 0.0 - 10 * std::log10(std::min(p, 1.0));  // +0, never -0
}

// The per-thread Gauss-Legendre rules of orders 1..kMaxOrder.
struct GaussLegendre {
  std::pair<std::vector<double>, std::vector<double>> abscissa_weights[kMaxOrder];

  // Finds the roots of the Legendre polynomial of degree n by Newton steps and turns each into a
  // node and a weight on [-1, 1]. Order 1 gives node 0 and weight 2.
  void compute_abscissa_weight(size_t n) {
    if (n == 0 || n > kMaxOrder)
      asm_check_failed("n >= 1 && n <= abscissa_weights.size()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    std::vector<double>& x = abscissa_weights[n - 1].first;
    std::vector<double>& w = abscissa_weights[n - 1].second;
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    const double N = double(n);
    for (size_t i = 0; i < (n + 1) / 2; ++i) {
      double z = std::cos(M_PI * (double(i) + 0.75) / (N + 0.5));
      double next, derivative;
      for (;;) {
        // Three-term recurrence: after the loop p0 is the polynomial of degree n at z and p1 the
        // one of degree n - 1, which the derivative needs.
        double p0 = 1, p1 = 0;
        for (size_t j = 1; j <= n; ++j) {
          const double p2 = p1;
          p1 = p0;
          p0 = ((2.0 * double(j) - 1) * z * p1 - (double(j) - 1) * p2) / double(j);
        }
        derivative = N * (z * p0 - p1) / (z * z - 1);
        next = z - p0 / derivative;
        const bool done = std::fabs(next - z) <= 2.220446049250313e-16;
        z = next;
        if (done) break;
      }
      x[i] = -next;
      x[n - 1 - i] = next;
      w[i] = w[n - 1 - i] = 2 / ((1 - next * next) * derivative * derivative);
    }
  }
  const std::pair<std::vector<double>, std::vector<double>>& rule(size_t n) {
    // Order 0 has no rule (and no entry below the first).
    if (n == 0 || n > kMaxOrder)
      asm_check_failed("n >= 1 && n <= self->abscissa_weights.size()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    if (abscissa_weights[n - 1].first.size() != n) compute_abscissa_weight(n);
    return abscissa_weights[n - 1];
  }
};

namespace {

// One cache per thread, which needs no lock; references into it end with their thread.
GaussLegendre& threadRules() {
  thread_local GaussLegendre rules;
  return rules;
}

}  // namespace

const std::vector<double>& gaussLegendreAbscissas(size_t n) { return threadRules().rule(n).first; }
const std::vector<double>& gaussLegendreWeights(size_t n) { return threadRules().rule(n).second; }

// With n = 10 and k = 3, p = 0 gives minus infinity, which pow() in the caller turns into a zero
// term.
double gridLog10Binomial(int n, int k, double p) {
  if (p > 0 && p < 1) return MathUtil::log10_binomial_probability(n, k, std::log10(p));
  // At p = 0 or 1 each term is a count times log10 of the probability, so a
  // zero count meets log10(0) as 0 x -inf and makes the term NaN.
  return MathUtil::log10_binomial_coefficient(n, k) + double(k) * std::log10(p) + double(n - k) * std::log10(1 - p);
}

// Compares three explanations of the alt counts: an artifact on the forward strand, one on the
// reverse strand, or none. All share a fraction f, uniform on [0, 1]; an artifact raises it on its
// own strand to f + (1 - f) e, so f = 0.1 and e = 0.5 give 0.55. The posteriors integrate over f
// and e, while the first two estimates come from a grid over f.
StrandArtifact strandArtifact(int nF, int aF, int nR, int aR) {
  StrandArtifact out;
  const int N = nF + nR;
  // A rule of n points is exact up to degree 2n - 1. The outer integrand has degree N in f and the
  // inner at most N + 5 in e, so N = 20 gives orders 11 and 13, exact to 21 and 25. Where
  // kMaxOrder cuts the order, the integrals become approximations.
  out.outerOrder = size_t(std::min(N / 2 + 1, int(kMaxOrder)));
  out.innerOrder = size_t(std::min((N + 5) / 2 + 1, int(kMaxOrder)));
  // Entries of the per-thread cache stay in place once computed.
  const std::vector<double>& xo = gaussLegendreAbscissas(out.outerOrder);
  const std::vector<double>& w = gaussLegendreWeights(out.outerOrder);
  const std::vector<double>& y = gaussLegendreAbscissas(out.innerOrder);
  const std::vector<double>& v = gaussLegendreWeights(out.innerOrder);
  // log10 of the Beta(1, 6) function, which is 1/6; the last factor turns natural into decimal
  // logarithms. g then holds the log density of 6 (1 - e)^5 for the artifact's e.
  const double log10Beta = (MathUtil::lnGamma(1.0) + MathUtil::lnGamma(6.0) - MathUtil::lnGamma(7.0)) * 0.4342944819032518;
  std::vector<double> e(y.size()), g(y.size());
  for (size_t j = 0; j < y.size(); ++j) {
    e[j] = 0.5 * y[j] + 0.5;
    g[j] = 5 * std::log10(1 - e[j]) - log10Beta;
  }
  // Needs no branch for 0 and 1, unlike the grid below, because the quadrature nodes lie strictly
  // inside the interval.
  auto lb = [](int n, int k, double p) { return MathUtil::log10_binomial_probability(n, k, std::log10(p)); };
  double none = 0, fwd = 0, rev = 0;
  for (size_t i = 0; i < xo.size(); ++i) {
    const double f = 0.5 * xo[i] + 0.5;
    const double bF = lb(nF, aF, f), bR = lb(nR, aR, f);
    none += 0.5 * w[i] * std::pow(10.0, bF + bR);
    for (size_t j = 0; j < e.size(); ++j) {
      const double shifted = f + (1 - f) * e[j];
      fwd += 0.25 * w[i] * v[j] * std::pow(10.0, lb(nF, aF, shifted) + bR + g[j]);
      rev += 0.25 * w[i] * v[j] * std::pow(10.0, bF + lb(nR, aR, shifted) + g[j]);
    }
  }
  // Prior weights: 0.025 for an artifact on either strand and 0.95 for none, in the order the
  // posteriors are written.
  const double q[3] = {0.025 * fwd, 0.025 * rev, 0.95 * none};
  const double W = q[0] + q[1] + q[2];
  // W is 0 when all terms underflow, and the test also fails for NaN; the posteriors are then 0
  // and the annotator omits them.
  out.hasPosterior = W > 0;
  for (int h = 0; h < 3; ++h) out.posterior[h] = out.hasPosterior ? q[h] / W : 0;
  // The estimates: the grid point of the largest value, moving only to a
  // strictly greater one (a NaN at grid point 0 keeps it).
  double bestF = 0, bestR = 0;
  int atF = 0, atR = 0;
  for (int j = 0; j <= 1000; ++j) {
    const double f = double(j) / 1000;
    const double bF = gridLog10Binomial(nF, aF, f), bR = gridLog10Binomial(nR, aR, f);
    double lf = 0, lr = 0;
    for (size_t k = 0; k < e.size(); ++k) {
      const double shifted = f + (1 - f) * e[k];
      lf += 0.5 * v[k] * std::pow(10.0, gridLog10Binomial(nF, aF, shifted) + bR + g[k]);
      lr += 0.5 * v[k] * std::pow(10.0, bF + gridLog10Binomial(nR, aR, shifted) + g[k]);
    }
    // Point 0 is taken without a comparison. With aR = 0, bR is NaN there, so bestF is NaN, each
    // later comparison fails and estimate[0] stays 0; aF = 0 does the same to estimate[1].
    if (j == 0) {
      bestF = lf;
      bestR = lr;
      continue;
    }
    if (lf > bestF) {
      bestF = lf;
      atF = j;
    }
    if (lr > bestR) {
      bestR = lr;
      atR = j;
    }
  }
  out.estimate[0] = double(atF) / 1000;
  out.estimate[1] = double(atR) / 1000;
  out.estimate[2] = N > 0 ? double(aF + aR) / double(N) : positive_nan<double>();
  return out;
}

}  // namespace tolvane2

namespace {

using namespace somatic;

const AnnotationKey kStrandArtifactKeys[] = {
    {2, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {2, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kIndependenceKeys[] = {
    {1, "ADFQ", "A", "Float", "\"Allele depth fisher test phred score\""}, {0, nullptr, nullptr, nullptr, nullptr}};

// ADFQ per called alternate: the tumor's assigned reads against those of
// every other sample; nothing without a normal sample.
class TumorNormalIndependenceAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override {
    const SomaticAnnotationContext& s = somaticContext(c);
    if (!c.readClips || s.normalSample < 0) return;
    const size_t A = nAllele(c);
    std::vector<int> tumor(A, 0), other(A, 0);
    for (size_t r = 0; r < c.readClips->size(); ++r) {
      // readAllele runs parallel to readClips: 0 is the reference and a negative value leaves the
      // read uncounted. Tumor counts 30 and 5 against 40 and 0 end in independencePhred(5, 0, 30,
      // 40).
      const int32_t a = s.readAllele[r];
      if (a < 0) continue;
      ++(AnnotationContext::sampleOf(*(*c.readClips)[r].read) == s.tumorSample ? tumor : other)[size_t(a)];
    }
    forKept(*c.alts, [&](size_t k) {
      if (k > 0)
        record.setInfo("ADFQ", "%f", tolvane2::independencePhred(tumor[k], other[k], tumor[0], other[0]));
    });
  }
};

// SA_POST_PROB and SA_MAP_AF of the tumor sample for the alternate with the
// largest TLOD.
class StrandArtifactAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override {
    const SomaticAnnotationContext& s = somaticContext(c);
    if (!c.readClips) return;
    const std::vector<Allele>& alts = *c.alts;
    // The rank of the first largest TLOD above -1 among the called alternates.
    size_t rank = 0;
    double best = -1;
    size_t i = 0;
    // TLOD must be on the record already. Without it rank stays 0, the first called alternate; on
    // a tie the earlier one wins.
    for (const std::string& t : record.infoValues("TLOD")) {
      const double v = strtod(t.c_str(), nullptr);
      if (v > -1 && v > best) {
        best = v;
        rank = i;
      }
      ++i;
    }
    // Turns the rank among called alternates into a likelihood column, where 0 is the reference
    // and alternate k is k + 1. Lengths 1, 0, 1 with rank 1 give column 3, as the middle one is
    // skipped.
    int column = -1, first = -1;
    size_t seen = 0;
    for (size_t k = 0; k < alts.size(); ++k) {
      if (alts[k].length <= 0) continue;
      if (first < 0) first = int(k + 1);
      if (seen++ == rank) column = int(k + 1);
    }
    // A rank beyond the called alternates falls back to the first; with none called, column stays
    // -1 and no read is a hit.
    if (column < 0) column = first;
    int nF = 0, aF = 0, nR = 0, aR = 0;
    for (size_t r = 0; r < c.readClips->size(); ++r) {
      const Read& read = *(*c.readClips)[r].read;
      const double* L = row(c, r);
      if (std::isnan(L[0]) || read.mapq < 1 || read.mapq > 254 || AnnotationContext::sampleOf(read) != s.tumorSample)
        continue;
      // Starts from the reference, and an alternate must lead by more than 1e-4 to replace it.
      // Values -5, -3 and -3.1 give top 1 and second 2; their gap of 0.1 is not above 0.2, so the
      // read counts nowhere.
      int top = 0, second = -1;
      for (size_t k = 0; k < alts.size(); ++k) {
        if (alts[k].length <= 0) continue;
        const int l = int(k + 1);
        if (L[l] > L[top] + 1e-4) {
          second = top;
          top = l;
        } else if (second < 0 || L[l] > L[second] + 1e-4) {
          second = l;
        }
      }
      if (second < 0 || !(L[top] - L[second] > 0.2)) continue;
      const bool hit = top == column;
      // Flag 0x10 marks the reverse strand. Reads that favour the reference or another alternate
      // still raise nF or nR.
      if (read.flag & 0x10) {
        ++nR;
        aR += hit;
      } else {
        ++nF;
        aF += hit;
      }
    }
    if (s.tumorSample < 0 || !c.sampleToColumn || size_t(s.tumorSample) >= c.sampleToColumn->size()) return;
    const int col = (*c.sampleToColumn)[size_t(s.tumorSample)];
    if (col < 0) return;
    const std::string& name = (*c.samples)[size_t(col)];
    const tolvane2::StrandArtifact sa = tolvane2::strandArtifact(nF, aF, nR, aR);
    if (sa.hasPosterior)
      for (double p : sa.posterior) record.setFormat(name, "SA_POST_PROB", "%.3f", p);
    // Written even without a posterior; when no read was counted, the third value is NaN.
    for (double e : sa.estimate) record.setFormat(name, "SA_MAP_AF", "%.3f", e);
  }
};

// Rank order = the order the annotators run in.
constexpr int kRank = AnnotatorBuilder::kLaterRank + 40;
// Offsets 0 to 6 give each annotator its own place, so one inserted between them means renumbering
// those after it.
AlgoSpecificAnnotatorBuilder<CoverageAnnotator, Tolvane2> coverageBuilder(kCoverageKeys, kRank);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, Tolvane2> alleleDepthBuilder(kAlleleDepthKeys, kRank + 1);
AlgoSpecificAnnotatorBuilder<StrandArtifactAnnotator, Tolvane2> strandArtifactBuilder(kStrandArtifactKeys, kRank + 2);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, Tolvane2> oxoGBuilder(kOxoGKeys, kRank + 3);
AlgoSpecificAnnotatorBuilder<MedianMetricsAnnotator, Tolvane2> medianBuilder(kMedianKeys, kRank + 4);
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, Tolvane2> strandBiasBuilder(kStrandBiasKeys, kRank + 5);
AlgoSpecificAnnotatorBuilder<TumorNormalIndependenceAnnotator, Tolvane2> independenceBuilder(kIndependenceKeys,
                                                                                            kRank + 6);

}  // namespace
