// The calling engine of the Ferrovar caller: one per worker, on the
// region machinery and calling core shared with the Videdirozu caller
// (RegionCaller). Its differences are the core's settings and hooks: event
// selection by variant type with breakends, the clip preparation of region
// calling (repeat splits, anchor pads, long-read and chimeric marks), the
// merge of split rows, the long-read rule in repeats, BNDHAP, the phaser
// choice and the haplotype-BAM records of its assembly step.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "algo/vcall/videdirozu/RegionCaller.h"
#include "readdata/bam.h"

// The scores of a region with the repeat runs of its split reads.
struct FerrovarScores : RegionScores {
  std::vector<Ferrovar::Run> runs;
};

// One queued region piece of the Ferrovar engine: the shared task record,
// plus the haplotype BAM records its assembly step made (owned until the
// engine hands them to the writer when the task is called).
struct Ferrovar::AssemblyTask : RegionTask {
  ~AssemblyTask() override {
    for (bam1_t* b : bamRecords) bam1_free(b);
  }
  uint8_t hapBam = 0;  // 1 when the engine has a haplotype BAM writer
  std::vector<bam1_t*> bamRecords;
  FerrovarScores scores;  // made after the assembly step, on the same thread
};

class Ferrovar::Engine : public RegionCaller, public Ferrovar::Param {
 public:
  Engine(const AlgoContext& ctx, Ferrovar* algo);
  ~Engine() override;

  Algo::Result* done() override;

  RegionTask* newTask() override;
  // The assembly step of one task, then the scores of its reads.
  void assembleTask(RegionTask* task) override;
  // The task's haplotype-BAM records onto the writer's pending heap.
  void taskAssembled(RegionTask* task) override;
  void callRegion(RegionTask* task) override;

  // Consumes one task (gap blocks, assembly when still queued, records of
  // the assembly step, calling).
  void calcRegion(AssemblyTask* task) { ActiveRegionEngine::calcRegion(task); }
  // Region calling of one piece.
  void calcRegion(const Interval& R, const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                  std::vector<ReadClip>& clips, const std::list<Read*>& reads, VarMap& map);

  Ferrovar* fvr() const { return static_cast<Ferrovar*>(algo); }

 protected:
  int64_t eventWord(const Event& e) const override;
  void prepareClips(const Interval& E, const std::vector<const Haplotype*>& haps, const std::list<Read*>& reads,
                    const VarMap* map, const char* ref, Locus refStart, Locus refEnd,
                    RegionScores& s) const override;
  void mergeRows(const Interval& K, const std::vector<const Haplotype*>& haps, RegionScores& s) const override;
  bool siteExclusions(const RegionScores& s, Locus p, int u, bool lengthChange,
                      std::vector<char>& drop) const override;
  void breakendHapValue(const RegionScores& s, const std::vector<const Haplotype*>& haps, size_t A, size_t a,
                        std::string& out) const override;

 private:
  FerrovarScores callScores;
};
