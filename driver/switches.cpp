// The start-up registrations of the driver layer (help topics, read-cache
// settings, numeric set-up) and the first reading of the start-up switches.
#include <cstdio>

#include "algo/algo/Algo.h"
#include "base/MathUtil.h"
#include "base/startupswitches.h"
#include "driver/DriverOptions.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/cachesettings.h"
#include "readdata/cram/cram.h"
#include "readdata/flagfilter.h"

namespace {

// A help topic that always succeeds: its text, then status 0.
template <void (*Print)(int, char**)>
int answered(int argc, char** argv) {
  Print(argc, argv);
  return 0;
}

struct StartUp {
  StartUp() {
    // The registries are created on first use; touching them here makes
    // them exist before main even when nothing registers.
    (void)algoRegistry();
    (void)readFilterRegistry();

    // A topic registered by its own unit before this one stays.
    auto& topics = helpTopics();
    topics.emplace("cram_read_options", answered<cram_read_options_help>);
    topics.emplace("cram_write_options", answered<cram_write_options_help>);
    topics.emplace("read_flag_bits", answered<printReadFlagBits>);
    topics.emplace("read_filter", answered<listReadFilters>);
    topics.emplace("algo", printAlgoHelp);

    // The read cache's read-ahead settings (MIN_FILL_SIZE, MIN_SKIP_DIST).
    initReadCacheSettings();
    (void)startupSwitches();

    // One-time set-up of the special functions' series, before any other
    // thread exists.
    (void)MathUtil::erfc_inverse(0.5);
  }
} startUp;

}  // namespace
