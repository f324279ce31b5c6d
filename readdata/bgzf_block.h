// Block codec shared by the synchronous and asynchronous BGZF writers and the
// reader: one BGZF member in, one out, no allocation.
#pragma once

#include <cstdint>
#include <cstring>

struct libdeflate_decompressor;

namespace bgzf_block {

// Room the deflate output may take: 8 bytes short of 64 KiB for the trailer.
constexpr int kDeflateLimit = 0xfff8;

// The 16 fixed leading bytes of every block we write; BSIZE follows.
extern const unsigned char kHeader[16];

// Which deflate makes the blocks. Standard: libdeflate at the zlib-style
// level, the ratio other BGZF tools give at that level. Scratch: ISA-L's
// level 1, about twice as fast as libdeflate's level 1 for a few percent
// larger blocks; for temporary files that only this program reads back.
enum class Codec { Standard, Scratch };

// One block's deflate state; opaque.
struct Compressor;

// A compressor for zlib-style level (-1 default, 0..9) and codec; null for
// level 0, whose blocks are stored without compression, and when the
// state cannot be allocated at any other level.
Compressor* new_compressor(int level, Codec codec = Codec::Standard);
void free_compressor(Compressor* c);

// Writes one complete block holding data[0, length) to out (at least 65536
// bytes). Returns the block size, or -1 when deflate fails.
int compress(Compressor* c, int level, const unsigned char* data, int length, unsigned char* out);

// The per-thread 64 KiB buffer for compressed bytes.
unsigned char* thread_buffer();

// Checks the 18 header bytes of a block as read; returns the total block size
// (BSIZE + 1), or -1 when the header is not a valid BGZF block header.
int header_size(const unsigned char* h);

inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(unsigned char* p, uint32_t v) {
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
  p[2] = (v >> 16) & 0xff;
  p[3] = (v >> 24) & 0xff;
}

}  // namespace bgzf_block
