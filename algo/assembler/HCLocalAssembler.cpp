/*
 * Assembles candidate haplotypes for one reference region from its reads. createGraphs() tries
 * each listed k-mer size and goes on to larger ones only if none gave a result; for each size
 * createGraph() builds a k-mer graph, prunes it and converts it into a sequence graph.
 * findBestPaths() then takes the highest scoring source-to-sink paths of each assembled graph and
 * adds those that align over the whole reference. The sequence graphs travel as raw pointers,
 * which runLocalAssembly_() frees once the search is over.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/DanglingChainMerger.h"
#include "algo/assembler/GraphDump.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqBaseGraphUtil.h"
#include "algo/assembler/SeqKmerGraphUtil.h"
#include "algo/assembler/SeqStringGraphUtil.h"
#include "base/logger.h"
#include "base/profiler.h"

namespace {

using GRAPH::SeqKmerGraph;
using GRAPH::SeqStringGraph;
using SUtil = GRAPH::SeqBaseGraphUtil<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
using KUtil = GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;

Logger& hc_logger() { return hcAssemblerLogger(); }

ResourceProfiler::Counter* counter(const char* name) { return ResourceProfiler::counter(name); }

// Each use has its own static counter, looked up on the first pass only, and a timer that runs to
// the end of the enclosing block, hence the bare braces around timed steps. It expands to two
// statements, so it cannot be the body of an if without braces.
#define HC_TIMER(var, name)                                                        \
  static ResourceProfiler::Counter* var##_ctr = counter("\"" name "\"");            \
  ResourceProfiler::Timer var(var##_ctr)

// One entry of the path merge heap.
struct MergeEntry {
  bool isRef;
  double weight;
  const std::vector<HaplotypeInfo>* tail;
  // Index of the best path in tail not yet taken; priority is weight plus the score of that path.
  size_t next;
  double priority;
  // Rounding makes sums that differ only by floating point noise compare equal: -0.301029996 gives
  // -30103000.
  int64_t key() const { return std::llround(priority * 1e8); }
};

// The heap of the best-path merge: parent of i at (i - 1) / 2, compared on
// the priority rounded to 10^-8.
struct MergeHeap {
  std::vector<MergeEntry> v;
  void push(const MergeEntry& e) {
    v.push_back(e);
    size_t i = v.size() - 1;
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!(v[p].key() < v[i].key())) break;
      std::swap(v[p], v[i]);
      i = p;
    }
  }
  // Must not be called on an empty heap. On a tie the left child is preferred and equal entries
  // are not swapped, so the order of equally scored paths depends on this layout; a standard
  // library heap could return them in another order.
  MergeEntry pop() {
    MergeEntry top = v.front();
    v.front() = v.back();
    v.pop_back();
    size_t i = 0;
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1;
      if (l >= v.size()) break;
      size_t c = (r < v.size() && v[r].key() > v[l].key()) ? r : l;
      if (!(v[i].key() < v[c].key())) break;
      std::swap(v[i], v[c]);
      i = c;
    }
    return top;
  }
  bool empty() const { return v.empty(); }
};

// Finds up to k best paths from a vertex to the sink, best first, by a depth-first recursion that
// solves each vertex once and reuses its list. lists needs one slot per vertex index and must not
// be resized during a search, because heap entries point into it.
struct PathFinder {
  SeqStringGraph& g;
  int k;
  SeqStringGraph::Vertex sink;
  struct Slot {
    int state = 0;  // 0 new, 1 being finished, 2 done
    std::vector<HaplotypeInfo> paths;
  };
  std::vector<Slot> lists;

  void finish(SeqStringGraph::Vertex v) {
    Slot& slot = lists[size_t(g[v].index)];
    if (slot.state != 0) return;  // done, or a cycle back into it: nothing more
    slot.state = 1;
    // Only the sink starts a path. Another dead end keeps an empty list, and its predecessors skip
    // the edges leading to it.
    if (g.outDegree(v) == 0) {
      if (v == sink) {
        HaplotypeInfo h;
        h.bases = g.vdata(v).sequence;
        h.isRef = true;
        h.is_start = h.is_end = true;
        lists[size_t(g[v].index)].paths.push_back(h);
      }
      lists[size_t(g[v].index)].state = 2;
      return;
    }
    MergeHeap heap;
    double total = 0;
    size_t candidates = 0;
    auto [ob, oe] = g.outEdges(v);
    std::vector<SeqStringGraph::Edge> outs(ob, oe);
    for (auto e : outs) {
      SeqStringGraph::Vertex t = g.target(e);
      finish(t);
      const std::vector<HaplotypeInfo>& tl = lists[size_t(g[t].index)].paths;
      // Dead ends and edges back into a vertex still being finished have no paths. Skipping them
      // here also keeps them out of total, so the shares of the remaining edges add up to 1.
      if (tl.empty()) continue;
      // A weight of 0 has no finite logarithm, so multiplicities below 1 count as 0.5.
      double w = g.edata(e).multiplicity < 1 ? 0.5 : double(g.edata(e).multiplicity);
      MergeEntry m{g.edata(e).isRef, std::log10(w), &tl, 0, tl[0].score + std::log10(w)};
      heap.v.push_back(m);  // re-heaped below, once the weights are final
      total += w;
      candidates += tl.size();
    }
    std::vector<MergeEntry> entries;
    entries.swap(heap.v);
    // Turns weights into shares: multiplicities 30 and 10 become log10(30/40) = -0.125 and
    // log10(10/40) = -0.602. With no entries total is 0 and lt is minus infinity, but then the
    // loop below does not run.
    double lt = std::log10(total);
    for (MergeEntry& m : entries) {
      m.weight -= lt;
      m.priority -= lt;
      heap.push(m);
    }
    std::vector<HaplotypeInfo> out;
    out.reserve(std::min(size_t(std::max(k, 0)), candidates));
    // Merges sorted lists: each edge has at most one entry in the heap, for its best path not yet
    // used. If the tails score 0 and -0.7 behind a -0.125 edge and 0 behind a -0.602 edge, the
    // results are -0.125, -0.602 and -0.825.
    while (k > 0 && out.size() < size_t(k) && !heap.empty()) {
      MergeEntry m = heap.pop();
      const HaplotypeInfo& t = (*m.tail)[m.next];
      HaplotypeInfo h;
      h.score = m.weight + t.score;
      h.bases = g.vdata(v).sequence + t.bases;
      h.isRef = m.isRef && t.isRef;
      h.is_start = h.is_end = true;
      out.push_back(std::move(h));
      if (m.next + 1 < m.tail->size()) {
        ++m.next;
        m.priority = m.weight + (*m.tail)[m.next].score;
        heap.push(m);
      }
    }
    Slot& done = lists[size_t(g[v].index)];
    done.paths = std::move(out);
    done.state = 2;
  }
};

}  // namespace

namespace GRAPH {

// Renumbers the vertices of g from 0, since PathFinder uses the index as a slot number. out stays
// empty if g has no reference source or sink.
void findKBestPaths(SeqStringGraph& g, int k, std::vector<HaplotypeInfo>& out) {
  out.clear();
  uint64_t n = 0;
  auto [b, e] = g.vertexRange();
  for (auto it = b; it != e; ++it) g[*it].index = n++;
  SeqStringGraph::Vertex source = SUtil::findRefSource(g), sink = SUtil::findRefSink(g);
  if (source == SeqStringGraph::null_vertex() || sink == SeqStringGraph::null_vertex()) return;
  PathFinder f{g, k, sink, {}};
  f.lists.resize(size_t(n));
  f.finish(source);
  out = std::move(f.lists[size_t(g[source].index)].paths);
}

void printHaplotypeListing(FILE* out, int kmerIndex, bool noInPaths, const std::vector<HaplotypeInfo>& haps) {
  fprintf(out, "kmer %d%s\n", kmerIndex, noInPaths ? "*" : "");
  for (size_t i = 0; i < haps.size(); ++i) {
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", haps[i].toString().c_str());
    fprintf(out, "%zu %s\n", i, buf);
  }
}

}  // namespace GRAPH

HCLocalAssembler::~HCLocalAssembler() = default;

void HCLocalAssembler::runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                         AssemblyResultSet& out) {
  out.add(&ref);
  std::vector<AssemblyResult*> results;
  {
    HC_TIMER(t, "assemble");
    createGraphs(reads, ref, results);
  }
  std::vector<SeqStringGraph*> graphs;
  std::map<const SeqStringGraph*, AssemblyResult*> byGraph;
  {
    HC_TIMER(t, "checkGraph");
    for (AssemblyResult* r : results)
      if (r->status == AssemblyResult::ASSEMBLED) {
        sanityCheckReferenceGraph(*r->pGraph_, ref);
        byGraph[r->pGraph_] = r;
        graphs.push_back(const_cast<SeqStringGraph*>(r->pGraph_));
      }
  }
  {
    HC_TIMER(t, "findHaplotype");
    findBestPaths(graphs, ref, byGraph, out);
  }
  // Freed only now because graphs borrows these pointers. A failed result can hold a null graph,
  // which delete accepts.
  for (AssemblyResult* r : results) {
    delete r->pGraph_;
    delete r;
  }
}

void HCLocalAssembler::createGraphs(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                    std::vector<AssemblyResult*>& results) {
  const bool trace = debugFlags & 4;
  static const std::vector<int32_t> none;
  const std::vector<int32_t>& sizes = kmerSizes ? *kmerSizes : none;
  for (int32_t k : sizes) {
    if (trace) fprintf(stderr, "Try to create graph for kmer %d\n", k);
    if (AssemblyResult* r =
            createGraph(reads, ref, k, fixedKmerSizes, allowRefNonUnique, allowNonUnique, cycleCheckAfterPruning))
      results.push_back(r);
  }
  // Nothing listed: nothing to escalate from.
  if (!results.empty() || fixedKmerSizes || sizes.empty()) return;
  // Retries start one step above the largest listed size: sizes 10 and 25 with a step of 10 go on
  // with 35. A kmerIterMaxCnt of 0 turns retries off, and a negative kmerIterMaxSize means no size
  // limit.
  int k = *std::max_element(sizes.begin(), sizes.end()) + kmerIterStep;
  if (kmerIterMaxCnt == 0 || (kmerIterMaxSize >= 0 && k > kmerIterMaxSize)) return;
  uint32_t attempt = 1;
  for (;;) {
    if (trace) fprintf(stderr, "Try to create graph for kmer %d\n", k);
    // The last try skips the complexity check and allows a non-unique reference, as no larger size
    // follows. With a size limit of 50 and a step of 10, k = 45 is last because 55 exceeds the
    // limit.
    bool last = attempt >= kmerIterMaxCnt || (kmerIterMaxSize >= 0 && kmerIterMaxSize < k + kmerIterStep);
    if (AssemblyResult* r =
            createGraph(reads, ref, k, last, last || allowRefNonUnique, allowNonUnique, cycleCheckAfterPruning))
      results.push_back(r);
    ++attempt;
    k += kmerIterStep;
    if (!results.empty() || kmerIterMaxCnt < attempt || (kmerIterMaxSize >= 0 && kmerIterMaxSize < k)) return;
  }
}

// Returns null if this size is unusable, which lets createGraphs() go on to larger ones. A FAILED
// result is not null, so a reference shorter than k stops those retries. The caller owns the
// result and its graph.
AssemblyResult* HCLocalAssembler::createGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& ref, int k,
                                              bool allowLowComplexity, bool allowRefNonUniqueArg,
                                              bool allowNonUniqueArg, bool cycleCheckAfterPruningArg) {
  if (ref.length < size_t(std::max(k, 0))) return new AssemblyResult(AssemblyResult::FAILED, nullptr);
  const bool dumping = dumpGraphs || (debugFlags & 4);
  const std::string region = ref.loc.contigName ? ref.loc.toString() : std::string();
  auto name = [&](const char* stage) {
    char buf[1024];
    snprintf(buf, sizeof buf, "%s-sequenceGraph.%d.%s", region.c_str(), k, stage);
    return std::string(buf);
  };
  auto log = [&](const char* fmt, int value) {
    if (!dumpGraphs) return;
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, value);
    hc_logger().write(Logger::kInfo, "%s", buf);
  };
  KMerFactory factory;
  GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, k, !recoverDanglingEnds, dumpGraphs,
                                              char(minBaseQuality & 0xFF), pruningSampleCount, allowRefNonUniqueArg,
                                              allowNonUniqueArg);
  std::unique_ptr<SeqKmerGraph> graph;
  {
    HC_TIMER(t, "assemble_buildGraph");
    graph.reset(builder.buildGraph(kmerGraphIds, debugFlags));
  }
  if (!graph) return nullptr;
  if (dumping) dumpKmerGraph(*graph, name("0.0.raw_readthreading_graph.dot").c_str());
  bool rejected = false;
  auto hasCycle = [&]() { return KUtil::hasCycle(*graph); };
  {
    HC_TIMER(t, "assemble_kg_op1");
    // Cycles are looked for either here or after pruning, which may itself remove a cycle.
    if (!cycleCheckAfterPruningArg && hasCycle()) {
      log("Not using kmer size of %d in read threading assembler because it contains a cycle", k);
      rejected = true;
    }
    if (!rejected && !allowLowComplexity && !builder.nonUniqueCount.empty()) {
      size_t n = 0, u = 0;
      // Requires at least 4 unique vertices per non-zero entry of nonUniqueCount: with 3 such
      // entries, 11 vertices are rejected and 12 pass.
      for (int32_t c : builder.nonUniqueCount) n += c != 0;
      for (auto v : builder.uniqueVertex) u += v != SeqKmerGraph::null_vertex();
      if (u < 4 * n) {
        log("Not using kmer size of %d in read threading assembler because it does not produce a graph with "
            "enough complexity",
            k);
        rejected = true;
      }
    }
    if (!rejected) {
      if (adaptivePruning)
        GRAPH::pruneAdaptively(*graph, pruneMaxVars, pruneInitErr, pruneMinLod, pruneMinSeedLod);
      else
        GRAPH::pruneLowWeightChains(*graph, pruneFactor);
      if (dumping) dumpKmerGraph(*graph, name("0.0.pruneLowWeightChains.dot").c_str());
      if (cycleCheckAfterPruningArg && hasCycle()) {
        log("Not using kmer size of %d in read threading assembler because it contains a cycle", k);
        rejected = true;
      }
    }
  }
  {
    HC_TIMER(t, "assemble_kg_op2");
    if (!rejected && recoverDanglingEnds) {
      GRAPH::SeqKmerGraphDanglingChainMerger merger(-1, &factory, graph.get());
      merger.recoverDanglingTails(pruneFactor, minDanglingLength);
      if (dumping) dumpKmerGraph(*graph, name("0.0.recoverDanglingTails.dot").c_str());
      merger.recoverDanglingHeads(pruneFactor, minDanglingLength);
      if (dumping) dumpKmerGraph(*graph, name("0.0.recoverDanglingHeads.dot").c_str());
    }
  }
  {
    HC_TIMER(t, "assemble_kg_op3");
    if (rejected) return nullptr;
    // Has to follow the recovery of dangling ends; run earlier, it could delete chains that
    // recovery would have joined to the reference.
    if (cleanKmerGraph) {
      KUtil::removePathsNotConnectedToRef(*graph);
      if (dumping) dumpKmerGraph(*graph, name("0.1.cleaned_readthreading_graph.dot").c_str());
    }
  }
  std::unique_ptr<SeqStringGraph> seq;
  {
    HC_TIMER(t, "assemble_sg_create");
    seq.reset(graph->toSequenceGraph(seqGraphIds));
    if (dumping) dumpSeqGraph(*seq, name("0.1.initial_seqgraph.dot").c_str());
    if (rawSequenceGraph) return new AssemblyResult(AssemblyResult::ASSEMBLED, seq.release());
  }
  HC_TIMER(t, "assemble_sg_clean");
  if (dumpGraphs) {
    char buf[256];
    snprintf(buf, sizeof buf, "Using kmer size of %d in read threading assembler", graph->kmerSize);
    hc_logger().write(Logger::kInfo, "%s", buf);
  }
  if (dumping) dumpSeqGraph(*seq, name("0.2.initial_seqgraph.dot").c_str());
  trimOutsideReference(*seq);
  // The graph is handed over whatever the status: runLocalAssembly_() searches only ASSEMBLED ones
  // but frees them all.
  AssemblyResult::AssemblyStatus status = GRAPH::cleanSequenceGraph(*this, *seq);
  return new AssemblyResult(status, seq.release());
}

// Removes what hangs off the outside of the reference. Starting with the edges into its source and
// those out of its sink, it follows non-reference edges outward and deletes them; reference edges
// are kept and not followed.
void HCLocalAssembler::trimOutsideReference(SeqStringGraph& g) {
  using V = SeqStringGraph::Vertex;
  using E = SeqStringGraph::Edge;
  V source = SUtil::findRefSource(g), sink = SUtil::findRefSink(g);
  if (source == SeqStringGraph::null_vertex() || sink == SeqStringGraph::null_vertex()) return;
  // Edges are compared by their property address, which stays unique while
  // the edge exists; a removed edge is remembered so it is never used again.
  std::set<const void*> removed;
  auto sweep = [&](V start, bool backward) {
    std::deque<E> work;
    auto enqueue = [&](V v) {
      if (backward) {
        auto [b, e] = g.inEdges(v);
        work.insert(work.end(), b, e);
      } else {
        auto [b, e] = g.outEdges(v);
        work.insert(work.end(), b, e);
      }
    };
    enqueue(start);
    while (!work.empty()) {
      E e = work.front();
      work.pop_front();
      // An edge can be queued twice when two walked paths meet, so this test must come before
      // edata() touches an edge that may be gone. Only the stored address is compared, and the
      // sweep adds no edge that could reuse it.
      if (removed.count(e.get_property())) continue;
      if (g.edata(e).isRef) continue;
      enqueue(backward ? g.source(e) : g.target(e));
      removed.insert(e.get_property());
      g.removeEdge(e);
    }
  };
  sweep(source, true);
  sweep(sink, false);
  SUtil::removeSingletonOrphanVertices(g);
}

// Joins the sequences along the reference edges from source to sink and tests that they begin with
// ref; extra bases after it are accepted. For ref ACGT, a path ACGTA passes and ACG fails with a
// warning.
template <typename V, typename E>
bool AssemblerBase::sanityCheckReferenceGraph(const GRAPH::SeqBaseGraph<V, E>& graph, const Haplotype& ref) const {
  using Util = GRAPH::SeqBaseGraphUtil<V, E>;
  auto source = Util::findRefSource(graph), sink = Util::findRefSink(graph);
  if (source == graph.null_vertex())
    asm_check_failed("graph.get_ref_source() != graph.null_vertex()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  if (sink == graph.null_vertex())
    asm_check_failed("graph.get_ref_sink() != graph.null_vertex()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  std::string path = graph.vdata(source).sequence;
  auto v = source;
  // The step limit ends the walk if the reference edges form a cycle that misses the sink.
  for (size_t guard = 0; v != sink && guard <= graph.vertexCount(); ++guard) {
    auto next = graph.null_vertex();
    auto [b, e] = graph.outEdges(v);
    for (; b != e; ++b)
      if (graph.edata(*b).isRef) {
        next = graph.target(*b);
        break;
      }
    if (next == graph.null_vertex()) break;
    v = next;
    path += graph.vdata(v).sequence;
  }
  std::string refBases(ref.bases ? ref.bases : "", ref.length);
  if (path.compare(0, refBases.size(), refBases) == 0 && path.size() >= refBases.size()) return true;
  char buf[1024];
  snprintf(buf, sizeof buf,
           "Mismatch between the reference haplotype and the reference path. for graph %s graph = %s haplotype = %s",
           ("SeqBaseGraph_kmerSize=" + std::to_string(graph.kmerSize) + "_").c_str(), path.c_str(),
           refBases.c_str());
  hc_logger().write(Logger::kWarning, "%s", buf);
  return false;
}

// The template body is in this source file, so a graph type checked from another file needs its
// own instantiation here.
template bool AssemblerBase::sanityCheckReferenceGraph(const GRAPH::SeqStringGraph&, const Haplotype&) const;

void HCLocalAssembler::findBestPaths(std::vector<SeqStringGraph*>& graphs, const Haplotype& ref,
                                     const std::map<const SeqStringGraph*, AssemblyResult*>&,
                                     AssemblyResultSet& out) {
  if (ref.length == 0) {
    hc_logger().write(Logger::kWarning, "Warning in Smith-Waterman: zero ref length");
    return;
  }
  const bool dumping = dumpGraphs || (debugFlags & 4);
  for (SeqStringGraph* g : graphs) {
    std::vector<HaplotypeInfo> paths;
    GRAPH::findKBestPaths(*g, maxPathsPerGraph, paths);
    if (padLength != 0) handleAnchor(ref, paths);
    HC_TIMER(t, "assemble_computecigar");
    // alts points into the bases held by paths, and altInfo runs parallel to it, so paths must not
    // change until the CIGARs have been used. handleAnchor() therefore has to come earlier.
    std::vector<std::pair<const char*, int>> alts;
    std::vector<const HaplotypeInfo*> altInfo;
    for (const HaplotypeInfo& hi : paths) {
      if (hi.isRef) {
        if (ref.length != hi.bases.size())
          asm_check_failed("refHaplotype.length() == hi.bases.size()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
        Cigar c;
        c.add(BAM_CMATCH, uint32_t(ref.length));
        Haplotype h(hi.bases.data(), hi.bases.size(), ref.loc, true, hi.score, c);
        out.add(&h);
      } else {
        alts.push_back({hi.bases.data(), int(hi.bases.size())});
        altInfo.push_back(&hi);
      }
    }
    if (alts.empty()) continue;
    std::vector<Cigar> cigars = CigarUtils::computePaddedCigars(ref.bases, int(ref.length), alts);
    if (alts.size() != cigars.size())
      asm_check_failed("altSeqs.size() == cigars.size()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    for (size_t i = 0; i < alts.size(); ++i) {
      const Cigar& c = cigars[i];
      int refLen = c.getReferenceLength();
      // Keeps only alignments that span the whole reference. For 300 bases, 100M5D195M covers 300
      // and stays, while 100M5I195M covers 295 and is dropped. The limit of 30 means that a
      // shorter reference gets no alternatives.
      if (c.empty() || c.hasN() || refLen < 30 || size_t(refLen) != ref.length) continue;
      Haplotype h(alts[i].first, size_t(alts[i].second), ref.loc, false, altInfo[i]->score, c);
      out.add(&h);
      if (dumping) {
        char buf[2048];
        snprintf(buf, sizeof buf, "Adding haplotype %s from graph with kmer %d", c.toString().c_str(), g->kmerSize);
        hc_logger().write(Logger::kInfo, "%s", buf);
      }
    }
  }
}
