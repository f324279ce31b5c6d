// Matching of reads to amplicons: position scans of the amplicon index, the
// primer alignment of soft-clipped ends, the decision for one read and its
// counting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/filter/TrimPrimer.h"
#include "readdata/read.h"

namespace {

// The lambda runs on the first call and its result is kept, so later changes to the environment
// have no effect. An unset or non-numeric variable gives 0.
int debugAlignment() {
  static const int value = [] {
    const char* v = getenv("dbg_amplicon_sw");
    return v ? static_cast<int>(strtol(v, nullptr, 10)) : 0;
  }();
  return value;
}
// Read once at start-up, like the other switches of the unit.
const int kDebugAlignmentAtStart = debugAlignment();

// Subtracting the smaller from the larger keeps the unsigned difference from wrapping: 5 and 8
// give 3 in either order.
inline int32_t distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a > b ? a - b : b - a); }

inline bool isPaired(uint32_t f) { return f & BAM_FPAIRED; }
inline bool isReverse(uint32_t f) { return f & BAM_FREVERSE; }

}  // namespace

// Remembers the last contig, since neighbouring reads often share one. A contig missing from the
// index is remembered as null, which is why cacheValid is kept apart from the pointer. The pointer
// refers into the index, so the index must not change while the cache is valid.
const TrimPrimer::Entries* TrimPrimer::entriesOf(const char* contig) {
  if (!contig) return nullptr;
  if (cacheValid && cachedContig == contig) return cachedEntries;
  auto it = index->find(contig);
  cachedContig = contig;
  cachedEntries = it == index->end() ? nullptr : &it->second;
  cacheValid = true;
  return cachedEntries;
}

namespace {

// Visits the entries with keys in [lo, hi] (ascending, equal keys in
// insertion order) for fn(amplicon); stops at the first amplicon starting at
// or after hi and passes over those ending at or before lo.
template <class Fn>
void scan(const std::vector<std::pair<uint32_t, const Amplicon*>>* e, uint64_t lo, uint64_t hi, Fn fn) {
  if (!e) return;
  auto it = std::lower_bound(e->begin(), e->end(), lo,
                             [](const std::pair<uint32_t, const Amplicon*>& x, uint64_t v) { return x.first < v; });
  for (; it != e->end() && it->first <= hi; ++it) {
    const Amplicon* a = it->second;
    if (a->pcrStart >= hi) break;
    if (a->pcrEnd <= lo) continue;
    fn(a);
  }
}

// Stops at zero instead of wrapping: x = 3 with tol = 5 gives 0, x = 100 gives 95.
inline uint64_t lowBound(uint32_t x, int32_t tol) { return x < static_cast<uint32_t>(tol) ? 0 : x - tol; }

}  // namespace

// Picks the amplicon whose start is nearest to x within align_tol. The strict comparison leaves a
// tie with the amplicon visited first. The upper bound is formed in 64 bits, so it cannot wrap
// near the top of the 32-bit range.
const Amplicon* TrimPrimer::startScan(const Entries* e, uint32_t x) const {
  const Amplicon* found = nullptr;
  int32_t best = 0;
  scan(e, lowBound(x, align_tol), static_cast<uint64_t>(x) + align_tol, [&](const Amplicon* a) {
    int32_t d = distance(a->pcrStart, x);
    if (d <= align_tol && (!found || d < best)) found = a, best = d;
  });
  return found;
}

// The same choice as in startScan, with the distance taken to the amplicon's end.
const Amplicon* TrimPrimer::endScan(const Entries* e, uint32_t x) const {
  const Amplicon* found = nullptr;
  int32_t best = 0;
  scan(e, lowBound(x, align_tol), static_cast<uint64_t>(x) + align_tol, [&](const Amplicon* a) {
    int32_t d = distance(a->pcrEnd, x);
    if (d <= align_tol && (!found || d < best)) found = a, best = d;
  });
  return found;
}

