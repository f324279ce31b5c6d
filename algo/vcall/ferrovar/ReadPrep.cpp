// Read clip pre-processing of the Ferrovar caller: errors after long
// homopolymers, large indels and soft clips at the clip ends, and long
// repeat stretches of long reads.
#include <algorithm>
#include <cctype>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/ClipCut.h"
#include "algo/vcall/ferrovar/Ferrovar.h"
#include "readdata/ReadFileHeader.h"

namespace {

// Half-open range of reference loci, start included and end excluded, over which one base repeats.
struct Stretch {
  Locus start, end;
};

bool differs(uint8_t base, unsigned char ref) { return toupper(base) != toupper(ref); }

}  // namespace

void Ferrovar::clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<unsigned char> ref,
                             Locus refStart, Locus, const VarMap* known) {
  clipStrErrors(clips, minErrors, minQual, ref.data(), ref.size(), refStart, known);
}

// Looks at paired reads only. Each read's clip is judged by the homopolymer it overlaps most: a
// forward read by the mismatches after that homopolymer, a reverse read by those before it, since
// sequencing passes the homopolymer first in both cases.
void Ferrovar::clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const unsigned char* ref,
                             size_t n, Locus refStart, const VarMap* known) {
  std::vector<Stretch> stretches;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && ref[j] == ref[i]) ++j;
    // Equality is byte for byte, so a change of letter case ends a stretch. With refStart 1000, i
    // = 4 and j = 14, the ten equal bases become [1004, 1014).
    if (j - i >= 10) stretches.push_back({refStart + Locus(i), refStart + Locus(j)});
    i = j;
  }
  if (stretches.empty()) return;
  const Locus refEnd = refStart + Locus(n);
  auto refAt = [&](int64_t locus, unsigned char& out) {
    if (locus < int64_t(refStart) || locus >= int64_t(refEnd)) return false;
    out = ref[size_t(locus - refStart)];
    return true;
  };
  // Tells whether a known variant starts in lo..hi, both ends included. Callers pass a locus minus
  // one, which can be -1, hence the clamp to 0 before the conversion to Locus.
  auto knownIn = [known](int64_t lo, int64_t hi) {
    if (!known) return false;
    auto it = known->lower_bound(Locus(std::max<int64_t>(lo, 0)));
    return it != known->end() && int64_t(it->first) <= hi;
  };
  bool moved = false;
  for (ReadClip& c : clips) {
    const Read& r = *c.read;
    if (!(r.flag & 0x1)) continue;
    const bool reverse = (r.flag & 0x10) != 0;
    // The homopolymer overlapping the clip most.
    int64_t bestOverlap = 0;
    Locus os = 0, oe = 0;
    for (const Stretch& s : stretches) {
      const Locus lo = std::max(s.start, c.sloc), hi = std::min(s.end, c.eloc);
      if (lo >= hi) continue;
      const int64_t ov = int64_t(hi - lo);
      // Stretches are in ascending order, so on equal overlap a forward read takes the last and a
      // reverse read the first, which is the later one in sequencing order for both.
      if (ov > bestOverlap || (ov == bestOverlap && !reverse)) {
        bestOverlap = ov;
        os = lo;
        oe = hi;
      }
    }
    if (bestOverlap == 0) continue;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    if (!bases || !quals) continue;
    // A base counts as an error only inside the clip and the reference window, and only if its
    // quality is strictly above minQual.
    auto isError = [&](int32_t o, int64_t locus) {
      unsigned char b;
      return o >= c.soff && o < c.eoff && refAt(locus, b) && differs(bases[o], b) && quals[o] > minQual;
    };
    int errors = 0;
    bool haveCandidate = false;
    int32_t candOff = 0;
    int64_t candLoc = 0;
    Read::Alignment a;
    if (!reverse) {
      if (oe >= c.eloc) continue;
      bool delSeen = false;
      int64_t delStart = 0, delEnd = 0;
      int32_t delOff = 0;
      r.beginAlignment(a, oe, c.eloc, Read::SNP | Read::DEL | Read::SCL);
      while (r.nextAlignment(a)) {
        if (a.type == Read::DEL) {
          // Adding lcut and rcut back gives the whole deletion, even where the iteration window
          // cut it.
          delSeen = true;
          delStart = int64_t(a.sloc) - a.lcut;
          delEnd = int64_t(a.eloc) + a.rcut;
          delOff = a.soff;
          continue;
        }
        const bool clipped = a.type == Read::SCL;
        // A trailing soft clip lies after the alignment; a leading one cannot
        // lie after the homopolymer's end.
        if (clipped && a.sloc != r.end) continue;
        for (int32_t o = a.soff; o < a.eoff; ++o) {
          const int64_t locus = int64_t(a.sloc) + (o - a.soff);
          if (clipped && (locus < int64_t(oe) || locus >= int64_t(c.eloc))) continue;
          if (!isError(o, locus)) continue;
          // Only the first error after the homopolymer sets the cut. The later ones just raise the
          // count that is tested against minErrors.
          if (++errors == 1) {
            haveCandidate = true;
            candOff = o;
            candLoc = locus;
            // If the first error directly follows a deletion, the cut moves back to the deletion's
            // start, or the clip would end in a gap. With a deletion over 200..203 and the error
            // at 203, eloc becomes 200. If that deletion was not met in the window, the clip is
            // left alone.
            if (o == a.soff && a.lcut == 0 && a.ptype == Read::DEL) {
              if (delSeen && delEnd == int64_t(a.sloc) && delOff == a.soff) candLoc = delStart;
              else haveCandidate = false;
            }
          }
        }
      }
      if (errors < minErrors || !haveCandidate) continue;
      // A known variant near the cut or in the part to be removed may explain the mismatches, so
      // the clip stays whole.
      if (knownIn(candLoc - 1, int64_t(c.eloc))) continue;
      c.eoff = candOff;
      c.eloc = Locus(candLoc);
    } else {
      // A clip that starts inside the homopolymer has no bases before it to judge.
      if (c.sloc >= os) continue;
      candOff = c.soff;
      candLoc = c.sloc;
      r.beginAlignment(a, c.sloc, os, Read::SNP | Read::DEL | Read::SCL);
      while (r.nextAlignment(a)) {
        if (a.type == Read::DEL) {
          if (int64_t(a.sloc) - a.lcut == candLoc && a.soff == candOff) candLoc = int64_t(a.eloc) + a.rcut;
          continue;
        }
        const bool clipped = a.type == Read::SCL;
        if (clipped && a.sloc != r.pos) continue;
        for (int32_t o = a.soff; o < a.eoff; ++o) {
          // A leading soft clip is laid before the alignment start.
          const int64_t locus = clipped ? int64_t(r.pos) - (a.eoff - o) : int64_t(a.sloc) + (o - a.soff);
          if (clipped && (locus < int64_t(c.sloc) || locus >= int64_t(os))) continue;
          if (!isError(o, locus)) continue;
          ++errors;
          candOff = o;
          candLoc = locus;
        }
      }
      if (errors < minErrors) continue;
      if (knownIn(int64_t(c.sloc) - 1, candLoc)) continue;
      if (c.soff != candOff || int64_t(c.sloc) != candLoc) moved = true;
      c.soff = candOff;
      c.sloc = Locus(candLoc);
    }
    ASM_CHECK(c.sloc <= c.eloc && c.soff <= c.eoff);
  }
  // Cutting a reverse read can change the clip's start, and with it the order of the vector. Cuts
  // at the end of forward reads do not set the flag.
  if (moved) std::stable_sort(clips.begin(), clips.end(), compareReadClip);
}

