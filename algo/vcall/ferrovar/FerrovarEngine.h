// The calling engine of the Ferrovar caller: one per worker, on the
// region machinery shared with the Videdirozu caller.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "readdata/bam.h"

// One queued region piece of the Ferrovar engine: the shared task record,
// plus the haplotype BAM records its assembly step made (owned until the
// engine hands them to the writer when the task is called).
struct Ferrovar::AssemblyTask : RegionTask {
  ~AssemblyTask() override {
    for (bam1_t* b : bamRecords) bam1_free(b);
  }
  uint8_t hapBam = 0;  // 1 when the engine has a haplotype BAM writer
  std::vector<bam1_t*> bamRecords;
};
