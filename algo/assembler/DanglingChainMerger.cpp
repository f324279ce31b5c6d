/*
 * Joins dead-end branches of a k-mer graph back to the reference path. A walk from the dead end to
 * the point where the branch meets other paths gives altPath, a second walk from there gives
 * refPath, and both are spelled as bases and aligned. The merge step turns alignment indices into
 * path indices and adds one edge, which works because string position i stands for path vertex i,
 * with the meeting point at 0. Heads are walked and spelled backwards, so one alignment routine
 * serves both directions. A DanglingChainMergeHelper carries paths, bases and CIGAR between the
 * steps.
 */
#include "algo/assembler/DanglingChainMerger.h"

#include <algorithm>
#include <memory>

#include "algo/assembler/SeqBaseGraphUtil.h"
#include "algo/assembler/smithwaterman.h"

namespace GRAPH {

namespace {

using Util = SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>;

}  // namespace

bool SeqKmerGraphDanglingChainMerger::isRefSource(Vertex v) const {
  const SeqKmerGraph& g = *graph;
  // A source set on the graph decides alone. Without one the vertex is judged by its reference
  // edges, and the vertex of a one-vertex graph counts as source and sink at once.
  if (g.refSource != SeqKmerGraph::null_vertex()) return v == g.refSource;
  return (!Util::hasRefIn(g, v) && Util::hasRefOut(g, v)) || g.vertexCount() == 1;
}

bool SeqKmerGraphDanglingChainMerger::isRefSink(Vertex v) const {
  const SeqKmerGraph& g = *graph;
  if (g.refSink != SeqKmerGraph::null_vertex()) return v == g.refSink;
  return (!Util::hasRefOut(g, v) && Util::hasRefIn(g, v)) || g.vertexCount() == 1;
}

void SeqKmerGraphDanglingChainMerger::align(DanglingChainMergeHelper& r) const {
  r.cigar.clear();
  SMITHWATERMAN::Parameters param(25, -50, -110, -6);
  SMITHWATERMAN::SWPairwiseAlignmentResult res(&r.cigar);
  SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OPEN_REF_END);
  sw.align(res, r.refBases.data(), int(r.refBases.size()), r.altBases.data(), int(r.altBases.size()), param);
  // A trailing deletion covers reference beyond the branch's last base. Without it the reference
  // length of the CIGAR ends where the branch ends, which mergeDanglingTail uses as the last
  // aligned index.
  if (!r.cigar.empty() && r.cigar.op(r.cigar.size() - 1) == BAM_CDEL) r.cigar.pop_back();
}