// Finds maximal stretches of period i for unit lengths 1 to spans.size() - 1. spans[0] is the
// shortest length recorded at all, and spans[i] the length from which a run of unit i counts, with
// a value below 1 switching that unit off.
void Ferrovar::findRuns(const ReadClip& c, int id, const std::vector<int32_t>& spans, std::vector<Run>& runs) {
  const uint8_t* b = c.read->getBases();
  if (!b || spans.empty()) return;
  const size_t first = runs.size();
  for (int i = 1; i < int(spans.size()); ++i) {
    for (int32_t d = c.soff; d < c.eoff;) {
      int32_t j = d + i;
      while (j < c.eoff && b[j] == b[j - i]) ++j;
      const int32_t e = j - d;
      if (e >= spans[0]) {
        bool covered = false;
        for (size_t k = first; k < runs.size(); ++k) {
          const Run& r = runs[k];
          // A stretch of period 1 also has period 2, 3 and so on. Such a repeat find is dropped
          // when a run whose unit divides i already covers it.
          if (i % r.unit != 0 || r.off > d || r.off + r.run < d + e) continue;
          const int32_t s = d, end = d + e;
          ASM_CHECK(s == r.off && end == r.off + r.run);
          covered = true;
          break;
        }
        if (!covered) {
          // Runs that are too short to count are still stored, with id -1, so that they can cover
          // their multiples in later rounds. splitLongStr removes them.
          const bool counts = spans[size_t(i)] >= 1 && e >= spans[size_t(i)];
          runs.push_back({counts ? id : -1, i, d, e, -1, -1});
        }
      }
      // The next stretch may share up to i - 1 bases with this one. In ACACAGAG with i = 2 the
      // first stretch has e = 5, so the search resumes at offset 4 and finds AGAG. As e is at
      // least i, d always advances.
      d = d + e + 1 - i;
    }
  }
}

