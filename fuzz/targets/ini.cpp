// An INI-style credentials or config file: one section read, with and
// without a recorded modification time.
#include <map>
#include <string>

#include "base/http/cloud.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("credentials", data, size);
  for (const char* section : {"default", "profile dev"}) {
    std::map<std::string, std::string> m;
    load_ini_section(path, section, m, nullptr);
    int64_t mtime = 0;
    load_ini_section(path, section, m, &mtime);
  }
  return 0;
}
