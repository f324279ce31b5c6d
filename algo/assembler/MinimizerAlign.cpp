// Minimizer sketch, the minimizer index (build, prune, file) and the
// labelling of query chains against it.
#include "algo/assembler/MinimizerAlign.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/BaseCodeTable.h"
#include "algo/assembler/MinimizerAlignInternal.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/outputfile.h"

using MA = MinimizerAligner;

namespace {

// Real entries hold at most 56 code bits over 8 span bits, and the all-ones code cannot occur
// because its reverse complement is 0 and the smaller of the two is stored. So kEmpty compares
// above every real x and loses each minimum test.
constexpr uint64_t kEmpty = ~uint64_t(0);
// Written as the first and the last word of an index file. loadIndex checks both, so a file cut
// short or not of this format is refused.
constexpr uint64_t kFileMarker = 0xACAC;

}  // namespace

std::string MA::Minimizer::toString() const {
  char buf[256];
  // The code is cut to its low 32 bits, so two different codes can print alike once k is above 16.
  // The text suits diagnostics, not comparison.
  snprintf(buf, sizeof buf, "%x:%u:%u:%d", uint32_t(code()), rid(), pos(), int(strand()));
  return buf;
}

std::string MA::keyToString(const std::vector<uint64_t>& key) {
  char buf[512];
  size_t used = 0;
  buf[0] = 0;
  for (size_t i = 0; i < key.size() && used + 1 < sizeof buf; ++i) {
    int n = snprintf(buf + used, sizeof buf - used, i == 0 ? "%x" : " %x", uint32_t(key[i]));
    if (n < 0) break;
    used += size_t(n);
    // snprintf returns the length it wanted, which may pass the end of buf. Clamping used to the
    // last byte ends the loop and leaves a truncated but terminated string.
    if (used >= sizeof buf) used = sizeof buf - 1;
  }
  return buf;
}

// ---------------------------------------------------------------- sketch

bool MA::computeMinimizers(const char* seq, int len, const Param& p, uint32_t rid, std::vector<Minimizer>& out) {
  // Slides a window of w k-mers along seq and keeps the smallest x of each in a ring, m being the
  // current minimum and mb its slot. A minimum is written when it is replaced or leaves the
  // window, not when it is found, so out grows in position order. The result is false for bad
  // parameters or when a sequence longer than k gives no minimizer.
  out.clear();
  const int w = p.w, k = p.k;
  if (!(len > 0 && (w > 0 && w < 256) && (k > 0 && k <= 28))) {
    fprintf(stderr, "!(len > 0 && (w > 0 && w < 256) && (k > 0 && k <= 28)) len=%d w=%d k=%d\n", len, w, k);
    return false;
  }
  out.reserve(size_t(len * 1.25 / w));
  // With k at most 28 the mask covers at most 56 bits, which leaves the low byte of x free for the
  // span.
  const uint64_t mask = (uint64_t(1) << (2 * k)) - 1;
  const int shift = 2 * (k - 1);
  const uint64_t rid_hi = uint64_t(rid) << 32;
  uint64_t f = 0, r = 0;
  int l = 0;
  uint32_t span = 0;
  uint32_t runs[32];
  int run_head = 0, run_count = 0;
  Minimizer ring[256];
  for (int j = 0; j < w; ++j) ring[j] = Minimizer{kEmpty, 0};
  int b = 0, mb = 0;
  Minimizer m{kEmpty, 0};
  uint64_t last_y = 0;
  // The number of bases that completes the first window: w k-mers overlap in w + k - 1 bases. For
  // w = 10 and k = 15 that is 24.
  const int full = w + k - 1;
  for (int i = 0; i < len; ++i) {
    int c = base_code_table[static_cast<uint8_t>(seq[i])];
    Minimizer e{kEmpty, last_y};
    if (c > 3) {
      // An ambiguous base ends the run of k-mers: the pending minimum of the
      // last full window is kept, and the state starts afresh.
      if (l >= full && m.x != kEmpty) out.push_back(m);
      m = Minimizer{kEmpty, 0};
      l = 0;
      run_head = run_count = 0;
      span = 0;
      f = r = 0;
    } else {
      if (p.is_hpc) {
        int n = 1;
        while (i + n < len && base_code_table[static_cast<uint8_t>(seq[i + n])] == c) ++n;
        // A run of equal bases counts as one base, and i moves to the run's last base, so
        // positions refer to the end of the run. The span then sums the real lengths of the latest
        // k runs: runs of 1, 3 and 2 with k = 3 give 6.
        i += n - 1;
        if (run_count == 32) {  // k <= 28, so the oldest has left already
          span -= runs[run_head];
          run_head = (run_head + 1) & 31;
          --run_count;
        }
        runs[(run_head + run_count) & 31] = uint32_t(n);
        ++run_count;
        span += uint32_t(n);
        if (run_count > k) {
          span -= runs[run_head];
          run_head = (run_head + 1) & 31;
          --run_count;
        }
      } else {
        span = uint32_t(std::min(l + 1, k));
      }
      f = ((f << 2) | uint64_t(c)) & mask;
      // r holds the reverse complement: the complement 3 - c of the new base enters at the top
      // while f takes c at the bottom. For k = 3 and base codes 0, 1, 2, f becomes 6 and r becomes
      // 27.
      r = (r >> 2) | (uint64_t(3 - c) << shift);
      // A k-mer equal to its own reverse complement has no strand. It is skipped before l and the
      // ring advance, so it takes no place in the window.
      if (f == r) continue;
      uint32_t z = f > r ? 1 : 0;
      ++l;
      if (l >= k && span < 256) {
        // The smaller of the two strands is the code, so a sequence and its reverse complement
        // give the same one. With f = 6, r = 27 and a span of 3, x is 6 * 256 + 3 = 1539. A span
        // of 256 or more would not fit the low byte, so such a k-mer stays empty.
        e.x = (std::min(f, r) << 8) | span;
        // y packs the sequence id in the high 32 bits, then the position of the k-mer's last base,
        // then the strand in bit 0. For rid 3 and i = 10 on the reverse strand the low word is 21.
        // Within a chain, y therefore rises with position as long as i * 2 fits 32 bits.
        e.y = rid_hi + uint32_t(uint32_t(i) * 2u) + z;
        last_y = e.y;
      }
    }
    ring[b] = e;
    if (e.x <= m.x) {
      // The old minimum is written only if a full window before this k-mer had it, hence w + k and
      // not full. At l == full the first window is just closing, and a minimum replaced there was
      // never the minimum of a whole window.
      if (l >= w + k && m.x != kEmpty) out.push_back(m);
      m = e;
      mb = b;
    } else if (b == mb) {
      // The slot being overwritten held m, so m leaves the window. m.x is below e.x in this
      // branch, so m is a real entry and needs no test for kEmpty.
      if (l >= full) out.push_back(m);
      m = Minimizer{kEmpty, 0};
      // The ring is scanned from the oldest slot (b + 1) round to the newest (b), and <= lets the
      // latest tie win. The latest tie stays in the window longest, which puts off the next
      // rescan.
      for (int j = b + 1; j < w; ++j)
        if (ring[j].x <= m.x) m = ring[j], mb = j;
      for (int j = 0; j <= b; ++j)
        if (ring[j].x <= m.x) m = ring[j], mb = j;
      if (l >= full && m.x != kEmpty) {
        // Older entries that tie the new minimum are written at once, oldest first. m itself is
        // left out by its y, as it will be written when it is replaced or leaves.
        for (int j = b + 1; j < w; ++j)
          if (ring[j].x == m.x && ring[j].y != m.y) out.push_back(ring[j]);
        for (int j = 0; j <= b; ++j)
          if (ring[j].x == m.x && ring[j].y != m.y) out.push_back(ring[j]);
      }
    }
    // First full window: its other minima (older ties of m) are output now,
    // oldest first; m itself follows when it leaves or is replaced. This
    // comes after the update of m, so a k-mer completing the window that
    // ties m keeps the older one and one below m outputs none of them.
    if (l == full && m.x != kEmpty) {
      for (int j = b + 1; j < w; ++j)
        if (ring[j].x == m.x && ring[j].y != m.y) out.push_back(ring[j]);
      for (int j = 0; j <= b; ++j)
        if (ring[j].x == m.x && ring[j].y != m.y) out.push_back(ring[j]);
    }
    if (++b == w) b = 0;
  }
  // The last minimum is still pending here. It is written even when no window was ever full, so a
  // short sequence still gets a minimizer.
  if (m.x != kEmpty) out.push_back(m);
  if (!out.empty()) return true;
  // An empty result is accepted only for a sequence of at most k bases. A longer one, for instance
  // one made of ambiguous bases alone, is reported as false.
  return len <= k;
}

