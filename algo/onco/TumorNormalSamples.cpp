#include "algo/onco/TumorNormalSamples.h"

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"

namespace onco {

void pickTumorNormal(const std::string& algo, const ReadFileHeader* rh, bool detectPon, std::string& tumorSample,
                     const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex, bool renameTumor) {
  bool unused = false;
  if (rh) {
    for (const ReadGroup& rg : rh->readGroups) {
      const int32_t s = rg.sampleIndex;
      if (s >= 0 && (s == tumorIndex || s == normalIndex)) continue;
      const char* sm = rg.sample ? rg.sample : "";
      if (detectPon || sm == tumorSample) {
        if (tumorIndex >= 0) throw InvalidArgument(algo + ": multiple tumor sample id");
        tumorIndex = s;
        if (detectPon && (renameTumor || tumorSample.empty())) tumorSample = sm;
      } else if (sm == normalSample) {
        if (normalIndex >= 0) throw InvalidArgument(algo + ": multiple normal sample id");
        normalIndex = s;
      } else {
        unused = true;
      }
    }
  }
  if (tumorIndex < 0 && tumorSample.empty())
    throw InvalidArgument(algo + ": Missing tumor sample name (option --tumor_sample)");
  if (tumorIndex < 0)
    throw InvalidArgument(algo + ": tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
  if (!normalSample.empty() && normalIndex < 0)
    throw InvalidArgument(algo + ": normal sample SM tag \"" + normalSample + "\" is not present in the bam file");
  if (unused) throw InvalidArgument(algo + ": the input bam file has SM tags that are not being used");
}

}  // namespace onco
