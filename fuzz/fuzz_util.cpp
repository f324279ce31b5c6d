#include "fuzz/fuzz_util.h"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "base/exitcleanup.h"

namespace fuzzutil {

const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelmorix-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory");
    ExitCleanup::add(tmpl.c_str(), ExitCleanup::Directory);
    return tmpl;
  }();
  return dir;
}

std::string writeFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (size && fwrite(data, 1, size, f) != size) {
    fclose(f);
    throw std::runtime_error("cannot write " + path);
  }
  fclose(f);
  return path;
}

std::pair<std::string, std::string> split(const uint8_t* data, size_t size) {
  if (size < 2) return {std::string(), std::string()};
  size_t rest = size - 2;
  size_t first = rest ? (size_t(data[0]) | size_t(data[1]) << 8) % (rest + 1) : 0;
  const char* p = reinterpret_cast<const char*>(data + 2);
  return {std::string(p, first), std::string(p + first, rest - first)};
}

}  // namespace fuzzutil
