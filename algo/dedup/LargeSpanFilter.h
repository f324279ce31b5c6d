// LargeSpanRawReadFilter: the record filter of the second read cache that
// Dedup keeps in RNA mode with long spans. It keeps only primary mapped
// records of pairs whose mate is mapped on the same contig and far away:
// an insert size (negated for a reverse read) of at least the threshold, or
// an insert size of 0 with the mate more than 19999 bases away.
#pragma once

#include <cstdint>

#include "readdata/ReadFilter.h"

class LargeSpanRawReadFilter : public RawReadFilter {
 public:
  explicit LargeSpanRawReadFilter(int32_t threshold = 20000)
      : RawReadFilter("LargeSpanRawReadFilter"), threshold(threshold) {}

  bam1_t* apply(bam1_t* record, int inputIndex) override;
  RawReadFilter* clone(FAHandle* reference) override;

  // The test of apply on a record's fields (also used on decoded reads).
  static bool keeps(uint16_t flag, int32_t tid, int32_t mtid, int64_t pos, int64_t mpos, int64_t isize,
                    int32_t threshold);

  int32_t threshold;
};
