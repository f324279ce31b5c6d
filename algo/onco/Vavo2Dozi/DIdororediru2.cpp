// DIdororediru2: options, construction, sample picking, header, merge of
// shard results, the callable statistics file and merge mode.
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/AlgoReadCache.h"
#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/onco/TumorNormalOptions.h"
#include "algo/onco/TumorNormalSamples.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "algo/vcall/videdirozu/Videdirozu.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/headertext.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// Turns the command line into a ready run and collects what the engines produce. The constructor
// parses the options into param, then either finishes a merge of partial outputs or goes on to
// setupInputs, which ends by setting called. init builds the read filters, caches, header and
// writer from those settings, so it depends on a finished construction. Shard results reach merge,
// which adds up the counters that done writes next to the VCF.
TemplateAlgoBuilder<DIdororediru2> dzBuilder("DIdororediru2", "DIdororediru2");

// setupInputs writes the switch through the returned reference, while dzCheckHap gives other code
// only a copy. The local static starts at 0 on first use, whatever the order of static
// construction.
int& checkHapSwitch() {
  static int v = 0;
  return v;
}

// The shared blocks are matched by the apply functions that parseOptions tries first, the three
// rows spelled out here by its own branches. A new row needs a handler in one of those places, or
// using it ends in the unknown option error.
const OptionSet::Rows kOptions = OptionSet::compose({
    hapopts::assemblyRows(hapopts::kConservativeAdaptiveHelp),
    hapopts::featureGraphRows(),
    onco::somaticCallerRows("Call candidates even in the PoN", false),
    {
        {"call_germline_sites", 0, 0, "Call candidates even at germline sites"},
        {"min_read_len", 1, 0, nullptr},
        {"dont_boost_quals", 0, 0, nullptr},
    },
});

}  // namespace

int dzCheckHap() { return checkHapSwitch(); }

// ----------------------------------------------------------------- helpers

bool DIdororediru2::parsePhmmParam(const std::string& text, std::map<std::string, double>& kv) {
  // No text is valid and leaves kv as it was.
  if (text.empty()) return true;
  size_t from = 0;
  for (;;) {
    size_t end = text.find(',', from);
    // The last piece runs to the end of the text. For "a=1," the second round starts at 4 and gets
    // an empty piece, which has no "=", so a trailing comma is refused.
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string piece = text.substr(from, end - from);
    const size_t eq = piece.find('=');
    // The second test refuses "a=". Without it strtod would convert nothing, stop at the piece's
    // end and let the key through with the value 0.
    if (eq == std::string::npos || eq + 1 >= piece.size()) return false;
    char* stop = nullptr;
    const double v = strtod(piece.c_str() + eq + 1, &stop);
    // "a=1x" stops at the x and fails. Pairs stored before the bad piece stay in kv, so a caller
    // must not use the map after false.
    if (stop != piece.c_str() + piece.size()) return false;
    kv[piece.substr(0, eq)] = v;
    if (last) return true;
    from = end + 1;
  }
}

std::string DIdororediru2::statsText(uint64_t callable) {
  // readStats depends on this layout: one heading line, then the count on the second line, as in
  // "callable", a tab and 1500.
  return "statistic\tvalue\ncallable\t" + std::to_string(callable) + "\n";
}

