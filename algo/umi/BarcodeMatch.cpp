// Correction of one cluster by the by-match model: items per tag value,
// packing, the all-pairs, segment and minimizer searches, the singleton and
// directional rules, and the merges. Work on large clusters is split into
// tasks on the caller's pool; merges are applied only after every task of a
// step has finished, so results do not depend on the thread count.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <unordered_set>

#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/BarcodeMatchScan.h"
#include "algo/umi/UmiUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/startupswitches.h"
#include "readdata/read.h"

template <class Cluster>
void findTagTexts(const BarcodeECCModelBase& model, const Cluster& source, size_t begin, size_t end, FoundTag* found);
template <class Cluster, class M>
void groupFoundByTag(const BarcodeECCModelBase& model, const Cluster& source, TagGroupTable<M>& table,
                     Cluster& untagged, SmallStringStore& store, const FoundTag* found);
template <class Cluster, class M>
void prefillTagGroups(const Cluster& source, const TagGroupEntries<M>& entries, std::deque<Cluster>& out,
                      size_t base);
template <class Cluster, class M>
void finishTagGroups(const TagGroupEntries<M>& entries, std::deque<Cluster>& out, size_t base);
template <class Cluster>
void copyUntaggedFields(const Cluster& source, Cluster& untagged);
template <class Cluster>
void fillGroupFields(const Cluster& source, const TagKey& key, Cluster& c);
template <class Cluster, class M>
void appendTagGroups(const Cluster& source, TagGroupTable<M>& table, std::deque<Cluster>& out, thread_coop* pool,
                     const TagGroupEntries<M>* entries, size_t reserved);

namespace {

std::atomic<uint64_t> comparisons{0};

// Runs a step's tasks on at most one pool task per worker, each taking the
// next task from a shared counter: a step of thousands of small tasks costs
// the pool a few queue entries and wake-ups instead of one per task. Every
// task runs; the first failure in task order is rethrown.
// The step ends when its last task has ended, not when every pool task has
// run: a worker woken late (descheduled, or busy elsewhere) finds the
// counter spent and leaves without holding up the step. What such a late
// task touches lives in a block it shares.
// side, when given and set, is cleared and run once on the calling thread
// while the pool runs the tasks (serial work that does not depend on them);
// its failure is rethrown after the tasks have ended.
void runTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& task,
              std::function<void()>* side = nullptr) {
  const size_t runners = pool ? std::min(n, std::max<size_t>(1, pool->workers.size())) : 1;
  // Taken out before any task is queued: tasks that run steps of their own
  // find it cleared.
  std::function<void()> sideJob;
  if (side && *side) {
    sideJob = std::move(*side);
    *side = nullptr;
  }
  auto runSide = [&sideJob]() {
    if (sideJob) sideJob();
  };
  if (runners < 2) {
    runSide();
    run_each(pool, n, task);
    return;
  }
  // task and errors are read only by a pool task that took an index below
  // n, which the step waits for.
  struct Step {
    std::atomic<size_t> next{0}, done{0};
    size_t n = 0;
    const std::function<void(size_t)>* task = nullptr;
    std::exception_ptr* errors = nullptr;
  };
  std::vector<std::exception_ptr> errors(n);
  auto step = std::make_shared<Step>();
  step->n = n;
  step->task = &task;
  step->errors = errors.data();
  for (size_t r = 0; r < runners; ++r)
    pool->submit([step, pool] {
      for (size_t i; (i = step->next.fetch_add(1, std::memory_order_relaxed)) < step->n;) {
        try {
          (*step->task)(i);
        } catch (...) {
          step->errors[i] = std::current_exception();
        }
        if (step->done.fetch_add(1, std::memory_order_acq_rel) + 1 == step->n) pool->wake();
      }
    });
  std::exception_ptr sideError;
  try {
    runSide();
  } catch (...) {
    sideError = std::current_exception();
  }
  pool->help_until([&step, n] { return step->done.load(std::memory_order_acquire) == n; });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  if (sideError) std::rethrow_exception(sideError);
}
void runTasks(thread_coop* pool, std::vector<std::function<void()>>& tasks, std::function<void()>* side = nullptr) {
  runTasks(pool, tasks.size(), [&tasks](size_t i) { tasks[i](); }, side);
}

bool rankGreater(const GroupItem* a, const GroupItem* b) { return rankLess(*b, *a); }

// Sorts v by the rank of item(v[i]) ascending (rankLess): on keys held
// side by side (segKey, count and the tag's first sixteen bytes,
// zero-padded and read big-endian, which order as the bytewise comparison
// with the shorter tag first does: tags hold no NUL), falling back to
// rankLess only where those agree, and to the place in v last (the order is
// total, so any sort gives the same result). Long vectors are sorted by a
// stable byte-wise radix sort of those keys (bytes equal in every key
// skipped), then runs of equal keys by the full order.
// Keys of sortByRank, and the calling thread's key vectors of its last
// sort (fresh vectors of thousands of keys cost a page fault per 4 KiB).
struct RankKey {
  uint64_t w[4];  // segKey, count (sign bit flipped), tag bytes 0-7, 8-15
  size_t at;
};
// Kept up to this many entries (1.25 MiB of keys).
constexpr size_t kSpareKeys = size_t{1} << 15;
struct RankScratch {
  std::vector<RankKey> keys, merged;
};
RankScratch& rankScratch() {
  static thread_local RankScratch s;
  return s;
}

inline uint64_t tagBytesBE(const GroupItem& g, size_t from) {
  uint64_t p = 0;
  const size_t len = static_cast<size_t>(std::max<int64_t>(g.tagLen, 0));
  const size_t n = len > from ? std::min<size_t>(len - from, 8) : 0;
  for (size_t k = 0; k < n; ++k)
    p |= static_cast<uint64_t>(static_cast<unsigned char>(g.tag[from + k])) << (56 - 8 * k);
  return p;
}

// Sorts keys[0, n) stably by w[0..3] (w[0] most significant) into keys;
// tmp is scratch of n keys.
void radixSortKeys(std::vector<RankKey>& keys, std::vector<RankKey>& tmp) {
  const size_t n = keys.size();
  uint64_t diff[4] = {0, 0, 0, 0};
  for (size_t i = 1; i < n; ++i)
    for (int w = 0; w < 4; ++w) diff[w] |= keys[i].w[w] ^ keys[0].w[w];
  tmp.resize(n);
  size_t count[256];
  for (int w = 3; w >= 0; --w) {
    for (int shift = 0; shift < 64; shift += 8) {
      if (((diff[w] >> shift) & 0xff) == 0) continue;
      std::fill(std::begin(count), std::end(count), size_t{0});
      for (size_t i = 0; i < n; ++i) ++count[(keys[i].w[w] >> shift) & 0xff];
      size_t sum = 0;
      for (size_t& c : count) {
        const size_t here = c;
        c = sum;
        sum += here;
      }
      for (size_t i = 0; i < n; ++i) tmp[count[(keys[i].w[w] >> shift) & 0xff]++] = keys[i];
      keys.swap(tmp);
    }
  }
}

// One packed rank key: the count and the tag in as few bits as order
// allows, and the place in v.
struct PackedRankKey {
  uint64_t key;
  uint32_t at;
};
struct PackedRankScratch {
  std::vector<PackedRankKey> a, b;
};
PackedRankScratch& packedRankScratch() {
  static thread_local PackedRankScratch s;
  return s;
}

// Stable radix sort of a by the low `bits` bits of its keys (t: scratch);
// order takes the places in the sorted order.
void sortPackedKeys(std::vector<PackedRankKey>& a, std::vector<PackedRankKey>& t, int bits,
                    std::vector<uint32_t>& order) {
  const size_t n = a.size();
  t.resize(n);
  constexpr int kDigit = 11;
  uint32_t count[size_t{1} << kDigit];
  for (int shift = 0; shift < bits; shift += kDigit) {
    std::fill(std::begin(count), std::end(count), 0u);
    const uint64_t mask = (uint64_t{1} << kDigit) - 1;
    for (size_t i = 0; i < n; ++i) ++count[(a[i].key >> shift) & mask];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) t[count[(a[i].key >> shift) & mask]++] = a[i];
    a.swap(t);
  }
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = a[i].at;
}

// The 2-bit codes of a one-length packed ACGT tag of tagBits / 2 bases as
// an integer with base 0 highest (they order as the bytes do).
inline uint64_t acgtRankBits(uint64_t k, int tagBits) {
  // Base j sits in bits 2j of the little-endian word: the 2-bit groups
  // reversed put base 0 highest.
  k = ((k >> 2) & 0x3333333333333333ull) | ((k & 0x3333333333333333ull) << 2);
  k = ((k >> 4) & 0x0f0f0f0f0f0f0f0full) | ((k & 0x0f0f0f0f0f0f0f0full) << 4);
  return __builtin_bswap64(k) >> (64 - tagBits);
}

