// ReadClip: building clips of reads over reference windows, their bases,
// qualities and BI/BD strings with pads and mate caps, mate links, and the
// clip collections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "readdata/read.h"

namespace {

using WalkState = Read::WalkState;

// Frame of a read from its soft clips: m = unclipped start (not below 0),
// d = leading bases that would lie before locus 0, o = unclipped end.
struct Frame {
  int64_t m, d, o;
};

// Hard clips are skipped on both sides, as they hold no bases in the read. For pos 100, end 150
// and 10S50M5S the frame is m = 90, d = 0, o = 155.
Frame read_frame(const Read& r, bool trailAfterLead) {
  Frame f{static_cast<int64_t>(r.pos), 0, static_cast<int64_t>(r.end)};
  int lastLead = -1;
  for (int i = 0; i < r.ncigar; ++i) {
    uint32_t c = r.cigar[i];
    uint32_t op = bam_cigar_op(c);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    int64_t L = bam_cigar_oplen(c);
    // A clip longer than the room before it pins m at 0 and counts the rest in d: pos 4 with 10S
    // gives m = 0 and d = 6, so offset 6 is the base at locus 0.
    if (L > f.m) {
      f.d += L - f.m;
      f.m = 0;
    } else {
      f.m -= L;
    }
    lastLead = i;
  }
  // With trailAfterLead the scan from the end halts after the last leading soft clip, so a read
  // made only of soft clips has them counted in m and not again in o. Without it they count on
  // both sides.
  int stop = trailAfterLead ? lastLead + 1 : 0;
  for (int i = r.ncigar - 1; i >= stop; --i) {
    uint32_t c = r.cigar[i];
    uint32_t op = bam_cigar_op(c);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    f.o += bam_cigar_oplen(c);
  }
  return f;
}

// The index is checked first because a walk can end past the last CIGAR operation.
inline bool stopped_on_deletion(const Read& r, const WalkState& w) {
  return w.index >= 0 && w.index < r.ncigar && bam_cigar_op(r.cigar[w.index]) == BAM_CDEL;
}

inline uint32_t word_len(const Read& r, int i) { return bam_cigar_oplen(r.cigar[i]); }

// Mappings of one builder that continue one walk while the targets grow and
// start it afresh from `start` when the walk has already passed a target.
int loc_to_off(const Read& r, WalkState& w, int64_t start, int64_t target, bool stop) {
  // The comparison is unsigned, so a locus above the signed 32-bit range still orders correctly
  // against the signed ref field.
  if (static_cast<uint32_t>(w.ref) > static_cast<uint32_t>(target))
    w = WalkState{0, static_cast<int32_t>(start), 0};
  return r.locusToOffset(w, static_cast<Locus>(target), stop);
}

int64_t off_to_loc(const Read& r, WalkState& w, int64_t start, int64_t target, bool stop) {
  if (w.qoff > target) w = WalkState{0, static_cast<int32_t>(start), 0};
  return r.offsetToLocus(w, static_cast<int>(target), stop);
}

// Moves E back when it lies inside a deletion or right after one, after the
// walk has mapped E (a clip never ends in or right after a deletion).
void pull_end_before_deletion(const Read& r, const WalkState& w, int64_t& E) {
  // For a deletion over loci 110 to 114, E = 112 finds the walk resting at 110 and takes that
  // locus, while E = 115 finds the deletion just behind the walk and steps back its 5 loci to 110.
  // The offset needs no change, as a deletion holds no read bases.
  uint32_t ref = static_cast<uint32_t>(w.ref);
  if (ref < E && stopped_on_deletion(r, w)) {
    E = ref;
  } else if (ref == E && w.index > 0 && w.index <= r.ncigar &&
             bam_cigar_op(r.cigar[w.index - 1]) == BAM_CDEL) {
    E -= word_len(r, w.index - 1);
  }
}

inline bool opposite_strand_pair(const Read& r) {
  // The mask asks for a paired read with neither itself nor its mate unmapped. Shifting the flag
  // by one lays the mate's strand bit over the read's own, so the XOR is set only when the strands
  // differ.
  return (r.flag & 0xD) == 1 && ((r.flag ^ (r.flag >> 1)) & BAM_FREVERSE) && r.isize != 0;
}

inline void init_clip(ReadClip* out, const Read* r, int64_t soff, int64_t eoff, int64_t sloc, int64_t eloc,
                      int64_t s0, int64_t e0) {
  *out = ReadClip();
  // The reset above drops pads, mate link and caps from an earlier use of the same object; the
  // collection functions rely on this, since they build each clip in one reused variable.
  out->read = r;
  out->soff = static_cast<int32_t>(soff);
  out->eoff = static_cast<int32_t>(eoff);
  out->sloc = static_cast<Locus>(sloc);
  out->eloc = static_cast<Locus>(eloc);
  out->s0 = static_cast<Locus>(s0);
  out->e0 = static_cast<Locus>(e0);
}

// k counts from the first overlapping base, which lies at moff in each clip. Equal bases give
// mqual and differing ones xqual; callers use the result as an upper limit.
inline uint8_t mate_cap(const ReadClip& c, int k) {
  const uint8_t* x = c.read->getBases();
  const uint8_t* y = c.mate->read->getBases();
  return x[c.soff + c.moff + k] == y[c.mate->soff + c.mate->moff + k] ? c.mqual : c.xqual;
}

// Overlap bases [from, to) of clip c (relative to soff) that can be compared
// with the mate without leaving either read.
inline void mate_range(const ReadClip& c, int& from, int& to) {
  // Each bound is first turned into overlap coordinates. With soff 10, eoff 60, moff 40 and mlen
  // 30, only 60 - 10 - 40 = 10 bases remain comparable. When from ends up at or above to, the
  // callers cap nothing.
  from = std::max(0, -c.moff);
  to = c.mlen;
  to = std::min(to, c.eoff - c.soff - c.moff);
  to = std::min(to, c.read->len - c.soff - c.moff);
  to = std::min(to, c.mate->read->len - c.mate->soff - c.mate->moff);
  from = std::max(from, -(c.mate->soff + c.mate->moff));
  from = std::max(from, -(c.soff + c.moff));
}

}  // namespace

