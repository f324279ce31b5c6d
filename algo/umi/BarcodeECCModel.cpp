// The barcode models: the arena store, tag grouping, the strand-suffix
// check, cluster appending and the tag distance. The searches of the
// by-match model are in BarcodeMatch.cpp.
#include "algo/umi/BarcodeECCModel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/bam.h"
#include "readdata/read.h"

// ---------------------------------------------------------------- store

void RecordText::set(const char* s) {
  if (!s || !*s) {
    p.reset();
    return;
  }
  const size_t n = strnlen(s, kSize - 1);
  std::unique_ptr<char[]> q(new char[n + 1]);
  memcpy(q.get(), s, n);
  q[n] = '\0';
  p = std::move(q);
}

SmallStringStore::SmallStringStore(uint32_t blockSize) : blockSize(blockSize ? blockSize : 1) {}

SmallStringStore::~SmallStringStore() {
  for (char* b : blocks) delete[] b;
}

char* SmallStringStore::add(const void* bytes, size_t n) {
  if (!current || currentSize - used < n) {
    const size_t size = std::max<size_t>(blockSize, n);
    current = new char[size];
    blocks.push_back(current);
    currentSize = size;
    used = 0;
  }
  char* at = current + used;
  if (n) memcpy(at, bytes, n);
  used += n;
  return at;
}

void SmallStringStore::giveBack(size_t n) {
  if (current && n <= used) used -= n;
}

void SmallStringStore::absorb(SmallStringStore& other) {
  // The other's blocks join this store; this store keeps writing into its
  // own current block.
  blocks.insert(blocks.end(), other.blocks.begin(), other.blocks.end());
  other.blocks.clear();
  other.current = nullptr;
  other.currentSize = other.used = 0;
}

// ---------------------------------------------------------------- table arena

TableArena::~TableArena() {
  for (auto& b : blocks) ::operator delete(b.first);
}

void TableArena::rewind() {
  next = 0;
  at = end = nullptr;
}

void* TableArena::grow(size_t bytes, size_t align) {
  const size_t need = bytes + align;
  // The next kept block that is large enough, else a new one (16 KiB, each
  // new block twice the last, up to 1 MiB, or the request).
  while (next < blocks.size() && blocks[next].second < need) ++next;
  if (next == blocks.size()) {
    const size_t last = blocks.empty() ? 0 : blocks.back().second;
    const size_t size = std::max(need, std::min<size_t>(std::max<size_t>(16384, 2 * last), size_t{1} << 20));
    blocks.emplace_back(static_cast<char*>(::operator new(size)), size);
    total += size;
  }
  at = blocks[next].first;
  end = at + blocks[next].second;
  ++next;
  return take(bytes, align);
}

namespace {
// At most this much arena is kept per thread.
constexpr size_t kSpareArena = size_t{4} << 20;
std::unique_ptr<TableArena>& spareArena() {
  static thread_local std::unique_ptr<TableArena> spare;
  return spare;
}
}  // namespace

TableArenaLease::TableArenaLease() : arena(std::move(spareArena())) {
  if (!arena) arena = std::make_unique<TableArena>();
}

TableArenaLease::~TableArenaLease() {
  if (arena->capacity() > kSpareArena) return;
  arena->rewind();
  spareArena() = std::move(arena);
}

bool TagKeyEq::operator()(const TagKey& a, const TagKey& b) const {
  return a.len == b.len && (a.len == 0 || memcmp(a.bytes, b.bytes, a.len) == 0);
}

// ---------------------------------------------------------------- rank and map

bool rankLess(const GroupItem& a, const GroupItem& b) {
  if (a.segKey != b.segKey) return a.segKey < b.segKey;
  if (a.count != b.count) return a.count < b.count;
  const size_t n = static_cast<size_t>(std::min(a.tagLen, b.tagLen));
  const int c = n ? memcmp(a.tag, b.tag, n) : 0;
  if (c != 0) return c < 0;
  return a.tagLen < b.tagLen;
}

void recordCorrection(CorrectMap& map, GroupItem* source, GroupItem* target, int32_t d) {
  auto [it, inserted] = map.try_emplace(source, CorrectEntry{target, d});
  if (inserted) return;
  CorrectEntry& e = it->second;
  if (d < e.ed || (d == e.ed && rankLess(*e.target, *target))) e = CorrectEntry{target, d};
}

