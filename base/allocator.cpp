#include "base/allocator.h"

#include <cstddef>
#include <cstdio>

// jemalloc's control call; null when the program does not link jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

void release_thread_memory() {
  if (!mallctl) return;
  unsigned arena = 0;
  size_t size = sizeof arena;
  if (mallctl("thread.arena", &arena, &size, nullptr, 0) != 0) return;
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  char name[48];
  std::snprintf(name, sizeof name, "arena.%u.purge", arena);
  (void)mallctl(name, nullptr, nullptr, nullptr, 0);
}
