// One walker step of the copy-number engines: the reference window and the
// reads over it, each fetch under its own profiling counter.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "algo/algo/Algo.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"

namespace cnv {

// Reads [start, end) of contig into window and, when the reference has any of
// it, the reads (mask applied) over the part it has into reads, which the
// caller has cleared. Returns the number of reference bases read; below 1 no
// read is fetched.
inline int fetchWindow(const AlgoContext& ctx, const char* contig, Locus start, Locus end, uint32_t mask,
                       std::vector<char>& window, std::list<Read*>& reads, ResourceProfiler::Counter* refCounter,
                       ResourceProfiler::Counter* readsCounter) {
  int n = 0;
  {
    ResourceProfiler::Timer timer(refCounter);
    window.resize(end - start);
    n = ctx.reference->getSequence(contig, start, end, window.data());
  }
  if (n < 1) return n;
  ResourceProfiler::Timer timer(readsCounter);
  ctx.reads->fetch(start, start + static_cast<Locus>(n), mask, reads);
  return n;
}

}  // namespace cnv
