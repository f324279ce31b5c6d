// UMI grouping of one position cluster with barcode error correction.
//
// A barcode model takes a cluster of read pairs or single reads, groups its
// reads by the value of the UMI tag, and appends one cluster per UMI (the
// reads without the tag first) to the caller's cluster array.
// BarcodeECCModelBase groups by exact value; BarcodeECCModelByMatch first
// merges tag values that lie within its distance of a better-supported value
// (all-pairs, segment and minimizer searches; singleton and directional
// rules) and logs every moved read as a ReadAndEd record.
//
// Models are shared by worker threads: every correction is const; only
// checkTagSuffix changes the model (once, under a process-wide mutex).
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/umi/ReadCluster.h"
#include "readdata/filter/BarcodeDistance.h"

class Read;
class thread_coop;

// The debug text of a merge record: read as a NUL-terminated text, empty
// unless set (with debug_tag_match only). Held apart, so a record stays a
// few words long and a log's deque keeps a dozen of them per block (a text
// held in place made every record a block of its own).
class RecordText {
 public:
  // The longest text kept, with its NUL.
  static constexpr size_t kSize = 240;
  RecordText() = default;
  RecordText(const RecordText& o) { set(o); }
  RecordText(RecordText&&) noexcept = default;
  RecordText& operator=(const RecordText& o) {
    if (this != &o) set(o);
    return *this;
  }
  RecordText& operator=(RecordText&&) noexcept = default;
  // Keeps the first kSize - 1 bytes of s (null: empty).
  void set(const char* s);
  operator const char*() const { return p ? p.get() : ""; }

 private:
  std::unique_ptr<char[]> p;
};

// One read moved by a merge.
struct ReadAndEd {
  Read* read = nullptr;
  int32_t ed = 0;
  int32_t fromCount = 0;  // members of the source when it was merged
  int32_t toCount = 0;    // members of the target before the merge
  int32_t fromMinEd = INT_MAX;
  int32_t fromNumAtMinEd = 0;
  RecordText text;  // with debug_tag_match only
};
using ReadAndEdLog = std::deque<ReadAndEd>;

// Block arena for the short texts of one correction.
class SmallStringStore {
 public:
  explicit SmallStringStore(uint32_t blockSize);
  virtual ~SmallStringStore();
  SmallStringStore(const SmallStringStore&) = delete;
  SmallStringStore& operator=(const SmallStringStore&) = delete;
  // Copies n bytes (no terminator added) and returns their address.
  char* add(const void* bytes, size_t n);
  // Takes back the last n bytes added when they lie in the current block.
  void giveBack(size_t n);
  // Takes over every block of other, which is left with none.
  void absorb(SmallStringStore& other);
  size_t blockCount() const { return blocks.size(); }

 private:
  uint32_t blockSize;
  std::vector<char*> blocks;
  char* current = nullptr;
  size_t currentSize = 0;  // bytes of the current block
  size_t used = 0;         // bytes written into the current block
};

// Block size of a correction's store: most clusters hold a few tags, and a
// request of 1 KiB or more makes the allocator consolidate its free lists
// (blocks of 1 MiB, then 16 KiB, per cluster cost the grouping a tenth of
// its time there).
constexpr uint32_t kClusterStoreBlock = 960;

// A tag text that is not NUL-terminated.
struct TagKey {
  const char* bytes = nullptr;
  uint32_t len = 0;
};
struct TagKeyHash {
  size_t operator()(const TagKey& k) const {
    uint64_t h = 0;
    for (uint32_t i = 0; i < k.len; ++i) h = h * 131 + static_cast<unsigned char>(k.bytes[i]);
    return static_cast<size_t>(h);
  }
};
struct TagKeyEq {
  bool operator()(const TagKey& a, const TagKey& b) const;
};