// ---------------------------------------------------------------- builders

bool Read::getClip(Locus start, Locus stop, ReadClip* out) const {
  // One walk maps both edges, so the start must be mapped first and the end continues from there.
  int64_t S = std::max(start, pos), E = std::min(stop, end);
  if (S >= E) return false;
  WalkState w = walkStart();
  int soff = 0;
  if (S > pos) {
    soff = locusToOffset(w, static_cast<Locus>(S), true);
    if (stopped_on_deletion(*this, w)) {
      // A start inside a deletion moves to the first locus after it, and soff stays as it is
      // because no read bases are passed. A window that ends within that deletion yields no clip.
      S = static_cast<uint32_t>(w.ref) + word_len(*this, w.index);
      if (S >= E) return false;
    }
  }
  int eoff = locusToOffset(w, static_cast<Locus>(E), false);
  pull_end_before_deletion(*this, w, E);
  init_clip(out, this, soff, eoff, S, E, pos, end);
  return true;
}

bool Read::getTrimmedClip(Locus start, Locus stop, uint8_t minQual, ReadClip* out, int flags) const {
  const uint8_t* q = len > 0 ? getQuals() : nullptr;
  if (!q) return false;
  // The first and one past the last base of quality minQual or more.
  int f = 0, g = len;
  while (f < len && q[f] < minQual) ++f;
  // This return also guards the next loop: once one base passes, the scan from the end stops at f
  // + 1 at the latest.
  if (f == len) return false;
  while (q[g - 1] < minQual) --g;
  Frame fr = read_frame(*this, true);
  int64_t m = fr.m, d = fr.d, o = fr.o;
  // The first d bases have no locus at all, so they can't start a clip.
  if (f < d) f = static_cast<int>(d);
  int64_t r = pos, t = end;
  // A read whose good bases all lie before its aligned start: move the frame
  // so that they end where the alignment starts.
  if (!(flags & 4) && m + g - d < r) {
    // All four frame values move by the same k, which keeps their distances. With pos 100, 20
    // leading clipped bases and g = 15, m = 80 gives k = 5, and the last good base then ends at
    // locus 100.
    int64_t k = (r + d - g) - m;
    m += k;
    o += k;
    r += k;
    t += k;
  }

  int64_t F, E;
  if (opposite_strand_pair(*this)) {
    bool reverse = flag & BAM_FREVERSE;
    int64_t mp = static_cast<int32_t>(mpos);
    bool inward = reverse ? mp + 1 < static_cast<int64_t>(end) : static_cast<int64_t>(pos) <= mp + isize;
    // Bit 1 limits the clip to the aligned range. Bit 2 does so only for pairs that don't face
    // inward; inward pairs keep their soft clips but are cut below at the mate's side: a forward
    // read at isize, a reverse one at the mate's start.
    if ((flags & 1) || ((flags & 2) && !inward)) {
      F = r, E = t;
    } else {
      F = m, E = o;
    }
    if ((flags & 2) && inward) {
      if (!reverse)
        E = std::min(E, F + std::abs(static_cast<int64_t>(isize)));
      else
        F = std::max(F, mp);
    }
  } else if (flags & 1) {
    F = r, E = t;
  } else if (flags & 2) {
    // Bit 2 on a read that failed the pair test: a paired read loses its soft clips, since no
    // insert size can bound them, and an unpaired read keeps them.
    if (flag & BAM_FPAIRED)
      F = r, E = t;
    else
      F = m, E = o;
  } else {
    F = m, E = o;
  }
  F = std::max<int64_t>(F, start);
  E = std::min<int64_t>(E, stop);
  if (E <= F) return false;

  // The walk starts at r and not at pos, because the frame may have been shifted above.
  WalkState w{0, static_cast<int32_t>(r), 0};
  int64_t soff;
  if (F <= r) {
    // Outside r to t each base takes one locus, so offsets follow by plain counting; only the part
    // between needs the CIGAR walk. With m = 90, d = 0 and F = 95, soff is 5.
    soff = d - m + F;
  } else if (F < t) {
    soff = loc_to_off(*this, w, r, F, true);
    // When soff is still below f, the quality trim that follows sets F anew, so the step over the
    // deletion is left out here.
    if (stopped_on_deletion(*this, w) && soff >= f) {
      F = static_cast<uint32_t>(w.ref) + word_len(*this, w.index);
      if (E <= F) return false;
    }
  } else {
    soff = len - o + F;
  }
  if (soff < f) {
    // The window starts on weak bases, so the clip begins at f instead and F is recomputed from
    // that offset through the same three zones: leading clip, alignment, trailing clip. The
    // trailing clip starts at offset len - (o - t), which the second test rearranges.
    soff = f;
    if (m + f - d <= r)
      F = m + f - d;
    else if (f + o < len + t)
      F = off_to_loc(*this, w, r, f, false);
    else
      F = o - (len - f);
    if (E <= F) return false;
  }

  int64_t eoff;
  if (E <= r) {
    eoff = d - m + E;
  } else if (E < t) {
    eoff = loc_to_off(*this, w, r, E, false);
    pull_end_before_deletion(*this, w, E);
  } else {
    eoff = len - o + E;
  }
  if (eoff > g) {
    eoff = g;
    if (m + g - d <= r)
      E = m + g - d;
    else if (g + o < len + t)
      E = off_to_loc(*this, w, r, g, true);
    else
      E = o - (len - g);
  }
  // Loci can still span a range when no read bases are left between the two trimmed offsets; such
  // a clip is refused.
  if (eoff <= soff) return false;
  init_clip(out, this, soff, eoff, F, E, r, t);
  return true;
}

