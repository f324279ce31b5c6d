// Region calling of Tolvane's small-variant detector: the walk over the
// candidate loci of a called region, the choice of alleles, the per-site
// statistics, one record per called allele with its INFO and FORMAT values,
// the annotators, the per-site filters and quality, phasing and the region
// completion. One TNSiteCaller per engine holds the buffers reused from site
// to site.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/TNPhaser.h"
#include "algo/onco/TNnovo/TNSiteCall.h"
#include "algo/onco/TNnovo/TNSiteStats.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"

class Annotator;
class VCFHeader;

namespace tnnovo {

// What stays fixed for an engine.
struct SiteCallingSetup {
  const VAzuvuvivozaNovoBase::Param* param = nullptr;
  const SynThresholds* syn = nullptr;
  int tumorSample = -1, normalSample = -1;  // read-group sample indexes; normal -1: none
  std::string tumorName, normalName;
  bool hasGiven = false;
  VCFCache* dbsnp = nullptr;
  std::vector<VCFCache*> cosmic, pon;
  const std::vector<Annotator*>* annotators = nullptr;
  const std::vector<std::string>* samples = nullptr;
  const std::vector<int>* columnToSample = nullptr;
  const std::vector<int>* sampleToColumn = nullptr;
  const VCFHeader* header = nullptr;
  bool hasNormal() const { return normalSample >= 0; }
};

// One called region.
struct RegionInput {
  std::string contig;
  Locus start = 0, end = 0;                    // calling region
  const std::vector<ReadClip>* clips = nullptr;
  size_t haplotypes = 0;
  const double* M = nullptr;                   // clips x haplotypes log10 likelihoods
  VarMap* events = nullptr;                    // locus -> events (given alleles with hap -1)
  std::vector<uint32_t>* status = nullptr;     // per window (bits 1 and 2 set by the caller)
  const std::vector<int>* mates = nullptr;     // per window its overlapping mate's window, or -1
  const std::string* refBases = nullptr;       // the engine's reference window
  Locus refStart = 0, refEnd = 0;
  double tumorEntropy = 0, normalEntropy = 0;  // area entropies (ann_entropy)
  int debug = 0;                               // bit 0x100: diagnostics
  int phaseSpan = 0;                           // out (kept when phasing is off)
};

class TNSiteCaller {
 public:
  // Calls the region; write gets each finished record in order.
  void callRegion(const SiteCallingSetup& setup, RegionInput& in, const std::function<void(VariantContext&)>& write);

  // Buffers reused from site to site.
  AlleleLikelihoods al;
  std::vector<char> marks, tumor;
  std::vector<int> selected;
  TNInfo info64, info16;
  std::vector<VariantContext> records;
  std::vector<SiteCall> calls;
  std::vector<int32_t> lengths;

 private:
  void callSite(const SiteCallingSetup& setup, RegionInput& in, Locus L, std::vector<VarEntry>& events,
                BuggyTNPhaser* phaser);
};

}  // namespace tnnovo
