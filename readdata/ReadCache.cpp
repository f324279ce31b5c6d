/*
 * Merges the coordinate-sorted records of several BAM inputs into one window of filtered reads on
 * the current contig. A caller picks a contig with setContig, moves the window with advance and
 * collects reads with fetch, which also evicts what the window has left behind. Records flow from
 * the fetch states through a heap into addRecord, where record filters, renumbering to the merged
 * header and read filters apply, and then into a ring kept in start order. Reads that a filter
 * moved forward wait in a second heap until the input catches up. Released reads go to a spare
 * list and are refilled. Each cache also keeps a tally, and a process-wide registry adds the
 * tallies up.
 */
#include "readdata/ReadCache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <typeinfo>

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/cachesettings.h"
#include "readdata/read.h"
#include "readdata/replacerg.h"

namespace {

// Reads kept for reuse: at most this many, none whose block is larger.
constexpr size_t kMaxSpareReads = size_t(1) << 14;
constexpr int32_t kMaxSpareBlock = 1 << 16;

// The reads the cache makes. Evicted ones are refilled from later records,
// reusing the object and, when it is large enough, the data block.
class CacheRead final : public BAMRead {
 public:
  CacheRead(bam1_t* record, const ReadGroup* group, int extra) : BAMRead(record, group, extra) {}

