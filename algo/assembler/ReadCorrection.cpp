// Read error correction by k-mer graph paths: stretches of a read whose
// k-mers did not survive in the region's pruned k-mer graph are replaced by
// the graph path between the surrounding surviving k-mers that matches them
// best.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/GraphDump.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/smithwaterman.h"
#include "base/procguard.h"

namespace GRAPH {

// Rebuilds reads from the walks of a pruned k-mer graph. correctReadSequences builds and prunes
// the graph, tabulates its vertices by k-mer id and passes each sample read to correctSeq, which
// asks getLinkedPaths for the walks bridging each gap between surviving k-mers. getLinkedPaths
// goes breadth first, so found is ordered by walk length; walks may revisit vertices and continue
// beyond the target. The table must come from the graph after pruning, since a null entry is what
// marks a k-mer as lost.
void ReadSequenceKmerGraphBuilder::getLinkedPaths(const SeqKmerGraph& g, Vertex from, Vertex to, int maxSteps,
                                                  int maxPaths, std::vector<std::vector<Vertex>>& found,
                                                  std::vector<std::vector<Vertex>>& frontier) {
  found.clear();
  frontier.assign(1, std::vector<Vertex>{from});
  if (maxSteps < 1) return;
  std::vector<std::vector<Vertex>> next;
  for (int step = 0; step < maxSteps; ++step) {
    next.clear();
    bool over = false;
    for (const std::vector<Vertex>& w : frontier) {
      for (auto [b, e] = g.outEdges(w.back()); b != e; ++b) {
        std::vector<Vertex> x = w;
        x.push_back(g.target(*b));
        if (x.back() == to) found.push_back(x);
        next.push_back(std::move(x));
        // Walks multiply at each branch, so the search stops once a step holds more than maxPaths.
        // Those already in found stay valid results, and frontier keeps the step before.
        if (int(next.size()) > maxPaths) {
          over = true;
          break;
        }
      }
      if (over) break;
    }
    if (over) return;
    frontier.swap(next);
  }
}

// Returns true only when corrSeq differs from the input. The scan keeps o, the first lost k-mer of
// the open stretch, and w, the last surviving k-mer that met an open stretch; -1 means none.
bool ReadSequenceKmerGraphBuilder::correctSeq(const SeqKmerGraph& g, const std::vector<Vertex>& table, const char* s,
                                              size_t length, int maxPaths, std::string& corrSeq, int debug) const {
  corrSeq.clear();
  const int k = kmerSize, L = int(length);
  if (debug) fprintf(stderr, "correctSeq for %.*s %d\n", L, s, L);
  // The number of k-mers in the read. A read shorter than k has none and is copied unchanged.
  const int n = L - k + 1;
  if (n <= 0) {
    corrSeq.assign(s, length);
    if (debug) fputs("Reach end, no change\n", stderr);
    return false;
  }
  std::vector<Vertex> vx(size_t(n), SeqKmerGraph::null_vertex());
  for (int p = 0; p < n; ++p) {
    const int64_t id = kmerFactory.findKmerId(s + p, k, kmerHash(s + p, k));
    if (id >= 0 && size_t(id) < table.size()) vx[size_t(p)] = table[size_t(id)];
  }
  if (debug) {
    fprintf(stderr, "Invalid locs (%d): ", n);
    for (int p = 0; p < n; ++p)
      if (vx[size_t(p)] == SeqKmerGraph::null_vertex()) fprintf(stderr, "%d ", p);
    fputc('\n', stderr);
  }
  static const SMITHWATERMAN::Parameters params(0, -1, 0, -1);
  std::vector<std::vector<Vertex>> found, frontier;
  int o = -1, w = -1;
  for (int p = 0; p < n; ++p) {
    const bool has = vx[size_t(p)] != SeqKmerGraph::null_vertex();
    if (o == -1) {
      if (has) continue;
      if (p == 0) {
        o = 0;
        continue;
      }
      // The surviving k-mer at p - 1 covers bases up to p + k - 2, so to is one past them. After
      // an earlier correction corrSeq already reaches w + k - 1, hence the start at w + k.
      const int from = w == -1 ? 0 : w + k, to = p + k - 1;
      const std::string add(s + from, size_t(std::max(0, to - from)));
      corrSeq += add;
      o = p;
      if (debug)
        fprintf(stderr, "wrong_start %d (wrong_stop %d) addSeq %s corrSeq %s\n", p, w, add.c_str(), corrSeq.c_str());
      continue;
    }
    if (!has) continue;
    w = p;
    if (debug) fprintf(stderr, "wrong_stop %d (wrong_start %d) ", p, o);
    // A stretch at the read's head has no surviving k-mer on its left to start a walk from, so its
    // bases are kept as they are.
    if (o == 0) {
      ASM_CHECK(corrSeq.empty());
      corrSeq.assign(s, size_t(p + k));
      o = -1;
      if (debug) fprintf(stderr, "head corrSeq %s\n", corrSeq.c_str());
      continue;
    }
    // v is the number of steps from k-mer o - 1 to k-mer p, and d the number of bases no surviving
    // k-mer covers. With k = 10, a wrong base at 20 loses k-mers 11 to 20, so o = 11, p = 21, v =
    // 11 and d = 1.
    const int v = p - o + 1, d = v - k;
    if (d <= 0) {
      if (debug) fprintf(stderr, "seq_dist %d <=0, skip\n", d);
      // The stretch stays open, and the next surviving k-mer is tried with v one larger. A base
      // missing from the read loses only k - 1 k-mers, so v = k and d = 0 at first.
      continue;
    }
    const std::string wrong_seq(s + o + k - 1, size_t(v));
    // Leaves room for walks longer than the read's own stretch, as when the read lacks bases: v =
    // 11 and d = 1 allow 11 + 1 + 2 = 14 steps.
    const int range = int(v + std::ceil(0.1 * d) + 2);
    // o is at least 1 here and was opened right after a surviving k-mer, so both ends are real
    // vertices.
    const Vertex a = vx[size_t(o - 1)], b = vx[size_t(p)];
    getLinkedPaths(g, a, b, range, maxPaths, found, frontier);
    if (debug) {
      fprintf(stderr, "getLinkedPaths return paths from %d %s to %d %s: %d\n", g.vdata(a).id, vertexName(g, a).c_str(),
              g.vdata(b).id, vertexName(g, b).c_str(), int(frontier.size()));
      for (const auto& walk : frontier) {
        for (Vertex x : walk) fprintf(stderr, "%d %s ", g.vdata(x).id, vertexName(g, x).c_str());
        fputc('\n', stderr);
      }
      fprintf(stderr, "kmer_dist %d seq_dist %d search_range %d wrong_seq %s linked_paths %zu :\n", v, d, range,
              wrong_seq.c_str(), found.size());
    }
    // Without any linking walk the read's own bases go in unchanged.
    std::string best = wrong_seq;
    int bestScore = -10000;
    for (const auto& walk : found) {
      std::string path_seq;
      // The start vertex is skipped because its bases are already in corrSeq; each further step
      // contributes one base, including the last base of the k-mer at p.
      for (size_t i = 1; i < walk.size(); ++i) path_seq.push_back(g.vdata(walk[i]).lastBase());
      Cigar cigar;
      SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
      SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::END_TO_END);
      sw.align(res, path_seq.data(), int(path_seq.size()), wrong_seq.data(), int(wrong_seq.size()), params);
      ASM_CHECK(cigar.getReferenceLength() == (int)path_seq.size());
      ASM_CHECK(cigar.getReadLength() == (int)wrong_seq.size());
      if (debug) fprintf(stderr, " path %s score %d ", path_seq.c_str(), res.score);
      // Matches score 0 and mismatches -1, so walks nearest to the read win. On a tie the walk
      // found first stays, which is never the longer one.
      if (res.score > bestScore) {
        bestScore = res.score;
        best = path_seq;
      }
    }
    corrSeq += best;
    o = -1;
    if (debug) fprintf(stderr, "\n best_score %d best_seq %s corr_seq %s\n", bestScore, best.c_str(), corrSeq.c_str());
  }
  if (o == -1 && w == -1) {
    corrSeq.assign(s, length);
    if (debug) fputs("Reach end, no change\n", stderr);
    return false;
  }
  if (o == -1) {
    const std::string add(s + w + k, size_t(std::max(0, L - (w + k))));
    corrSeq += add;
    if (debug)
      fprintf(stderr, "Reach end wrong_start %d wrong_stop %d addSeq %s corrSeq %s\n", -1, w, add.c_str(), corrSeq.c_str());
  } else {
    // A stretch open at the read's end has no right anchor, so its bases are copied from the first
    // one not yet written. With o = 0 that is the whole read.
    const int from = o >= 1 ? o + k - 1 : 0;
    const std::string add(s + from, size_t(L - from));
    corrSeq += add;
    if (debug)
      fprintf(stderr, "Reach end wrong_start %d wrong_stop %d addSeq %s corrSeq %s\n", o, n, add.c_str(), corrSeq.c_str());
  }
  return corrSeq.size() != length || memcmp(corrSeq.data(), s, length) != 0;
}

}  // namespace GRAPH

