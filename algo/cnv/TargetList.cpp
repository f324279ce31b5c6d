#include "algo/cnv/TargetList.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/exception.h"

namespace cnv {

namespace {

bool startsBefore(const IntervalListEntry& a, const IntervalListEntry& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// Drops the targets of contigs the reference lacks and refuses one that
// ends beyond its contig, before anything is sized from the targets.
void checkAgainstReference(IntervalList& list, const std::vector<Contig>& reference) {
  std::map<std::string, Locus> lengths;
  for (const Contig& c : reference) lengths.emplace(c.name, c.length);
  char msg[400];
  for (size_t i = 0; i < list.lists.size() && i < list.contigs.size(); ++i) {
    auto it = lengths.find(list.contigs[i].name);
    if (it == lengths.end()) {
      std::vector<IntervalListEntry>().swap(list.lists[i]);
      continue;
    }
    for (const IntervalListEntry& e : list.lists[i])
      if (e.end > it->second) {
        snprintf(msg, sizeof msg,
                 "Error: Invalid input bed file with target %s (start: %u, end: %u) beyond the end of contig %s "
                 "(length %u) in the reference.",
                 e.name.c_str(), e.start, e.end, it->first.c_str(), it->second);
        throw InvalidArgument(msg);
      }
  }
}

// The pieces split(size) makes of the list, and the bytes they take with
// their names (a suffix of up to 11 characters each).
std::pair<uint64_t, uint64_t> pieceCount(const IntervalList& list, uint64_t size) {
  uint64_t n = 0, bytes = 0;
  for (const auto& entries : list.lists)
    for (const IntervalListEntry& e : entries) {
      const uint64_t len = e.start < e.end ? e.end - e.start : 0;
      const uint64_t pieces = size == 0 || len < 2 * size ? 1 : len / size;
      n += pieces;
      bytes += pieces * (sizeof(IntervalListEntry) + (e.name.empty() ? 0 : e.name.size() + 12));
    }
  return {n, bytes};
}

// Drops the repeats of a target line (same contig, start, end and name),
// keeping the first, and tells how many went.
void dropRepeatedTargets(IntervalList& list, const char* who) {
  size_t dropped = 0;
  for (auto& entries : list.lists) {
    std::set<std::tuple<Locus, Locus, std::string>> seen;
    const size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const IntervalListEntry& e) { return !seen.emplace(e.start, e.end, e.name).second; }),
                  entries.end());
    dropped += before - entries.size();
  }
  if (dropped)
    fprintf(stderr, "%s: warning: %zu repeated line%s of the target file dropped (same contig, start, end and name)\n",
            who, dropped, dropped == 1 ? "" : "s");
}

}  // namespace

bool prepareTargetList(IntervalList& list, int32_t padding, int32_t minSplit, TargetMap& out,
                       const std::vector<Contig>* reference, const char* who) {
  if (!(list.kinds & (INTERVAL_KIND_PICARD | INTERVAL_KIND_BED))) return false;
  if (reference) checkAgainstReference(list, *reference);
  dropRepeatedTargets(list, who);
  if (minSplit < 0) {
    // The midpoint cut takes neighbours in position order: a list out of
    // order is sorted first, and the user told so (with the first target
    // out of order as the file gives it).
    for (const auto& entries : list.lists) {
      auto bad = std::is_sorted_until(entries.begin(), entries.end(), startsBefore);
      if (bad == entries.end()) continue;
      fprintf(stderr, "%s: targets out of order in the target file (first: %s at %s:%u) are sorted by position\n",
              who, bad->name.c_str(), bad->contig, bad->start + 1);
      break;
    }
  }
  list.pad(padding);
  char msg[320];
  if (minSplit < 0) {
    for (auto& entries : list.lists)
      if (!std::is_sorted(entries.begin(), entries.end(), startsBefore))
        std::stable_sort(entries.begin(), entries.end(), startsBefore);
    list.splitOverlaps();
  } else {
    list.normalize();
    const auto [pieces, bytes] = pieceCount(list, static_cast<uint64_t>(minSplit));
    if (bytes > kMaxTargetBytes && pieces <= kMaxTargetPieces) {
      snprintf(msg, sizeof msg,
               "Error: The targets split into %llu pieces of %d bases whose names take %llu MB, more than %llu MB: "
               "use --target_padding 0 --target_min_split -1 for adjacent targets such as bins.",
               static_cast<unsigned long long>(pieces), minSplit, static_cast<unsigned long long>(bytes >> 20),
               static_cast<unsigned long long>(kMaxTargetBytes >> 20));
      throw InvalidArgument(msg);
    }
    if (pieces > kMaxTargetPieces) {
      snprintf(msg, sizeof msg,
               "Error: The targets split into %llu pieces of %d bases, more than %llu: use a larger "
               "--target_min_split.",
               static_cast<unsigned long long>(pieces), minSplit, static_cast<unsigned long long>(kMaxTargetPieces));
      throw InvalidArgument(msg);
    }
    list.split(static_cast<uint64_t>(minSplit));
  }
  if (!list.exportByContig(out)) return false;
  for (const auto& [contig, entries] : out) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const IntervalListEntry& e = entries[i];
      if (e.start >= e.end) {
        snprintf(msg, sizeof msg,
                 "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), after "
                 "padding and removing overlaps.",
                 e.name.c_str(), e.start, e.end);
        throw InvalidArgument(msg);
      }
      if (i > 0 && e.start < entries[i - 1].end) {
        snprintf(msg, sizeof msg,
                 "Error: Invalid input bed file with overlapping intervals between target %s ending at %u and %s "
                 "staring at %u.",
                 entries[i - 1].name.c_str(), entries[i - 1].end, e.name.c_str(), e.start);
        throw InvalidArgument(msg);
      }
    }
  }
  return true;
}

TargetMap fixedBins(const std::vector<Contig>& contigs, int32_t binLength) {
  TargetMap out;
  for (const Contig& c : contigs) {
    std::vector<IntervalListEntry>& bins = out[c.name];
    bins.clear();
    // The count in unsigned 64 bits with the length sign-extended: a
    // length of 0 or below gives no bins.
    const uint64_t S = static_cast<uint64_t>(static_cast<int64_t>(binLength));
    const uint64_t n = binLength > 0 ? static_cast<uint64_t>(c.length) / S : 0;
    for (uint64_t i = 0; i < n; ++i) {
      IntervalListEntry e;
      e.contig = c.name;
      e.start = static_cast<Locus>(i * S);
      e.end = i + 1 == n ? static_cast<Locus>(c.length) : static_cast<Locus>((i + 1) * S);
      bins.push_back(e);
    }
  }
  return out;
}

}  // namespace cnv