// Bump storage of one correction's grouping table: its nodes and bucket
// arrays are carved from blocks and given back all at once (a table of
// 20,000 tags otherwise costs 20,000 allocations and as many frees). The
// allocator does not change the table's iteration order, which depends on
// the hash codes and bucket counts only.
class TableArena {
 public:
  TableArena() = default;
  ~TableArena();
  TableArena(const TableArena&) = delete;
  TableArena& operator=(const TableArena&) = delete;
  void* take(size_t bytes, size_t align) {
    const uintptr_t p = (reinterpret_cast<uintptr_t>(at) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
    if (!at || bytes > static_cast<size_t>(reinterpret_cast<uintptr_t>(end) - std::min(p, reinterpret_cast<uintptr_t>(end))))
      return grow(bytes, align);
    at = reinterpret_cast<char*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }
  // Every block is free again (and kept).
  void rewind();
  size_t capacity() const { return total; }

 private:
  void* grow(size_t bytes, size_t align);
  std::vector<std::pair<char*, size_t>> blocks;
  size_t next = 0;  // the block after the current one
  size_t total = 0;
  char* at = nullptr;
  char* end = nullptr;
};
template <class T>
struct TableAllocator {
  using value_type = T;
  TableArena* arena;
  explicit TableAllocator(TableArena* a) noexcept : arena(a) {}
  template <class U>
  TableAllocator(const TableAllocator<U>& o) noexcept : arena(o.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->take(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) noexcept {}
  template <class U>
  bool operator==(const TableAllocator<U>& o) const noexcept {
    return arena == o.arena;
  }
  template <class U>
  bool operator!=(const TableAllocator<U>& o) const noexcept {
    return arena != o.arena;
  }
};
// The calling thread's arena of its last correction when it is free (a
// correction nested on the same thread gets a fresh one), given back
// rewound at the end when it stayed small.
class TableArenaLease {
 public:
  TableArenaLease();
  ~TableArenaLease();
  TableArenaLease(const TableArenaLease&) = delete;
  TableArenaLease& operator=(const TableArenaLease&) = delete;
  TableArena* get() const { return arena.get(); }

 private:
  std::unique_ptr<TableArena> arena;
};

using ReadPairMember = std::pair<Read*, Read*>;
template <class M>
using TagGroupTable = std::unordered_map<TagKey, std::vector<M>, TagKeyHash, TagKeyEq,
                                         TableAllocator<std::pair<const TagKey, std::vector<M>>>>;
// The entries of a tag-group table (key, member vector) in its iteration order.
template <class M>
using TagGroupEntries = std::vector<std::pair<const TagKey*, std::vector<M>*>>;
using PairedTagTable = TagGroupTable<ReadPairMember>;
using SingleTagTable = TagGroupTable<Read*>;

// A read's text value under the model's tag, found ahead of the grouping
// (v null: none).
struct FoundTag {
  const char* v = nullptr;
  size_t len = 0;
  size_t hash = 0;  // TagKeyHash of the value
};

// A minimizer seed: the k-mer's hash and its first base's position.
struct MinimizerSeed {
  uint64_t hash = 0;
  uint32_t pos = 0;
  bool operator==(const MinimizerSeed& o) const { return hash == o.hash && pos == o.pos; }
};

// One distinct tag value of the cluster under correction.
struct GroupItem {
  GroupItem() = default;
  GroupItem(const GroupItem&) = default;
  GroupItem(GroupItem&&) = default;  // sorting moves items
  GroupItem& operator=(const GroupItem&) = default;
  GroupItem& operator=(GroupItem&&) = default;
  virtual ~GroupItem() = default;
  virtual Read* firstRead() const = 0;
  virtual bool empty() const = 0;

