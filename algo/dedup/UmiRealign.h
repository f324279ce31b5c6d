// Realignment of a merged consensus record (the consensus of overlapping
// mates) to the reference around its group.
#pragma once

#include <cstdint>

struct bam1_t;

// Aligns the bases of b to the reference span [max(refStart, lo),
// min(hi, refEnd)) of ref (which holds [refStart, refEnd)): first with
// clipped overhangs, and when that aligns fewer than 0.85 of the bases,
// locally as well, keeping the attempt that aligns more. Leading and
// trailing insertions become soft clips, deletions beside an end clip are
// dropped. The record gets the new position and CIGAR; false (b
// unchanged) when the span is empty or nothing aligns.
bool realignMergedRecord(bam1_t* b, const char* ref, int64_t refStart, int64_t refEnd, int64_t lo, int64_t hi);
