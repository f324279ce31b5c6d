/*
 * Shrinks a sequence graph by rewriting it until no rule applies. cleanSequenceGraph drives the
 * work: it zips linear runs, keeps the part connected to the reference, simplifies, keeps what
 * lies on source-to-sink paths and simplifies again. A simplification cycle tries five rewrites in
 * a fixed order, and one of them often prepares the ground for the next. Rewrites add new
 * vertices, copy the edges over and then remove the old vertices, so a vertex handle or list taken
 * before a successful step must not be used after it. Ids come from the graph's shared factory.
 */
#include "algo/assembler/SeqStringGraphUtil.h"

#include <algorithm>
#include <map>
#include <set>

#include "algo/assembler/GraphDump.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/SeqBaseGraphUtil.h"
#include "base/logger.h"

namespace GRAPH {

namespace {

using Util = SeqBaseGraphUtil<SeqStringVertex, SimpleEdge>;
using Edge = SeqStringGraph::Edge;
const SVertex kNull = SeqStringGraph::null_vertex();

Logger& seq_graph_logger() {
  static Logger logger("SeqGraphUtil");
  return logger;
}

// A snapshot, so that callers can remove vertices while they loop over it.
std::vector<SVertex> vertices(const SeqStringGraph& g) {
  std::vector<SVertex> out;
  auto [b, e] = g.vertexRange();
  out.assign(b, e);
  return out;
}

std::vector<SVertex> out_neighbours(const SeqStringGraph& g, SVertex v) {
  std::vector<SVertex> out;
  auto [b, e] = g.outEdges(v);
  for (; b != e; ++b) out.push_back(g.target(*b));
  return out;
}

std::vector<SVertex> in_neighbours(const SeqStringGraph& g, SVertex v) {
  std::vector<SVertex> out;
  auto [b, e] = g.inEdges(v);
  for (; b != e; ++b) out.push_back(g.source(*b));
  return out;
}

SVertex new_vertex(SeqStringGraph& g, const std::string& seq) {
  SeqStringVertex d;
  d.sequence = seq;
  return g.addVertex(d);
}

void connect(SeqStringGraph& g, SVertex u, SVertex v, int32_t m, bool r) { g.addOrIncrementEdge(u, v, SimpleEdge(m, r)); }

void copy_edge(SeqStringGraph& g, SVertex u, SVertex v, const SimpleEdge& e) { connect(g, u, v, e.multiplicity, e.isRef); }

// Copies the edge data, with ends[i] the far end of vals[i]. Callers add edges to the graph while
// they work through the result, which live edge iterators might not survive.
std::vector<SimpleEdge> edge_values(const SeqStringGraph& g, SVertex v, bool out, std::vector<SVertex>& ends) {
  std::vector<SimpleEdge> vals;
  ends.clear();
  if (out) {
    auto [b, e] = g.outEdges(v);
    for (; b != e; ++b) {
      vals.push_back(g.edata(*b));
      ends.push_back(g.target(*b));
    }
  } else {
    auto [b, e] = g.inEdges(v);
    for (; b != e; ++b) {
      vals.push_back(g.edata(*b));
      ends.push_back(g.source(*b));
    }
  }
  return vals;
}

std::vector<SVertex> trace_chain(const SeqStringGraph& g, SVertex start) {
  std::vector<SVertex> chain{start};
  for (;;) {
    SVertex l = chain.back();
    if (g.outDegree(l) != 1) break;
    SVertex t = g.target(*g.outEdges(l).first);
    // The run also stops where onRef changes, so that reference and other sequence are not joined
    // into one vertex.
    if (g.inDegree(t) != 1 || t == l || g.vdata(t).onRef != g.vdata(l).onRef) break;
    // Earlier merges can close a start into a ring of single edges: stop on
    // coming back to it instead of tracing around forever.
    if (t == chain.front()) break;
    chain.push_back(t);
  }
  return chain;
}

bool merge_chain(SeqStringGraph& g, const std::vector<SVertex>& chain) {
  if (chain.size() < 2) return false;
  std::string seq;
  for (SVertex v : chain) seq += g.vdata(v).sequence;
  SVertex n = new_vertex(g, seq);
  // Both edge lists as they were before the merge: an edge copied onto the
  // chain's first vertex is not copied again.
  std::vector<SVertex> targets, sources;
  std::vector<SimpleEdge> outs = edge_values(g, chain.back(), true, targets);
  std::vector<SimpleEdge> ins = edge_values(g, chain.front(), false, sources);
  for (size_t i = 0; i < outs.size(); ++i) copy_edge(g, n, targets[i], outs[i]);
  for (size_t i = 0; i < ins.size(); ++i) copy_edge(g, sources[i], n, ins[i]);
  // The old vertices go last, because removing a vertex drops its edges and, with them, the data
  // to copy.
  for (SVertex v : chain) g.removeVertex(v);
  return true;
}

// Repeats one family's step over the vertices, restarting after each
// success, until no vertex qualifies.
template <typename Step>
bool repeat_family(SeqStringGraph& g, Step step) {
  // A step that returns false must have left vertices and edges as they were, because the sweep
  // then goes on with the same snapshot. After a success the snapshot may name removed vertices,
  // so a new one is taken.
  bool any = false;
  for (bool found = true; found;) {
    found = false;
    for (SVertex v : vertices(g))
      if (step(v)) {
        found = any = true;
        break;
      }
  }
  return any;
}

}  // namespace

bool zipChains(SeqStringGraph& g) {
  std::vector<SVertex> starts;
  auto [b, e] = g.vertexRange();
  for (; b != e; ++b) {
    SVertex v = *b;
    if (g.outDegree(v) != 1) continue;
    // A vertex whose only predecessor has a single out-edge lies inside a run and is no start. In
    // A -> B -> C only A is one, as C has no out-edge.
    if (g.inDegree(v) != 1 || g.outDegree(g.source(*g.inEdges(v).first)) > 1) starts.push_back(v);
  }
  // A start that an earlier merge swallowed is gone (merges fold parallel
  // edges, so degrees can drop and a start can become part of a chain).
  std::set<SVertex> removed;
  bool any = false;
  for (SVertex s : starts) {
    if (removed.count(s)) continue;
    std::vector<SVertex> chain = trace_chain(g, s);
    // merge_chain leaves a chain of one vertex alone, so only longer ones count as removed.
    if (chain.size() >= 2) removed.insert(chain.begin(), chain.end());
    any |= merge_chain(g, chain);
  }
  return any;
}

void commonPrefixAndSuffix(const SeqStringGraph& g, const std::vector<SVertex>& vs, std::string& prefix,
                           std::string& suffix) {
  size_t minLen = std::string::npos;
  for (SVertex v : vs) minLen = std::min(minLen, g.vdata(v).sequence.size());
  const std::string& first = g.vdata(vs.front()).sequence;
  size_t p = 0;
  for (; p < minLen; ++p) {
    bool same = true;
    for (SVertex v : vs) same = same && g.vdata(v).sequence[p] == first[p];
    if (!same) break;
  }
  size_t s = 0;
  if (p < minLen) {
    // The suffix may use only what the prefix leaves of the shortest sequence, so the two never
    // overlap. ACTGT and ACGT share the prefix AC and then at most 4 - 2 = 2 suffix bases, GT. For
    // AA and AAA the prefix takes both bases and the suffix is empty.
    for (; s < minLen - p; ++s) {
      char c = first[first.size() - 1 - s];
      bool same = true;
      for (SVertex v : vs) {
        const std::string& q = g.vdata(v).sequence;
        same = same && q[q.size() - 1 - s] == c;
      }
      if (!same) break;
    }
  }
  prefix = first.substr(0, p);
  suffix = first.substr(first.size() - s);
}

SplitSharedSequence::SplitSharedSequence(SeqStringGraph& g, const std::vector<SVertex>& toSplitsArg)
    : graph(g), toSplits(toSplitsArg) {
  ASM_CHECK(toSplitsArg.size() >= 2);
  // Found at construction, so that a caller can look at both and give up before anything is split.
  commonPrefixAndSuffix(g, toSplitsArg, prefix, suffix);
}

void SplitSharedSequence::split() {
  // The split is laid out in a graph of its own and the main graph keeps its vertices and edges
  // until update(). Sharing the id factory lets update() copy the vertices with their ids and
  // still have no clash.
  splitGraph = std::make_unique<SeqStringGraph>(graph.kmerSize, graph.idFactory);
  newMiddles.clear();
  SeqStringGraph& sg = *splitGraph;
  prefixVertex = new_vertex(sg, prefix);
  suffixVertex = new_vertex(sg, suffix);
  for (SVertex m : toSplits) {
    int32_t mi = 0, mo = 0;
    // Without exactly one edge on a side, that side has multiplicity 0 and takes its reference
    // flag from the vertex itself. A tail, which has no out-edge, gets mo = 0 this way.
    bool ri = graph.vdata(m).onRef, ro = graph.vdata(m).onRef;
    if (graph.inDegree(m) == 1) {
      const SimpleEdge& e = graph.edata(*graph.inEdges(m).first);
      mi = e.multiplicity;
      ri = e.isRef;
    }
    if (graph.outDegree(m) == 1) {
      const SimpleEdge& e = graph.edata(*graph.outEdges(m).first);
      mo = e.multiplicity;
      ro = e.isRef;
    }
    const std::string& seq = graph.vdata(m).sequence;
    // With prefix AC and suffix GT, ACTGT leaves T as a middle vertex, while ACGT leaves nothing
    // and becomes a direct edge from prefix to suffix.
    long rest = long(seq.size()) - long(prefix.size()) - long(suffix.size());
    if (rest > 0) {
      SVertex r = new_vertex(sg, seq.substr(prefix.size(), size_t(rest)));
      newMiddles.push_back(r);
      connect(sg, prefixVertex, r, mi, ri);
      connect(sg, r, suffixVertex, mo, ro);
    } else {
      // Several sequences without a rest fold into this one edge, which adds up their support.
      connect(sg, prefixVertex, suffixVertex, mi + mo, ri || ro);
    }
  }
}

void SplitSharedSequence::update(SVertex top, SVertex bottom) {
  if (!splitGraph) asm_check_failed("splitGraph != __null", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  SeqStringGraph& sg = *splitGraph;
  // The originals can go only now, since split() read their sequences and edges from the main
  // graph.
  for (SVertex v : std::vector<SVertex>(toSplits)) graph.removeVertex(v);
  std::map<SVertex, SVertex> image;
  auto copyVertex = [&](SVertex v) {
    SeqStringVertex d = sg.vdata(v);
    // The flag is set again by connect when a reference edge is added to the copy.
    d.onRef = false;
    return image[v] = graph.addVertexKeepId(d);
  };
  for (SVertex m : newMiddles) copyVertex(m);
  Edge pe;
  bool hasPrefixSuffixEdge = sg.findEdge(prefixVertex, suffixVertex, pe);
  bool hasOnlyPrefixSuffixEdges = hasPrefixSuffixEdge && sg.outDegree(prefixVertex) == 1;
  // An empty prefix needs no vertex when there is a top: top then stands in for it and the middles
  // hang directly from top.
  bool needPrefix = !prefix.empty() || (top == kNull && !hasOnlyPrefixSuffixEdges);
  // Tails have no bottom, so when their rests differ they get a common end vertex even if the
  // suffix is empty.
  bool needSuffix = !suffix.empty() || (bottom == kNull && !hasOnlyPrefixSuffixEdges);
  if (needPrefix) {
    SVertex c = copyVertex(prefixVertex);
    if (top != kNull) {
      bool ref = false;
      auto [b, e] = sg.outEdges(prefixVertex);
      for (; b != e; ++b) ref = ref || sg.edata(*b).isRef;
      // The new link has no support of its own and gets multiplicity 1; it is a reference edge if
      // one of the prefix's out-edges is.
      connect(graph, top, c, 1, ref);
    }
  } else {
    image[prefixVertex] = top;
  }
  if (needSuffix) {
    SVertex c = copyVertex(suffixVertex);
    if (bottom != kNull) {
      bool ref = false;
      auto [b, e] = sg.inEdges(suffixVertex);
      for (; b != e; ++b) ref = ref || sg.edata(*b).isRef;
      connect(graph, c, bottom, 1, ref);
    }
  } else {
    image[suffixVertex] = bottom;
  }
  SVertex pi = image[prefixVertex], si = image[suffixVertex];
  if (pi != kNull) {
    auto [b, e] = sg.outEdges(prefixVertex);
    for (; b != e; ++b) {
      SVertex t = sg.target(*b);
      if (t == suffixVertex) {
        if (si != kNull) copy_edge(graph, pi, si, sg.edata(*b));
      } else {
        copy_edge(graph, pi, image[t], sg.edata(*b));
      }
    }
  }
  if (si != kNull) {
    auto [b, e] = sg.inEdges(suffixVertex);
    // The direct prefix-to-suffix edge was copied by the loop above; taking it again would count
    // its support twice.
    for (; b != e; ++b)
      if (sg.source(*b) != prefixVertex) copy_edge(graph, image[sg.source(*b)], si, sg.edata(*b));
  }
}

bool mergeDiamonds(SeqStringGraph& g) {
  return repeat_family(g, [&](SVertex top) {
    std::vector<SVertex> middles = out_neighbours(g, top);
    if (middles.size() < 2) return false;
    SVertex bottom = kNull;
    for (SVertex m : middles) {
      // A middle may have no other way in, and its out-edges must lead to the common bottom,
      // because it is about to be replaced and another link would be lost.
      if (g.outDegree(m) < 1 || g.inDegree(m) != 1) return false;
      for (SVertex t : out_neighbours(g, m)) {
        if (bottom == kNull) bottom = t;
        if (t != bottom) return false;
      }
    }
    // With nothing else entering bottom, A -> {CT, GT} -> G becomes A -> {C, G} -> T -> G: the
    // shared T is split off and the empty prefix is replaced by top.
    if (g.inDegree(bottom) != middles.size()) return false;
    SplitSharedSequence s(g, middles);
    if (s.prefix.empty() && s.suffix.empty()) {
      g.idFactory.next += 2;  // the split vertices' ids are spent all the same
      return false;
    }
    s.split();
    s.update(top, bottom);
    return true;
  });
}

bool mergeTails(SeqStringGraph& g) {
  return repeat_family(g, [&](SVertex top) {
    std::vector<SVertex> tails = out_neighbours(g, top);
    if (tails.size() < 2) return false;
    for (SVertex t : tails)
      if (g.outDegree(t) != 0 || g.inDegree(t) > 1) return false;
    SplitSharedSequence s(g, tails);
    // Tails are merged only for at least 10 shared bases at one end: a prefix of 12 is enough, a
    // prefix and a suffix of 9 each are not.
    if (s.prefix.size() < 10 && s.suffix.size() < 10) return false;
    s.split();
    s.update(top, kNull);
    return true;
  });
}

bool SplitCommonSuffix::split(SeqStringGraph& graph, SVertex v) {
  if (v == graph.null_vertex()) asm_check_failed("v != graph.null_vertex()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  if (graph.inDegree(v) < 2) return false;
  std::vector<SVertex> toSplit = in_neighbours(graph, v);
  std::vector<SVertex> outs = out_neighbours(graph, v);
  for (SVertex m : toSplit) {
    // Each predecessor must lead to v alone and must not follow v as well, since it is replaced by
    // pieces that lead only to v.
    if (m == v || graph.outDegree(m) != 1 || graph.target(*graph.outEdges(m).first) != v) return false;
    if (std::find(outs.begin(), outs.end(), m) != outs.end()) return false;
  }
  size_t minLen = std::string::npos;
  for (SVertex m : toSplit) minLen = std::min(minLen, graph.vdata(m).sequence.size());
  const std::string& first = graph.vdata(toSplit.front()).sequence;
  size_t s = 0;
  for (; s < minLen; ++s) {
    char c = first[first.size() - 1 - s];
    bool same = true;
    for (SVertex m : toSplit) {
      const std::string& q = graph.vdata(m).sequence;
      same = same && q[q.size() - 1 - s] == c;
    }
    if (!same) break;
  }
  const std::string suffix = first.substr(first.size() - s);
  // One id is spent on every attempt that gets this far, even when there is no common suffix.
  graph.idFactory.take();
  if (suffix.empty()) return false;
  SVertex source = Util::findRefSource(graph);
  for (SVertex m : toSplit)
    if (m == source) {
      // The split is refused if the reference source consists of nothing but the suffix.
      if (graph.vdata(m).sequence.size() == suffix.size()) return false;
      break;
    }
  bool allBare = true;
  for (SVertex m : toSplit) allBare = allBare && graph.vdata(m).sequence.size() == suffix.size();
  // If every predecessor is just the suffix, a split would rebuild the same vertices and still
  // report a change, so simplification would not settle.
  if (allBare) return false;
  for (SVertex m : toSplit) {
    SimpleEdge o = graph.edata(*graph.outEdges(m).first);
    // Each predecessor gets its own copy of the suffix. ACT and GGT before C become AC -> T -> C
    // and GG -> T -> C; mergeSuffixes can then fold the two T vertices into C, giving a single TC.
    SVertex sv = new_vertex(graph, suffix);
    SVertex target = sv;
    const std::string& seq = graph.vdata(m).sequence;
    if (seq.size() > suffix.size()) {
      SVertex w = new_vertex(graph, seq.substr(0, seq.size() - suffix.size()));
      connect(graph, w, sv, 1, o.isRef);
      target = w;
    }
    copy_edge(graph, sv, v, o);
    std::vector<SVertex> ends;
    std::vector<SimpleEdge> ins = edge_values(graph, m, false, ends);
    // Incoming edges go to the shortened front piece, or straight to the suffix copy when no front
    // is left.
    for (size_t i = 0; i < ins.size(); ++i) copy_edge(graph, ends[i], target, ins[i]);
  }
  for (SVertex m : toSplit) graph.removeVertex(m);
  return true;
}

bool splitCommonSuffixes(SeqStringGraph& g) {
  // Holds ids rather than handles, because a new vertex can reuse the address of a removed one but
  // not its id. A vertex is tried once per call, even if its predecessors change later.
  std::set<int32_t> tried;
  bool any = false;
  for (bool found = true; found;) {
    found = false;
    for (SVertex v : vertices(g)) {
      if (!tried.insert(g.vdata(v).id).second) continue;
      if (SplitCommonSuffix::split(g, v)) {
        found = any = true;
        break;
      }
    }
  }
  return any;
}

bool mergeSuffixes(SeqStringGraph& g) {
  return repeat_family(g, [&](SVertex v) {
    std::vector<SVertex> prevs = in_neighbours(g, v);
    if (prevs.empty()) return false;
    const std::string& s0 = g.vdata(prevs.front()).sequence;
    // A predecessor without in-edges rules the merge out. One predecessor is enough, so this step
    // also joins a plain pair.
    for (SVertex p : prevs)
      if (p == v || g.vdata(p).sequence != s0 || g.outDegree(p) != 1 || g.inDegree(p) < 1) return false;
    // The sorted copy serves only to find duplicates; prevs keeps the edge order in which the
    // in-edges are copied.
    std::vector<SVertex> uniq(prevs);
    std::sort(uniq.begin(), uniq.end());
    if (std::adjacent_find(uniq.begin(), uniq.end()) != uniq.end()) return false;
    SVertex n = new_vertex(g, s0 + g.vdata(v).sequence);
    std::vector<SVertex> ends;
    for (SVertex p : prevs) {
      std::vector<SimpleEdge> ins = edge_values(g, p, false, ends);
      for (size_t i = 0; i < ins.size(); ++i) copy_edge(g, ends[i], n, ins[i]);
    }
    std::vector<SimpleEdge> outs = edge_values(g, v, true, ends);
    for (size_t i = 0; i < outs.size(); ++i) copy_edge(g, n, ends[i], outs[i]);
    for (SVertex p : prevs)
      while (g.inDegree(p) > 0) g.removeEdge(*g.inEdges(p).first);
    for (SVertex p : prevs) g.removeVertex(p);
    g.removeVertex(v);
    return true;
  });
}

bool simplifyCycle(SeqStringGraph& g, int cycle, const std::string& prefix, bool debug) {
  auto stage = [&](const char* what) {
    if (debug) printSimplifierStage(g, prefix + "simplifyGraph." + std::to_string(cycle) + "." + what, true);
  };
  // Without debug the first rewrite that changes something ends the cycle, and the next one starts
  // again at the diamonds. With debug all five run in each cycle, so that there is a dump between
  // them.
  if (!debug) {
    return mergeDiamonds(g) || mergeTails(g) || splitCommonSuffixes(g) || mergeSuffixes(g) || zipChains(g);
  }
  stage("1.dot");
  bool changed = mergeDiamonds(g);
  stage("2.diamonds.dot");
  changed |= mergeTails(g);
  stage("2.tails.dot");
  changed |= splitCommonSuffixes(g);
  stage("3.split_suffix.dot");
  changed |= mergeSuffixes(g);
  stage("4.merge_suffix.dot");
  changed |= zipChains(g);
  return changed;
}

bool simplifyGraph(bool debug, SeqStringGraph& g, const std::string& prefix, int maxCycles) {
  zipChains(g);
  // With no cycles allowed, only the opening zip is done.
  if (maxCycles <= 0) return true;
  for (int i = 0;;) {
    if (!simplifyCycle(g, i, prefix, debug)) return true;
    ++i;
    // Tested before the cap of 101, so a maxCycles of up to 101 ends in success even if the last
    // cycle still changed the graph.
    if (i == maxCycles) return true;
    if (i >= 101) {
      if (debug) {
        seq_graph_logger().write(Logger::kWarning,
                                 "Infinite loop detected in simpliciation routines.  Writing current graph to "
                                 "debugMeMark.dot");
        writeDumpFile(g, prefix + "debugMeMark.dot", 0);
      }
      return false;
    }
  }
}

namespace {

void prune_to_reference_component(SeqStringGraph& g) {
  SVertex source = Util::findRefSource(g);
  if (source == kNull) {
    // An emptied graph passes simplification unchanged, and cleanSequenceGraph then reports
    // NO_REFERENCE_PATH.
    for (SVertex v : vertices(g)) g.removeVertex(v);
    return;
  }
  for (SVertex v : vertices(g)) g.vcolor(v) = boost::white_color;
  std::vector<SVertex> stack;
  size_t n = g.vertexCount();
  stack.reserve(n > 3 ? n / 2 : 1);
  g.vcolor(source) = boost::gray_color;
  stack.push_back(source);
  while (!stack.empty()) {
    SVertex v = stack.back();
    stack.pop_back();
    auto [ob, oe] = g.outEdges(v);
    // Edges are followed both ways, so a branch that merely touches the reference part survives
    // here. A vertex turns black only when popped and may be stacked more than once, which costs
    // time but does not alter the result.
    for (; ob != oe; ++ob)
      if (g.vcolor(g.target(*ob)) == boost::white_color) stack.push_back(g.target(*ob));
    auto [ib, ie] = g.inEdges(v);
    for (; ib != ie; ++ib)
      if (g.vcolor(g.source(*ib)) == boost::white_color) stack.push_back(g.source(*ib));
    g.vcolor(v) = boost::black_color;
  }
  for (SVertex v : vertices(g))
    if (g.vcolor(v) != boost::black_color) g.removeVertex(v);
}

}  // namespace

AssemblyResult::AssemblyStatus cleanSequenceGraph(const AssemblerBase& a, SeqStringGraph& g) {
  // dumpGraphs turns on only the dumps of this function, while bit 4 of debugFlags also switches
  // simplification to its debug form.
  const bool dumping = a.dumpGraphs || (a.debugFlags & 4);
  const std::string P = "sequenceGraph." + std::to_string(g.kmerSize) + ".";
  auto dump = [&](const char* what) {
    if (dumping) a.dumpSeqGraph(g, (P + what).c_str());
  };
  const bool debug = a.debugFlags & 4;
  dump("1.dot");
  zipChains(g);
  dump("2.zipped.dot");
  Util::removeSingletonOrphanVertices(g);
  dump("3.removeSingletonOrphanVertices.dot");
  prune_to_reference_component(g);
  dump("3.pruned.dot");
  if (!simplifyGraph(debug, g, P + "1_", 2147483647)) return AssemblyResult::FAILED;
  dump("4.merged.dot");
  // removePathsNotConnectedToRef fails its checks without both ends, so their absence is turned
  // into a status first.
  if (Util::findRefSource(g) == kNull || Util::findRefSink(g) == kNull) return AssemblyResult::NO_REFERENCE_PATH;
  Util::removePathsNotConnectedToRef(g);
  // Dropping side branches can leave new linear runs and diamonds, hence the second round.
  if (!simplifyGraph(debug, g, P + "2_", 2147483647)) return AssemblyResult::FAILED;
  // A single vertex would be source and sink at once with no edge. The empty vertex adds no bases
  // but gives the graph a reference edge and a separate sink.
  if (g.vertexCount() == 1) {
    SVertex only = *g.vertexRange().first;
    SVertex empty = new_vertex(g, "");
    connect(g, only, empty, 0, true);
  }
  dump("5.final.dot");
  return AssemblyResult::ASSEMBLED;
}

}  // namespace GRAPH
