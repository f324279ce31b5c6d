// ReadCache: the reads of all inputs over one window of one contig.
//
// The cache merges the records of its inputs in record order, passes each
// through the record filters, finds its read group in the merged header,
// copies it into a read numbered by the merged header's contigs and passes
// that through the read filters. Callers move the window forward with
// advance and ask for the reads overlapping a range of it with fetch; reads
// the window has left behind are evicted by fetch. A second mode hands out
// the reads without coordinates in batches (fetchNoCoor).
//
// One cache is built over the opened inputs; every worker thread reads
// through its own clone, which shares the merged header and the inputs'
// indexes read-only and owns its handle clones, fetch states, filters and
// reads. Reads handed out belong to the cache: they stay valid until the
// window passes them, the contig changes, clear or fetchNoCoor runs, or the
// cache dies. Callers never delete them.
//
//   ReadCache* rc = shared.clone(ref);
//   rc->setContig("chr1");
//   for (Locus s = 0; s < len; s += step) {
//     rc->advance(s, s + step);
//     rc->fetch(s, s + step, mask, reads);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamHandle.h"
#include "readdata/locus.h"

class BAMRead;
class FAHandle;
class Read;
class ReadFileHeader;
class ReadFilter;
class RawReadFilter;
class ReadHeaderModifier;
struct ReadGroup;

// What read caches did with the reads: the reads taken in, those the read
// filters dropped (by filter name), the reads kept by flag-word bit (these
// three only in tallyAllReads), the union of the fetch masks and the number
// of reads handed out.
struct ReadFilterTally {
  int64_t reads = 0;
  std::map<std::string, int64_t> droppedByFilter;
  int64_t byFlagBit[32] = {};
  uint32_t fetchMasks = 0;
  int64_t handedOut = 0;
  int64_t passing = 0;  // kept reads outside the masks given to tallyAllReads
  void add(const ReadFilterTally& o);
};

class ReadCache {
 public:
  // The tally of every cache of the process, those deleted included.
  static ReadFilterTally processTally();
  // Reads every record of the inputs once more, through a clone with the
  // read filters, and gives the reads taken in, those the filters dropped,
  // the kept ones by flag bit and those sharing no bit with masks (fetch
  // masks and reads handed out stay 0). For the report of a run that handed
  // no read to its algorithms.
  ReadFilterTally tallyAllReads(FAHandle* reference, uint32_t masks);  // An empty cache: no header, no inputs, no contig.
  ReadCache();
  // Builds the merged header over the inputs (which stay the caller's and
  // must outlive the cache and its clones).
  explicit ReadCache(const std::vector<BAMHandle*>& inputs);
  // The same, handing the merged header the modifiers (taken over); the
  // record transform each of them asks for becomes a record filter.
  ReadCache(const std::vector<BAMHandle*>& inputs, std::vector<ReadHeaderModifier*> modifiers);
  virtual ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A copy for another thread: shares the header, clones the inputs and
  // the filters (read filters bound to reference). Its contig starts
  // unselected and its window empty.
  virtual ReadCache* clone(FAHandle* reference);

  // Destroys the current read filters and takes over the given ones, which
  // are applied in order to every new read; filters is left empty.
  void setReadFilters(std::vector<ReadFilter*>& filters);
  // Takes over a record filter, applied after the present ones to every
  // record read from now on (and cloned with the cache).
  void addRecordFilter(RawReadFilter* filter);
  // Selects a contig by name (clearing the cache when it changes). Null,
  // with no contig selected, when name is null or unknown ("NO_COOR").
  const Contig* setContig(const char* name);
  // Moves the window to start and, when end lies beyond the window end,
  // reads on to max(end, window end + MIN_FILL_SIZE). A start before the
  // window start clears the cache first.
  void advance(Locus start, Locus end);
  // Appends the cached reads overlapping [start, end) whose flag word
  // (xflag << 16 | flag) shares no bit with mask, in alignment-start order
  // after the read filters (equal starts oldest first), and evicts
  // those that end at or before the window start. A read of no reference
  // length counts as one base long. Returns out.size(), or 0 when the range
  // lies outside the window (out untouched).
  int fetch(Locus start, Locus end, uint32_t mask, std::list<Read*>& out);
  // Takes the list nodes of `used` (emptied) for later fetches to fill, so
  // that a caller fetching into a list it clears step after step
  // allocates no node once it has grown. One node (`it`, erased from
  // `from`) with the second form.
  void recycle(std::list<Read*>& used) { spareNodes.splice(spareNodes.end(), used); }
  void recycle(std::list<Read*>& from, std::list<Read*>::iterator it) { spareNodes.splice(spareNodes.end(), from, it); }
  // Appends every cached read not matching mask; returns out.size().
  int fetchAll(uint32_t mask, std::list<Read*>& out);
  // Replaces the cached reads by the next up to count reads without
  // coordinates of all inputs, merged; returns how many records were taken
  // (filtered ones included), 0 once every input is exhausted. Meant to be
  // called with no contig selected.
  int fetchNoCoor(int count);
  // Drops every cached read and sets the window to [0, 0).
  void clear();
  // Lets pool's idle workers decompress this cache's own inputs (a clone's)
  // ahead of it; what is read does not change. Off by default.
  void setReadAhead(thread_coop* pool);
  // Records the inputs' indexes account for.
  int64_t indexedReadCount() const;

