// A CRAM file whose block and container CRCs are recomputed before the walk,
// so that mutations get past the checksums and reach the decoders.
#include <exception>
#include <vector>

#include "cram_common.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::vector<uint8_t> copy(data, data + size);
    cram_fuzz_fix_crcs(copy);
    cram_fuzz_walk(copy.data(), copy.size());
    cram_fuzz_records(copy.data(), copy.size());
  } catch (const std::exception&) {
  }
  return 0;
}
