/*
 * Counts reads per target interval and sample, then stores the table, builds a panel of normals
 * from it, or calls copy-number segments against an existing panel. The constructor parses the
 * options and settles the mode; init takes the targets from a coverage table, a panel or a target
 * file and fixes the matrix rows and columns. Engines count their steps into private maps, which
 * merge adds into one matrix. done then joins the table's columns, writes the counts and goes on
 * to panel creation or calling. Target rows link it all: contigTargets, contigRows, targetIndex
 * and the matrix must agree on them.
 */
#include "algo/cnv/CNV.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetList.h"
#include "algo/cnv/WindowFetch.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "algo/cnv/cnvdebug.h"
#include "algo/onco/TNFilterRegistry.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/read.h"

namespace {

// The values are row positions in kOptions, because the constructor switches on the index the
// parser reports. Both lists must change together: kTarget is 0 and kReadFlagMask is 27, the last
// named row.
enum Opt {
  kTarget, kTargetPadding, kTargetMinSplit, kCreatePon, kCoverage, kPon, kCreateCoverage,
  kMinMedianTarget, kMaxZeroSample, kMaxZeroTarget, kOutlierMedianSample, kTruncate, kNumEigen,
  kNoQc, kAlpha, kNperm, kMinTargetPerSegment, kKmax, kNmin, kTrim, kUndoSplits, kUndoPrune,
  kUndoSD, kOutlierCutoff, kNeutralThreshold, kDumpPon, kDebug, kReadFlagMask,
};

// The second field is 1 for options whose value the constructor reads and 0 for plain switches.
// The all-null row ends the table.
const OptionSet::Entry kOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps"},
    {"target_min_split", 1, 0,
     "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split."},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"create_coverage", 0, 0, nullptr},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Option value readers; every failure is the algorithm's InvalidArgument.
struct ValueParser {
  // These are borrowed, not owned: a parser lives for one turn of the option loop, while the
  // algorithm's name and the argument text outlive it.
  const std::string& name;
  const char* opt;
  const char* text;

  [[noreturn]] void invalid() const {
    throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt, text));
  }
  // Used by the readers without caller-given bounds, so the message has no range to show.
  [[noreturn]] void outOfRange() const {
    throw InvalidArgument(err_msg("%s: %s value %s is out of range.\n", name.c_str(), opt, text));
  }
  // Text that wholeNumber rejects after a successful parse becomes EINVAL, so it is reported as an
  // invalid value. Any other failure is reported together with the permitted range.
  int32_t intIn(int lo, int hi) const {
    int v = 0;
    const char* end = nullptr;
    int rc = parseIntInRange(text, lo, hi, &v, &end);
    if (rc == 0 && !wholeNumber(text, end)) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) throw InvalidArgument(rangeMessage(name, opt, text, describe_range(lo, hi)));
    return v;
  }
  // The bounds are those of int itself, so a failure other than EINVAL means the number does not
  // fit the type.
  int32_t anyInt() const {
    int v = 0;
    const char* end = nullptr;
    int rc = parseIntInRange(text, INT_MIN, INT_MAX, &v, &end);
    if (rc == 0 && !wholeNumber(text, end)) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) outOfRange();
    return v;
  }
  // Finiteness is tested separately because a NaN compares false with both bounds and could
  // otherwise slip through a range test.
  double doubleIn(double lo, double hi) const {
    double v = 0;
    const char* end = nullptr;
    int rc = parse_double_in_range(text, &lo, &hi, &v, &end);
    if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) throw InvalidArgument(rangeMessage(name, opt, text, describe_range(lo, hi)));
    return v;
  }
  // Infinities and NaN are refused here as well, so later comparisons such as alpha < 0 work on a
  // real number.
  double anyDouble() const {
    double v = 0;
    const char* end = nullptr;
    int rc = parse_double(text, &v, &end);
    if (rc == 0 && (!wholeNumber(text, end) || !std::isfinite(v))) rc = EINVAL;
    if (rc == EINVAL) invalid();
    if (rc != 0) outOfRange();
    return v;
  }
};

}  // namespace

