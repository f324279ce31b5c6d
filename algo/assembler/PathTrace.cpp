// Path tracing along reads and read pairs, and the route tracePaths.
#include "algo/assembler/PathTrace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "base/profiler.h"
#include "readdata/read.h"

using GRAPH::KmerPathGraph;

namespace {

// Grows walks over the graph's uids until nothing extends them, then turns the best-scored ones
// into haplotypes. tracePaths calls traceHaplotypes, which maps the reads, seeds a path at each
// valid source vertex and hands pending paths one at a time to tracePath. That step extends a
// path, refreshes its read matches through matchReadsAfterExtend and puts it, or one copy per
// branch, back at the front of pending, or else moves it to finished. The paths of one trace share
// usedReads, so the processing order affects which path a read counts for.
#define TRACE_CHECK(cond, text) ((cond) ? (void)0 : asm_check_failed(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// The first position j >= from where walk lies on path; -1 when none.
int findRun(const std::vector<size_t>& path, size_t from, const std::vector<size_t>& walk) {
  // An empty walk would fit at any position, so it is reported as not found.
  if (walk.empty()) return -1;
  // The bound is a sum because path.size() - walk.size() would wrap around for a walk longer than
  // the path.
  for (size_t j = from; j + walk.size() <= path.size(); ++j)
    if (std::equal(walk.begin(), walk.end(), path.begin() + std::ptrdiff_t(j))) return int(j);
  return -1;
}

// Merges extension e into exts; true when exts changed.
bool mergeExtension(std::vector<std::vector<size_t>>& exts, const std::vector<size_t>& e) {
  // Keeps the rule that no held extension is a prefix of another. With {5,6} held, {5,6,7}
  // replaces it, {5} changes nothing and {5,8} is added as a second branch. Replacing the first
  // shorter prefix is enough, since two different held prefixes of e would already break the rule.
  for (std::vector<size_t>& x : exts) {
    if (x.size() < e.size() && std::equal(x.begin(), x.end(), e.begin())) {
      x = e;
      return true;
    }
    if (x.size() >= e.size() && std::equal(e.begin(), e.end(), x.begin())) return false;
  }
  exts.push_back(e);
  return true;
}

}  // namespace

// 0x10 is the SAM flag bit for a read aligned to the reverse strand.
bool PathTrace::isReadNeg(size_t ir) const { return ((*clips)[ir].read->flag & 0x10) != 0; }

void PathTrace::printPath(const TracedPathInfo& pathInfo) const {
  pathroute::printWalk(stderr, pathInfo.path, true);
  fputc('\n', stderr);
}

