/*
 * Decides which reads of one step's window are duplicates, counts them per library, and collects
 * corrected mate flags and insert sizes. markDup drives the work: it pairs the reads, turns pairs
 * and leftover reads into sortable records, sorts them, and takes runs of equal keys as duplicate
 * groups. Pair records come first, because the surviving pair ends then decide some of the
 * fragments. Without a UMI context the result is the caller's duplicate set; with one, the sorted
 * records go to the consensus code, which reports the superseded reads through a callback. Windows
 * can hold reads from outside the step, so counters and mate fixes are limited by inStep tests.
 */
#include "algo/dedup/MarkDup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "algo/dedup/ParallelSort.h"
#include "algo/umi/BarcodeECCModel.h"
#include "algo/dedup/ScoreInfo.h"
#include "algo/umi/UmiUtil.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/bam.h"

const char* const kDupCounterNames[kDupCounterCount] = {
    "chimeric_paired", "duped",  "duped_chimeric_paired",   "duped_paired", "duped_unpaired", "duped_ss",
    "duped_unmapped",  "isize_errors", "optical_dup",       "paired",       "reads",          "r_errors",
    "secondary_supplementary", "u_errors", "unmapped",      "unpaired",     "qcfail"};

// Bin 0 takes everything up to minimum, and each later bin is closed at its upper edge: with
// minimum 0 and width 10, a value of 25 gives ceil(2.5), bin 3. Values above maximum fall into the
// bin of maximum, while largest keeps the unclamped value. The table grows on demand, and the
// result is the bin's new count.
int32_t OpticalHistogram::add(double x) {
  largest = std::max(largest, x);
  double b = std::ceil((std::min(x, maximum) - minimum) / width);
  size_t bin = b > 0 ? static_cast<size_t>(b) : 0;
  if (bin >= counts.size()) counts.resize(bin + 1, 0);
  return ++counts[bin];
}

// Bins are added by index alone, so both histograms need the same minimum and width for the sum to
// mean anything.
OpticalHistogram& OpticalHistogram::operator+=(const OpticalHistogram& o) {
  if (o.counts.size() > counts.size()) counts.resize(o.counts.size(), 0);
  for (size_t i = 0; i < o.counts.size(); ++i) counts[i] += o.counts[i];
  largest = std::max(largest, o.largest);
  return *this;
}

