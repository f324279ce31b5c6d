// A BAI file loaded for a BAM path and queried.
#include <exception>

#include "fuzz/fuzz_util.h"
#include "readdata/BamIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::writeFile("idx.bam.bai", data, size);
  const std::string bam = fuzzutil::scratchDir() + "/idx.bam";
  try {
    BamIndex index(bam.c_str(), "0");
    if (index.load(bam.c_str()) != 0) return 0;
    index.maxOffset(0);
    index.maxOffset(1);
    index.countRecords();
  } catch (const std::exception&) {
  }
  return 0;
}
