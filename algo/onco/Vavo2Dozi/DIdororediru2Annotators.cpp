// The five somatic annotators (depth, allele depth, pair orientation counts,
// median metrics, strand bias), registered here for DIdororediru2 only, and
// the read attribution rule and median they use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/rawdata.h"
#include "algo/assembler/AsmCheck.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "base/MathUtil.h"
#include "readdata/read.h"

namespace somatic {

// Turns per-read allele scores into the INFO and FORMAT values of a record. A row holds one read's
// scores, with the reference at index 0 and alternate i at i + 1. pickReadAllele finds the best
// allele and its margin, and attributedAllele accepts the pick only when the margin is large
// enough. Depth, orientation and median annotators use the picks stored in the somatic context,
// while strand bias works from the rows itself. Each annotate casts its context through
// somaticContext first, and the builders at the end register the annotators.
int pickReadAllele(const double* row, const std::vector<Allele>& alts, double& margin) {
  margin = 0;
  // NaN in the reference slot marks a read without scores; it gets no allele and margin 0.
  if (std::isnan(row[0])) return -1;
  // The comparison is strict, so ties stay with the reference or the earlier alternate. Alternates
  // of length 0 or less are passed over but keep their index.
  int best = 0;
  for (size_t i = 0; i < alts.size(); ++i)
    if (alts[i].length > 0 && row[i + 1] > row[best]) best = int(i + 1);
  // Stays at minus infinity when there is no other allele to compare with, which makes the margin
  // infinite.
  double second = -HUGE_VAL;
  if (best != 0) second = row[0];
  for (size_t i = 0; i < alts.size(); ++i)
    if (alts[i].length > 0 && int(i + 1) != best) second = std::max(second, row[i + 1]);
  margin = row[best] - second;
  // An alternate must beat the reference by more than 0.2. For the row {-5.0, -4.9} alternate 1
  // leads by 0.1, so the read goes to the reference with margin -0.1, which attributedAllele then
  // refuses.
  if (best != 0 && row[best] - row[0] <= 0.2) {
    margin = row[0] - row[best];
    return 0;
  }
  return best;
}

// Both arguments are log10 values, and two equal ones give about the same value back: for -3 and
// -3 the sum is about -2.699 and the result about -3.
double heterozygousLog10(double alt, double ref) {
  return MathUtil::approx_log10_sum_pow10(alt, ref) - 0.3010299956639812;
}

// The runner-up may be any allele: {-9, -4, -4.1} favours alternate 1 over the reference, but
// leads alternate 2 by only 0.1, so the result is -1. {-4, -5} gives 0, the reference.
int attributedAllele(const double* row, const std::vector<Allele>& alts) {
  double margin;
  const int a = pickReadAllele(row, alts, margin);
  return a >= 0 && margin > 0.2 ? a : -1;
}

// May reorder the vector: the sorting branch works in place, the counting branch does not. Callers
// must not rely on the order afterwards. An empty vector gives 0.
int32_t median(std::vector<int32_t>& v) {
  const size_t n = v.size();
  if (n == 0) return 0;
  int32_t lo, hi;
  // Counting is used only for more than 1000 values within 0 to 499999. The lower bound keeps the
  // values usable as indexes, the upper one limits the table to 500000 counters.
  const bool histogram =
      n > 1000 && std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 0 && x <= 499999; });
  if (histogram) {
    const int32_t top = *std::max_element(v.begin(), v.end());
    std::vector<int32_t> count(size_t(top) + 1, 0);
    for (int32_t x : v) ++count[size_t(x)];
    // The values of rank (n - 1) / 2 and n / 2.
    auto rank = [&](size_t k) {
      // Walks up the values until the running count exceeds k. For {3, 3, 7} and k = 1 the count
      // is 2 at value 3, so 3 is returned.
      size_t seen = 0;
      for (int32_t x = 0; x <= top; ++x) {
        seen += size_t(count[size_t(x)]);
        if (seen > k) return x;
      }
      // Not reached for a rank below n, because the counters add up to n.
      return top;
    };
    lo = rank((n - 1) / 2);
    hi = rank(n / 2);
  } else {
    std::sort(v.begin(), v.end());
    lo = v[(n - 1) / 2];
    hi = v[n / 2];
  }
  if (n % 2) return hi;
  // The mean of the two middle values, with a half rounded up for counts of 0 or more: 3 and 4
  // give 4. The 64-bit sum cannot overflow.
  return int32_t((int64_t(lo) + hi + 1) / 2);
}


