// The multi-k-mer assembler's run: the k-mer graph at the estimated k, its
// conversion into a path graph, the growing-k loop with the fix-up from k
// to k + 1, and the haplotypes of the final graph.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/DumpFile.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/ReadThread.h"
#include "base/logger.h"
#include "base/profiler.h"
#include "base/saturate.h"

using GRAPH::KmerHit;
using GRAPH::KmerHits;
using GRAPH::KmerNode;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;
using GRAPH::SeqKmerGraph;

namespace {

#define MK_TIMER(var, name)                                                                   \
  static ResourceProfiler::Counter* var##_ctr = ResourceProfiler::counter("\"" name "\""); \
  ResourceProfiler::Timer var(var##_ctr)
#define MK_SAMPLED_TIMER(var, name)                                                           \
  static ResourceProfiler::Counter* var##_ctr = ResourceProfiler::counter("\"" name "\""); \
  ResourceProfiler::Timer var(var##_ctr, ResourceProfiler::kSampled)

// Enumerations above this many haplotypes give the region up.
constexpr uint64_t kMaxEnumeratedHaplotypes = 100000;

std::string regionText(const Haplotype& ref) { return ref.loc.contigName ? ref.loc.toString() : std::string(); }

SeqKmerGraph::Vertex referenceSource(const SeqKmerGraph& g) {
  if (g.refSource != SeqKmerGraph::null_vertex()) return g.refSource;
  if (g.vertexCount() == 1) return *g.vertexRange().first;
  for (auto [b, e] = g.vertexRange(); b != e; ++b) {
    if (g.inDegree(*b) != 0) continue;
    for (auto [ob, oe] = g.outEdges(*b); ob != oe; ++ob)
      if (g.edata(*ob).isRef) return *b;
  }
  return SeqKmerGraph::null_vertex();
}

bool isNonPath(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
  const int32_t id = g.vdata(v).kmerId;
  return g.inDegree(v) != 1 || g.outDegree(v) != 1 || id == g.refSourceKmerId || id == g.refSinkKmerId;
}

void dumpPathGraph(KmerPathGraph& g, const std::string& region) {
  char name[256];
  snprintf(name, sizeof name, "kmerpathgraph_%s_K%d.dot", region.c_str(), g.k);
  FILE* f = openDumpFile(name);
  if (!f) return;
  g.countReadSupport();
  g.writeDot(f);
  fclose(f);
}

int next_kmersize_top_change(const KmerPathGraph& g, int maxKmerSize) {
  for (const KmerNode& u : g.kmers)
    if (!u.not_valid && u.inPaths.size() >= 2 && u.outPaths.size() >= 2) return g.k;
  int best = maxKmerSize;
  for (const KmerPath& p : g.paths) {
    if (p.not_valid) continue;
    if (g.kmers[size_t(p.start_kmer_id)].inPaths.size() >= 2 && g.kmers[size_t(p.end_kmer_id)].outPaths.size() >= 2)
      best = std::min(best, int(p.seq.size()));
  }
  return best;
}

// The two read-phased walks of a finished path graph from its reference
// source, and its reference walk. At every k-mer with two or more ways out,
// each read occurrence there votes for the way out its next base takes. The
// first walk takes, at each such k-mer, the way whose voters weigh most,
// where a read weighs (agree + 0.1) / (agree + disagree + 0.2) by its votes for
// and against the walk's earlier choices; the second walk does the same from
// each read's final tallies against the first, swapped. A long read
// with errors votes wherever it holds the k-mer, so the phase carries over
// branches that no read spans without an error. Walks that do not end at a
// k-mer without ways out within the graph's path count give nothing.
//
// With rejoin set, a walk that ends at a k-mer without ways out before the
// reference sink (where no read holds the next k-mer without an error, or
// the growth of k dropped the link) goes on where its reads do: the reads
// that hold the walk's last k-mer (with at most one difference in ten bases,
// found from the last path start on the walk that has reads) vote, by the
// same weight, for the first k-mer of a path that each holds within 3k bases
// on, where the k-mer lies in one place of the graph only. The walk takes the
// most weighed place; the distance to it is the one (within two bases of
// those its voters found) at which the reads that hold the place with at
// most one difference in ten bases weigh most, and the bases up to it are
// those reads' weighed majority. Then it carries on along that path.
//
// With alternatives above 0, each walk's closest choices (the way taken
// holding less than kCloseChoiceShare of the two heaviest ways' weight), at
// most that many of each walk, closest first, are made the other way one at
// a time, the walk going on from there as before; those walks join the
// candidates for the caller's choice by whole reads.
struct PhasedWalk {
  std::vector<size_t> paths;
  std::string bases;
  bool toSink = false;
};
struct PhasedWalks {
  PhasedWalk ref, first, second;
  std::vector<PhasedWalk> others;  // the walks with one close choice made the other way
};

// A choice of a phased walk at a k-mer with two or more ways out: the
// walk's n-th such choice, the runner-up way and the share of the two
// ways' weight that the way taken holds.
struct WalkChoice {
  size_t n;
  size_t other;
  double share;
};

bool phasedWalks(const KmerPathGraph& g, bool rejoin, int alternatives, PhasedWalks& out) {
  struct Vote {
    const GRAPH::ReadSequence* read;
    int32_t way;  // index into the k-mer's outPaths
  };
  std::unordered_map<int32_t, std::vector<Vote>> votes;
  auto votesAt = [&](int32_t u) -> const std::vector<Vote>& {
    auto [it, fresh] = votes.try_emplace(u);
    if (!fresh) return it->second;
    const KmerNode& n = g.kmers[size_t(u)];
    if (n.readHits < 0 || n.outPaths.size() < 2) return it->second;
    for (const KmerHit& h : g.hitPool[size_t(n.readHits)].hits) {
      const GRAPH::ReadSequence& r = *h.read;
      if (h.offset < r.start || h.offset + g.k >= r.stop) continue;
      const char b = r.bases[h.offset + g.k];
      for (size_t j = 0; j < n.outPaths.size(); ++j)
        if (g.paths[size_t(n.outPaths[j])].seq[size_t(g.k)] == b) {
          it->second.push_back({h.read, int32_t(j)});
          break;
        }
    }
    return it->second;
  };
  struct Tally {
    int32_t agree = 0, disagree = 0;
  };
  // Where each k-mer of the graph's paths lies, built at the first dead end.
  // A k-mer that lies in two places (other than the one k-mer where paths
  // meet) says nothing of where a read is.
  struct Place {
    int32_t path, off;
    int64_t key;  // the k-mer where paths meet, or the place inside a path
    bool unique;
  };
  std::unordered_map<std::string_view, Place> places;
  auto placeOf = [&](const char* b) -> const Place* {
    if (places.empty())
      for (size_t p = 0; p < g.paths.size(); ++p) {
        const KmerPath& x = g.paths[p];
        if (x.not_valid) continue;
        const size_t last = x.seq.size() - size_t(g.k);
        for (size_t t = 0; t <= last && x.seq.size() >= size_t(g.k); ++t) {
          const int64_t key = t == 0      ? -1 - int64_t(x.start_kmer_id)
                              : t == last ? -1 - int64_t(x.end_kmer_id)
                                          : int64_t(p) << 32 | int64_t(t);
          auto [it, fresh] = places.try_emplace(std::string_view(x.seq.data() + t, size_t(g.k)),
                                                Place{int32_t(p), int32_t(t), key, true});
          if (!fresh && it->second.key != key) it->second.unique = false;
        }
      }
    auto it = places.find(std::string_view(b, size_t(g.k)));
    return it == places.end() || !it->second.unique ? nullptr : &it->second;
  };
  struct Rejoin {
    int32_t path, off, dist;
    double weight;
  };
  std::vector<Rejoin> rejoins;
  // The reads that hold the last k-mer of a walk (over paths ws), and where:
  // from the hits of the last start k-mer on the walk that has any.
  std::vector<KmerHit> atEnd;
  // Whether k bases at a and b differ in at most one base in ten.
  auto nearly = [&g](const char* a, const char* b) {
    int32_t diff = 0;
    for (int32_t j = 0; j < g.k && diff <= g.k / 10; ++j) diff += a[j] != b[j];
    return diff <= g.k / 10;
  };
  auto holdersOfEnd = [&](const std::vector<size_t>& ws) {
    atEnd.clear();
    const std::string& last = g.paths[ws.back()].seq;
    const char* end = last.data() + last.size() - size_t(g.k);
    int32_t off = 0;
    for (size_t i = ws.size(); i-- > 0 && atEnd.empty();) {
      const KmerPath& p = g.paths[ws[i]];
      off += int32_t(p.seq.size()) - g.k;
      const KmerNode& s = g.kmers[size_t(p.start_kmer_id)];
      if (s.readHits < 0) continue;
      for (const KmerHit& h : g.hitPool[size_t(s.readHits)].hits) {
        const GRAPH::ReadSequence& r = *h.read;
        const int32_t o = h.offset + off;
        // Held with at most one difference in ten bases (the walk's end
        // k-mer may come from the growth's links rather than one read).
        if (h.offset >= r.start && o + g.k <= r.stop && nearly(r.bases + o, end)) atEnd.push_back({h.read, o});
      }
    }
  };
  // At the dead end of a walk over paths ws: the path, offset and bases it
  // carries on with.
  auto rejoinAt = [&](const std::vector<size_t>& ws, auto&& weight, std::string& gap, int32_t& path, int32_t& off) {
    holdersOfEnd(ws);
    rejoins.clear();
    const int32_t k = g.k;
    for (const KmerHit& h : atEnd) {
      const GRAPH::ReadSequence& r = *h.read;
      if (h.offset < r.start) continue;
      for (int32_t d = 1; d <= 3 * k && h.offset + d + k <= r.stop; ++d) {
        const auto* at = placeOf(r.bases + h.offset + d);
        if (!at) continue;
        const double w = weight ? weight(h.read) : 1.0;
        bool seen = false;
        for (Rejoin& x : rejoins)
          if (x.path == at->path && x.off == at->off && x.dist == d) {
            x.weight += w;
            seen = true;
          }
        if (!seen) rejoins.push_back({at->path, at->off, d, w});
        break;
      }
    }
    // The most weighed place, then its most weighed distance.
    std::vector<std::pair<std::pair<int32_t, int32_t>, double>> byPlace;
    for (const Rejoin& x : rejoins) {
      bool seen = false;
      for (auto& [pl, w] : byPlace)
        if (pl == std::pair{x.path, x.off}) {
          w += x.weight;
          seen = true;
        }
      if (!seen) byPlace.push_back({{x.path, x.off}, x.weight});
    }
    if (byPlace.empty()) return false;
    size_t best = 0;
    for (size_t i = 1; i < byPlace.size(); ++i)
      if (byPlace[i].second > byPlace[best].second) best = i;
    path = byPlace[best].first.first;
    off = byPlace[best].first.second;
    // The distance: the one at which the reads' bases weigh most that hold
    // the place (at most one difference in ten bases), within two bases of
    // the distances its voters found it at.
    int32_t lo = INT32_MAX, hi = 0;
    for (const Rejoin& x : rejoins)
      if (x.path == path && x.off == off) {
        lo = std::min(lo, x.dist - 2);
        hi = std::max(hi, x.dist + 2);
      }
    const char* place = g.paths[size_t(path)].seq.data() + off;
    int32_t dist = 0;
    double dw = -1;
    for (int32_t d = std::max(lo, 1); d <= hi; ++d) {
      double w = 0;
      for (const KmerHit& h : atEnd) {
        const GRAPH::ReadSequence& r = *h.read;
        if (h.offset + d + k <= r.stop && nearly(r.bases + h.offset + d, place)) w += weight ? weight(h.read) : 1.0;
      }
      if (w > dw) {
        dw = w;
        dist = d;
      }
    }
    // The bases between the dead end's k-mer and the place, by majority of
    // the reads that hold the place there (at most one difference in ten
    // bases).
    gap.clear();
    if (dist > k) {
      std::vector<std::array<double, 4>> tally(size_t(dist - k), std::array<double, 4>{});
      for (const KmerHit& h : atEnd) {
        const GRAPH::ReadSequence& r = *h.read;
        if (h.offset < r.start || h.offset + dist + k > r.stop) continue;
        if (!nearly(r.bases + h.offset + dist, g.paths[size_t(path)].seq.data() + off)) continue;
        const double w = weight ? weight(h.read) : 1.0;
        for (int32_t i = 0; i < dist - k; ++i) {
          const int c = baseCode(r.bases[h.offset + k + i]);
          if (c < 4) tally[size_t(i)][size_t(c)] += w;
        }
      }
      for (const auto& t : tally) gap.push_back("ACGT"[std::max_element(t.begin(), t.end()) - t.begin()]);
    }
    off += std::max(k - dist, 0);
    return true;
  };
  // walk(weight, tallies, choices, forced): false when the walk does not
  // end. Each weighed choice goes into choices (when given); forced
  // (choice number, way) makes that choice the other way.
  std::string gap;
  constexpr size_t kNone = SIZE_MAX;
  auto walk = [&](PhasedWalk& w, auto&& weight, std::unordered_map<const GRAPH::ReadSequence*, Tally>* t,
                  std::vector<WalkChoice>* choices, std::pair<size_t, size_t> forced) {
    std::vector<size_t>& path = w.paths;
    path.clear();
    w.bases.clear();
    w.toSink = false;
    size_t nChoice = 0;
    int32_t u = g.ref_source;
    while (u >= 0) {
      const KmerNode& n = g.kmers[size_t(u)];
      if (path.size() > g.paths.size()) return false;
      if (n.outPaths.empty()) {
        int32_t p = -1, off = 0;
        if (!rejoin || !weight || u == g.ref_sink || path.empty() || !rejoinAt(path, weight, gap, p, off) ||
            std::find(path.begin(), path.end(), size_t(p)) != path.end() ||
            size_t(off) > g.paths[size_t(p)].seq.size()) {
          w.toSink = u == g.ref_sink;
          return true;
        }
        // Carry on along path p from offset off: its bases from there follow
        // the walk's bases and the gap.
        w.bases += gap;
        w.bases.append(g.paths[size_t(p)].seq, size_t(off), std::string::npos);
        path.push_back(size_t(p));
        u = g.paths[size_t(p)].end_kmer_id;
        continue;
      }
      size_t best = 0;
      for (size_t j = 0; j < n.outPaths.size(); ++j)
        if (g.paths[size_t(n.outPaths[j])].isRef) best = j;
      if (n.outPaths.size() >= 2 && weight) {
        std::vector<double> wt(n.outPaths.size(), 0);
        const std::vector<Vote>& vs = votesAt(u);
        for (const Vote& v : vs) wt[size_t(v.way)] += weight(v.read);
        for (size_t j = 0; j < wt.size(); ++j)
          if (wt[j] > wt[best]) best = j;
        if (choices) {
          size_t other = best == 0 ? 1 : 0;
          for (size_t j = 0; j < wt.size(); ++j)
            if (j != best && wt[j] > wt[other]) other = j;
          const double sum = wt[best] + wt[other];
          if (sum > 0) choices->push_back({nChoice, other, wt[best] / sum});
        }
        if (nChoice == forced.first) best = forced.second;
        ++nChoice;
        // Only a branch whose reads split (the way taken holds at most
        // 80% of the votes) counts in the tallies; the many branches of
        // single errors would drown the phase.
        size_t taken = 0;
        for (const Vote& v : vs) taken += size_t(v.way) == best;
        if (t && !vs.empty() && double(taken) <= 0.8 * double(vs.size()))
          for (const Vote& v : vs) ++(size_t(v.way) == best ? (*t)[v.read].agree : (*t)[v.read].disagree);
      }
      const KmerPath& next = g.paths[size_t(n.outPaths[best])];
      if (path.empty()) w.bases = next.seq;
      else w.bases.append(next.seq, size_t(g.k), std::string::npos);
      path.push_back(size_t(n.outPaths[best]));
      u = next.end_kmer_id;
    }
    return false;
  };
  using Weight = std::function<double(const GRAPH::ReadSequence*)>;
  using Tallies = std::unordered_map<const GRAPH::ReadSequence*, Tally>;
  auto byTallies = [](Tallies& t) {
    return Weight([&t](const GRAPH::ReadSequence* r) {
      const Tally& x = t[r];
      return (x.agree + 0.1) / (x.agree + x.disagree + 0.2);
    });
  };
  const std::pair<size_t, size_t> unforced{kNone, 0};
  out.others.clear();
  if (g.ref_source < 0 || !walk(out.ref, Weight(), nullptr, nullptr, unforced)) return false;
  std::vector<WalkChoice> firstChoices, secondChoices;
  Tallies first;
  if (!walk(out.first, byTallies(first), &first, alternatives > 0 ? &firstChoices : nullptr, unforced)) return false;
  // The second walk starts from each read's tallies against the first.
  Tallies second;
  for (const auto& [r, x] : first) second[r] = {x.disagree, x.agree};
  const Tallies secondStart = alternatives > 0 ? second : Tallies();
  if (!walk(out.second, byTallies(second), &second, alternatives > 0 ? &secondChoices : nullptr, unforced)) return false;
  // Each walk's closest choices (the way taken holding below
  // kCloseChoiceShare of the two ways' weight), at most `alternatives` of
  // each, closest first, made the other way in turn; the genotype choice
  // then weighs the walks by whole reads.
  constexpr double kCloseChoiceShare = 0.75;
  for (int which = 0; which < 2 && alternatives > 0; ++which) {
    std::vector<WalkChoice>& cs = which == 0 ? firstChoices : secondChoices;
    std::stable_sort(cs.begin(), cs.end(), [](const WalkChoice& a, const WalkChoice& b) { return a.share < b.share; });
    for (size_t i = 0; i < cs.size() && i < size_t(alternatives) && cs[i].share < kCloseChoiceShare; ++i) {
      Tallies t = which == 0 ? Tallies() : secondStart;
      PhasedWalk alt;
      if (walk(alt, byTallies(t), &t, nullptr, {cs[i].n, cs[i].other}) && !alt.paths.empty())
        out.others.push_back(std::move(alt));
    }
  }
  return true;
}

// The order of two walks over paths of g as enumerateHaplotypes lists whole
// paths: at the first place where they part from one k-mer, the walk that
// takes the earlier of its ways out comes first (< 0), the other later (> 0).
// Walks that part by a rejoin (not from one k-mer), or never, are alike (0).
int enumerationOrder(const KmerPathGraph& g, const std::vector<size_t>& a, const std::vector<size_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return 0;
  const KmerPath& pa = g.paths[a[i]];
  const KmerPath& pb = g.paths[b[i]];
  if (pa.start_kmer_id != pb.start_kmer_id) return 0;
  const std::vector<int32_t>& ways = g.kmers[size_t(pa.start_kmer_id)].outPaths;
  const auto ia = std::find(ways.begin(), ways.end(), int32_t(a[i]));
  const auto ib = std::find(ways.begin(), ways.end(), int32_t(b[i]));
  if (ia == ways.end() || ib == ways.end()) return 0;
  return ia < ib ? -1 : 1;
}

// Where the bases of an output (k+1)-mer lie: a path of the input graph
// (single-step paths) or of the output graph, at an offset.
struct KmerSeqRef {
  const KmerPathGraph* g = nullptr;
  int32_t path = -1;
  int32_t off = 0;
  const char* bases() const { return g->paths[size_t(path)].seq.data() + off; }
  std::string rest() const { return g->paths[size_t(path)].seq.substr(size_t(off)); }
};

}  // namespace

KmerPathGraphResult::~KmerPathGraphResult() {
  delete graph;
  delete haps;
}

void MultiKmerAssembler::markSupportedChains(SeqKmerGraph& g, int pruneFactor) {
  using V = SeqKmerGraph::Vertex;
  using E = SeqKmerGraph::Edge;
  const V source = referenceSource(g);
  auto strong = [&](E e) {
    const GRAPH::MultiSampleEdge& d = g.edata(e);
    return d.isRef || d.getPruningMultiplicity() >= uint64_t(std::max(pruneFactor, 0));
  };
  std::vector<E> chain;
  for (auto [vb, ve] = g.vertexRange(); vb != ve; ++vb) {
    const V v = *vb;
    const size_t in = g.inDegree(v), out = g.outDegree(v);
    if (!(out >= 2 || in >= 2 || v == source || (in == 0 && out == 1))) continue;
    for (auto [ob, oe] = g.outEdges(v); ob != oe; ++ob) {
      chain.clear();
      E e = *ob;
      chain.push_back(e);
      bool survives = strong(e);
      V w = g.target(e);
      while (g.outDegree(w) == 1 && g.inDegree(w) <= 1 && w != source) {
        e = *g.outEdges(w).first;
        chain.push_back(e);
        survives |= strong(e);
        w = g.target(e);
        if (w == v) break;  // a chain that closes on its start
      }
      if (survives)
        for (E c : chain) g.ecolor(c) = boost::black_color;
    }
  }
}

void MultiKmerAssembler::convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& g,
                                                         KmerPathGraph& pg,
                                                         const GRAPH::ReadSequenceKmerGraphBuilder& builder) {
  using V = SeqKmerGraph::Vertex;
  std::vector<int32_t> idMap(size_t(factory.size()), -1);
  std::vector<bool> onRef;
  for (auto [b, e] = g.vertexRange(); b != e; ++b) {
    if (!isNonPath(g, *b)) continue;
    idMap[size_t(g.vdata(*b).kmerId)] = int32_t(onRef.size());
    onRef.push_back(g.vdata(*b).onRef);
  }
  const int32_t count = int32_t(onRef.size());
  const int non_path_vertex_num = count;
  ASM_CHECK(non_path_vertex_num > 0);
  pg.k = g.kmerSize;
  pg.kmers.clear();
  pg.paths.clear();
  pg.hitPool.clear();
  pg.hitCursor = -1;
  for (int32_t i = 0; i < count; ++i) pg.addKmer();
  for (int32_t i = 0; i < 2 * count; ++i) pg.allocHits(pg.k);
  builder.collectKmerOccurrences(idMap, pg.hitPool, count);
  for (int32_t u = 0; u < count; ++u) {
    KmerNode& n = pg.kmers[size_t(u)];
    n.isRef = onRef[size_t(u)];
    n.refHits = n.isRef ? u : -1;
    n.readHits = count + u;
  }
  KmerPathGraph& kmerPathGraph = pg;
  kmerPathGraph.ref_source = g.refSourceKmerId >= 0 ? idMap[size_t(g.refSourceKmerId)] : -1;
  kmerPathGraph.ref_sink = g.refSinkKmerId >= 0 ? idMap[size_t(g.refSinkKmerId)] : -1;
  ASM_CHECK(kmerPathGraph.ref_source >= 0);
  ASM_CHECK(kmerPathGraph.ref_sink >= 0);
  std::string seq;
  for (auto [b, e] = g.vertexRange(); b != e; ++b) {
    const V v = *b;
    if (!isNonPath(g, v)) continue;
    for (auto [ob, oe] = g.outEdges(v); ob != oe; ++ob) {
      seq = g.vdata(v).bases();
      V w = g.target(*ob);
      seq.push_back(g.vdata(w).lastBase());
      while (!isNonPath(g, w)) {
        w = g.target(*g.outEdges(w).first);
        seq.push_back(g.vdata(w).lastBase());
      }
      pg.addPath(idMap[size_t(g.vdata(v).kmerId)], idMap[size_t(g.vdata(w).kmerId)], seq, g.edata(*ob).isRef);
    }
  }
  pg.set_refidx_start_end();
}

void MultiKmerAssembler::fixupKmerPathGraph(KmerPathGraph& in, KmerPathGraph& out, std::vector<HaplotypeInfo>& haps,
                                            bool isoKmersToHaps, bool debug, bool clean, PruneParam& params,
                                            bool keepIsolatedPaths, bool hasLoop) {
  const int k = in.k, k1 = k + 1;
  if (debug) {
    fputs("prev kmerpath graph:\n", stderr);
    in.print(stderr);
  }
  out.k = k1;
  out.kmers.clear();
  out.paths.clear();
  out.hitCursor = int32_t(out.hitPool.size()) - 1;
  std::vector<std::pair<int32_t, int32_t>> pathMap(in.paths.size(), {-1, -1});
  std::vector<bool> tips(in.paths.size(), false);
  std::vector<KmerSeqRef> kmerSeq;
  kmerSeq.reserve(2 * in.paths.size());
  auto newKmer = [&](bool isRef, const KmerSeqRef& at) {
    int32_t x = out.addKmer();
    out.kmers[size_t(x)].isRef = isRef;
    kmerSeq.push_back(at);
    return x;
  };
  {
    MK_SAMPLED_TIMER(t, "kmerpath_add_lower_path");
    for (size_t j = 0; j < in.paths.size(); ++j) {
      KmerPath& p = in.paths[j];
      if (p.not_valid) continue;
      const int L = int(p.seq.size());
      const KmerNode& S = in.kmers[size_t(p.start_kmer_id)];
      const KmerNode& E = in.kmers[size_t(p.end_kmer_id)];
      if (L < 2 * k1 - 1 && (S.inPaths.empty() || E.outPaths.empty())) {
        if (debug) fprintf(stderr, "prevPath %d is a tip, len=%d.\n", int(j), L);
        tips[j] = true;
      }
      int32_t first, last;
      if (L == k1) {
        first = last = newKmer(p.isRef, {&in, int32_t(j), 0});
        out.kmers[size_t(first)].refStartAnchor = S.refStartAnchor;
        out.kmers[size_t(first)].refEndAnchor = E.refEndAnchor;
      } else {
        const int32_t np = int32_t(out.paths.size());
        first = newKmer(p.isRef, {&out, np, 0});
        out.kmers[size_t(first)].refStartAnchor = S.refStartAnchor;
        last = newKmer(p.isRef, {&out, np, L - k1});
        out.kmers[size_t(last)].refEndAnchor = E.refEndAnchor;
        const bool isRef = p.isRef;
        out.addPath(first, last, p.seq, isRef);
      }
      pathMap[j] = {first, last};
      if (p.isRef && p.start_kmer_id == in.ref_source) {
        out.ref_source = first;
        if (p.end_kmer_id == in.ref_sink) out.ref_sink = last;
      } else if (p.isRef && p.end_kmer_id == in.ref_sink) {
        out.ref_sink = last;
      }
    }
    if (debug) {
      fputs("After kmerpth add path:\n", stderr);
      out.print(stderr);
    }
  }
  {
    MK_SAMPLED_TIMER(t, "kmerpath_connect");
    std::vector<uint8_t> link;
    std::vector<int32_t> count;
    std::vector<int32_t> inRec, outRec, B, A;
    // The hit lists of inRec and outRec (deque elements stay in place).
    std::vector<std::vector<KmerHit>*> inList, outList;
    for (size_t K = 0; K < in.kmers.size(); ++K) {
      const KmerNode& node = in.kmers[K];
      if (node.not_valid) continue;
      const size_t nIn = node.inPaths.size(), nOut = node.outPaths.size();
      int32_t inBy[6], outBy[6];
      std::fill(inBy, inBy + 6, -1);
      std::fill(outBy, outBy + 6, -1);
      B.assign(nIn, -1);
      A.assign(nOut, -1);
      for (size_t i = 0; i < nIn; ++i) {
        B[i] = pathMap[size_t(node.inPaths[i])].second;
        if (B[i] >= 0) inBy[baseCode(kmerSeq[size_t(B[i])].bases()[0])] = int32_t(i);
      }
      for (size_t j = 0; j < nOut; ++j) {
        A[j] = pathMap[size_t(node.outPaths[j])].first;
        if (A[j] >= 0) outBy[baseCode(kmerSeq[size_t(A[j])].bases()[k1 - 1])] = int32_t(j);
      }
      link.assign(nIn * nOut, 0);
      auto collect = [&](int32_t hits, bool isRefHits) {
        inRec.assign(nIn, -1);
        outRec.assign(nOut, -1);
        for (size_t i = 0; i < nIn; ++i) inRec[i] = out.allocHits(k1);
        for (size_t j = 0; j < nOut; ++j) outRec[j] = out.allocHits(k1);
        inList.resize(nIn);
        outList.resize(nOut);
        for (size_t i = 0; i < nIn; ++i) inList[i] = &out.hitPool[size_t(inRec[i])].hits;
        for (size_t j = 0; j < nOut; ++j) outList[j] = &out.hitPool[size_t(outRec[j])].hits;
        const std::vector<KmerHit>& list = in.hitPool[size_t(hits)].hits;
        for (const KmerHit& h : list) {
          const GRAPH::ReadSequence& r = *h.read;
          const int o = h.offset;
          if (!(r.start <= o && o + k <= r.stop)) continue;
          int in_idx = -1, out_idx = -1;
          if (o > r.start) {
            in_idx = inBy[baseCode(r.bases[o - 1])];
            if (in_idx >= 0) inList[size_t(in_idx)]->push_back({h.read, o - 1});
          }
          if (o + k < r.stop) {
            out_idx = outBy[baseCode(r.bases[o + k])];
            if (out_idx >= 0) {
              outList[size_t(out_idx)]->push_back({h.read, o});
              if (in_idx >= 0) {
                if (isRefHits)
                  link[size_t(in_idx) * nOut + size_t(out_idx)] |= 2;
                else
                  ++count[size_t(in_idx) * nOut + size_t(out_idx)];
              }
            }
          }
          if (isRefHits) {
            if (o == r.start) {
              ASM_CHECK(out_idx >= 0);
              out.ref_source = A[size_t(out_idx)];
            }
            if (o + k == r.stop) {
              ASM_CHECK(in_idx >= 0);
              out.ref_sink = B[size_t(in_idx)];
            }
          }
        }
      };
      auto assign = [&](bool isRefHits) {
        for (size_t i = 0; i < nIn; ++i)
          if (B[i] >= 0 && !out.hitPool[size_t(inRec[i])].hits.empty())
            (isRefHits ? out.kmers[size_t(B[i])].refHits : out.kmers[size_t(B[i])].readHits) = inRec[i];
        for (size_t j = 0; j < nOut; ++j)
          if (A[j] >= 0 && !out.hitPool[size_t(outRec[j])].hits.empty())
            (isRefHits ? out.kmers[size_t(A[j])].refHits : out.kmers[size_t(A[j])].readHits) = outRec[j];
      };
      if (node.isRef && node.refHits != -1) {
        collect(node.refHits, true);
        assign(true);
      }
      if (node.readHits != -1) {
        count.assign(nIn * nOut, 0);
        collect(node.readHits, false);
        if (params.localPrune && !hasLoop && nIn > 0 && nOut > 0) {
          if (debug) {
            fprintf(stderr, "PrevKmer %d in_out_readcnt : ", int(K));
            for (int32_t c : count) fprintf(stderr, "%d ", c);
          }
          int64_t total = 0;
          for (int32_t c : count) total += c;
          if (total > 0)
            for (size_t i = 0; i < nIn; ++i) {
              int t = tips[size_t(node.inPaths[i])];
              for (size_t j = 0; j < nOut; ++j) {
                if (tips[size_t(node.outPaths[j])]) ++t;
                int32_t& c = count[i * nOut + j];
                if (params.isLowSupport(int(std::min<int64_t>(total, INT32_MAX)), c, t)) c = 0;
              }
            }
          if (debug) {
            fputs(" After localPrune : ", stderr);
            for (int32_t c : count) fprintf(stderr, "%d ", c);
            fputc('\n', stderr);
          }
        }
        for (size_t c = 0; c < count.size(); ++c)
          if (count[c] > 0) link[c] |= 1;
        assign(false);
      }
      if (clean && int32_t(K) != in.ref_source && int32_t(K) != in.ref_sink) {
        if (nIn == 1)
          for (size_t j = 0; j < nOut; ++j) link[j] |= 4;
        else if (nOut == 1)
          for (size_t i = 0; i < nIn; ++i) link[i * nOut] |= 4;
      }
      for (size_t i = 0; i < nIn; ++i)
        for (size_t j = 0; j < nOut; ++j) {
          const uint8_t f = link[i * nOut + j];
          if (!f || B[i] < 0 || A[j] < 0) continue;
          std::string seq(kmerSeq[size_t(B[i])].bases(), size_t(k1));
          seq.push_back(kmerSeq[size_t(A[j])].bases()[k1 - 1]);
          out.addPath(B[i], A[j], seq, f & 2);
          if (debug) fprintf(stderr, "link vertex %d to %d with flag %d\n", B[i], A[j], int(f));
        }
    }
    // A reference end that no step set keeps an index into the old graph:
    // the reference is lost at this k, and the caller gives up the region.
    auto lost = [&out](int32_t v) { return v < 0 || size_t(v) >= out.kmers.size() || out.kmers[size_t(v)].not_valid; };
    if (lost(out.ref_source) || lost(out.ref_sink)) {
      if (debug) fputs("reference lost in kmerpath graph\n", stderr);
      out.ref_source = out.ref_sink = -1;
      return;
    }
    out.set_refidx_start_end();
    if (debug) {
      fputs("After kmerpath add connect path:\n", stderr);
      out.print(stderr);
    }
  }
  {
    MK_SAMPLED_TIMER(t, "kmerpath_merge");
    // The bases of the isolated k-mers, taken before the merge moves them.
    std::vector<std::string> isoBases(out.kmers.size());
    for (size_t u = 0; u < out.kmers.size(); ++u)
      if (out.kmers[u].inPaths.empty() && out.kmers[u].outPaths.empty()) isoBases[u] = kmerSeq[u].rest();
    out.mergePassThroughKmers();
    for (size_t u = 0; u < out.kmers.size(); ++u) {
      KmerNode& n = out.kmers[u];
      if (n.not_valid || !n.inPaths.empty() || !n.outPaths.empty()) continue;
      if (isoKmersToHaps) haps.emplace_back(0, isoBases[u], bool(n.isRef), false, false);
      if (debug) fprintf(stderr, "remove iso kmer : %s\n", isoBases[u].c_str());
      n.not_valid = 1;
    }
    if (keepIsolatedPaths) {
      for (size_t pi = 0; pi < out.paths.size(); ++pi) {
        KmerPath& p = out.paths[pi];
        if (p.not_valid || p.isRef) continue;
        KmerNode& head = out.kmers[size_t(p.start_kmer_id)];
        KmerNode& tail = out.kmers[size_t(p.end_kmer_id)];
        ASM_CHECK(!head.not_valid);
        ASM_CHECK(!tail.not_valid);
        if (head.inPaths.empty() && head.outPaths.size() == 1 && tail.outPaths.empty() && tail.inPaths.size() == 1 &&
            !head.isRef && !tail.isRef) {
          haps.emplace_back(0, p.seq, p.isRef, bool(head.refStartAnchor), bool(tail.refEndAnchor));
          if (debug)
            fprintf(stderr, "remove iso path %d(%d-%d): %s\n", int(pi), p.start_kmer_id, p.end_kmer_id, p.seq.c_str());
          p.not_valid = true;
          head.not_valid = 1;
          tail.not_valid = 1;
        }
      }
    }
    if (debug) {
      fputs("After kmerpth merge path:\n", stderr);
      out.print(stderr);
    }
  }
}

KmerPathGraphResult* MultiKmerAssembler::buildKmerPathGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                                            int limit) {
  const bool dbgOut = dumpGraphs || (debugFlags & 4);
  const bool dbg4 = debugFlags & 4;
  const bool dumpMode = (debugFlags & 0x84) == 0x84;
  const std::string region = regionText(ref);
  auto result = std::make_unique<KmerPathGraphResult>();
  auto cur = std::make_unique<KmerPathGraph>();
  auto other = std::make_unique<KmerPathGraph>();
  {
    KMerFactory factory;
    IdFactory ids;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, reads, minKmerSize, false, dumpGraphs,
                                                char(minBaseQuality & 0xFF), 1, true, true);
    std::unique_ptr<SeqKmerGraph> graph;
    {
      MK_TIMER(t, "assemble_buildGraph");
      graph.reset(builder.buildGraphNoUniqueCheck(ids, debugFlags));
    }
    char name[1024];
    if (dbgOut) {
      snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", region.c_str(), minKmerSize);
      dumpKmerGraph(*graph, name);
    }
    {
      MK_TIMER(t, "assemble_kg_op1");
      if (pruneFactor >= 1) {
        for (auto [b, e] = graph->edgeRange(); b != e; ++b) graph->ecolor(*b) = boost::white_color;
        markSupportedChains(*graph, pruneFactor);
        std::vector<SeqKmerGraph::Edge> drop;
        for (auto [b, e] = graph->edgeRange(); b != e; ++b)
          if (graph->ecolor(*b) != boost::black_color) drop.push_back(*b);
        for (auto e : drop) graph->removeEdge(e);
        const auto source = referenceSource(*graph);
        std::vector<SeqKmerGraph::Vertex> lonely;
        for (auto [b, e] = graph->vertexRange(); b != e; ++b)
          if (graph->inDegree(*b) == 0 && graph->outDegree(*b) == 0 && *b != source) lonely.push_back(*b);
        for (auto v : lonely) graph->removeVertex(v);
      }
    }
    int non_path_vertex_num = 0;
    for (auto [b, e] = graph->vertexRange(); b != e; ++b) non_path_vertex_num += isNonPath(*graph, *b);
    if (dbgOut) {
      snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", region.c_str(),
               minKmerSize, pruneFactor, non_path_vertex_num);
      dumpKmerGraph(*graph, name);
    }
    if (non_path_vertex_num > maxNonPathVertexNum || non_path_vertex_num == 0 || graph->refSourceKmerId < 0 ||
        graph->refSinkKmerId < 0) {
      if (non_path_vertex_num > maxNonPathVertexNum) {
        snprintf(name, sizeof name, "failed to assemble %s due to big non_path_vertex_num %d\n", region.c_str(),
                 non_path_vertex_num);
        if (hcAssemblerLogger().level > 0) hcAssemblerLogger().write(Logger::kWarning, "%s", name);
      }
      return result.release();
    }
    {
      MK_TIMER(t, "assemble_convert_kmergarph");
      convertKmerGraphToKmerPathGraph(factory, *graph, *cur, builder);
    }
    if (dbgOut) {
      fputs("Converted ", stderr);
      cur->print(stderr);
    }
    if (dumpMode) dumpPathGraph(*cur, region);
  }
  result->haps = new std::vector<HaplotypeInfo>();
  result->initHapCnt = sat_cast<int32_t>(double(cur->countHaplotypes()));
  if (limit > 0 && result->initHapCnt > limit) {
    result->graph = cur.release();
    return result.release();
  }
  int k = minKmerSize;
  // The largest k the growth may reach (see boundKmerGrowth).
  const int growthLimit =
      boundKmerGrowth ? std::max(minKmerSize, errorFreeKmerBound(readErrorRate, minErrorFreeShare)) : INT32_MAX;
  bool checkLoop = true, longIndelMode = false;
  int nextChange = 0;
  const int refLen = int(ref.length);
  auto finishWith = [&](std::unique_ptr<KmerPathGraph>& g) {
    if (adaptivePruning) {
      g->adaptive_pruneGraph(pruneMaxVars, pruneInitErr, pruneMinLod, pruneMinSeedLod);
      if (dbg4) {
        fputs("After adaptive_pruneGraph : \n", stderr);
        g->print(stderr);
      }
    }
    result->status = 2;
    result->graph = g.release();
    return result.release();
  };
  for (;;) {
    bool hasLoop = false, needFix = false;
    bool tested = true;
    if (checkLoop) {
      hasLoop = cur->hasLoop();
      if (hasLoop) {
        if (dbg4) {
          fputs("Graph has loop\n", stderr);
          if (longIndelMode) fputs("Graph has long indel\n", stderr);
        }
        needFix = true;
      } else {
        const bool longIndel = cur->hasLongIndel(maxIndelLen);
        if (dbg4 && longIndel) fputs("Graph has long indel\n", stderr);
        needFix = longIndelMode = longIndel;
      }
    } else if (longIndelMode) {
      const bool longIndel = cur->hasLongIndel(maxIndelLen);
      if (dbg4 && longIndel) fputs("Graph has long indel\n", stderr);
      needFix = longIndelMode = longIndel;
    } else {
      if (k >= refLen) {
        if (dumpMode) dumpPathGraph(*cur, region);
        return finishWith(cur);
      }
      tested = false;
    }
    bool toFix = false;
    if (tested) {
      if (dumpMode && hasLoop != checkLoop) dumpPathGraph(*cur, region);
      if (k >= refLen) {
        other.reset();
        if (dumpMode) dumpPathGraph(*cur, region);
        if (hasLoop) {
          if (dbg4) fputs("Failed to assemble, still has loop!\n", stderr);
          result->graph = cur.release();
          return result.release();
        }
        return finishWith(cur);
      }
      checkLoop = hasLoop;
      toFix = needFix;
    }
    const bool clean = !needFix;
    if (!toFix && estimateMode > 0) {
      const uint64_t n = cur->countHaplotypes();
      if (n <= uint64_t(std::max(maxHapCnt, 0))) return finishWith(cur);
      if (dbg4) fprintf(stderr, "Graph has %llu haps, too complex\n", (unsigned long long)n);
    }
    {
      MK_SAMPLED_TIMER(t, "assemble_kp_fixup");
      k = k + 1;
      fixupKmerPathGraph(*cur, *other, *result->haps, maxKmerSize / 3 <= k, dbgOut, clean, param, keepIsolatedPaths,
                         hasLoop);
    }
    if (other->ref_source < 0 || other->ref_sink < 0) {
      if (dbg4) fputs("Failed to assemble, reference lost!\n", stderr);
      return result.release();
    }
    if (dumpMode && k % 10 == 0) dumpPathGraph(*other, region);
    if (needFix) {
      std::swap(cur, other);
      continue;
    }
    if (maxKmerSize <= 0) {
      checkLoop = longIndelMode = false;
      std::swap(cur, other);
      continue;
    }
    if (maxKmerSize < k) return finishWith(other);
    if (growthLimit <= k) return finishWith(other);
    checkLoop = longIndelMode = false;
    if (nextChange < k) {
      nextChange = next_kmersize_top_change(*other, maxKmerSize);
      if (dbg4) fprintf(stderr, "next_kmersize_top_change is %d\n", nextChange);
      if (nextChange >= maxKmerSize) return finishWith(other);
    }
    std::swap(cur, other);
  }
}

