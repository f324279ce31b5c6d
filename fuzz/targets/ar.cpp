// An ar archive: every member listed and read.
#include "base/ar.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("in.a", data, size);
  ArFile* ar = ar_open(path.c_str(), "r");
  if (!ar) return 0;
  ArMember m;
  char buf[4096];
  // Stops at 10000 members, at a nonzero status or at a null name; the contents are read only to
  // exercise ar_read and then discarded.
  for (int n = 0; n < 10000 && ar_next_member(ar, &m) == 0 && m.name; ++n)
    while (ar_read(ar, &m, buf, sizeof buf) > 0) {
    }
  ar_close(ar);
  return 0;
}
