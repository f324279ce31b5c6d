// Per-reference-position statistics over a set of training intervals: the
// storage template LocusStatWithIterval (one record per position of each
// interval and a locator that finds a position's record) and its three
// kinds: depth and indel counts, allele counts of UMI families with the
// duplex totals, and repeat keys with their per-key counters.
//
// This header holds the storage: intervals, lookup, reset, merge. The
// counting code adds its operations to the derived classes. An instance is
// filled by one thread; merging into a shared instance happens under its
// owner's lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "algo/assembler/AsmCheck.h"
#include "readdata/bam.h"

class FAHandle;
class Read;
class ReadFileHeader;
class thread_coop;
struct UMIModelParam;

namespace UMI_MODEL {

struct TidInterval;

// Process-ending check of the merges (every build type).
#define UMI_STAT_CHECK(cond, file) ((cond) ? (void)0 : asm_check_failed(#cond, file, __LINE__, __func__))

struct IntervalKey {
  int32_t tid;
  uint32_t start;
  int32_t end;
  bool operator<(const IntervalKey& o) const {
    if (tid != o.tid) return tid < o.tid;
    if (start != o.start) return start < o.start;
    return end < o.end;
  }
  bool operator==(const IntervalKey& o) const { return tid == o.tid && start == o.start && end == o.end; }
};

struct LocatorKey {
  int32_t tid;
  uint32_t pos;
  bool operator<(const LocatorKey& o) const { return tid != o.tid ? tid < o.tid : pos < o.pos; }
};

// A packed repeat key per position (layout of the repeat model).
using RepeatCount = uint32_t;
inline void resetRecord(RepeatCount& r) { r = 0; }

// The records of one position per interval, and a locator with an entry at
// every interval's start and end. Intervals are entered in ascending order;
// where one ends at the next one's start, the shared entry belongs to the
// later interval.
template <class T>
class LocusStatWithIterval {
 public:
  using Records = std::vector<T>;
  // A locator entry: the records of the interval whose start or end it marks
  // and that interval's start.
  struct Entry {
    Records* records;
    uint32_t start;
  };
  using Locator = std::map<LocatorKey, Entry>;

  LocusStatWithIterval() : hint(locator.end()) {}
  LocusStatWithIterval(const LocusStatWithIterval&) = delete;
  LocusStatWithIterval& operator=(const LocusStatWithIterval&) = delete;
  virtual ~LocusStatWithIterval() = default;

  // Zeroes every counter of every record; intervals, record counts and the
  // records' fixed fields stay.
  virtual void reset() {
    for (auto& [key, records] : intervals)
      for (T& r : records) resetRecord(r);
  }

  // Adds the interval [start, end) of contig tid with end - start copies of
  // proto (none when start >= end) and enters it in the locator. Intervals
  // are added in ascending order; one already held is left as it is.
  Records& addInterval(int32_t tid, uint32_t start, int32_t end, const T& proto = T()) {
    const IntervalKey key{tid, start, end};
    auto [it, fresh] = intervals.try_emplace(key);
    Records& records = it->second;
    if (!fresh) return records;
    const int64_t n = static_cast<int64_t>(end) - static_cast<int64_t>(start);
    if (n <= 0) return records;
    records.assign(static_cast<size_t>(n), proto);
    locator[LocatorKey{tid, static_cast<uint32_t>(end)}] = Entry{&records, start};
    locator[LocatorKey{tid, start}] = Entry{&records, start};
    hint = locator.end();
    return records;
  }

  // Adds every interval of list (items with tid, start and end; any order,
  // a repeated one kept once, start >= end giving no positions) with copies
  // of proto, then rebuilds the locator walking the intervals in key order,
  // so that where one ends at the next one's start the shared entry belongs
  // to the later interval. Intervals without positions get no entries.
  template <class List>
  void addIntervals(const List& list, const T& proto = T()) {
    for (const auto& item : list) {
      const IntervalKey key{item.tid, item.start, static_cast<int32_t>(item.end)};
      Records& records = intervals.try_emplace(key).first->second;
      const int64_t n = static_cast<int64_t>(key.end) - static_cast<int64_t>(key.start);
      records.resize(n > 0 ? static_cast<size_t>(n) : 0, proto);
    }
    enterAll();
  }

