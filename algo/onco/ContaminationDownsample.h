// Contamination downsampling of one site of the tumor/normal callers: per
// sample, up to a fraction of the reads attributed to an allele are removed
// from the one or two alleles whose reduction leaves the fewest reads that
// neither one allele nor an even two-allele split explains. Removal is a
// marking: every eligible read (status bits 1, 2 and 4) that is kept gets
// the kept bit 8. The same reads and likelihoods always remove the same
// reads (mode 0: the first reads of an allele; other modes: a generator
// seeded from the counts).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ReadClip;

namespace onco {

struct DownsampleSettings {
  double tumorFraction = 0;
  double normalFraction = 0;
  int32_t mode = 1;
  double tolerance = 0.0001;  // best-allele tolerance of the read attribution
  int32_t tumorSample = -1;
  int32_t normalSample = -1;
  std::string tumorName, normalName;
};

// D minus what one allele (or an even split of the two largest) explains.
int unexplainedReadCount(std::vector<int32_t> counts, int32_t D);

// The reads of one sample (tumor: the tumor sample; else every other read)
// whose status holds all bits of mask; likelihoods: nRead x nAllele log10.
void contaminationDownsample(const DownsampleSettings& s, const std::vector<ReadClip>& reads,
                             std::vector<uint32_t>& status, uint32_t mask, bool tumor, double fraction, bool debug,
                             const std::vector<std::pair<std::string, int>>& alleleOrder,
                             const std::vector<double>& likelihoods, int nAllele);

// The normal sample, then the tumor sample; a fraction of 0 or below keeps
// every eligible read of that sample.
void applyContaminationDownsample(const DownsampleSettings& s, const std::vector<ReadClip>& reads,
                                  const std::vector<std::pair<std::string, int>>& alleleOrder, int debugFlags,
                                  std::vector<uint32_t>& status, const std::vector<double>& likelihoods, int nAllele);

}  // namespace onco
