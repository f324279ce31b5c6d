// Interval files (BED, Picard lists, VCF, interval texts, told apart by
// their content) and, for the first line, interval strings.
#include <exception>
#include <string>

#include "fuzz/fuzz_util.h"
#include "readdata/interval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("list.bed", data, size);
  try {
    IntervalList list;
    if (list.open(path.c_str())) {
      list.normalize();
      list.pad(10);
      list.split(1 << 20);
      IntervalMap map;
      list.getIntervals(map);
    }
  } catch (const std::exception&) {
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\n'));
  try {
    IntervalMap map;
    parseIntervalString(text.data(), map);
    IntervalList list;
    list.add(text.c_str());
  } catch (const std::exception&) {
  }
  return 0;
}
