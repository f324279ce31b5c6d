#include "base/startupswitches.h"

#include <cstdlib>

namespace {
const char* environment(const char* name) { return getenv(name); }
}  // namespace

// Read on first use, so a static initialiser of another unit that asks
// before the driver's start-up ran still sees the environment's values.
const StartupSwitches& startupSwitches() {
  static const StartupSwitches s = readStartupSwitches(environment);
  return s;
}

StartupSwitches readStartupSwitches(const char* (*lookup)(const char* name)) {
  StartupSwitches s;
  if (const char* v = lookup("consensus_readpair_check_N")) s.consensusReadpairCheckN = static_cast<int32_t>(strtol(v, nullptr, 10));
  if (const char* v = lookup("skip_group_index")) s.skipGroupIndex = static_cast<int32_t>(strtol(v, nullptr, 10));
  if (const char* v = lookup("model_locus_min_depth")) {
    s.hasModelLocusMinDepth = true;
    s.modelLocusMinDepth = v;
  }
  s.debugTagMatch = lookup("debug_tag_match") != nullptr;
  s.debugPolishSc = lookup("debug_polish_sc") != nullptr;
  if (const char* v = lookup("gs_tag")) s.gsTag = v;
  return s;
}