// Cuts the inner part of long repeats out of the clips of read groups with a positive lr value. A
// run keeps at most 10 bases next to each remaining flank. Returns true when a counted run was
// found, even if no cut followed.
bool Ferrovar::splitLongStr(std::vector<ReadClip>& clips, Locus, Locus, std::vector<Run>& runs,
                            const std::vector<int32_t>& spans, const std::vector<int32_t>& lr) {
  std::vector<ReadClip> added;
  std::vector<Run> mine;
  bool changed = false;
  for (size_t ci = 0; ci < clips.size(); ++ci) {
    ReadClip& c = clips[ci];
    if (c.mate || !c.read->rg) continue;
    const size_t g = size_t(c.read->rg->index);
    // A negative group index becomes a huge size_t and is rejected here too.
    if (g >= lr.size() || lr[g] <= 0) continue;
    // The runs are named by the clip's position before the final sort, which is also its index in
    // the genotyping set.
    const int id = int(ci);
    mine.clear();
    findRuns(c, id, spans, mine);
    std::stable_sort(mine.begin(), mine.end(), [](const Run& x, const Run& y) {
      if (uint32_t(x.id) != uint32_t(y.id)) return uint32_t(x.id) < uint32_t(y.id);
      if (x.off != y.off) return x.off < y.off;
      if (x.run != y.run) return x.run < y.run;
      return x.unit < y.unit;
    });
    mine.erase(std::remove_if(mine.begin(), mine.end(), [](const Run& x) { return x.id < 0; }), mine.end());
    if (mine.empty()) continue;
    changed = true;
    // Reference loci of the runs.
    const Read& r = *c.read;
    const Locus ws = std::max(c.sloc, c.s0), we = std::min(c.eloc, c.e0);
    // Places run ends that lie in read bases s..e of an event starting at locus S. On a border
    // between two events the run start keeps the earlier locus and the run end takes the later
    // one, so a deletion at the border falls inside the run. If bases up to offset 20 end at locus
    // 120 and the next begin at 123, a run starting at 20 gets 120 and one ending there gets 123.
    auto mapEvent = [&](int32_t s, int32_t e, Locus S, bool covers) {
      for (Run& run : mine) {
        const int32_t m = run.off, m2 = run.off + run.run;
        if (s < m && m <= e) run.sloc = int32_t(covers ? S + Locus(m - s) : S);
        else if (m == s && run.sloc < 0) run.sloc = int32_t(S);
        if (s <= m2 && m2 < e) run.eloc = int32_t(covers ? S + Locus(m2 - s) : S);
        else if (m2 == e && run.eloc < 0) run.eloc = int32_t(covers ? S + Locus(e - s) : S);
      }
    };
    if (ws < we) {
      Read::Alignment a;
      r.beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::SCL);
      while (r.nextAlignment(a)) {
        if (a.type == Read::SCL) {
          // Soft-clipped bases are laid on the reference one to one, out to the clip's own ends.
          if (a.sloc == ws && c.sloc < ws && a.soff == 0) {
            a.soff = c.soff;
            a.sloc = c.sloc;
          } else if (a.sloc == we && c.eloc > we && a.soff > 0) {
            a.eoff = c.eoff;
            a.eloc = c.eloc;
          } else {
            continue;
          }
          ASM_CHECK(a.eloc + a.soff == a.sloc + a.eoff);
          mapEvent(a.soff, a.eoff, a.sloc, true);
          continue;
        }
        mapEvent(a.soff, a.eoff, a.sloc, a.type == Read::SNP);
      }
    }
    for (const Run& run : mine) {
      if (run.sloc < 0 || run.eloc < 0) continue;
      const int32_t t = std::min(run.run, 10);
      const bool inside = run.off + run.run < c.eoff;
      if (run.off > c.soff && inside) {
        // The copy keeps moff, by which mergeSplitRows finds the clip the pieces came from. For a
        // run of 30 bases at offset 50 in a clip 0..200, the piece is 0..60 and the rest is
        // 70..200.
        ReadClip piece = c;
        piece.eoff = run.off + t;
        piece.eloc = Locus(run.sloc + t);
        added.push_back(piece);
        c.soff = run.off + run.run - t;
        // Taking the maximum first keeps the subtraction from going below locus 0.
        c.sloc = Locus(std::max(run.eloc, t) - t);
      } else if (run.off > c.soff) {
        c.eoff = run.off + t;
        c.eloc = Locus(run.sloc + t);
      } else if (inside) {
        c.soff = run.off + run.run - t;
        c.sloc = Locus(std::max(run.eloc, t) - t);
      } else {
        c.eoff = run.off + run.unit;
        c.eloc = Locus(run.sloc + run.unit);
      }
    }
    runs.insert(runs.end(), mine.begin(), mine.end());
  }
  if (!changed) return false;
  // The pieces are added only after the loop, because c refers into clips and the run ids depend
  // on the positions in it.
  clips.insert(clips.end(), added.begin(), added.end());
  sortClipsWithMates(clips);
  return true;
}
