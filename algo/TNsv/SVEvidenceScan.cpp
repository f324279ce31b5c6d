/*
 * Turns the reads fetched for one window into two kinds of text evidence: one line per tumor or
 * normal read whose mate is oddly placed, and one line per breakpoint where soft-clipped tumor
 * reads agree. scanEvidence runs the stages in a fixed order. Mate lines and tumor depth come
 * first, then clips are cut from tumor reads, grouped by position, merged into at most one
 * candidate per cluster side, compared with the remaining reads and filtered. Clips are views into
 * read bases, so the reads must outlive the scan. Mate lines are written even when no breakpoint
 * is found.
 */
#include "algo/TNsv/SVEvidenceScan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace tnsv {

const char* const kKeyEnd = "end";
const char* const kKeyRct = "rct";
const char* const kKeyType = "type";
const char* const kKeyRef = "ref";
const char* const kKeyAlt = "alt";
const char* const kKeyTmapq = "tmapq";
const char* const kKeyRd = "rd";
const char* const kKeyAprRname = "aprrname";
const char* const kKeyAprPos = "aprpos";
const char* const kKeyAprMapq = "aprmapq";
const char* const kKeyAprEnd = "aprend";

void EvidenceFile::write(const std::string& text) const {
  if (text.empty()) return;
  // A short write need not set errno, so it is cleared first and EIO stands in. Otherwise an
  // older, unrelated error could end up in the message. The flush makes a full disk show up here
  // rather than at a later close.
  errno = 0;
  if (fwrite(text.data(), 1, text.size(), file) != text.size() || fflush(file) != 0) {
    const int err = errno ? errno : EIO;
    throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", owner.c_str(), path.c_str(), strerror(err)));
  }
}

namespace {

// The bin below which at least half of the histogram's count lies.
int64_t medianBin(const std::vector<uint64_t>& h, uint64_t total) {
  // Doubling the running count avoids rounding for odd totals. For counts 1, 3, 2 with total 6,
  // bin 0 gives 2 < 6 and bin 1 gives 8 >= 6, so the result is 1. An empty histogram gives -1.
  uint64_t seen = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    seen += h[i];
    if (2 * seen >= total) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(h.size()) - 1;
}

}  // namespace

std::string mateWindowNote(const std::vector<uint64_t>& distances, const TNsv::OncoSVAlgoParam& p,
                           const std::string& owner) {
  uint64_t total = 0;
  for (uint64_t c : distances) total += c;
  // Besides demanding enough pairs, this guarantees a filled histogram, so the median below is a
  // valid bin and not -1.
  if (total < 1000) return std::string();
  const int64_t median = medianBin(distances, total);
  // Both i and the median lie in [0, size), so their distance does too and the same size is
  // enough.
  std::vector<uint64_t> deviation(distances.size(), 0);
  for (size_t i = 0; i < distances.size(); ++i)
    deviation[static_cast<size_t>(std::llabs(static_cast<int64_t>(i) - median))] += distances[i];
  // the median absolute deviation scaled to a normal spread
  const int64_t spread = std::max<int64_t>(1, sat_cast<int64_t>(std::ceil(1.4826 * medianBin(deviation, total))));
  // A deletion of L bases moves the mates of the pairs across it L bases
  // apart: below max_isize - median, most of them stay inside the window.
  const int64_t hidden = static_cast<int64_t>(p.max_isize) - median;
  // With a median of 300 and a median deviation of 20, the spread is ceil(29.652) = 30 and the
  // tighter limit 420. If max_isize is 1000, deletions under 700 bases are hidden now, and the
  // tighter limit would show those from 120 bases.
  const int64_t tightMax = median + 4 * spread;
  if (hidden <= p.MinSVSize || tightMax >= p.max_isize) return std::string();
  // The lower end only moves up, and only above 0 (the option's range):
  // mates closer than that are short fragments, not events.
  const int64_t tightMin = std::max<int64_t>(p.min_isize, median - 4 * spread);
  // Stays empty when the lower bound is not above 0, so that the note then suggests only a new
  // upper limit.
  char lower[64] = "";
  if (tightMin > 0) snprintf(lower, sizeof lower, "--min_isize %lld ", static_cast<long long>(tightMin));
  char line[512];
  snprintf(line, sizeof line,
           "%s: the mate-distance window (--min_isize %d --max_isize %d) hides deletions shorter than %lld bases "
           "from read pairs (mate distance median %lld, spread %lld); %s--max_isize %lld would uncover those from "
           "%lld bases\n",
           owner.c_str(), p.min_isize, p.max_isize, static_cast<long long>(hidden), static_cast<long long>(median),
           static_cast<long long>(spread), lower, static_cast<long long>(tightMax),
           static_cast<long long>(tightMax - median));
  return line;
}

}  // namespace tnsv

