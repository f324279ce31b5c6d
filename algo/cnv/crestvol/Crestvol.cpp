/*
 * Calls copy-number segments from read depth in two phases. During the walk, the engine's exec
 * collects the reads of the targets that start in its step, annotates them and stores one feature
 * record per target in the shared records table; with a read-depth VCF requested it also writes a
 * temporary part, which merge appends. After the walk, done works on the whole table: it cleans
 * and normalises the depth, finds breakpoints per annotation, merges and prunes them, builds
 * segments and writes the calls. The constructor parses options and builds the targets, and init
 * must size the table before an engine can fill it.
 */
#include "algo/cnv/crestvol/Crestvol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/cmdline.h"
#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/cnv/TargetList.h"
#include "algo/cnv/WindowFetch.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

// The values double as row numbers of kOptions: the constructor switches on the index the parser
// returns and looks up the option's name with it. Both lists must keep the same order, so kGcBins
// is 9 and "gc_bins" is row 9, counting from 0.
enum Opt {
  kTarget, kTargetPadding, kTargetMinSplit, kReadFlagMask, kNormGc, kOutputRdVcf, kVcf, kOutlierMaxSigma,
  kOutlierMaxDepthMultiple, kGcBins, kMinPeakDistance, kPvRange, kMinPeakHeight, kMinProminence, kMaxPv1, kMaxPv2,
  kSegmentOutlierNsigma, kMergeBreakRange, kEdgeMeanRange, kOutputNormalized, kOutputSegmented,
  kOutputSegmentsMerged, kSegmentAnnotation, kWelchLogTail, kEdgeByLevel, kMergedPv, kMinLevelChange,
};

const OptionSet::Entry kOptions[] = {
    {"target", 1, 0, nullptr},
    {"target_padding", 1, 0, nullptr},
    {"target_min_split", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"norm_gc", 1, 0, nullptr},
    {"output_rd_vcf", 1, 0, nullptr},
    {"vcf", 1, 'v', nullptr},
    {"outlier_max_sigma", 1, 0, nullptr},
    {"outlier_max_depth_multiple", 1, 0, nullptr},
    {"gc_bins", 1, 0, nullptr},
    {"min_peak_distance", 1, 0, nullptr},
    {"pv_range", 1, 0, nullptr},
    {"min_peak_height", 1, 0, nullptr},
    {"min_prominence", 1, 0, nullptr},
    {"max_pv1", 1, 0, nullptr},
    {"max_pv2", 1, 0, nullptr},
    {"segment_outlier_nsigma", 1, 0, nullptr},
    {"merge_break_range", 1, 0, nullptr},
    {"edge_mean_range", 1, 0, nullptr},
    {"output_normalized", 1, 0, nullptr},
    {"output_segmented", 1, 0, nullptr},
    {"output_segments_merged", 1, 0, nullptr},
    {"segment_annotation", 1, 0, nullptr},
    {"welch_log_tail", 1, 0, nullptr},
    {"edge_by_level", 1, 0, nullptr},
    {"merged_pv", 1, 0, nullptr},
    {"min_level_change", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Options a model bundle may set: the tuning options only; every path
// comes from the command line.
const std::vector<std::string> kBundleOptions = {
    "target_padding",   "target_min_split",  "read_flag_mask",  "norm_gc",
    "outlier_max_sigma", "outlier_max_depth_multiple", "gc_bins", "min_peak_distance",
    "pv_range",         "min_peak_height",   "min_prominence",  "max_pv1",
    "max_pv2",          "segment_outlier_nsigma", "merge_break_range", "edge_mean_range",
    "segment_annotation", "welch_log_tail", "edge_by_level", "merged_pv",
    "min_level_change"};

// The feature columns of a target record, and the annotation keys in the
// order they are read back into them.
const char* const kColumnNames[] = {"DP", "GC", "MQ", "DP0", "ISIZE", "SC", "OB", "OB",
                                    "OB", "OB", "OB0", "OB0", "OB0", "OB0", "nonMQ0_ratio"};
// Values are appended by position, so these two lists must follow kColumnNames: MQ0 lands in the
// column named DP0, OB and OB0 take four columns each, and the ratio computed in exec comes last
// as column 14.
const char* const kInfoReadBack[] = {"DP", "GC", "MQ", "MQ0"};
const char* const kFormatReadBack[] = {"ISIZE", "SC", "OB", "OB0"};

// Converts the text of one option or throws InvalidArgument naming the algo, the option and the
// text. It holds a reference and bare pointers, so it must not outlive the loop turn that made it.
struct ValueParser {
  const std::string& name;
  const char* opt;
  const char* text;

  [[noreturn]] void invalid() const {
    throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt, text));
  }
  [[noreturn]] void range(const char* what) const {
    throw InvalidArgument(err_msg("%s: %s value %s is %s.\n", name.c_str(), opt, text, what));
  }
  int32_t intAtLeast(int lo) const {
    int v = 0;
    const char* end = nullptr;
    int rc = parseIntInRange(text, lo, INT_MAX, &v, &end);
    // The parser stops at the first character it cannot use, so trailing text has to be tested
    // apart: "12x" parses as 12 and is then turned into an invalid value.
    if (rc == 0 && !wholeNumber(text, end)) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) {
      char b[64];
      snprintf(b, sizeof b, "not an int >= %d", lo);
      range(b);
    }
    return v;
  }
  double doubleAtLeast(double lo) const {
    double v = 0;
    const double hi = DBL_MAX;
    const char* end = nullptr;
    int rc = parse_double_in_range(text, &lo, &hi, &v, &end);
    // Besides trailing text this turns away a NaN or an infinity, which would otherwise slip
    // through later comparisons with the thresholds.
    if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) {
      // "%f" writes out all digits before the point, more than 300 for the largest doubles, hence
      // the larger buffer than in intAtLeast.
      char b[400];
      snprintf(b, sizeof b, "not a double >= %f", lo);
      range(b);
    }
    return v;
  }
  // Unsigned, any base prefix; nothing may follow the number.
  bool flag01() const {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for this value's. "0x1" gives true, "2" is out of range, and "-1" wraps to a huge
    // number and is out of range too.
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (end == text || !wholeNumber(text, end)) invalid();
    if (errno == ERANGE || v > 1) range("out of range [0, 1]");
    return v == 1;
  }
};

