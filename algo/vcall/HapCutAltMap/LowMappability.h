// Mode 4 of the second hybrid stage: loci where long reads align with
// confidence but many short reads align with low mapping quality.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/HapCutAltMap/AltJoin.h"

namespace lowmap {

// One fetched alignment record as mode 4 sees it: its reference span, its
// group (long when the read group's LR value is above 0) and mapping quality.
struct SpanRead {
  uint32_t start = 0;
  uint32_t end = 0;
  bool isLong = false;
  int mapq = 0;
};

// Marks the loci of [a, b) on contig tid (named contigName): per locus, long
// depth counts long reads with mapq not 0, short depth every short read, low
// depth short reads with mapq below 10; a locus is marked when long depth > 0,
// low depth > 4 and low depth >= 0.1 x short depth. Nothing is marked when
// either group is empty. A mark extends the last tuple when it ends at the
// locus, else appends (tid, p, p + 1, 1). debug > 1 prints each mark.
void markLowMappability(int tid, const char* contigName, uint32_t a, uint32_t b, const std::vector<SpanRead>& reads,
                        std::vector<RangeTuple>& tuples, int debug);

}  // namespace lowmap
