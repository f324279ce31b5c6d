// The SAM header model of the CRAM layer: header text parsed into lines by
// type, with @SQ, @RG and @PG indexes, lookups, updates and regeneration.
#pragma once

#include <cstddef>

#include "readdata/cram/cram_structs.h"

sam_hdr_model* hdrm_new();
// Parses text (len 0: up to its NUL) and links the @PG chains; none when the
// text is malformed (the message printed).
sam_hdr_model* hdrm_from_text(const char* text, size_t len);
int hdrm_add_text(sam_hdr_model* h, const char* text, size_t len);
// type: two letters; key may be null.
hdrm_line* hdrm_find_line(sam_hdr_model* h, const char* type, const char* key, const char* value);
hdrm_tag* hdrm_find_tag(sam_hdr_model* h, hdrm_line* line, const char* key, hdrm_tag** prev);
// Pairs of key, value, ending with a null key.
int hdrm_update_line(sam_hdr_model* h, hdrm_line* line, ...);
int hdrm_rebuild_text(sam_hdr_model* h);
int hdrm_link_pg(sam_hdr_model* h);
hdrm_rg* hdrm_find_rg(sam_hdr_model* h, const char* id);
const char* hdrm_text(sam_hdr_model* h);
size_t hdrm_text_length(sam_hdr_model* h);
void hdrm_release(sam_hdr_model* h);
void hdrm_free(sam_hdr_model* h);