ResourceProfiler::Counter* counterOf(const char* name) { return ResourceProfiler::counter(name); }

// "%.6f", a NaN as "nan".
void setFormatValue(VariantContext& vc, const std::string& sample, const std::string& key, double v) {
  // printf may spell a NaN differently, with a sign for instance, depending on the C library; the
  // literal keeps the output the same everywhere.
  if (std::isnan(v)) vc.setFormat(sample, key, "%s", "nan");
  else vc.setFormat(sample, key, "%.6f", v);
}

}  // namespace

// ---------------------------------------------------------------- construction

Crestvol::Crestvol(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  // Help prints the usage and leaves before options, reference or reads are looked at, so the
  // object stays without targets and output path. For that reason init and done test the mode
  // again.
  if (ctx.mode == Help) {
    modes |= 1 << Help;
    fprintf(stderr,
            "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s --model "
            "CNV_model_file [algo_options] output.vcf[.gz]\n\n",
            argv[0], argv[0]);
    fprintf(stderr,
            "Options for %s (a model bundle may set the tuning options; an option typed after --model overrides "
            "it):\n"
            "  --target FILE                   target list (BED or Picard); without it, fixed bins over the reference\n"
            "  --target_padding N              bases added to both sides of each target (default 250)\n"
            "  --target_min_split N            target piece length, -1 cuts overlapping targets at their midpoint;\n"
            "                                  without --target the bin length (default 500)\n"
            "  --read_flag_mask FLAGS          reads left out (default unmapped, secondary, QC-fail, duplicate,\n"
            "                                  supplementary; only the duplicate bit can be cleared)\n"
            "  --norm_gc 0|1                   normalise the depth per GC bin (default 1)\n"
            "  --gc_bins N                     GC bins (default 100)\n"
            "  --outlier_max_sigma X           (default 3.0)\n"
            "  --outlier_max_depth_multiple X  depth outliers removed before normalisation (default 10.0)\n"
            "  --pv_range N                    half-width in records of the breakpoint test windows (default 10,\n"
            "                                  6 with --target)\n"
            "  --min_peak_height N, --min_peak_distance N, --min_prominence X\n"
            "                                  breakpoint peak selection (defaults 20, 10 (4 with --target), 5.0)\n"
            "  --max_pv1 X, --max_pv2 X        breakpoint pruning scores (defaults 20.0, 40.0)\n"
            "  --merge_break_range N           breakpoints closer than N records are merged (default 5)\n"
            "  --merged_pv X, --min_level_change X\n"
            "                                  tests of the merged breakpoints (defaults 60, 0.15; 0 0 keeps all);\n"
            "                                  with --target merged_pv defaults to max_pv2\n"
            "  --welch_log_tail 0|1, --edge_by_level 0|1\n"
            "                                  breakpoint scores and edges (default 1 1)\n"
            "  --segment_outlier_nsigma X      (default 3.0)\n"
            "  --edge_mean_range N             (default 3)\n"
            "  --segment_annotation LIST       segment summaries (default ISIZE,SC,OB,OB0,MQ,GC)\n"
            "  --output_rd_vcf FILE            one read-depth record per target\n"
            "  --output_normalized FILE, --output_segmented FILE, --output_segments_merged FILE\n"
            "                                  feature tables\n"
            "  --vcf FILE, -v FILE             accepted, not used\n",
            argv[0]);
    return;
  }
  // Both headers take the command line before applyModelFile, which gets argc and argv by address
  // and can change them.
  addCommandLineHeader(rdHeader, argc, argv);
  addCommandLineHeader(callHeader, argc, argv);
  OptionSet opts;
  opts.addTable(kOptions);
  applyModelFile(*this, &argc, &argv, opts, kBundleOptions);
  // The two masks differ in bit 0x400, the duplicate flag, which is therefore the one a user can
  // clear. The default has to be in place before the option loop, because parseReadFlagMask starts
  // from the current mask.
  readFlagMask = 0x00220F04;
  readFlagMaskFixed = 0x00220B04;
  opts.reset();
  int index = 0, c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    // A long option comes back as 0 with its row in index, the short one as 'v'; anything else is
    // an error.
    if (c == '?' || (c != 0 && c != 'v')) {
      opts.reset();
      throw InvalidArgument(name + ": invalid option " + std::to_string(c));
    }
    // The short form brings no row number, so it is set by hand; the name lookup and the switch
    // below both depend on it.
    if (c == 'v') index = kVcf;
    const ValueParser p{name, opts.getEntries()[static_cast<size_t>(index)].name, optarg ? optarg : ""};
    switch (index) {
      case kTarget: targetPath = p.text; break;
      case kTargetPadding: targetPadding = p.intAtLeast(0); break;
      case kTargetMinSplit: targetMinSplit = p.intAtLeast(-1); break;
      case kReadFlagMask:
        readFlagMask = static_cast<uint32_t>(
            parseReadFlagMask(static_cast<int>(readFlagMask), p.text, static_cast<int>(readFlagMaskFixed)));
        break;
      case kNormGc: normGc = p.flag01(); break;
      case kOutputRdVcf: outputRdVcf = p.text; break;
      case kVcf: vcfPath = p.text; break;
      case kOutlierMaxSigma: outlierMaxSigma = p.doubleAtLeast(0); break;
      case kOutlierMaxDepthMultiple: outlierMaxDepthMultiple = p.doubleAtLeast(0); break;
      case kGcBins: gcBins = p.intAtLeast(0); break;
      case kMinPeakDistance:
        breakpointSettings.minPeakDistance = p.intAtLeast(0);
        minPeakDistanceGiven = true;
        break;
      case kPvRange:
        breakpointSettings.pvRange = p.intAtLeast(0);
        pvRangeGiven = true;
        break;
      case kMinPeakHeight: breakpointSettings.minPeakHeight = p.intAtLeast(0); break;
      case kMinProminence: breakpointSettings.minProminence = p.doubleAtLeast(0); break;
      case kMaxPv1: breakpointSettings.maxPv[0] = p.doubleAtLeast(0); break;
      case kMaxPv2: breakpointSettings.maxPv[1] = p.doubleAtLeast(0); break;
      case kSegmentOutlierNsigma: segmentOutlierNsigma = p.doubleAtLeast(0); break;
      // This goes to a process-wide variable, not a member: the value parsed last holds for every
      // Crestvol object in the process.
      case kMergeBreakRange: crestvol::mergeBreakRange = p.intAtLeast(0); break;
      case kEdgeMeanRange: edgeMeanRange = p.intAtLeast(0); break;
      case kWelchLogTail: breakpointSettings.logTailScore = p.flag01(); break;
      case kEdgeByLevel: breakpointSettings.levelEdges = p.flag01(); break;
      case kMergedPv:
        mergedPv = p.doubleAtLeast(0);
        mergedPvGiven = true;
        break;
      case kMinLevelChange: minLevelChange = p.doubleAtLeast(0); break;
      case kOutputNormalized: outputNormalized = p.text; break;
      case kOutputSegmented: outputSegmented = p.text; break;
      case kOutputSegmentsMerged: outputSegmentsMerged = p.text; break;
      case kSegmentAnnotation: {
        // The list replaces the default, and a repeated option replaces the earlier list instead
        // of adding to it.
        segmentAnnotations.clear();
        const std::string v = p.text;
        size_t from = 0;
        while (true) {
          const size_t comma = v.find(',', from);
          const std::string piece = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
          // Names without an entry in segmentAnnotationKind are dropped without a message, so
          // "ISIZE,XX,SC" leaves ISIZE and SC when XX is unknown. The order typed is kept and
          // becomes the order of the summary values in a segment record.
          if (segmentAnnotationKind.count(piece)) segmentAnnotations.push_back(piece);
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
        break;
      }
      default: throw InvalidArgument(name + ": invalid option " + std::to_string(c));
    }
  }
  // Copied once parsing is over, so that the breakpoint pruning trims segments by the same limit
  // that buildSegments uses.
  breakpointSettings.segmentOutlierNsigma = segmentOutlierNsigma;
  // The defaults for capture targets can be chosen only after the loop, since --target may come
  // after the options they depend on. A value that was given stays: --target with --pv_range 8
  // keeps 8 and still takes the target default for the peak distance. mergedPv likewise follows
  // max_pv2 at its final value, 40 if untouched.
  if (!targetPath.empty()) {
    if (!pvRangeGiven) breakpointSettings.pvRange = kTargetPvRange;
    if (!minPeakDistanceGiven) breakpointSettings.minPeakDistance = kTargetMinPeakDistance;
    if (!mergedPvGiven) mergedPv = breakpointSettings.maxPv[1];
  }
  // Zero bins pass the parser because they do no harm without GC normalisation. The pair can be
  // judged only here, as the two options may come in either order.
  if (normGc && gcBins < 1) {
    const std::string v = std::to_string(gcBins);
    throw InvalidArgument(err_msg("%s: %s value %s is %s.\n", name.c_str(), "gc_bins", v.c_str(), "not an int >= 1"));
  }
  // Exactly one argument must be left after the options: the call file.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  if (modelId.empty()) throw InvalidArgument(name + ": no model file is provided");
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));

  ctx.reference->getContigs(contigs, contigIndex);
  const std::string ref = "file://" + redactCommandLine(ctx.reference->getPath());
  for (VCFHeader* h : {&rdHeader, &callHeader}) {
    h->setContigs(contigs, ctx.reference->build.empty() ? nullptr : ctx.reference->build.c_str());
    h->addLine("reference", ref.c_str());
  }
  // Needs contigs, filled just above: fixed bins are cut from them and listed targets are matched
  // against them.
  buildTargets();

  const ReadFileHeader* header = ctx.reads->getHeader();
  if (header->samples.size() > 1) throw InvalidArgument("Only single sample input is supported.");
  // Later code takes sampleNames.front() without a test, so input without a sample has to stop
  // here.
  if (header->samples.empty()) throw InvalidArgument(name + ": no sample name (SM) in the read input");
  for (const char* s : header->samples) sampleNames.emplace_back(s);
  // With the single sample admitted above, both maps hold just {0}. exec reads a negative or
  // absent column as "do not count this read".
  for (size_t i = 0; i < sampleNames.size(); ++i) {
    sampleToColumn.push_back(static_cast<int32_t>(i));
    columnToSample.push_back(static_cast<int32_t>(i));
  }
  headerSampleColumn = sampleToColumn;
}

