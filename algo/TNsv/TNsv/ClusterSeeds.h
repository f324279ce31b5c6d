// Seeds of the read-pair clustering: three k-mers per well supported
// breakpoint (around the junction, head, tail) and an index per side and
// contig from the last position a read can reach a breakpoint from (its
// upper bound) to the run of breakpoints with that bound; and the genome
// chunks of the clustering traversal.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/TNsv/PackedBases.h"

namespace tnsv {

// min(minMatch, 2 seedHalf) rounded down to a multiple of 4, at most 32.
uint32_t clusterKmerSize(uint32_t minMatch, uint32_t seedHalf);
// The k bases of a packed text from base start (first base lowest).
uint64_t packedKmer(const BASE_BIN_TYPE* bases, int64_t start, uint32_t k);
// seedOffset, seedKmer (the head k-mer when the offset is not positive),
// tailKmer and headKmer.
void setClusterSeeds(PointMtStruct& p, uint32_t k);
// pos + 499 for side 'L', pos + 19 otherwise.
uint32_t seedUpperBound(const PointMtStruct& p);

struct SeedRun {
  uint32_t first = 0;  // into the side's members
  uint32_t count = 0;
};
// Side 0 is 'L', 1 'R'. The seed list holds every seeded breakpoint in
// insertion order (its index orders pairs); each side has its own member
// list of seed-list indexes, so a run holds only breakpoints of its side and
// every indexed breakpoint is reachable.
struct SeedIndex {
  std::array<std::vector<std::map<uint32_t, SeedRun>>, 2> runs;  // [side][contig index]
  std::vector<PointMtStruct*> list;
  std::array<std::vector<uint32_t>, 2> members;
  static int sideOf(const PointMtStruct& p) { return p.side == 'L' ? 0 : 1; }
  // f(seed-list index) for each breakpoint of a run of side d.
  template <class F>
  void forRun(int d, const SeedRun& r, F f) const {
    for (uint32_t i = 0; i < r.count; ++i) f(members[static_cast<size_t>(d)][r.first + i]);
  }
};
// Seeds every breakpoint with support >= minSupport and at least k bases on a
// contig of the index, and indexes it. The breakpoints of a contig must come
// in non-decreasing upper bound per side (RuntimeError otherwise).
SeedIndex buildSeedIndex(std::map<std::string, std::vector<PointMtStruct>>& points,
                         const std::map<std::string, int>& contigIndex, uint32_t minSupport, uint32_t k);

// The chunks [c, c + length) for c = start, start + length, ... below end
// (the last may reach past end).
std::vector<std::pair<int64_t, int64_t>> contigChunks(int64_t start, int64_t end, int64_t length);

}  // namespace tnsv
