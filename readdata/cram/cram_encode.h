// The encoder's read features and tag encoding: features appended to a
// slice with their statistics, and a read's tags moved into per-tag blocks
// with the container's tag codecs and the tag dictionary.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

struct bam1_t;

int cram_feature_append(cram_container* c, cram_slice* s, cram_record* r, const cram_feature& f);
// pos: 0-based read position.
int cram_feature_append_quality(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t qual);
int cram_feature_append_base(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t base,
                             int32_t qual);
// Encodes the tags of b: 0 with *rg the read's RG value (or null), -1 on
// failure (a message naming the read, error bit 64 on fd). The field at skip
// (its first byte; null: none) is left out.
int cram_encode_aux(cram_file* fd, const bam1_t* b, cram_container* c, cram_slice* s, cram_record* r,
                    bool verbatim_nm, bool verbatim_md, int32_t nm, const char* md, const char** rg,
                    const uint8_t* skip = nullptr);
