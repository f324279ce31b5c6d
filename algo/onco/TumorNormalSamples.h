// Picking the tumor and the normal sample among the read groups of the
// merged read input, shared by the tumor/normal callers.
#pragma once

#include <cstdint>
#include <string>

struct ReadFileHeader;

namespace onco {

// Walks the read groups in header order. With detectPon the first sample
// becomes the tumor (tumorSample receives its name, or only when empty
// without renameTumor) and a second one fails;
// otherwise SM equal to tumorSample is the tumor, SM equal to normalSample
// the normal (empty: tumor-only mode) and any other SM fails. Failures are
// InvalidArgument with algo followed by ": multiple tumor sample id",
// ": multiple normal sample id", ": tumor sample SM tag \"...\" is not
// present in the bam file", ": normal sample SM tag \"...\" is not present
// in the bam file" or ": the input bam file has SM tags that are not being
// used".
void pickTumorNormal(const std::string& algo, const ReadFileHeader* header, bool detectPon, std::string& tumorSample,
                     const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex,
                     bool renameTumor = true);

}  // namespace onco
