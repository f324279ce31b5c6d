// Read and BAMRead: fields from records and back, CIGAR mappings, the
// alignment walk, clip lengths, read order and mate pairs in read lists.
#include "readdata/read.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"

namespace {

// Type of the word after an event: here H counts as OTHER.
inline int32_t next_type(uint32_t op) { return op == BAM_CHARD_CLIP ? Read::OTHER : Read::opType(op); }

// A block of exactly n bytes for out, reusing its own when large enough. The
// old block is released only once the new one exists.
void reserve_exact(bam1_t* out, int64_t n) {
  // m_data is a 32-bit count, so a larger size is refused before the narrowing cast below. A
  // replaced block is freed without copying its bytes, so the caller has to write the record anew.
  if (n > INT32_MAX) throw std::bad_alloc();
  if (out->data && out->m_data >= n) return;
  // malloc(0) may return null, which would look like a failed allocation, so an empty request asks
  // for one byte.
  uint8_t* p = static_cast<uint8_t*>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (!p) throw std::bad_alloc();
  free(out->data);
  out->data = p;
  out->m_data = static_cast<int32_t>(n);
}

// Alignment end of a record: cached_end, else from the CIGAR, else pos + 1.
inline Locus record_end(const bam1_t* r) {
  if (r->cached_end != 0) return static_cast<Locus>(r->cached_end);
  if (r->core.n_cigar > 0) return static_cast<Locus>(bam1_end_pos(r, bam1_cigar(r)));
  // A read without CIGAR words still covers one locus: pos 99 gives end 100.
  return static_cast<Locus>(r->core.pos) + 1;
}

const std::vector<Contig>* header_contigs(const ReadGroup* rg) {
  if (!rg || !rg->header) return nullptr;
  return &rg->header->contigs;
}

const char* contig_name(const ReadGroup* rg, int32_t tid) {
  const std::vector<Contig>* c = header_contigs(rg);
  if (!c || tid < 0 || static_cast<size_t>(tid) >= c->size()) return nullptr;
  return (*c)[tid].name;
}

}  // namespace

// ---------------------------------------------------------------- fields

void Read::fillFromRecord(const bam1_t* r, const uint8_t* block) {
  // Nothing is copied here: name, cigar and quals become pointers into block, which has to stay in
  // place as long as the fields are used.
  const bam1_core_t& c = r->core;
  tid = c.tid;
  pos = static_cast<Locus>(c.pos);
  end = record_end(r);
  mtid = c.mtid;
  mpos = static_cast<uint32_t>(c.mpos);
  isize = c.isize;
  mapq = c.qual;
  flag = c.flag;
  len = c.l_qseq;
  ncigar = c.n_cigar;
  name = reinterpret_cast<const char*>(block);
  cigar = reinterpret_cast<const bam_cigar_t*>(block + c.l_qname);
  // The block holds the name, the CIGAR words, the bases packed two to a byte, then the qualities.
  // With l_qname 8, two CIGAR words and 101 bases the qualities start at 8 + 8 + 51 = 67.
  quals = block + c.l_qname + 4 * c.n_cigar + ((c.l_qseq + 1) >> 1);
  // Drops letters decoded for an earlier record; a null here makes BAMRead::getBases decode again.
  bases = nullptr;
  uint8_t x = bam1_ext_flags(r);
  // Without a read group, or with an end beyond its contig, the read counts
  // as malformed.
  if (!rg) {
    x |= BAM_XF_MALFORMED;
  } else {
    // The end is exclusive, so an end equal to the contig length still fits. A read with a
    // negative tid, or a header without contigs, skips this test.
    const std::vector<Contig>* contigs = header_contigs(rg);
    if (contigs && !contigs->empty() && tid >= 0 && static_cast<size_t>(tid) < contigs->size() &&
        end > (*contigs)[tid].length)
      x |= BAM_XF_MALFORMED;
  }
  xflag = x;
}

// Set rg before calling this: with a null rg the returned flags include BAM_XF_MALFORMED.
uint8_t Read::fromBam(bam1_t* record) {
  fillFromRecord(record, record->data);
  return xflag;
}

