/*
 * Finds sites where the normal sample looks heterozygous, counts reference and other bases there
 * in both samples, and joins the tumor counts with an existing copy-number segment table to model
 * allelic copy-number segments. The constructor checks the options, and init() lines up targets,
 * copy ratios and segments in one order. Engines then pile up reads window by window in exec() and
 * hand their site lists through Engine::done() to merge(), which gathers them in the shared
 * object. TNcnv::done() runs last: it writes the pileups, segments the sites, fits the model and
 * merges similar segments. With no reads, the tumor sites come from a file read in init() and the
 * engines do nothing.
 */
#include "algo/cnv/TNcnv.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include <boost/math/distributions/binomial.hpp>

#include "algo/algo/OptionSet.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "algo/cnv/WindowFetch.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/read.h"

namespace {

// The order must match the rows of kOptions, because the constructor switches on the row index
// that the parser returns. A value added to one list needs a row at the same place in the other.
enum Opt {
  kTumorSample, kNormalSample, kDebug, kTanNormal, kCnv, kMinMapQual, kMinBaseQual, kMinRawReads, kPThresh,
  kNoMergeNeutral, kMaxSnpIter, kMinSnpWidth, kTumorHet, kNumCrSamples, kNumAfSamples, kNumCrBurnin, kNumAfBurnin,
  kCrThresh, kAfThresh, kSegmentMergingIter, kResampleAfter, kReadFlagMask,
};

const OptionSet::Entry kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0, "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", 1, 0, "Number of 95% credible interval widths to use for copy\nratio segment merging."},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele\nfraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is\nupdated."},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


// The debug dumps go to the directory of the output prefix: "out/run1" gives "out", "run1" gives
// "." and "/run1" gives "/", where a plain cut at the slash would leave an empty string.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Maps a base letter to its slot in Counts: A, C, G and T in either case give 0 to 3, and every
// other byte gives 4. Reference and read bases both go through this table, so their slots can be
// compared directly.
const std::array<uint8_t, 256>& TNcnv::baseIndex() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(4);
    const char* letters = "ACGTN";
    // The loop stops before the N in letters, which keeps slot 4 from the fill like any other
    // unlisted byte.
    for (uint8_t k = 0; k < 4; ++k) {
      t[static_cast<unsigned char>(letters[k])] = k;
      t[static_cast<unsigned char>(letters[k] + ('a' - 'A'))] = k;
    }
    return t;
  }();
  return table;
}

