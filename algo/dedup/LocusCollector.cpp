/*
 * Scores the reads of a run window by window and merges the scored lines into one output file with
 * a VCF header. The constructor settles all options, because engines read them while working. Each
 * engine turns exec calls into scoring windows and writes lines to temporary files through its own
 * helper, without sharing state. deleteEngine then folds the engine's file ranges, counts and UMI
 * statistics into the algorithm under a lock. done comes last: it checks the totals, builds the
 * header, merges the temporary files and removes them.
 */
#include "algo/dedup/LocusCollector.h"

#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/version.h"
#include "algo/algo/ContigEnd.h"
#include "algo/algo/OptionSet.h"
#include "algo/algo/ReadWriterAlgo.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/ScoreInfo.h"
#include "algo/dedup/UmiTraining.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiUtil.h"
#include "base/coop.h"
#include "base/exitcleanup.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/headerline.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfheader.h"

namespace {

const OptionSet::Entry kOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"pair_start_tol", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"rna", 0, 0, "rna mode"},
    {"step_size", 1, 0, nullptr},
    {"single_ended", 0, 0, nullptr},
    {"read_span_hist", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_ecc_lev_dist", 1, 0, "umi error correction Levenshtein edit distance (default: 0)"},
    {"umi_ecc_mode", 1, 0, nullptr},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"umi_model_min_base_qual", 1, 0, nullptr},
    {"umi_err_model_mode", 1, 0, nullptr},
    {"umi_repeat_model", 1, 0, nullptr},
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 0)"},
    {"coord_end5_only", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kUmiMapOptions[] = {"umi_tag",       "umi_ecc_dist",      "umi_ecc_lev_dist", "umi_ecc_mode",
                                      "umi_min_reads", "umi_group_size_tag", "umi_min_base_qual", "umi_polish_sc"};

// A whole non-negative int option value; anything else is refused.
int32_t nonNegative(const std::string& name, const char* opt, const char* text) {
  int v = 0;
  const char* t = text ? text : "";
  const char* end = nullptr;
  int rc = parseIntInRange(t, 0, INT_MAX, &v, &end);
  // A parse that stops early or skips leading white space still returns 0, so "5x" and " 5" are
  // turned into EINVAL here. Other non-zero codes get the range message.
  if (rc == 0 && (*end != '\0' || isspace(static_cast<unsigned char>(*t)))) rc = EINVAL;
  if (rc == EINVAL)
    throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt, t));
  if (rc != 0) throw InvalidArgument(err_msg("%s: %s value %s is not an int >= 0.\n", name.c_str(), opt, t));
  return v;
}

TemplateAlgoBuilder<LocusCollector> builder("LocusCollector");

}  // namespace

bool recordOrderLess(const Read* a, const Read* b) {
  const BAMRead* x = a ? a->asBAMRead() : nullptr;
  const BAMRead* y = b ? b->asBAMRead() : nullptr;
  // Two BAM records are compared in full, which gives the sort in exec a fixed order among reads
  // at one position; other reads fall back to position and then compare.
  if (x && y) return bam1_full_less(&x->bam, &y->bam);
  if (a->pos != b->pos) return a->pos < b->pos;
  return a->compare(*b) < 0;
}