// The name, CIGAR and length checks and the allocation come before the first write to out, so a
// failure in any of them leaves the record as it was.
void Read::toBam(bam1_t* out) {
  const char* nm = name ? name : "";
  size_t nlen = strlen(nm);
  // l_qname is one byte and counts the closing NUL, so 254 characters give 255, the largest value
  // it holds.
  if (nlen > 254) throw RuntimeError(err_msg("Read %s has a name longer than 254 characters\n", nm));
  if (ncigar < 0 || ncigar > 0xFFFF || len < 0)
    throw RuntimeError(err_msg("Read %s does not fit a BAM record (%d CIGAR operations, %d bases)\n", nm,
                               ncigar, len));
  // Summed in 64 bits so that an oversized total reaches the check in reserve_exact instead of
  // wrapping. Name "r1", one CIGAR word and 5 bases need 3 + 4 + 3 + 5 = 15 bytes.
  int64_t l_qname = static_cast<int64_t>(nlen) + 1;
  int64_t packed = (static_cast<int64_t>(len) + 1) / 2;
  int64_t n = l_qname + 4 * static_cast<int64_t>(ncigar) + packed + len;
  reserve_exact(out, n);

  bam1_core_t& c = out->core;
  c.tid = tid;
  c.pos = static_cast<int32_t>(pos);
  c.bin = bam1_compute_bin(tid, static_cast<int32_t>(pos), static_cast<int32_t>(end));
  c.qual = mapq;
  c.l_qname = static_cast<uint8_t>(l_qname);
  c.flag = flag;
  c.n_cigar = static_cast<uint16_t>(ncigar);
  c.l_qseq = len;
  c.mtid = mtid;
  c.mpos = static_cast<int32_t>(mpos);
  c.isize = isize;
  out->l_aux = 0;
  out->data_len = static_cast<int32_t>(n);

  uint8_t* p = out->data;
  // memmove: the fields may point into out itself (a read filled by fromBam).
  memmove(p, nm, l_qname);
  p += l_qname;
  if (ncigar > 0) memmove(p, cigar, 4 * static_cast<size_t>(ncigar));
  p += 4 * static_cast<size_t>(ncigar);
  const uint8_t* b = len > 0 ? getBases() : nullptr;
  if (b)
    bam1_encode_seq(len, p, reinterpret_cast<const char*>(b), false);
  else
    memset(p, 0xFF, packed);  // no bases known: all N
  // With an odd length the low half of the last byte belongs to no base and is cleared: 5 unknown
  // bases are stored as FF FF F0.
  if (len & 1 && !b) p[packed - 1] &= 0xF0;
  p += packed;
  const uint8_t* q = len > 0 ? getQuals() : nullptr;
  // A quality string of 0xFF bytes is how BAM marks qualities as absent.
  if (q)
    memmove(p, q, len);
  else if (len > 0)
    memset(p, 0xFF, len);
  out->cached_end = static_cast<int32_t>(end);
}

const char* Read::getContigName() const { return contig_name(rg, tid); }
const char* Read::getMateContigName() const { return contig_name(rg, mtid); }

std::string Read::getCigarString() const { return cigarToString(ncigar, cigar); }

std::string Read::getFlagString() const {
  char buf[24];
  read_flags_to_text(flagWord(), buf);
  return buf;
}

std::string cigarToString(int count, const bam_cigar_t* cigar) {
  std::string s;
  // Ten digits at most for a 32-bit number, one letter and the NUL make 12 bytes, so the text is
  // never cut and n is its true length.
  char buf[16];
  for (int i = 0; i < count; ++i) {
    uint32_t w = cigar[i];
    int n = snprintf(buf, sizeof buf, "%u%c", bam_cigar_oplen(w), bam_cigar_opchr(bam_cigar_op(w)));
    s.append(buf, n);
  }
  return s;
}

// ---------------------------------------------------------------- BAMRead

BAMRead::BAMRead(const bam1_t* record, const ReadGroup* group, int extra) {
  // assign looks at data and m_data to decide whether a block can be reused, so both need values
  // before the call.
  bam.data = nullptr;
  bam.m_data = 0;
  assign(record, group, extra);
}