  // Another record into this object, keeping the data block when it is
  // large enough.
  void refill(const bam1_t* record, const ReadGroup* group, int extra) { assign(record, group, extra); }
};

// The loci a cached read covers for fetch: at least one.
Locus spanOf(const Read* r) {
  // A read with end equal to pos counts as one locus, so it can still be fetched and evicted. An
  // end before pos gives 0, on which noteAdded clears `ordered` and so turns off the jump in
  // fetch.
  Locus e = r->end == r->pos ? r->pos + 1 : r->end;
  return e > r->pos ? e - r->pos : 0;
}

// The test subtracts instead of adding, so it cannot wrap itself; a sum past the 32-bit range
// stays at UINT32_MAX.
Locus add_saturated(Locus a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

int to_int(Locus v) { return v > static_cast<Locus>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// Exclusive end of a record from its CIGAR (pos + 1 without one).
int64_t cigar_end(const bam1_t* r) {
  if (r->core.n_cigar > 0) return bam1_end_pos(r, bam1_cigar(r));
  return static_cast<int64_t>(r->core.pos) + 1;
}

// Heap order of the merge: record order without the contig, then input.
bool comes_after(const BAMHandle::FetchState* a, int ia, const BAMHandle::FetchState* b, int ib) {
  // The standard heap functions keep the largest element in front. Using "comes after" as their
  // "less" puts the earliest record there, and equal records come out in input order.
  int c = bam1_core_compare(a->cur, b->cur, true, 0);
  return c != 0 ? c > 0 : ia > ib;
}

}  // namespace

// ---------------------------------------------------------------- ring

void ReadCache::ReadRing::push_back(Read* r) {
  // Capacity starts at 256 and doubles, so it stays a power of two and the index mask below works.
  // Growing unrolls the ring, so the oldest read lands in slot 0 and head restarts there.
  if (count == slots.size()) {
    std::vector<Read*> grown(slots.empty() ? 256 : slots.size() * 2, nullptr);
    for (size_t i = 0; i < count; ++i) grown[i] = at(i);
    slots.swap(grown);
    head = 0;
  }
  slots[(head + count) & (slots.size() - 1)] = r;
  ++count;
}

// Short spans have a bucket each, longer ones share one per power of two. A span of 1500 has log
// 10 and falls into bucket kExact, together with 1024 to 2047.
int ReadCache::SpanBound::bucket(Locus span) {
  if (span < static_cast<Locus>(kExact)) return static_cast<int>(span);
  int log = 31 - __builtin_clz(span);  // 10 and up
  return kExact + log - 10;
}

void ReadCache::SpanBound::add(Locus span) {
  int b = bucket(span);
  // The 22 extra buckets hold the logs 10 to 31, all that a 32-bit span can have.
  if (counts.empty()) counts.assign(kExact + 22, 0);
  ++counts[b];
  if (b > top) top = b;
}

// Must get the same span that was added, otherwise another bucket is decremented and the bound no
// longer covers the cached reads.
void ReadCache::SpanBound::remove(Locus span) {
  int b = bucket(span);
  --counts[b];
  if (b == top)
    while (top >= 0 && counts[top] == 0) --top;
}

// An upper limit for the spans now counted, exact for short ones. With bucket kExact on top the
// edge is 2^11 - 1 = 2047, the longest span that bucket can hold, so a single read of 1500 gives a
// bound of 2047.
Locus ReadCache::SpanBound::bound() const {
  if (top < kExact) return top < 0 ? 0 : static_cast<Locus>(top);
  uint64_t edge = (uint64_t(1) << (top - kExact + 11)) - 1;
  return edge > UINT32_MAX ? UINT32_MAX : static_cast<Locus>(edge);
}

void ReadCache::SpanBound::reset() {
  // With top at -1 each count is already zero, or the vector is not allocated yet, so there is
  // nothing to fill.
  if (top >= 0) std::fill(counts.begin(), counts.end(), 0);
  top = -1;
}

// ---------------------------------------------------------------- tally

void ReadFilterTally::add(const ReadFilterTally& o) {
  reads += o.reads;
  for (const auto& [name, n] : o.droppedByFilter) droppedByFilter[name] += n;
  for (int i = 0; i < 32; ++i) byFlagBit[i] += o.byFlagBit[i];
  // Masks are merged as a union, so the sum shows each flag bit that some fetch excluded; the
  // other fields are plain counts.
  fetchMasks |= o.fetchMasks;
  handedOut += o.handedOut;
  passing += o.passing;
}

namespace {

struct TallyRegistry {
  std::mutex mutex;
  std::set<const ReadCache*> live;
  ReadFilterTally gone;  // of the caches deleted
};

TallyRegistry& tallyRegistry() {
  static TallyRegistry* r = new TallyRegistry();  // used by caches deleted at exit
  return *r;
}

}  // namespace

ReadFilterTally ReadCache::processTally() {
  TallyRegistry& reg = tallyRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Starting from the counts of deleted caches keeps the total from falling when a cache goes
  // away.
  ReadFilterTally sum = reg.gone;
  for (const ReadCache* c : reg.live) sum.add(c->tally);
  return sum;
}

void ReadCache::countTaken(const Read* read, const ReadFilter* droppedBy) {
  ++tally.reads;
  // A dropped read is credited to the filter that dropped it and stays out of the passing and flag
  // counts.
  if (droppedBy) {
    ++tally.droppedByFilter[droppedBy->name];
    return;
  }
  if (!(read->flagWord() & tallyMasks)) ++tally.passing;
  // Each round clears the lowest set bit, so the loop runs once per set flag. A flag word of 99
  // counts bits 0, 1, 5 and 6.
  for (uint32_t w = read->flagWord(); w; w &= w - 1) ++tally.byFlagBit[__builtin_ctz(w)];
}

ReadFilterTally ReadCache::tallyAllReads(FAHandle* reference, uint32_t masks) {
  // Works on a clone, so the window and the cached reads of this cache stay as they are.
  std::unique_ptr<ReadCache> c(clone(reference));
  c->tallying = true;
  c->tallyMasks = masks;
  std::list<Read*> seen;
  const Locus kChunk = 1u << 20;
  if (header)
    for (const Contig& k : header->contigs) {
      if (!k.name || !c->setContig(k.name)) continue;
      for (Locus s = 0; s < k.length;) {
        // Comparing the remaining length with the chunk keeps s + kChunk from passing the contig
        // end or wrapping. A contig of 2500000 is read in chunks ending at 1048576, 2097152 and
        // 2500000.
        const Locus e = k.length - s > kChunk ? s + kChunk : k.length;
        c->advance(s, e);
        c->fetch(s, e, 0xFFFFFFFFu, seen);  // evicts what the window left
        seen.clear();
        s = e;
      }
    }
  // Drops the last contig's reads before the records without coordinates are read.
  c->setContig(nullptr);
  while (c->fetchNoCoor(10000) > 0) {
  }
  ReadFilterTally t = c->tally;
  t.fetchMasks = 0;
  t.handedOut = 0;
  // Emptied before the clone is deleted, since its destructor adds the tally to the registry and
  // this extra pass would otherwise enter the process total.
  c->tally = ReadFilterTally();
  return t;
}

// ---------------------------------------------------------------- life

ReadCache::ReadCache()
    : contig(-1), winStart(0), winEnd(0), header(nullptr), sharesHeader(true), records(0) {
  initReadCacheSettings();
  TallyRegistry& reg = tallyRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.live.insert(this);
}

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs) : ReadCache() { build(inputs); }

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs, std::vector<ReadHeaderModifier*> mods)
    : ReadCache() {
  modifiers = std::move(mods);
  build(inputs);
}

