/*
 * Carries an insertion or deletion seen in one mate over to the other mate, whose aligner clipped
 * or mismatched the same bases. Candidates come from event maps keyed by reference position and
 * are accepted when the bases beyond the indel agree in both reads. A first step needs all pairs
 * of the group to show the same indel; a second step then works pair by pair on whatever the first
 * one left. Both steps build new records through project_indel and copyWithCigar and put them in
 * made, while the old reads stay untouched.
 */
#include "algo/umi/UmiPairProjection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "readdata/read.h"

namespace UMI_MODEL {

// For 5H3S90M7S this gives lead 3 and trail 7, with indexes 1 and 3. A read that is one whole clip
// is counted at both ends. The indexes are written only when a clip is found, so callers must
// preset them.
bool cigar_softclip_lengths(const bam_cigar_t* cigar, int n, int& lead, int& trail, int* leadIndex,
                            int* trailIndex) {
  lead = trail = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    lead += static_cast<int>(bam_cigar_oplen(cigar[i]));
    if (leadIndex) *leadIndex = i;
  }
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trail += static_cast<int>(bam_cigar_oplen(cigar[i]));
    if (trailIndex) *trailIndex = i;
  }
  return lead + trail > 0;
}

bool bam_softclip_lengths(const bam1_t* record, int& lead, int& trail, int* leadIndex, int* trailIndex) {
  // In a BAM record the CIGAR follows the read name directly.
  const bam_cigar_t* cigar = reinterpret_cast<const bam_cigar_t*>(record->data + record->core.l_qname);
  return cigar_softclip_lengths(cigar, record->core.n_cigar, lead, trail, leadIndex, trailIndex);
}

int64_t cigar_aligned_length(const bam_cigar_t* cigar, int n) {
  int64_t len = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) len += bam_cigar_oplen(cigar[i]);
  }
  return len;
}

// 5S10M2I at position 100 gives a clip at 100 with offset 0 and an insertion at 110 with offset
// 15. One locus holds one event, so a later one replaces an earlier: in 5S2I the insertion hides
// the clip. A trailing clip is keyed one past the last aligned base.
void build_read_event_map(const Read& read, ReadEventMap& out) {
  out.clear();
  uint32_t locus = static_cast<uint32_t>(read.pos);
  int32_t offset = 0;
  for (int i = 0; i < read.ncigar; ++i) {
    const uint32_t op = bam_cigar_op(read.cigar[i]);
    const int32_t len = static_cast<int32_t>(bam_cigar_oplen(read.cigar[i]));
    if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      out[locus] = ReadEvent{static_cast<int32_t>(op), len, offset};
    } else if (op == BAM_CDEL) {
      out[locus] = ReadEvent{BAM_CDEL, len, offset};
      locus += static_cast<uint32_t>(len);
    } else if (bam_cigar_type(op) & 2) {
      locus += static_cast<uint32_t>(len);
    }
    if (bam_cigar_type(op) & 1) offset += len;
  }
}

// Clips are left out of the mask, so a clipped base cannot answer for x. The result is -1 when the
// walk finds nothing or its first event does not start at x.
int readOffsetAt(const Read& read, uint32_t x) {
  Read::Alignment a;
  read.beginAlignment(a, x, read.end, Read::SNP | Read::INS | Read::DEL);
  if (!read.nextAlignment(a) || a.sloc != x) return -1;
  return a.soff;
}

