// A CRAM file as stored, walked through containers, headers and blocks, and its records decoded.
#include <exception>

#include "cram_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    cram_fuzz_walk(data, size);
    cram_fuzz_records(data, size);
  } catch (const std::exception&) {
  }
  return 0;
}
