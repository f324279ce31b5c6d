#include "driver/switches.h"

#include <cstdio>
#include <cstdlib>

#include "algo/algo/Algo.h"
#include "base/MathUtil.h"
#include "driver/DriverOptions.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/cachesettings.h"
#include "readdata/flagfilter.h"

namespace {

const char* environment(const char* name) { return getenv(name); }

// Read on first use, so a static initialiser of another unit that asks
// before this unit's start-up ran still sees the environment's values.
const StartupSwitches& switches() {
  static const StartupSwitches s = readStartupSwitches(environment);
  return s;
}

// Help texts of the CRAM layer, which is not part of this build yet.
void cramReadOptionsHelp(int, char**) {
  fprintf(stderr, "supported cram read options: none, CRAM support not built\n");
}
void cramWriteOptionsHelp(int, char**) {
  fprintf(stderr, "supported cram write options: none, CRAM support not built\n");
}

struct StartUp {
  StartUp() {
    // The registries are created on first use; touching them here makes
    // them exist before main even when nothing registers.
    (void)algoRegistry();
    (void)readFilterRegistry();

    // A topic registered by its own unit before this one stays.
    auto& topics = helpTopics();
    topics.emplace("cram_read_options", cramReadOptionsHelp);
    topics.emplace("cram_write_options", cramWriteOptionsHelp);
    topics.emplace("read_flag_bits", printReadFlagBits);
    topics.emplace("read_filter", listReadFilters);
    topics.emplace("algo", printAlgoHelp);

    // The read cache's read-ahead settings (MIN_FILL_SIZE, MIN_SKIP_DIST).
    initReadCacheSettings();
    (void)switches();

    // One-time set-up of the special functions' series, before any other
    // thread exists.
    (void)MathUtil::erfc_inverse(0.5);
  }
} startUp;

}  // namespace

const StartupSwitches& startupSwitches() { return switches(); }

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
