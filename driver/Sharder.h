// Shard scheduling: cutting the genome (or an interval list, or the regions of
// the shard options) into numbered shards, handing them to the walkers, and
// releasing finished shards to the merge thread strictly in genome order.
//
// Life of a traversal:
//   ShardPieces pieces;
//   if (!buildShardPieces(contigs, intervals, shardRegions, pieces)) exit(1);
//   Sharder sharder(pieces.pieces, options);
//   walker i:     while (sharder.getShard(shard, i)) { ...; sharder.finish(shard, results, stats); }
//   merge thread: while (sharder.takeFinished(shards, results)) {
//                   for each shard k: bytes = Sharder::estimatedBytes(results[k]);
//                                     merge every result; sharder.release(bytes);
//                 }
//
// Shards are ordered by (group, serial). The unmapped-read shard ("NO_COOR")
// is cut first and gets serial 0, but its group is the last one, so it is
// merged after every mapped shard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/interval.h"
#include "readdata/locus.h"

// Steal policies. Between groups (which walker's group an idle walker takes
// from): least, most, random. Inside the chosen group (which of its shards):
// first, last, random.
enum StealPolicy : int32_t {
  StealLeast = 0,
  StealMost = 1,
  StealRandom = 2,
  StealFirst = 0,
  StealLast = 1,
};

// The flat intervals of a run and the pieces cut from them. Shard::source of
// every piece points into flat, so the object must stay where it is (moving
// keeps the vectors' storage; copying is refused).
struct ShardPieces {
  ShardPieces() = default;
  ShardPieces(const ShardPieces&) = delete;
  ShardPieces& operator=(const ShardPieces&) = delete;
  ShardPieces(ShardPieces&&) = default;
  ShardPieces& operator=(ShardPieces&&) = default;

  std::vector<Interval> flat;   // contig names point into the contig list
  std::vector<Shard> pieces;    // group = index into flat, serial 0
  uint64_t totalBases = 0;      // bases of the pieces with start < end
};

// Builds the flat intervals and the pieces. contigs is the run's contig list
// (ending with "NO_COOR"); intervals and shardRegions may be null. Contigs of
// the interval list that the contig list lacks are reported as
// "Unknown contig %s, ignored\n". Returns false after writing
// "Discontinuity between shard %s and %s\n" when the shard regions do not
// form one continuous stretch of the genome (the run then ends with status 1).
bool buildShardPieces(const std::vector<Contig>& contigs, const IntervalList* intervals,
                      const IntervalMap* shardRegions, ShardPieces& out);

struct DriverOptions;

// What the Sharder takes from the global options.
struct SharderOptions {
  int32_t walkers = 1;                    // thread count
  uint32_t shardLength = 1000000;         // first number of traverse_param
  uint32_t step = 1000;                   // second number of traverse_param (the walkers' step)
  int32_t groupLength = 1;                // traverse_group_ref_len
  int32_t groupGap = 1;                   // traverse_group_ref_gap
  int32_t interPolicy = StealRandom;      // inter_traverse_group_steal_policy
  int32_t intraPolicy = StealLast;        // intra_traverse_group_steal_policy
  uint32_t capacity = 1000000;            // scheduler_capacity, shards
  int64_t memoryCapacity = 6442450944LL;  // scheduler_memory_capacity, bytes
  int32_t progress = 1;                   // progress level; 0 writes no progress lines
};

// The Sharder's share of the global options (thread count, traverse_param,
// traversal groups, steal policies, capacities, progress level).
SharderOptions sharderOptions(const DriverOptions& opts);

// Measurements of one finished shard, summed for the progress line.
struct ShardStats {
  uint64_t userUs = 0;
  uint64_t sysUs = 0;
  uint64_t wallUs = 0;
  int32_t timedCalls = 0;
  uint64_t reads = 0;
};

// Per-walker traversal groups, the steal policies and the held-over shard.
// Derived classes say how shards are cut (nextShard).
class ShardScheduler {
 public:
  ShardScheduler(int32_t walkers, int32_t groupLength, int32_t groupGap, int32_t interPolicy,
                 int32_t intraPolicy);
  virtual ~ShardScheduler() = default;
  ShardScheduler(const ShardScheduler&) = delete;
  ShardScheduler& operator=(const ShardScheduler&) = delete;

  // The next shard for the walker with this index (negative: the lowest
  // serial available in any group); false when no work remains.
  virtual bool getShard(Shard& out, int worker);
  // Cuts the next shard; false when everything is cut. Caller holds the mutex.
  virtual bool nextShard(Shard& out) = 0;
  // Refills one traversal group; true when it is not empty afterwards.
  // Caller holds the mutex.
  virtual bool fillGroup(std::vector<Shard>& group);

