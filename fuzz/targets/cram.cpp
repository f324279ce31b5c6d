// A CRAM file and its .crai (cut from one input) read whole and by regions.
#include "cram_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [cram, crai] = fuzzutil::split(data, size);
  cram_fuzz_reads(cram, crai);
  return 0;
}
