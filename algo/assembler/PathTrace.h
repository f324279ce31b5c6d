// Path tracing on a finished k-mer path graph (MultiKmerAssembler::
// tracePaths): paths grow from every vertex without a predecessor, through
// unbranched stretches and, at branch points, along read pairs of a
// plausible insert size or else single reads. A path nothing extends is
// finished; finished paths score by their most thinly covered junction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadThread.h"

namespace GRAPH {
class KmerPathGraph;
}

// One partial or finished path.
struct TracedPathInfo {
  std::vector<size_t> path;  // uids in order
  std::vector<int64_t> pos;  // offset of each uid's sequence in the path's bases
  size_t seqLen = 0;
  // read -> (path position of its walk, path position of its mate's walk
  // or -1 for a single read)
  std::map<int32_t, std::pair<int32_t, int32_t>> matched;
  // forward reads of pairs on the path whose mate's walk is not (yet)
  std::map<int32_t, int32_t> candidates;
  int32_t scanFrom = 0;  // first position whose starting reads need a look
};

class PathTrace {
 public:
  PathTrace(const std::vector<ReadClip>* clips, const GRAPH::KmerPathGraph* graph, std::vector<ReadThread>* threads,
            std::vector<std::vector<size_t>>* startIndex, std::vector<int32_t>* mates, bool debug)
      : clips(clips), graph(graph), threads(threads), startIndex(startIndex), mates(mates), debug(debug) {}
  PathTrace(const PathTrace&) = delete;
  PathTrace& operator=(const PathTrace&) = delete;

  // Brings pos, seqLen, matched, candidates and scanFrom up to date after
  // path has grown.
  void matchReadsAfterExtend(TracedPathInfo& pathInfo);
  double getScore(const TracedPathInfo& pathInfo) const;
  // The first j >= from where path[j..] is a proper prefix of rt; -1 none.
  static int join(const std::vector<size_t>& path, const std::vector<size_t>& rt, int from);
  // From the read's first base to the end of a readLen-base mate.
  int getISize(const TracedPathInfo& pathInfo, const ReadThread& rt, int rt_idx, const ReadThread& rt_mate,
               int mate_idx) const;
  // One step of one path; takes ownership.
  void tracePath(TracedPathInfo* pathInfo);
  bool isReadNeg(size_t ir) const;
  // Strips exactly padLength 'Z' pads from a padded end, setting is_start
  // or is_end; an end without a pad must not carry its flag.
  static void trimPads(std::vector<HaplotypeInfo>& haps, int padLength);

  const std::vector<ReadClip>* clips;
  const GRAPH::KmerPathGraph* graph;
  std::vector<ReadThread>* threads;
  std::vector<std::vector<size_t>>* startIndex;
  std::vector<int32_t>* mates;
  int64_t meanISize = 350;
  double sdISize = 150.0;
  int64_t readLen = 150;
  bool debug = false;
  std::deque<std::unique_ptr<TracedPathInfo>> finished;
  std::deque<std::unique_ptr<TracedPathInfo>> pending;
  std::set<size_t> usedReads;

 private:
  void extendByGraph(TracedPathInfo& pathInfo);
  void printPath(const TracedPathInfo& pathInfo) const;
};
