// Reads and the reference as walks through a finished path graph: exact
// seeds of k + 1 bases, extended base by base along their vertex and
// chained through the k bases neighbouring vertices share.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadThread.h"
#include "readdata/read.h"

using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;

namespace {

// One exact match between a sequence and a vertex; both ranges have the same length because they
// are extended together.
struct SeedAlign {
  int32_t soff;   // first matching base in the sequence
  int32_t eoff;   // one past the last
  int32_t uid;    // vertex of the match
  int32_t usoff;  // first matching base in the vertex sequence
  int32_t ueoff;  // one past the last
};

// Every string of k + 1 bases of every valid vertex; a string seen again
// (higher uid, or a later offset) replaces the earlier entry.
class SeedIndex {
 public:
  explicit SeedIndex(const KmerPathGraph& g) : g_(g), k_(g.k), seedSize_(g.k + 1) {
    // The seeds are counted first so that the map can reserve its full size. Its keys are views
    // into the vertex sequences, so the graph must stay unchanged while the index is in use.
    size_t n = 0;
    for (const KmerPath& p : g.paths)
      if (!p.not_valid && int(p.seq.size()) >= seedSize_) n += p.seq.size() - size_t(seedSize_) + 1;
    map_.reserve(n);
    for (size_t u = 0; u < g.paths.size(); ++u) {
      const KmerPath& p = g.paths[u];
      if (p.not_valid) continue;
      for (int j = 0; j + seedSize_ <= int(p.seq.size()); ++j)
        map_[std::string_view(p.seq.data() + j, size_t(seedSize_))] = {int32_t(u), j};
    }
  }

  int seedSize() const { return seedSize_; }

  // The chained seed matches of s over [start, end).
  void align(const char* s, int start, int end, std::vector<SeedAlign>& out) const {
    out.clear();
    if (seedSize_ < 1) return;
    int p = start;
    while (p + seedSize_ <= end) {
      auto it = map_.find(std::string_view(s + p, size_t(seedSize_)));
      if (it == map_.end()) {
        ++p;
        continue;
      }
      SeedAlign a{p, p + seedSize_, it->second.first, it->second.second, it->second.second + seedSize_};
      const std::string& vs = g_.paths[size_t(a.uid)].seq;
      // The match grows to the right only, until a base differs or the vertex or the window ends.
      while (a.ueoff < int(vs.size()) && a.eoff < end && s[a.eoff] == vs[size_t(a.ueoff)]) {
        ++a.eoff;
        ++a.ueoff;
      }
      out.push_back(a);
      // Neighbouring vertices share k bases, so the next seed starts k bases back and includes one
      // new base. With k = 3, vertices ACGTA and GTACC and the sequence ACGTACC, the first match
      // ends at 5, the next seed GTAC starts at 2, and the second match ends at 7. A match has at
      // least k + 1 bases, so p moves forward by at least one.
      p = a.eoff - k_;
    }
  }

 private:
  const KmerPathGraph& g_;
  int k_;
  int seedSize_;
  std::unordered_map<std::string_view, std::pair<int32_t, int32_t>> map_;
};

}  // namespace

void MultiKmerAssembler::mapRef2Graph(const KmerPathGraph& graph, const char* bases, size_t length,
                                      ReadThread& out) {
  SeedIndex index(graph);
  std::vector<SeedAlign> aligns;
  index.align(bases, 0, int(length), aligns);
  const int seedSize = index.seedSize();
  out.clear();
  for (size_t i = 0; i < aligns.size(); ++i) {
    // The reference must continue from vertex to vertex without a gap: each match has to start
    // exactly k bases before the previous one ends. A position skipped by align between two
    // matches breaks this and fails the check.
    if (i > 0 && !(aligns[i - 1].eoff == (int)(aligns[i].soff + seedSize - 1)))
      asm_check_failed("aligns[i-1].eoff == (int)(aligns[i].soff+seedSize-1)", __FILE__, __LINE__,
                       __PRETTY_FUNCTION__);
    out.push_back(size_t(aligns[i].uid));
  }
  if (!aligns.empty()) out.uoff = aligns[0].usoff;
  // The walk is recorded as spanning the whole reference, whatever range the matches cover.
  out.soff = 0;
  out.eoff = int32_t(length);
}

void MultiKmerAssembler::mapReads2Graph(const KmerPathGraph& graph, const std::vector<ReadClip>& clips,
                                        std::vector<ReadThread>& out) {
  out.clear();
  // Results keep the index of their clip; a clip without any seed match leaves an empty walk,
  // which the later steps test for.
  out.resize(clips.size());
  SeedIndex index(graph);
  const int seedSize = index.seedSize();
  std::vector<SeedAlign> aligns;
  for (size_t w = 0; w < clips.size(); ++w) {
    const ReadClip& c = clips[w];
    const char* s = reinterpret_cast<const char*>(c.read->getBases());
    index.align(s, c.soff, c.eoff, aligns);
    if (aligns.empty()) continue;
    // The longest run of contiguous records; the earlier one on equal spans.
    size_t best = 0, bestEnd = 1, runStart = 0;
    int bestSpan = -1;
    for (size_t i = 1; i <= aligns.size(); ++i) {
      // The extra round with i equal to the size closes the last run. With k = 3, matches [0, 6),
      // [3, 9) and [12, 20) form two runs, since 6 equals 3 + 3 but 9 is not 12 + 3. Their spans
      // are 9 and 8, so the first two matches become the walk.
      if (i < aligns.size() && aligns[i - 1].eoff == aligns[i].soff + seedSize - 1) continue;
      const int span = aligns[i - 1].eoff - aligns[runStart].soff;
      if (span > bestSpan) {
        bestSpan = span;
        best = runStart;
        bestEnd = i;
      }
      runStart = i;
    }
    ReadThread& rt = out[w];
    for (size_t i = best; i < bestEnd; ++i) rt.push_back(size_t(aligns[i].uid));
    rt.uoff = aligns[best].usoff;
    rt.soff = aligns[best].soff;
    rt.eoff = aligns[bestEnd - 1].eoff;
  }
}