bool Read::getClipAround(Locus from, Locus to, Locus locus, int eventLen, uint8_t minQual, ReadClip* out) const {
  const uint8_t* qual = len > 0 ? getQuals() : nullptr;
  if (!qual) return false;
  Frame fr = read_frame(*this, false);
  int64_t m = fr.m, lclip = fr.d, o = fr.o, L = len;
  int64_t as = pos, ae = end;
  // Walks that restart need the original alignment start, while as moves with the cuts below.
  const int64_t start0 = pos;

  // Adaptor cut of an inward pair.
  if (opposite_strand_pair(*this)) {
    int64_t mp = static_cast<int32_t>(mpos);
    int64_t is = isize;
    if (!(flag & BAM_FREVERSE)) {
      if (static_cast<int64_t>(pos) <= mp + is) {
        int64_t e = std::min<int64_t>(static_cast<int64_t>(pos) + std::abs(is), end);
        if (e < static_cast<int64_t>(end)) {
          // L is the working end offset and shrinks with the frame. With pos 100, end 200, o = 210
          // and isize 80, e is 180 and L drops by 30, covering 20 aligned loci and 10 clipped
          // ones.
          L -= o - e;
          o = ae = e;
        }
      }
    } else if (mp + 1 < static_cast<int64_t>(end)) {
      int64_t s = std::max<int64_t>(pos, mp);
      if (s > static_cast<int64_t>(pos)) {
        // lclip is the offset of the base at m, so both move together: m = 90, lclip = 0 and s =
        // 105 give lclip = 15.
        lclip += s - m;
        m = as = s;
      }
    }
  }

  WalkState w = walkStart();
  const int64_t a = from, b = to;
  // Flank end.
  if (m + 1 < b && b < m + (L - lclip)) {
    // The cut is counted in bases from the frame start and then mapped back, so the new end can
    // differ from b. For 20M5D50M at 100 and b = 150, q is 50, which maps to locus 155.
    int64_t q = lclip + (b - m);
    if (b <= as)
      o = ae = b;
    else if (q + o <= L + ae)
      o = ae = off_to_loc(*this, w, start0, q, true);
    else
      o -= L - q;
    L = q;
  }
  // Flank start.
  if (o > a && m + 1 < a) {
    if (a < as) {
      lclip += a - m;
      m = a;
    } else if (ae <= a) {
      return false;
    } else {
      lclip = loc_to_off(*this, w, start0, a, false);
      as = m = a;
    }
  }

  // Bases of quality above minQual.
  int64_t lo = std::max<int64_t>(lclip, 0), hiq = std::min<int64_t>(L, len);
  // The test here is strict, while getTrimmedClip also accepts a base equal to minQual. Weak bases
  // between the first and last good one stay in the clip.
  int64_t i = -1, j = -1;
  for (int64_t k = lo; k < hiq; ++k)
    if (qual[k] > minQual) {
      if (i < 0) i = k;
      j = k + 1;
    }
  if (i < 0 || j <= i) return false;

  // The trimmed offsets are turned back into loci. Where a cut reaches into the alignment, as or
  // ae is updated too, since the soft-clip decision below needs the aligned range that remains.
  int64_t S, E;
  if (m + i < lclip + as)
    S = m + (i - lclip);
  else
    S = as = (i + o < L + ae) ? off_to_loc(*this, w, start0, i, false) : o - (L - i);
  if (S + (j - i) <= as)
    E = ae = S + (j - i);
  else if (j + o <= L + ae)
    E = ae = off_to_loc(*this, w, start0, j, true);
  else
    E = o - (L - j);
  // Kept before S and E may be narrowed, because the checks for an insertion at the read's edge
  // compare against these values.
  const int64_t trimmedStart = S, trimmedEnd = E;

  int64_t wlo = as, whi = ae;
  // No aligned bases remain, so the aligned range collapses to a single point at the clip's end.
  if (wlo >= whi) wlo = whi = E;
  // Soft-clipped bases stay only when the clip's edge is near the event.
  const int64_t c = locus, v = eventLen;
  int64_t soff = i, eoff = j;
  // With c = 1000 and v = 10, a left edge from 990 to 1001 or a right edge from 1001 to 1011
  // counts as near.
  bool near = (c - v <= wlo && wlo <= c + 1) || (c < whi && whi <= c + v + 1);
  if (!near) {
    // Soft-clipped bases take one locus each, so the offsets can move by the same distance as the
    // loci.
    soff = i + (wlo - S);
    eoff = j + (whi - E);
    S = wlo;
    E = whi;
  }
  // Offsets outside the read cannot be served by the content functions.
  soff = std::max<int64_t>(soff, 0);
  eoff = std::min<int64_t>(eoff, len);
  if (soff >= eoff) return false;

  const int64_t av = std::abs(v);
  // The reported loci are widened by the event length on both sides, so they are not the loci of
  // the bases at soff and eoff.
  int64_t sl = S < av ? 0 : S - av;
  int64_t el = E + av;
  // An insertion at the very edge takes no loci, so its length is added to the margin: S = 100,
  // event length 3 and a leading 4I give 93.
  if (ncigar > 0 && trimmedStart == static_cast<int64_t>(pos) && bam_cigar_op(cigar[0]) == BAM_CINS)
    sl = std::max<int64_t>(0, sl - word_len(*this, 0));
  if (ncigar > 0 && trimmedEnd == static_cast<int64_t>(end) && bam_cigar_op(cigar[ncigar - 1]) == BAM_CINS)
    el += word_len(*this, ncigar - 1);
  out->read = this;
  out->soff = static_cast<int32_t>(soff);
  out->eoff = static_cast<int32_t>(eoff);
  out->sloc = static_cast<Locus>(sl);
  out->eloc = static_cast<Locus>(el);
  out->mate = nullptr;
  return true;
}