// Parses the options first and checks how they combine only afterwards, since they may come in any
// order. Help mode returns early, leaving the object without targets, paths or output, so it
// cannot be run.
CNV::CNV(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  // modes is a bit set indexed by mode number; Help is or-ed in below when usage is asked for.
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  if (ctx.mode == Help) {
    modes |= 1 << Help;
    const char* n = name.c_str();
    fprintf(stderr,
            "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i "
            "BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed "
            "\\\n         --create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver -r "
            "reference.fasta -i BAM_file1 [driver_options] \\\n         --algo %s [algo_options] "
            "--pon input_pon.h5 output_vcall\n",
            n, n, n);
    opts.usage(stderr, "Options for %s:\n", n);
    fprintf(stderr,
            "Options by mode:\n"
            "  --target, --target_padding, --target_min_split: panel creation (--create_pon) and counting only\n"
            "      (--create_coverage); a calling run takes its targets from the panel, and --target is refused\n"
            "      with --pon (and with --coverage, whose table holds the targets)\n"
            "  --pon: calling (one sample); outputs the segment table, output + \".targetWeights\" and\n"
            "      output + \".tn.tsv\"\n"
            "  --create_pon: panel creation (three or more samples); --create_coverage: counting only, the\n"
            "      read-count table at the output path\n"
            "  --coverage: a read-count table in place of (or added to) the input BAMs, in every mode\n");
    return;
  }
  // Set before the loop because the read_flag_mask option starts from the current mask, so a
  // repeated option builds on the one before. The two values differ only in bit 0x400, which the
  // default has and the fixed mask lacks.
  readFlagMask = 0x00220604;
  readFlagMaskFixed = 0x00220204;
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option");
    // A switch without a value has a null optarg; the empty string keeps text usable for strcmp
    // and the messages.
    const ValueParser p{name, opts.getEntries()[static_cast<size_t>(index)].name, optarg ? optarg : ""};
    switch (index) {
      case kTarget: targetPath = p.text; break;
      case kTargetPadding: targetPadding = p.intIn(0, INT_MAX); break;
      case kTargetMinSplit: targetMinSplit = p.intIn(-1, INT_MAX); break;
      case kCreatePon: createPon = true; break;
      case kCoverage: coveragePath = p.text; haveCoverage = true; break;
      case kPon: ponPath = p.text; break;
      case kCreateCoverage: createCoverage = true; break;
      case kMinMedianTarget: minMedianTargetPercentile = p.doubleIn(0, 100); break;
      case kMaxZeroSample: maxZeroSamplePercentile = p.doubleIn(0, 100); break;
      case kMaxZeroTarget: maxZeroTargetPercentile = p.doubleIn(0, 100); break;
      case kOutlierMedianSample: outlierMedianSamplePercentile = p.doubleIn(0, 50); break;
      case kTruncate: truncatePercentile = p.doubleIn(0, 49); break;
      case kNumEigen: numEigenSamples = p.anyInt(); break;
      case kNoQc: noQc = true; break;
      case kAlpha: {
        // A negative level has no meaning for the significance tests.
        alpha = p.anyDouble();
        if (alpha < 0) {
          char range[64];
          snprintf(range, sizeof range, "not a double >= %f", 0.0);
          throw InvalidArgument(rangeMessage(name, p.opt, p.text, range));
        }
        break;
      }
      case kNperm: nperm = p.intIn(100, INT_MAX); break;
      case kMinTargetPerSegment: minTargetPerSegment = p.intIn(2, 5); break;
      case kKmax: kmax = p.intIn(1, INT_MAX); break;
      case kNmin: nmin = p.anyInt(); break;
      case kTrim: trim = p.doubleIn(0, 0.49); break;
      case kUndoSplits:
        if (strcmp(p.text, "prune") != 0 && strcmp(p.text, "sdundo") != 0)
          throw InvalidArgument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
        undoSplits = p.text;
        break;
      case kUndoPrune: undoPrune = p.anyDouble(); break;
      case kUndoSD: undoSD = p.intIn(1, INT_MAX); break;
      case kOutlierCutoff: outlierCutoff = p.anyDouble(); break;
      case kNeutralThreshold: neutralThreshold = p.anyDouble(); break;
      case kDumpPon: dumpPon = true; break;
      case kDebug: cnv::debugLevel = p.anyInt(); break;
      case kReadFlagMask:
        readFlagMask = static_cast<uint32_t>(
            parseReadFlagMask(static_cast<int>(readFlagMask), p.text, static_cast<int>(readFlagMaskFixed)));
        break;
      default: throw InvalidArgument(name + ": invalid option");
    }
  }
  // The product is taken in 64 bits because kmax may be as large as INT_MAX. With kmax 25, an nmin
  // of 100 is refused and 101 is accepted. The defaults pass through this check too.
  if (static_cast<int64_t>(kmax) * 4 >= nmin) throw InvalidArgument(name + ": nmin should be larger than 4 * kmax.");
  // The parser admits everything from -1 up, so 0 to 9 are turned away here; -1 stays valid as the
  // switch that turns splitting off.
  if (targetMinSplit < 10 && targetMinSplit != -1)
    throw InvalidArgument(name + ": Split size is too small to be feasible for CNV.");
  // Exactly one source may define the targets on the command line. A coverage table or a panel
  // brings its own list, so the target file is required, and opened, only when neither is given. A
  // table and a panel may come together; init then compares their lists.
  if (haveCoverage) {
    if (!targetPath.empty())
      throw InvalidArgument(name + ": No need to specify --target when coverage file is specified.");
  } else if (ponPath.empty()) {
    if (targetPath.empty()) throw InvalidArgument(name + ": missing target file.");
    targetList = std::make_unique<IntervalList>();
    if (!targetList->open(targetPath.c_str())) exit(1);
  } else if (!targetPath.empty()) {
    throw InvalidArgument(name + ": No need to specify --target when Panel of Normal (PoN) file is specified.");
  }
  // Exactly one argument must remain after the options: the output path.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  if (!ctx.reference) throw InvalidArgument(name + ": missing reference");
  noReadInput = ctx.reads == nullptr;
  if (ctx.reads) refuseRepeatedInputs(*ctx.reads->getHeader());
  // The order of these branches ranks the modes: create_pon wins over create_coverage, and
  // create_coverage wins over calling even when a panel is named.
  if (createPon) {
    if (!ponPath.empty())
      throw InvalidArgument(name + ": You should not define input Panel of Normals(PoN) file to create PoN.");
    // The table never shares the panel's name.
    targetWeightsPath = outputPath + ".targetWeights";
  } else if (createCoverage) {
    // In counting mode the table is the result itself, so it takes the output path without a
    // suffix.
    targetWeightsPath = outputPath;
  } else if (!ponPath.empty()) {
    targetWeightsPath = outputPath + ".targetWeights";
  } else {
    throw InvalidArgument(name +
                          ": You need to define the file of Panel of Normals to run CNV, or use --create_pon option "
                          "to create Panel of Normals.");
  }
  if (noReadInput && !haveCoverage)
    throw InvalidArgument(name +
                          ": You need to specify either the input BAM file(s) or input target weight file (use "
                          "--coverage algo option).");
  // Printed last, when the output and weight paths have been settled.
  if (cnv::debugLevel != 0) printParameters(stderr);
}