uint64_t DIdororediru2::readStats(const std::string& algo, const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw RuntimeError(algo + ": cannot open file " + path + ", " + strerror(errno));
  char line[2][256];
  bool ok = true;
  // fgets returns null both at the end of the file and on a read error. With errno cleared first,
  // a value left at 0 points to a file that is too short.
  errno = 0;
  for (auto& l : line)
    if (!fgets(l, sizeof l, f)) ok = false;
  // Saved before fclose, which may change errno.
  const int readErr = errno;
  fclose(f);
  if (!ok)
    throw RuntimeError(algo + ": failed to read file " + path + ", " +
                       (readErr ? strerror(readErr) : "the file ends before its second line"));
  // "callable", a tab and an unsigned decimal count.
  const char* tab = strchr(line[1], '\t');
  const char* p = tab ? tab + 1 : nullptr;
  // The digit test comes before strtoull because that function would skip leading blanks and
  // accept a sign, turning "-1" into a huge count. The null test on tab stands first, so p is not
  // dereferenced when there is no tab.
  if (!tab || strncmp(line[1], "callable\t", 9) != 0 || !(*p >= '0' && *p <= '9'))
    throw RuntimeError(algo + ": failed to read file " + path + ", no callable count in its second line");
  char* end = nullptr;
  // An overflowing count is reported only through errno, so it has to be 0 beforehand. The number
  // must also run up to the newline or the end of the text: "1500x" is refused.
  errno = 0;
  const unsigned long long v = strtoull(p, &end, 10);
  if (errno != 0 || (*end != '\n' && *end != 0))
    throw RuntimeError(algo + ": failed to read file " + path + ", no callable count in its second line");
  return uint64_t(v);
}

// ---------------------------------------------------------------- algorithm

DIdororediru2::DIdororediru2(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  commandLine = algoCommandLine(ctx.commandLine, argc, argv);
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions.data());
  // A help run stops here with called still false and no inputs set up.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))) {
    opts.reset();
    return;
  }
  std::map<std::string, std::string> options;
  // An option without a value is kept as an empty string. The map holds one entry per name, so a
  // repeated option overwrites its earlier value. rest is the index of the first positional
  // argument.
  const int rest =
      onco::readOptionArgs(opts, name, argc, argv, [&](const char* k, const char* v) { options[k] = v ? v : ""; });
  param = Param();
  trimItrErrors = 1;
  selectAnnotations();
  // Has to be zeroed before parseOptions, which in merge mode already stores the summed count
  // here.
  callableTotal = 0;
  parseOptions(options, argc - rest, argv + rest, true);
  // Tests the bit with value 8 after parsing: the default mode 1 leaves the extension off, a mode
  // of 9 turns it on.
  trimmer.extendOverIndels = (param.assembleMode & 8) != 0;
  // After a merge there is no read input, so the header access below must not be reached.
  if (!called) return;
  if (!bamOutput.empty()) hapBam = HapBamWriter::forAlgo(ctx.reads->getHeader(), "pelmorix-" + name, commandLine);
}

DIdororediru2::~DIdororediru2() = default;

void DIdororediru2::selectAnnotations() {
  somatic::selectAnnotations(*this, false);
  // These three FORMAT keys come on top of the selection shared with other somatic code; the false
  // above drops SOR from it.
  for (const char* k : {"PID", "PGT", "PS"}) addFormatAnnotation(k);
}

