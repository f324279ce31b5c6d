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

RealignedRead::RealignedRead(const ReadClip& c, bool softClipEdgeInsertions)
    : Read(*c.read), haplotypeIndex(-1), clip(c) {
  const Read& src = *c.read;
  Cigar out;
  out.reserve(size_t(std::max(src.ncigar, 0)));
  if (c.eoff > 0 && src.ncigar > 0) {
    int32_t r = 0;
    Locus p = src.pos;
    for (int32_t i = 0; i < src.ncigar && r < c.eoff; ++i) {
      const uint32_t op = Cigar::opOf(src.cigar[i]), n = Cigar::lenOf(src.cigar[i]);
      if (op == BAM_CHARD_CLIP || op == BAM_CPAD) continue;
      if (!Cigar::consumesRead(op)) {
        // Deletions and skips inside the window; at its edges they go.
        if (r > c.soff && r < c.eoff) out.add(op, n);
        if (Cigar::consumesRef(op)) p += n;
        continue;
      }
      const int32_t a = std::max(r, c.soff), b = std::min(r + int32_t(n), c.eoff);
      if (a < b) {
        const uint32_t k = uint32_t(b - a);
        if (op == BAM_CINS) {
          // An insertion at the aligned end that the clip puts on the
          // reference right after it.
          const bool placed = p == c.e0 && int64_t(c.eloc) - c.eoff + a == int64_t(c.e0);
          out.add(placed ? BAM_CMATCH : BAM_CINS, k);
        } else {
          out.add(BAM_CMATCH, k);  // M, =, X and soft clips the clip places
        }
      }
      r += int32_t(n);
      if (Cigar::consumesRef(op)) p += n;
    }
  }
  cigarStore.assign(out.begin(), out.end());
  if (softClipEdgeInsertions) softClipEdges();
  cigar = cigarStore.data();
  ncigar = int32_t(cigarStore.size());
  pos = c.sloc;
  end = cigarStore.empty() ? c.eloc : c.sloc + Locus(std::max(out.getReferenceLength(), 0));
  pointInto(c);
}

void RealignedRead::toBam(bam1_t* out) {
  Read::toBam(out);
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