// ---------------------------------------------------------------- maps

void MA::CodeMap::rehash(size_t cap) {
  // cap must be a power of two: shift_ and mask are both derived from it, so 16 slots give a shift
  // of 60. The old table is freed first, and reserve comes before the advice so that assign is the
  // first touch of the pages. Keys and items are not moved, so entry numbers survive a rehash.
  std::vector<uint32_t>().swap(slots_);
  slots_.reserve(cap);
  hugeAdvise(slots_.data(), cap * sizeof(uint32_t));
  slots_.assign(cap, 0);
  shift_ = 64 - __builtin_ctzll(cap);
  size_t mask = cap - 1;
  for (size_t e = 0; e < keys_.size(); ++e) {
    size_t s = slotOf(hash(keys_[e]));
    while (slots_[s] != 0) s = (s + 1) & mask;
    // Slots hold the entry number plus one, which leaves 0 to mean an empty slot.
    slots_[s] = uint32_t(e + 1);
  }
}

uint32_t MA::CodeMap::insert(uint64_t code, bool* created) {
  // The table grows before the lookup once one more entry would pass three quarters full: 16 slots
  // take 12 entries, and the next insert doubles them. This keeps free slots in the table, which
  // the probe loop needs in order to end.
  if ((keys_.size() + 1) * 4 > slots_.size() * 3) rehash(std::max<size_t>(16, slots_.size() * 2));
  size_t mask = slots_.size() - 1;
  size_t s = slotOf(hash(code));
  for (;; s = (s + 1) & mask) {
    uint32_t v = slots_[s];
    if (v == 0) break;
    if (keys_[v - 1] == code) {
      if (created) *created = false;
      return v - 1;
    }
  }
  keys_.push_back(code);
  // A new code gets an empty item that the caller fills. The returned number is the insertion
  // order and indexes both keys_ and items_.
  items_.emplace_back();
  slots_[s] = uint32_t(keys_.size());
  if (created) *created = true;
  return uint32_t(keys_.size() - 1);
}

int64_t MA::CodeMap::indexOf(uint64_t code) const {
  const MinimerIndexItem* it = find(code);
  return it ? int64_t(it - items_.data()) : -1;
}

void MA::MultiKeyMap::rehash(size_t cap) {
  slots_.assign(cap, 0);
  size_t mask = cap - 1;
  for (size_t e = 0; e < items_.size(); ++e) {
    size_t s = hash(keys_.data() + e * L_) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = uint32_t(e + 1);
  }
}

