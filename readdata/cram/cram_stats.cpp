/*
 * Counts the values of a data series and picks a codec kind from the counts. Values 0 to 1023 live
 * in a table and the rest in a map made on first need. Both add to nsamp, which must equal the sum
 * of all counts when cram_stats_encoding runs.
 */
#include "readdata/cram/cram_stats.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <new>
#include <unordered_map>

void cram_stats_count_large(cram_stats* st, int32_t v) {
  if (!st->h) st->h = new (std::nothrow) std::unordered_map<int32_t, int32_t>;
  if (!st->h) return;  // not counted at all, so nsamp stays consistent
  try {
    (*st->h)[v]++;
  } catch (const std::bad_alloc&) {
    return;
  }
  st->nsamp++;
}

void cram_stats_del(cram_stats* st, int32_t v) {
  if (v >= 0 && v < 1024) {
    st->freqs[v]--;
    assert(st->freqs[v] >= 0 && "st->freqs[val] >= 0");
    st->nsamp--;
    return;
  }
  auto it = st->h ? st->h->find(v) : std::unordered_map<int32_t, int32_t>::iterator{};
  if (!st->h || it == st->h->end()) {
    std::fprintf(stderr, "Failed to remove val %d from cram_stats\n", v);
    return;
  }
  if (--it->second == 0) st->h->erase(it);
  st->nsamp--;
}

int cram_stats_encoding(cram_file* fd, cram_stats* st) {
  int32_t nvals = 0, lo = INT32_MAX, hi = INT32_MIN;
  int64_t ntot = 0;
  cram_stats_each(st, [&](int32_t v, int32_t n) {
    ++nvals;
    ntot += n;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  });
  st->nvals = nvals;
  assert(ntot == st->nsamp && "ntot == st->nsamp");
  // An empty series lands here too.
  if (nvals < 2) return E_HUFFMAN;
  if (fd && fd->verbose > 1)
    std::fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", lo, hi, nvals, static_cast<int>(ntot));
  // With two or more values, 257 samples give E_EXTERNAL; 256 samples give E_BETA for 200 distinct
  // values and E_HUFFMAN for 199.
  if (ntot > 256) return E_EXTERNAL;
  return nvals > 199 ? E_BETA : E_HUFFMAN;
}

void cram_stats_release(cram_stats* st) {
  if (!st) return;
  delete st->h;
  delete st;
}