// Help mode returns after printing, before any option is read or any input checked, so such an
// object holds no tangent normal table and no output prefix.
TNcnv::TNcnv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  baseIndex();
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  if (ctx.mode == Help) {
    modes |= 1 << Help;
    modes |= static_cast<int32_t>(0x80000000u);
    const char* n = name.c_str();
    fprintf(stderr,
            "Usage for %s: \n      driver -r reference.fasta -i tumor.bam -i normal.bam --interval targets.bed "
            "[driver_options] \\\n         --algo %s --tumor_sample T --normal_sample N --tan_normal tumor.tn.tsv "
            "\\\n         --cnv tumor_cnv_calls [algo_options] output_prefix\n",
            n, n);
    opts.usage(stderr, "Options for %s:\n", n);
    fprintf(stderr,
            "The driver option --interval (the capture targets) is required: the het sites are counted over it.\n"
            "--tan_normal and --cnv are the \".tn.tsv\" table and the segment table of a CNV calling run of the "
            "tumor.\nWithout -i, --tumor_het gives the tumor pileup of an earlier run.\n"
            "Outputs, each the output prefix followed by a suffix (no file of the prefix itself):\n"
            "  prefix_normal.het, prefix_tumor.het  het-site pileups of the normal and the tumor (with reads)\n"
            "  prefix.seg                           allelic copy-number segments\n"
            "  prefix.af.param, prefix.cr.param     allele-fraction and copy-ratio model parameters\n");
    return;
  }
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option");
    // optarg is null for an option without a value, and building a string from null would be
    // undefined.
    const char* v = optarg ? optarg : "";
    const std::string opt = opts.getEntries()[static_cast<size_t>(index)].name;
    auto intValue = [&](const char* text, int lo = 0, int hi = INT_MAX) { return optionInt(name, opt, text, lo, hi); };
    auto doubleValue = [&](const char* text) { return optionDouble(name, opt, text); };
    switch (index) {
      case kTumorSample: tumorSample = v; break;
      case kNormalSample: normalSample = v; break;
      case kDebug: cnv::allelicDebugLevel = intValue(v); break;
      case kTanNormal:
        // The table is loaded while the options are parsed, so an unreadable or empty file stops
        // the run here, before any read is processed.
        tangentNormal = cnv::readTargetWeights(v, true);
        if (!tangentNormal || tangentNormal->nRows == 0 || tangentNormal->nCols == 0)
          throw InvalidArgument("Failed to load tangent normal input file.");
        break;
      case kCnv: cnvPath = v; break;
      case kMinMapQual: minMapQual = intValue(v, 0, 255); break;
      case kMinBaseQual: minBaseQual = intValue(v, 0, 255); break;
      case kMinRawReads: minRawReads = intValue(v); break;
      case kPThresh:
        pThreshold = doubleValue(v);
        if (pThreshold > 1 || pThreshold < 0) throw InvalidArgument("pThresh should be between 0 and 1.");
        break;
      // The option takes no value; giving it turns merging off.
      case kNoMergeNeutral: mergeNeutral = false; break;
      case kMaxSnpIter:
        // The lower bound is opened to INT_MIN so that zero and negative values reach the message
        // below.
        maxSnpIterations = intValue(v, INT_MIN);
        if (maxSnpIterations <= 0) throw InvalidArgument("Maximum SNP segmentation iteration has to be positive.");
        break;
      case kMinSnpWidth:
        minSnpWidth = intValue(v, INT_MIN);
        if (minSnpWidth < 2 || minSnpWidth > 5)
          throw InvalidArgument("Minimum SNP segmentation width has to be between 2 and 5.");
        break;
      case kTumorHet: tumorHetPath = v; break;
      case kNumCrSamples: copyRatioSamples = intValue(v); break;
      case kNumAfSamples: alleleFractionSamples = intValue(v); break;
      case kNumCrBurnin: copyRatioBurnIn = intValue(v); break;
      case kNumAfBurnin: alleleFractionBurnIn = intValue(v); break;
      case kCrThresh: copyRatioThreshold = doubleValue(v); break;
      case kAfThresh: alleleFractionThreshold = doubleValue(v); break;
      case kSegmentMergingIter: segmentMergingIterations = intValue(v); break;
      case kResampleAfter: resampleAfterIterations = intValue(v); break;
      case kReadFlagMask:
        readFlagMask = static_cast<uint32_t>(
            parseReadFlagMask(static_cast<int>(readFlagMask), v, static_cast<int>(readFlagMaskFixed)));
        break;
      default: throw InvalidArgument(name + ": invalid option");
    }
  }
  // Exactly one argument must remain after the options: the prefix to which every output suffix is
  // added.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPrefix = argv[optind];
  if (!ctx.reference) throw InvalidArgument(name + ": missing reference");
  // This flag selects the mode for the whole run: init() then needs a tumor pileup file, exec()
  // and merge() return early, and done() writes no pileups.
  noReadInput = ctx.reads == nullptr;
  if (cnv::allelicDebugLevel != 0) {
    fprintf(stderr, "cmdline = %s.\n", ctx.commandLine.c_str());
    fprintf(stderr, "tumor_sample = %s.\n", tumorSample.c_str());
    fprintf(stderr, "normal_sample = %s.\n", normalSample.c_str());
  }
  if (!ctx.intervals) throw InvalidArgument(name + ": missing interval list or bed file.");
  if (tumorSample.empty() || normalSample.empty())
    throw InvalidArgument(name + ": required to specify tumor and normal sample name.");
  // One name for both would count every read as normal and model an empty tumor.
  if (tumorSample == normalSample) throw InvalidArgument(name + ": tumor and normal sample names must differ.");
  if (!tangentNormal) throw InvalidArgument(name + ": missing tangent normal input file");
  if (cnvPath.empty()) throw InvalidArgument(name + ": missing CNV variant call input file");
}

