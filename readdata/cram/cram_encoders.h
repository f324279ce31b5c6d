// The encoders of the CRAM data-series codecs (EXTERNAL, HUFFMAN, BETA,
// BYTE_ARRAY_LEN, BYTE_ARRAY_STOP): set-up from statistics or fixed
// parameters, encoding into the codec's output block, and the codec's
// description in a compression header.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_structs.h"

// Fixed parameters of an encoder set-up, by kind.
struct cram_encoder_params {
  int32_t content_id = 0;        // EXTERNAL, BYTE_ARRAY_STOP
  unsigned char stop = 0;        // BYTE_ARRAY_STOP
  bool range = false;            // BETA: min..max given, else from statistics
  int32_t min = 0, max = 0;
  int len_kind = E_NULL;         // BYTE_ARRAY_LEN
  const cram_encoder_params* len = nullptr;
  int val_kind = E_NULL;
  const cram_encoder_params* val = nullptr;
};

// A new encoder; none when the statistics hold no value or memory runs out.
// A kind without an encoder is an internal error ("Unimplemented codec of
// type %s\n", the program stops).
cram_codec* cram_new_encoder(int kind, cram_stats* st, int data_kind, const cram_encoder_params* params,
                             int version);
// cram_encode of the codecs other than EXTERNAL.
int cram_encode_coded(cram_slice* s, cram_codec* c, const void* values, int count);
// Appends count values (int32_t[] for integer kinds, bytes otherwise) to the
// codec's output block: 0, or -1 (a symbol outside a Huffman alphabet, no
// output block, memory). EXTERNAL, the codec of most values, is inline.
inline int cram_encode(cram_slice* s, cram_codec* c, const void* values, int count) {
  if (c->codec != E_EXTERNAL) return cram_encode_coded(s, c, values, count);
  if (!c->out) return -1;
  if (c->option == E_INT || c->option == E_LONG) {
    const int32_t* v = static_cast<const int32_t*>(values);
    for (int i = 0; i < count; ++i)
      if (cram_block_append_itf8(c->out, static_cast<uint32_t>(v[i])) < 0) return -1;
    return 0;
  }
  return cram_block_append(c->out, values, static_cast<size_t>(count));
}
// Appends prefix (two letters or none) and the codec's description to b:
// the bytes appended, or -1.
int cram_codec_store(cram_codec* c, cram_block* b, const char* prefix, int version);

// The compression header block of a container (preservation map, data-series
// and tag encodings), raw and finalised; none when a description cannot be
// written.
cram_block* cram_encode_compression_header(cram_file* fd, cram_container* c, cram_compression_header* h);
