/*
 * Cuts reads into segments of usable bases and keeps them, together with records added whole, in
 * one growing vector. Both addRead forms end in add and updateStats, so the length counters cover
 * read segments but not records passed straight to add. lengthFraction reads the vector through a
 * cached table that add invalidates.
 */
#include "algo/assembler/ReadSequence.h"

namespace GRAPH {

ReadSequenceList::~ReadSequenceList() {
  for (std::string* s : ownedSequences) delete s;
}

void ReadSequenceList::add(const ReadSequence& r) {
  sequences.push_back(r);
  cdfBuilt = false;
}

void ReadSequenceList::updateStats(int length) {
  if (length > longest) longest = length;
  totalBases += length;
  count += 1;
}

void ReadSequenceList::addRead(const char* sample, const char* name, const char* bases, const uint8_t* quals, int n,
                               int anchorStart, int anchorEnd) {
  const uint8_t minQ = static_cast<uint8_t>(minBaseQuality);
  auto good = [&](int i) { return bases[i] == 'Z' || (bases[i] != 'N' && quals[i] >= minQ); };
  int c = 0;
  while (c < n) {
    while (c < n && !good(c)) ++c;
    if (c >= n) break;
    int k = c;
    while (k < n && good(k)) ++k;
    int f = k - c;
    if (f >= minSegmentLength) {
      ReadSequence r;
      r.sample = sample;
      r.name = name;
      r.bases = bases;
      r.start = c;
      r.stop = k;
      r.anchorStart = anchorStart;
      r.anchorEnd = anchorEnd;
      r.count = 1;
      r.isRef = false;
      add(r);
      updateStats(f);
    }
    // Base k is either the end or already known to be bad, so the search resumes behind it: good
    // bases 0 to 4 and a bad base 5 give the segment [0, 5) and a restart at 6.
    c = k + 1;
  }
}

void ReadSequenceList::addRead(const char* sample, const char* name, const char* bases, const uint8_t* quals,
                               int first, int end, int anchorStart, int anchorEnd) {
  // Moving both pointers makes the stored start and stop relative to first, so the anchor window
  // has to move by the same amount.
  addRead(sample, name, bases + first, quals + first, end - first, anchorStart - first, anchorEnd - first);
}

double ReadSequenceList::lengthFraction(int k) const {
  if (sequences.empty()) return 0;
  if (!cdfBuilt) {
    lengthCdf.clear();
    int m = 0;
    for (const ReadSequence& r : sequences)
      if (!r.isRef && r.stop - r.start > m) m = r.stop - r.start;
    if (m > 0) {
      std::vector<double> weight(size_t(m) + 1, 0.0);
      // A record weighs as much as it has bases: lengths 2, 3 and 5 give running sums 2, 5 and 10,
      // so k = 3 returns 0.5.
      for (const ReadSequence& r : sequences)
        if (!r.isRef && r.stop - r.start > 0) weight[size_t(r.stop - r.start)] += r.stop - r.start;
      lengthCdf.assign(size_t(m) + 1, 0.0);
      double sum = 0;
      for (int i = 1; i <= m; ++i) {
        sum += weight[size_t(i)];
        lengthCdf[size_t(i)] = sum;
      }
      for (double& v : lengthCdf) v /= sum;
    }
    cdfBuilt = true;
  }
  if (k >= 0 && size_t(k) + 1 < lengthCdf.size()) return lengthCdf[size_t(k)];
  return 1;
}

}  // namespace GRAPH