uint32_t MA::MultiKeyMap::insert(const uint64_t* key) {
  // The table is kept at most half full, so 16 slots hold 8 keys and the ninth insert doubles
  // them. Keys lie end to end in keys_, L_ words per entry, so L_ must be set before the first
  // insert and stay fixed while entries exist.
  if ((items_.size() + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
  size_t mask = slots_.size() - 1;
  size_t s = hash(key) & mask;
  for (;; s = (s + 1) & mask) {
    uint32_t v = slots_[s];
    if (v == 0) break;
    if (same(v - 1, key)) return v - 1;
  }
  keys_.insert(keys_.end(), key, key + L_);
  items_.emplace_back();
  slots_[s] = uint32_t(items_.size());
  return uint32_t(items_.size() - 1);
}

// ---------------------------------------------------------------- index

bool MA::multiKey(const Minimizer* window, size_t L, uint64_t* key, bool* reversed) {
  // Compares the window's codes with the same codes read backwards and takes the smaller order as
  // the key, so both strands of a region give one key. Codes 9, 2, 5 become 5, 2, 9 with reversed
  // set. A window that reads the same both ways has no direction and gives false, with key and
  // reversed left unwritten.
  for (size_t a = 0, z = L - 1; a < L; ++a, --z) {
    uint64_t fa = window[a].x >> 8, ra = window[z].x >> 8;
    if (fa == ra) continue;
    bool keep = fa < ra;
    if (keep)
      for (size_t i = 0; i < L; ++i) key[i] = window[i].x >> 8;
    else
      for (size_t i = 0; i < L; ++i) key[i] = window[L - 1 - i].x >> 8;
    *reversed = !keep;
    return true;
  }
  return false;
}

void MA::MinimerIndex::addSequence(uint32_t rid, const char* name, uint64_t len, const std::vector<Minimizer>& chain) {
  // A second call with the same rid replaces the earlier chain. The minimizers are copied here and
  // enter the lookup maps when build runs.
  RefChain& rc = ref_chains[rid];
  rc.name = name;
  rc.len = len;
  rc.chain = chain;
}

const char* MA::MinimerIndex::chainName(uint32_t cid) const {
  auto it = ref_chains.find(cid);
  return it == ref_chains.end() ? "unknown" : it->second.name;
}

// Large arrays of the index ask for huge pages before they are first
// touched: far fewer page faults while building.
void MA::hugeAdvise(const void* p, size_t bytes) {
  // Blocks under 8 MB are left alone. The range is shrunk to whole 2 MB pages, start rounded up
  // and end rounded down, so memory of neighbouring blocks is not touched. The advice is a hint
  // and its result is ignored.
  if (bytes < (size_t(8) << 20)) return;
  uintptr_t b = (uintptr_t(p) + 0x1fffff) & ~uintptr_t(0x1fffff);
  uintptr_t e = (uintptr_t(p) + bytes) & ~uintptr_t(0x1fffff);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

namespace {

template <typename T>
void hugeResize(std::vector<T>& v, size_t n) {
  // The old contents are dropped, not carried over. reserve obtains untouched memory, the advice
  // follows, and resize then writes it for the first time.
  std::vector<T>().swap(v);
  v.reserve(n);
  MA::hugeAdvise(v.data(), n * sizeof(T));
  v.resize(n);
}

// Inverse of CodeMap::hash.
uint64_t codeOfHash(uint64_t v) {
  auto unxorshift = [](uint64_t x) { return x ^ (x >> 33); };  // 33 > 32: one step undoes it
  // The steps of the hash are undone in reverse order. Multiplying by an odd constant can be
  // undone modulo 2^64, so no information is lost and build can sort by hash alone and recover the
  // code here. A change to CodeMap::hash must be matched in this function.
  v = unxorshift(v);
  v *= 0x9cb4b2f8129337dbULL;  // inverse of 0xc4ceb9fe1a85ec53
  v = unxorshift(v);
  v *= 0x4f74430c22a54005ULL;  // inverse of 0xff51afd7ed558ccd
  v = unxorshift(v);
  return v;
}

// Sorts each item's occurrences (given as offset and count into pool), and
// fills the range pool with one range per run of equal cid.
void finishItems(std::vector<MA::MinimerIndexItem>& items, const std::vector<uint64_t>& offsets,
                 const std::vector<uint64_t>& counts, std::vector<uint64_t>& pool,
                 std::vector<MA::CidRange>& ranges) {
  ranges.clear();
  size_t nranges = 0;
  for (size_t e = 0; e < items.size(); ++e) {
    uint64_t* b = pool.data() + offsets[e];
    uint64_t* z = b + counts[e];
    // Occurrences must be sorted because the high half of y is the cid: after sorting, each cid
    // forms one run. This pass also counts the runs so that ranges is allocated once.
    if (!std::is_sorted(b, z)) std::sort(b, z);
    for (uint64_t* q = b; q < z; ++q)
      if (q == b || (q[0] >> 32) != (q[-1] >> 32)) ++nranges;
  }
  ranges.reserve(nranges);
  std::vector<uint64_t> roff(items.size());
  for (size_t e = 0; e < items.size(); ++e) {
    roff[e] = ranges.size();
    const uint64_t* b = pool.data() + offsets[e];
    uint64_t n = counts[e];
    for (uint64_t q = 0; q < n;) {
      uint32_t cid = uint32_t(b[q] >> 32);
      uint64_t t = q + 1;
      while (t < n && uint32_t(b[t] >> 32) == cid) ++t;
      // Range bounds count from the item's own first occurrence, not from the start of the pool.
      // Occurrences with cids 1, 1, 4 give the ranges (1, 0, 2) and (4, 2, 3).
      ranges.push_back(MA::CidRange{cid, uint32_t(q), uint32_t(t)});
      q = t;
    }
  }
  for (size_t e = 0; e < items.size(); ++e) {
    // The spans are raw pointers into pool and ranges, so they are set only after both have their
    // final size. Growing either vector later would leave them dangling.
    items[e].locs = MA::Span<uint64_t>{pool.data() + offsets[e], size_t(counts[e])};
    size_t rend = e + 1 < items.size() ? roff[e + 1] : ranges.size();
    items[e].cid_ranges = MA::Span<MA::CidRange>{ranges.data() + roff[e], rend - roff[e]};
  }
}

}  // namespace

void MA::MinimerIndex::build(const Param& p) {
  // Each entry's count, and per chain minimizer (chain order) whether its
  // code is of low quality.
  std::vector<uint64_t> counts;
  std::vector<char> lq_marks;
  size_t total = 0;
  // The single codes come first because their counts decide which minimizers are of low quality,
  // and those marks choose the windows that get multi keys. Marks and counts follow the order of
  // ref_chains, so each loop over the chains must use that same order.
  for (auto& [rid, rc] : ref_chains) total += rc.chain.size();
  if (!singles_from_file) {
    // Single codes: all minimizers sorted by code (a stable radix sort, so
    // each code's occurrences keep chain order, which is ascending y), then
    // one entry per run of equal codes with its occurrences in one pool.
    single_idx.clear();
    single_pool.clear();
    // Grouped by the code's hash (a bijection): one pass by its top bits,
    // then each bucket sorted in cache by (hash, y); so each code's
    // occurrences come out ascending, and the map fills front to back.
    struct CodeY {
      uint64_t h;
      uint64_t y;
      bool operator<(const CodeY& o) const { return h != o.h ? h < o.h : y < o.y; }
    };
    std::vector<CodeY> arr;
    hugeResize(arr, total);
    {
      std::vector<CodeY> tmp;
      hugeResize(tmp, total);
      size_t t = 0;
      for (auto& [rid, rc] : ref_chains)
        for (const Minimizer& mz : rc.chain) tmp[t++] = CodeY{CodeMap::hash(mz.x >> 8), mz.y};
      // Picks enough buckets for about 2048 entries each, with at most 20 bits. A total of
      // 1,000,000 gives top = 9, which is 512 buckets of about 1,950 entries.
      int top = 1;
      while ((size_t(1) << top) * 2048 < total && top < 20) ++top;
      const size_t nb = size_t(1) << top;
      std::vector<size_t> start(nb + 1, 0);
      // Counting at index + 1 makes the running sum turn start into each bucket's first position,
      // with start[i + 1] as its end. fillp is a separate copy because filling advances it, while
      // start is still needed for the sorts.
      for (const CodeY& c : tmp) ++start[(c.h >> (64 - top)) + 1];
      for (size_t i = 1; i <= nb; ++i) start[i] += start[i - 1];
      std::vector<size_t> fillp(start.begin(), start.end() - 1);
      for (const CodeY& c : tmp) arr[fillp[c.h >> (64 - top)]++] = c;
      // Equal hashes share their top bits, so a code's run cannot cross a bucket border, and the
      // sorted buckets together form one sorted array.
      for (size_t i = 0; i < nb; ++i) std::sort(arr.begin() + start[i], arr.begin() + start[i + 1]);
    }
    size_t unique = 0;
    for (size_t t = 0; t < total; ++t) unique += t == 0 || arr[t].h != arr[t - 1].h;
    single_idx.reserve(unique);
    hugeAdvise(single_idx.keys_.data(), unique * sizeof(uint64_t));
    hugeAdvise(single_idx.items_.data(), unique * sizeof(MinimerIndexItem));
    hugeResize(single_pool, total);
    std::vector<uint64_t> offsets;
    offsets.reserve(unique);
    counts.reserve(unique);
    // Chain minimizers of low-quality codes, found back by their y values.
    std::vector<char> lq_flag(total, 0);
    std::map<uint32_t, size_t> chain_base;
    {
      size_t b = 0;
      for (auto& [rid, rc] : ref_chains) chain_base[rid] = b, b += rc.chain.size();
    }
    // Turns an occurrence back into its chain minimizer: the high half of y names the chain, and a
    // binary search by y finds the place in it. chain_base then gives the index in the
    // concatenated order that the multi-key pass reads.
    auto markLq = [&](uint64_t y) {
      uint32_t rid = uint32_t(y >> 32);
      const std::vector<Minimizer>& ch = ref_chains[rid].chain;
      auto it = std::lower_bound(ch.begin(), ch.end(), y, [](const Minimizer& m, uint64_t v) { return m.y < v; });
      if (it != ch.end() && it->y == y) {
        lq_flag[chain_base[rid] + size_t(it - ch.begin())] = 1;
      } else {  // positions wrapped: not in y order
        for (size_t j = 0; j < ch.size(); ++j)
          if (ch[j].y == y) lq_flag[chain_base[rid] + j] = 1;
      }
    };
    for (size_t t = 0; t < total;) {
      size_t z = t + 1;
      while (z < total && arr[z].h == arr[t].h) ++z;
      single_idx.insertNew(codeOfHash(arr[t].h));
      offsets.push_back(t);
      counts.push_back(z - t);
      for (size_t q = t; q < z; ++q) single_pool[q] = arr[q].y;
      if (int64_t(z - t) > int64_t(p.low_qual_minimizer_cnt))
        for (size_t q = t; q < z; ++q) markLq(arr[q].y);
      t = z;
    }
    single_idx.items_.resize(single_idx.keys_.size());
    finishItems(single_idx.items_, offsets, counts, single_pool, single_range_pool);
    lq_marks.swap(lq_flag);
  } else {
    // Occurrences restored from a file: keep them, order them, derive ranges.
    std::vector<uint64_t> offsets(single_idx.items_.size());
    counts.resize(single_idx.items_.size());
    for (size_t e = 0; e < offsets.size(); ++e) {
      // The offsets are read from the spans before finishItems replaces them. This works only
      // while the spans still point into single_pool.
      offsets[e] = uint64_t(single_idx.items_[e].locs.ptr - single_pool.data());
      counts[e] = single_idx.items_[e].locs.n;
    }
    finishItems(single_idx.items_, offsets, counts, single_pool, single_range_pool);
    lq_marks.reserve(total);
    for (auto& [rid, rc] : ref_chains)
      for (const Minimizer& mz : rc.chain) {
        int64_t e = single_idx.indexOf(mz.x >> 8);
        // A code absent from the map counts as not of low quality.
        lq_marks.push_back(e >= 0 && int64_t(counts[e]) > int64_t(p.low_qual_minimizer_cnt));
      }
  }

  // Multi keys of the windows rich in low-quality codes.
  const size_t L = p.multi_minimizer_num;
  multi_idx.clear();
  multi_pool.clear();
  multi_range_pool.clear();
  multi_idx.L_ = L;
  std::vector<std::pair<uint32_t, uint64_t>> occ;  // entry, y
  std::vector<uint64_t> mcounts;
  if (L > 0) {
    std::vector<uint32_t> lq_accu;
    std::vector<uint64_t> key(L);
    const double need = double(L) * p.multi_lq_ratio;
    size_t base = 0;
    for (auto& [rid, rc] : ref_chains) {
      const std::vector<Minimizer>& ch = rc.chain;
      size_t n = ch.size();
      lq_accu.assign(n + 1, 0);
      // lq_accu is a running count, so a window's number of low-quality minimizers is one
      // subtraction: marks 1, 0, 1 give 0, 1, 1, 2, and the window of the last two holds 2 - 1 =
      // 1.
      for (size_t j = 0; j < n; ++j) lq_accu[j + 1] = lq_accu[j] + (lq_marks[base + j] ? 1 : 0);
      // base moves on before the length test, because a chain too short for a window still takes
      // up its share of lq_marks.
      base += n;
      if (n < L) continue;
      for (size_t i = 0; i + L <= n; ++i) {
        ASM_CHECK_IN(i + L < lq_accu.size(), "build");
        if (double(lq_accu[i + L] - lq_accu[i]) < need) continue;
        bool rev = false;
        if (!multiKey(ch.data() + i, L, key.data(), &rev)) continue;
        // The occurrence is placed at the minimizer that comes last in key order: the window's
        // last one for a forward key, its first for a reversed key. Bit 0 then holds the key's
        // direction and replaces the strand of that minimizer.
        uint64_t y = rev ? (ch[i].y | 1) : (ch[i + L - 1].y & ~uint64_t(1));
        size_t before = multi_idx.items_.size();
        uint32_t e = multi_idx.insert(key.data());
        if (multi_idx.items_.size() > before) mcounts.push_back(0);
        ++mcounts[e];
        occ.emplace_back(e, y);
      }
    }
  }
  std::vector<uint64_t> offsets(mcounts.size());
  uint64_t acc = 0;
  // Occurrences were collected in chain order because the size of each entry was not known yet.
  // Running sums now give each entry its block in the pool: counts 2, 1, 3 give offsets 0, 2, 3
  // and a pool of 6.
  for (size_t e = 0; e < mcounts.size(); ++e) offsets[e] = acc, acc += mcounts[e];
  multi_pool.assign(acc, 0);
  {
    std::vector<uint64_t> fill(offsets);
    for (auto& [e, y] : occ) multi_pool[fill[e]++] = y;
  }
  finishItems(multi_idx.items_, offsets, mcounts, multi_pool, multi_range_pool);
  model_ready = true;
}

void MA::MinimerIndex::pruneFrequent(size_t max_occ) {
  // Builds a new map of the codes with at most max_occ occurrences, which renumbers the entries.
  // The copied items still point into the existing pools, so those must stay as they are. Multi
  // keys are not changed.
  CodeMap kept;
  kept.reserve(single_idx.size());
  for (size_t e = 0; e < single_idx.size(); ++e) {
    if (single_idx.items_[e].locs.size() > max_occ) continue;
    uint32_t ne = kept.insert(single_idx.keys_[e], nullptr);
    kept.items_[ne] = single_idx.items_[e];
  }
  single_idx = std::move(kept);
}

void MA::getRefMinimizers(const MinimerIndex& idx, uint32_t rid, uint32_t start, uint32_t end,
                          std::vector<Minimizer>& out) {
  out.clear();
  auto it = idx.ref_chains.find(rid);
  if (it == idx.ref_chains.end()) return;
  const std::vector<Minimizer>& ch = it->second.chain;
  // The bounds are built in the same layout as y, so one binary search covers both chain and
  // position. The chain must be in ascending y order. An unknown rid leaves out empty.
  uint64_t lo = (uint64_t(rid) << 32) + uint64_t(start) * 2;
  uint64_t hi = (uint64_t(rid) << 32) + uint64_t(end) * 2 + 1;
  auto cmp = [](const Minimizer& m, uint64_t v) { return m.y < v; };
  auto b = std::lower_bound(ch.begin(), ch.end(), lo, cmp);
  auto e = std::lower_bound(b, ch.end(), hi, cmp);
  out.assign(b, e);
}

// ---------------------------------------------------------------- index file

namespace {

struct FileWriter {
  FILE* f;
  bool ok = true;
  void put(const void* p, size_t n) {
    // The first failure sticks and later writes do nothing, so a caller may write several fields
    // and test ok once. Values go out in the machine's own byte order.
    if (ok && fwrite(p, 1, n, f) != n) ok = false;
  }
  void u64(uint64_t v) { put(&v, 8); }
  void u32(uint32_t v) { put(&v, 4); }
};

struct FileReader {
  FILE* f;
  uint64_t left;  // bytes not yet read
  bool get(void* p, size_t n) {
    // Refusing a read beyond left keeps the count in step with the file, which the size checks in
    // loadIndex rely on.
    if (n > left) return false;
    if (fread(p, 1, n, f) != n) return false;
    left -= n;
    return true;
  }
  bool u64(uint64_t& v) { return get(&v, 8); }
  bool u32(uint32_t& v) { return get(&v, 4); }
};

}  // namespace

bool MA::saveIndex(const char* path, const MinimerIndex& idx) {
  // Written under a temporary name beside the target and renamed into place
  // when complete, so a failed save leaves no partial file.
  OutputFile out;
  FILE* f = nullptr;
  try {
    out.open(path);
    f = fopen(out.path().c_str(), "w");
  } catch (const std::exception&) {
    f = nullptr;
  }
  if (!f) {
    out.discard();
    fprintf(stderr, "Error : Failed to open file %s to save MinimerIndex\n", path);
    throw std::runtime_error("Failed to open file to save MinimerIndex");
  }
  FileWriter w{f};
  // The order is marker, number of codes, each code with its count and occurrences, number of
  // chains, each chain with rid, length and minimizers, and the marker again. loadIndex reads the
  // same order, so both must change together. Chain names, ranges and multi keys are not stored.
  w.u64(kFileMarker);
  w.u64(idx.single_idx.size());
  for (size_t e = 0; e < idx.single_idx.size() && w.ok; ++e) {
    const MinimerIndexItem& it = idx.single_idx.item(e);
    w.u64(idx.single_idx.code(e));
    w.u64(it.locs.size());
    w.put(it.locs.data(), 8 * it.locs.size());
  }
  w.u64(idx.ref_chains.size());
  for (auto& [rid, rc] : idx.ref_chains) {
    if (!w.ok) break;
    w.u32(rid);
    w.u64(rc.len);
    w.u64(rc.chain.size());
    for (const Minimizer& mz : rc.chain) {
      w.u64(mz.x);
      w.u64(mz.y);
    }
  }
  w.u64(kFileMarker);
  // errno is saved at once because the flush and close that follow may change it. Each later step
  // records its own error only if nothing failed before, so the message names the first cause.
  int err = w.ok ? 0 : errno;
  if (fflush(f) != 0 && w.ok) w.ok = false, err = errno;
  if (fclose(f) != 0 && w.ok) w.ok = false, err = errno;
  if (w.ok) {
    try {
      out.finish();
    } catch (const std::exception&) {
      w.ok = false;
      err = errno;
    }
  }
  if (!w.ok) {
    out.discard();
    fprintf(stderr, "Error : Failed to write MinimerIndex to %s: %s\n", path, strerror(err ? err : EIO));
    return false;
  }
  return true;
}

bool MA::loadIndex(const char* path, MinimerIndex& idx) {
  FILE* f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "Error : Failed to open file %s to load MinimerIndex\n", path);
    throw std::runtime_error("Failed to open file to load MinimerIndex");
  }
  // Every count is checked against the bytes left (all of them when the
  // size is unknown, as for a pipe).
  uint64_t size = ~uint64_t(0);
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t end = ftello(f);
    if (end >= 0) size = uint64_t(end);
    if (fseeko(f, 0, SEEK_SET) != 0) size = ~uint64_t(0);
  }
  FileReader r{f, size};
  // Everything is read into a separate index and moved to idx at the end, so a corrupted file
  // leaves the caller's index as it was. Failing to open the file throws, while bad contents
  // return false.
  MinimerIndex fresh;
  auto fail = [&]() {
    fprintf(stderr, "Error : corrupted idx file %s due to prefix check\n", path);
    fclose(f);
    return false;
  };
  uint64_t marker = 0;
  if (!r.u64(marker) || marker != kFileMarker) return fail();
  uint64_t S = 0;
  // An entry takes at least 16 bytes, its code and its count, so a larger S cannot be genuine and
  // is refused before memory is reserved for it. The later checks work alike: 8 bytes per
  // occurrence, 20 per chain header, 16 per minimizer.
  if (!r.u64(S) || S > r.left / 16) return fail();
  // Sized once: the entries come in the saved map's (hash) order, which a
  // growing table would pile up at its front.
  fresh.single_idx.reserve(size_t(S));
  std::vector<uint64_t> offsets, counts;
  for (uint64_t s = 0; s < S; ++s) {
    uint64_t code = 0, m = 0;
    if (!r.u64(code) || !r.u64(m) || m > r.left / 8) return fail();
    bool created = false;
    uint32_t e = fresh.single_idx.insert(code, &created);
    if (created) {
      offsets.push_back(0);
      counts.push_back(0);
    }
    // Offsets are kept instead of pointers because the pool may move as it grows; the spans are
    // made after the last entry. A code that appears twice keeps the occurrences of its later
    // entry.
    offsets[e] = fresh.single_pool.size();
    counts[e] = m;
    fresh.single_pool.resize(fresh.single_pool.size() + m);
    if (m && !r.get(fresh.single_pool.data() + offsets[e], 8 * m)) return fail();
  }
  for (size_t e = 0; e < offsets.size(); ++e)
    fresh.single_idx.items_[e].locs = Span<uint64_t>{fresh.single_pool.data() + offsets[e], size_t(counts[e])};
  uint64_t R = 0;
  if (!r.u64(R) || R > r.left / 20) return fail();
  for (uint64_t c = 0; c < R; ++c) {
    uint32_t rid = 0;
    uint64_t len = 0, m = 0;
    if (!r.u32(rid) || !r.u64(len) || !r.u64(m) || m > r.left / 16) return fail();
    RefChain& rc = fresh.ref_chains[rid];
    rc.name = "unknown";
    rc.len = len;
    if (m > 0) {
      rc.chain.resize(m);
      for (uint64_t j = 0; j < m; ++j)
        if (!r.u64(rc.chain[j].x) || !r.u64(rc.chain[j].y)) return fail();
    }
  }
  if (!r.u64(marker) || marker != kFileMarker) return fail();
  fclose(f);
  // The loaded index has no chain ranges or multi keys yet: build makes it
  // ready for the searches.
  fresh.model_ready = false;
  fresh.singles_from_file = true;
  idx = std::move(fresh);
  return true;
}

