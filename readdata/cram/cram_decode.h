// Decoding of the compression header that opens each container.
#pragma once

#include "readdata/cram/cram_structs.h"

// A new compression header from block b (decompressed in place first), or
// none with error bit 4 (16 for memory) set.
cram_compression_header* cram_decode_comp_header(cram_file* fd, cram_block* b);
// Reads the tag dictionary value at p (not beyond end) into h: the bytes
// consumed, or -1.
int cram_decode_tag_dictionary(const unsigned char* p, const unsigned char* end, cram_compression_header* h);
// The data-series number of a two-letter key, or -1.
int cram_series_of_key(char a, char b);