  int32_t count = 0;  // members now; 0 once merged away
  int32_t size = 0;   // members at creation
  const char* tag = nullptr;
  int64_t tagLen = 0;
  const uint8_t* packed = nullptr;
  int64_t packedLen = 0;
  uint64_t segKey = 0;
  uint64_t segValue = 0;
  int32_t hasN = 0;
  int32_t minEd = INT_MAX;
  int32_t numAtMinEd = 0;
  int32_t baseCounts[5] = {0, 0, 0, 0, 0};
  std::vector<MinimizerSeed> seeds;
};

// An item's members are a vector of the grouping table, or (large
// clusters) its own span of a flat member array followed by the spans of
// the items merged into it, in merge order (a chain kept by the matcher
// under the item's entry, its place in the table's order). Either way
// count is the number of members.
template <class M>
struct GroupItemOf : GroupItem {
  std::vector<M>* members = nullptr;
  const M* span = nullptr;
  int64_t spanLen = 0;
  int64_t entry = -1;
  Read* firstRead() const override;
  bool empty() const override { return members ? members->empty() : count == 0 || !span; }
};
using GroupItemPaired = GroupItemOf<ReadPairMember>;
using GroupItemSingle = GroupItemOf<Read*>;

template <>
inline Read* GroupItemOf<ReadPairMember>::firstRead() const {
  return empty() ? nullptr : members ? (*members)[0].first : span[0].first;
}
template <>
inline Read* GroupItemOf<Read*>::firstRead() const {
  return empty() ? nullptr : members ? (*members)[0] : span[0];
}

// Rank order of items: (segKey, count, tag) ascending, tags bytewise over
// the shorter length and then the shorter first.
bool rankLess(const GroupItem& a, const GroupItem& b);

// Pending merges: source item -> {target, distance}.
struct CorrectEntry {
  GroupItem* target = nullptr;
  int32_t ed = 0;
};
using CorrectMap = std::map<GroupItem*, CorrectEntry>;
// Records (source -> target, d): a present source is replaced by a smaller
// distance, or by an equal one whose target ranks higher.
void recordCorrection(CorrectMap& map, GroupItem* source, GroupItem* target, int32_t d);

class BarcodeECCModelBase {
 public:
  explicit BarcodeECCModelBase(std::string tagName);
  virtual ~BarcodeECCModelBase();
  BarcodeECCModelBase(const BarcodeECCModelBase&) = delete;
  BarcodeECCModelBase& operator=(const BarcodeECCModelBase&) = delete;

  virtual void prepare();
  // Per-value correction hooks of the grouping; both return the value.
  virtual const char* correctTag(const char* value) const;
  virtual const char* correctDuplexTag(const char* value, char* buffer) const;
  virtual void groupPairedByTag(const PairedReadCluster& source, PairedTagTable& table, PairedReadCluster& untagged,
                                SmallStringStore& store) const;
  virtual void groupSingleByTag(const SingleReadCluster& source, SingleTagTable& table, SingleReadCluster& untagged,
                                SmallStringStore& store) const;
  // Append the reads without the tag (when any) and then one cluster per
  // UMI to out; log and pool are used by the by-match model only.
  virtual void correctPairedCluster(const PairedReadCluster& source, PairedReadClusterArray& out, ReadAndEdLog* log,
                                    thread_coop* pool) const;
  virtual void correctSingleCluster(const SingleReadCluster& source, SingleReadClusterArray& out, ReadAndEdLog* log,
                                    thread_coop* pool) const;
  // Decides once from the first tagged read whether values carry a strand
  // suffix ("-" and a digit 1 or 2). Throws RuntimeError on a bad suffix.
  virtual void checkTagSuffix(const std::vector<Read*>& reads, const char* caller);

  std::string tagName;
  // -1 undecided, 0 plain values, 1 values with a strand suffix.
  std::atomic<int32_t> suffixState{-1};
  // The caller named by checkTagSuffix (for the invalid-value message).
  std::string callerName = "Dedup";
};

class BarcodeECCModelByMatch : public BarcodeECCModelBase {
 public:
  BarcodeECCModelByMatch(std::string tagName, int32_t maxDist, int32_t editDist, int32_t mode);
  ~BarcodeECCModelByMatch() override;

  void prepare() override;
  void correctPairedCluster(const PairedReadCluster& source, PairedReadClusterArray& out, ReadAndEdLog* log,
                            thread_coop* pool) const override;
  void correctSingleCluster(const SingleReadCluster& source, SingleReadClusterArray& out, ReadAndEdLog* log,
                            thread_coop* pool) const override;

