// CRAM containers and slices in memory and on the stream: container
// headers, slices with their blocks, whole and two-phase container writing,
// the file definition, the header container and the end-of-file container.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

cram_container* cram_new_container(int records_per_slice, int slices_per_container);
void cram_free_container(cram_container* c);
cram_slice* cram_new_slice(int content_type, int max_records);
void cram_free_slice(cram_slice* s, bool keep_header = false);
cram_compression_header* cram_new_compression_header();
void cram_free_compression_header(cram_compression_header* h);

// Reads a container header at the current stream position; none at the end
// of the stream (fd->eof then 1 after an end-of-file container, else 2) or
// on failure (error bits set).
cram_container* cram_read_container(cram_file* fd);
int cram_write_container(cram_file* fd, cram_container* c);
// Reads one slice: its header block and the blocks it declares.
cram_slice* cram_read_slice(cram_file* fd);
// Decodes the slice header held in block b; none (bit 4) when malformed.
cram_slice_header* cram_decode_slice_header(cram_file* fd, cram_block* b);
// Encodes a slice header into a new MAPPED_SLICE/UNMAPPED_SLICE block.
cram_block* cram_encode_slice_header(cram_file* fd, const cram_slice_header* h);
// Writes header, compression header block and every slice, then flushes.
int cram_flush_container(cram_file* fd, cram_container* c);
// Two-phase writing: the body on a side stream, then header and copied body.
int cram_write_container_body(cram_file* fd, cram_container* c);
int cram_write_container_copied(cram_file* fd, cram_container* c, const int64_t* old_header_sizes,
                                IOHandle* source);

cram_file_def* cram_read_file_def(cram_file* fd);
int cram_write_file_def(cram_file* fd, cram_file_def* def);
sam_hdr_model* cram_read_SAM_hdr(cram_file* fd);
int cram_write_SAM_hdr(cram_file* fd, sam_hdr_model* hdr);
// The end-of-file container: 38 bytes for version 3, 30 for 2.1.
int cram_write_eof_container(cram_file* fd);
// 1 when a version 2 or 3 file ends with its version's end-of-file
// container, 0 when it does not, -1 when that cannot be checked (other
// versions, streams).
int cram_has_eof_container(cram_file* fd);