void MultiKmerAssembler::finishAssembly(const KmerPathGraphResult& result, const Haplotype& ref, AssemblyResultSet& out,
                                        const GRAPH::ReadSequenceList& reads) {
  Logger& log = hcAssemblerLogger();
  if (ref.length == 0) {
    if (log.level > 0) log.write(Logger::kWarning, "Warning in Smith-Waterman: zero ref length");
    return;
  }
  const std::string region = regionText(ref);
  std::vector<HaplotypeInfo> haps;
  const uint64_t n = result.graph->countHaplotypes();
  PhasedWalks walks;
  const bool phased =
      phaseOverflow && n > uint64_t(std::max(maxHapCnt, 0)) &&
      phasedWalks(*result.graph, rejoinWalks, std::min(phaseAlternatives, (std::max(maxHapCnt, 0) - 3) / 2), walks);
  if (phased) {
    // Too many paths to choose among by whole reads: the reference and the
    // two read-phased walks stand for them, in the order the enumeration
    // would list them (see enumerationOrder).
    std::array<const PhasedWalk*, 3> order = {&walks.ref, &walks.first, &walks.second};
    for (size_t i = 1; i < order.size(); ++i)
      for (size_t j = i; j > 0 && enumerationOrder(*result.graph, order[j]->paths, order[j - 1]->paths) < 0; --j)
        std::swap(order[j], order[j - 1]);
    std::vector<const PhasedWalk*> all(order.begin(), order.end());
    for (const PhasedWalk& w : walks.others) all.push_back(&w);
    for (const PhasedWalk* w : all) {
      if (w->paths.empty()) continue;
      HaplotypeInfo h(0, w->bases, w == &walks.ref, true, w->toSink);
      bool seen = false;
      for (const HaplotypeInfo& o : haps) seen |= o.bases == h.bases;
      if (!seen) haps.push_back(std::move(h));
    }
  } else if (n > kMaxEnumeratedHaplotypes) {
    char buf[1024];
    snprintf(buf, sizeof buf, "skip enumerateHaplotypes %s due to big hap number %lu\n", region.c_str(),
             (unsigned long)n);
    if (log.level > 0) log.write(Logger::kWarning, "%s", buf);
    return;
  }
  if (!phased) result.graph->enumerateHaplotypes(haps, debugFlags & 4);
  if (!phased && result.haps) haps.insert(haps.end(), result.haps->begin(), result.haps->end());
  if (int64_t(haps.size()) > maxHapCnt) {
    const uint64_t product = uint64_t(reads.sequences.size()) * haps.size();
    if (product > 99999999) {
      char buf[1024];
      snprintf(buf, sizeof buf, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
               region.c_str(), (unsigned long)reads.sequences.size(), (unsigned long)haps.size());
      if (log.level > 0) log.write(Logger::kWarning, "%s", buf);
    } else {
      MK_TIMER(t, "selectHaplotype");
      std::vector<const char*> bases;
      for (const HaplotypeInfo& h : haps) bases.push_back(h.bases.c_str());
      std::vector<HapCoverInfo> cover;
      evaluateHaps(reads, bases, cover);
      std::vector<HaplotypeInfo> kept;
      for (int i = 0; i < maxHapCnt && size_t(i) < cover.size(); ++i) kept.push_back(haps[size_t(cover[size_t(i)].index)]);
      haps.swap(kept);
    }
  }
  if (padLength != 0) handleAnchor(ref, haps);
  // The reference path must span the whole reference; when the graph lost
  // part of it (its source or sink moved inside the reference), the region
  // is given up like one whose reference ends are lost.
  for (const HaplotypeInfo& h : haps)
    if (h.isRef && h.bases.size() != size_t(ref.length)) {
      if (debugFlags & 4) fputs("Failed to assemble, reference lost!\n", stderr);
      return;
    }
  MK_TIMER(t, "assemble_computecigar");
  if (coalignHap)
    computeCigarIterative(haps, out, ref, int(debugFlags));
  else
    computeCigar(reads, haps, out, ref, minKmerSize, recoverMiddleSc, maxDangling, pruneFactor, int(debugFlags));
}