namespace {

// Includes soft clips, because the rebuilt CIGAR has to account for every base of the read.
constexpr int kWalkMask = Read::SNP | Read::INS | Read::DEL | Read::SCL;

uint32_t opOf(int32_t type) {
  switch (type) {
    case Read::SNP:
      return BAM_CMATCH;
    case Read::INS:
      return BAM_CINS;
    case Read::DEL:
      return BAM_CDEL;
    default:
      return BAM_CSOFT_CLIP;
  }
}

// A CIGAR under construction; neighbouring elements of one kind merge.
struct CigarBuilder {
  std::vector<uint32_t> ops;
  // Lengths of zero or less are ignored, so callers can add a remainder without testing it first.
  void add(uint32_t op, int64_t len) {
    if (len <= 0) return;
    if (!ops.empty() && bam_cigar_op(ops.back()) == op)
      ops.back() = bam_cigar_gen(bam_cigar_oplen(ops.back()) + static_cast<uint32_t>(len), op);
    else
      ops.push_back(bam_cigar_gen(static_cast<uint32_t>(len), op));
  }
  void prepend(uint32_t op, int64_t len) {
    if (len <= 0) return;
    if (!ops.empty() && bam_cigar_op(ops.front()) == op)
      ops.front() = bam_cigar_gen(bam_cigar_oplen(ops.front()) + static_cast<uint32_t>(len), op);
    else
      ops.insert(ops.begin(), bam_cigar_gen(static_cast<uint32_t>(len), op));
  }
  int64_t queryLength() const {
    int64_t n = 0;
    for (uint32_t w : ops)
      if (bam_cigar_type(bam_cigar_op(w)) & 1) n += bam_cigar_oplen(w);
    return n;
  }
  int64_t refLength() const {
    int64_t n = 0;
    for (uint32_t w : ops)
      if (bam_cigar_type(bam_cigar_op(w)) & 2) n += bam_cigar_oplen(w);
    return n;
  }
  // One walk event as one element: deletions by reference length, the
  // others by read length.
  void addEvent(const Read::Alignment& a) {
    if (a.type == Read::DEL)
      add(BAM_CDEL, static_cast<int64_t>(a.eloc) - a.sloc);
    else
      add(opOf(a.type), a.eoff - a.soff);
  }
};

}  // namespace

// Returns a new copy of X that carries the indel of O described by rec, or null when the new CIGAR
// does not cover X exactly. Side above 0 keeps X's start and lays the bases after the indel along
// O; otherwise X's end is kept and the bases before it are laid out. Example: X 62M38S at 100 with
// a 5-base deletion at 160 becomes 60M5D40M, and its end moves from 162 to 205.
Read* project_indel(const Read& X, const Read& O, const ProjectionRecord& rec) {
  const uint32_t recOp = rec.type == BAM_CDEL ? BAM_CDEL : BAM_CINS;
  CigarBuilder c;
  Read::Alignment a;
  if (rec.side > 0) {
    uint32_t p = rec.locus;
    int64_t x = readOffsetAt(X, p);
    X.beginAlignment(a, X.pos, p, kWalkMask);
    while (X.nextAlignment(a))
      if (a.sloc < p) c.addEvent(a);
    // Nothing of X lies before the locus, so the x bases in front of it can only be clipped.
    if (c.ops.empty()) c.add(BAM_CSOFT_CLIP, x);
    // A deletion moves the reference position past itself, while an insertion uses up bases of X.
    // In both cases m is what remains of X to place.
    c.add(recOp, rec.length);
    if (recOp == BAM_CDEL)
      p += static_cast<uint32_t>(rec.length);
    else
      x += rec.length;
    int64_t m = X.len - x;
    O.beginAlignment(a, p, O.end, kWalkMask);
    while (m > 0 && O.nextAlignment(a)) {
      const int64_t e = a.eoff - a.soff;
      switch (a.type) {
        case Read::INS:
          // For an insertion the walk over O starts at the locus and meets the recorded insertion
          // again; adding it twice would use up too many bases. This break leaves only the switch.
          if (recOp == BAM_CINS && a.sloc == rec.locus) break;
          c.add(BAM_CINS, std::min(m, e));
          m -= std::min(m, e);
          break;
        case Read::SNP:
          c.add(BAM_CMATCH, std::min(m, e));
          m -= std::min(m, e);
          break;
        // A deletion uses no read bases, so m stays as it is.
        case Read::DEL:
          c.add(BAM_CDEL, static_cast<int64_t>(a.eloc) - a.sloc);
          break;
        default:
          c.add(BAM_CSOFT_CLIP, m);
          m = 0;
      }
    }
    // O may end before X does: with 40 bases to place and 30 aligned bases left in O, the result
    // ends in 30M10S.
    c.add(BAM_CSOFT_CLIP, m);
    if (c.queryLength() != X.len) return nullptr;
    const int64_t newEnd = static_cast<int64_t>(X.pos) + c.refLength();
    return copyWithCigar(X, c.ops.data(), static_cast<int>(c.ops.size()), 0,
                         static_cast<int>(newEnd - static_cast<int64_t>(X.end)));
  }
  // p is the first reference base after the indel, and x the number of X's bases in front of the
  // indel. Example: X 12S88M at 200 with a 5-base deletion at 197 has p = 202 and x = 14. If O is
  // matched there, the result is 14M5D86M, which starts at 288 - 105 = 183.
  const uint32_t p = recOp == BAM_CDEL ? rec.locus + static_cast<uint32_t>(rec.length) : rec.locus;
  int64_t x = readOffsetAt(X, p);
  if (recOp == BAM_CINS) x -= rec.length;
  int64_t y = readOffsetAt(O, p);
  O.beginAlignment(a, O.pos, rec.locus, kWalkMask);
  while (O.nextAlignment(a) && a.sloc < rec.locus) {
    if (a.type == Read::DEL) {
      // A deletion is kept only behind bases already taken, since the CIGAR would otherwise begin
      // with it.
      if (!c.ops.empty()) c.addEvent(a);
      continue;
    }
    const int64_t e = a.eoff - a.soff;
    // y counts O's bases between the end of this event and the indel, so an event contributes only
    // its part within x bases of the indel. With 20M3I27M before the indel and x = 35, y goes 50,
    // 30, 27, 0 and 5M3I27M is taken.
    y -= e;
    if (y < x) {
      const int64_t take = std::min(x - y, e);
      c.add(opOf(a.type), take);
      x -= take;
    }
  }
  // O starts too late to place these bases, so they stay clipped.
  if (x > 0) c.prepend(BAM_CSOFT_CLIP, x);
  // A negative x means X begins inside the insertion: with 3 bases before p and an insertion of 5,
  // x is -2 and 3 inserted bases are written.
  c.add(recOp, x < 0 ? rec.length + x : rec.length);
  X.beginAlignment(a, p, X.end, kWalkMask);
  while (X.nextAlignment(a)) {
    // These bases were already laid out in front of the indel.
    if (a.type == Read::SCL && a.sloc == p && a.soff == 0) continue;  // X's leading clip
    c.addEvent(a);
  }
  if (c.queryLength() != X.len) return nullptr;
  // The end stays fixed here, so the start follows from the new reference length.
  const int64_t newStart = static_cast<int64_t>(X.end) - c.refLength();
  return copyWithCigar(X, c.ops.data(), static_cast<int>(c.ops.size()),
                       static_cast<int>(newStart - static_cast<int64_t>(X.pos)), 0);
}

