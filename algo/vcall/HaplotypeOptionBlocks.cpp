/*
 * Supplies blocks of option rows and the code that writes parsed values into a caller's settings.
 * The two apply functions compare the option name with a fixed set and return false for a name
 * they do not own, so a caller can try one block after another. Values are converted by shared
 * helpers that receive the algorithm and option names along with the limits. The germline blocks
 * only supply rows. Row names and the strings compared in the apply functions must be kept the
 * same by hand.
 */
#include "algo/vcall/HaplotypeOptionBlocks.h"

#include <unistd.h>

#include <cstdlib>

#include "algo/vcall/videdirozu/Videdirozu.h"
#include "base/exception.h"
#include "base/strutil.h"

namespace hapopts {

namespace {

// Shared by assemblyRows and germlineCallRows, so both show the same help text.
const OptionSet::Entry kMinBaseQualRow = {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"};


}  // namespace

int32_t byteQuality(const std::string& algo, const std::string& opt, const std::string& value) {
  return optionInt(algo, opt, value.c_str(), 0, 255);
}

OptionSet::Rows assemblyRows(const AssemblyHelp& help) {
  return {
      kMinBaseQualRow,
      {"pcr_indel_model", 1, 0, help.pcrIndelModel},
      {"phasing", 1, 0, help.phasing},
      {"phmm_chunk_size", 1, 0, nullptr},
      {"phmm_param", 1, 0, nullptr},
      {"prune_factor", 1, 0, help.pruneFactor},
      {"assemble_mode", 1, 0, nullptr},
      {"resample_depth", 1, 0, nullptr},
      {"resample_read_len", 1, 0, nullptr},
  };
}

// The settings object is const but its members are references, so each assignment lands in the
// caller's own variable. An unmatched name changes nothing.
bool applyAssemblyOption(const std::string& algo, const std::string& opt, const std::string& v,
                         const AssemblySettings& s) {
  if (opt == "min_base_qual") {
    s.minBaseQual = s.asmMinBaseQual = byteQuality(algo, opt, v);
  } else if (opt == "pcr_indel_model") {
    // A model name wins over a file of the same name. Choosing a name clears any file set earlier,
    // while choosing a file leaves the model number as it was, so a non-empty pcrIndelModelFile is
    // what marks the file as chosen. The access call tests only that the path exists, not that it
    // can be read.
    const int m = Videdirozu::parsePcrIndelModel(v.c_str());
    if (m >= 0) {
      s.pcrIndelModel = m;
      s.pcrIndelModelFile.clear();
    } else if (access(v.c_str(), F_OK) == 0) {
      s.pcrIndelModelFile = v;
    } else {
      throw InvalidArgument(algo + ": invalid PCR indel model " + v);
    }
  } else if (opt == "phasing") {
    s.phasing = optionInt(algo, opt, v.c_str(), 0, 1) != 0;
  } else if (opt == "phmm_chunk_size") {
    s.phmmChunkSize = optionInt(algo, opt, v.c_str(), 0);
  } else if (opt == "phmm_param") {
    // Repeated options add up: "a=1" followed by "b=2" gives "a=1,b=2", the comma-separated form
    // that PairHMM::parseParams splits.
    if (!s.phmmParam.empty()) s.phmmParam += ",";
    s.phmmParam += v;
  } else if (opt == "prune_factor") {
    s.pruneFactor = optionInt(algo, opt, v.c_str(), 0, kMaxPruneFactor);
    // The flag follows the latest value: 0 turns adaptive pruning on, and a later 3 turns it off
    // again. Callers that keep no such flag pass null.
    if (s.adaptivePruning) *s.adaptivePruning = s.pruneFactor == 0;
  } else if (opt == "assemble_mode") {
    s.assembleMode = optionInt(algo, opt, v.c_str(), 0);
  } else if (opt == "resample_depth") {
    s.resampleDepth = optionInt(algo, opt, v.c_str(), 0);
  } else if (opt == "resample_read_len") {
    s.resampleReadLen = optionInt(algo, opt, v.c_str(), 0);
  } else {
    return false;
  }
  return true;
}

// A row added here also needs a branch in applyFeatureGraphOption, which otherwise returns false
// for it.
OptionSet::Rows featureGraphRows() {
  return {
      {"fg_min_base_qual", 1, 0, nullptr},        {"fg_min_depth", 1, 0, nullptr},
      {"fg_min_indel_support", 1, 0, nullptr},    {"fg_min_indel_ratio", 1, 0, nullptr},
      {"fg_min_snp_support", 1, 0, nullptr},      {"fg_min_snp_ratio", 1, 0, nullptr},
      {"fg_min_scaffold_support", 1, 0, nullptr}, {"fg_max_haplotype", 1, 0, nullptr},
      {"fg_extend_softclip", 1, 0, nullptr},      {"fg_extend_softclip_thresh", 1, 0, nullptr},
  };
}

// The PCR indel text is borrowed from the assembly block, but the pruning text is separate because
// the default here is 2, not the adaptive 0.
OptionSet::Rows germlineCallRows(const char* phasingHelp) {
  return {
      {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
      {"given", 1, 0, "Call only the variants given in a vcf file"},
      {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
      {"indel_heterozygosity", 1, 0, nullptr},
      {"kmer_sizes", 1, 0, nullptr},
      {"kmer_missing_rate", 1, 0, nullptr},
      {"merge", 0, 0, nullptr},
      {"max_alt_alleles", 1, 0, nullptr},
      kMinBaseQualRow,
      {"min_map_qual", 1, 0, nullptr},
      {"pcr_indel_model", 1, 0, kConservativeAdaptiveHelp.pcrIndelModel},
      {"phasing", 1, 0, phasingHelp},
      {"phmm_chunk_size", 1, 0, nullptr},
      {"phmm_param", 1, 0, nullptr},
      {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
      {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
  };
}

OptionSet::Rows germlineSampleRows() {
  return {
      {"refconf_margin", 1, 0, nullptr},
      {"snp_heterozygosity", 1, 0, nullptr},
      {"sample", 1, 0, nullptr},
  };
}

OptionSet::Rows germlineAssemblyRows() {
  OptionSet::Rows rows = {
      {"assemble_mode", 1, 0, nullptr},
      {"assemble_qlen", 1, 0, nullptr},
      {"resample_depth", 1, 0, nullptr},
      {"resample_read_len", 1, 0, nullptr},
  };
  // Held in a local because both iterators passed to insert must come from one vector; two calls
  // to featureGraphRows would give iterators into different ones.
  const OptionSet::Rows fg = featureGraphRows();
  rows.insert(rows.end(), fg.begin(), fg.end());
  rows.insert(rows.end(), {
                              {"bam_output", 1, 0, nullptr},
                              {"max_region_size", 1, 0, nullptr},
                              {"region_extension", 1, 0, nullptr},
                          });
  return rows;
}

// Values stored as uint32_t are first limited to 0 or more, so the cast cannot turn a negative
// number into a huge one. The two ratios are limited to 0 through 1. fg_extend_softclip is on only
// for the value 1; another accepted integer switches it off rather than raising an error.
bool applyFeatureGraphOption(const std::string& algo, const std::string& opt, const std::string& v,
                             FeatureGraphAssembler::Param& fg) {
  if (opt == "fg_min_base_qual") fg.minBaseQual = uint32_t(byteQuality(algo, opt, v));
  else if (opt == "fg_min_depth") fg.minDepth = optionInt(algo, opt, v.c_str(), 0);
  else if (opt == "fg_min_indel_support") fg.minIndelSupport = optionInt(algo, opt, v.c_str(), 0);
  else if (opt == "fg_min_indel_ratio") fg.minIndelRatio = optionDouble(algo, opt, v.c_str(), 0, 1);
  else if (opt == "fg_min_snp_support") fg.minSnpSupport = optionInt(algo, opt, v.c_str(), 0);
  else if (opt == "fg_min_snp_ratio") fg.minSnpRatio = optionDouble(algo, opt, v.c_str(), 0, 1);
  else if (opt == "fg_min_scaffold_support") fg.minScaffoldSupport = uint32_t(optionInt(algo, opt, v.c_str(), 0));
  else if (opt == "fg_max_haplotype") fg.maxHaplotypes = uint32_t(optionInt(algo, opt, v.c_str(), 0));
  else if (opt == "fg_extend_softclip") fg.extendSoftClip = optionInt(algo, opt, v.c_str()) == 1;
  else if (opt == "fg_extend_softclip_thresh") fg.extendSoftClipThresh = optionInt(algo, opt, v.c_str());
  else return false;
  return true;
}

}  // namespace hapopts