TNcnv::~TNcnv() = default;

// The steps depend on each other: the sample column is found first, the targets are put in
// reference order, the table is aligned to them, and only then are the ratios and segments read.
// In a run with reads, each sample of the header finally gets its role.
void TNcnv::init() {
  Algo::init();
  // There is no early exit, so if a sample name occurs twice in the table the last column is used.
  int32_t column = -1;
  for (size_t j = 0; j < tangentNormal->sampleNames.size(); ++j)
    if (tangentNormal->sampleNames[j] == tumorSample) column = static_cast<int32_t>(j);
  if (column < 0) throw InvalidArgument(name + ": Tumor sample is not found in the tangent norm input file.");

  // The run's intervals: named lists as they are, any other kind by its
  // plain intervals (only contig, start and end are read).
  intervalsByContig.clear();
  if (!ctx->intervals->exportByContig(intervalsByContig)) {
    IntervalMap plain;
    ctx->intervals->getIntervals(plain);
    for (const auto& [contig, list] : plain) {
      std::vector<IntervalListEntry>& out = intervalsByContig[contig];
      for (const Interval& i : list) {
        IntervalListEntry e;
        e.contig = i.contig;
        e.start = i.start;
        e.end = i.end;
        out.push_back(e);
      }
    }
  }

  // Targets in reference contig order: the first run of each contig.
  const std::vector<const IntervalListEntry*>& all = tangentNormal->targets;
  // emplace keeps the first index seen for a contig. With target runs chr2, chr1, chr2 and a
  // reference listing chr1 then chr2, the order becomes the chr1 run followed by the first chr2
  // run; the later chr2 run and contigs absent from the reference are left out.
  std::map<std::string, size_t> firstRun;
  for (size_t i = 0; i < all.size(); ++i)
    if (i == 0 || strcmp(all[i]->contig, all[i - 1]->contig) != 0) firstRun.emplace(all[i]->contig, i);
  std::vector<Contig> refContigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(refContigs, byName);
  targetOrder.clear();
  for (const Contig& rc : refContigs) {
    auto it = firstRun.find(rc.name);
    if (it == firstRun.end()) continue;
    for (size_t i = it->second; i < all.size() && strcmp(all[i]->contig, all[it->second]->contig) == 0; ++i) targetOrder.push_back(all[i]);
  }
  const std::vector<const IntervalListEntry*> order = targetOrder;
  // Must come before getColumn(), so that the ratios follow the new target order. Segments::read()
  // matches each row to the next Num_Probes targets, so probes, ratios and table rows all have to
  // agree on that order.
  tangentNormal->alignToTargets(order);
  tumorCopyRatios = tangentNormal->getColumn(column);
  const std::vector<const Interval*> probes(tangentNormal->targets.begin(), tangentNormal->targets.end());
  copyNumberSegments = cnv::Segments::read(tumorSample, cnvPath, probes, tumorCopyRatios.data());
  if (!copyNumberSegments || copyNumberSegments->segments.empty())
    throw InvalidArgument("Failed to load CNV variant call input file.");

  // Without reads there is no header to look at, so this branch has to return before ctx->reads is
  // used. The normal pileup list stays empty in this mode.
  if (noReadInput) {
    if (tumorHetPath.empty())
      throw InvalidArgument("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
    tumorPileups = cnv::readTumorPileup(tumorHetPath);
    return;
  }
  const ReadFileHeader* header = ctx->reads->getHeader();
  bool tumorSeen = false, normalSeen = false;
  // One role for each sample of the header: 0 is ignored, 1 is normal, 2 is tumor. Engines look it
  // up by the sample index of a read's read group, which avoids comparing names for every read.
  sampleRole.assign(header->samples.size(), 0);
  for (size_t k = 0; k < header->samples.size(); ++k) {
    const char* s = header->samples[k];
    if (normalSample == s) sampleRole[k] = 1;
    if (tumorSample == s) sampleRole[k] = 2;
  }
  for (const char* s : header->samples) {
    tumorSeen = tumorSeen || tumorSample == s;
    normalSeen = normalSeen || normalSample == s;
    if (tumorSeen && normalSeen) break;
  }
  if (!tumorSeen) throw InvalidArgument("Tumor sample not found in the input BAM file.");
  if (!normalSeen) throw InvalidArgument("Normal sample not found in the input BAM file.");
}

Algo::Engine* TNcnv::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// Takes ownership of the result, which is freed on every path out, including the early return.
// Sites are appended in the order of the calls, and that order carries over to the pileup files
// and to the model's input.
void TNcnv::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = static_cast<Result*>(result);
  if (!r || noReadInput) return;
  normalPileups.insert(normalPileups.end(), r->normal.begin(), r->normal.end());
  tumorPileups.insert(tumorPileups.end(), r->tumor.begin(), r->tumor.end());
}

