// Decoding a slice into records, rebuilding each mapped record's bases,
// CIGAR, qualities and MD/NM from its features and the reference, and
// turning a decoded record into a BAM record.
#pragma once

#include "readdata/cram/cram_structs.h"

struct bam1_t;

// 0 on success; non-zero on failure (error bits set).
int cram_decode_slice(cram_file* fd, cram_container* c, cram_slice* s, sam_hdr_model* hdr);
// The record idx of a decoded slice as a BAM record: tag bytes appended, or
// -1 (bit 4).
int cram_record_to_bam(cram_file* fd, cram_slice* s, int idx, bam1_t* b);

// The first byte of [at, end) that is 'N', 'n' or 0 (the reference bases
// that count as a mismatch), or end when there is none.
const char* cram_find_ref_n(const char* at, const char* end);
