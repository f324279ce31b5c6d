// The region-calculation branch of VAzuvuvivoza (see RegionCalc.h).
#include "algo/onco/VAzuvuvivoza/RegionCalc.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace vazu {

// Gathers, filters and grades the read clips of a region, adjusts settings of the shared core, and
// prints debug listings. regionClips fills the clips and their mate index together, and the index
// holds positions in the clip vector, so sorting or erasing clips afterwards breaks the links.
// clipUsable judges a clip before scoring, while clipStatus needs the finished likelihoods and
// sets the model-filter bit that calcAreaInfo tests.
void regionClips(Locus start, Locus end, int minBaseQual, bool byMinBq, const std::list<Read*>& reads,
                 std::vector<ReadClip>& clips, std::vector<int>& mate, int clipFlags) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("clip_region");
  ResourceProfiler::Timer timer(counter);
  clips.clear();
  mate.clear();
  if (!byMinBq) {
    getPairedReadClips(start, end, reads, clips, mate);
    return;
  }
  getReadClips(start, end, uint8_t(std::clamp(minBaseQual, 0, 255)), reads, clips, clipFlags);
  std::sort(clips.begin(), clips.end(), compareReadClip);
  mate.assign(clips.size(), -1);
  std::unordered_map<std::string_view, int> first;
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
  // Erasing moves later clips down, so mate positions worked out before this call no longer fit
  // once a clip is dropped.
  clips.erase(std::remove_if(clips.begin(), clips.end(),
                             [&](const ReadClip& c) { return int(c.read->mapq) < minMapQual; }),
              clips.end());
}

bool clipUsable(const ReadClip& c, int32_t normalIndex, int32_t minMapQual) {
  // The length test applies to normal reads as well: a window of 29 bases fails and one of 30
  // passes.
  if (c.eoff - c.soff < 30) return false;
  const Read& r = *c.read;
  const int32_t sample = r.rg ? r.rg->sampleIndex : -1;
  // Normal reads leave here, so neither the mapping quality nor the flag test below affects them.
  if (sample == normalIndex) return true;
  return int(r.mapq) >= minMapQual && !(r.flagWord() & 0x10000u);
}

void clipStatus(const std::vector<ReadClip>& clips, const std::vector<double>& M, size_t H, double maxErrorPerRead,
                std::vector<uint32_t>& status) {
  status.assign(clips.size(), 0);
  for (size_t r = 0; r < clips.size(); ++r) {
    const double* row = M.data() + r * H;
    // A clip whose row starts with NaN was not scored and keeps status 0, with neither filter bit.
    if (H == 0 || std::isnan(row[0])) continue;
    status[r] = CLIP_PASS_BASE_FILTER;
    // The allowance grows with clip length up to the cap. 120 bases give 0.02 x 120 = 2.4, rounded
    // up to 3, so the limit is -12; with maxErrorPerRead 2 it is -8.
    const double limit = std::min(std::ceil(0.02 * (clips[r].eoff - clips[r].soff)), maxErrorPerRead) * -4.0;
    for (size_t h = 0; h < H; ++h)
      if (row[h] >= limit) {
        status[r] |= CLIP_PASS_MODEL_FILTER;
        break;
      }
  }
}

// Writes the margin alone; the other fields of cp keep what the caller put there.
void callSettings(RegionCaller::CallParams& cp) { cp.realignMargin = 0.0001; }

namespace {
char sampleMark(const Read& r, int32_t normalIndex) {
  return (r.rg ? r.rg->sampleIndex : -1) == normalIndex ? 'N' : 'T';
}
}  // namespace

void dumpReads(FILE* out, const std::list<Read*>& reads, int32_t normalIndex) {
  int i = 0;
  for (const Read* r : reads) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", i++, sampleMark(*r, normalIndex), r->name, r->pos + 1, int(r->mapq));
    const uint8_t* b = r->getBases();
    const uint8_t* q = r->getQuals();
    for (int32_t k = 0; k < r->len; ++k) fputc(b[k], out);
    fputc('\t', out);
    // Without qualities the column stays empty but its tabs remain, so the CIGAR text keeps its
    // place in the row.
    for (int32_t k = 0; q && k < r->len; ++k) fputc(q[k] + 33, out);
    fprintf(out, "\t%s\n", r->getCigarString().c_str());
  }
}

void printReadClip(FILE* out, int number, const ReadClip& c, int32_t normalIndex, bool quals) {
  const Read& r = *c.read;
  fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", number, sampleMark(r, normalIndex), r.name, c.sloc + 1, int(r.mapq),
          int(r.flagWord()));
  const uint8_t* b = r.getBases();
  // Only the clip's part [soff, eoff) of the read is printed, unlike dumpReads, which prints the
  // whole read.
  for (int32_t k = c.soff; k < c.eoff; ++k) fputc(b[k], out);
  const uint8_t* q = r.getQuals();
  // When qualities are missing the tab goes too, so such a line has one column fewer.
  if (quals && q) {
    fputc('\t', out);
    for (int32_t k = c.soff; k < c.eoff; ++k) fputc(q[k] + 33, out);
  }
  fputc('\n', out);
}

void clipLine(FILE* out, const char* prefix, int index, const ReadClip& c, int32_t normalIndex) {
  const Read& r = *c.read;
  fprintf(out, "%sR%d %s\t%u\t%d\t%s\t%c\n", prefix, index, r.name, c.sloc + 1, c.eoff - c.soff,
          r.getCigarString().c_str(), sampleMark(r, normalIndex));
}

// Overwrites these seven fields and leaves the rest as they were, so it must run after any code
// that fills the same fields.
void readThreading(AssemblyStep::Settings& rt) {
  rt.minDanglingLength = 0;
  rt.cycleCheckAfterPruning = false;
  rt.adaptivePruning = false;
  rt.pruneInitErr = 0.001;
  rt.pruneMinLod = 1.0;
  rt.pruneMinSeedLod = 4.0;
  rt.pruneMaxVars = 100;
}

}  // namespace vazu
