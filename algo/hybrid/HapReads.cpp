// ClonedRead and SeqRead.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "algo/hybrid/HapUtil.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"

// ---------------------------------------------------------------- ClonedRead

ClonedRead::ClonedRead(const Read* r) : BAMRead(&static_cast<const BAMRead*>(r)->bam, r->rg, 0) {
  // The read fields of the source, which may differ from its record.
  tid = r->tid;
  pos = r->pos;
  end = r->end;
  flag = r->flag;
  xflag = r->xflag;
  mapq = r->mapq;
  mtid = r->mtid;
  mpos = r->mpos;
  isize = r->isize;
  input = r->input;
  // A source without a name gets an empty string, so the name pointer set below is not null.
  name_ = r->name ? r->name : "";
  const uint8_t* b = r->getBases();
  const uint8_t* q = r->getQuals();
  bases_.assign(b, b + r->len);
  // A source without qualities gets 0xFF per base, the BAM mark for absent qualities. This keeps
  // quals_ as long as bases_, so reverseComplement can turn both.
  if (q)
    quals_.assign(q, q + r->len);
  else
    quals_.assign(size_t(r->len), char(0xFF));
  cigar_.clear();
  bam_cigar_append(cigar_, r->cigar, r->ncigar);
  len = r->len;
  // The inherited pointers are aimed at this object's own buffers. They hold until a buffer is
  // resized or moved; edits in place, as in reverseComplement, leave them good.
  name = name_.c_str();
  bases = reinterpret_cast<const uint8_t*>(bases_.data());
  quals = reinterpret_cast<const uint8_t*>(quals_.data());
  pointAtCigar();
  const char* contig = r->getContigName();
  char buf[96];
  // The text is laid out like an SA tag entry with a 1-based position. A reverse read at pos 99 on
  // chr1 with 50M and mapq 60 gives "chr1,100,-,50M,60,0;". The last number is a fixed 0, not a
  // counted edit distance.
  snprintf(buf, sizeof buf, ",%d,%c,", contig ? int(r->pos) + 1 : 0, (r->flag & 0x10) ? '-' : '+');
  orig_align = std::string(contig ? contig : "*") + buf + cigar_.toString() + "," + std::to_string(int(r->mapq)) + ",0;";
}

// Has to follow each change of cigar_, because growth may move its storage and the length is kept
// in a separate field.
void ClonedRead::pointAtCigar() {
  cigar = cigar_.data();
  ncigar = int32_t(cigar_.size());
}

void ClonedRead::setAlignment(int t, Locus s, Locus e, const Cigar& c) {
  tid = t;
  pos = s;
  end = e;
  // A caller may pass this read's own cigar_, which then needs no copy.
  if (&c != &cigar_) cigar_ = c;
  pointAtCigar();
}

void ClonedRead::setAlignment(int t, Locus s, Locus e, const Cigar& c, int mateTid, int matePos) {
  setAlignment(t, s, e, c);
  mtid = mateTid;
  mpos = uint32_t(matePos);
}

// Changes the flag bit alone. Turning a read to the other strand also takes reverseComplement,
// which in turn leaves the flag and the CIGAR as they are.
void ClonedRead::setReverse(bool on) { flag = on ? uint16_t(flag | 0x10) : uint16_t(flag & ~0x10); }
void ClonedRead::setMateReverse(bool on) { flag = on ? uint16_t(flag | 0x20) : uint16_t(flag & ~0x20); }

void ClonedRead::reverseComplement() {
  reverse_complement(bases_.data(), bases_.size());
  std::reverse(quals_.begin(), quals_.end());
}

// Levels add up: 1 gives the place, 2 adds strand and CIGAR, 4 adds the source alignment; 3 prints
// the same as 2. Positions are 0-based here, unlike in orig_align.
std::string ClonedRead::describe(int level) const {
  std::string s = name_;
  if (level >= 1) {
    const char* contig = getContigName();
    char buf[64];
    snprintf(buf, sizeof buf, ":%d-%d", int(pos), int(end));
    s += std::string(" ") + (contig ? contig : "*") + buf;
  }
  if (level >= 2) s += std::string(",") + ((flag & 0x10) ? '-' : '+') + "," + cigar_.toString();
  if (level >= 4) s += ",ORG:" + orig_align;
  return s;
}

