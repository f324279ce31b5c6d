// A filtered view of the per-thread read cache for one algorithm.
//
// An algorithm that wants its own read filters and transforms on top of the
// global ones builds a master AlgoReadCache (typically in init()), adds its
// filters by name, and gives every engine a clone bound to the engine's
// per-worker context. A clone fetches a window from the worker's read cache,
// runs every read once through the filters and remembers the outcome, so
// that overlapping windows see the same filtered read (the same transformed
// copy). Engines call advance() with their region start as they move on and
// with the largest locus when a shard ends, which forgets every outcome
// before its source read leaves the read cache.
//
//   AlgoReadCache master{&name, ctx, mask};
//   master.add("MapQualFilter", "min_map_qual=20");
//   AlgoReadCache* rc = master.clone(engineCtx);   // one per engine
//   std::list<Read*> reads;
//   rc->fetch(start, end, reads);
//   rc->advance(start);
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/locus.h"

class Read;
class ReadFilter;

class AlgoReadCache {
 public:
  using Key = std::tuple<Locus, Locus, const Read*>;  // alignment start, end, source read

  AlgoReadCache(const std::string* prefix, const AlgoContext* ctx, uint32_t readFlagMask)
      : namePrefix(prefix), ctx(ctx), readFlagMask(readFlagMask) {}
  ~AlgoReadCache();
  AlgoReadCache(const AlgoReadCache&) = delete;
  AlgoReadCache& operator=(const AlgoReadCache&) = delete;

  // Master only (RuntimeError on a clone, as for every role below). Creates the registered filter `filterName` under the name
  // "<prefix>:<filterName>" from the option text (may be null), sets it up
  // against the context's merged input header, reference and pool, and
  // appends it. False when the name is not registered ("Unknown ReadFilter
  // %s\n" on standard error), the options are refused or setup fails.
  bool add(const char* filterName, const char* options);
  // Master only. A clone for one engine, bound to its per-worker context;
  // every filter is cloned against that context's reference. Owned by the
  // caller.
  AlgoReadCache* clone(const AlgoContext& workerCtx) const;

  // Clones only. Appends the filtered reads overlapping [start, end) to out
  // (expected empty) in alignment-start order, equal starts in cache order;
  // returns out.size(). The reads are owned
  // by the read cache or by this object.
  int fetch(Locus start, Locus end, std::list<Read*>& out);
  // Clones only. Forgets the outcomes of reads that start before locus and
  // end at or before it.
  void advance(Locus locus);

  size_t outcomeCount() const { return outcomes.size(); }
  const std::vector<ReadFilter*>& getFilters() const { return filters; }

  const std::string* namePrefix;  // owning algorithm's name, not owned
  const AlgoContext* ctx;         // not owned
  uint32_t readFlagMask;
  bool is_clone = false;

 private:
  // Deletes an outcome value unless it is the source read or null.
  static void dropValue(const Key& key, Read* value);
  // Throws RuntimeError unless the cache is a clone (clone) or the master.
  void requireClone(bool clone, const char* operation) const;

  std::vector<ReadFilter*> filters;  // owned, applied in order
  // In key order. Value null: dropped; source: kept; else a copy owned here.
  std::vector<std::pair<Key, Read*>> outcomes;
};