namespace {

using Param = TNsv::OncoSVAlgoParam;

// These values index Cluster::side and Cluster::extent. On a left side the clip lies before the
// breakpoint and the flank after it; on a right side it is the other way round.
constexpr int kLeft = 0;
constexpr int kRight = 1;
// Largest breakpoint shift, and the margin of the reference window.
constexpr int kShift = 10;
// Flank bases compared between clips (without the synthetic-data rules).
constexpr int kFlankCap = 25;
// Candidates of one step above which comparisons become pool tasks.
constexpr size_t kPoolCandidates = 100;

ResourceProfiler::Counter* counter(const char* name) { return ResourceProfiler::counter(name); }

// Reference bases of [s - 10, t + 10); 'N' where nothing could be fetched.
struct RefWindow {
  // Signed, because it is negative when the step begins within 10 bases of the contig start.
  int64_t start = 0;
  std::vector<char> bases;
  char at(int64_t locus) const {
    const int64_t i = locus - start;
    return i < 0 || i >= static_cast<int64_t>(bases.size()) ? 'N' : bases[static_cast<size_t>(i)];
  }
  // Positions before the contig start keep their 'N'. For s = 4 the window starts at -6, the fetch
  // at 0, and the fetched bases go in from index 6. t must not lie before s, or the size wraps
  // around.
  void fill(FAHandle* ref, const char* contig, Locus s, Locus t) {
    start = static_cast<int64_t>(s) - kShift;
    bases.assign(static_cast<size_t>(t - s) + 2 * kShift, 'N');
    if (!ref) return;
    const Locus lo = s < static_cast<Locus>(kShift) ? 0 : s - kShift;
    const Locus hi = t + kShift;
    char* out = bases.data() + (static_cast<int64_t>(lo) - start);
    const int got = ref->getSequence(contig, lo, hi, out);
    // A failed fetch discards the whole window, so no partly written bases are taken for
    // reference.
    if (got < 0) std::fill(bases.begin(), bases.end(), 'N');
  }
};

// One clipped end of a tumor read (ClipEvidence), or the consensus of one
// side of one cluster (ClipCandidate). Clip and flank are views into read
// bases, not necessarily of one read.
struct Clip {
  // As extracted, the position of the first flank base on a left side, and one past the last flank
  // base on a right side.
  Locus b = 0;
  const uint8_t* cbase = nullptr;  // bases of the clip's read
  int32_t clen_read = 0;           // length of the clip's read
  int32_t clipOff = 0, clipLen = 0;
  // Kept apart from cbase because a candidate may take its clip from one read and a longer flank
  // from another.
  const uint8_t* fbase = nullptr;  // bases of the flank's read
  int32_t flankOff = 0, flankLen = 0;
  int side = kLeft;
  int32_t support = 1;
  uint32_t mapqSum = 0;
  // Clip length of the record that lifted the candidate above init_min_read_support. Records join
  // in order of falling clip length, so it is the shortest clip among those first supporters.
  int32_t thresholdClipLen = 0;
  int32_t intrusion = 0;
  // Maps the number of clip bases a compared read shares with the candidate to the number of such
  // reads.
  std::map<int32_t, int32_t> histogram;
  int state = 0;  // 0 free, 1 joined or compared, 2 excluded
  int64_t lo = 0, hi = 0;  // the side's extent (candidates)

