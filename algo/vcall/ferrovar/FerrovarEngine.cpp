// The Ferrovar engine: its settings of the shared region machinery, its
// tasks and the hand-off of their haplotype-BAM records, and its hooks of
// the shared calling core.
#include "algo/vcall/ferrovar/FerrovarEngine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/assembler/AsmCheck.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/profiler.h"

namespace {

ActiveRegionEngine::RegionParams regionParams(const Ferrovar::Param& p) {
  ActiveRegionEngine::RegionParams r;
  r.regionExtension = p.regionExtension;
  r.maxRegionSize = p.maxRegionSize;
  r.assembleQlen = p.assembleQlen;
  r.resampleReadLen = p.resampleReadLen;
  r.minMapQual = p.minMapQual;
  r.minBaseQual = p.minBaseQual;
  r.ploidy = p.ploidy;
  r.readFlagMask = p.readFlagMask;
  r.readClipFlags = p.readClipFlags;
  r.refModelMask = p.readExclusionMask;
  r.givenActivity = Ferrovar::givenActivityValue(p.activeMetric);
  return r;
}

RegionCaller::CallParams callParams(const Ferrovar::Param& p) {
  RegionCaller::CallParams c;
  c.phmmChunkSize = p.phmmChunkSize;
  c.minMapQual = p.minMapQual;
  c.maxAltAlleles = p.maxAltAlleles;
  c.phasing = p.phasing;
  c.exclusionMask = p.readExclusionMask;
  c.flushMargin = p.regionExtension + (p.trimLargeIndel > 0 ? (p.trimLargeIndel + 1) / 2 : 0);
  c.outputAssembleMetric = p.outputAssembleMetric;
  c.graphPhaser = p.phasing == 2;
  c.callWithoutReads = true;
  return c;
}

}  // namespace

Ferrovar::Engine::Engine(const AlgoContext& c, Ferrovar* a)
    : RegionCaller(c, a, regionParams(a->param), callParams(a->param), &a->likelihoodTable, a->hmm.get(),
                   a->hapBamWriter.get(), a->bamOutput),
      Ferrovar::Param(a->param) {
  locus.activeMetric = activeMetric;
  locus.largeIndel = trimLargeIndel;
  if (activeThresh > 0) profile.threshold = activeThresh;
  profile.weightedExtension = false;
}

Ferrovar::Engine::~Engine() = default;

Algo::Result* Ferrovar::Engine::done() { return finish(new Ferrovar::Result); }

RegionTask* Ferrovar::Engine::newTask() {
  auto* t = new AssemblyTask;
  t->hapBam = hapBam ? 1 : 0;
  return t;
}

void Ferrovar::Engine::assembleTask(RegionTask* t) {
  auto* task = static_cast<AssemblyTask*>(t);
  Ferrovar::assembleStep(*this, task, debugLevel(t->W.start, t->W.end), metric);
  if (task->haps.empty() || task->R.start >= task->R.end) return;
  // The events and the read scores of the region, on this thread.
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  const Locus from = task->W.start, to = task->W.start + Locus(task->ref.size());
  buildVariants(haps, task->given, task->ref.data(), from, to);
  task->scores.variantsBuilt = true;
  scoreRegion(task->K, task->E, haps, task->reads, &task->given, task->ref.data(), from, to, task->scores);
}

void Ferrovar::Engine::taskAssembled(RegionTask* t) {
  auto* task = static_cast<AssemblyTask*>(t);
  if (hapBam)
    for (bam1_t* b : task->bamRecords) hapBam->addRecord(b);
  else
    for (bam1_t* b : task->bamRecords) bam1_free(b);
  task->bamRecords.clear();
}

void Ferrovar::Engine::callRegion(RegionTask* t) {
  auto* task = static_cast<AssemblyTask*>(t);
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  callHaplotypes(t->R, t->K, t->E, haps, t->clips, t->reads, t->given,
                 task->scores.ready ? static_cast<RegionScores&>(task->scores) : callScores);
}

void Ferrovar::Engine::calcRegion(const Interval& R, const Interval& K, const Interval& E,
                                  const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& clips,
                                  const std::list<Read*>& reads, VarMap& map) {
  callHaplotypes(R, K, E, haps, clips, reads, map, callScores);
}

int64_t Ferrovar::Engine::eventWord(const Event& e) const {
  switch (e.type) {
    case Event::SUBSTITUTION:
      return (variantKinds & VariantCallAlgo::kSNP) ? int64_t(kSnpOrMnp) : -1;
    case Event::INSERTION:
    case Event::DELETION:
      return (variantKinds & VariantCallAlgo::kIndel) ? int64_t(VarEntry::kIndel | kIndelEvent) : -1;
    case Event::END_CLIP:
      if (!(variantKinds & VariantCallAlgo::kBreakend)) return -1;
      return e.offset == 0 ? int64_t(kLeftBreakend) : int64_t(kRightBreakend);
    default:
      return -1;
  }
}

void Ferrovar::Engine::prepareClips(const Interval& E, const std::list<Read*>& reads, const VarMap* map,
                                    const char* ref, Locus refStart, Locus refEnd, RegionScores& s) const {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("clip_region");
  ResourceProfiler::Timer timer(counter);
  std::vector<ReadClip>& P = s.clips;
  P.clear();
  s.prepared.clear();
  getReadClips(E.start, E.end, uint8_t(std::clamp(minBaseQual, 0, 255)), reads, P, int(readClipFlags));
  if (trimStrErrors > 1 && ref)
    clipStrErrors(P, 5, minBaseQual, std::vector<unsigned char>(ref, ref + (refEnd - refStart)), refStart, refEnd,
                  map);
  linkOverlappingMates(P, 20, 0, 255);
  if (trimLargeIndel > 0) clipLargeIndel(P, E.start, E.end, (trimLargeIndel + 1) / 2);
}