void ReadCache::build(const std::vector<BAMHandle*>& inputs) {
  header = new ReadFileHeader(inputs, &modifiers, 1);
  sharesHeader = false;
  for (ReadHeaderModifier* m : modifiers) {
    if (!m) continue;
    // A modifier may have no record transform; a null result is left out of the filter list.
    if (RawReadFilter* f = m->createReadTransform()) recordFilters.push_back(f);
  }
  openFetchStates();
}

ReadCache::~ReadCache() {
  {
    TallyRegistry& reg = tallyRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Erasing and adding to `gone` happen under one lock, so processTally finds this cache's
    // counts in one of the two places and not in both.
    reg.live.erase(this);
    reg.gone.add(tally);
  }
  // The order matters: clear still writes to the inputs' statistics and pushes reads onto `spare`,
  // so it runs before the handles and the header go, and `spare` is emptied last.
  clear();
  states.clear();
  for (BAMHandle* h : ownInputs) delete h;
  for (ReadFilter* f : readFilters) delete f;
  for (RawReadFilter* f : recordFilters) delete f;
  for (ReadHeaderModifier* m : modifiers) delete m;
  if (!sharesHeader) delete header;
  for (BAMRead* r : spare) delete r;
}

void ReadCache::openFetchStates() {
  contig = -1;
  records = 0;
  // A clone reads through its own handles, an original cache through those of its header. The
  // position in `readers` is the input number used for states, lastGroup, mateMap and the header's
  // tables.
  if (!ownInputs.empty())
    readers = ownInputs;
  else if (header)
    readers = header->inputs;
  else
    readers.clear();
  states.clear();
  for (BAMHandle* h : readers) states.emplace_back(h->newFetchState());
  heap.clear();
  heap.reserve(readers.size());
  lastGroup.assign(readers.size(), nullptr);
  // An empty map makes the next setContig build it again for the current readers.
  mateMap.clear();
}

// The clone gets its own input handles and filter copies but borrows the header, so it must not
// outlive the cache that owns it. Cached reads and modifiers are not copied. If a step throws, the
// unique_ptr deletes the half-built clone.
ReadCache* ReadCache::clone(FAHandle* reference) {
  std::unique_ptr<ReadCache> c(new ReadCache());
  c->header = header;
  c->sharesHeader = true;
  for (ReadFilter* f : readFilters) c->readFilters.push_back(f->clone(reference));
  for (RawReadFilter* f : recordFilters) c->recordFilters.push_back(f->clone(nullptr));
  if (header) {
    for (BAMHandle* h : header->inputs) {
      BAMHandle* copy = h->clone();
      if (!copy) throw RuntimeError(err_msg("Failed to re-open %s: %s\n", h->path.c_str(), strerror(EBADF)));
      c->ownInputs.push_back(copy);
      // The parent's header, read-only, so that the clone checks its
      // records against the same contig list.
      if (!copy->header) copy->setHeader(h->header);
    }
  }
  c->openFetchStates();
  return c.release();
}

// Takes ownership of the filters and leaves the caller's vector empty. Reads already cached are
// not filtered again.
void ReadCache::setReadFilters(std::vector<ReadFilter*>& filters) {
  for (ReadFilter* f : readFilters) delete f;
  readFilters = std::move(filters);
  filters.clear();
}

