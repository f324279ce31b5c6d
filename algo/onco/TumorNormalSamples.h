// Picking the tumor and the normal sample among the read groups of the
// merged read input, shared by the tumor/normal callers.
#pragma once

#include <cstdint>
#include <string>

class ReadFileHeader;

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
// used" followed by the samples (samplesOtherThan); without detectPon a
// normal sample equal to the tumor sample fails first
// (refuseSameTumorNormal).
// The samples of the read groups that are neither tumorIndex nor
// normalIndex, each with a read group and the file holding it:
// "\"S2\" (read group g2 of t.bam)", comma-separated; empty when none.
std::string samplesOtherThan(const ReadFileHeader* header, int32_t tumorIndex, int32_t normalIndex);
// InvalidArgument when a normal sample is named and equals the tumor sample.
void refuseSameTumorNormal(const std::string& algo, const std::string& tumorSample, const std::string& normalSample);

void pickTumorNormal(const std::string& algo, const ReadFileHeader* header, bool detectPon, std::string& tumorSample,
                     const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex,
                     bool renameTumor = true);

}  // namespace onco
