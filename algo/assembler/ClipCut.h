// Read-clip preparation shared by the assembling callers: long insertions,
// soft clips and deletions next to a clip cut down to a flank, and the
// clip sort that keeps the overlapping-mate links pointing at their mates.
#pragma once

#include <vector>

#include "readdata/locus.h"
#include "readdata/read.h"

// Sorts by compareReadClip (stable) and re-points every mate link into the
// vector to the mate's new place; links to clips outside it stay.
void sortClipsWithMates(std::vector<ReadClip>& clips);

// Cuts the clips of [start, end) that have no mate link so that at most
// maxLen bases remain of a long soft clip or insertion at a clip end, of a
// long insertion on each of its sides (the clip is split in two around an
// insertion longer than 2 x maxLen), or of the read beyond a deletion
// longer than maxLen right before or after the clip (which is stretched
// over it). s0 / e0 record where the read's own alignment stops. When
// anything changed, the clips (split pieces appended) are sorted with
// sortClipsWithMates and true is returned.
bool clipLargeIndel(std::vector<ReadClip>& clips, Locus start, Locus end, int maxLen);
