// The .crai index of a CRAM file: loading it into a tree of nested slice
// lines, position queries, region chunks, building it for an existing file,
// and converting it into a BAI over CRAM virtual offsets.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/cram/cram_structs.h"

// Loads path + ".crai" into t (nothing when t already holds lines): 0 or -1.
// A failed load leaves what was read in t. Lines must name references below
// nrefs, or when nrefs is negative below the count of the header of the CRAM
// at path (below 2^20 when that cannot be read).
int cram_index_load(crai_table* t, const char* path, int nrefs = -1);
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

class BamIndex;

// The BAI tables of a CRAM file from its index lines (one per slice and
// reference), given in file order. A reference may come back after another
// (a slice of several references, unsorted input): each line's slice goes
// into the bins and linear-index windows of its own reference whatever the
// order, and the BAI then finds every slice of a reference. For lines in
// coordinate order the tables are those the BAM index builder makes of the
// same lines.
class CraiBaiBuilder {
 public:
  // start: where the data begin (the first reference's range starts there,
  // as the BAM index builder's does).
  explicit CraiBaiBuilder(BamIndex* bai, uint64_t start = 0);
  // A line: 0-based start, exclusive end, the slice's virtual offset. -2
  // (after the BAM builder's message) for positions a BAI cannot hold, -1
  // for reference -1 (records without coordinates), else 0. Throws
  // RuntimeError for a reference beyond the table, or a placed line after
  // an unplaced one.
  int add(int32_t ref, uint32_t beg, uint32_t end, uint64_t voffset);
  // Fills the tables; end is the offset just after the last slice.
  void finish(uint64_t end);

 private:
  struct Line {
    int32_t ref;
    uint32_t beg, end;
    uint64_t v;
  };
  BamIndex* bai_;
  std::vector<Line> lines_;
  uint64_t start_;
  uint64_t no_coor_ = ~uint64_t(0);
};