  // The filter chains on their own: the read or record to go on with, null
  // when dropped. A read replaced or dropped by a filter is deleted.
  Read* applyReadFilters(Read* read);
  bam1_t* applyRecordFilters(bam1_t* record, int input);

  ReadFileHeader* getHeader() const { return header; }
  int32_t currentContig() const { return contig; }
  Locus windowStart() const { return winStart; }
  Locus windowEnd() const { return winEnd; }
  // While a cache on this thread runs its read filters: its window start.
  // A placed read that starts before it is one that an earlier window (of
  // this or another thread) has already filtered, so filters that count
  // reads count it there. 0 on a thread whose filters run elsewhere.
  static Locus filteringWindowStart();
  // Reads now held.
  size_t size() const { return reads.count + pending.size(); }
  // Input records taken since the fetch states were opened.
  int64_t recordCount() const { return records; }
  // Makes fetch walk every cached read from the front instead of skipping
  // the reads that cannot reach its range: the plain form, which the tests
  // compare the skip against.
  void setFrontWalk(bool on) { frontWalk = on; }

 private:
  // The cached reads in the order they were added: a ring of pointers, so
  // that moving along the genome allocates nothing once it has grown.
  struct ReadRing {
    std::vector<Read*> slots;  // capacity a power of two (or empty)
    size_t head = 0;
    size_t count = 0;
    Read*& at(size_t i) { return slots[(head + i) & (slots.size() - 1)]; }
    void push_back(Read* r);
    void drop_front(size_t n) {
      head = (head + n) & (slots.size() - 1);
      count -= n;
    }
  };
  // Counts of the cached reads by span (end - pos, at least 1): an upper
  // bound of the longest span held, exact below kExact.
  class SpanBound {
   public:
    void add(Locus span);
    void remove(Locus span);
    // Every cached read's span is at most this.
    Locus bound() const;
    void reset();

   private:
    static constexpr int kExact = 1024;
    static int bucket(Locus span);
    std::vector<uint32_t> counts;
    int top = -1;  // highest bucket in use, -1 when none
  };
  struct HeapEntry {
    BAMHandle::FetchState* state;
    int input;
  };
  // A read that a filter moved past the input position, held until the
  // input passes its new start.
  struct Pending {
    Locus pos;
    uint64_t order;  // arrival
    Read* read;
    bool operator>(const Pending& o) const { return pos != o.pos ? pos > o.pos : order > o.order; }
  };

  void build(const std::vector<BAMHandle*>& inputs);
  void openFetchStates();
  void fill(Locus from, Locus to, Locus previousEnd);
  void addRecord(bam1_t* record, int input);
  // Built at the first contig selected: the merged header must not be
  // reordered (checkContigs) after that.
  void buildMateMap();
  const ReadGroup* readGroupOf(const bam1_t* record, int input);
  void pushHeap(BAMHandle::FetchState* state, int input);
  void popHeap();
  // Runs the read filters on read, which ends as the read to go on with or
  // null; on an exception it holds the read current at that moment.
  // Returns the filter that dropped the read, or null.
  const ReadFilter* filterRead(Read*& read);
  void release(Read* read);
  // Keeps the cached reads in alignment-start order after the filters: a
  // read that starts after the input position `at` waits in pending; one
  // that starts before the last cached read is put into its place.
  void place(Read* read, Locus at);
  // Moves the pending reads that start at or before `at` into the cache.
  void flushPending(Locus at);
  // Book-keeping of a read that has joined the ring at its end (after the
  // reads starting before it when `sorted`).
  void noteAdded(const Read* read, bool sorted);
  // Empties the ring's book-keeping (the ring itself is emptied by the caller).
  void resetRing();
  // The first ring index from `from` on whose read starts at or after p
  // (the ring in start order).
  size_t firstStartingAt(size_t from, Locus p);
  BAMHandle::Stats* statsOf(int input) const;

  int32_t contig;
  Locus winStart;
  Locus winEnd;
  ReadRing reads;
  // Whether the ring is known to be in start order with every read ending
  // after its start: fetch may then skip the reads that cannot reach its
  // range. Spans of the ring's reads.
  bool ordered = true;
  bool frontWalk = false;
  SpanBound spans;
  std::vector<Pending> pending;  // min-heap by (pos, order)
  uint64_t arrivals = 0;
  std::vector<std::shared_ptr<BAMHandle::FetchState>> states;
  std::vector<BAMHandle*> ownInputs;
  ReadFileHeader* header;
  bool sharesHeader;
  std::vector<ReadFilter*> readFilters;
  std::vector<RawReadFilter*> recordFilters;
  std::vector<ReadHeaderModifier*> modifiers;
  int64_t records;
  ReadFilterTally tally;
  bool tallying = false;  // count the reads taken in (tallyAllReads)
  uint32_t tallyMasks = 0;
  // Counts a read taken in (first seen by this window) into the tally.
  void countTaken(const Read* read, const ReadFilter* droppedBy);

  // Working state, reused from call to call.
  std::vector<BAMHandle*> readers;          // per input: the handle read (own clone, else the header's)
  std::vector<HeapEntry> heap;              // one entry per input at most
  std::vector<std::vector<int32_t>> mateMap;  // [input][input tid] -> merged tid, -2 when untranslatable
  std::vector<const ReadGroup*> lastGroup;  // per input: the read group of its last record
  std::vector<BAMRead*> spare;        // reads made here, kept for reuse
  std::list<Read*> spareNodes;        // list nodes given back (recycle)
};
