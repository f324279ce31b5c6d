// The traversal of the genome in the traversal run modes: shard pieces, the
// scheduler, the merge thread and one walker per pool worker.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/driver.h"

struct DriverOptions;

// What the end-of-run line reports: the number of flat intervals walked and
// their bases.
struct TraversalSummary {
  uint64_t intervals = 0;
  uint64_t bases = 0;
};

// Runs every shard of the run through the algorithms' engines and merges the
// results in genome order. Returns the driver's exit status for failures it
// reports itself (0 on success); exceptions are the caller's to report.
int runTraversal(DriverOptions& opts, AlgoContext& ctx, std::vector<Algo*>& algos, RunContigs& contigs,
                 TraversalSummary& summary);