// Must run after each growth of path, before getISize or getScore reads the info. It appends the
// missing offsets, looks for reads starting at scanFrom or later, retries the waiting candidates,
// and last moves scanFrom past positions where a read of readLen would end before the path does.
// With readLen 150 and seqLen 400, offset 249 is passed and offset 250 is kept.
void PathTrace::matchReadsAfterExtend(TracedPathInfo& pi) {
  const auto& paths = graph->paths;
  const int64_t k = graph->k;
  const size_t n = pi.path.size();
  ASM_CHECK(n > 0);
  if (pi.pos.empty()) pi.pos.push_back(0);
  pi.pos.resize(std::min(pi.pos.size(), n));
  while (pi.pos.size() < n) {
    const size_t i = pi.pos.size();
    // Neighbouring sequences overlap by k bases. With k = 25, a first sequence of 100 bases puts
    // the second at offset 75.
    pi.pos.push_back(pi.pos[i - 1] + int64_t(paths[pi.path[i - 1]].seq.size()) - k);
  }
  pi.seqLen = size_t(pi.pos.back() + int64_t(paths[pi.path.back()].seq.size()));

  for (size_t j = size_t(pi.scanFrom); j < n; ++j) {
    for (size_t r : (*startIndex)[pi.path[j]]) {
      const int32_t mate = (*mates)[r];
      // A reverse read with a mate is handled through its forward mate, so that a pair is entered
      // once.
      if (mate != -1 && isReadNeg(r)) continue;
      const int32_t ir = int32_t(r);
      if (pi.matched.count(ir) || pi.candidates.count(ir) || usedReads.count(r)) continue;
      const ReadThread& rt = (*threads)[r];
      // The whole walk must lie on the path. A read that still sticks out past the end is left
      // alone and looked at again after the next growth.
      const int p = findRun(pi.path, size_t(pi.scanFrom), rt);
      if (p < 0) continue;
      // Without a mate, or with a mate that has no walk, there is nothing to wait for and the read
      // counts as single.
      if (mate == -1 || (*threads)[size_t(mate)].empty()) {
        pi.matched[ir] = {p, -1};
        usedReads.insert(r);
        if (debug) {
          fprintf(stderr, "Add new matched single read RC%d %s ", ir, (*clips)[r].read->name);
          pathroute::printWalk(stderr, rt, false);
          fputc('\n', stderr);
        }
      } else {
        pi.candidates[ir] = p;
        if (debug) {
          fprintf(stderr, "Add new candidate pair RC%d-%d %s ", ir, mate, (*clips)[r].read->name);
          pathroute::printWalk(stderr, rt, false);
          fputs(" => ", stderr);
          pathroute::printWalk(stderr, (*threads)[size_t(mate)], false);
          fputc('\n', stderr);
        }
      }
    }
  }

  for (auto it = pi.candidates.begin(); it != pi.candidates.end();) {
    const int32_t ir = it->first, p = it->second;
    const int32_t ir_mate = (*mates)[size_t(ir)];
    ASM_CHECK(ir_mate >= 0);
    TRACE_CHECK(!isReadNeg(size_t(ir)), "!isReadNeg(ir)");
    const ReadThread& rt_mate = (*threads)[size_t(ir_mate)];
    ASM_CHECK(!rt_mate.empty());
    // The search starts at the forward read's own position, so a mate lying before it does not
    // match. A pair not found stays a candidate for later growth.
    const int q = findRun(pi.path, size_t(p), rt_mate);
    if (q < 0) {
      ++it;
      continue;
    }
    pi.matched[ir] = {p, q};
    usedReads.insert(size_t(ir));
    usedReads.insert(size_t(ir_mate));
    if (debug) {
      fprintf(stderr, "Found match for candidate pair RC%d-%d %s ", ir, ir_mate, (*clips)[size_t(ir)].read->name);
      pathroute::printWalk(stderr, (*threads)[size_t(ir)], false);
      fputs(" => ", stderr);
      pathroute::printWalk(stderr, rt_mate, false);
      fputc('\n', stderr);
    }
    it = pi.candidates.erase(it);
  }

  while (pi.scanFrom < int32_t(n) - 1 && pi.pos[size_t(pi.scanFrom)] + readLen < int64_t(pi.seqLen)) ++pi.scanFrom;
}

double PathTrace::getScore(const TracedPathInfo& pathInfo) const {
  ASM_CHECK(pathInfo.path.size() > 0);
  // A lone vertex has no junction to count, so its score is the mean read depth: four pairs of
  // 150-base reads on 600 bases give 8 * 150 / 600 = 2.
  if (pathInfo.path.size() == 1) {
    uint64_t n = 0;
    for (const auto& [r, pq] : pathInfo.matched) n += 1 + (pq.second >= 0 ? 1 : 0);
    return double(n * uint64_t(readLen)) / double(pathInfo.seqLen);
  }
  std::vector<int64_t> c(pathInfo.path.size() - 1, 0);
  auto cover = [&](int32_t from, size_t walkLen) {
    // c[x] counts the walks crossing from position x to x + 1. A walk of 3 uids at position 2
    // raises c[2] and c[3]; a walk of one uid raises nothing.
    for (size_t x = size_t(from); x + 2 <= size_t(from) + walkLen; ++x) ++c[x];
  };
  for (const auto& [r, pq] : pathInfo.matched) {
    cover(pq.first, (*threads)[size_t(r)].size());
    if (pq.second >= 0) {
      const int32_t ir_mate = (*mates)[size_t(r)];
      ASM_CHECK(ir_mate >= 0);
      cover(pq.second, (*threads)[size_t(ir_mate)].size());
    }
  }
  return double(*std::min_element(c.begin(), c.end()));
}

