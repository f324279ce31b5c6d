// The copy-number debug level: one process-wide value, 0 by default, set
// while the CNV options are parsed and read by every copy-number stage.
#pragma once

#include <cstdint>

namespace cnv {
extern int32_t debugLevel;
}  // namespace cnv
