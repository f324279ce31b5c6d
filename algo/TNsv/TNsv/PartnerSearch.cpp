#include "algo/TNsv/TNsv/PartnerSearch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/procguard.h"

namespace tnsv {

void freePartners(PartnerMap& m) {
  for (auto& [c, inner] : m)
    for (auto& [i, v] : inner)
      for (BNDIndex* b : v) delete b;
  m.clear();
}

void KmerIndex::clear() {
  pairs.clear();
  positions.clear();
  slots.clear();
  std::fill(filter.begin(), filter.end(), 0);
  distinct = 0;
}

void KmerIndex::finish() {
  // the positions of a key together, in insertion order (no buffer allocated)
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
  size_t size = 16;
  int bits = 4;
  while (size < 2 * pairs.size()) size <<= 1, ++bits;
  shift = 64 - bits;
  slots.assign(size, Slot());
  // the filter: 16 words at least, at least 32 bits per key
  size_t words = 16;
  int wlog = 4;
  while (64 * words < 32 * pairs.size()) words <<= 1, ++wlog;
  filterShift = 64 - wlog;
  filter.assign(words, 0);
  positions.resize(pairs.size());
  distinct = 0;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    while (j < pairs.size() && pairs[j].key == pairs[i].key) {
      positions[j] = pairs[j].pos;
      ++j;
    }
    size_t at = slotOf(pairs[i].key);
    while (slots[at].count) at = (at + 1) & (size - 1);
    slots[at] = {pairs[i].key, static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)};
    const uint64_t h = Filter::hash(pairs[i].key);
    filter[h >> filterShift] |= (uint64_t(1) << ((h >> 32) & 63)) | (uint64_t(1) << ((h >> 38) & 63));
    ++distinct;
    i = j;
  }
}

const uint32_t* KmerIndex::find(uint64_t key, uint32_t& count) const {
  count = 0;
  if (slots.empty()) return nullptr;
  for (size_t at = slotOf(key);; at = (at + 1) & (slots.size() - 1)) {
    const Slot& s = slots[at];
    if (!s.count) return nullptr;
    if (s.key == key) {
      count = s.count;
      return positions.data() + s.offset;
    }
  }
}