int PathTrace::join(const std::vector<size_t>& path, const std::vector<size_t>& rt, int from) {
  if (rt.empty()) return -1;
  for (size_t j = size_t(std::max(from, 0)); j < path.size(); ++j) {
    if (path[j] != rt.front()) continue;
    const size_t rest = path.size() - j;
    // A walk shorter than the rest of the path cannot reach beyond its end from here, but a later
    // j leaves a shorter rest.
    if (rt.size() < rest) continue;
    if (!std::equal(path.begin() + std::ptrdiff_t(j), path.end(), rt.begin())) continue;
    // A mate walk ending exactly at the path's end would have been matched.
    TRACE_CHECK(rt.size() != rest, "0");
    return int(j);
  }
  return -1;
}

int PathTrace::getISize(const TracedPathInfo& pathInfo, const ReadThread& rt, int rt_idx, const ReadThread& rt_mate,
                        int mate_idx) const {
  TRACE_CHECK(pathInfo.path[size_t(rt_idx)] == rt.front(), "pathInfo.path[rt_idx] == rt.front()");
  // The read's first base in path coordinates. With pos 75, uoff 10 and soff 0 it is 85; a mate
  // whose start works out at 305 then gives 305 + 150 - 85 = 370.
  const int64_t a = pathInfo.pos[size_t(rt_idx)] + rt.uoff - rt.soff;
  const int64_t b = pathInfo.pos[size_t(mate_idx)] + rt_mate.uoff - rt_mate.soff;
  return int32_t(b + readLen - a);
}

void PathTrace::extendByGraph(TracedPathInfo& pi) {
  bool grew = false;
  for (;;) {
    const size_t u = pi.path.back();
    const GRAPH::KmerNode& end = graph->kmers[size_t(graph->paths[u].end_kmer_id)];
    // Both a dead end and a branch stop the walk here; choosing a branch is left to the reads in
    // tracePath.
    if (end.outPaths.size() != 1) break;
    const size_t v = size_t(end.outPaths[0]);
    // A uid already on the path means a cycle, which this loop would otherwise follow forever.
    if (std::find(pi.path.begin(), pi.path.end(), v) != pi.path.end()) break;
    pi.path.push_back(v);
    grew = true;
  }
  if (!grew) return;
  if (debug) {
    fputs("After extendByGraph : ", stderr);
    printPath(pi);
  }
  matchReadsAfterExtend(pi);
}

