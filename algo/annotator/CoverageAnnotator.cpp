// Site depth, RMS mapping quality and quality by depth, with their
// allele-specific and raw (gVCF) forms.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// Replaces key from by to in the set when present.
void swapKey(std::set<std::string>& keys, const char* from, const char* to) {
  // Nothing is inserted when the old key was absent, so an unselected annotation stays unselected.
  if (keys.erase(from)) keys.insert(to);
}

}  // namespace

// Key sets must be rewritten before the base method runs, since it decides from them which header
// lines to add back. annotate later tests the same sets.
void CoverageAnnotator::addHeader(VCFHeader& header) {
  if (gvcf) {
    if (infoKeys.count("DP")) formatKeys.insert("MIN_DP");
    swapKey(infoKeys, "MQ", "RAW_MQandDP");
    swapKey(infoKeys, "AS_MQ", "AS_RAW_MQ");
  } else {
    if (formatKeys.erase("MIN_DP")) infoKeys.insert("QD");
    swapKey(infoKeys, "RAW_MQ", "MQ");
    swapKey(infoKeys, "RAW_MQandDP", "MQ");
    swapKey(infoKeys, "AS_RAW_MQ", "AS_MQ");
  }
  Annotator::addHeader(header);
}

// Needs the genotypes and the record's AD values filled in beforehand. Allele depths are gathered
// first because the read loops consult depth to decide which samples still need counting, and
// quality by depth comes last because it uses either source.
void CoverageAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  const size_t columns = ctx.genotypes.size();
  const size_t nAlleles = ctx.alts->size() + 1;
  const Locus site = static_cast<Locus>(ctx.pos);
  auto called = [&](size_t s) { return !ctx.genotypes[s].empty(); };
  auto homRef = [&](size_t s) { return ctx.genotypes[s][0] == (*ctx.sampleGLs)[s].ploidy; };
  // kept[a]: the position of allele a among REF and the kept alternates.
  std::vector<int> kept(nAlleles, -1);
  int nKept = 0;
  for (size_t a = 0; a < nAlleles; ++a)
    if (a == 0 || (*ctx.alts)[a - 1].length > 0) kept[a] = nKept++;

  // 1. Allele depths from the record.
  std::vector<int> depth(columns, -1);
  std::vector<long> adAll, adVar;
  long varDepth = 0;
  std::vector<long> ad;
  for (size_t s = 0; s < columns; ++s) {
    if (!called(s)) continue;
    const VariantContext::ValueList& vals = record.formatValues((*ctx.samples)[s], "AD");
    if (vals.empty()) continue;
    ad.clear();
    for (const std::string& v : vals) ad.push_back(strtol(v.c_str(), nullptr, 10));
    if (adAll.empty()) adAll.assign(ad.size(), 0);
    for (size_t i = 0; i < ad.size() && i < adAll.size(); ++i) adAll[i] += ad[i];
    if (homRef(s)) continue;
    long e = 0;
    for (long v : ad) e += v;
    // Asks for at least two non-REF reads before a sample counts as variant evidence. AD 10,1
    // fails (11 < 11), while 10,2 passes (11 < 12) and adds 12 to varDepth.
    if (ad[0] + 1 < e) {
      if (adVar.empty()) adVar.assign(ad.size(), 0);
      for (size_t i = 0; i < ad.size() && i < adVar.size(); ++i) adVar[i] += ad[i];
      varDepth += e;
    }
    depth[s] = static_cast<int>(e);
  }

  // 2. Quality by depth per allele.
  if (!gvcf && !adVar.empty()) {
    for (size_t a = 1; a < nAlleles; ++a) {
      if (kept[a] < 0) continue;
      // AD columns follow REF and the kept alternates, so the full allele index has to be
      // translated before reading adVar.
      const size_t m = static_cast<size_t>(kept[a]);
      double S = 0;
      if (ctx.acResult) {
        const std::vector<double>& absent = ctx.acResult->log10PosteriorAbsent;
        // Posteriors are indexed by the full alternate list, unlike AD. A single entry serves for
        // each allele, and with none the site-wide value is used.
        S = absent.size() >= 2 ? absent[a - 1] : absent.size() == 1 ? absent[0] : ctx.acResult->log10PosteriorAC0;
      }
      const double den = static_cast<double>((m < adVar.size() ? adVar[m] : 0) + adVar[0]);
      // With S at -30, 12 REF reads and 18 ALT reads, the value is 300 / 30 = 10.00.
      setInfo(record, "AS_QD", "%.2f", unsigned_nan(-10 * S / den));
    }
  }

  // 3. Reads.
  int dp = 0, udp = 0, mqCount = 0;
  long mqSumSq = 0;
  std::vector<long> alleleSumSq(nAlleles, 0);
  auto countDepth = [&](const Read& r) {
    const int sample = AnnotationContext::sampleOf(r);
    if (sample < 0 || static_cast<size_t>(sample) >= ctx.sampleToColumn->size()) return;
    const int c = (*ctx.sampleToColumn)[static_cast<size_t>(sample)];
    if (c < 0 || static_cast<size_t>(c) >= columns) return;
    const size_t s = static_cast<size_t>(c);
    // Negative entries encode a read count as -1 - n for samples without AD: three reads take -1
    // to -4, which is read back as 3. Samples with an AD sum are zero or above and are left alone.
    if (called(s) && !homRef(s) && depth[s] < 0) --depth[s];
  };
  bool recordPath = false;
  if (ctx.pileup) {
    for (const Read* r : *ctx.pileup) {
      // The pileup is in start order, so no later read can cover the site.
      if (r->getAlignmentStart() > site) break;
      if (r->getAlignmentEnd() <= site) continue;
      ++udp;
      Locus b = r->getAlignmentStart(), e = r->getAlignmentEnd();
      // UDP is counted before this trim and DP after it, so a read whose base here lies in adaptor
      // adds to UDP alone.
      adaptorTrimmedSpan(*r, b, e);
      if (site < b || site >= e) continue;
      // 255 means that mapping quality is unavailable in SAM, so such a read counts for depth but
      // not for the mean.
      if (r->mapq != 255) {
        ++mqCount;
        mqSumSq += static_cast<long>(r->mapq) * r->mapq;
      }
      ++dp;
      countDepth(*r);
    }
    // Ends before any depth, mapping quality or QD value is set; AS_QD may already have been
    // written above.
    if (dp == 0) return;
  } else if (ctx.readClips) {
    for (size_t i = 0; i < ctx.readClips->size(); ++i) {
      const Read& r = *(*ctx.readClips)[i].read;
      if (r.getAlignmentStart() <= site && site < r.getAlignmentEnd()) ++udp;
      const double* row = ctx.readAlleleLL ? ctx.readAlleleLL + i * nAlleles : nullptr;
      const double v = row ? row[0] : 0.0;
      // A NaN with the sign bit set passes: that read covers the site and counts for depth and MQ,
      // but the later NaN test keeps it out of the allele sums.
      if (std::isnan(v) && !std::signbit(v)) continue;
      const long q = r.mapq;
      if (q != 255) {
        ++mqCount;
        mqSumSq += q * q;
        if (row && !std::isnan(v)) {
          // All columns compete here, so a read that fits a dropped allele best is credited to no
          // allele instead of its second choice.
          const int a = supportedAllele(row, *ctx.alts, false);
          if (a >= 0) alleleSumSq[static_cast<size_t>(a)] += q * q;
        }
      }
      ++dp;
      countDepth(r);
    }
  } else {
    // With neither pileup nor reads, values come from fields already in the record. Raw fields are
    // erased after use, and raw refers into the record, so its erase must follow the accumulation.
    recordPath = true;
    if (record.infoValues("MQ").empty() && !record.infoValues("RAW_MQandDP").empty() && isRequested("MQ")) {
      const VariantContext::ValueList copy = record.infoValues("RAW_MQandDP");
      for (const std::string& v : copy) record.setInfo("MQ", "%s", v.c_str());
    }
    record.eraseInfo("RAW_MQandDP");
    const VariantContext::ValueList& raw = record.infoValues("AS_RAW_MQ");
    if (isRequested("AS_MQ") && !raw.empty()) {
      ASSumRawData<double> sums("AS_RAW_MQ", 1);
      std::vector<int> identity(nAlleles);
      for (size_t a = 0; a < nAlleles; ++a) identity[a] = static_cast<int>(a);
      sums.accumulate(identity, raw[0].data(), raw[0].size());
      for (size_t a = 0; a < nAlleles && a < sums.values.size(); ++a) alleleSumSq[a] = std::lround(sums.values[a]);
    }
    record.eraseInfo("AS_RAW_MQ");
    for (size_t s = 0; s < columns; ++s) {
      const std::string& name = (*ctx.samples)[s];
      if (called(s) && !homRef(s) && depth[s] < 0) {
        const VariantContext::ValueList& d = record.formatValues(name, "DP");
        // Uses the same encoding as counted reads: a DP of 25 is stored as -26.
        if (!d.empty()) depth[s] = -1 - static_cast<int>(strtol(d[0].c_str(), nullptr, 10));
      }
      record.eraseFormat(name, "MIN_DP");
    }
    // Suppresses UDP and DP below, leaving those already in the record untouched.
    dp = udp = -1;
  }

  // 4.-5. Depths and mapping qualities.
  if (udp != -1) setInfo(record, "UDP", "%d", udp);
  if (dp != -1) setInfo(record, "DP", "%d", dp);
  // Sums and counts can be added across inputs, which a finished root mean square cannot. Mapping
  // qualities 60, 60 and 30 give the raw pair 8100,3 and a final MQ of 51.96.
  if (gvcf) {
    // Without reads there is nothing to sum: no raw value at all.
    if (!recordPath) setInfo(record, "RAW_MQandDP", "%ld,%d", mqSumSq, mqCount);
    if (isRequested("AS_RAW_MQ")) {
      ASSumRawData<double> sums("AS_RAW_MQ", 1);
      for (size_t a = 0; a < nAlleles; ++a)
        if (kept[a] >= 0) sums.values.push_back(static_cast<double>(alleleSumSq[a]));
      std::string k, text;
      if (sums.get(k, text)) setInfo(record, "AS_RAW_MQ", "%s", text.c_str());
    }
  } else {
    if (!recordPath) {
      const double mq = mqCount ? std::sqrt(static_cast<double>(mqSumSq) / mqCount) : 0.0;
      setInfoFloat(record, "MQ", &mq);
    }
    if (!adAll.empty())
      for (size_t a = 1; a < nAlleles; ++a) {
        if (kept[a] < 0) continue;
        const size_t m = static_cast<size_t>(kept[a]);
        // The divisor is the allele's AD over all called samples, homozygous REF ones included. A
        // zero count gives 0 instead of a division by zero.
        const long n = m < adAll.size() ? adAll[m] : 0;
        const double v = n ? std::sqrt(static_cast<double>(alleleSumSq[a]) / static_cast<double>(n)) : 0.0;
        setInfoFloat(record, "AS_MQ", &v);
      }
  }

  // 6. Quality by depth.
  long depthSum = varDepth;
  // When no sample passed the two-read test, falls back on the depths of the non-REF samples,
  // decoding the negative entries. Homozygous REF samples still hold -1 and add 0.
  if (depthSum == 0)
    for (int d : depth) depthSum += d >= 0 ? d : -1 - d;
  if (depthSum > 0 && ctx.variantKinds != 0) {
    double factor = 1;
    // Sites with more than plain SNPs get a larger divisor, as a long event would otherwise score
    // too high for its depth.
    if (ctx.variantKinds != 1 && ctx.pileup && ctx.readClips) {
      double sum = 0, total = 0;
      for (size_t a = 1; a < nAlleles; ++a) {
        if (kept[a] < 0) continue;
        const Allele& x = (*ctx.alts)[a - 1];
        long d = 0;
        for (size_t s = 0; s < columns; ++s)
          if (called(s)) d += ctx.genotypes[s][a];
        // Size of the change: the length difference, plus mismatching bases when lengths agree.
        // Each allele is weighted by its called copies.
        long q = std::labs(static_cast<long>(ctx.ref->length) - x.length);
        if (x.length == ctx.ref->length && x.length != 0)
          for (int i = 0; i < x.length; ++i) q += x.bases[i] != ctx.ref->bases[i];
        sum += static_cast<double>(d * q);
        total += static_cast<double>(d);
      }
      // One called copy of a 12-base deletion gives 12 / 3 = 4, while changes averaging three
      // bases or fewer keep the factor at 1.
      if (total > 0) factor = std::max(1.0, sum / total / 3);
    }
    // QUAL 600 over depth 30 with factor 4 gives 5.00. A missing QUAL is NaN and carries through.
    const double qd = ctx.qual / (static_cast<double>(depthSum) * factor);
    setInfoFloat(record, "QD", &qd);
  }
}
