// The decision core of the second pass: duplicate marking of one step's
// window of reads (pairs keyed by library, both unclipped 5' ends and
// strands; fragments by library, 5' end and strand), the per-library
// counters of the duplication metrics, optical duplicates, mate fixing and
// the coordinate-tolerance clustering of fragments.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/dedup/DupRecords.h"
#include "algo/dedup/UmiContext.h"
#include "readdata/locus.h"
#include "readdata/read.h"

class MateInfoBase;
class thread_coop;

// The 17 per-library counters, in the order of their names.
enum DupCounter : int {
  kChimericPaired = 0,
  kDuped,
  kDupedChimericPaired,
  kDupedPaired,
  kDupedUnpaired,
  kDupedSs,
  kDupedUnmapped,
  kIsizeErrors,
  kOpticalDup,
  kPaired,
  kReads,
  kRErrors,
  kSecondarySupplementary,
  kUErrors,
  kUnmapped,
  kUnpaired,
  kQcfail,
  kDupCounterCount
};
extern const char* const kDupCounterNames[kDupCounterCount];

struct DupCounterSet {
  int64_t v[kDupCounterCount] = {};
  DupCounterSet& operator+=(const DupCounterSet& o) {
    for (int i = 0; i < kDupCounterCount; ++i) v[i] += o.v[i];
    return *this;
  }
  bool empty() const {
    for (int64_t x : v)
      if (x) return false;
    return true;
  }
};

// Histogram of optical-duplicate counts per duplicate set.
struct OpticalHistogram {
  std::vector<int32_t> counts;
  double width = 1.0;
  double minimum = 1.0;
  double maximum = 2147483647.0;
  double largest = 1.0;

  int32_t add(double x);
  OpticalHistogram& operator+=(const OpticalHistogram& o);
  void reset() {
    counts.clear();
    largest = minimum;
  }
  int64_t total() const {
    int64_t s = 0;
    for (int32_t c : counts) s += c;
    return s;
  }
};

struct MateFix {
  int32_t flags;
  int32_t tlen;
};
using MateFixMap = std::map<const Read*, MateFix>;

using DupSet = std::unordered_set<const Read*>;

// Libraries: rgLibrary maps read-group index to library; reads without a
// read group count under noGroupLibrary. counters and histograms have one
// entry per library index in use.
struct DupTables {
  const std::vector<int32_t>* rgLibrary = nullptr;
  int32_t noGroupLibrary = 0;
  std::vector<DupCounterSet>* counters = nullptr;
  std::vector<OpticalHistogram>* histograms = nullptr;
};

// With a UMI context (UMI mode) the step's masked reads and the records of
// the UMI consensus go to umiOut and dups comes back empty; the reads that a
// consensus supersedes are counted as duplicates.
void markDup(const DedupParams& params, thread_coop* pool, MateInfoBase& info, Locus countStart, Locus stepStart,
             Locus end, std::list<Read*>& reads, uint32_t flagMask, DupSet& dups, const DupTables& tables,
             int32_t opticalPixelDistance, MateFixMap* fixes, UmiContext* umi = nullptr,
             UmiRecordQueue* umiOut = nullptr);

// The positions and strand of a fragment record: 5' position, or with a
// coordinate tolerance for unpaired reads both clipped ends.
void fragmentKey(const Read& r, const DedupParams& params, SingleInfo& s);
// The duplex strand bit of a pair record when the UMI tags carry a strand
// suffix.
void duplexStrandBit(PairInfo& rec, const UmiContext& umi);

// Splits every single-read cluster into clusters of fragments within the
// coordinate tolerance of each other (nothing without a tolerance).
void refineSingleClusters(const DedupParams& params, SingleReadClusterArray& clusters, thread_coop* pool);

void fixMate(const DedupParams& params, MateInfoBase& info, Locus countStart, Locus stepStart, Locus end,
             std::list<Read*>& reads, uint32_t flagMask, MateFixMap& fixes);
void mateFixPair(MateFixMap& fixes, const Read& a, const Read& b, Locus countStart, Locus stepStart, Locus end);
void mateFixFromInfo(MateFixMap& fixes, const Read& read, uint32_t mateFlags, int32_t mateEnd, Locus countStart,
                     Locus stepStart, Locus end);

// Optical duplicates among the run of n pair records starting at first.
int32_t countOpticalDuplicates(const PairInfo* first, int32_t n, Locus countStart, Locus stepStart, Locus end,
                               int32_t pixelDistance);

// Exact pass, links within tol, components, and the marking of one record
// per cluster. Returns the number of records.
int32_t clusterSinglesByTolerance(std::vector<SingleInfo>& records, bool byName, bool ignoreScore, int32_t tol,
                                  bool printStats, thread_coop* pool);

// A read belongs to the step when countStart <= start < end and its end
// lies after stepStart.
inline bool inStep(const Read& r, Locus countStart, Locus stepStart, Locus end) {
  return r.pos >= countStart && r.pos < end && r.end > stepStart;
}
