// VAzuvuvivoza: options, construction, set-up, priors and header.
#include "algo/onco/VAzuvuvivoza/VAzuvuvivoza.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "algo/onco/TumorNormalOptions.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "algo/vcall/videdirozu/Videdirozu.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// Turns the command line into either a ready calling run or a merge of partial outputs. The
// constructor gathers the options in a map and passes it to parseOptions, which fills param and
// setup and then merges and returns, or sets up the inputs and builds the tables that depend on
// the options. init fills the genotype priors before the base class set-up, and addHeaderLines
// declares extra fields according to filter_bits. newEngine hands engines a pointer back to this
// object.
TemplateAlgoBuilder<VAzuvuvivoza> vzBuilder("VAzuvuvivoza", "VAzuvuvivoza");

// Shared assembly and feature-graph rows come first, then the caller's own. A name listed here is
// only accepted on the command line; its effect comes from a branch in parseOptions or from the
// shared option helpers, so a new row needs one of these as well.
const OptionSet::Rows kOptions = OptionSet::compose({
    hapopts::assemblyRows({
        "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)",
        "Disable/enable phasing: 0 or 1 (default: 1)",
        "Pruning factor in the kmer graph (default: 2)",
    }),
    hapopts::featureGraphRows(),
    {
        {"normal_sample", 1, 0, "Normal sample name"},
        {"tumor_sample", 1, 0, "Tumor sample name"},
        {"dbsnp", 1, 'd', "dbSNP file"},
        {"cosmic", 1, 0, "Cosmic file"},
        {"pon", 1, 0, "Panel-of-normal file"},
        {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
        {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
        {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
        {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
        {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
        {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
        {"max_normal_alt_cnt", 1, 0, nullptr},
        {"max_normal_alt_qsum", 1, 0, nullptr},
        {"max_normal_alt_frac", 1, 0, nullptr},
        {"min_tumor_allele_frac", 1, 0, nullptr},
        {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
        {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
        {"contamination_downsample_mode", 1, 0, nullptr},
        {"kmer_sizes", 1, 0, nullptr},
        {"min_map_qual", 1, 0, nullptr},
        {"output_original_names", 0, 0, nullptr},
        {"no_mapq_cap", 1, 0, nullptr},
        {"ignore_normal_lod_loc", 1, 0, nullptr},
        {"filter_str_contraction", 1, 0, nullptr},
        {"filter_clustered_read_position", 1, 0,
         "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
        {"min_pir_median", 1, 0,
         "Threshold of median read position for clustered \nread position filter (default: 10.)"},
        {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
        {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
        {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
        {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
        {"max_error_per_read", 1, 0, nullptr},
        {"clip_by_minbq", 1, 0, nullptr},
        {"filter_t_alt_frac", 1, 0, nullptr},
        {"min_normalLOD_active", 1, 0, nullptr},
        {"max_normalAlt_active", 1, 0, nullptr},
        {"area_info", 1, 0, nullptr},
        {"merge", 0, 0, nullptr},
        {"read_flag_mask", 1, 0, nullptr},
        {"bam_output", 1, 0, nullptr},
        {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    },
});

}  // namespace

// The base part is constructed first, so these assignments replace whatever defaults it set.
// parseOptions runs later and can override them.
VAzuvuvivoza::Param::Param() {
  min_tumor_allele_frac = 0.00001f;
  max_normal_alt_cnt = 1;
  min_base_qual = 10;
  min_base_qual_asm = 10;
  resample_depth = 10000;
  pcr_indel_model = 1;
  kmer_sizes = {10, 25};
  // This is a plain assignment, so the other switches in filter_bits start off.
  filter_bits = kFilterStrContraction;
  fg.minBaseQual = 15;
  fg.extendSoftClipThresh = -10;
  // The trim_soft_clip option adds bit 1 to this value, giving 3, and leaves bit 2 set.
  trim_flags = 2;
}

VAzuvuvivoza::VAzuvuvivoza(const AlgoContext& c, int argc, char** argv) : VAzuvuvivozaNovoBase(c, argv[0]) {
  setup.command_line = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
  addCommandLineHeader(setup.command_line);
  OptionSet opts;
  opts.addTable(kOptions.data());
  const std::string usage =
      usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]");
  // After printing help the object stays unconfigured: parseOptions is not run and called remains
  // false.
  if (printHelp(opts, usage)) {
    opts.reset();
    return;
  }
  std::map<std::string, std::string> options;
  // An option without a value is stored as an empty string, so std::string is not built from a
  // null pointer. The result is the index of the first positional argument, from which the count
  // and start of the remaining ones are derived.
  const int rest =
      onco::readOptionArgs(opts, name, argc, argv, [&](const char* k, const char* v) { options[k] = v ? v : ""; });
  parseOptions(options, argc - rest, argv + rest, true);
}

VAzuvuvivoza::~VAzuvuvivoza() = default;

// Works in two stages: the options are applied to param and setup one by one, then the positional
// arguments decide between merging and calling. Values are written as they are read, so an
// exception can leave both structures partly changed.
void VAzuvuvivoza::parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args,
                                bool rejectUnknown) {
  Param& P = param;

  // The conversion helpers below capture this pointer by reference and dereference it for the
  // option name, so the loop must set it before calling one of them.
  const std::string* current = nullptr;  // the option being read
  // The default lower limit is 0, so an option that may take negative values has to pass its own
  // range, as lod and flag do.
  auto toInt = [&](const std::string& v, int32_t lo = 0, int32_t hi = INT32_MAX) {
    return optionInt(name, *current, v.c_str(), lo, hi);
  };
  auto toReal = [&](const std::string& v, double lo = 0, double hi = DBL_MAX) {
    return optionDouble(name, *current, v.c_str(), lo, hi);
  };
  auto fraction = [&](const std::string& v) { return toReal(v, 0, 1); };
  auto lod = [&](const std::string& v) { return toReal(v, -kMaxPhredOption, kMaxPhredOption); };
  // A switch takes the low bit of any integer.
  auto flag = [&](uint8_t bit, const std::string& v) {
    // The bit is cleared before it is set, and the other bits are kept. From 4, switching bit 16
    // with "1" gives 20; with "2" it stays 4, since the low bit of 2 is 0.
    P.filter_bits = uint8_t((P.filter_bits & ~bit) | ((toInt(v, INT32_MIN) & 1) ? bit : 0));
  };
  bool mergeFlag = false;
  const hapopts::AssemblySettings assembly{
      P.min_base_qual, P.min_base_qual_asm, P.pcr_indel_model, P.pcr_indel_model_file, P.phasing, P.phmm_chunk_size,
      P.phmm_param, P.prune_factor, nullptr, P.assemble_mode, P.resample_depth, P.resample_read_len};
  for (const auto& [opt, v] : options) {
    current = &opt;
    // The shared helpers see each option first, and a name they accept does not reach the chain
    // below.
    if (hapopts::applyFeatureGraphOption(name, opt, v, P.fg) || hapopts::applyAssemblyOption(name, opt, v, assembly))
      continue;
    if (opt == "area_info") setup.area_info = v;
    else if (opt == "bam_output") setup.bam_output = v;
    else if (opt == "clip_by_minbq") P.clip_by_minbq = toInt(v, 0, 1) != 0;
    else if (opt == "contamination_downsample_mode") P.contamination_downsample_mode = toInt(v);
    else if (opt == "cosmic") setup.cosmic.assign(1, v);
    else if (opt == "dbsnp") {
      setup.dbsnp = v;
      // The contig check happens while options are read, so an incompatible file stops the run
      // before setupInputs.
      if (!checkVcfAgainstReference(ctx->reference, v.c_str(), false))
        throw InvalidArgument(name + ": Contigs in vcf " + v + " are not compatible with reference");
    } else if (opt == "detect_pon") P.detect_pon = true;
    else if (opt == "filter_clustered_read_position") flag(kFilterClusteredReadPosition, v);
    else if (opt == "filter_str_contraction") flag(kFilterStrContraction, v);
    else if (opt == "filter_strand_bias") flag(kFilterStrandBias, v);
    else if (opt == "filter_t_alt_frac") P.filter_t_alt_frac = fraction(v);
    else if (opt == "ignore_normal_lod_loc") flag(kIgnoreNormalLodLoc, v);
    else if (opt == "kmer_sizes") {
      if (!Videdirozu::parseKmerSizes(v.c_str(), P.kmer_sizes)) throw InvalidArgument(name + ": kmer size list " + v);
    } else if (opt == "max_error_per_read") P.max_error_per_read = toReal(v);
    else if (opt == "max_normalAlt_active") P.max_normalAlt_active = toInt(v);
    else if (opt == "max_normal_alt_cnt") P.max_normal_alt_cnt = toInt(v);
    else if (opt == "max_normal_alt_frac") P.max_normal_alt_frac = fraction(v);
    else if (opt == "max_normal_alt_qsum") P.max_normal_alt_qsum = toInt(v);
    else if (opt == "merge") mergeFlag = true;
    else if (opt == "min_dbsnp_normal_lod") P.min_dbsnp_normal_lod = float(lod(v));
    else if (opt == "min_init_normal_lod") P.min_init_normal_lod = lod(v);
    else if (opt == "min_init_tumor_lod") P.min_init_tumor_lod = float(lod(v));
    else if (opt == "min_map_qual") {
      // One option sets three limits: the general one, the one for activity and the one in the
      // feature-graph settings.
      P.min_map_qual = P.active_min_map_qual = toInt(v, 0, 255);
      P.fg.minMapQual = uint32_t(P.min_map_qual);
    } else if (opt == "min_normalLOD_active") P.min_normalLOD_active = lod(v);
    else if (opt == "min_normal_lod") P.min_normal_lod = lod(v);
    else if (opt == "min_pir_mad") P.min_pir_mad = toReal(v);
    else if (opt == "min_pir_median") P.min_pir_median = toReal(v);
    else if (opt == "min_strand_bias_lod") P.min_strand_bias_lod = float(lod(v));
    else if (opt == "min_strand_bias_power") P.min_strand_bias_power = float(fraction(v));
    else if (opt == "min_tumor_allele_frac") P.min_tumor_allele_frac = float(fraction(v));
    else if (opt == "min_tumor_lod") P.min_tumor_lod = float(lod(v));
    else if (opt == "no_mapq_cap") flag(kNoMapqCap, v);
    else if (opt == "normal_contamination_frac") P.normal_contamination_frac = fraction(v);
    else if (opt == "normal_sample") setup.normal_sample = v;
    else if (opt == "pon") setup.pon.assign(1, v);
    else if (opt == "read_flag_mask") P.read_flag_mask_text = v;
    else if (opt == "trim_soft_clip") P.trim_flags |= 1;
    else if (opt == "tumor_contamination_frac") P.tumor_contamination_frac = fraction(v);
    else if (opt == "tumor_sample") setup.tumor_sample = v;
    else {
      // output_original_names: in the table, not handled.
      perror(opt.c_str());
      // When unknown names are tolerated, the name is still printed to stderr and the loop goes on
      // with the next option.
      if (rejectUnknown) throw InvalidArgument(name + ": unknown option");
    }
  }
  merging = mergeFlag;
  if (nargs < 1) throw InvalidArgument(name + ": missing output file");
  // The first positional argument is the output. Further ones are allowed only for a merge, where
  // they are the partial files.
  if (!merging && nargs > 1) throw InvalidArgument(name + ": extra argument after output");
  setup.output = args[0];
  output = args[0];
  if (merging) {
    if (ctx->mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (nargs < 2) throw InvalidArgument(name + ": no partial files for merge");
    // The output is skipped: with three arguments, the last two are merged.
    mergePartialFiles(nargs - 1, args + 1);
    // A merge ends here, so none of the tables below are built and called stays false.
    return;
  }
  // An empty list must stop here, because the minimum taken below would dereference the end of an
  // empty range.
  if (P.kmer_sizes.empty()) throw InvalidArgument(name + ": kmer size list ");
  setupInputs(P, setup);
  // The mask option was stored as text only. Its numeric value is taken from the shared settings,
  // and only after setupInputs has received that text through P.
  param.read_flag_mask = common.read_flag_mask;
  // The table depends on min_strand_bias_lod, so it can be built only once the options have been
  // applied.
  strandBias.init(param.strand_bias_depth, param.strand_bias_error, 0, double(param.min_strand_bias_lod), 0);
  table.buildPloidyTable(2);
  // Pruning thresholds are estimated for the smallest size in the list, which need not be sorted;
  // with the default 10 and 25 this is 10.
  const int k0 = *std::min_element(P.kmer_sizes.begin(), P.kmer_sizes.end());
  MultiKmerAssembler::estimateThresholds(k0, P.prune_factor, asmParams, 30, 0.25, 1e-9, 80.0);
  // Indels and repeats get 75 of padding against 20 for SNPs.
  trimmer.indelPadding = 75;
  trimmer.snpPadding = 20;
  trimmer.strPadding = 75;
  trimmer.maxExtension = 100;
  // Set last, so it is true only after the whole calling set-up went through without an exception.
  called = true;
}

// Entry i gets log10(h / i), and entry 0 the log10 of the probability left over. For three entries
// and h = 0.001 these are -3 and about -3.301; the sum is 0.0015, so entry 0 is log10(0.9985),
// about -0.00065. The sum of the h / i terms must stay below 1 for that logarithm to be finite.
double VAzuvuvivoza::fillPriors(std::vector<double>& priors, double h) {
  const size_t n = priors.size();
  double s = 0;
  for (size_t i = 1; i < n; ++i) {
    priors[i] = std::log10(h / double(i));
    s += h / double(i);
  }
  // An empty vector has no entry 0 to write, so it returns before the assignment.
  if (n == 0) return 0;
  priors[0] = n < 2 ? 0.0 : std::log10(1 - s);
  return priors[0];
}

void VAzuvuvivoza::init() {
  // Without a traversal, as in a merge or a help request, neither the priors nor the base set-up
  // are needed.
  if (ctx->mode == NonTraversal || ctx->mode == Help) return;
  snpPriors.assign(2, {});
  indelPriors.assign(2, {});
  // Three entries cover allele counts 0 to 2 and five cover 0 to 4. The sizes must be set before
  // fillPriors, which takes the number of classes from the vector.
  snpPriors[0].resize(3);
  snpPriors[1].resize(5);
  indelPriors[0].resize(3);
  indelPriors[1].resize(5);
  for (auto& v : snpPriors) fillPriors(v, 0.001);
  // Indels use an eighth of the SNP heterozygosity, which lowers each of their non-reference
  // priors by log10(8), about 0.9.
  for (auto& v : indelPriors) fillPriors(v, 0.000125);
  // The base set-up runs last, so the priors are already filled when it starts.
  VAzuvuvivozaNovoBase::init();
}

void VAzuvuvivoza::addHeaderLines() {
  VAzuvuvivozaNovoBase::addHeaderLines();
  header.addFormat("DP", "1", "Integer",
                   "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  // The filter and its four offset annotations are declared only when the switch is on. The
  // identifier has to match the name siteFilters inserts, or records would carry an undeclared
  // filter.
  if (param.filter_bits & kFilterClusteredReadPosition) {
    header.addEntry("FILTER", "clustered_read_position", "Description",
                    "\"Evidence for somatic variant clusters near the ends of reads\"", nullptr);
    for (const char* k : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
      addInfoAnnotation(k);
  }
  if (param.filter_bits & kFilterStrandBias) {
    header.addEntry("FILTER", "strand_artifact", "Description",
                    "\"Evidence for alt allele comes from one read direction only\"", nullptr);
    static const char* const kInfo[][2] = {{"TLOD_FWD", "TLOD from forward reads only"},
                                           {"TLOD_REV", "TLOD from reverse reads only"},
                                           {"TUMOR_SB_POWER_FWD", "Strand bias power for forward reads"},
                                           {"TUMOR_SB_POWER_REV", "Strand bias power for reverse reads"}};
    // The description is wrapped in double quotes here because the table holds bare text, unlike
    // the literals passed to addEntry and addFormat.
    for (const auto& i : kInfo) header.addInfo(i[0], "1", "Float", ("\"" + std::string(i[1]) + "\"").c_str());
  }
}

// The engine keeps using this object through vz(), so the algorithm must outlive the engines it
// creates.
Algo::Engine* VAzuvuvivoza::newEngine(const AlgoContext& c) { return new Engine(c, this); }