// The record must not be this read's own bam, since the block may be freed before the copy is
// made.
void BAMRead::assign(const bam1_t* record, const ReadGroup* group, int extra) {
  // Room for the record, the decoded letters and the spare bytes: data_len 300, 101 bases and
  // extra 64 ask for 465 bytes.
  int64_t m = static_cast<int64_t>(record->data_len) + (record->core.l_qseq > 0 ? record->core.l_qseq : 0) +
              (extra > 0 ? extra : 0);
  if (m > INT32_MAX) throw std::bad_alloc();
  if (!bam.data || m > bam.m_data) {
    uint8_t* block = static_cast<uint8_t*>(malloc(m > 0 ? static_cast<size_t>(m) : 1));
    if (!block) throw std::bad_alloc();
    free(bam.data);
    bam.data = block;
    bam.m_data = static_cast<int32_t>(m);
  }
  // Has to precede fillFromRecord, which uses rg to set the malformed bit.
  rg = group;
  input = 0;
  bam.core = record->core;
  bam.l_aux = record->l_aux;
  bam.data_len = record->data_len;
  bam.cached_end = record->cached_end;
  // The remembered tag offsets belong to the previous record; 0 makes tagValue search again.
  biOff = 0;
  bdOff = 0;
  if (record->data_len > 0)
    memcpy(bam.data, record->data, record->data_len);
  else
    bam.data[0] = 0;  // an empty record still gets an empty name
  // Passing the own block makes the fields point into this read's copy, so the caller may reuse or
  // free the source record.
  fillFromRecord(&bam, bam.data);
}

BAMRead::~BAMRead() { free(bam.data); }

// Although const, the first call writes into the data block and sets bases, so threads sharing a
// read need that call made before they share it.
const uint8_t* BAMRead::getBases() const {
  if (bases) return bases;
  // A record grown in place may have used up the space at the end of the block; decoding then
  // would overwrite its own data.
  if (len < 0 || static_cast<int64_t>(bam.data_len) + len > bam.m_data)
    throw RuntimeError(err_msg("Read %s has no room left to decode its bases\n", name));
  // The letters take the last len bytes of the block. With m_data 465 and len 101 they start at
  // 364, so a record of 300 bytes can still grow by 64 before it runs into them.
  uint8_t* out = bam.data + bam.m_data - len;
  bam1_decode_seq(len, bam1_seq(&bam), reinterpret_cast<char*>(out), false);
  bases = out;
  return bases;
}

const char* BAMRead::tagValue(int32_t& off, const char tag[2]) const {
  if (off > 0) return reinterpret_cast<const char*>(bam.data) + off;
  if (off < 0) return nullptr;
  const uint8_t* p = bam1_aux_find(&bam, tag);
  if (!p) {
    off = -1;
    return nullptr;
  }
  // The text is taken to start one byte after the place found, past the type code. The offset is
  // at least 1, so it cannot be confused with the states 0 and -1.
  int32_t o = static_cast<int32_t>(p - bam.data) + 1;
  // Limits the search for the NUL to the record's bytes; a value with no NUL inside them gives n
  // == room and is reported as a wrong length.
  size_t room = bam.data_len > o ? static_cast<size_t>(bam.data_len - o) : 0;
  const char* v = reinterpret_cast<const char*>(bam.data) + o;
  size_t n = strnlen(v, room);
  // A mismatch is reported every time it is asked for, never cached.
  if (n == room || n != static_cast<size_t>(len)) {
    if (tag[1] == 'I') throw RuntimeError(err_msg("Read %s has BI length not consistent with seq length\n", name));
    throw RuntimeError(err_msg("Read %s has BD length not consistent with seq length\n", name));
  }
  // Whoever moves the aux fields within bam must set the offset back to 0, or the old place is
  // read.
  off = o;
  return v;
}

const char* BAMRead::getBI() const { return tagValue(biOff, "BI"); }
const char* BAMRead::getBD() const { return tagValue(bdOff, "BD"); }

