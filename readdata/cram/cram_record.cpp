/*
 * Turns decoded CRAM fields into BAM records, and sizes, counts and measures the buffers that
 * slice decoding fills. cram_build_record lays out a record and leaves room for tags, which the
 * caller then appends at data_len, a long CIGAR last through cram_append_long_cigar.
 * cram_presize_slice scales the totals that cram_add_decoding_totals gathers in the file object,
 * so both must walk the six working blocks in the same order. The footprint functions only read
 * their arguments and return byte estimates.
 */
#include "readdata/cram/cram_record.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "readdata/bam.h"
#include "readdata/longcigar.h"

namespace {

// BAM 4-bit base codes, letters of either case; 15 for anything else.
struct BaseCodes {
  uint8_t code[256];
  BaseCodes() {
    std::memset(code, 15, sizeof code);
    const char* letters = "=ACMGRSVTWYHKDBN";
    for (int i = 0; i < 16; ++i) {
      code[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(i);
      code[static_cast<unsigned char>(std::tolower(letters[i]))] = static_cast<uint8_t>(i);
    }
  }
};
const BaseCodes kCodes;

}  // namespace

// Lays out the data area in BAM order: name with its zero, CIGAR, packed bases, qualities. The
// core fields are written only after the limits hold and the room is reserved.
int cram_build_record(bam1_t* b, const char* name, int name_len, int flag, int ref_id, int64_t pos,
                      int64_t last_pos, int mapq, int ncigar, const uint32_t* cigar, int mate_ref,
                      int64_t mate_pos, int64_t tlen, int seq_len, const char* seq, const char* qual,
                      int aux_room) {
  // 254 is the longest name whose length with the terminator, 255, still fits the 8-bit l_qname.
  if (name_len < 0 || name_len > 254 || seq_len < 0 || ncigar < 0 || aux_room < 0) return -1;
  // More operations than the record holds: the placeholder stands for them
  // (the caller appends the CG tag).
  uint32_t placeholder[2];
  if (ncigar > kBamMaxCigarOps) {
    // Reference bases covered by the real operations, which the placeholder must repeat to keep
    // the record's end: 50M10D40M counts 100, while insertions and clips add nothing.
    int64_t span = 0;
    for (int i = 0; i < ncigar; ++i)
      if (bam_cigar_type(bam_cigar_op(cigar[i])) & 2) span += bam_cigar_oplen(cigar[i]);
    if (!bam_cigar_placeholder(seq_len, span, placeholder)) return -1;
    cigar = placeholder;
    ncigar = 2;
  }
  // Summed in 64 bits so that an oversized total is refused, not wrapped: a 4-letter name, 1
  // operation, 5 bases and no tags need 5 + 4 + 3 + 5 = 17 bytes.
  int64_t need = int64_t(name_len) + 1 + 4 * int64_t(ncigar) + (seq_len + 1) / 2 + int64_t(seq_len) + aux_room;
  if (need > INT32_MAX || bam1_reserve(b, static_cast<int32_t>(need)) < 0) return -1;
  bam1_core_t& c = b->core;
  c.tid = ref_id;
  c.pos = static_cast<int32_t>(pos - 1);
  c.qual = static_cast<uint8_t>(mapq);
  c.l_qname = static_cast<uint8_t>(name_len + 1);
  c.flag = static_cast<uint16_t>(flag);
  c.n_cigar = static_cast<uint16_t>(ncigar);
  c.l_qseq = seq_len;
  c.mtid = mate_ref;
  c.mpos = static_cast<int32_t>(mate_pos - 1);
  c.isize = static_cast<int32_t>(tlen);
  uint8_t* d = b->data;
  std::memcpy(d, name, static_cast<size_t>(name_len));
  d[name_len] = 0;
  d += name_len + 1;
  if (ncigar) std::memcpy(d, cigar, 4 * static_cast<size_t>(ncigar));
  d += 4 * ncigar;
  // Two bases share a byte, the first in the high half: A (1) and C (2) give 0x12.
  for (int i = 0; i + 1 < seq_len; i += 2)
    *d++ = static_cast<uint8_t>(kCodes.code[static_cast<unsigned char>(seq[i])] << 4 |
                                kCodes.code[static_cast<unsigned char>(seq[i + 1])]);
  if (seq_len & 1) *d++ = static_cast<uint8_t>(kCodes.code[static_cast<unsigned char>(seq[seq_len - 1])] << 4);
  if (qual) std::memcpy(d, qual, static_cast<size_t>(seq_len));
  else std::memset(d, 0xff, static_cast<size_t>(seq_len));
  d += seq_len;
  // The tag room is not counted, so data_len is the offset where the caller starts appending.
  b->data_len = static_cast<int32_t>(d - b->data);
  b->l_aux = 0;
  int32_t beg = c.pos;
  int32_t end = ncigar ? bam1_end(b) : beg + 1;
  b->cached_end = end;
  // 4680 only for a negative reference id; otherwise the bin of the span
  // (of [pos, pos + 1) for a record without length).
  int64_t bin_end = last_pos > pos - 1 ? last_pos : pos;
  if (bin_end <= beg) bin_end = beg + 1;
  // A 1-based inclusive end is the same number as a 0-based exclusive one: pos 100 and last_pos
  // 149 give the span [99, 149).
  c.bin = bam1_compute_bin(ref_id, beg, static_cast<int32_t>(bin_end));
  return 0;
}

// Writes at data_len without checking capacity and adds to l_aux, so the other tags must already
// be in place and counted. Takes the real operations, not the placeholder.
void cram_append_long_cigar(bam1_t* b, int ncigar, const uint32_t* cigar) {
  uint8_t* at = b->data + b->data_len;
  std::memcpy(at, "CGBI", 4);
  const uint32_t n = static_cast<uint32_t>(ncigar);
  std::memcpy(at + 4, &n, 4);
  std::memcpy(at + 8, cigar, 4 * static_cast<size_t>(ncigar));
  b->data_len += 8 + 4 * ncigar;
  b->l_aux += 8 + 4 * ncigar;
}

void cram_presize_slice(cram_file* fd, cram_slice* s) {
  // Without earlier records there is no average to scale, and the division below would be by zero.
  if (fd->tot_records <= 0 || !s->hdr || s->hdr->num_records <= 0) return;
  // The slice header's count is a claim of the file: the buffers are sized
  // for no more than a few times the records decoded so far.
  const double claimed = std::min<double>(s->hdr->num_records, 4.0 * static_cast<double>(fd->tot_records) + 1024);
  // With 10000 records so far, 5000 claimed and a slack of 0.1, x is 0.55, so a total of 20000
  // CIGAR operations reserves 11000.
  double x = claimed / static_cast<double>(fd->tot_records) * (1 + fd->slack);
  if (s->cigar.capacity() == 0) s->cigar.reserve(static_cast<size_t>(std::trunc(fd->tot_cigar * x)));
  if (s->features.capacity() == 0) s->features.reserve(static_cast<size_t>(std::trunc(fd->tot_features * x)));
  cram_block* blocks[6] = {s->name_blk, s->seqs_blk, s->qual_blk, s->base_blk, s->soft_blk, s->aux_blk};
  for (int i = 0; i < 6; ++i) {
    cram_block* b = blocks[i];
    size_t want = static_cast<size_t>(std::trunc(fd->tot_bytes[i] * x));
    if (b && b->alloc < want) {
      // A failed realloc leaves the old block valid, and decoding goes on with that; presizing is
      // only a hint.
      auto* nd = static_cast<unsigned char*>(std::realloc(b->data, want));
      if (nd) {
        b->data = nd;
        b->alloc = want;
      }
    }
  }
}

// Counts what was used rather than what was reserved, so the slack does not compound from slice to
// slice.
void cram_add_decoding_totals(cram_file* fd, cram_slice* s) {
  fd->tot_records += static_cast<int64_t>(s->crecs.size());
  fd->tot_cigar += static_cast<int64_t>(s->cigar.size());
  fd->tot_features += static_cast<int64_t>(s->features.size());
  cram_block* blocks[6] = {s->name_blk, s->seqs_blk, s->qual_blk, s->base_blk, s->soft_blk, s->aux_blk};
  for (int i = 0; i < 6; ++i)
    if (blocks[i]) fd->tot_bytes[i] += static_cast<int64_t>(blocks[i]->byte);
}

int64_t cram_block_footprint(const cram_block* b) { return static_cast<int64_t>(b->alloc) + 96; }

int64_t cram_slice_footprint(const cram_slice* s) {
  int64_t n = s->hdr_block ? 336 + static_cast<int64_t>(s->hdr_block->alloc) : 240;
  for (const cram_block* b : s->block)
    if (b) n += cram_block_footprint(b);
  if (s->hdr) n += 4 * (static_cast<int64_t>(s->hdr->block_content_ids.size()) + 18);
  for (const cram_block* b : {s->seqs_blk, s->qual_blk, s->name_blk, s->aux_blk, s->base_blk, s->soft_blk})
    if (b) n += cram_block_footprint(b);
  n += 8192;  // block table
  n += 4 * static_cast<int64_t>(s->cigar.capacity()) + 104 * static_cast<int64_t>(s->crecs.capacity()) +
       16 * static_cast<int64_t>(s->features.capacity());
  n += 8192;  // pair-key pool
  return n;
}

int64_t cram_container_footprint(const cram_container* c) {
  int64_t n = 256 + 4 * static_cast<int64_t>(c->landmark.size());
  if (const cram_compression_header* h = c->comp_hdr) {
    n += 1048 + 8 * static_cast<int64_t>(h->TL.size());
    if (h->TD_blk) n += cram_block_footprint(h->TD_blk);
  }
  if (c->comp_hdr_block) n += cram_block_footprint(c->comp_hdr_block);
  // The list takes precedence over the single slice, so one reachable both ways is counted once.
  if (!c->slices.empty()) {
    for (const cram_slice* s : c->slices)
      if (s) n += cram_slice_footprint(s);
  } else if (c->slice) {
    n += cram_slice_footprint(c->slice);
  }
  bool any_stats = false;
  for (const cram_stats* st : c->stats)
    if (st) {
      any_stats = true;
      n += 4112;
    }
  if (any_stats) n += 376;
  if (c->trials) n += 376 + 560 * DS_END;
  return n;
}

// Size 40 allocates 64 bytes but sets end to start + 40; size 0 still asks for 32. A size that
// would overflow the rounding yields an empty buffer.
cram_aligned_buf cram_aligned_buffer(size_t size) {
  cram_aligned_buf b;
  // aligned_alloc wants a whole number of alignments, and at least one.
  size_t room = size > SIZE_MAX - 31 ? 0 : std::max<size_t>(32, (size + 31) & ~size_t(31));
  if (!room) return b;
  b.start = static_cast<unsigned char*>(std::aligned_alloc(32, room));
  if (!b.start) return b;
  b.cursor = b.start;
  b.end = b.start + size;
  return b;
}

// Clearing the struct means a second call frees a null pointer, which does nothing.
void cram_aligned_buffer_free(cram_aligned_buf* b) {
  if (!b) return;
  std::free(b->start);
  *b = cram_aligned_buf{};
}