// ---------------------------------------------------------------- window

const Contig* ReadCache::setContig(const char* name) {
  if (name && header) {
    auto it = header->contigIndex.find(name);
    if (it != header->contigIndex.end() && it->second >= 0 &&
        static_cast<size_t>(it->second) < header->contigs.size()) {
      // Choosing the current contig again keeps the window and its reads; a different contig, or
      // an unknown or null name, empties the cache.
      if (it->second != contig) {
        clear();
        contig = it->second;
      }
      if (mateMap.empty()) buildMateMap();
      return &header->contigs[contig];
    }
  }
  contig = -1;
  clear();
  return nullptr;
}

namespace {
// Start of the window being filled on this thread, for filters that ask through
// filteringWindowStart. Being per thread, it is not disturbed by caches filling on other threads.
thread_local Locus filterWindow = 0;
}  // namespace

Locus ReadCache::filteringWindowStart() { return filterWindow; }

void ReadCache::advance(Locus start, Locus end) {
  // The cache only moves forward, so a step back starts over. winEnd must be read after this,
  // because clear sets it to 0 and that marks a window without earlier data.
  if (winStart > start) clear();
  Locus e = winEnd;
  winStart = start;
  if (e >= end) return;
  // Reads at least MIN_FILL_SIZE past the old end, so many small steps share one fill.
  Locus ahead = add_saturated(e, MIN_FILL_SIZE);
  Locus d = ahead < end ? end : ahead;
  // A start close to the old end continues there, which leaves no gap between fills; one
  // MIN_SKIP_DIST or more beyond it jumps straight to start. The old end goes along as
  // previousEnd.
  Locus f = e != 0 && start < add_saturated(e, MIN_SKIP_DIST) ? e : start;
  fill(f, d, e);
  winEnd = d;
}

void ReadCache::pushHeap(BAMHandle::FetchState* state, int input) {
  heap.push_back(HeapEntry{state, input});
  std::push_heap(heap.begin(), heap.end(), [](const HeapEntry& a, const HeapEntry& b) {
    return comes_after(a.state, a.input, b.state, b.input);
  });
}

// Takes the top entry off, advances its state and puts it back while the
// state still has a record.
void ReadCache::popHeap() {
  auto order = [](const HeapEntry& a, const HeapEntry& b) {
    return comes_after(a.state, a.input, b.state, b.input);
  };
  // One or two inputs (tumor and normal): the front is the earlier of at
  // most two, as the heap operations below would leave it.
  if (heap.size() <= 2) {
    heap.front().state->next();
    if (!heap.front().state->cur) {
      // With one entry this copies it onto itself before the pop; with two, the remaining one
      // moves to the front.
      heap.front() = heap.back();
      heap.pop_back();
    } else if (heap.size() == 2 && order(heap[0], heap[1])) {
      std::swap(heap[0], heap[1]);
    }
    return;
  }
  // pop_heap moves the earliest entry to the back, where its state can advance without breaking
  // the heap order; push_heap then sorts it in again by its new record.
  std::pop_heap(heap.begin(), heap.end(), order);
  HeapEntry& top = heap.back();
  top.state->next();
  if (top.state->cur)
    std::push_heap(heap.begin(), heap.end(), order);
  else
    heap.pop_back();
}

