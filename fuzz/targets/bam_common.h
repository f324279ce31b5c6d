// Reads a BAM stream to its end: header, then every record.
#pragma once

#include <exception>

#include "readdata/bam.h"
#include "readdata/bamimpl.h"

inline void readWholeBam(IOHandle* stream) {
  BAMImpl bam(stream, "fuzz.bam");
  try {
    if (bam.open("r") < 0 || bam.readHeader() < 0) return;
    bam1_t* b = nullptr;
    for (int n = 0; n < 100000 && bam.bam_read1(b) > 0; ++n) {
      char text[512];
      bam1_debug_text(b, text, sizeof text, 1, nullptr, 0);
    }
    bam1_free(b);
  } catch (const std::exception&) {
  }
}
