// Appending the data containers of one CRAM file to another without
// decoding records: only record counters, slice headers, landmarks,
// lengths and CRCs are rewritten, and the input's .crai lines are
// translated for the output.
#pragma once

#include "readdata/cram/cram_structs.h"

class IOHandle;

// Appends every data container of in (opened for reading, positioned after
// its header) to out. With index set, the index lines of the appended
// slices are written there, made from in's path + ".crai". 0, or -1 (a
// missing .crai, one out of sync with the file, an inconsistent container,
// an input that ends without its end-of-file container, a failed write).
int cram_merge_file(cram_file* out, cram_file* in, IOHandle* index);
