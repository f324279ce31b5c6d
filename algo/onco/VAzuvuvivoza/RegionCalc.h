// The region-calculation branch of the first-generation tumor/normal caller
// (VAzuvuvivoza), shared with the detector that reuses it: what differs from
// the shared region core (RegionCaller) is a setting or one of these pieces.
//
//   regionClips        the clips of a region and their mate index
//   clipUsable         the read prefilter of the pair-HMM
//   callSettings       RegionCaller::CallParams of this branch
// The area information of a region is in AreaInfo.h.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "algo/vcall/videdirozu/RegionCaller.h"

namespace vazu {

// The clips of reads over [start, end) with the mate index (per clip the
// index of the other clip of its read name, or -1; linked both ways). With
// byMinBq: clipped by base quality (soft-clip flags 2), sorted, mates linked
// by name; otherwise paired clips.
void regionClips(Locus start, Locus end, int minBaseQual, bool byMinBq, const std::list<Read*>& reads,
                 std::vector<ReadClip>& clips, std::vector<int>& mateIndex);

// The assembly clips of a region piece: those of reads below minMapQual
// are dropped (the clips keep their order).
void dropLowMappingQuality(std::vector<ReadClip>& clips, int32_t minMapQual);

// The read prefilter: at least 30 bases in the window; a read not of the
// normal sample also needs mapping quality at least minMapQual and bit 0 of
// the extended flag byte clear (0x10000 of the flag word).
bool clipUsable(const ReadClip& c, int32_t normalIndex, int32_t minMapQual);

// The shared core's call settings with this branch's realignment rule
// (margin 0.0001 from minus infinity).
void callSettings(RegionCaller::CallParams& cp);

}  // namespace vazu
