// As the cram target, with the CRAM file's CRCs recomputed after mutation.
#include "cram_common.h"
#include "cram_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [cram, crai] = fuzzutil::split(data, size);
  std::vector<uint8_t> bytes(cram.begin(), cram.end());
  cram_fuzz_fix_crcs(bytes);
  cram_fuzz_reads(std::string(bytes.begin(), bytes.end()), crai);
  return 0;
}
