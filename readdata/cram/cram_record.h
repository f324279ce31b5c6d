// Conversions between decoded CRAM records and the read layer's records:
// building a bam1_t from decoded fields, and the decoding-buffer presizing,
// totals and memory footprints of the file object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/cram_structs.h"

struct bam1_t;

// Fills b from decoded fields (1-based positions; last_pos inclusive).
// qual null: bytes 255. The data area keeps aux_room bytes free for tags.
// More than kBamMaxCigarOps operations are stored as the BAM placeholder,
// for which the caller appends the CG tag (cram_append_long_cigar). 0, or
// -1 when memory runs out or the placeholder cannot hold the span.
int cram_build_record(bam1_t* b, const char* name, int name_len, int flag, int ref_id, int64_t pos,
                      int64_t last_pos, int mapq, int ncigar, const uint32_t* cigar, int mate_ref,
                      int64_t mate_pos, int64_t tlen, int seq_len, const char* seq, const char* qual,
                      int aux_room);

// Appends the CG:B:I tag of ncigar operations to b (its room kept free by
// cram_build_record's aux_room: 8 + 4 * ncigar bytes).
void cram_append_long_cigar(bam1_t* b, int ncigar, const uint32_t* cigar);

// Before decoding a slice: reserve working buffers from the running totals.
void cram_presize_slice(cram_file* fd, cram_slice* s);
// After decoding: add the slice's counts to the totals.
void cram_add_decoding_totals(cram_file* fd, cram_slice* s);

int64_t cram_block_footprint(const cram_block* b);
int64_t cram_slice_footprint(const cram_slice* s);
int64_t cram_container_footprint(const cram_container* c);

// A buffer of size bytes aligned to 32 bytes (its start null when memory
// runs out); give it back with cram_aligned_buffer_free, which clears it.
cram_aligned_buf cram_aligned_buffer(size_t size);
void cram_aligned_buffer_free(cram_aligned_buf* b);
