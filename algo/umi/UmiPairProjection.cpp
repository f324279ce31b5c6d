#include "algo/umi/UmiPairProjection.h"

#include <algorithm>
#include <vector>

#include "readdata/read.h"

namespace UMI_MODEL {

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

int readOffsetAt(const Read& read, uint32_t x) {
  Read::Alignment a;
  read.beginAlignment(a, x, read.end, Read::SNP | Read::INS | Read::DEL);
  if (!read.nextAlignment(a) || a.sloc != x) return -1;
  return a.soff;
}

namespace {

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
    if (c.ops.empty()) c.add(BAM_CSOFT_CLIP, x);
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
          if (recOp == BAM_CINS && a.sloc == rec.locus) break;
          c.add(BAM_CINS, std::min(m, e));
          m -= std::min(m, e);
          break;
        case Read::SNP:
          c.add(BAM_CMATCH, std::min(m, e));
          m -= std::min(m, e);
          break;
        case Read::DEL:
          c.add(BAM_CDEL, static_cast<int64_t>(a.eloc) - a.sloc);
          break;
        default:
          c.add(BAM_CSOFT_CLIP, m);
          m = 0;
      }
    }
    c.add(BAM_CSOFT_CLIP, m);
    if (c.queryLength() != X.len) return nullptr;
    const int64_t newEnd = static_cast<int64_t>(X.pos) + c.refLength();
    return copyWithCigar(X, c.ops.data(), static_cast<int>(c.ops.size()), 0,
                         static_cast<int>(newEnd - static_cast<int64_t>(X.end)));
  }
  const uint32_t p = recOp == BAM_CDEL ? rec.locus + static_cast<uint32_t>(rec.length) : rec.locus;
  int64_t x = readOffsetAt(X, p);
  if (recOp == BAM_CINS) x -= rec.length;
  int64_t y = readOffsetAt(O, p);
  O.beginAlignment(a, O.pos, rec.locus, kWalkMask);
  while (O.nextAlignment(a) && a.sloc < rec.locus) {
    if (a.type == Read::DEL) {
      if (!c.ops.empty()) c.addEvent(a);
      continue;
    }
    const int64_t e = a.eoff - a.soff;
    y -= e;
    if (y < x) {
      const int64_t take = std::min(x - y, e);
      c.add(opOf(a.type), take);
      x -= take;
    }
  }
  if (x > 0) c.prepend(BAM_CSOFT_CLIP, x);
  c.add(recOp, x < 0 ? rec.length + x : rec.length);
  X.beginAlignment(a, p, X.end, kWalkMask);
  while (X.nextAlignment(a)) {
    if (a.type == Read::SCL && a.sloc == p && a.soff == 0) continue;  // X's leading clip
    c.addEvent(a);
  }
  if (c.queryLength() != X.len) return nullptr;
  const int64_t newStart = static_cast<int64_t>(X.end) - c.refLength();
  return copyWithCigar(X, c.ops.data(), static_cast<int>(c.ops.size()),
                       static_cast<int>(newStart - static_cast<int64_t>(X.pos)), 0);
}

bool apply_pair_projection(ReadPair& pair, const ProjectionRecord& left, const ProjectionRecord& right,
                           std::vector<Read*>& made) {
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

Read* copyWithCigar(const Read& x, const uint32_t* cigar, int n, int startShift, int endShift) {
  const BAMRead* b = dynamic_cast<const BAMRead*>(&x);
  const uint8_t* aux = nullptr;
  int32_t auxLen = 0;
  if (b) {
    aux = bam1_aux(&b->bam);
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
