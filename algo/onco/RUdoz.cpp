/*
 * Sets up a somatic variant caller run from its command line and joins what the shard engines
 * produce into the final outputs. The constructor parses options and then either joins existing
 * partial outputs on the spot or builds the lookup tables that engines reach through a pointer to
 * this object. In a traversal run init() opens the outputs and writes their headers, merge()
 * appends one shard's temporary files at a time, and done() closes the outputs. Paths, streams,
 * output objects and write errors sit in parallel arrays indexed by slot. Shards must reach
 * merge() in genome order, because it appends blindly and tracks coverage continuity in one
 * cursor.
 */
#include "algo/onco/RUdoz.h"
#include "algo/onco/TumorNormalSamples.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/onco/RUdozEngine.h"
#include "algo/vcall/DebugLocusList.h"
#include "base/cmdline.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"

namespace {


// Default read flag mask: unmap, secondary, QC failure, dup and the
// extended classes Malformed-Ncigar, nomapqual, badCigar, Ncigar.
constexpr uint32_t kDefaultMask = 0x4 | 0x100 | 0x200 | 0x400 | 0x20000 | 0x40000 | 0x100000 | 0x200000;
// Always dropped: unmap, QC failure and the four extended classes.
constexpr uint32_t kFixedMask = 0x4 | 0x200 | 0x20000 | 0x40000 | 0x100000 | 0x200000;

// The second column is 1 for options that take a value and the third is a short letter. Only dbsnp
// has a letter, so the constructor finds the other names through the index that the parser
// returns. Names must match the strings compared there: a name without a branch would be accepted
// and silently ignored. The null name ends the table.
const OptionSet::Entry kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, nullptr},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

static TemplateAlgoBuilder<RUdoz> rudozBuilder("RUdoz");

// Returns true when a coverage value cannot simply continue the running block: at the first value,
// on a new contig or after a gap. It does not step past start itself, so the caller must then move
// expected to the next locus. With expected at 500, a start of 500 returns false, while 620
// returns true and leaves expected at 620.
bool RUdoz::CoverageTrackCursor::update(const std::string& c, Locus start) {
  if (fresh) {
    firstContig = contig = c;
    firstStart = expected = start;
    fresh = false;
    return true;
  }
  if (c != contig) {
    contig = c;
    expected = start;
    return true;
  }
  if (start == expected) return false;
  expected = start;
  return true;
}

