// Evidence of long reads and of short reads reported apart, per sample:
// allele depths (LAD, SAD) and phred-scaled genotype likelihoods (LPL, SPL)
// from the per-read allele likelihoods of an assembly-based caller. The
// caller marks each read clip in its class bits (ReadClip::marks): bit 0 a
// long read, bit 1 a chimeric read; short reads have both clear. Only the
// Ferrovar caller accepts the keys.
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/rawdata.h"
#include "algo/vcall/ferrovar/Ferrovar.h"
#include "base/MathUtil.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// The class picks which clips a pass over the reads may use. Both annotators run the same code
// once per class and differ only in the key they write.
enum ReadClass { kLong, kShort };

// The test is not symmetric: a long read that is also chimeric still counts as long, while a clip
// with only the chimeric bit belongs to neither class. Marks of 0 mean short, 1 and 3 long, and 2
// is left out of both results.
bool inClass(const ReadClip& c, ReadClass cls) {
  if (cls == kLong) return (c.marks & ReadClip::kLongRead) != 0;
  return (c.marks & (ReadClip::kLongRead | ReadClip::kChimeric)) == 0;
}

// The sample ids of the output columns (the reads' sample indexes).
int sampleIdOf(const AnnotationContext& ctx, size_t column) {
  // Without a map, or for a column past its end, the column number itself serves as the sample id.
  if (ctx.columnToSample && column < ctx.columnToSample->size()) return (*ctx.columnToSample)[column];
  return int(column);
}

