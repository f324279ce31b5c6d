// Process-wide read-ahead settings of the read cache, taken from the
// environment once at start-up:
//   MIN_FILL_SIZE  (default 0)    a fill moves the window end at least this
//                                 many bases past the previous window end;
//   MIN_SKIP_DIST  (default 8192) a window that starts less than this many
//                                 bases after the previous window end keeps
//                                 reading from that end instead of seeking.
// Both are parsed base 10; a negative value counts as 0 and a value beyond
// 32 bits as the largest unsigned 32-bit value.
#pragma once

#include <cstdint>

struct ReadCacheSettings {
  uint32_t minFillSize = 0;
  uint32_t minSkipDist = 8192;
};

// The settings ReadCache::advance uses. Filled from the environment before
// main by initReadCacheSettings; a later owner of the start-up switches may
// overwrite them before the first window is read.
extern uint32_t MIN_FILL_SIZE;
extern uint32_t MIN_SKIP_DIST;

// The settings that the two texts give (null: unset).
ReadCacheSettings parseReadCacheSettings(const char* minFillSize, const char* minSkipDist);
// Reads MIN_FILL_SIZE and MIN_SKIP_DIST from the environment into the two
// globals. Only the first call does anything; it runs from a static
// initialiser, so later calls leave values set in between alone.
void initReadCacheSettings();
