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

}  // namespace

Videdirozu::Engine::Engine(const AlgoContext& c, Videdirozu* a)
    : RegionCaller(c, a, regionSettings(a->param, a->param.refModelMask),
                   callSettings(a->param, a->param.refModelMask), &a->table, a->hmm.get(), a->hapBam.get(),
                   a->bamOutput),
      Videdirozu::Param(a->param) {}

Videdirozu::Engine::~Engine() = default;

Algo::Result* Videdirozu::Engine::done() { return finish(new Videdirozu::Result); }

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