GRAPH::ReadSequenceList* MultiKmerAssembler::correctReadSequences(const GRAPH::ReadSequenceList& reads, int kmerSize,
                                                                  int pruneFactorArg, int maxPaths, int debug) {
  using GRAPH::SeqKmerGraph;
  KMerFactory factory;
  IdFactory ids;
  GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, kmerSize, false, false, 0, 1, true, true);
  std::unique_ptr<SeqKmerGraph> graph(builder.buildGraphNoUniqueCheck(ids, debugFlags));
  char name[1024];
  if (debug) {
    snprintf(name, sizeof name, "err-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", kmerSize);
    GRAPH::writeDumpFile(*graph, name, pruneFactorArg);
  }
  if (pruneFactorArg >= 1) {
    for (auto [b, e] = graph->edgeRange(); b != e; ++b) graph->ecolor(*b) = boost::white_color;
    markSupportedChains(*graph, pruneFactorArg);
    std::vector<SeqKmerGraph::Edge> drop;
    for (auto [b, e] = graph->edgeRange(); b != e; ++b)
      if (graph->ecolor(*b) != boost::black_color) drop.push_back(*b);
    // Edges are collected first and removed afterwards, because removal during the loop could
    // upset the range being walked.
    for (auto e : drop) graph->removeEdge(e);
    std::vector<SeqKmerGraph::Vertex> lonely;
    for (auto [b, e] = graph->vertexRange(); b != e; ++b)
      if (graph->inDegree(*b) == 0 && graph->outDegree(*b) == 0 && *b != graph->refSource) lonely.push_back(*b);
    for (auto v : lonely) {
      // Without a reference source the last vertex is kept, so pruning never empties the graph
      // here.
      if (graph->refSource == SeqKmerGraph::null_vertex() && graph->vertexCount() == 1) break;
      graph->removeVertex(v);
    }
  }
  if (debug || (debugFlags & 4)) {
    snprintf(name, sizeof name, "err-sequenceGraph.%d.0.0.pruneLowWeightChains_%d.dot", kmerSize, pruneFactorArg);
    GRAPH::writeDumpFile(*graph, name, pruneFactorArg);
  }
  std::vector<SeqKmerGraph::Vertex> table;
  builder.buildKmerVertexTable(*graph, table);
  // The caller owns the returned list.
  auto* out = new GRAPH::ReadSequenceList(reads.minSegmentLength, 6);
  std::string text;
  for (size_t i = 0; i < reads.sequences.size(); ++i) {
    const GRAPH::ReadSequence& r = reads.sequences[i];
    // Reference sequences and those under this sample name pass through uncorrected and are not
    // added to the stats.
    if (r.isRef || (r.sample && strcmp(r.sample, "XXX_UNNAMED_XXX") == 0)) {
      out->add(r);
      continue;
    }
    if (debug)
      fprintf(stderr, "corrSeq %d %s_%d_%d mem=%d\n", int(i), r.name ? r.name : "", r.start, r.stop,
              int(peak_rss() >> 20));
    if (builder.correctSeq(*graph, table, r.bases + r.start, size_t(std::max(0, r.stop - r.start)), maxPaths, text,
                           debug)) {
      // The record holds only a raw pointer to its bases, and text is overwritten by the next
      // read, so each corrected sequence needs its own string, kept in ownedSequences.
      auto* owned = new std::string(text);
      out->ownedSequences.push_back(owned);
      GRAPH::ReadSequence c = r;
      c.bases = owned->c_str();
      // The new buffer holds just the corrected segment, so the range restarts at 0 and the old
      // offsets no longer apply.
      c.start = 0;
      c.stop = int(owned->size());
      c.anchorStart = c.anchorEnd = 0;
      out->add(c);
      out->updateStats(c.stop);
    } else {
      out->add(r);
      out->updateStats(r.stop - r.start);
    }
  }
  return out;
}