namespace {

bool twoKnownContigs(const Read& r) { return r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid; }

// The tests run in order of precedence: a secondary or supplementary read counts as such even when
// unmapped, and only mapped primary reads reach the paired, unpaired and chimeric counters.
void countDuplicate(const Read& r, DupCounterSet& c) {
  c.v[kDuped]++;
  if (r.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) {
    c.v[kDupedSs]++;
  } else if (r.flag & BAM_FUNMAP) {
    c.v[kDupedUnmapped]++;
  } else {
    // A paired read with an unmapped mate counts as unpaired, as in the per-read counting of
    // markDup.
    if ((r.flag & BAM_FPAIRED) && !(r.flag & BAM_FMUNMAP))
      c.v[kDupedPaired]++;
    else
      c.v[kDupedUnpaired]++;
    if (twoKnownContigs(r)) c.v[kDupedChimericPaired]++;
  }
}

// The read's mate contig index; -1 without one.
int32_t mateContigOf(const Read& r) { return r.mtid < 0 ? -1 : r.mtid; }

// Maps a read to its ordinal by binary search, so items must be sorted by address before of() is
// called. Pairing the pointer with INT32_MIN makes lower_bound land on the read's own entry
// whatever its ordinal. A read without an entry yields 0.
struct OrdinalTable {
  std::vector<std::pair<const Read*, int32_t>> items;
  int32_t of(const Read* r) const {
    auto it = std::lower_bound(items.begin(), items.end(), std::make_pair(r, INT32_MIN));
    return it != items.end() && it->first == r ? it->second : 0;
  }
};

// Ordering by x first lets opticalInGroup end its inner scan as soon as x is out of range.
struct Point {
  int32_t x;
  int32_t y;
  bool operator<(const Point& o) const { return x != o.x ? x < o.x : y < o.y; }
};

// tile, x and y from the last three ':' fields; false when the name has no
// such fields.
bool parseLocation(const char* name, int& tile, int& x, int& y) {
  const size_t len = strlen(name);
  if (len < 2) return false;
  int colons = 0;
  for (size_t i = 1; i < len; ++i)
    if (name[i] == ':') ++colons;
  // At least four colons after the first character are needed, so "b:7:8:9" is rejected while
  // "a:b:7:8:9" gives tile 7, x 8 and y 9.
  if (colons <= 3) return false;
  int seen = 0;
  const char* p = name + len;
  // Walks back from the end to the third colon, which makes the result independent of how many
  // fields stand in front.
  while (p > name) {
    --p;
    if (*p == ':' && ++seen == 3) break;
  }
  if (seen != 3) return false;
  return sscanf(p + 1, "%d:%d:%d", &tile, &x, &y) == 3;
}

// Points within d of each other on both axes are linked, links chain, and each connected component
// keeps one point as the original. With d = 100, the points (0,0), (50,50), (120,60) and (500,500)
// form two components, so the result is 4 - 2 = 2, although the first and third points are more
// than 100 apart in x.
int32_t opticalInGroup(std::vector<Point>& pts, int32_t d) {
  std::sort(pts.begin(), pts.end());
  const size_t n = pts.size();
  std::vector<int32_t> label(n, -1), parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = static_cast<int32_t>(i);
  auto find = [&](int32_t v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  for (size_t i = 0; i < n; ++i) {
    if (label[i] < 0) label[i] = static_cast<int32_t>(i);
    // The sum is taken in 64 bits so that a large x plus d cannot overflow. Sorted x means that no
    // point after the first one out of range can match.
    for (size_t j = i + 1; j < n && static_cast<int64_t>(pts[j].x) <= static_cast<int64_t>(pts[i].x) + d; ++j) {
      if (std::llabs(static_cast<int64_t>(pts[j].y) - pts[i].y) > d) continue;
      if (label[j] < 0) {
        label[j] = label[i];
      } else {
        // Both points already carry labels, so their components are merged. The smaller root
        // always becomes the parent, so parent links only lead to lower indices and cannot form a
        // cycle.
        int32_t a = find(label[i]), b = find(label[j]);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  std::set<int32_t> comps;
  for (size_t i = 0; i < n; ++i) comps.insert(find(label[i]));
  return static_cast<int32_t>(n - comps.size());
}

}  // namespace

int32_t countOpticalDuplicates(const PairInfo* first, int32_t n, Locus countStart, Locus stepStart, Locus end,
                               int32_t pixelDistance) {
  // Takes one run of n records with equal keys, whose head is first[0]. The whole run is counted
  // by the step that holds the head's read1; a head without read1 counts nothing here, which keeps
  // overlapping windows from counting a run twice.
  if (!first->read1 || !inStep(*first->read1, countStart, stepStart, end)) return 0;
  std::map<std::pair<const void*, int16_t>, std::vector<Point>> groups;
  for (int32_t k = 0; k < n; ++k) {
    // Either end serves for the later records, since both ends of a pair carry the same name and
    // the location is read from the name.
    const Read* r = k == 0 ? first[k].read1 : (first[k].read1 ? first[k].read1 : first[k].read2);
    if (!r || !r->name) continue;
    int tile, x, y;
    if (!parseLocation(r->name, tile, x, y)) continue;
    // Only reads of the same read group and tile are compared, because pixel coordinates mean
    // nothing across tiles.
    groups[{static_cast<const void*>(r->rg), static_cast<int16_t>(tile)}].push_back({x, y});
  }
  int32_t total = 0;
  for (auto& [key, pts] : groups)
    if (key.second >= 0) total += opticalInGroup(pts, pixelDistance);
  return total;
}

// ---------------------------------------------------------------- mate fixing

void mateFixPair(MateFixMap& fixes, const Read& a, const Read& b, Locus countStart, Locus stepStart, Locus end) {
  // X is the end flagged as first read, whichever argument holds it, so the sign of the insert
  // size does not depend on the argument order. Y gets the negated value.
  const Read& X = (b.flag & BAM_FREAD1) ? b : a;
  const Read& Y = &X == &a ? b : a;
  uint32_t fX = X.flag, fY = Y.flag;
  // The flags are synchronised on copies. The reads stay unchanged, and a fix is recorded only
  // where the flags or the insert size differ and the read belongs to this step.
  bam1_sync_mate_flags(fX, fY);
  const int32_t t = insert_size(X.tid, X.flag, X.pos, X.end, Y.tid, Y.flag, Y.pos, Y.end);
  if ((fX != X.flag || t != X.isize) && inStep(X, countStart, stepStart, end))
    fixes[&X] = {static_cast<int32_t>(fX), t};
  if (!(fY == Y.flag && Y.isize == -t) && inStep(Y, countStart, stepStart, end))
    fixes[&Y] = {static_cast<int32_t>(fY), -t};
}

void mateFixFromInfo(MateFixMap& fixes, const Read& r, uint32_t mateFlags, int32_t mateEnd, Locus countStart,
                     Locus stepStart, Locus end) {
  // Counterpart of mateFixPair for a read whose mate is not in the window: the mate is described
  // by its stored flags and end and by the read's own mpos, and only r can get a fix.
  if (!inStep(r, countStart, stepStart, end)) return;
  uint32_t fR = r.flag, m = mateFlags & 0xFFFF;
  bam1_sync_mate_flags(fR, m);
  const int32_t t = insert_size(r.tid, r.flag, r.pos, r.end, r.mtid, mateFlags & 0xFFFF,
                                static_cast<int32_t>(r.mpos), mateEnd);
  if (fR != r.flag || t != r.isize) fixes[&r] = {static_cast<int32_t>(fR), t};
}

// Records mate fixes without marking duplicates. Reads that collectPairs matches are fixed from
// each other; those still in left are fixed from the mate information, and stay unfixed when none
// is found.
void fixMate(const DedupParams& params, MateInfoBase& info, Locus countStart, Locus stepStart, Locus end,
             std::list<Read*>& reads, uint32_t flagMask, MateFixMap& fixes) {
  static ResourceProfiler::Counter* fixCounter = ResourceProfiler::counter("fixMate");
  static ResourceProfiler::Counter* pairCounter = ResourceProfiler::counter("find_pairEnds");
  ResourceProfiler::Timer timer(fixCounter);
  std::list<Read*> left, pairs;
  for (Read* r : reads)
    if (!(r->flag & (flagMask & 0xFFFF))) left.push_back(r);
  {
    ResourceProfiler::Timer t(pairCounter);
    collectPairs(left, pairs, 0);
  }
  for (auto it = pairs.begin(); it != pairs.end();) {
    Read* a = *it++;
    Read* b = *it++;
    // The READ1 bits must differ. Equal bits mean both or neither are the first read, and
    // mateFixPair could not tell the ends apart.
    if ((a->flag & BAM_FREAD1) == (b->flag & BAM_FREAD1))
      throw RuntimeError(err_msg("%s: reads %s are not pairend reads\n", "Dedup", a->name));
    mateFixPair(fixes, *a, *b, countStart, stepStart, end);
  }
  for (Read* r : left) {
    if (!inStep(*r, countStart, stepStart, end)) continue;
    auto [mi, looked] = lookupMateInfo(params, info, *r);
    if (mi) mateFixFromInfo(fixes, *r, static_cast<uint32_t>(mi->flags), mi->mateEnd, countStart, stepStart, end);
  }
}

// ---------------------------------------------------------------- tolerance

int32_t clusterSinglesByTolerance(std::vector<SingleInfo>& recs, bool byName, bool ignoreScore, int32_t tol,
                                  bool printStats, thread_coop* pool) {
  // Works in two rounds. The first sorts and marks exact duplicates, leaving one representative
  // per run; with a tolerance, representatives that lie close together are joined into clusters,
  // every record takes its representative's cluster id, and the second round sorts and marks
  // again. The records are left in sorted order for classify.
  const int32_t n = static_cast<int32_t>(recs.size());
  if (n < 2) return n;
  SingleInfoCmp cmp{byName, ignoreScore};
  parallel_sort(pool, recs.begin(), recs.end(), cmp);
  // The last record of a run of equal keys stays unmarked, so a run of three has its first two
  // marked.
  for (int32_t k = 0; k + 1 < n; ++k)
    if (sameSingleKey(recs[k], recs[k + 1])) recs[k].isDup = 1;
  if (tol == 0) return n;
  std::vector<int32_t> reps;
  for (int32_t k = 0; k < n; ++k)
    if (!recs[k].isDup) reps.push_back(k);
  // Every record belongs to the exact run that the next representative (at
  // or after it) closes.
  {
    // With isDup values 1, 1, 0, 1, 0 the repIndex values become 2, 2, 2, 4, 4. The marking loop
    // never touches the last record, so next is valid from the first step on.
    int32_t next = -1;
    for (int32_t k = n - 1; k >= 0; --k) {
      if (!recs[k].isDup) next = k;
      recs[k].repIndex = next;
    }
  }
  LinkList links;
  auto sameGroup = [](const SingleInfo& a, const SingleInfo& b) {
    if (a.library != b.library || a.word() != b.word() || !(a.junctions == b.junctions)) return false;
    // Records without UMI text match only each other, and strcmp never receives a null pointer.
    if (!a.umiText || !b.umiText) return !a.umiText && !b.umiText;
    return strcmp(a.umiText, b.umiText) == 0;
  };
  for (size_t i = 0; i < reps.size(); ++i) {
    const SingleInfo& ri = recs[reps[i]];
    for (size_t j = i + 1; j < reps.size(); ++j) {
      const SingleInfo& rj = recs[reps[j]];
      // Leaving the loop here relies on the sort order: records of one group stand together with
      // pos ascending, so nothing after the first mismatch can link to ri.
      if (!sameGroup(ri, rj) || static_cast<int64_t>(rj.pos) - ri.pos > tol) break;
      bool link;
      // A negative id means not yet clustered, and both coordinates must then lie within tol. With
      // tol 5, (100,200) links to (103,204) but not to (103,206). Links chain, so a cluster may
      // spread wider than tol. Records that arrive with an id are linked by that id instead.
      if (ri.clusterId < 0)
        link = std::llabs(static_cast<int64_t>(rj.pos) - ri.pos) <= tol &&
               std::llabs(static_cast<int64_t>(rj.pos2) - ri.pos2) <= tol;
      else
        link = ri.clusterId == rj.clusterId;
      if (link) links.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(j));
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::vector<int32_t>> comps;
  connected_components(links, comps);
  // Linked representatives are numbered first, in the order of their
  // components; the unlinked ones (components of one entry, links never
  // join an entry to itself) after them.
  std::vector<int32_t> repCluster(reps.size(), -1);
  int32_t next = 0;
  for (const auto& comp : comps) {
    if (comp.size() < 2) continue;
    for (int32_t r : comp) repCluster[r] = next;
    ++next;
  }
  for (size_t i = 0; i < reps.size(); ++i)
    if (repCluster[i] < 0) repCluster[i] = next++;
  // Representative index -> its position in reps.
  std::vector<int32_t> repPos(n, -1);
  for (size_t i = 0; i < reps.size(); ++i) repPos[reps[i]] = static_cast<int32_t>(i);
  // Exact duplicates follow their representative, translated from record index to position in
  // reps.
  for (int32_t k = 0; k < n; ++k) recs[k].clusterId = repCluster[repPos[recs[k].repIndex]];
  if (printStats && links.size() > 999) {
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fprintf(stderr, "%d reads %d rep %d edges %d comps %f sec\n", n, static_cast<int>(reps.size()),
            static_cast<int>(links.size()), static_cast<int>(comps.size()), sec);
  }
  // The cluster ids are now part of the records, so the order and the runs of equal keys have to
  // be worked out again.
  parallel_sort(pool, recs.begin(), recs.end(), cmp);
  for (int32_t k = 0; k + 1 < n; ++k)
    if (sameSingleKey(recs[k], recs[k + 1])) recs[k].isDup = 1;
  return n;
}

// ---------------------------------------------------------------- UMI mode

void fragmentKey(const Read& r, const DedupParams& params, SingleInfo& s) {
  // An unpaired read in tolerance mode is keyed by two coordinates, one from each end. Every other
  // read is keyed by its 5' position, with pos2 fixed at 0 so that it cannot separate two records.
  const bool tolMode = params.coordTol > 0 && !params.coordEnd5Only;
  if ((r.flag & BAM_FPAIRED) || !tolMode) {
    s.pos = getUnclipped5Prime(r, params.useUnclipped != 0);
    s.pos2 = 0;
  } else {
    int lead = 0, trail = 0;
    r.getSoftClipLengths(lead, trail);
    s.pos = static_cast<int32_t>(static_cast<int64_t>(r.pos) - lead);
    s.pos2 = static_cast<int32_t>(static_cast<int64_t>(r.end) - trail);
  }
  // In single-ended mode without coordEnd5Only the strand stays 0, which lets forward and reverse
  // reads share a key.
  s.strand = ((r.flag & BAM_FREVERSE) && (!params.singleEnded || params.coordEnd5Only)) ? 1 : 0;
}

// Replaces the READ1 bit of umiStrand by a strand bit taken from the UMI tag's digit. Callers must
// fill umiStrand first, since the mask 0x90 keeps only the secondary (0x10) and supplementary
// (0x80) marks. Without a positive suffix state the field is left as it was.
void duplexStrandBit(PairInfo& rec, const UmiContext& umi) {
  if (!umi.barcodeModel || umi.barcodeModel->suffixState.load() <= 0) return;
  rec.umiStrand &= 0x90;
  const Read* r = rec.read1 ? rec.read1 : rec.read2;
  const BAMRead* b = r ? r->asBAMRead() : nullptr;
  const int d = b ? get_tag_strand_digit(*b, umi.param.umi_tag.c_str()) : -1;
  if ((d != 0 && d != 1) || umi.param.no_duplex_strand_bit) return;
  const Read* one = rec.read1;
  const Read* two = rec.read2;
  // The bit describes the first slot of the record: it is set for digit 0 with first read there,
  // or digit 1 with second read. If that slot is empty, its read number is inferred as the
  // opposite of read2's.
  const bool set = (d == 0 && one && (one->flag & BAM_FREAD1)) || (d == 1 && one && (one->flag & BAM_FREAD2)) ||
                   (d == 0 && !one && two && (two->flag & BAM_FREAD2)) ||
                   (d == 1 && !one && two && (two->flag & BAM_FREAD1));
  if (set) rec.umiStrand |= 1;
}

namespace {

struct UmiDupCounting {
  const DupTables* tables;
  Locus countStart, stepStart, end;
};

// Every superseded read once: its group's consensus is written by one
// step only, which may not be the step of the read's start.
void countUmiDuplicate(void* data, const Read* r) {
  const auto* c = static_cast<const UmiDupCounting*>(data);
  const int32_t l = libraryOf(*r, *c->tables->rgLibrary, c->tables->noGroupLibrary);
  countDuplicate(*r, (*c->tables->counters)[l]);
}

// The unclipped span of a read: start less the leading soft clip, end plus
// the trailing one.
void widenSpan(const Read* r, int64_t& lo, int64_t& hi) {
  if (!r) return;
  int lead = 0, trail = 0;
  r->getSoftClipLengths(lead, trail);
  lo = std::min(lo, static_cast<int64_t>(r->pos) - lead);
  hi = std::max(hi, static_cast<int64_t>(r->end) + trail);
}

// Moves the runs of equal keys whose unclipped span comes within the
// context's padding of the step into kept (recs is cleared by the caller).
template <class Rec, class Same, class Span>
void keepNearRuns(std::vector<Rec>& recs, Same same, Span span, int64_t stepStart, int64_t end, int64_t pad,
                  std::vector<Rec>& kept) {
  // Runs are kept or dropped whole, so a consensus group is never split. recs must be sorted, as
  // only neighbours are compared. For a step from 1000 to 2000 with padding 100, a run spanning
  // 2050 to 2150 is kept (1950 < 2000), while one ending at 900 is dropped because 1000 is not
  // above 1000.
  size_t i = 0;
  while (i < recs.size()) {
    size_t j = i + 1;
    while (j < recs.size() && same(recs[j - 1], recs[j])) ++j;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t k = i; k < j; ++k) span(recs[k], lo, hi);
    if (stepStart < hi + pad && lo - pad < end)
      kept.insert(kept.end(), std::make_move_iterator(recs.begin() + static_cast<long>(i)),
                  std::make_move_iterator(recs.begin() + static_cast<long>(j)));
    i = j;
  }
}

void umiConsensusOfStep(UmiContext& umi, thread_coop* pool, std::vector<PairInfo>& pinfo,
                        std::vector<SingleInfo>& sinfo, Locus countStart, Locus stepStart, Locus end,
                        const DupTables& tables, UmiRecordQueue* out) {
  std::vector<PairInfo> pairs;
  std::vector<SingleInfo> singles;
  pairs.reserve(pinfo.size());
  singles.reserve(sinfo.size());
  const int64_t pad = umi.refPadding;
  keepNearRuns(
      pinfo, samePairKey,
      [](const PairInfo& p, int64_t& lo, int64_t& hi) {
        widenSpan(p.read1, lo, hi);
        widenSpan(p.read2, lo, hi);
      },
      stepStart, end, pad, pairs);
  keepNearRuns(
      sinfo, sameSingleKey, [](const SingleInfo& s, int64_t& lo, int64_t& hi) { widenSpan(s.read, lo, hi); },
      stepStart, end, pad, singles);
  PairedReadClusterArray paired;
  SingleReadClusterArray single;
  classify(pairs, singles, paired, single);
  UmiDupCounting counting{&tables, countStart, stepStart, end};
  std::set<Read*> dupSet;
  // Without a caller's queue the consensus records land in scratch and are freed below. With one,
  // scratch stays empty and the records belong to the queue's owner.
  UmiRecordQueue scratch;
  umi.consensusClusters(paired, single, countStart, stepStart, end, dupSet, out ? *out : scratch, countUmiDuplicate,
                        &counting, pool);
  for (auto& e : scratch) bam1_free(e.first);
}

}  // namespace

// Splits each cluster again by coordinate tolerance, treating its reads as one group: library and
// ordinal are constant, and the id of -1 makes the linking go by distance. A tolerance of 0 leaves
// the clusters untouched.
void refineSingleClusters(const DedupParams& params, SingleReadClusterArray& clusters, thread_coop* pool) {
  if (params.coordTol == 0) return;
  SingleReadClusterArray refined;
  std::vector<SingleInfo> recs;
  for (const SingleReadCluster& c : clusters) {
    if (c.reads.empty()) {
      refined.push_back(c);
      continue;
    }
    recs.clear();
    for (Read* r : c.reads) {
      SingleInfo& s = recs.emplace_back();
      s.library = 0;
      fragmentKey(*r, params, s);
      s.score = readScore(*r);
      s.ordinal = 0;
      s.mapped = (r->flag & BAM_FUNMAP) ? 0 : 1;
      s.flagBits = static_cast<uint8_t>(((r->flag & BAM_FSECONDARY) ? 0x10 : 0) |
                                        ((r->flag & BAM_FSUPPLEMENTARY) ? 0x80 : 0));
      s.mateMapped = 0;
      s.read = r;
      s.clusterId = -1;
    }
    clusterSinglesByTolerance(recs, true, true, params.coordTol, false, pool);
    const size_t before = refined.size();
    PairedReadClusterArray scratch;
    classify({}, recs, scratch, refined);
    // One cluster may have become several. Each new one inherits the key and text of its source,
    // and before marks where they begin.
    for (size_t i = before; i < refined.size(); ++i) {
      refined[i].key = c.key;
      refined[i].text = c.text;
    }
  }
  clusters.swap(refined);
}

// ---------------------------------------------------------------- marking

void markDup(const DedupParams& params, thread_coop* pool, MateInfoBase& info, Locus countStart, Locus stepStart,
             Locus end, std::list<Read*>& reads, uint32_t flagMask, DupSet& dups, const DupTables& tables,
             int32_t pixelDistance, MateFixMap* fixes, UmiContext* umi, UmiRecordQueue* umiOut) {
  // The contig is taken from the first read further down, so an empty window has to return here.
  if (reads.empty()) return;
  static ResourceProfiler::Counter* markCounter = ResourceProfiler::counter("markDup");
  static ResourceProfiler::Counter* pairCounter = ResourceProfiler::counter("find_pairEnds");
  static ResourceProfiler::Counter* umiCounter = ResourceProfiler::counter("umi_model_consensus");
  ResourceProfiler::Timer timer(markCounter);
  std::vector<DupCounterSet>& counters = *tables.counters;
  auto lib = [&](const Read& r) { return libraryOf(r, *tables.rgLibrary, tables.noGroupLibrary); };
  // A negative suffix state triggers the check on this window's reads. It must come before the
  // pair records are built, because duplexStrandBit reads the state.
  if (umi && umi->barcodeModel && umi->barcodeModel->suffixState.load() < 0) {
    std::vector<Read*> all(reads.begin(), reads.end());
    umi->barcodeModel->checkTagSuffix(all, "Dedup");
  }
  const bool clips = params.useUnclipped != 0;
  const int32_t W = reads.front()->tid;
  const bool rna = params.rna != 0;
  // 0x900 covers secondary and supplementary alignments, 0x8 an unmapped mate.
  const uint32_t pairingMask = (umi || fixes || rna) ? 0x900 : 0x8;

  // Ordinals and candidates.
  thread_local OrdinalTable ordinals;
  ordinals.items.clear();
  // Counts the reads before stepStart so that ordinals are relative to the step: with three such
  // reads they run -3, -2, -1, 0, 1. This needs reads sorted by position.
  int32_t k = 0;
  for (const Read* r : reads) {
    if (r->pos >= stepStart) break;
    ++k;
  }
  std::list<Read*> candidates;
  int32_t ord = -k;
  for (Read* r : reads) {
    if (inStep(*r, countStart, stepStart, end)) {
      DupCounterSet& c = counters[lib(*r)];
      c.v[kReads]++;
      if (twoKnownContigs(*r)) c.v[kChimericPaired]++;
      // Exactly one of these categories is counted per read, with a QC failure taking precedence
      // over all others; the chimeric counter above is additional.
      if (r->flag & BAM_FQCFAIL)
        c.v[kQcfail]++;
      else if (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
        c.v[kSecondarySupplementary]++;
      else if (r->flag & BAM_FUNMAP)
        c.v[kUnmapped]++;
      else if ((r->flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED)
        c.v[kPaired]++;
      else
        c.v[kUnpaired]++;
    }
    if (!(r->flagWord() & flagMask)) {
      candidates.push_back(r);
    } else if (umi && umiOut && inStep(*r, countStart, stepStart, end)) {
      // Reads excluded by the mask take no part in the consensus, so a copy goes straight to the
      // output. The in-step test keeps two steps from both writing it, and the queue takes over
      // the record.
      bam1_t* b = bam1_init();
      r->toBam(b);
      umiOut->emplace_back(b, r->rg);
    }
    ordinals.items.emplace_back(r, ord++);
  }
  std::sort(ordinals.items.begin(), ordinals.items.end());

  std::list<Read*> pairs;
  if (!params.singleEnded) {
    ResourceProfiler::Timer t(pairCounter);
    collectPairs(candidates, pairs, pairingMask);
  }

  thread_local std::vector<PairInfo> pinfo;
  thread_local std::vector<SingleInfo> sinfo;
  pinfo.clear();
  sinfo.clear();
  for (auto it = pairs.begin(); it != pairs.end();) {
    Read* a = *it++;
    Read* b = *it++;
    if ((umi || rna) && (a->flag & BAM_FREAD1) == (b->flag & BAM_FREAD1))
      throw RuntimeError(err_msg("%s: reads %s are not pairend reads\n", "Dedup", a->name));
    if (fixes) {
      mateFixPair(*fixes, *a, *b, countStart, stepStart, end);
      const bool ua = a->flag & BAM_FUNMAP, ub = b->flag & BAM_FUNMAP;
      // A pair with an unmapped end makes no pair record once its fixes are noted. A mapped end
      // returns to the candidates and is classified by the loop below.
      if (ua || ub) {
        if (!ua) candidates.push_back(a);
        if (!ub) candidates.push_back(b);
        continue;
      }
    }
    int32_t p = getUnclipped5Prime(*a, clips), q = getUnclipped5Prime(*b, clips);
    // Ordering the ends by 5' position gives a pair the same key whichever mate came first: ends
    // at 500 and 320 yield pos1 320 and pos2 500. All fields below describe the ends after this
    // swap.
    if (q < p || (umi && (a->flag & BAM_FUNMAP))) {
      std::swap(a, b);
      std::swap(p, q);
    }
    PairInfo& rec = pinfo.emplace_back();
    rec.library = lib(*a);
    rec.mateContig = mateContigOf(*a);
    rec.pos1 = p;
    rec.pos2 = q;
    rec.score = readScore(*a) + readScore(*b);
    rec.ordinal = ordinals.of(a);
    // Bit 0 is the first end's strand and bit 1 the second's, so forward then reverse gives 2.
    rec.orient = static_cast<uint8_t>(((a->flag & BAM_FREVERSE) ? 1 : 0) | ((b->flag & BAM_FREVERSE) ? 2 : 0));
    rec.read1 = a;
    rec.read2 = b;
    if (umi) {
      rec.umiMapped = static_cast<uint8_t>(((a->flag & BAM_FUNMAP) ? 0 : 1) | ((b->flag & BAM_FUNMAP) ? 0 : 2));
      rec.umiStrand = static_cast<uint8_t>(a->flag & BAM_FREAD1);
      duplexStrandBit(rec, *umi);
    }
    if (rna) get_pair_junctions(*a, *b, rec.junctions);
  }

  std::list<Read*> fragments;
  for (Read* r : candidates) {
    const bool paired = r->flag & BAM_FPAIRED;
    // Unpaired reads are fragments at once, and so are reads with an unmapped mate unless mates
    // are being fixed; then the mate information is still needed.
    if (!(paired && (fixes || !(r->flag & BAM_FMUNMAP)))) {
      fragments.push_back(r);
      continue;
    }
    const bool ss = (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0;
    if (umi && ss && fixes) {
      if (!(r->flag & BAM_FUNMAP)) fragments.push_back(r);
      continue;
    }
    const bool variantS = umi && ss;
    auto [mi, looked] = variantS ? std::pair<MateInfo*, bool>(nullptr, true) : lookupMateInfo(params, info, *r);
    bool farPair = false, lone = false;
    if (variantS) {
      lone = true;
    } else if (!fixes) {
      // A mate found elsewhere makes a far pair, one looked up in vain a lone record, and a read
      // that needed no look-up a fragment.
      if (looked && mi)
        farPair = true;
      else if (looked)
        lone = true;
      else
        fragments.push_back(r);
    } else {
      if (mi) {
        mateFixFromInfo(*fixes, *r, static_cast<uint32_t>(mi->flags), mi->mateEnd, countStart, stepStart, end);
        // The fix has to be recorded before an unmapped read is dropped, since such a read goes no
        // further.
        if (r->flag & BAM_FUNMAP) continue;
        if (!(mi->flags & BAM_FUNMAP))
          farPair = true;
        else
          fragments.push_back(r);
      } else {
        // A mate looked up and not found leaves an unmapped read out; one
        // that needed no look-up (near) makes it a fragment.
        if (looked && (r->flag & BAM_FUNMAP)) continue;
        fragments.push_back(r);
      }
    }
    if (!farPair && !lone) continue;
    PairInfo& rec = pinfo.emplace_back();
    rec.library = lib(*r);
    rec.mateContig = mateContigOf(*r);
    rec.ordinal = ordinals.of(r);
    rec.read1 = r;
    const uint8_t rRev = (r->flag & BAM_FREVERSE) ? 1 : 0, mRev = (r->flag & BAM_FMREVERSE) ? 1 : 0;
    rec.orient = static_cast<uint8_t>(rRev | mRev << 1);
    rec.pos1 = getUnclipped5Prime(*r, clips);
    if (farPair) {
      // Unclipped mode uses the stored 5' position. Otherwise it follows from the mate's strand:
      // with mpos 1000 and mateEnd 1100, a forward mate gives 1000 and a reverse one 1099.
      rec.pos2 = clips ? mi->pos5 : (mRev ? mi->mateEnd - 1 : static_cast<int32_t>(r->mpos));
      // When the mate lies earlier it takes the first slot, the same order that pairs inside a
      // window get. A read at 5000 with its mate at 1200 on the same contig becomes pos1 1200,
      // pos2 5000, held as read2 with read1 null.
      if (rec.mateContig < W || (rec.mateContig == W && rec.pos2 < rec.pos1)) {
        std::swap(rec.pos1, rec.pos2);
        rec.ordinal = mi->ordinal;
        rec.read1 = nullptr;
        rec.read2 = r;
        rec.orient = static_cast<uint8_t>(mRev | rRev << 1);
      }
      rec.score = readScore(*r) + mi->score;
      if (rna) {
        cigar_junctions(reinterpret_cast<const bam_cigar_t*>(mi->cigar.data()), static_cast<int>(mi->cigar.size()), static_cast<int32_t>(r->mpos), rec.junctions);
        merge_read_junctions(*r, rec.junctions);
      }
    } else {
      // noMatch separates reads whose mate was not found from secondary or supplementary reads in
      // UMI mode, which skip the look-up and use the mate's start as pos2.
      rec.noMatch = variantS ? 0 : 1;
      rec.pos2 = variantS ? static_cast<int32_t>(r->mpos) : 0;
      if (rec.mateContig < W) {
        std::swap(rec.pos1, rec.pos2);
        rec.ordinal = 0;
        rec.read1 = nullptr;
        rec.read2 = r;
        rec.orient = static_cast<uint8_t>(mRev | rRev << 1);
      }
      rec.score = readScore(*r);
      if (rna) get_read_junctions(*r, rec.junctions);
    }
    if (umi) {
      rec.umiMapped = 3;
      // The strand bit refers to the first slot, so when only read2 is present its READ1 bit is
      // inverted.
      rec.umiStrand = rec.read1 ? static_cast<uint8_t>(rec.read1->flag & BAM_FREAD1)
                                : static_cast<uint8_t>((rec.read2->flag & BAM_FREAD1) ? 0 : BAM_FREAD1);
      if (variantS)
        rec.umiStrand |= static_cast<uint8_t>(((r->flag & BAM_FSECONDARY) ? 0x10 : 0) |
                                              ((r->flag & BAM_FSUPPLEMENTARY) ? 0x80 : 0));
      duplexStrandBit(rec, *umi);
    }
  }

  // From here on mateContig is relative to the window's contig, so 0 means the same contig. The
  // comparisons with W above need the absolute index and must come earlier.
  for (PairInfo& p : pinfo) p.mateContig -= W;
  const bool byName = params.dupReadNameMode != 0 || umi;
  const bool ignoreScore = umi != nullptr;
  if (byName) setNameKeys(pinfo);
  sortPairRecords(pool, pinfo, PairInfoCmp{byName, ignoreScore, byName});
  // The last record of each run of equal keys survives, and the loop below relies on it closing
  // the run.
  for (size_t i = 1; i < pinfo.size(); ++i)
    if (samePairKey(pinfo[i - 1], pinfo[i])) pinfo[i - 1].isDup = 1;

  // Surviving pair ends per library: (5' position, strand).
  std::map<int32_t, std::set<std::pair<int32_t, uint8_t>>> pairEnds;
  std::map<int32_t, int64_t> optical;
  int32_t j = 0;
  for (size_t i = 0; i < pinfo.size(); ++i) {
    PairInfo& p = pinfo[i];
    if (p.isDup) {
      // In UMI mode the consensus decides; the set is not used.
      if (!umi) {
        if (p.read1) dups.insert(p.read1);
        if (p.read2) dups.insert(p.read2);
      }
      ++j;
      continue;
    }
    // j is the number of marked records directly before this survivor, so the run starts at i - j
    // and holds j + 1 records: with i = 7 and j = 3 it covers 4 to 7.
    if (pixelDistance > 0 && j >= 1) {
      const PairInfo& head = pinfo[i - j];
      int32_t n = countOpticalDuplicates(&head, j + 1, countStart, stepStart, end, pixelDistance);
      optical[head.library] += n;
      if (n > 0 && tables.histograms) (*tables.histograms)[head.library].add(n);
    }
    if (!umi) {
      // Remembers where surviving pairs have an end, for the fragment check below. The set stays
      // empty in UMI mode, which switches that check off.
      auto& ends = pairEnds[p.library];
      if (p.read1) ends.emplace(p.pos1, p.orient & 1);
      if (p.read2) ends.emplace(p.pos2, (p.orient >> 1) & 1);
    }
    j = 0;
  }
  for (auto& [l, n] : optical) counters[l].v[kOpticalDup] += n;

  for (Read* r : fragments) {
    SingleInfo s;
    s.library = lib(*r);
    fragmentKey(*r, params, s);
    const bool noMateContig = r->mtid < 0;
    // A fragment without a mapped mate loses to any surviving pair end with the same library,
    // position and strand, whatever its score. It gets no record, so it cannot displace another
    // fragment.
    if (noMateContig || (r->flag & BAM_FMUNMAP)) {
      auto found = pairEnds.find(s.library);
      if (found != pairEnds.end() && found->second.count({s.pos, s.strand})) {
        dups.insert(r);
        continue;
      }
    }
    s.ordinal = ordinals.of(r);
    s.mateMapped = (!noMateContig && !(r->flag & BAM_FMUNMAP)) ? 1 : 0;
    s.score = readScore(*r);
    s.read = r;
    s.clusterId = -1;
    if (umi) {
      s.mapped = (r->flag & BAM_FUNMAP) ? 0 : 1;
      s.flagBits = static_cast<uint8_t>((r->flag & BAM_FREAD1) | ((r->flag & BAM_FSECONDARY) ? 0x10 : 0) |
                                        ((r->flag & BAM_FSUPPLEMENTARY) ? 0x80 : 0));
    }
    if (rna) get_read_junctions(*r, s.junctions);
    sinfo.push_back(std::move(s));
  }
  if (params.coordTol >= 1) {
    clusterSinglesByTolerance(sinfo, byName, ignoreScore, params.coordTol, umi && umi->debug, pool);
  } else {
    if (byName) setNameKeys(sinfo);
    parallel_sort(pool, sinfo.begin(), sinfo.end(), SingleInfoCmp{byName, ignoreScore, byName});
    // A fragment with a mapped mate is not marked here, though it can still cause an equal record
    // before it to be marked.
    for (size_t i = 0; i + 1 < sinfo.size(); ++i)
      if (sameSingleKey(sinfo[i], sinfo[i + 1]) && !sinfo[i].mateMapped) sinfo[i].isDup = 1;
  }
  if (!umi)
    for (const SingleInfo& s : sinfo)
      if (s.isDup) dups.insert(s.read);

  if (umi) {
    // The consensus code counts superseded reads through its callback, so this branch returns
    // before the counting loop. The thread-local vectors are emptied first because they hold
    // pointers into this window's reads.
    dups.clear();
    ResourceProfiler::Timer t(umiCounter);
    umiConsensusOfStep(*umi, pool, pinfo, sinfo, countStart, stepStart, end, tables, umiOut);
    pinfo.clear();
    sinfo.clear();
    return;
  }
  // The set may name reads outside the step; only those inside are counted here.
  for (const Read* r : dups)
    if (inStep(*r, countStart, stepStart, end)) countDuplicate(*r, counters[lib(*r)]);
  pinfo.clear();
  sinfo.clear();
}
