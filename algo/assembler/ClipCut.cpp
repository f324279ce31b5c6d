// Cutting of long insertions, soft clips and clip-bounding deletions out of
// read clips before assembly, and the clip sort that keeps mate links.
#include "algo/assembler/ClipCut.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "algo/assembler/AsmCheck.h"

// The array where inverts order: for an old index it holds the new one. Subtracting base from a
// mate pointer gives the mate's old index, and where turns that into its place in sorted. Pointers
// into sorted stay valid after the swap, since swapping two vectors exchanges their buffers
// without moving an element.
void sortClipsWithMates(std::vector<ReadClip>& clips) {
  const size_t n = clips.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&clips](size_t a, size_t b) { return compareReadClip(clips[a], clips[b]); });
  std::vector<size_t> where(n);
  for (size_t i = 0; i < n; ++i) where[order[i]] = i;
  std::vector<ReadClip> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) sorted.push_back(clips[order[i]]);
  const ReadClip* base = clips.data();
  // If where is {2, 0, 1}, a link to old place 0 becomes &sorted[2].
  for (ReadClip& c : sorted)
    if (c.mate && c.mate >= base && c.mate < base + n) c.mate = &sorted[where[size_t(c.mate - base)]];
  clips.swap(sorted);
  // The links of clips outside the vector are not ours to move.
}

bool clipLargeIndel(std::vector<ReadClip>& clips, Locus start, Locus end, int L) {
  // Split pieces wait here, because growing clips inside the loop over it would invalidate the
  // loop's iterators.
  std::vector<ReadClip> added;
  std::vector<Read::Alignment> events;
  bool changed = false;
  for (ReadClip& c : clips) {
    if (c.mate) continue;
    const Read& r = *c.read;
    Read::Alignment a;
    events.clear();
    r.beginAlignment(a, c.sloc, c.eloc, Read::INS | Read::SCL);
    while (r.nextAlignment(a)) events.push_back(a);

    // A long deletion right before the clip.
    if (start < c.sloc && r.pos <= start && Locus(L) < c.sloc && L < c.soff) {
      r.beginAlignment(a, c.sloc - Locus(L) - 1, c.sloc, Read::DEL);
      if (r.nextAlignment(a)) {
        // lcut and rcut add back what the queried range cut off the deletion, so ds and de are its
        // full ends and its whole length is compared with L.
        const int64_t ds = int64_t(a.sloc) - a.lcut, de = int64_t(a.eloc) + a.rcut;
        if (de == int64_t(c.sloc) && de - ds > L) {
          c.s0 = Locus(de);
          // The flank stops at L bases, at locus 0 or at the read's first base, whichever comes
          // first. With L = 10, a deletion over [100, 150) and a.soff = 40, the clip now starts at
          // read offset 30 and locus 140, while s0 records 150.
          const int64_t u = std::min<int64_t>({L, de, a.soff});
          c.soff = a.soff - int32_t(u);
          c.sloc = Locus(de - u);
          changed = true;
        }
      }
    }
    // A long deletion right after it.
    if (c.eloc < end && end <= r.end && L + c.eoff < r.len) {
      r.beginAlignment(a, c.eloc, c.eloc + Locus(L) + 1, Read::DEL);
      if (r.nextAlignment(a)) {
        const int64_t ds = int64_t(a.sloc) - a.lcut, de = int64_t(a.eloc) + a.rcut;
        if (ds == int64_t(c.eloc) && de - ds > L) {
          c.e0 = Locus(ds);
          const int64_t u = std::min<int64_t>(L, r.len - a.soff);
          c.eoff = a.soff + int32_t(u);
          c.eloc = Locus(ds + u);
          changed = true;
        }
      }
    }
    for (const Read::Alignment& e : events) {
      ASM_CHECK(e.type == Read::SCL || e.sloc == e.eloc);
      if (e.soff < c.soff) {
        // Cut only when more than L of the event's bases lie in the clip. With L = 10, c.soff = 5
        // and an event over read offsets [0, 60), soff becomes 50 and sloc lies 10 before e.eloc.
        if (e.eoff < c.eoff && e.eoff > c.soff + L) {
          c.s0 = e.eloc;
          const int64_t u = std::min<int64_t>(L, e.eloc);
          c.soff = e.eoff - int32_t(u);
          c.sloc = Locus(int64_t(e.eloc) - u);
          changed = true;
        }
      } else if (e.eoff > c.eoff) {
        if (e.soff > c.soff && L + e.soff < c.eoff) {
          c.eoff = e.soff + L;
          c.e0 = e.sloc;
          c.eloc = e.sloc + Locus(L);
          changed = true;
        }
      } else if (e.type == Read::INS && e.eoff - e.soff > 2 * L) {
        ASM_CHECK(e.sloc == e.eloc);
        // With L = 10 and an insertion at read offsets [30, 80), the copy ends at 40 and c
        // restarts at 70, so 30 inserted bases are in neither. c goes on as the right part, and
        // the events still to come are tested against that part.
        ReadClip piece = c;
        piece.eoff = e.soff + L;
        piece.eloc = e.sloc + Locus(L);
        piece.e0 = e.sloc;
        added.push_back(piece);
        c.s0 = e.sloc;
        const int64_t u = std::min<int64_t>(L, e.sloc);
        c.soff = e.eoff - int32_t(u);
        c.sloc = Locus(int64_t(e.sloc) - u);
        changed = true;
      }
    }
  }
  // Without a cut the clips stay in the order they came in, unsorted.
  if (!changed) return false;
  clips.insert(clips.end(), added.begin(), added.end());
  sortClipsWithMates(clips);
  return true;
}