// Fills targets, the intervals per contig name, from fixed bins or from the target file.
// targetMinSplit serves both ways: as the bin length in the first case and as the piece length in
// the second.
void Crestvol::buildTargets() {
  cnv::TargetMap prepared;
  if (targetPath.empty()) {
    prepared = cnv::fixedBins(contigs, targetMinSplit);
  } else {
    IntervalList list;
    if (!list.open(targetPath.c_str())) throw InvalidArgument(name + ": Failed to load target file " + targetPath);
    if (!cnv::prepareTargetList(list, targetPadding, targetMinSplit, prepared, &contigs, "Crestvol"))
      throw InvalidArgument(name + ": only BED/PICARD interval file supported.");
    // The prepared map can name contigs and still hold no interval, so the intervals are counted
    // rather than the contigs.
    size_t kept = 0;
    for (const auto& [contig, entries] : prepared) kept += entries.size();
    if (kept == 0)
      throw InvalidArgument(name + ": Target file " + targetPath +
                            " does not contain any target on a contig of the reference.");
  }
  // The walk reads only the bounds; each contig's intervals point to the
  // name kept in this map.
  targets.clear();
  for (auto& [contig, entries] : prepared) {
    std::vector<Interval>& bounds = targets[contig];
    bounds.reserve(entries.size());
    // The pointer is to the key inside the map. std::map does not move its nodes when others are
    // added, so it stays good until the entry goes; done empties the map, which is why the feature
    // records keep the shard's contig pointer instead.
    const char* name = targets.find(contig)->first.c_str();
    for (const IntervalListEntry& e : entries) bounds.push_back(Interval{name, e.start, e.end});
    // Swapping with an empty vector gives the memory back at once, where clear would keep it, so
    // two full copies of a long target list do not exist side by side.
    std::vector<IntervalListEntry>().swap(entries);
  }
}