  const uint8_t* clip() const { return cbase + clipOff; }
  const uint8_t* flank() const { return fbase + flankOff; }
};

struct Cluster {
  // Indices into the scan's record list, in the order in which the reads yielded them.
  std::vector<size_t> side[2];
  int64_t extent[4] = {0, 0, 0, 0};  // left start, right start, left end, right end
  // Pool tasks hold pointers to these elements, so the vector must not grow once the comparison
  // has begun.
  std::vector<Clip> candidates;
};

// A read without a read group counts as normal.
bool isTumor(const Read* r, int32_t tumorId) { return r->rg && r->rg->sampleIndex == tumorId; }

// The end of a supplementary alignment whose clip is hard: the aligner keeps
// the clipped bases only in the primary record, which lies at the other end
// of the junction, so the end adds its read to the breakpoint's support.
struct HardClipEnd {
  Locus b;
  int side;
  uint32_t mapq;
  // Mapping quality is left out of the order, so that equal_range finds all ends at one breakpoint
  // and side whatever their quality.
  bool operator<(const HardClipEnd& o) const { return b != o.b ? b < o.b : side < o.side; }
};

// Every fetched read counts, whichever step its ends fall in, so that the
// support of a breakpoint does not depend on where the steps begin.
void hardClipEnds(const Read& r, const Param& p, std::vector<HardClipEnd>& out) {
  // With fewer than two operations the first and last would be the same word, and one clip would
  // be counted at both ends.
  if (!(r.flag & 0x800) || r.ncigar < 2) return;
  const uint32_t first = r.cigar[0], last = r.cigar[r.ncigar - 1];
  const auto hard = [&](uint32_t w) {
    return bam_cigar_op(w) == BAM_CHARD_CLIP && bam_cigar_oplen(w) >= static_cast<uint32_t>(std::max(p.min_mut_len, 1));
  };
  if (hard(first)) out.push_back({r.pos, kLeft, r.mapq});
  if (hard(last)) out.push_back({r.end, kRight, r.mapq});
}

// The read's span without the adapter part of an inward pair.
void adapterWindow(const Read& r, Locus& ws, Locus& we) {
  ws = r.pos;
  we = r.end;
  const uint16_t fl = r.flag;
  // Without a usable mate or insert size the whole span stands.
  if (r.isize == 0 || !(fl & 0x1) || (fl & 0x4) || (fl & 0x8)) return;
  if (((fl & 0x10) != 0) == ((fl & 0x20) != 0)) return;
  const int64_t at = r.isize < 0 ? -static_cast<int64_t>(r.isize) : r.isize;
  // A forward read is cut at pos + |isize|, where the fragment ends: with pos 100, end 200 and
  // isize 80 the window is [100, 180). A reverse read is cut at its mate's start, but only if at
  // least two reference positions remain.
  if (!(fl & 0x10)) {
    if (static_cast<int64_t>(r.mpos) + r.isize >= static_cast<int64_t>(r.pos))
      we = static_cast<Locus>(std::min<int64_t>(we, static_cast<int64_t>(r.pos) + at));
  } else if (static_cast<int64_t>(r.mpos) + 1 < static_cast<int64_t>(r.end)) {
    ws = std::max<Locus>(ws, r.mpos);
  }
}

// Type of the operation after the walk's event, hard clips transparent.
int32_t nextType(const Read& r, const Read::Alignment& a) {
  // For 60M40S5H, the search after the 40S passes over the 5H, finds nothing more and returns 0,
  // so that the soft clip still counts as the end of the read.
  if (a.ntype != Read::OTHER || a.rcut) return a.ntype;
  for (int i = a.index; i < r.ncigar; ++i)
    if (bam_cigar_op(r.cigar[i]) != BAM_CHARD_CLIP) return Read::opType(bam_cigar_op(r.cigar[i]));
  return 0;
}

int32_t wordLength(const Read& r, int index) {
  // An index outside the cigar gives 0, so callers can ask for a neighbour without checking that
  // there is one.
  return index >= 0 && index < r.ncigar ? static_cast<int32_t>(bam_cigar_oplen(r.cigar[index])) : 0;
}

// Clip extraction of one tumor read; appends its kept ends to out and says
// whether the read is clipped but kept nothing.
bool extractClips(const Read& r, Locus s, Locus t, const Param& p, const RefWindow& ref, std::vector<Clip>& out) {
  const uint8_t* q = r.getBases();
  const int32_t len = r.len;
  Locus ws, we;
  adapterWindow(r, ws, we);
  const size_t first = out.size();
  // Counts ends with a soft clip or insertion even if they lie outside the step, since the rules
  // at the bottom look at the read as a whole.
  int endEvents = 0;
  bool unkept = false;
  bool skipNext = false;
  Read::Alignment a;
  r.beginAlignment(a, ws, we, Read::INS | Read::SCL);
  while (r.nextAlignment(a)) {
    // The insertion next to a leading soft clip has already been added to that clip, so its own
    // event is passed over.
    if (skipNext) {
      skipNext = false;
      continue;
    }
    const int32_t pt = a.ptype, nt = nextType(r, a);
    // An event with operations on both sides is no end of the read and gives no clip.
    if (pt != 0 && nt != 0) {
      if (a.type == Read::SCL) fprintf(stderr, "Read %s has soft clips in the middle!", r.name ? r.name : "");
      continue;
    }
    const int32_t own = a.eoff - a.soff;
    if (pt == 0) {
      ++endEvents;
      if (s <= r.pos && r.pos < t) {
        int32_t u = own;
        // In 10S5I85M the inserted bases belong to no reference position either, so the clip is 15
        // bases and the flank starts at offset 15.
        if (nt == Read::INS) {
          u += wordLength(r, a.index);
          skipNext = true;
        }
        u = std::min(u, len);
        Clip c;
        c.side = kLeft;
        c.cbase = c.fbase = q;
        c.clen_read = len;
        // Only the stretch after the last 'N' is kept, because the bases touching the breakpoint
        // are the ones compared later. A clip ACNGT becomes GT with offset 3.
        c.clipOff = 0;
        for (int32_t i = u - 1; i >= 0; --i)
          if (q[i] == 'N') {
            c.clipOff = i + 1;
            break;
          }
        c.clipLen = u - c.clipOff;
        c.flankOff = u;
        c.flankLen = len - u;
        c.b = r.pos;
        // Signed, because st - 1 - k may fall below 0, where the window answers 'N'.
        const int64_t st = r.pos;
        // Aligners place the same breakpoint a few bases apart, so it is settled against the
        // reference. Mismatching flank bases go to the clip: at pos 1000 with two mismatches
        // before a match, b becomes 1002. Otherwise clip bases that match the reference go to the
        // flank and b moves left. Either move stops at 10 bases. An 'N' in the window differs from
        // any called base and so counts as a mismatch.
        if (c.flankLen > 0 && q[c.flankOff] != ref.at(st)) {
          int k = 0;
          while (k < kShift && k < c.flankLen && q[c.flankOff + k] != ref.at(st + k)) ++k;
          c.clipLen += k;
          c.flankOff += k;
          c.flankLen -= k;
          c.b = r.pos + static_cast<Locus>(k);
        } else if (c.clipLen > 0 && q[c.clipOff + c.clipLen - 1] == ref.at(st - 1)) {
          int k = 0;
          while (k < kShift && k < c.clipLen && q[c.clipOff + c.clipLen - 1 - k] == ref.at(st - 1 - k)) ++k;
          c.clipLen -= k;
          c.flankOff -= k;
          c.flankLen += k;
          c.b = r.pos - static_cast<Locus>(k);
        }
        // The flank ends before its first 'N', which leaves the called stretch next to the
        // breakpoint.
        const void* n = memchr(q + c.flankOff, 'N', static_cast<size_t>(c.flankLen));
        if (n) c.flankLen = static_cast<int32_t>(static_cast<const uint8_t*>(n) - (q + c.flankOff));
        c.mapqSum = r.mapq;
        // The aligned part must carry the clip: with a flank of 40, a clip of 59 bases is kept and
        // one of 60 is not.
        if (c.clipLen > 0 && c.flankLen > 0 && c.clipLen < 1.5 * c.flankLen)
          out.push_back(std::move(c));
        else
          unkept = true;
      }
    }
    if (nt == 0) {
      ++endEvents;
      if (s <= r.end && r.end <= t) {
        int32_t u = own;
        // The index points past the clip, so the insertion before it is two words back. In
        // 85M5I10S the clip is 15 bases.
        if (pt == Read::INS) u += wordLength(r, a.index - 2);
        u = std::min(u, len);
        Clip c;
        c.side = kRight;
        c.cbase = c.fbase = q;
        c.clen_read = len;
        c.clipOff = len - u;
        c.clipLen = u;
        // On this side the flank touches the breakpoint with its last base, so it begins after the
        // last 'N' before the clip.
        c.flankOff = 0;
        for (int32_t i = c.clipOff - 1; i >= 0; --i)
          if (q[i] == 'N') {
            c.flankOff = i + 1;
            break;
          }
        c.flankLen = c.clipOff - c.flankOff;
        c.b = r.end;
        const int64_t en = r.end;
        const int32_t fe = c.flankOff + c.flankLen;
        // Mirror of the left side: mismatching bases at the flank's end go to the clip and b moves
        // left, otherwise matching clip bases go to the flank and b moves right. One mismatch at
        // end 1100 gives b = 1099.
        if (c.flankLen > 0 && q[fe - 1] != ref.at(en - 1)) {
          int k = 0;
          while (k < kShift && k < c.flankLen && q[fe - 1 - k] != ref.at(en - 1 - k)) ++k;
          c.clipOff -= k;
          c.clipLen += k;
          c.flankLen -= k;
          c.b = r.end - static_cast<Locus>(k);
        } else if (c.clipLen > 0 && q[c.clipOff] == ref.at(en)) {
          int k = 0;
          while (k < kShift && k < c.clipLen && q[c.clipOff + k] == ref.at(en + k)) ++k;
          c.clipOff += k;
          c.clipLen -= k;
          c.flankLen += k;
          c.b = r.end + static_cast<Locus>(k);
        }
        // The shift may have used up the clip, hence the length test. A clip with an 'N' keeps
        // only the bases before it, which touch the breakpoint.
        const void* n = c.clipLen > 0 ? memchr(q + c.clipOff, 'N', static_cast<size_t>(c.clipLen)) : nullptr;
        if (n) c.clipLen = static_cast<int32_t>(static_cast<const uint8_t*>(n) - (q + c.clipOff));
        c.mapqSum = r.mapq;
        if (c.clipLen > 0 && c.flankLen > 0 && c.clipLen < 1.5 * c.flankLen)
          out.push_back(std::move(c));
        else
          unkept = true;
      }
    }
  }
  // In this mode a read with events at both ends gives no clip. Otherwise a read with any end
  // event that kept nothing is reported, even when that end belongs to another step, so the caller
  // does not treat it as an unclipped read.
  if (p.syn_mode) {
    if (endEvents >= 2) out.resize(first);
  } else if (endEvents > 0 && out.size() == first) {
    unkept = true;
  }
  return unkept;
}

// Whether another record agrees with a seed on its clip and on the flank
// bases next to the breakpoint.
bool agrees(const Clip& seed, const Clip& o, int side, bool syn) {
  // Breakpoints are not compared here, because findCandidate has already moved the records to a
  // common anchor. No mismatch is tolerated. If the seed clip has 30 bases and the other 12, the
  // 12 nearest the breakpoint are compared: the seed's first 12 on a right side, its last 12 on a
  // left side.
  const int32_t L = o.clipLen;
  if (L > seed.clipLen) return false;
  const uint8_t* sc = side == kRight ? seed.clip() : seed.clip() + seed.clipLen - L;
  if (memcmp(sc, o.clip(), static_cast<size_t>(L)) != 0) return false;
  int32_t W = std::min(seed.flankLen, o.flankLen);
  if (!syn) W = std::min(W, kFlankCap);
  if (side == kRight)
    return memcmp(seed.flank() + seed.flankLen - W, o.flank() + o.flankLen - W, static_cast<size_t>(W)) == 0;
  return memcmp(seed.flank(), o.flank(), static_cast<size_t>(W)) == 0;
}

// The candidate of one cluster side, when its records agree enough.
void findCandidate(Cluster& cl, int side, std::vector<Clip>& recs, const Param& p, bool& reachedAnchor) {
  // Records of one side may break a few bases apart. They are first moved to one anchor, the
  // largest position on a left side and the smallest on a right side, so that their clips can be
  // compared base by base. The best supported seed then becomes the candidate.
  std::vector<size_t>& ids = cl.side[side];
  if (ids.empty()) return;
  int64_t spanStart = INT64_MAX, spanEnd = INT64_MIN, P, Q;
  int64_t maxB = INT64_MIN, minB = INT64_MAX;
  for (size_t i : ids) {
    const Clip& c = recs[i];
    const int64_t b = c.b;
    maxB = std::max(maxB, b);
    minB = std::min(minB, b);
    if (side == kLeft) {
      spanStart = std::min(spanStart, b - c.clipLen);
      spanEnd = std::max(spanEnd, b + c.flankLen);
    } else {
      spanStart = std::min(spanStart, b - c.flankLen);
      spanEnd = std::max(spanEnd, b + c.clipLen);
    }
  }
  spanStart = std::max<int64_t>(spanStart, 0);
  if (side == kLeft) {
    P = maxB;
    Q = spanStart;
  } else {
    Q = minB;
    P = spanEnd;
  }
  cl.extent[side] = spanStart;
  cl.extent[2 + side] = spanEnd;
  // Every clip has at least one base, so only a left side anchored at position 0 stops here.
  if (Q >= P) return;
  reachedAnchor = true;
  for (size_t i : ids) {
    Clip& c = recs[i];
    // With left breakpoints 1000 and 1003 the anchor is 1003, and the first record passes three
    // flank bases to its clip. On a right side the anchor is 1000, and the second record does so.
    const int64_t d = side == kRight ? (c.b > Q ? c.b - Q : 0) : (c.b < P ? P - c.b : 0);
    // A flank too short to reach the anchor cannot be moved there, so the record is excluded from
    // seeding and joining.
    if (c.flankLen < d) {
      c.state = 2;
      continue;
    }
    c.state = 0;
    const int32_t n = static_cast<int32_t>(d);
    if (side == kRight) {
      c.clipOff -= n;  // the clip and the flank lie in one read here
      c.clipLen += n;
      c.flankLen -= n;
    } else {
      c.clipLen += n;
      c.flankOff += n;
      c.flankLen -= n;
    }
  }
  if (static_cast<int64_t>(ids.size()) <= p.init_min_read_support) return;
  std::vector<size_t> order(ids);
  // Longest clip first, because a seed can only take in records whose clip is no longer than its
  // own. Ties keep read order, which makes the result repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return recs[x].clipLen > recs[y].clipLen; });
  if (recs[order[0]].clipLen < p.min_mut_len) return;
  const bool syn = p.syn_mode != 0;
  bool haveBest = false;
  Clip best;
  for (size_t si = 0; si < order.size(); ++si) {
    const Clip& seed = recs[order[si]];
    if (seed.clipLen < p.min_mut_len) break;
    // A record that joined an earlier seed starts no group of its own, but it may still support
    // later seeds, since only state 2 bars it from joining.
    if (seed.state != 0) continue;
    int32_t support = seed.support;
    uint32_t mapq = seed.mapqSum;
    const uint8_t* fbase = seed.fbase;
    int32_t flankOff = seed.flankOff, flankLen = seed.flankLen;
    int32_t threshold = 0, joins = 1;
    for (size_t oi = si + 1; oi < order.size(); ++oi) {
      Clip& o = recs[order[oi]];
      if (o.state == 2 || !agrees(seed, o, side, syn)) continue;
      ++support;
      mapq += o.mapqSum;
      // The reported flank may come from a supporter that reaches further than the seed. The clip
      // stays the seed's, which is already the longest of the group.
      if (o.flankLen > seed.flankLen) {
        fbase = o.fbase;
        flankOff = o.flankOff;
        flankLen = o.flankLen;
      }
      // With init_min_read_support = 2 the seed and the first join make two records, and the
      // second join, the third record, sets the threshold.
      if (joins == p.init_min_read_support) threshold = o.clipLen;
      ++joins;
      o.state = 1;
    }
    // The comparison is strict, so at equal support the earlier seed with the longer or equal clip
    // wins.
    if (support > p.init_min_read_support && (!haveBest || support > best.support)) {
      haveBest = true;
      best = seed;
      best.fbase = fbase;
      best.flankOff = flankOff;
      best.flankLen = flankLen;
      best.support = support;
      best.mapqSum = mapq;
      best.thresholdClipLen = threshold;
    }
  }
  if (!haveBest) return;
  best.intrusion = 0;
  best.histogram.clear();
  best.state = 0;
  best.lo = cl.extent[side];
  best.hi = cl.extent[2 + side];
  cl.candidates.push_back(std::move(best));
}

// A gapless aligned stretch: reference positions [rs, re), with the base at rs held at read offset
// ro.
struct Block {
  int64_t rs, re;
  int32_t ro;
};

// Compares one candidate with the reads that are not clip evidence.
void compareCandidate(Clip& x, const std::vector<const Read*>& others, int32_t tumorId, const Param& p) {
  // The final filter accepts only state 1, so a candidate that was never compared cannot be
  // reported.
  x.state = 1;
  if (x.hi <= x.lo) return;
  const bool syn = p.syn_mode != 0;
  const int32_t lc = x.clipLen, lf = x.flankLen;
  const uint8_t* c = x.clip();
  const uint8_t* fl = x.flank();
  const int64_t b = x.b;
  // The junction text joins the m2 clip bases and m3 flank bases nearest the breakpoint. With
  // min_mut_len 10 and a flank at least as long, that is 20 bases spanning it.
  const int32_t m2 = std::min(lc, p.min_mut_len), m3 = std::min(m2, lf);
  std::string junction;
  if (x.side == kLeft) {
    junction.assign(reinterpret_cast<const char*>(c + lc - m2), static_cast<size_t>(m2));
    junction.append(reinterpret_cast<const char*>(fl), static_cast<size_t>(m3));
  } else {
    junction.assign(reinterpret_cast<const char*>(fl + lf - m3), static_cast<size_t>(m3));
    junction.append(reinterpret_cast<const char*>(c), static_cast<size_t>(m2));
  }
  thread_local std::vector<Block> blocks;
  for (const Read* r : others) {
    if (static_cast<int64_t>(r->pos) > x.hi || static_cast<int64_t>(r->end) < x.lo) continue;
    Locus ws, we;
    adapterWindow(*r, ws, we);
    blocks.clear();
    Read::Alignment a;
    r->beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::DEL | Read::SCL | Read::OTHER);
    while (r->nextAlignment(a)) {
      if (a.type == Read::OTHER) {
        fprintf(stderr, "Unrecognized cigar operator: %d\n", static_cast<int>(bam_cigar_op(r->cigar[a.index - 1])));
        continue;
      }
      // Only aligned stretches tie a read offset to a reference position; the other events merely
      // separate them.
      if (a.type == Read::SNP) blocks.push_back(Block{a.sloc, a.eloc, a.soff});
    }
    if (blocks.empty()) continue;
    const uint8_t* q = r->getBases();
    const int32_t len = r->len;
    const bool tumor = isTumor(r, tumorId);
    int32_t intrusion = 0;
    bool fromTumor = false;
    // A normal read holding the junction counts wherever it was aligned, because an aligner may
    // place such a read elsewhere or without a clip.
    if (!tumor && !junction.empty() &&
        memmem(q, static_cast<size_t>(len), junction.data(), junction.size()) != nullptr) {
      intrusion = m2;
    } else {
      // A right breakpoint lies one past its last flank base, so the base before it is looked up
      // and 1 added. For a block at 1000 with read offset 5 and b = 1050, the probe is 1049 and o
      // = 5 + 49 + 1 = 55.
      int64_t probe = x.side == kLeft ? b : b - 1;
      if (x.side == kLeft ? !(r->pos <= b && b < r->end) : !(r->pos < b && b <= r->end)) continue;
      int32_t o = -1;
      for (const Block& k : blocks)
        if (k.rs <= probe && probe < k.re) {
          o = k.ro + static_cast<int32_t>(probe - k.rs) + (x.side == kLeft ? 0 : 1);
          break;
        }
      // Drops reads with no aligned base at the probe and those with no base on one side of the
      // breakpoint.
      if (o <= 0 || o >= len) continue;
      int32_t n, m = 0;
      if (x.side == kLeft) {
        // A tumor read must also match the flank, as it may add support. A normal read is judged
        // by the clip bases alone.
        if (tumor) {
          const int32_t n1 = std::min(lf, len - o);
          if (memcmp(q + o, fl, static_cast<size_t>(n1)) != 0) continue;
        }
        n = std::min(lc, o);
        while (m < n && q[o - 1 - m] == c[lc - 1 - m]) ++m;
      } else {
        if (tumor) {
          const int32_t n1 = std::min(lf, o);
          if (memcmp(q + o - n1, fl + lf - n1, static_cast<size_t>(n1)) != 0) continue;
        }
        n = std::min(lc, len - o);
        while (m < n && q[o + m] == c[m]) ++m;
      }
      // All comparable clip bases agree: a tumor read is a further supporter and stays out of the
      // histogram, while a normal read counts against the candidate with the full length.
      if (m == n) {
        if (tumor) {
          ++x.support;
          x.mapqSum += r->mapq;
          continue;
        }
        intrusion = n;
      } else if (m > 0) {
        // A partial match is entered for tumor reads too; a read that shares no clip base leaves
        // no trace.
        intrusion = m;
        fromTumor = tumor;
      } else {
        continue;
      }
    }
    if (!tumor && !fromTumor && syn) {
      // In this mode a single normal read can reject the candidate, without waiting for the
      // histogram.
      bool reject = intrusion >= p.min_mut_len || intrusion >= x.thresholdClipLen;
      if (!reject) {
        const Block& k = x.side == kLeft ? blocks.front() : blocks.back();
        const int32_t extra = x.side == kLeft ? k.ro : len - k.ro;
        const bool atB = x.side == kLeft ? k.rs == b : k.re == b;
        reject = atB && p.min_mut_len < extra;
      }
      if (reject) {
        // Zero support also takes the candidate out of the cluster's support sum in the final
        // filter.
        x.support = 0;
        x.state = 2;
        return;
      }
    }
    ++x.histogram[intrusion];
  }
}

