#include <algorithm>
#include <cstring>

#include "algo/assembler/AsmCheck.h"
#include "algo/vcall/HapBamWriter.h"
#include "readdata/ReadFileHeader.h"

HapRead::HapRead(const Haplotype& h, const Read& templ) : Read(templ) {
  name = "HAPLOTYPE";
  bases = reinterpret_cast<const uint8_t*>(h.bases);
  qualStore.assign(h.length, 40);
  quals = qualStore.data();
  len = int32_t(h.length);
  mapq = 60;
  flag = 0;
  xflag = 0;
  pos = Locus(h.loc.start);
  end = Locus(h.loc.stop);
  mtid = -1;
  mpos = 0xFFFFFFFFu;
  isize = 0;
  cigar = h.cigar.data();
  ncigar = int32_t(h.cigar.size());
}

void RealignedRead::pointInto(const ReadClip& c) {
  const uint8_t* b = c.read->getBases();  // decodes when not yet done
  bases = b ? b + c.soff : nullptr;
  quals = c.read->getQuals() ? c.read->getQuals() + c.soff : nullptr;
  len = c.eoff - c.soff;
}

void RealignedRead::softClipEdges() {
  if (cigarStore.empty()) return;
  auto fix = [](uint32_t& w) {
    if (Cigar::opOf(w) == BAM_CINS) w = Cigar::encode(Cigar::lenOf(w), BAM_CSOFT_CLIP);
  };
  fix(cigarStore.front());
  fix(cigarStore.back());
}

RealignedRead::RealignedRead(ReadClip& c, int start, const Cigar& cig, int hapIndex, bool softClipEdgeInsertions)
    : Read(*c.read), haplotypeIndex(hapIndex), clip(c) {
  cigarStore.reserve(std::max<size_t>(size_t(std::max(c.read->ncigar, 0)), cig.size()));
  Locus s = Locus(start), e = Locus(start);
  size_t i = 0;
  for (; i < cig.size() && cig.op(i) == BAM_CDEL; ++i) {
    s += cig.len(i);
    e += cig.len(i);
  }
  for (; i < cig.size(); ++i) {
    cigarStore.push_back(cig[i]);
    if (Cigar::consumesRef(cig.op(i))) e += cig.len(i);
  }
  if (softClipEdgeInsertions) softClipEdges();
  cigar = cigarStore.data();
  ncigar = int32_t(cigarStore.size());
  pos = s;
  end = e;
  pointInto(c);
  c.eoff -= c.soff;
  c.soff = 0;
  c.sloc = s;
  c.eloc = e;
}

// Clip geometry that disagrees with the read's CIGAR stops the run, naming
// the broken relation.
#define CLIP_CHECK(cond, text) ((cond) ? (void)0 : asm_check_failed(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

