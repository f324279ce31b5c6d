// Runs inputs once through one fuzz target: `fuzz_replay TARGET PATH...`,
// the files named and every file in the directories named. For the test
// build, where every target is linked into this one program without the
// fuzzing engine, each under the name fuzz_entry_<target>.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define FUZZ_TARGET(t) extern "C" int fuzz_entry_##t(const uint8_t* data, size_t size);
#include "fuzz_entries.inc"
#undef FUZZ_TARGET

namespace {

struct Entry {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Entry kEntries[] = {
#define FUZZ_TARGET(t) {#t, fuzz_entry_##t},
#include "fuzz_entries.inc"
#undef FUZZ_TARGET
};

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (!d) return;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') collect(path + "/" + e->d_name, files);
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  const Entry* entry = nullptr;
  for (const Entry& e : kEntries)
    if (argc > 1 && strcmp(argv[1], e.name) == 0) entry = &e;
  if (!entry) {
    fprintf(stderr, "usage: %s TARGET PATH...; targets:", argv[0]);
    for (const Entry& e : kEntries) fprintf(stderr, " %s", e.name);
    fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) collect(argv[i], files);
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), bytes.size());
    entry->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  fprintf(stderr, "%zu inputs replayed\n", files.size());
  return files.empty() ? 1 : 0;
}
