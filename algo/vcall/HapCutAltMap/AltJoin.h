// The record and range steps of the second hybrid stage's alternate-alignment
// output: extension and joining of AltAlign records, the cut of the merged
// record stream into sorted parts, and the range tuples that become all_bed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/vcall/HapCutAltMap/AltAlign.h"

// (contig index, start, end, count), ordered in that order.
using RangeTuple = std::tuple<int, unsigned, unsigned, int>;

namespace altjoin {

// Hand-on step 1: widens a record by up to x on each side, bounded by the
// starts, the contig length and the haplotype length.
void extendAltAlign(AltAlign& a, uint32_t contigLength, uint32_t hapLength, uint32_t x);

// Joins neighbouring records of a list in record order: b joins a when both
// are at most m long on both sides, have the same orientation and haplotype,
// b starts at or before a's end on the contig and their haplotype intervals
// touch or overlap. With debug > 0 (> 1) the sizes (and lists) go to stderr.
void joinAltAligns(std::vector<AltAlign>& list, uint32_t m, int debug);

// Sorts the tuples and folds each one into the last kept tuple of its contig
// when they overlap or touch (counts summed).
void sortAndCoalesceRanges(std::vector<RangeTuple>& tuples);

// Merges two sorted, coalesced lists into one of the same kind.
std::vector<RangeTuple> mergeRangeLists(const std::vector<RangeTuple>& a, const std::vector<RangeTuple>& b);

// all_bed of one contig: the (start, end) pairs sorted, and a pair starting
// at most 2 x ext after the kept end extends it.
std::vector<std::pair<unsigned, unsigned>> mergeBedRanges(std::vector<std::pair<unsigned, unsigned>> pairs,
                                                          unsigned ext);

// The boundary of the merge of sorted part i's BAM piece into the output:
// the rs of the first record of part i + 1 when that part is on the same
// contig (every later record starts at or after it), else INT_MAX (the whole
// contig is written). firsts: the first record of each part.
int pieceMergeBoundary(const std::vector<AltAlign>& firsts, size_t i);

// Cuts the merged record stream into sorted parts: a new part starts at the
// first record, when the record's 1-Mb chunk differs from the previous one,
// or when the current part holds `limit` records.
class SortedPartCutter {
 public:
  // firstShard: contig_first_shard (index of each contig's first chunk).
  explicit SortedPartCutter(const std::vector<int>& firstShard, size_t limit = 1000000)
      : firstShard(firstShard), limit(limit) {}
  int chunkOf(const AltAlign& a) const { return firstShard[size_t(a.tid)] + int(a.rs / 1000000); }
  // Whether a starts a new part; counts a into its part.
  bool add(const AltAlign& a);
  size_t parts() const { return nparts; }

 private:
  const std::vector<int>& firstShard;
  size_t limit;
  int chunk = -1;
  size_t inPart = 0;
  size_t nparts = 0;
};

}  // namespace altjoin