// ---------------------------------------------------------------- contents

const char* Read::clipGetBases(char* buf, const ReadClip& c) {
  const char* b = reinterpret_cast<const char*>(c.read->getBases());
  // Without pads the result points into the read and buf is untouched, so callers must use the
  // returned pointer. With pads buf needs room for lpad, the clip's bases and rpad; no terminator
  // is written.
  if (!c.lpad && !c.rpad) return b + c.soff;
  char* p = buf;
  memset(p, 'Z', c.lpad);
  p += c.lpad;
  memcpy(p, b + c.soff, c.eoff - c.soff);
  p += c.eoff - c.soff;
  memset(p, 'Z', c.rpad);
  return buf;
}

const uint8_t* Read::clipGetQuals(uint8_t* buf, const ReadClip& c) {
  const uint8_t* q = c.read->getQuals();
  int n = c.eoff - c.soff;
  // Pads take precedence and mate caps are not applied here; extendReadClips matches this by never
  // padding a linked clip.
  if (c.lpad || c.rpad) {
    uint8_t* p = buf;
    memset(p, 127, c.lpad);
    p += c.lpad;
    memcpy(p, q + c.soff, n);
    p += n;
    memset(p, 127, c.rpad);
    return buf;
  }
  if (!c.mate) return q + c.soff;
  // Capping works on a copy so that the read's own qualities stay intact for other clips of it.
  memcpy(buf, q + c.soff, n);
  int from, to;
  mate_range(c, from, to);
  for (int k = from; k < to; ++k) {
    uint8_t cap = mate_cap(c, k);
    if (buf[c.moff + k] > cap) buf[c.moff + k] = cap;
  }
  return buf;
}

