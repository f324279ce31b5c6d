// The per-site view of the somatic callers' own annotators, the read
// attribution rule they share with site calling, their median, and the five
// annotators both DIdororediru2 and Tolvane2 register for themselves (each
// caller with its own builders, so each key resolves to them only there).
#pragma once

#include <cstdint>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

class VariantCallAlgo;

struct SomaticAnnotationContext : AnnotationContext {
  SomaticAnnotationContext(const std::vector<int32_t>& readAllele, const std::vector<int32_t>& alleleReadCount,
                           const std::vector<int32_t>& readVariantOffset)
      : readAllele(readAllele), alleleReadCount(alleleReadCount), readVariantOffset(readVariantOffset) {}

  int32_t normalSample = -1;  // -1 in tumor-only mode
  int32_t tumorSample = -1;
  const std::vector<int32_t>& readAllele;         // per read: supported allele, -1 none
  const std::vector<int32_t>& alleleReadCount;    // per allele
  const std::vector<int32_t>& readVariantOffset;  // per read, -9999 none; negative: deleting
};

namespace somatic {

constexpr int32_t kNoOffset = -9999;

// The allele a likelihood row (alts.size() + 1 log10 values, REF first)
// supports, or -1; margin: best minus the second best (or the reference
// minus the best alternate when that is within 0.2 of it). A read supports
// the result only when margin > 0.2.
int pickReadAllele(const double* row, const std::vector<Allele>& alts, double& margin);
// The attributed allele of a row: pickReadAllele when its margin is above
// 0.2, else -1.
int attributedAllele(const double* row, const std::vector<Allele>& alts);

// log10 of a read's likelihood under a heterozygous genotype of an allele
// (log10 alt) and the reference (log10 ref): log10(10^alt / 2 + 10^ref / 2)
// through the log-sum table; a normal's NLOD of the allele is the sum over its
// reads of ref minus this.
double heterozygousLog10(double alt, double ref);

// The median: the middle value, or (sum of the two middle ones + 1) / 2
// truncated; by histogram above 1000 values that are all in [0, 499999].
// The values are reordered.
int32_t median(std::vector<int32_t>& values);

// The context of a somatic annotator; a failed check when it is another one.
const SomaticAnnotationContext& somaticContext(const AnnotationContext& c);

// The called alleles of a site: REF (column 0) and each alternate of
// non-zero length (column i + 1), in column order.
template <class F>
void forKept(const std::vector<Allele>& alts, F f) {
  f(size_t(0));
  for (size_t i = 0; i < alts.size(); ++i)
    if (alts[i].length > 0) f(i + 1);
}

class SomaticAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static Annotator::RawData* makeRawData(const char* key);
  bool formatRequested(const char* key) const { return formatKeys.count(key) != 0; }
  static size_t nAllele(const AnnotationContext& c) { return c.alts->size() + 1; }
  static const double* row(const AnnotationContext& c, size_t r) { return c.readAlleleLL + r * nAllele(c); }
};

// INFO DP (windows with a likelihood row), FORMAT DP (assigned windows).
extern const AnnotationKey kCoverageKeys[];
class CoverageAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override;
};
// FORMAT AD of the assigned windows per called allele.
extern const AnnotationKey kAlleleDepthKeys[];
class AlleleDepthAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override;
};
// FORMAT F1R2 / F2R1: assigned windows with base quality >= 20 at the site.
extern const AnnotationKey kOxoGKeys[];
class OxoGReadCountsAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override;
};
// INFO MFRL, MBQ, MMQ per called allele and MPOS per called alternate.
extern const AnnotationKey kMedianKeys[];
class MedianMetricsAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override;
  int32_t defaultMapQual = 60;
  int32_t defaultPosition = 50;
};
// FORMAT SB per sample and INFO AS_SB_TABLE of the samples with more than
// two attributed reads.
extern const AnnotationKey kStrandBiasKeys[];
class StrandBiasAnnotator : public SomaticAnnotator {
 public:
  using SomaticAnnotator::SomaticAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& c) const override;
};

// INFO MEDIAN_LEFT_OFFSET, MEDIAN_RIGHT_OFFSET, MAD_LEFT_OFFSET and
// MAD_RIGHT_OFFSET: the read-position keys of the first-generation callers.
extern const AnnotationKey kReadPositionKeys[];

// The annotation selection of DIdororediru2 and Tolvane2: the INFO keys
// they add and remove and the FORMAT keys; keepStrandOddsRatio (Tolvane2)
// keeps SOR and adds ADFQ.
void selectAnnotations(VariantCallAlgo& algo, bool keepStrandOddsRatio);

}  // namespace somatic
