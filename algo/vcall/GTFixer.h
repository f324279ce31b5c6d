// The annotator GVCFtyper runs first on every site it writes: it owns the
// FORMAT keys "PL" and "ML" (written only when selected), applies the
// per-sample flags the genotype remapping leaves in GVCFtyper::GenotypeAttr
// (remove PL, remove GQ, leave GT), writes the GQ taken from the inputs,
// rewrites GT from the inputs' genotypes when every input carries model
// likelihoods, and drops "PGT" and "PID" of samples without a called
// genotype. The record's priv must point at the site's GenotypeAttr vector.
#pragma once

#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "readdata/vcf/variantcontext.h"

class GTFixer : public Annotator {
 public:
  explicit GTFixer(bool modelInputs);

  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  // Removes the FORMAT lines of "PL" and "ML" unless they are in formatKeys.
  void addHeader(VCFHeader& header) override;

  // GT text of allele copies over REF and alts (dropped ALTs take no
  // number); phase 1 writes the higher allele first ("|"), 0 the lower first
  // ("|"), -1 unphased ("/"); empty counts give "." per copy.
  static std::string fmtgt(const std::vector<Allele>& alts, int ploidy, const std::vector<int>& counts, int phase);

  bool modelInputs;
};