// a comes from the end that the read itself covers, b from the other end of the fragment. For an
// unpaired read both are its own ends, and if they hit different amplicons a decides the kind
// while b is kept for the cross count.
void TrimPrimer::singleEnd(const ReadLite& r, const Entries* e, bool otherEnd, const Amplicon** a, const Amplicon** b,
                           int* kind) const {
  const uint32_t f = r.flag();
  *a = *b = nullptr;
  if (!isPaired(f)) {
    *a = startScan(e, r.start());
    *b = endScan(e, r.end());
    *kind = (*a ? START : 0) + (*b && (!*a || *a == *b) ? END : 0);
  } else if (!isReverse(f)) {
    *a = startScan(e, r.start());
    *kind = START;
    // The fragment's end is derived from the insert size, which is meaningful here because match
    // sets otherEnd only after checking the mate.
    if (otherEnd) *b = endScan(e, r.start() + static_cast<uint32_t>(r.insertSize()));
  } else {
    *a = endScan(e, r.end());
    *kind = END;
    if (otherEnd) *b = startScan(e, r.mateStart());
  }
}

void TrimPrimer::countBoth(const Amplicon* a) {
  // An amplicon whose serial lies beyond the table is left uncounted rather than growing it.
  if (!calc_stat || static_cast<size_t>(a->serial) >= stats.amplicons.size()) return;
  AmpliconStat& s = stats.amplicons[a->serial];
  ++s.total;
  ++s.match_both;
}

// One read adds to the total of one amplicon at most: a if there is one, otherwise b.
void TrimPrimer::countSingleEnd(const ReadLite& r, const Amplicon* a, const Amplicon* b, int kind) {
  if (!calc_stat) return;
  auto bump = [&](const Amplicon* x, int k) {
    if (static_cast<size_t>(x->serial) >= stats.amplicons.size()) return;
    AmpliconStat& s = stats.amplicons[x->serial];
    ++s.total;
    if (k == START) ++s.match_start;
    if (k == END) ++s.match_end;
    if (k == BOTH) ++s.match_both;
  };
  if (a) {
    bump(a, kind);
  } else if (b) {
    const uint32_t f = r.flag();
    // b stands for the opposite end, so it is an END hit for a forward read and a START hit for a
    // reverse one.
    bump(b, !isPaired(f) ? END : isReverse(f) ? START : END);
  }
  // Mates that agree on their fragment see a and b swapped, so the order test lets one of the two
  // count the pair. Serials 2 and 7 are thus stored as {2, 7}, never as {7, 2}.
  if (a && b && a->serial < b->serial) ++stats.cross[{a->serial, b->serial}];
}

