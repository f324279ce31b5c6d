/*
 * Reads a caller's command line and stores the values that the tumor/normal callers share.
 * somaticCallerRows supplies rows for the option table, readOptionArgs walks argv against a table
 * and hands each match to the take callback under its row name, and applySomaticOption turns such
 * a name and its text into an assignment through the references in SomaticSettings. The functions
 * are tied together by the option names alone, so a name changed in the rows must change in the
 * chain of comparisons too, or applySomaticOption returns false for it.
 */
#include "algo/onco/TumorNormalOptions.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/exception.h"
#include "base/strutil.h"

namespace onco {

int readOptionArgs(OptionSet& opts, const std::string& algo, int argc, char** argv,
                   const std::function<void(const char*, const char*)>& take) {
  int ch, idx = 0;
  // As with getopt_long, 0 stands for a long option whose table position is in idx, -1 for the
  // end, and another value for a short letter that has to be looked up.
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    const char* row = nullptr;
    if (ch == 0) {
      row = opts.getEntries()[size_t(idx)].name;
    } else {
      // The scan does not stop at a match, so of two entries sharing a letter the later would win.
      // A code that fits no entry leaves row null and ends in the exception below.
      for (const OptionSet::Entry& e : opts.getEntries())
        if (e.letter != 0 && e.letter == ch) row = e.name;
    }
    if (!row) {
      opts.reset();
      throw InvalidArgument(algo + ": unknown option ");
    }
    // optarg is null for an option given without an argument, so take must replace it before
    // building the std::string that applySomaticOption expects.
    take(row, optarg);
  }
  // Copied first so that the result does not depend on what reset does to the parser's state.
  const int rest = optind;
  opts.reset();
  return rest;
}


OptionSet::Rows somaticCallerRows(const char* callPonSitesHelp, bool trimAdaptor) {
  OptionSet::Rows rows = {
      {"normal_sample", 1, 0, "Normal sample name"},
      {"tumor_sample", 1, 0, "Tumor sample name"},
      {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency"},
      {"default_af", 1, 0,
       "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, 5e-8 for "
       "tumor-only)"},
      {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)"},
      {"pon", 1, 0, "Panel-of-normal file"},
      {"call_pon_sites", 0, 0, callPonSitesHelp},
      {"detect_pon", 0, 0, nullptr},
      {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)"},
      {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
      {"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit (default: 3.0)"},
      {"tumor_contamination_frac", 1, 0, nullptr},
      {"normal_contamination_frac", 1, 0, nullptr},
      {"contamination_downsample_mode", 1, 0, nullptr},
      {"kmer_sizes", 1, 0, nullptr},
      {"min_map_qual", 1, 0, nullptr},
      {"output_original_names", 0, 0, nullptr},
      {"max_error_per_read", 1, 0, nullptr},
      {"max_mnp_distance", 1, 0, nullptr},
      {"independent_mates", 1, 0, nullptr},
      {"filter_t_alt_frac", 1, 0, nullptr},
      {"merge", 0, 0, nullptr},
      {"read_flag_mask", 1, 0, nullptr},
      {"bam_output", 1, 0, nullptr},
  };
  // The rows are built in two parts because this optional one belongs between bam_output and
  // trim_soft_clip.
  if (trimAdaptor) rows.push_back({"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)"});
  rows.insert(rows.end(), {
      {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
      {"prune_init_err", 1, 0, nullptr},
      {"prune_min_lod", 1, 0, nullptr},
      {"prune_min_seed_lod", 1, 0, nullptr},
      {"prune_max_vars", 1, 0, nullptr},
      {"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics (default 10)"},
      {"trim_itr_errors", 1, 0, nullptr},
      {"given", 1, 0, "Call the variants given in a vcf file, in addition to others"},
      {"given_include_all", 1, 0, nullptr},
  });
  return rows;
}

// s is const, yet the assignments reach the caller's fields: its members are references, and const
// does not extend to the objects they name.
bool applySomaticOption(const std::string& algo, const std::string& opt, const std::string& v,
                        const SomaticSettings& s) {
  // INT32_MIN as lo lifts the lower limit and leaves the meaning to the branch: independent_mates
  // -1 gives true and max_mnp_distance -3 gives 0, while callable_depth -3 is out of range.
  auto toInt = [&](int32_t lo, int32_t hi = INT32_MAX) { return optionInt(algo, opt, v.c_str(), lo, hi); };
  auto fraction = [&] { return optionDouble(algo, opt, v.c_str(), 0, 1); };
  // LODs, held in single precision by some callers.
  auto lod = [&] { return optionDouble(algo, opt, v.c_str(), -kMaxPhredOption, kMaxPhredOption); };
  // Flag rows such as merge ignore v and only switch on; no branch clears them again. Rows with a
  // value overwrite, so min_tumor_lod 3 followed by 5 leaves 5.
  if (opt == "normal_sample") s.inputs.normalSample = v;
  else if (opt == "tumor_sample") s.inputs.tumorSample = v;
  else if (opt == "pon") s.inputs.ponPaths.assign(1, v);
  else if (opt == "bam_output") s.inputs.bamOutput = v;
  else if (opt == "read_flag_mask") s.readFlagMaskText = v;
  else if (opt == "call_pon_sites") s.callPonSites = true;
  else if (opt == "detect_pon") s.detectPon = true;
  else if (opt == "independent_mates") s.independentMates = toInt(INT32_MIN) != 0;
  else if (opt == "given_include_all") s.givenIncludeAll = toInt(INT32_MIN) != 0;
  else if (opt == "merge") s.inputs.merging = true;
  else if (opt == "max_mnp_distance") s.maxMnpDistance = std::max(0, toInt(INT32_MIN));
  else if (opt == "default_af") s.defaultAfTumorNormal = s.defaultAfTumorOnly = fraction();
  else if (opt == "max_germline_af") s.maxGermlineAf = fraction();
  else if (opt == "min_init_tumor_lod") s.minInitTumorLod = float(lod());
  else if (opt == "min_normal_lod") s.minNormalLod = float(lod());
  else if (opt == "min_tumor_lod") s.minTumorLod = lod();
  else if (opt == "max_error_per_read") s.maxErrorPerRead = optionDouble(algo, opt, v.c_str(), 0);
  else if (opt == "tumor_contamination_frac") s.tumorContaminationFrac = fraction();
  else if (opt == "normal_contamination_frac") s.normalContaminationFrac = fraction();
  else if (opt == "contamination_downsample_mode") s.contaminationDownsampleMode = toInt(0);
  else if (opt == "prune_init_err") s.pruneInitErr = fraction();
  else if (opt == "prune_min_lod") s.pruneMinLod = lod();
  else if (opt == "prune_min_seed_lod") s.pruneMinSeedLod = lod();
  else if (opt == "prune_max_vars") s.pruneMaxVars = toInt(0);
  else if (opt == "callable_depth") s.callableDepth = toInt(0);
  else if (opt == "trim_itr_errors") s.inputs.trimItrErrors = toInt(0);
  else if (opt == "trim_soft_clip") s.readClipFlags |= 1;
  else return false;
  return true;
}

}  // namespace onco
