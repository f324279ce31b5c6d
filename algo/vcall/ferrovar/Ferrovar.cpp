/*
 * Turns a command line into a checked parameter block and runs the life of the caller's outputs
 * around the traversal. The constructor folds in a model bundle's options, parses everything
 * against one option table, then settles the values that depend on several options and builds the
 * pair-HMM, likelihood table and optional writers from them. It returns early for help and for
 * merging, so those objects stay unmade there. init() opens the outputs and starts the scoring
 * hand-off, merge() takes the results shard by shard, and done() closes things in dependency
 * order. The static helpers hold the list syntaxes, margins and activity formulas.
 */
#include "algo/vcall/ferrovar/Ferrovar.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcall/Genotyper.h"
#include "algo/vcall/ferrovar/FerrovarEngine.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "algo/vcall/PairHMM.h"
#include "base/strutil.h"
#include "base/exception.h"
#include "base/logger.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/headertext.h"

namespace {

Logger logger("Ferrovar");

TemplateAlgoBuilder<Ferrovar> ferrovarBuilder("Ferrovar", "Ferrovar");

// Each row gives name, argument kind (0 none, 1 required, 2 optional), short code and help text. A
// new row needs a branch in the constructor's chain, which has no final else, so a name without
// one is parsed and ignored. A new row may also be set by a model bundle unless it is listed in
// kNotFromBundle.
const OptionSet::Rows kOptions = OptionSet::compose({
    {
        {"anchor_length", 1, 0, nullptr},
        {"anchor_thresh", 1, 0, nullptr},
        {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
        {"apply", 1, 0, nullptr},
        {"dbsnp", 1, 'd', "dbSNP file"},
        {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    },
    VariantCallAlgo::confidenceRows(VariantCallAlgo::kEmitModeGvcfHelp),
    {{"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"}},
    hapopts::germlineCallRows("Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"),
    {{"prune_min_depth", 1, 0, nullptr}},
    hapopts::germlineSampleRows(),
    {
        {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 0)"},
        {"trim_large_insert", 1, 0, nullptr},
        {"trim_large_indel", 1, 0, nullptr},
        {"trim_long_str", 1, 0, nullptr},
        {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
        {"trim_str_errors", 1, 0, nullptr},
    },
    hapopts::germlineAssemblyRows(),
    {
        {"active_metric", 1, 0, nullptr},
        {"active_thresh", 1, 0, nullptr},
        {"mk_expect_dcov", 1, 0, nullptr},
        {"output_assemble_metric", 0, 0, nullptr},
        {"min_base_qual_asm", 1, 0, nullptr},
        {"read_flag_mask", 1, 0, nullptr},
        {"coalign_hap", 1, 0, nullptr},
        {"local_prune", 1, 0, nullptr},
        {"check_softclip_len", 1, 0, nullptr},
        {"mk_estimate_param", 1, 0, nullptr},
        {"mk_max_hapcnt", 1, 0, nullptr},
        {"mk_avg_bq", 1, 0, nullptr},
        {"mk_max_init_hapcnt", 1, 0, nullptr},
        {"mk_max_indel_len", 1, 0, nullptr},
        {"corr_kmer_size", 1, 0, nullptr},
        {"corr_max_paths", 1, 0, nullptr},
        {"corr_prune_factor", 1, 0, nullptr},
    },
});

// Options a model bundle may not set: outputs, inputs and actions.
const char* const kNotFromBundle[] = {"apply", "bam_output", "given", "dbsnp", "merge"};

// The position in this array is the model code handed to PairHMM, so the order matters, and the
// loop bound in pcrModelCode must follow the length.
const char* const kPcrModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

// Matches the whole word without regard to case: "conservative" gives 3. A text that is no model
// word gives -1, which callers take as a file name or refuse.
int pcrModelCode(const char* text) {
  for (int i = 0; i < 4; ++i)
    if (!strcasecmp(text, kPcrModels[i])) return i;
  return -1;
}

// Walks the option table up to its closing entry with a null name and keeps what kNotFromBundle
// does not list, so the allowed names follow the table by themselves.
std::vector<std::string> bundleAllowList() {
  std::vector<std::string> out;
  for (const OptionSet::Entry* e = kOptions.data(); e->name; ++e) {
    bool refused = false;
    for (const char* n : kNotFromBundle) refused |= !strcmp(n, e->name);
    if (!refused) out.push_back(e->name);
  }
  return out;
}

// True for anything stat can reach, directories included; a failed stat for whatever reason counts
// as absent.
bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The debug level of the environment's debug locations (0 when unset).
int debugLevelFromEnv() {
  // The number after the first '#' is the level: "x#3" gives 3, a text without '#' gives 1, and a
  // '#' with no number after it gives 0.
  const char* env = getenv("dbgloc");
  if (!env) return 0;
  const char* hash = strchr(env, '#');
  return hash ? int(strtol(hash + 1, nullptr, 10)) : 1;
}

}  // namespace

// ------------------------------------------------------------ helpers

bool Ferrovar::parseRepeatSpans(const char* text, std::vector<int32_t>& spans) {
  // Values are gathered here and moved to spans only at the end, so a malformed list leaves the
  // caller's spans as they were. Example: "1,0,4,0" loses its last 0, unit 1 is raised from 1 to 2
  // and unit 3 from 4 to 6, which gives {2, 2, 0, 6}.
  std::vector<int32_t> items;
  const char* p = text;
  for (;;) {
    char* end = nullptr;
    errno = 0;
    // Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8.
    const long v = strtol(p, &end, 0);
    // end == p catches an empty element, as in "5,,6" or after a trailing comma; errno catches a
    // number too large for long.
    if (end == p || errno != 0 || (*end != ',' && *end != '\0')) return false;
    items.push_back(int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX)));
    if (*end == '\0') break;
    p = end + 1;
  }
  while (!items.empty() && items.back() < 1) items.pop_back();
  int32_t smallest = INT32_MAX;
  for (size_t i = 0; i < items.size(); ++i) {
    const int32_t unit = int32_t(i + 1);
    // A value below 1 switches its unit off. It stays in the list as 0 to keep the later units at
    // their index, and it does not count towards the smallest.
    if (items[i] < 1) {
      items[i] = 0;
      continue;
    }
    // A stretch must hold at least two copies of its unit to be a repeat, so shorter thresholds
    // are raised.
    if (items[i] < 2 * unit) items[i] = 2 * unit;
    smallest = std::min(smallest, items[i]);
  }
  spans.clear();
  // A list with no positive value leaves spans empty, which the constructor reads as no repeat
  // splitting.
  if (items.empty()) return true;
  // The smallest threshold goes in front, which also puts unit i at index i.
  spans.push_back(smallest);
  spans.insert(spans.end(), items.begin(), items.end());
  return true;
}

// With sizes {10, 25}, "+35" gives {10, 25, 35} and "35" gives {35}. The elements are collected
// first, so sizes is unchanged when the list is refused.
bool Ferrovar::parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
  const bool append = text[0] == '+';
  const char* p = append ? text + 1 : text;
  std::vector<int32_t> items;
  for (;;) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(p, &end, 0);
    // Unlike parseRepeatSpans, a value outside 32 bits is refused here and not clamped.
    if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX || (*end != ',' && *end != '\0')) return false;
    items.push_back(int32_t(v));
    if (*end == '\0') break;
    p = end + 1;
  }
  if (!append) sizes.clear();
  sizes.insert(sizes.end(), items.begin(), items.end());
  return true;
}