// Writes one tab-separated line per site. Positions are held zero-based and written one-based, so
// a stored 999 appears as 1000. The failure text is completed with the path.
void TNcnv::writePileups(const std::string& suffix, const std::vector<cnv::HetPileup>& pileups, bool header,
                         const char* failure) const {
  const std::string path = outputPrefix + suffix;
  MetricFile file;
  if (file.tryOpen(path) != 0) throw InvalidArgument(failure + path);
  FILE* fp = file.stream();
  if (header) fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", fp);
  for (const cnv::HetPileup& p : pileups)
    fprintf(fp, "%s\t%u\t%d\t%d\n", p.contig.c_str(), p.position + 1, p.refCount, p.altCount);
  file.close(name, path);
}

// Runs on the merged sites of all engines. Neutral copy-number segments are joined before the
// union with the site segments, so their inner borders don't cut the joint segments.
void TNcnv::done() {
  const bool debug = cnv::allelicDebugLevel != 0;
  if (!noReadInput) {
    writePileups("_normal.het", normalPileups, true, "Failed to create normal pileup output file ");
    writePileups("_tumor.het", tumorPileups, false, "Failed to create tumor pileup output file ");
  }
  if (mergeNeutral) copyNumberSegments->mergeNeutral();
  alleleFraction.inputSites = tumorPileups;
  alleleFraction.dumpDirectory = directoryOf(outputPrefix);
  alleleFraction.groupSitesByContig();
  alleleFraction.prepare();
  if (debug) fputs("Performing SNP segmentation.\n", stderr);
  alleleFraction.segmentSnps(maxSnpIterations);
  if (debug) {
    fprintf(stderr, "Number of SNP segments: %zu.\n", static_cast<size_t>(alleleFraction.segmentCount()));
    fputs("Merging SNP and CNV segments.\n", stderr);
  }
  std::vector<cnv::JointSegment> joint = alleleFraction.unionSegments(*copyNumberSegments);
  // Bounds are fitted to the probes held before small segments are merged, so the merging works on
  // the fitted coordinates.
  for (cnv::JointSegment& j : joint) j.fitBounds();
  std::vector<cnv::JointSegment> merged = alleleFraction.mergeSmallSegments(joint, minSnpWidth);
  if (debug) {
    fprintf(stderr, "Number of segments after initial merging: %zu.\n", merged.size());
    fputs("Starts merging neighboring similar segments.\n", stderr);
  }
  cnv::ACNVModeller model(std::move(merged), alleleFraction, copyRatioSamples, copyRatioBurnIn, alleleFractionSamples,
                          alleleFractionBurnIn);
  model.fitModel();
  // The condition doesn't test i: the loop ends through one of its breaks, either when a pass
  // merges nothing or when the limit is reached. With a limit of 0 it is skipped and the first fit
  // stands.
  for (int32_t i = 1; segmentMergingIterations >= 1; ++i) {
    const auto [before, after] = model.mergeSimilarSegments(copyRatioThreshold, alleleFractionThreshold);
    if (debug)
      fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i, before, after);
    // Both ways out refit the model, so the outputs describe the final segments even if the last
    // merges were made without a new fit.
    if (after == before) {
      if (debug) fputs("Number of segments have converged. \nPerforming final model fitting.\n", stderr);
      model.fitModel();
      break;
    }
    if (i == segmentMergingIterations) {
      if (debug) fputs("Performing final model fitting.\n", stderr);
      model.fitModel();
      break;
    }
    // With a limit of 5 and a value of 2, the model is refitted after passes 2 and 4 and again at
    // the end after pass 5. A value of 0 leaves only the final fit, and the test for it also
    // prevents a division by zero.
    if (resampleAfterIterations != 0 && i % resampleAfterIterations == 0) model.fitModel();
  }
  model.writeOutputs(outputPrefix, tumorSample);
}