uint8_t Read::clipGetQual(const ReadClip& c, int p) {
  uint8_t q = c.read->getQuals()[p];
  if (c.mate) {
    // p is an offset in the read, not in the clip: p = 25 with soff 10 and moff 5 is overlap base
    // 10. Range and cap are those of clipGetQuals, so for an unpadded clip both give the same
    // value.
    int k = p - c.soff - c.moff;
    int from, to;
    mate_range(c, from, to);
    if (k >= from && k < to) {
      uint8_t cap = mate_cap(c, k);
      if (q > cap) q = cap;
    }
  }
  return q;
}

const char* Read::clipGetTag(char* buf, const ReadClip& c, const char* text) {
  int n = c.eoff - c.soff;
  if (c.lpad || c.rpad) {
    char* p = buf;
    // The pad byte touching the clip is 39 and the ones further out are 160. Without the test an
    // empty pad would pass -1 to memset, which reads it as a huge size.
    if (c.lpad) {
      memset(p, 160, c.lpad - 1);
      p[c.lpad - 1] = 39;
      p += c.lpad;
    }
    if (text)
      memcpy(p, text + c.soff, n);
    else
      memset(p, 'N', n);
    p += n;
    if (c.rpad) {
      p[0] = 39;
      memset(p + 1, 160, c.rpad - 1);
    }
    return buf;
  }
  const char* res;
  if (text) {
    res = text + c.soff;
  } else {
    memset(buf, 'N', n);
    res = buf;
  }
  // An iqual above 221 switches the cap off. Otherwise 33 is added to reach the text encoding, so
  // 30 limits the string to '?'.
  if (c.mate && c.iqual <= 221) {
    if (res != buf) {
      memcpy(buf, res, n);
      res = buf;
    }
    const char cap = static_cast<char>(c.iqual + 33);
    int from = std::max(0, c.moff), to = std::min(n, c.moff + c.mlen);
    for (int k = from; k < to; ++k)
      if (buf[k] > cap) buf[k] = cap;
  }
  return res;
}

