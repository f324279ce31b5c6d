#include "algo/umi/UmiPairProjection.h"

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