void ClonedRead::toBam(bam1_t* out) {
  if (bam1_setup(out, name_.c_str(), int(name_.size()), flag, tid, int32_t(pos), int32_t(end), mapq, ncigar,
                 cigar_.data(), mtid, int32_t(mpos), isize, len, bases_.data(),
                 reinterpret_cast<const uint8_t*>(getQuals()), bam.l_aux, bam1_aux(&bam)) < 0)
    throw RuntimeError(err_msg("Read %s does not fit a BAM record (%d CIGAR operations, %d bases)\n", name_.c_str(),
                               ncigar, len));
  out->cached_end = int32_t(end);
  if (!write_orig) return;
  const int n = int(orig_align.size()) + 1;
  const uint8_t* v = reinterpret_cast<const uint8_t*>(orig_align.c_str());
  // The tags were copied from the source record, so an XR may be there already. It is replaced
  // when its type or text differs, which avoids a second XR.
  const uint8_t* p = bam1_aux_find(out, "XR");
  if (!p)
    bam1_aux_append(out, "XR", 'Z', n, v);
  else if (*p != 'Z' || orig_align != bam1_aux_string(p))
    bam1_aux_replace(out, "XR", 'Z', n, v);
}

// ---------------------------------------------------------------- SeqRead

std::string SeqRead::hapName(const Interval& region, int hapIndex) {
  char buf[64];
  // Region 100-200 of chr1 with index 3 is named "HAP_chr1:100-200_3".
  snprintf(buf, sizeof buf, ":%d-%d_%d", int(region.start), int(region.end), hapIndex);
  return std::string("HAP_") + (region.contig ? region.contig : "") + buf;
}

void SeqRead::place(const Interval& region, int t, const std::string& seq, const Cigar& c, const ReadGroup* group) {
  name = name_.c_str();
  // Bases and CIGAR are borrowed from the caller, who must keep seq and c alive and unchanged
  // while this read is used. Name and qualities belong to the object.
  bases = reinterpret_cast<const uint8_t*>(seq.data());
  len = int32_t(seq.size());
  if (quals_.size() < seq.size()) quals_.resize(seq.size(), 60);
  quals = quals_.data();
  mapq = 60;
  flag = 0;
  tid = t;
  pos = region.start;
  end = region.end;
  mtid = -1;
  mpos = 0xFFFFFFFFu;
  isize = 0;
  cigar = c.data();
  ncigar = int32_t(c.size());
  rg = group;
}

SeqRead::SeqRead(const Interval& region, int t, const std::string& seq, const Cigar& c, int hapIndex,
                 const ReadGroup* group)
    : name_(hapName(region, hapIndex)), quals_(seq.size(), 60) {
  place(region, t, seq, c, group);
}

SeqRead::SeqRead(const Interval& region, int t, const std::string& seq, const Cigar& c,
                 const std::vector<uint8_t>& q, int hapIndex, const ReadGroup* group)
    : name_(hapName(region, hapIndex)), quals_(seq.size(), 60) {
  // Qualities beyond the sequence are dropped and missing ones stay at 60: five values for eight
  // bases leave the last three at 60.
  std::copy_n(q.begin(), std::min(q.size(), quals_.size()), quals_.begin());
  place(region, t, seq, c, group);
}

SeqRead::SeqRead(const Interval& region, int t, const std::string& seq, const Cigar& c,
                 const std::vector<uint8_t>& q, const std::string& given, const ReadGroup* group)
    : name_(given), quals_(seq.size(), 60) {
  std::copy_n(q.begin(), std::min(q.size(), quals_.size()), quals_.begin());
  place(region, t, seq, c, group);
}

void SeqRead::toBam(bam1_t* out) {
  Read::toBam(out);
  // The tag goes in after the base class has filled the record. The length counts the closing NUL
  // that a Z tag carries.
  if (rg && rg->id)
    bam1_aux_append(out, "RG", 'Z', int(strlen(rg->id)) + 1, reinterpret_cast<const uint8_t*>(rg->id));
}