const char* Read::clipGetBI(char* buf, const ReadClip& c) { return clipGetTag(buf, c, c.read->getBI()); }
const char* Read::clipGetBD(char* buf, const ReadClip& c) { return clipGetTag(buf, c, c.read->getBD()); }

void extendReadClips(Locus start, Locus end, std::vector<ReadClip>& clips, int minFlank, int maxPad) {
  // The pads are stored in one byte, hence the limit of 255; a negative maxPad gives no padding.
  int64_t cap = std::clamp(maxPad, 0, 255);
  for (ReadClip& c : clips) {
    if (c.mate) continue;
    // A side is padded only if the clip reaches that window edge and the read goes on for minFlank
    // loci and bases beyond it. The pad never exceeds the bases left there: soff 40 with maxPad 25
    // gives 25, soff 12 gives 12.
    if (c.sloc == start && static_cast<int64_t>(start) >= static_cast<int64_t>(c.s0) + minFlank &&
        c.soff >= minFlank)
      c.lpad = static_cast<uint8_t>(std::min<int64_t>(c.soff, cap));
    if (c.eloc == end && static_cast<int64_t>(c.e0) >= static_cast<int64_t>(end) + minFlank &&
        static_cast<int64_t>(c.eoff) + minFlank <= c.read->len)
      c.rpad = static_cast<uint8_t>(std::min<int64_t>(c.read->len - c.eoff, cap));
  }
}

// ---------------------------------------------------------------- mates

bool ReadClip::linkMate(ReadClip* other, uint8_t mq, uint8_t xq, uint8_t iq) {
  ReadClip& X = *this;
  ReadClip& Y = *other;
  if (!(Y.sloc < X.eloc && X.sloc < Y.eloc)) return false;
  // After the swap X starts first, so the overlap begins at Y's first base and Y.moff can be 0.
  // The call recurses once at most.
  if (Y.sloc < X.sloc) return Y.linkMate(&X, mq, xq, iq);
  int64_t offset, h;
  if (Y.sloc == X.sloc) {
    offset = 0;
    h = X.eoff - X.soff;
  } else if (Y.sloc <= X.s0) {
    offset = static_cast<int64_t>(Y.sloc) - X.sloc;
    h = X.eoff - X.soff - offset;
  } else if (Y.sloc < X.e0) {
    // Y starts within X's alignment, so its locus goes through the CIGAR. In the leading and
    // trailing soft clips, handled by the branches around this one, loci and bases run one to one.
    Read::WalkState w{0, static_cast<int32_t>(X.s0), 0};
    int l = X.read->locusToOffset(w, Y.sloc, false);
    offset = l - X.soff;
    h = X.eoff - l;
  } else {
    offset = static_cast<int64_t>(Y.sloc) - X.eloc + X.eoff - X.soff;
    h = static_cast<int64_t>(X.eloc) - Y.sloc;
  }
  int64_t n = std::min<int64_t>(h, Y.eoff - Y.soff);
  // The clips now hold raw pointers to each other, so neither may move in memory while the link is
  // in use.
  X.mate = &Y;
  X.moff = static_cast<int32_t>(offset);
  X.mlen = static_cast<int32_t>(n);
  Y.mate = &X;
  Y.moff = 0;
  Y.mlen = static_cast<int32_t>(n);
  X.mqual = Y.mqual = mq;
  X.xqual = Y.xqual = xq;
  X.iqual = Y.iqual = iq;
  return true;
}

