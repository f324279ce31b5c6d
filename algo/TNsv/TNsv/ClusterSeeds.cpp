/*
 * Prepares the k-mers and the position index through which read pairs find breakpoints, and cuts
 * contigs into chunks. buildSeedIndex filters the breakpoints, fills their k-mers through
 * setClusterSeeds and groups them by upper bound. It stores pointers into the points map, whose
 * vectors must therefore stay in place while the index is used.
 */
#include "algo/TNsv/TNsv/ClusterSeeds.h"

#include <algorithm>

#include "base/exception.h"

namespace tnsv {

// The cap of 32 is what a 64-bit word holds at 2 bits per base. Example: minMatch 40 and seedHalf
// 10 give min(40, 20) = 20.
uint32_t clusterKmerSize(uint32_t minMatch, uint32_t seedHalf) {
  return std::min<uint32_t>(std::min(minMatch, 2 * seedHalf) / 4 * 4, 32);
}

uint64_t packedKmer(const BASE_BIN_TYPE* bases, int64_t start, uint32_t k) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(baseAt(bases, start + i)) << (2 * i);
  return v;
}

// The text must have at least k bases, or the tail k-mer would start before it; buildSeedIndex
// checks this first.
void setClusterSeeds(PointMtStruct& p, uint32_t k) {
  const int64_t n = static_cast<int64_t>(p.clipLen) + p.anchorLen;
  // Centers the k-mer on the junction: clipLen 30 and k = 20 give offset 20, so it covers bases 20
  // to 39.
  p.seedOffset = static_cast<int16_t>(static_cast<int32_t>(p.clipLen) - static_cast<int32_t>(k / 2));
  p.headKmer = packedKmer(p.bases, 0, k);
  p.tailKmer = packedKmer(p.bases, n - k, k);
  p.seedKmer = p.seedOffset > 0 ? packedKmer(p.bases, p.seedOffset, k) : p.headKmer;
}

uint32_t seedUpperBound(const PointMtStruct& p) { return p.pos + (p.side == 'L' ? 499 : 19); }

SeedIndex buildSeedIndex(std::map<std::string, std::vector<PointMtStruct>>& points,
                         const std::map<std::string, int>& contigIndex, uint32_t minSupport, uint32_t k) {
  SeedIndex index;
  size_t contigs = 0;
  for (const auto& [name, i] : contigIndex) contigs = std::max(contigs, static_cast<size_t>(i) + 1);
  for (auto& r : index.runs) r.resize(contigs);
  for (auto& [name, v] : points) {
    auto id = contigIndex.find(name);
    if (id == contigIndex.end()) continue;
    uint32_t last[2] = {0, 0};
    for (PointMtStruct& p : v) {
      if (p.support < minSupport || k > static_cast<uint32_t>(p.clipLen) + p.anchorLen) continue;
      setClusterSeeds(p, k);
      const uint32_t u = seedUpperBound(p);
      const int d = SeedIndex::sideOf(p);
      if (u < last[d])
        throw RuntimeError(err_msg("Internal error: breakpoints out of order on %s (Upbound>=LastUp[Dir])",
                                   name.c_str()));
      std::vector<uint32_t>& list = index.members[static_cast<size_t>(d)];
      SeedRun& run = index.runs[static_cast<size_t>(d)][static_cast<size_t>(id->second)][u];
      // Equal bounds arrive one after another, so a run is a contiguous stretch of members and
      // first with count describes it.
      if (u > last[d] || run.count == 0) {
        run.first = static_cast<uint32_t>(list.size());
        run.count = 1;
        last[d] = u;
      } else {
        ++run.count;
      }
      list.push_back(static_cast<uint32_t>(index.list.size()));
      index.list.push_back(&p);
    }
  }
  return index;
}

// Example: 0 to 2500000 with length 1000000 gives chunks starting at 0, 1000000 and 2000000.
std::vector<std::pair<int64_t, int64_t>> contigChunks(int64_t start, int64_t end, int64_t length) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t c = start; c < end; c += length) out.emplace_back(c, c + length);
  return out;
}

}  // namespace tnsv
