// Helpers shared by the source files of the minimizer aligner.
#pragma once

#include "base/profiler.h"

// Runs the rest of the scope under the profiler counter named by the text
// with a double-quote character at each end. The phases run once or more per
// read, so only every 100th call is timed (two clock reads per timed call);
// the totals are scaled to all calls.
#define MA_PHASE(var, name)                                                                 \
  static ResourceProfiler::Counter* var##_ctr = ResourceProfiler::counter("\"" name "\""); \
  ResourceProfiler::Timer var(var##_ctr, ResourceProfiler::kSampled)