// ---------------------------------------------------------------- engine

TNcnv::Engine::Engine(const AlgoContext& ctx, TNcnv* algo) : Algo::Engine(ctx, algo) {}

// Clearing the contig and the cursor makes the interval scan start afresh, since a new stretch may
// lie before the interval where the last one stopped.
void TNcnv::Engine::init() {
  Algo::Engine::init();
  currentContig.clear();
  cursor = 0;
}

// Decides from the normal sample's counts whether a site is heterozygous, by a two-sided binomial
// test against an even split of the bases. On true, r is the count in the reference slot and a the
// rest of the A, C, G and T counts; on false both are left untouched.
bool TNcnv::Engine::normalHetCounts(const Counts& c, uint8_t refSlot, int32_t& r, int32_t& a) {
  const auto* t = static_cast<const TNcnv*>(algo);
  const int32_t d = c[0] + c[1] + c[2] + c[3];
  // The maximum includes slot 4, so many unknown bases count against a site. Counts of 6, 4, 0, 0
  // and 9 give d = 10 and m = 9, tested like a 9 to 1 split: p is about 0.021 and the site fails
  // at the default threshold.
  const int32_t m = std::max({c[0], c[1], c[2], c[3], c[4]});
  // More N than bases leaves no test to make.
  if (d + c[4] < t->minRawReads || m == 0 || d == m || c[4] > d) return false;
  // The result depends only on d and m for a threshold fixed after construction, so it is cached
  // under d in the upper and m in the lower 32 bits. Sites with the same pair share one evaluation
  // of the distribution.
  const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(d)) << 32 | static_cast<uint32_t>(m);
  auto it = hetCache.find(key);
  if (it == hetCache.end()) {
    const boost::math::binomial_distribution<double> binomial(d, 0.5);
    // Twice the lower tail at d - m. For d = 20 and m = 15 this is 2 * P(X <= 5), about 0.041,
    // which fails at 0.05; m = 14 gives about 0.115 and passes. Near an even split the value can
    // exceed 1, as it isn't capped.
    const double p = 2 * boost::math::cdf(binomial, static_cast<double>(d - m));
    it = hetCache.emplace(key, p > t->pThreshold).first;
  }
  if (!it->second) return false;
  r = c[refSlot];
  a = d - r;
  return true;
}

