// The layout of a read family's consensus against the reference: how the
// family's reads cover each position of a window (aligned, deleted,
// soft-clipped, weighted by the reads' group sizes), the consensus kind of
// each position, the chosen insertions, the consensus CIGAR, and the repeat
// mask of the consensus positions.
//
// Calling order: count_read_events, make_raw_cigar, raw_cigar_to_cigar,
// then (when repeats are marked) mark_reads_common_repeating.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/UmiUtil.h"

class BAMRead;

// Weights of the reads covering one window position.
struct EventCounts {
  uint32_t aligned = 0;  // an aligned base there (M, =, X)
  uint32_t deleted = 0;  // a deletion there
  uint32_t clipped = 0;  // soft-clipped bases laid there
};

// Weights of first-of-pair reads and of all others that show one insertion.
struct InsertionWeights {
  uint32_t firstOfPair = 0;
  uint32_t other = 0;
};

// Insertions by (position of the base after them, length).
using InsertionTable = std::map<std::pair<int32_t, int32_t>, InsertionWeights>;
using ChosenInsertions = std::set<std::pair<int, int>>;
// Leading and trailing soft-clip lengths of each read, in family order.
using ClipList = std::vector<std::pair<int, int>>;

// Consensus kinds of a window position (BAM op codes).
constexpr uint8_t kRawBase = 0;      // M
constexpr uint8_t kRawDeleted = 2;   // D
constexpr uint8_t kRawClipped = 4;   // S
constexpr uint8_t kRawUncovered = 255;

// The weight a read stands for: the decimal value of its group-size tag
// (the start-up switch gs_tag, "XZ" by default), at least 1; 1 without it.
int read_family_weight(const BAMRead& read);
int read_family_weight(const BAMRead& read, const char* tag);

// counts becomes wend - wstart zeroed entries to which every read's
// aligned bases, deletions and soft-clip columns inside the window are
// added; the reads' insertions are added to ins. Reads are BAMReads.
void count_read_events(const ReadArray& reads, const ClipList& clips, int64_t wstart, int64_t wend,
                       std::vector<EventCounts>& counts, InsertionTable& ins);

// Decides the consensus kind of every window position and the insertions
// the consensus takes (added to chosen). With trimEnds, positions covered
// by too few reads and deleted positions are trimmed from the window's
// ends (wstart and wend move inward). Rejected insertions hand their
// weights to the longest shorter one at their position.
void make_raw_cigar(const ReadArray& reads, const std::vector<EventCounts>& counts, InsertionTable& ins,
                    int64_t& wstart, int64_t& wend, std::vector<uint8_t>& rawCigar, ChosenInsertions& chosen,
                    int trimEnds);

// Removes the runs of value from both ends of rawCigar, moving the window.
void trim_raw_cigar(int64_t& wstart, int64_t& wend, std::vector<uint8_t>& rawCigar, uint8_t value);

// Appends the consensus CIGAR: runs of equal kinds, and before a position
// the shortest chosen insertion there.
void raw_cigar_to_cigar(const std::vector<uint8_t>& rawCigar, const ChosenInsertions& chosen, int64_t wstart,
                        int64_t wend, std::vector<uint32_t>& cigar);

// The repeat mask of the consensus: consLen entries, each the merged repeat
// category of the called read bases laid on that consensus position.
// Returns the number of non-zero entries; an inverted window gives an empty
// mask and 0.
int mark_reads_common_repeating(const ReadArray& reads, const ClipList& clips, int64_t wstart, int64_t wend,
                                int consLen, const std::vector<unsigned char>& rawCigar,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& repMask,
                                int minLen, int maxUnit);
