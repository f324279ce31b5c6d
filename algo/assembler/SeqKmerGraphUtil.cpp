/*
 * Prunes the k-mer graph chain by chain. Both pruners cut the graph into chains with
 * collectChains, choose the badly supported ones and pass them to remove_chains, which alone
 * changes the graph's structure here. Chains hold edge handles, so all scoring is finished before
 * the first edge goes. The adaptive method scores the same chains twice, with two error rates, and
 * spares reference chains only when it picks what to remove.
 */
#include "algo/assembler/SeqKmerGraphUtil.h"

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <string>

#include "algo/assembler/SeqBaseGraphUtil.h"
#include "base/MathUtil.h"
#include "base/saturate.h"

namespace GRAPH {

namespace {

using Vertex = SeqKmerGraph::Vertex;
using Edge = SeqKmerGraph::Edge;

// Removes the chains' edges, then every vertex left without edges except
// the reference source (or, without one, the graph's last vertex).
void remove_chains(SeqKmerGraph& g, const std::vector<const Chain*>& dead) {
  auto [eb, ee] = g.edgeRange();
  for (auto it = eb; it != ee; ++it) g.ecolor(*it) = boost::white_color;
  for (const Chain* c : dead)
    for (Edge e : c->edges) g.ecolor(e) = boost::black_color;
  // The black edges are gathered before any is removed, because removing the edge under the
  // iterator would invalidate it.
  std::vector<Edge> black;
  std::tie(eb, ee) = g.edgeRange();
  for (auto it = eb; it != ee; ++it)
    if (g.ecolor(*it) == boost::black_color) black.push_back(*it);
  for (Edge e : black) g.removeEdge(e);
  SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>::removeSingletonOrphanVertices(g);
}

std::string kmer_text(const SeqKmerGraph& g, Vertex v) { return g.vdata(v).bases(); }

}  // namespace

ChainList collectChains(const SeqKmerGraph& g) {
  ChainList out;
  std::deque<Vertex> queue;
  std::set<Vertex> queued;
  auto [vb, ve] = g.vertexRange();
  for (; vb != ve; ++vb)
    if (g.inDegree(*vb) == 0) queue.push_back(*vb);
  while (!queue.empty()) {
    Vertex v = queue.front();
    queue.pop_front();
    auto [ob, oe] = g.outEdges(v);
    for (; ob != oe; ++ob) {
      auto c = std::make_unique<Chain>();
      Edge e = *ob;
      c->edges.push_back(e);
      Vertex w = g.target(e);
      // For A -> B -> C with C branching to D and E, the chain from A holds two edges and ends at
      // C, which then starts the chains to D and E.
      while (g.inDegree(w) <= 1 && g.outDegree(w) == 1 && w != v) {
        e = *g.outEdges(w).first;
        c->edges.push_back(e);
        w = g.target(e);
      }
      c->edgeCount = int64_t(c->edges.size());
      c->lastVertex = w;
      // A vertex where several chains end is queued once, which also ends the search on cycles.
      if (queued.insert(w).second) queue.push_back(w);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void pruneLowWeightChains(SeqKmerGraph& g, int pruneFactor) {
  ChainList chains = collectChains(g);
  std::vector<const Chain*> dead;
  for (const auto& c : chains) {
    bool keep = false;
    for (Edge e : c->edges) {
      const MultiSampleEdge& d = g.edata(e);
      // A negative factor is clamped to 0, since as an unsigned number it would be huge. One
      // strong or reference edge keeps the whole chain.
      if (d.getPruningMultiplicity() >= uint64_t(std::max(pruneFactor, 0)) || d.isRef) {
        keep = true;
        break;
      }
    }
    if (!keep) dead.push_back(c.get());
  }
  remove_chains(g, dead);
}

int32_t errorRateQuality(double errorRate) {
  // Adding 0.5 before the floor rounds to the nearest whole Q: 0.002 gives 26.99 and so Q 27,
  // which quantisedErrorRate turns back into about 0.001995.
  return sat_cast<int32_t>(std::floor(0.5 - 10 * std::log10(errorRate)));
}

double quantisedErrorRate(double errorRate) {
  return std::exp(-double(errorRateQuality(errorRate)) * 2.302585092994046 * 0.1);
}

double digamma(double x) {
  if (!(x > 0)) asm_check_failed("x > 0.", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  if (x <= 1e-5) return -0.5772156649015329 - 1 / x;
  // psi(x) = psi(x + 1) - 1/x up to 49, then the asymptotic series; the
  // terms are subtracted innermost first, as the recursion does.
  double xs[64];
  // At most 49 steps lift x from just above 0 to 49, so the 64 slots suffice.
  int n = 0;
  while (x < 49) {
    xs[n++] = x;
    x = x + 1;
  }
  double t = 1 / (x * x);
  double v = std::log(x) - 0.5 / x - t * (1.0 / 12 - t * (1.0 / 120 - t / 252));
  while (n > 0) v -= 1 / xs[--n];
  return v;
}

double endLogOdds(int a, int y, double x) {
  double f = std::exp(digamma(a + 1.0) - digamma(y + 1.0));
  // p is 1 - x when both supports are equal (f = 1) and falls as the competing support grows.
  double p = (1 - x) / (1 - x * (1 - f));
  double r = p * (1 - p);
  // With y = 0 and x between 0 and 1 only the gamma terms remain, and the result is -log10(a + 1):
  // a = 9 gives -1.
  double v = MathUtil::lnGamma(y + 1.0) + MathUtil::lnGamma(a + 1.0) - MathUtil::lnGamma(a + y + 2.0) +
             y * p * (std::log1p(-x) - std::log(x)) + y * r * (33 * r + 11) / (20 * r + 2);
  return 0.4342944819032518 * v;
}

std::vector<const Chain*> findErrorChains(const SeqKmerGraph& g, const ChainList& chains, int maxVars,
                                          double errorRate, double minLod, double minSeedLod) {
  const double e = quantisedErrorRate(errorRate);
  using Scored = std::pair<const Chain*, double>;
  std::map<Vertex, std::vector<Scored>> goodOut, goodIn;
  // Keyed by vertex id, not handle, so that the activation loop below runs in id order rather than
  // address order.
  std::map<int32_t, std::pair<Vertex, int>> seedCount;
  auto first = [&](const Chain* c) { return g.source(c->edges.front()); };
  for (const auto& cp : chains) {
    const Chain* c = cp.get();
    Vertex f = first(c), l = c->lastVertex;
    int m1 = g.edata(c->edges.front()).multiplicity, m2 = g.edata(c->edges.back()).multiplicity;
    int leftTotal = 0, rightTotal = 0;
    auto [ob, oe] = g.outEdges(f);
    for (; ob != oe; ++ob) leftTotal += g.edata(*ob).multiplicity;
    auto [ib, ie] = g.inEdges(l);
    for (; ib != ie; ++ib) rightTotal += g.edata(*ib).multiplicity;
    // Each end is scored against its rivals at the same vertex: out-edges of 10 and 2 give the
    // weaker chain a = 10, y = 2. An end at a graph source or sink gets log odds 0 instead.
    double left = g.inDegree(f) ? endLogOdds(leftTotal - m1, m1, e) : 0;
    double right = g.outDegree(l) ? endLogOdds(rightTotal - m2, m2, e) : 0;
    if (left >= minLod) goodOut[f].push_back({c, left});
    if (right >= minLod) goodIn[l].push_back({c, right});
    if (left >= minSeedLod && right >= minSeedLod) {
      auto& sf = seedCount[g.vdata(f).id];
      sf.first = f;
      ++sf.second;
      auto& sl = seedCount[g.vdata(l).id];
      sl.first = l;
      ++sl.second;
    }
  }

  // Higher priority first; on equal priority the smaller first k-mer.
  struct Entry {
    const Chain* chain;
    double priority;
    std::string firstKmer;
  };
  auto later = [](const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.firstKmer > b.firstKmer;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
  auto push = [&](const Scored& s) { queue.push({s.first, s.second, kmer_text(g, first(s.first))}); };

  const Chain* seed = nullptr;
  int seedMax = 0;
  std::string seedKmer;
  for (const auto& cp : chains) {
    const Chain* c = cp.get();
    int mx = std::numeric_limits<int>::min();
    for (Edge ed : c->edges) mx = std::max(mx, g.edata(ed).multiplicity);
    std::string k = kmer_text(g, first(c));
    bool better = !seed || mx > seedMax || (mx == seedMax && c->edgeCount > seed->edgeCount) ||
                  (mx == seedMax && c->edgeCount == seed->edgeCount && k > seedKmer);
    if (better) {
      seed = c;
      seedMax = mx;
      seedKmer = k;
    }
  }
  if (seed) push({seed, std::numeric_limits<double>::max()});

  std::set<Vertex> active;
  auto activate = [&](Vertex v) {
    for (const Scored& s : goodOut[v]) push(s);
    for (const Scored& s : goodIn[v]) push(s);
    active.insert(v);
  };
  // A vertex where at least three seed-grade chain ends meet, say one chain in and two out, is
  // active from the start.
  for (const auto& [id, vc] : seedCount)
    if (vc.second >= 3) activate(vc.first);

  std::set<const Chain*> accepted;
  std::set<Vertex> starts;
  int variants = 0;
  // Each accepted chain beyond the first from the same start counts as one variant. The count is
  // tested before the pop, so the chain that takes it past maxVars is still accepted.
  while (variants <= maxVars && !queue.empty()) {
    const Chain* c = queue.top().chain;
    queue.pop();
    // A chain can be queued from both its ends; the later copy is skipped here.
    if (!accepted.insert(c).second) continue;
    Vertex f = first(c);
    if (!starts.insert(f).second) ++variants;
    for (Vertex v : {f, c->lastVertex})
      if (!active.count(v)) activate(v);
  }
  std::vector<const Chain*> out;
  for (const auto& cp : chains)
    if (!accepted.count(cp.get())) out.push_back(cp.get());
  return out;
}

void pruneAdaptively(SeqKmerGraph& g, int maxVars, double initErr, double minLod, double minSeedLod) {
  ChainList chains = collectChains(g);
  if (chains.empty()) return;
  std::vector<const Chain*> firstPass = findErrorChains(g, chains, maxVars, initErr, minLod, minSeedLod);
  double errorCount = 0, totalCount = 0;
  for (const Chain* c : firstPass) errorCount += g.edata(c->edges.back()).multiplicity;
  for (const auto& c : chains)
    for (Edge e : c->edges) totalCount += g.edata(e).multiplicity;
  // The minimum of 1 avoids dividing by zero. An error count of 5 in a total of 1000 gives 0.005,
  // used as Q 23.
  double rate = errorCount / std::max(totalCount, 1.0);
  std::vector<const Chain*> second = findErrorChains(g, chains, maxVars, rate, minLod, minSeedLod);
  std::vector<const Chain*> dead;
  // Reference chains are spared here, after they have had their share in the rate estimate.
  for (const Chain* c : second) {
    bool ref = false;
    for (Edge e : c->edges) ref = ref || g.edata(e).isRef;
    if (!ref) dead.push_back(c);
  }
  remove_chains(g, dead);
}

}  // namespace GRAPH