// Steps back from the shard end by the region extension plus half the large-indel length, rounded
// up. With an end of 10000, an extension of 100 and a length of 25 the margin is 113 and the bound
// 9887. The sum is done in 64 bits, and the bound does not go below 0 when the margin is positive.
int Ferrovar::hapBamMergeBound(Locus shardEnd, int regionExtension, int trimLargeIndel) {
  int64_t m = regionExtension;
  if (trimLargeIndel > 0) m += (int64_t(trimLargeIndel) + 1) / 2;
  const int64_t bound = int64_t(shardEnd) - m;
  if (m > 0) return int(std::max<int64_t>(bound, 0));
  return int(std::min<int64_t>(bound, INT_MAX));
}

// Uses the same margin as hapBamMergeBound, and the two must stay in step: a start of 10000 with a
// margin of 113 gives 9887. A start of 50 lies within the margin and gives 0.
int Ferrovar::hapBamFlushPosition(Locus start, int regionExtension, int trimLargeIndel) {
  int64_t m = regionExtension;
  if (trimLargeIndel > 0) m += (int64_t(trimLargeIndel) + 1) / 2;
  if (m > 0 && m > int64_t(start)) return 0;
  return int(std::min<int64_t>(int64_t(start) - m, INT_MAX));
}

// Metric 0 turns QUAL into a probability, so 20 gives 0.99. Metric 2 spreads the likelihood over
// the reads: a log10 value of -30 over 60 reads gives 5. Other metrics use QUAL itself. The
// results are on different scales, so a threshold is meaningful for one metric only.
double Ferrovar::activityValue(int metric, double qual, double log10LikelihoodAC0, uint32_t reads) {
  switch (metric) {
    case 0:
      return 1 - std::pow(10.0, -qual / 10);
    case 2:
      // The word holds more than the count, so the mask has to come before the division.
      return -10 * log10LikelihoodAC0 / double(reads & LocusLikelihoods::kCountMask);
    default:
      return qual;
  }
}

