// Reading records in file order under the file's decoding range, passing
// over containers that cannot hold records of the range (remembered by their
// header summaries), and positioning on a slice of a container.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

struct bam1_t;

// The next record (valid until the iterator leaves its slice) with its slice
// and index there; null at the end, at the end of the range or on error (the
// error word tells which).
cram_record* cram_next_record(cram_file* fd, cram_slice** slice, int* idx);
// The next record as a BAM record: tag bytes appended, or -1 when there is
// none (error word 0 at the end of the data).
int cram_get_bam_record(cram_file* fd, bam1_t* b);

// Positions on slice s (mode bit 0: s is a slice offset among the
// landmarks) of the container at offset: 0 or -1. 0 with fd->eof 1 and
// fd->eod set when no container was found there.
int cram_seek_to_slice(cram_file* fd, int64_t offset, int s, int mode);
// Reads forward to the first record without a reference and steps back onto
// it: 0, 1 when there is none, -1 on error.
int cram_seek_unmapped(cram_file* fd);
// Positions at the container holding the range's start (index needed).
int cram_seek_region_start(cram_file* fd);
// Restarts the current slice when it covers (ref, pos): 1, else 0.
int cram_seek_within_slice(cram_file* fd, int ref, int pos);
// The previous container becomes c; the one kept before is freed.
void cram_set_prev_container(cram_file* fd, cram_container* c);

// Container summaries by file offset.
const cram_placement* cram_placement_find(const cram_file* fd, int64_t offset);
void cram_placement_add(cram_file* fd, const cram_placement& p);
void cram_placement_of(const cram_container* c, cram_placement* out);