LocusCollector::LocusCollector(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
  // The qualified name is needed because the member of the same name hides the free function.
  algoCommandLine = ::algoCommandLine(ctx.commandLine, argc, argv, CommandLineForm::ShardNeutral);
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  // Asking for help returns with most members unset; only the Traversal mode has been recorded so
  // far.
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "--fun score_info [algo_options] score.txt[.gz]"))) return;
  std::string errModelMode, repeatModel, modelMinBaseQual;
  int index = 0, c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, static_cast<char>(c)));
    const std::string opt = opts.getEntries()[index].name;
    // The lower bound is 0 unless an option passes -1, the value meaning "not chosen" that is
    // resolved further down.
    auto toInt = [&](const char* text, int lo = 0) { return optionInt(name, opt, text, lo, INT_MAX); };
    if (opt == "readahead") {
      params.readAhead = toInt(optarg);
    } else if (opt == "readbehind") {
      params.readBehind = toInt(optarg);
    } else if (opt == "fun") {
      if (strcmp(optarg, "score_info") == 0)
        function = 0;
      else if (strcmp(optarg, "fixmate") == 0)
        function = 1;
      else
        throw InvalidArgument(name + ": unknown function " + optarg);
    } else if (opt == "pair_start_dist_thr") {
      params.pairStartDistThr = toInt(optarg);
    } else if (opt == "pair_start_tol") {
      params.pairStartTol = toInt(optarg);
    } else if (opt == "score_info_reduce") {
      params.scoreInfoReduce = toInt(optarg, -1);
    } else if (opt == "rna") {
      params.rna = 1;
    } else if (opt == "step_size") {
      stepSize = toInt(optarg, -1);
    } else if (opt == "single_ended") {
      params.singleEnded = 1;
    } else if (opt == "read_span_hist") {
      spanHistogramPath = optarg;
    } else if (opt == "fixmate") {
      fixmateLevel = 1;
    } else if (opt == "block_size") {
      // accepted, not used
    } else if (opt == "consensus") {
      consensus = true;
    } else if (opt == "umi_model_min_base_qual") {
      // The value is checked at once, but its text is kept, so that an empty string can mean "not
      // given" and the later atoi sees a checked number.
      optionInt(name, opt, optarg, 0, 255);
      modelMinBaseQual = optarg;
    } else if (opt == "umi_err_model_mode") {
      optionInt(name, opt, optarg, 0, INT_MAX);
      errModelMode = optarg;
    } else if (opt == "umi_repeat_model") {
      repeatModel = optarg;
    } else if (opt == "coord_tol") {
      params.coordTol = nonNegative(name, "coord_tol", optarg);
    } else if (opt == "coord_end5_only") {
      params.coordEnd5Only = 1;
    } else if (opt == "debug") {
      debug = toInt(optarg);
    } else {
      // The remaining UMI options stay as text in a map, which feeds both the UMI context and the
      // umi_options header line. A repeated option keeps its last value.
      for (const char* u : kUmiMapOptions)
        if (opt == u) umiOptions[opt] = optarg;
    }
  }
  // The level is 1 for --fixmate alone, 2 for --fun fixmate alone and 3 for both. This has to wait
  // until the options are parsed, since they come in any order.
  if (function == 1) fixmateLevel += 2;
  // A non-zero level takes the bits 0x4 and 0x200 out of the mask, so unmapped reads are no longer
  // excluded by it.
  flagMask = fixmateLevel ? 0x20900 : 0x20B04;
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  const bool umiOption = !umiOptions.empty() || !errModelMode.empty() || !modelMinBaseQual.empty() ||
                         !repeatModel.empty();
  if (umiOption && !umiOptions.count("umi_tag"))
    throw InvalidArgument(name + ": any --umi_xxx option needs to be accompanied by --umi_tag");
  if (auto tag = umiOptions.find("umi_tag"); tag != umiOptions.end()) {
    // A read tag name is two characters, a letter and a letter or digit;
    // any other text would match no read and mark duplicates without UMIs.
    if (!isValidAttrName(tag->second))
      throw InvalidArgument(name + ": --umi_tag " + tag->second + " is not a read tag name (two characters: a letter, "
                            "then a letter or digit)");
    umiTag = tag->second;
  }
  // Checked here because setOptions runs only in consensus mode; otherwise a malformed distance
  // would pass unnoticed into the header.
  if (auto d = umiOptions.find("umi_ecc_dist"); d != umiOptions.end())
    nonNegative(name, "umi_ecc_dist", d->second.c_str());
  if (consensus && ctx.mode == ShardedTraversal)
    throw InvalidArgument(name + ": consensus mode is not supported in sharded mode yet");
  if (consensus && !repeatModel.empty() && !ctx.reference)
    throw InvalidArgument(name + ": Missing reference for repeat model");
  // Zero counts as unset. The order matters, since readBehind is derived from the settled
  // readAhead: a pairStartDistThr of 600 gives 600 ahead and 1200 behind.
  if (params.readAhead <= 0) params.readAhead = params.pairStartDistThr;
  if (params.readBehind <= 0) params.readBehind = 2 * params.readAhead;
  if (params.rna) {
    if (stepSize < 0) stepSize = 200000;
    // RNA mode replaces both margins, including values given on the command line.
    params.readBehind = params.singleEnded ? 200 : 40000;
    params.readAhead = params.singleEnded ? 100 : 20000;
  }
  modes |= 1 << ShardedTraversal | 1 << NonTraversal;
  // This mode needs no reads, so it stops before the input check, the library table and the UMI
  // context are set up.
  if (ctx.mode == NonTraversal) return;
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  tempDir = ctx.tempDir;
  if (tempDir.empty()) {
    size_t slash = outputPath.find_last_of("/\\");
    tempDir = slash == std::string::npos ? "." : outputPath.substr(0, slash);
  }
  buildLibraryTable(*ctx.reads->getHeader(), libraryNames, rgLibrary);
  // Reads without a read group share the library of the empty name if there is one, else they get
  // an index past the last name. Names {A, ""} give 1, names {A, B} give 2.
  noGroupLibrary = static_cast<int32_t>(libraryNames.size());
  for (size_t i = 0; i < libraryNames.size(); ++i)
    if (libraryNames[i].empty()) noGroupLibrary = static_cast<int32_t>(i);
  // Resolved only now because the default depends on two other options: 0 with RNA or consensus
  // mode, otherwise 1.
  if (params.scoreInfoReduce < 0) params.scoreInfoReduce = (params.rna || consensus) ? 0 : 1;
  if (consensus) {
    // The context exists only in consensus mode, and the engines and doneInner test the pointer to
    // decide whether to train and build models.
    umi.reset(new UmiContext(ctx.reads->getHeader()));
    umi->algoName = name;
    umi->tempDir = ctx.tempDir;
    const size_t slash = outputPath.find_last_of('/');
    umi->dumpDir = slash == std::string::npos ? "." : outputPath.substr(0, slash);
    umi->setOptions(umiOptions);
    // The first pass groups by exact UMI.
    umi->eccDist = 0;
    umi->eccLevDist = 0;
    umi->modelMinBaseQual = modelMinBaseQual.empty() ? 0 : atoi(modelMinBaseQual.c_str());
    if (!errModelMode.empty()) umi->param.model.err_model_mode = atoi(errModelMode.c_str());
    if (!repeatModel.empty()) {
      umi->param.use_repeat_model = 1;
      umi->param.model.repeat_model = repeatModel;
    }
    umi->rnaMode = params.rna;
    // The context keeps a pointer to this object's own params, so both see the same settings and
    // the context must not outlive the algorithm.
    umi->dedupParam = &params;
    umi->debug = debug;
    umi->param.model.debug = debug;
    umi->initModels();
  }
}

