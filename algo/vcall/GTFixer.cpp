/*
 * Adjusts the FORMAT fields of each sample after genotyping, steered by the GenotypeAttr vector
 * that the record carries in priv. annotate removes unselected keys, decodes gq either as a
 * quality or as a set of removal flags, and then, for model inputs, stores the genotype in the
 * context and writes GT with fmtgt. The two key names are registered through an annotator that
 * does nothing itself, since the work happens here.
 */
#include "algo/vcall/GTFixer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/GVCFtyper.h"
#include "readdata/vcf/vcfheader.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "GTFixer: internal assertion failed: %s\n", what);
  abort();
}

// The FORMAT keys GTFixer owns, selectable by GVCFtyper's annotation
// options. GVCFtyper's init moves the selected ones into its GTFixer, so
// this class only names them in the registry.
const AnnotationKey kGenotypeKeys[] = {
    {2, "PL", "G", "Integer", "\"Normalized, Phred-scaled likelihoods for genotypes as defined in the VCF specification\""},
    {2, "ML", "G", "Float", "\"Model genotype probabilities\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class GenotypeKeys : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext&, const AnnotationContext&) const override {}
};

AlgoSpecificAnnotatorBuilder<GenotypeKeys, GVCFtyper> genotypeKeysBuilder(kGenotypeKeys, AnnotatorBuilder::kLaterRank);

}  // namespace

GTFixer::GTFixer(bool model) : Annotator(nullptr, 0), modelInputs(model) {}

void GTFixer::addHeader(VCFHeader& header) {
  if (!formatKeys.count("PL")) header.removeFormat("PL");
  if (!formatKeys.count("ML")) header.removeFormat("ML");
}

std::string GTFixer::fmtgt(const std::vector<Allele>& alts, int ploidy, const std::vector<int>& counts, int phase) {
  std::string s;
  if (counts.empty()) {
    for (int i = 0; i < ploidy; ++i) {
      if (i) s += '/';
      s += '.';
    }
    return s;
  }
  // Number of each allele among the written ones.
  std::vector<int> number(alts.size() + 1, -1);
  // REF is 0 and only ALTs with a positive length take the next number. With three ALTs of which
  // the second has length 0, number is {0, 1, -1, 2}, so counts {1, 0, 0, 1} print as "0/2" when
  // unphased.
  int next = 0;
  number[0] = next++;
  for (size_t a = 0; a < alts.size(); ++a)
    if (alts[a].length > 0) number[a + 1] = next++;
  const char sep = phase < 0 ? '/' : '|';
  char buf[16];
  auto put = [&](size_t a) {
    for (int c = 0; c < counts[a]; ++c) {
      if (!s.empty()) s += sep;
      // Copies of an ALT without a number are written as REF, which keeps the number of alleles in
      // the text unchanged.
      snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(number[a] < 0 ? 0 : number[a]));
      s += buf;
    }
  };
  const size_t n = std::min(counts.size(), number.size());
  if (phase == 1) {
    if (ploidy != 2) fail("ploidy == 2 && ph == 1");
    // The index is unsigned, so it is tested before the decrement; counts {1, 1} give "1|0" here
    // and "0|1" in the other branch.
    for (size_t a = n; a-- > 0;) put(a);
  } else {
    for (size_t a = 0; a < n; ++a) put(a);
  }
  return s;
}

void GTFixer::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  if (!record.priv) fail("priv");
  const auto& attrs = *static_cast<const std::vector<GVCFtyper::GenotypeAttr>*>(record.priv);
  const bool keepPL = formatKeys.count("PL") != 0, keepML = formatKeys.count("ML") != 0;
  const size_t n = ctx.sampleGLs->size();
  for (size_t i = 0; i < n && i < attrs.size(); ++i) {
    const int ploidy = (*ctx.sampleGLs)[i].ploidy;
    if (ploidy == 0) continue;
    const std::string& name = (*ctx.samples)[i];
    if (!keepPL) record.eraseFormat(name, "PL");
    if (!keepML) record.eraseFormat(name, "ML");
    const GVCFtyper::GenotypeAttr& a = attrs[i];
    if (a.gq < 0) {
      // A negative gq is the complement of a flag set: -1 gives 0 and removes nothing, -3 gives 2
      // and removes GQ, -6 gives 5, which removes PL and leaves the sample's genotype fields
      // alone.
      const int f = ~a.gq;
      if (f & 4) record.eraseFormat(name, "PL");
      if (f & 2) record.eraseFormat(name, "GQ");
      if (f & 1) continue;
    } else {
      record.eraseFormat(name, "GQ");
      record.setFormatInt(name, "GQ", a.gq);
    }
    if (modelInputs) {
      // The engine's context is not const; later annotators read these
      // genotypes.
      const_cast<AnnotationContext&>(ctx).genotypes[i] = a.counts;
      record.eraseFormat(name, "GT");
      // Empty counts come out as missing alleles, "./." for ploidy 2.
      record.setFormat(name, "GT", "%s", fmtgt(*ctx.alts, ploidy, a.counts, a.phase).c_str());
    } else if (ctx.genotypes[i].empty()) {
      record.eraseFormat(name, "PGT");
      record.eraseFormat(name, "PID");
    }
  }
}
