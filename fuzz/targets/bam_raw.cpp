// The uncompressed BAM stream (magic, header, records), compressed into BGZF
// here so that mutations reach the record parser past the block checksums.
#include "fuzz/fuzz_util.h"
#include "fuzz/targets/bam_common.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::scratchDir() + "/raw.bam";
  {
    BGZFHandle out(IOHandle::open(path.c_str(), "w"), 1);
    if (size) out.write(data, size);
    if (out.close() < 0) return 0;
  }
  if (IOHandle* in = IOHandle::open(path.c_str(), "r")) readWholeBam(in);
  return 0;
}
