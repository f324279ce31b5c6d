// Shared by the CRAM format targets: the walk of a CRAM file held in
// memory through its file definition, header container, containers,
// compression headers, slices and blocks, then its records decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/crc32.h"

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_seek.h"
#include "readdata/cram/cram_slice_decode.h"
#include "readdata/bam.h"
#include "readdata/filehandle.h"

// The file held in memory, opened for reading; null when it does not open.
inline cram_file* cram_fuzz_open(const uint8_t* data, size_t size) {
  IOHandle* fp = new MemoryIOHandle(data, size);
  cram_file* fd = cram_dopen(fp, "fuzz.cram", "r");
  if (!fd) delete fp;
  return fd;
}

inline void cram_fuzz_walk(const uint8_t* data, size_t size) {
  cram_file* fd = cram_fuzz_open(data, size);
  if (!fd) return;
  for (int n = 0; n < 1000; ++n) {
    cram_container* c = cram_read_container(fd);
    if (!c) break;
    bool ok = true;
    if (cram_block* ch = cram_read_block(fd)) {
      if (cram_compression_header* h = cram_decode_comp_header(fd, ch)) {
        for (cram_codec* codec : h->codecs)
          if (codec) cram_codec_block_id(codec, nullptr);
        cram_free_compression_header(h);
      }
      cram_free_block(ch);
    } else {
      ok = false;
    }
    for (int s = 0; ok && s < c->num_landmarks; ++s) {
      cram_slice* sl = cram_read_slice(fd);
      if (!sl) break;
      for (cram_block* b : sl->block) cram_uncompress_block(b);
      cram_free_slice(sl);
    }
    cram_free_container(c);
    if (!ok) break;
  }
  cram_close(fd);
}

// Every record through the slice decoder, without a reference: files that
// need one stop at their first slice.
inline void cram_fuzz_records(const uint8_t* data, size_t size) {
  cram_file* fd = cram_fuzz_open(data, size);
  if (!fd) return;
  bam1_t b{};
  try {
    for (int n = 0; n < 100000 && cram_get_bam_record(fd, &b) >= 0; ++n) {
    }
  } catch (const std::exception&) {
  }
  std::free(b.data);
  cram_close(fd);
}

inline void cram_fuzz_put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites in place every container and block CRC it can find, so that
// mutations get past the checksums; stops at the first field that does not
// parse.
inline void cram_fuzz_fix_crcs(std::vector<uint8_t>& b) {
  if (b.size() < 26 || b[4] < 3) return;  // 2.1 carries no CRCs
  const uint8_t* base = b.data();
  const uint8_t* end = base + b.size();
  size_t at = 26;
  while (at + 4 <= b.size()) {
    size_t start = at;
    int32_t length = static_cast<int32_t>(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                          uint32_t(b[at + 3]) << 24);
    at += 4;
    int32_t v32;
    int64_t v64;
    int n;
    for (int i = 0; i < 4; ++i) {
      if ((n = itf8_get(base + at, end, &v32)) < 0) return;
      at += n;
    }
    for (int i = 0; i < 2; ++i) {
      if ((n = ltf8_get(base + at, end, &v64)) < 0) return;
      at += n;
    }
    if ((n = itf8_get(base + at, end, &v32)) < 0) return;  // blocks
    at += n;
    int32_t nland;
    if ((n = itf8_get(base + at, end, &nland)) < 0 || nland < 0) return;
    at += n;
    for (int i = 0; i < nland; ++i) {
      if ((n = itf8_get(base + at, end, &v32)) < 0) return;
      at += n;
    }
    if (at + 4 > b.size()) return;
    cram_fuzz_put_le32(&b[at], crc32_update(0, base + start, at - start));
    at += 4;
    if (length < 0 || static_cast<size_t>(length) > b.size() - at) return;
    size_t body_end = at + static_cast<size_t>(length);
    while (at + 2 <= body_end) {
      size_t bstart = at;
      at += 2;
      int32_t id, comp, raw;
      if ((n = itf8_get(base + at, end, &id)) < 0) return;
      at += n;
      if ((n = itf8_get(base + at, end, &comp)) < 0) return;
      at += n;
      if ((n = itf8_get(base + at, end, &raw)) < 0) return;
      at += n;
      int32_t stored = b[bstart] == 0 ? raw : comp;
      if (at > body_end || stored < 0 || static_cast<size_t>(stored) + 4 > body_end - at) return;
      at += static_cast<size_t>(stored);
      cram_fuzz_put_le32(&b[at], crc32_update(0, base + bstart, at - bstart));
      at += 4;
    }
    at = body_end;
  }
}