// Tries both fragment ends within tolerance first, then one end helped by primer alignment, then a
// single end if match_mode allows it. amplicon and kind are written for MATCHED only, so callers
// must test the outcome first.
TrimPrimer::Outcome TrimPrimer::match(const ReadLite& r, const Amplicon** amplicon, int* kind) {
  const uint32_t f = r.flag();
  if ((f & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) || r.length() <= 0) {
    if (calc_stat) {
      // A skipped read is counted as unmatched too, so skipped is a part of unmatched and the two
      // must not be added up.
      ++stats.skipped;
      ++stats.unmatched;
    }
    return Outcome::SKIPPED;
  }
  // Clears the primer result of the previous read; it is filled again only when the alignment
  // decides the match.
  best = PrimerMatch();
  const Entries* e = entriesOf(r.contig());

  bool bothSearch = false, otherEnd = false;
  uint32_t fs = 0, fe = 0;
  if (!isPaired(f)) {
    fs = r.start();
    fe = r.end();
    bothSearch = true;
  } else if (!(f & BAM_FMUNMAP) && isReverse(f) != static_cast<bool>(f & BAM_FMREVERSE) && r.mateContig() &&
             r.contig() && strcmp(r.mateContig(), r.contig()) == 0) {
    if (isReverse(f)) {
      fs = r.mateStart();
      fe = r.end();
    } else {
      fs = r.start();
      // A negative insert size puts fe below fs: 1000 with -200 gives 800. The test fs < fe then
      // turns off the search over both ends.
      fe = r.start() + static_cast<uint32_t>(r.insertSize());
    }
    bothSearch = otherEnd = fs < fe;
  }

  if (bothSearch) {
    const Amplicon* found = nullptr;
    int32_t bestValue = 0;
    const uint64_t lo = lowBound(fs, align_tol), hi = static_cast<uint64_t>(fe) + align_tol;
    scan(e, lo, hi, [&](const Amplicon* a) {
      int32_t ds = distance(a->pcrStart, fs), de = distance(a->pcrEnd, fe);
      // The smallest sum of both distances wins, and the first one visited on a tie.
      if (ds <= align_tol && de <= align_tol && (!found || ds + de < bestValue)) found = a, bestValue = ds + de;
    });
    // Runs when no amplicon fits at both ends. Candidates with exactly one end in tolerance are
    // kept if the clipped bases at the other end align to the primer there.
    if (!found && advanced_match) {
      scan(e, lo, hi, [&](const Amplicon* a) {
        int32_t ds = distance(a->pcrStart, fs), de = distance(a->pcrEnd, fe);
        if ((ds <= align_tol) == (de <= align_tol)) return;
        if (!matchPrimerEnd(r, *a, scratchMatch)) return;
        // The end explained by the primer counts as distance 0, so candidates are compared by the
        // end that was already in tolerance.
        int32_t v = scratchMatch.startDistance + scratchMatch.endDistance;
        if (!found || v < bestValue) {
          found = a;
          bestValue = v;
          // Copied at once, because the next candidate tried overwrites scratchMatch.
          best = scratchMatch;
        }
      });
    }
    if (found) {
      countBoth(found);
      *amplicon = found;
      *kind = BOTH;
      return Outcome::MATCHED;
    }
  }

  const Amplicon *a = nullptr, *b = nullptr;
  int k = 0;
  if (match_mode <= 0) {
    singleEnd(r, e, otherEnd, &a, &b, &k);
    if (a || b) {
      // Takes k itself, so the statistics keep the end that really matched even where trim_mode
      // reports BOTH to the caller.
      countSingleEnd(r, a, b, k);
      *amplicon = a ? a : b;
      *kind = trim_mode == 1 ? BOTH : k;
      return Outcome::MATCHED;
    }
    if (calc_stat) ++stats.unmatched;
    return Outcome::UNMATCHED;
  }
  // With a positive match_mode a single-end hit still goes into the amplicon's statistics, but the
  // read is reported and counted as unmatched.
  if (calc_stat) {
    singleEnd(r, e, otherEnd, &a, &b, &k);
    if (a || b) countSingleEnd(r, a, b, k);
    ++stats.unmatched;
  }
  return Outcome::UNMATCHED;
}