// ---------------------------------------------------------------- labels

namespace {

// The shared labelling steps. sink(i, item, lq) for found single codes,
// msink(i, reversed, item) for found multi keys; returns false (strict) at the
// first absent code or key.
template <typename SSink, typename MSink>
bool labelChain(const MA::MinimerIndex& idx, const std::vector<MA::Minimizer>& q, const MA::Param& p, bool strict,
                SSink sink, MSink msink) {
  const size_t n = q.size();
  const size_t L = p.multi_minimizer_num;
  thread_local std::vector<uint32_t> lq_accu;
  thread_local std::vector<uint64_t> key;
  // The buffers are kept per thread to avoid allocating on each call, so the running counts must
  // be reset here.
  lq_accu.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const MA::MinimerIndexItem* it = idx.single_idx.find(q[i].x >> 8);
    bool lq = false;
    if (it) {
      lq = int32_t(it->locs.size()) > p.low_qual_minimizer_cnt;
      sink(i, it);
    } else if (strict) {
      return false;
    }
    // An absent code counts as not of low quality, as in build.
    lq_accu[i + 1] = lq_accu[i] + (lq ? 1 : 0);
  }
  if (L == 0 || n < L) return true;
  key.resize(L);
  const double need = double(L) * p.multi_lq_ratio;
  for (size_t i = 0; i + L <= n; ++i) {
    // This is the window test that build applies, so a window is looked up only where build would
    // have stored a key. Other values of the ratio or the count limit than those used in build
    // would make the two disagree.
    if (double(lq_accu[i + L] - lq_accu[i]) < need) continue;
    bool rev = false;
    if (!MA::multiKey(q.data() + i, L, key.data(), &rev)) continue;
    // A map built for another key length cannot hold this key, so the key is treated as absent,
    // which makes a strict call fail.
    const MA::MinimerIndexItem* it = idx.multi_idx.keyLength() == L ? idx.multi_idx.find(key.data()) : nullptr;
    if (it)
      msink(i, rev, it);
    else if (strict)
      return false;
  }
  return true;
}