Algo::Engine* LocusCollector::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

void LocusCollector::deleteEngine(Algo::Engine* engine) {
  auto* e = static_cast<Engine*>(engine);
  // Ownership is taken first, so the engine is freed even when finishing its lines throws.
  std::unique_ptr<Engine> owned(e);
  // finish comes before runs is read below, so the ranges are complete, and before the lock, so
  // engines do not wait for each other's output.
  e->lines->finish();
  // Called once more because finishing may have changed the current file since the last window.
  e->listTemporary();
  std::lock_guard<std::mutex> lock(mutex);
  // The cleanup entries pass to the algorithm, which still needs the files for the merge; done
  // uses the ids to remove them.
  cleanupIds.insert(e->cleanupIds.begin(), e->cleanupIds.end());
  e->cleanupIds.clear();
  for (auto& [path, ranges] : e->lines->runs) {
    auto& mine = runs[path];
    mine.insert(mine.end(), ranges.begin(), ranges.end());
  }
  maxReadSpan = std::max(maxReadSpan, e->maxReadSpan);
  umiTagReads += e->umiTagReads;
  umiTagMissing += e->umiTagMissing;
  // The counts are moved out, which is fine because the engine is destroyed on return.
  if (umi && e->umi) umi->addStatistics(std::move(e->umi->alleleCount), std::move(e->umi->repeatCount));
  for (const auto& [span, count] : e->spanHistogram) spanHistogram[span] += count;
}