void buildKmerIndex(const PointMtStruct& p, uint32_t k, BASE_BIN_TYPE* buf, uint32_t& L, KmerIndex& index) {
  index.clear();
  L = static_cast<uint32_t>(p.clipLen) + p.anchorLen;
  const int off = revCompCopy(p.bases, L, buf);
  if (L < k) return;
  const uint64_t mask = k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1;
  // the k-mer at the last position, then one base in at the front per step
  uint64_t v = 0;
  for (uint32_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(baseAt(buf, off + (L - k) + i)) << (2 * i);
  for (int64_t pos = L - k;; --pos) {
    index.add(v, static_cast<uint32_t>(pos));
    if (pos == 0) break;
    v = ((v << 2) | static_cast<uint64_t>(baseAt(buf, off + pos - 1))) & mask;
  }
  index.finish();
}

bool seedExtend(const BASE_BIN_TYPE* copy, uint32_t L, const BASE_BIN_TYPE* cand, uint32_t candLen, uint64_t seed,
                int32_t seedOffset, const KmerIndex& index, uint32_t k, uint32_t refPoint, uint32_t minFlank,
                uint32_t minTotal, char side, SeedHit& hit, int64_t& pos) {
  if (candLen < minTotal) return true;
  uint32_t hits = 0;
  const uint32_t* list = index.find(seed, hits);
  if (!hits) return true;
  const int64_t W = (static_cast<int64_t>(L) + BASE_PER_DATA - 1) / BASE_PER_DATA;
  const int64_t off = BASE_PER_DATA * W - L;
  const int64_t half = k / 2;
  for (uint32_t h = 0; h < hits; ++h) {
    const int64_t p = list[h];
    int64_t shift = p + half - refPoint;
    const int64_t limit = std::min<int64_t>(p + candLen - seedOffset, L);
    const int64_t m = forwardMatchLength(copy, off, p + k, cand, seedOffset + k, limit - (p + k));
    int64_t fwd = k + m - half;
    if (fwd < minFlank) continue;
    const int64_t mb = std::min<int64_t>(p, seedOffset);
    const int64_t A = backwardMatchLength(copy, off, p - 1, cand, seedOffset - 1, mb);
    int64_t back = half + A;
    if (back < minFlank) continue;
    const int64_t total = back + fwd;
    if (total < minTotal) continue;
    hit.startQ = p - A;
    hit.startC = seedOffset - A;
    if (shift < 0) {
      if (side != 'R') {
        pos -= shift;
      } else if (pos + shift > 0) {
        pos += shift;
      } else {
        shift = shift + fwd - minFlank;
        if (shift < 0 && pos + shift <= 0) continue;
        back = back + fwd - minFlank;
        fwd = minFlank;
        pos += shift;
      }
    }
    hit.total = total;
    hit.back = back;
    hit.fwd = fwd;
    hit.shift = shift;
    return false;
  }
  return true;
}

void gapBases(int64_t maxLen, const BASE_BIN_TYPE* buf, int64_t start, int64_t refPoint, int64_t len, bool rcA,
              bool rcB, std::string& textA, std::string& textB, int64_t off) {
  textA.clear();
  textB.clear();
  const int64_t n = start + len - refPoint;
  if (maxLen <= 0 || n <= 0) return;
  const std::string t = decodeBases(buf, off + refPoint, std::min(n, maxLen));
  textA = rcA ? revCompBases(t) : t;
  textB = rcB ? revCompBases(t) : t;
}

namespace {

int32_t posOf(const PointMtStruct& p) {
  return p.side == 'R' ? static_cast<int32_t>(p.pos) - 1 : static_cast<int32_t>(p.pos);
}

}  // namespace

bool matchJunctionGap(const BASE_BIN_TYPE* copy, uint32_t len1, uint32_t off1, const BASE_BIN_TYPE* basesB,
                      uint32_t len2, int32_t baseShift, int32_t k, uint32_t minLen, const PointMtStruct& A,
                      const PointMtStruct& B, uint32_t refPoint, uint32_t anchor, uint32_t minFlank, BNDIndex& out,
                      bool rcA, bool rcB, uint32_t valueA, uint32_t valueB) {
  uint32_t start1 = 0, start2 = 0, fwd = 0, bwd = 0;
  int32_t len = 0;
  if (checkPartialMatch2(copy, len1, off1, basesB, len2, baseShift + k, start1, start2, len, minLen, refPoint, anchor,
                         minFlank, fwd, bwd))
    return false;
  out = BNDIndex();
  gapBases(k, copy, start1, A.anchorLen, len, rcA, rcB, out.gapSeqA, out.gapSeqB, off1);
  out.bpA = const_cast<PointMtStruct*>(&A);
  out.bpB = const_cast<PointMtStruct*>(&B);
  out.contigA = valueA;
  out.contigB = valueB;
  out.posA = static_cast<uint32_t>(posOf(A));
  out.posB = posOf(B);
  out.shift = k;
  out.flankA = fwd;
  out.flankB = bwd;
  return true;
}

bool matchJunction(const PointMtStruct& A, const PointMtStruct& B, const BASE_BIN_TYPE* copy, uint32_t len1,
                   uint32_t off1, uint32_t valueA, uint32_t valueB, BNDIndex& out, int minLenBase, int minFlank,
                   int maxShift) {
  if (maxShift < 0) return false;
  const uint32_t len2 = static_cast<uint32_t>(B.clipLen) + B.anchorLen;
  const uint32_t refPoint = A.anchorLen, anchor = B.clipLen;
  const int32_t d = static_cast<int32_t>(A.anchorLen) - static_cast<int32_t>(B.clipLen);
  const uint32_t minLen =
      std::max<uint32_t>({A.clipLen, static_cast<uint32_t>(std::max(minLenBase, 0)), B.clipLen});
  const uint32_t flank = static_cast<uint32_t>(std::max(minFlank, 0));
  for (int32_t i = 0; i >= -maxShift; --i) {
    uint32_t start1 = 0, start2 = 0, fwd = 0, bwd = 0;
    int32_t len = 0;
    if (checkPartialMatch2(copy, len1, off1, B.bases, len2, d + i, start1, start2, len, minLen, refPoint, anchor,
                           flank, fwd, bwd))
      continue;
    int64_t posA = posOf(A);
    if (i != 0) {
      if (A.side != 'R') {
        posA -= i;
      } else {
        posA += i;
        if (posA <= 0) continue;
      }
    }
    out = BNDIndex();  // overlaps: no gap texts
    out.bpA = const_cast<PointMtStruct*>(&A);
    out.bpB = const_cast<PointMtStruct*>(&B);
    out.contigA = valueA;
    out.contigB = valueB;
    out.posA = static_cast<uint32_t>(posA);
    out.posB = posOf(B);
    out.shift = i;
    out.flankA = fwd;
    out.flankB = bwd;
    return true;
  }
  for (int32_t k = 1; k <= maxShift; ++k)
    if (matchJunctionGap(copy, len1, off1, B.bases, len2, d, k, minLen, A, B, refPoint, anchor, flank, out,
                         A.side == 'L', B.side == 'R', valueA, valueB))
      return true;
  return false;
}

namespace {

// The first j in [from, n) whose key passes the distance, length and
// filter checks (n when none does).
template <bool SameContig>
size_t scanKeys(const CandidateKey* keys, size_t from, size_t n, int64_t qpos, int64_t minD, int64_t maxD,
                uint32_t minLength, KmerIndex::Filter filter) {
  for (size_t j = from; j < n; ++j) {
    const CandidateKey& key = keys[j];
    if (SameContig) {
      const int64_t d = std::llabs(static_cast<int64_t>(key.pos) - qpos);
      if (d <= minD || d > maxD) continue;
    }
    if (key.length >= minLength && filter.mayContainHash(key.seedHash)) return j;
  }
  return n;
}

bool activeOf(const PointMtStruct& p, const GroupList& groups) {
  return p.group >= 0 ? groups[static_cast<size_t>(p.group)].active != 0 : p.active != 0;
}

}  // namespace

const std::vector<ContigKeys>& PartnerSearch::contigKeys() {
  std::call_once(keysMade, [this] {
    keys.reserve(candidates.size());
    for (const auto& [name, v] : candidates) {
      ContigKeys ck;
      ck.name = &name;
      ck.points = &v;
      auto id = contigIds.find(name);
      if (id != contigIds.end()) ck.id = id->second;
      ck.keys.reserve(v.size());
      for (const PointMtStruct* p : v)
        ck.keys.push_back({KmerIndex::Filter::hash(p->seedKmer), p->pos, static_cast<uint32_t>(p->clipLen) + p->anchorLen});
      keys.push_back(std::move(ck));
    }
  });
  return keys;
}

void FindBNDPartner(PartnerSearch& s, const std::string& contig, size_t index) {
  const std::vector<PointMtStruct*>& entry = s.candidates.at(contig);
  PointMtStruct& q = *entry[index];
  if (!activeOf(q, s.groups) || static_cast<int64_t>(q.support) <= s.minSupport) return;
  auto qid = s.contigIds.find(contig);
  if (qid == s.contigIds.end()) return;
  thread_local std::vector<BASE_BIN_TYPE> buffer;
  thread_local KmerIndex kmers;
  if (buffer.size() < s.bufWords) buffer.resize(s.bufWords);
  if (buffer.size() < packedWords(static_cast<size_t>(q.clipLen) + q.anchorLen))
    buffer.resize(packedWords(static_cast<size_t>(q.clipLen) + q.anchorLen));
  uint32_t L = 0;
  buildKmerIndex(q, s.k, buffer.data(), L, kmers);
  if (L < s.minLength) {
    kmers.clear();
    return;
  }
  const int64_t off = BASE_PER_DATA * static_cast<int64_t>((L + BASE_PER_DATA - 1) / BASE_PER_DATA) - L;
  const uint32_t minTotalBase = std::max<uint32_t>(q.clipLen, s.minLength);
  uint64_t counted = 0;
  const std::vector<ContigKeys>& all = s.contigKeys();
  // the query's contig, then every later one in map order
  const size_t at = static_cast<size_t>(
      std::lower_bound(all.begin(), all.end(), contig, [](const ContigKeys& a, const std::string& b) { return *a.name < b; }) -
      all.begin());
  const int64_t qpos = q.pos;
  const KmerIndex& queryKmers = kmers;  // one thread-local lookup
  const KmerIndex::Filter filter = queryKmers.filterView();
  const int64_t minD = s.minDistance, maxD = s.maxDistance;
  for (size_t ci = at; ci < all.size(); ++ci) {
    const ContigKeys& ck = all[ci];
    const size_t first = ci == at ? index + 1 : 0;
    if (first >= ck.keys.size()) continue;
    if (ck.id < 0) {
      counted += ck.keys.size() - first;
      continue;
    }
    const bool same = ck.id == qid->second;
    const CandidateKey* keys = ck.keys.data();
    const size_t n = ck.keys.size();
    for (size_t j = first; j < n; ++j) {
      // the next candidate that passes the key checks
      const size_t next = same ? scanKeys<true>(keys, j, n, qpos, minD, maxD, minTotalBase, filter)
                               : scanKeys<false>(keys, j, n, qpos, minD, maxD, minTotalBase, filter);
      counted += next - j;
      if (next == n) break;
      j = next;
      ++counted;
      const CandidateKey& key = keys[j];
      const std::vector<PointMtStruct*>& v = *ck.points;
      const PointMtStruct& cand = *v[j];
      SeedHit hit;
      int64_t pos = q.side == 'R' ? qpos - 1 : qpos;
      if (seedExtend(buffer.data(), L, cand.bases, key.length, cand.seedKmer, cand.seedOffset, queryKmers, s.k, q.anchorLen,
                     s.minFlank, std::max<uint32_t>(cand.clipLen, minTotalBase), q.side, hit, pos))
        continue;
      BNDIndex* b = new BNDIndex;
      gapBases(hit.shift, buffer.data(), hit.startQ, q.anchorLen, hit.total, q.side == 'L', cand.side == 'R',
               b->gapSeqA, b->gapSeqB, off);
      b->bpA = &q;
      b->bpB = v[j];
      b->contigA = static_cast<uint32_t>(qid->second);
      b->contigB = static_cast<uint32_t>(ck.id);
      b->posA = static_cast<uint32_t>(pos);
      b->posB = cand.side == 'R' ? static_cast<int32_t>(cand.pos) - 1 : static_cast<int32_t>(cand.pos);
      b->shift = static_cast<int32_t>(hit.shift);
      b->flankA = static_cast<uint32_t>(hit.back);
      b->flankB = static_cast<uint32_t>(hit.fwd);
      // this candidate (counted above) and all after it
      counted += n - j - 1;
      for (size_t r = ci + 1; r < all.size(); ++r) counted += all[r].keys.size();
      {
        std::lock_guard<std::mutex> g(s.partnerLock);
        std::vector<BNDIndex*>& slot = s.partners[contig][static_cast<uint32_t>(index)];
        for (BNDIndex* old : slot) delete old;
        slot.assign(1, b);
      }
      ci = all.size();
      break;
    }
  }
  kmers.clear();
  if (!counted) return;
  std::lock_guard<std::mutex> g(s.progressLock);
  const uint64_t before = s.processed;
  s.processed += counted;
  if (!s.totalPairs) return;
  const uint64_t pct = s.processed * 100 / s.totalPairs;
  if (pct / 5 > (before * 100 / s.totalPairs) / 5) {
    const double elapsed = wall_time() - s.startTime;
    fprintf(stderr,
            "TNsv 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
            static_cast<int>(pct), elapsed, elapsed / static_cast<double>(pct) * static_cast<double>(100 - pct),
            static_cast<int>(current_rss() >> 20), static_cast<int>(peak_rss() >> 20));
  }
}

}  // namespace tnsv
