// Hand-filled training sites for the clade-rate fit tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/umi/UmiLocusStat.h"

namespace umitest {

// One training site with family counts N for every size and histogram cells
// E = N (m - k + 1) u_k for the clade rates u (qualities high enough that
// the sequencing term vanishes).
inline void fillSite(UMI_MODEL::AlleleCount& r, const std::vector<double>& u, int64_t N, bool indel) {
  r.base.hist.assign(43, {0, 0});
  r.indel.hist.assign(43, 0);
  r.indel.majorIndelClass = 2;
  r.base.refBase = 0;
  for (int m = 2; m <= 8; ++m) {
    r.base.counts[m - 1] = static_cast<int32_t>(N);
    r.indel.familyCount[m - 1] = static_cast<int32_t>(N);
    const int start = (m - 2) * (m + 3) / 2 + 1;
    int64_t rest = N;
    for (int k = 1; k <= m && k <= static_cast<int>(u.size()); ++k) {
      const int64_t E = std::llround(static_cast<double>(N) * (m - k + 1) * u[static_cast<size_t>(k - 1)]);
      rest -= E;
      if (indel)
        r.indel.hist[static_cast<size_t>(start + k)] = static_cast<int32_t>(E);
      else
        r.base.hist[static_cast<size_t>(start + k)] = {static_cast<int32_t>(E), static_cast<int32_t>(E * m * 800)};
    }
    if (indel)
      r.indel.hist[static_cast<size_t>(start)] = static_cast<int32_t>(rest);
    else
      r.base.hist[static_cast<size_t>(start)] = {static_cast<int32_t>(rest), 0};
  }
}

}  // namespace umitest