// Of the read's fields, tid, mtid and flag go into the copied core, and pos and end into the bin
// and cached_end. A new mapq, mpos or isize has to be set in bam.core to be written.
void BAMRead::toBam(bam1_t* out) {
  reserve_exact(out, bam.data_len);
  if (bam.data_len > 0) memcpy(out->data, bam.data, bam.data_len);
  out->core = bam.core;
  out->core.tid = tid;
  out->core.mtid = mtid;
  out->core.flag = flag;
  out->core.bin = bam1_compute_bin(tid, static_cast<int32_t>(pos), static_cast<int32_t>(end));
  out->l_aux = bam.l_aux;
  out->data_len = bam.data_len;
  out->cached_end = static_cast<int32_t>(end);
  // Done last because it works on the finished record, whose lengths must already be set.
  bam1_remove_pg(out);
}

// ---------------------------------------------------------------- CIGAR mappings

int Read::locusToOffset(const bam_cigar_t* cig, int count, WalkState& w, Locus target, bool stop) {
  // The distance is unsigned, so target must not lie before w.ref. The state moves by whole words,
  // so a later call with a larger target can resume from it.
  uint32_t rem = target - static_cast<uint32_t>(w.ref);
  for (; w.index < count; ++w.index) {
    uint32_t c = cig[w.index];
    uint32_t L = bam_cigar_oplen(c);
    switch (bam_cigar_op(c)) {
      case BAM_CDEL:
      case BAM_CREF_SKIP:
        // A locus inside a deletion or skip maps to the next read base: 5M3D5M at 100 with target
        // 106 gives offset 5.
        if (L > rem) return w.qoff;
        w.ref += L;
        rem -= L;
        break;
      case BAM_CINS:
        // For 5M2I5M at 100 and target 105, stop gives 5, before the insertion; without it the
        // result is 7.
        if (rem == 0 && stop) return w.qoff;
        w.qoff += L;
        break;
      case BAM_CSOFT_CLIP:
        // A clip is passed even with nothing left to go, so the start of 3S5M maps to offset 3,
        // its first aligned base.
        w.qoff += L;
        break;
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        if (L > rem) return w.qoff + static_cast<int>(rem);
        w.ref += L;
        rem -= L;
        w.qoff += L;
        break;
      default:
        break;
    }
  }
  return w.qoff + static_cast<int>(rem);
}

Locus Read::offsetToLocus(const bam_cigar_t* cig, int count, WalkState& w, int target, bool stop) {
  uint32_t rem = static_cast<uint32_t>(target - w.qoff);
  for (; w.index < count; ++w.index) {
    uint32_t c = cig[w.index];
    uint32_t L = bam_cigar_oplen(c);
    switch (bam_cigar_op(c)) {
      // A skip is crossed whatever stop says: in 5M100N5M at 100, offset 5 maps to 205.
      case BAM_CREF_SKIP:
        w.ref += L;
        break;
      case BAM_CDEL:
        // For 5M3D5M at 100 and target 5, stop gives 105; without it the deletion is crossed and
        // the result is 108.
        if (rem == 0 && stop) return static_cast<Locus>(w.ref);
        w.ref += L;
        break;
      case BAM_CINS:
      case BAM_CSOFT_CLIP:
        // Offsets inside an insertion or clip share the locus where it sits: offset 6 of 5M2I5M at
        // 100 maps to 105.
        if (L > rem) return static_cast<Locus>(w.ref);
        w.qoff += L;
        rem -= L;
        break;
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        if (L > rem) return static_cast<Locus>(w.ref) + rem;
        w.ref += L;
        w.qoff += L;
        rem -= L;
        break;
      default:
        break;
    }
  }
  return static_cast<Locus>(w.ref) + rem;
}

bool Read::getAlignment(Locus start, Locus stop, int& soff, int& eoff) const {
  if (pos >= stop || start >= end) return false;
  WalkState w = walkStart();
  soff = locusToOffset(w, start > pos ? start : pos, false);
  // Continues from the state left by the start, which is valid because the overlap test puts this
  // target at or after it. A window reaching the read's end takes in the trailing soft clip: 5M3S
  // gives eoff 8.
  eoff = locusToOffset(w, stop < end ? stop : end, false);
  if (eoff > len)
    throw RuntimeError(err_msg("Read %s has a CIGAR that covers more than its %d bases\n", name, len));
  return true;
}