RUdoz::RUdoz(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  // A bit set with one bit per run mode. NonTraversal is added below for merging, and
  // ShardedTraversal once the reference and the reads are known to be present.
  modes = 1 << Traversal;
  addCommandLineHeader(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions);
  // Help ends construction before the checks for output and inputs, so it can be asked for without
  // them.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]")))
    return;
  // The field starts as 0 in the class, so the default has to be set before parsing;
  // read_flag_mask may replace it.
  readFlagMask = kDefaultMask;
  bool merging = false;
  int c, idx = 0;
  while ((c = opts.parse(argc, argv, &idx)) != -1) {
    // Declared before the two lambdas because they capture it by reference to name the option in
    // their error messages.
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    else {
      opts.reset();
      throw InvalidArgument(name + ": unknown option ");
    }
    // Only the branches of options with a value may read arg, since a plain flag has none.
    const char* arg = optarg;
    // LODs are held in single precision; fractions lie in [0, 1].
    auto lod = [&](const char* text) { return float(optionDouble(name, opt, text, -FLT_MAX, FLT_MAX)); };
    // The value passes through float even for the double field powerAlleleFrac: 0.3 becomes about
    // 0.3000000119, which equals the field's 0.3f default. Giving the default explicitly therefore
    // changes nothing.
    auto fraction = [&](const char* text) { return float(optionDouble(name, opt, text, 0, 1)); };
    // Repeated options overwrite the earlier value, except cosmic and pon, which collect a list of
    // files. tumor_sample and pon_sample set the same field, so the later of the two wins.
    if (opt == "dbsnp") dbsnp = arg;
    else if (opt == "normal_sample") normalSample = arg;
    else if (opt == "tumor_sample" || opt == "pon_sample") tumorSample = arg;
    else if (opt == "cosmic") cosmic.push_back(arg);
    else if (opt == "pon") pon.push_back(arg);
    else if (opt == "call_stats_out") paths[kCallStats] = arg;
    else if (opt == "stdcov_out") paths[kStdCov] = arg;
    else if (opt == "q20cov_out") paths[kQ20Cov] = arg;
    else if (opt == "power_out") paths[kPower] = arg;
    else if (opt == "tumor_depth_out") paths[kTumorDepth] = arg;
    else if (opt == "normal_depth_out") paths[kNormalDepth] = arg;
    else if (opt == "detect_pon") detectPon = true;
    else if (opt == "out_only_pass") outOnlyPass = true;
    else if (opt == "min_init_tumor_lod") minInitTumorLod = lod(arg);
    else if (opt == "min_tumor_lod") minTumorLod = lod(arg);
    else if (opt == "contamination_frac") contaminationFrac = fraction(arg);
    else if (opt == "min_cell_mutation_frac") minCellMutationFrac = fraction(arg);
    else if (opt == "min_normal_lod") minNormalLod = lod(arg);
    else if (opt == "min_strand_bias_lod") minStrandBiasLod = lod(arg);
    else if (opt == "min_strand_bias_power") minStrandBiasPower = fraction(arg);
    else if (opt == "min_dbsnp_normal_lod") minDbsnpNormalLod = lod(arg);
    else if (opt == "min_normal_allele_frac") minNormalAlleleFrac = fraction(arg);
    else if (opt == "min_tumor_allele_frac") minTumorAlleleFrac = fraction(arg);
    else if (opt == "min_base_qual") minBaseQual = optionInt(name, opt, arg, 0, 255);
    else if (opt == "max_indel") maxIndel = optionInt(name, opt, arg, 0);
    else if (opt == "max_read_clip_frac") maxReadClipFrac = fraction(arg);
    else if (opt == "max_mapq0_frac") maxMapq0Frac = fraction(arg);
    else if (opt == "min_pir_median") minPirMedian = optionDouble(name, opt, arg, 0);
    else if (opt == "min_pir_mad") minPirMad = optionDouble(name, opt, arg, 0);
    else if (opt == "max_alt_mapq") {
      // -1 lies outside 0 to 255 and so marks a failed parse without clashing with a legal 0. The
      // general parse error is swallowed to give the specific message below.
      int v = -1;
      try {
        v = optionInt(name, opt, arg, 0, 255);
      } catch (const InvalidArgument&) {
      }
      if (v < 0) {
        opts.reset();
        throw InvalidArgument(name + ": max_alt_mapq must be between 0 and 255");
      }
      maxAltMapq = static_cast<uint8_t>(v);
    } else if (opt == "max_normal_alt_cnt") maxNormalAltCnt = optionInt(name, opt, arg, 0);
    else if (opt == "max_normal_alt_qsum") maxNormalAltQsum = optionInt(name, opt, arg, 0);
    else if (opt == "max_normal_alt_frac") maxNormalAltFrac = optionDouble(name, opt, arg, 0, 1);
    else if (opt == "power_allele_frac") powerAlleleFrac = fraction(arg);
    else if (opt == "out_all_locus") outAllLocus = true;
    else if (opt == "out_all_allele") outAllAllele = true;
    else if (opt == "verbose_wiggle_file") verboseWiggle = true;
    else if (opt == "more_info_in_vcf") moreInfo = true;
    else if (opt == "merge") merging = true;
    else if (opt == "merge_vcf") mergeText = false;
    else if (opt == "merge_txt") mergeText = true;
    else if (opt == "read_flag_mask") {
      try {
        readFlagMask = static_cast<uint32_t>(
            parseReadFlagMask(static_cast<int>(kDefaultMask), arg, static_cast<int>(kFixedMask)));
      } catch (...) {
        opts.reset();
        throw;
      }
    }
  }
  // optind is global parser state, so it is copied before the parser is reset.
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  // Further arguments have a meaning only when merging, where they are the partial files.
  if (!merging && rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  paths[kVcf] = argv[rest];
  if (merging) {
    // NonTraversal here means that the driver was given neither reference nor reads; a merge works
    // on finished parts alone.
    if (ctx.mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (rest + 1 >= argc) throw InvalidArgument(name + ": no partial files for merge");
    modes |= 1 << NonTraversal;
    // For the arguments out.vcf a.vcf b.vcf, rest points at out.vcf, the count argc - rest - 1 is
    // 2 and the parts start at a.vcf. The whole join happens here, and the return skips the tables
    // and the sample binding.
    mergePartFiles(argc - rest - 1, argv + rest + 1);
    return;
  }
  // The case of both missing is tested first; otherwise the reference check would fire alone and
  // hide the missing reads.
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  modes |= 1 << ShardedTraversal;
  // Must precede buildTables(), which bakes this value into the tumor power table and the
  // contamination model. With the defaults 0.02 and 0 it is 0.02.
  contamination = std::max(contaminationFrac, minCellMutationFrac);
  {
    // The static pointer makes the counter lookup happen once per process, and the enclosing
    // braces end the timer right after the tables are built.
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("algo_cache_init");
    ResourceProfiler::Timer t(ctr);
    buildTables();
  }
  if (const char* env = getenv("dbgloc")) {
    debugList.clear();
    // A piece that does not parse as an interval is skipped without an error.
    for (std::string piece : splitDebugLocusList(env, debugLevel)) {
      Interval iv;
      if (iv.parse(piece.data())) debugList.push_back({iv.contig, iv.start, iv.end});
    }
  }
  bindSamples();
}

// Closes the streams still open when a run ends early, for example by an exception. closeText()
// nulls an entry before closing it, so no stream is closed twice.
RUdoz::~RUdoz() {
  for (int i = 0; i < kSlots; ++i)
    if (files[i]) fclose(files[i]);
}

void RUdoz::addCommandLineHeader(int argc, char** argv) {
  header.addCommandLine(name, algoCommandLine(ctx->commandLine, argc, argv, CommandLineForm::Quoted));
}

// Needs the final option values: a change to minBaseQual, contamination or a LOD threshold after
// this call would not reach the tables.
void RUdoz::buildTables() {
  // Everything but upper-case A, C, G and T maps to 4, lower-case letters included. 4 is outside
  // the 0 to 3 that refModel() accepts for its base indices, so callers must filter it out first.
  for (int i = 0; i < 256; ++i) baseIndex[i] = 4;
  baseIndex[uint8_t('A')] = 0, baseIndex[uint8_t('C')] = 1, baseIndex[uint8_t('G')] = 2, baseIndex[uint8_t('T')] = 3;
  for (int q = 0; q < 257; ++q) {
    // Phred scale: q = 20 gives e = 0.01. An error is split evenly over the three wrong bases, so
    // two of them together have 2e/3, about 0.00667, stored as its log10 of about -2.176.
    double e = std::pow(10.0, -q / 10.0);
    qualErrorProb[q] = e;
    qualLog10OtherBase[q] = std::log10(2 * e / 3);
    qualUsable[q] = q >= minBaseQual ? 1 : 0;
    qualIsQ20[q] = q >= 20 ? 1 : 0;
  }
  // One flat array indexed as in refModel(), with q varying fastest; both index formulas must stay
  // the same. For r = 0, a = 2, b = 2 and q = 20 the index is ((0 * 4 + 2) * 4 + 2) * 257 + 20 =
  // 2590.
  refModelLog10.assign(4 * 4 * 4 * 257, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int q = 0; q < 257; ++q) {
          // Log10 probability of reading b at quality q when the true base is r and the alternate
          // is a. A match has 1 - e, the alternate e/3, and any other base the combined 2e/3 of
          // the two left over, so the three classes sum to 1. At q = 20 the alternate entry is
          // log10(0.01 / 3), about -2.477. The match is tested first, so it also wins when r
          // equals a.
          double e = qualErrorProb[q];
          refModelLog10[((r * 4 + a) * 4 + b) * 257 + q] =
              b == r ? std::log10(1 - e) : b == a ? std::log10(e / 3) : std::log10(2 * e / 3);
        }
  // The two normal tables differ only in the LOD threshold, the stricter default of 5.5 being for
  // dbSNP loci. The tumor table takes the contamination where the strand table takes 0.
  const double e = errorRate;
  tumorPower.init(kTableDepth, e, contamination, minTumorLod, powerAlleleFrac, 1);
  strandPower.init(kTableDepth, e, 0, minStrandBiasLod, 1);
  normalPower.init(kTableDepth, e, minNormalLod);
  dbsnpNormalPower.init(kTableDepth, e, minDbsnpNormalLod);
  halfModel.fill(0.5, 0);
  contaminationModel.fill(contamination, 0);
}

// Runs at the end of construction because it needs the sample options and the read header; the
// names must be settled before init() writes them as VCF columns.
void RUdoz::bindSamples() {
  onco::pickTumorNormal(name, ctx->reads->getHeader(), detectPon, tumorSample, normalSample, tumorIndex, normalIndex,
                        false);
}

void RUdoz::init() {
  Algo::init();
  // In a merge run the constructor has already written the output, and opening a writer on the
  // same path here would put it at risk.
  if (ctx->mode != Traversal && ctx->mode != ShardedTraversal) return;
  GenomeIndex::Param p;
  if (!dbsnp.empty()) dbsnpCache.reset(new VCFCache(dbsnp.c_str(), p));
  for (const std::string& s : cosmic) cosmicCaches.emplace_back(new VCFCache(s.c_str(), p));
  for (const std::string& s : pon) ponCaches.emplace_back(new VCFCache(s.c_str(), p));
  for (int i = 0; i < kSlots; ++i) {
    // The VCF slot is opened by the VCFWriter below. An empty path means that the output was not
    // asked for, and its null stream makes later steps skip the slot.
    if (i == kVcf || paths[i].empty()) continue;
    outs[i].reset(new OutputFile(paths[i]));
    // Data goes to the path that the OutputFile names, and closeText() later decides between
    // finish() and discard(). Messages use paths[i], the name the user gave.
    files[i] = fopen(outs[i]->path().c_str(), "w");
    if (!files[i]) {
      perror(paths[i].c_str());
      throw RuntimeError(name + ": failed to open output file");
    }
  }
  GenomeIndex::Param wp = VCFWriter::defaultParam();
  wp.noOptimize = ctx->mode == ShardedTraversal;
  writer.reset(new VCFWriter(name, wp));
  writer->open(paths[kVcf].c_str());
  // The table must start with exactly two header lines, since mergePartFiles() skips two lines in
  // the parts after the first.
  if (FILE* f = files[kCallStats]) {
    fprintf(f, "##pelmrix %s\n", name.c_str());
    fputs(
        "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\t"
        "power\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\t"
        "init_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\t"
        "contaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\t"
        "t_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\t"
        "n_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\tpower_to_detect_positive_strand_artifact\t"
        "power_to_detect_negative_strand_artifact\tstrand_bias_counts\ttumor_alt_fpir_median\t"
        "tumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\tobserved_in_normals_count\t"
        "failure_reasons\tjudgement\n",
        f);
  }
  if (ctx->reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(contigs, byName);
    header.setContigs(contigs, ctx->reference->build.empty() ? nullptr : ctx->reference->build.c_str());
    std::string ref = ctx->reference->getPath();
    header.addLine("reference", ("file://" + redactCommandLine(ref)).c_str());
    if (writer->index) writer->index->setContigs(contigs);
  }
  header.addEntry("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", nullptr);
  header.addEntry("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"", nullptr);
  // These names are declared only with more_info_in_vcf; without it the header knows just PASS and
  // REJECT.
  if (moreInfo) {
    static const char* const filters[][2] = {
        {"fstar_tumor_lod", "Rejected due to low fstar tumor lod"},
        {"nearby_gap_events", "Rejected due to nearby indels"},
        {"possible_contamination", "Rejected due to possible contamination"},
        {"germline_risk", "Rejected due to germline risk"},
        {"normal_lod", "Rejected due to low normal lod"},
        {"alt_allele_in_normal", "Rejected due to alt allele in normal"},
        {"clustered_read_position", "Rejected due to clustered read position"},
        {"strand_artifact", "Rejected due to strand artifact"},
        {"poor_mapping_region_mapq0", "Rejected due to too many mapq0 reads in poor_mapping_region"},
        {"poor_mapping_region_alternate_allele_mapq", "Rejected due to low alternate_allele_mapq in poor_mapping_region"},
        {"seen_in_panel_of_normals", "Rejected due to panel_of_normals has the same variant"},
        {"triallelic_site", "Rejected due to triallelic site"}};
    // The quotes are added by hand because addEntry() is given its description already quoted, as
    // in the calls above.
    for (auto& f : filters)
      header.addEntry("FILTER", f[0], "Description", ("\"" + std::string(f[1]) + "\"").c_str(), nullptr);
    header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
    header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
    header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
  }
  header.addStandardFormat("AD");
  header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
  header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
  header.addStandardFormat("GQ");
  header.addStandardFormat("GT");
  header.addStandardFormat("PL");
  header.addFormat("SS", "1", "Integer",
                   "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                   "transcriptional modification,5=unknown\"");
  header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
  header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
  header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
  if (moreInfo) {
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  }
  // Tumor comes first and normal second, so the sample columns of the records have to follow the
  // same order.
  header.addSample(tumorSample.c_str());
  if (haveNormal()) header.addSample(normalSample.c_str());
  // The header has been gathered since the constructor recorded the command line; a line added
  // after this call would not be in the file.
  writer->writeHeader(header);
  // Relies on the enum order: the slots from kStdCov to the end are the wiggle tracks. merge()
  // makes the same assumption, so a new text output that is not a track must be numbered below
  // kStdCov.
  for (int i = kStdCov; i < kSlots; ++i)
    if (files[i]) fputs("track type=wiggle_0 name=SomaticCoverage\n", files[i]);
}

Algo::Engine* RUdoz::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Takes ownership of the result, and a null one is ignored. Calls must not overlap, since the
// cursor, the output streams and the copy buffer are shared without a lock.
void RUdoz::merge(const Shard&, Algo::Result* r) {
  if (!r) return;
  std::unique_ptr<Result> res(static_cast<Result*>(r));
  // Removes the shard's temporary files on every way out, exceptions included. It is declared
  // after res and so destroyed before it, while the file names still exist.
  struct Unlink {
    Result* r;
    ~Unlink() {
      for (auto& t : r->temps)
        if (!t.empty()) unlink(t.c_str());
    }
  } unlinkParts{res.get()};
  bool header = false;
  if (!res->noCoverage) {
    // update() stands left of the || so that it runs even when verboseWiggle forces a header;
    // swapped, the short circuit would leave the cursor stale.
    header = cursor.update(res->contig, res->firstLocus) || verboseWiggle;
    // Moves the cursor to the end of this shard. If nextLocus is 1000 and the next shard starts at
    // 1000 on the same contig, its values continue the block with no new header. A shard without
    // coverage leaves the cursor where it was.
    cursor.contig = res->cursorContig;
    cursor.expected = res->nextLocus;
  }
  // Allocated once and reused for the copies of all shards.
  static std::vector<char> block(16384);
  for (int i = 0; i < kSlots; ++i) {
    const std::string& t = res->temps[i];
    if (paths[i].empty() || t.empty()) continue;
    // The writer has its own output and index, so the part goes through it rather than being
    // copied as raw bytes.
    if (i == kVcf) {
      if (writer) writer->mergeFile(res.get(), t.c_str());
      continue;
    }
    // A shard without coverage can still bring call statistics and VCF records; only its tracks
    // are skipped.
    if (i >= kStdCov && res->noCoverage) continue;
    FILE* out = files[i];
    if (!out) continue;
    // Wiggle positions are 1-based and loci 0-based, so firstLocus 0 is written as start=1.
    if (i >= kStdCov && header) fprintf(out, "fixedStep chrom=%s start=%d step=1\n", res->contig.c_str(),
                                        static_cast<int>(res->firstLocus + 1));
    FILE* in = fopen(t.c_str(), "r");
    if (!in) {
      perror(t.c_str());
      throw RuntimeError(name + ": failed to open temp file");
    }
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), in)) > 0) {
      // A failing output keeps its error state (and the first errno) for
      // the close check in done(), which reports it.
      if (fwrite(block.data(), 1, n, out) != n && !writeErrno[i]) writeErrno[i] = errno ? errno : EIO;
    }
    // The error flag and errno are read before fclose(), which ends the stream and may change
    // errno. Closing before the throw keeps the handle from leaking.
    const bool readFailed = ferror(in) != 0;
    const int readErr = errno;
    fclose(in);
    if (readFailed)
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), t.c_str(), strerror(readErr)));
  }
}