  // Makes the statistics hold exactly what addIntervals(list, proto) gives
  // a fresh instance, keeping the storage of the records held before for
  // the new intervals (a scratch instance used window after window).
  template <class List>
  void reuseFor(const List& list, const T& proto = T()) {
    std::vector<Records> spare;
    spare.reserve(intervals.size());
    for (auto& kv : intervals) spare.push_back(std::move(kv.second));
    intervals.clear();
    for (const auto& item : list) {
      const IntervalKey key{item.tid, item.start, static_cast<int32_t>(item.end)};
      auto [it, fresh] = intervals.try_emplace(key);
      Records& records = it->second;
      const int64_t n = static_cast<int64_t>(key.end) - static_cast<int64_t>(key.start);
      const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
      if (!fresh) {
        records.resize(count, proto);
        continue;
      }
      if (!spare.empty()) {
        records = std::move(spare.back());
        spare.pop_back();
      }
      records.assign(count, proto);
    }
    enterAll();
  }

  // The record of position pos on contig tid, or null outside every
  // interval entered in the locator. Lookups at increasing positions reuse
  // the entry the previous one ended at.
  T* locate(int32_t tid, uint32_t pos) {
    const LocatorKey x{tid, pos};
    typename Locator::iterator next;
    if (hint != locator.end() && hint->first.tid == tid && x < hint->first &&
        (hint == locator.begin() || !(x < std::prev(hint)->first))) {
      next = hint;
    } else {
      next = locator.upper_bound(x);
    }
    if (next == locator.begin() || next == locator.end() || next->first.tid != tid) {
      hint = locator.end();
      return nullptr;
    }
    const auto prev = std::prev(next);
    const Entry& e = prev->second;
    if (prev->first.tid != tid || e.start != prev->first.pos || pos - e.start >= e.records->size()) {
      hint = locator.end();
      return nullptr;
    }
    hint = next;
    return &(*e.records)[pos - e.start];
  }

  // locate over a run: sets rec to locate(tid, pos) and returns how many
  // positions from pos on (at least 1) give rec + k, or null throughout
  // when rec is null. The run ends at the next locator entry or at the
  // end of the interval's records.
  uint64_t locateRun(int32_t tid, uint32_t pos, T*& rec) {
    constexpr uint64_t kRest = UINT64_MAX;
    const LocatorKey x{tid, pos};
    const auto next = locator.upper_bound(x);
    rec = nullptr;
    hint = locator.end();
    // Positions up to the next entry on this contig share the previous one.
    const uint64_t toNext = next != locator.end() && next->first.tid == tid
                                ? static_cast<uint64_t>(next->first.pos) - pos
                                : kRest;
    if (next == locator.begin()) return toNext;
    const auto prev = std::prev(next);
    const Entry& e = prev->second;
    if (next == locator.end() || next->first.tid != tid || prev->first.tid != tid || e.start != prev->first.pos ||
        pos - e.start >= e.records->size()) {
      // locate gives null here: past the contig's last entry, or between
      // an end entry and the next start.
      return next == locator.end() || next->first.tid != tid ? kRest : toNext;
    }
    rec = &(*e.records)[pos - e.start];
    return std::min<uint64_t>(toNext, e.records->size() - (pos - e.start));
  }

  // Adds the other instance's records: intervals this one lacks are copied
  // (and not entered in the locator), shared ones added record by record.
  LocusStatWithIterval& operator+=(const LocusStatWithIterval& other) {
    for (const auto& [key, src] : other.intervals) {
      auto it = intervals.find(key);
      if (it == intervals.end()) {
        intervals.emplace(key, src);
        continue;
      }
      Records& dst = it->second;
      UMI_STAT_CHECK(src.size() == dst.size(), "algo/umi/UmiLocusStat");
      for (size_t i = 0; i < src.size(); ++i) addRecord(dst[i], src[i]);
    }
    return *this;
  }

  // The same sum, taking the records of intervals this one lacks from
  // other instead of copying them (other keeps its locator, now stale, and
  // is only fit to be destroyed).
  LocusStatWithIterval& addMoving(LocusStatWithIterval&& other) {
    for (auto& [key, src] : other.intervals) {
      auto it = intervals.find(key);
      if (it == intervals.end()) {
        intervals.emplace(key, std::move(src));
        continue;
      }
      Records& dst = it->second;
      UMI_STAT_CHECK(src.size() == dst.size(), "algo/umi/UmiLocusStat");
      for (size_t i = 0; i < src.size(); ++i) addRecord(dst[i], src[i]);
    }
    return *this;
  }