// The rank order of v as a permutation (order[i]: the place in v of the
// i-th), when every key fits one 64-bit word: all segKeys equal, the
// counts above the least in c bits, and each tag byte replaced by its rank
// among the bytes that occur (1 up; 0 pads a shorter tag, which so sorts
// first), b bits each, with c + b * longest <= 64. Such words order as
// rankLess does, and differ for distinct tags; a stable radix sort of them
// keeps v's order among equal words, as the key sort does. False when the
// keys do not fit.
template <class T, class Get>
bool packedRankOrder(const std::vector<T>& v, const Get& item, std::vector<uint32_t>& order) {
  const size_t n = v.size();
  if (n > UINT32_MAX) return false;
  const GroupItem& g0 = item(v[0]);
  int64_t lo = g0.count, hi = g0.count, longest = 0;
  // Tags of one length, of A, C, G and T only (base counts), packed into one
  // word: their 2-bit codes order as the bytes do, read base 0 first.
  bool acgt = g0.tagLen > 0 && g0.packedLen > 0 && g0.packedLen <= 8;
  for (size_t i = 0; i < n; ++i) {
    const GroupItem& g = item(v[i]);
    if (g.segKey != g0.segKey) return false;
    lo = std::min<int64_t>(lo, g.count);
    hi = std::max<int64_t>(hi, g.count);
    longest = std::max<int64_t>(longest, g.tagLen);
    if (acgt && (g.tagLen != g0.tagLen || g.packedLen != g0.packedLen || g.baseCounts[4] != 0)) acgt = false;
  }
  uint8_t code[256] = {0};
  int b = 2;
  if (!acgt) {
    bool seen[256] = {false};
    for (size_t i = 0; i < n; ++i) {
      const GroupItem& g = item(v[i]);
      for (int64_t k = 0; k < g.tagLen; ++k) seen[static_cast<unsigned char>(g.tag[k])] = true;
    }
    int symbols = 0;
    for (int c = 0; c < 256; ++c)
      if (seen[c]) code[c] = static_cast<uint8_t>(++symbols);
    b = 1;
    while ((1 << b) <= symbols) ++b;
  }
  int cb = 0;
  while (cb < 63 && (static_cast<uint64_t>(hi - lo) >> cb) != 0) ++cb;
  if (cb + b * longest > 64) return false;
  PackedRankScratch& spare = packedRankScratch();
  std::vector<PackedRankKey> a = std::move(spare.a), t = std::move(spare.b);
  a.resize(n);
  t.resize(n);
  const int tagBits = b * static_cast<int>(longest);
  for (size_t i = 0; i < n; ++i) {
    const GroupItem& g = item(v[i]);
    uint64_t k = 0;
    if (acgt) {
      memcpy(&k, g.packed, static_cast<size_t>(g.packedLen));
      k = acgtRankBits(k, tagBits);
    } else {
      for (int64_t j = 0; j < longest; ++j)
        k = (k << b) | (j < g.tagLen ? code[static_cast<unsigned char>(g.tag[j])] : 0);
    }
    if (cb) k |= static_cast<uint64_t>(g.count - lo) << tagBits;
    a[i] = PackedRankKey{k, static_cast<uint32_t>(i)};
  }
  sortPackedKeys(a, t, cb + tagBits, order);
  if (a.capacity() <= kSpareKeys) spare.a = std::move(a);
  if (t.capacity() <= kSpareKeys) spare.b = std::move(t);
  return true;
}

template <class T, class Get>
void sortByRank(std::vector<T>& v, const Get& item, thread_coop*) {
  if (v.size() >= 4096) {
    static thread_local std::vector<uint32_t> order;
    if (packedRankOrder(v, item, order)) {
      std::vector<T> sorted;
      sorted.reserve(v.size());
      for (uint32_t at : order) sorted.push_back(std::move(v[at]));
      v = std::move(sorted);
      if (order.capacity() > kSpareKeys) std::vector<uint32_t>().swap(order);
      return;
    }
  }
  if (v.size() < 64) {
    std::sort(v.begin(), v.end(), [&item](const T& a, const T& b) { return rankLess(item(a), item(b)); });
    return;
  }
  using Key = RankKey;
  RankScratch& spare = rankScratch();
  std::vector<Key> keys = std::move(spare.keys), merged = std::move(spare.merged);
  keys.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (i + 8 < v.size()) __builtin_prefetch(&item(v[i + 8]));
    const GroupItem& g = item(v[i]);
    keys[i] = Key{{g.segKey, static_cast<uint64_t>(static_cast<int64_t>(g.count)) ^ (uint64_t{1} << 63),
                   tagBytesBE(g, 0), tagBytesBE(g, 8)},
                  i};
  }
  auto same = [](const Key& a, const Key& b) {
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
  };
  auto full = [&v, &item](const Key& a, const Key& b) {
    if (rankLess(item(v[a.at]), item(v[b.at]))) return true;
    if (rankLess(item(v[b.at]), item(v[a.at]))) return false;
    return a.at < b.at;
  };
  const size_t n = keys.size();
  if (n < 4096) {
    std::sort(keys.begin(), keys.end(), [&full](const Key& a, const Key& b) {
      for (int w = 0; w < 4; ++w)
        if (a.w[w] != b.w[w]) return a.w[w] < b.w[w];
      return full(a, b);
    });
  } else {
    radixSortKeys(keys, merged);
    for (size_t i = 0; i < n;) {
      size_t e = i + 1;
      while (e < n && same(keys[e], keys[i])) ++e;
      if (e - i > 1) std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(e), full);
      i = e;
    }
  }
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (const Key& k : keys) sorted.push_back(std::move(v[k.at]));
  v = std::move(sorted);
  if (keys.capacity() <= kSpareKeys) spare.keys = std::move(keys);
  if (merged.capacity() <= kSpareKeys) spare.merged = std::move(merged);
}

// Private results of one task, merged into the shared ones under a mutex
// (each source is recorded by one task only, so the order does not matter).
// Tasks never merge: their records come from applying the map afterwards.
struct TaskResults {
  CorrectMap map;
};
void mergeInto(TaskResults& mine, CorrectMap& map, std::mutex& mutex) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [src, e] : mine.map) recordCorrection(map, src, e.target, e.ed);
}

using Subgroup = std::vector<GroupItem*>;
// Pending merges in rank order of their sources (each source once).
using CorrectList = std::vector<std::pair<GroupItem*, CorrectEntry>>;

// Per item of a correction (by its place in the item block): the packed
// words and tag length a view reads (len -1: not packable by a view), and
// the count, kept equal to the item's: a view is filled from these small
// arrays instead of visiting the items in rank order.
struct ItemWords {
  std::vector<uint64_t> w0, w1;
  std::vector<int64_t> len;
  std::vector<int32_t> count;
  std::vector<uint8_t> wide;  // packed into more than 8 bytes
  std::vector<uint8_t> acgt;  // a tag of A, C, G and T only, packed into 8 bytes or fewer
  std::vector<uint64_t> segKey;
  void resize(size_t n) {
    acgt.resize(n);
    segKey.resize(n);
    w0.resize(n);
    w1.resize(n);
    len.resize(n);
    count.resize(n);
    wide.resize(n);
  }
};

// The packed tags of a sorted subgroup side by side (up to 16 bytes each),
// for the Hamming scans of large subgroups: the same distances as the
// model's, without visiting the items. When every tag is packed with one
// length (the common case), a scan reads one word per candidate (two for
// tags of more than 32 bases): 8 bytes a candidate keep 20,000 tags inside
// a core's own cache, where three arrays of them did not.
struct PackedView {
  std::vector<uint64_t> w0, w1;  // w1 only when wide
  std::vector<int64_t> len;      // tag length, or -1 where the model's distance is needed (unless uniform)
  std::vector<int32_t> count;    // the items' counts when built
  bool uniform = false;          // every tag packed, all of one length
  bool wide = false;             // some packed tag is longer than 8 bytes
  // Fills the view of sub from the items' words; idx(g): g's place.
  template <class Idx>
  bool build(const BarcodeECCModelByMatch& m, const Subgroup& sub, const ItemWords& iw, const Idx& idx) {
    if (m.editDist > 0 || sub.size() < 64) return false;
    const size_t n = sub.size();
    w0.resize(n);
    w1.resize(n);
    len.resize(n);
    count.resize(n);
    bool same = true, over = false;
    const int64_t first = iw.len[idx(sub[0])];
    for (size_t i = 0; i < n; ++i) {
      if (i + 16 < n) __builtin_prefetch(&iw.w0[idx(sub[i + 16])]);
      const size_t k = idx(sub[i]);
      count[i] = iw.count[k];
      w0[i] = iw.w0[k];
      w1[i] = iw.w1[k];
      len[i] = iw.len[k];
      if (len[i] < 0) {
        same = false;
        continue;
      }
      if (len[i] != first) same = false;
      if (iw.wide[k]) over = true;
    }
    uniform = same;
    wide = over;
    if (!wide) w1.clear();
    if (uniform) len.clear();
    return true;
  }
  static bool packable(const GroupItem& g) { return !g.hasN && g.packedLen > 0 && g.packedLen <= 16; }
  static int mismatches(uint64_t x) {
    return evenBitCount(x | (x >> 1));
  }
  int distance(const BarcodeECCModelByMatch& m, const Subgroup& sub, size_t a, size_t b) const {
    if (uniform || (len[a] >= 0 && len[a] == len[b]))
      return mismatches(w0[a] ^ w0[b]) + (wide ? mismatches(w1[a] ^ w1[b]) : 0);
    return m.distance(*sub[a], *sub[b]);
  }
  // The kernel's query of item a over candidates top down to above u, when
  // every tag is packed with one length.
  bool query(size_t a, int64_t top, int64_t u, int maxDist, barcode_scan::Query& q) const {
    if (!uniform) return false;
    q.w0 = w0.data();
    q.w1 = wide ? w1.data() : nullptr;
    q.counts = count.data();
    q.x = w0[a];
    q.y = wide ? w1[a] : 0;
    q.top = top;
    q.u = u;
    q.maxDist = maxDist;
    return true;
  }
  // Calls scan with the distance of item a to candidate c as a function of
  // c, in the cheapest form the view allows.
  template <class Scan>
  void withDistance(const BarcodeECCModelByMatch& m, const Subgroup& sub, size_t a, Scan&& scan) const {
    if (uniform && !wide) {
      const uint64_t x = w0[a];
      const uint64_t* w = w0.data();
      scan([x, w](size_t c) { return mismatches(x ^ w[c]); });
    } else if (uniform) {
      const uint64_t x = w0[a], y = w1[a];
      const uint64_t *u = w0.data(), *v = w1.data();
      scan([x, y, u, v](size_t c) { return mismatches(x ^ u[c]) + mismatches(y ^ v[c]); });
    } else {
      scan([this, &m, &sub, a](size_t c) { return distance(m, sub, a, c); });
    }
  }
};