// ---------------------------------------------------------------- base model

BarcodeECCModelBase::BarcodeECCModelBase(std::string tagName) : tagName(std::move(tagName)) {}
BarcodeECCModelBase::~BarcodeECCModelBase() = default;

void BarcodeECCModelBase::prepare() {}

const char* BarcodeECCModelBase::correctTag(const char* value) const { return value; }

const char* BarcodeECCModelBase::correctDuplexTag(const char* value, char*) const { return value; }

namespace {

std::mutex suffixMutex;

// The model's tag value of a read (NUL-terminated inside the record), null
// when the read has no text value under the tag.
const char* bamTagText(const BAMRead* b, const std::string& tag, size_t& len) {
  if (!b || tag.size() != 2) return nullptr;
  const uint8_t* p = bam1_aux_find(&b->bam, tag.c_str());
  if (!p || (*p != 'Z' && *p != 'H')) return nullptr;
  const uint8_t* endp = b->bam.data + b->bam.data_len;
  const size_t room = static_cast<size_t>(endp - (p + 1));
  const char* v = reinterpret_cast<const char*>(p + 1);
  len = strnlen(v, room);
  if (len == room) return nullptr;  // no terminator inside the record
  return v;
}
const char* tagText(const Read* r, const std::string& tag, size_t& len) {
  return bamTagText(r ? r->asBAMRead() : nullptr, tag, len);
}

// Fetches of the records a few reads ahead of the grouping loop (the loop
// waits on memory, not on work): the read objects kFar ahead, the
// auxiliary fields of the records kNear ahead.
constexpr size_t kFar = 12, kNear = 6;
void prefetchAux(const BAMRead* b) {
  if (!b) return;
  const bam1_core_t& c = b->bam.core;
  const size_t at = c.l_qname + 4 * static_cast<size_t>(c.n_cigar) + (static_cast<size_t>(c.l_qseq) + 1) / 2 +
                    static_cast<size_t>(c.l_qseq);
  if (at < static_cast<size_t>(b->bam.data_len)) __builtin_prefetch(b->bam.data + at);
}

Read* memberRead(const ReadPairMember& m) { return m.first; }
Read* memberRead(Read* m) { return m; }

void copyFields(const PairedReadCluster& from, PairedReadCluster& to) {
  to.id = from.id;
  to.key = from.key;
  to.lowBound = from.lowBound;
  to.highBound = from.highBound;
}
void copyFields(const SingleReadCluster& from, SingleReadCluster& to) {
  to.id = from.id;
  to.key = from.key;
  to.anchor = from.anchor;
  to.unsafe = from.unsafe;
}

[[noreturn]] void invalidValue(const std::string& caller, const std::string& tag, const char* v, const Read* r) {
  throw RuntimeError(err_msg("%s: Invalid %s tag value %s in read %s\n", caller.c_str(), tag.c_str(), v,
                             r && r->name ? r->name : ""));
}

// found, when given, holds every read's value (findTagTexts).
template <class Cluster, class M>
void groupByTag(const BarcodeECCModelBase& model, const Cluster& source, TagGroupTable<M>& table, Cluster& untagged,
                SmallStringStore& store, const FoundTag* found = nullptr) {
  copyFields(source, untagged);
  const int32_t state = model.suffixState.load(std::memory_order_acquire);
  std::string scratch;
  const auto& reads = source.reads;
  const size_t N = reads.size();
  // The records of the reads [i, i + kNear), found kNear reads ahead.
  const BAMRead* near[kNear] = {};
  auto find = [&](size_t j) {
    const Read* r = memberRead(reads[j]);
    const BAMRead* b = r ? r->asBAMRead() : nullptr;
    near[j % kNear] = b;
    prefetchAux(b);
  };
  if (!found)
    for (size_t j = 0; j < std::min(N, kNear); ++j) find(j);
  for (size_t i = 0; i < N; ++i) {
    const M& m = reads[i];
    const Read* r = memberRead(m);
    size_t n = 0;
    const char* v;
    if (found) {
      v = found[i].v;
      n = found[i].len;
    } else {
      const BAMRead* b = near[i % kNear];
      if (i + kFar < N) __builtin_prefetch(memberRead(reads[i + kFar]));
      if (i + kNear < N) find(i + kNear);
      v = bamTagText(b, model.tagName, n);
    }
    if (!v) {
      untagged.reads.push_back(m);
      continue;
    }
    if (state != 1) {
      const char* t = model.correctTag(v);
      const size_t tl = t == v ? n : strlen(t);
      TagKey key{store.add(t, tl), static_cast<uint32_t>(tl)};
      auto [it, inserted] = table.try_emplace(key);
      it->second.push_back(m);
      if (!inserted) store.giveBack(tl);
      continue;
    }
    if (n < 3) invalidValue(model.callerName, model.tagName, v, r);
    scratch.assign(n + 1, '\0');
    const char* t = model.correctDuplexTag(v, scratch.data());
    const uint32_t kl = static_cast<uint32_t>(n - 2);
    TagKey key{t == v ? v : nullptr, kl};
    if (t == v) {
      table[key].push_back(m);
    } else {
      key.bytes = store.add(t, kl);
      auto [it, inserted] = table.try_emplace(key);
      it->second.push_back(m);
      if (!inserted) store.giveBack(kl);
    }
  }
}

}  // namespace

