// ConsensusStat: the UMI metrics that the consensus of UMI-aware duplicate
// marking counts (consensus error counts, group-size and duplex
// histograms, group corrections, pair overlaps, read counts and base-quality
// histograms), their addition, and the "#UMI metrics" text report written
// from and read back into a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

struct ConsensusStat {
  int64_t nobs = 0, nsub = 0, nins = 0, ndel = 0;
  int64_t duplexNobs = 0, duplexNsub = 0, duplexNins = 0, duplexNdel = 0;
  std::map<int32_t, int64_t> groupSizeHistogram;
  std::map<int32_t, int64_t> duplexHistogram;
  int64_t correctedGroups[10] = {};
  int64_t correctedReads[10] = {};
  int64_t ambiguousGroups[10] = {};
  int64_t ambiguousReads[10] = {};
  int64_t pairOverlap = 0, pairNonOverlap = 0;
  int64_t pairOverlap2 = 0, pairNonOverlap2 = 0;
  int64_t inputReads = 0, outputReads = 0;
  int64_t inputBqHistogram[128] = {};
  int64_t outputBqHistogram[128] = {};

  // The consensus counters, both maps, the overlap counters and the read
  // counts (not the correction tables and quality histograms).
  void add(const ConsensusStat& other);
  // add, then the correction tables and both quality histograms.
  void addAll(const ConsensusStat& other);
  // Zeroes what add reads (the rest is left as it is), so one record can
  // serve group after group of add calls.
  void clearAdded();
  // The report to out; the consensus-statistics lines go to standard error.
  void write(FILE* out) const;
  // Reads a report to the end of in; 0 when every line was understood, -1
  // otherwise (what was read stays; rows without a slot are not stored).
  int read(FILE* in);
};
