// CRC-32 (the checksum of zlib, gzip, BGZF and CRAM), in one call or through
// a streaming state that feeds the checksum routine whole 64-byte groups.
//
// The routine is picked once per process on first use: the environment
// variable crc32_impl set to "intel" selects the carry-less-multiply routine,
// anything else the default one. Both give the standard CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

struct Crc32Stream {
  unsigned char stage[64];
  int staged;    // bytes waiting in stage (0..64)
  uint32_t crc;  // CRC of everything already fed to the routine
};

// CRC-32 of len bytes continued from crc (0 starts a new checksum).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

void crc32_stream_init(Crc32Stream* s);
void crc32_stream_update(Crc32Stream* s, const void* data, size_t len);
// Folds the staged bytes in and stores the CRC in s->crc and, unless out is
// null, in *out. Further updates continue the same checksum.
void crc32_stream_final(uint32_t* out, Crc32Stream* s);

namespace crc32_detail {
using Routine = uint32_t (*)(uint32_t crc, const unsigned char* data, size_t len);
// The routine that the given crc32_impl value selects (null: the default).
Routine routine_for(const char* impl);
}  // namespace crc32_detail
