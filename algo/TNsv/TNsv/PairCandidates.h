// Candidates from read pairs inside one chunk of the read-pair clustering:
// a discordant pair whose read and mate lie just before two seeded
// breakpoints proposes that breakend pair (tested once per chunk: sizes, a
// shared k-mer probe, then junction matching); a read with an unmapped mate
// just before a seeded breakpoint adds insertion evidence to it, and nearby
// opposite breakpoints with such evidence become insertion candidates.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/TNsv/ClusterSeeds.h"
#include "algo/TNsv/TNsv/PartnerSearch.h"

namespace tnsv {

using KmerSet = std::unordered_set<uint64_t>;

// The runs with upper bound in [max(x + 1, lo), min(hi, x + 1 + m)).
std::vector<const SeedRun*> findSeedRange(const std::map<uint32_t, SeedRun>& index, int64_t x, int64_t lo, int64_t hi,
                                          int64_t m);
// True when none of B's probe k-mers (seed, tail, head, and the two k-mers
// around the placements of A's junction) is in A's k-mer set.
bool lacksSharedSeed(const KmerSet& kmersA, const PointMtStruct& A, const PointMtStruct& B, uint32_t k);

struct PairCheckSettings {
  int64_t minSize = 0, maxSize = 0;
  uint32_t minMatch = 40, seedHalf = 10, k = 20;
  int taskInt = 60;
};
// The breakend candidate of A (copy: its reverse-complemented bases) and B,
// or null (the caller owns the record).
BNDIndex* checkBreakpointPair(const PairCheckSettings& s, const GroupList& groups, const PointMtStruct& A,
                              const PointMtStruct& B, const KmerSet& kmersA, const BASE_BIN_TYPE* copy, uint32_t len,
                              uint32_t off, uint32_t contigA, uint32_t contigB);

// One side record per breakpoint: bpA, tumor reads in flankA, normal reads
// in readCounts[0]. X and Y of opposite sides; order 0: X is the 'R' one.
// 1 when a candidate was made or Y lies too far, else 0.
int pairInsertionSides(const BNDIndex& X, const BNDIndex& Y, uint32_t contig, int64_t maxDistance,
                       uint32_t minPairSupport, std::map<uint32_t, std::vector<BNDIndex>>& result, int order);

// The per-chunk state.
class ChunkCandidates {
 public:
  struct Settings {
    PairCheckSettings check;
    uint32_t contig = 0;        // contig index of the chunk
    int64_t chunkStart = 0, endBound = 0, flank = 0;
    int64_t margins[2] = {520, 620};  // per side index
  };
  ChunkCandidates(const SeedIndex& index, const GroupList& groups, const Settings& s)
      : index(index), groups(groups), s(s) {}
  ~ChunkCandidates();
  // A read with an unmapped mate at pos.
  void addInsertionEvidence(int64_t pos, bool reverse, bool tumor);
  // A read at pos with its mate on mateContig at matePos; row 1: mate on the
  // same strand.
  void addPairEvidence(int64_t pos, bool reverse, int row, bool tumor, uint32_t mateContig, int64_t matePos);
  // Releases the copies no read after windowEnd can reach.
  void age(int64_t windowEnd);
  // Insertion candidates of nearby opposite breakpoints (at most maxDistance).
  void pairInsertions(int64_t maxDistance, uint32_t minPairSupport, std::map<uint32_t, std::vector<BNDIndex>>& out);
  // The accepted breakend candidates in acceptance order (ownership passes).
  std::vector<BNDIndex*> takeAccepted();
  size_t cachedCopies() const { return copies.size(); }

 private:
  struct Copy {
    std::vector<BASE_BIN_TYPE> words;
    uint32_t len = 0, off = 0;
    KmerSet kmers;
  };
  const Copy& copyOf(uint32_t i);
  const SeedIndex& index;
  const GroupList& groups;
  Settings s;
  std::unordered_map<uint32_t, Copy> copies;
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, BNDIndex*>> accepted;
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> rejected;
  std::vector<BNDIndex*> order;
  std::map<uint32_t, BNDIndex> sides[2];  // [0] reverse reads ('L'), [1] forward reads ('R')
};

}  // namespace tnsv
