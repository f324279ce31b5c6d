#include "base/allocator.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// jemalloc's control call; null when the program does not link jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

bool reserve_thread_arenas(unsigned threads) {
  if (!mallctl) return true;
  static std::mutex lock;
  static unsigned made = 1;  // arena 0 is made with the allocator
  std::lock_guard<std::mutex> hold(lock);
  unsigned narenas = 0, own = 0;
  size_t size = sizeof narenas;
  if (mallctl("opt.narenas", &narenas, &size, nullptr, 0) != 0) return true;
  const unsigned want = std::min(threads, narenas);
  if (made >= want) return true;
  size = sizeof own;
  if (mallctl("thread.arena", &own, &size, nullptr, 0) != 0) return true;
  // Choosing an arena makes it when it is missing, and says when it cannot.
  bool ok = true;
  for (unsigned i = made; i < want && ok; ++i) {
    if (mallctl("thread.arena", nullptr, nullptr, &i, sizeof i) != 0)
      ok = false;
    else
      made = i + 1;
  }
  (void)mallctl("thread.arena", nullptr, nullptr, &own, sizeof own);
  return ok;
}

unsigned live_thread_count() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return 1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name, in parentheses, may hold blanks: count from its end.
  const char* p = std::strrchr(buf, ')');
  long threads = 1;
  for (int field = 2; p && *p; ++p) {
    if (*p != ' ') continue;
    if (++field == 20) {
      threads = std::strtol(p + 1, nullptr, 10);
      break;
    }
  }
  return threads > 0 ? static_cast<unsigned>(threads) : 1;
}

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
