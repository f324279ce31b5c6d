// Shared by the CRAM format targets: the walk of a CRAM file held in
// memory through its file definition, header container, containers,
// compression headers, slices and blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/filehandle.h"

inline void cram_fuzz_walk(const uint8_t* data, size_t size) {
  IOHandle* fp = new MemoryIOHandle(data, size);
  cram_file* fd = cram_dopen(fp, "fuzz.cram", "r");
  if (!fd) {
    delete fp;
    return;
  }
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