// The values of reads [begin, end) of source into found[begin, end) (pool
// tasks of the by-match model find them for large clusters).
template <class Cluster>
void findTagTexts(const BarcodeECCModelBase& model, const Cluster& source, size_t begin, size_t end, FoundTag* found) {
  const auto& reads = source.reads;
  for (size_t i = begin; i < end; ++i) {
    if (i + kFar < end) __builtin_prefetch(memberRead(reads[i + kFar]));
    if (i + kNear < end) {
      const Read* r = memberRead(reads[i + kNear]);
      prefetchAux(r ? r->asBAMRead() : nullptr);
    }
    const Read* r = memberRead(reads[i]);
    found[i].len = 0;
    found[i].v = bamTagText(r ? r->asBAMRead() : nullptr, model.tagName, found[i].len);
    found[i].hash = found[i].v ? TagKeyHash{}(TagKey{found[i].v, static_cast<uint32_t>(found[i].len)}) : 0;
  }
}
template void findTagTexts(const BarcodeECCModelBase&, const PairedReadCluster&, size_t, size_t, FoundTag*);
template void findTagTexts(const BarcodeECCModelBase&, const SingleReadCluster&, size_t, size_t, FoundTag*);

// groupPairedByTag / groupSingleByTag on values found ahead.
template <class Cluster, class M>
void groupFoundByTag(const BarcodeECCModelBase& model, const Cluster& source, TagGroupTable<M>& table,
                     Cluster& untagged, SmallStringStore& store, const FoundTag* found) {
  groupByTag(model, source, table, untagged, store, found);
}
template void groupFoundByTag(const BarcodeECCModelBase&, const PairedReadCluster&, PairedTagTable&,
                              PairedReadCluster&, SmallStringStore&, const FoundTag*);
template void groupFoundByTag(const BarcodeECCModelBase&, const SingleReadCluster&, SingleTagTable&,
                              SingleReadCluster&, SmallStringStore&, const FoundTag*);

void BarcodeECCModelBase::groupPairedByTag(const PairedReadCluster& source, PairedTagTable& table,
                                           PairedReadCluster& untagged, SmallStringStore& store) const {
  groupByTag(*this, source, table, untagged, store);
}

void BarcodeECCModelBase::groupSingleByTag(const SingleReadCluster& source, SingleTagTable& table,
                                           SingleReadCluster& untagged, SmallStringStore& store) const {
  groupByTag(*this, source, table, untagged, store);
}

namespace {
// Everything of a group's cluster but its reads.
template <class Cluster>
void fillTagFields(const Cluster& source, const TagKey& key, Cluster& c) {
  c.id = source.id;
  if constexpr (std::is_same_v<Cluster, PairedReadCluster>) {
    c.lowBound = source.lowBound;
    c.highBound = source.highBound;
  } else {
    c.anchor = source.anchor;
  }
  c.text.assign(key.bytes ? key.bytes : "", key.len);
  if (source.key.empty()) {
    c.key = c.text;
  } else {
    c.key.reserve(c.text.size() + 1 + source.key.size());
    c.key = c.text;
    c.key += '-';
    c.key += source.key;
  }
}
template <class Cluster, class M>
void fillTagGroup(const Cluster& source, const TagKey& key, std::vector<M>& members, Cluster& c) {
  fillTagFields(source, key, c);
  c.reads = std::move(members);
}
// The fields fillTagFields sets, moved (the clusters have no move
// assignment of their own).
template <class Cluster>
void moveTagFields(Cluster& from, Cluster& to) {
  to.id = from.id;
  if constexpr (std::is_same_v<Cluster, PairedReadCluster>) {
    to.lowBound = from.lowBound;
    to.highBound = from.highBound;
  } else {
    to.anchor = from.anchor;
  }
  to.text = std::move(from.text);
  to.key = std::move(from.key);
}
}  // namespace

