// Read walks on a finished k-mer path graph, shared by the two read-guided
// routes of MultiKmerAssembler (tracePaths, getHaplotypeByGraphSplit).
//
// A path-graph vertex is one KmerPath, addressed by its index in the
// graph's paths (its uid). A ReadThread lists the uids a read window (or the
// reference) passes through, with the offsets that tie the walk to the
// sequence. MultiKmerAssembler::mapRef2Graph, mapReads2Graph,
// getStartReadIndex and getMateIndex build the walks and their indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct ReadClip;
struct HaplotypeInfo;
namespace GRAPH {
class KmerPathGraph;
}

struct ReadThread : std::vector<size_t> {
  int32_t uoff = 0;  // offset in the first uid's sequence of the first base on the walk
  int32_t soff = 0;  // offset in the sequence of the first base on the walk
  int32_t eoff = 0;  // offset one past the last base on the walk
};

namespace pathroute {

// Most paths a route traces, enumerates or finishes before it gives up.
constexpr size_t kMaxRoutePaths = 100000;

// A window keeps its mate only when both walks are non-empty; otherwise
// both mate entries become -1.
void applyPairingRule(const std::vector<ReadThread>& threads, std::vector<int32_t>& mates);

// Uids of a walk: the first as "%d", the others as ",%d" (comma false), or
// each as "%d," (comma true).
void printWalk(FILE* f, const std::vector<size_t>& walk, bool comma);

// The diagnostic read listing: "Valid readthread pairs", their total and
// "Other readthread".
void printReadListing(FILE* f, const std::vector<ReadClip>& clips, const std::vector<ReadThread>& threads,
                      const std::vector<int32_t>& mates);

// The candidate of a uid path: the first vertex's sequence, then every
// further one's without its first k bases; is_start / is_end when the path
// begins at the reference source / ends at the reference sink.
HaplotypeInfo haplotypeOfPath(const GRAPH::KmerPathGraph& graph, const std::vector<size_t>& path, double score);

}  // namespace pathroute
