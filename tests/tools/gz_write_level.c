/* Preloaded into the read simulators of the tests (see tools/dwgsim.in):
 * gzip files opened for writing without a compression level get the level
 * of PELMORIX_GZ_LEVEL (1 if unset) instead of zlib's default 6. The
 * uncompressed bytes stay the same; the simulators' files are read once
 * and deleted, and zlib's default level spends most of the simulator's
 * CPU time on them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

typedef gzFile (*open_fn)(const char*, const char*);

static gzFile open_with_level(open_fn real, const char* path, const char* mode) {
  char with_level[32];
  const char* level = getenv("PELMORIX_GZ_LEVEL");
  if (!level || strlen(level) != 1 || level[0] < '0' || level[0] > '9') level = "1";
  const size_t n = mode ? strlen(mode) : 0;
  /* Only a write or append mode of plain letters, and no level of its own. */
  if (!real || n == 0 || n + 2 > sizeof with_level || !strpbrk(mode, "wa") || strpbrk(mode, "0123456789"))
    return real ? real(path, mode) : NULL;
  memcpy(with_level, mode, n);
  with_level[n] = level[0];
  with_level[n + 1] = '\0';
  return real(path, with_level);
}

gzFile gzopen(const char* path, const char* mode) {
  static open_fn real;
  if (!real) real = (open_fn)dlsym(RTLD_NEXT, "gzopen");
  return open_with_level(real, path, mode);
}

gzFile gzopen64(const char* path, const char* mode) {
  static open_fn real;
  if (!real) real = (open_fn)dlsym(RTLD_NEXT, "gzopen64");
  return open_with_level(real, path, mode);
}