SeqKmerGraphDanglingChainMerger::Edge SeqKmerGraphDanglingChainMerger::addEdgeIfAbsent(SeqKmerGraph& g, Vertex u,
                                                                                       Vertex v,
                                                                                       const MultiSampleEdge& e) {
  Edge found;
  // An edge that is already there is returned as it is; the weight in e is not added to it.
  if (g.findEdge(u, v, found)) return found;
  MultiSampleEdge copy;
  copy.multiplicity = e.multiplicity;
  copy.isRef = e.isRef;
  copy.singleSampleCapacity = e.singleSampleCapacity;
  copy.singleSampleMultiplicities.assign(1, uint64_t(e.multiplicity));
  copy.currentSingleSampleMultiplicity = uint64_t(e.multiplicity);
  Edge added = g.addEdge(u, v, copy);
  if (e.isRef) {
    g.vdata(u).onRef = true;
    g.vdata(v).onRef = true;
  }
  return added;
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingTails(int pruneFactor, int minDanglingLength) {
  std::vector<Vertex> vs;
  auto [b, e] = graph->vertexRange();
  for (; b != e; ++b)
    if (graph->outDegree(*b) == 0 && !isRefSink(*b)) vs.push_back(*b);
  for (Vertex v : vs) recoverDanglingTail(v, pruneFactor, minDanglingLength);
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingTail(Vertex v, int pruneFactor, int minDanglingLength) {
  SeqKmerGraph& g = *graph;
  if (g.outDegree(v) != 0)
    asm_check_failed("graph.out_degree(vertex) == 0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  DanglingChainMergeHelper r;
  Vertex w = v;
  while (g.inDegree(w) == 1 && g.outDegree(w) <= 1) {
    Edge in = *g.inEdges(w).first;
    // A weak edge cuts off what was gathered below it. For A-B-C-D with a weak edge from B to C, D
    // is dropped, C is not added and the path ends at B.
    if (g.edata(in).getPruningMultiplicity() < uint64_t(std::max(pruneFactor, 0)))
      r.altPath.clear();
    else
      r.altPath.push_back(w);
    w = g.source(in);
    if (w == v) return 0;  // a ring of single edges has no branch point
  }
  r.altPath.push_back(w);
  if (g.outDegree(w) < 2) return 0;
  std::reverse(r.altPath.begin(), r.altPath.end());
  if (isRefSource(r.altPath[0])) return 0;
  if (int(r.altPath.size()) <= std::max(minDanglingLength, 1)) return 0;

  // The reference path down from the branch point, not into the branch.
  const Vertex firstAlt = r.altPath[1];
  Vertex cur = r.altPath[0];
  // The count bounds the walk, which would not end in a cycle.
  for (size_t guard = 0; guard <= g.vertexCount(); ++guard) {
    r.refPath.push_back(cur);
    Vertex next = SeqKmerGraph::null_vertex();
    auto [ob, oe] = g.outEdges(cur);
    for (auto it = ob; it != oe; ++it)
      if (g.edata(*it).isRef) {
        next = g.target(*it);
        break;
      }
    if (next == SeqKmerGraph::null_vertex()) {
      // Where no reference edge leads on, the walk continues only if exactly one edge leaves that
      // does not enter the branch; with two or more the way is ambiguous and the path ends.
      int free = 0;
      for (auto it = ob; it != oe; ++it)
        if (g.target(*it) != firstAlt) {
          ++free;
          next = g.target(*it);
        }
      if (free != 1) next = SeqKmerGraph::null_vertex();
    }
    if (next == SeqKmerGraph::null_vertex()) break;
    cur = next;
  }
  for (Vertex x : r.refPath) r.refBases += g.vdata(x).lastBase();
  for (Vertex x : r.altPath) r.altBases += g.vdata(x).lastBase();
  align(r);
  // More than three operations is too complex a difference to join, and the end must be an M
  // because the new edge is placed before the bases that match there.
  if (r.cigar.empty() || r.cigar.size() > 3 || r.cigar.op(r.cigar.size() - 1) != BAM_CMATCH) return 0;
  return mergeDanglingTail(r);
}

int SeqKmerGraphDanglingChainMerger::mergeDanglingTail(DanglingChainMergeHelper r) {
  const Cigar& c = r.cigar;
  if (c.empty() || c.op(c.size() - 1) != BAM_CMATCH)
    asm_check_failed("Cigar::getOp(lastElement) == CigarOperator::M", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  int lastRefIndex = c.getReferenceLength() - 1;
  if (lastRefIndex < 0) return 0;
  int count = 0;
  const int altLen = int(r.altBases.size());
  while (altLen - 1 - count >= 0 && lastRefIndex - count >= 0 && lastRefIndex - count < int(r.refBases.size()) &&
         r.altBases[size_t(altLen - 1 - count)] == r.refBases[size_t(lastRefIndex - count)])
    ++count;
  int matchingSuffix = std::min(count, int(c.len(c.size() - 1)));
  if (matchingSuffix == 0) return 0;
  // With 10M and the last 4 bases equal, altIndex is 10 - 4 - 1 = 5 and refIndex 9 - 4 + 1 = 6:
  // the edge leaves the last branch vertex before the shared suffix and enters the first reference
  // vertex of it.
  int altIndex = std::max(c.getReadLength() - matchingSuffix - 1, 0);
  int refIndex = lastRefIndex - matchingSuffix + 1;
  // When all bases after a leading deletion match, altIndex would be -1 and was raised to 0, so
  // refIndex moves along by one. For 3D5M with 5 equal bases it goes from 3 to 4, and the edge
  // leaves the branch point itself.
  if (c.op(0) == BAM_CDEL && int(c.len(0)) + matchingSuffix == lastRefIndex + 1) refIndex += 1;
  // Index 0 is the branch point; an edge into it from its own branch would close a cycle.
  if (refIndex == 0) return 0;
  if (size_t(altIndex) >= r.altPath.size() || size_t(refIndex) >= r.refPath.size()) return 0;
  std::unique_ptr<MultiSampleEdge> e(graph->createEdge(false, 1));
  addEdgeIfAbsent(*graph, r.altPath[size_t(altIndex)], r.refPath[size_t(refIndex)], *e);
  return 1;
}

void SeqKmerGraphDanglingChainMerger::recoverDanglingHeads(int pruneFactor, int minDanglingLength) {
  // Collected up front, because extendAltPath can add vertices and remove an edge while a head is
  // being recovered.
  std::vector<Vertex> vs;
  auto [b, e] = graph->vertexRange();
  for (; b != e; ++b)
    if (graph->inDegree(*b) == 0 && !isRefSource(*b)) vs.push_back(*b);
  for (Vertex v : vs) recoverDanglingHead(v, pruneFactor, minDanglingLength);
}

int SeqKmerGraphDanglingChainMerger::recoverDanglingHead(Vertex v, int pruneFactor, int minDanglingLength) {
  SeqKmerGraph& g = *graph;
  DanglingChainMergeHelper r;
  Vertex w = v;
  if (!g.vdata(w).onRef) {
    size_t steps = 0;
    while (g.outDegree(w) == 1) {
      Edge out = *g.outEdges(w).first;
      // The walk runs downwards here, so a weak edge drops the part of the branch nearest the head
      // and the path restarts below it.
      if (g.edata(out).getPruningMultiplicity() < uint64_t(std::max(pruneFactor, 0)))
        r.altPath.clear();
      else
        r.altPath.push_back(w);
      w = g.target(out);
      if (g.vdata(w).onRef || ++steps > g.vertexCount()) break;
    }
  }
  r.altPath.push_back(w);
  std::reverse(r.altPath.begin(), r.altPath.end());
  if (!g.vdata(w).onRef) return 0;
  if (isRefSink(r.altPath[0])) return 0;
  if (!(minDanglingLength < int(r.altPath.size()))) return 0;

  Vertex cur = r.altPath[0];
  for (size_t guard = 0; guard <= g.vertexCount(); ++guard) {
    r.refPath.push_back(cur);
    Vertex next = SeqKmerGraph::null_vertex();
    auto [ib, ie] = g.inEdges(cur);
    for (; ib != ie; ++ib)
      if (g.edata(*ib).isRef) {
        next = g.source(*ib);
        break;
      }
    if (next == SeqKmerGraph::null_vertex()) break;
    cur = next;
  }
  auto bases = [&](const std::vector<Vertex>& path) {
    std::string s;
    for (Vertex x : path) {
      // A vertex without incoming edges contributes its whole k-mer, reversed, as no earlier
      // vertex spells its first bases. The string can therefore be longer than the path by k - 1,
      // and a mismatch index can fall beyond altPath.
      if (g.inDegree(x) == 0) {
        std::string k = g.vdata(x).bases();
        s.append(k.rbegin(), k.rend());
      } else {
        s += g.vdata(x).lastBase();
      }
    }
    return s;
  };
  r.refBases = bases(r.refPath);
  r.altBases = bases(r.altPath);
  align(r);
  if (r.cigar.empty() || r.cigar.size() > 3 || r.cigar.op(0) != BAM_CMATCH) return 0;
  return mergeDanglingHead(r);
}

int SeqKmerGraphDanglingChainMerger::mergeDanglingHead(DanglingChainMergeHelper& r) {
  const Cigar& c = r.cigar;
  if (c.empty() || c.op(0) != BAM_CMATCH)
    asm_check_failed("Cigar::getOp(firstElement) == CigarOperator::M", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  const int L = int(c.len(0));
  const int k = graph->kmerSize;
  // Without a set limit, one mismatch is allowed per full k aligned bases and at least one: L = 60
  // and k = 25 allow 2.
  const int allowance = maxMismatches >= 1 ? maxMismatches : std::max(k > 0 ? L / k : 1, 1);
  if (L == 0) return 0;
  int diffs = 0, b = -1;
  for (int i = 0; i < L; ++i) {
    char rb = size_t(i) < r.refBases.size() ? r.refBases[size_t(i)] : '\0';
    char ab = size_t(i) < r.altBases.size() ? r.altBases[size_t(i)] : '\0';
    if (rb != ab) {
      if (++diffs > allowance) return 0;
      b = i;
    }
  }
  // b is the last mismatch. At 0 or below there is no place to join, and refPath must still hold a
  // vertex at b + 1.
  if (b <= 0 || b >= int(r.refPath.size()) - 1) return 0;
  // The mismatch lies inside the head's k-mer, for which the path has no vertices of its own. With
  // 5 vertices and b = 7 the call asks for 4, giving 8 in all, so that altPath[7] exists.
  if (b >= int(r.altPath.size()) && !extendAltPath(r, b - int(r.altPath.size()) + 2)) return 0;
  if (size_t(b) >= r.altPath.size()) return 0;
  std::unique_ptr<MultiSampleEdge> e(graph->createEdge(false, 1));
  // Both paths run upstream, so ref[b + 1] comes before alt[b] in the sequence, and the edge
  // enters the branch just at its last mismatch.
  addEdgeIfAbsent(*graph, r.refPath[size_t(b + 1)], r.altPath[size_t(b)], *e);
  return 1;
}

// Replaces the path's last vertex by n new ones, spelled from n bases of the reference k-mer
// followed by the old vertex's k-mer. The range is tested before anything changes, so false leaves
// path and graph as they were.
bool SeqKmerGraphDanglingChainMerger::extendAltPath(DanglingChainMergeHelper& r, int n) {
  SeqKmerGraph& g = *graph;
  size_t index = r.altPath.size() + size_t(n) - 1;
  if (index >= r.refPath.size()) return false;
  Vertex t = r.altPath.back();
  r.altPath.pop_back();
  const int k = g.kmerSize;
  auto* s = new std::string(g.vdata(r.refPath[index]).bases().substr(0, size_t(n)) + g.vdata(t).bases());
  // The factory keeps the string beyond this call; the k-mers below are read directly from its
  // buffer.
  kmerFactory->ownedStrings.push_back(s);
  if (g.outDegree(t) == 0) asm_check_failed("rng.first != rng.second", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  Edge out = *g.outEdges(t).first;
  Vertex prev = g.target(out);
  int32_t m = g.edata(out).multiplicity;
  g.removeEdge(out);
  // Offset n spells the removed vertex's own k-mer, so the first new vertex takes its place above
  // prev; each further one starts a base earlier. Offset 0 is left out. The new edges carry the
  // weight m of the edge that was removed.
  for (int i = n; i >= 1; --i) {
    const char* kb = s->data() + i;
    int64_t id = kmerFactory->getOrAddKmerId(kb, k, kmerHash(kb, k));
    MultiSampleKmerVertex d;
    d.kmer = kmerFactory->record(id).kmer;
    d.kmerId = int32_t(id);
    Vertex nv = g.addVertex(d);
    std::unique_ptr<MultiSampleEdge> e(g.createEdge(false, 1));
    Edge added = addEdgeIfAbsent(g, nv, prev, *e);
    g.edata(added).multiplicity = m;
    r.altPath.push_back(nv);
    prev = nv;
  }
  return true;
}

}  // namespace GRAPH