struct DataRecord {
  Locus b;
  std::string line;
};

// Reused records of the mate sort; freed when the thread ends.
struct BamScratch {
  std::vector<bam1_t*> recs;
  ~BamScratch() {
    for (bam1_t* b : recs) bam1_free(b);
  }
  // The records are reached through pointers, so those handed out earlier stay valid when the list
  // grows.
  bam1_t* get(size_t i) {
    while (recs.size() <= i) recs.push_back(bam1_init());
    return recs[i];
  }
};

void writeMateEvidence(const std::list<Read*>& reads, Locus s, Locus t, Locus f, Locus g, const Param& p,
                       int32_t tumorId, std::vector<uint64_t>& depth, const tnsv::EvidenceFile& mate,
                       std::vector<uint64_t>* distances) {
  struct Rec {
    const Read* r;
    int cls, tn, orient;
  };
  // Flattened below in the order class, sample, orientation, which decides the order of lines
  // whose records compare equal in the stable sort.
  thread_local std::vector<Rec> groups[3][2][2];
  for (auto& x : groups)
    for (auto& y : x)
      for (auto& z : y) z.clear();
  const uint8_t minMapq = static_cast<uint8_t>(p.min_maq_sv);
  for (const Read* r : reads) {
    const bool tumor = isTumor(r, tumorId);
    if (tumor) {
      // Difference form; summed up by the caller.
      const Locus lo = std::max(r->pos, f), hi = std::min(r->end, g);
      if (lo < hi) {
        // For f = 100, a read over [103, 106) adds 1 at index 3 and takes 1 off at index 6, so the
        // running sum is 1 at 3, 4 and 5. A counter may wrap below 0 here; unsigned arithmetic
        // brings the sums back to the right value.
        ++depth[lo - f];
        --depth[hi - f];
      }
    }
    // Depth above takes tumor reads of any quality and start. Mate lines need a start inside the
    // step, so neighbouring steps do not repeat them, and a known quality that is high enough.
    if (!(s <= r->pos && r->pos < t) || r->mapq == 255 || r->mapq < minMapq) continue;
    if (!(r->flag & 0x1) || (r->flag & 0x4)) continue;
    const bool reverse = (r->flag & 0x10) != 0;
    int cls;
    // The tests run from strongest to weakest: an unmapped mate has no usable strand or position,
    // and the distance means something only on one contig with opposite strands.
    if (r->flag & 0x8) {
      cls = 2;
    } else if (reverse == ((r->flag & 0x20) != 0)) {
      cls = 1;
    } else if (r->mtid != r->tid) {
      cls = 0;  // a mate on another contig is never a normal pair
    } else {
      // Measured from the forward read's start to the reverse read's start, so both reads of a
      // pair at 1000 and 1300 give 300. A pair facing outwards gives a negative value.
      const int32_t d = reverse ? static_cast<int32_t>(r->pos - r->mpos) : static_cast<int32_t>(r->mpos - r->pos);
      // Counted before the window test, so that the histogram also holds the normal pairs skipped
      // next.
      if (distances && !reverse && (r->flag & 0x2) && d >= 0)
        ++(*distances)[std::min(static_cast<size_t>(d), tnsv::kMateDistanceBins - 1)];
      if (p.min_isize < d && d < p.max_isize) continue;
      cls = 0;
    }
    groups[cls][tumor][reverse ? 0 : 1].push_back(Rec{r, cls, tumor ? 1 : 0, reverse ? 0 : 1});
  }
  thread_local std::vector<Rec> all;
  all.clear();
  for (auto& x : groups)
    for (auto& y : x)
      for (auto& z : y) all.insert(all.end(), z.begin(), z.end());
  if (all.empty()) return;
  thread_local BamScratch scratch;
  thread_local std::vector<size_t> order;
  order.resize(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Record i of the scratch belongs to entry i of the list; sorting moves only the indices.
    const_cast<Read*>(all[i].r)->toBam(scratch.get(i));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return bam1_compare_full(scratch.recs[x], scratch.recs[y], 2, nullptr, nullptr, true, 0) < 0;
  });
  std::string text;
  char buf[1024];
  for (size_t i : order) {
    const Rec& m = all[i];
    const Read* r = m.r;
    const char* mc = r->getMateContigName();
    const char* rc = r->getContigName();
    // The line is placed at the mate: the first two columns hold its contig and 1-based position.
    // The read's own place goes into the apr keys, where the position stays 0-based.
    const int n = snprintf(buf, sizeof buf, "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                           mc ? mc : "*", static_cast<unsigned>(r->mpos + 1), r->name ? r->name : "",
                           static_cast<int>(r->flag), "AR", m.cls, "TN", m.tn, "OR", m.orient, tnsv::kKeyAprRname,
                           rc ? rc : "*", tnsv::kKeyAprPos, static_cast<unsigned>(r->pos), tnsv::kKeyAprMapq,
                           static_cast<int>(r->mapq), tnsv::kKeyAprEnd, static_cast<int>(r->end));
    if (n < 0) continue;
    if (static_cast<size_t>(n) < sizeof buf) {
      text.append(buf, static_cast<size_t>(n));
    } else {
      // A longer line is formatted again at its exact size. Both calls must keep the same format
      // and arguments.
      std::vector<char> big(static_cast<size_t>(n) + 1);
      snprintf(big.data(), big.size(), "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
               mc ? mc : "*", static_cast<unsigned>(r->mpos + 1), r->name ? r->name : "", static_cast<int>(r->flag),
               "AR", m.cls, "TN", m.tn, "OR", m.orient, tnsv::kKeyAprRname, rc ? rc : "*", tnsv::kKeyAprPos,
               static_cast<unsigned>(r->pos), tnsv::kKeyAprMapq, static_cast<int>(r->mapq), tnsv::kKeyAprEnd,
               static_cast<int>(r->end));
      text.append(big.data(), static_cast<size_t>(n));
    }
  }
  mate.write(text);
}