// ---------------------------------------------------------------- alignment walk

void Read::beginAlignment(Alignment& a, Locus start, Locus stop, int mask) const {
  a.wsloc = start > pos ? start : pos;
  a.weloc = stop < end ? stop : end;
  // The cursors start at the read's own start, not the window's, because read offsets can be had
  // only by counting from the first CIGAR word.
  a.eloc = pos;
  a.eoff = 0;
  a.op = 0;
  a.index = 0;
  a.mask = mask;
  a.type = 0;
}

bool Read::nextAlignment(Alignment& a) const {
  if (a.index >= ncigar || a.eloc > a.weloc) return false;
  // Equality keeps the walk going at the window end, so an insertion sitting exactly there is
  // still reported.
  while (a.eloc <= a.weloc) {
    a.sloc = a.eloc;
    a.soff = a.eoff;
    a.ptype = a.type;
    a.lcut = a.rcut = 0;
    a.ntype = 0;
    uint32_t c = cigar[a.index++];
    uint32_t op = bam_cigar_op(c);
    uint32_t L = bam_cigar_oplen(c);
    a.op = bam_cigar_opchr(op);
    int t = bam_cigar_type(op);
    // Bit 2 means the operation uses up reference loci, bit 1 that it uses up read bases.
    if (t & 2) a.eloc += L;
    if (t & 1) a.eoff += static_cast<int32_t>(L);
    a.type = Read::opType(op);
    // A word without reference length counts when it sits right at the window start; one with
    // length must reach past it. With a window from 105, 5M2I5M at 100 skips the first 5M and
    // reports the insertion.
    if ((a.type & a.mask) && a.eloc >= a.wsloc && (a.sloc == a.eloc || a.eloc > a.wsloc)) {
      if (a.sloc < a.wsloc) {
        // 10M at 100 with a window from 103 gives soff 3 and lcut 3. A deletion has no bases, so
        // its offsets stay.
        if (a.soff < a.eoff) a.soff += static_cast<int32_t>(a.wsloc - a.sloc);
        a.lcut = static_cast<int32_t>(a.wsloc - a.sloc);
        a.ptype = a.type;
        a.sloc = a.wsloc;
      }
      if (a.eloc > a.weloc) {
        if (a.soff < a.eoff) a.eoff -= static_cast<int32_t>(a.eloc - a.weloc);
        a.rcut = static_cast<int32_t>(a.eloc - a.weloc);
        a.ntype = a.type;
        a.eloc = a.weloc;
        // eloc has been cut and is no longer the true cursor, so the walk must not go on from it.
        a.index = ncigar;
      } else if (a.index < ncigar) {
        // A hard clip after the event gives OTHER, whereas one before it leaves ptype 0.
        a.ntype = next_type(bam_cigar_op(cigar[a.index]));
      }
      // A match that begins exactly at the window end is cut to nothing and ends the walk here
      // with false.
      if (a.sloc < a.eloc) return true;
      return a.soff < a.eoff;
    }
    if (a.index >= ncigar) return false;
  }
  return false;
}

// ---------------------------------------------------------------- clip lengths

Locus Read::getUnclippedStart() const {
  Locus p = pos;
  for (int i = 0; i < ncigar; ++i) {
    uint32_t c = cigar[i];
    uint32_t op = bam_cigar_op(c);
    // Hard clips are stepped over but not counted: 5H3S20M at 100 has its unclipped start at 97.
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    uint32_t L = bam_cigar_oplen(c);
    // Stops at 0 when the clip is longer than the space before the read.
    p = L > p ? 0 : p - L;
  }
  return p;
}

Locus Read::getUnclippedEnd() const {
  Locus e = end;
  for (int i = ncigar - 1; i >= 0; --i) {
    uint32_t c = cigar[i];
    uint32_t op = bam_cigar_op(c);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    e += bam_cigar_oplen(c);
  }
  return e;
}

