// CRAM data-series codecs: set-up of a decoder from the parameter bytes of
// a compression header, the decoders, and the block a codec reads.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

// The name of a codec id ("(unknown)" outside 0..9).
const char* cram_codec_name(int id);

// A decoder for (id, parameters, data kind); none with the kind's message
// when the parameters are malformed or the id has no decoder.
cram_codec* cram_new_decoder(int id, const unsigned char* params, int size, int data_kind, int version);
void cram_free_codec(cram_codec* c);

// Decodes *count values into out: int32_t[] (kinds 1, 2), bytes (3, 4) or a
// cram_block (5). Byte-array decoders into a buffer take *count as its room
// and set it to the bytes produced.
// 0, or -1 when data runs out or is impossible.
int cram_decode(cram_slice* s, cram_codec* c, cram_block* core, void* out, int* count);

// The content id of the block the codec reads: -1 core block, -2 none.
int cram_codec_block_id(const cram_codec* c, int* second);

// The external block with this content id in the slice, or none.
cram_block* cram_slice_block(cram_slice* s, int id);
