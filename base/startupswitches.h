// Process-wide switches read from the environment once (the driver's
// start-up reads them before main; a static initialiser of another unit
// that asks first reads them then). A set but empty variable counts as set;
// numbers are read with strtol base 10.
#pragma once

#include <cstdint>
#include <string>

struct StartupSwitches {
  // consensus_readpair_check_N: bit 0 requires the overlapping reference
  // skips of the two reads of a pair to be identical, bit 1 rejects a skip
  // inside the overlap that the other read lacks; 0 turns both checks off.
  int32_t consensusReadpairCheckN = 1;
  // skip_group_index: non-zero names a single-read consensus read by the
  // name prefix and the group key alone.
  int32_t skipGroupIndex = 0;
  // model_locus_min_depth: kept as text, read as a number where it is used.
  bool hasModelLocusMinDepth = false;
  std::string modelLocusMinDepth;
  // debug_tag_match, debug_polish_sc: diagnostics on when present.
  bool debugTagMatch = false;
  bool debugPolishSc = false;
  // gs_tag: the read tag that holds a read's group size.
  std::string gsTag = "XZ";
};

// The switches the environment gave at start-up.
const StartupSwitches& startupSwitches();
// The switches one environment lookup gives (for a variable, null: unset).
StartupSwitches readStartupSwitches(const char* (*lookup)(const char* name));
