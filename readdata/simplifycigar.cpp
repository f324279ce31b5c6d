/*
 * Rewrites CIGARs in two stages and applies the result to BAM records in place. mergeIndelRuns
 * first collapses mixed insertion and deletion runs, and normalizeCigar then joins neighbours and
 * resolves indels beside soft clips, using its position on the reference to tell the ends from the
 * middle. The transform uses both stages only for reads flagged BAM_XF_BADCIGAR and the second
 * alone for the others. A changed record has its data compacted, its bin recomputed and its read
 * reloaded, in that order.
 */
#include "readdata/simplifycigar.h"

#include <cstdio>
#include <cstring>

#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/read.h"

namespace {

// Differs from every operation code, so the first operation never joins a previous one.
constexpr int kNone = -1;

// The operations that advance along the reference. I, S, H and P do not, so they leave the running
// position in normalizeCigar unchanged.
bool consumesRef(uint32_t op) {
  return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}

uint32_t opOf(uint32_t w) { return bam_cigar_op(w); }
uint32_t lenOf(uint32_t w) { return bam_cigar_oplen(w); }
uint32_t make(uint32_t len, uint32_t op) { return bam_cigar_gen(len, op); }

}  // namespace

// Sums the insertions and deletions of a run, whatever their order, and writes them out when
// another operation or the end arrives. 3I5D becomes 3M2D: still 3 query and 5 reference bases. M
// operations are not joined here, so 10M3I3D10M gives 10M3M10M.
Cigar mergeIndelRuns(int count, const uint32_t* ops) {
  Cigar out;
  out.reserve(count > 0 ? count : 0);
  uint32_t ins = 0, del = 0;
  auto flush = [&] {
    if (!ins && !del) return;
    uint32_t m = ins < del ? ins : del;
    if (m > 0) out.push_back(make(m, BAM_CMATCH));
    if (ins > m) out.push_back(make(ins - m, BAM_CINS));
    if (del > m) out.push_back(make(del - m, BAM_CDEL));
    ins = del = 0;
  };
  for (int i = 0; i < count; ++i) {
    uint32_t op = opOf(ops[i]), len = lenOf(ops[i]);
    // Skipped before flush, so a zero-length operation inside a run does not split it.
    if (len == 0) continue;
    if (op == BAM_CINS) {
      ins += len;
    } else if (op == BAM_CDEL) {
      del += len;
    } else {
      flush();
      out.push_back(ops[i]);
    }
  }
  // Writes a run that reaches the end of the CIGAR.
  flush();
  return out;
}

// Makes one pass with before, the reference bases already passed, and total, the sum for the whole
// CIGAR. before == 0 marks the start of the alignment and before == total its end, which is how
// clips and indels at the ends are told from inner ones.
Cigar normalizeCigar(int count, const uint32_t* ops) {
  Cigar out;
  out.reserve(count > 0 ? count : 0);
  uint32_t total = 0;
  for (int i = 0; i < count; ++i)
    if (consumesRef(opOf(ops[i]))) total += lenOf(ops[i]);
  uint32_t before = 0;
  // Code of the last operation in the output, except that a soft clip that
  // filled a trailing deletion counts as S even where it became M.
  int prev = kNone;
  auto nextIsSoftClip = [&](int i) { return i + 1 < count && opOf(ops[i + 1]) == BAM_CSOFT_CLIP; };
  for (int i = 0; i < count; ++i) {
    uint32_t op = opOf(ops[i]), len = lenOf(ops[i]);
    if (len == 0) continue;
    // Folded before the joining step, so 5=1X4= ends up as 10M.
    if (op == BAM_CEQUAL || op == BAM_CDIFF) op = BAM_CMATCH;
    uint32_t after = before + (consumesRef(op) ? len : 0);

    if (op == BAM_CINS && before == 0 && prev == static_cast<int>(BAM_CSOFT_CLIP) && !out.empty() &&
        opOf(out.back()) == BAM_CSOFT_CLIP) {
      // An insertion right after the leading clip joins the clip.
      out.back() = make(lenOf(out.back()) + len, BAM_CSOFT_CLIP);
      // before and prev stay as they are, so a deletion that follows can still use the enlarged
      // clip: 5S3I2D20M goes through 8S to 6S22M.
      continue;
    }
    // The relabelled insertion joins the clip on the next round: 20M3I5S becomes 20M8S.
    if (op == BAM_CINS && before == total && nextIsSoftClip(i)) op = BAM_CSOFT_CLIP;

    // 5S2D20M becomes 3S22M and 2S5D20M becomes 2M3D20M. The alignment start need not move,
    // because the deletion already covered these reference bases.
    if (op == BAM_CDEL && before == 0 && prev == static_cast<int>(BAM_CSOFT_CLIP) && !out.empty() &&
        opOf(out.back()) == BAM_CSOFT_CLIP) {
      // The clipped bases nearest the alignment fill a leading deletion.
      uint32_t s = lenOf(out.back());
      if (len > s) {
        out.back() = make(s, BAM_CMATCH);
        out.push_back(make(len - s, BAM_CDEL));
        prev = BAM_CDEL;
      } else if (len == s) {
        out.back() = make(len, BAM_CMATCH);
        prev = BAM_CMATCH;
      } else {
        out.back() = make(s - len, BAM_CSOFT_CLIP);
        out.push_back(make(len, BAM_CMATCH));
        prev = BAM_CMATCH;
      }
      before = after;
      continue;
    }
    // 10M3D becomes 10M. With a soft clip next, the deletion is kept for the following branch to
    // fill.
    if (op == BAM_CDEL && after == total && !nextIsSoftClip(i)) continue;  // the alignment ends before it

    // 20M2D5S becomes 22M3S; 20M5D2S becomes 20M3D2M. The reference end stays where the deletion
    // ended.
    if (op == BAM_CSOFT_CLIP && prev == static_cast<int>(BAM_CDEL) && before == total && !out.empty() &&
        opOf(out.back()) == BAM_CDEL) {
      // The clipped bases nearest the alignment fill a trailing deletion.
      uint32_t d = lenOf(out.back()), s = len;
      if (s < d) {
        out.back() = make(d - s, BAM_CDEL);
        out.push_back(make(s, BAM_CMATCH));
      } else {
        out.pop_back();
        if (!out.empty() && opOf(out.back()) == BAM_CMATCH)
          out.back() = make(lenOf(out.back()) + d, BAM_CMATCH);
        else
          out.push_back(make(d, BAM_CMATCH));
        if (s > d) out.push_back(make(s - d, BAM_CSOFT_CLIP));
      }
      prev = BAM_CSOFT_CLIP;
      before = after;
      continue;
    }

    // A neighbour of the same kind grows the last operation; an operation
    // that only counts as the same kind (see prev) starts a new one.
    if (static_cast<int>(op) == prev && !out.empty() && opOf(out.back()) == op)
      out.back() = make(lenOf(out.back()) + len, op);
    else
      out.push_back(make(len, op));
    prev = static_cast<int>(op);
    before = after;
  }
  return out;
}

