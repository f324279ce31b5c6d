// Records placed at or past their contig's length lie in no step of a
// traversal. The step that ends the contig takes them too: it advances the
// read cache and fetches up to kPastContigEnd.
#pragma once

#include <list>

#include "algo/algo/Algo.h"
#include "readdata/ReadCache.h"

constexpr Locus kPastContigEnd = 0xFFFFFFFFu;

// True for the step [.., end) that ends at the current contig's length.
inline bool endsContig(const AlgoContext& ctx, Locus end) {
  return ctx.contig && ctx.contig->length > 0 && end == ctx.contig->length;
}

// Moves the read cache past the contig's end and adds to `reads` the records
// that start at or after `from` (the step's own end, so that reads running
// past the end, which that step saw, are not taken twice).
inline void fetchPastContigEnd(const AlgoContext& ctx, Locus from, uint32_t mask, std::list<Read*>& reads) {
  ctx.reads->advance(ctx.reads->windowStart(), kPastContigEnd);
  ctx.reads->fetch(from, kPastContigEnd, mask, reads);
}