void PathTrace::tracePath(TracedPathInfo* pathInfo) {
  // Frees the path on return unless it is moved to pending or finished. Such a move leaves the
  // object at its address, so pi stays valid afterwards.
  std::unique_ptr<TracedPathInfo> own(pathInfo);
  TracedPathInfo& pi = *pathInfo;
  if (debug) {
    fputs("extendByPair for path : ", stderr);
    printPath(pi);
  }
  extendByGraph(pi);

  std::vector<std::vector<size_t>> exts;
  std::vector<size_t> e;
  for (const auto& [ir, p] : pi.candidates) {
    const int32_t m = (*mates)[size_t(ir)];
    ASM_CHECK(m >= 0);
    const ReadThread& rt_mate = (*threads)[size_t(m)];
    const int j = join(pi.path, rt_mate, p);
    if (j == -1) continue;
    const int isize = getISize(pi, (*threads)[size_t(ir)], p, rt_mate, j);
    // Drops the part of the mate's walk that the path already has. With 6 uids on the path and j =
    // 4, the first 2 are shared and the rest becomes the extension.
    e.assign(rt_mate.begin() + std::ptrdiff_t(pi.path.size() - size_t(j)), rt_mate.end());
    if (debug) {
      fprintf(stderr, "RC%d=>RC%d ", ir, m);
      pathroute::printWalk(stderr, rt_mate, false);
      fputs(" candidate:", stderr);
      pathroute::printWalk(stderr, e, false);
      fprintf(stderr, " isize=%d ", isize);
    }
    // With the default mean 350 and deviation 150, sizes from 51 to 649 pass; 50 and 650 are
    // exactly two deviations away and fail.
    if (!(std::fabs(double(isize) - double(meanISize)) / sdISize < 2.0)) {
      if (debug) fputs(" skipped due to isize\n", stderr);
      continue;
    }
    const bool changed = mergeExtension(exts, e);
    if (debug) {
      fputs(" selected ", stderr);
      if (changed) fputs(" added ", stderr);
      fputc('\n', stderr);
    }
  }

  // Single reads are consulted only when no pair gave an extension.
  if (exts.empty()) {
    const size_t n = pi.path.size();
    // The earliest position comes first, so the walk sharing the most uids with the path's end
    // decides. The loop ends after the first position that yields an extension, but the other
    // reads starting there are still merged in.
    for (size_t i = size_t(pi.scanFrom); i < n && exts.empty(); ++i) {
      for (size_t r : (*startIndex)[pi.path[i]]) {
        if (isReadNeg(r)) continue;
        const int32_t ir = int32_t(r);
        if (pi.matched.count(ir) || pi.candidates.count(ir) || usedReads.count(r)) continue;
        const ReadThread& rt = (*threads)[r];
        const size_t rest = n - i;
        if (rt.size() <= rest || !std::equal(pi.path.begin() + std::ptrdiff_t(i), pi.path.end(), rt.begin()))
          continue;
        // Marking the read used lets it drive only one such extension in the whole trace.
        usedReads.insert(r);
        e.assign(rt.begin() + std::ptrdiff_t(rest), rt.end());
        const bool changed = mergeExtension(exts, e);
        if (debug) {
          fprintf(stderr, "RC%d=> ", ir);
          pathroute::printWalk(stderr, rt, false);
          fputs(" candidate:", stderr);
          pathroute::printWalk(stderr, e, false);
          if (changed) fputs(" added ", stderr);
          fputc('\n', stderr);
        }
      }
    }
  }

  if (exts.size() == 1) {
    pi.path.insert(pi.path.end(), exts[0].begin(), exts[0].end());
    // Going to the front makes the search depth first: this path is continued before older pending
    // ones.
    pending.push_front(std::move(own));
    if (debug) {
      fputs("extend to path : ", stderr);
      printPath(pi);
    }
    matchReadsAfterExtend(pi);
  } else if (exts.size() >= 2) {
    for (const std::vector<size_t>& x : exts) {
      // Each branch inherits the matches and candidates so far, so a waiting pair can still be
      // completed on more than one branch. The original is freed on return.
      auto copy = std::make_unique<TracedPathInfo>(pi);
      TracedPathInfo& c = *copy;
      c.path.insert(c.path.end(), x.begin(), x.end());
      pending.push_front(std::move(copy));
      if (debug) {
        fputs("extend to path : ", stderr);
        printPath(c);
      }
      matchReadsAfterExtend(c);
    }
  } else {
    finished.push_back(std::move(own));
    if (debug) {
      fprintf(stderr, "Traced path %d : ", int(finished.size()));
      printPath(pi);
    }
  }
}

void PathTrace::trimPads(std::vector<HaplotypeInfo>& haps, int padLength) {
  const size_t N = size_t(std::max(padLength, 0));
  if (N == 0) return;
  for (HaplotypeInfo& hi : haps) {
    if (!hi.bases.empty() && hi.bases.front() == 'Z') {
      for (size_t j = 0; j < N; ++j) TRACE_CHECK(j < hi.bases.size() && hi.bases[j] == 'Z', "hi.bases[j] == 'Z'");
      hi.is_start = true;
      hi.bases.erase(0, std::min(N, hi.bases.size()));
    } else {
      ASM_CHECK(!hi.is_start);
    }
    if (!hi.bases.empty() && hi.bases.back() == 'Z') {
      // Measured after the front pad is gone, so the back is checked on what remains. With
      // padLength 3, ZZZACGTZZZ becomes ACGT with both flags set.
      const size_t L = hi.bases.size();
      for (size_t j = 0; j < N; ++j) TRACE_CHECK(j < L && hi.bases[L - 1 - j] == 'Z', "hi.bases[j] == 'Z'");
      hi.is_end = true;
      hi.bases.erase(L - N);
    } else {
      ASM_CHECK(!hi.is_end);
    }
  }
}

