// A repeat model file of the long-read repeat caller loaded and completed,
// looked up for contexts of every flank length, then written and loaded
// again.
#include <exception>
#include <memory>
#include <string>

#include "algo/vcall/hifihp/RepeatUtils.h"
#include "fuzz/fuzz_util.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

using namespace RepeatUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool filled = (fillBaseCode(), true);
  (void)filled;
  const std::string path = fuzzutil::scratchDir() + "/model.txt";
  try {
    Model model;
    MemoryIOHandle in(data, size);
    if (!model.load(&in)) return 0;
    Model::Lookup out;
    const char* seq = "TTGCAAAAAAATCGGACACACACGT";
    for (int flank = 0; flank <= 3; ++flank) {
      Code c;
      if (!Code::make(seq + 4 - flank, 7 + 2 * flank, flank, 1, 7, flank, c)) continue;
      for (int count : {0, 1, 6, 7, 8, 30}) {
        if (model.find(c, count, out))
          for (int k : {-1, 0, 7, 100}) out.value(k);
      }
    }
    {
      std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "w"));
      if (!h || !model.write(h.get())) return 0;
    }
    std::unique_ptr<IOHandle> back(IOHandle::open(path.c_str(), "r"));
    Model again;
    if (back) again.load(back.get());
  } catch (const std::exception&) {
  }
  return 0;
}