// annotate receives the base type, so the cast is checked at run time. Running one of these
// annotators with another kind of context ends in the failed check.
const SomaticAnnotationContext& somaticContext(const AnnotationContext& c) {
  const auto* s = dynamic_cast<const SomaticAnnotationContext*>(&c);
  if (!s) asm_check_failed("SomaticAnnotationContext", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  return *s;
}

Annotator::RawData* SomaticAnnotator::makeRawData(const char* key) { return MedianRawData::create(key); }

// The first field is 1 for keys written with setInfo and 2 for keys written with setFormat, which
// is why DP is listed twice. A row of null pointers ends each table.
const AnnotationKey kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {2, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kAlleleDepthKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kOxoGKeys[] = {
    {2, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
// MPOS is declared per alternate and the others per allele including the reference; annotate must
// write matching numbers of values.
const AnnotationKey kMedianKeys[] = {{1, "MBQ", "R", "Integer", "\"median base quality\""},
                                            {1, "MPOS", "A", "Integer", "\"median distance from end of read\""},
                                            {1, "MFRL", "R", "Integer", "\"median fragment length\""},
                                            {1, "MMQ", "R", "Integer", "\"median mapping quality\""},
                                            {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kStrandBiasKeys[] = {
    {1, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// The two depths use different rules. The site value counts reads that have scores, the sample
// values count reads with a stored allele, so the samples need not add up to the site.
void CoverageAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const SomaticAnnotationContext& s = somaticContext(c);
  // Missing read clips count as no reads, so a depth of 0 is still written, whereas the other
  // annotators here leave the record alone.
  const size_t n = c.readClips ? c.readClips->size() : 0;
  int total = 0;
  for (size_t r = 0; r < n; ++r)
    if (!std::isnan(row(c, r)[0])) ++total;
  if (isRequested("DP")) record.setInfo("DP", "%d", total);
  if (!formatRequested("DP")) return;
  for (size_t col = 0; col < c.samples->size(); ++col) {
    // Translates the output column into the input sample index that sampleOf reports.
    const int id = (*c.columnToSample)[col];
    int depth = 0;
    for (size_t r = 0; r < n; ++r)
      if (s.readAllele[r] >= 0 && AnnotationContext::sampleOf(*(*c.readClips)[r].read) == id) ++depth;
    record.setFormat((*c.samples)[col], "DP", "%d", depth);
  }
}

void AlleleDepthAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const SomaticAnnotationContext& s = somaticContext(c);
  if (!c.readClips || !formatRequested("AD")) return;
  std::vector<int> count(nAllele(c));
  for (size_t col = 0; col < c.samples->size(); ++col) {
    const int id = (*c.columnToSample)[col];
    // The counters are shared by all columns and must start from 0 for each sample.
    std::fill(count.begin(), count.end(), 0);
    for (size_t r = 0; r < c.readClips->size(); ++r)
      if (s.readAllele[r] >= 0 && AnnotationContext::sampleOf(*(*c.readClips)[r].read) == id)
        ++count[size_t(s.readAllele[r])];
    // One call per kept allele, reference first, builds up the sample's list of values.
    forKept(*c.alts, [&](size_t a) { record.setFormat((*c.samples)[col], "AD", "%d", count[a]); });
  }
}

void OxoGReadCountsAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const SomaticAnnotationContext& s = somaticContext(c);
  if (!c.readClips) return;
  const size_t A = nAllele(c);
  std::vector<int> f1r2(A), f2r1(A);
  for (size_t col = 0; col < c.samples->size(); ++col) {
    const int id = (*c.columnToSample)[col];
    std::fill(f1r2.begin(), f1r2.end(), 0);
    std::fill(f2r1.begin(), f2r1.end(), 0);
    for (size_t r = 0; r < c.readClips->size(); ++r) {
      const ReadClip& clip = (*c.readClips)[r];
      const int32_t a = s.readAllele[r], o = s.readVariantOffset[r];
      // Skips reads without an allele or without a base at the variant; the offset must not be
      // negative for the quality lookup that follows.
      if (a < 0 || o < 0 || AnnotationContext::sampleOf(*clip.read) != id) continue;
      if (Read::clipGetQual(clip, o) < 20) continue;
      // In the SAM flag 0x10 means reverse strand and 0x40 first in pair. A forward first read
      // (0x40) and a reverse second read (0x90) both count as F1R2, a reverse first read (0x50) as
      // F2R1. The bool type matters: the raw bits 0x10 and 0x40 would compare as different.
      const bool reverse = clip.read->flag & 0x10, first = clip.read->flag & 0x40;
      ++(reverse != first ? f1r2 : f2r1)[size_t(a)];
    }
    forKept(*c.alts, [&](size_t a) {
      if (formatRequested("F1R2")) record.setFormat((*c.samples)[col], "F1R2", "%d", f1r2[a]);
      if (formatRequested("F2R1")) record.setFormat((*c.samples)[col], "F2R1", "%d", f2r1[a]);
    });
  }
}

// Pools the reads of all samples, with no selection by column, because the results are site
// values.
void MedianMetricsAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const SomaticAnnotationContext& s = somaticContext(c);
  if (!c.readClips) return;
  const size_t A = nAllele(c);
  std::vector<std::vector<int32_t>> frag(A), bq(A), mq(A), pos(A);
  for (size_t r = 0; r < c.readClips->size(); ++r) {
    const int32_t t = s.readAllele[r], o = s.readVariantOffset[r];
    if (t < 0) continue;
    const ReadClip& clip = (*c.readClips)[r];
    const Read& read = *clip.read;
    const size_t a = size_t(t);
    // The signed template length differs in sign between mates, so only its size is used.
    frag[a].push_back(std::abs(read.isize));
    mq[a].push_back(read.mapq);
    if (o >= 0) bq[a].push_back(Read::clipGetQual(clip, o));
    // A negative offset other than kNoOffset adds no base quality but still a distance, taken from
    // its absolute value. The lists of one allele can therefore differ in length.
    if (t != 0 && o != kNoOffset) {
      const int32_t p = std::abs(o);
      int h1 = 0, h2 = 0;
      read.getHardClipLengths(h1, h2);
      // Distance to the nearer end of the read, with hard-clipped bases counted in. For 100 bases,
      // offset 30 and 5 bases clipped in front it is min(35, 69) = 35.
      pos[a].push_back(std::min(h1 + p, h2 + read.len - p - 1));
    }
  }
  forKept(*c.alts, [&](size_t a) {
    if (isRequested("MFRL")) record.setInfo("MFRL", "%d", somatic::median(frag[a]));
    if (isRequested("MBQ")) record.setInfo("MBQ", "%d", somatic::median(bq[a]));
    // With no reads for the allele the mapping quality and position fall back to set defaults,
    // while MFRL and MBQ become the 0 that median returns.
    if (isRequested("MMQ")) record.setInfo("MMQ", "%d", mq[a].empty() ? defaultMapQual : somatic::median(mq[a]));
    if (a > 0 && isRequested("MPOS"))
      record.setInfo("MPOS", "%d", pos[a].empty() ? defaultPosition : somatic::median(pos[a]));
  });
}

void StrandBiasAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  // Called only for its type check; the counts below do not use the stored picks.
  somaticContext(c);
  if (!c.readClips) return;
  const size_t A = nAllele(c);
  std::vector<int> siteFwd(A, 0), siteRev(A, 0), fwd(A), rev(A);
  for (size_t col = 0; col < c.samples->size(); ++col) {
    const int id = (*c.columnToSample)[col];
    std::fill(fwd.begin(), fwd.end(), 0);
    std::fill(rev.begin(), rev.end(), 0);
    for (size_t r = 0; r < c.readClips->size(); ++r) {
      const Read& read = *(*c.readClips)[r].read;
      const double* L = row(c, r);
      // Leaves out reads without scores and those with mapping quality 0 or 255, the latter
      // meaning unavailable in SAM.
      if (std::isnan(L[0]) || read.mapq < 1 || read.mapq > 254 || AnnotationContext::sampleOf(read) != id) continue;
      const int a = somatic::attributedAllele(L, *c.alts);
      if (a < 0) continue;
      ++((read.flag & 0x10) ? rev : fwd)[size_t(a)];
    }
    // All kept alternates are put together here. The four SB values are reference forward,
    // reference reverse, alternate forward and alternate reverse: counts of {10, 3} forward and
    // {8, 1} reverse give 10, 8, 3, 1.
    int altF = 0, altR = 0;
    forKept(*c.alts, [&](size_t a) {
      if (a > 0) {
        altF += fwd[a];
        altR += rev[a];
      }
    });
    if (formatRequested("SB")) {
      const std::string& name = (*c.samples)[col];
      for (int v : {fwd[0], rev[0], altF, altR}) record.setFormat(name, "SB", "%d", v);
    }
    // A sample adds to the site table only with at least 3 attributed reads on kept alleles; one
    // with 1 + 1 is left out, though its own SB is written.
    if (fwd[0] + rev[0] + altF + altR > 2)
      forKept(*c.alts, [&](size_t a) {
        siteFwd[a] += fwd[a];
        siteRev[a] += rev[a];
      });
  }
  if (!isRequested("AS_SB_TABLE")) return;
  std::string text;
  forKept(*c.alts, [&](size_t a) {
    // The separator goes in before every allele but the first, giving for example "10,8|3,1".
    if (!text.empty()) text += '|';
    text += std::to_string(siteFwd[a]) + "," + std::to_string(siteRev[a]);
  });
  record.setInfo("AS_SB_TABLE", "%s", text.c_str());
}

const AnnotationKey kReadPositionKeys[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Changes the selection already held by the algorithm, adding some keys and removing others.
// DIdororediru2 calls it from its constructor before the options are parsed.
void selectAnnotations(VariantCallAlgo& algo, bool keepStrandOddsRatio) {
  for (const char* k : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
    algo.addInfoAnnotation(k);
  for (const char* k : {"AS_FS", "FS", "AS_SOR"}) algo.removeInfoAnnotation(k);
  // ADFQ is only added in this branch; the other one removes SOR and does not touch ADFQ.
  if (keepStrandOddsRatio) {
    for (const char* k : {"SOR", "ADFQ"}) algo.addInfoAnnotation(k);
  } else {
    algo.removeInfoAnnotation("SOR");
  }
  for (const char* k : {"AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "GERMQ", "BaseQRankSum",
                        "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
    algo.removeInfoAnnotation(k);
  for (const char* k : {"AD", "DP", "F1R2", "F2R1", "SB"}) algo.addFormatAnnotation(k);
  // MBQ, MFRL, MMQ and MPOS are selected as INFO keys above and taken out as FORMAT keys here.
  for (const char* k : {"SA_MAP_AF", "SA_POST_PROB", "MBQ", "MFRL", "MMQ", "MPOS"}) algo.removeFormatAnnotation(k);
}

}  // namespace somatic

namespace {

using namespace somatic;

// The five builders take consecutive ranks from this base, so a further one needs a rank of its
// own. Constructing the objects does the registration, and the second template argument ties them
// to this caller.
constexpr int kRank = AnnotatorBuilder::kLaterRank + 20;
AlgoSpecificAnnotatorBuilder<CoverageAnnotator, DIdororediru2> coverageBuilder(kCoverageKeys, kRank);
AlgoSpecificAnnotatorBuilder<AlleleDepthAnnotator, DIdororediru2> alleleDepthBuilder(kAlleleDepthKeys, kRank + 1);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, DIdororediru2> oxoGBuilder(kOxoGKeys, kRank + 2);
AlgoSpecificAnnotatorBuilder<MedianMetricsAnnotator, DIdororediru2> medianBuilder(kMedianKeys, kRank + 3);
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, DIdororediru2> strandBiasBuilder(kStrandBiasKeys, kRank + 4);

}  // namespace