void LocusCollector::done() {
  // The temporary files go on every path out of here.
  struct RemoveTemporaries {
    LocusCollector* a;
    ~RemoveTemporaries() {
      for (const auto& [path, ranges] : a->runs) {
        // A registered file is removed through its registration, so the entry does not linger
        // until exit; a path without one is simply unlinked.
        auto id = a->cleanupIds.find(path);
        if (id != a->cleanupIds.end())
          ExitCleanup::removeNow(id->second);
        else
          unlink(path.c_str());
      }
      a->runs.clear();
      a->cleanupIds.clear();
    }
  } remover{this};
  doneInner();
}

// The checks that can throw come before the merge, so a rejected run does not get as far as
// merging its output. The header must be complete by then, because the merge receives it.
void LocusCollector::doneInner() {
  static ResourceProfiler::Counter* mergeCounter = ResourceProfiler::counter("LocusCollector::merge");
  VCFHeader header;
  if (!umiOptions.empty()) {
    std::string v;
    for (const auto& [k, val] : umiOptions) v += k + "=" + val + ",";
    // Removes the comma after the last pair; the map is not empty here, so v is not empty either.
    v.pop_back();
    header.addLine("umi_options", v.c_str());
  }
  if (params.rna) {
    fprintf(stderr, "max_read_span = %d\n", maxReadSpan);
    char buf[256];
    std::string v;
    snprintf(buf, sizeof buf, "max_read_span=%d,is_se=%d", maxReadSpan, params.singleEnded);
    v = buf;
    if (params.coordTol > 0) v += ",coord_tol=" + std::to_string(params.coordTol);
    if (params.coordEnd5Only) v += ",coord_end5_only=" + std::to_string(params.coordEnd5Only);
    if (stepSize > 0) v += ",step_size=" + std::to_string(stepSize);
    header.addLine("rna_options", v.c_str());
    if (!spanHistogramPath.empty()) {
      FILE* f = fopen(spanHistogramPath.c_str(), "w");
      if (!f)
        throw RuntimeError(err_msg("%s: cannot open file %s: %s", name.c_str(), spanHistogramPath.c_str(),
                                   strerror(errno)));
      int64_t total = 0;
      for (const auto& [span, count] : spanHistogram) total += count;
      // Guards the division below against an empty histogram.
      if (total > 0) {
        const double cuts[3] = {0.99, 0.995, 0.999};
        bool printed[3] = {false, false, false};
        int64_t running = 0;
        for (const auto& [span, count] : spanHistogram) {
          // The running share gives the cutoffs as long as the spans come in rising order. With
          // 995 reads at span 100 and 5 at span 9000, the first row reaches 0.995 and reports span
          // 100 for both 0.99 and 0.995; the second reaches 1 and reports 9000 for 0.999.
          running += count;
          const double frac = static_cast<double>(running) / static_cast<double>(total);
          fprintf(f, "%d\t%lld\t%lld\t%f\n", span, static_cast<long long>(count), static_cast<long long>(running),
                  frac);
          for (int t = 0; t < 3; ++t)
            if (!printed[t] && frac >= cuts[t]) {
              printed[t] = true;
              fprintf(stderr, "accum_prob %f span cutoff %d\n", cuts[t], span);
            }
        }
      }
      // Buffered rows may fail to reach the disk only at closing time, so the result of fclose is
      // checked as well.
      if (fclose(f) != 0)
        throw RuntimeError(err_msg("%s: cannot open file %s: %s", name.c_str(), spanHistogramPath.c_str(),
                                   strerror(errno)));
    }
  }
  if (!umiTag.empty() && umiTagReads > 0) {
    // The second pass groups by the tag: without it on any read the run
    // would be plain duplicate marking under a UMI name.
    if (umiTagMissing == umiTagReads)
      throw RuntimeError(err_msg("%s: none of the %lld reads carries the UMI tag %s (--umi_tag)", name.c_str(),
                                 static_cast<long long>(umiTagReads), umiTag.c_str()));
    if (umiTagMissing > 0)
      fprintf(stderr, "%s: warning: %lld of %lld reads lack the UMI tag %s and are grouped by position only\n",
              name.c_str(), static_cast<long long>(umiTagMissing), static_cast<long long>(umiTagReads),
              umiTag.c_str());
  }
  // The models are built from the statistics of all engines, so this must wait until they have
  // been deleted. It takes the header and therefore precedes the merge.
  if (umi) umi->buildModels(header, ctx->pool, true);
  const std::string key = "PelmorixCommandLine." + name;
  header.addEntry(key.c_str(), name.c_str(), "Version", (std::string("\"") + kProgramVersion + "\"").c_str(),
                  "CommandLine", algoCommandLine.c_str(), nullptr);
  // Without input reads the contig list stays empty.
  std::vector<Contig> contigs;
  if (ctx->reads) contigs = ctx->reads->getHeader()->contigs;
  {
    ResourceProfiler::Timer t(mergeCounter);
    const int threads = ctx->pool ? static_cast<int>(ctx->pool->workers.size()) : 1;
    mergeVcfTempFiles(name, contigs, runs, outputPath.c_str(), &header, threads, ctx->pool);
  }
}

