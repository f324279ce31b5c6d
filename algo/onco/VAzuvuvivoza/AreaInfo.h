// How the reads of an active region spread over its haplotypes: the rows of
// the area-information table of the first-generation tumor/normal caller
// (VAzuvuvivoza) and of the detector that shares it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "readdata/locus.h"

struct ReadClip;

namespace vazu {

struct AreaInfo {
  int32_t total = 0;       // counted reads with a likelihood row
  int32_t poor = 0;        // of them, badly modelled
  int32_t diploid = 0;     // reads of the two best-supported haplotypes
  int32_t haplotypes = 0;  // haplotype count
  int32_t phaseSpan = 0;
  double entropy = 0;  // natural-log units
};

// The indices 0 .. scores.size() - 1 by score, highest first; equal scores
// keep their index order.
void haplotypeOrder(const std::vector<double>& scores, std::vector<int>& order);

// Fills info from the reads of a region: likelihoods is clips x H (H =
// order.size()), row j of clip j; status the clip status words. A clip
// counts when it is of the tumor sample (tumorIndex) and tumor is set, or of
// another sample and normal is set, and its row's first cell is a number.
// Returns false (info unchanged) when no read counted.
bool calcAreaInfo(const std::vector<int>& order, const std::vector<double>& likelihoods,
                  const std::vector<ReadClip>& clips, const std::vector<int>& status, int32_t tumorIndex,
                  AreaInfo& info, bool tumor, bool normal);

// One row of the table for the region [start, end) of contig; false when
// the write failed.
bool writeAreaRow(FILE* out, const char* contig, Locus start, Locus end, const AreaInfo& info);

}  // namespace vazu