void RUdoz::closeText(int i) {
  if (!files[i]) return;
  FILE* f = files[i];
  // Cleared first so that the destructor does not close the stream again if this method throws.
  files[i] = nullptr;
  bool bad = ferror(f) != 0 || writeErrno[i] != 0;
  // The errno saved by merge() names the real cause, such as a full disk. If just the stream flag
  // is set the cause is no longer known, and EIO stands in.
  int err = bad ? (writeErrno[i] ? writeErrno[i] : EIO) : 0;
  // fclose() flushes the last buffered bytes and can be the first call to fail, so the output may
  // be finished only after it succeeds. An earlier error takes precedence over this one.
  if (fclose(f) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  if (bad) {
    outs[i]->discard();
    throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), paths[i].c_str(), strerror(err)));
  }
  outs[i]->finish();
}

void RUdoz::done() {
  if (writer) {
    // Moved into a local so that writer is already null if close() throws. In a merge run writer
    // and the streams are null, and done() does nothing.
    std::unique_ptr<VCFWriter> w(std::move(writer));
    w->close();
  }
  for (int i = 0; i < kSlots; ++i) closeText(i);
}

// The size is right only after done() has closed the VCF. 32 characters hold any 64-bit value with
// its sign.
void RUdoz::report(std::map<std::string, std::vector<std::string>>& stats) {
  char text[32];
  snprintf(text, sizeof text, "%ld", static_cast<long>(IOHandle::file_size(paths[kVcf].c_str())));
  stats["output file size"].push_back(text);
}

