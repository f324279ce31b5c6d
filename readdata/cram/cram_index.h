// The .crai index of a CRAM file: loading it into a tree of nested slice
// lines, position queries, region chunks, building it for an existing file,
// and converting it into a BAI over CRAM virtual offsets.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/cram/cram_structs.h"

// Loads path + ".crai" into t (nothing when t already holds lines): 0 or -1.
// A failed load leaves what was read in t.
int cram_index_load(crai_table* t, const char* path);
void cram_index_free(crai_table* t);
// The top-level line of ref_id that holds (or comes nearest to) the 1-based
// position pos, or null.
const crai_node* cram_index_query(const crai_table* t, int ref_id, int64_t pos);
// Chunks {container offset << 16 | slice, + 1} of the lines of ref_id that
// overlap [start, end) (0-based), from the first overlapping line on; merged
// where adjacent. ref_id -1: one chunk from the first unplaced slice to -1.
int crai_query_chunks(const crai_table* t, int ref_id, int64_t start, int64_t end, const crai_node* first,
                      std::vector<std::pair<uint64_t, uint64_t>>& out);
// Writes path + ".crai" for fd, read from its current position (just after
// the header) to the end: 0, or non-zero with fd's error word set.
int cram_index_build(cram_file* fd, const char* path);
// The same into the file crai_path.
int cram_index_build_to(cram_file* fd, const char* crai_path);
// The index line(s) of slice i of a container read whole: returns -1 when
// there is none, else 0, or 1 when more runs of a multi-reference slice
// follow (*cursor then names the next record).
int cram_slice_index_line(cram_container* c, int i, int* cursor, int32_t* ref_id, int32_t* start, int32_t* span,
                          int32_t* slice_offset, int32_t* slice_size);

// Converts a CRAI into a BAI of CRAM virtual offsets (throws RuntimeError).
void crai_to_bai(const char* crai_path, const char* bai_path, int nrefs);