Crestvol::~Crestvol() {
  // Writers still open here belong to a failed run: dropping them discards
  // their outputs.
  delete rdWriter;
  delete callWriter;
}

// Null for a contig without targets. The pointer is good until done empties the map.
const std::vector<Interval>* Crestvol::targetsOf(const char* contig) const {
  auto it = targets.find(contig);
  return it == targets.end() ? nullptr : &it->second;
}

void Crestvol::addCommandLineHeader(VCFHeader& header, int argc, char** argv) {
  header.addCommandLine(name, algoCommandLine(ctx->commandLine, argc, argv, CommandLineForm::Quoted));
}

// Here the payload serves just the kind check; what is kept is the model id, added to both
// headers. init writes those headers, so the model has to be loaded before it.
bool Crestvol::loadModel(const std::string& payload) {
  requireModelKind(name, modelPath, payload, ModelKind::kCopyNumber);
  if (!modelId.empty()) {
    rdHeader.addLine("PelmorixModelID", modelId.c_str());
    callHeader.addLine("PelmorixModelID", modelId.c_str());
  }
  return true;
}

// The caller owns the returned writer. One that fails to open is deleted here before the exception
// goes on, since no member points to it yet.
VCFWriter* Crestvol::openVcfWriter(const std::string& writerName, const std::string& path) {
  auto* w = new VCFWriter(writerName);
  try {
    w->open(path.c_str());
  } catch (...) {
    delete w;
    throw;
  }
  return w;
}

// ---------------------------------------------------------------- annotators

namespace {

// The ranks put the coverage annotator ahead of the feature annotator, because initAnnotators
// builds its lists in rank order and both the header lines and the annotate calls follow those
// lists.
AlgoSpecificAnnotatorBuilder<crestvol::CNVCoverageAnnotator, Crestvol> coverageBuilder(crestvol::kCoverageKeys,
                                                                                      AnnotatorBuilder::kLaterRank);
AlgoSpecificAnnotatorBuilder<crestvol::CNVAnnotator, Crestvol> featureBuilder(crestvol::kFeatureKeys,
                                                                             AnnotatorBuilder::kLaterRank + 1);

// Stops at the first key that has no builder and returns false; keys before it stay added, keys
// after it are not looked at. init passes the keys of the calls one at a time, so that one unknown
// key does not hold back the others.
bool addAnnotation(const AnnotatorBuilder::Registry& registry, const Algo* algo, std::set<std::string>& keys,
                   const std::vector<std::string>& list) {
  for (const std::string& k : list) {
    if (!AnnotatorBuilder::find(registry, k, algo)) return false;
    keys.insert(k);
  }
  return true;
}

}  // namespace

bool Crestvol::addInfoAnnotation(std::set<std::string>& keys, const std::vector<std::string>& list) {
  return addAnnotation(AnnotatorBuilder::infoRegistry(), this, keys, list);
}

bool Crestvol::addFormatAnnotation(std::set<std::string>& keys, const std::vector<std::string>& list) {
  return addAnnotation(AnnotatorBuilder::formatRegistry(), this, keys, list);
}

// Builds two independent sets of annotators, one for the read-depth records and one for the calls,
// each from its own keys and into its own header.
void Crestvol::initAnnotators() {
  struct Group {
    std::set<std::string>* info;
    std::set<std::string>* format;
    std::vector<std::unique_ptr<Annotator>>* list;
    VCFHeader* header;
  };
  for (const Group& g : {Group{&rdInfoKeys, &rdFormatKeys, &rdAnnotators, &rdHeader},
                         Group{&callInfoKeys, &callFormatKeys, &callAnnotators, &callHeader}}) {
    auto byRank = [](const AnnotatorBuilder* a, const AnnotatorBuilder* b) {
      // The serial number is more than a tie-break for the order: the map treats builders that
      // compare equal as one key, so two of the same rank would otherwise share a single
      // annotator.
      return a->rank != b->rank ? a->rank < b->rank : a->serial < b->serial;
    };
    std::map<AnnotatorBuilder*, Annotator*, decltype(byRank)> made(byRank);
    auto annotatorOf = [&](const AnnotatorBuilder::Registry& reg, const std::string& key) -> Annotator* {
      AnnotatorBuilder* b = AnnotatorBuilder::find(reg, key, this);
      if (!b) throw RuntimeError(name + ": no annotator for the key " + key);
      // An annotator is made when its builder first comes up and is reused afterwards. If one
      // builder answers for OB, OB0, ISIZE and SC, one annotator results with four format keys,
      // and it goes through the reads once per target.
      Annotator*& a = made[b];
      if (!a) a = b->create(0);
      return a;
    };
    for (const std::string& k : *g.info) annotatorOf(AnnotatorBuilder::infoRegistry(), k)->infoKeys.insert(k);
    for (const std::string& k : *g.format) annotatorOf(AnnotatorBuilder::formatRegistry(), k)->formatKeys.insert(k);
    for (auto& [b, a] : made) g.list->emplace_back(a);
    // Comes after the key loops, so that an annotator knows its full set of keys when it adds its
    // header lines.
    for (auto& a : *g.list) a->addHeader(*g.header);
  }
}

// ---------------------------------------------------------------- init

