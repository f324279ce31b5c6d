#include "algo/onco/TumorNormalOptions.h"

namespace onco {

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

}  // namespace onco
