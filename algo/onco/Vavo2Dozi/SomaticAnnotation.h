// The per-site view of DIdororediru2's own annotators, the read attribution
// rule they share with site calling, and their median.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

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

}  // namespace somatic