// The calling thread's view vectors of its last large subgroup, kept for
// its next one.
struct ViewLease {
  static PackedView& spare() {
    static thread_local PackedView v;
    return v;
  }
  PackedView pv;
  ViewLease() : pv(std::move(spare())) {}
  ~ViewLease() {
    if (pv.w0.capacity() <= kSpareKeys) spare() = std::move(pv);
  }
  ViewLease(const ViewLease&) = delete;
  ViewLease& operator=(const ViewLease&) = delete;
};

template <class M>
class Matcher {
 public:
  using Item = GroupItemOf<M>;

  Matcher(const BarcodeECCModelByMatch& model, std::vector<Item>& items, ReadAndEdLog* log, thread_coop* pool)
      : m(model), items(items), log(log), pool(pool), set(barcodeMatchSettings()), iw(std::move(spareWords())) {
    iw.resize(items.size());
  }
  ~Matcher() {
    if (iw.w0.capacity() <= kSpareKeys) spareWords() = std::move(iw);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  void packTags(size_t begin, size_t end, SmallStringStore& store, std::mutex* mutex, int S) {
    // A private block of about what the range needs (at most 16 bytes a tag).
    SmallStringStore priv(static_cast<uint32_t>(std::clamp<size_t>((end - begin) * 16, 4096, 65536)));
    SmallStringStore& to = mutex ? priv : store;
    uint8_t buf[16];
    for (size_t i = begin; i < end; ++i) {
      // The tag texts lie in the reads (large clusters): fetched ahead.
      if (i + 4 < end) __builtin_prefetch(items[i + 4].tag);
      Item& it = items[i];
      countBases(it.tag, static_cast<int>(it.tagLen), it.baseCounts);
      it.hasN = it.tagLen && memchr(it.tag, 'N', static_cast<size_t>(it.tagLen)) ? 1 : 0;
      const size_t P = packTag(it.tag, static_cast<size_t>(it.tagLen), S, buf);
      it.packed = reinterpret_cast<const uint8_t*>(to.add(buf, P));
      it.packedLen = static_cast<int64_t>(P);
      noteWords(i);
    }
    if (mutex) {
      std::lock_guard<std::mutex> lock(*mutex);
      store.absorb(priv);
    }
  }

  // Item i's entry of the words (after packing, and again wherever the
  // items move).
  void noteWords(size_t i) {
    const Item& it = items[i];
    uint64_t w[2] = {0, 0};
    const bool packable = PackedView::packable(it);
    if (packable) memcpy(w, it.packed, static_cast<size_t>(it.packedLen));
    iw.w0[i] = w[0];
    iw.w1[i] = w[1];
    iw.len[i] = packable ? it.tagLen : -1;
    iw.wide[i] = it.packedLen > 8;
    iw.count[i] = it.count;
    iw.acgt[i] = it.tagLen > 0 && it.packedLen > 0 && it.packedLen <= 8 && it.baseCounts[4] == 0;
    iw.segKey[i] = it.segKey;
  }

  void packAll(SmallStringStore& store, int S) {
    const size_t n = items.size();
    if (!pool || n <= 10000) {
      packTags(0, n, store, nullptr, S);
      return;
    }
    std::mutex mutex;
    std::vector<std::function<void()>> tasks;
    for (size_t s = 0; s < n; s += 10000)
      tasks.emplace_back([this, s, n, &store, &mutex, S] { packTags(s, std::min(n, s + 10000), store, &mutex, S); });
    runTasks(pool, tasks);
  }

  void matchAll() {
    if (items.size() < 2) return;
    Subgroup sub;
    sub.reserve(items.size());
    for (Item& it : items) sub.push_back(&it);
    CorrectMap map;
    // The singleton rule records each source once, in rank order: its
    // records need neither the map nor a sort.
    CorrectList list;
    const bool singles = std::abs(m.mode) % 10 != 1;
    correctSubgroup(sub, &map, log, singles ? &list : nullptr);
    if (singles)
      applyList(list, static_cast<int>(items.size()), true);
    else
      applyCorrections(map, static_cast<int>(items.size()), true);
  }

  void matchBySegments(int L, int S) {
    const size_t n = items.size();
    if (n < 2) return;
    const int R = (L - 1) / S + 1;
    const size_t unit = static_cast<size_t>(S / 4);
    for (int r = 0; r < R; ++r) {
      const size_t o = static_cast<size_t>(r) * unit;
      for (Item& it : items) {
        if (static_cast<size_t>(it.packedLen) <= o) continue;
        uint64_t key = 0;
        const size_t units = static_cast<size_t>(it.packedLen) / unit;
        for (size_t u = 0; u < units; ++u) {
          uint64_t v = 0;
          memcpy(&v, it.packed + u * unit, unit);  // little-endian host
          if (u == static_cast<size_t>(r))
            it.segValue = v;
          else
            key = (key << 16) | v;
        }
        it.segKey = key;
      }
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return rankLess(a, b); });
      for (size_t i = 0; i < n; ++i) noteWords(i);
      CorrectMap map;
      std::mutex mutex;
      const size_t step = static_cast<size_t>(std::max(1, set.subgroupBySegStepsize));
      if (pool && n > step) {
        std::vector<std::pair<size_t, size_t>> ranges;
        size_t start = 0, lone = 0, runStart = 0;
        for (size_t j = 1; j < n; ++j) {
          if (items[j].segKey == items[j - 1].segKey) continue;
          if (j - runStart == 1) ++lone;
          runStart = j;
          if (j - start - lone >= step) {
            ranges.emplace_back(start, j);
            start = j;
            lone = 0;
          }
        }
        ranges.emplace_back(start, n);
        // Records of immediate merges (read pairs) join the log in range
        // order.
        std::vector<ReadAndEdLog> logs(ranges.size());
        std::vector<std::function<void()>> tasks;
        for (size_t t = 0; t < ranges.size(); ++t) {
          // Plain names, not a structured binding: the lambda captures them.
          const auto b = ranges[t].first, e = ranges[t].second;
          ReadAndEdLog* out = log ? &logs[t] : nullptr;
          tasks.emplace_back([this, b, e, &map, &mutex, out] { correctSegmentRange(b, e, map, &mutex, out); });
        }
        runTasks(pool, tasks, &side);
        if (log)
          for (auto& l : logs) log->insert(log->end(), l.begin(), l.end());
      } else {
        correctSegmentRange(0, n, map, nullptr, log);
      }
      applyCorrections(map, static_cast<int>(n));
    }
  }

  // Subgroups of equal segKey; items merged away in an earlier pass are
  // left out (they can be neither source nor target).
  void correctSegmentRange(size_t begin, size_t end, CorrectMap& map, std::mutex* mutex, ReadAndEdLog* out) {
    TaskResults mine;
    CorrectMap& to = mutex ? mine.map : map;
    Subgroup sub;
    bool open = false;
    uint64_t key = 0;
    for (size_t i = begin; i < end; ++i) {
      Item& it = items[i];
      if (!open || it.segKey != key) {
        correctSubgroup(sub, &to, out);
        sub.clear();
        key = it.segKey;
        open = true;
      }
      if (it.count > 0) sub.push_back(&it);
    }
    correctSubgroup(sub, &to, out);
    if (mutex) mergeInto(mine, map, *mutex);
  }

  // out: where immediate merges log their records. list, when given, takes
  // the singleton rule's records in rank order instead of map.
  void correctSubgroup(Subgroup& sub, CorrectMap* map, ReadAndEdLog* out, CorrectList* list = nullptr) {
    const size_t n = sub.size();
    if (n < 2) return;
    // A large subgroup sorted on the pool comes with its view (the lease is
    // taken only then: the rules' own leases get the thread's vectors).
    std::optional<ViewLease> lease;
    bool viewDone = false;
    bool sorted = false;
    if (n >= 8192 && pool) {
      lease.emplace();
      sorted = poolRankSort(sub, m.editDist <= 0 ? &lease->pv : nullptr, viewDone);
      if (!sorted) lease.reset();
    }
    if (!sorted && (n < 4096 || !wordRankSort(sub)))
      sortByRank(sub, [](const GroupItem* g) -> const GroupItem& { return *g; }, pool);
    if (std::abs(m.mode) % 10 == 1) {
      matchDirectional(sub, *map, viewDone ? &lease->pv : nullptr);
      return;
    }
    if (sub[0]->count != 1) return;
    if (!lease) lease.emplace();
    PackedView& pv = lease->pv;
    const PackedView* view =
        viewDone || pv.build(m, sub, iw, [this](const GroupItem* g) { return place(g); }) ? &pv : nullptr;
    size_t j = 0;
    while (j + 1 < n && (view ? view->count[j + 1] : sub[j + 1]->count) == 1) ++j;
    const Read* first = sub[0]->firstRead();
    if (first && (first->flag & 0x1)) {
      matchSingletons(sub, view, static_cast<int64_t>(j), 0, j, nullptr, nullptr, out);
      return;
    }
    if (pool && n >= static_cast<size_t>(std::max(1, set.subgroupCoopGrpsize))) {
      std::mutex mutex;
      std::vector<std::pair<int64_t, int64_t>> ranges;  // high, low
      int64_t work = 0, high = static_cast<int64_t>(j);
      for (int64_t i = static_cast<int64_t>(j); i >= 0; --i) {
        work += static_cast<int64_t>(n) - 1 - (m.mode < 0 ? static_cast<int64_t>(j) : i);
        if (i == 0 || work >= set.subgroupCoopStepsize) {
          ranges.emplace_back(high, i);
          high = i - 1;
          work = 0;
        }
      }
      // With a list: each task's records (scan order, rank descending).
      std::vector<CorrectList> found(list ? ranges.size() : 0);
      runTasks(
          pool, ranges.size(),
          [&](size_t t) {
            matchSingletons(sub, view, ranges[t].first, ranges[t].second, j, map, &mutex, nullptr,
                            list ? &found[t] : nullptr);
          },
          &side);
      if (list) {
        size_t total = 0;
        for (const CorrectList& f : found) total += f.size();
        list->reserve(list->size() + total);
        for (size_t t = found.size(); t-- > 0;) list->insert(list->end(), found[t].rbegin(), found[t].rend());
      }
    } else {
      const size_t at = list ? list->size() : 0;
      matchSingletons(sub, view, static_cast<int64_t>(j), 0, j, map, nullptr, nullptr, list);
      if (list) std::reverse(list->begin() + static_cast<std::ptrdiff_t>(at), list->end());
    }
  }

  // Whether every item of sub is one ACGT tag of one length in one segment
  // with counts that fit, beside the tag's bits, in one 64-bit key; then the
  // lowest count, the count bits and the tag bits of that key.
  bool wordKeyLayout(const Subgroup& sub, int64_t& lo, int& cb, int& tagBits) const {
    const size_t k0 = place(sub[0]);
    const uint64_t seg = iw.segKey[k0];
    const int64_t len0 = iw.len[k0];
    lo = iw.count[k0];
    int64_t hi = lo;
    for (size_t i = 0; i < sub.size(); ++i) {
      const size_t k = place(sub[i]);
      if (!iw.acgt[k] || iw.len[k] != len0 || iw.segKey[k] != seg) return false;
      lo = std::min<int64_t>(lo, iw.count[k]);
      hi = std::max<int64_t>(hi, iw.count[k]);
    }
    cb = 0;
    while (cb < 63 && (static_cast<uint64_t>(hi - lo) >> cb) != 0) ++cb;
    tagBits = 2 * static_cast<int>(len0);
    return len0 > 0 && cb + tagBits <= 64;
  }

  // wordRankSort's order on the pool, for a large subgroup: here the keys
  // are taken and laid out by their top bits (in place order within each
  // top-bit value); each pool task then sorts a run of whole top-bit
  // values (about n / tasks keys) by key and place, and writes its stretch
  // of the sorted sub and, when view is given, of its view (every tag of
  // one length and packed into one word: what build() would make).
  // False, sub unchanged, without a pool or when the keys do not fit.
  bool poolRankSort(Subgroup& sub, PackedView* view, bool& viewDone) {
    const size_t n = sub.size();
    viewDone = false;
    if (!pool || pool->workers.size() < 2 || n < 8192 || n > UINT32_MAX) return false;
    int64_t lo = 0;
    int cb = 0, tagBits = 0;
    if (!wordKeyLayout(sub, lo, cb, tagBits)) return false;
    constexpr int kTopBits = 11;
    constexpr size_t kTops = size_t{1} << kTopBits;
    const int shift = std::max(0, cb + tagBits - kTopBits);
    // keys[i]: the key of sub[i]; laid: (key, place in sub) by top bits.
    static thread_local std::vector<uint64_t> keys;
    static thread_local std::vector<std::pair<uint64_t, uint32_t>> laid;
    static thread_local Subgroup orig;
    keys.resize(n);
    laid.resize(n);
    orig.assign(sub.begin(), sub.end());
    uint32_t at[kTops + 1] = {0};
    for (size_t i = 0; i < n; ++i) {
      const size_t k = place(sub[i]);
      uint64_t key = acgtRankBits(iw.w0[k], tagBits);
      if (cb) key |= static_cast<uint64_t>(iw.count[k] - lo) << tagBits;
      keys[i] = key;
      ++at[(key >> shift) + 1];
    }
    for (size_t d = 0; d < kTops; ++d) at[d + 1] += at[d];
    {
      uint32_t next[kTops];
      std::copy(at, at + kTops, next);
      for (size_t i = 0; i < n; ++i) laid[next[keys[i] >> shift]++] = {keys[i], static_cast<uint32_t>(i)};
    }
    // Runs of whole top-bit values of about n / tasks keys each: several
    // per worker, so a worker that starts late holds up a small one.
    const size_t tasks = std::min<size_t>(4 * pool->workers.size(), 64);
    std::vector<size_t> cut(tasks + 1, n);
    cut[0] = 0;
    {
      size_t t = 1;
      for (size_t d = 1; d <= kTops && t < tasks; ++d)
        while (t < tasks && at[d] >= n * t / tasks) cut[t++] = at[d];
    }
    if (view) {
      view->w0.resize(n);
      view->count.resize(n);
      view->w1.clear();
      view->len.clear();
      view->uniform = true;
      view->wide = false;
    }
    std::pair<uint64_t, uint32_t>* lv = laid.data();
    GroupItem* const* src = orig.data();
    runTasks(pool, tasks, [&, lv, src](size_t task) {
      const size_t b = cut[task], e = cut[task + 1];
      if (b >= e) return;
      std::sort(lv + b, lv + e);
      for (size_t pos = b; pos < e; ++pos) {
        GroupItem* g = src[lv[pos].second];
        sub[pos] = g;
        if (view) {
          const size_t k = place(g);
          view->w0[pos] = iw.w0[k];
          view->count[pos] = iw.count[k];
        }
      }
    });
    if (keys.capacity() > kSpareKeys) std::vector<uint64_t>().swap(keys);
    if (laid.capacity() > kSpareKeys) std::vector<std::pair<uint64_t, uint32_t>>().swap(laid);
    if (orig.capacity() > kSpareKeys) Subgroup().swap(orig);
    viewDone = view != nullptr;
    return true;
  }

  // Sorts sub by rank from the items' words when every key fits one word as
  // in packedRankOrder's one-length ACGT case (the same order, without
  // visiting the items). False, sub unchanged, when they do not.
  bool wordRankSort(Subgroup& sub) {
    const size_t n = sub.size();
    if (n > UINT32_MAX) return false;
    int64_t lo = 0;
    int cb = 0, tagBits = 0;
    if (!wordKeyLayout(sub, lo, cb, tagBits)) return false;
    PackedRankScratch& spare = packedRankScratch();
    std::vector<PackedRankKey> a = std::move(spare.a), t = std::move(spare.b);
    a.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t k = place(sub[i]);
      uint64_t key = acgtRankBits(iw.w0[k], tagBits);
      if (cb) key |= static_cast<uint64_t>(iw.count[k] - lo) << tagBits;
      a[i] = PackedRankKey{key, static_cast<uint32_t>(i)};
    }
    static thread_local std::vector<uint32_t> order;
    sortPackedKeys(a, t, cb + tagBits, order);
    static thread_local Subgroup sorted;
    sorted.resize(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = sub[order[i]];
    sub.swap(sorted);
    if (a.capacity() <= kSpareKeys) spare.a = std::move(a);
    if (t.capacity() <= kSpareKeys) spare.b = std::move(t);
    if (order.capacity() > kSpareKeys) std::vector<uint32_t>().swap(order);
    if (sorted.capacity() > kSpareKeys) Subgroup().swap(sorted);
    return true;
  }

  void noteMinEd(GroupItem* x, int d) const {
    if (d > m.maxDist) return;
    if (d < x->minEd) {
      x->minEd = d;
      x->numAtMinEd = 1;
    } else if (d == x->minEd) {
      ++x->numAtMinEd;
    }
  }

  // One candidate scan of the singleton or directional rule: candidates c
  // from top down to above u while more(c) holds, d = dist(c); x's minEd
  // and numAtMinEd are kept in locals and stored back at the end. Only a
  // distance up to maxDist or below best changes anything, so the loop
  // tests one bound, the larger of maxDist + 1 and best. usable(c): the
  // candidate may become the target (not empty). Returns the comparisons.
  template <class Dist, class More, class Usable>
  uint64_t scanCandidates(GroupItem* x, int64_t top, int64_t u, const Dist& dist, const More& more,
                          const Usable& usable, int& best, int64_t& found) const {
    int minEd = x->minEd, num = x->numAtMinEd;
    const int maxDist = m.maxDist;
    const int64_t near = static_cast<int64_t>(maxDist) + 1;
    int64_t bound = std::max<int64_t>(near, best);
    int64_t c = top;
    for (; c > u && more(c); --c) {
      const int d = dist(static_cast<size_t>(c));
      if (d >= bound) continue;
      if (d <= maxDist) {
        if (d < minEd) {
          minEd = d;
          num = 1;
        } else if (d == minEd) {
          ++num;
        }
      }
      if (d < best && usable(c)) {
        best = d;
        found = c;
        bound = std::max<int64_t>(near, best);
        if (d <= 1 && num > 1) {
          --c;
          break;
        }
      }
    }
    x->minEd = minEd;
    x->numAtMinEd = num;
    return static_cast<uint64_t>(top - c);
  }

  // scanCandidates through the scan kernel (a query filled by the view).
  static uint64_t scanKernel(GroupItem* x, barcode_scan::Query& q, int& best, int64_t& found) {
    static const barcode_scan::ScanFn fn = barcode_scan::scanKernels().best();
    barcode_scan::State st{x->minEd, x->numAtMinEd, best, found};
    const uint64_t compared = fn(q, st);
    x->minEd = st.minEd;
    x->numAtMinEd = st.num;
    best = st.best;
    found = st.found;
    return compared;
  }

  // Without a map, matches merge at once and log into out.
  // With a list, records are appended to it in scan order (map and mutex
  // unused).
  void matchSingletons(Subgroup& sub, const PackedView* view, int64_t high, int64_t low, size_t lastSingleton,
                       CorrectMap* map, std::mutex* mutex, ReadAndEdLog* out, CorrectList* list = nullptr) {
    TaskResults mine;
    CorrectMap* to = list ? nullptr : mutex ? &mine.map : map;
    const bool deferred = list || to;
    const int64_t n = static_cast<int64_t>(sub.size());
    uint64_t compared = 0;
    auto more = [](int64_t) { return true; };
    // With a map nothing merges during the scans, and an item has members
    // exactly when its count is above 0: the view's counts answer.
    const int32_t* counts = view && deferred ? view->count.data() : nullptr;
    auto usable = [&sub, counts](int64_t c) {
      return counts ? counts[c] > 0 : !sub[static_cast<size_t>(c)]->empty();
    };
    for (int64_t i = high; i >= low; --i) {
      GroupItem* x = sub[static_cast<size_t>(i)];
      const int64_t u = m.mode < 0 ? static_cast<int64_t>(lastSingleton) : i;
      int best = INT_MAX;
      int64_t found = -1;
      auto scan = [&](const auto& dist) { compared += scanCandidates(x, n - 1, u, dist, more, usable, best, found); };
      barcode_scan::Query q;
      if (counts && view->query(static_cast<size_t>(i), n - 1, u, m.maxDist, q)) {
        q.byCount = true;
        compared += scanKernel(x, q, best, found);
      } else if (view)
        view->withDistance(m, sub, static_cast<size_t>(i), scan);
      else
        scan([this, x, &sub](size_t c) { return m.distance(*x, *sub[c]); });
      if (found >= 0 && best <= m.maxDist) {
        GroupItem* target = sub[static_cast<size_t>(found)];
        if (list)
          list->emplace_back(x, CorrectEntry{target, best});
        else if (to)
          recordCorrection(*to, x, target, best);
        else
          mergeGroupItem(x, target, best, static_cast<int>(n), out);
      }
    }
    comparisons.fetch_add(compared, std::memory_order_relaxed);
    if (mutex && !list) mergeInto(mine, *map, *mutex);
  }

  void scanDirectional(Subgroup& sub, const PackedView* view, size_t begin, size_t end, LinkList& pairs,
                       std::mutex* mutex) {
    LinkList mine;
    LinkList& to = mutex ? mine : pairs;
    const size_t n = sub.size();
    uint64_t compared = 0;
    auto usable = [](int64_t) { return true; };
    for (size_t j = begin; j < end; ++j) {
      GroupItem* x = sub[j];
      const int64_t t = x->count;
      int best = INT_MAX;
      int64_t f = -1;
      // Counts do not change while the scans run.
      auto more = [view, &sub, t](int64_t k) {
        return (view ? view->count[static_cast<size_t>(k)] : sub[static_cast<size_t>(k)]->count) >= 2 * t - 1;
      };
      auto scan = [&](const auto& dist) {
        compared += scanCandidates(x, static_cast<int64_t>(n) - 1, static_cast<int64_t>(j), dist, more, usable, best, f);
      };
      barcode_scan::Query q;
      if (view && view->query(j, static_cast<int64_t>(n) - 1, static_cast<int64_t>(j), m.maxDist, q)) {
        q.hasMore = true;
        q.moreMin = 2 * t - 1;
        compared += scanKernel(x, q, best, f);
      } else if (view)
        view->withDistance(m, sub, j, scan);
      else
        scan([this, x, &sub](size_t k) { return m.distance(*x, *sub[k]); });
      if (f >= 0 && best <= m.maxDist) to.emplace_back(static_cast<int32_t>(j), static_cast<int32_t>(f));
    }
    comparisons.fetch_add(compared, std::memory_order_relaxed);
    if (mutex) {
      std::lock_guard<std::mutex> lock(*mutex);
      pairs.insert(pairs.end(), mine.begin(), mine.end());
    }
  }

  // ready: sub's view when the sort filled it.
  void matchDirectional(Subgroup& sub, CorrectMap& map, const PackedView* ready = nullptr) {
    const size_t n = sub.size();
    LinkList pairs;
    ViewLease lease;
    PackedView& pv = lease.pv;
    const PackedView* view =
        ready ? ready : pv.build(m, sub, iw, [this](const GroupItem* g) { return place(g); }) ? &pv : nullptr;
    if (pool && n >= static_cast<size_t>(std::max(1, set.subgroupCoopGrpsize))) {
      std::mutex mutex;
      std::vector<std::function<void()>> tasks;
      int64_t sum = 0;
      size_t start = 0;
      // Counts ascend in a subgroup: the candidates k > j with a count of at
      // least 2t - 1 are those above the first such place.
      auto countAt = [view, &sub](size_t k) -> int64_t { return view ? view->count[k] : sub[k]->count; };
      for (size_t j = 0; j < n; ++j) {
        const int64_t t = countAt(j);
        size_t lo = j + 1, hi = n;
        while (lo < hi) {
          const size_t mid = lo + (hi - lo) / 2;
          if (countAt(mid) >= 2 * t - 1)
            hi = mid;
          else
            lo = mid + 1;
        }
        sum += static_cast<int64_t>(n - lo);
        if (sum >= set.subgroupCoopStepsize || j == n - 1) {
          tasks.emplace_back(
              [this, &sub, view, start, j, &pairs, &mutex] { scanDirectional(sub, view, start, j + 1, pairs, &mutex); });
          start = j + 1;
          sum = 0;
        }
      }
      runTasks(pool, tasks, &side);
    } else {
      scanDirectional(sub, view, 0, n, pairs, nullptr);
    }
    std::sort(pairs.begin(), pairs.end());
    if (pairs.empty()) return;
    std::vector<std::vector<int32_t>> groups;
    rooted_components(pairs, groups, true);
    for (const auto& g : groups) {
      GroupItem* root = sub[static_cast<size_t>(g[0])];
      for (size_t i = 1; i < g.size(); ++i) {
        GroupItem* it = sub[static_cast<size_t>(g[i])];
        if (it->count > 0) recordCorrection(map, it, root, m.distance(*it, *root));
      }
    }
  }

  // ---- minimizer seeds ----

  void matchByMinimizers() {
    const size_t n = items.size();
    if (n < 2) return;
    const int k = set.mmKlen, w = set.mmW;
    if (k < 1 || k > 31) throw RuntimeError(err_msg("Invalid umi_ecc_mm_klen %d (1 to 31)\n", k));
    if (w < 1) throw RuntimeError(err_msg("Invalid umi_ecc_mm_w %d (at least 1)\n", w));
    const int L0 = static_cast<int>(items[0].tagLen);
    if (L0 + 1 - (k + w) <= 0) throw RuntimeError(err_msg("tag len %d is too short for lsh method\n", L0));
    auto seedRange = [this, k, w](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        computeTagMinimizers(items[i].tag, static_cast<int>(items[i].tagLen), k, w, items[i].seeds);
    };
    if (pool && n > 10000) {
      std::vector<std::function<void()>> tasks;
      for (size_t s = 0; s < n; s += 10000) tasks.emplace_back([&seedRange, s, n] { seedRange(s, std::min(n, s + 10000)); });
      runTasks(pool, tasks);
    } else {
      seedRange(0, n);
    }
    SeedIndex index;
    for (Item& it : items)
      for (const MinimizerSeed& s : it.seeds) index[{s.hash, s.pos}].push_back(&it);
    for (auto& [key, list] : index)
      if (list.size() > 1) std::stable_sort(list.begin(), list.end(), rankGreater);
    CorrectMap map;
    if (!pool || n <= 1000) {
      matchByMinimizersRange(0, n, index, map, nullptr);
    } else {
      std::mutex mutex;
      std::vector<std::function<void()>> tasks;
      for (size_t s = 0; s < n; s += 1000)
        tasks.emplace_back(
            [this, s, n, &index, &map, &mutex] { matchByMinimizersRange(s, std::min(n, s + 1000), index, map, &mutex); });
      runTasks(pool, tasks, &side);
    }
    applyCorrections(map, static_cast<int>(n));
  }

  using SeedIndex = std::map<std::pair<uint64_t, uint32_t>, std::vector<GroupItem*>>;

  void matchByMinimizersRange(size_t begin, size_t end, const SeedIndex& index, CorrectMap& map, std::mutex* mutex) {
    TaskResults mine;
    CorrectMap& to = mutex ? mine.map : map;
    const bool flag = std::abs(m.mode) % 10 == 0;
    std::vector<GroupItem*> hits;
    uint64_t compared = 0;
    for (size_t i = begin; i < end; ++i) {
      GroupItem* x = &items[i];
      const int64_t t = x->count;
      if (flag && t >= 2) continue;
      const int64_t floor = flag ? t : 2 * t - 1;
      hits.clear();
      for (const MinimizerSeed& s : x->seeds) {
        for (int delta = -m.editDist; delta <= m.editDist; ++delta) {
          const int64_t p = static_cast<int64_t>(s.pos) + delta;
          if (p < 0) continue;
          auto found = index.find({s.hash, static_cast<uint32_t>(p)});
          if (found == index.end()) continue;
          for (GroupItem* y : found->second) {
            if (y == x) continue;
            if (y->count < floor) break;
            if (rankLess(*y, *x)) break;
            hits.push_back(y);
          }
        }
      }
      std::sort(hits.begin(), hits.end());
      hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
      std::sort(hits.begin(), hits.end(), rankGreater);
      int best = INT_MAX;
      GroupItem* target = nullptr;
      for (GroupItem* y : hits) {
        const int d = m.distance(*x, *y);
        ++compared;
        noteMinEd(x, d);
        if (d < best) {
          best = d;
          target = y;
          if (d <= 1 && x->numAtMinEd > 1) break;
        }
      }
      if (target && best <= m.maxDist) recordCorrection(to, x, target, best);
    }
    comparisons.fetch_add(compared, std::memory_order_relaxed);
    if (mutex) mergeInto(mine, map, *mutex);
  }

  // ---- merges ----

  void applyCorrections(CorrectMap& map, int n, bool mayDefer = false) {
    CorrectList list(map.begin(), map.end());
    sortByRank(list, [](const std::pair<GroupItem*, CorrectEntry>& e) -> const GroupItem& { return *e.first; }, pool);
    applyList(list, n, mayDefer);
  }

  // Merges in the list's order (rank order of the sources).
  void applyList(const CorrectList& list, int n, bool mayDefer = false) {
    const bool defer = mayDefer && deferRecords && log;
    if (defer) deferred.reserve(deferred.size() + list.size());
    // The merges wait on memory: the items eight entries ahead and their
    // member vectors four ahead are fetched early.
    const size_t k = list.size();
    for (size_t i = 0; i < k; ++i) {
      if (i + 8 < k) {
        __builtin_prefetch(list[i + 8].first);
        __builtin_prefetch(list[i + 8].second.target);
      }
      if (i + 4 < k && !defer) {
        const Item* s = static_cast<const Item*>(list[i + 4].first);
        const Item* t = static_cast<const Item*>(list[i + 4].second.target);
        if (s->members) {
          __builtin_prefetch(s->members);
          __builtin_prefetch(t->members);
        } else {
          __builtin_prefetch(s->span);
        }
      } else if (i + 4 < k && chains) {
        // The chains' entries of the merge four ahead.
        const Item* s = static_cast<const Item*>(list[i + 4].first);
        const Item* t = static_cast<const Item*>(list[i + 4].second.target);
        if (s->entry >= 0 && t->entry >= 0) {
          __builtin_prefetch(&chains->tail[static_cast<size_t>(t->entry)]);
          __builtin_prefetch(&chains->tail[static_cast<size_t>(s->entry)]);
          __builtin_prefetch(&iw.count[place(t)]);
        }
      }
      if (!defer) {
        mergeGroupItem(list[i].first, list[i].second.target, list[i].second.ed, n, log);
        continue;
      }
      Item* s = static_cast<Item*>(list[i].first);
      Item* t = static_cast<Item*>(list[i].second.target);
      if (s->Item::empty() || t->Item::empty()) continue;
      deferred.push_back(s->members ? pendingOf(s, t, list[i].second.ed, n) : spanPendingOf(s, t, list[i].second.ed, n));
      joinItems(s, t);
    }
  }

  // A merge's record, taken before the merge: its fields, the read(s) and
  // what a debug text names (none of which later merges change).
  struct Pending {
    M head;
    const Read* first;
    const Item* s;
    const Item* t;
    int32_t ed, fromCount, toCount, fromMinEd, fromNumAtMinEd, n;
  };
  static Pending pendingOf(const Item* s, const Item* t, int ed, int n) {
    return Pending{s->members ? (*s->members)[0] : s->span[0], s->firstRead(), s, t, ed, s->count, t->count,
                   s->minEd, s->numAtMinEd, n};
  }
  // The same for a source whose members are a span (which no merge
  // changes): its first member is read when the record is written, off the
  // merges' serial path.
  static Pending spanPendingOf(const Item* s, const Item* t, int ed, int n) {
    return Pending{M{}, nullptr, s, t, ed, s->count, t->count, s->minEd, s->numAtMinEd, n};
  }
  // Appends the records of one merge (two for a pair).
  static void writeRecords(const Pending& p, bool debug, ReadAndEdLog& log) {
    auto record = [&](Read* r) {
      ReadAndEd& e = log.emplace_back();
      e.read = r;
      e.ed = p.ed;
      e.fromCount = p.fromCount;
      e.toCount = p.toCount;
      e.fromMinEd = p.fromMinEd;
      e.fromNumAtMinEd = p.fromNumAtMinEd;
      if (debug) {
        char text[RecordText::kSize];
        snprintf(text, sizeof text, "%s tag match %.*s (size %d) --> %.*s (size %d) ed %d out of %d\n",
                 p.first && p.first->name ? p.first->name : "", static_cast<int>(p.s->tagLen), p.s->tag, p.s->size,
                 static_cast<int>(p.t->tagLen), p.t->tag, p.t->size, p.ed, p.n);
        e.text.set(text);
      }
    };
    if constexpr (std::is_same_v<M, ReadPairMember>) {
      record(p.head.first);
      record(p.head.second);
    } else {
      record(p.head);
    }
  }
  // The records held back by matchAll (see deferred), appended in order.
  void writeDeferred() {
    const bool debug = startupSwitches().debugTagMatch;
    for (Pending& p : deferred) {
      if (!p.first) {
        p.head = p.s->span[0];
        if constexpr (std::is_same_v<M, ReadPairMember>)
          p.first = p.head.first;
        else
          p.first = p.head;
      }
      writeRecords(p, debug, *log);
    }
    deferred.clear();
  }

  void mergeGroupItem(GroupItem* source, GroupItem* target, int ed, int n, ReadAndEdLog* log) {
    Item* s = static_cast<Item*>(source);
    Item* t = static_cast<Item*>(target);
    if (s->empty() || t->empty()) return;
    if (log) writeRecords(pendingOf(s, t, ed, n), startupSwitches().debugTagMatch, *log);
    joinItems(s, t);
  }

  // Merges s into t (both with members).
  void joinItems(Item* s, Item* t) {
    if (s->members) {
      t->members->insert(t->members->end(), s->members->begin(), s->members->end());
      s->members->clear();
      t->count = static_cast<int32_t>(t->members->size());
    } else {
      // The source's chain joins the target's end.
      const size_t se = static_cast<size_t>(s->entry), te = static_cast<size_t>(t->entry);
      chains->next[chains->tail[te]] = s->entry;
      chains->tail[te] = chains->tail[se];
      t->count += s->count;
      chains->count[te] = t->count;
      chains->count[se] = 0;
    }
    s->count = 0;
    iw.count[place(s)] = 0;
    iw.count[place(t)] = t->count;
  }

  // With deferRecords set, the merges of matchAll (the last records it
  // makes) keep their records here instead of appending them to the log;
  // the caller appends them (writeDeferred) while the pool fills the groups.
  bool deferRecords = false;
  std::vector<Pending> deferred;

  // Serial work of the caller's that a step's tasks leave the calling thread
  // time for (run by the first step that runs tasks on the pool).
  std::function<void()> side;
  // Large clusters: the members' chains by entry (the item of entry e is
  // followed by the item of entry next[e]; tail[e]: the last of e's chain;
  // count[e]: the members of e's item, 0 once merged away).
  struct Chains {
    std::vector<int64_t> next, tail;
    std::vector<int32_t> count;
  };
  Chains* chains = nullptr;

 private:
  const BarcodeECCModelByMatch& m;
  std::vector<Item>& items;
  ReadAndEdLog* log;
  thread_coop* pool;
  const BarcodeMatchSettings& set;
  ItemWords iw;
  // An item's place in the block.
  size_t place(const GroupItem* g) const {
    return static_cast<size_t>(static_cast<const Item*>(g) - items.data());
  }
  static ItemWords& spareWords() {
    static thread_local ItemWords spare;
    return spare;
  }
};