void dumpLabels(const std::vector<MA::Minimizer>& q, const MA::Labels& s, const MA::MultiLabels& m) {
  fprintf(stderr, "lableIndex for chain %d : ", int(q.size()));
  for (size_t i = 0; i < q.size(); ++i) {
    fprintf(stderr, "%d:%s:", int(i), q[i].toString().c_str());
    if (s[i]) fprintf(stderr, "S%d", int(s[i]->locs.size()));
    if (m[i].second) fprintf(stderr, "M%c%d", m[i].first ? '-' : '+', int(m[i].second->locs.size()));
    fprintf(stderr, " ");
  }
  fprintf(stderr, "\n");
}

}  // namespace

void MA::lableIndex(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p, Labels& single_hq,
                    Labels& single_lq, MultiLabels& multi_hq, MultiLabels& multi_lq) {
  // Each of the four arrays gets one slot per query minimizer, and a found label goes to either
  // the hq or the lq array of its kind, by its number of occurrences. A multi label at i stands
  // for the window that starts at i.
  const size_t n = query.size();
  single_hq.assign(n, nullptr);
  single_lq.assign(n, nullptr);
  multi_hq.assign(n, {false, nullptr});
  multi_lq.assign(n, {false, nullptr});
  {
    MA_PHASE(t, "MinimizerAligner::lableIndex");
    labelChain(
        idx, query, p, false,
        [&](size_t i, const MinimerIndexItem* it) {
          if (int32_t(it->locs.size()) <= p.low_qual_minimizer_cnt)
            single_hq[i] = it;
          else
            single_lq[i] = it;
        },
        [&](size_t i, bool rev, const MinimerIndexItem* it) {
          if (uint64_t(it->locs.size()) <= uint64_t(int64_t(p.low_qual_minimizer_cnt)))
            multi_hq[i] = {rev, it};
          else
            multi_lq[i] = {rev, it};
        });
  }
  if (p.debug > 2) {
    fprintf(stderr, "lableIndex for chain %d : ", int(n));
    for (size_t i = 0; i < n; ++i) {
      fprintf(stderr, "%d:%s:", int(i), query[i].toString().c_str());
      if (single_hq[i]) fprintf(stderr, "SH%d", int(single_hq[i]->locs.size()));
      if (single_lq[i]) fprintf(stderr, "SL%d", int(single_lq[i]->locs.size()));
      if (multi_hq[i].second)
        fprintf(stderr, "MH%c%d", multi_hq[i].first ? '-' : '+', int(multi_hq[i].second->locs.size()));
      if (multi_lq[i].second)
        fprintf(stderr, "ML%c%d", multi_lq[i].first ? '-' : '+', int(multi_lq[i].second->locs.size()));
      fprintf(stderr, " ");
    }
    fprintf(stderr, "\n");
  }
}