void Crestvol::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kColumnNames)); ++i) {
    // emplace does not replace an entry, so a repeated name keeps its first column and
    // multiplicity counts the columns: OB gets index 6 and multiplicity 4, OB0 index 10 and
    // multiplicity 4. Columns of one name must therefore stay next to each other.
    auto [it, fresh] = columnIndex.emplace(kColumnNames[i], i);
    if (fresh) multiplicity[kColumnNames[i]] = 1;
    else ++multiplicity[kColumnNames[i]];
  }
  records.assign(contigIndex.size(), {});
  // One slot per target, filled in place by the engine of the step where
  // the target starts (each target belongs to exactly one step); slots
  // without a record (no contig) are dropped when the walk is over. No
  // per-shard copy of the records exists.
  for (const auto& [contig, index] : contigIndex) {
    auto it = targets.find(contig);
    if (it != targets.end()) records[static_cast<size_t>(index)].resize(it->second.size());
  }
  for (const std::string& s : sampleNames) {
    rdHeader.addSample(s.c_str());
    callHeader.addSample(s.c_str());
  }
  addInfoAnnotation(rdInfoKeys, {"DP", "MQ", "MQ0", "GC"});
  addFormatAnnotation(rdFormatKeys, {"OB", "OB0", "ISIZE", "SC"});
  // A segment's summary is named after its column plus "S", DP becoming DPS. writeCalls forms the
  // names in the same way, so the two have to change together.
  for (const std::string& a : segmentationAnnotations) addFormatAnnotation(callFormatKeys, {a + "S"});
  for (const std::string& a : segmentAnnotations) addFormatAnnotation(callFormatKeys, {a + "S"});
  addInfoAnnotation(callInfoKeys, {"SVLEN"});
  addInfoAnnotation(callInfoKeys, {"CNT"});
  initAnnotators();
  // END is in neither key table; annotateTarget and writeCalls set it themselves, so its header
  // line is added by hand.
  for (VCFHeader* h : {&rdHeader, &callHeader}) h->addInfo("END", "1", "Integer", "\"Stop position of the interval\"");

  const bool pooled = ctx->pool && ctx->pool->workers.size() >= 2;
  const std::map<std::string, std::vector<Contig>> groups = callHeader.getContigs();
  auto setUp = [&](VCFWriter* w, VCFHeader& h) {
    if (!groups.empty()) w->index->setContigs(groups.begin()->second);
    if (pooled) w->setThreadCoop(ctx->pool);
    w->writeHeader(h);
  };
  // Opened before the walk, so that an output that cannot be opened ends the run early. done also
  // takes a null callWriter as the sign that there is nothing to finish.
  callWriter = openVcfWriter(name, outputPath);
  setUp(callWriter, callHeader);
  // The engine's constructor clones this writer if it finds one, so it has to be open before the
  // first engine is made.
  if (!outputRdVcf.empty()) {
    rdWriter = openVcfWriter(name, outputRdVcf);
    setUp(rdWriter, rdHeader);
  }
}

// ---------------------------------------------------------------- engine

Algo::Engine* Crestvol::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

Crestvol::Engine::Engine(const AlgoContext& ctx, Crestvol* algo)
    : Algo::Engine(ctx, algo), cv(algo), rdPath(algo->outputRdVcf), columns(algo->columnIndex) {
  if (cv->rdWriter) {
    part = cv->rdWriter->clone();
    if (ctx.pool && ctx.pool->workers.size() >= 2) part->setThreadCoop(ctx.pool);
  }
}

Crestvol::Engine::~Engine() { delete part; }

void Crestvol::Engine::init() {
  Algo::Engine::init();
  // Without a known contig slots stays null: exec then still annotates and writes the read-depth
  // record but stores nothing for the segmentation.
  slots = nullptr;
  if (ctx->shard.contig) {
    auto it = cv->contigIndex.find(ctx->shard.contig);
    if (it != cv->contigIndex.end()) slots = &cv->records[static_cast<size_t>(it->second)];
  }
  if (part) {
    // Standard output has no path to derive a temporary name from, so "-" is replaced by a word
    // and the process id, which keeps concurrent runs apart.
    const std::string base = rdPath == "-" ? "stdout" + std::to_string(getpid()) : rdPath;
    partFile.begin(*this, *part, base);
  }
  cursor = 0;
  cursorContig = nullptr;
}

