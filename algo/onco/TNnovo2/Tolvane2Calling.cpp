// Tolvane2::Engine: detection (the activity hooks) and site calling, on the
// tumor/normal locus evidence and the somatic site calling it shares with
// DIdororediru2; the settings say where the two callers differ.
#include <cstdio>
#include <mutex>

#include "algo/onco/TNnovo2/Tolvane2.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "readdata/vcf/vcfcache.h"

onco::TumorNormalEvidence::Settings Tolvane2::Engine::evidenceSettings(const Tolvane2& a) {
  onco::TumorNormalEvidence::Settings s;
  s.tumorIndex = a.tumorIndex;
  // Without a normal sample name the index is -1, which makes TumorNormalEvidence::classify
  // consult the germline cache instead of comparing the tumor with the normal's counts.
  s.normalIndex = a.normalSample.empty() ? -1 : a.normalIndex;
  s.minInitTumorLod = a.param.min_init_tumor_lod;
  s.maxGermlineAf = a.param.max_germline_af;
  s.callGermlineSites = false;
  s.callPonSites = a.param.call_pon_sites;
  // The boost of 5 is added after the cap for overlapping mates: a mismatch of quality 37 that the
  // mate also covers counts as 20 + 5 = 25. Bases other than A, C, G and T get no boost and, with
  // the next setting, no cap either.
  s.boostQuals = true;
  s.otherBaseOwnQuality = true;
  return s;
}

SomaticSiteCaller::Settings Tolvane2::Engine::siteSettings(const Tolvane2& a) {
  const Param& p = a.param;
  SomaticSiteCaller::Settings s;
  s.tumorIndex = a.tumorIndex;
  s.normalIndex = a.normalSample.empty() ? -1 : a.normalIndex;
  s.tumorName = a.tumorSample;
  s.normalName = a.normalSample;
  s.independentMates = p.independent_mates;
  s.phasing = p.phasing;
  s.callGermlineSites = false;
  s.minNormalLod = p.min_normal_lod;
  s.minTumorLod = p.min_tumor_lod;
  s.defaultAfTumorNormal = p.default_af_tumor_normal;
  s.defaultAfTumorOnly = p.default_af_tumor_only;
  s.unevenAfListPairs = true;
  s.sampleColumns = true;
  s.germlineVcf = a.germlineVcf;
  s.downsample.tumorFraction = p.tumor_contamination_frac;
  s.downsample.normalFraction = p.normal_contamination_frac;
  s.downsample.mode = p.contamination_downsample_mode;
  s.downsample.tolerance = 0.0001;
  s.downsample.tumorSample = a.tumorIndex;
  // Taken from s.normalIndex rather than a.normalIndex, so that a run without a normal hands on -1
  // here too; the assignment above must come first.
  s.downsample.normalSample = s.normalIndex;
  s.downsample.tumorName = a.tumorSample;
  s.downsample.normalName = a.normalSample;
  return s;
}

void Tolvane2::Engine::accumulateActivity(Locus first, Locus end, const std::vector<Read*>& rs) {
  // refBases begins at refStart, so first must not lie before it.
  const char* ref = refBases.data() + (first - refStart);
  evidence.step(first, end, regionStart, ref, rs, germline.get(), pons, vdzdebug::rawLevel() & 1);
  // Diagnostics: the flag bits of the loci under mask bits 0x40 and 0x80,
  // the pileup of the first 0x80 locus.
  if (!(debugLevel(first, end) & 0xC0) || evidence.reasons.size() < end - first) return;
  // The value end stands for "no 0x80 locus seen yet", since no locus of the half-open range
  // equals it.
  Locus dump = end;
  for (Locus l = first; l < end; ++l) {
    const int m = debugLevel(l, l + 1);
    // Both marks lie above the low byte that TumorNormalEvidence::activity tests, so turning
    // diagnostics on leaves the probabilities as they are.
    if (m & 0x40) evidence.reasons[l - first] |= 0x100;
    if (m & 0x80) {
      evidence.reasons[l - first] |= 0x200;
      if (dump == end) dump = l;
    }
  }
  if (dump == end) return;
  // The lock keeps the lines of one pileup together when several threads write to stderr.
  std::unique_lock<std::recursive_mutex> lock = vdzdebug::lock(ctx->pool);
  evidence.dumpPileup(stderr, ref, first, end, rs, dump);
}

void Tolvane2::Engine::activityProbabilities(Locus first, Locus end, double* probability, int* extension) {
  targetMask(first, end, masked);
  evidence.activity(end - first, masked, !activityReads.empty(), probability, extension);
}

void Tolvane2::Engine::locusDepths(Locus first, Locus end, std::vector<int>& out) {
  evidence.depths(end - first, !activityReads.empty(), false, out);
}

void Tolvane2::Engine::activityAdded(Locus first, Locus end, const double* probability) {
  // Quality sums go to the second depth profile, whereas the callable count below compares read
  // depths. It reads depthWords, which must therefore already hold the depths of first to end,
  // indexed from first.
  evidence.depths(end - first, !activityReads.empty(), true, qualityWords);
  depthProfile.setSecond(first, end, qualityWords.data());
  evidence.countCallable(first, end, ctx->shard.start, ctx->shard.end, probability, depthWords.data(),
                         param.callable_depth, callable, normalUncovered);
}

void Tolvane2::Engine::callSites(RegionTask& task, RegionScores& scores, VarMap& candidates, const VarMap& given) {
  // The given alleles must be among the candidates before the sites are called, since callSites
  // takes its sites from that map.
  SomaticSiteCaller::addGiven(task.K, given, candidates);
  sites.callSites(task.K, given, scores, candidates);
}
