/*
 * Sets up a germline variant caller from its command line and gathers what its engines produce
 * shard by shard. The constructor does the bulk of the work: it parses options into param, then
 * settles the values that depend on several options at once, and last builds the pair-HMM, the
 * ploidy table and the assembly thresholds from them. init opens the haplotype BAM, newEngine
 * hands out workers tied to this object, merge folds each worker's result into the shared output,
 * and done closes the BAM and prints the metrics. Later steps rely on the constructor having run
 * to its end, which help and merge runs do not do.
 */
#include "algo/vcall/videdirozu/Videdirozu.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcall/Genotyper.h"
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

TemplateAlgoBuilder<Videdirozu> videdirozuBuilder("Videdirozu", "Videdirozu");

// A new option needs a row here and a branch in the constructor's loop, which has no final else:
// an option with a row but no branch is accepted and silently ignored.
const OptionSet::Rows kOptions = OptionSet::compose({
    VariantCallAlgo::annotationRows(),
    VariantCallAlgo::confidenceRows(VariantCallAlgo::kEmitModeGvcfHelp),
    hapopts::germlineCallRows("Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"),
    hapopts::germlineSampleRows(),
    {{"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"}},
    hapopts::germlineAssemblyRows(),
    {
        {"expect_dcov_MK", 1, 0, nullptr},
        {"output_assemble_metric", 0, 0, nullptr},
        {"read_flag_mask", 1, 0, nullptr},
        {"coalign_hap", 1, 0, nullptr},
    },
});

}  // namespace

// ----------------------------------------------------------------- helpers

int Videdirozu::parsePcrIndelModel(const char* text) {
  // The position in this table is the model's code, passed as is to the PairHMM constructor, so
  // the order must not change.
  static const char* kWords[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
  for (int i = 0; i < 4; ++i)
    if (!strcasecmp(text, kWords[i])) return i;
  return -1;
}

// Reads a comma-separated list; a leading '+' appends to the present sizes instead of replacing
// them, so "+35" on {10, 25} gives {10, 25, 35}. Duplicates are kept. On failure sizes stays
// untouched, because the work is done on a copy.
bool Videdirozu::parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
  std::vector<int32_t> out;
  const char* p = text;
  if (*p == '+') {
    out = sizes;
    ++p;
  }
  for (;;) {
    char* end = nullptr;
    errno = 0;
    // Base 0 also takes hexadecimal and octal, so "010" means 8. An empty item, as after the
    // trailing comma in "10,", leaves end at p and fails the whole list.
    const long v = strtol(p, &end, 0);
    if (end == p || errno != 0 || v <= 0 || v > INT32_MAX || (*end != ',' && *end != 0)) return false;
    out.push_back(int32_t(v));
    if (*end == 0) break;
    p = end + 1;
  }
  sizes = out;
  return true;
}

// The largest number of alternates whose genotype count C(ploidy + n, n) stays within 1000000, but
// at least 1. For ploidy 2, n = 1412 gives 998991 genotypes and n = 1413 gives 1000405, so the
// result is 1412.
int Videdirozu::deriveMaxAltAlleles(int ploidy) {
  // C(P + n, n) = C(P + n - 1, n - 1) (P + n) / n, exact.
  unsigned __int128 c = (unsigned __int128)(ploidy) + 1;  // n = 1
  for (int n = 2;; ++n) {
    // Multiplying before dividing keeps the division exact, since the product is always a multiple
    // of n; the 128-bit type leaves room for it.
    c = c * (unsigned __int128)(ploidy + n) / (unsigned __int128)n;
    if (c > 1000000) return n - 1;
  }
}

// The option names handed to applyModelFile. Settings that belong to a single run, such as ploidy,
// sample, given, emit_mode and bam_output, are absent from the list.
const std::vector<std::string>& Videdirozu::bundleOptions() {
  static const std::vector<std::string> kAllowed = {
      "call_conf",        "emit_conf",          "genotype_model",       "indel_heterozygosity", "snp_heterozygosity",
      "kmer_sizes",       "kmer_missing_rate",  "max_alt_alleles",      "min_base_qual",        "min_map_qual",
      "pcr_indel_model",  "phmm_chunk_size",    "phmm_param",           "prune_factor",         "trim_soft_clip",
      "assemble_mode",    "resample_depth",     "resample_read_len",    "fg_min_base_qual",     "fg_min_depth",
      "fg_min_indel_support", "fg_min_indel_ratio", "fg_min_snp_support", "fg_min_snp_ratio",
      "fg_min_scaffold_support", "fg_max_haplotype", "fg_extend_softclip", "fg_extend_softclip_thresh",
      "max_region_size",  "region_extension",   "expect_dcov_MK",       "coalign_hap",          "read_flag_mask",
      "annotation",       "gq_bands",           "phasing"};
  return kAllowed;
}

// ---------------------------------------------------------------- algorithm