// Splits appendTagGroups in two: every entry's cluster out[base + i] gets
// all but its reads (work that does not depend on the merges, done while
// the pool scans), then the non-empty entries' clusters take their members
// and move up in order, and the rest are removed.
template <class Cluster, class M>
void prefillTagGroups(const Cluster& source, const TagGroupEntries<M>& entries, std::deque<Cluster>& out,
                      size_t base) {
  for (size_t i = 0; i < entries.size(); ++i) fillTagFields(source, *entries[i].first, out[base + i]);
}
template <class Cluster, class M>
void finishTagGroups(const TagGroupEntries<M>& entries, std::deque<Cluster>& out, size_t base) {
  size_t at = base;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 8 < n) __builtin_prefetch(entries[i + 8].second);
    std::vector<M>& members = *entries[i].second;
    if (members.empty()) continue;
    Cluster& c = out[at];
    if (at != base + i) moveTagFields(out[base + i], c);
    c.reads = std::move(members);
    ++at;
  }
  out.resize(at);
}
// The untagged cluster's fields, and a group's cluster but its reads (the
// flat grouping of BarcodeMatch.cpp).
template <class Cluster>
void copyUntaggedFields(const Cluster& source, Cluster& untagged) {
  copyFields(source, untagged);
}
template <class Cluster>
void fillGroupFields(const Cluster& source, const TagKey& key, Cluster& c) {
  fillTagFields(source, key, c);
}
template void copyUntaggedFields(const PairedReadCluster&, PairedReadCluster&);
template void copyUntaggedFields(const SingleReadCluster&, SingleReadCluster&);
template void fillGroupFields(const PairedReadCluster&, const TagKey&, PairedReadCluster&);
template void fillGroupFields(const SingleReadCluster&, const TagKey&, SingleReadCluster&);
template void prefillTagGroups(const PairedReadCluster&, const TagGroupEntries<ReadPairMember>&,
                               PairedReadClusterArray&, size_t);
template void prefillTagGroups(const SingleReadCluster&, const TagGroupEntries<Read*>&, SingleReadClusterArray&,
                               size_t);
template void finishTagGroups(const TagGroupEntries<ReadPairMember>&, PairedReadClusterArray&, size_t);
template void finishTagGroups(const TagGroupEntries<Read*>&, SingleReadClusterArray&, size_t);

// Appends one cluster per non-empty table entry (shared with the by-match
// model, BarcodeMatch.cpp). With a pool, a large table's clusters are
// filled in by pool tasks, in the same places.
// entries, when given, lists every table entry in the table's iteration
// order (the caller's walk of the table, reused). The last `reserved`
// clusters of out are default clusters the caller appended for this call
// (at most one per entry); they become the groups, and those left over are
// removed.
template <class Cluster, class M>
void appendTagGroups(const Cluster& source, TagGroupTable<M>& table, std::deque<Cluster>& out, thread_coop* pool,
                     const TagGroupEntries<M>* entries, size_t reserved) {
  if (!pool || pool->workers.size() < 2 || table.size() < 8192) {
    out.resize(out.size() - reserved);
    for (auto& [key, members] : table)
      if (!members.empty()) fillTagGroup(source, key, members, out.emplace_back());
    return;
  }
  TagGroupEntries<M> walked;
  if (!entries) {
    walked.reserve(table.size());
    for (auto& [key, members] : table) walked.emplace_back(&key, &members);
    entries = &walked;
  }
  // Parts count their non-empty entries, then fill their clusters from
  // their first place on.
  const size_t base = out.size() - reserved, n = entries->size();
  const size_t parts = std::min<size_t>(pool->workers.size(), 16);
  std::vector<size_t> first(parts + 1, 0);
  run_each(pool, parts, [&](size_t p) {
    size_t live = 0;
    for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) live += !(*entries)[i].second->empty();
    first[p + 1] = live;
  });
  for (size_t p = 0; p < parts; ++p) first[p + 1] += first[p];
  out.resize(base + first[parts]);
  run_each(pool, parts, [&](size_t p) {
    size_t at = base + first[p];
    for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) {
      const auto& [key, members] = (*entries)[i];
      if (!members->empty()) fillTagGroup(source, *key, *members, out[at++]);
    }
  });
}
template void appendTagGroups(const PairedReadCluster&, PairedTagTable&, PairedReadClusterArray&, thread_coop*,
                              const TagGroupEntries<ReadPairMember>*, size_t);
