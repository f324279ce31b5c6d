/*
 * Turns a name into a plain file name without path separators and opens that file for writing,
 * emptying an existing one; openDumpFile applies dumpFileName itself, so callers pass the raw
 * name.
 */
#include "algo/assembler/DumpFile.h"

#include <fcntl.h>
#include <unistd.h>

std::string dumpFileName(const std::string& name) {
  std::string s = name.empty() ? std::string("_") : name;
  for (char& c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) c = '_';
  }
  if (s[0] == '.') s[0] = '_';
  return s;
}

FILE* openDumpFile(const std::string& name) {
  std::string path = dumpFileName(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds.
  if (!f) close(fd);
  return f;
}
