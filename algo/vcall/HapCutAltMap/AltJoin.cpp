/*
 * Implements the interval arithmetic on alternate alignments and contig ranges: widening and
 * joining records, coalescing ranges and cutting a record stream into parts. The joins look only
 * forward, so they rely on sorted input; joinAltAligns and mergeRangeLists expect it from the
 * caller, while sortAndCoalesceRanges and mergeBedRanges sort for themselves. Nothing here keeps
 * state between calls except the part cutter, which remembers the last chunk and the fill of the
 * current part.
 */
#include "algo/vcall/HapCutAltMap/AltJoin.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace altjoin {

int pieceMergeBoundary(const std::vector<AltAlign>& firsts, size_t i) {
  if (i + 1 < firsts.size() && firsts[i + 1].tid == firsts[i].tid)
    return int(std::min<uint32_t>(firsts[i + 1].rs, INT_MAX));
  return INT_MAX;
}

void extendAltAlign(AltAlign& a, uint32_t contigLength, uint32_t hapLength, uint32_t x) {
  // Both starts move by the same amount so the two intervals stay in step: rs 30, hs 10 and x 50
  // give a shift of 10, to 20 and 0.
  const uint32_t d = std::min({a.rs, a.hs, x});
  a.rs -= d;
  a.hs -= d;
  const uint32_t roomRef = contigLength > a.re ? contigLength - a.re : 0;
  const uint32_t roomHap = hapLength > a.he ? hapLength - a.he : 0;
  const uint32_t l = std::min({roomRef, roomHap, x});
  a.re += l;
  a.he += l;
}

namespace {

void printList(const std::vector<AltAlign>& list) {
  fprintf(stderr, "AltAligns %d\n", int(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    fprintf(stderr, "%s", list[i].toString().c_str());
    if (i + 1 < list.size()) fprintf(stderr, ",%s", i % 10 == 8 ? "\n" : "");
  }
  fprintf(stderr, "\n");
}

bool small(const AltAlign& a, uint32_t m) { return a.he - a.hs <= m && a.re - a.rs <= m; }

}  // namespace

void joinAltAligns(std::vector<AltAlign>& list, uint32_t m, int debug) {
  if (debug > 0) fprintf(stderr, "Before join : %zu\n", list.size());
  if (debug > 1) printList(list);
  std::vector<bool> gone(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    if (gone[i]) continue;
    AltAlign& a = list[i];
    if (debug > 1) fprintf(stderr, "Merge %s ", a.toString().c_str());
    for (size_t j = i + 1; j < list.size() && list[j].tid == a.tid; ++j) {
      if (gone[j]) continue;
      const AltAlign& b = list[j];
      // Starts never fall along a contig's records, so once b starts past a's end no later record
      // can touch a. a.re may have grown by earlier joins, which lets the scan go further.
      if (a.re < b.rs) break;
      // The size test uses the grown a: once it is longer than m on either side it takes in
      // nothing more, though one join may carry it past m.
      if (small(a, m) && small(b, m) && a.reverse == b.reverse && a.hid == b.hid && b.he >= a.hs && a.he >= b.hs) {
        a.re = std::max(a.re, b.re);
        a.hs = std::min(a.hs, b.hs);
        a.he = std::max(a.he, b.he);
        gone[j] = true;
        if (debug > 1) fprintf(stderr, "%s,", b.toString().c_str());
      }
    }
    if (debug > 1) fprintf(stderr, "done %s\n", a.toString().c_str());
  }
  size_t k = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (!gone[i]) list[k++] = list[i];
  list.resize(k);
  if (debug > 0) fprintf(stderr, "After join : %zu\n", list.size());
  if (debug > 1) printList(list);
}

namespace {

bool overlaps(const RangeTuple& k, const RangeTuple& t) {
  return std::get<0>(k) == std::get<0>(t) && !(std::get<2>(k) < std::get<1>(t)) && !(std::get<2>(t) < std::get<1>(k));
}

void fold(RangeTuple& k, const RangeTuple& t) {
  std::get<1>(k) = std::min(std::get<1>(k), std::get<1>(t));
  std::get<2>(k) = std::max(std::get<2>(k), std::get<2>(t));
  std::get<3>(k) += std::get<3>(t);
}

void foldOrAppend(std::vector<RangeTuple>& out, const RangeTuple& t) {
  if (!out.empty() && overlaps(out.back(), t))
    fold(out.back(), t);
  else
    out.push_back(t);
}

}  // namespace

void sortAndCoalesceRanges(std::vector<RangeTuple>& tuples) {
  std::sort(tuples.begin(), tuples.end());
  std::vector<RangeTuple> out;
  out.reserve(tuples.size());
  for (const RangeTuple& t : tuples) foldOrAppend(out, t);
  tuples.swap(out);
}

std::vector<RangeTuple> mergeRangeLists(const std::vector<RangeTuple>& a, const std::vector<RangeTuple>& b) {
  std::vector<RangeTuple> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    RangeTuple t;
    if (j >= b.size()) {
      t = a[i++];
    } else if (i >= a.size()) {
      t = b[j++];
    } else if (std::get<0>(a[i]) != std::get<0>(b[j])) {
      t = std::get<0>(a[i]) < std::get<0>(b[j]) ? a[i++] : b[j++];
    } else if (std::get<2>(a[i]) < std::get<1>(b[j])) {
      t = a[i++];
    } else if (std::get<2>(b[j]) < std::get<1>(a[i])) {
      t = b[j++];
    } else {
      t = a[i++];
      fold(t, b[j++]);
    }
    // A tuple can still reach the last one kept: with a = 0-10, 20-30 and b = 5-25, the first step
    // gives 0-25 and 20-30 then folds into it, giving 0-30.
    foldOrAppend(out, t);
  }
  return out;
}

std::vector<std::pair<unsigned, unsigned>> mergeBedRanges(std::vector<std::pair<unsigned, unsigned>> pairs,
                                                          unsigned ext) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<unsigned, unsigned>> out;
  for (const auto& p : pairs) {
    // 64-bit sums keep the limit from wrapping. With ext 10, 100-200 and 220-300 become 100-300,
    // while 221-300 would stay apart.
    if (!out.empty() && uint64_t(p.first) <= uint64_t(out.back().second) + 2 * uint64_t(ext))
      out.back().second = std::max(out.back().second, p.second);
    else
      out.push_back(p);
  }
  return out;
}

bool SortedPartCutter::add(const AltAlign& a) {
  const int c = chunkOf(a);
  // With limit 2, the third record of one chunk opens a new part.
  const bool fresh = nparts == 0 || c != chunk || inPart >= limit;
  if (fresh) {
    ++nparts;
    inPart = 0;
  }
  chunk = c;
  ++inPart;
  return fresh;
}

}  // namespace altjoin