  std::map<IntervalKey, Records> intervals;
  Locator locator;
  typename Locator::iterator hint;

 private:
  // Enters every interval that holds records in a fresh locator.
  void enterAll() {
    locator.clear();
    for (auto& [key, records] : intervals) {
      if (records.empty()) continue;
      locator[LocatorKey{key.tid, static_cast<uint32_t>(key.end)}] = Entry{&records, key.start};
      locator[LocatorKey{key.tid, key.start}] = Entry{&records, key.start};
    }
    hint = locator.end();
  }
};

// ---------------------------------------------------------------- depth counts

struct DepthCount {
  int32_t nBases = 4;
  int32_t bases[4] = {};  // aligned bases by base code
  int32_t nIndels = 5;
  int32_t indels[5] = {};  // indels by signed length: <= -2, -1, (none), 1, >= 2
  // Index of a base code and of a signed indel length, clamped.
  int baseIndex(int code) const { return code < 0 ? 0 : code >= nBases ? nBases - 1 : code; }
  int indelIndex(int length) const {
    const int i = length + 2;
    return i < 0 ? 0 : i >= nIndels ? nIndels - 1 : i;
  }
};
inline void resetRecord(DepthCount& r) {
  for (int i = 0; i < r.nBases; ++i) r.bases[i] = 0;
  for (int i = 0; i < r.nIndels; ++i) r.indels[i] = 0;
}
inline void addRecord(DepthCount& dst, const DepthCount& src) {
  for (int i = 0; i < 4; ++i) dst.bases[i] += src.bases[i];
  for (int i = 0; i < 5; ++i) dst.indels[i] += src.indels[i];
}

// The read-visiting part of the depth statistics: its buffer of decoded
// bases.
class LocusDepthCountVisitor {
 public:
  virtual ~LocusDepthCountVisitor() = default;
  // Adds one read (a raw record, or a BAMRead) to the depth statistics.
  virtual void visitRecord(const bam1_t* record) = 0;
  virtual void visitRead(const Read* read) = 0;
  std::vector<uint8_t> buffer;
};

class LocusAlleleCount;

class LocusDepthCount : public LocusStatWithIterval<DepthCount>, public LocusDepthCountVisitor {
 public:
  static constexpr int32_t kCountIndels = 2;  // bit of mode
  void visitRecord(const bam1_t* record) override;
  void visitRead(const Read* read) override;
  // The bases (and with kCountIndels the indel classes) of one read at
  // every position of the intervals it covers; reads without a contig add
  // nothing.
  void countRead(int32_t tid, int64_t pos, const bam_cigar_t* cigar, int ncigar, const uint8_t* bases);
  // One bit per position (intervals in key order): deep positions whose
  // non-major fraction is at most maxNonMajorFraction, down-sampled to
  // about maxSites by a seeded 48-bit generator. Reports the counts on
  // standard error.
  void selectTrainingSites(std::vector<bool>& selected, int64_t maxSites, int minDepth, double maxNonMajorFraction);
  // Gives the selected positions of counts (same intervals) their major
  // base and indel class and empty histograms.
  void addAlleleCountSites(const std::vector<bool>& selected, LocusAlleleCount* counts);
  int32_t mode = 0;
};

// ---------------------------------------------------------------- allele counts

// Memory for the histograms of training sites, cut from large blocks kept
// until the arena goes; a buffer given back stays taken. A pass holds two
// small histograms per site until its end: taking them from an arena spares
// an allocation and a release per site. One thread allocates at a time;
// giving back (which does nothing) may happen on any.
class HistArena : public std::pmr::monotonic_buffer_resource {
 public:
  // The first block is 8 MiB; its pages are first touched as sites fill it.
  HistArena() : std::pmr::monotonic_buffer_resource(size_t(8) << 20) {}
};

// Rebuilds v as n copies of value in memory from arena.
template <class V>
void assignInArena(V& v, size_t n, const typename V::value_type& value, std::pmr::memory_resource* arena) {
  std::destroy_at(&v);
  try {
    std::construct_at(&v, n, value, arena);
  } catch (...) {
    std::construct_at(&v);
    throw;
  }
}

struct BaseAlleleCount {
  int32_t counts[8] = {};    // family observations by family depth
  int32_t qualSums[8] = {};  // their summed qualities
  int32_t refBase = -1;      // reference base code; -1 when absent (not a counter)
  int32_t bases = 0;         // called bases
  int32_t quals = 0;         // their summed qualities times 2
  // {family count, quality sum} per cell; copies take their memory from the
  // default resource.
  std::pmr::vector<std::pair<int32_t, int32_t>> hist;
};

struct IndelAlleleCount {
  int32_t familyCount[8] = {};
  int32_t sizeQualSum[8] = {};
  int32_t majorIndelClass = -1;  // not a counter
  int32_t obsCount = 0;
  int32_t delCount = 0;
  int32_t insCount = 0;
  std::pmr::vector<int32_t> hist;
};

struct AlleleCount {
  BaseAlleleCount base;
  IndelAlleleCount indel;
};

inline void resetRecord(AlleleCount& r) {
  BaseAlleleCount& b = r.base;
  for (int i = 0; i < 8; ++i) b.counts[i] = b.qualSums[i] = 0;
  b.bases = b.quals = 0;
  for (auto& cell : b.hist) cell = {0, 0};
  IndelAlleleCount& d = r.indel;
  for (int i = 0; i < 8; ++i) d.familyCount[i] = d.sizeQualSum[i] = 0;
  d.obsCount = d.delCount = d.insCount = 0;
  for (int32_t& cell : d.hist) cell = 0;
}

inline BaseAlleleCount& operator+=(BaseAlleleCount& a, const BaseAlleleCount& o) {
  for (int i = 0; i < 8; ++i) {
    a.counts[i] += o.counts[i];
    a.qualSums[i] += o.qualSums[i];
  }
  a.bases += o.bases;
  a.quals += o.quals;
  const auto& hist = o.hist;
  UMI_STAT_CHECK(hist.size() == a.hist.size(), "algo/umi/UmiBranchTreeModel");
  for (size_t i = 0; i < hist.size(); ++i) {
    a.hist[i].first += hist[i].first;
    a.hist[i].second += hist[i].second;
  }
  return a;
}

inline IndelAlleleCount& operator+=(IndelAlleleCount& a, const IndelAlleleCount& o) {
  for (int i = 0; i < 8; ++i) {
    a.familyCount[i] += o.familyCount[i];
    a.sizeQualSum[i] += o.sizeQualSum[i];
  }
  a.obsCount += o.obsCount;
  a.delCount += o.delCount;
  a.insCount += o.insCount;
  const auto& hist = o.hist;
  UMI_STAT_CHECK(hist.size() == a.hist.size(), "algo/umi/UmiBranchTreeModel");
  for (size_t i = 0; i < hist.size(); ++i) a.hist[i] += hist[i];
  return a;
}

inline void addRecord(AlleleCount& dst, const AlleleCount& src) {
  dst.base += src.base;
  dst.indel += src.indel;
}

// One observation: a signed base code or length difference and a quality.
struct bq_t {
  int8_t value;
  uint8_t qual;
};

// The duplex totals of the allele statistics.
struct DuplexCount {
  int64_t nCompared = 0;
  int64_t nDisagree = 0;
  int64_t nIndelAgree = 0;
  int64_t nIns1Agree = 0;
  int64_t nDel1Agree = 0;
  int64_t sizeHist[16] = {};
  int32_t enabled = 0;
  std::vector<std::vector<bq_t>> vbqBase;
  std::vector<std::vector<bq_t>> vbqIndel;
  // While enabled, consecutive calls are the two strands of one duplex
  // family: the first is kept, the second compared with it column by
  // column (columns of at least 3 observations on both strands).
  void accumBQ(const std::vector<std::vector<bq_t>>& vbq, int substitution);
};

// Among the observations of quality above 0, the value seen most often
// (ties to the lower); score = its qualities minus the others'. -1 when
// none.
int majorityBase(const std::vector<bq_t>& obs, int& score);

class LocusAlleleCount : public LocusStatWithIterval<AlleleCount> {
 public:
  // The records go before the arenas their histograms may use.
  ~LocusAlleleCount() override { intervals.clear(); }
  // Also zeroes the duplex totals and frees the waiting strand's buffers.
  void reset() override {
    LocusStatWithIterval<AlleleCount>::reset();
    DuplexCount fresh;
    std::swap(duplex, fresh);
  }
  // Keeps arena alive while this object lives: records given histograms
  // from it, here or in an object whose records are moved into this one.
  void holdArena(const std::shared_ptr<HistArena>& arena) {
    for (const auto& a : arenas)
      if (a == arena) return;
    arenas.push_back(arena);
  }
  // holdArena of every arena other holds (before moving its records here).
  void holdArenasOf(const LocusAlleleCount& other) {
    for (const auto& a : other.arenas) holdArena(a);
  }
  // The arenas held, which this object no longer keeps alive: for a caller
  // that has dropped every record.
  std::vector<std::shared_ptr<HistArena>> takeArenas() { return std::exchange(arenas, {}); }
  DuplexCount duplex;

