// Effective settings of the structural-variant detection core: the
// variant-type set, the size and mapping-quality bounds, the minimum read
// support from the number of strong breakpoints, the k-mer size and the seed
// place of a breakpoint.
#pragma once

#include <cstdint>
#include <string>

#include "algo/TNsv/TNsvAlgo.h"
#include "algo/TNsv/TNsv/PackedBases.h"

namespace tnsv {

enum SvTypeBits : uint32_t { kSvDel = 1, kSvInv = 2, kSvDup = 4, kSvFus = 8, kSvAll = 15 };

// The bit of one upper-case type word; another word prints
// "Error: unrecognized SV Type: <word>" and gives 0.
uint32_t svTypeBit(const std::string& word);
// Comma-separated type words (case-insensitive); "-X" removes X, but only
// when some word is ALL.
uint32_t parseSvTypes(const std::string& text);

struct EffectiveSettings {
  uint32_t types = 0;
  int64_t maxSvSize = 0;
  float mapqThreshold = 0;
  bool del() const { return types & kSvDel; }
  bool inv() const { return types & kSvInv; }
  bool dup() const { return types & kSvDup; }
  bool fus() const { return types & kSvFus; }
};
EffectiveSettings effectiveSettings(const TNsv::OncoSVAlgoParam& p);

// The override when above -1000, else from the count of breakpoints with
// support above 3.
int32_t minReadSupportFor(uint64_t strong, int32_t override);
// min(minMatchLen, 20) rounded up to a multiple of 4.
uint32_t kmerSize(uint32_t minMatchLen);
// Sets seedOffset (clip - k / 2, or -1 for short parts); true when the
// breakpoint is seeded (its support above minSupport), with seedKmer set.
bool seedBreakpoint(PointMtStruct& p, uint32_t k, uint32_t minMatchLen, int32_t minSupport);
// The load's mapping-quality filter: mapqSum / support above the threshold
// (0 / 0 fails).
bool passesMapq(uint32_t mapqSum, uint32_t support, float threshold);

}  // namespace tnsv