void ReadCache::fill(Locus from, Locus to, Locus previousEnd) {
  if (contig < 0) return;
  heap.clear();
  for (size_t i = 0; i < states.size(); ++i) {
    // A negative number means that this input does not have the contig, so it takes no part in the
    // merge.
    int32_t t = header->inputTids[i][contig];
    if (t < 0) continue;
    BAMHandle::FetchState* st = states[i].get();
    st->fetch(t, to_int(from), to_int(to), to_int(previousEnd));
    if (st->cur) pushHeap(st, static_cast<int>(i));
  }
  Locus p = from;
  filterWindow = winStart;
  while (!heap.empty()) {
    // A copy, because popHeap rearranges the heap. The state may only advance after addRecord,
    // which still reads its current record.
    const HeapEntry top = heap.front();
    bam1_t* r = top.state->cur;
    // When the fill starts at the old end, before the window, records ending by winStart are
    // skipped without making a read. With from 100 and winStart 150, a record over 110-140 is
    // skipped and one over 110-160 is added. Once p reaches winStart the CIGAR is no longer
    // needed.
    if (p < winStart && cigar_end(r) <= static_cast<int64_t>(winStart)) {
      readers[top.input]->stats.skipped++;
    } else {
      if (r->core.pos >= 0) p = std::max(p, static_cast<Locus>(r->core.pos));
      addRecord(r, top.input);
    }
    popHeap();
  }
  // Every record starting before `to` has been read.
  flushPending(to);
  filterWindow = 0;
}

// ---------------------------------------------------------------- records

void ReadCache::buildMateMap() {
  mateMap.assign(readers.size(), {});
  for (size_t i = 0; i < readers.size() && i < header->inputNames.size(); ++i) {
    const std::vector<const char*>& names = header->inputNames[i];
    std::vector<int32_t>& map = mateMap[i];
    // -2 marks a contig of the input that has no usable counterpart in the merged header;
    // addRecord treats a negative entry as a corrupt mate.
    map.assign(names.size(), -2);
    for (size_t t = 0; t < names.size(); ++t) {
      if (!names[t]) continue;
      auto it = header->contigIndex.find(names[t]);
      if (it == header->contigIndex.end()) continue;
      int32_t k = it->second;
      if (k < 0 || static_cast<size_t>(k) >= header->contigs.size() || !header->contigs[k].name) continue;
      // Looks up the merged contig's own name again, so that an index entry under a different name
      // ends at the number its own name has.
      auto again = header->contigIndex.find(header->contigs[k].name);
      if (again == header->contigIndex.end()) continue;
      map[t] = again->second;
    }
  }
}

const ReadGroup* ReadCache::readGroupOf(const bam1_t* record, int input) {
  // Reads of one input mostly repeat the read group of the one before. The
  // record just decoded (no record filter in between) comes with its RG
  // field found.
  const uint8_t* p;
  const BAMHandle::LastRecord* known =
      input >= 0 && static_cast<size_t>(input) < readers.size() ? &readers[input]->lastRecord : nullptr;
  // The remembered RG offset holds only for the very record the input decoded last, so data
  // pointer and length must match. Record filters may change the fields, and with them the field
  // is searched for anew.
  if (recordFilters.empty() && known && known->data && known->data == record->data &&
      known->length == record->data_len)
    p = known->rgOffset < 0 ? nullptr : record->data + known->rgOffset;
  else
    p = bam1_aux_find(record, "RG");
  // A reference, so the lookup at the end also updates the entry for the next record of this
  // input.
  const ReadGroup*& last = lastGroup[input];
  if (p && *p == 'Z' && last && last->id && strcmp(reinterpret_cast<const char*>(p + 1), last->id) == 0)
    return last;
  last = header->getReadGroup(record, input);
  return last;
}

void ReadCache::release(Read* read) {
  if (!read) return;
  // Filters may put a read of another class in place, and such a read is deleted. Only exact
  // CacheRead objects can be refilled, and addRecord relies on that when it casts what it takes
  // from `spare`.
  if (typeid(*read) == typeid(CacheRead)) {
    CacheRead* r = static_cast<CacheRead*>(read);
    if (spare.size() < kMaxSpareReads && r->bam.m_data <= kMaxSpareBlock) {
      spare.push_back(r);
      return;
    }
  }
  delete read;
}

BAMHandle::Stats* ReadCache::statsOf(int input) const {
  if (input < 0 || static_cast<size_t>(input) >= readers.size()) return nullptr;
  return &readers[input]->stats;
}

// Runs the filters in order and returns the one that dropped the read, or null. `read` follows
// each replacement and the read replaced is released, so after a throw the caller still holds the
// current one.
const ReadFilter* ReadCache::filterRead(Read*& read) {
  for (ReadFilter* f : readFilters) {
    Read* next = f->apply(read);
    if (next == read) continue;
    // The replacement takes over the input number, which the statistics need later.
    if (next) next->input = read->input;
    release(read);
    read = next;
    if (!read) return f;
  }
  return nullptr;
}