// Items of at most this many entries are kept for the thread's next
// correction (about 4 MiB).
constexpr size_t kSpareItems = size_t{1} << 15;
template <class M>
std::vector<GroupItemOf<M>>& spareItems() {
  static thread_local std::vector<GroupItemOf<M>> spare;
  return spare;
}

template <class M>
typename Matcher<M>::Chains& spareChains() {
  static thread_local typename Matcher<M>::Chains spare;
  return spare;
}

// The calling thread's found values of its last large cluster (kept up to
// this many, 2 MiB).
constexpr size_t kSpareFound = size_t{1} << 17;
std::vector<FoundTag>& spareFound() {
  static thread_local std::vector<FoundTag> spare;
  return spare;
}

template <class M>
void fillItem(GroupItemOf<M>& it, const TagKey& key, std::vector<M>& members) {
  it.count = it.size = static_cast<int32_t>(members.size());
  it.tag = key.bytes;
  it.tagLen = key.len;
  it.members = &members;
}

// ---- flat grouping of large clusters ----
//
// Pool tasks find every read's value and its hash, then split the values by
// hash into one part per task; each part finds its distinct values (the
// first read of each) and lays their members out side by side in read
// order. The calling thread then enters the first reads into the table in
// read order, exactly as the grouping would enter the values (same hash
// codes, same bucket growth: same iteration order, which is the output
// order), and walks it once. No member vector per value; merges link spans.

