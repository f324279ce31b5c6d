// CRAM blocks: ITF8/LTF8 integers, the in-memory block, reading and writing
// blocks with their CRC-32, decompression, and the trial compressor that
// picks a compression method per data series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "readdata/cram/cram_structs.h"

struct Crc32Stream;

// Buffer coders. Encoders return the bytes written (ITF8 1..5, LTF8 1..9).
// Decoders return the bytes consumed, or -1 when the value runs past end.
int itf8_put(unsigned char* buf, int32_t v);
int itf8_get(const unsigned char* buf, const unsigned char* end, int32_t* v);
int ltf8_put(unsigned char* buf, int64_t v);
int ltf8_get(const unsigned char* buf, const unsigned char* end, int64_t* v);
// Stream coders on the file's stream: bytes consumed, -1 at the end of the
// stream. With crc set every byte consumed is fed to it.
int itf8_read(cram_file* fd, int32_t* v, Crc32Stream* crc = nullptr);
int ltf8_read(cram_file* fd, int64_t* v, Crc32Stream* crc = nullptr);
int itf8_write(cram_file* fd, int32_t v);
int ltf8_write(cram_file* fd, int64_t v);

cram_block* cram_new_block(int content_type, int content_id);
void cram_free_block(cram_block* b);
// Grows the block's content by n bytes (left unset) and returns them; null
// when memory runs out. The data grows when the new end would reach alloc:
// to 131072 bytes for an empty block when that holds it, else to the
// smallest power of two above the new end.
unsigned char* cram_block_grow(cram_block* b, size_t n);
inline unsigned char* cram_block_extend(cram_block* b, size_t n) {
  const size_t end = b->byte + n;
  if (end >= b->alloc) return cram_block_grow(b, n);
  unsigned char* at = b->data + b->byte;
  b->byte = end;
  return at;
}
// Appends n bytes (grows the data as cram_block_extend does); -1 when
// memory runs out.
inline int cram_block_append(cram_block* b, const void* data, size_t n) {
  unsigned char* at = cram_block_extend(b, n);
  if (!at) return -1;
  if (n) std::memcpy(at, data, n);
  return 0;
}
int cram_block_append_itf8(cram_block* b, uint32_t v);
int cram_block_append_int32(cram_block* b, int32_t v);
// Reads a little-endian 32-bit integer at b->byte: 4, or -1 when fewer than
// 4 bytes remain before uncomp_size.
int cram_block_get_int32(cram_block* b, int32_t* v);
// Encodes the header bytes and computes the CRC.
void cram_block_finalise(cram_file* fd, cram_block* b);
// Bytes the block takes in the file (header, data and, for 3.0+, CRC).
int64_t cram_block_size_on_disk(cram_file* fd, cram_block* b);

cram_block* cram_read_block(cram_file* fd);
int cram_write_block(cram_file* fd, cram_block* b);
// Turns a block read from a file into a RAW one of exactly uncomp_size
// bytes; -1 (block unchanged) otherwise.
int cram_uncompress_block(cram_block* b);

// One compression of n bytes by internal method; a malloc'd buffer or null.
unsigned char* cram_compress_by_method(cram_slice* s, const unsigned char* in, size_t n, size_t* out_size,
                                       int method, int level, int strat);
// The trial compressor; mask -1 and level -1 take the file's defaults.
int cram_compress_block(cram_file* fd, cram_slice* s, cram_block* b, cram_method_trials* t, int mask,
                        int level);
// One cram_compress_block call of a slice.
struct cram_compress_call {
  cram_block* b;
  cram_method_trials* t;
  int mask, level;
};
// Makes the calls as if one after another in list order: calls that share
// a block or a trial record run in that order, independent ones at once on
// fd->pool when it is set. 0, or -1 when any call failed (all have ended).
int cram_compress_calls(cram_file* fd, cram_slice* s, const std::vector<cram_compress_call>& calls);

const char* cram_block_method2str(int method);
const char* cram_content_type2str(int type);
// The CRAM method id written for an internal method.
int cram_method_cram_id(int method);
// The rANS Nx16 / arithmetic method with the same order flags but
// bit-packing (128) cleared, for the methods with packing; else -1.
int cram_unpacked_twin(int method);

// Copies count bytes in pieces of 16384; 0, or -1 on a short read or write.
int cram_copy_bytes(IOHandle* src, IOHandle* dst, int64_t count);
// Reads and discards count bytes; a short read sets error bit 4.
int cram_skip_forward(cram_file* fd, int64_t count);