Videdirozu::Videdirozu(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  // Taken before applyModelFile, which receives argc and argv by address and so may change them;
  // this text later goes into the haplotype BAM's program line.
  commandLine = algoCommandLine(ctx.commandLine, argc, argv);
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions.data());
  applyModelFile(*this, &argc, &argv, opts, bundleOptions());
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))) {
    opts.reset();
    return;
  }
  Param& P = param;
  std::vector<std::string> annotations, sampleNames;
  std::string given;
  bool merging = false, haveAnnotations = false, haveSamples = false;
  int c, idx = 0;
  auto toLong = [&](const std::string& opt, const char* arg, int lo = 0, int hi = INT_MAX) {
    return optionInt(name, opt, arg, lo, hi);
  };
  auto toDouble = [&](const std::string& opt, const char* arg, double lo, double hi) {
    return optionDouble(name, opt, arg, lo, hi);
  };
  while ((c = opts.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = opts.getEntries()[size_t(idx)].name;
    else throw InvalidArgument(name + ": unknown option");
    const char* arg = optarg;
    // Feature graph options are consumed by this call, hence the empty body. The null test keeps
    // options without a value away from it.
    if (arg && hapopts::applyFeatureGraphOption(name, opt, arg, P.fg)) {
    } else if (opt == "annotation") {
      append_split(arg, ',', annotations);
      haveAnnotations = true;
    } else if (opt == "dbsnp") {
      dbsnp = arg;
    } else if (opt == "call_conf") {
      callConf = toDouble(opt, arg, 0, kMaxPhredOption);
    } else if (opt == "emit_conf") {
      emitConf = toDouble(opt, arg, -kMaxPhredOption, kMaxPhredOption);
    } else if (opt == "emit_mode") {
      takeEmitMode(arg);
    } else if (opt == "genotype_model") {
      takeGenotypeModel(arg);
    } else if (opt == "given") {
      given = arg;
    } else if (opt == "gq_bands") {
      if (!parseGQBands(gqBands, arg)) throw InvalidArgument(name + ": invalid GQ bands " + arg);
    } else if (opt == "indel_heterozygosity") {
      indelHeterozygosity = toDouble(opt, arg, 0, 1);
    } else if (opt == "snp_heterozygosity") {
      snpHeterozygosity = toDouble(opt, arg, 0, 1);
    } else if (opt == "kmer_sizes") {
      if (!parseKmerSizes(arg, P.kmerSizes)) throw InvalidArgument(name + ": kmer size list " + arg);
    } else if (opt == "kmer_missing_rate") {
      P.kmerMissingRate = toDouble(opt, arg, 0, 1);
    } else if (opt == "merge") {
      merging = true;
    } else if (opt == "max_alt_alleles") {
      P.maxAltAlleles = toLong(opt, arg);
    } else if (opt == "min_base_qual") {
      // One option drives two thresholds, the caller's and the assembler's.
      P.minBaseQual = P.asmMinBaseQual = toLong(opt, arg, 0, 255);
    } else if (opt == "min_map_qual") {
      P.minMapQual = toLong(opt, arg, 0, 255);
    } else if (opt == "pcr_indel_model") {
      P.pcrIndelModel = parsePcrIndelModel(arg);
      if (P.pcrIndelModel < 0) throw InvalidArgument(name + ": invalid PCR indel model " + arg);
    } else if (opt == "phasing") {
      P.phasing = optionInt(name, opt, arg, 0, 1);
    } else if (opt == "phmm_chunk_size") {
      P.phmmChunkSize = toLong(opt, arg);
    } else if (opt == "phmm_param") {
      // Repeated uses accumulate: "a" followed by "b" becomes "a,b", applied in one go once the
      // pair-HMM exists.
      if (!P.phmmParam.empty()) P.phmmParam += ',';
      P.phmmParam += arg;
    } else if (opt == "ploidy") {
      P.ploidy = toLong(opt, arg, 1);
    } else if (opt == "prune_factor") {
      P.pruneFactor = optionInt(name, opt, arg, 0, hapopts::kMaxPruneFactor);
    } else if (opt == "refconf_margin") {
      P.refconfMargin = toLong(opt, arg);
    } else if (opt == "sample") {
      append_split(arg, ',', sampleNames);
      haveSamples = true;
    } else if (opt == "trim_soft_clip") {
      P.readClipFlags |= 1;
    } else if (opt == "assemble_mode") {
      P.assembleMode = toLong(opt, arg);
    } else if (opt == "assemble_qlen") {
      P.assembleQlen = toLong(opt, arg, -1);
    } else if (opt == "resample_depth") {
      P.resampleDepth = toLong(opt, arg);
    } else if (opt == "resample_read_len") {
      P.resampleReadLen = toLong(opt, arg);
    } else if (opt == "bam_output") {
      bamOutput = arg;
    } else if (opt == "max_region_size") {
      P.maxRegionSize = toLong(opt, arg, 1);
    } else if (opt == "region_extension") {
      P.regionExtension = toLong(opt, arg);
    } else if (opt == "expect_dcov_MK") {
      P.expectDcovMK = toLong(opt, arg);
    } else if (opt == "output_assemble_metric") {
      P.outputAssembleMetric = 1;
    } else if (opt == "read_flag_mask") {
      P.readFlagMask = uint32_t(parseReadFlagMask(int(P.readFlagMask), arg, int(P.readFlagFixed)));
    } else if (opt == "coalign_hap") {
      P.coalignHap = toLong(opt, arg, 0, 1) != 0;
    }
  }
  // When this returns true construction ends here, without the input checks and without hmm or
  // table.
  if (takeOutputOrMerge(opts, argc, argv, merging)) return;
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  if (!given.empty()) {
    // Tested after the loop, so the order of the two options on the command line does not matter.
    if (emitMode == kEmitGVCF) throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
    openGivenVcf(given, false);
  }
  if (haveSamples) selectSamples(sampleNames);
  removeInfoAnnotation("MQ0");
  if (haveAnnotations) setAnnotations(annotations);
  phasingOn = false;
  if (emitMode == kEmitGVCF) {
    // Overrides call_conf and emit_conf even when they were given.
    callConf = emitConf = 0;
    for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
    // Any nonzero setting, a negative one included, phases diploid gVCF calls. At other ploidies
    // only an explicit 1 is an error, and outside gVCF mode the request is dropped without a
    // message.
    if (P.phasing != 0 && P.ploidy == 2) {
      addFormatAnnotation("PID");
      addFormatAnnotation("PGT");
      phasingOn = true;
    } else if (P.ploidy != 2 && P.phasing > 0) {
      throw InvalidArgument(name + ": phasing is only support for diploid samples");
    }
  }
  if (!phasingOn) {
    removeFormatAnnotation("PID");
    removeFormatAnnotation("PGT");
  }
  P.phasing = phasingOn ? 1 : 0;
  hmm = std::make_unique<PairHMM>(P.pcrIndelModel);
  hmm->applyParamOption(P.phmmParam, name);
  // Zero asks for the derived limit, which needs the final ploidy and therefore waits until
  // parsing is over.
  if (P.maxAltAlleles == 0) P.maxAltAlleles = deriveMaxAltAlleles(P.ploidy);
  table.buildPloidyTable(P.ploidy);
  // Also protects the dereference of min_element below, which would be invalid on an empty list.
  if (P.kmerSizes.empty()) throw InvalidArgument(name + ": kmer size list ");
  const int k0 = *std::min_element(P.kmerSizes.begin(), P.kmerSizes.end());
  // Estimated for the smallest k-mer size; the fraction 0.5 / ploidy is 0.25 for a diploid sample
  // and 0.5 for a haploid one.
  MultiKmerAssembler::estimateThresholds(k0, P.pruneFactor, P.asmParams, 30, 0.5 / P.ploidy, P.kmerMissingRate, 80.0);
  if (!bamOutput.empty()) {
    BamHeaderSpec spec;
    spec.header = ctx.reads->getHeader();
    addProgramLine(spec, "pelmorix-" + name, commandLine, "");
    hapBam = std::make_unique<HapBamWriter>(ctx.reads->getHeader(), spec, std::map<std::string, std::string>());
  }
  vdzdebug::load(getenv("dbgloc"));
}

