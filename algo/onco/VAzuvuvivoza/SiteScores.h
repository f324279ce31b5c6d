// The scores of one site of the first-generation tumor/normal caller: tumor
// allele counts and fractions, tumor and normal log10 likelihoods, TLOD and
// NLOD per allele and the called allele.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/onco/DiploidLikelihoodModel.h"
#include "readdata/vcf/variantcontext.h"

struct ReadClip;

namespace vazu {

struct SiteScores {
  std::vector<int32_t> count;  // tumor reads counted for each allele
  std::vector<double> f;       // tumor allele fraction of each alternate (0 for the reference)
  std::vector<double> Gt, Gn;  // tumor and normal log10 likelihoods
  int passing = 0;             // alternates passing the candidate test
  int called = -1;             // allele index (1..) of the called one, -1 when none

  double tlod(size_t a) const { return Gt[a] - Gt[0]; }
  double nlod(size_t a) const { return Gn[0] - Gn[a]; }

  // L: A values per clip (absent rows start with NaN); counted: the clips
  // with the counted bit; mate: the read-to-mate index after the overlap
  // resolution; alts: the site alleles (length 0: dropped).
  void compute(const std::vector<double>& L, size_t A, const std::vector<ReadClip>& clips,
               const std::vector<uint32_t>& status, const std::vector<int>& mate, int32_t tumorIndex, bool hasNormal,
               double minInitTumorLod, double minInitNormalLod, const std::vector<Allele>& alts);
};

// The strand-bias values of a called allele c of fraction af (index 0
// forward, 1 reverse): over the counted tumor reads, the per-strand depth
// (mapping quality above 0) with its reference and alternate counts by the
// best-allele rule, the per-strand fraction, the LOD of that fraction over
// every counted tumor read of the strand and the power at that depth.
struct StrandBias {
  int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
  double af[2] = {0, 0}, lod[2] = {0, 0}, power[2] = {0, 0};
};
StrandBias strandBias(const std::vector<double>& L, size_t A, const std::vector<ReadClip>& clips,
                      const std::vector<uint32_t>& status, int32_t tumorIndex, int c, double af,
                      const onco::StrandBiasPowerTable& table);

}  // namespace vazu