KmerPathGraphResult* MultiKmerAssembler::buildFinalKmerPathGraph(const GRAPH::ReadSequenceList& reads,
                                                                 const Haplotype& ref) {
  const int avgReadLen = reads.count > 0 ? int(reads.totalBases / reads.count) : 0;
  const int savedPruneFactor = pruneFactor;
  const int regionSize = ref.loc.stop - ref.loc.start;
  std::unique_ptr<KmerPathGraphResult> result;
  for (;;) {
    {
      MK_TIMER(t, "estimateParameter");
      if (estimateMode > 0) {
        estimatePruneAndKmer(dp, avgReadLen, std::min(regionSize, avgReadLen), minKmerSize, pruneFactor, reads);
        maxKmerSize = regionSize;
        minKmerSize = std::min(minKmerSize, regionSize - 1);
      } else {
        if (param.depthThreshold <= dp && pruneFactor < dp) estimateByReadLength(avgReadLen);
        minKmerSize = std::min(minKmerSize, regionSize - 1);
        maxKmerSize = std::min(reads.longest, regionSize);
      }
    }
    if (debugFlags & 4)
      fprintf(stderr,
              "MultiKmerAssembler::runLocalAssembly_ dp=%d af=%f avgReadLen=%d minKmerSize=%d pruneFactor=%d "
              "maxHapCnt=%d\n",
              dp, param.Af, avgReadLen, minKmerSize, pruneFactor, maxHapCnt);
    const int limit = (hapLimit > 0 && pruneFactor == 1 && param.MissingRate < 0.05) ? hapLimit : -1;
    if (minKmerSize < 1) break;  // a region too short for any k-mer
    {
      MK_TIMER(t, "assemble");
      result.reset(buildKmerPathGraph(reads, ref, limit));
    }
    if (limit == -1 || result->status != 0) break;
    param.MissingRate *= 10;
    param.log10MissingRate = std::log10(param.MissingRate);
    result.reset();
    pruneFactor = savedPruneFactor;
  }
  return result.release();
}

void MultiKmerAssembler::runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                           AssemblyResultSet& out) {
  const int avgReadLen = reads.count > 0 ? int(reads.totalBases / reads.count) : 0;
  const int regionSize = ref.loc.stop - ref.loc.start;
  std::unique_ptr<KmerPathGraphResult> result(buildFinalKmerPathGraph(reads, ref));
  out.add(&ref);
  if (result && result->status == 2) {
    {
      MK_TIMER(t, "findHaplotype");
      finishAssembly(*result, ref, out, reads);
    }
    if (debugFlags != 0)
      fprintf(stderr,
              "#%s regionSize %d dp %d af %f avgReadLen %d minKmerSize %d pruneFactor %d maxHapCnt %d initHapCnt %d "
              "finalK %d graphHapCnt %llu finalHapCnt %d\n",
              regionText(ref).c_str(), regionSize, dp, param.Af, avgReadLen, minKmerSize, pruneFactor, maxHapCnt,
              result->initHapCnt, result->graph->k, (unsigned long long)result->graph->countHaplotypes(),
              int(out.haplotypes.size()));
  }
}