CNV::~CNV() = default;

void CNV::refuseRepeatedInputs(const ReadFileHeader& header) const {
  // The same file twice (by name, or by device and inode) would count each
  // of its reads twice.
  std::vector<std::string> paths;
  // Null handles are left out, so the positions found below index paths, not header.inputs.
  for (const BAMHandle* in : header.inputs)
    if (in) paths.push_back(in->getPath());
  // The result is a pair of positions in paths; npos as the second one means that no file repeats.
  const auto [earlier, later] = mergeparts::firstRepeatedFile(paths);
  if (later == std::string::npos) return;
  const std::string& path = paths[later];
  // The other name is added only when the two paths differ, as when one file is reached through a
  // link.
  throw InvalidArgument(name + ": input " + path + " is given twice" +
                        (paths[earlier] == path ? "" : " (also as " + paths[earlier] + ")") +
                        "; each sample is counted once.");
}

void CNV::printParameters(FILE* out) const {
  fprintf(out, "cmdline = %s.\n", ctx->commandLine.c_str());
  fprintf(out, "target = %s.\n", targetPath.c_str());
  fprintf(out, "padding = %d.\n", targetPadding);
  fprintf(out, "split size = %d.\n", targetMinSplit);
  fprintf(out, "createPON = %s.\n", createPon ? "True" : "False");
  fprintf(out, "pon = %s.\n", ponPath.c_str());
  fprintf(out, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
  fprintf(out, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
  fprintf(out, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
  fprintf(out, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
  fprintf(out, "truncate_percentile = %g.\n", truncatePercentile);
  fprintf(out, "numEigenSamples = %d.\n", numEigenSamples);
  fprintf(out, "output file = %s.\n", outputPath.c_str());
  fprintf(out, "targetWeights = %s.\n", targetWeightsPath.c_str());
}

// Gives null for a contig without targets. The pointer leads into contigTargets and holds only as
// long as that entry does.
const std::vector<IntervalListEntry>* CNV::targetsOf(const char* contig) const {
  auto it = contigTargets.find(contig);
  return it == contigTargets.end() ? nullptr : &it->second;
}

// Builds the target list from the target file. targets receives pointers into the vectors of
// contigTargets, so those vectors must not be resized or reordered afterwards.
void CNV::prepareTargets() {
  char msg[200];
  std::vector<Contig> refContigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(refContigs, byName);
  if (!cnv::prepareTargetList(*targetList, targetPadding, targetMinSplit, contigTargets, &refContigs, "CNV"))
    throw InvalidArgument("Invalid target file format");
  // Rows are numbered in the reference's contig order, not the map's. If the first contig has
  // three targets and the second two, they get rows 0 to 2 and 3 to 4.
  for (const Contig& rc : refContigs) {
    auto it = contigTargets.find(rc.name);
    if (it == contigTargets.end()) continue;
    // Runs parallel to the contig's target vector: element j of one belongs to element j of the
    // other, which the engine relies on when it turns a hit into a row.
    std::vector<int32_t>& rows = contigRows[it->first];
    for (const IntervalListEntry& e : it->second) {
      // Names are the keys of targetIndex and, during a call, of the target factors. They must
      // therefore be present and unique across all contigs, not just within one.
      if (e.name.empty()) throw InvalidArgument("Target name cannot be empty in the input bed file. Exiting.");
      if (targetIndex.count(e.name)) {
        snprintf(msg, sizeof msg, "Target name %s is not unique.", e.name.c_str());
        throw InvalidArgument(msg);
      }
      const int32_t row = static_cast<int32_t>(targets.size());
      targetIndex[e.name] = row;
      targets.push_back(&e);
      rows.push_back(row);
    }
  }
  // Targets of contigs the reference lacks take no row and are never walked.
  for (auto it = contigTargets.begin(); it != contigTargets.end();)
    it = contigRows.count(it->first) ? std::next(it) : contigTargets.erase(it);
}

// Groups the targets of a table or panel by contig while their rows stay as the table numbers
// them. It needs a contig's targets to stand together in the table, because flush replaces a
// contig's entry and does not extend it.
void CNV::takeTableTargets() {
  std::string contig;
  std::vector<IntervalListEntry> group;
  auto flush = [&] {
    if (group.empty()) return;
    // The engine walks the targets with a forward cursor and stops at the first one starting past
    // the read, so they must be in start order.
    std::sort(group.begin(), group.end(), [](const IntervalListEntry& a, const IntervalListEntry& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Sorting breaks the link between position and table row, so rows are looked up again by name.
    // Table rows 4 and 5 with starts 900 and 100 give the order 100, 900 and the rows 5, 4.
    std::vector<int32_t>& rows = contigRows[contig];
    rows.clear();
    for (const IntervalListEntry& e : group) rows.push_back(targetIndex[e.name]);
    contigTargets[contig] = std::move(group);
    // A moved-from vector has no guaranteed content; clearing it makes it a sound start for the
    // next contig.
    group.clear();
  };
  for (size_t row = 0; row < targets.size(); ++row) {
    const IntervalListEntry& t = *targets[row];
    // Must come before the flush that handles this target, whose lookup with operator[] would
    // insert row 0 for an unknown name.
    targetIndex.emplace(t.name, static_cast<int32_t>(row));
    if (t.contig != contig) {
      flush();
      contig = t.contig;
    }
    group.push_back(t);
  }
  // No further contig change follows the last group, so it is flushed by hand.
  flush();
  if (cnv::debugLevel == 3)
    for (const auto& [c, v] : contigTargets) fprintf(stderr, "Contig %s: %zu targets.\n", c.c_str(), v.size());
}

// Settles targets before samples, because the count matrix is sized by both. Engines read the
// resulting maps while they count, so everything here must be complete before the walk starts.
void CNV::init() {
  Algo::init();
  if (haveCoverage) {
    coverageMatrix = cnv::readTargetWeights(coveragePath, false);
    if (coverageMatrix->nRows == 0 || coverageMatrix->nCols == 0)
      throw InvalidArgument("Input target Covrerage cannot be empty.");
    targets = coverageMatrix->targets;
  }
  if (!ponPath.empty()) {
    pon = std::make_unique<cnv::PanelOfNormals>(ponPath);
    if (dumpPon) pon->dumpText(outputPath + ".pon");
    // The table's list wins when both sources are present, but only if it matches the panel's raw
    // targets; otherwise counts would be scaled by factors of other targets.
    if (targets.empty())
      targets = pon->rawTargets;
    else if (!coverageMatrix->sameTargets(pon->rawTargets, false))
      throw InvalidArgument("ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
  }
  if (targets.empty()) {
    prepareTargets();
  } else {
    // Table targets on contigs the reference lacks would be counted as
    // zero everywhere, so the whole call would be wrong.
    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(refContigs, byName);
    for (const IntervalListEntry* t : targets)
      if (!byName.count(t->contig))
        throw InvalidArgument(name + ": " + (haveCoverage ? "Coverage file " + std::string(coveragePath)
                                                          : "Panel of Normals file " + ponPath) +
                              " has targets on contig " + t->contig + ", which the reference lacks.");
    // Runs after the contig check above, so every group it builds can be reached by a walk over
    // the reference.
    takeTableTargets();
  }
  // The dump goes to the working directory, not beside the output, and lists the targets in row
  // order.
  if (cnv::debugLevel != 0) {
    FILE* f = fopen("processed.bed", "w");
    if (!f) throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", "processed.bed", strerror(errno)));
    for (const IntervalListEntry* t : targets) fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start, t->end, t->name.c_str());
    fclose(f);
  }
  // Counts distinct names. For a target file this equals the number of rows, since prepareTargets
  // refuses repeated names.
  numTargets = targetIndex.size();
  if (numTargets == 0) throw InvalidArgument("Target file does not contain any valid entries.");
  // The same minimum of five is applied again by sizeCheck once filtering has removed targets from
  // a panel.
  if (numTargets < 5) throw InvalidArgument("Need more target probes for CNV calling.");

  size_t tableSamples = coverageMatrix ? static_cast<size_t>(coverageMatrix->nCols) : 0;
  // The constructor lets a run without reads through only if a coverage file was given, so
  // coverageMatrix is set here.
  if (noReadInput) {
    sampleNames = coverageMatrix->sampleNames;
  } else {
    const ReadFileHeader* header = ctx->reads->getHeader();
    for (const char* s : header->samples) sampleNames.emplace_back(s);
    if (sampleNames.empty()) throw InvalidArgument("ERROR: No sample name (SM) found in the input BAM file(s).");
    // Columns follow sorted sample names, so they do not depend on the order of the inputs.
    std::sort(sampleNames.begin(), sampleNames.end());
    for (size_t i = 0; i < sampleNames.size(); ++i) sampleIndex[sampleNames[i]] = static_cast<int32_t>(i);
    // Translates the header's sample number into the sorted column. Header samples T, N sort to N,
    // T, so the translation is 1, 0; the engine can then find the column without a name lookup.
    headerSampleColumn.assign(header->samples.size(), -1);
    for (size_t k = 0; k < header->samples.size(); ++k) headerSampleColumn[k] = sampleIndex[header->samples[k]];
    countMatrix = std::make_unique<cnv::TargetWeightMatrix>(static_cast<int32_t>(numTargets),
                                                            static_cast<int32_t>(sampleNames.size()));
    countMatrix->sampleNames = sampleNames;
    countMatrix->targets = targets;
    // The target pointers may come from the table, so what its keepAlive holds is shared with the
    // new matrix as well.
    if (coverageMatrix) countMatrix->keepAlive = coverageMatrix->keepAlive;
    if (coverageMatrix && static_cast<size_t>(coverageMatrix->nRows) < numTargets)
      throw InvalidArgument("Input target Covrerage cannot be empty.");
  }
  numSamples = sampleNames.size();

  // Counts only samples from reads, as table columns join in done. With a coverage file the check
  // is left to sizeCheck.
  if (createPon && !haveCoverage && numSamples <= 2)
    throw InvalidArgument(
        "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.");
  // A call takes one sample: counted samples and table columns together.
  const size_t callSamples = noReadInput ? numSamples : numSamples + tableSamples;
  // One sample in the reads plus one table column already makes two and is refused. Without reads,
  // numSamples is itself the number of table columns, so they are not added again.
  if (!createPon && !createCoverage && callSamples >= 2)
    throw InvalidArgument("ERROR: Only a single-sample BAM file is supported for CNV call.");
  if (!noReadInput) {
    fprintf(stderr, "Sample list (total %zu):\n", numSamples);
    if (cnv::debugLevel != 0)
      for (size_t i = 0; i < numSamples; ++i) fprintf(stderr, "%zu. %s\n", i + 1, sampleNames[i].c_str());
  }
  fprintf(stderr, "Target list (total %zu).\n", numTargets);
}

Algo::Engine* CNV::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// Takes ownership of the result and frees it on return. Keys are matrix rows and vector positions
// are sorted sample columns. Without read input countMatrix does not exist, but the engines then
// count nothing and the loop has no entries.
void CNV::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = static_cast<Result*>(result);
  if (!r) return;
  for (const auto& [row, v] : r->counts)
    for (size_t i = 0; i < numSamples && i < v.size(); ++i)
      countMatrix->set(row, static_cast<int32_t>(i), countMatrix->get(row, static_cast<int32_t>(i)) + v[i]);
}

void CNV::done() {
  // The counted samples keep the first columns and the table's follow. The names are taken anew
  // from the matrix so that names and columns stay in step.
  if (coverageMatrix && countMatrix) {
    countMatrix->appendColumns(*coverageMatrix);
    sampleNames = countMatrix->sampleNames;
    numSamples = sampleNames.size();
  }
  // Written before the panel branch below turns counts into shares, so the file holds the unscaled
  // values.
  table().writeReadCountTable(targetWeightsPath);
  if (!createPon) {
    if (!createCoverage && pon) {
      // Calling drops rows and divides values in place, so it works on a clone.
      std::unique_ptr<cnv::TargetWeightMatrix> copy = table().clone();
      callCopyNumber(*copy);
    }
    return;
  }
  // Each sample's share of reads per target. The total is summed in 64 bits
  // and taken in single precision, as stored panels expect; a sample
  // without reads keeps its zeros for the filters to remove.
  cnv::TargetWeightMatrix& m = *counts();
  for (int32_t j = 0; j < m.nCols; ++j) {
    int64_t total = 0;
    for (int32_t i = 0; i < m.nRows; ++i) total += static_cast<int64_t>(m.get(i, j));
    // Single precision has 24 significant bits, so large totals are rounded: 16777217 reads give
    // the divisor 16777216.
    const double divisor = static_cast<float>(total);
    if (total == 0) continue;
    for (int32_t i = 0; i < m.nRows; ++i) m.set(i, j, m.get(i, j) / divisor);
  }
  createPanelOfNormals();
}

namespace {

// Enforces the least size a panel can be built from, three samples and five targets. It runs after
// each filtering step, so a panel that shrank too far ends the run before the next decomposition.
void sizeCheck(const cnv::TargetWeightMatrix& m) {
  if (m.nCols < 3) {
    fprintf(stderr, "Only %d samples left after filtering.\n", m.nCols);
    throw RuntimeError("Not enough samples left to create Panel of Normals. Exiting...\n");
  }
  if (m.nRows < 5) {
    fprintf(stderr, "Only %d target probes left after filtering.\n", m.nRows);
    throw RuntimeError("Not enough target probes left to create Panel of Normals. Exiting...\n");
  }
}

}  // namespace

// Works in two passes. Unless QC is off, a trial panel finds suspicious samples, which are removed
// from the counts; the final panel is then computed afresh from what remains. Throughout, m holds
// the normalised counts and logNormals the filtered log values derived from them.
void CNV::createPanelOfNormals() {
  cnv::TargetWeightMatrix& m = *counts();
  // Sizes before any filtering; they only cap the number of eigen-samples in the QC pass.
  const int32_t r0 = m.nRows, c0 = m.nCols;
  // Factor i belongs to row i of m as it stands after this call; callCopyNumber pairs them the
  // same way. Rows of m must therefore not be reordered afterwards.
  std::vector<double> factors = m.normalizeByTargetFactors(minMedianTargetPercentile);
  sizeCheck(m);
  // Filters a clone, so m keeps its values and the second pass can start from them again.
  auto filtered = [&] {
    auto l = m.clone();
    l->filterAndLogNormalize(maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                             truncatePercentile);
    sizeCheck(*l);
    return l;
  };
  // Filtering may have dropped targets, so the counts are first reduced to the rows of logNormals.
  // The lambda reads whichever logNormals is current, which must be the one the given panel was
  // computed from.
  auto tangent = [&](const cnv::PanelOfNormals& panel) {
    auto aligned = m.clone();
    aligned->alignToTargets(logNormals->targets);
    return aligned->tangentNormalize(panel);
  };
  // The two matrices are attached as raw pointers, so m and logNormals must live until the panel
  // has been dumped or saved.
  auto complete = [&](cnv::PanelOfNormals& panel) {
    panel.normalizedCounts = &m;
    panel.logNormals = logNormals.get();
    panel.targetFactors = factors;
    panel.rawTargets = targets;
  };
  if (!noQc) {
    logNormals = filtered();
    // With 8 samples and 200000 targets this gives 8; from 20 samples on it stays at 20, provided
    // there are as many targets.
    const int32_t k = std::min({c0, 20, r0});
    fprintf(stderr, "Starting QC with %d eigen-samples.\n", k);
    std::unique_ptr<cnv::PanelOfNormals> qc = logNormals->svd(k);
    fputs("SVD is done. Starting to apply PoN to calculate tangent normals.\n", stderr);
    std::unique_ptr<cnv::TangentResult> tn = tangent(*qc);
    qc->targetVariances = cnv::rowVariance(*tn->tangentNormalized, true);
    fputs("Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n", stderr);
    complete(*qc);
    const std::vector<std::string> suspicious = tn->suspiciousSamples();
    if (!suspicious.empty()) {
      fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
      // Removal from m shapes the final panel. logNormals is rebuilt below, so removal there only
      // brings the debug dumps into line.
      for (const std::string& s : suspicious) {
        m.removeSample(s);
        logNormals->removeSample(s);
      }
    }
    if (cnv::debugLevel != 0) {
      fprintf(stderr, "Saving QC results into %s.\n", (outputPath + ".QC.*").c_str());
      cnv::dumpMatrix(*logNormals, outputPath + ".QC.logNorm.txt");
      cnv::dumpMatrix(m, outputPath + ".QC.norm.txt");
      tn->write(outputPath + ".QC");
      qc->dumpText(outputPath + ".QC");
    }
    if (m.nCols == 0)
      fputs("All samples are removed. No samples left to create Panel of Normals. Exiting...\n", stderr);
    logNormals.reset();
  }
  // Filtered anew, since the percentile limits depend on which samples are left.
  logNormals = filtered();
  pon = logNormals->svd(numEigenSamples);
  fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
          pon->numEigen);
  std::unique_ptr<cnv::TangentResult> tn = tangent(*pon);
  fputs("Calculating target variances.\n", stderr);
  pon->targetVariances = cnv::rowVariance(*tn->tangentNormalized, false);
  // Must precede dumping and saving, which need the counts, factors and raw targets attached.
  complete(*pon);
  fprintf(stderr, "Saving panel of normals to %s.\n", outputPath.c_str());
  if (cnv::debugLevel != 0) {
    pon->dumpText(outputPath);
    tn->write(outputPath);
  }
  pon->save(outputPath);
}

// Puts the sample on the panel's scale, removes the shared noise by tangent normalisation and
// segments what remains. The panel's own steps are followed in order: scaling by target factors
// first, then normalisation against its eigen-samples.
void CNV::callCopyNumber(cnv::TargetWeightMatrix& copy) {
  const cnv::TargetWeightMatrix& logNormal = *pon->logNormals;
  copy.alignToTargets(logNormal.targets);
  std::map<std::string, double> factor;
  const cnv::TargetWeightMatrix& normalized = *pon->normalizedCounts;
  // Factors are paired with the targets of normalizedCounts, whereas copy now follows those of
  // logNormals, which filtering may have thinned. Row numbers need not match, so factors are
  // looked up by name.
  for (size_t i = 0; i < normalized.targets.size() && i < pon->targetFactors.size(); ++i)
    factor.emplace(normalized.targets[i]->name, pon->targetFactors[i]);
  for (int32_t i = 0; i < copy.nRows; ++i) {
    const std::string& target = copy.targets[static_cast<size_t>(i)]->name;
    auto it = factor.find(target);
    if (it == factor.end())
      throw RuntimeError(err_msg("CNV: target %s of the panel of normals has no target factor", target.c_str()));
    // A value of 30 with a factor of 1.5 becomes 20.
    for (int32_t j = 0; j < copy.nCols; ++j) copy.set(i, j, copy.get(i, j) / it->second);
  }
  std::unique_ptr<cnv::TangentResult> tn = copy.tangentNormalize(*pon);
  if (cnv::debugLevel != 0) copy.writeReadCountTable(outputPath + "fnt.txt");
  tn->write(outputPath);
  // In column-major order each sample's values lie side by side: with 1000 probes the second
  // sample starts at element 1000. The array must outlive the loop, whose series are given
  // pointers into it.
  const std::vector<double> columns = tn->tangentNormalized->toColumnMajorArray();
  const std::vector<const IntervalListEntry*>& list = tn->caseCounts->targets;
  // A vector of derived pointers does not convert to one of base pointers, so the list is copied
  // element by element.
  const std::vector<const Interval*> probes(list.begin(), list.end());
  std::vector<Contig> refContigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(refContigs, byName);
  std::vector<std::string> contigOrder;
  for (const Contig& c : refContigs) contigOrder.emplace_back(c.name);
  const size_t T = probes.size();
  // Column i belongs to sampleNames[i]. The limit in init leaves one sample for a call, so the
  // body runs once.
  for (size_t i = 0; i < sampleNames.size(); ++i) {
    cnv::Segments series(probes, columns.data() + i * T);
    series.setParams(minTargetPerSegment, nperm, kmax, nmin, undoSplits, alpha, eta, trim, undoPrune,
                     static_cast<double>(undoSD));
    // The order matters: segmentation works on the prepared series, calling on the segments found,
    // and writing on the called segments.
    series.prepare(true, false);
    series.segment();
    series.callSegments(outlierCutoff, neutralThreshold);
    series.write(outputPath, sampleNames[i], contigOrder);
  }
}

// ---------------------------------------------------------------- engine

CNV::Engine::Engine(const AlgoContext& ctx, CNV* algo)
    : Algo::Engine(ctx, algo), numSamples(static_cast<int32_t>(algo->numSamples)) {}

// lastCounts points into counts and cursor into the target list of cursorContig, so they are reset
// together with the map.
void CNV::Engine::init() {
  Algo::Engine::init();
  counts.clear();
  lastRow = -1;
  lastCounts = nullptr;
  cursor = 0;
  cursorContig = nullptr;
}

// Counts the reads that start in this step, adding one to every target a read overlaps. Targets
// and reads are both in start order, so a cursor moves forward over the targets and is kept from
// one step to the next on the same contig.
void CNV::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* locCounter = ResourceProfiler::counter("initial_location");
  static ResourceProfiler::Counter* findCounter = ResourceProfiler::counter("find_interval");
  regionStart = end;
  const auto* a = static_cast<const CNV*>(algo);
  if (a->noReadInput) return;
  // The previous step's reads are handed back before the vector is filled again.
  ctx->reads->recycle(reads);
  const int n = cnv::fetchStep(*ctx, start, end, a->readFlagMask, refBuf, reads);
  if (n < 1) return;
  const char* contig = ctx->shard.contig;
  const Locus have = start + static_cast<Locus>(n);  // end of the reference bases read
  auto tit = a->contigTargets.find(contig);
  if (tit == a->contigTargets.end()) return;
  const std::vector<IntervalListEntry>& t = tit->second;
  // The lookup needs no test: both ways of building the targets leave a row list for every contig
  // in contigTargets.
  const std::vector<int32_t>& rows = a->contigRows.find(contig)->second;
  // The names are compared by content, as equal contigs may come with different pointers. A new
  // contig starts again at its first target.
  if (!cursorContig || strcmp(cursorContig, contig) != 0) {
    cursor = 0;
    cursorContig = contig;
  }
  // Index of the last target, which the cursor never passes, so t[cursor] stays valid even beyond
  // the final target. The contig needs at least one target.
  const uint32_t last = static_cast<uint32_t>(t.size() - 1);
  // A long step of a streaming walk is taken as the run's steps it covers,
  // each with its own test of the distance to the next target, so that the
  // counts do not depend on the step length. Those steps end on multiples
  // of the step from the contig start, as the walker lays them out.
  const uint64_t unit = std::max<Locus>(ctx->step, 1);
  // One iterator serves all sub-steps: each stops at the first read starting at or past its end,
  // and the next goes on from there.
  auto r = reads.begin();
  for (Locus s = start; s < have;) {
    // With a unit of 1000, a step from 2300 to 5000 is cut at 3000, 4000 and 5000. The product is
    // taken in 64 bits before it is limited to end.
    const Locus subEnd = static_cast<Locus>(std::min<uint64_t>((s / unit + 1) * unit, end));
    const Locus winEnd = std::min(subEnd, have);
    {
      ResourceProfiler::Timer timer(locCounter);
      while (cursor < last && t[cursor].end <= s) ++cursor;
    }
    // Reads of a window far before the next target are taken as too short
    // to reach it.
    const bool far = static_cast<int32_t>(t[cursor].start - winEnd) > 1000;
    ResourceProfiler::Timer timer(findCounter);
    for (; r != reads.end() && (*r)->getAlignmentStart() < subEnd; ++r) {
      // Skipped reads are still stepped over, so the iterator is in place for the next sub-step.
      // For a target at 5000, a window ending at 3900 leaves a gap of 1100 and is skipped; one
      // ending at 4000 leaves 1000 and is counted. A target already begun gives a negative gap.
      if (far) continue;
      const Read* read = *r;
      const Locus rs = read->getAlignmentStart(), re = read->getAlignmentEnd();
      // Reads without bases or without extent on the reference cannot overlap a target.
      if (read->getLength() == 0 || rs == re) continue;
      // A read belongs to the step that holds its start. One reaching in from before is left to
      // that step, so it is not counted twice.
      if (rs < s) continue;
      const int32_t k = read->rg ? read->rg->sampleIndex : -1;
      // A read whose read group names no sample is counted nowhere.
      if (k < 0 || static_cast<size_t>(k) >= a->headerSampleColumn.size()) continue;
      const int32_t col = a->headerSampleColumn[static_cast<size_t>(k)];
      for (uint32_t j = cursor; j <= last; ++j) {
        // Both intervals are half-open. A read from 150 to 250 meets a target from 100 to 200, but
        // not one starting at 250; there the walk ends, as later targets start no earlier.
        if (t[j].start < re && rs < t[j].end) {
          // Reads in start order mostly meet the target of the read before.
          if (rows[j] != lastRow) {
            // The cached pointer spares a map lookup per hit and relies on entries of counts
            // staying in place as others are added.
            lastRow = rows[j];
            lastCounts = &counts[lastRow];
            // A row met for the first time gets a zero for each sample, so every column can be
            // indexed.
            if (lastCounts->empty()) lastCounts->assign(static_cast<size_t>(numSamples), 0);
          }
          ++(*lastCounts)[static_cast<size_t>(col)];
        } else if (t[j].start >= re) {
          break;
        }
        if (t[j].end < rs && cursor < last) ++cursor;
      }
    }
    s = subEnd;
  }
}

// Hands the counts over by swapping, without a copy, and leaves the engine's map empty. The cached
// pointer would now lead into the result, which merge frees, so it is dropped.
Algo::Result* CNV::Engine::done() {
  auto* r = new Result;
  r->counts.swap(counts);
  lastRow = -1;
  lastCounts = nullptr;
  return r;
}

namespace {
TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");
}  // namespace