// Fixed values on the scale of each metric, since a given site is rated without looking at its
// evidence; 1.0 is the limit metric 0 approaches as QUAL grows.
double Ferrovar::givenActivityValue(int metric) {
  if (metric == 0) return 1.0;
  if (metric == 1) return 1000.0;
  return 10.0;
}

// ------------------------------------------------------------ algorithm

Ferrovar::Ferrovar(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  param.assemblerParams.localPrune = false;
  // Taken before applyModelFile, which gets argc and argv by address and can change them. The text
  // ends up in the program line of the haplotype BAM.
  std::string cmdText = algoCommandLine(c.commandLine, argc, argv);
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions.data());
  applyModelFile(*this, &argc, &argv, opts, bundleAllowList());
  // A bundle names PCR indel models by word only, never a file.
  for (size_t i = 0; i < modelParams.size(); ++i) {
    const std::string& p = modelParams[i];
    const char* value = nullptr;
    // Both spellings are checked, the value as the next word or after '='. An option at the very
    // end without a value becomes "", which matches no model word and is refused below.
    if (p == "--pcr_indel_model") value = i + 1 < modelParams.size() ? modelParams[i + 1].c_str() : "";
    else if (p.rfind("--pcr_indel_model=", 0) == 0) value = p.c_str() + strlen("--pcr_indel_model=");
    if (value && pcrModelCode(value) < 0) throw InvalidArgument(name + ": Incompatible model file " + modelPath);
  }
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))) {
    opts.reset();
    return;
  }

  std::vector<std::string> annotations, sampleNames;
  bool sampleGiven = false;
  std::string given, applyPath;
  // -1 marks an option that was not given. Its default depends on var_type, which may come later
  // on the command line, so it is settled after the loop.
  int chimeric = -1, localPrune = 0;
  int c0, idx = 0;
  Param& P = param;
  // The parser returns a row's short code, or 0 with idx set to the row for options that have
  // none. Both are turned into the long name, so the chain below compares names only.
  while ((c0 = opts.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c0 == 'd') opt = "dbsnp";
    else if (c0 == 0) opt = opts.getEntries()[size_t(idx)].name;
    else {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    // Null for an option given without an argument, so the branches of such options must not read
    // it unchecked.
    const char* arg = optarg;
    // These helpers capture opt and arg by reference and so read the current option; the bounds
    // they pass are the accepted range, both ends included.
    auto intArg = [&](int32_t lo = INT32_MIN, int32_t hi = INT32_MAX) { return optionInt(name, opt, arg, lo, hi); };
    auto qualArg = [&] { return intArg(0, 255); };
    auto countArg = [&] { return intArg(0); };
    auto doubleArg = [&](double lo = -DBL_MAX, double hi = DBL_MAX) { return optionDouble(name, opt, arg, lo, hi); };
    auto fractionArg = [&] { return doubleArg(0, 1); };
    if (opt == "anchor_length") P.anchorLength = intArg();
    else if (opt == "anchor_thresh") P.anchorThresh = intArg();
    else if (opt == "annotation") append_split(arg, ',', annotations);
    else if (opt == "apply") applyPath = arg;
    else if (opt == "dbsnp") dbsnp = arg;
    else if (opt == "var_type") {
      // "all" is understood only as the whole argument; inside a list such as "all,snp" it is an
      // unknown type.
      if (!strcasecmp(arg, "all")) {
        variantKinds = kSNP | kIndel | kBreakend;
      } else {
        std::vector<std::string> items;
        append_split(arg, ',', items);
        // The list replaces the default kinds and any earlier var_type; it does not add to them.
        variantKinds = 0;
        for (const std::string& t : items) {
          if (!strcasecmp(t.c_str(), "snp")) variantKinds |= kSNP;
          else if (!strcasecmp(t.c_str(), "indel")) variantKinds |= kIndel;
          else if (!strcasecmp(t.c_str(), "bnd")) variantKinds |= kBreakend;
          else throw InvalidArgument(name + ": unknown variant type " + t);
        }
      }
    } else if (opt == "call_conf") callConf = doubleArg(0, kMaxPhredOption);
    else if (opt == "emit_conf") emitConf = doubleArg(-kMaxPhredOption, kMaxPhredOption);
    else if (opt == "emit_mode") takeEmitMode(arg);
    else if (opt == "filter_chimeric_reads") chimeric = intArg();
    else if (opt == "genotype_model") takeGenotypeModel(arg);
    else if (opt == "given") given = arg;
    else if (opt == "gq_bands") {
      if (!parseGQBands(gqBands, arg)) throw InvalidArgument(name + ": invalid GQ bands " + arg);
    } else if (opt == "indel_heterozygosity") indelHeterozygosity = fractionArg();
    else if (opt == "kmer_sizes") {
      if (!parseKmerSizes(arg, P.kmerSizes))
        throw InvalidArgument(name + ": invalid kmer size list " + (arg[0] == '+' ? arg + 1 : arg));
    } else if (opt == "kmer_missing_rate") P.kmerMissingRate = fractionArg();
    else if (opt == "merge") merging = true;
    else if (opt == "max_alt_alleles") {
      // 0 asks for a limit worked out from the ploidy after the loop.
      P.maxAltAlleles = countArg();
    } else if (opt == "min_base_qual") P.minBaseQual = qualArg();
    else if (opt == "min_map_qual") P.minMapQual = qualArg();
    else if (opt == "pcr_indel_model") {
      // The model words are tried first, so a file that bears one of these names has to be given
      // with a path, such as ./NONE.
      const int code = pcrModelCode(arg);
      if (code >= 0) P.pcrIndelModel = code;
      else if (exists(arg)) P.pcrIndelModelFile = arg;
      else throw InvalidArgument(name + ": invalid PCR indel model " + arg);
    } else if (opt == "phasing") P.phasing = intArg(0, 2);  // 2: the graph phaser
    else if (opt == "phmm_chunk_size") P.phmmChunkSize = countArg();
    else if (opt == "phmm_param") {
      // Repeated options add up in the order given, joined by commas, and are applied together
      // once the pair-HMM exists.
      if (!P.phmmParam.empty()) P.phmmParam += ',';
      P.phmmParam += arg;
    } else if (opt == "ploidy") {
      P.ploidy = intArg(1);
    } else if (opt == "prune_factor") P.pruneFactor = intArg(0, hapopts::kMaxPruneFactor);
    else if (opt == "prune_min_depth") P.pruneMinDepth = countArg();
    else if (opt == "refconf_margin") P.refconfMargin = countArg();
    else if (opt == "snp_heterozygosity") snpHeterozygosity = fractionArg();
    else if (opt == "sample") {
      sampleGiven = true;
      append_split(arg, ',', sampleNames);
    } else if (opt == "trim_adaptor") {
      // The bare option means on. An explicit 0 clears the bit, so a later option can undo an
      // earlier one.
      bool on = true;
      if (arg) on = intArg(0, 1) != 0;
      P.readClipFlags = on ? (P.readClipFlags | 2u) : (P.readClipFlags & ~2u);
    } else if (opt == "trim_large_insert" || opt == "trim_large_indel") P.trimLargeIndel = intArg();
    else if (opt == "trim_long_str") {
      if (!parseRepeatSpans(arg, P.repeatSpans)) throw InvalidArgument(name + ": invalid repeat spans " + arg);
    } else if (opt == "trim_soft_clip") P.readClipFlags |= 1u;
    else if (opt == "trim_str_errors") P.trimStrErrors = countArg();
    else if (opt == "assemble_mode") P.assembleMode = countArg();
    else if (opt == "assemble_qlen") P.assembleQlen = intArg(-1);
    else if (opt == "resample_depth") P.resampleDepth = countArg();
    else if (opt == "resample_read_len") P.resampleReadLen = countArg();
    else if (opt == "fg_min_base_qual") P.fgMinBaseQual = qualArg();
    else if (opt == "fg_min_depth") P.fgMinDepth = countArg();
    else if (opt == "fg_min_indel_support") P.fgMinIndelSupport = countArg();
    else if (opt == "fg_min_indel_ratio") P.fgMinIndelRatio = fractionArg();
    else if (opt == "fg_min_snp_support") P.fgMinSnpSupport = countArg();
    else if (opt == "fg_min_snp_ratio") P.fgMinSnpRatio = fractionArg();
    else if (opt == "fg_min_scaffold_support") P.fgMinScaffoldSupport = countArg();
    else if (opt == "fg_max_haplotype") P.fgMaxHaplotype = countArg();
    else if (opt == "fg_extend_softclip") P.fgExtendSoftclip = intArg() == 1;
    else if (opt == "fg_extend_softclip_thresh") P.fgExtendSoftclipThresh = intArg();
    else if (opt == "bam_output") bamOutput = arg;
    else if (opt == "max_region_size") P.maxRegionSize = intArg();
    else if (opt == "region_extension") P.regionExtension = intArg();
    else if (opt == "active_metric") P.activeMetric = intArg();
    else if (opt == "active_thresh") P.activeThresh = doubleArg();
    else if (opt == "mk_expect_dcov") P.mkExpectDcov = countArg();
    else if (opt == "output_assemble_metric") P.outputAssembleMetric = 1;
    else if (opt == "min_base_qual_asm") P.minBaseQualAsm = qualArg();
    else if (opt == "read_flag_mask")
      P.readFlagMask =
          uint32_t(parseReadFlagMask(int(P.readFlagMask), arg, int(P.readFlagMaskFixed)));
    else if (opt == "coalign_hap") P.coalignHap = intArg(0, 1) != 0;
    else if (opt == "local_prune") localPrune = intArg();
    else if (opt == "check_softclip_len") P.checkSoftclipLen = intArg();
    else if (opt == "mk_estimate_param") P.mkEstimateParam = intArg();
    else if (opt == "mk_max_hapcnt") P.mkMaxHapcnt = intArg();
    else if (opt == "mk_avg_bq") P.mkAvgBq = qualArg();
    else if (opt == "mk_max_init_hapcnt") P.mkMaxInitHapcnt = intArg();
    else if (opt == "mk_max_indel_len") P.mkMaxIndelLen = intArg();
    else if (opt == "corr_kmer_size") P.corrKmerSize = intArg();
    else if (opt == "corr_max_paths") P.corrMaxPaths = intArg();
    else if (opt == "corr_prune_factor") P.corrPruneFactor = intArg(0, hapopts::kMaxPruneFactor);
  }
  const int rest = optind;
  opts.reset();
  // The trace assembly of the multi-k-mer path (bits 3 and 4) refuses every
  // region: refuse it here, before any output is made.
  if ((P.assembleMode & 24) == 24)
    throw InvalidArgument(name + ": MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
  takeOutput(rest, argc, argv, merging);
  // Merging needs neither reference nor reads, so it leaves before those checks; the pair-HMM, the
  // likelihood table and the writers are not made.
  if (merging) {
    takeMergeParts(rest, argc, argv);
    return;
  }
  if (!c.reference && !c.reads) throw InvalidArgument(name + ": Missing reference and bam input");
  if (!c.reference) throw InvalidArgument(name + ": Missing reference");
  if (!c.reads) throw InvalidArgument(name + ": Missing bam input");
  if (!given.empty()) {
    // Both settings are final only after the loop, so the conflict is found whatever the order of
    // the options.
    if (emitMode == kEmitGVCF) throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
    openGivenVcf(given, false);
  }

  // In-process scoring of the output.
  if (!applyPath.empty()) {
    if (modelPath.empty()) throw InvalidArgument(name + ": cannot apply with a model");
    struct stat st;
    // The scorer follows the output file as it grows, so standard output and existing paths that
    // are not regular files are refused. A path that does not exist yet is accepted.
    if (output == "-" || (stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
      throw InvalidArgument(name + ": --apply needs an output file");
    // Only built here; init() starts it, once the place where the VCF is written is known.
    modelApply = std::make_unique<ModelApply>(c, name, output, applyPath, modelPath);
  }

  if (sampleGiven) selectSamples(sampleNames);
  removeInfoAnnotation("MQ0");
  if (!annotations.empty()) setAnnotations(annotations);
  if (emitMode == kEmitGVCF) {
    // Overrides call_conf and emit_conf, even when they were given.
    callConf = emitConf = 0;
    // Comes after setAnnotations, so these are dropped even when the user asked for them.
    for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
  }
  // Phasing, in every emit mode.
  if (P.phasing != 0) {
    if (P.ploidy == 2) {
      addFormatAnnotation("PID");
      addFormatAnnotation("PGT");
    } else if (P.phasing > 0) {
      throw InvalidArgument(name + ": phasing is only support for diploid samples");
    } else {
      // The option accepts 0 to 2, so a negative value was not set by the user. Other ploidies
      // then go on without phasing, where an explicit request is an error.
      P.phasing = 0;
    }
  }
  if (P.phasing == 0) {
    removeFormatAnnotation("PID");
    removeFormatAnnotation("PGT");
  }

  // Long-read read groups.
  if (const ReadFileHeader* h = c.reads->getHeader()) P.lrReadGroups = longReadGroupTable(*h);

  // Pair-HMM.
  if (!P.pcrIndelModelFile.empty()) {
    try {
      hmm = std::make_unique<PairHMM>(P.pcrIndelModelFile.c_str());
    } catch (const RuntimeError& e) {
      // A bad model file is the user's input, so the error is passed on as an argument error with
      // the caller's name in front.
      throw InvalidArgument(name + ": " + e.what());
    }
  } else {
    hmm = std::make_unique<PairHMM>(P.pcrIndelModel);
  }
  hmm->applyParamOption(P.phmmParam, name);

  // Alternate-allele limit and the per-locus likelihood tables.
  if (P.maxAltAlleles == 0) {
    // The first n whose C(ploidy + n, n) genotypes exceed a million, less one.
    long double g = 1.0L + P.ploidy;  // n = 1
    // Each step turns C(ploidy + n - 1, n - 1) into C(ploidy + n, n), without factorials. For
    // ploidy 2 the values run 3, 6, 10 and so on; n = 1412 gives 998991 and n = 1413 exceeds a
    // million, so the limit is 1412. Starting at 2 keeps the limit at 1 or more, however high the
    // ploidy.
    for (int64_t n = 2;; ++n) {
      g = g * (P.ploidy + n) / n;
      if (g > 1e6L) {
        P.maxAltAlleles = int32_t(n - 1);
        break;
      }
    }
  }
  try {
    likelihoodTable.buildPloidyTable(P.ploidy);
  } catch (const std::bad_alloc&) {
    // Running out of memory here comes from the size the ploidy asks for, so it is reported as a
    // bad ploidy.
    throw InvalidArgument(name + ": invalid ploidy " + std::to_string(P.ploidy));
  }

  // Without an explicit choice the filter is on, except when breakends are called, because
  // chimeric reads are evidence for them.
  if (chimeric < 0) chimeric = (variantKinds & kBreakend) ? 0 : 1;
  if (chimeric > 0) P.readExclusionMask |= 0x10000u;
  if (P.checkSoftclipLen > 0 || P.anchorThresh > 0 || P.trimLargeIndel > 0 || !P.repeatSpans.empty())
    P.readClipFlags |= 4u;

  P.assemblerParams.localPrune = localPrune != 0;
  // Has to come before min_element, which returns the end iterator for an empty list, and that
  // must not be dereferenced.
  if (P.kmerSizes.empty()) throw InvalidArgument(name + ": invalid kmer size list ");
  const int minK = *std::min_element(P.kmerSizes.begin(), P.kmerSizes.end());
  // The thresholds rest on the smallest k-mer size. For a diploid sample the fraction passed is
  // 0.25, or 0.5 with mk_estimate_param.
  MultiKmerAssembler::estimateThresholds(minK, P.pruneFactor, P.assemblerParams, P.mkAvgBq,
                                         (P.mkEstimateParam ? 1.0 : 0.5) / P.ploidy, P.kmerMissingRate, 80.0);

  if (!bamOutput.empty()) {
    BamHeaderSpec spec;
    spec.header = c.reads->getHeader();
    addProgramLine(spec, "pelmorix-" + name, cmdText, "");
    hapBamWriter = std::make_unique<HapBamWriter>(c.reads->getHeader(), spec, std::map<std::string, std::string>());
  }
  if (debugLevelFromEnv() != 0 && P.mkEstimateParam != 0) {
    MultiKmerAssembler mk;
    mk.init(P.assemblerParams, P.mkExpectDcov, -1);
    // The length is that of the largest region with its extension on both sides.
    mk.printThresholdTable(P.pruneMinDepth, P.mkExpectDcov, minK, P.maxRegionSize + 2 * P.regionExtension,
                           P.pruneFactor);
  }
  vdzdebug::load(getenv("dbgloc"));
}

// Defined here because the header only forward-declares PairHMM and HapBamWriter, and unique_ptr
// needs the complete types to delete them.
Ferrovar::~Ferrovar() {
  // finish() ran in done(); a hand-off never started has no thread.
  modelApply.reset();
}

void Ferrovar::init() {
  // The base class goes first, since the writer is asked for its path below. Help and
  // non-traversal runs stop after it, with no BAM opened and no thread started.
  VariantCallAlgo::init();
  if (ctx->mode == Help || ctx->mode == NonTraversal) return;
  if (hapBamWriter) hapBamWriter->open(bamOutput.c_str());
  if (modelApply) {
    // Must be set before start(), because the relay thread reads it. Without a writer it stays
    // empty and the relay follows the VCF path itself.
    if (writer) modelApply->source = writer->dataPath();
    modelApply->start(ctx->pool);
  }
}

void Ferrovar::done() {
  // The base class finishes first, so the VCF is complete before finish() tells the relay to drain
  // the file and stop. The thread is joinable only if init() started it.
  VariantCallAlgo::done();
  if (modelApply && modelApply->thread.joinable()) modelApply->finish();
  if (hapBamWriter) hapBamWriter->close();
  if (param.outputAssembleMetric) metric.print(stdout);
}

void Ferrovar::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  // Takes ownership at once, so the result is freed on every way out, also when it is of another
  // type.
  std::unique_ptr<Algo::Result> owned(result);
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  // release() hands the VCF part over to the base class, so r->vcResult is empty from here on.
  VariantCallAlgo::merge(shard, r->vcResult.release());
  if (hapBamWriter && !r->bamPart.empty())
    hapBamWriter->merge(r->bamPart.c_str(), hapBamMergeBound(shard.end, param.regionExtension, param.trimLargeIndel));
  if (param.outputAssembleMetric) metric.add(r->metric);
}

Algo::Engine* Ferrovar::newEngine(const AlgoContext& c) { return new Engine(c, this); }
