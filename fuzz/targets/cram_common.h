// Shared by the CRAM format targets: the walk of a CRAM file held in
// memory through its file definition, header container, containers,
// compression headers, slices and blocks, then its records decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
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
    for (int n = 0; n < 100000 && cram_next_bam(fd, &b) >= 0; ++n) {
    }
  } catch (const std::exception&) {
  }
  std::free(b.data);
  cram_close(fd);
}