 private:
  std::vector<std::shared_ptr<HistArena>> arenas;
};

// One line per position of counts (intervals in key order): the position
// ("name:pos" with a header, "tid:pos" without), then per half "-" when
// its depth is 0, else the depth (the substitution half with its mean
// error rate) and, for family sizes 2 to 8, the family count and per
// histogram cell the fraction of families with the cell's error rate or
// "- -" when the size has no families. Output errors are ignored.
void dumpAlleleCounts(const LocusAlleleCount& counts, FILE* out, const ReadFileHeader* header);

// ---------------------------------------------------------------- repeat counts

// The counters of one repeat key.
struct RepeatHistogram {
  std::vector<uint32_t> counters;
  int32_t value = 0;
};

// The reference bases of one interval's padded window.
struct RepeatRefWindow {
  int32_t start = 0;
  std::vector<uint8_t> bases;
};
// A reference-index entry, keyed by an interval's start: its window and its
// end (touching intervals keep their own entries).
struct RepeatRefEntry {
  const RepeatRefWindow* window;
  int32_t end;
};

// The repeat key of each position of the training intervals (0: none) and
// per key the reads' observed copy numbers. Operations: UmiRepeatModel.cpp.
class LocusRepeatCount : public LocusStatWithIterval<RepeatCount> {
 public:
  LocusRepeatCount() = default;
  // Over the intervals of list with the repeat settings of settings (not
  // owned; kept for loadReference and addRead).
  LocusRepeatCount(const std::vector<TidInterval>& list, const UMIModelParam* settings);

