/*
 * Counts how many scored bases fall below a quality threshold and prints one warning per process
 * when they are the majority. Each thread adds to its own counters, which a shared registry keeps
 * and the warning sums. The threshold and floor quoted in the message are the last ones stored.
 */
#include "algo/vcalgo/QualityFloor.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

namespace qualityfloor {

namespace {

// One pair of counters per thread, so that the callers' threads never share
// a cache line for them; summed when the warning is considered.
struct alignas(64) Counts {
  std::atomic<uint64_t> below{0}, total{0};
};

struct Registry {
  std::mutex lock;
  std::deque<Counts> perThread;
  std::atomic<int> threshold{0}, floorQual{0};
  std::atomic<bool> warned{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

// The lock is taken only on a thread's first call. A deque does not move its elements when it
// grows at the end, so the pointer stays valid, and the counts outlive the thread.
Counts& mine() {
  thread_local Counts* counts = [] {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return &r.perThread.emplace_back();
  }();
  return *counts;
}

}  // namespace

void add(uint64_t below, uint64_t total, int threshold, int floorQual) {
  if (!total) return;
  Counts& c = mine();
  // A plain load and store suffices because only the owning thread writes its counters.
  c.below.store(c.below.load(std::memory_order_relaxed) + below, std::memory_order_relaxed);
  c.total.store(c.total.load(std::memory_order_relaxed) + total, std::memory_order_relaxed);
  Registry& r = registry();
  if (r.threshold.load(std::memory_order_relaxed) != threshold) r.threshold.store(threshold, std::memory_order_relaxed);
  if (r.floorQual.load(std::memory_order_relaxed) != floorQual) r.floorQual.store(floorQual, std::memory_order_relaxed);
}

void warnIfMostBelow(const std::string& algo) {
  Registry& r = registry();
  uint64_t below = 0, total = 0;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    for (const Counts& c : r.perThread) {
      below += c.below.load(std::memory_order_relaxed);
      total += c.total.load(std::memory_order_relaxed);
    }
  }
  // The exchange comes last, so the flag is used up only by a real warning: 50 of 100 stays
  // silent, 51 warns.
  if (total == 0 || 2 * below <= total || r.warned.exchange(true)) return;
  fprintf(stderr,
          "Warning: %s: most read bases scored by the pair-HMM (%.0f%%) have a quality below Q%d, which it takes as "
          "Q%d, so few variants are found in such data (see \"Base qualities\" in the README)\n",
          algo.c_str(), 100.0 * static_cast<double>(below) / static_cast<double>(total), r.threshold.load(),
          r.floorQual.load());
}

}  // namespace qualityfloor
