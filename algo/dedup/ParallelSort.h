// parallel_sort: sorts a random-access range on the shared task pool.
//
// Ranges of 500000 elements or more (with a pool) are cut into chunks of
// 500000 that are sorted as pool tasks and then merged on the calling
// thread through a heap of chunk ranges; smaller ranges, or calls without a
// pool, are sorted in place on the calling thread. Not stable. The
// comparator is called from several threads at once and must not change
// state; the first exception of a chunk (in chunk order) reaches the caller
// after every chunk task has ended.
#pragma once

#include <algorithm>
#include <iterator>
#include <queue>
#include <utility>
#include <vector>

#include "base/coop.h"

constexpr int32_t kParallelSortChunk = 500000;

template <class It, class Cmp>
void parallel_sort(thread_coop* pool, It first, It last, Cmp cmp) {
  const int32_t n = static_cast<int32_t>(last - first);
  if (n <= 0) return;
  if (!pool || n < kParallelSortChunk) {
    std::sort(first, last, cmp);
    return;
  }
  std::vector<std::pair<It, It>> chunks;
  for (int32_t off = 0; off < n; off += kParallelSortChunk)
    chunks.emplace_back(first + off, first + off + std::min(n - off, kParallelSortChunk));
  run_each(pool, chunks.size(), [&chunks, &cmp](size_t k) { std::sort(chunks[k].first, chunks[k].second, cmp); });
  using Range = std::pair<It, It>;
  auto lower = [&cmp](const Range& a, const Range& b) { return cmp(*b.first, *a.first); };
  std::priority_queue<Range, std::vector<Range>, decltype(lower)> heap(lower);
  for (const Range& r : chunks) heap.push(r);
  std::vector<typename std::iterator_traits<It>::value_type> out;
  out.reserve(n);
  while (!heap.empty()) {
    Range r = heap.top();
    heap.pop();
    out.push_back(*r.first);
    if (++r.first != r.second) heap.push(r);
  }
  std::copy(out.begin(), out.end(), first);
}
