// Trimming of matched reads and records: the read views of matching, the
// clip counts of a record against an insert, quality masking, soft and hard
// clipping (bam1_trim) and unmapping (bam1_make_unmapped).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/filter/TrimPrimer.h"
#include "readdata/read.h"

namespace {

class ReadLiteOnRead : public ReadLite {
 public:
  explicit ReadLiteOnRead(const Read& r) : r(r) {}
  const char* name() const override { return r.name; }
  const char* contig() const override { return r.getContigName(); }
  const char* mateContig() const override { return r.getMateContigName(); }
  int length() const override { return r.getLength(); }
  uint32_t flag() const override { return r.flag; }
  const char* bases() const override { return reinterpret_cast<const char*>(r.getBases()); }
  uint32_t start() const override { return r.getAlignmentStart(); }
  uint32_t end() const override { return r.getAlignmentEnd(); }
  uint32_t mateStart() const override { return r.mpos; }
  int32_t insertSize() const override { return r.isize; }
  void softClips(int& lead, int& trail) const override { r.getSoftClipLengths(lead, trail); }

 private:
  const Read& r;
};

// The soft clips at both ends of a CIGAR, hard clips passed over.
void cigarSoftClips(const bam1_t* b, int& lead, int& trail) {
  lead = trail = 0;
  const int n = b->core.n_cigar;
  // Each scan stops at the first operation that is not a clip, so 5H3S90M7S gives lead 3 and trail
  // 7. With soft clips alone both scans count them: 10S gives 10 and 10.
  for (int i = 0; i < n; ++i) {
    uint32_t w = bam1_cigar_get(b, i), op = bam_cigar_op(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    lead += static_cast<int>(bam_cigar_oplen(w));
  }
  for (int i = n - 1; i >= 0; --i) {
    uint32_t w = bam1_cigar_get(b, i), op = bam_cigar_op(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trail += static_cast<int>(bam_cigar_oplen(w));
  }
}

// A view of a raw record that decodes the bases at most once, on the first request. The letters
// live in the caller's buffer, so a pointer from bases() holds only until that buffer is filled
// again.
class ReadLiteOnBam : public ReadLite {
 public:
  ReadLiteOnBam(const bam1_t* b, const std::vector<Contig>* contigs, std::string& buffer)
      : b(b), contigs(contigs), buffer(buffer), alignEnd(static_cast<uint32_t>(bam1_end_pos(b, bam1_cigar(b)))) {}
  const char* name() const override { return bam1_qname(b); }
  const char* contig() const override { return nameOf(b->core.tid); }
  const char* mateContig() const override { return nameOf(b->core.mtid); }
  int length() const override { return b->core.l_qseq; }
  uint32_t flag() const override { return b->core.flag; }
  const char* bases() const override {
    if (!decoded) {
      buffer.resize(static_cast<size_t>(b->core.l_qseq));
      bam1_decode_seq(b->core.l_qseq, bam1_seq(b), buffer.data(), false);
      decoded = true;
    }
    return buffer.data();
  }
  uint32_t start() const override { return static_cast<uint32_t>(b->core.pos); }
  uint32_t end() const override { return alignEnd; }
  uint32_t mateStart() const override { return static_cast<uint32_t>(b->core.mpos); }
  int32_t insertSize() const override { return b->core.isize; }
  void softClips(int& lead, int& trail) const override { cigarSoftClips(b, lead, trail); }

 private:
  const char* nameOf(int32_t tid) const {
    if (!contigs || tid < 0 || static_cast<size_t>(tid) >= contigs->size()) return nullptr;
    return (*contigs)[tid].name;
  }
  const bam1_t* b;
  const std::vector<Contig>* contigs;
  std::string& buffer;
  mutable bool decoded = false;
  uint32_t alignEnd;
};

inline bool consumesQuery(uint32_t op) { return bam_cigar_type(op) & 1; }
inline bool consumesRef(uint32_t op) { return bam_cigar_type(op) & 2; }

void removeTag(bam1_t* b, const char tag[2]) {
  if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_remove(b, p);
}

struct TrimScratch {
  TrimScratch() : record(bam1_init()) {}
  ~TrimScratch() { bam1_free(record); }
  bam1_t* record;
  std::vector<uint32_t> cigar;
  std::string bases;
  std::vector<uint8_t> value;
};

}  // namespace

// Counts the query bases to cut at each end by walking the CIGAR along the reference; kind is a
// bit set of the ends that may be cut. With pos 100, 5S20M, lead 5 and an insert of [110, 118),
// the 5S spans 95 to 100 and adds 5 to qs, the 20M adds 10 more and gives its last 2 bases to qe.
void TrimPrimer::clipCounts(const bam1_t* b, int lead, int kind, int64_t insS, int64_t insE, int* qs, int* qe) {
  *qs = *qe = 0;
  // Soft-clipped bases are laid out as if aligned, so the walk starts lead positions before pos.
  // Near the start of a contig p can be negative, which the signed type allows.
  int64_t p = static_cast<int64_t>(b->core.pos) - lead;
  const bool atStart = kind & START, atEnd = kind & END;
  for (int i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t w = bam1_cigar_get(b, i), op = bam_cigar_op(w);
    const int64_t n = bam_cigar_oplen(w);
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
      case BAM_CSOFT_CLIP: {
        if (atStart && std::min(p + n, insS) > p) *qs += static_cast<int>(std::min(p + n, insS) - p);
        if (atEnd && p + n > std::max(p, insE)) *qe += static_cast<int>(p + n - std::max(p, insE));
        p += n;
        break;
      }
      // An insertion covers no reference positions, so it is cut whole or not at all, depending on
      // whether the next reference position lies before the insert or at or past its end.
      case BAM_CINS:
        if (atStart && p < insS)
          *qs += static_cast<int>(n);
        else if (atEnd && p >= insE)
          *qe += static_cast<int>(n);
        break;
      case BAM_CDEL:
      case BAM_CREF_SKIP:
        p += n;
        break;
      default:
        break;
    }
  }
}

void TrimPrimer::trimMatched(bam1_t* b, const Amplicon* a, int kind, int mode) {
  int lead = 0, trail = 0;
  cigarSoftClips(b, lead, trail);
  // One tag per record: an amplicon tag already there takes the new value.
  char serial[16];
  int n = snprintf(serial, sizeof serial, "%d", a->serial);
  bam1_aux_replace(b, amplicon_tag.c_str(), 'Z', n + 1, reinterpret_cast<const uint8_t*>(serial));
  const int64_t insS = best.amplicon ? best.insertStart : a->insertStart;
  const int64_t insE = best.amplicon ? best.insertEnd : a->insertEnd;
  int qs = 0, qe = 0;
  clipCounts(b, lead, kind, insS, insE, &qs, &qe);
  const int len = b->core.l_qseq;
  // A CIGAR that claims more bases than the record holds cannot overlap.
  if (qs > len) qs = len;
  // The start cut wins where both overlap, which keeps qs <= len - qe as bam1_trim demands. With
  // 100 bases, qs 70 and qe 50, qe becomes 30 and nothing is kept, so clipping unmaps the record.
  if (qe > len - qs) qe = len - qs;
  if (mode == 0) {
    uint8_t* q = bam1_qual(b);
    const uint8_t low = static_cast<uint8_t>(trim_base_qual);
    for (int i = 0; i < qs; ++i) q[i] = low;
    for (int i = len - qe; i < len; ++i) q[i] = low;
  } else {
    bam1_trim(b, qs, len - qe, mode);
  }
}

// An unmatched read comes back as it is when discard_unmatched is 0, and null is returned for any
// other value. A matched read is trimmed in scratch and returned as a new BAMRead.
Read* TrimPrimer::trimRead(Read* read) {
  const Amplicon* a = nullptr;
  int kind = 0;
  Outcome o = match(ReadLiteOnRead(*read), &a, &kind);
  if (o != Outcome::MATCHED) return discard_unmatched == 0 ? read : nullptr;
  read->toBam(scratch);
  int extra = 0;
  if (auto* br = dynamic_cast<BAMRead*>(read)) {
    extra = br->bam.m_data - br->bam.data_len - br->len;
    if (extra < 0) extra = 0;
  }
  trimMatched(scratch, a, kind, clip_mode == 1 || clip_mode == 2 ? clip_mode : 0);
  return new BAMRead(scratch, read->rg, extra);
}

bam1_t* TrimPrimer::trimRecord(bam1_t* b) {
  static thread_local std::string buffer;
  const Amplicon* a = nullptr;
  int kind = 0;
  Outcome o = match(ReadLiteOnBam(b, contigs.get(), buffer), &a, &kind);
  if (o != Outcome::MATCHED) {
    // A negative discard_unmatched leaves the choice to the clip mode: unmatched records are
    // dropped under hard clipping and kept otherwise.
    if (discard_unmatched == 1 || (discard_unmatched < 0 && clip_mode == 2)) return nullptr;
    // Secondary, supplementary and already unmapped records go back as they came.
    if (!(b->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) bam1_make_unmapped(b);
    return b;
  }
  trimMatched(b, a, kind, clip_mode == 0 ? 0 : clip_mode == 2 ? 2 : 1);
  return b;
}

void bam1_make_unmapped(bam1_t* b) {
  bam1_core_t& c = b->core;
  c.flag = static_cast<uint16_t>((c.flag | BAM_FUNMAP) & ~BAM_FPROPER_PAIR);
  c.qual = 0;
  // A placed record is binned as if it covered one base: 4681 is the first of the 16 kb bins, so
  // pos 100000 gives 4681 + 6 = 4687.
  c.bin = c.tid < 0 ? BAM_UNMAPPED_BIN : static_cast<uint16_t>(4681 + (c.pos >> 14));
  b->cached_end = c.pos + 1;
  const int bytes = 4 * c.n_cigar;
  if (bytes) {
    uint8_t* cig = b->data + c.l_qname;
    // Bases, qualities and tags close up over the CIGAR. The ranges can overlap, hence memmove,
    // and the length needs data_len before it is reduced.
    memmove(cig, cig + bytes, static_cast<size_t>(b->data_len - c.l_qname - bytes));
    b->data_len -= bytes;
    c.n_cigar = 0;
  }
}

// Keeps the query bases [qs, qe) and clips the rest, softly for type 1 and hard for type 2. A
// record left without an alignment is unmapped with all its bases still in place, which counts as
// success for type 1 only.
bool bam1_trim(bam1_t* b, int qs, int qe, int type) {
  const int len = b->core.l_qseq;
  if (qe - qs == len || type == 0) return true;
  if (qe < qs) {
    // A programming error in every build type, so not an assert().
    fprintf(stderr, "%s:%d: %s: Assertion `qe >= qs' failed.\n", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    abort();
  }
  const bool result = type == 1;
  if (qs == qe) {
    bam1_make_unmapped(b);
    return result;
  }
  static thread_local TrimScratch t;
  std::vector<uint32_t>& cig = t.cigar;
  cig.clear();
  int64_t p = b->core.pos, a = 0;
  for (int i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t w = bam1_cigar_get(b, i), op = bam_cigar_op(w);
    const int64_t n = bam_cigar_oplen(w);
    if (consumesQuery(op)) {
      // Each operation is cut to its overlap with [qs, qe), and aligned bases lost in front move
      // the start. With pos 100, 50M, qs 10 and qe 45, 35M remains and p becomes 110.
      const int64_t from = std::max<int64_t>(a, qs), to = std::min<int64_t>(a + n, qe);
      if (to > from) cig.push_back(bam_cigar_gen(static_cast<uint32_t>(to - from), op));
      if (consumesRef(op)) {
        const int64_t before = std::min<int64_t>(a + n, qs) - a;
        if (before > 0) p += before;
      }
      a += n;
    } else {
      // An operation without query bases stays if it falls within the kept range. A deletion or
      // skip before qs goes, and its length moves the start.
      if (qs <= a && a < qe)
        cig.push_back(w);
      else if (a < qs && consumesRef(op))
        p += n;
    }
  }
  const uint32_t clip = type == 1 ? BAM_CSOFT_CLIP : BAM_CHARD_CLIP;
  if (qs > 0) {
    if (cig.empty()) {
      bam1_make_unmapped(b);
      return result;
    }
    // A clip of the same kind is widened instead of getting a second one beside it: for type 1,
    // 12S40M with qs 10 is first cut to 2S40M, then becomes 12S40M again. Type 2 gives 10H2S40M.
    if (bam_cigar_op(cig.front()) == clip)
      cig.front() = bam_cigar_gen(bam_cigar_oplen(cig.front()) + static_cast<uint32_t>(qs), clip);
    else
      cig.insert(cig.begin(), bam_cigar_gen(static_cast<uint32_t>(qs), clip));
  }
  if (qe < len) {
    if (cig.empty()) {
      bam1_make_unmapped(b);
      return result;
    }
    if (bam_cigar_op(cig.back()) == clip)
      cig.back() = bam_cigar_gen(bam_cigar_oplen(cig.back()) + static_cast<uint32_t>(len - qe), clip);
    else
      cig.push_back(bam_cigar_gen(static_cast<uint32_t>(len - qe), clip));
  }
  // Clips alone are no alignment: 30S20M cut to its first 30 bases is unmapped here.
  bool aligned = false;
  for (uint32_t w : cig) {
    const uint32_t op = bam_cigar_op(w);
    aligned |= op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
               op == BAM_CDIFF;
  }
  if (!aligned) {
    bam1_make_unmapped(b);
    return result;
  }

  const bam1_core_t& c = b->core;
  t.bases.resize(static_cast<size_t>(len));
  bam1_decode_seq(len, bam1_seq(b), t.bases.data(), false);
  const int from = type == 2 ? qs : 0, count = type == 2 ? qe - qs : len;
  const int32_t span = cigar_ref_length(reinterpret_cast<const bam_cigar_t*>(cig.data()), static_cast<int>(cig.size()));
  const int32_t pos = static_cast<int32_t>(p);
  bam1_t* r = t.record;
  // Built aside because name, qualities and tags are read from b, which stays unchanged if the
  // build fails. The end passed is at least pos + 1, even when only an insertion is left.
  if (bam1_setup(r, bam1_qname(b), c.l_qname - 1, c.flag, c.tid, pos, pos + (span > 0 ? span : 1), c.qual,
                 static_cast<int>(cig.size()), cig.data(), c.mtid, c.mpos, c.isize, count, t.bases.data() + from,
                 bam1_qual(b) + from, b->l_aux, bam1_aux(b)) < 0)
    return result;
  r->cached_end = pos + span;
  // NM and MD no longer fit the clipped alignment.
  removeTag(r, "NM");
  removeTag(r, "MD");
  if (type == 2) {
    // Per-base strings keep the kept bases; one of another length cannot be
    // cut and goes.
    for (const char* tag : {"BI", "BD", "OQ"}) {
      uint8_t* f = bam1_aux_find(r, tag);
      if (!f) continue;
      const char* v = *f == 'Z' ? bam1_aux_string(f) : nullptr;
      const size_t vlen = v ? strlen(v) : 0;
      if (!v || vlen == 0) continue;
      if (vlen != static_cast<size_t>(len)) {
        bam1_aux_remove(r, f);
        continue;
      }
      // Copied out first, as v points into the field being replaced. With qs 10 and qe 90 the new
      // value takes 81 bytes, the terminating zero included.
      t.value.assign(reinterpret_cast<const uint8_t*>(v) + qs, reinterpret_cast<const uint8_t*>(v) + qe);
      t.value.push_back(0);
      bam1_aux_replace(r, tag, 'Z', static_cast<int>(t.value.size()), t.value.data());
    }
  }
  if (bam1_reserve(b, r->data_len) < 0) return result;
  memcpy(b->data, r->data, static_cast<size_t>(r->data_len));
  // The fields are copied singly, not as a whole struct, so that b and the scratch record each
  // keep their own data block and capacity.
  b->core = r->core;
  b->l_aux = r->l_aux;
  b->data_len = r->data_len;
  b->cached_end = r->cached_end;
  return true;
}