void MA::MinimerIndex::lableIndex(const std::vector<Minimizer>& query, const Param& p, Labels& singles,
                                  MultiLabels& multis) const {
  singles.assign(query.size(), nullptr);
  multis.assign(query.size(), {false, nullptr});
  {
    MA_PHASE(t, "MinimizerAligner::lableIndex");
    labelChain(
        *this, query, p, false, [&](size_t i, const MinimerIndexItem* it) { singles[i] = it; },
        [&](size_t i, bool rev, const MinimerIndexItem* it) { multis[i] = {rev, it}; });
  }
  if (p.debug > 2) dumpLabels(query, singles, multis);
}

bool MA::MinimerIndex::lableIndexPerfect(const std::vector<Minimizer>& query, const Param& p, Labels& singles,
                                         MultiLabels& multis) const {
  singles.assign(query.size(), nullptr);
  multis.assign(query.size(), {false, nullptr});
  bool ok;
  {
    MA_PHASE(t, "MinimizerAligner::lableIndex");
    ok = labelChain(
        *this, query, p, true, [&](size_t i, const MinimerIndexItem* it) { singles[i] = it; },
        [&](size_t i, bool rev, const MinimerIndexItem* it) { multis[i] = {rev, it}; });
  }
  // The strict search stopped at its first absent code or key, so singles and multis may be partly
  // filled here.
  if (!ok) return false;
  if (p.debug > 2) dumpLabels(query, singles, multis);
  return true;
}