  // Tag distance of two packed items (above maxDist: no match). Equal-length
  // Hamming comparisons of packed tags are inline; the rest is textDistance.
  int distance(const GroupItem& a, const GroupItem& b) const;
  int textDistance(const GroupItem& a, const GroupItem& b) const;

  int32_t maxDist = 1;
  int32_t editDist = 0;  // 0 Hamming, else the Levenshtein limit
  int32_t banded = 1;
  int32_t mode = 0;
  BarcodeDistance dist;  // {maxDist, editDist, banded, 0} after prepare
};

// The model of a run's UMI settings: none without a tag; the exact model
// for umiEccDist 0; else the by-match model (editDist |levDist| replacing
// maxDist when not 0; mode 0 in RNA mode becomes 10 for editDist 0 and
// maxDist 1, else 90). The model is prepared.
std::unique_ptr<BarcodeECCModelBase> createBarcodeModel(const std::string& umiTag, int32_t umiEccDist,
                                                        int32_t umiEccLevDist, int32_t umiEccMode, bool rnaMode);

// Settings read once from the environment.
struct BarcodeMatchSettings {
  int32_t subgroupCoopGrpsize = 500;
  int32_t subgroupCoopStepsize = 50000;
  int32_t subgroupBySegStepsize = 1000;
  int32_t mmKlen = 15;
  int32_t mmW = 5;
};
const BarcodeMatchSettings& barcodeMatchSettings();

// Segment length in bases for a longest tag of L bases: 8 up to 40, 16 up
// to 48, else 32.
inline int segmentBases(int64_t L) { return L <= 40 ? 8 : L <= 48 ? 16 : 32; }
// Packs a tag of len bases into out (P = ((len - 1) / S + 1) * S / 4 bytes,
// zero-filled first): base i in bits 2*(i%4) of byte i/4, A 0 C 1 G 2 T 3,
// every other byte 0. Returns P (0 for an empty tag).
size_t packTag(const char* tag, size_t len, int segBases, uint8_t* out);
// The set bits of x at even positions (one per 2-bit base code), counted
// without a popcount instruction (the baseline x86-64 target has none).
inline int evenBitCount(uint64_t x) {
  x &= 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}
// Differing bases of two packed tags over n bytes.
inline int packedMismatches(const uint8_t* a, const uint8_t* b, size_t n) {
  auto word = [](uint64_t x) { return evenBitCount(x | (x >> 1)); };
  int d = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    d += word(x ^ y);
  }
  if (i + 4 <= n) {
    uint32_t x, y;
    memcpy(&x, a + i, 4);
    memcpy(&y, b + i, 4);
    d += word(x ^ y);
    i += 4;
  }
  if (i + 2 <= n) {
    uint16_t x, y;
    memcpy(&x, a + i, 2);
    memcpy(&y, b + i, 2);
    d += word(static_cast<uint16_t>(x ^ y));
    i += 2;
  }
  if (i < n) d += word(static_cast<uint8_t>(a[i] ^ b[i]));
  return d;
}

inline int BarcodeECCModelByMatch::distance(const GroupItem& a, const GroupItem& b) const {
  // Compared over the whole packed tag: inside a segment subgroup the other
  // units agree, so this counts the current unit's differences, and it
  // stays right where the folded key of long tags lost bits.
  if (editDist <= 0 && a.tagLen == b.tagLen && !a.hasN && !b.hasN && a.packedLen > 0 && a.packedLen == b.packedLen)
    return packedMismatches(a.packed, b.packed, static_cast<size_t>(a.packedLen));
  return textDistance(a, b);
}
// Window-minimizer seeds of one tag (k 1..31, w >= 1); appended to seeds.
void computeTagMinimizers(const char* tag, int len, int k, int w, std::vector<MinimizerSeed>& seeds);
// Tag comparisons made by every correction of the process so far (for
// benchmarks; each scan adds its count once when it ends).
uint64_t barcodeComparisonCount();
// The 64-bit integer mix of the minimizer hash.
uint64_t minimizerHash(uint64_t v);
