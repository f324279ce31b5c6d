// Breakend partner search: for one seeded breakpoint (the query) the k-mers
// of its reverse-complemented bases are indexed, every later seeded
// breakpoint's seed k-mer is looked up and extended base by base on packed
// words, and the first acceptable partner is kept as a BNDIndex. One task
// per query; tasks share the candidates read-only and write the partner map
// under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/PackedBases.h"

namespace tnsv {

// A matched pair of breakpoints (or an insertion candidate).
struct BNDIndex {
  std::string gapSeqA, gapSeqB;
  PointMtStruct* bpA = nullptr;
  PointMtStruct* bpB = nullptr;
  uint32_t contigA = 0, contigB = 0;
  uint32_t posA = 0;
  int32_t posB = 0;
  int32_t shift = 0;
  uint32_t flankA = 0, flankB = 0;
  uint32_t readCounts[2] = {0, 0};
};

using CandidateMap = std::map<std::string, std::vector<PointMtStruct*>>;
using PartnerMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex*>>>;
using InsertionMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;
// k-mer value -> its start positions in insertion order. Built in bulk
// (add, then finish) and read by find; an open-addressing table over the
// keys, the positions of one key contiguous. clear keeps the memory.
class KmerIndex {
 public:
  void clear();
  void add(uint64_t key, uint32_t pos) { pairs.push_back({key, pos, static_cast<uint32_t>(pairs.size())}); }
  void finish();
  // The positions of key (count 0 and null when absent).
  const uint32_t* find(uint64_t key, uint32_t& count) const;
  size_t keys() const { return distinct; }
  // False when key is surely absent: two bits of one word of a filter over
  // the keys.
  bool mayContain(uint64_t key) const { return filterView().mayContain(key); }
  struct Filter {
    const uint64_t* words;
    int shift;
    static uint64_t hash(uint64_t key) { return key * 0xC2B2AE3D27D4EB4Full; }
    bool mayContain(uint64_t key) const { return mayContainHash(hash(key)); }
    bool mayContainHash(uint64_t h) const {
      const uint64_t m = (uint64_t(1) << ((h >> 32) & 63)) | (uint64_t(1) << ((h >> 38) & 63));
      return (words[h >> shift] & m) == m;
    }
  };
  // The filter as plain values (for a scan loop).
  Filter filterView() const { return {filter.data(), filterShift}; }
  // f(key, positions, count) for every key.
  template <class F>
  void forEach(F f) const {
    for (const Slot& s : slots)
      if (s.count) f(s.key, positions.data() + s.offset, s.count);
  }

 private:
  struct Pair {
    uint64_t key;
    uint32_t pos, order;
  };
  struct Slot {
    uint64_t key = 0;
    uint32_t offset = 0, count = 0;
  };
  size_t slotOf(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift); }
  std::vector<Pair> pairs;
  std::vector<uint32_t> positions;
  std::vector<Slot> slots;
  std::vector<uint64_t> filter = std::vector<uint64_t>(1, 0);
  int shift = 64, filterShift = 64;
  size_t distinct = 0;
};

// Frees every record of the map.
void freePartners(PartnerMap& m);

// The reverse-complemented copy of p's bases into buf (first base at
// 32 * words - L) and, in index, the start positions of every k-mer of the
// copy, each list in decreasing order; L = clipLen + anchorLen.
void buildKmerIndex(const PointMtStruct& p, uint32_t k, BASE_BIN_TYPE* buf, uint32_t& L, KmerIndex& index);

struct SeedHit {
  int64_t startQ = 0, startC = 0, total = 0, back = 0, fwd = 0, shift = 0;
};
// The first acceptable seed hit of a candidate against the query copy;
// true when there is none. pos carries the query's position in and out.
bool seedExtend(const BASE_BIN_TYPE* copy, uint32_t L, const BASE_BIN_TYPE* cand, uint32_t candLen, uint64_t seed,
                int32_t seedOffset, const KmerIndex& index, uint32_t k, uint32_t refPoint, uint32_t minFlank,
                uint32_t minTotal, char side, SeedHit& hit, int64_t& pos);
// The gap bases between the two junctions (at most maxLen), plain or
// reverse-complemented per text.
void gapBases(int64_t maxLen, const BASE_BIN_TYPE* buf, int64_t start, int64_t refPoint, int64_t len, bool rcA,
              bool rcB, std::string& textA, std::string& textB, int64_t off);

// Junction matching by shift: B's bases against A's reverse-complemented
// copy (len1 bases from buffer offset off1) with B's junction on A's, then
// overlapping by 1 .. maxShift bases, then with 1 .. maxShift bases between
// them; the first placement accepted gives the record (true). valueA and
// valueB become contigA and contigB.
bool matchJunction(const PointMtStruct& A, const PointMtStruct& B, const BASE_BIN_TYPE* copy, uint32_t len1,
                   uint32_t off1, uint32_t valueA, uint32_t valueB, BNDIndex& out, int minLenBase, int minFlank,
                   int maxShift);
// The single placement base shift + k (k >= 0 bases between the junctions).
bool matchJunctionGap(const BASE_BIN_TYPE* copy, uint32_t len1, uint32_t off1, const BASE_BIN_TYPE* basesB,
                      uint32_t len2, int32_t baseShift, int32_t k, uint32_t minLen, const PointMtStruct& A,
                      const PointMtStruct& B, uint32_t refPoint, uint32_t anchor, uint32_t minFlank, BNDIndex& out,
                      bool rcA, bool rcB, uint32_t valueA, uint32_t valueB);

// What the scan of one candidate reads first, contiguous per contig in
// candidate order: most candidates are rejected from this alone.
struct CandidateKey {
  uint64_t seedHash = 0;  // KmerIndex::Filter::hash of the seed k-mer
  uint32_t pos = 0;
  uint32_t length = 0;  // clipLen + anchorLen
};
struct ContigKeys {
  const std::string* name = nullptr;
  const std::vector<PointMtStruct*>* points = nullptr;
  int id = -1;  // -1: not a contig of the index
  std::vector<CandidateKey> keys;
};

// What all tasks of one search share. The candidates must not change once
// the first task has run (their keys are taken then, once).
struct PartnerSearch {
  PartnerSearch(const CandidateMap& c, const GroupList& g, const std::map<std::string, int>& ids, PartnerMap& p)
      : candidates(c), groups(g), contigIds(ids), partners(p) {}
  // The keys of every contig in map order (made on first use).
  const std::vector<ContigKeys>& contigKeys();
  const CandidateMap& candidates;
  const GroupList& groups;
  const std::map<std::string, int>& contigIds;
  PartnerMap& partners;
  int32_t minSupport = 3;
  uint32_t minLength = 40, k = 20, minDistance = 150, maxDistance = 2147483647, minFlank = 10;
  uint64_t totalPairs = 0;
  uint64_t bufWords = 0;
  double startTime = 0;
  uint64_t processed = 0;
  std::mutex partnerLock, progressLock;

 private:
  std::once_flag keysMade;
  std::vector<ContigKeys> keys;
};

// The task of one query: candidates[contig][index].
void FindBNDPartner(PartnerSearch& s, const std::string& contig, size_t index);

}  // namespace tnsv
