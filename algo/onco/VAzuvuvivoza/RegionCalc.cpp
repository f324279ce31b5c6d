// The region-calculation branch of VAzuvuvivoza (see RegionCalc.h).
#include "algo/onco/VAzuvuvivoza/RegionCalc.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace vazu {

void regionClips(Locus start, Locus end, int minBaseQual, bool byMinBq, const std::list<Read*>& reads,
                 std::vector<ReadClip>& clips, std::vector<int>& mate) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("clip_region");
  ResourceProfiler::Timer timer(counter);
  clips.clear();
  mate.clear();
  if (!byMinBq) {
    getPairedReadClips(start, end, reads, clips, mate);
    return;
  }
  getReadClips(start, end, uint8_t(std::clamp(minBaseQual, 0, 255)), reads, clips, 2);
  std::sort(clips.begin(), clips.end(), compareReadClip);
  mate.assign(clips.size(), -1);
  std::unordered_map<std::string, int> first;
  first.reserve(clips.size());
  for (size_t i = 0; i < clips.size(); ++i) {
    const char* name = clips[i].read->name ? clips[i].read->name : "";
    auto [it, inserted] = first.emplace(name, int(i));
    if (inserted) continue;
    mate[i] = it->second;
    mate[size_t(it->second)] = int(i);
  }
}

void dropLowMappingQuality(std::vector<ReadClip>& clips, int32_t minMapQual) {
  clips.erase(std::remove_if(clips.begin(), clips.end(),
                             [&](const ReadClip& c) { return int(c.read->mapq) < minMapQual; }),
              clips.end());
}

bool clipUsable(const ReadClip& c, int32_t normalIndex, int32_t minMapQual) {
  if (c.eoff - c.soff < 30) return false;
  const Read& r = *c.read;
  const int32_t sample = r.rg ? r.rg->sampleIndex : -1;
  if (sample == normalIndex) return true;
  return int(r.mapq) >= minMapQual && !(r.flagWord() & 0x10000u);
}

void callSettings(RegionCaller::CallParams& cp) { cp.realignMargin = 0.0001; }

}  // namespace vazu
