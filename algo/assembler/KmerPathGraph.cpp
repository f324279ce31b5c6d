/*
 * Stores a graph of k-mers joined by base strings, tests it for cycles and long indels, counts
 * reads on it, compacts it and spells out its haplotypes. K-mers and paths refer to each other by
 * index, so removal only sets a mark and the indexes stay good. Reference positions must be set
 * before the indel test, which measures against them. The cycle and indel searches share the color
 * field and each resets it first, so they cannot be interleaved. The two haplotype walks keep
 * their own state and finish a k-mer's successors before the k-mer itself.
 */
#include "algo/assembler/KmerPathGraph.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "algo/assembler/AsmCheck.h"

namespace GRAPH {

namespace {

// Tests before adding, since the unsigned sum would wrap to a small number instead of stopping at
// the top.
uint64_t satAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

KmerPathGraph::~KmerPathGraph() = default;

int32_t KmerPathGraph::addKmer() {
  kmers.emplace_back();
  return int32_t(kmers.size() - 1);
}

// Both k-mers must already exist and the bases must be longer than k, because other methods index
// the base just past the first k-mer. A path from a k-mer to itself is entered in both lists of
// that k-mer.
void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef) {
  paths.emplace_back();
  KmerPath& curr = paths.back();
  curr.seq.swap(seq);
  seq.clear();
  curr.start_kmer_id = start_kmer_id;
  curr.end_kmer_id = end_kmer_id;
  curr.isRef = isRef;
  ASM_CHECK((int)curr.seq.size() > k);
  ASM_CHECK(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size());
  ASM_CHECK(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size());
  const int32_t idx = int32_t(paths.size() - 1);
  kmers[size_t(start_kmer_id)].outPaths.push_back(idx);
  kmers[size_t(end_kmer_id)].inPaths.push_back(idx);
}

// Records 0 to hitCursor are free and are handed out from the top down, keeping the capacity of
// their vectors. After clear() with three records in the pool, calls return 2, 1 and 0, and the
// next one appends record 3.
int32_t KmerPathGraph::allocHits(int kk) {
  if (hitCursor >= 0) {
    KmerHits& h = hitPool[size_t(hitCursor)];
    h.hits.clear();
    h.k = kk;
    return hitCursor--;
  }
  hitPool.emplace_back();
  hitPool.back().k = kk;
  return int32_t(hitPool.size() - 1);
}

// Leaves k, ref_source and ref_sink as they were, so they must be set again before the next graph
// is searched.
void KmerPathGraph::clear() {
  kmers.clear();
  paths.clear();
  hitCursor = int32_t(hitPool.size()) - 1;
}

int32_t KmerPathGraph::validKmerCount() const {
  int32_t n = 0;
  for (const KmerNode& u : kmers) n += !u.not_valid;
  return n;
}

int32_t KmerPathGraph::validPathCount() const {
  int32_t n = 0;
  for (const KmerPath& p : paths) n += !p.not_valid;
  return n;
}

// Needs the reference hits filled in and both reference ends still valid. A k-mer that occurs
// several times in the reference takes the offset of its first hit. An anchor is set only for
// exactly one hit, as a repeated k-mer does not pin down the end of the window. Anchors are set
// here but not reset.
void KmerPathGraph::set_refidx_start_end() {
  ASM_CHECK(ref_source >= 0);
  ASM_CHECK(ref_sink >= 0);
  ASM_CHECK(!kmers[ref_source].not_valid);
  ASM_CHECK(!kmers[ref_sink].not_valid);
  for (KmerNode& u : kmers)
    if (u.refHits != -1 && u.isRef && !hitPool[size_t(u.refHits)].hits.empty())
      u.pos = hitPool[size_t(u.refHits)].hits[0].offset;
  KmerNode& s = kmers[size_t(ref_source)];
  if (s.refHits != -1 && hitPool[size_t(s.refHits)].hits.size() == 1) s.refStartAnchor = 1;
  KmerNode& e = kmers[size_t(ref_sink)];
  if (e.refHits != -1 && hitPool[size_t(e.refHits)].hits.size() == 1) e.refEndAnchor = 1;
}

// Depth-first search in which color 1 means the k-mer is on the current stack, so a path leading
// to such a k-mer closes a cycle. A k-mer of color 2 has been fully explored and needs no second
// visit.
bool KmerPathGraph::hasLoop() {
  for (KmerPath& p : paths) p.onLoop = false;
  for (KmerNode& u : kmers) u.color = 0;
  struct Frame {
    int32_t u;
    size_t next;
    bool noted;
  };
  std::vector<Frame> stack;
  bool any = false;
  // Starts from each valid k-mer that is still new, so cycles that cannot be reached from the
  // reference source are found too.
  for (size_t root = 0; root < kmers.size(); ++root) {
    if (kmers[root].not_valid || kmers[root].color != 0) continue;
    kmers[root].color = 1;
    stack.push_back({int32_t(root), 0, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      KmerNode& u = kmers[size_t(f.u)];
      if (f.next < u.outPaths.size()) {
        KmerPath& p = paths[size_t(u.outPaths[f.next++])];
        KmerNode& v = kmers[size_t(p.end_kmer_id)];
        if (v.color == 1) {
          p.onLoop = true;
          f.noted = true;
        } else if (v.color == 0) {
          v.color = 1;
          // The push may reallocate the stack and leave f dangling, so nothing may use f between
          // here and the next turn of the loop.
          stack.push_back({p.end_kmer_id, 0, false});
        }
        continue;
      }
      u.color = 2;
      const bool found = f.noted;
      stack.pop_back();
      if (found) {
        any = true;
        // Hands the finding to the parent frame, so it travels up to the root of this search.
        if (!stack.empty()) stack.back().noted = true;
      }
    }
  }
  return any;
}

// Covers just the k-mers reachable from ref_source, and returns false when there is no source.
// Call set_refidx_start_end first, because the positions of reference k-mers are read here and not
// computed.
bool KmerPathGraph::hasLongIndel(int maxIndelLen) {
  for (KmerNode& u : kmers) u.color = 0;
  if (ref_source < 0) return false;
  struct Frame {
    int32_t u;
    size_t next;
  };
  std::vector<Frame> stack;
  kmers[size_t(ref_source)].color = 1;
  stack.push_back({ref_source, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    KmerNode& u = kmers[size_t(f.u)];
    if (f.next >= u.outPaths.size()) {
      u.color = 2;
      stack.pop_back();
      continue;
    }
    const KmerPath& p = paths[size_t(u.outPaths[f.next++])];
    KmerNode& v = kmers[size_t(p.end_kmer_id)];
    // The number of k-mer steps from start to end. With k = 10, a path of 25 bases takes 15 steps;
    // if it joins reference offsets 100 and 130, the distance is 30, and with maxIndelLen 10 the
    // 15 steps fall below 20, so the indel is too long.
    const int64_t steps = int64_t(p.seq.size()) - k;
    // A non-reference target is compared once it is done. While it is still open the path closes a
    // cycle, and its position says nothing about the distance spanned.
    if (!p.isRef && (v.isRef || v.color == 2)) {
      const int64_t d = int64_t(v.pos) - int64_t(u.pos);
      if (steps < d - maxIndelLen || steps > d + maxIndelLen) return true;
    }
    if (v.color == 0) {
      // Reference k-mers keep their true offset; others get the distance along the first path that
      // reached them. The sum is clamped because pos has 32 bits.
      if (!v.isRef) v.pos = int32_t(std::clamp<int64_t>(int64_t(u.pos) + steps, INT32_MIN, INT32_MAX));
      v.color = 1;
      stack.push_back({p.end_kmer_id, 0});
    }
  }
  return false;
}

// Assigns reads to paths by one neighbouring base: the base before the k-mer selects the in-path,
// the base after it the out-path. If two paths on one side share that base, the later one in the
// list gets the reads.
void KmerPathGraph::countReadSupport() {
  for (KmerPath& p : paths) p.headReads = p.tailReads = 0;
  for (KmerNode& u : kmers) {
    if (u.not_valid) continue;
    u.depth = 0;
    int32_t inBy[6], outBy[6];
    std::fill(inBy, inBy + 6, -1);
    std::fill(outBy, outBy + 6, -1);
    for (int32_t pi : u.inPaths) {
      const std::string& s = paths[size_t(pi)].seq;
      // The base just before the end k-mer. With k = 3 and ACGTA the end k-mer is GTA, and index 5
      // - 1 - 3 = 1 gives C.
      inBy[baseCode(s[s.size() - 1 - size_t(k)])] = pi;
    }
    for (int32_t pi : u.outPaths) outBy[baseCode(paths[size_t(pi)].seq[size_t(k)])] = pi;
    if (u.readHits == -1) continue;
    const KmerHits& h = hitPool[size_t(u.readHits)];
    u.depth = int64_t(h.hits.size());
    for (const KmerHit& hit : h.hits) {
      const ReadSequence& r = *hit.read;
      // Bases outside [start, stop) are not used as evidence, so a k-mer at the edge of the read's
      // range supports no path on that side.
      if (hit.offset > r.start) {
        int32_t pi = inBy[baseCode(r.bases[hit.offset - 1])];
        if (pi >= 0) ++paths[size_t(pi)].tailReads;
      }
      if (hit.offset + k < r.stop) {
        int32_t pi = outBy[baseCode(r.bases[hit.offset + k])];
        if (pi >= 0) ++paths[size_t(pi)].headReads;
      }
    }
  }
}

// A single pass is enough to collapse a chain, since each step rewires the far neighbour before
// that one is visited. The reference ends are kept because ref_source and ref_sink hold their
// indexes. Read counts are not combined, so run countReadSupport again afterwards.
void KmerPathGraph::mergePassThroughKmers() {
  for (size_t ui = 0; ui < kmers.size(); ++ui) {
    KmerNode& u = kmers[ui];
    if (u.not_valid || int32_t(ui) == ref_source || int32_t(ui) == ref_sink) continue;
    if (u.inPaths.size() != 1 || u.outPaths.size() != 1) continue;
    const int32_t e = u.inPaths[0], d = u.outPaths[0];
    KmerPath& E = paths[size_t(e)];
    KmerPath& D = paths[size_t(d)];
    if (e == d) {
      E.seq.append(std::string(D.seq, size_t(k)));
    } else {
      // Skips the k bases both paths share. With k = 3, ACGTA and GTACC join at GTA to give
      // ACGTACC.
      E.seq.append(D.seq, size_t(k), std::string::npos);
    }
    if (e < d) {
      E.end_kmer_id = D.end_kmer_id;
      E.isRef = E.isRef && D.isRef;
      D.not_valid = true;
      // Replaces the index in place, so the order of the neighbour's list is kept.
      for (int32_t& x : kmers[size_t(D.end_kmer_id)].inPaths)
        if (x == d) x = e;
    } else {
      // The joined bases were built in E, but D has the lower index and survives, so it takes them
      // over.
      E.seq.swap(D.seq);
      D.start_kmer_id = E.start_kmer_id;
      D.isRef = D.isRef && E.isRef;
      E.not_valid = true;
      for (int32_t& x : kmers[size_t(E.start_kmer_id)].outPaths)
        if (x == e) x = d;
    }
    u.not_valid = 1;
  }
}

// The count of a k-mer is the sum over its out-paths of the counts of their ends, and a k-mer
// without out-paths counts 1. Two paths from A to B and two from B to C give C 1, B 2 and A 4.
// Each k-mer is solved once, so the cost stays linear even when the count is huge.
uint64_t KmerPathGraph::countHaplotypes() {
  const size_t n = kmers.size();
  std::vector<uint64_t> memo(n, 0);
  std::vector<uint8_t> state(n, 0);  // 0 new, 1 in progress, 2 done
  struct Frame {
    int32_t u;
    size_t next;
    uint64_t sum;
  };
  std::vector<Frame> stack;
  auto count = [&](int32_t root) -> uint64_t {
    if (state[size_t(root)] == 2) return memo[size_t(root)];
    if (state[size_t(root)] == 1) return 1;
    state[size_t(root)] = 1;
    stack.push_back({root, 0, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const KmerNode& u = kmers[size_t(f.u)];
      if (f.next < u.outPaths.size()) {
        const int32_t v = paths[size_t(u.outPaths[f.next++])].end_kmer_id;
        if (state[size_t(v)] == 2) {
          f.sum = satAdd(f.sum, memo[size_t(v)]);
        } else if (state[size_t(v)] == 1) {
          // A path back into an open k-mer counts as one, which ends the walk around a cycle.
          f.sum = satAdd(f.sum, 1);
        } else {
          state[size_t(v)] = 1;
          stack.push_back({v, 0, 0});
        }
        continue;
      }
      const uint64_t c = u.outPaths.empty() ? 1 : std::max<uint64_t>(f.sum, 0);
      memo[size_t(f.u)] = c == 0 ? 1 : c;
      // A k-mer all of whose out-paths lead into open searches still counts.
      state[size_t(f.u)] = 2;
      const uint64_t done = memo[size_t(f.u)];
      stack.pop_back();
      if (!stack.empty()) stack.back().sum = satAdd(stack.back().sum, done);
    }
    return memo[size_t(root)];
  };
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const KmerNode& u = kmers[i];
    if (u.not_valid) continue;
    // The reference source is a start even when paths lead into it, unlike in enumerateHaplotypes.
    if (u.inPaths.empty() || int32_t(i) == ref_source) total = satAdd(total, count(int32_t(i)));
  }
  return total;
}

// Builds for each k-mer the list of all base strings from it to an end, then copies out the lists
// of the start k-mers in index order. Lists multiply at each branch and nothing here caps them, so
// memory grows with the number of haplotypes.
void KmerPathGraph::enumerateHaplotypes(std::vector<HaplotypeInfo>& out, bool verbose) {
  const size_t n = kmers.size();
  std::vector<std::vector<HaplotypeInfo>> lists(n);
  std::vector<uint8_t> state(n, 0);
  struct Frame {
    int32_t u;
    size_t next;
  };
  std::vector<Frame> stack;
  // Appends to list(u) the records of path p followed by list(v).
  auto extend = [&](int32_t ui, const KmerPath& p) {
    const KmerNode& u = kmers[size_t(ui)];
    const std::vector<HaplotypeInfo>& tail = lists[size_t(p.end_kmer_id)];
    std::vector<HaplotypeInfo>& mine = lists[size_t(ui)];
    const size_t m = tail.size();  // the part built so far, when tail is mine
    for (size_t i = 0; i < m; ++i) {
      HaplotypeInfo r;
      r.score = 0;
      r.bases = p.seq;
      // Empty bases mark the record of an end k-mer, whose bases p.seq already holds. Otherwise
      // the first k bases repeat the end of p.seq and are dropped.
      if (!tail[i].bases.empty()) r.bases.append(tail[i].bases, size_t(k), std::string::npos);
      r.isRef = p.isRef && tail[i].isRef;
      // Rewritten at each extension, so the final value comes from the first k-mer, while is_end
      // is carried unchanged from the last.
      r.is_start = u.isRef && u.refStartAnchor;
      r.is_end = tail[i].is_end;
      mine.push_back(std::move(r));
    }
  };
  auto finish = [&](int32_t ui) {
    const KmerNode& u = kmers[size_t(ui)];
    // Seeds an end k-mer with one record without bases. A k-mer with no paths at all therefore
    // yields a haplotype with empty bases.
    if (u.outPaths.empty()) {
      HaplotypeInfo r;
      r.isRef = u.isRef;
      r.is_start = u.isRef && u.refStartAnchor;
      r.is_end = u.isRef && u.refEndAnchor;
      lists[size_t(ui)].push_back(std::move(r));
    }
    state[size_t(ui)] = 2;
    if (verbose) {
      fprintf(stderr, "kmer %d%s\n", ui, u.inPaths.empty() ? "*" : "");
      const std::vector<HaplotypeInfo>& l = lists[size_t(ui)];
      for (size_t i = 0; i < l.size(); ++i) fprintf(stderr, "%zu %s\n", i, l[i].toString().c_str());
    }
  };
  for (size_t root = 0; root < n; ++root) {
    const KmerNode& r = kmers[root];
    if (r.not_valid || !r.inPaths.empty()) continue;
    if (state[root] == 0) {
      state[root] = 1;
      stack.push_back({int32_t(root), 0});
      while (!stack.empty()) {
        Frame& f = stack.back();
        const KmerNode& u = kmers[size_t(f.u)];
        if (f.next >= u.outPaths.size()) {
          const int32_t done = f.u;
          stack.pop_back();
          finish(done);
          if (!stack.empty()) {
            Frame& parent = stack.back();
            // The parent's next was advanced when the path was taken, so next - 1 is the path just
            // explored. Its end is complete only now.
            extend(parent.u, paths[size_t(kmers[size_t(parent.u)].outPaths[parent.next - 1])]);
          }
          continue;
        }
        const KmerPath& p = paths[size_t(u.outPaths[f.next++])];
        const int32_t v = p.end_kmer_id;
        if (state[size_t(v)] == 0) {
          state[size_t(v)] = 1;
          stack.push_back({v, 0});
        } else {
          // The target is either done or still open. An open one contributes just the records it
          // has so far, which cuts cycles.
          extend(f.u, p);
        }
      }
    }
    const std::vector<HaplotypeInfo>& l = lists[root];
    out.insert(out.end(), l.begin(), l.end());
  }
}

void KmerPathGraph::adaptive_pruneGraph(int, double, double, double) { mergePassThroughKmers(); }

// Each path is labelled with its head and tail read counts and its step count; reference paths are
// red. VS and VT are drawn as extra nodes outside the reference source and sink.
void KmerPathGraph::writeDot(FILE* f) const {
  fprintf(f, "digraph PathGraph_K%d_KC%d_EC%d_RS%d_RE%d {", k, validKmerCount(), validPathCount(), ref_source,
          ref_sink);
  for (size_t i = 0; i < kmers.size(); ++i) {
    const KmerNode& u = kmers[i];
    if (u.not_valid) continue;
    fprintf(f, "\tV%d [label=\"V%d %lld\" %s]; \n", int(i), int(i), (long long)u.depth, u.isRef ? "shape=box" : "");
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const KmerPath& p = paths[i];
    if (p.not_valid) continue;
    fprintf(f, "\tV%d -> V%d [label=\"P%d %lld-%lld %d\" color=%s];\n", p.start_kmer_id, p.end_kmer_id, int(i),
            (long long)p.headReads, (long long)p.tailReads, int(p.seq.size()) - k, p.isRef ? "red" : "blue");
  }
  fputs("\tVS [shape=doubleoctagon]\n\tVT [shape=doubleoctagon]\n", f);
  fprintf(f, "\tVS -> V%d [color=red];\tV%d -> VT [color=red];\n", ref_source, ref_sink);
  fputs("}", f);
}

void KmerPathGraph::print(FILE* f) const {
  fprintf(f, "KmerPathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validKmerCount(), validPathCount(), ref_source, ref_sink);
  // Gives -1 for an index outside the graph, so a damaged graph can still be dumped.
  auto posOf = [&](int32_t u) { return u >= 0 && size_t(u) < kmers.size() ? kmers[size_t(u)].pos : -1; };
  for (size_t i = 0; i < paths.size(); ++i) {
    const KmerPath& p = paths[i];
    if (p.not_valid) continue;
    fprintf(f, "P%d[%d(%d) ", int(i), p.start_kmer_id, posOf(p.start_kmer_id));
    const int L = int(p.seq.size());
    const char* s = p.seq.c_str();
    // Sets off the start and end k-mers with dashes. When they overlap, the shared part stands in
    // the middle: with k = 5 and 7 bases the pieces are 2, 3 and 2 long.
    if (L == 2 * k)
      fprintf(f, "%.*s-%.*s", k, s, k, s + k);
    else if (L > 2 * k)
      fprintf(f, "%.*s-%.*s-%.*s", k, s, L - 2 * k, s + k, k, s + L - k);
    else
      fprintf(f, "%.*s-%.*s-%.*s", L - k, s, 2 * k - L, s + (L - k), L - k, s + k);
    fprintf(f, " %d(%d)]%c%c\n", p.end_kmer_id, posOf(p.end_kmer_id), p.isRef ? 'R' : ' ', p.onLoop ? 'L' : ' ');
  }
  for (size_t i = 0; i < kmers.size(); ++i) {
    const KmerNode& u = kmers[i];
    if (u.not_valid) continue;
    for (int32_t pi : u.inPaths) fprintf(f, "%d ", pi);
    fprintf(f, "> V%d(%d)[%d,%d]%s%s%s >", int(i), u.pos, u.refHits, u.readHits, u.isRef ? "R" : "",
            u.refStartAnchor ? "S" : "", u.refEndAnchor ? "E" : "");
    for (int32_t pi : u.outPaths) fprintf(f, " %d", pi);
    fputc('\n', f);
  }
  fputs("}\n", f);
  // A second pass checks that each listed path is valid and names this k-mer as its matching end.
  // It reports mismatches and repairs nothing.
  for (size_t i = 0; i < kmers.size(); ++i) {
    const KmerNode& u = kmers[i];
    if (u.not_valid) continue;
    for (int32_t pi : u.inPaths) {
      const KmerPath& p = paths[size_t(pi)];
      if (p.not_valid)
        fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", pi, int(i));
      else if (p.end_kmer_id != int32_t(i))
        fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", pi, int(i), p.end_kmer_id);
    }
    for (int32_t pi : u.outPaths) {
      const KmerPath& p = paths[size_t(pi)];
      if (p.not_valid)
        fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", pi, int(i));
      else if (p.start_kmer_id != int32_t(i))
        fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", pi, int(i), p.start_kmer_id);
    }
  }
}

}  // namespace GRAPH