// Aligns the soft-clipped bases at the end that is off to the amplicon's primer on that side and
// derives new insert bounds from the result. Needs amplicon bases and an available aligner. out is
// written only after the last test has passed, so a false result leaves it as it was.
bool TrimPrimer::matchPrimerEnd(const ReadLite& r, const Amplicon& a, PrimerMatch& out) {
  if (!a.hasBases) return false;
  PrimerAligner align = primerAligner();
  if (!align) return false;
  int lead = 0, trail = 0;
  r.softClips(lead, trail);
  const uint32_t f = r.flag();
  uint32_t s, e;
  if (!isPaired(f)) {
    s = r.start();
    e = r.end();
  } else if (isReverse(f)) {
    s = r.mateStart();
    e = r.end();
  } else {
    s = r.start();
    e = r.start() + static_cast<uint32_t>(r.insertSize());
  }
  const int32_t ds = distance(s, a.pcrStart), de = distance(e, a.pcrEnd);
  // The end out of tolerance is the one to explain and must carry a soft clip. If both are out,
  // the side is settled by the clip, provided that just one side has one.
  const bool farStart = ds > align_tol, farEnd = de > align_tol;
  bool left;
  if (!farStart && !farEnd) return false;
  if (farEnd && !farStart) {
    if (trail <= 0) return false;
    left = false;
  } else if (farStart && !farEnd) {
    if (lead <= 0) return false;
    left = true;
  } else if (lead > 0 && trail == 0) {
    left = true;
  } else if (trail > 0 && lead == 0) {
    left = false;
  } else {
    return false;
  }
  const char* bases = r.bases();
  const int len = r.length();
  const char* query = left ? bases : bases + (len - trail);
  const int queryLen = left ? lead : trail;
  // a.bases starts at pcrStart. With an amplicon of 100 to 300 and an insert of 120 to 280, the
  // left primer is the first 20 bases and the right one the 20 bases from index 180.
  const char* primer = left ? a.bases.data() : a.bases.data() + (a.insertEnd - a.pcrStart);
  const int primerLen = static_cast<int>(left ? a.insertStart - a.pcrStart : a.pcrEnd - a.insertEnd);
  // Three bases or fewer would match by chance too easily. The second test keeps query inside the
  // read.
  if (std::min(queryLen, primerLen) <= 3 || queryLen > len) return false;

  swCigar.clear();
  int offset = -1;
  if (!align(query, queryLen, primer, primerLen, params, strategy, swCigar, offset) || swCigar.empty()) return false;
  // Adds up the primer bases the alignment spans, deletions included; at least 4 are required.
  int m = 0;
  for (uint32_t w : swCigar)
    if (bam_cigar_type(bam_cigar_op(w)) & 2) m += static_cast<int>(bam_cigar_oplen(w));
  if (m <= 3) return false;

  if (kDebugAlignmentAtStart) {
    std::string text = cigarToString(static_cast<int>(swCigar.size()), swCigar.data());
    if (text.empty()) text = "*";
    fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", left ? 'L' : 'R', left ? ds : de, r.name(),
            text.c_str(), offset, m);
    // The blanks printed here and below put the clip and the primer under each other as they were
    // aligned.
    const uint32_t first = swCigar.front();
    if (bam_cigar_op(first) == BAM_CSOFT_CLIP && offset == 0)
      fprintf(stderr, "%*s", static_cast<int>(bam_cigar_oplen(first)), "");
    fprintf(stderr, "%.*s\n", queryLen, query);
    int pad = offset - (bam_cigar_op(first) == BAM_CINS ? static_cast<int>(bam_cigar_oplen(first)) : 0);
    if (pad > 0) fprintf(stderr, "%*s", pad, "");
    fprintf(stderr, "%.*s\n", primerLen, primer);
  }

  out.amplicon = &a;
  if (left) {
    // Moves the insert start to where the aligned primer ends, relative to the read's start: lead
    // 20, offset 2 and m = 18 give v = 0, so the insert begins at the first aligned base.
    const int64_t v = static_cast<int64_t>(offset) - lead + m;
    // A shift past the beginning of the contig would wrap the unsigned position, so the start is
    // set to 0.
    if (v < 0 && static_cast<int64_t>(r.start()) < -v) {
      out.insertStart = 0;
      out.insertEnd = a.insertEnd;
    } else {
      out.insertStart = static_cast<uint32_t>(r.start() + v);
      // The insert may become empty, but its end does not fall before its start.
      out.insertEnd = std::max(a.insertEnd, out.insertStart);
    }
    out.startDistance = 0;
    out.endDistance = de;
  } else {
    const int64_t end = r.end();
    // On this side the insert end is the read's end plus offset, so 500 with offset 3 gives 503. A
    // sum below zero would wrap; it yields an empty insert at the amplicon's insertStart instead.
    if (offset < 0 && end < -static_cast<int64_t>(offset)) {
      out.insertEnd = a.insertStart;
    } else {
      out.insertEnd = std::max(static_cast<uint32_t>(end + offset), a.insertStart);
    }
    out.insertStart = a.insertStart;
    out.endDistance = 0;
    out.startDistance = ds;
  }
  return true;
}
