/*
 * Turns the reads gathered over one target into annotation values on a variant record. Both
 * annotate methods need the context to be a TargetSite with its reads set and otherwise leave the
 * record untouched. The coverage annotator treats the span as a whole, from mapping qualities and
 * reference bases; the other one sorts the same reads by sample and counts orientation, long
 * inserts and soft clips. The two key tables describe the VCF fields for the annotator builders.
 */
#include "algo/cnv/crestvol/CNVAnnotators.h"

#include <cmath>

#include "algo/annotator/rawdata.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace crestvol {

const AnnotationKey kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// CNVAnnotator::annotate fills OB, OB0, ISIZE and SC. The keys ending in S, CNT and SVLEN are
// listed for their declarations; the caller sets their values itself when it writes segments.
const AnnotationKey kFeatureKeys[] = {
    {2, "OB", "4", "Integer",
     "\"Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for all reads regarless of mapping quality\""},
    {2, "OB0", "4", "Integer",
     "\"Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for reads with non-zero mapping quality\""},
    {2, "ISIZE", "1", "Integer", "\"Number of reads with insert size larger than 1000\""},
    {2, "SC", "1", "Integer", "\"Number of reads with soft clips\""},
    {2, "DPS", "4", "Float", "\"Normalized read depth statistics\""},
    {2, "DP0S", "4", "Float", "\"Normalized read depth statistics for reads with non-zero mapping quality\""},
    {2, "ISIZES", "2", "Float", "\"Insert size statistics\""},
    {2, "SCS", "2", "Float", "\"Soft clips statistics\""},
    {2, "OBS", "4", "Integer", "\"Orientation bias statistics for all reads regarless of mapping quality\""},
    {2, "OB0S", "4", "Integer", "\"Orientation bias statistics for reads with non-zero mapping quality\""},
    {2, "MQS", "1", "Float", "\"Mapping quality statistics\""},
    {2, "GCS", "1", "Float", "\"GC statistics\""},
    {1, "CNT", "1", "Integer", "\"Probe count\""},
    {1, "SVLEN", "1", "Integer", "\"SV Length\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

Annotator::RawData* medianRawData(const char* key) { return MedianRawData::create(key); }

void CNVCoverageAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  const auto* site = dynamic_cast<const TargetSite*>(&ctx);
  if (!site || !site->reads) return;
  const std::vector<const Read*>& reads = *site->reads;
  double sum = 0;
  int64_t k = 0, zero = 0;
  for (const Read* r : reads) {
    const unsigned q = r->mapq;
    if (q != 255) {
      sum += static_cast<double>(q * q);
      ++k;
    }
    if (q == 0) ++zero;
  }
  if (isRequested("DP")) record.setInfoInt("DP", static_cast<int>(reads.size()));
  // Quality 255 means "not available" in SAM, so such reads count in DP but not here. Qualities
  // 60, 0 and 255 give sqrt(3600 / 2) = 42.43, with DP 3 and MQ0 1.
  const double mq = k > 0 ? std::sqrt(sum / static_cast<double>(k)) : 0.0;
  if (isRequested("MQ")) record.setInfoFloat("MQ", mq);
  if (isRequested("MQ0")) record.setInfoInt("MQ0", static_cast<int>(zero));
  int64_t at = 0, cg = 0;
  if (ctx.refBases)
    for (unsigned char b : *ctx.refBases) {
      if (b == 'A' || b == 'T') ++at;
      else if (b == 'C' || b == 'G') ++cg;
    }
  // N counts on neither side: 30 G or C, 20 A or T and 10 N give 60.00. The test on cg also keeps
  // an all-N span from dividing by zero.
  const double gc = cg > 0 ? 100.0 * static_cast<double>(cg) / static_cast<double>(cg + at) : 0.0;
  setInfo(record, "GC", "%.2f", gc);
}

void CNVAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  const auto* site = dynamic_cast<const TargetSite*>(&ctx);
  if (!site || !site->reads || !ctx.samples) return;
  struct Counts {
    int ob[4] = {0, 0, 0, 0};
    int ob0[4] = {0, 0, 0, 0};
    int isize = 0, sc = 0;
  };
  const size_t ns = ctx.samples->size();
  Counts one;
  std::vector<Counts> many(ns > 1 ? ns : 0);
  auto countsOf = [&](size_t s) -> Counts& { return ns > 1 ? many[s] : one; };
  for (const Read* r : *site->reads) {
    // Reads without a sample column were left out by the engine; skip any
    // that are not in range all the same.
    const int32_t k = r->rg ? r->rg->sampleIndex : -1;
    if (k < 0 || !site->sampleColumn || static_cast<size_t>(k) >= site->sampleColumn->size()) continue;
    const int32_t s = (*site->sampleColumn)[static_cast<size_t>(k)];
    if (s < 0 || static_cast<size_t>(s) >= ns) continue;
    Counts& c = countsOf(static_cast<size_t>(s));
    // Slots 0 and 1 are the first read of a pair, forward and reverse; 2 and 3 are the rest,
    // unpaired reads included. Flag 83 (0x53) lands in slot 1, flag 163 (0xA3) in slot 2.
    const int o = ((r->flag & 0x40) ? 0 : 2) + ((r->flag & 0x10) ? 1 : 0);
    ++c.ob[o];
    if (r->mapq == 0) continue;
    ++c.ob0[o];
    // A signed balance, not a plain count: the mates of a pair carry opposite signs, so a long
    // pair with both mates in the span cancels out, and one with a single mate inside shows.
    if (r->isize > 1000) ++c.isize;
    else if (r->isize < -1000) --c.isize;
    int lead = 0, trail = 0;
    r->getSoftClipLengths(lead, trail);
    if (lead + trail != 0) ++c.sc;
  }
  for (size_t s = 0; s < ns; ++s) {
    const std::string& name = (*ctx.samples)[s];
    const Counts& c = countsOf(s);
    for (int o = 0; o < 4; ++o) {
      record.setFormatInt(name, "OB", c.ob[o]);
      record.setFormatInt(name, "OB0", c.ob0[o]);
    }
    record.setFormatInt(name, "ISIZE", c.isize);
    record.setFormatInt(name, "SC", c.sc);
  }
}

}  // namespace crestvol