Read* ReadCache::applyReadFilters(Read* read) {
  if (!read) return nullptr;
  Read* original = read;
  try {
    filterRead(read);
  } catch (...) {
    if (read != original) release(read);
    throw;
  }
  return read;
}

void ReadCache::addRecordFilter(RawReadFilter* filter) {
  if (filter) recordFilters.push_back(filter);
}

bam1_t* ReadCache::applyRecordFilters(bam1_t* record, int input) {
  for (RawReadFilter* f : recordFilters) {
    if (!record) break;
    record = f->apply(record, input);
  }
  return record;
}

void ReadCache::flushPending(Locus at) {
  // The front of the heap has the smallest start, so the loop can stop at the first read beyond
  // `at`.
  while (!pending.empty() && pending.front().pos <= at) {
    std::pop_heap(pending.begin(), pending.end(), std::greater<Pending>());
    Read* r = pending.back().read;
    pending.pop_back();
    const bool sorted = reads.count == 0 || reads.at(reads.count - 1)->pos <= r->pos;
    reads.push_back(r);
    noteAdded(r, sorted);
  }
}

void ReadCache::noteAdded(const Read* read, bool sorted) {
  spans.add(spanOf(read));
  // One read out of order, or with an empty span, is enough to rule out the jump in fetch. The
  // flag stays off until the ring is emptied.
  if (!sorted || spanOf(read) == 0) ordered = false;
}

void ReadCache::resetRing() {
  spans.reset();
  ordered = true;
}

void ReadCache::place(Read* read, Locus at) {
  // A filter moved the start forward, and later records may still start before it. A record at 100
  // whose read starts at 105 waits here; when a read at 107 is placed, flushPending puts the first
  // one in before it.
  if (read->pos > at) {
    pending.push_back(Pending{read->pos, arrivals++, read});
    std::push_heap(pending.begin(), pending.end(), std::greater<Pending>());
    return;
  }
  flushPending(read->pos);
  reads.push_back(read);
  // A read moved back before reads already cached goes into its place.
  for (size_t i = reads.count - 1; i > 0 && reads.at(i - 1)->pos > reads.at(i)->pos; --i)
    std::swap(reads.at(i - 1), reads.at(i));
  // Passed as sorted, because the swaps above have already moved the read to its place.
  noteAdded(read, true);
}