void LocusCollector::report(std::map<std::string, std::vector<std::string>>& stats) {
  char buf[32];
  snprintf(buf, sizeof buf, "%ld", static_cast<long>(IOHandle::file_size(outputPath.c_str())));
  stats["output file size"].push_back(buf);
}

// ---------------------------------------------------------------- engine

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector* algo)
    : Algo::Engine(ctx, algo),
      lines(new VcfLineRecordHelper(algo->name, algo->outputPath, algo->tempDir, 33554432)) {
  // Each engine trains on its own worker copy, so gathering statistics needs no lock until
  // deleteEngine adds them up.
  if (algo->umi) umi.reset(new UmiContext(*algo->umi, UmiContext::WorkerCopy{}));
}

void LocusCollector::Engine::init() {
  Algo::Engine::init();
  // This value marks that no window is open; exec tests for it and restores it after each
  // processed window.
  windowStart = 0xFFFFFFFFu;
  const DedupParams& p = lc()->params;
  const Locus s = ctx->shard.start, e = ctx->shard.end;
  // Clamped at 0 rather than wrapping below it: a shard starting at 500 with 1200 behind begins
  // its region at 0.
  regionStart = (p.readBehind > 0 && s < static_cast<Locus>(p.readBehind)) ? 0 : s - p.readBehind;
  regionEnd = (p.readAhead < 0 && e < static_cast<Locus>(-p.readAhead)) ? 0 : e + p.readAhead;
}