namespace {

// Offsets of locus b and of the read's end, walking from the read's start;
// a trailing soft clip does not count towards the end.
void overlap_offsets(const Read& r, Locus b, int& u, int& w) {
  WalkState s = r.walkStart();
  u = r.locusToOffset(s, b, false);
  w = r.locusToOffset(s, r.end, false);
  // Reaching len means the walk also consumed the trailing soft clip, so its length is taken off
  // again: 50M10S gives 60 and then 50.
  if (w == r.len) {
    int k = s.index < r.ncigar ? s.index : r.ncigar - 1;
    while (k >= 0 && bam_cigar_op(r.cigar[k]) == BAM_CHARD_CLIP) --k;
    if (k >= 0 && bam_cigar_op(r.cigar[k]) == BAM_CSOFT_CLIP) w -= static_cast<int>(bam_cigar_oplen(r.cigar[k]));
  }
}

}  // namespace

bool ReadClip::linkOverlap(ReadClip* other, uint8_t mq, uint8_t xq, uint8_t iq) {
  ReadClip& X = *this;
  ReadClip& Y = *other;
  const Read& rx = *X.read;
  const Read& ry = *Y.read;
  if (rx.pos >= ry.end || ry.pos >= rx.end) return false;
  Locus b = std::max(rx.pos, ry.pos);
  int ux, wx, uy, wy;
  overlap_offsets(rx, b, ux, wx);
  overlap_offsets(ry, b, uy, wy);
  if (ux < X.soff || uy < Y.soff) {
    // Both offsets advance by the same amount, so they keep pointing at matching bases. With ux =
    // 10, uy = 0 and clips starting at 14 and 2, the shift is 4, giving 14 and 4.
    int shift = std::max(X.soff - ux, Y.soff - uy);
    ux += shift;
    uy += shift;
  }
  int n = std::min(std::min(wy, Y.eoff) - uy, std::min(wx, X.eoff) - ux);
  if (n <= 0) return false;
  X.moff = ux - X.soff;
  Y.moff = uy - Y.soff;
  X.mlen = Y.mlen = n;
  X.mate = &Y;
  Y.mate = &X;
  X.mqual = Y.mqual = mq;
  X.xqual = Y.xqual = xq;
  X.iqual = Y.iqual = iq;
  return true;
}

void linkOverlappingMates(std::vector<ReadClip>& clips, uint8_t mq, uint8_t xq, uint8_t iq) {
  std::unordered_map<const char*, size_t, ReadNameHash, ReadNameEqual> seen;
  for (size_t k = 0; k < clips.size(); ++k) {
    const Read* r = clips[k].read;
    // Reads whose mate has no position, or starts at or after this clip's end, are left out and
    // never enter the map.
    if (r->mpos == 0xFFFFFFFFu || r->mpos >= clips[k].eloc) continue;
    auto [it, fresh] = seen.emplace(r->name, k);
    if (fresh) continue;
    size_t first = it->second;
    // The name is removed once matched, whether or not the link succeeds, so a third clip of that
    // name would begin a new pair.
    seen.erase(it);
    clips[first].linkMate(&clips[k], mq, xq, iq);
  }
}

