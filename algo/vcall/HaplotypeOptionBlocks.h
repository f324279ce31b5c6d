// Option rows that the haplotype-assembling callers share, each block with
// the code that applies its rows to the caller's settings. A caller composes
// its table from these blocks and its own rows (OptionSet::compose).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"

namespace hapopts {

// A value of 0 to 255 (a base quality); other values throw InvalidArgument
// "<algo>: invalid <opt> <value>".
int32_t byteQuality(const std::string& algo, const std::string& opt, const std::string& value);
// The largest prune factor taken: it is a k-mer count, and the assembler's
// threshold search grows with its square.
constexpr int32_t kMaxPruneFactor = 10000;

// ---- assembly and pair-HMM rows: min_base_qual, pcr_indel_model, phasing,
// phmm_chunk_size, phmm_param, prune_factor, assemble_mode, resample_depth,
// resample_read_len.

// The help texts in which the callers differ (null: the row is not listed).
struct AssemblyHelp {
  const char* pcrIndelModel;
  const char* phasing;
  const char* pruneFactor;
};
// The texts of the callers whose PCR indel model defaults to conservative,
// with phasing not listed and adaptive pruning by default.
inline constexpr AssemblyHelp kConservativeAdaptiveHelp = {
    "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)", nullptr,
    "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)"};
OptionSet::Rows assemblyRows(const AssemblyHelp& help);

// The caller's fields the assembly rows set.
struct AssemblySettings {
  int32_t& minBaseQual;  // min_base_qual sets both
  int32_t& asmMinBaseQual;
  int32_t& pcrIndelModel;  // a model name; a file name goes to pcrIndelModelFile
  std::string& pcrIndelModelFile;
  bool& phasing;
  int32_t& phmmChunkSize;
  std::string& phmmParam;  // each value is appended, comma-separated
  int32_t& pruneFactor;
  bool* adaptivePruning;  // set when prune_factor is 0; null: not kept
  int32_t& assembleMode;
  int32_t& resampleDepth;
  int32_t& resampleReadLen;
};
// Applies one option of the block; false when opt is none of its rows.
bool applyAssemblyOption(const std::string& algo, const std::string& opt, const std::string& value,
                         const AssemblySettings& s);

// ---- feature-graph rows (fg_*), all hidden, into the assembler's record.
OptionSet::Rows featureGraphRows();
bool applyFeatureGraphOption(const std::string& algo, const std::string& opt, const std::string& value,
                             FeatureGraphAssembler::Param& fg);

// ---- rows of the germline haplotype callers (each caller parses them itself:
// their rules for bad values differ).

// genotype_model, given, gq_bands, indel_heterozygosity, kmer_sizes,
// kmer_missing_rate, merge, max_alt_alleles, min_base_qual, min_map_qual,
// pcr_indel_model, phasing (with the caller's help), phmm_chunk_size,
// phmm_param, ploidy, prune_factor.
OptionSet::Rows germlineCallRows(const char* phasingHelp);
// refconf_margin, snp_heterozygosity, sample.
OptionSet::Rows germlineSampleRows();

// The settings of germlineCallRows that the germline callers keep alike
// (defaults are the option defaults).
struct GermlineCallSettings {
  int32_t pruneFactor = 2;
  int32_t minBaseQual = 10;
  int32_t minMapQual = 20;
  int32_t maxAltAlleles = 0;  // 0: derived from the ploidy
  int32_t ploidy = 2;
  int32_t phasing = -1;  // -1: not given
  int32_t phmmChunkSize = 1000;
  int32_t pcrIndelModel = 3;  // 0 NONE .. 3 CONSERVATIVE
};
// The k-mer, resampling and region settings they keep alike; the default
// assembly mode is the caller's own.
struct GermlineAssemblySettings {
  std::vector<int32_t> kmerSizes = {10, 25};
  double kmerMissingRate = 1e-9;
  int32_t assembleMode = 1;
  int32_t resampleDepth = 10000;
  int32_t resampleReadLen = 100;
  int32_t maxRegionSize = 300;
  int32_t regionExtension = 100;
};
// assemble_mode, assemble_qlen, resample_depth, resample_read_len, the
// feature-graph rows, bam_output, max_region_size, region_extension.
OptionSet::Rows germlineAssemblyRows();

}  // namespace hapopts