bool apply_pair_projection(ReadPair& pair, const ProjectionRecord& left, const ProjectionRecord& right,
                           std::vector<Read*>& made) {
  // Both projections read the mates as they were; otherwise the second mate would be aligned along
  // the first one's new CIGAR. A record of length 0 means nothing to do on that side, and a mate
  // whose projection fails is kept.
  const ReadPair was = pair;
  bool replaced = false;
  if (left.length) {
    if (Read* r = project_indel(*was.first, *was.second, left)) {
      made.push_back(r);
      pair.first = r;
      replaced = true;
    }
  }
  if (right.length) {
    if (Read* r = project_indel(*was.second, *was.first, right)) {
      made.push_back(r);
      pair.second = r;
      replaced = true;
    }
  }
  return replaced;
}

namespace {

// Compares the l bases just before offsets f and r, so l must not exceed either offset.
int mismatchesBackward(const Read& a, int64_t f, const Read& b, int64_t r, int64_t l) {
  const uint8_t* x = a.getBases();
  const uint8_t* y = b.getBases();
  int n = 0;
  for (int64_t k = 1; k <= l; ++k) n += x[f - k] != y[r - k];
  return n;
}

int mismatchesForward(const Read& a, int64_t f, const Read& b, int64_t r, int64_t l) {
  const uint8_t* x = a.getBases();
  const uint8_t* y = b.getBases();
  int n = 0;
  for (int64_t k = 0; k < l; ++k) n += x[f + k] != y[r + k];
  return n;
}

// An insertion needs a compared stretch at least as long as itself, so that all its bases are
// checked.
bool passes(int64_t l, int32_t type, int32_t len, int mismatches, int allowed) {
  return l >= 1 && (type != BAM_CINS || l >= len) && mismatches <= allowed;
}

char opLetter(int32_t type) { return type == BAM_CINS ? 'I' : 'D'; }

bool hasIndelAt(const ReadEventMap& m, uint32_t x) {
  auto it = m.find(x);
  return it != m.end() && it->second.type != BAM_CSOFT_CLIP;
}

// The last insertion or deletion of r whose locus lies in [a, b], walking
// from the start until the reference position passes b.
bool lastIndelIn(const Read& r, int64_t a, int64_t b, ProjectionRecord& out) {
  int64_t loc = r.pos;
  bool found = false;
  for (int i = 0; i < r.ncigar && loc <= b; ++i) {
    const uint32_t op = bam_cigar_op(r.cigar[i]);
    const int32_t len = static_cast<int32_t>(bam_cigar_oplen(r.cigar[i]));
    if ((op == BAM_CINS || op == BAM_CDEL) && loc >= a && loc <= b) {
      out = ProjectionRecord{static_cast<int32_t>(op), len, static_cast<uint32_t>(loc), 0};
      found = true;
    }
    if (bam_cigar_type(op) & 2) loc += len;
  }
  return found;
}

// The first insertion at g in [a, b], or deletion with g <= b and
// g + length >= a, of r.
bool firstIndelIn(const Read& r, int64_t a, int64_t b, ProjectionRecord& out) {
  // A deletion counts as soon as it reaches a: for [200, 250], 4 bases deleted at 196 end at 200
  // and are accepted.
  int64_t loc = r.pos;
  for (int i = 0; i < r.ncigar; ++i) {
    const uint32_t op = bam_cigar_op(r.cigar[i]);
    const int32_t len = static_cast<int32_t>(bam_cigar_oplen(r.cigar[i]));
    if ((op == BAM_CINS && loc >= a && loc <= b) || (op == BAM_CDEL && loc <= b && loc + len >= a)) {
      out = ProjectionRecord{static_cast<int32_t>(op), len, static_cast<uint32_t>(loc), 0};
      return true;
    }
    if (bam_cigar_type(op) & 2) loc += len;
  }
  return false;
}

}  // namespace