// One part of the split: its first reads (ascending), their member counts
// and spans, and the members themselves.
template <class M>
struct FlatPart {
  std::vector<uint32_t> firsts, sizes;
  int64_t maxLen = 0;   // the longest value
  int64_t emptyAt = -1;  // the empty value's place, or -1
  std::vector<const M*> spans;
  std::vector<M> members;
};
struct FlatScratch {
  std::vector<FoundTag> found;
  std::vector<uint8_t> partOf;  // per read: its part when it is a first read, else 0xff
  std::vector<uint8_t> readPart;  // per read: its value's part, 0xff when untagged
  std::vector<uint32_t> indexOf;  // per first read: its place in its part
};
FlatScratch& flatScratch() {
  static thread_local FlatScratch s;
  return s;
}
inline uint64_t flatMix(uint64_t h) {
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}
struct FirstHash {
  const FoundTag* f;
  size_t operator()(uint32_t i) const { return f[i].hash; }
};
struct FirstEq {
  const FoundTag* f;
  bool operator()(uint32_t a, uint32_t b) const {
    return f[a].len == f[b].len && (f[a].len == 0 || memcmp(f[a].v, f[b].v, f[a].len) == 0);
  }
};
using FirstTable = std::unordered_set<uint32_t, FirstHash, FirstEq, TableAllocator<uint32_t>>;

