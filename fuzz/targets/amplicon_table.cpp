// A primer/amplicon table loaded by the primer trimmer against a small
// reference (chr1 of 1000 bases, chr2 of 500): fields, coordinates and the
// reference bases of every product.
#include <exception>
#include <string>

#include "fuzz/fuzz_util.h"
#include "fuzz/fuzz_vcf.h"
#include "readdata/fahandle.h"
#include "readdata/filter/TrimPrimer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FAHandle* reference = new FAHandle(fuzzutil::reference().c_str());
  const std::string path = fuzzutil::writeFile("amplicons.txt", data, size);
  try {
    TrimPrimer trim("TrimPrimer");
    if (trim.parseOptions(("amplicon_table=" + path).c_str())) trim.setup(reference);
  } catch (const std::exception&) {
  }
  return 0;
}
