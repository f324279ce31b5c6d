// The small-variant engine's site-calling hook: a scored region piece of the
// shared region core handed to region calling (TNSiteCalling.h), the
// records written through the base engine.
#include <cmath>

#include "algo/onco/TNnovo/TNSiteCalling.h"
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "readdata/vcf/vcfcache.h"

// Hands a scored region to the site caller and writes the resulting records through the engine.
// The caller object is created on first use and kept for later regions, with its deletion defined
// here. callSites fills a setup from the engine's state, then an input that mostly points at local
// or engine data, so those objects must outlive callRegion.
VAzuvuvivozaNovo::Engine::~Engine() = default;

void VAzuvuvivozaNovo::Engine::SiteCallerDelete::operator()(tnnovo::TNSiteCaller* p) const { delete p; }

void VAzuvuvivozaNovo::Engine::callSites(RegionTask& task, Scores& sc, VarMap& candidates,
                                         const vazu::AreaInfo& tumorInfo, const vazu::AreaInfo& normalInfo,
                                         int& phaseSpan) {
  if (!siteCaller) siteCaller.reset(new tnnovo::TNSiteCaller);
  VAzuvuvivozaNovo* a = static_cast<VAzuvuvivozaNovo*>(algo);
  tnnovo::SiteCallingSetup setup;
  setup.param = &param;
  setup.syn = a->syn;
  setup.tumorSample = tumorIndex;
  // -1 stands for a run without a normal.
  setup.normalSample = a->normalSample.empty() ? -1 : normalIndex;
  setup.tumorName = a->tumorSample;
  setup.normalName = a->normalSample;
  setup.hasGiven = givenCache != nullptr;
  setup.dbsnp = dbsnpCache;
  for (auto& c : cosmics) setup.cosmic.push_back(c.get());
  for (auto& p : pons) setup.pon.push_back(p.get());
  setup.annotators = annotators;
  setup.samples = samples;
  setup.columnToSample = columnToSample;
  setup.sampleToColumn = sampleToColumn;
  setup.header = header;
  if (dbsnpCache) dbsnpCache->advance(task.E.start, task.E.end);

  // Realigned windows are used only when there is one per clip, because scores, status and mates
  // are indexed by window.
  const std::vector<ReadClip>& windows = sc.realigned.size() == sc.clips.size() ? sc.realigned : sc.clips;
  siteStatus.assign(sc.status.begin(), sc.status.end());
  std::vector<int> mates = sc.mates;
  // Missing entries become -1, so each window has a mate slot.
  mates.resize(windows.size(), -1);
  tnnovo::RegionInput in;
  in.contig = task.K.contig ? task.K.contig : "";
  in.start = task.K.start;
  in.end = task.K.end;
  in.clips = &windows;
  in.haplotypes = task.haps.size();
  in.M = sc.M.data();
  in.events = &candidates;
  in.status = &siteStatus;
  in.mates = &mates;
  // The region core holds the window's bases in the engine at this point.
  in.refBases = &refBases;
  in.refStart = refStart;
  in.refEnd = refEnd;
  in.tumorEntropy = tumorInfo.entropy;
  in.normalEntropy = normalInfo.entropy;
  in.debug = debugLevel(task.K.start, task.K.end);  // bit 0x100: the site diagnostics
  in.phaseSpan = phaseSpan;
  siteCaller->callRegion(setup, in, [&](VariantContext& r) {
    const Locus at = r.end;
    // r.end is exclusive, so this is the base just after the record, or 0 outside the reference
    // window.
    const char next = at >= in.refStart && at < in.refEnd ? refBases[at - in.refStart] : 0;
    writeSite(r, next);
  });
  // phaseSpan is passed in and out, carrying callRegion's update back to the caller.
  phaseSpan = in.phaseSpan;
}
