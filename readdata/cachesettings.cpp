/*
 * Fills two global settings from environment variables before main. The constructor of a static
 * object calls the initialiser, which parses both texts in one place and stores the results under
 * a once flag, so later calls change nothing.
 */
#include "readdata/cachesettings.h"

#include <cstdlib>
#include <mutex>

uint32_t MIN_FILL_SIZE = 0;
uint32_t MIN_SKIP_DIST = 8192;

namespace {

// Text without digits parses as 0, not as the default: only a null pointer gives `unset`. "-5"
// gives 0 and "5000000000" gives 4294967295.
uint32_t setting_value(const char* text, uint32_t unset) {
  if (!text) return unset;
  long v = strtol(text, nullptr, 10);
  if (v < 0) return 0;
  if (static_cast<unsigned long>(v) > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Runs before main in every program that links the read cache.
struct SettingsAtStartUp {
  SettingsAtStartUp() { initReadCacheSettings(); }
} settings_at_start_up;

}  // namespace

ReadCacheSettings parseReadCacheSettings(const char* minFillSize, const char* minSkipDist) {
  ReadCacheSettings s;
  s.minFillSize = setting_value(minFillSize, s.minFillSize);
  s.minSkipDist = setting_value(minSkipDist, s.minSkipDist);
  return s;
}

void initReadCacheSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    ReadCacheSettings s = parseReadCacheSettings(getenv("MIN_FILL_SIZE"), getenv("MIN_SKIP_DIST"));
    MIN_FILL_SIZE = s.minFillSize;
    MIN_SKIP_DIST = s.minSkipDist;
  });
}
