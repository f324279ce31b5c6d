// Records placed at or past their contig's length lie in no step of a
// traversal. The step that ends the contig takes them too: it advances the
// read cache and fetches up to kPastContigEnd.
#pragma once

#include "algo/algo/Algo.h"

constexpr Locus kPastContigEnd = 0xFFFFFFFFu;

// True for the step [.., end) that ends at the current contig's length.
inline bool endsContig(const AlgoContext& ctx, Locus end) {
  return ctx.contig && ctx.contig->length > 0 && end == ctx.contig->length;
}
