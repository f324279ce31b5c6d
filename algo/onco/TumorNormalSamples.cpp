/*
 * Settles which sample indexes of a read header stand for the tumor and the normal, or throws
 * InvalidArgument. pickTumorNormal scans the read groups once and then judges the result;
 * refuseSameTumorNormal checks the names beforehand, and samplesOtherThan words the last error.
 * Both indexes must come in negative, since 0 or more counts as already found.
 */
#include "algo/onco/TumorNormalSamples.h"

#include <set>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"

namespace onco {

std::string samplesOtherThan(const ReadFileHeader* rh, int32_t tumorIndex, int32_t normalIndex) {
  std::string out;
  if (!rh) return out;
  std::set<std::string> seen;
  for (const ReadGroup& rg : rh->readGroups) {
    if (rg.sampleIndex < 0 || rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex) continue;
    std::string item = std::string("\"") + (rg.sample ? rg.sample : "") + "\"";
    if (rg.input >= 0 && static_cast<size_t>(rg.input) < rh->inputs.size() && rh->inputs[rg.input])
      item += " (read group " + std::string(rg.id ? rg.id : "") + " of " + rh->inputs[rg.input]->path + ")";
    // Groups of one sample are listed separately when their id or file differs; only identical
    // texts collapse.
    if (!seen.insert(item).second) continue;
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

void refuseSameTumorNormal(const std::string& algo, const std::string& tumorSample, const std::string& normalSample) {
  if (normalSample.empty() || normalSample != tumorSample) return;
  throw InvalidArgument(algo + ": the tumor and the normal sample are the same, \"" + tumorSample +
                        "\": give the normal its own SM name with --normal_sample");
}

void pickTumorNormal(const std::string& algo, const ReadFileHeader* rh, bool detectPon, std::string& tumorSample,
                     const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex, bool renameTumor) {
  // With equal names each match would go to the tumor branch, which is tested first, and the
  // normal would never be found.
  if (!detectPon) refuseSameTumorNormal(algo, tumorSample, normalSample);
  bool unused = false;
  if (rh) {
    for (const ReadGroup& rg : rh->readGroups) {
      const int32_t s = rg.sampleIndex;
      // Further groups of a sample already picked are passed over: under detectPon, indexes 0, 0,
      // 1 take the first, skip the second and throw at the third.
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
  // Held back until the scan is over, so that both indexes are final and a missing tumor or normal
  // is reported first.
  if (unused)
    throw InvalidArgument(algo + ": the input bam file has SM tags that are not being used: " +
                          samplesOtherThan(rh, tumorIndex, normalIndex) + " (only --tumor_sample and --normal_sample are read)");
}

}  // namespace onco