bool project_pair_softclips(const UMIParam& param, int64_t& lo, int64_t& hi, std::vector<ReadPair>& pairs,
                            std::vector<Read*>& made) {
  const bool debug = param.debug > 2;
  bool result = false;
  ProjectionRecord L, R;
  size_t leftCount = 0, rightCount = 0;
  ReadEventMap A, B;
  for (size_t j = 0; j < pairs.size(); ++j) {
    ReadPair& pr = pairs[j];
    // Flag 0x10 marks the reverse strand. The forward mate has to come first because the tests
    // below look at the first read's left end and the second read's right end. The swap stays in
    // pairs even when nothing is projected.
    if (!(pr.second->flag & 0x10) && (pr.first->flag & 0x10)) std::swap(pr.first, pr.second);
    const Read& f = *pr.first;
    const Read& s = *pr.second;
    build_read_event_map(f, A);
    build_read_event_map(s, B);
    // A pair skipped here adds to neither count, which is enough to stop the group step for the
    // others.
    if (A.empty() || B.empty()) continue;
    int lead = 0, trail = 0;
    // Left candidate: the first read's leading clip.
    const auto a0 = A.begin();
    if (a0->first == f.pos && a0->second.type == BAM_CSOFT_CLIP && s.pos <= f.pos) {
      cigar_softclip_lengths(f.cigar, f.ncigar, lead, trail);
      // One mismatch per 3 clipped bases, at most 4: a clip of 7 allows 2, a clip of 30 allows 4.
      const int allowed = std::min(4, lead / 3);
      bool counted = false;
      for (const auto& [locus, e] : B) {
        if (e.type == BAM_CSOFT_CLIP) {
          if (locus > f.pos) break;
          continue;
        }
        uint32_t x = locus;
        if (hasIndelAt(A, x)) break;
        if (e.type == BAM_CDEL) x += static_cast<uint32_t>(e.length);
        // The indel ends before the first read's aligned part, so there is no common base to
        // anchor on; a later one may still fit.
        if (x < f.pos) continue;
        const int64_t fo = readOffsetAt(f, x);
        if (fo < 0) break;
        // For an insertion the comparison starts behind the inserted bases and runs back through
        // them. In the first read it runs back into the clip, whose bases show whether the indel
        // fits.
        const int64_t r = e.offset + (e.type == BAM_CINS ? e.length : 0);
        const int64_t l = std::min(fo, r);
        const int mm = mismatchesBackward(f, fo, s, r, l);
        if (!passes(l, e.type, e.length, mm, allowed)) continue;
        if (debug)
          fprintf(stderr, "%s project %d%c at %d L scl %d mismatch %d l %d\n", f.name, e.length, opLetter(e.type),
                  static_cast<int>(locus) + 1, lead, mm, static_cast<int>(l));
        const ProjectionRecord rec{e.type, e.length, locus, -1};
        // The first pair sets the record, and the last passing indel wins. Other pairs count only
        // when one of their passing indels equals it, and each pair counts once.
        if (j == 0) {
          L = rec;
          if (!counted) ++leftCount;
          counted = true;
        } else if (!counted && rec == L) {
          ++leftCount;
          counted = true;
        }
      }
    }
    // Right candidate: the second read's trailing clip.
    const auto bl = std::prev(B.end());
    if (bl->first == s.end && bl->second.type == BAM_CSOFT_CLIP && s.end <= f.end) {
      cigar_softclip_lengths(s.cigar, s.ncigar, lead, trail);
      const int allowed = std::min(4, trail / 3);
      // Walks from the right, so the first indel at or before the second read's end is the only
      // one tested; the break at the bottom ends the search whether it passes or not.
      for (auto it = A.rbegin(); it != A.rend(); ++it) {
        const uint32_t x = it->first;
        const ReadEvent& e = it->second;
        if (e.type == BAM_CSOFT_CLIP || x <= f.pos) continue;
        if (x > s.end) continue;
        if (hasIndelAt(B, x)) break;
        const int64_t r = readOffsetAt(s, x);
        if (r < 0) break;
        const int64_t fo = e.offset;
        // The stretch runs to the nearer read end, clipped bases included.
        const int64_t l = std::min<int64_t>(f.len - fo, s.len - r);
        const int mm = mismatchesForward(f, fo, s, r, l);
        if (passes(l, e.type, e.length, mm, allowed)) {
          if (debug)
            fprintf(stderr, "%s project %d%c at %d R scl %d mismatch %d l %d\n", f.name, e.length, opLetter(e.type),
                    static_cast<int>(x) + 1, trail, mm, static_cast<int>(l));
          const ProjectionRecord rec{e.type, e.length, x, 1};
          if (j == 0) {
            R = rec;
            ++rightCount;
          } else if (rec == R) {
            ++rightCount;
          }
        }
        break;
      }
    }
  }
  const size_t n = pairs.size();
  // Each side must be backed by all pairs or by none. With 3 pairs, counts 3 and 0 go ahead, while
  // 3 and 2 project nothing, not even the side that agrees.
  if ((leftCount == 0 || leftCount == n) && (rightCount == 0 || rightCount == n) && leftCount + rightCount > 0) {
    lo = INT64_MIN;
    hi = INT64_MAX;
    for (size_t j = 0; j < n; ++j) {
      apply_pair_projection(pairs[j], leftCount ? L : ProjectionRecord{}, rightCount ? R : ProjectionRecord{}, made);
      // The span is measured on the first pair after its projection and includes the clips that
      // remain; lo is not allowed below 0.
      if (j == 0) {
        int lead = 0, trail = 0, lead2 = 0, trail2 = 0;
        cigar_softclip_lengths(pairs[0].first->cigar, pairs[0].first->ncigar, lead, trail);
        cigar_softclip_lengths(pairs[0].second->cigar, pairs[0].second->ncigar, lead2, trail2);
        lo = std::max<int64_t>(0, static_cast<int64_t>(pairs[0].first->pos) - lead);
        hi = static_cast<int64_t>(pairs[0].second->end) + trail2;
      }
    }
    result = true;
  }
  // Pair by pair over the mates' overlap.
  for (ReadPair& pr : pairs) {
    const Read& f = *pr.first;
    const Read& s = *pr.second;
    // No group agreement is needed from here on, and lo and hi are left alone. Pairs already
    // replaced above are looked at again with their new CIGARs.
    const int64_t a = std::max<int64_t>(f.pos, s.pos), b = std::min<int64_t>(f.end, s.end);
    if (a >= b) continue;
    build_read_event_map(f, A);
    build_read_event_map(s, B);
    if (A.empty() && B.empty()) continue;
    ProjectionRecord recFirst, recSecond, c;
    // The second read reaches further right, so its last indel in the overlap may be missing near
    // the first read's end. An indel of the first read at that locus rules it out.
    if (s.end > f.end && lastIndelIn(s, a, b, c) && !hasIndelAt(A, c.locus)) {
      const int64_t fo = readOffsetAt(f, c.locus), r = readOffsetAt(s, c.locus);
      if (fo >= 0 && r >= 0) {
        const int64_t l = std::min<int64_t>(f.len - fo, s.len - r);
        const int mm = mismatchesForward(f, fo, s, r, l);
        // Stricter than the clip test, with at most 2 mismatches: 5 compared bases allow 1, and 2
        // allow none.
        if (passes(l, c.type, c.length, mm, std::min<int>(2, static_cast<int>(l / 3)))) {
          if (debug)
            fprintf(stderr, "%s project %d%c at %d R- mismatch %d l %d\n", f.name, c.length, opLetter(c.type),
                    static_cast<int>(c.locus) + 1, mm, static_cast<int>(l));
          recFirst = ProjectionRecord{c.type, c.length, c.locus, 1};
        }
      }
    }
    // The mirror case: the first read starts earlier, so its first indel in the overlap may be
    // missing near the second read's start.
    if (f.pos < s.pos && firstIndelIn(f, a, b, c) && !hasIndelAt(B, c.locus)) {
      const uint32_t o = c.type == BAM_CDEL ? c.locus + static_cast<uint32_t>(c.length) : c.locus;
      int64_t fo = readOffsetAt(f, o);
      const int64_t r = readOffsetAt(s, o);
      if (fo >= 0 && r >= 0) {
        // Moves past the inserted bases, so that the backward comparison covers them.
        if (c.type == BAM_CINS) fo += c.length;
        const int64_t l = std::min(fo, r);
        const int mm = mismatchesBackward(f, fo, s, r, l);
        if (passes(l, c.type, c.length, mm, std::min<int>(2, static_cast<int>(l / 3)))) {
          if (debug)
            fprintf(stderr, "%s project %d%c at %d L- mismatch %d l %d\n", f.name, c.length, opLetter(c.type),
                    static_cast<int>(c.locus) + 1, mm, static_cast<int>(l));
          recSecond = ProjectionRecord{c.type, c.length, c.locus, -1};
        }
      }
    }
    if ((recFirst.length || recSecond.length) && apply_pair_projection(pr, recFirst, recSecond, made)) result = true;
  }
  return result;
}