void pairOverlappingMates(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                          std::vector<ReadClip>& mateClips, uint8_t mq, int xq, int iq) {
  std::map<const Read*, size_t> clipOf;
  for (size_t k = 0; k < clips.size(); ++k) clipOf.emplace(clips[k].read, k);
  std::vector<const Read*> sorted;
  for (const Read* r : reads)
    if (r->mpos != 0xFFFFFFFFu && r->mpos < r->end) sorted.push_back(r);
  std::stable_sort(sorted.begin(), sorted.end(), ReadNameLess());
  // The links point into mateClips, so it must never move while we append.
  mateClips.reserve(mateClips.size() + clips.size());

  // The copy spans the entire read. Its sloc and eloc stay unset, which linkOverlap permits
  // because it works from the read's own positions.
  auto whole = [](const Read* r) {
    ReadClip c;
    c.read = r;
    c.soff = 0;
    c.eoff = r->len;
    c.s0 = r->pos;
    c.e0 = r->end;
    c.mqual = c.xqual = c.iqual = 0;
    return c;
  };
  for (size_t i = 0; i < sorted.size();) {
    if (i + 1 >= sorted.size() || strcmp(sorted[i]->name, sorted[i + 1]->name) != 0) {
      ++i;
      continue;
    }
    const Read* A = sorted[i];
    const Read* B = sorted[i + 1];
    auto ca = clipOf.find(A), cb = clipOf.find(B);
    // Each clip is linked to a full copy of its mate and not to the mate's clip, so it gets its
    // caps even when the mate has no clip in the list.
    if (ca != clipOf.end() && mateClips.size() < mateClips.capacity()) {
      mateClips.push_back(whole(B));
      clips[ca->second].linkOverlap(&mateClips.back(), mq, static_cast<uint8_t>(xq), static_cast<uint8_t>(iq));
    }
    if (cb != clipOf.end() && mateClips.size() < mateClips.capacity()) {
      mateClips.push_back(whole(A));
      clips[cb->second].linkOverlap(&mateClips.back(), mq, static_cast<uint8_t>(xq), static_cast<uint8_t>(iq));
    }
    i += 2;
  }
}

// ---------------------------------------------------------------- collections

bool compareReadClip(const ReadClip& a, const ReadClip& b) {
  if (a.sloc != b.sloc) return a.sloc < b.sloc;
  return a.read->compare(*b.read) < 0;
}

void getWindowReadClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out) {
  out.clear();
  out.reserve(reads.size());
  ReadClip c;
  for (const Read* r : reads)
    if (r->getClip(start, end, &c)) out.push_back(c);
  // The order by start locus, then by Read::compare, is fixed before any index or link is taken
  // from the vector.
  std::sort(out.begin(), out.end(), compareReadClip);
}

void getReadClips(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                  std::vector<ReadClip>& out, int flags) {
  out.clear();
  out.reserve(reads.size());
  ReadClip c;
  for (const Read* r : reads)
    if (r->getTrimmedClip(start, end, minQual, &c, flags)) out.push_back(c);
  std::sort(out.begin(), out.end(), compareReadClip);
}

void getPairedReadClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                        std::vector<int>& mateIndex) {
  getWindowReadClips(start, end, reads, out);
  // An entry of -1 means no mate was found. Indices refer to the sorted order: mates at 2 and 5
  // give mateIndex[2] = 5 and mateIndex[5] = 2.
  mateIndex.assign(out.size(), -1);
  std::unordered_map<const char*, int, ReadNameHash, ReadNameEqual> first;
  for (size_t k = 0; k < out.size(); ++k) {
    auto [it, fresh] = first.emplace(out[k].read->name, static_cast<int>(k));
    if (fresh) continue;
    mateIndex[k] = it->second;
    mateIndex[it->second] = static_cast<int>(k);
  }
}
