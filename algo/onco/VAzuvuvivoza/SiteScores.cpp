// Scores of one site of VAzuvuvivoza (see SiteScores.h).
#include "algo/onco/VAzuvuvivoza/SiteScores.h"

#include <cmath>

#include "algo/onco/VAzuvuvivoza/AnnotationContextTNnovo.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "base/MathUtil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace vazu {

// Scores the alleles of one site from per-clip log10 likelihoods, using the clips whose counted
// bit is set. compute first counts tumor reads per allele, turns the counts into fractions, then
// uses those fractions as mixture weights for the tumor likelihoods, so its passes cannot be
// reordered. The sums feed tlod and nlod, which pick the called allele. strandBias repeats the
// count, fraction and LOD steps per read direction for one allele.
void SiteScores::compute(const std::vector<double>& L, size_t A, const std::vector<ReadClip>& clips,
                         const std::vector<uint32_t>& status, const std::vector<int>& mate, int32_t tumorIndex,
                         bool hasNormal, double minInitTumorLod, double minInitNormalLod,
                         const std::vector<Allele>& alts) {
  constexpr uint32_t kCounted = 0x40;
  const double kLog10Of2 = 0.3010299956639812;
  const size_t n = clips.size();
  auto counts = [&](size_t r) { return (status[r] & kCounted) != 0 && !std::isnan(L[r * A]); };
  auto isTumor = [&](size_t r) {
    const Read& rd = *clips[r].read;
    return (rd.rg ? rd.rg->sampleIndex : -1) == tumorIndex;
  };
  count.assign(A, 0);
  for (size_t r = 0; r < n; ++r) {
    // Mapping quality 0 keeps a tumor read out of the counts and fractions only; it still adds to
    // Gt below.
    if (!counts(r) || !isTumor(r) || clips[r].read->mapq == 0) continue;
    const int a = informativeAllele(&L[r * A], A);
    if (a >= 0) ++count[size_t(a)];
  }
  f.assign(A, 0.0);
  // Each alternate is weighed against the reference alone: 8 reference and 2 alternate reads give
  // 0.2, whatever other alternates have. With no reads for either, f stays 0.
  for (size_t a = 1; a < A; ++a)
    if (count[0] + count[a] > 0) f[a] = double(count[a]) / double(count[0] + count[a]);
  Gt.assign(A, 0.0);
  Gn.assign(A, 0.0);
  for (size_t r = 0; r < n; ++r) {
    if (!counts(r)) continue;
    const double* row = &L[r * A];
    if (isTumor(r)) {
      Gt[0] += row[0];
      for (size_t a = 1; a < A; ++a)
        Gt[a] += MathUtil::approx_log10_sum_pow10(std::log10(f[a]) + row[a], std::log10(1 - f[a]) + row[0]);
      continue;
    }
    // A normal read of mapping quality 0 counts through a later mate that
    // passed the base filter.
    const Read* mq = clips[r].read;
    // Self links of unpaired clips fail the greater-than test, so such a read is judged by its own
    // quality.
    if (r < mate.size() && mate[r] > int(r) && (status[size_t(mate[r])] & CLIP_PASS_BASE_FILTER))
      mq = clips[size_t(mate[r])].read;
    if (mq->mapq == 0) continue;
    Gn[0] += row[0];
    // The normal is modelled as an even mix of both alleles; subtracting log10 of 2 halves the
    // sum.
    for (size_t a = 1; a < A; ++a) Gn[a] += MathUtil::approx_log10_sum_pow10(row[a], row[0]) - kLog10Of2;
  }
  passing = 0;
  called = -1;
  for (size_t a = 1; a < A; ++a) {
    // alts leaves out the reference, hence the shift by one against the allele index.
    if (alts[a - 1].length <= 0) continue;
    if (!(tlod(a) >= minInitTumorLod && (!hasNormal || nlod(a) >= minInitNormalLod))) continue;
    ++passing;
    // The strict comparison gives equal TLODs to the lower index.
    if (called < 0 || tlod(a) > tlod(size_t(called))) called = int(a);
  }
}

StrandBias strandBias(const std::vector<double>& L, size_t A, const std::vector<ReadClip>& clips,
                      const std::vector<uint32_t>& status, int32_t tumorIndex, int c, double af,
                      const onco::StrandBiasPowerTable& table) {
  constexpr uint32_t kCounted = 0x40;
  StrandBias b;
  const size_t n = clips.size();
  auto tumorCounted = [&](size_t r) {
    const Read& rd = *clips[r].read;
    return (status[r] & kCounted) != 0 && !std::isnan(L[r * A]) && (rd.rg ? rd.rg->sampleIndex : -1) == tumorIndex;
  };
  for (size_t r = 0; r < n; ++r) {
    if (!tumorCounted(r) || clips[r].read->mapq == 0) continue;
    const int d = (clips[r].read->flag & 0x10) ? 1 : 0;
    // Depth also includes reads that favour neither allele, so it can exceed refCount plus
    // altCount.
    ++b.depth[d];
    const int a = informativeAllele(&L[r * A], A);
    if (a == 0)
      ++b.refCount[d];
    else if (a == c)
      ++b.altCount[d];
  }
  for (int d = 0; d < 2; ++d)
    b.af[d] = b.altCount[d] + b.refCount[d] > 0 ? double(b.altCount[d]) / (b.altCount[d] + b.refCount[d]) : 0;
  // This needs a second pass because the mixture weight is the strand's finished fraction. Reads
  // of mapping quality 0 take part here.
  for (size_t r = 0; r < n; ++r) {
    if (!tumorCounted(r)) continue;
    const int d = (clips[r].read->flag & 0x10) ? 1 : 0;
    const double* row = &L[r * A];
    b.lod[d] += MathUtil::approx_log10_sum_pow10(std::log10(b.af[d]) + row[c], std::log10(1 - b.af[d]) + row[0]) -
                row[0];
  }
  // Power is looked up with the site's fraction af, not the strand's own, so a strand without
  // alternate reads can still show high power.
  for (int d = 0; d < 2; ++d) b.power[d] = table.power(b.depth[d], af);
  return b;
}

}  // namespace vazu