void Read::getSoftClipLengths(int& lead, int& trail) const {
  lead = trail = 0;
  for (int i = 0; i < ncigar; ++i) {
    uint32_t op = bam_cigar_op(cigar[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    lead += static_cast<int>(bam_cigar_oplen(cigar[i]));
  }
  // Both scans cover the whole CIGAR, so a read of 50S alone reports 50 at each side.
  for (int i = ncigar - 1; i >= 0; --i) {
    uint32_t op = bam_cigar_op(cigar[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trail += static_cast<int>(bam_cigar_oplen(cigar[i]));
  }
}

void Read::getHardClipLengths(int& lead, int& trail) const {
  lead = trail = 0;
  if (ncigar < 1) return;
  uint32_t first = cigar[0], last = cigar[ncigar - 1];
  if (bam_cigar_op(first) == BAM_CHARD_CLIP) lead = static_cast<int>(bam_cigar_oplen(first));
  // A single H word counts as leading, not as both.
  if (ncigar >= 2 && bam_cigar_op(last) == BAM_CHARD_CLIP) trail = static_cast<int>(bam_cigar_oplen(last));
}

void Read::countClippedHighQual(int& lead, int& trail, uint8_t minQual) const {
  lead = trail = 0;
  if (ncigar < 1 || len <= 0) return;
  int sl, st;
  getSoftClipLengths(sl, st);
  const uint8_t* q = getQuals();
  if (!q) return;
  // Clip lengths come from the CIGAR and may exceed len; limiting both ranges keeps the reads
  // inside the quality array.
  int a = sl < len ? sl : len;
  for (int i = 0; i < a; ++i) lead += q[i] >= minQual;
  int b = len - st > 0 ? len - st : 0;
  for (int i = b; i < len; ++i) trail += q[i] >= minQual;
}

// ---------------------------------------------------------------- order

int Read::compare(const Read& o) const {
  bool ra = flag & BAM_FREVERSE, rb = o.flag & BAM_FREVERSE;
  if (ra != rb) return ra ? 1 : -1;
  int c = strcmp(name, o.name);
  if (c) return c;
  if (flag != o.flag) return static_cast<int>(flag) - static_cast<int>(o.flag);
  if (mapq != o.mapq) return static_cast<int>(mapq) - static_cast<int>(o.mapq);
  // Subtracting as unsigned avoids signed overflow. An absent mpos (0xFFFFFFFF) is compared as -1
  // and so sorts before 0.
  auto diff = [](int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
  };
  if (mtid != o.mtid) return diff(mtid, o.mtid);
  if (mpos != o.mpos) return diff(static_cast<int32_t>(mpos), static_cast<int32_t>(o.mpos));
  if (isize != o.isize) return diff(isize, o.isize);
  // tid, pos and the CIGAR are not compared, so 0 does not mean that the reads are identical.
  return 0;
}

bool ReadNameLess::operator()(const Read* a, const Read* b) const { return strcmp(a->name, b->name) < 0; }
bool ReadNameEqual::operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }

// ---------------------------------------------------------------- mate pairs

namespace {

using ReadIter = std::list<Read*>::iterator;
using NameMap = std::unordered_map<const char*, ReadIter, ReadNameHash, ReadNameEqual>;

// splice relinks the nodes without copying, so both iterators stay valid but now belong to `to`.
inline void move_pair(std::list<Read*>& from, std::list<Read*>& to, ReadIter first, ReadIter second) {
  to.splice(to.end(), from, first);
  to.splice(to.end(), from, second);
}

}  // namespace

void extractOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to) {
  NameMap seen;
  for (ReadIter it = from.begin(); it != from.end();) {
    // The loop iterator moves on first, because cur may be spliced into the other list below.
    ReadIter cur = it++;
    const Read* r = *cur;
    // Passes over reads with no mate position or whose mate starts at or after their end. The
    // mate's contig is not compared.
    if (r->mpos == 0xFFFFFFFFu || r->mpos >= r->end) continue;
    auto [m, fresh] = seen.emplace(r->name, cur);
    if (fresh) continue;
    ReadIter first = m->second;
    // Forgetting the name lets a third read of that name start a new pair.
    seen.erase(m);
    move_pair(from, to, first, cur);
  }
}

void extractPairs(std::list<Read*>& from, std::list<Read*>& to) {
  NameMap seen;
  for (ReadIter it = from.begin(); it != from.end();) {
    ReadIter cur = it++;
    const Read* r = *cur;
    if (!(r->flag & BAM_FPAIRED)) continue;
    auto [m, fresh] = seen.emplace(r->name, cur);
    if (fresh) continue;
    // This tells overlap only if the list is in position order. Otherwise the later read replaces
    // the earlier: with one name at 100-150, 200-250 and 240-290, the last two are paired.
    if ((*m->second)->end > r->pos) {
      ReadIter first = m->second;
      seen.erase(m);
      move_pair(from, to, first, cur);
    } else {
      // The key must point at the remembered read's own name.
      seen.erase(m);
      seen.emplace(r->name, cur);
    }
  }
}

void collectPairs(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask) {
  // Open addressing over the name hashes (linear probing, tombstones) in a
  // table the thread keeps, so no node per read: a read whose name is held
  // pairs with that read and frees its slot, else it takes a slot. A slot
  // belongs to this call when it carries the call's stamp (twice the
  // call's number; one more for a removed entry), so the table is never
  // cleared.
  struct Slot {
    uint32_t stamp;
    uint32_t hash;
    ReadIter it;
  };
  // A list needing more than kKeptSlots slots gets a table of its own for
  // the call, so a thread keeps at most 16 MiB.
  constexpr size_t kKeptSlots = size_t(1) << 20;
  thread_local std::vector<Slot> table;
  thread_local uint32_t calls = 0;
  std::vector<Slot> once;
  // A power of two, so that `& bits` can wrap the probe: 10 reads give 32 slots.
  size_t size = 16;
  while (size < 2 * from.size()) size <<= 1;
  Slot* slots;
  uint32_t live = 2;
  if (size > kKeptSlots) {
    once.assign(size, Slot{0, 0, ReadIter()});
    slots = once.data();
  } else {
    if (table.size() < size) {
      table.assign(size, Slot{0, 0, ReadIter()});
      // Every stamp is 0 again, so counting can restart; the first live stamp is 2, which no
      // cleared slot carries.
      calls = 0;
    }
    // Twice the number must fit in 32 bits. Before it would not, the stamps are cleared so that
    // none from an old call can match.
    if (++calls >= 0x7FFFFFFFu) {
      std::fill(table.begin(), table.end(), Slot{0, 0, ReadIter()});
      calls = 1;
    }
    slots = table.data();
    live = calls << 1;
  }
  const uint32_t gone = live | 1;
  const size_t bits = size - 1;
  const ReadNameHash hasher;
  for (ReadIter it = from.begin(); it != from.end();) {
    ReadIter cur = it++;
    const Read* r = *cur;
    // The mask is tested against flagWord, so its low 16 bits are SAM flags and its high bits
    // extended flags. Reads left out here stay in `from`.
    if (!(r->flag & BAM_FPAIRED) || (r->flagWord() & mask)) continue;
    const uint64_t full = hasher(r->name);
    const uint32_t h = static_cast<uint32_t>(full >> 32) ^ static_cast<uint32_t>(full);
    Slot* free = nullptr;
    Slot* found = nullptr;
    // At most size / 2 entries: the probe meets an empty slot.
    for (size_t i = static_cast<size_t>(full) & bits;; i = (i + 1) & bits) {
      Slot& s = slots[i];
      if (s.stamp != live && s.stamp != gone) {
        if (!free) free = &s;
        break;
      }
      // A removed entry can be reused, but the probe must go on, as the same name may be held
      // further along.
      if (s.stamp == gone) {
        if (!free) free = &s;
        continue;
      }
      // Comparing the stored hashes first spares most visits to the other read's name.
      if (s.hash == h && strcmp((*s.it)->name, r->name) == 0) {
        found = &s;
        break;
      }
    }
    if (!found) {
      *free = Slot{live, h, cur};
      continue;
    }
    const ReadIter first = found->it;
    // Marked as removed, not empty, so that names placed beyond this slot can still be reached.
    // Unlike the two functions above, no overlap is asked for.
    found->stamp = gone;
    move_pair(from, to, first, cur);
  }
}