void ReadCache::addRecord(bam1_t* r, int input) {
  // Where the input stands: no later record starts before it.
  const Locus at = static_cast<Locus>(r->core.pos);
  r = applyRecordFilters(r, input);
  if (!r) return;
  const ReadGroup* group = readGroupOf(r, input);
  int extra = 0;
  // The extra room the filters ask for is summed first, so the read is made with it in one go.
  for (ReadFilter* f : readFilters) extra += f->extraBytes(group, r);

  // Contig numbers of the merged header, worked out before the read exists.
  const bool renumber = contig >= 0 && r->core.tid >= 0;
  int32_t mateTid = -1;
  // The mate lies on another contig, so its number goes through the input's map: if the input's
  // contig 5 is number 7 in the merged header, mate tid 5 becomes 7. A number outside the map or
  // without a counterpart throws.
  if (renumber && r->core.tid != r->core.mtid && r->core.mtid >= 0) {
    int32_t m = r->core.mtid;
    if (input < 0 || static_cast<size_t>(input) >= mateMap.size() || static_cast<size_t>(m) >= mateMap[input].size() ||
        mateMap[input][m] < 0) {
      const char* path = input >= 0 && static_cast<size_t>(input) < header->inputs.size()
                             ? header->inputs[input]->path.c_str()
                             : "";
      throw RuntimeError(err_msg("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                                 bam1_qname(r), header->contigs[contig].name, r->core.pos + 1, m, path));
    }
    mateTid = mateMap[input][m];
  } else if (renumber && r->core.tid == r->core.mtid) {
    mateTid = contig;
  }

  CacheRead* made;
  if (!spare.empty()) {
    made = static_cast<CacheRead*>(spare.back());
    spare.pop_back();
    try {
      made->refill(r, group, extra);
    } catch (...) {
      // The read has already left `spare`, so nobody else would delete it.
      delete made;
      throw;
    }
  } else {
    made = new CacheRead(r, group, extra);
  }
  made->input = input;
  if (renumber) {
    const bool moved = made->tid != contig;
    made->tid = contig;
    made->mtid = mateTid;
    if (moved) {
      // The length check of the flags must see the merged contig, not the
      // contig of the same number in the input's own list.
      uint8_t x = bam1_ext_flags(&made->bam);
      if (!group) {
        x |= BAM_XF_MALFORMED;
      } else if (group->header) {
        const std::vector<Contig>& list = group->header->contigs;
        if (!list.empty() && static_cast<size_t>(contig) < list.size() && made->end > list[contig].length)
          x |= BAM_XF_MALFORMED;
      }
      made->xflag = x;
    }
  }

  // From here on `read` is the one to use: a filter may have replaced and released `made`.
  Read* read = made;
  try {
    const ReadFilter* dropper = filterRead(read);
    // A read starting before the filtering window was counted when it was
    // read first.
    if (tallying && at >= filterWindow) countTaken(read, dropper);
    if (!read) {
      // A record whose read was dropped still counts as a record.
      ++records;
      return;
    }
    place(read, at);
  } catch (...) {
    release(read);
    throw;
  }
  ++records;
}

// ---------------------------------------------------------------- fetching

int ReadCache::fetch(Locus start, Locus end, uint32_t mask, std::list<Read*>& out) {
  // Outside the window nothing is added and the result is 0. Otherwise the result is the size of
  // `out`, including what it held before the call. The reads handed out still belong to the cache.
  if (winStart >= end || winEnd <= start) return 0;
  const size_t n = reads.count;
  size_t evicted = 0, lastEvicted = 0;
  // A read starting before `reach` ends at or before start (no span is
  // longer than the bound). In a ring in start order, the reads from the
  // first one starting at or after the window start up to the first one
  // starting at or after reach can neither be evicted nor reach the range:
  // the walk jumps over them.
  const Locus span = spans.bound();
  // With span 100 and start 1000, reach is 901: a read at 900 covers at most 900-999 and so cannot
  // touch the range.
  Locus reach = start >= span ? start - span + 1 : 0;
  if (reach > end) reach = end;
  bool skip = ordered && !frontWalk && reach > winStart;
  // Evicted slots are nulled during the walk and closed up afterwards, up
  // to the last one evicted.
  auto close_up = [&] {
    if (!evicted) return;
    size_t j = lastEvicted + 1;
    // Moves the survivors towards the last evicted slot, then drops the free slots in front. A,
    // null, B, null, C with lastEvicted 3 becomes null, null, A, B, C, and two slots are dropped.
    for (size_t i = j; i-- > 0;) {
      Read* r = reads.at(i);
      if (r) reads.at(--j) = r;
    }
    reads.drop_front(j);
    if (reads.count == 0) resetRing();
  };
  tally.fetchMasks |= mask;
  const size_t before = out.size();
  // Counting in a destructor covers both the normal return and an exception.
  struct CountHandedOut {
    ReadFilterTally& t;
    std::list<Read*>& out;
    size_t before;
    ~CountHandedOut() { t.handedOut += static_cast<int64_t>(out.size() - before); }
  } counted{tally, out, before};
  try {
    for (size_t i = 0; i < n; ++i) {
      // Reads starting before the window may have to be evicted, so they are looked at one by one;
      // the jump is made once, at the first read starting inside it.
      if (skip && reads.at(i)->pos >= winStart) {
        skip = false;
        i = firstStartingAt(i, reach);
        if (i == n) break;
      }
      Read*& slot = reads.at(i);
      Read* r = slot;
      Locus e = r->end == r->pos ? r->pos + 1 : r->end;
      if (winStart >= e) {
        slot = nullptr;
        ++evicted;
        lastEvicted = i;
        // The span must be taken out before release, which may delete the read.
        spans.remove(spanOf(r));
        release(r);
        continue;
      }
      // Later reads start no earlier, so the walk can end here.
      if (r->pos >= end) break;
      if (start < e && !(r->flagWord() & mask)) {
        if (spareNodes.empty()) {
          out.push_back(r);
        } else {
          // Takes a list node from spareNodes instead of allocating one; splice moves it without
          // copying.
          spareNodes.front() = r;
          out.splice(out.end(), spareNodes, spareNodes.begin());
        }
        if (BAMHandle::Stats* s = statsOf(r->input)) s->fetched++;
      }
    }
  } catch (...) {
    close_up();
    throw;
  }
  close_up();
  return static_cast<int>(out.size());
}

// Binary search from index `from`, which needs the ring in start order. Gives reads.count when no
// read starts at or after p.
size_t ReadCache::firstStartingAt(size_t from, Locus p) {
  size_t lo = from, hi = reads.count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (reads.at(mid)->pos < p)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Hands out whatever is cached, regardless of the window, and evicts nothing.
int ReadCache::fetchAll(uint32_t mask, std::list<Read*>& out) {
  tally.fetchMasks |= mask;
  auto take = [&](Read* r) {
    if (r->flagWord() & mask) return;
    ++tally.handedOut;
    out.push_back(r);
    if (BAMHandle::Stats* s = statsOf(r->input)) s->fetched++;
  };
  for (size_t i = 0; i < reads.count; ++i) take(reads.at(i));
  // The reads still waiting for their place, in their order.
  std::vector<Pending> waiting(pending);
  // Uses the heap's own comparison with the sides swapped, which gives ascending order; sorting a
  // copy leaves the heap intact.
  std::sort(waiting.begin(), waiting.end(), [](const Pending& a, const Pending& b) { return b > a; });
  for (const Pending& w : waiting) take(w.read);
  return static_cast<int>(out.size());
}

void ReadCache::clear() {
  for (size_t i = 0; i < reads.count; ++i) {
    Read* r = reads.at(i);
    // Reads starting at or past the window end, and those still waiting, are counted as dropped
    // for their input.
    if (r->pos >= winEnd)
      if (BAMHandle::Stats* s = statsOf(r->input)) s->dropped++;
    release(r);
  }
  for (const Pending& w : pending) {
    if (BAMHandle::Stats* s = statsOf(w.read->input)) s->dropped++;
    release(w.read);
  }
  pending.clear();
  reads.head = 0;
  reads.count = 0;
  resetRing();
  winStart = 0;
  winEnd = 0;
}

int ReadCache::fetchNoCoor(int count) {
  // The previous batch is released first, so its reads must not be used after this call.
  for (size_t i = 0; i < reads.count; ++i) release(reads.at(i));
  for (const Pending& w : pending) release(w.read);
  pending.clear();
  reads.head = 0;
  reads.count = 0;
  resetRing();
  heap.clear();
  for (size_t i = 0; i < states.size(); ++i) {
    BAMHandle::FetchState* st = states[i].get();
    // Contig -1 asks for the records without coordinates.
    st->fetch(-1, 0, 0, 0);
    if (st->cur) pushHeap(st, static_cast<int>(i));
  }
  int taken = 0;
  filterWindow = 0;
  while (taken < count && !heap.empty()) {
    const HeapEntry top = heap.front();
    addRecord(top.state->cur, top.input);
    // Counts records and not the reads kept, so a batch dropped entirely by filters still returns
    // more than 0 and a caller looping until 0 goes on.
    ++taken;
    popHeap();
  }
  return taken;
}

void ReadCache::setReadAhead(thread_coop* pool) {
  // Reaches just the handles this cache owns, as a clone does; inputs held by the header are left
  // as they are.
  for (BAMHandle* h : ownInputs) h->setReadAhead(pool);
}

int64_t ReadCache::indexedReadCount() const {
  int64_t n = 0;
  if (header)
    for (BAMHandle* h : header->inputs) n += h->indexReadCount();
  return n;
}
