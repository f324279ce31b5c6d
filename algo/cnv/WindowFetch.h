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

// The start of a copy-number engine step [start, end) of the shard's contig:
// the reference window and the reads (under the counters "fetch_ref" and
// "fetch_reads"). Returns the number of bases read; below 1 (or without a
// contig) the step has nothing to do.
inline int fetchStep(const AlgoContext& ctx, Locus start, Locus end, uint32_t mask, std::vector<char>& window,
                     std::list<Read*>& reads) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* readsCounter = ResourceProfiler::counter("fetch_reads");
  if (!ctx.shard.contig || end <= start) return 0;
  return fetchWindow(ctx, ctx.shard.contig, start, end, mask, window, reads, refCounter, readsCounter);
}

}  // namespace cnv
