#include "driver/traversal.h"

#include "base/exception.h"
#include "driver/DriverOptions.h"

// The walkers and the merge thread are not part of this build yet.
int runTraversal(DriverOptions& opts, AlgoContext& ctx, std::vector<Algo*>& algos, RunContigs& contigs,
                 TraversalSummary& summary) {
  throw RuntimeError(err_fmt("traversal is not available in this build"));
}
