// Records of more CIGAR operations than a BAM record's n_cigar holds, as BAM
// stores them: the placeholder <l_qseq>S<span>N as the CIGAR and the real
// operations in a CG:B:I tag (samtools and htslib read and write them so).
#pragma once

#include <cstdint>
#include <cstring>

#include "readdata/bam.h"

constexpr int kBamMaxCigarOps = 65535;

// The placeholder words of a read of l_qseq bases whose operations span
// span reference bases; false when the span does not fit one operation.
inline bool bam_cigar_placeholder(int32_t l_qseq, int64_t span, uint32_t out[2]) {
  if (l_qseq < 0 || span < 0 || span >= (int64_t{1} << 28)) return false;
  out[0] = bam_cigar_gen(static_cast<uint32_t>(l_qseq), BAM_CSOFT_CLIP);
  out[1] = bam_cigar_gen(static_cast<uint32_t>(span), BAM_CREF_SKIP);
  return true;
}

// For a record in that form (placed, the two placeholder words, a CG tag of
// subtype I or i): the tag's operation words (little-endian, unaligned),
// their count in *n and, with field, the tag's first byte; null otherwise.
inline const uint8_t* bam1_long_cigar(const bam1_t* b, uint32_t* n, const uint8_t** field = nullptr) {
  const bam1_core_t& c = b->core;
  if (c.n_cigar != 2 || c.tid < 0 || c.pos < 0 || c.l_qseq < 0) return nullptr;
  if (bam1_cigar_get(b, 0) != bam_cigar_gen(static_cast<uint32_t>(c.l_qseq), BAM_CSOFT_CLIP) ||
      bam_cigar_op(bam1_cigar_get(b, 1)) != BAM_CREF_SKIP)
    return nullptr;
  // A field found lies whole inside the record's block.
  const uint8_t* t = bam1_aux_find(b, "CG");
  if (!t || t[0] != 'B' || (t[1] != 'I' && t[1] != 'i')) return nullptr;
  uint32_t count;
  std::memcpy(&count, t + 2, 4);
  *n = count;
  if (field) *field = t - 2;
  return t + 6;
}
