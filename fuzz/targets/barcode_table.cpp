// A barcode whitelist loaded by the barcode corrector, with and without the
// candidate index, then the nearest entries of a few barcodes looked up
// (the whitelist's own first line among them).
#include <algorithm>
#include <exception>
#include <string>

#include "fuzz/fuzz_util.h"
#include "readdata/filter/CorrectBarcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("whitelist.txt", data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string first = text.substr(0, std::min<size_t>(text.find('\n'), 64));
  for (const char* options : {"", ",ecc_lev_dist=2", ",ecc_dist=1,ecc_dangling=1"}) {
    try {
      CorrectBarcode correct("CorrectBarcode");
      if (!correct.parseOptions(("whitelist=" + path + options).c_str()) || !correct.setup(nullptr)) continue;
      for (const std::string& bc : {first, std::string("ACGTACGTACGTACGT"), std::string("NNNN"), std::string()}) {
        int32_t best = 0, entry = 0;
        int count = 0;
        correct.nearest(bc.data(), static_cast<int>(bc.size()), true, &best, &count, &entry);
        correct.nearest(bc.data(), static_cast<int>(bc.size()), false, &best, &count, &entry);
      }
    } catch (const std::exception&) {
    }
  }
  return 0;
}