// Handles the targets whose start lies in the step, whatever their end. With a step of [10000,
// 20000), a target [19900, 20150) belongs here and the next step skips it, so a target on the
// border is recorded once.
void Crestvol::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* refCounter = counterOf("fetch_ref");
  static ResourceProfiler::Counter* readsCounter = counterOf("fetch_reads");
  static ResourceProfiler::Counter* findCounter = counterOf("find_interval");
  // Set ahead of the early returns, so that it holds for steps that yield nothing as well.
  regionStart = end;
  const char* contig = ctx->shard.contig;
  if (!contig || end <= start) return;
  fetched.clear();
  const int n = cnv::fetchWindow(*ctx, contig, start, end, cv->readFlagMask, window, fetched, refCounter, readsCounter);
  if (n < 1) return;
  const Locus W = start + static_cast<Locus>(n);
  // A step made up of N alone gives no records. Its slots keep a null contig, which done uses to
  // remove them.
  bool allN = true;
  for (int i = 0; i < n && allN; ++i) allN = window[static_cast<size_t>(i)] == 'N' || window[static_cast<size_t>(i)] == 'n';
  if (allN) return;
  const std::vector<Interval>* list = cv->targetsOf(contig);
  if (!list || list->empty()) return;
  const std::vector<Interval>& t = *list;
  if (!cursorContig || strcmp(cursorContig, contig) != 0) {
    cursor = 0;
    cursorContig = contig;
  }
  // The search goes on from the cursor instead of the first target, which relies on the steps of a
  // shard coming in increasing order. Targets that started before this step belong to an earlier
  // one.
  uint32_t first = cursor;
  while (first < t.size() && t[first].start < start) ++first;
  uint32_t stop = first;
  while (stop < t.size() && t[stop].start < W) ++stop;
  if (stop == first) return;
  const uint32_t last = stop - 1;
  // Points at the last target taken, not past it; the next step's search skips it because it
  // starts too early.
  cursor = last;
  // A capture target that starts here and reaches past the window is
  // measured over its whole span: the reference and the reads are taken on
  // to its end (the targets do not overlap, so the last one reaches
  // furthest). Cut at the window end, its depth would depend on where the
  // steps fall. Fixed bins keep the window (500-base bins never cross a
  // step end).
  Locus W2 = W;
  // W == end holds when the window came back at full length. For the step [10000, 20000) and a
  // target ending at 20150, reach is 20150, the window grows from 10000 to 10150 bases, and W2
  // becomes 20150 if all 150 arrive.
  if (!cv->targetPath.empty() && t[last].end > W && W == end) {
    const Locus reach = ctx->contig ? std::min<Locus>(t[last].end, static_cast<Locus>(ctx->contig->length)) : W;
    if (reach > W) {
      ResourceProfiler::Timer timer(refCounter);
      window.resize(reach - start);
      const int more = ctx->reference->getSequence(contig, W, reach, window.data() + n);
      if (more > 0) {
        W2 = W + static_cast<Locus>(more);
        ResourceProfiler::Timer readsTimer(readsCounter);
        ctx->reads->advance(ctx->reads->windowStart(), W2);
        // The reads are fetched anew for the whole stretch rather than for the added part, as a
        // read lying across W would otherwise be in the list twice.
        ctx->reads->recycle(fetched);
        ctx->reads->fetch(start, W2, cv->readFlagMask, fetched);
      }
    }
  }
  const size_t selected = stop - first;
  // The outer vector grows but does not shrink, and clear keeps the capacity of the inner ones, so
  // later steps reuse the memory.
  if (targetReads.size() < selected) targetReads.resize(selected);
  for (size_t i = 0; i < selected; ++i) targetReads[i].clear();
  {
    ResourceProfiler::Timer timer(findCounter);
    uint32_t lower = first;
    const std::vector<int32_t>& columnOf = cv->headerSampleColumn;
    for (const Read* r : fetched) {
      const Locus rs = r->getAlignmentStart(), re = r->getAlignmentEnd();
      if (r->getLength() == 0 || rs == re) continue;
      // A read whose read group names no sample is counted nowhere.
      const int32_t k = r->rg ? r->rg->sampleIndex : -1;
      if (k < 0 || static_cast<size_t>(k) >= columnOf.size() || columnOf[static_cast<size_t>(k)] < 0) continue;
      bool overlapped = false;
      // A sweep that needs reads and targets both ordered by start. lower passes targets that end
      // before the current read, since later reads cannot reach them either. With targets [100,
      // 200), [200, 300) and [300, 400), a read [190, 260) goes to the first two and stops at the
      // third; a following read [210, 280) moves lower to the second.
      for (uint32_t j = lower; j <= last; ++j) {
        if (t[j].end > rs && t[j].start < re) {
          targetReads[j - first].push_back(r);
          overlapped = true;
        } else if (t[j].start >= re) {
          break;
        } else if (!overlapped && t[j].end <= rs) {
          lower = j + 1;
        }
      }
      // A read starting beyond the last target shows that this target is finished, so the next
      // step may begin one further on. The test on cursor limits this to a single move per step.
      if (cursor == last && t[last].end <= rs && last + 1 < t.size()) cursor = last + 1;
    }
  }
  const std::string& sample = cv->sampleNames.front();
  for (uint32_t j = first; j <= last; ++j) {
    const Interval& e = t[j];
    // Bases and reads were taken up to W2, so the annotation stops there, while the stored record
    // keeps the target's own end.
    const Locus b = std::min<Locus>(e.end, W2);
    annotateTarget(contig, targetReads[j - first], e.start, b, window.data() + (e.start - start));
    // annotateTarget has already written the record to the read-depth part by now. It is shared by
    // the targets of the loop, so it must be cleared on this way out too.
    if (!slots || j >= slots->size()) {
      record.clear();
      continue;
    }
    crestvol::FeatureRecord& rec = (*slots)[j];
    rec.values.assign(0, 0.0);
    rec.contig = contig;
    rec.start = static_cast<int32_t>(e.start);
    rec.end = e.end;
    rec.ref = window[e.start - start];
    rec.values.reserve(std::size(kColumnNames));
    // The values are read back from the record's text, so the segmentation sees them as printed: a
    // GC of 41.237 arrives as 41.24. An absent single-valued key yields 0.0, which keeps the
    // columns after it in place.
    auto take = [&](const VariantContext::ValueList& v) {
      if (v.empty()) rec.values.push_back(0.0);
      for (const std::string& s : v) rec.values.push_back(std::stod(s));
    };
    for (const char* key : kInfoReadBack) take(record.infoValues(key));
    for (const char* key : kFormatReadBack) take(record.formatValues(sample, key));
    const size_t dp = static_cast<size_t>(columns.at("DP")), dp0 = static_cast<size_t>(columns.at("DP0"));
    // The share of reads with non-zero mapping quality; the DP0 column holds the MQ0 count at this
    // point. DP 40 with 10 such reads gives 0.75, and a target without reads gives 1.0 instead of
    // a division by zero.
    rec.values.push_back(rec.values[dp] != 0 ? 1 - rec.values[dp0] / rec.values[dp] : 1.0);
    record.clear();
  }
}

// Needs b - a bases behind the pointer. It leaves the filled record in place, because exec reads
// the feature values from it, and exec is the one to clear it.
void Crestvol::Engine::annotateTarget(const char* contig, const std::vector<const Read*>& reads, Locus a, Locus b,
                                      const char* bases) {
  static ResourceProfiler::Counter* annotateCounter = counterOf("annotate");
  spanBases.assign(bases, b - a);
  refAllele[0] = crestvol::recordBase(bases[0]);
  const Allele ref(refAllele, 1);
  crestvol::TargetSite site;
  site.contig = contig;
  site.pos = static_cast<int>(a);
  site.ref = &ref;
  site.alts = &noAlts;
  site.qual = 0;
  site.refStart = a;
  site.refEnd = b;
  site.refBases = &spanBases;
  site.samples = &cv->sampleNames;
  site.columnToSample = &cv->columnToSample;
  site.sampleToColumn = &cv->sampleToColumn;
  site.header = &cv->rdHeader;
  site.reads = &reads;
  site.sampleColumn = &cv->headerSampleColumn;
  ResourceProfiler::Timer timer(annotateCounter);
  site.fillSite(record);
  for (const auto& annotator : cv->rdAnnotators) annotator->annotate(record, site);
  record.setInfoInt("END", static_cast<int>(b));
  // Stopped before the write, so that file output does not count as annotation time.
  timer.stop();
  writeTargetRecord(record);
}

void Crestvol::Engine::writeTargetRecord(VariantContext& vc) {
  if (!part) return;
  vc.write(part->fp, cv->sampleNames);
  if (part->fp->error()) {
    fprintf(stderr, "%s: %s\n", partFile.path.c_str(), part->fp->error_text());
    throw RuntimeError(cv->name + ": failed to write to temp file");
  }
  part->cache.add(vc.pos, vc.end);
}

