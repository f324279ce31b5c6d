/*
 * Two separate entry points edit raw BAM records in place. The mate fix settles coordinates first
 * and then derives mate fields, flags, template length and tags, so later steps read what earlier
 * ones wrote. The clip polisher works on a copy of the CIGAR and a local position, moves the left
 * boundary, then the right, and touches the record only once the finished CIGAR fits the bases.
 * Its work buffers are per thread and keep their memory between calls.
 */
#include "algo/umi/UmiRecordFinish.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/umi/UmiUtil.h"
#include "base/startupswitches.h"
#include "readdata/simplifycigar.h"

// ---------------------------------------------------------------- mate fixing

namespace {

// Replaces the text value of the target's tag (which it must already hold):
// in place at equal length, else removed and appended again.
void refreshTextTag(bam1_t* b, const char tag[2], const std::string& text) {
  // bam1_aux_find gives the type byte, with the value right behind it.
  uint8_t* p = bam1_aux_find(b, tag);
  if (!p) return;
  const char* old = bam1_aux_string(p);
  if (old && *p == 'Z') {
    // The scan for the terminating zero is bounded by the bytes left in the record, so len equal
    // to room means no terminator was found, and the value is then replaced instead of
    // overwritten.
    const size_t room = static_cast<size_t>(b->data + b->data_len - (p + 1));
    const size_t len = strnlen(old, room);
    if (len < room && len == text.size()) {
      if (text.compare(0, len, old, len) != 0) memcpy(p + 1, text.data(), len);
      return;
    }
  }
  // The length passed includes the terminating zero. The field moves, so pointers to aux fields
  // taken before this must not be used afterwards.
  bam1_aux_remove(b, p);
  bam1_aux_append(b, tag, 'Z', static_cast<int>(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
}

// Whether the record holds any of the mate tags refreshed below: one walk
// over its fields instead of one per tag (most records hold none).
bool holdsMateTags(const bam1_t* b) {
  thread_local std::vector<uint8_t*> fields;
  bam1_aux_fields(b, fields);
  // Each entry points at the two tag letters, unlike the result of bam1_aux_find, which points
  // past them at the type byte.
  for (const uint8_t* f : fields)
    if ((f[0] == 'M' && (f[1] == 'C' || f[1] == 'Q')) || (f[1] == '2' && (f[0] == 'Q' || f[0] == 'R'))) return true;
  return false;
}

// Reads the source's mapping quality, CIGAR, bases and qualities and writes only aux fields of the
// target. Each tag is looked up afresh, because a removal or append shifts other fields.
void refreshMateTags(bam1_t* target, const bam1_t* source) {
  if (!holdsMateTags(target)) return;
  if (uint8_t* p = bam1_aux_find(target, "MC")) {
    const std::string cigar = bam_cigar_string(source);
    const char* old = bam1_aux_string(p);
    if (!old || cigar != old) {
      bam1_aux_remove(target, p);
      bam1_aux_append(target, "MC", 'Z', static_cast<int>(cigar.size() + 1),
                      reinterpret_cast<const uint8_t*>(cigar.c_str()));
    }
  }
  if (uint8_t* p = bam1_aux_find(target, "MQ")) {
    const int32_t mq = source->core.qual;
    const char type = static_cast<char>(*p);
    // The number is overwritten in the width the field already has, so the record keeps its size;
    // a field of another type stays as it is.
    if (strchr("cCsSiI", type) && bam1_aux_int(p) != mq) {
      if (type == 'c' || type == 'C') {
        p[1] = static_cast<uint8_t>(mq);
      } else if (type == 's' || type == 'S') {
        const uint16_t v = static_cast<uint16_t>(mq);
        memcpy(p + 1, &v, 2);
      } else {
        const uint32_t v = static_cast<uint32_t>(mq);
        memcpy(p + 1, &v, 4);
      }
    }
  }
  const int len = source->core.l_qseq;
  if (bam1_aux_find(target, "Q2")) {
    std::string q(static_cast<size_t>(len), '!');
    // The sum below is an int, so 0xFF becomes 288 and is capped at 126 instead of wrapping;
    // quality 30 gives 63, a '?'.
    const uint8_t* quals = bam1_qual(source);
    // Quality text stays printable (a missing quality, 0xFF, gives '~').
    for (int i = 0; i < len; ++i) q[static_cast<size_t>(i)] = static_cast<char>(std::min(quals[i] + 33, 126));
    refreshTextTag(target, "Q2", q);
  }
  if (bam1_aux_find(target, "R2")) {
    std::string s(static_cast<size_t>(len), 'N');
    bam1_decode_seq(len, bam1_seq(source), s.data(), false);
    refreshTextTag(target, "R2", s);
  }
}

// An unmapped record covers no reference, so it gets a one-base extent at the mate's position,
// from which the cached end and the bin follow.
void placeAt(bam1_t* b, const bam1_t* at) {
  b->core.tid = at->core.tid;
  b->core.pos = at->core.pos;
  b->cached_end = b->core.pos + 1;
  b->core.bin = bam1_compute_bin(b->core.tid, b->core.pos, b->core.pos + 1);
}

}  // namespace

void fixmate_consensus_pair(bam1_t** recs, int n) {
  if (n <= 1) return;
  bam1_t *r1 = nullptr, *r2 = nullptr;
  for (int i = 0; i < n; ++i) {
    bam1_t* b = recs[i];
    const uint16_t f = b->core.flag;
    if (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
    if (f & BAM_FREAD1)
      r1 = b;
    else if (f & BAM_FREAD2)
      r2 = b;
  }
  if (!r1 || !r2) return;
  const bool u1 = r1->core.flag & BAM_FUNMAP, u2 = r2->core.flag & BAM_FUNMAP;
  // Placement comes first because the mate positions and the template length below are read from
  // these coordinates. At most one of the two lines acts; when both records are unmapped, each
  // keeps its own place.
  if (u1 && !u2 && (r1->core.tid != r2->core.tid || r1->core.pos != r2->core.pos)) placeAt(r1, r2);
  if (u2 && !u1 && (r2->core.tid != r1->core.tid || r2->core.pos != r1->core.pos)) placeAt(r2, r1);
  r1->core.mtid = r2->core.tid;
  r1->core.mpos = r2->core.pos;
  r2->core.mtid = r1->core.tid;
  r2->core.mpos = r1->core.pos;
  uint32_t f1 = r1->core.flag, f2 = r2->core.flag;
  bam1_sync_mate_flags(f1, f2);
  r1->core.flag = static_cast<uint16_t>(f1);
  r2->core.flag = static_cast<uint16_t>(f2);
  // The two records carry opposite signs: 300 on the first means -300 on the second.
  const int32_t t = bam1_insert_size(r1, r2);
  r1->core.isize = t;
  r2->core.isize = -t;
  // Neither call changes anything the other one reads, so their order does not matter.
  refreshMateTags(r1, r2);
  refreshMateTags(r2, r1);
}

// ---------------------------------------------------------------- soft-clip polishing

namespace {

constexpr int kDebugSize = 4096;

bool isAlignedOp(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
uint32_t opOf(uint32_t w) { return bam_cigar_op(w); }
uint32_t lenOf(uint32_t w) { return bam_cigar_oplen(w); }
// Keeps the operation and changes only the length. Polishing empties an element by setting it to 0
// instead of erasing it, which keeps the element indices valid until the end.
void setLen(uint32_t& w, int64_t len) { w = bam_cigar_gen(static_cast<uint32_t>(len), opOf(w)); }

struct DebugText {
  char buf[kDebugSize];
  int len = 0;
  // Takes the return value of snprintf, which may be negative or larger than the room. With len
  // 4000 and n 500 the sum is capped at 4095, so at() stays inside buf and room() is at least 1.
  void add(int n) { len = std::min(len + std::max(n, 0), kDebugSize - 1); }
  char* at() { return buf + len; }
  int room() const { return kDebugSize - len; }
};

// Reference base at a position of the window; 0 outside it.
struct Window {
  const char* ref;
  int64_t start, end;
  char at(int64_t p) const {
    return p >= start && p < end ? static_cast<char>(toupper(static_cast<unsigned char>(ref[p - start]))) : 0;
  }
};

// A reference of 0, a position outside the window, counts as a mismatch, so a walk that extends
// the alignment stops at the window's edge.
bool sameBase(char read, char ref) { return ref && toupper(static_cast<unsigned char>(read)) == ref; }

void debugRecord(DebugText& d, const bam1_t* b, const std::vector<uint32_t>& cigar, const char* seq,
                 int L, int R, const Window& w, bool updated) {
  std::string text;
  for (uint32_t c : cigar) text += std::to_string(lenOf(c)) + bam_cigar_opchr(opOf(c));
  d.add(snprintf(d.at(), static_cast<size_t>(d.room()), updated ? "%s %d %d %s (updated)\n" : "%s %d %d %s\n",
                 bam1_qname(b), b->core.tid, b->core.pos + 1, text.c_str()));
  if (updated) return;
  const int end = std::max(bam1_end(b), b->core.pos + 1);
  d.add(format_read_vs_ref(d.at(), d.room(), cigar.data(), static_cast<unsigned>(cigar.size()), seq,
                           b->core.pos - L, end + R, w.ref, static_cast<int>(w.start), static_cast<int>(w.end)));
}

// Writes cigar into the record in place of its CIGAR.
bool storeCigar(bam1_t* b, const std::vector<uint32_t>& cigar) {
  const int64_t oldBytes = 4 * static_cast<int64_t>(b->core.n_cigar);
  const int64_t newBytes = 4 * static_cast<int64_t>(cigar.size());
  // n_cigar is a 16-bit field. Both failure returns come before the CIGAR or any length is
  // changed.
  if (cigar.size() > 65535) return false;
  if (newBytes > oldBytes && bam1_reserve(b, static_cast<int32_t>(b->data_len + newBytes - oldBytes)) < 0) return false;
  // Taken only after bam1_reserve, which may move the data buffer.
  uint8_t* cig = b->data + b->core.l_qname;
  const size_t rest = static_cast<size_t>(b->data_len - b->core.l_qname - oldBytes);
  // Whatever follows the CIGAR shifts by the difference: going from 3 elements to 2 moves it down
  // 4 bytes. The ranges can overlap, hence memmove.
  memmove(cig + newBytes, cig + oldBytes, rest);
  if (newBytes) memcpy(cig, cigar.data(), static_cast<size_t>(newBytes));
  b->core.n_cigar = static_cast<uint16_t>(cigar.size());
  b->data_len += static_cast<int32_t>(newBytes - oldBytes);
  return true;
}

}  // namespace

bool polish_softclips(bam1_t* rec, const char* ref, int refStart, int refEnd, int minClip) {
  const int n = rec->core.n_cigar;
  if (n == 0) return false;
  thread_local std::vector<uint32_t> cig;
  thread_local std::string seq;
  cig.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) cig[static_cast<size_t>(i)] = bam1_cigar_get(rec, i);

  // A CIGAR that simplifies is rewritten even without clips to move.
  bool simplifiable = false;
  if (!isSimplifiedCigar(n, cig.data())) {
    Cigar simple = simplifyCigar(n, cig.data());
    if (!simple.empty() && opOf(simple.front()) == BAM_CDEL) simple.erase(simple.begin());
    simplifiable = !simple.empty() && simple != cig;
  }

  // Leading and trailing soft-clip runs (hard clips skipped).
  int L = 0, R = 0, Lidx = -1, Ridx = -1;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = opOf(cig[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    L += static_cast<int>(lenOf(cig[i]));
    Lidx = i;
  }
  // Stops above Lidx so that one run of clips is not counted on both sides: 100S gives L 100 and R
  // 0.
  for (int i = n - 1; i > Lidx; --i) {
    const uint32_t op = opOf(cig[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    R += static_cast<int>(lenOf(cig[i]));
    Ridx = i;
  }
  // Clips need an operation between them (and a record of nothing but clips
  // has none to move).
  int firstInner = Lidx + 1, lastInner = (Ridx >= 0 ? Ridx : n) - 1;
  while (firstInner <= lastInner && opOf(cig[firstInner]) == BAM_CHARD_CLIP) ++firstInner;
  while (lastInner >= firstInner && opOf(cig[lastInner]) == BAM_CHARD_CLIP) --lastInner;
  // 5H95S ends up here with firstInner 2 and lastInner 1.
  if (firstInner > lastInner) L = R = 0;
  if (L == 0 && R == 0 && !simplifiable) return false;

  const int qlen = rec->core.l_qseq;
  seq.resize(static_cast<size_t>(qlen));
  bam1_decode_seq(qlen, bam1_seq(rec), seq.data(), false);
  const Window w{ref, refStart, refEnd};
  const bool debug = startupSwitches().debugPolishSc;
  thread_local DebugText dbg;
  if (debug) {
    dbg.len = 0;
    debugRecord(dbg, rec, cig, seq.c_str(), L, R, w, false);
  }

  int64_t pos = rec->core.pos;
  bool changed = false;
  // A run such as 3S2S is emptied as a whole; the element at Lidx then takes the entire new
  // length.
  auto zeroLeading = [&](int upto) {  // the leading S operations before index upto
    for (int i = 0; i < upto; ++i)
      if (opOf(cig[i]) == BAM_CSOFT_CLIP) setLen(cig[i], 0);
  };
  auto zeroTrailing = [&](int from) {
    for (int i = from + 1; i < n; ++i)
      if (opOf(cig[i]) == BAM_CSOFT_CLIP) setLen(cig[i], 0);
  };
  // New clip length after delta, with the minimum clip rule.
  auto withMinClip = [&](int clip, int64_t& delta) {
    // delta is rewritten too when the clip vanishes. With minClip 5, a clip of 8 and delta -5
    // would leave 3, so delta becomes -8 and the length 0. A short clip with delta 0 is absorbed
    // the same way.
    int64_t len = clip + delta;
    if (minClip >= 2 && len < minClip) {
      delta = -clip;
      len = 0;
    }
    return len;
  };

  if (L > 0) {
    uint32_t& next = cig[static_cast<size_t>(firstInner)];
    if (!isAlignedOp(opOf(next))) {
      // A short clip beside an insertion joins it; beside anything else it
      // stays, as folding it there would break the record.
      if (minClip >= 2 && L < minClip && opOf(next) == BAM_CINS) {
        // 3S2I becomes 5I. The position stays, since an insertion covers no reference.
        setLen(next, lenOf(next) + L);
        zeroLeading(firstInner);
        changed = true;
      }
    } else {
      const int64_t m = lenOf(next);
      // Counts the mismatching bases at the start of the aligned element. In 5S95M with two of
      // them, delta is 2, giving 7S93M and a position 2 higher.
      int64_t k = 0;
      while (k < m && !sameBase(seq[static_cast<size_t>(L + k)], w.at(pos + k))) ++k;
      int64_t delta;
      if (k == 0 && m > 0) {
        // The first aligned base matches, so the walk goes back into the clip instead. Three
        // matching clipped bases turn 5S95M into 2S98M and lower the position by 3.
        int64_t c = 0;
        while (c < L && pos - (c + 1) >= 0 && sameBase(seq[static_cast<size_t>(L - (c + 1))], w.at(pos - (c + 1))))
          ++c;
        delta = -c;
      } else {
        delta = k;  // k == m when no base matches
      }
      const int64_t len = withMinClip(L, delta);
      if (delta != 0) {
        zeroLeading(firstInner);
        setLen(cig[static_cast<size_t>(Lidx)], len);
        // The clip gains what the element loses, so the query length is unchanged.
        setLen(next, m - delta);
        pos += delta;
        changed = true;
      }
    }
  }

  if (R > 0) {
    uint32_t& prev = cig[static_cast<size_t>(lastInner)];
    if (!isAlignedOp(opOf(prev))) {
      if (minClip >= 2 && R < minClip && opOf(prev) == BAM_CINS) {
        setLen(prev, lenOf(prev) + R);
        zeroTrailing(lastInner);
        changed = true;
      }
    } else {
      // In 5S90M5S both sides share one aligned element, so this length already includes the left
      // side's change and may be 0.
      const int64_t m = lenOf(prev);
      // Exclusive reference end, computed from the moved position and the edited lengths, so the
      // left side must be done first. The read base at lastAligned faces e - 1.
      const int64_t e = pos + cigar_ref_length(reinterpret_cast<const bam_cigar_t*>(cig.data()), n);
      const int64_t lastAligned = qlen - R - 1;
      int64_t k = 0;
      while (k < m && !sameBase(seq[static_cast<size_t>(lastAligned - k)], w.at(e - 1 - k))) ++k;
      int64_t delta = 0;
      if (k == 0 && m > 0) {
        if (e < refEnd) {
          int64_t c = 0;
          while (c < R && e - 1 + (c + 1) < refEnd &&
                 sameBase(seq[static_cast<size_t>(lastAligned + c + 1)], w.at(e - 1 + (c + 1))))
            ++c;
          delta = -c;
        }
      } else {
        delta = k;  // k == m when no base matches
      }
      const int64_t len = withMinClip(R, delta);
      if (delta != 0) {
        zeroTrailing(lastInner);
        setLen(cig[static_cast<size_t>(Ridx)], len);
        setLen(prev, m - delta);
        changed = true;
      }
    }
  }

  if (!changed && !simplifiable) return false;

  Cigar out = simplifyCigar(n, cig.data());
  if (!out.empty() && opOf(out.front()) == BAM_CDEL) {
    // Dropping a leading deletion would shift the bases after it, so the position advances by its
    // length.
    pos += lenOf(out.front());
    out.erase(out.begin());
  }
  // Never store a CIGAR that disagrees with the bases.
  if (cigar_query_length(reinterpret_cast<const bam_cigar_t*>(out.data()), static_cast<int>(out.size())) != qlen ||
      pos < 0 || pos > INT32_MAX || !storeCigar(rec, out))
    return false;
  // The position is written only after the CIGAR was stored, so a failed call leaves the record as
  // it was. The bin needs the new position and end, and so comes last.
  rec->core.pos = static_cast<int32_t>(pos);
  rec->cached_end = std::max(bam1_end_pos(rec, bam1_cigar(rec)), rec->core.pos + 1);
  rec->core.bin = bam1_compute_bin(rec->core.tid, rec->core.pos, rec->cached_end);
  if (debug) {
    debugRecord(dbg, rec, out, seq.c_str(), 0, 0, w, true);
    fprintf(stderr, "%s\n", dbg.buf);
  }
  return true;
}