Videdirozu::~Videdirozu() = default;

void Videdirozu::init() {
  VariantCallAlgo::init();
  // In these modes the haplotype BAM is never opened, which is why done tests the writer before
  // closing.
  if (ctx->mode == Help || ctx->mode == NonTraversal) return;
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void Videdirozu::done() {
  VariantCallAlgo::done();
  if (hapBam && hapBam->writer) hapBam->close();
  if (param.outputAssembleMetric) {
    metric.print(stdout);
    fflush(stdout);
  }
}

void Videdirozu::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  // Takes ownership at once, so the result is freed on every way out, also when it is of another
  // type or a merge throws.
  std::unique_ptr<Algo::Result> owned(result);
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  // release hands the inner result over to the base class; keeping it in r as well would free it
  // twice.
  VariantCallAlgo::merge(shard, r->vcResult.release());
  if (hapBam && !r->bamPart.empty()) {
    // Holds back by the region extension, the margin callSettings also uses for flushing: a shard
    // ending at 1000 with an extension of 100 gives 900, and one ending at 50 gives 0. The 64-bit
    // arithmetic and the cap at INT_MAX keep the conversion to int in range.
    const int64_t end = std::max<int64_t>(0, int64_t(shard.end) - param.regionExtension);
    hapBam->merge(r->bamPart.c_str(), int(std::min<int64_t>(end, INT_MAX)));
  }
  if (param.outputAssembleMetric) metric.add(r->metric);
}

Algo::Engine* Videdirozu::newEngine(const AlgoContext& c) { return new Engine(c, this); }