// A reference base fetched alone; false when it cannot be fetched.
bool refBase(FAHandle* ref, const char* contig, Locus l, char& out) {
  return ref->getSequence(contig, l, l + 1, &out) == 1;
}

}  // namespace

bool scanEvidence(const std::list<Read*>& reads, Locus s, Locus t, Locus f, Locus g, const char* contig,
                  const TNsv::OncoSVAlgoParam& p, int32_t tumorId, FAHandle* ref, const tnsv::EvidenceFile& data,
                  const tnsv::EvidenceFile& mate, thread_coop* pool, std::vector<uint64_t>* mateDistances) {
  static ResourceProfiler::Counter* cExtract = counter("TranCount1");
  static ResourceProfiler::Counter* cCand = counter("TranCount");
  static ResourceProfiler::Counter* cCompare = counter("HAPCMP");
  static ResourceProfiler::Counter* cFinal = counter("VARFINALFILTERING");

  // Stage 1: mate evidence and tumor depth.
  thread_local std::vector<uint64_t> depth;
  // The extra slot takes the decrement of a read that ends at g; it is dropped before the sums are
  // formed. An empty fetch window leaves no depth at all.
  depth.assign(g > f ? g - f + 1 : 0, 0);
  writeMateEvidence(reads, s, t, f, g, p, tumorId, depth, mate, mateDistances);
  if (!depth.empty()) {
    depth.pop_back();
    for (size_t i = 1; i < depth.size(); ++i) depth[i] += depth[i - 1];
  }

  // Stage 2: the reference window.
  RefWindow window;
  window.fill(ref, contig, s, t);

  // Stage 3: clip extraction.
  std::vector<Clip> recs;
  std::vector<const Read*> others;
  thread_local std::vector<HardClipEnd> hardEnds;
  hardEnds.clear();
  {
    ResourceProfiler::Timer timer(cExtract);
    for (const Read* r : reads) {
      if (!isTumor(r, tumorId)) {
        others.push_back(r);
        continue;
      }
      // Quality 255 means that none is available. Such tumor reads are ignored altogether here,
      // though they already counted towards depth.
      if (!p.syn_mode && r->mapq == 255) continue;
      hardClipEnds(*r, p, hardEnds);
      if (!(r->end > s && r->pos < t)) continue;
      const size_t before = recs.size();
      const bool unkept = extractClips(*r, s, t, p, window, recs);
      // Outside syn_mode a clipped read that kept nothing joins neither list, so it is not held up
      // as a read without the breakpoint.
      if (recs.size() == before && (p.syn_mode || !unkept)) others.push_back(r);
    }
  }
  if (recs.empty()) return false;

  // Stage 4: clustering.
  std::map<Locus, Cluster> clusters;
  // A record joins the first cluster whose key is within the gap, and a key stays at the position
  // of the record that opened it. With a gap of 5 and key 1000, 1004 joins and 1008 opens a new
  // cluster; 1005 would still go to 1000 although 1008 is nearer. The grouping thus depends on
  // read order.
  const int64_t gap = p.max_locus_gap;
  for (size_t i = 0; i < recs.size(); ++i) {
    const int64_t b = recs[i].b;
    const int64_t lo = b < gap ? 0 : b - gap;
    auto it = clusters.lower_bound(static_cast<Locus>(std::max<int64_t>(lo, 0)));
    if (it == clusters.end() || static_cast<int64_t>(it->first) > b + gap)
      it = clusters.emplace(static_cast<Locus>(b), Cluster()).first;
    it->second.side[recs[i].side].push_back(i);
  }

  // Stage 5: candidates.
  bool reachedAnchor = false;
  size_t candidateCount = 0;
  {
    ResourceProfiler::Timer timer(cCand);
    for (auto& kv : clusters) {
      findCandidate(kv.second, kLeft, recs, p, reachedAnchor);
      findCandidate(kv.second, kRight, recs, p, reachedAnchor);
      candidateCount += kv.second.candidates.size();
    }
  }

  // Stage 6: comparison with the other reads.
  if (reachedAnchor) {
    ResourceProfiler::Timer timer(cCompare);
    if (pool && candidateCount > kPoolCandidates) {
      // Each task changes only its own candidate and reads the shared list. The tasks refer to
      // locals of this function, so they are waited for before the filter reads their results.
      std::vector<std::future<void>> futures;
      futures.reserve(candidateCount);
      for (auto& kv : clusters)
        for (Clip& x : kv.second.candidates) {
          Clip* px = &x;
          futures.push_back(pool->submit([px, &others, tumorId, &p] { compareCandidate(*px, others, tumorId, p); }));
        }
      wait_each(pool, futures);
    } else {
      for (auto& kv : clusters)
        for (Clip& x : kv.second.candidates) compareCandidate(x, others, tumorId, p);
    }
  }

  // Needed by the equal_range lookup in the final filter.
  std::sort(hardEnds.begin(), hardEnds.end());

  // Stage 7: final filter.
  std::vector<DataRecord> out;
  {
    ResourceProfiler::Timer timer(cFinal);
    const int32_t T = p.SVIntrusionThres_given ? p.SVIntrusionThres : 1;
    for (auto& kv : clusters) {
      std::vector<Clip>& cands = kv.second.candidates;
      if (p.syn_mode) {
        int64_t sum = 0;
        for (const Clip& x : cands) sum += x.support;
        if (sum <= p.min_read_support) continue;
      }
      for (Clip& x : cands) {
        // Walks from the longest shared length down until enough reads have reached it. With 1
        // read at 5, 3 reads at 2, T = 2 and support 10, the sum is 1 at 5 and 4 at 2, so the
        // intrusion is 2. With T = 1 it would be 5.
        int64_t sum = 0;
        for (auto h = x.histogram.rbegin(); h != x.histogram.rend(); ++h) {
          sum += h->second;
          if (sum >= T || sum >= 0.8 * x.support) {
            x.intrusion = h->first;
            break;
          }
        }
        if (x.state != 1) continue;
        // Enough of the clip must remain unexplained. With min_mut_len 10 and intrusion 8, a clip
        // of 30 passes, while one of 17 fails because 18 are needed.
        if (!(x.intrusion < p.min_mut_len && x.intrusion < 0.8 * x.clipLen &&
              x.clipLen >= x.intrusion + p.min_mut_len && static_cast<int64_t>(x.b) >= x.intrusion))
          continue;
        Locus b = x.b;
        const char* refText = reinterpret_cast<const char*>(x.flank());
        int32_t refLen = x.flankLen;
        const char* altText = reinterpret_cast<const char*>(x.clip());
        int32_t altLen = x.clipLen;
        // Where the reference has 'N' at the breakpoint, the breakpoint moves into the flank and
        // the bases passed go from the ref text to the alt text. At least one flank base is left.
        if (ref && x.flankLen > 1) {
          int32_t k = 0;
          char base;
          if (x.side == kLeft) {
            while (k + 1 < x.flankLen && refBase(ref, contig, b + static_cast<Locus>(k), base) && base == 'N') ++k;
            // The added alt bases are read on from the clip in the clip's own read, which may be
            // shorter than the one that lent the flank.
            k = std::min(k, x.clen_read - x.clipOff - x.clipLen);
            if (k > 0) {
              b += static_cast<Locus>(k);
              refText += k;
              refLen -= k;
              altLen += k;
            }
          } else if (b > 0) {
            while (static_cast<int64_t>(b) - k > 0 && k + 1 < x.flankLen &&
                   refBase(ref, contig, b - 1 - static_cast<Locus>(k), base) && base == 'N')
              ++k;
            // The alt text grows backwards here and must not begin before the clip's read does.
            k = std::min(k, x.clipOff);
            if (k > 0) {
              b -= static_cast<Locus>(k);
              refLen -= k;
              altText -= k;
              altLen += k;
            }
          }
        }
        uint64_t rd = 0;
        // A breakpoint outside the fetch window takes the depth at the nearer edge.
        if (!depth.empty()) rd = b < f ? depth.front() : b >= g ? depth.back() : depth[b - f];
        uint32_t support = static_cast<uint32_t>(x.support), mapqSum = x.mapqSum;
        // Looked up at x.b, the position before any move over 'N', because hard-clipped ends are
        // stored where their alignment ends.
        for (auto [h, e] = std::equal_range(hardEnds.begin(), hardEnds.end(), HardClipEnd{x.b, x.side, 0}); h != e;
             ++h)
          ++support, mapqSum += h->mapq;
        char head[256];
        snprintf(head, sizeof head, "%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=", contig,
                 static_cast<unsigned>(b + 1), tnsv::kKeyEnd, static_cast<unsigned>(b + 2), tnsv::kKeyRct,
                 static_cast<unsigned>(support), tnsv::kKeyType, x.side == kLeft ? 'L' : 'R', tnsv::kKeyRef);
        DataRecord d;
        d.b = b;
        d.line = head;
        // The sequences are appended directly, since they can be longer than the fixed buffer.
        d.line.append(refText, static_cast<size_t>(refLen));
        d.line += ';';
        d.line += tnsv::kKeyAlt;
        d.line += '=';
        d.line.append(altText, static_cast<size_t>(altLen));
        snprintf(head, sizeof head, ";%s=%u;%s=%u\n", tnsv::kKeyTmapq, static_cast<unsigned>(mapqSum), tnsv::kKeyRd,
                 static_cast<unsigned>(rd));
        d.line += head;
        out.push_back(std::move(d));
      }
    }
  }
  if (out.empty()) return false;
  // Clusters are visited by key, but a candidate's position can differ from the key and may have
  // moved over 'N', so the lines are put in order here. Equal positions keep cluster order.
  std::stable_sort(out.begin(), out.end(), [](const DataRecord& a, const DataRecord& b) { return a.b < b.b; });
  std::string text;
  for (const DataRecord& d : out) text += d.line;
  data.write(text);
  return true;
}
