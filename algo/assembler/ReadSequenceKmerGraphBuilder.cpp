/*
 * Turns the k-mer ids of a region's sequences into a graph by walking the sequences one after
 * another. The constructor computes the ids and groups the sequences by sample; build then
 * optionally counts repeats, threads the sequences in that order and marks the unique vertices.
 * Two tables indexed by k-mer id, nonUniqueCount and uniqueVertex, steer the threading: a k-mer
 * without repeats is normally shared through one vertex, while a repeated one gets a new vertex
 * unless an existing edge leads to it. The caches point into the caller's ReadSequenceList, so its
 * vector must not grow while the builder is in use.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "algo/assembler/GraphDump.h"
#include "base/profiler.h"

namespace GRAPH {

namespace {

ResourceProfiler::Counter* counter_prepare() {
  static ResourceProfiler::Counter* c = ResourceProfiler::counter("\"assemble_kg_build_prepare\"");
  return c;
}
ResourceProfiler::Counter* counter_clear() {
  static ResourceProfiler::Counter* c = ResourceProfiler::counter("\"assemble_kg_build_clear\"");
  return c;
}

}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& list, int k,
                                                           bool startAtExisting, bool, char, int capacity,
                                                           bool allowRef, bool allowAny)
    : kmerSize(k),
      singleSampleCapacity(capacity),
      kmerFactory(factory),
      reads(list),
      allowRefNonUnique(allowRef),
      allowNonUnique(allowAny),
      startAtExistingVertex(startAtExisting) {
  ASM_CHECK(kmerSize >= 1);
  ResourceProfiler::Timer t(counter_prepare());
  // The key is the pointer, not the text, so equal sample names stored at different addresses form
  // separate groups.
  std::map<const char*, size_t> sampleIndex;
  for (const ReadSequence& r : reads.sequences) {
    // A sequence with fewer than k bases holds no k-mer; it gets no cache and takes no part in
    // counting or threading.
    if (r.stop - r.start < kmerSize) continue;
    auto [it, added] = sampleIndex.try_emplace(r.sample, samples.size());
    if (added) samples.push_back({r.sample, {}});
    auto* c = new ReadSequenceWithKmerCache;
    c->sequenceForKmers = &r;
    // Ids are requested from base 0 up to stop, not from start, so that kmerIds can be indexed
    // directly by base position.
    kmerFactory.sequenceKmerIds(r.bases, r.stop, kmerSize, r.isRef, c->kmerIds);
    samples[it->second].second.push_back(c);
  }
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
  ResourceProfiler::Timer t(counter_clear());
  clearSamples();
}

void ReadSequenceKmerGraphBuilder::clearSamples() {
  for (auto& s : samples)
    for (ReadSequenceWithKmerCache* c : s.second) delete c;
  samples.clear();
}

bool ReadSequenceKmerGraphBuilder::countNonUnique() {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"assemble_kg_build_calcsize\"");
  ResourceProfiler::Timer t(ctr);
  // Each sequence adds one to the count of every k-mer it holds more than
  // once: at the k-mer's second occurrence in it.
  seenOnce.assign(nonUniqueCount.size(), 0);
  // The tables hold sequence numbers instead of flags, so they need no clearing between sequences.
  // For ids 7, 8, 7, 7 in sequence 3, the first 7 sets seenOnce to 3, the second sets seenTwice to
  // 3 and raises nonUniqueCount, and the third changes nothing. Numbers start at 1 because 0 means
  // not seen.
  seenTwice.assign(nonUniqueCount.size(), 0);
  bool first = true, refRepeats = false;
  uint32_t number = 0;
  for (auto& s : samples)
    for (ReadSequenceWithKmerCache* c : s.second) {
      ++number;
      bool repeats = false;
      if (c->kmerIds.size() >= 2)
        for (uint64_t id : c->kmerIds) {
          if (seenOnce[id] != number) {
            seenOnce[id] = number;
          } else if (seenTwice[id] != number) {
            seenTwice[id] = number;
            ++nonUniqueCount[id];
            repeats = true;
          }
        }
      // The result describes the first cached sequence, so it speaks for the reference only if
      // that record comes first in the list and has at least k bases.
      if (first) {
        refRepeats = repeats;
        first = false;
      }
    }
  return refRepeats;
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::build(IdFactory& ids, uint32_t debugFlags, bool check) {
  nonUniqueCount.clear();
  uniqueVertex.clear();
  alreadyBuilt = false;
  threadingCount = 0;
  refSourceIdx = -1;
  auto g = std::make_unique<SeqKmerGraph>(kmerSize, ids, singleSampleCapacity);
  {
    ResourceProfiler::Timer t(check ? counter_prepare() : nullptr);
    // K-mer ids index these tables directly, hence the factory's size. Without the check the
    // counts stay zero, and the threading then treats each k-mer as unique.
    nonUniqueCount.assign(size_t(kmerFactory.size()), 0);
    uniqueVertex.assign(size_t(kmerFactory.size()), SeqKmerGraph::null_vertex());
  }
  if (check) {
    bool refRepeats = countNonUnique();
    bool anyRepeats = std::any_of(nonUniqueCount.begin(), nonUniqueCount.end(), [](int32_t n) { return n != 0; });
    // With allowNonUnique false, a repeat in any sequence rejects the size, even a reference
    // repeat that allowRefNonUnique would permit.
    if ((refRepeats && !allowRefNonUnique) || (!allowNonUnique && anyRepeats)) {
      ResourceProfiler::Timer t(counter_clear());
      // Rejection also drops the cached sequences, so this builder has nothing left to thread in a
      // later call.
      clearSamples();
      uniqueVertex.clear();
      return nullptr;
    }
  }
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"assemble_kg_build_threading\"");
    ResourceProfiler::Timer t(ctr);
    for (auto& s : samples) {
      for (ReadSequenceWithKmerCache* c : s.second) {
        handleReadSequence(*g, *c);
        if (debugFlags & 32) {
          const ReadSequence& r = *c->sequenceForKmers;
          fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, threadingCount++, r.sample ? r.sample : "",
                  r.name ? r.name : "", r.start, r.stop);
          std::ostringstream os;
          printGraph(*g, os);
          fputs(os.str().c_str(), stderr);
        }
      }
      // Runs once per sample, after its last sequence; the grouping made in the constructor
      // therefore decides which counts are flushed together.
      auto [eb, ee] = g->edgeRange();
      for (; eb != ee; ++eb) g->edata(*eb).flushSingleSampleMultiplicity();
    }
  }
  alreadyBuilt = true;
  for (Vertex v : uniqueVertex)
    if (v != SeqKmerGraph::null_vertex()) g->vdata(v).mark = '+';
  return g.release();
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildGraph(IdFactory& ids, uint32_t debugFlags) {
  noCheck = false;
  return build(ids, debugFlags, true);
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildGraphNoUniqueCheck(IdFactory& ids, uint32_t debugFlags) {
  // The two count settings keep these values after the call; buildGraph resets noCheck alone.
  increaseCountsBackwards = false;
  increaseCountsThroughBranches = true;
  noCheck = true;
  return build(ids, debugFlags, false);
}

int64_t ReadSequenceKmerGraphBuilder::findStart(const ReadSequenceWithKmerCache& s) const {
  const ReadSequence& r = *s.sequenceForKmers;
  if (r.isRef) return 0;
  // The last k-mer is not accepted as a start, since no edge could follow it. With start 0, stop
  // 10 and k = 4, last is 6 and positions 0 to 5 are tried; a read of exactly k bases gives -1.
  int64_t last = int64_t(r.stop) - kmerSize;
  if (r.start >= last) return -1;
  for (int64_t i = r.start; i < last; ++i) {
    uint64_t id = s.kmerIds[size_t(i)];
    // Either the k-mer must already have a shared vertex, or it must merely be free of repeats. In
    // the second mode without counting, the first position tried is taken.
    if (startAtExistingVertex ? uniqueVertex[id] != SeqKmerGraph::null_vertex() : nonUniqueCount[id] == 0) return i;
  }
  return -1;
}

// Does not enter the vertex in uniqueVertex; the callers do so after checking that the k-mer may
// be shared.
ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::newVertex(SeqKmerGraph& g, uint64_t id) {
  MultiSampleKmerVertex v;
  v.kmer = kmerFactory.record(int64_t(id)).kmer;
  v.kmerId = int32_t(id);
  return g.addVertex(v);
}

void ReadSequenceKmerGraphBuilder::increaseCountsBackwardsFrom(SeqKmerGraph& g, Vertex w, const KMer& k, int offset,
                                                               int count) {
  if (offset == -1) return;
  // For k = 4 and a start k-mer ACGT the walk begins at offset 2 and follows predecessors ending
  // in G, then C, then A. The offset limits it to k - 1 steps, even on a cycle. Unless branches
  // are allowed, it stops at a vertex with more than one incoming edge.
  bool single = g.inDegree(w) == 1;
  auto [b, e] = g.inEdges(w);
  for (; b != e; ++b) {
    Vertex u = g.source(*b);
    if (g.vdata(u).lastBase() == k.bases[offset] && (increaseCountsThroughBranches || single)) {
      g.edata(*b).incMultiplicity(size_t(count));
      increaseCountsBackwardsFrom(g, u, k, offset - 1, count);
    }
  }
}

void ReadSequenceKmerGraphBuilder::handleReadSequence(SeqKmerGraph& g, const ReadSequenceWithKmerCache& s) {
  const ReadSequence& r = *s.sequenceForKmers;
  int64_t start = findStart(s);
  if (start < 0) return;
  uint64_t id = s.kmerIds[size_t(start)];
  Vertex v = uniqueVertex[id];
  // When reads must start at an existing vertex, findStart has already ensured there is one, so a
  // new vertex here is for the reference or for the other mode.
  if (v == SeqKmerGraph::null_vertex()) {
    v = newVertex(g, id);
    if (nonUniqueCount[id] == 0) uniqueVertex[id] = v;
  }
  const Vertex startVertex = v;
  if (increaseCountsBackwards) increaseCountsBackwardsFrom(g, v, *g.vdata(v).kmer, kmerSize - 2, r.count);
  const int64_t last = int64_t(r.stop) - kmerSize;
  for (int64_t p = start + 1; p <= last; ++p) {
    uint64_t nid = s.kmerIds[size_t(p)];
    bool followed = false;
    // Existing edges are tried before uniqueVertex. This is how a sequence stays on the vertices
    // of repeated k-mers, which the table does not hold.
    auto [b, e] = g.outEdges(v);
    for (; b != e; ++b) {
      Vertex t = g.target(*b);
      if (g.vdata(t).kmerId == int32_t(nid)) {
        g.edata(*b).incMultiplicity(size_t(r.count));
        v = t;
        followed = true;
        break;
      }
    }
    if (followed) continue;
    Vertex next = traceNextKmerNotFound(g, v, s, size_t(p));
    std::unique_ptr<MultiSampleEdge> edge(g.createEdge(r.isRef, r.count));
    g.addOrIncrementEdge(v, next, *edge);
    v = next;
  }
  if (r.isRef) {
    // One reference per build is allowed. refSourceIdx is set after the reference has been
    // threaded, so the special case in traceNextKmerNotFound applies to sequences that come later.
    ASM_CHECK(refSourceIdx == -1);
    refSourceIdx = int32_t(s.kmerIds[size_t(r.start)]);
    g.refSource = startVertex;
    g.refSink = v;
    g.refSourceKmerId = int32_t(s.kmerIds[0]);
    g.refSinkKmerId = int32_t(s.kmerIds[size_t(last)]);
  }
}

ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::traceNextKmerNotFound(
    SeqKmerGraph& g, Vertex, const ReadSequenceWithKmerCache& s, size_t position) {
  uint64_t id = s.kmerIds[position];
  Vertex next = SeqKmerGraph::null_vertex();
  // A sequence that reaches the reference's first k-mer in mid-walk gets a separate vertex instead
  // of an edge into the source. A read that starts with that k-mer still begins at the shared
  // vertex.
  if (refSourceIdx != int32_t(id)) {
    Vertex uniqueMergeVertex = uniqueVertex[id];
    // A reference repeating one of its own k-mers can only get here in the
    // no-check mode (counting marks such k-mers non-unique): it takes the
    // existing vertex, closing a cycle.
    if (s.sequenceForKmers->isRef && !noCheck && uniqueMergeVertex != SeqKmerGraph::null_vertex())
      asm_check_failed("uniqueMergeVertex == null_vertex()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    next = uniqueMergeVertex;
  }
  if (next == SeqKmerGraph::null_vertex()) {
    next = newVertex(g, id);
    // The extra copy of the source k-mer stays out of the table, because the original is already
    // registered there.
    if (nonUniqueCount[id] == 0 && uniqueVertex[id] == SeqKmerGraph::null_vertex()) uniqueVertex[id] = next;
  }
  return next;
}

void ReadSequenceKmerGraphBuilder::buildKmerVertexTable(const SeqKmerGraph& g, std::vector<Vertex>& table) const {
  // Entries already in the table survive the resize, so pass an empty one for a fresh result. If
  // several vertices carry the same k-mer, the last one in vertex order remains.
  table.resize(size_t(kmerFactory.size()), SeqKmerGraph::null_vertex());
  auto [b, e] = g.vertexRange();
  for (; b != e; ++b) table[size_t(g.vdata(*b).kmerId)] = *b;
}

void ReadSequenceKmerGraphBuilder::getInvEvidence(const std::set<int>& skip, KmerThreadingInfo& info) const {
  info.kmerSize = kmerSize;
  for (const auto& s : samples)
    for (const ReadSequenceWithKmerCache* c : s.second) {
      const ReadSequence* sequenceForKmers = c->sequenceForKmers;
      const ReadSequence* r = sequenceForKmers;
      if (r->isRef) continue;
      // Positions run from start, although ids exist from base 0: start 2, stop 8 and k = 4 give
      // 2, 3 and 4.
      for (int64_t i = r->start; i + kmerSize <= r->stop; ++i) {
        ASM_CHECK(i <= sequenceForKmers->stop - kmerSize);
        if (!skip.count(int(c->kmerIds[size_t(i)]))) info.positions.push_back({r, i});
      }
    }
}

void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer,
                                                          const ReadSequenceWithKmerCache& c,
                                                          std::deque<KmerHits>& nodes) const {
  const ReadSequence* r = c.sequenceForKmers;
  for (int64_t i = r->start; i + kmerSize <= r->stop; ++i) {
    const int32_t n = nodeOfKmer[size_t(c.kmerIds[size_t(i)])];
    if (n >= 0) nodes[size_t(n)].hits.push_back({r, int32_t(i)});
  }
}

void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer,
                                                          std::deque<KmerHits>& nodes, int32_t offset) const {
  for (const auto& s : samples)
    for (const ReadSequenceWithKmerCache* c : s.second) {
      const ReadSequence* r = c->sequenceForKmers;
      // The caller must size nodes beforehand to hold n + offset for read k-mers as well as n for
      // reference k-mers.
      const int32_t shift = r->isRef ? 0 : offset;
      for (int64_t i = r->start; i + kmerSize <= r->stop; ++i) {
        const int32_t n = nodeOfKmer[size_t(c->kmerIds[size_t(i)])];
        if (n >= 0) nodes[size_t(n + shift)].hits.push_back({r, int32_t(i)});
      }
    }
}

void ReadSequenceKmerGraphBuilder::printGraph(const SeqKmerGraph& g, std::ostream& os) {
  // The namespace is spelled out because the member of the same name would hide the free function.
  GRAPH::printGraph(g, os, 0, true);
}

}  // namespace GRAPH