// The order matters: merging leaves adjacent M operations that normalizing joins, as in 10M3M10M
// to 23M.
Cigar simplifyCigar(int count, const uint32_t* ops) {
  Cigar merged = mergeIndelRuns(count, ops);
  return normalizeCigar(static_cast<int>(merged.size()), merged.data());
}

// Narrows first and last to the part inside the clips, then checks every operation. For 5H3S20M2S
// both end at index 2, the M.
bool isSimplifiedCigar(int n, const uint32_t* c) {
  int first = 0, last = n - 1;
  while (first <= last && bam_cigar_op(c[first]) == BAM_CHARD_CLIP) ++first;
  while (last >= first && bam_cigar_op(c[last]) == BAM_CHARD_CLIP) --last;
  if (first <= last && bam_cigar_op(c[first]) == BAM_CSOFT_CLIP) ++first;
  if (last >= first && bam_cigar_op(c[last]) == BAM_CSOFT_CLIP) --last;
  // An empty CIGAR or one of clips only leaves first > last and is refused before any indexing.
  if (first > last || bam_cigar_op(c[first]) != BAM_CMATCH || bam_cigar_op(c[last]) != BAM_CMATCH) return false;
  for (int i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(c[i]);
    if (bam_cigar_oplen(c[i]) == 0 || op == BAM_CEQUAL || op == BAM_CDIFF || op > BAM_CDIFF) return false;
    // Rejects clips between aligned parts, such as 10M5S10M.
    if ((op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP) && i >= first && i <= last) return false;
    if (i > 0) {
      const uint32_t before = bam_cigar_op(c[i - 1]);
      if (before == op) return false;
      if ((before == BAM_CINS && op == BAM_CDEL) || (before == BAM_CDEL && op == BAM_CINS)) return false;
    }
  }
  return true;
}

Read* SimplifyCigarTransform::apply(Read* read) {
  if (!read) return nullptr;
  BAMRead* br = dynamic_cast<BAMRead*>(read);
  if (!br) return read;
  bam1_t* b = &br->bam;
  int n = b->core.n_cigar;
  Cigar old(n);
  // Works on a copy, because the record's own words are overwritten below while the old size is
  // still needed.
  for (int i = 0; i < n; ++i) old[i] = bam1_cigar_get(b, i);
  Cigar next = (read->xflag & BAM_XF_BADCIGAR) ? simplifyCigar(n, old.data()) : normalizeCigar(n, old.data());
  if (next == old) return read;
  if (next.size() > old.size()) return read;  // cannot happen; the record never grows

  uint8_t* cig = b->data + b->core.l_qname;
  size_t removed = 4 * (old.size() - next.size());
  // The CIGAR follows the read name in the data block. It did not grow, so the new words end no
  // later than the remaining data begins, and writing them first destroys nothing still needed.
  if (!next.empty()) memcpy(cig, next.data(), 4 * next.size());
  uint8_t* restFrom = cig + 4 * old.size();
  size_t rest = static_cast<size_t>(b->data_len) - (b->core.l_qname + 4 * old.size());
  // Source and target can overlap, hence memmove. Going from 4 operations to 2 moves the rest down
  // by 8 bytes.
  memmove(cig + 4 * next.size(), restFrom, rest);
  b->core.n_cigar = static_cast<uint16_t>(next.size());
  b->data_len -= static_cast<int32_t>(removed);
  // Cleared before bam1_end is called, and after n_cigar is set: dropping a trailing deletion
  // moves the end, and the bin depends on it.
  b->cached_end = 0;
  b->core.bin = bam1_compute_bin(b->core.tid, b->core.pos,
                                 bam1_end(b));
  // Data behind the CIGAR has moved, so earlier offsets no longer hold when fromBam reads the
  // record again.
  br->biOff = 0;
  br->bdOff = 0;
  br->fromBam(b);
  return read;
}

void SimplifyCigarTransform::printHelp(const char* name) {
  printReadFilterUsage(name, "");
}

namespace {
TemplateReadFilterBuilder<SimplifyCigarTransform> simplifyCigarBuilder("SimplifyCigarTransform",
                                                                       "SimplifyCigarTransform");
}  // namespace
