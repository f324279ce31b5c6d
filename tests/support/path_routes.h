// The harness of the read-guided routes of the multi-k-mer assembler: a
// region's final path graph built as the run builds it (estimates and
// retries included), handed over with the region's clips, its assembly
// input and result sets that hold the reference haplotype, as the run's
// own step leaves its set.
#pragma once

#include <memory>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "readdata/read.h"
#include "support/germline_assembler.h"

namespace testutil {

struct PathRouteRegion {
  std::unique_ptr<MultiKmerAssembler> assembler;
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  std::unique_ptr<KmerPathGraphResult> result;

  // The germline set-up at the given depth; minSegmentLength 10.
  PathRouteRegion(const std::vector<ReadClip>& clips, const Haplotype& ref, int depth)
      : assembler(germlineMultiKmerAssembler(depth)) {
    list.reset(assembler->getReadSequenceList(clips, ref, {}, nullptr, 10));
    result.reset(assembler->buildFinalKmerPathGraph(*list, ref));
  }
  bool assembled() const { return result && result->status == 2 && result->graph; }
  const GRAPH::KmerPathGraph& graph() const { return *result->graph; }
  // A result set holding the reference haplotype only.
  static std::unique_ptr<AssemblyResultSet> freshSet(const Haplotype& ref) {
    auto set = std::make_unique<AssemblyResultSet>();
    set->add(&ref);
    return set;
  }
};

}  // namespace testutil