// Handles one window: marks the positions inside the intervals, counts bases per sample at those
// positions, then tests each of them. The count and mark vectors are members reset for every
// window, so index j stands for position start + j in all of them.
void TNcnv::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* locCounter = ResourceProfiler::counter("initial_location");
  static ResourceProfiler::Counter* findCounter = ResourceProfiler::counter("find_interval");
  // Set ahead of the early returns, so it moves on even when the window yields nothing.
  regionStart = end;
  const auto* a = static_cast<const TNcnv*>(algo);
  if (a->noReadInput) return;
  std::list<Read*> reads;
  const int n = cnv::fetchStep(*ctx, start, end, a->readFlagMask, refBases, reads);
  if (n < 1) return;
  const char* contig = ctx->shard.contig;
  // The window covers the n positions returned by the fetch, and every vector below is sized by n
  // rather than by end - start.
  const Locus winEnd = start + static_cast<Locus>(n);
  auto it = a->intervalsByContig.find(contig);
  if (it == a->intervalsByContig.end() || it->second.empty()) return;
  const std::vector<IntervalListEntry>& iv = it->second;
  if (currentContig != contig) {
    currentContig = contig;
    cursor = 0;
  }
  // A mask rather than a walk over the intervals: a position covered by two overlapping intervals
  // is marked once and so reported once.
  marked.assign(static_cast<size_t>(n), 0);
  bool any = false;
  {
    ResourceProfiler::Timer timer(locCounter);
    // The cursor rests on the last interval that overlapped, because it may reach into the next
    // window. With intervals [50, 120) and [180, 260), window [100, 200) leaves it on the second,
    // and window [200, 300) starts there. This relies on intervals sorted by position without
    // nesting, and on windows that move forward within a contig.
    for (size_t j = cursor; j < iv.size(); ++j) {
      if (iv[j].end <= start) continue;
      if (iv[j].start >= winEnd) break;
      cursor = j;
      const Locus s = std::max(iv[j].start, start), e = std::min(iv[j].end, winEnd);
      for (Locus p = s; p < e; ++p) marked[p - start] = 1;
      any = any || s < e;
    }
  }
  if (!any) return;
  normalCounts.assign(static_cast<size_t>(n), Counts{});
  tumorCounts.assign(static_cast<size_t>(n), Counts{});
  const std::array<uint8_t, 256>& slot = baseIndex();
  {
    ResourceProfiler::Timer timer(findCounter);
    Read::Alignment al;
    for (const Read* r : reads) {
      if (r->getLength() == 0 || r->getAlignmentStart() == r->getAlignmentEnd()) continue;
      // Reads without a read group, or from a sample that is neither the tumor nor the normal, add
      // to no count.
      const int32_t k = r->rg ? r->rg->sampleIndex : -1;
      if (k < 0 || static_cast<size_t>(k) >= a->sampleRole.size() || a->sampleRole[static_cast<size_t>(k)] == 0)
        continue;
      if (static_cast<int32_t>(r->mapq) < a->minMapQual) continue;
      std::vector<Counts>& counts = a->sampleRole[static_cast<size_t>(k)] == 1 ? normalCounts : tumorCounts;
      const uint8_t* bases = r->getBases();
      const uint8_t* quals = r->getQuals();
      r->beginAlignment(al, start, winEnd, Read::SNP);
      while (r->nextAlignment(al))
        for (Locus p = al.sloc; p < al.eloc; ++p) {
          // Offsets into the window and into the read are kept apart: for a block with sloc 1000
          // and soff 5, position 1003 takes read base 8. The block has to stay within the range
          // given to beginAlignment(), or j would leave the vectors.
          const size_t j = p - start;
          if (!marked[j]) continue;
          const int32_t off = al.soff + static_cast<int32_t>(p - al.sloc);
          // Letters other than A, C, G and T land in slot 4 if their quality passes. They count
          // towards the minimum depth but not towards d.
          if (quals[off] >= a->minBaseQual) ++counts[j][slot[bases[off]]];
        }
    }
  }
  for (size_t j = 0; j < static_cast<size_t>(n); ++j) {
    if (!marked[j]) continue;
    const Locus locus = start + static_cast<Locus>(j);
    const uint8_t refSlot = slot[static_cast<unsigned char>(refBases[j])];
    int32_t r = 0, alt = 0;
    // The normal alone decides whether a site is used; the tumor's counts are not tested for
    // balance, as a shifted ratio there is the signal being modelled.
    if (!normalHetCounts(normalCounts[j], refSlot, r, alt)) continue;
    if (r == 0 && alt == 0) continue;
    normalPileups.push_back({contig, locus, r, alt});
    const Counts& t = tumorCounts[j];
    const int32_t depth = t[0] + t[1] + t[2] + t[3];
    // A site with too little tumor depth stays in the normal list only, so the two lists can
    // differ in length and must not be paired by index.
    if (depth + t[4] >= a->minRawReads) {
      const int32_t tr = t[refSlot], ta = depth - tr;
      if (tr != 0 || ta != 0) tumorPileups.push_back({contig, locus, tr, ta});
    }
  }
}

// Swapping hands over the lists without copying and leaves the engine's own vectors empty. The
// caller owns the new object, and TNcnv::merge() frees it.
Algo::Result* TNcnv::Engine::done() {
  auto* r = new Result;
  r->normal.swap(normalPileups);
  r->tumor.swap(tumorPileups);
  return r;
}

namespace {
// Nothing here refers to this object by name; it takes effect by being constructed at program
// start.
TemplateAlgoBuilder<TNcnv> tncnvBuilder("TNcnv", "_TNcnv");
}  // namespace
