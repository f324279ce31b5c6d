#include "driver/traversal.h"

#include "base/exception.h"
#include "driver/DriverOptions.h"
#include "driver/Walker.h"

// The walkers and the merge thread: driver/Walker.cpp.
int runTraversal(DriverOptions& opts, AlgoContext& ctx, std::vector<Algo*>& algos, RunContigs& contigs,
                 TraversalSummary& summary) {
  return traverse(opts, ctx, algos, contigs, summary);
}
