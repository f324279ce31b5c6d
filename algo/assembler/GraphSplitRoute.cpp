// The route getHaplotypeByGraphSplit: refusals, read walks, the split, and
// the scored source-to-sink paths of the split graph as haplotypes.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "algo/assembler/DumpFile.h"
#include "algo/assembler/GraphSplit.h"
#include "algo/assembler/KmerPathGraph.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/saturate.h"

// haps is filled only after the last check, so a refusal leaves it empty. True does not promise a
// haplotype: with a maxHapCnt of 0 or less no path is picked.
bool MultiKmerAssembler::graphSplitHaplotypes(const std::vector<ReadClip>& clips, const GRAPH::KmerPathGraph& graph,
                                              const Haplotype& ref, std::vector<HaplotypeInfo>& haps) {
  haps.clear();
  const bool debug = (debugFlags & 4) != 0;
  for (size_t u = 0; u < graph.paths.size(); ++u)
    if (graph.paths[u].start_kmer_id == graph.paths[u].end_kmer_id) {
      if (debug) fprintf(stderr, "Self loop for uid %d \n", int(u));
      return false;
    }
  ReadThread refThread;
  mapRef2Graph(graph, ref.bases, ref.length, refThread);
  if (refThread.empty()) return false;  // nothing joins the source to the sink
  {
    std::vector<int> repeats(graph.paths.size(), 0);
    // A reference that passes through one unitig more than maxRefRepeat times is refused: with a
    // limit of 2, a third pass ends the attempt.
    for (size_t u : refThread) ++repeats[u];
    for (size_t u = 0; u < repeats.size(); ++u)
      if (repeats[u] > maxRefRepeat) {
        if (debug) fprintf(stderr, "Too complicate graph due to big repeat cnt %d for uid %d \n", repeats[u], int(u));
        return false;
      }
  }
  std::vector<int32_t> mates;
  getMateIndex(clips, mates);
  std::vector<ReadThread> threads;
  mapReads2Graph(graph, clips, threads);
  std::vector<std::vector<size_t>> startIndex;
  getStartReadIndex(graph, threads, startIndex);
  pathroute::applyPairingRule(threads, mates);
  if (debug) {
    fputs("RefThread : \n", stderr);
    pathroute::printWalk(stderr, refThread, false);
    fprintf(stderr, " peakmem=%d\n", int(peak_rss() >> 20));
    pathroute::printReadListing(stderr, clips, threads, mates);
  }

  const std::string name = ref.loc.contigName ? ref.loc.toString() : std::string();
  GraphSplit split(graph, threads, refThread, startIndex, mates, 350, &param, debug, name);
  // Both steps must be done before the split, because its chain copies extend the per-vertex read
  // pair index in step with the graph.
  split.initUtGraph();
  split.initReadIndexes();
  char fileName[256];
  auto dump = [&](const char* fmt) {
    snprintf(fileName, sizeof fileName, fmt, name.c_str());
    FILE* f = openDumpFile(fileName);
    if (!f) return;
    split.writeDot(f);
    fclose(f);
  };
  if (debug) dump("split_%s_init.dot");
  split.splitByReadThreadAndPair();
  if (debug) dump("split_%s_done.dot");
  // Splitting can leave a cycle, for example from a loop-to-loop link, and a cyclic graph has no
  // finite set of paths. This check therefore has to come before the paths are counted.
  if (hasCycle(*split.utGraph)) {
    if (debug) fputs("GraphSplit can't handle it. \n", stderr);
    return false;
  }
  // Counting comes first because the number of paths can grow exponentially: 20 two-way forks in a
  // row give 2^20 = 1048576 paths. They are listed only if the count is within the limit.
  const uint64_t nPaths = split.countAllPaths();
  if (nPaths > pathroute::kMaxRoutePaths) {
    if (debug) fprintf(stderr, "Too many paths %lu, GraphSplit can't handle it. \n", (unsigned long)nPaths);
    return false;
  }
  std::deque<std::vector<size_t>> paths;
  split.getAllPaths(paths);

  std::vector<std::pair<size_t, double>> scored;
  scored.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) scored.emplace_back(i, split.getPathScore(paths[i]));
  // Sorts indices with their scores rather than the paths; being stable, it leaves equal scores in
  // the order getAllPaths gave.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (debug)
    for (size_t r = 0; r < scored.size(); ++r) {
      fprintf(stderr, "P%d score %d : ", int(r), sat_cast<int>(scored[r].second));
      for (size_t u : paths[scored[r].first]) fprintf(stderr, "%d ", int(u));
      fputc('\n', stderr);
    }
  // A negative maxHapCnt counts as 0, which also keeps the cast from producing a huge size: -1
  // keeps no path, and 5 with 3 paths keeps 3.
  const size_t keep = std::min(size_t(std::max(maxHapCnt, 0)), scored.size());
  haps.reserve(keep);
  for (size_t r = 0; r < keep; ++r)
    haps.push_back(pathroute::haplotypeOfPath(graph, paths[scored[r].first], scored[r].second));
  if (padLength != 0) handleAnchor(ref, haps);
  return true;
}

// Adds the haplotypes to out with their CIGARs. A refusal returns before out is touched, so false
// means nothing was added.
bool MultiKmerAssembler::getHaplotypeByGraphSplit(const std::vector<ReadClip>& clips,
                                                  const GRAPH::ReadSequenceList& list,
                                                  const GRAPH::KmerPathGraph& graph, const Haplotype& ref,
                                                  AssemblyResultSet& out) {
  std::vector<HaplotypeInfo> haps;
  if (!graphSplitHaplotypes(clips, graph, ref, haps)) return false;
  static ResourceProfiler::Counter* cigarCtr = ResourceProfiler::counter("\"assemble_computecigar\"");
  ResourceProfiler::Timer timer(cigarCtr);
  if (coalignHap)
    computeCigarIterative(haps, out, ref, int(debugFlags));
  else
    computeCigar(list, haps, out, ref, minKmerSize, recoverMiddleSc, maxDangling, pruneFactor, int(debugFlags));
  return true;
}
