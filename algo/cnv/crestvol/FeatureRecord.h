// One target (or segment) of the read-depth copy-number caller with its
// feature values, and the stages that work on whole per-contig lists of
// them after the walk: outlier removal, depth normalisation, segment
// records and the tab-separated feature tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace crestvol {

// The values of one record: a target's 15 sit in the record itself (no
// allocation of their own, millions of targets in a whole-genome run); a
// segment's longer list moves to the heap.
class RecordValues {
 public:
  static constexpr uint32_t kInline = 15;

  RecordValues() {}
  RecordValues(const RecordValues& o) { copyFrom(o); }
  RecordValues(RecordValues&& o) noexcept { takeFrom(o); }
  RecordValues& operator=(const RecordValues& o) {
    if (this != &o) {
      release();
      copyFrom(o);
    }
    return *this;
  }
  RecordValues& operator=(RecordValues&& o) noexcept {
    if (this != &o) {
      release();
      takeFrom(o);
    }
    return *this;
  }
  ~RecordValues() { release(); }

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  double* data() { return onHeap() ? heap : local; }
  const double* data() const { return onHeap() ? heap : local; }
  double& operator[](size_t i) { return data()[i]; }
  const double& operator[](size_t i) const { return data()[i]; }
  double& back() { return data()[count - 1]; }
  const double& back() const { return data()[count - 1]; }
  double* begin() { return data(); }
  double* end() { return data() + count; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + count; }

  void reserve(size_t n);
  void push_back(double v) {
    if (count == capacity) reserve(capacity * size_t{2});
    data()[count++] = v;
  }
  void assign(size_t n, double v);

 private:
  bool onHeap() const { return capacity > kInline; }
  void release();
  void copyFrom(const RecordValues& o);
  void takeFrom(RecordValues& o);

  union {
    double local[kInline];
    double* heap;
  };
  uint32_t count = 0;
  uint32_t capacity = kInline;
};

struct FeatureRecord {
  const char* contig = nullptr;  // the run's contig name (not owned)
  int32_t start = 0;             // 0-based first position
  uint32_t end = 0;              // 0-based exclusive end
  char ref = 'N';                // reference base at start
  RecordValues values;
};

using RecordLists = std::vector<std::vector<FeatureRecord>>;  // one list per contig
using ColumnMap = std::map<std::string, int32_t>;             // name -> first position
using Signals = std::vector<std::vector<double>>;             // one column per contig

// Drops every record whose DP is not below maxDepthMultiple times the mean
// DP, then every record outside the bands of the sliding windows of 10
// records on both sides (maxSigma sample deviations). Nothing happens when
// maxDepthMultiple is 1 or below.
void removeOutliers(RecordLists& lists, int32_t dpColumn, double maxSigma, double maxDepthMultiple);

struct NormalizeColumns {
  int32_t dp, gc, dp0, ratio;
};
// DP divided by the mean DP of its GC bin (gcBins bins over 0-100; a bin
// whose mean exceeds 5 times the global mean, and records of bins whose
// mean is below 0.00001, are dropped), or by the global mean when normGc
// is off; DP0 := DP x nonMQ0_ratio. A GC outside 0-100 falls into the
// first or last bin.
void normalizeDepth(RecordLists& lists, const NormalizeColumns& cols, bool normGc, int32_t gcBins);

// The values of one column, per contig.
Signals columnOf(const RecordLists& lists, int32_t position);

struct SegmentLayout {
  std::vector<std::string> summaries;        // segment annotation list
  std::map<std::string, int32_t> kinds;      // 1 edge sums, 0 sums, -1 means
  ColumnMap columns;                         // target column positions
  std::map<std::string, int32_t> multiplicity;  // columns per name
  double outlierNsigma = 3.0;
  int32_t edgeMeanRange = 3;
};

// Segment records of every contig between its breakpoints: per annotation
// mean, deviation and the two boundary scores, the summaries and the
// target count. *segmentColumns receives the names of the values.
RecordLists buildSegments(const std::vector<std::string>& annotations, const std::vector<const Signals*>& signals,
                          const std::vector<std::vector<int32_t>>& breakpoints, const RecordLists& targets,
                          const SegmentLayout& layout, ColumnMap* segmentColumns);

// The column names of a table: one per position of the map, "NA" where a
// position has no name.
std::vector<std::string> tableColumnNames(const ColumnMap& columns);
// "contig\tstart\tend\t" and the names, then one "%g" line per record.
void writeTable(FILE* out, const RecordLists& lists, const ColumnMap& columns);

// The reference base as written in a record: upper case, N for anything
// but A, C, G and T.
char recordBase(char base);

}  // namespace crestvol
