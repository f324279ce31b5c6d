// The share of read bases that the region callers' pair-HMM scores at its
// quality floor: bases below the model's threshold (Q18 by default) are
// taken as Q6. Data whose qualities mostly lie below it (some simulators'
// defaults) lose most of their sensitivity, so the run says so once.
#pragma once

#include <cstdint>
#include <string>

namespace qualityfloor {

// Counts of one read's bases: `below` of `total` lay under `threshold`,
// which were scored as `floorQual`. Any thread; relaxed counters.
void add(uint64_t below, uint64_t total, int threshold, int floorQual);
// One warning line on standard error, at most once per process, when more
// than half of the bases counted so far were below the threshold.
void warnIfMostBelow(const std::string& algo);

}  // namespace qualityfloor
