// Entropy: how evenly the reads over a site spread over the haplotypes they
// were realigned to, as log10 of the multinomial coefficient of the
// per-haplotype counts divided by the number of reads.
#include <cmath>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/MathUtil.h"
#include "readdata/read.h"

namespace {

class EntropyAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static Annotator::RawData* makeRawData(const char* key) { return new SumRawData(key); }

  void annotate(VariantContext& record, const AnnotationContext& ctx) const override {
    if (ctx.pileup || !ctx.readClips || !ctx.readAlleleLL) return;
    const size_t nAlleles = (ctx.alts ? ctx.alts->size() : 0) + 1;
    const unsigned pos = unsigned(ctx.pos);
    int count = 0;
    std::vector<int> perHap;
    const std::vector<ReadClip>& clips = *ctx.readClips;
    for (size_t i = 0; i < clips.size(); ++i) {
      const ReadClip& c = clips[i];
      if (!(unsigned(c.sloc) <= pos && pos < unsigned(c.eloc))) continue;
      const double v = ctx.readAlleleLL[i * nAlleles];
      if (std::isnan(v) && std::signbit(v)) continue;
      ++count;
      const auto* rr = dynamic_cast<const RealignedRead*>(c.read);
      if (rr && rr->haplotypeIndex >= 0) {
        if (perHap.size() < size_t(rr->haplotypeIndex) + 1) perHap.resize(size_t(rr->haplotypeIndex) + 1, 0);
        ++perHap[size_t(rr->haplotypeIndex)];
      }
    }
    double value = MathUtil::log10_factorial(count);
    for (int e : perHap) value -= MathUtil::log10_factorial(e);
    // No covering read: 0/0, written "nan" (a NaN of either sign).
    value = count == 0 ? std::nan("") : value / count;
    setInfoFloat(record, "Entropy", &value);
  }
};

TemplateAnnotatorBuilder<EntropyAnnotator> entropyBuilder(standard_annotators::kEntropyKeys,
                                                          standard_annotators::kEntropy);

}  // namespace
