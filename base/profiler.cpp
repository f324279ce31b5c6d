/*
 * Keeps named totals of CPU and wall time in one process-wide table and prints them as text. Call
 * sites look a counter up by name under a lock, then add to it through the pointer with relaxed
 * atomics and no lock. A timer contributes the difference between two samples when it stops.
 * Reporting walks the table under the same lock and ends with a line for the whole process,
 * measured from a stored baseline.
 */
#include "base/profiler.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace {

uint64_t wall_us() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}

uint64_t tv_us(const struct timeval& tv) { return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec); }

// The mutex guards the map's structure only; the values inside a counter are atomics that timers
// change without it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, ResourceProfiler::Counter> counters;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives until exit, never destroyed
  return *r;
}

// The process's starting point for the overall line, taken before main.
struct Baseline {
  uint64_t user_us = 0;
  uint64_t sys_us = 0;
  uint64_t real_us = 0;
};
Baseline g_baseline = [] {
  Baseline b;
  b.real_us = wall_us();
  return b;
}();

}  // namespace

ResourceProfiler::Counter* ResourceProfiler::counter(const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A name already present yields its existing counter. Map nodes do not move when others are
  // inserted, so callers may cache this address.
  return &r.counters.try_emplace(name).first->second;
}

void ResourceProfiler::sample(Sample& s) {
  struct rusage ru;
  // The CPU times are those of the calling thread, so a timer must start and stop on the same
  // thread for its differences to mean anything.
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    s.user_us = tv_us(ru.ru_utime);
    s.sys_us = tv_us(ru.ru_stime);
  } else {
    s.user_us = s.sys_us = 0;
  }
  s.real_us = wall_us();
}

void ResourceProfiler::Timer::stop() {
  if (!running || !counter) return;
  if (untimed) {
    counter->untimed_calls.fetch_add(1, std::memory_order_relaxed);
  } else {
    sample(end);
    counter->user_us.fetch_add(end.user_us - start.user_us, std::memory_order_relaxed);
    counter->sys_us.fetch_add(end.sys_us - start.sys_us, std::memory_order_relaxed);
    counter->real_us.fetch_add(end.real_us - start.real_us, std::memory_order_relaxed);
    counter->timed_calls.fetch_add(1, std::memory_order_relaxed);
  }
  running = 0;
}

void ResourceProfiler::printCounter(std::ostream& os, const std::string& name, const Counter& c) {
  uint32_t timed = c.timed_calls.load(std::memory_order_relaxed);
  if (timed == 0) return;
  uint32_t calls = timed + c.untimed_calls.load(std::memory_order_relaxed);
  // Converts microseconds to seconds and extrapolates to all calls: with 3 timed and 297 untimed,
  // 6000 us gives 6000 * 300 * 0.000001 / 3 = 0.6 s. The early return above keeps the divisor
  // nonzero.
  double scale = calls * 0.000001 / timed;
  char buf[1024];
  snprintf(buf, sizeof(buf), "%s: %u calls %.3f user %.3f sys %.3f real\n", name.c_str(), calls,
           c.user_us.load(std::memory_order_relaxed) * scale,
           c.sys_us.load(std::memory_order_relaxed) * scale,
           c.real_us.load(std::memory_order_relaxed) * scale);
  os << buf;
}

void ResourceProfiler::printOverall(std::ostream& os) {
  unsigned long mem = 0, user = 0, sys = 0, real = 0;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    mem = static_cast<unsigned long>(ru.ru_maxrss) * 1024;
    uint64_t u = tv_us(ru.ru_utime), s = tv_us(ru.ru_stime);
    user = u > g_baseline.user_us ? u - g_baseline.user_us : 0;
    sys = s > g_baseline.sys_us ? s - g_baseline.sys_us : 0;
  }
  uint64_t now = wall_us();
  // The wall clock can be set back; the elapsed time then stays 0 instead of wrapping.
  if (now != 0 && now > g_baseline.real_us) real = now - g_baseline.real_us;
  char buf[1024];
  // Milliseconds are truncated, not rounded: 1234567 us prints as 1.234.
  snprintf(buf, sizeof(buf), "overall: %lu mem %lu.%03lu user %lu.%03lu sys %lu.%03lu real\n", mem,
           user / 1000000, user % 1000000 / 1000, sys / 1000000, sys % 1000000 / 1000,
           real / 1000000, real % 1000000 / 1000);
  os << buf;
}

void ResourceProfiler::report(std::ostream& os, bool reset) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [name, c] : r.counters) {
    printCounter(os, name, c);
    if (reset) {
      c.user_us = 0;
      c.sys_us = 0;
      c.real_us = 0;
      c.timed_calls = 0;
      c.untimed_calls = 0;
    }
  }
  printOverall(os);
  if (reset) {
    g_baseline.user_us = 0;
    g_baseline.sys_us = 0;
    g_baseline.real_us = wall_us();
  }
}

void ResourceProfiler::remove(const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.counters.erase(name);
}
