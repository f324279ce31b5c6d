/*
 * Gathers evidence from read positions for two kinds of breakpoint pairs. addInsertionEvidence
 * counts reads per single breakpoint, and pairInsertions later joins nearby 'R' and 'L'
 * breakpoints. addPairEvidence takes a read and its mate, looks up breakpoints after each through
 * findSeedRange and has checkBreakpointPair compare their sequences; the outcome is cached per
 * pair, so further reads do not repeat the test. Accepted records belong to the object until
 * takeAccepted hands them over.
 */
#include "algo/TNsv/TNsv/PairCandidates.h"

#include <algorithm>
#include <cstdlib>

namespace tnsv {

std::vector<const SeedRun*> findSeedRange(const std::map<uint32_t, SeedRun>& index, int64_t x, int64_t lo, int64_t hi,
                                          int64_t m) {
  std::vector<const SeedRun*> out;
  // The range is half open and starts after x: x = 100, m = 50 with wide bounds selects keys 101
  // to 150. The start is clamped to 0 below because a negative value would wrap in the unsigned
  // key.
  const int64_t a = std::max(x + 1, lo), b = std::min(hi, x + 1 + m);
  if (a >= b || b <= 0) return out;
  for (auto it = index.lower_bound(static_cast<uint32_t>(std::max<int64_t>(a, 0)));
       it != index.end() && static_cast<int64_t>(it->first) < b; ++it)
    out.push_back(&it->second);
  return out;
}

// kmersA holds the k-mers of A's reverse complement, whose junction lies at A.anchorLen. With the
// junctions aligned, its first base falls on base o of B, so that k-mer is tried, then the one
// ending just before j. A.anchorLen 30, A.clipLen 20, B.clipLen 50 and k 16 try B's bases 20 to 35
// and 55 to 70.
bool lacksSharedSeed(const KmerSet& kmersA, const PointMtStruct& A, const PointMtStruct& B, uint32_t k) {
  if (kmersA.count(B.seedKmer) || kmersA.count(B.tailKmer) || kmersA.count(B.headKmer)) return false;
  const int64_t n = static_cast<int64_t>(B.clipLen) + B.anchorLen;
  if (A.anchorLen < B.clipLen) {
    const int64_t o = static_cast<int64_t>(B.clipLen) - A.anchorLen;
    if (o + k <= n && kmersA.count(packedKmer(B.bases, o, k))) return false;
  }
  const int64_t j = static_cast<int64_t>(A.clipLen) + B.clipLen + 1;
  if (static_cast<int64_t>(k) <= j && j < n && kmersA.count(packedKmer(B.bases, j - k, k))) return false;
  return true;
}

// Within one contig the distance must be above minSize and at most maxSize; across contigs it is
// not tested. A record is allocated only once matchJunction accepts, and the caller owns it.
BNDIndex* checkBreakpointPair(const PairCheckSettings& s, const GroupList& groups, const PointMtStruct& A,
                              const PointMtStruct& B, const KmerSet& kmersA, const BASE_BIN_TYPE* copy, uint32_t len,
                              uint32_t off, uint32_t contigA, uint32_t contigB) {
  if (!available(A, groups) || !available(B, groups)) return nullptr;
  if (contigA == contigB) {
    const int64_t d = std::llabs(static_cast<int64_t>(A.pos) - static_cast<int64_t>(B.pos));
    if (d <= s.minSize || d > s.maxSize) return nullptr;
  }
  if (static_cast<uint32_t>(B.clipLen) + B.anchorLen < s.minMatch) return nullptr;
  if (lacksSharedSeed(kmersA, A, B, s.k)) return nullptr;
  BNDIndex b;
  if (!matchJunction(A, B, copy, len, off, contigA, contigB, b, static_cast<int>(s.minMatch),
                     static_cast<int>(s.seedHalf), s.taskInt))
    return nullptr;
  return new BNDIndex(b);
}

// Returning 1 ends the caller's scan over Y, either because a pair was made or because Y is too
// far, which relies on Y coming in ascending position. Returning 0 moves on to the next Y. Equal
// positions pair only in order 0, so they are not reported twice.
int pairInsertionSides(const BNDIndex& X, const BNDIndex& Y, uint32_t contig, int64_t maxDistance,
                       uint32_t minPairSupport, std::map<uint32_t, std::vector<BNDIndex>>& result, int order) {
  const int64_t x = X.bpA->pos, y = Y.bpA->pos;
  if (y < x || (order == 1 && x == y)) return 0;
  if (y - x > maxDistance) return 1;
  if (X.bpA->clipLen > 19 && Y.bpA->clipLen > 19 &&
      static_cast<uint64_t>(X.readCounts[0]) + Y.readCounts[0] < 2 && X.flankA >= minPairSupport &&
      Y.flankA >= minPairSupport) {
    const BNDIndex& R = order == 0 ? X : Y;  // the 'R'-side record
    const BNDIndex& L = order == 0 ? Y : X;
    BNDIndex c;
    c.bpA = R.bpA;
    c.bpB = L.bpA;
    // For x = 100 and y = 103 this gives 99 in order 0 and 100 in order 1.
    c.posA = static_cast<uint32_t>(order == 0 ? std::min(y, x - 1) : std::min(x, y - 1));
    c.contigA = contig;
    c.flankA = R.flankA;
    c.flankB = L.flankA;
    // Here both counts are non-tumor reads, of the 'R' and the 'L' side, and the flanks hold the
    // tumor reads. addPairEvidence instead counts tumor reads in readCounts[0] and the others in
    // readCounts[1].
    c.readCounts[0] = R.readCounts[0];
    c.readCounts[1] = L.readCounts[0];
    result[c.posA].push_back(c);
    return 1;
  }
  return 0;
}

ChunkCandidates::~ChunkCandidates() {
  for (BNDIndex* b : order) delete b;
}

const ChunkCandidates::Copy& ChunkCandidates::copyOf(uint32_t i) {
  auto it = copies.find(i);
  if (it != copies.end()) return it->second;
  Copy& c = copies[i];
  const PointMtStruct& p = *index.list[i];
  c.len = static_cast<uint32_t>(p.clipLen) + p.anchorLen;
  c.words.assign(packedWords(c.len), 0);
  // The k-mers below start at this offset, so the padding in front of the copy never enters the
  // set.
  c.off = static_cast<uint32_t>(revCompCopy(p.bases, c.len, c.words.data()));
  const uint32_t k = s.check.k;
  for (int64_t q = 0; q + k <= c.len; ++q) c.kmers.insert(packedKmer(c.words.data(), c.off + q, k));
  return c;
}

void ChunkCandidates::addInsertionEvidence(int64_t pos, bool reverse, bool tumor) {
  const int d = reverse ? 0 : 1;
  const char side = reverse ? 'L' : 'R';
  const auto& runs = index.runs[static_cast<size_t>(d)];
  if (s.contig >= runs.size()) return;
  for (const SeedRun* r : findSeedRange(runs[s.contig], pos, s.chunkStart, s.endBound + s.flank, s.margins[d]))
    index.forRun(d, *r, [&](uint32_t i) {
      PointMtStruct* p = index.list[i];
      if (p->side != side) return;
      BNDIndex& rec = sides[d][i];
      rec.bpA = p;
      if (tumor)
        ++rec.flankA;
      else
        ++rec.readCounts[0];
    });
}

void ChunkCandidates::addPairEvidence(int64_t pos, bool reverse, int row, bool tumor, uint32_t mateContig,
                                      int64_t matePos) {
  const int d = reverse ? 0 : 1;
  const int u = row == 1 ? d : 1 - d;
  const auto& readRuns = index.runs[static_cast<size_t>(d)];
  const auto& mateRuns = index.runs[static_cast<size_t>(u)];
  if (s.contig >= readRuns.size() || mateContig >= mateRuns.size()) return;
  const std::vector<const SeedRun*> as =
      findSeedRange(readRuns[s.contig], pos, s.chunkStart, s.endBound, s.margins[d]);
  // The mate is not bound to the chunk, so its range is limited only by the margin.
  const std::vector<const SeedRun*> bs = findSeedRange(mateRuns[mateContig], matePos, 0, 2147483647, s.margins[u]);
  if (as.empty() || bs.empty()) return;
  const char readSide = reverse ? 'L' : 'R', mateSide = u == 1 ? 'R' : 'L';
  for (const SeedRun* ra : as)
    index.forRun(d, *ra, [&](uint32_t ia) {
      const PointMtStruct& A = *index.list[ia];
      if (A.side != readSide) return;
      const Copy& copy = copyOf(ia);
      if (copy.len < s.check.minMatch) return;
      for (const SeedRun* rb : bs)
        index.forRun(u, *rb, [&](uint32_t ib) {
          const PointMtStruct& B = *index.list[ib];
          // Taking only ib > ia counts a pair from its lower index and keeps a breakpoint from
          // pairing with itself.
          if (B.side != mateSide || ib <= ia) return;
          std::unordered_set<uint32_t>& no = rejected[ia];
          if (no.count(ib)) return;
          std::unordered_map<uint32_t, BNDIndex*>& yes = accepted[ia];
          auto hit = yes.find(ib);
          BNDIndex* c = hit != yes.end() ? hit->second : nullptr;
          if (!c) {
            c = checkBreakpointPair(s.check, groups, A, B, copy.kmers, copy.words.data(), copy.len, copy.off, s.contig,
                                    mateContig);
            if (!c) {
              no.insert(ib);
              return;
            }
            yes[ib] = c;
            order.push_back(c);
          }
          ++c->readCounts[tumor ? 0 : 1];
        });
    });
}

void ChunkCandidates::age(int64_t windowEnd) {
  for (auto it = copies.begin(); it != copies.end();) {
    const PointMtStruct& p = *index.list[it->first];
    // An 'L' breakpoint at 1000 reaches 1499 and is dropped once windowEnd is 1500; for the other
    // side that happens at 1020. copyOf rebuilds a dropped copy if it is needed again.
    const int64_t reach = static_cast<int64_t>(p.pos) + (p.side == 'L' ? 500 : 20) - 1;
    it = reach < windowEnd ? copies.erase(it) : std::next(it);
  }
}

void ChunkCandidates::pairInsertions(int64_t maxDistance, uint32_t minPairSupport,
                                     std::map<uint32_t, std::vector<BNDIndex>>& out) {
  if (sides[0].empty() || sides[1].empty()) return;
  // Each X takes at most one Y per pass, but several X may share a Y. The second pass swaps the
  // roles to cover an 'L' breakpoint lying before the 'R' one.
  for (const auto& [i, X] : sides[1])
    for (const auto& [j, Y] : sides[0])
      if (pairInsertionSides(X, Y, s.contig, maxDistance, minPairSupport, out, 0)) break;
  for (const auto& [i, X] : sides[0])
    for (const auto& [j, Y] : sides[1])
      if (pairInsertionSides(X, Y, s.contig, maxDistance, minPairSupport, out, 1)) break;
}

std::vector<BNDIndex*> ChunkCandidates::takeAccepted() {
  std::vector<BNDIndex*> v;
  // The swap empties order, so the destructor no longer deletes these records and the caller must.
  // accepted is cleared because it points to the same records; later evidence for a pair starts a
  // new one.
  v.swap(order);
  accepted.clear();
  return v;
}

}  // namespace tnsv