// Builds a new record with x's name, flags, bases, qualities and mate fields, but with the given
// CIGAR and with start and end moved by the shifts. The caller owns the result.
Read* copyWithCigar(const Read& x, const uint32_t* cigar, int n, int startShift, int endShift) {
  const BAMRead* b = x.asBAMRead();
  const uint8_t* aux = nullptr;
  int32_t auxLen = 0;
  if (b) {
    aux = bam1_aux(&b->bam);
    // The tags are the last block of the record data, so their length runs to its end. A read that
    // is no BAMRead passes on none.
    auxLen = static_cast<int32_t>(b->bam.data + b->bam.data_len - aux);
  }
  const uint8_t* bases = x.getBases();
  bam1_t* tmp = bam1_init();
  bam1_setup(tmp, x.name, static_cast<int>(std::char_traits<char>::length(x.name)), x.flag, x.tid,
             static_cast<int32_t>(x.pos) + startShift, static_cast<int32_t>(x.end) + endShift, x.mapq, n, cigar,
             x.mtid, static_cast<int32_t>(x.mpos), x.isize, x.len, reinterpret_cast<const char*>(bases), x.quals,
             auxLen, aux);
  Read* out = new BAMRead(tmp, x.rg, 0);
  bam1_free(tmp);
  return out;
}

}  // namespace UMI_MODEL