// Joins partial outputs named on the command line, either as VCF, the default, or as
// call-statistics text. Both ways check the parts before the output is opened, so a bad list does
// not touch an existing file.
void RUdoz::mergePartFiles(int count, char** parts) {
  const std::string& output = paths[kVcf];
  mergeparts::refuseRepeated(name, std::vector<std::string>(parts, parts + count));
  if (!mergeText) {
    for (int i = 0; i < count; ++i)
      if (access(parts[i], R_OK) != 0)
        throw InvalidArgument(name + ": Failed to open file " + parts[i] + ", " + strerror(errno));
    // The VCF parts are merged in the order returned here, not necessarily the order given; text
    // parts are taken strictly as given.
    const std::vector<std::string> ordered =
        mergeparts::vcfParts(name, std::vector<std::string>(parts, parts + count), false);
    GenomeIndex::Param wp = VCFWriter::defaultParam();
    std::unique_ptr<VCFWriter> w(new VCFWriter(name, wp));
    w->open(output.c_str());
    for (const std::string& part : ordered) w->merge(part.c_str());
    w->close();
    return;
  }
  // The call statistics are joined as given: their records (contig and
  // 1-based position in the first two columns, after two header lines) must
  // be in genome order across the parts.
  std::vector<mergeparts::Sites> sites(static_cast<size_t>(count));
  // Stays true for a part that holds only its header, so the order check can tell it from a part
  // whose first record is at position 0.
  std::vector<bool> empty(static_cast<size_t>(count), true);
  {
    // getline() grows this buffer as needed and reuses it across lines and parts, so it is freed
    // once after the loop and on the error path.
    char* text = nullptr;
    size_t room = 0;
    for (int i = 0; i < count; ++i) {
      FILE* in = fopen(parts[i], "r");
      if (!in) {
        const int err = errno;
        free(text);
        throw InvalidArgument(name + ": Failed to open file " + parts[i] + ", " + strerror(err));
      }
      int lineNo = 0;
      ssize_t n;
      while ((n = getline(&text, &room, in)) > 0) {
        if (lineNo++ < 2) continue;
        const char* tab = strchr(text, '\t');
        if (!tab) continue;
        const std::string contig(text, static_cast<size_t>(tab - text));
        // strtoul() stops at the tab after the position. Position 101 is stored as 100, and the
        // guards below keep a 0 from going under zero.
        const Locus pos = static_cast<Locus>(strtoul(tab + 1, nullptr, 10));
        mergeparts::Sites& s = sites[static_cast<size_t>(i)];
        // The first record sets the start of the part, and the end is overwritten by each record
        // until the last one remains.
        if (empty[static_cast<size_t>(i)]) {
          s.firstContig = contig;
          s.first = pos > 0 ? pos - 1 : 0;
          empty[static_cast<size_t>(i)] = false;
        }
        s.lastContig = contig;
        s.last = pos > 0 ? pos - 1 : 0;
      }
      fclose(in);
    }
    free(text);
  }
  // Must come before the output is created, so that a wrong order is refused with nothing written.
  mergeparts::refuseOutOfOrder(name, std::vector<std::string>(parts, parts + count), sites, empty);
  std::unique_ptr<OutputFile> of;
  try {
    of.reset(new OutputFile(output));
  } catch (const Exception&) {
    throw InvalidArgument(name + ": Failed to open file " + output + ", " + strerror(errno));
  }
  FILE* out = fopen(of->path().c_str(), "w");
  if (!out) throw InvalidArgument(name + ": Failed to open file " + output + ", " + strerror(errno));
  char* line = nullptr;
  size_t cap = 0;
  for (int i = 0; i < count; ++i) {
    FILE* in = fopen(parts[i], "r");
    if (!in) {
      // errno is saved first because fclose() and free() may change it before the message is
      // built.
      int err = errno;
      fclose(out);
      free(line);
      throw InvalidArgument(name + ": Failed to open file " + parts[i] + ", " + strerror(err));
    }
    ssize_t n;
    int lineNo = 0;
    while ((n = getline(&line, &cap, in)) > 0) {
      // The first part is copied whole and the others without their two header lines. Parts with 3
      // and 4 records give 2 + 3 + 4 = 9 lines.
      if (i == 0 || lineNo >= 2) fwrite(line, 1, static_cast<size_t>(n), out);
      ++lineNo;
    }
    fclose(in);
  }
  free(line);
  // The copy loop need not test each fwrite(), because the stream's error flag stays set until
  // this check. The original errno is lost by then, hence EIO.
  bool bad = ferror(out) != 0;
  int err = bad ? EIO : 0;
  if (fclose(out) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  if (bad) {
    of->discard();
    throw InvalidArgument(name + ": Failed to close file " + output + ", " + strerror(err));
  }
  of->finish();
}
