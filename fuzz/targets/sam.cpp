// SAM text: header blocks and alignment lines, read to the end.
#include <exception>

#include "fuzz/fuzz_util.h"
#include "readdata/bam.h"
#include "readdata/samhandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("in.sam", data, size);
  bam1_t* b = nullptr;
  try {
    SAMHandle sam(path.c_str());
    sam.open("r");
    if (sam.readHeader() == 0)
      for (int n = 0; n < 100000 && sam.readRecord(b) > 0; ++n) {
      }
    sam.close();
  } catch (const std::exception&) {
  }
  bam1_free(b);
  return 0;
}