template void appendTagGroups(const SingleReadCluster&, SingleTagTable&, SingleReadClusterArray&, thread_coop*,
                              const TagGroupEntries<Read*>*, size_t);

namespace {
template <class Cluster, class M>
void correctExact(const BarcodeECCModelBase& model, const Cluster& source, std::deque<Cluster>& out) {
  TableArenaLease arena;
  SmallStringStore store(kClusterStoreBlock);
  TagGroupTable<M> table(TableAllocator<std::pair<const TagKey, std::vector<M>>>(arena.get()));
  table.max_load_factor(1.0f);
  Cluster untagged;
  if constexpr (std::is_same_v<Cluster, PairedReadCluster>)
    model.groupPairedByTag(source, table, untagged, store);
  else
    model.groupSingleByTag(source, table, untagged, store);
  if (!untagged.reads.empty()) out.push_back(std::move(untagged));
  appendTagGroups<Cluster, M>(source, table, out, nullptr, nullptr, 0);
}
}  // namespace

void BarcodeECCModelBase::correctPairedCluster(const PairedReadCluster& source, PairedReadClusterArray& out,
                                               ReadAndEdLog*, thread_coop*) const {
  correctExact<PairedReadCluster, ReadPairMember>(*this, source, out);
}

void BarcodeECCModelBase::correctSingleCluster(const SingleReadCluster& source, SingleReadClusterArray& out,
                                               ReadAndEdLog*, thread_coop*) const {
  correctExact<SingleReadCluster, Read*>(*this, source, out);
}

void BarcodeECCModelBase::checkTagSuffix(const std::vector<Read*>& reads, const char* caller) {
  if (suffixState.load(std::memory_order_acquire) >= 0) return;
  prepare();
  const char* v = nullptr;
  size_t n = 0;
  const Read* holder = nullptr;
  for (const Read* r : reads) {
    if ((v = tagText(r, tagName, n))) {
      holder = r;
      break;
    }
  }
  if (!v) return;
  std::unique_lock<std::mutex> lock(suffixMutex);
  if (suffixState.load(std::memory_order_relaxed) >= 0) return;
  if (caller) callerName = caller;
  // A value of fewer than two characters has no suffix to look at.
  if (n >= 2 && v[n - 2] == '-' && v[n - 1] >= '0' && v[n - 1] <= '9') {
    if (n <= 2 || v[n - 1] > '2') {
      const std::string name = callerName;
      lock.unlock();
      invalidValue(name, tagName, v, holder);
    }
    suffixState.store(1, std::memory_order_release);
  } else {
    suffixState.store(0, std::memory_order_release);
  }
}

// ---------------------------------------------------------------- by-match model

BarcodeECCModelByMatch::BarcodeECCModelByMatch(std::string tagName, int32_t maxDist, int32_t editDist, int32_t mode)
    : BarcodeECCModelBase(std::move(tagName)), maxDist(maxDist), editDist(editDist), mode(mode) {}

BarcodeECCModelByMatch::~BarcodeECCModelByMatch() = default;

void BarcodeECCModelByMatch::prepare() {
  dist.count_limit = maxDist;
  dist.max_dist = editDist;
  dist.dangling = banded;
  dist.count_filter = 0;
}

size_t packTag(const char* tag, size_t len, int segBases, uint8_t* out) {
  if (len == 0) return 0;
  const size_t P = ((len - 1) / static_cast<size_t>(segBases) + 1) * static_cast<size_t>(segBases) / 4;
  memset(out, 0, P);
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = base_code[static_cast<unsigned char>(tag[i])];
    out[i / 4] |= static_cast<uint8_t>((c & 3) << (2 * (i % 4)));
  }
  return P;
}