// The part of a value of hash h (below parts).
inline uint8_t flatPartOf(size_t h, size_t parts) {
  return static_cast<uint8_t>(((flatMix(h) >> 40) * parts) >> 24);
}

// readPart: per read, its value's part (0xff: untagged).
template <class M>
void flatPart(const std::vector<M>& reads, const FoundTag* found, const uint8_t* readPart, size_t N, size_t p,
              FlatPart<M>& out) {
  static thread_local std::vector<uint32_t> mine, slots, first;  // kept for the next part
  mine.clear();
  for (size_t i = 0; i < N; ++i)
    if (readPart[i] == p) mine.push_back(static_cast<uint32_t>(i));
  size_t cap = 16;
  while (cap < 2 * mine.size()) cap <<= 1;
  slots.assign(cap, 0);  // a value's place in firsts + 1, 0 free
  out.firsts.clear();
  out.sizes.clear();
  std::vector<uint32_t>& at = out.sizes;  // per value: its members
  static thread_local std::vector<uint32_t> which;  // per read of the part: its value's place in firsts
  which.resize(mine.size());
  for (size_t j = 0; j < mine.size(); ++j) {
    // A read of a value met before compares its text, which lies in the
    // read: fetched a few reads ahead, with the slot its hash picks.
    if (j + 4 < mine.size()) {
      const FoundTag& a = found[mine[j + 4]];
      __builtin_prefetch(a.v);
      __builtin_prefetch(&slots[flatMix(a.hash) & (cap - 1)]);
    }
    const FoundTag& f = found[mine[j]];
    for (size_t x = flatMix(f.hash) & (cap - 1);; x = (x + 1) & (cap - 1)) {
      const uint32_t s = slots[x];
      if (!s) {
        slots[x] = static_cast<uint32_t>(out.firsts.size()) + 1;
        which[j] = static_cast<uint32_t>(out.firsts.size());
        out.firsts.push_back(mine[j]);
        at.push_back(1);
        break;
      }
      const FoundTag& g = found[out.firsts[s - 1]];
      if (g.hash == f.hash && g.len == f.len && (f.len == 0 || memcmp(g.v, f.v, f.len) == 0)) {
        which[j] = s - 1;
        ++at[s - 1];
        break;
      }
    }
  }
  const size_t k = out.firsts.size();
  out.maxLen = 0;
  out.emptyAt = -1;
  for (size_t d = 0; d < k; ++d) {
    const size_t len = found[out.firsts[d]].len;
    out.maxLen = std::max<int64_t>(out.maxLen, static_cast<int64_t>(len));
    if (len == 0) out.emptyAt = static_cast<int64_t>(d);
  }
  first.resize(k);  // each value's next place in members
  uint32_t cursor = 0;
  for (size_t d = 0; d < k; ++d) {
    first[d] = cursor;
    cursor += at[d];
  }
  out.members.resize(mine.size());
  for (size_t j = 0; j < mine.size(); ++j) out.members[first[which[j]]++] = reads[mine[j]];
  out.spans.resize(k);
  for (size_t d = 0; d < k; ++d) out.spans[d] = out.members.data() + (first[d] - at[d]);
  if (slots.capacity() > (size_t{1} << 20)) {
    for (std::vector<uint32_t>* v : {&mine, &slots, &first, &which}) std::vector<uint32_t>().swap(*v);
  }
}