  // Empties the reference bases, the reference index and the counters; the
  // per-position words stay.
  void reset() override {
    std::map<IntervalKey, RepeatRefWindow>().swap(refBases);
    std::map<LocatorKey, RepeatRefEntry>().swap(refIndex);
    std::map<uint32_t, RepeatHistogram>().swap(histograms);
  }
  // Merges only the counters: missing keys are copied, present ones added.
  LocusRepeatCount& operator+=(const LocusRepeatCount& other) {
    for (const auto& kv : other.histograms) {
      auto it = histograms.find(kv.first);
      if (it == histograms.end() || it->second.counters.empty()) {
        histograms[kv.first] = kv.second;
        continue;
      }
      std::vector<uint32_t>& c = it->second.counters;
      UMI_STAT_CHECK(c.size() == kv.second.counters.size(), "algo/umi/UmiRepeatModel");
      for (size_t i = 0; i < c.size(); ++i) c[i] += kv.second.counters[i];
    }
    return *this;
  }

  // Fetches every interval's padded window (contigs by index in ref's
  // contig list), stores the repeat key at the first base of each tract
  // that starts inside an interval, and builds the reference index. The
  // tracts are scanned on pool when one is given. Returns the bases
  // fetched, or -1 (and no index) when a fetch fails.
  int64_t loadReference(FAHandle* ref, thread_coop* pool);
  // Adds the observed copy numbers of one UMI group's reads at every
  // repeat the group spans.
  void addRead(const std::vector<Read*>& group);
  // The window entry of the interval containing (tid, pos), or null.
  const RepeatRefEntry* findWindow(int32_t tid, uint32_t pos) const;
  // One text line per key in ascending key order ("UNIT\tcopies" and
  // "\tindex:count" / ",index:count" for each non-zero count).
  static void writeHistograms(const std::map<uint32_t, RepeatHistogram>& histograms, FILE* out);

  const UMIModelParam* settings = nullptr;
  std::map<IntervalKey, RepeatRefWindow> refBases;  // per interval
  std::map<LocatorKey, RepeatRefEntry> refIndex;    // (contig, interval start) to its window
  std::map<uint32_t, RepeatHistogram> histograms;   // by repeat key, in unsigned order

 private:
  void scanInterval(const IntervalKey& key, Records& records, const RepeatRefWindow& window);
  std::vector<int32_t> profile;  // error counts of the group being added
  std::vector<uint32_t> tally;   // its reads' copy numbers at one repeat
};

}  // namespace UMI_MODEL