void DIdororediru2::parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args,
                                 bool strict) {
  Param& P = param;

  // Initialized by position, so the order must follow the declaration of the struct. Neighbours of
  // the same type, such as the two base quality fields, would swap without a compile error.
  const hapopts::AssemblySettings assembly{
      P.minBaseQual, P.asmMinBaseQual, P.pcrIndelModel, P.pcrIndelModelFile, P.phasing, P.phmmChunkSize, P.phmmParam,
      P.pruneFactor, &P.adaptivePruning, P.assembleMode, P.resampleDepth, P.resampleReadLen};
  // Reset before the options are applied, because the checks after the loop branch on it.
  merging = false;
  const onco::SomaticSettings somatic{
      *this, P.readFlagMaskText, P.callPonSites, P.detectPon, P.independentMates, P.givenIncludeAll, P.maxMnpDistance,
      P.defaultAfTumorNormal, P.defaultAfTumorOnly, P.maxGermlineAf, P.minInitTumorLod, P.minNormalLod, P.minTumorLod,
      P.maxErrorPerRead, P.tumorContaminationFrac, P.normalContaminationFrac, P.contaminationDownsampleMode,
      P.pruneInitErr, P.pruneMinLod, P.pruneMinSeedLod, P.pruneMaxVars, P.callableDepth, P.readClipFlags};
  // The first handler that returns true claims the option. Options arrive in name order, so their
  // order on the command line has no effect here.
  for (const auto& [opt, v] : options) {
    if (hapopts::applyFeatureGraphOption(name, opt, v, P.fg) || hapopts::applyAssemblyOption(name, opt, v, assembly) ||
        onco::applySomaticOption(name, opt, v, somatic))
      continue;
    // Options of this caller alone. min_map_qual sets minMapQual and asmMinMapQual together, so
    // one option moves both thresholds.
    if (opt == "call_germline_sites") P.callGermlineSites = true;
    else if (opt == "dont_boost_quals") P.dontBoostQuals = true;
    else if (opt == "germline_vcf") {
      germlineVcf = v;
      // Checked while parsing, so a contig mismatch ends the run as a bad argument; the file is
      // opened for lookups only in init.
      if (!checkVcfAgainstReference(ctx->reference, v.c_str(), false))
        throw InvalidArgument(name + ": Contigs in vcf " + v + " are not compatible with reference");
    } else if (opt == "given") givenPath = v;
    else if (opt == "kmer_sizes") {
      if (!Videdirozu::parseKmerSizes(v.c_str(), P.kmerSizes)) throw InvalidArgument(name + ": kmer size list " + v);
    } else if (opt == "min_map_qual") P.minMapQual = P.asmMinMapQual = optionInt(name, opt, v.c_str(), 0, 255);
    else if (opt == "min_read_len") P.minReadLen = optionInt(name, opt, v.c_str(), 0);
    else {
      // output_original_names, filter_t_alt_frac: in the table, not handled.
      fprintf(stderr, "%s: %s\n", opt.c_str(), strerror(errno));
      if (strict) throw InvalidArgument(name + ": unknown option");
    }
  }
  if (nargs < 1) throw InvalidArgument(name + ": missing output file");
  // A calling run takes just the output path. In a merge the first argument is the output and the
  // rest are the partial files.
  if (!merging && nargs > 1) throw InvalidArgument(name + ": extra argument after output");
  output = args[0];
  if (merging) {
    if (ctx->mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (nargs < 2) throw InvalidArgument(name + ": no partial files for merge");
    // The merge is complete on return. Leaving here skips setupInputs, so called stays false and
    // no pair-HMM is built.
    mergePartialStats(nargs - 1, args + 1);
    return;
  }
  if (!givenPath.empty()) openGivenVcf(givenPath, true);
  setupInputs();
}

void DIdororediru2::setupInputs() {
  Param& P = param;
  // Without the option the default mask stands. The mask must be final before init, which passes
  // it to the read cache.
  if (!P.readFlagMaskText.empty())
    P.readFlagMask =
        uint32_t(parseReadFlagMask(int(P.readFlagMask), P.readFlagMaskText.c_str(), int(P.readFlagFixed)));
  // The case of both inputs missing is tested first so that its message names both. All three
  // checks precede the first use of the read header below.
  if (!ctx->reference && !ctx->reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx->reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  vdzdebug::load(getenv("dbgloc"));
  // Text that is not a number gives 0, the same as an unset variable.
  if (const char* ch = getenv("checkhap")) checkHapSwitch() = int(strtol(ch, nullptr, 10));
  // Must run before the pair-HMM is built, which takes normalIndex. An empty normalSample
  // afterwards is what tumorOnly tests.
  onco::pickTumorNormal(name, ctx->reads->getHeader(), P.detectPon, tumorSample, normalSample, tumorIndex,
                        normalIndex);
  try {
    // A model file takes precedence over the numbered model. Failures to build either are turned
    // into argument errors that carry the caller's name.
    if (!P.pcrIndelModelFile.empty()) hmm = std::make_unique<PairHMM>(P.pcrIndelModelFile.c_str(), normalIndex);
    else hmm = std::make_unique<PairHMM>(P.pcrIndelModel, normalIndex);
  } catch (const RuntimeError& e) {
    throw InvalidArgument(name + ": " + e.what());
  }
  hmm->setParams({{"useSymmetricalCap", 1.0}});
  std::map<std::string, double> kv;
  if (!parsePhmmParam(P.phmmParam, kv)) throw InvalidArgument(name + ": invalid phmm_param format " + P.phmmParam);
  if (!hmm->setKnownParams(kv)) throw InvalidArgument(name + ": invalid phmm_param settings " + P.phmmParam);
  table.buildPloidyTable(2);
  // Guards the next line, where min_element on an empty list would give an end iterator that must
  // not be dereferenced.
  if (P.kmerSizes.empty()) throw InvalidArgument(name + ": kmer size list ");
  const int k0 = *std::min_element(P.kmerSizes.begin(), P.kmerSizes.end());
  // Thresholds come from the smallest k-mer size. The defaults {10, 25} and prune factor 0 give a
  // call with 10 and 2; param.pruneFactor itself stays 0.
  MultiKmerAssembler::estimateThresholds(k0, P.pruneFactor == 0 ? 2 : P.pruneFactor, asmParams, 30, 0.25, 1e-9, 80.0);
  trimmer.indelPadding = 75;
  trimmer.snpPadding = 20;
  trimmer.strPadding = 75;
  trimmer.maxExtension = 100;
  // Set last, so a throw above leaves it false.
  called = true;
}

void DIdororediru2::mergePartialStats(int n, char** partials) {
  // Every statistics file is read before the merged output is made, so a
  // bad one leaves no output behind.
  mergeparts::refuseRepeated(name, std::vector<std::string>(partials, partials + n));
  uint64_t sum = 0;
  // Each partial brings its own file, named as done names it: "a.vcf" goes with "a.vcf.stats".
  // Counts of 1200 and 300 give 1500.
  for (int i = 0; i < n; ++i) sum += readStats(name, std::string(partials[i]) + ".stats");
  mergePartialFiles(n, partials);
  callableTotal = sum;
}

void DIdororediru2::addHeaderLines() {
  header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
  header.addFormat("GT", "1", "String", "\"Genotype\"");
  header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
  header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header.addInfo("NALOD", "A", "Float",
                 "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
  header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
  header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
  header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
  header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");
  const size_t inputs = ctx->reads && ctx->reads->getHeader() ? ctx->reads->getHeader()->samples.size() : 0;
  samples.clear();
  columnToSample.clear();
  // Sized for the input samples and for the higher of the two indexes, whichever needs more; -1
  // marks a sample without a column.
  sampleToColumn.assign(std::max<size_t>(inputs, size_t(std::max(tumorIndex, normalIndex) + 1)), -1);
  std::vector<std::pair<std::string, int32_t>> cols = {{tumorSample, tumorIndex}};
  if (!tumorOnly()) {
    cols.push_back({normalSample, normalIndex});
    // Columns follow the byte order of the names, not the roles, so the normal may come first.
    if (strcmp(cols[1].first.c_str(), cols[0].first.c_str()) < 0) std::swap(cols[0], cols[1]);
  }
  for (const auto& [sample, index] : cols) {
    // With tumor "T1" at index 2 and normal "N1" at 0 among three samples, the columns are N1, T1,
    // sampleToColumn is {0, -1, 1} and columnToSample is {0, 2}. A negative index still gets a
    // column.
    if (index >= 0) sampleToColumn[size_t(index)] = int(samples.size());
    columnToSample.push_back(index);
    samples.push_back(sample);
  }
  // Records which column plays which role, since the column order does not tell.
  header.addLine("tumor_sample", tumorSample.c_str());
  if (!tumorOnly()) header.addLine("normal_sample", normalSample.c_str());
  for (const std::string& s : samples) header.addSample(s.c_str());
}

void DIdororediru2::init() {
  // Help and merge runs need none of the filters, caches or writer below. Both paths set the mode
  // bits before Algo::init.
  if (ctx->mode == Help || ctx->mode == NonTraversal) {
    modes |= 1 << ShardedTraversal | 1 << NonTraversal;
    Algo::init();
    return;
  }
  modes |= 1 << ShardedTraversal | 1 << NonTraversal;
  Algo::init();
  readCache = std::make_unique<AlgoReadCache>(&name, ctx, param.readFlagMask);
  char arg[64];
  snprintf(arg, sizeof arg, "min_map_qual=%d", param.minMapQual);
  if (!readCache->add("MapQualFilter", arg))
    throw RuntimeError(name + ": failed to instantiate the \"MapQualFilter\" read filter\n");
  snprintf(arg, sizeof arg, "min_read_len=%d", param.minReadLen);
  if (!readCache->add("ReadLengthFilter", arg))
    throw RuntimeError(name + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
  // The constructor sets trimItrErrors to 1, so the transform is added unless the field is 0 by
  // now.
  if (trimItrErrors != 0) {
    snprintf(arg, sizeof arg, "min_palindrome_size=%d", 5);
    if (!readCache->add("ClipPalindromeReadTransform", arg))
      throw RuntimeError(name + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
  }
  MathUtil::init(5);
  if (!germlineVcf.empty()) germlineCache = std::make_unique<VCFCache>(germlineVcf.c_str(), GenomeIndex::Param());
  for (const std::string& p : ponPaths) ponCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param()));
  initAnnotators();
  addHeaderLines();
  // Comes after initAnnotators and addHeaderLines, so that the header is filled in before writing
  // starts.
  startWriter();
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void DIdororediru2::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  // Takes ownership at once, so the result is freed on each way out, also when the cast below
  // fails.
  std::unique_ptr<Algo::Result> owned(result);
  Result* r = dynamic_cast<Result*>(result);
  if (!r) return;
  VariantCallAlgo::merge(shard, r->vcResult.release());
  if (hapBam && !r->bamPart.empty()) {
    // Computed in 64 bits and kept between 0 and INT_MAX: a shard end of 1000 gives 900, an end of
    // 60 gives 0.
    const int64_t end = std::max<int64_t>(0, int64_t(shard.end) - 100);
    hapBam->merge(r->bamPart.c_str(), int(std::min<int64_t>(end, INT_MAX)));
  }
  callableTotal += r->callable;
  normalUncoveredTotal += r->normalUncovered;
}

void DIdororediru2::writeStats(const std::string& name, const std::string& path, uint64_t callableTotal) {
  OutputFile out;
  try {
    out.open(path);
  } catch (const RuntimeError& e) {
    // The text after "<path>, " is the system's reason.
    std::string reason = e.what();
    // Strips the part that would name the path twice, so only the system's reason is put after
    // this caller's own wording. A message with another start is kept whole.
    const std::string lead = "Failed to open file " + path + ", ";
    if (reason.compare(0, lead.size(), lead) == 0) reason = reason.substr(lead.size());
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    throw RuntimeError(name + ": cannot open file " + path + ", " + reason);
  }
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw RuntimeError(name + ": cannot open file " + path + ", " + strerror(errno));
  const std::string text = statsText(callableTotal);
  const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size();
  // Keeps the reason of a short write, since the fclose that follows may overwrite errno. fclose
  // is the first operand below, so the file is closed even after a failed write.
  const int werr = errno;
  if (fclose(f) != 0 || !wrote)
    throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(),
                               strerror(wrote ? errno : werr)));
  // Reached only when the text was written and the file closed without error.
  out.finish();
}

void DIdororediru2::done() {
  if (ctx->mode == Help) return;
  VariantCallAlgo::done();
  // Runs in merge mode too, where callableTotal holds the sum over the partials.
  writeStats(name, output + ".stats", callableTotal);
  onco::TumorNormalEvidence::warnNormalUncovered(stderr, name, normalUncoveredTotal);
  if (hapBam && hapBam->writer) hapBam->close();
}

Algo::Engine* DIdororediru2::newEngine(const AlgoContext& c) { return new Engine(c, this); }