// The search a correction runs: minimizer seeds (modes 90-99), all pairs
// (edit distance, strand suffixes, a distance above 1 or modes below 10),
// otherwise segments.
template <class Matcher>
void runMatch(const BarcodeECCModelByMatch& model, Matcher& matcher, int64_t L, int S) {
  const int am = std::abs(model.mode);
  if (am >= 90 && am <= 99)
    matcher.matchByMinimizers();
  else if (model.editDist != 0 || model.suffixState.load(std::memory_order_relaxed) != 0 || model.maxDist != 1 ||
           am < 10)
    matcher.matchAll();
  else
    matcher.matchBySegments(static_cast<int>(L), S);
}

// The correction of a large cluster on the pool, by flat grouping (see
// above); the rest as correctByMatch.
template <class Cluster, class M>
void correctFlat(const BarcodeECCModelByMatch& model, const Cluster& source, std::deque<Cluster>& out,
                 ReadAndEdLog* log, thread_coop* pool) {
  using Item = GroupItemOf<M>;
  const auto& reads = source.reads;
  const size_t N = reads.size();
  const size_t parts = std::min<size_t>(pool->workers.size(), 16);
  FlatScratch& spare = flatScratch();
  std::vector<FoundTag> found = std::move(spare.found);
  std::vector<uint8_t> partOf = std::move(spare.partOf);
  std::vector<uint32_t> indexOf = std::move(spare.indexOf);
  found.resize(N);
  // Short steps run in more chunks than workers, taken in turn: a worker
  // that starts late (or is descheduled) holds up only its own chunk.
  const size_t chunks = std::max<size_t>(parts, std::min<size_t>(8 * parts, N / 1024));
  std::vector<uint8_t> readPart = std::move(spare.readPart);
  readPart.resize(N);
  runTasks(pool, chunks, [&](size_t c) {
    const size_t b = N * c / chunks, e = N * (c + 1) / chunks;
    findTagTexts(model, source, b, e, found.data());
    for (size_t i = b; i < e; ++i) readPart[i] = found[i].v ? flatPartOf(found[i].hash, parts) : uint8_t{0xff};
  });
  std::vector<FlatPart<M>> fp(parts);
  runTasks(pool, parts, [&](size_t p) { flatPart(reads, found.data(), readPart.data(), N, p, fp[p]); });
  // The values in part order (value k of part p at base[p] + its place),
  // the longest and the empty one.
  std::vector<size_t> base(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) base[p + 1] = base[p] + fp[p].firsts.size();
  const size_t V = base[parts];
  size_t empty = V;
  int64_t L = 0;
  for (size_t p = 0; p < parts; ++p) {
    L = std::max<int64_t>(L, fp[p].maxLen);
    if (fp[p].emptyAt >= 0) empty = base[p] + static_cast<size_t>(fp[p].emptyAt);
  }
  if (L > 64) throw RuntimeError(err_msg("Cannot support barcode length more than 64bp\n"));
  const int S = segmentBases(L);
  // Items follow the values without the empty one. Their order does not
  // change a result: every search orders them by rank, which no two values
  // share.
  // The thread's block of its last correction is reused as it was left:
  // the tasks below reset each item they fill.
  std::vector<Item> items;
  items.swap(spareItems<M>());
  items.resize(V - (empty < V));
  auto placeOf = [empty](size_t k) { return k <= empty ? k : k - 1; };
  SmallStringStore store(kClusterStoreBlock);
  Matcher<M> matcher(model, items, log, pool);
  // The thread's chains of its last correction (the tasks below set every
  // entry they cover).
  typename Matcher<M>::Chains chains;
  std::swap(chains, spareChains<M>());
  chains.next.resize(V);
  chains.tail.resize(V);
  chains.count.resize(V);
  matcher.chains = &chains;
  matcher.deferRecords = true;
  // Value k's part and place in it.
  auto locate = [&base](size_t k, size_t& p, size_t& d) {
    p = 0;
    while (base[p + 1] <= k) ++p;
    d = k - base[p];
  };
  {
    std::mutex mutex;
    runTasks(pool, chunks, [&](size_t ch) {
      const size_t b = V * ch / chunks, e = V * (ch + 1) / chunks;
      if (b == e) return;
      size_t p, d0;
      locate(b, p, d0);
      for (size_t k = b; k < e; ++k) {
        while (base[p + 1] <= k) ++p;
        const FlatPart<M>& part = fp[p];
        const size_t d = k - base[p];
        // The values' first reads are spread over the found block.
        if (d + 8 < part.firsts.size()) __builtin_prefetch(&found[part.firsts[d + 8]]);
        chains.next[k] = -1;
        chains.tail[k] = static_cast<int64_t>(k);
        chains.count[k] = static_cast<int32_t>(part.sizes[d]);
        if (k == empty) continue;
        Item& it = items[placeOf(k)];
        it = Item();
        const FoundTag& f = found[part.firsts[d]];
        it.span = part.spans[d];
        it.spanLen = part.sizes[d];
        it.count = it.size = static_cast<int32_t>(part.sizes[d]);
        it.tag = f.v;
        it.tagLen = static_cast<int64_t>(f.len);
        it.entry = static_cast<int64_t>(k);
      }
      matcher.packTags(placeOf(b), placeOf(e), store, &mutex, S);
    });
  }
  // While the pool runs the first step's tasks, the calling thread enters
  // the first reads into the table in read order, exactly as the grouping
  // would enter the values (same hash codes, same bucket growth: same
  // iteration order, which is the output order), lists the values in that
  // order, and appends the untagged reads' cluster and a default cluster
  // per value; the groups fill them after the merges.
  std::vector<uint32_t> order;  // the values (k) in the table's order
  size_t reserved = 0;
  TableArenaLease arena;
  matcher.side = [&] {
    partOf.assign(N, 0xff);
    indexOf.resize(N);
    for (size_t p = 0; p < parts; ++p)
      for (size_t d = 0; d < fp[p].firsts.size(); ++d) {
        partOf[fp[p].firsts[d]] = static_cast<uint8_t>(p);
        indexOf[fp[p].firsts[d]] = static_cast<uint32_t>(d);
      }
    Cluster untagged;
    copyUntaggedFields(source, untagged);
    FirstTable table(0, FirstHash{found.data()}, FirstEq{found.data()}, TableAllocator<uint32_t>(arena.get()));
    table.max_load_factor(1.0f);
    for (size_t i = 0; i < N; ++i) {
      if (!found[i].v)
        untagged.reads.push_back(reads[i]);
      else if (partOf[i] != 0xff)
        table.insert(static_cast<uint32_t>(i));
    }
    order.reserve(table.size());
    for (uint32_t r : table) order.push_back(static_cast<uint32_t>(base[partOf[r]] + indexOf[r]));
    if (!untagged.reads.empty()) out.push_back(std::move(untagged));
    out.resize(out.size() + V);
    reserved = V;
  };
  try {
    runMatch(model, matcher, L, S);
    if (matcher.side) {
      std::function<void()> job = std::move(matcher.side);
      matcher.side = nullptr;
      job();
    }
  } catch (...) {
    out.resize(out.size() - reserved);
    throw;
  }
  matcher.side = nullptr;
  // Each live value's place among the groups (in the table's order), then
  // the groups filled on the pool at their places.
  const size_t at0 = out.size() - reserved;
  std::vector<uint32_t> at(V);
  uint32_t live = 0;
  for (uint32_t k : order) {
    at[k] = live;
    live += k == empty || chains.count[k] > 0;
  }
  // The held-back merge records are appended meanwhile.
  std::function<void()> records;
  if (!matcher.deferred.empty()) records = [&matcher] { matcher.writeDeferred(); };
  runTasks(pool, chunks, [&](size_t t) {
    const size_t to = V * (t + 1) / chunks;
    for (size_t e = V * t / chunks; e < to; ++e) {
      // The values come in table order, scattered over every array read
      // here: each value's entries are fetched eight values ahead, its
      // first read's found entry and its cluster four ahead, the text two
      // ahead.
      if (e + 8 < to) {
        const size_t k8 = order[e + 8];
        size_t p8, d8;
        locate(k8, p8, d8);
        __builtin_prefetch(&chains.count[k8]);
        __builtin_prefetch(&at[k8]);
        __builtin_prefetch(&fp[p8].firsts[d8]);
        __builtin_prefetch(&fp[p8].spans[d8]);
        __builtin_prefetch(&fp[p8].sizes[d8]);
      }
      if (e + 4 < to) {
        const size_t k4 = order[e + 4];
        size_t p4, d4;
        locate(k4, p4, d4);
        __builtin_prefetch(&found[fp[p4].firsts[d4]]);
        if (k4 == empty || chains.count[k4] > 0) __builtin_prefetch(&out[at0 + at[k4]], 1);
      }
      if (e + 2 < to) {
        const size_t k2 = order[e + 2];
        size_t p2, d2;
        locate(k2, p2, d2);
        __builtin_prefetch(found[fp[p2].firsts[d2]].v);
      }
      const size_t k = order[e];
      if (k != empty && chains.count[k] == 0) continue;
      Cluster& c = out[at0 + at[k]];
      size_t p, d;
      locate(k, p, d);
      const FoundTag& f = found[fp[p].firsts[d]];
      fillGroupFields(source, TagKey{f.v, static_cast<uint32_t>(f.len)}, c);
      if (k == empty) {
        c.reads.assign(fp[p].spans[d], fp[p].spans[d] + fp[p].sizes[d]);
        continue;
      }
      c.reads.reserve(static_cast<size_t>(chains.count[k]));
      for (int64_t q = static_cast<int64_t>(k); q >= 0; q = chains.next[static_cast<size_t>(q)]) {
        locate(static_cast<size_t>(q), p, d);
        c.reads.insert(c.reads.end(), fp[p].spans[d], fp[p].spans[d] + fp[p].sizes[d]);
      }
    }
  }, &records);
  out.resize(at0 + live);
  // Kept filled for the next correction (which resets what it reuses).
  if (items.capacity() <= kSpareItems) items.swap(spareItems<M>());
  if (chains.next.capacity() <= kSpareItems) std::swap(chains, spareChains<M>());
  if (found.capacity() <= kSpareFound) {
    spare.found = std::move(found);
    spare.partOf = std::move(partOf);
    spare.indexOf = std::move(indexOf);
    spare.readPart = std::move(readPart);
  }
}