void LocusCollector::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* calcCounter = ResourceProfiler::counter("calc");
  LocusCollector* a = lc();
  const DedupParams& p = a->params;
  const Locus shardEnd = ctx->shard.end;
  if (a->stepSize > 0) {
    if (windowStart == 0xFFFFFFFFu)
      windowStart = start;
    else
      start = windowStart;
    // Short steps are gathered until the window is at least stepSize long; the end of the shard
    // always closes it. With 200000 and steps of 50000 from 0, the first three calls return here
    // and the fourth handles 0 to 200000.
    if (end < shardEnd && end - windowStart < static_cast<uint32_t>(a->stepSize)) return;
  }
  auto minus = [](Locus x, int32_t d) -> Locus { return (d > 0 && x < static_cast<Locus>(d)) ? 0 : x - d; };
  // The next window's fetch starts readBehind before its own start, which is this end, so reads
  // from here on are still needed.
  regionStart = minus(end, p.readBehind);
  reads.clear();
  // The contig's last step also takes the records placed at or past the
  // contig's end, which no step covers: they are scored like any other.
  const bool last = endsContig(*ctx, end);
  {
    ResourceProfiler::Timer t(fetchCounter);
    // Inside the shard the margin ahead is gained by scoring less than was fetched; at its end
    // there is no later call, so the fetch itself reaches further.
    Locus to = end == shardEnd ? end + p.readAhead : end;
    if (last) {
      to = kPastContigEnd;
      // The cache has to be extended to the new end before the fetch below can return the reads
      // placed there.
      ctx->reads->advance(ctx->reads->windowStart(), to);
    }
    ctx->reads->fetch(minus(start, p.readBehind), to, p.rna ? 0x900u : 0u, reads);
    if (p.rna && !p.singleEnded && reads.size() > 1) {
      // A list has no random access iterators, so the reads are sorted in a deque and copied back.
      std::deque<Read*> q(reads.begin(), reads.end());
      parallel_sort(ctx->pool, q.begin(), q.end(), recordOrderLess);
      reads.assign(q.begin(), q.end());
    }
  }
  {
    ResourceProfiler::Timer t(calcCounter);
    // Scoring lags readAhead behind the fetch, so reads on both sides of the scored range are at
    // hand. With 600 ahead and a shard of 0 to 10000, calls ending at 5000 and 10000 score [0,
    // 4400) and [4400, 10000): no gap and no overlap. The clamp to the shard start keeps the first
    // window out of the previous shard.
    const Locus ws = std::max(ctx->shard.start, minus(start, p.readAhead));
    const Locus we = end == shardEnd ? end : minus(end, p.readAhead);
    // In the contig's last step the scored range runs past the contig end, while training still
    // stops at we.
    processWindow(ws, we, reads, last ? kPastContigEnd : we);
  }
  if (a->stepSize > 0) windowStart = 0xFFFFFFFFu;
}

void LocusCollector::Engine::processWindow(Locus start, Locus end, std::list<Read*>& list, Locus scoreEnd) {
  if (list.empty()) return;
  LocusCollector* a = lc();
  // Reads past the contig's end (only in its last step) have no reference
  // to train on: the training sees the window without them.
  std::list<Read*>* train = &list;
  std::list<Read*> inside;
  // Testing only the last read relies on the list being in position order. The filtered copy is
  // built only when reads past the end exist.
  if (umi && scoreEnd > end && ctx->contig && list.back()->pos >= ctx->contig->length) {
    for (Read* r : list)
      if (r->pos < ctx->contig->length) inside.push_back(r);
    train = &inside;
  }
  if (a->params.rna) {
    for (const Read* r : list) {
      if (!(r->flag & BAM_FPAIRED)) continue;
      const int32_t span = static_cast<int32_t>(r->end - r->pos);
      maxReadSpan = std::max(maxReadSpan, span);
      spanHistogram[span]++;
    }
  }
  if (!a->umiTag.empty()) {
    // Each read counted once: in the window where its score record goes.
    for (const Read* r : list) {
      // The list also holds the margins around the window, so reads outside the scored range are
      // skipped here and counted by the window or shard that scores them.
      if (r->pos < start || r->pos >= scoreEnd || (r->flag & a->flagMask)) continue;
      const BAMRead* b = r->asBAMRead();
      ++umiTagReads;
      // A read that is not a BAM record cannot be searched for the tag and counts as lacking it.
      if (!b || !bam1_aux_find(&b->bam, a->umiTag.c_str())) ++umiTagMissing;
    }
  }
  if (umi && !train->empty())
    collectUmiTrainingData(*umi, *ctx, ctx->pool, start, end, *train, a->flagMask, a->params, a->rgLibrary,
                           a->noGroupLibrary);
  // The whole list is passed, margins included, together with the range to score, so reads near
  // the edges are seen with their neighbours.
  collectScoreInfo(*ctx->reads->getHeader(), ctx->pool, start, scoreEnd, list, a->flagMask, a->params, *lines,
                   a->fixmateLevel);
  // Done after each window, so a newly opened temporary file is soon registered for removal at
  // exit.
  listTemporary();
}

void LocusCollector::Engine::listTemporary() {
  const std::string& p = lines->currentPath;
  // An empty path means there is nothing to register, and a path already listed must not be added
  // twice, since the map keeps one id per file.
  if (p.empty() || cleanupIds.count(p)) return;
  cleanupIds[p] = ExitCleanup::add(p.c_str(), ExitCleanup::File);
}
