// The traversal proper: one Walker per pool worker runs every algorithm's
// engine over the shards it takes from the Sharder, and one Merger on a
// thread of its own merges the finished shards in genome order.
//
// Per shard a walker initialises the engines, moves its read window forward
// in steps of traverse_param's step (carrying the engines' margins along;
// when every pass streams, in steps sized to the read density instead),
// calls exec(start, end) of every engine per step, feeds the reads without
// coordinates in batches to the engines that want them, and hands one result
// per algorithm to the Sharder. The Merger calls merge() of every algorithm
// in command-line order for each shard, strictly in genome order, the
// unmapped-read shard last.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "driver/traversal.h"
#include "readdata/locus.h"

struct DriverOptions;
class Sharder;
class thread_coop;

// Reads without coordinates handed to the engines per batch.
constexpr int kNoCoorBatch = 100000;

class Walker {
 public:
  Walker(Sharder* sharder, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIndex,
         const DriverOptions* opts, std::vector<Algo*> algos, thread_coop* pool, int32_t index)
      : sharder(sharder), contigs(contigs), contigIndex(contigIndex), opts(opts), algos(std::move(algos)),
        pool(pool), index(index) {}

  // The whole per-worker loop. A failure in setting up the per-worker
  // copies passes through; one after that ends the process where it is
  // caught (status 255, its message), before anything the walker owns is
  // destroyed, since pool tasks it queued may still use it.
  void walk() const;
  // Body of the pool task: walk(), ending the process with status 255 after
  // printing the message of an Exception that escapes it. With walking set
  // (the walkers not yet done, counted down here), a walker done before the
  // last one gives its unused memory back while the others still work
  // (release_thread_memory).
  void operator()() const;

  Sharder* sharder;
  const std::vector<Contig>* contigs;             // ends with "NO_COOR"
  const std::map<std::string, int>* contigIndex;
  const DriverOptions* opts;
  std::vector<Algo*> algos;                      // command-line order
  thread_coop* pool;
  int32_t index;                                 // 0 .. thread count - 1
  std::atomic<int>* walking = nullptr;
};

class Merger {
 public:
  Merger(Sharder* sharder, std::vector<Algo*> algos) : sharder(sharder), algos(std::move(algos)) {}

  // Merges finished shards until every shard is cut and merged.
  void run();
  // Body of the merge thread: raises its queue priority, then run(),
  // ending the process with status 255 on an Exception.
  void operator()();

  Sharder* sharder;
  std::vector<Algo*> algos;
};

// Timestamp of the per-shard line: local "%Y-%m-%d %H:%M:%S" and ".mmm".
std::string shardTimestamp(double seconds);

// The traversal modes' part of the run: shard pieces, Sharder, merge thread
// and walkers (one pool task per worker). Fills the summary for the
// end-of-run line. Returns 0, or the exit status after a failure it has
// reported (1 for shard regions that are not continuous). Sets
// opts.skipNoCoor when no algorithm wants reads without coordinates.
int traverse(DriverOptions& opts, AlgoContext& ctx, std::vector<Algo*>& algos, RunContigs& contigs,
             TraversalSummary& summary);