int BarcodeECCModelByMatch::textDistance(const GroupItem& a, const GroupItem& b) const {
  if (editDist > 0 && a.tagLen == b.tagLen && baseCountDistance(a.baseCounts, b.baseCounts) > 2 * editDist)
    return editDist + 1;
  // Texts: NUL-terminated copies (tags are at most 64 bases here). Keys of
  // the strand-suffix form have lost their suffix; the split applies to
  // keys that still hold a '-' (two-part UMIs).
  char ta[72], tb[72];
  const size_t la = static_cast<size_t>(std::min<int64_t>(a.tagLen, 71));
  const size_t lb = static_cast<size_t>(std::min<int64_t>(b.tagLen, 71));
  if (la) memcpy(ta, a.tag, la);
  if (lb) memcpy(tb, b.tag, lb);
  ta[la] = tb[lb] = '\0';
  const bool split = suffixState.load(std::memory_order_relaxed) == 1 && memchr(ta, '-', la) && memchr(tb, '-', lb);
  return BarcodeDistance::duplexDistance(dist, ta, static_cast<int>(la), tb, static_cast<int>(lb), split);
}

std::unique_ptr<BarcodeECCModelBase> createBarcodeModel(const std::string& umiTag, int32_t umiEccDist,
                                                        int32_t umiEccLevDist, int32_t umiEccMode, bool rnaMode) {
  if (umiTag.empty()) return nullptr;
  std::unique_ptr<BarcodeECCModelBase> m;
  if (umiEccDist == 0) {
    m = std::make_unique<BarcodeECCModelBase>(umiTag);
  } else {
    const int32_t editDist = umiEccLevDist < 0 ? -umiEccLevDist : umiEccLevDist;
    const int32_t maxDist = editDist != 0 ? editDist : umiEccDist;
    int32_t mode = umiEccMode;
    if (mode == 0 && rnaMode) mode = editDist == 0 && maxDist == 1 ? 10 : 90;
    m = std::make_unique<BarcodeECCModelByMatch>(umiTag, maxDist, editDist, mode);
  }
  m->prepare();
  return m;
}

const BarcodeMatchSettings& barcodeMatchSettings() {
  static const BarcodeMatchSettings s = [] {
    BarcodeMatchSettings v;
    auto get = [](const char* name, int32_t& to) {
      if (const char* t = getenv(name)) to = static_cast<int32_t>(strtol(t, nullptr, 10));
    };
    get("subgroup_coop_grpsize", v.subgroupCoopGrpsize);
    get("subgroup_coop_stepsize", v.subgroupCoopStepsize);
    get("subgroup_by_seg_stepsize", v.subgroupBySegStepsize);
    get("umi_ecc_mm_klen", v.mmKlen);
    get("umi_ecc_mm_w", v.mmW);
    return v;
  }();
  return s;
}

uint64_t minimizerHash(uint64_t v) {
  v = ~v + (v << 21);
  v = v ^ (v >> 24);
  v = v + (v << 3) + (v << 8);
  v = v ^ (v >> 14);
  v = v + (v << 2) + (v << 4);
  v = v ^ (v >> 28);
  v = v + (v << 31);
  return v;
}

void computeTagMinimizers(const char* tag, int len, int k, int w, std::vector<MinimizerSeed>& seeds) {
  const int W = len - k - w + 1;
  if (k < 1 || k > 31 || w < 1 || W <= 0) return;
  const int nk = len - k + 1;
  // Hashes of the k-mers, the first base in the highest bits.
  uint64_t small[64];
  std::vector<uint64_t> big;
  uint64_t* h = small;
  if (nk > 64) {
    big.resize(static_cast<size_t>(nk));
    h = big.data();
  }
  const uint64_t mask = (1ull << (2 * k)) - 1;
  uint64_t v = 0;
  for (int i = 0; i < len; ++i) {
    const uint8_t c = base_code[static_cast<unsigned char>(tag[i])];
    v = ((v << 2) | (c & 3)) & mask;
    if (i >= k - 1) h[i - k + 1] = minimizerHash(v);
  }
  int64_t last = -1;
  for (int s = 0; s < W; ++s) {
    int best = s;
    for (int i = s + 1; i < s + w; ++i)
      if (h[i] <= h[best]) best = i;  // the later k-mer wins a tie
    if (best == last) continue;
    seeds.push_back(MinimizerSeed{h[best], static_cast<uint32_t>(best)});
    last = best;
  }
}