// Hands the finished part over to merge: the result carries its path and what endContig puts into
// it for the index. The path is cleared here because merge unlinks the file from now on.
Algo::Result* Crestvol::Engine::done() {
  auto* r = new Result;
  if (part) {
    r->path = partFile.path;
    part->endContig(r);
    part->close();
    partFile.path.clear();
  }
  return r;
}

// Takes ownership of the result first, so it is freed on every way out. The feature records need
// no merging, as the engines wrote them straight into the shared table.
void Crestvol::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  if (!r->path.empty() && rdWriter) {
    rdWriter->mergeFile(r, r->path.c_str());
    unlink(r->path.c_str());
  }
}

// ---------------------------------------------------------------- finishing

void Crestvol::removeOutliers() {
  if (!removeOutlierSwitch) return;
  crestvol::removeOutliers(records, columnIndex.at("DP"), outlierMaxSigma, outlierMaxDepthMultiple);
}

void Crestvol::depthPerLength() {
  // Capture targets differ in length, and a read count grows with it: each
  // count is scaled to the mean target length (within the contig), so that
  // the stages after compare depths. Fixed bins have one length.
  const size_t dp = static_cast<size_t>(columnIndex.at("DP"));
  double total = 0;
  size_t n = 0;
  auto lengthOf = [&](const crestvol::FeatureRecord& r, size_t c) {
    // A target may reach past the end of its contig, where no read can lie, so its length is cut
    // there.
    const uint64_t end = std::min<uint64_t>(r.end, c < contigs.size() ? contigs[c].length : r.end);
    return end > static_cast<uint64_t>(r.start) ? static_cast<double>(end - static_cast<uint64_t>(r.start)) : 0.0;
  };
  for (size_t c = 0; c < records.size(); ++c)
    for (const crestvol::FeatureRecord& r : records[c]) {
      total += lengthOf(r, c);
      ++n;
    }
  // Leaves the counts as they are when there is nothing to take a mean from.
  if (n == 0 || total <= 0) return;
  const double mean = total / static_cast<double>(n);
  for (size_t c = 0; c < records.size(); ++c)
    for (crestvol::FeatureRecord& r : records[c]) {
      const double len = lengthOf(r, c);
      // Targets of 100 and 300 bases have a mean length of 200: counts of 50 and 150 become 100
      // and 100, the same depth. The ratio column needs no scaling, since both of its counts come
      // from the same span.
      if (len > 0 && dp < r.values.size()) r.values[dp] *= mean / len;
    }
}

void Crestvol::normalizeDepth() {
  const crestvol::NormalizeColumns cols{columnIndex.at("DP"), columnIndex.at("GC"), columnIndex.at("DP0"),
                                        columnIndex.at("nonMQ0_ratio")};
  crestvol::normalizeDepth(records, cols, normGc, gcBins);
}

crestvol::Signals Crestvol::columnByContig(const std::string& column) const {
  return crestvol::columnOf(records, columnIndex.at(column));
}

std::vector<std::vector<int32_t>> Crestvol::findBreakpoints(const crestvol::Signals& signals) const {
  return crestvol::findBreakpoints(signals, breakpointSettings, ctx->pool);
}

// Gathers the settings and column maps the segment builder needs. segmentColumns is passed by
// address as the column map of the latest call, so a table has to be written before the next call.
crestvol::RecordLists Crestvol::buildSegments(const std::vector<std::string>& annotations,
                                              const std::vector<const crestvol::Signals*>& signals,
                                              const std::vector<std::vector<int32_t>>& breakpoints) {
  crestvol::SegmentLayout layout;
  layout.summaries = segmentAnnotations;
  layout.kinds = segmentAnnotationKind;
  layout.columns = columnIndex;
  layout.multiplicity = multiplicity;
  layout.outlierNsigma = segmentOutlierNsigma;
  layout.edgeMeanRange = edgeMeanRange;
  return crestvol::buildSegments(annotations, signals, breakpoints, records, layout, &segmentColumns);
}

void Crestvol::writeTable(const std::string& path, const crestvol::RecordLists& lists,
                          const crestvol::ColumnMap& columns) {
  OutputFile out;
  try {
    out.open(path);
  } catch (const RuntimeError&) {
    // Saved first, because building the message can itself change errno.
    const int e = errno;
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), strerror(e)));
  }
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), strerror(errno)));
  crestvol::writeTable(f, lists, columns);
  // ferror has to be asked before fclose, after which the stream is gone. fclose is tested as
  // well, since it writes out what is still buffered and can be the first to fail; finish is
  // reached only when both went well.
  const bool bad = ferror(f) != 0;
  if (fclose(f) != 0 || bad)
    throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), strerror(errno)));
  out.finish();
}

