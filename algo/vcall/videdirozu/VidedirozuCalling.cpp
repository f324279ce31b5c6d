// Region calling of the Videdirozu engine: the shared calling core
// (RegionCaller.cpp) on the scores its assembly step made.
#include "algo/vcall/videdirozu/Videdirozu.h"

void Videdirozu::Engine::callRegion(RegionTask* t) {
  std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  calcRegion(t->R, t->K, t->E, haps, t->clips, t->reads, t->given, &static_cast<Task*>(t)->scores);
}

void Videdirozu::Engine::calcRegion(const Interval& R, const Interval& K, const Interval& E,
                                    const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& clips,
                                    const std::list<Read*>& reads, VarMap& given, Scores* scored) {
  callHaplotypes(R, K, E, haps, clips, reads, given, scored && scored->ready ? *scored : inlineScores);
}
