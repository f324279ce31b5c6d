/*
 * Builds and drives a tumor/normal variant caller from its command line. The constructor parses
 * options into param, then either stores a merge action for partial files or calls setUp() to pick
 * the samples and prepare the pair-HMM. init() runs that stored action, or builds the read
 * filters, caches, header and writer for a traversal. In a traversal, engines made by newEngine()
 * return shard results, which merge() adds to the output and to the running totals. done() reports
 * those totals, so it must come after the last merge().
 */
#include "algo/onco/TNnovo2/Tolvane2.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/AlgoReadCache.h"
#include "algo/onco/TNnovo/Tolvane.h"
#include "algo/onco/TumorNormalOptions.h"
#include "algo/onco/TumorNormalSamples.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "algo/vcall/videdirozu/Videdirozu.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/headertext.h"
#include "readdata/vcf/vcfcache.h"

namespace {

TemplateAlgoBuilder<Tolvane2> tolvane2Builder("Tolvane2", "__INTERNAL__");

// A row here only lets the parser accept a name. readOptions() must handle it as well, or the name
// ends in its last branch as an unknown option.
const OptionSet::Rows kOptions = OptionSet::compose({
    hapopts::assemblyRows(hapopts::kConservativeAdaptiveHelp),
    hapopts::featureGraphRows(),
    onco::somaticCallerRows("Whether to call candidates even in the PoN", true),
    {
        {"local_prune", 1, 0, nullptr},
        {"max_region_size", 1, 0, nullptr},
        {"region_extension", 1, 0, nullptr},
        {"expect_dcov_MK", 1, 0, nullptr},
    },
});


}  // namespace

const OptionSet::Entry* Tolvane2::optionTable() { return kOptions.data(); }

// Steps back from the shard end by the region extension, with 0 as the floor and INT_MAX as the
// cap. With ext 100, a shard end of 1000 gives 900 and one of 50 gives 0; the 64-bit subtraction
// lets a very large end reach the cap instead of overflowing the int.
int Tolvane2::bamMergePoint(Locus shardEnd, int32_t ext) {
  if (ext > 0 && Locus(ext) > shardEnd) return 0;
  return int(std::min<int64_t>(int64_t(shardEnd) - ext, INT_MAX));
}

Tolvane2::Tolvane2(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  commandLine = algoCommandLine(c.commandLine, argc, argv);
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions.data());
  // Help leaves the object half built: no option is read, no sample is picked and hmm stays null,
  // which is why init() and done() return at once in Help mode.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))) {
    opts.reset();
    return;
  }
  std::map<std::string, const char*> options;
  const int rest = onco::readOptionArgs(opts, name, argc, argv, [&](const char* k, const char* v) { options[k] = v; });
  selectAnnotations();
  readOptions(options);
  // Runs after readOptions() because phasing is itself an option; the three phasing keys are added
  // or removed together.
  for (const char* k : {"PID", "PGT", "PS"}) {
    if (param.phasing) addFormatAnnotation(k);
    else removeFormatAnnotation(k);
  }
  const int nargs = argc - rest;
  char** args = argv + rest;
  if (nargs < 1) throw InvalidArgument(name + ": missing output file");
  if (!merging && nargs > 1) throw InvalidArgument(name + ": extra argument after output");
  output = args[0];
  if (merging) {
    if (c.mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (nargs < 2) throw InvalidArgument(name + ": no partial files for merge");
    const std::vector<std::string> parts(args + 1, args + nargs);
    // Only stored here and run by init(). parts is captured by value because it is a local that is
    // gone by then, and the sum goes into callableTotal for done() to write.
    mergeAction = [this, parts] {
      // Every statistics file is read before the output is made.
      uint64_t sum = 0;
      for (const std::string& p : parts) sum += DIdororediru2::readStats(name, p + ".stats");
      std::vector<std::string> copy = parts;
      std::vector<char*> ptrs;
      for (std::string& s : copy) ptrs.push_back(s.data());
      mergePartialFiles(int(ptrs.size()), ptrs.data());
      callableTotal = sum;
    };
    return;
  }
  // Tested before setUp(), which sets emitMode to kEmitVariant and would hide a GVCF request. A
  // null value becomes an empty string, as std::string cannot be built from a null pointer.
  if (options.count("given")) {
    const std::string given = options["given"] ? options["given"] : "";
    if (emitMode == kEmitGVCF) throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
    openGivenVcf(given, true);
  }
  setUp();
  if (!bamOutput.empty()) hapBam = HapBamWriter::forAlgo(c.reads->getHeader(), "pelmorix-" + name, commandLine);
}