// Reads the segment values by position: four per segmentation annotation, then the summaries in
// the order of segmentAnnotations, and the record count last. Any change to that layout in the
// segment builder has to be matched here.
void Crestvol::writeCalls(const crestvol::RecordLists& lists) {
  const std::string& sample = sampleNames.front();
  char base[1];
  for (const auto& list : lists) {
    // An empty list has no first record to take the contig name from.
    if (list.empty()) continue;
    callWriter->beginContig(list.front().contig);
    for (const crestvol::FeatureRecord& r : list) {
      const crestvol::RecordValues& v = r.values;
      callRecord.chrom = r.contig;
      callRecord.pos = static_cast<uint32_t>(r.start);
      callRecord.end = r.end;
      base[0] = crestvol::recordBase(r.ref);
      callRecord.ref = Allele(base, 1);
      callRecord.alts.clear();
      // The mean of the third and fourth value of the first segmentation annotation; the others do
      // not enter into it.
      callRecord.qual = (v[2] + v[3]) / 2;
      callRecord.setInfoInt("END", static_cast<int>(r.end));
      callRecord.setInfoInt("SVLEN", static_cast<int>(r.end - static_cast<uint32_t>(r.start)));
      callRecord.setInfoInt("CNT", sat_cast<int>(v.back()));
      size_t i = 0;
      for (const std::string& a : segmentationAnnotations) {
        for (int k = 0; k < 4; ++k) setFormatValue(callRecord, sample, a + "S", v[i + static_cast<size_t>(k)]);
        i += 4;
      }
      for (const std::string& x : segmentAnnotations) {
        auto m = multiplicity.find(x);
        const int32_t cols = m == multiplicity.end() ? 1 : m->second;
        // An annotation of kind 1 or higher has two values per column, otherwise one: ISIZE with
        // kind 1 takes 2, OB with its four columns and kind 0 takes 4. i runs on across the
        // annotations, so a wrong count would shift those that follow.
        const int32_t count = segmentAnnotationKind.at(x) >= 1 ? 2 * cols : cols;
        for (int32_t k = 0; k < count && i < v.size(); ++k, ++i) callRecord.setFormatInt(sample, x + "S", sat_cast<int>(v[i]));
      }
      callRecord.write(callWriter->fp, sampleNames);
      if (callWriter->fp->error()) {
        fprintf(stderr, "%s: %s\n", outputPath.c_str(), callWriter->fp->error_text());
        throw RuntimeError(name + ": failed to write to VCF file");
      }
      callRecord.clear();
      callWriter->cache.add(static_cast<uint32_t>(r.start), r.end);
    }
    VCFWriter::Result finished;
    callWriter->endContig(&finished);
    if (finished.ci) {
      callWriter->index->addContigIndex(finished.ci);
      // The index now belongs to the writer; clearing the pointer keeps the local result from
      // referring to it when it goes out of scope.
      finished.ci = nullptr;
    }
  }
}

void Crestvol::closeWriters() {
  // Goes through the addresses of the members so that they can be set to null: the destructor then
  // has nothing left to delete and a second done returns at once.
  for (VCFWriter** w : {&rdWriter, &callWriter}) {
    if (!*w) continue;
    (*w)->close();
    delete *w;
    *w = nullptr;
  }
}

// Runs the stages that need the whole genome, once all steps have filled their slots. The order
// matters, as each stage works on what the one before left in records. An exception on the way
// leaves the writers open, and the destructor then drops them.
void Crestvol::done() {
  if (ctx->mode == Help || !callWriter) return;
  static ResourceProfiler::Counter* cleanCounter = counterOf("clean_normalize");
  static ResourceProfiler::Counter* breakCounter = counterOf("breakpoints");
  static ResourceProfiler::Counter* segmentCounter = counterOf("segments");
  static ResourceProfiler::Counter* callCounter = counterOf("write_calls");
  const auto began = std::chrono::steady_clock::now();
  size_t collected = 0;
  for (auto& list : records) {
    // A null contig marks a slot that no step filled. Such records have no values and must go
    // before the depth stages. Afterwards positions no longer match the target list; the
    // breakpoints count in the shortened lists.
    list.erase(std::remove_if(list.begin(), list.end(), [](const crestvol::FeatureRecord& r) { return !r.contig; }),
               list.end());
    collected += list.size();
  }
  // The walk is over: the target list is no longer read.
  std::map<std::string, std::vector<Interval>>().swap(targets);
  {
    ResourceProfiler::Timer timer(cleanCounter);
    // Has to come before the outlier removal, which compares depths across targets: a long target
    // would otherwise stand out for its length alone.
    if (!targetPath.empty()) depthPerLength();
    removeOutliers();
    // Written between the two stages, so the ".clean" table and the final one show the depth
    // before and after normalisation.
    if (!outputNormalized.empty()) writeTable(outputNormalized + ".clean", records, columnIndex);
    normalizeDepth();
    if (!outputNormalized.empty()) writeTable(outputNormalized, records, columnIndex);
  }
  std::vector<crestvol::Signals> signals;
  std::vector<std::vector<std::vector<int32_t>>> breakpoints;
  signals.reserve(segmentationAnnotations.size());
  for (const std::string& a : segmentationAnnotations) {
    {
      ResourceProfiler::Timer timer(breakCounter);
      signals.push_back(columnByContig(a));
      // signals and breakpoints grow together, one entry per segmentation annotation and in that
      // order, which the calls after the loop rely on.
      breakpoints.push_back(findBreakpoints(signals.back()));
    }
    if (!outputSegmented.empty()) {
      ResourceProfiler::Timer timer(segmentCounter);
      // This table follows the annotation's own breakpoints, neither merged nor pruned against the
      // others, so it can differ from the calls.
      const crestvol::RecordLists one = buildSegments({a}, {&signals.back()}, breakpoints.back());
      writeTable(outputSegmented + "." + a, one, segmentColumns);
    }
  }
  {
    ResourceProfiler::Timer timer(segmentCounter);
    std::vector<std::vector<int32_t>> merged = crestvol::mergeBreakpoints(breakpoints);
    std::vector<const crestvol::Signals*> all;
    // The pointers are taken once signals has stopped growing, so that no reallocation can leave
    // them dangling.
    for (const crestvol::Signals& s : signals) all.push_back(&s);
    // One threshold above zero is enough to run the pruning; with both at zero the merged
    // breakpoints stay as they are.
    if (mergedPv > 0 || minLevelChange > 0)
      crestvol::pruneMergedBreakpoints(merged, all, mergedPv, minLevelChange, breakpointSettings, ctx->pool);
    // All annotations share the same breakpoints here, so a segment is one record with four values
    // from each, as writeCalls expects.
    segments = buildSegments(segmentationAnnotations, all, merged);
    if (!outputSegmentsMerged.empty()) writeTable(outputSegmentsMerged, segments, segmentColumns);
  }
  {
    ResourceProfiler::Timer timer(callCounter);
    writeCalls(segments);
    // Closing is part of the timed stage, as buffered output may still be written here.
    closeWriters();
  }
  size_t made = 0;
  for (const auto& list : segments) made += list.size();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The target count was taken after the unfilled slots were dropped but before the outlier
  // removal, so it can exceed the number of records that were segmented.
  fprintf(stderr, "%s done in %.2f s (%zu targets, %zu segments)\n", name.c_str(), took, collected, made);
}

namespace {
TemplateAlgoBuilder<Crestvol> crestvolBuilder("Crestvol");
}  // namespace
