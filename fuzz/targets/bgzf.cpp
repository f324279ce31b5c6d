// BGZF stream: the first 8 bytes of the input are a virtual offset
// (little-endian), the rest the bytes of a .gz/.bam file. The stream is read
// from its start, sought to the offset twice (a fresh block, then the
// loaded one), and read to its end.
#include <cstring>
#include <exception>

#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t v;
  memcpy(&v, data, sizeof v);
  const off_t offset = static_cast<off_t>(v & 0x7fffffffffffffffull);
  try {
    BGZFHandle h(new MemoryIOHandle(data + 8, size - 8), -1);
    h.set_cache(true);
    char buf[4096];
    h.read(buf, 100);
    for (int twice = 0; twice < 2; ++twice)
      if (h.seek(offset, SEEK_SET) >= 0) h.read(buf, 100);
    while (h.read_until(buf, sizeof buf, '\n') > 0) {
    }
    h.close();
  } catch (const std::exception&) {
  }
  return 0;
}