const AnnotationKey kHybridADKeys[] = {
    {Annotator::kFormat, "LAD", "R", "Integer", "\"Long read allele depth\""},
    {Annotator::kFormat, "SAD", "R", "Integer", "\"Short read allele depth\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKey kHybridPLKeys[] = {
    {Annotator::kFormat, "LPL", "G", "Integer",
     "\"Long read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {Annotator::kFormat, "SPL", "G", "Integer",
     "\"Short read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class HybridADAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  // Returns a new heap object and keeps no pointer to it.
  static Annotator::RawData* makeRawData(const char* key) { return new MedianRawData(key); }

  void annotate(VariantContext& record, const AnnotationContext& ctx) const override {
    if (formatKeys.count("LAD")) countDepths(record, ctx, kLong, "LAD");
    if (formatKeys.count("SAD")) countDepths(record, ctx, kShort, "SAD");
  }

  // Gives each read to its most likely allele if the lead over the runner-up is clear. Other reads
  // count nowhere, so a sample's depths may add up to less than its reads. readAlleleLL is a flat
  // matrix with one row of n values per clip, in clip order.
  static void countDepths(VariantContext& record, const AnnotationContext& ctx, ReadClass cls, const char* key) {
    if (ctx.pileup || !ctx.readClips || !ctx.readAlleleLL || !ctx.samples) return;
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t n = alts.size() + 1;
    const std::vector<ReadClip>& clips = *ctx.readClips;
    std::vector<int> counts(n);
    for (size_t s = 0; s < ctx.samples->size(); ++s) {
      if (s >= ctx.genotypes.size() || ctx.genotypes[s].empty()) continue;
      const int id = sampleIdOf(ctx, s);
      std::fill(counts.begin(), counts.end(), 0);
      for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        if (!inClass(c, cls) || AnnotationContext::sampleOf(*c.read) != id) continue;
        const double* row = ctx.readAlleleLL + r * n;
        if (std::isnan(row[0])) continue;
        double best = -INFINITY, second = -INFINITY;
        int bestAllele = -1;
        for (size_t a = 0; a < n; ++a) {
          // An ALT of length zero can neither win a read nor narrow another allele's lead.
          if (a > 0 && alts[a - 1].length == 0) continue;
          const double v = row[a];
          if (v > best) {
            // The old leader becomes the runner-up. A tie takes the else branch instead and brings
            // the lead to zero.
            second = best;
            best = v;
            bestAllele = int(a);
          } else if (v > second) {
            second = v;
          }
        }
        // The likelihoods are log10 values, so the lead must exceed a factor of about 1.6: -1.0
        // against -1.3 counts, -1.0 against -1.1 does not. With one allele in play, second stays
        // at minus infinity and a finite best always counts.
        if (bestAllele >= 0 && best > -INFINITY && best - second > 0.2) ++counts[size_t(bestAllele)];
      }
      if (ctx.variantKinds == 0) continue;
      const std::string& sample = (*ctx.samples)[s];
      for (size_t a = 0; a < n; ++a)
        if (a == 0 || alts[a - 1].length != 0) record.setFormatInt(sample, key, counts[a]);
    }
  }
};

class HybridPLAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static Annotator::RawData* makeRawData(const char* key) { return new MedianRawData(key); }

  void annotate(VariantContext& record, const AnnotationContext& ctx) const override {
    if (formatKeys.count("LPL")) computePL(record, ctx, kLong, "LPL");
    if (formatKeys.count("SPL")) computePL(record, ctx, kShort, "SPL");
  }

  // Genotypes of ploidy P over n + 1 alleles in VCF order, as copy counts.
  static void enumerate(int P, size_t alleles, std::vector<std::vector<int>>& out) {
    out.clear();
    if (P == 2) {
      // Pairs run (0,0), (0,1), (1,1), (0,2) and so on, which puts genotype (a,b) at index
      // b(b+1)/2 + a.
      for (size_t b = 0; b < alleles; ++b)
        for (size_t a = 0; a <= b; ++a) {
          std::vector<int> c(alleles, 0);
          ++c[a];
          ++c[b];
          out.push_back(std::move(c));
        }
      return;
    }
    // Other ploidies step through the copy counts like an odometer. Ploidy 3 over three alleles
    // starts 300, 210, 120, 030, 201, 111.
    const size_t nAlts = alleles - 1;
    std::vector<int> c(alleles, 0);
    c[0] = P;
    for (;;) {
      out.push_back(c);
      if (nAlts == 0) break;
      if (c[0] > 0) {
        --c[0];
        ++c[1];
        continue;
      }
      size_t m = 1;
      while (m < nAlts && c[m] == 0) ++m;
      if (m >= nAlts || c[m] == 0) break;
      // The reference has no copies left, so one copy of the lowest ALT in use moves up an allele
      // and its other copies go back to the reference: 030 becomes 201.
      c[0] = c[m] - 1;
      c[m] = 0;
      ++c[m + 1];
    }
  }

  static void computePL(VariantContext& record, const AnnotationContext& ctx, ReadClass cls, const char* key) {
    if (ctx.pileup || !ctx.readClips || !ctx.readAlleleLL || !ctx.samples || !ctx.sampleGLs ||
        ctx.sampleGLs->empty())
      return;
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t n = alts.size() + 1;
    // The ploidy of the first entry is applied to every sample.
    const int P = (*ctx.sampleGLs)[0].ploidy;
    if (P < 1) return;
    // More than 100 kept genotypes write nothing unless diploid.
    int keptAlleles = 0;
    for (size_t a = 0; a < n; ++a) keptAlleles += a == 0 || alts[a - 1].length != 0;
    // Tested before the list is built, on the kept alleles alone. Ploidy 4 over 5 alleles has 70
    // genotypes and goes on; over 6 alleles it has 126 and stops.
    if (P != 2 && GenotypeIndex::numGenotypes(P, keptAlleles) > 100) return;
    std::vector<std::vector<int>> genotypes;
    enumerate(P, n, genotypes);
    // Genotypes with a zero-length ALT stay in the list so that genotypes, pairs and L share one
    // index; keep only bars them from the output.
    std::vector<char> keep(genotypes.size(), 1);
    for (size_t g = 0; g < genotypes.size(); ++g)
      for (size_t a = 1; a < n; ++a)
        if (genotypes[g][a] > 0 && alts[a - 1].length == 0) keep[g] = 0;
    size_t keptCount = 0;
    for (char k : keep) keptCount += k;
    // The two alleles of each diploid genotype.
    std::vector<std::pair<size_t, size_t>> pairs;
    if (P == 2)
      for (const std::vector<int>& cnt : genotypes) {
        // The value n means no allele found yet. A homozygous genotype has a single nonzero count,
        // so a and b end up equal.
        size_t a = n, b = 0;
        for (size_t k = 0; k < n; ++k)
          if (cnt[k] > 0) {
            if (a == n) a = k;
            b = k;
          }
        pairs.emplace_back(a, b);
      }
    const std::vector<ReadClip>& clips = *ctx.readClips;
    // A read is equally likely to come from any of the P copies, so its likelihood is the mean
    // over them: the log of the sum less log10 of P. A homozygous diploid genotype thus gets back
    // the read's own value for that allele.
    const double log10P = MathUtil::log10_int(P);
    std::vector<double> L(genotypes.size());
    for (size_t s = 0; s < ctx.samples->size(); ++s) {
      const int id = sampleIdOf(ctx, s);
      std::fill(L.begin(), L.end(), 0.0);
      for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        if (!inClass(c, cls) || AnnotationContext::sampleOf(*c.read) != id) continue;
        const double* row = ctx.readAlleleLL + r * n;
        if (std::isnan(row[0])) continue;
        for (size_t g = 0; g < genotypes.size(); ++g) {
          const std::vector<int>& cnt = genotypes[g];
          if (P == 2) {
            const size_t a = pairs[g].first, b = pairs[g].second;
            L[g] += MathUtil::approx_log10_sum_pow10(row[b], row[a]) - log10P;
          } else {
            // Minus infinity marks an empty sum; the first term replaces it without going through
            // the approximate addition.
            double sum = -INFINITY;
            for (size_t k = 0; k < n; ++k) {
              if (cnt[k] == 0) continue;
              const double t = row[k] + MathUtil::log10_int(cnt[k]);
              sum = sum == -INFINITY ? t : MathUtil::approx_log10_sum_pow10(sum, t);
            }
            L[g] += sum - log10P;
          }
        }
      }
      double M = -INFINITY;
      // Dropped genotypes take part in this maximum, so the best kept one may still score above 0
      // until lowest is subtracted at the end.
      for (double v : L) M = std::max(M, v);
      std::vector<int> scores;
      scores.reserve(keptCount);
      int lowest = INT_MAX;
      for (size_t g = 0; g < genotypes.size(); ++g) {
        // Rounds to whole phred units: 3.14 below the maximum becomes 31, held here as -3.1.
        const double norm = std::round((L[g] - M) * -10) * -0.1;
        if (!keep[g]) continue;
        const double x = std::round(-10 * norm);
        // Converting NaN or an out-of-range double to int is undefined, so NaN becomes 0 and the
        // ends are clamped. A genotype at minus infinity under a finite maximum gets INT_MAX.
        const int score = std::isnan(x) ? 0 : x >= 2147483647.0 ? INT_MAX : x <= -2147483648.0 ? INT_MIN : int(x);
        scores.push_back(score);
        lowest = std::min(lowest, score);
      }
      bool allEqual = true;
      for (int v : scores) allEqual &= v == lowest;
      // Equal scores favour no genotype and are not written. A sample without reads of this class
      // ends here, because its sums all stay 0.
      if (scores.empty() || allEqual || ctx.variantKinds == 0 || (keptCount > 100 && P != 2)) continue;
      const std::string& sample = (*ctx.samples)[s];
      for (int v : scores) record.setFormatInt(sample, key, v - lowest);
    }
  }
};

// Builders that serve the Ferrovar caller only.
AlgoSpecificAnnotatorBuilder<HybridADAnnotator, Ferrovar> hybridADBuilder(kHybridADKeys, AnnotatorBuilder::kLaterRank);
// Takes a rank one above the depth builder's, so the two do not share one.
AlgoSpecificAnnotatorBuilder<HybridPLAnnotator, Ferrovar> hybridPLBuilder(kHybridPLKeys,
                                                                          AnnotatorBuilder::kLaterRank + 1);

}  // namespace