// ---------------------------------------------------------------- seeds

int MA::selectSeedLabels(const Param& p, const Labels& singles, const MultiLabels& multis, std::vector<int>& flags) {
  // Chooses labels until enough query minimizers are covered: first those with few occurrences,
  // then multi keys, then frequent singles. Flags 1 and 2 mark a single and a multi label; 4 and 8
  // mark the same two kinds when added after hq_target was reached.
  const size_t n = singles.size();
  const uint64_t L = p.multi_minimizer_num;
  const uint64_t W = multiMask(L);
  // Coverage is one 64-bit word, so positions are taken modulo 64: minimizers 3 and 67 share a
  // bit, and cover is at most 64. Bits shifted past the top are dropped.
  auto multiBits = [&](size_t i) { return W << (i % 64); };
  flags.assign(n, 0);
  uint64_t mask = 0;
  size_t found = 0;
  uint64_t hq_items = 0, ml_items = 0, sl_items = 0;
  const int64_t lqc = p.low_qual_minimizer_cnt;
  for (size_t i = 0; i < n; ++i) {
    if (!singles[i]) continue;
    ++found;
    if (int64_t(singles[i]->locs.size()) <= lqc) {
      hq_items += singles[i]->locs.size();
      mask |= uint64_t(1) << (i % 64);
      flags[i] |= 1;
    }
  }
  for (size_t i = 0; i < n && i < multis.size(); ++i) {
    if (!multis[i].second || int64_t(multis[i].second->locs.size()) > lqc) continue;
    hq_items += multis[i].second->locs.size();
    mask |= multiBits(i);
    flags[i] |= 2;
  }
  uint64_t hq_target, min_cover;
  if (found >= 10) {
    hq_target = sat_cast<uint64_t>(double(found) * p.hq_cover_ratio);
    min_cover = sat_cast<uint64_t>(double(found) * p.min_cover_ratio);
  } else {
    // With fewer than 10 found singles both targets are the full number, so 9 found ask for 9
    // covered. From 10 on the ratios apply: 40 found at a ratio of 0.5 ask for 20.
    hq_target = min_cover = found;
  }
  uint64_t cover = uint64_t(__builtin_popcountll(mask));
  if (p.debug > 1)
    fprintf(stderr, "chain_len %d tot_single %d min_cover %d hq_cover %d hq_items %d ", int(n), int(found),
            int(min_cover), int(cover), int(hq_items));
  bool multi_added = true;
  while (cover < min_cover && multi_added) {
    multi_added = false;
    size_t best = 0;
    uint64_t best_cost = 0;
    bool have = false;
    for (size_t i = 0; i < n && i < multis.size(); ++i) {
      if (!multis[i].second || (flags[i] & 2)) continue;
      uint64_t add = multiBits(i) & ~mask;
      if (!add) continue;
      // The cost is occurrences per newly covered minimizer, in whole numbers: 300 occurrences for
      // 3 new bits cost 100 and beat 120 for 1. On equal cost the earliest position wins. A label
      // already chosen with flag 8 passes the flag test above but adds no new bit, so it is not
      // taken twice.
      uint64_t cost = multis[i].second->locs.size() / uint64_t(__builtin_popcountll(add));
      if (!have || cost < best_cost) best = i, best_cost = cost, have = true;
    }
    if (!have) break;
    flags[best] |= cover < hq_target ? 2 : 8;
    mask |= multiBits(best);
    ml_items += multis[best].second->locs.size();
    cover = uint64_t(__builtin_popcountll(mask));
    multi_added = true;
  }
  while (cover < min_cover) {
    size_t best = 0;
    uint64_t best_cnt = 0;
    bool have = false;
    for (size_t i = 0; i < n; ++i) {
      if (!singles[i] || (flags[i] & 1)) continue;
      // Minimizers already covered, also by a multi key, are passed over. Each round therefore
      // sets one new bit, and the loop ends at min_cover or when no candidate is left.
      if (mask & (uint64_t(1) << (i % 64))) continue;
      uint64_t cnt = singles[i]->locs.size();
      if (!have || cnt < best_cnt) best = i, best_cnt = cnt, have = true;
    }
    if (!have) break;
    flags[best] |= cover < hq_target ? 1 : 4;
    mask |= uint64_t(1) << (best % 64);
    sl_items += best_cnt;
    cover = uint64_t(__builtin_popcountll(mask));
  }
  if (p.debug > 1)
    fprintf(stderr, " final_cover %d ml_items %d sl_items %d\n", int(cover), int(ml_items), int(sl_items));
  // The value can be below min_cover when the labels ran out first.
  return int(cover);
}

