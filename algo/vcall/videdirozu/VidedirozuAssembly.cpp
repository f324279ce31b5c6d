// The engine's life cycle and its assembly step (the shared AssemblyStep with
// this caller's settings, then the read scoring of the assembled region).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "algo/vcall/videdirozu/Videdirozu.h"
#include "base/logger.h"
#include "base/profiler.h"

namespace {

Logger& vdzLogger() {
  static Logger logger("Videdirozu");
  return logger;
}

ActiveRegionEngine::RegionParams regionParams(const Videdirozu::Param& p) {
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
  r.refModelMask = p.refModelMask;
  return r;
}

}  // namespace

Videdirozu::Engine::Engine(const AlgoContext& c, Videdirozu* a)
    : ActiveRegionEngine(c, a, regionParams(a->param), &a->table),
      Videdirozu::Param(a->param),
      hmm(a->hmm.get()),
      bamPath(a->bamOutput) {
  if (a->hapBam) hapBam = std::make_unique<HapBamWriter>(*a->hapBam);
  gls.resize(samples->size());
  alleleBuf.reserve(1024);
}

Videdirozu::Engine::~Engine() = default;

void Videdirozu::Engine::init() {
  ActiveRegionEngine::init();
  if (hapBam) {
    bamPart = tempfile(bamPath, bamPath.size() >= 4 ? 4 : 0);
    hapBam->open(bamPart.c_str());
  }
}

Algo::Result* Videdirozu::Engine::done() {
  std::unique_ptr<Algo::Result> base(ActiveRegionEngine::done());
  if (hapBam && hapBam->writer) hapBam->close();
  auto* r = new Videdirozu::Result;
  r->vcResult = std::move(base);
  r->bamPart = hapBam ? bamPart : std::string();
  r->metric = metric;
  metric.clear();
  return r;
}

void Videdirozu::Engine::assembleTask(RegionTask* task) {
  AssemblyStep::Settings s;
  s.logger = &vdzLogger();
  s.assembleMode = assembleMode;
  s.modeBits = 8;
  s.resampleDepth = resampleDepth;
  s.kmerSizes = &kmerSizes;
  s.minBaseQual = asmMinBaseQual;
  s.pruneFactor = pruneFactor;
  s.regionExtension = regionExtension;
  s.coalignHap = coalignHap;
  s.collectStats = outputAssembleMetric != 0;
  s.assemblerParams = &asmParams;
  s.featureGraph = &fg;
  s.expectDcov = expectDcovMK;
  AssemblyStep::Stats stats;
  stats.orgHcnt = &metric.hist_org_hcnt;
  stats.unmatchedReadRatio = &metric.hist_unmatched_read_ratio;
  AssemblyStep::run(s, *task, debugLevel(task->W.start, task->W.end), stats);
  // Score the reads now, so that pool runs take that work off the engine.
  if (!task->haps.empty()) {
    const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
    scoreRegion(task->K, task->E, haps, task->reads, static_cast<Task*>(task)->scores);
  }
}
