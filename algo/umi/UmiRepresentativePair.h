// The representative read pair of a UMI group for the read-pair overlap
// consensus: the pair whose CIGAR elements and clips are most central to
// the group (signatures compared by symmetric difference), then the longest
// mate overlap and the highest base qualities.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "algo/umi/UmiPairProjection.h"

class Read;

namespace UMI_MODEL {

// The CIGAR elements and outer clips of the reads added to it.
struct PairSignature {
  std::set<int64_t> keys;  // p + L 2^32; negated for elements other than I and S
  int32_t leading = 0;     // a forward read with a leading clip was added
  int32_t trailing = 0;    // a reverse read with a trailing clip was added
  int32_t leadSum = 0;
  int32_t trailSum = 0;
  int32_t rowSum = 0;
};

void add_read_signature(const Read& read, PairSignature& sig);
// Selects the signatures (of the first 200) with the smallest key (outer
// clip flags, then distance row sum, clip sum, element count); 1 when there
// were none, or all had no elements (then all are selected), else 0.
int select_central_signatures(std::vector<PairSignature>& sigs, std::set<int>& selected);
// The representative pair; n = pairs whose mates overlap on opposite
// strands; agree set when the group needs no realignment.
ReadPair choose_representative_pair(const std::vector<ReadPair>& pairs, int& n, bool& agree);

}  // namespace UMI_MODEL
