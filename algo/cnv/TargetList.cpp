#include "algo/cnv/TargetList.h"

#include <cstdio>

#include "base/exception.h"

namespace cnv {

bool prepareTargetList(IntervalList& list, int32_t padding, int32_t minSplit, TargetMap& out) {
  list.pad(padding);
  if (minSplit < 0) {
    list.splitOverlaps();
  } else {
    list.normalize();
    list.split(static_cast<uint64_t>(minSplit));
  }
  if (!list.exportByContig(out)) return false;
  char msg[200];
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