RealignedRead::RealignedRead(const ReadClip& clip0, bool softClipEdgeInsertions)
    : Read(*clip0.read), haplotypeIndex(-1), clip(clip0) {
  const Read& src = *clip0.read;
  ReadClip c = clip0;  // working copy; the shift below moves its loci
  Cigar out;
  out.reserve(size_t(std::max(src.ncigar, 0)));
  Locus finish = c.eloc;
  if (c.eoff > 0 && src.ncigar > 0) {
    const Locus start = src.pos;
    // A read whose leading soft clip the clip builder laid so that it ends at
    // s0, after the read's start (good bases only inside the soft clip): the
    // clip is moved back down to the read's own frame.
    int32_t first = 0;
    while (first < src.ncigar && Cigar::opOf(src.cigar[first]) == BAM_CHARD_CLIP) ++first;
    if (start < c.s0 && first < src.ncigar && Cigar::opOf(src.cigar[first]) == BAM_CSOFT_CLIP) {
      // Soft-clipped bases from the window start on, projected from sloc.
      const int32_t eoff = int32_t(Cigar::lenOf(src.cigar[first])) - c.soff;
      if (int64_t(c.sloc) + eoff == int64_t(c.s0)) {
        CLIP_CHECK(int64_t(c.eloc) < int64_t(c.sloc) + eoff, "c.eloc < c.sloc + eoff");
        const Locus shift = c.s0 - start;
        c.sloc -= shift;
        c.eloc -= shift;
        c.s0 -= shift;
        c.e0 -= shift;
      }
    }
    finish = c.eloc;
    // Before s0 the source's alignment is not the clip's: the window's bases
    // up to the operation that reaches s0 are laid from sloc.
    const bool late = start != c.s0;
    bool started = false;
    int32_t r = 0;
    Locus p = start;
    for (int32_t i = 0; i < src.ncigar; ++i) {
      const uint32_t op = Cigar::opOf(src.cigar[i]), n = Cigar::lenOf(src.cigar[i]);
      if (op == BAM_CHARD_CLIP) {
        if (r == c.eoff || i + 1 == src.ncigar) break;
        continue;
      }
      const int32_t nr = Cigar::consumesRead(op) ? int32_t(n) : 0;
      const Locus nf = Cigar::consumesRef(op) ? Locus(n) : 0;
      const bool both = nr > 0 && nf > 0;
      const int32_t soff = r, eoff = r + nr;
      const Locus sloc = p, eloc = p + nf;
      r = eoff;
      p = eloc;
      if (!started) {
        // Operations wholly before the window, and a deletion at its start.
        if (nr == 0 ? soff <= c.soff : (eoff < c.soff || (eoff == c.soff && soff < c.soff))) continue;
        if (late) {
          if (eloc < c.s0 && eoff < c.eoff) continue;
          CLIP_CHECK(eloc == c.sloc + Locus(eoff - c.soff), "eloc == c.sloc + eoff - c.soff");
          CLIP_CHECK(eloc == c.s0, "eloc == c.s0");
          const int32_t k = std::min(eoff, c.eoff) - c.soff;
          if (k > 0) out.add(BAM_CMATCH, uint32_t(k));
          started = true;
          if (eoff >= c.eoff) {
            finish = c.sloc + Locus(k);
            CLIP_CHECK(finish == c.eloc, "eloc == c.eloc");
            break;
          }
          continue;
        }
        started = true;
        if (both) CLIP_CHECK(sloc + Locus(c.soff - soff) == c.sloc, "sloc == c.sloc");
      }
      const int32_t a = std::max(soff, c.soff), b = std::min(eoff, c.eoff);
      const uint32_t k = uint32_t(b - a);
      if (nr == 0 || eoff < c.eoff) {
        // An operation that ends before the window end but would run past
        // the clip's reference end: the read bases left are laid up to eloc.
        if (eloc > c.eloc) {
          CLIP_CHECK(int64_t(sloc) == int64_t(c.eloc) + eoff - c.eoff, "sloc == c.eloc + eoff - c.eoff");
          CLIP_CHECK(sloc == c.e0, "sloc == c.e0");
          out.add(BAM_CMATCH, uint32_t(c.eoff - eoff));
          finish = c.eloc;
          break;
        }
        if (nr == 0)
          out.add(op, n);  // a deletion or skip inside the window
        else
          out.add(op == BAM_CINS ? BAM_CINS : BAM_CMATCH, k);  // M, =, X and a leading soft clip
        continue;
      }
      // The operation reaching the window end.
      if (both) {
        out.add(BAM_CMATCH, k);
        finish = sloc + Locus(c.eoff - soff);
        // Only a deletion right after the window may leave the end short.
        const bool gapIsDeletion = finish < c.eloc && i + 1 < src.ncigar &&
                                   Cigar::opOf(src.cigar[i + 1]) == BAM_CDEL &&
                                   finish + Cigar::lenOf(src.cigar[i + 1]) >= c.eloc;
        CLIP_CHECK(gapIsDeletion || finish == c.eloc, "eloc == c.eloc");
      } else if (op == BAM_CINS) {
        if (sloc < c.eloc) {
          // A trailing insertion that the clip lays on the reference after
          // the aligned end.
          CLIP_CHECK(int64_t(eloc) == int64_t(c.eloc) + soff - c.eoff, "eloc == c.eloc + soff - c.eoff");
          CLIP_CHECK(eloc == c.e0, "eloc == c.e0");
          out.add(BAM_CMATCH, k);
        } else {
          CLIP_CHECK(eloc == c.eloc, "eloc == c.eloc");
          out.add(BAM_CINS, k);
        }
      } else {
        out.add(BAM_CMATCH, k);  // a soft clip running to eloc
      }
      break;
    }
  }
  cigarStore.assign(out.begin(), out.end());
  if (softClipEdgeInsertions) softClipEdges();
  cigar = cigarStore.data();
  ncigar = int32_t(cigarStore.size());
  pos = c.sloc;
  end = finish;
  pointInto(c);
}

// A read can lie in the windows of several regions and its mate in none of
// them, with an alignment of its own in each: mate fields copied from the
// source would disagree with the mate's records. Each record stands alone.
void RealignedRead::toBam(bam1_t* out) {
  Read::toBam(out);
  out->core.flag &= uint16_t(~(BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMUNMAP | BAM_FMREVERSE | BAM_FREAD1 | BAM_FREAD2));
  out->core.mtid = -1;
  out->core.mpos = -1;
  out->core.isize = 0;
  if (rg && rg->id)
    bam1_aux_append(out, "RG", 'Z', int(strlen(rg->id) + 1), reinterpret_cast<const uint8_t*>(rg->id));
}

GenRead::GenRead(const Read& templ, const char* nm, int length, const char* b, const char* q, int start, int stop,
                 const Cigar& cig)
    : Read(templ) {
  ASM_CHECK(nm != nullptr);
  nameStore = nm;
  baseStore.assign(b, b + length);
  qualStore.assign(q, q + length);
  cigarStore.assign(cig.begin(), cig.end());
  name = nameStore.c_str();
  bases = baseStore.data();
  quals = qualStore.data();
  len = length;
  cigar = cigarStore.data();
  ncigar = int32_t(cigarStore.size());
  mapq = 60;
  flag = 0;
  xflag = 0;
  pos = Locus(start);
  end = Locus(stop);
  mtid = -1;
  mpos = 0xFFFFFFFFu;
  isize = 0;
}
