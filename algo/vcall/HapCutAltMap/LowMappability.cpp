/*
 * Builds per-locus depths for one window, then sweeps the loci upwards so that neighbouring marks
 * grow into one range in the caller's list.
 */
#include "algo/vcall/HapCutAltMap/LowMappability.h"

#include <algorithm>
#include <cstdio>

namespace lowmap {

void markLowMappability(int tid, const char* contigName, uint32_t a, uint32_t b, const std::vector<SpanRead>& reads,
                        std::vector<RangeTuple>& tuples, int debug) {
  // Comes before n, as the unsigned b - a would wrap.
  if (b <= a) return;
  bool anyLong = false, anyShort = false;
  for (const SpanRead& r : reads) (r.isLong ? anyLong : anyShort) = true;
  if (!anyLong || !anyShort) return;
  const size_t n = b - a;
  std::vector<int> longDepth(n, 0), shortDepth(n, 0), lowDepth(n, 0);
  for (const SpanRead& r : reads) {
    // Clipping keeps p - a inside the arrays; a read outside the window gives s >= e and adds
    // nothing.
    const uint32_t s = std::max(r.start, a), e = std::min(r.end, b);
    for (uint32_t p = s; p < e; ++p) {
      const size_t i = p - a;
      if (r.isLong) {
        longDepth[i] += r.mapq != 0;
      } else {
        shortDepth[i] += 1;
        lowDepth[i] += r.mapq < 10;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // With 5 low reads, 40 short reads pass (5 >= 4) but 60 do not (5 < 6).
    if (!(longDepth[i] > 0 && lowDepth[i] > 4 && lowDepth[i] >= 0.1 * shortDepth[i])) continue;
    const uint32_t p = a + uint32_t(i);
    if (debug > 1)
      fprintf(stderr, "%s:%u depth_long %d depth_mapq0 %d, depth_short %d\n", contigName, p, longDepth[i], lowDepth[i],
              shortDepth[i]);
    // The last tuple may stem from an earlier call, so a range can continue across adjoining
    // windows.
    if (!tuples.empty() && std::get<2>(tuples.back()) == p && std::get<0>(tuples.back()) == tid)
      std::get<2>(tuples.back()) = p + 1;
    else
      tuples.emplace_back(tid, p, p + 1, 1);
  }
}

}  // namespace lowmap