void MultiKmerAssembler::getStartReadIndex(const KmerPathGraph& graph, const std::vector<ReadThread>& threads,
                                           std::vector<std::vector<size_t>>& out) {
  // Old lists are emptied before the resize because it keeps existing elements. Walks are then
  // added in ascending index order under their first vertex, and empty walks are left out.
  for (std::vector<size_t>& l : out) l.clear();
  out.resize(graph.paths.size());
  for (size_t b = 0; b < threads.size(); ++b)
    if (!threads[b].empty()) {
      ASM_CHECK(threads[b].front() < out.size());
      out[threads[b].front()].push_back(b);
    }
}

void MultiKmerAssembler::getMateIndex(const std::vector<ReadClip>& clips, std::vector<int32_t>& out) {
  out.assign(clips.size(), -1);
  std::unordered_map<const char*, int32_t, ReadNameHash, ReadNameEqual> seen;
  seen.reserve(clips.size());
  for (size_t i = 0; i < clips.size(); ++i) {
    const Read* r = clips[i].read;
    // In SAM flags these bits mark secondary, duplicate and supplementary alignments; such windows
    // keep -1 and cannot become a mate.
    if (r->flag & (0x100 | 0x400 | 0x800)) continue;
    auto [it, fresh] = seen.emplace(r->name, int32_t(i));
    if (fresh) continue;
    // The map keeps the first window of a name, and a later one is linked to it in both
    // directions.
    out[i] = it->second;
    out[size_t(it->second)] = int32_t(i);
  }
}

namespace pathroute {

void applyPairingRule(const std::vector<ReadThread>& threads, std::vector<int32_t>& mates) {
  for (size_t i = 0; i < mates.size(); ++i) {
    const int32_t m = mates[i];
    if (m == -1) continue;
    // Both entries are cleared together so that the partner does not keep pointing at a window
    // that has lost its mate. The two vectors must be indexed by the same windows.
    if (threads[i].empty() || threads[size_t(m)].empty()) {
      mates[i] = -1;
      mates[size_t(m)] = -1;
    }
  }
}

void printWalk(FILE* f, const std::vector<size_t>& walk, bool comma) {
  for (size_t i = 0; i < walk.size(); ++i) {
    if (comma)
      fprintf(f, "%d,", int(walk[i]));
    else
      fprintf(f, i ? ",%d" : "%d", int(walk[i]));
  }
}

void printReadListing(FILE* f, const std::vector<ReadClip>& clips, const std::vector<ReadThread>& threads,
                      const std::vector<int32_t>& mates) {
  fputs("Valid readthread pairs : \n", f);
  int pairs = 0;
  for (size_t i = 0; i < mates.size(); ++i) {
    const int32_t m = mates[i];
    // Passes over windows without a mate (-1) and over the higher index of a pair, so a mutual
    // pair is printed once, from its lower index.
    if (m <= int32_t(i)) continue;
    fprintf(f, "RC%d-%d %s ", int(i), m, clips[i].read->name);
    printWalk(f, threads[i], true);
    fputs(" => ", f);
    printWalk(f, threads[size_t(m)], true);
    fputc('\n', f);
    ++pairs;
  }
  fprintf(f, "Total %d valid readthread pairs\n", pairs);
  fputs("Other readthread :\n", f);
  for (size_t i = 0; i < mates.size(); ++i) {
    // This part also lists windows whose own walk is fine but whose mate is missing or was removed
    // by applyPairingRule.
    if (mates[i] != -1) continue;
    fprintf(f, "RC%d %s ", int(i), clips[i].read->name);
    printWalk(f, threads[i], true);
    fputc('\n', f);
  }
}

HaplotypeInfo haplotypeOfPath(const KmerPathGraph& graph, const std::vector<size_t>& path, double score) {
  ASM_CHECK(!path.empty());
  HaplotypeInfo h;
  h.score = score;
  h.bases = graph.paths[path[0]].seq;
  for (size_t i = 1; i < path.size(); ++i) {
    const std::string& path_seq = graph.paths[path[i]].seq;
    // Each further vertex must add at least one base beyond the k it shares with its predecessor.
    // With k = 3, ACGTA followed by GTACC gives ACGTACC.
    ASM_CHECK((int)path_seq.size() > graph.k);
    h.bases.append(path_seq, size_t(graph.k), std::string::npos);
  }
  // The ends are recognised by k-mer id, not by vertex index: the first vertex's starting k-mer
  // and the last vertex's ending k-mer are compared with the reference's.
  h.is_start = graph.paths[path.front()].start_kmer_id == graph.ref_source;
  h.is_end = graph.paths[path.back()].end_kmer_id == graph.ref_sink;
  return h;
}

}  // namespace pathroute