void MA::MinimerIndex::selectIndexSeeds(const Param& p, const std::vector<Minimizer>& query,
                                        std::vector<std::pair<uint64_t, uint64_t>>& seeds) const {
  const size_t n = query.size();
  std::vector<std::pair<uint64_t, uint64_t>> ent(n);
  for (size_t i = 0; i < n; ++i) {
    const MinimerIndexItem* it = single_idx.find(query[i].x >> 8);
    // An absent code gets a count of 0, so it sorts to the front and is picked like a very rare
    // one.
    ent[i] = {i, it ? it->locs.size() : 0};
  }
  // Equal counts keep query order, so the choice is the same on every run.
  std::stable_sort(ent.begin(), ent.end(), [](auto& a, auto& b) { return a.second < b.second; });
  std::vector<char> covered(n, 0);
  // Seeds are appended to what the caller already has, so the diagnostics start from here.
  size_t first = seeds.size();
  for (auto& e : ent) {
    size_t i = e.first;
    if (covered[i]) continue;
    seeds.push_back(e);
    covered[i] = 1;
    uint32_t pi = query[i].pos();
    for (size_t j = i; j-- > 0;) {
      // Positions ascend along the query, so the scan can stop at the first one more than k away.
      // For k = 15 a seed at 100 covers neighbours from 85 to 115, and these are not picked later.
      if (pi - query[j].pos() > uint32_t(p.k)) break;
      covered[j] = 1;
    }
    for (size_t j = i + 1; j < n; ++j) {
      if (query[j].pos() - pi > uint32_t(p.k)) break;
      covered[j] = 1;
    }
  }
  if (p.debug > 1) {
    fprintf(stderr, "chainidx_sel %d :", int(seeds.size() - first));
    for (size_t s = first; s < seeds.size(); ++s) fprintf(stderr, "%zu:%zu ", size_t(seeds[s].first), size_t(seeds[s].second));
    fprintf(stderr, "\n");
  }
}

void MA::MinimerIndex::indexSel(const Param& p, const std::vector<Minimizer>& query_fwd,
                                const std::vector<Minimizer>& query_rev,
                                std::vector<std::pair<uint64_t, uint64_t>> seeds[2]) const {
  MA_PHASE(t, "MinimizerAligner::initSeed::index_sel");
  selectIndexSeeds(p, query_fwd, seeds[0]);
  selectIndexSeeds(p, query_rev, seeds[1]);
}
