// Allele counts, genotype-quality statistics and the inbreeding and
// excess-heterozygosity values of the called genotypes of a site.
#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/StandardAnnotators.h"
#include "base/MathUtil.h"
#include "readdata/vcf/variantcontext.h"

// Appends AC, AF and the MLE values once per kept alternate, in list order, so the values line up
// with the record's ALT column. Genotype and MLE arrays still use the full allele index.
void AlleleCountAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  if (ctx.alts->empty() || ctx.samples->empty()) return;
  const size_t columns = ctx.genotypes.size();
  long an = 0;
  for (size_t c = 0; c < columns; ++c)
    if (!ctx.genotypes[c].empty()) an += (*ctx.sampleGLs)[c].ploidy;
  // Without a called genotype there is no denominator for the frequencies, so AN is omitted too.
  if (an == 0) return;
  const std::vector<int>* mle = ctx.acResult ? &ctx.acResult->mleAlleleCounts : nullptr;
  for (size_t j = 0; j < ctx.alts->size(); ++j) {
    if ((*ctx.alts)[j].length == 0) continue;
    long ac = 0;
    for (size_t c = 0; c < columns; ++c)
      if (!ctx.genotypes[c].empty()) ac += ctx.genotypes[c][j + 1];
    setInfo(record, "AC", "%ld", ac);
    setInfo(record, "AF", "%.3g", static_cast<double>(ac) / static_cast<double>(an));
    if (mle && !mle->empty() && j < mle->size()) {
      const int m = (*mle)[j];
      setInfo(record, "MLEAC", "%d", m);
      // The MLE count is not taken from the called genotypes and can exceed AN: 3 over an AN of 2
      // is written as 1.
      setInfo(record, "MLEAF", "%.3g", std::min(1.0, static_cast<double>(m) / static_cast<double>(an)));
    }
  }
  setInfo(record, "AN", "%ld", an);
}

void GQStatAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  int noCalls = 0;
  for (const std::vector<int>& g : ctx.genotypes) noCalls += g.empty();
  setInfo(record, "NCC", "%d", noCalls);
  // A NaN mean or deviation means too few samples had a GQ, and the key is left out instead of
  // written as nan.
  if (!std::isnan(ctx.gqMean)) setInfo(record, "GQ_MEAN", "%.2f", ctx.gqMean);
  if (!std::isnan(ctx.gqStdDev)) setInfo(record, "GQ_STDDEV", "%.2f", ctx.gqStdDev);
}