// Returns false, with haps empty, when the number of paths reaches the limit. A graph without a
// valid source vertex gives true and no haplotypes.
bool MultiKmerAssembler::traceHaplotypes(const std::vector<ReadClip>& clips, const KmerPathGraph& graph,
                                         const Haplotype& ref, std::vector<HaplotypeInfo>& haps) {
  haps.clear();
  const bool debug = (debugFlags & 4) != 0;
  std::vector<int32_t> mates;
  getMateIndex(clips, mates);
  std::vector<ReadThread> threads;
  mapReads2Graph(graph, clips, threads);
  ReadThread refThread;
  if (debug) mapRef2Graph(graph, ref.bases, ref.length, refThread);
  std::vector<std::vector<size_t>> startIndex;
  // The index only proposes reads by their first uid; matchReadsAfterExtend still compares the
  // whole walk before it accepts one.
  getStartReadIndex(graph, threads, startIndex);
  pathroute::applyPairingRule(threads, mates);
  if (debug) {
    fputs("RefThread : \n", stderr);
    pathroute::printWalk(stderr, refThread, false);
    fputc('\n', stderr);
    pathroute::printReadListing(stderr, clips, threads, mates);
  }

  PathTrace trace(&clips, &graph, &threads, &startIndex, &mates, debug);
  for (size_t u = 0; u < graph.paths.size(); ++u) {
    const GRAPH::KmerPath& p = graph.paths[u];
    if (p.not_valid || !graph.kmers[size_t(p.start_kmer_id)].inPaths.empty()) continue;
    if (debug) fprintf(stderr, "Add start path %d\n", int(u));
    auto start = std::make_unique<TracedPathInfo>();
    start->path.push_back(u);
    trace.matchReadsAfterExtend(*start);
    trace.pending.push_back(std::move(start));
  }
  for (;;) {
    // Pending and finished paths count together, and the test precedes the empty check, so
    // reaching the limit with nothing left pending also gives up.
    if (trace.pending.size() + trace.finished.size() >= pathroute::kMaxRoutePaths) {
      if (debug) fputs("Too many traced paths, trace stopped\n", stderr);
      return false;
    }
    if (trace.pending.empty()) break;
    // The entry must be popped before tracePath runs, because tracePath pushes new paths to the
    // front.
    TracedPathInfo* next = trace.pending.front().release();
    trace.pending.pop_front();
    trace.tracePath(next);
  }

  std::vector<std::pair<size_t, double>> scored;
  scored.reserve(trace.finished.size());
  for (size_t i = 0; i < trace.finished.size(); ++i) scored.emplace_back(i, trace.getScore(*trace.finished[i]));
  // A stable sort keeps paths of equal score in the order they finished, which makes the cut at
  // maxHapCnt repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (debug) {
    fprintf(stderr, "Traced %d paths : \n", int(scored.size()));
    for (size_t r = 0; r < scored.size(); ++r) {
      fprintf(stderr, "P%d %f :", int(r), scored[r].second);
      for (size_t u : trace.finished[scored[r].first]->path) fprintf(stderr, "%d ", int(u));
      fputc('\n', stderr);
    }
  }
  // A negative maxHapCnt counts as 0 and yields no haplotypes.
  const size_t keep = std::min(size_t(std::max(maxHapCnt, 0)), scored.size());
  haps.reserve(keep);
  for (size_t r = 0; r < keep; ++r) {
    const TracedPathInfo* pathInfo = trace.finished[scored[r].first].get();
    ASM_CHECK(!pathInfo->path.empty());
    haps.push_back(pathroute::haplotypeOfPath(graph, pathInfo->path, scored[r].second));
  }
  PathTrace::trimPads(haps, padLength);
  return true;
}

void MultiKmerAssembler::tracePaths(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                                    const KmerPathGraph& graph, const Haplotype& ref, AssemblyResultSet& out) {
  std::vector<HaplotypeInfo> haps;
  // When tracing gives up, out is left untouched.
  if (!traceHaplotypes(clips, graph, ref, haps)) return;
  static ResourceProfiler::Counter* cigarCtr = ResourceProfiler::counter("\"assemble_computecigar\"");
  ResourceProfiler::Timer timer(cigarCtr);
  if (coalignHap)
    computeCigarIterative(haps, out, ref, int(debugFlags));
  else
    computeCigar(list, haps, out, ref, minKmerSize, recoverMiddleSc, maxDangling, pruneFactor, int(debugFlags));
}