// Defined here, where PairHMM, AlgoReadCache and HapBamWriter are complete types; the header only
// declares them, and unique_ptr needs the full type to delete.
Tolvane2::~Tolvane2() = default;

void Tolvane2::selectAnnotations() { somatic::selectAnnotations(*this, true); }

void Tolvane2::readOptions(const std::map<std::string, const char*>& options) {
  Param& P = param;
  const hapopts::AssemblySettings assembly{
      P.min_base_qual, P.min_base_qual2, P.pcr_indel_model, P.pcr_indel_model_file, P.phasing, P.phmm_chunk_size,
      P.phmm_param, P.prune_factor, &P.adaptive_pruning, P.assemble_mode, P.resample_depth, P.resample_read_len};
  const onco::SomaticSettings somatic{
      *this, P.read_flag_mask_text, P.call_pon_sites, P.detect_pon, P.independent_mates, P.given_include_all,
      P.max_mnp_distance, P.default_af_tumor_normal, P.default_af_tumor_only, P.max_germline_af, P.min_init_tumor_lod,
      P.min_normal_lod, P.min_tumor_lod, P.max_error_per_read, P.tumor_contamination_frac, P.normal_contamination_frac,
      P.contamination_downsample_mode, P.prune_init_err, P.prune_min_lod, P.prune_min_seed_lod, P.prune_max_vars,
      P.callable_depth, P.trim_flags};
  // The first reader that recognises a name ends its turn: feature graph, assembly, somatic, then
  // this caller's own names. A name claimed by an earlier reader does not reach the branches
  // below.
  for (const auto& [opt, arg] : options) {
    const char* v = arg ? arg : "";
    if (hapopts::applyFeatureGraphOption(name, opt, v, P.fg)) continue;
    if (hapopts::applyAssemblyOption(name, opt, v, assembly)) {
      // Bits 8 and 16 together fail in the assembler once local assembly
      // is chosen: refused before any output starts.
      const int rest = P.assemble_mode & ~24;
      if (opt == "assemble_mode" && (P.assemble_mode & 24) == 24 && (rest == 0 || rest == 1 || rest == 3 || rest == 4))
        throw InvalidArgument(name + ": MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
      continue;
    }
    if (onco::applySomaticOption(name, opt, v, somatic)) continue;
    const std::string& key = opt;  // a lambda cannot capture a structured binding here
    auto toInt = [&](const char* text, int lo = 0, int hi = INT_MAX) { return optionInt(name, key, text, lo, hi); };
    if (opt == "local_prune") P.local_prune = toInt(v, INT_MIN) != 0;
    else if (opt == "kmer_sizes") {
      // An empty list is refused too, since the minimum is taken from it after the loop. The
      // message drops one leading plus sign, so a refused +10,x is reported as 10,x.
      if (!Tolvane::parseKmerSizes(v, P.kmer_sizes) || P.kmer_sizes.empty())
        throw InvalidArgument(name + ": kmer size list " + (v + (*v == '+')));
    } else if (opt == "min_map_qual") P.fg.minMapQual = uint32_t(P.min_map_qual = toInt(v, 0, 255));
    else if (opt == "germline_vcf") {
      germlineVcf = v;
      if (!checkVcfAgainstReference(ctx->reference, v, false))
        throw InvalidArgument(name + ": Contigs in vcf " + germlineVcf + " are not compatible with reference");
    } else if (opt == "trim_adaptor") P.trim_flags = (!arg || toInt(v, 0, 1) != 0) ? (P.trim_flags | 2) : (P.trim_flags & ~2u);
    else if (opt == "given") continue;
    else if (opt == "max_region_size") {
      P.max_region_size = toInt(v, INT_MIN);
      // Below 1 the region cutter would never advance.
      if (P.max_region_size < 1) throw InvalidArgument(name + ": invalid max_region_size " + v);
    } else if (opt == "region_extension") P.region_extension = toInt(v);
    else if (opt == "expect_dcov_MK") P.expect_dcov_MK = toInt(v);
    else {
      // output_original_names, filter_t_alt_frac: in the table, read by no rule.
      fprintf(stderr, "%s: %s\n", opt.c_str(), strerror(EINVAL));
      throw InvalidArgument(name + ": unknown option");
    }
  }
  // Without the option, reserved keeps its own default even though kmer_sizes has one; a list of
  // 25,10 gives 10.
  if (options.count("kmer_sizes")) P.assembler.reserved = *std::min_element(P.kmer_sizes.begin(), P.kmer_sizes.end());
  P.assembler.localPrune = P.local_prune;
}

void Tolvane2::setUp() {
  Param& P = param;
  P.read_flag_mask =
      uint32_t(parseReadFlagMask(int(P.read_flag_mask), P.read_flag_mask_text.c_str(), int(P.read_flag_fixed)));
  if (!ctx->reference && !ctx->reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx->reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  vdzdebug::load(getenv("dbgloc"));
  onco::pickTumorNormal(name, ctx->reads->getHeader(), P.detect_pon, tumorSample, normalSample, tumorIndex,
                        normalIndex);
  try {
    if (!P.pcr_indel_model_file.empty()) hmm = std::make_unique<PairHMM>(P.pcr_indel_model_file.c_str());
    else hmm = std::make_unique<PairHMM>(P.pcr_indel_model);
  } catch (const RuntimeError& e) {
    throw InvalidArgument(name + ": " + e.what());
  }
  // The fixed setting goes in first and the user's pairs follow. An empty phmm_param skips parsing
  // and passes an empty map; a text that does not parse and a setting that is not accepted give
  // different messages.
  hmm->setParams({{"useSymmetricalCap", 1.0}});
  std::map<std::string, double> kv;
  if (!P.phmm_param.empty() && !PairHMM::parseParams(P.phmm_param, kv))
    throw InvalidArgument(name + ": invalid phmm_param format " + P.phmm_param);
  if (!hmm->setKnownParams(kv)) throw InvalidArgument(name + ": invalid phmm_param settings " + P.phmm_param);
  emitMode = kEmitVariant;
  table.buildPloidyTable(2);
  trimmer.indelPadding = 150;
  trimmer.snpPadding = 20;
  trimmer.strPadding = 75;
  trimmer.maxExtension = 25;
}

void Tolvane2::init() {
  if (ctx->mode == Help) return;
  modes |= 1 << ShardedTraversal | 1 << NonTraversal;
  Algo::init();
  if (ctx->mode == NonTraversal) {
    if (mergeAction) mergeAction();
    return;
  }
  readCache = std::make_unique<AlgoReadCache>(&name, ctx, param.read_flag_mask);
  char arg[256];
  // The lambda reads arg by reference, so each snprintf must come before its add().
  auto add = [&](const char* filter) {
    if (!readCache->add(filter, arg))
      throw RuntimeError(name + ": failed to instantiate the \"" + filter + "\" read filter\n");
  };
  snprintf(arg, sizeof arg, "min_map_qual=%d", param.min_map_qual);
  add("MapQualFilter");
  snprintf(arg, sizeof arg, "min_read_len=%d", 30);
  add("ReadLengthFilter");
  if (trimItrErrors != 0) {
    snprintf(arg, sizeof arg, "min_palindrome_size=%d", 5);
    add("ClipPalindromeReadTransform");
  }
  MathUtil::init(5);
  if (!germlineVcf.empty()) germlineCache = std::make_unique<VCFCache>(germlineVcf.c_str(), GenomeIndex::Param());
  for (const std::string& p : ponPaths) ponCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param()));
  // startWriter() comes after the annotators and addHeaderLines(), because the header lines and
  // sample columns of a VCF precede its records.
  initAnnotators();
  addHeaderLines();
  startWriter();
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void Tolvane2::addHeaderLines() {
  header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
  header.addFormat("GT", "1", "String", "\"Genotype\"");
  header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
  static const char* const kInfo[][4] = {
      {"ECNT", "1", "Integer", "Number of events in this haplotype"},
      {"NALOD", "A", "Float", "Negative log 10 odds of artifact in normal with same allele fraction as tumor"},
      {"NLOD", "A", "Float", "Normal log 10 likelihood ratio of diploid het or hom alt genotypes"},
      {"PON", "0", "Flag", "site found in panel of normals"},
      {"POPAF", "A", "Float", "negative log 10 population allele frequencies of alt alleles"},
      {"TLOD", "A", "Float", "Log 10 likelihood ratio score of variant existing versus not existing"}};
  for (const auto& i : kInfo) header.addInfo(i[0], i[1], i[2], ("\"" + std::string(i[3]) + "\"").c_str());
  samples.clear();
  columnToSample.clear();
  const size_t inputs = ctx->reads && ctx->reads->getHeader() ? ctx->reads->getHeader()->samples.size() : 0;
  // Sized for both the header's samples and the two picked indexes, with -1 for a sample without a
  // column. Three input samples with tumor 2 and normal 0 give three entries.
  sampleToColumn.assign(std::max<size_t>(inputs, size_t(std::max(tumorIndex, normalIndex) + 1)), -1);
  std::vector<std::pair<std::string, int32_t>> cols = {{tumorSample, tumorIndex}};
  const std::string normalColumn = normalSample.empty() ? "NORMAL" : normalSample;
  if (normalIndex != -1) {
    // Columns go in byte order of the names, with the tumor first on a tie: tumor T1 and normal N1
    // give N1 column 0 and T1 column 1.
    if (strcmp(normalColumn.c_str(), tumorSample.c_str()) < 0) cols.insert(cols.begin(), {normalColumn, normalIndex});
    else cols.push_back({normalColumn, normalIndex});
  }
  for (const auto& [sample, index] : cols) {
    // A negative index still gets a column, but no input sample maps to it.
    if (index >= 0) sampleToColumn[size_t(index)] = int(samples.size());
    columnToSample.push_back(index);
    samples.push_back(sample);
  }
  header.addLine("tumor_sample", tumorSample.c_str());
  if (normalIndex != -1) header.addLine("normal_sample", normalColumn.c_str());
  for (const std::string& s : samples) header.addSample(s.c_str());
}

void Tolvane2::merge(const Shard& shard, Algo::Result* result) {
  // Frees the result on each way out, also when the cast below yields null.
  std::unique_ptr<Algo::Result> owned(result);
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  VariantCallAlgo::merge(shard, r->vcResult.release());
  // A result with an empty bamPart adds nothing to the BAM. The merge point stays one region
  // extension short of the shard end.
  if (hapBam && !r->bamPart.empty()) hapBam->merge(r->bamPart.c_str(), bamMergePoint(shard.end, param.region_extension));
  callableTotal += r->callable;
  normalUncoveredTotal += r->normalUncovered;
}

void Tolvane2::done() {
  if (ctx->mode == Help) return;
  VariantCallAlgo::done();
  // In a merge run callableTotal is the sum that mergeAction read from the partial files'
  // statistics.
  DIdororediru2::writeStats(name, output + ".stats", callableTotal);
  onco::TumorNormalEvidence::warnNormalUncovered(stderr, name, normalUncoveredTotal);
  // Closed here: the driver puts outputs in place after done.
  if (hapBam && hapBam->writer) hapBam->close();
}

Algo::Engine* Tolvane2::newEngine(const AlgoContext& c) { return new Engine(c, this); }

Tolvane2::Result::~Result() = default;
