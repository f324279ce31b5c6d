/*
 * Decides from a record's flag and position fields whether its pair spans far enough, and passes
 * the record through or returns null to drop it.
 */
#include "algo/dedup/LargeSpanFilter.h"

#include "readdata/bam.h"

bool LargeSpanRawReadFilter::keeps(uint16_t flag, int32_t tid, int32_t mtid, int64_t pos, int64_t mpos,
                                   int64_t isize, int32_t threshold) {
  if (!(flag & BAM_FPAIRED)) return false;
  if (flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return false;
  if (tid != mtid) return false;
  if (isize == 0) {
    const int64_t d = pos - mpos;
    return (d < 0 ? -d : d) > 19999;
  }
  // At threshold 20000, a reverse read with isize -25000 yields 25000 and stays; a forward read
  // with -25000 is dropped.
  const int64_t t = (flag & BAM_FREVERSE) ? -isize : isize;
  return t >= threshold;
}

bam1_t* LargeSpanRawReadFilter::apply(bam1_t* record, int) {
  const bam1_core_t& c = record->core;
  return keeps(c.flag, c.tid, c.mtid, c.pos, c.mpos, c.isize, threshold) ? record : nullptr;
}

RawReadFilter* LargeSpanRawReadFilter::clone(FAHandle*) { return new LargeSpanRawReadFilter(threshold); }
