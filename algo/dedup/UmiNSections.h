// Consensus of a UMI group of spliced reads: the group's window is cut at
// the union of its reads' junctions, every read is cut to each section, a
// consensus is called per section, and the section consensus records are
// joined into one record whose CIGAR carries the junctions as N operations.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

struct bam1_t;
class Read;
class UMIConsensusCaller;
struct ConsensusStat;

// False (out unchanged) when the group has no read or no read has a
// junction. Otherwise appends the joined record to out (nothing when no
// section yields a consensus) and returns true; the section calls count
// into stat. A spliced group without rnaCaller throws RuntimeError
// "Reads contains N cigars. Need run in rna mode\n". window: [lo, hi),
// INT64_MIN / INT64_MAX when unset. A section whose call makes no record
// gets 'N' bases of quality 0 over its span.
bool consensus_with_Nsections(const UMIConsensusCaller* rnaCaller, const std::string& name,
                              const std::pair<int64_t, int64_t>& window, const std::vector<Read*>& reads,
                              std::deque<bam1_t*>& out, ConsensusStat& stat);
