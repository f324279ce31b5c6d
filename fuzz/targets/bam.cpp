// A BAM file as it is stored: BGZF-compressed header and records.
#include "fuzz/targets/bam_common.h"
#include "readdata/filehandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readWholeBam(new MemoryIOHandle(data, size));
  return 0;
}
