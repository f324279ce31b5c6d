// Plain gzip stream: the bytes of a .gz file read to the end, lines first.
#include <exception>

#include "readdata/filehandle.h"
#include "readdata/gzhandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    GzipHandle h(new MemoryIOHandle(data, size), -1);
    char buf[4096];
    for (int i = 0; i < 4 && h.read_until(buf, sizeof buf, '\n') > 0; ++i) {
    }
    while (h.read(buf, sizeof buf) > 0) {
    }
    h.close();
  } catch (const std::exception&) {
  }
  return 0;
}