  // Decoding cells of the input: per contig (the contig-list name pointer
  // the shards carry), the sorted first positions of the units the reader
  // decodes whole (CRAM slices). A contig with cells groups the shards that
  // start in one cell, so that one walker decodes each unit once; the group
  // length and gap then do not apply there. Call before the first getShard.
  void setCells(std::unordered_map<const char*, std::vector<Locus>> cells) { cells_ = std::move(cells); }

 protected:
  // getShard with the mutex already held.
  bool getShardLocked(Shard& out, int worker);
  long drawRandom();

  std::mutex mutex;
  std::vector<std::vector<Shard>> groups;  // one per walker
  unsigned short randomState[3] = {7919, 0, 0};
  int32_t walkerCount;
  int32_t groupLength;
  int32_t groupGap;
  int32_t interPolicy;
  int32_t intraPolicy;
  Shard heldOver;
  bool hasHeldOver = false;
  std::unordered_map<const char*, std::vector<Locus>> cells_;
};

class Sharder : public ShardScheduler {
 public:
  // Throws InvalidArgument when the shard length or the step of
  // traverse_param is 0: cutting or walking would never end.
  Sharder(const std::vector<Shard>& pieces, const SharderOptions& options);
  Sharder(const std::vector<Shard>& pieces, const DriverOptions& opts);
  // Frees results that were never merged.
  ~Sharder() override;

  // A lone active walker always takes the lowest serial available.
  bool getShard(Shard& out, int worker) override;
  bool nextShard(Shard& out) override;

  // Called by the walker that processed shard, with one result per algorithm
  // (in algorithm order; null or &noResult allowed). Accounts the results'
  // sizes, may write the progress line, advances the merge cursor, and blocks
  // while the unmerged backlog is over capacity and the shard lies beyond the
  // cursor (unless every other walker is waiting too).
  void finish(const Shard& shard, std::vector<Algo::Result*> results, const ShardStats& stats);
  // Merge thread: the finished shards that are next in genome order, with
  // their results; waits until there are some. False when every shard is cut
  // and merged.
  bool takeFinished(std::vector<Shard>& shards, std::vector<std::vector<Algo::Result*>>& results);
  // Merge thread, after merging one shard whose results held bytes (see
  // estimatedBytes, taken before the merge): lowers the memory in use and
  // wakes the held-back walkers once the backlog is at most 80 % of both
  // capacities.
  void release(int64_t bytes);

  // Sum of the size estimates of the non-null results other than noResult.
  int64_t estimatedBytes(const std::vector<Algo::Result*>& results) const;

  // wall_time() when the Sharder was built.
  double startTime() const { return startTime_; }
  uint64_t totalBases() const { return totalBases_; }

  // Snapshots for diagnostics.
  std::pair<int32_t, int32_t> mergeCursor();  // (group, serial); group -1: all finished
  size_t finishedCount();
  int64_t memoryInUse();
  int32_t waitingWalkers();                   // walkers held back right now

  // Placeholder result: the algorithm has nothing for this shard; never merged.
  Algo::Result noResult;

 private:
  struct GroupSerials {
    int32_t first = 0;
    int32_t end = -1;
  };
  using Key = std::pair<int32_t, int32_t>;  // (group, serial)
  struct Finished {
    Shard shard;
    std::vector<Algo::Result*> results;
  };

  void changeGroup(int32_t group);
  // Moves the merge cursor one shard on, into the next group that has
  // shards when it reaches the end of its own.
  void advanceCursor();
  // Progress line; the position shown is the end of the finished prefix of
  // the genome (every shard before it in genome order is finished), which
  // never moves back.
  void writeProgress(uint64_t percent, size_t queued);
  // The cursor passed this finished shard: the finished prefix now ends with it.
  void extendPrefix(const Shard& shard);

  std::vector<Shard> pieces;
  uint32_t shardLength;
  uint32_t capacityHigh;
  int32_t capacityLow;
  uint64_t totalBases_ = 0;
  uint64_t doneBases = 0;
  int64_t memoryInUse_ = 0;
  int64_t memoryHigh;
  int64_t memoryLow;
  int32_t current = -1;
  int32_t mappedCount = 0;
  int32_t passEnd = 0;
  int32_t currentGroup = -1;
  int32_t nextSerial = 0;
  uint32_t position = 0;
  int32_t mergeGroup = -1;
  int32_t mergeSerial = 0;
  std::vector<GroupSerials> groupSerials;
  std::vector<bool> groupHasPieces;  // groups that no piece came from are skipped by the cursor
  std::map<Key, Finished> finished;
  const char* prefixContig = "";  // end of the finished prefix (0-based exclusive end on its contig)
  Locus prefixEnd = 0;
  std::condition_variable mergeCond;
  std::condition_variable walkerCond;
  int32_t activeWalkers;
  int32_t waiting = 0;
  int32_t progress;
  uint64_t userUs = 0;
  uint64_t sysUs = 0;
  uint64_t wallUs = 0;
  int32_t timedShards = 0;
  uint64_t reads = 0;
  double startTime_;
};