template <class Cluster, class M>
void correctByMatch(const BarcodeECCModelByMatch& model, const Cluster& source, std::deque<Cluster>& out,
                    ReadAndEdLog* log, thread_coop* pool) {
  if (pool && pool->workers.size() >= 2 && source.reads.size() >= 8192 && source.reads.size() < UINT32_MAX &&
      typeid(model) == typeid(BarcodeECCModelByMatch) && model.suffixState.load(std::memory_order_acquire) != 1) {
    correctFlat<Cluster, M>(model, source, out, log, pool);
    return;
  }
  TableArenaLease arena;
  SmallStringStore store(kClusterStoreBlock);
  TagGroupTable<M> table(TableAllocator<std::pair<const TagKey, std::vector<M>>>(arena.get()));
  table.max_load_factor(1.0f);
  Cluster untagged;
  const size_t N = source.reads.size();
  if (pool && pool->workers.size() >= 2 && N >= 8192 && typeid(model) == typeid(BarcodeECCModelByMatch)) {
    // A large cluster of this model: pool tasks find the values (the walk
    // waits on the records), the grouping takes them in read order.
    // Taken from the thread's spare (a correction nested on this thread
    // while the pool runs finds it empty).
    std::vector<FoundTag> found = std::move(spareFound());
    found.resize(N);
    const size_t parts = std::min<size_t>(pool->workers.size(), 16);
    run_each(pool, parts, [&](size_t p) { findTagTexts(model, source, N * p / parts, N * (p + 1) / parts, found.data()); });
    groupFoundByTag(model, source, table, untagged, store, found.data());
    if (found.capacity() <= kSpareFound) spareFound() = std::move(found);
  } else if constexpr (std::is_same_v<Cluster, PairedReadCluster>) {
    model.groupPairedByTag(source, table, untagged, store);
  } else {
    model.groupSingleByTag(source, table, untagged, store);
  }
  if (!untagged.reads.empty()) out.push_back(std::move(untagged));
  // One block for all items (never grown afterwards: subgroups point into it),
  // the calling thread's block of its last correction when it has one: a
  // fresh block of thousands of items costs a page fault per 4 KiB.
  std::vector<GroupItemOf<M>> items;
  items.swap(spareItems<M>());
  items.clear();
  int64_t L = 0;
  TagGroupEntries<M> entries;
  size_t empty = 0;  // with spread: the empty value's entry, or the entry count
  const bool spread = pool && pool->workers.size() >= 2 && table.size() >= 8192;
  if (!spread) {
    items.reserve(table.size());
    for (auto& [key, members] : table) {
      // An empty value forms its own group and takes part in no match.
      if (key.len == 0) continue;
      fillItem(items.emplace_back(), key, members);
      L = std::max<int64_t>(L, key.len);
    }
  } else {
    // A large table: one walk lists its entries (and the empty value's
    // place), pool tasks fill the items in the same order.
    entries.reserve(table.size());
    empty = table.size();
    for (auto& [key, members] : table) {
      if (key.len == 0) empty = entries.size();
      L = std::max<int64_t>(L, key.len);
      entries.emplace_back(&key, &members);
    }
    items.resize(entries.size() - (empty < entries.size()));
  }
  if (L > 64) throw RuntimeError(err_msg("Cannot support barcode length more than 64bp\n"));
  const int S = segmentBases(L);
  Matcher<M> matcher(model, items, log, pool);
  if (spread) {
    // The same round packs each part's tags.
    const size_t n = entries.size(), parts = std::min<size_t>(pool->workers.size(), 16);
    std::mutex mutex;
    run_each(pool, parts, [&](size_t p) {
      const size_t b = n * p / parts, e = n * (p + 1) / parts;
      for (size_t i = b; i < e; ++i)
        if (i != empty) fillItem(items[i < empty ? i : i - 1], *entries[i].first, *entries[i].second);
      auto place = [empty](size_t i) { return i <= empty ? i : i - 1; };
      matcher.packTags(place(b), place(e), store, &mutex, S);
    });
  }
  // The clusters to append are built, all but their reads, while the pool
  // runs the first step's tasks (one per entry; those not needed are
  // removed when appending).
  size_t reserved = 0;
  bool prefilled = false;
  if (spread)
    matcher.side = [&out, &reserved, &prefilled, &entries, &source] {
      const size_t base = out.size();
      out.resize(base + entries.size());
      reserved = entries.size();
      prefillTagGroups(source, entries, out, base);
      prefilled = true;
    };
  try {
    if (!spread) matcher.packAll(store, S);
    runMatch(model, matcher, L, S);
  } catch (...) {
    out.resize(out.size() - reserved);
    throw;
  }
  matcher.side = nullptr;
  if (prefilled)
    finishTagGroups(entries, out, out.size() - reserved);
  else
    appendTagGroups(source, table, out, pool, spread ? &entries : nullptr, reserved);
  items.clear();
  if (items.capacity() <= kSpareItems) items.swap(spareItems<M>());
}

}  // namespace

uint64_t barcodeComparisonCount() { return comparisons.load(std::memory_order_relaxed); }

void BarcodeECCModelByMatch::correctPairedCluster(const PairedReadCluster& source, PairedReadClusterArray& out,
                                                  ReadAndEdLog* log, thread_coop* pool) const {
  correctByMatch<PairedReadCluster, ReadPairMember>(*this, source, out, log, pool);
}

void BarcodeECCModelByMatch::correctSingleCluster(const SingleReadCluster& source, SingleReadClusterArray& out,
                                                  ReadAndEdLog* log, thread_coop* pool) const {
  correctByMatch<SingleReadCluster, Read*>(*this, source, out, log, pool);
}
