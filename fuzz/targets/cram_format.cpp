// A CRAM file as stored, walked through containers, headers and blocks.
#include <exception>

#include "cram_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    cram_fuzz_walk(data, size);
  } catch (const std::exception&) {
  }
  return 0;
}
