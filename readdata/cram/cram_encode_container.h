// Writing records into CRAM containers: one record turned into a CRAM
// record with its features against the reference, whole containers encoded
// into blocks, records gathered into slices and containers, reference
// ranges of containers, and renumbering of encoded containers.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/cram/cram_structs.h"

struct bam1_t;

// Converts record b (index rnum of slice s) into cr: 0, or -1 (error bits
// set when the record is malformed). md is the MD work text.
int process_one_read(cram_file* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, int rnum,
                     std::string& md);
// Encodes a container whose records have been taken: 0 or -1.
int cram_encode_container(cram_file* fd, cram_container* c);
// Copies b into the file's current container, flushing a full one: 0 or -1.
int cram_take_record(cram_file* fd, const bam1_t* b);
// Drops (with a message) a record placed at or beyond its reference's end,
// else takes it: 0 or -1.
int cram_put_record(cram_file* fd, const bam1_t* b);
// Loads the reference bases of the run of records starting at index first
// (reload: release bases already held first): 0 or -1.
int cram_container_load_ref(cram_file* fd, cram_container* c, int first, bool reload);
// Gives an encoded container the record counters of its place in the file.
int cram_container_renumber(cram_file* fd, cram_container* c);
// Closes the open slice of c: its header values and the slice count.
void cram_close_open_slice(cram_file* fd, cram_container* c);
// Encodes and writes the current container of the file and drops it: 0 or -1.
int cram_flush_current(cram_file* fd);
// Frees the copied records of a container and releases its reference bases.
void cram_container_free_records(cram_container* c);
// The methods the encoder allows, by the file's version, level and use
// options: most series and the tags (most), the other fixed series (fixed),
// qualities (qual) and read names (names).
void cram_series_method_masks(const cram_file* fd, int* most, int* fixed, int* qual, int* names);
