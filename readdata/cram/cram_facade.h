// The plain-function facade that the read layer's classes call: open,
// close, clone, options, range, headers, reference bases, container
// hand-over and index comparison. Positions are 0-based with exclusive
// ends; the codec counts from 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "readdata/cram/cram_structs.h"

class CramRef;
class IOHandle;
struct bam_header_t;
struct bam1_t;

cram_file* cramf_open(const char* path, const char* mode);
// The file takes over the stream.
cram_file* cramf_open_handle(IOHandle* fp, const char* path, const char* mode);
int cramf_close(cram_file* fd);
void cramf_discard(cram_file* fd);
// A second reading file over a clone of the stream, sharing the index; its
// statistics are added to fd's when it closes.
cram_file* cramf_clone(cram_file* fd, const char* path);
int cramf_error(cram_file* fd);
const char* cramf_error_text(cram_file* fd);
// By option name; -1 for an unknown name (file untouched).
int cramf_set_option(cram_file* fd, const char* name, int value);
int cramf_set_option_text(cram_file* fd, const char* name, const char* value);
// Reference id -1 becomes -2 (no range); start + 1; end kept.
int cramf_set_range(cram_file* fd, int ref_id, int64_t start, int64_t end);
// Encodes and writes the pending container; 0 when there is nothing to do.
int cramf_flush(cram_file* fd);
// Adds one record to the current container (a record placed at or beyond
// its reference's end is dropped with a message): 0 or -1.
int cramf_write_record(cram_file* fd, const bam1_t* b);
// Closes the open slice of a detached container and encodes it: 0 or -1.
int cramf_encode_container(cram_file* fd, cram_container* c);
// Writes an encoded container whole, or only its body (deferred): 0 or -1.
int cramf_write_container(cram_file* fd, cram_container* c, bool deferred);
// Writes a container whose body was written to body at body_offset (-1:
// where body stands) under a fresh header with this file's counters.
int cramf_write_container_at(cram_file* fd, cram_container* c, int64_t body_offset, IOHandle* body);
// The index entry of slice i of an encoded container (start 0-based; the
// container offset left to the caller): -1 none, 0, or 1 when more runs of
// a multi-reference slice follow (*cursor names the next record).
int cramf_index_entry(cram_container* c, int slice, int* cursor, CraiEntry* e);
// Attaches a loaded CRAI (not owned; null detaches).
void cramf_set_index(cram_file* fd, crai_table* table);
// The next record: tag bytes appended, or -1 (error word 0 at the end).
int cramf_read_record(cram_file* fd, bam1_t* b);
// To container offset << 16 | slice ordinal: 0 or -1.
int cramf_seek_voffset(cram_file* fd, int64_t voffset);
// Onto the first record without a reference: 0, 1 when none, -1 on error.
int cramf_seek_unmapped(cram_file* fd);
int cramf_index_load(crai_table* t, const char* path, int nrefs = -1);
int cramf_index_build(cram_file* fd, const char* path);
void cramf_index_free(crai_table* t);
// The top-level line of ref_id nearest the 0-based position, or null.
const crai_node* cramf_index_query(const crai_table* t, int ref_id, int64_t pos);
int64_t cramf_tell(cram_file* fd);
int64_t cramf_tell_voffset(cram_file* fd);
// Takes the model (no reference added) and refills the reference table.
int cramf_set_header(cram_file* fd, sam_hdr_model* h);
sam_hdr_model* cramf_header(cram_file* fd);
sam_hdr_model* cramf_read_header(cram_file* fd);
int cramf_write_header(cram_file* fd, sam_hdr_model* h);
void cramf_header_release(sam_hdr_model* h);
sam_hdr_model* cramf_header_from_bam(const bam_header_t* h);
// A new BAM header (malloc'd parts; free with bam_header_free and delete).
bam_header_t* cramf_bam_header(sam_hdr_model* h);
void cramf_set_reference(cram_file* fd, CramRef* ref);
cram_container* cramf_current_container(cram_file* fd);
void cramf_detach_container(cram_file* fd);
// Containers the codec completes by itself while records are written go to
// hook (null: encoded and written at once, as by cramf_flush).
void cramf_set_container_hook(cram_file* fd, int (*hook)(void* arg, cram_container* c), void* arg);
int cramf_container_slices(cram_container* c);
bool cramf_container_full(cram_container* c);
void cramf_free_container(cram_container* c);
void cramf_share_metrics(cram_file* fd, cram_container* c);
// 0 when adopted, -1 when the container is too small or its trials run.
int cramf_adopt_metrics(cram_file* fd, cram_container* c, bool size_limit);
// 0 when equal up to one constant container-offset shift, else -1 with the
// differences printed to out.
int cramf_index_compare(const std::vector<crai_entry>* a, const std::vector<crai_entry>* b, int nrefs, FILE* out);

// Reference table.
cram_ref_table* ref_table_new();
int ref_table_fill(cram_ref_table* t, cram_file* fd, sam_hdr_model* h);
// Bases start..end (1-based inclusive) of a reference; null for an id
// outside the table, and (not whole) when the reference holds fewer bases.
const char* ref_table_get(cram_file* fd, CramRef* source, int ref_id, int64_t start, int64_t end, bool whole);
void ref_table_release(cram_file* fd, CramRef* source, const char* bases);
void ref_table_free(cram_ref_table* t);
