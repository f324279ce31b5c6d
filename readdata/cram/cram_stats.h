// Value statistics of a data series while a container is encoded, and the
// codec kind they choose.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

// Counts one value: the small ones in the table here, others in the map.
void cram_stats_count_large(cram_stats* st, int32_t v);
inline void cram_stats_count(cram_stats* st, int32_t v) {
  if (v >= 0 && v < 1024) {
    st->freqs[v]++;
    st->nsamp++;
  } else {
    cram_stats_count_large(st, v);
  }
}
// Withdraws one value counted before; a value not counted is reported.
void cram_stats_del(cram_stats* st, int32_t v);
// E_HUFFMAN, E_EXTERNAL or E_BETA; stores nvals.
int cram_stats_encoding(cram_file* fd, cram_stats* st);
void cram_stats_release(cram_stats* st);
// Calls f(value, count) for every value with a count, small values in
// increasing order first, then the others.
template <class F>
void cram_stats_each(const cram_stats* st, F f) {
  for (int32_t i = 0; i < 1024; ++i)
    if (st->freqs[i]) f(i, st->freqs[i]);
  if (st->h)
    for (auto& [v, n] : *st->h)
      if (n) f(v, n);
}
