// Option rows that the tumor/normal haplotype callers share: samples,
// germline and panel-of-normals resources, the LOD thresholds,
// contamination, read-threading pruning and given alleles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"

namespace onco {

// Reads the options of argv with opts (reset afterwards): take(row name,
// argument or null) for each, a short form under its row's name; one not in
// the table throws InvalidArgument "<algo>: unknown option ". Returns the
// index of the first positional argument.
int readOptionArgs(OptionSet& opts, const std::string& algo, int argc, char** argv,
                   const std::function<void(const char*, const char*)>& take);

// callPonSitesHelp: the help of call_pon_sites; trimAdaptor: list the
// trim_adaptor row (before trim_soft_clip).
OptionSet::Rows somaticCallerRows(const char* callPonSitesHelp, bool trimAdaptor);

// The record of a tumor/normal caller these rows fill besides its
// parameters, with the samples' read-group indexes, the run's callable
// count and the count of the loci the tumor covers without a normal read.
struct SomaticInputs {
  std::string tumorSample, normalSample;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::string germlineVcf;
  std::vector<std::string> ponPaths;  // the last pon only
  std::string bamOutput;
  uint64_t callableTotal = 0;
  uint64_t normalUncoveredTotal = 0;
  int32_t trimItrErrors = 1;
  bool merging = false;
};

// The caller's fields these rows set. The rows each caller reads its own
// way stay with it: kmer_sizes, min_map_qual, germline_vcf, given,
// trim_adaptor and the rows read by no rule.
struct SomaticSettings {
  SomaticInputs& inputs;  // samples, pon, bam_output, merge, trim_itr_errors
  std::string& readFlagMaskText;
  bool& callPonSites;
  bool& detectPon;
  bool& independentMates;
  bool& givenIncludeAll;
  int32_t& maxMnpDistance;  // below 0: 0
  double& defaultAfTumorNormal;  // default_af sets both
  double& defaultAfTumorOnly;
  double& maxGermlineAf;
  float& minInitTumorLod;
  float& minNormalLod;
  double& minTumorLod;
  double& maxErrorPerRead;
  double& tumorContaminationFrac;
  double& normalContaminationFrac;
  int32_t& contaminationDownsampleMode;
  double& pruneInitErr;
  double& pruneMinLod;
  double& pruneMinSeedLod;
  int32_t& pruneMaxVars;
  int32_t& callableDepth;
  uint32_t& readClipFlags;  // trim_soft_clip sets bit 1
};
// Applies one option of these rows; false when opt is none of them or one
// the caller reads itself.
// Numbers are read whole and in range (optionInt, optionDouble); algo names
// the caller in the message of a value refused.
bool applySomaticOption(const std::string& algo, const std::string& opt, const std::string& value,
                        const SomaticSettings& s);

}  // namespace onco