// Sums genotype probabilities over the called diploid samples, restricted to REF and the kept
// alternates. The coefficients use these fractional sums, while the exact test needs whole numbers
// and uses counts rounded per sample.
void InbreedingAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  if (ctx.variantKinds == 0) return;
  const int nAlleles = static_cast<int>(ctx.alts->size()) + 1;
  std::vector<int> present = {0};  // allele indexes of REF and the kept alternates
  std::vector<int> compressed(static_cast<size_t>(nAlleles), -1);
  compressed[0] = 0;
  for (int a = 1; a < nAlleles; ++a)
    if ((*ctx.alts)[static_cast<size_t>(a - 1)].length > 0) {
      compressed[static_cast<size_t>(a)] = static_cast<int>(present.size());
      present.push_back(a);
    }
  const size_t np = present.size();
  if (np < 2) return;
  // Index of an unordered genotype in VCF likelihood order; alleles 2 and 1 give 3 + 1 = 4
  // whichever comes first.
  auto tri = [](size_t x, size_t y) { return x >= y ? x * (x + 1) / 2 + y : y * (y + 1) / 2 + x; };
  std::vector<double> prob(np * (np + 1) / 2);
  std::vector<double> hetSum(np, 0.0), homSum(np, 0.0);
  double pRef = 0, pHet = 0, pHom = 0;
  long homRef = 0, hets = 0, homAlt = 0, calledPloidy = 0;
  int n = 0;
  for (size_t c = 0; c < ctx.genotypes.size(); ++c) {
    const std::vector<int>& g = ctx.genotypes[c];
    if (g.empty()) continue;
    const GenotypeLikelihoods& L = (*ctx.sampleGLs)[c];
    // Added before the ploidy test, so non-diploid samples enter the multi-allelic total below
    // though they add no probabilities.
    calledPloidy += L.ploidy;
    if (L.ploidy != 2) continue;
    for (size_t a = 0; a < np; ++a)
      for (size_t b = 0; b <= a; ++b) {
        const size_t full = tri(static_cast<size_t>(present[a]), static_cast<size_t>(present[b]));
        // A genotype without a likelihood gets probability zero. Normalising afterwards spreads
        // the whole probability over the genotypes that remain.
        prob[tri(a, b)] = full < L.gl.size() ? L.gl[full] : -INFINITY;
      }
    MathUtil::normalize_log10(prob, false, false);
    ++n;
    int k1 = -1, k2 = -1;
    for (int a = 0; a < nAlleles && a < static_cast<int>(g.size()); ++a) {
      const int k = compressed[static_cast<size_t>(a)];
      // A dropped allele maps to -1 and leaves its slot unset. One kept allele plus one dropped is
      // then treated as homozygous for the kept one, and two dropped alleles as homozygous REF.
      if (g[static_cast<size_t>(a)] >= 2) k1 = k2 = k;
      else if (g[static_cast<size_t>(a)] == 1) (k1 < 0 ? k1 : k2) = k;
    }
    if (k1 < 0) k1 = 0;
    if (k2 < 0) k2 = k1;
    const size_t u = static_cast<size_t>(std::min(k1, k2)), v = static_cast<size_t>(std::max(k1, k2));
    auto P = [&](size_t x, size_t y) { return prob[tri(x, y)]; };
    double het, hom;
    // Reduces each sample to three classes around its called alleles. A REF call is compared with
    // the first kept alternate; a 1/2 call puts 0/1 and 0/2 in het, and 1/1, 2/2 and 1/2 in hom.
    if (v == 0) {
      het = P(0, 1);
      hom = P(1, 1);
    } else if (u == 0 || u == v) {
      het = P(0, v);
      hom = P(v, v);
    } else {
      het = P(0, u) + P(0, v);
      hom = P(u, u) + P(v, v) + P(u, v);
    }
    pRef += P(0, 0);
    pHet += het;
    pHom += hom;
    // Rounding gives a class one count when its probability is at least a half. A sample split
    // 0.4, 0.3, 0.3 is counted nowhere.
    homRef += std::lround(P(0, 0));
    hets += std::lround(het);
    homAlt += std::lround(hom);
    homSum[0] += 2 * P(0, 0);
    for (size_t a = 1; a < np; ++a) {
      for (size_t b = 0; b < a; ++b) {
        // A heterozygote contributes one copy to each of its alleles, a homozygote two copies to
        // one.
        hetSum[a] += P(b, a);
        hetSum[b] += P(b, a);
      }
      homSum[a] += 2 * P(a, a);
    }
  }
  if (n == 0) return;
  if (n >= 10) {
    const double p = (pRef + pHet / 2) / (pRef + pHet + pHom);
    // One minus observed over expected heterozygotes. Ten samples with sums 5, 2 and 3 give p =
    // 0.6, 4.8 expected and f = 0.5833.
    double f = 1 - pHet / (2.0 * n * p * (1 - p));
    // A site with a single allele gives 0/0, which is reported as no inbreeding.
    if (std::isnan(f)) f = 0;
    setInfo(record, "InbreedingCoeff", "%.4f", f + 0.0);
    double total = 0;
    if (np == 2) {
      for (size_t a = 0; a < np; ++a) total += homSum[a] + hetSum[a];
    } else {
      total = static_cast<double>(calledPloidy);
    }
    for (size_t a = 1; a < np; ++a) {
      // Allele frequency as expected copies over total copies, so each alternate is tested against
      // all other alleles together.
      const double pa = (hetSum[a] + homSum[a]) / total;
      double v = 1 - hetSum[a] / (2.0 * n * pa * (1 - pa));
      if (std::isnan(v)) v = 0;
      setInfo(record, "AS_InbreedingCoeff", "%.4f", v + 0.0);
    }
  }
  HetCounts counts{static_cast<int>(homRef), static_cast<int>(hets), static_cast<int>(homAlt)};
  const double p = excessHetPValue(counts);
  // A zero p-value would give an infinite phred score, so a large finite number is written. Adding
  // 0.0 turns the negative zero of p = 1 into plain zero.
  setInfo(record, "ExcessHet", "%.4f", p == 0 ? 2147483647.0 : -10 * std::log10(p) + 0.0);
}
