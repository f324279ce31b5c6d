// The read-pair overlap consensus of a UMI group of read pairs: when the
// mates of a group disagree on an indel inside their overlap, the
// representative pair's overlapping parts are aligned to each other, a
// common reference of the whole fragment is built from them, and every
// mate of the group is realigned onto it. A group without overlapping
// pairs is realigned read by read onto representative reads instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/umi/UmiPairProjection.h"

struct UMIParam;

namespace UMI_MODEL {

// Realigns the group when it needs it. pairs and the span [lo, hi) may be
// replaced (records placed on the common reference, counted from the
// representative forward mate's start); every record made goes to made
// (the caller frees them). Returns the number of overlapping pairs, or 0
// when no common reference could be built and on the path without
// overlapping pairs.
int consensus_read_pair_overlap(const UMIParam& param, int64_t& lo, int64_t& hi, std::vector<ReadPair>& pairs,
                                std::vector<Read*>& made);

// A tandem repeat at one end of seq: the unit is the last (atEnd) or first
// u bases for u = 1..4; steps of one unit over seq while the mismatches
// against the unit stay within t, extended base by base once span + 1 >= k.
// The longest span of at least max(k, u + 1) wins (the shorter unit among
// equal spans). unit is empty and span 0 when none.
struct EdgeRepeat {
  std::string unit;
  int span = 0;
};
EdgeRepeat find_edge_repeat(const char* seq, int len, bool atEnd, int t, int k);
// Whether a pass's common reference replaces the one kept so far: a pass
// whose realigned representative mates end in a soft clip (soft 1) loses to
// any pass without one, whatever the scores; among passes of one kind the
// higher pair score wins and the first of equal scores stays. The kept pass
// starts as soft with the lowest score.
inline bool overlap_candidate_wins(int soft, int score, int keptSoft, int keptScore) {
  return soft < keptSoft || (soft == keptSoft && score > keptScore);
}

// True when b is a rotation of a (same length).
bool is_rotation(const std::string& a, const std::string& b);

}  // namespace UMI_MODEL
