// A base-quality recalibration table read the way applying it reads it
// (tables prepared for lookups, which are then made) and the way the plot
// reads it (raw cells only).
#include <exception>
#include <string>

#include "algo/qcal/RecalApply.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("recal.table", data, size);
  try {
    ReadQualCal applied(path, false);
    applied.init(false);
    for (const auto& [name, index] : applied.nameIndex)
      for (int event = 0; event < 3; ++event)
        for (int q : {0, 2, 30, 93})
          for (int c : {0, 1}) applied.lookup(index, event, q, c, 0);
  } catch (const std::exception&) {
  }
  try {
    ReadQualCal raw(path, true);
    raw.init(false);
  } catch (const std::exception&) {
  }
  return 0;
}
