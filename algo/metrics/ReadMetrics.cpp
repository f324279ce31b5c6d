/*
 * Runs a list of accumulators over the reads of each shard and writes the merged tables to one
 * text file. An engine makes its accumulators in init, feeds them from exec or exec_no_coor
 * through processReads, and gives them away in done; the algorithm then adds them into its own,
 * slot by slot. Slots match by index alone, since both sides walk the same factory list, so that
 * list must be complete before createMetrics or an engine's init and stay unchanged while shards
 * run. The output appears under its final name only after the tables are written and the stream
 * has closed without error.
 */
#include "algo/metrics/ReadMetrics.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "algo/algo/OptionSet.h"
#include "base/cmdline.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

std::string metricCommandLine(const std::string& driverLine, int argc, char** argv, bool quoteEmpty) {
  std::string line = "#PelmorixCommandLine: " + driverLine + " --algo";
  for (int i = 0; i < argc; ++i) {
    line += ' ';
    const char* a = argv[i] ? argv[i] : "";
    // The separating blank is already written, so a skipped empty argument leaves two blanks in a
    // row: a, empty, b gives "a  b", or "a '' b" with quoteEmpty.
    if (!*a) {
      if (quoteEmpty) line += "''";
      continue;
    }
    line += redactCommandLine(a);
  }
  return line;
}

const uint8_t* readAux(const Read& read, const char tag[2]) {
  const auto* r = dynamic_cast<const BAMRead*>(&read);
  return r ? bam1_aux_find(&r->bam, tag) : nullptr;
}

// ---------------------------------------------------------------- file

MetricFile::~MetricFile() { discard(); }

void MetricFile::open(const std::string& path, const std::string& prefix) {
  const int err = tryOpen(path);
  if (err) throw InvalidArgument(prefix + "cannot open file " + path + ", " + strerror(err));
}

int MetricFile::tryOpen(const std::string& path) {
  // Drops whatever an earlier call left open, so one object can be opened again.
  discard();
  target = path;
  try {
    out.open(path);
  } catch (const Exception&) {
    // The reason is that of the output's directory.
    const size_t slash = path.rfind('/');
    // "out.txt" gives ".", "/out.txt" gives "/" and "a/b.txt" gives "a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Stays the answer when the directory itself can be written and searched.
    int err = EACCES;
    if (access(dir.c_str(), W_OK | X_OK) != 0) err = errno;
    return err;
  }
  // A temporary file was just made empty: no truncation, after which ext4
  // would write the whole file back when it is closed.
  fp = fopen(out.path().c_str(), out.direct() ? "w" : "r+");
  if (!fp) {
    // Saved before the cleanup, whose own system calls may change errno.
    const int err = errno;
    out.discard();
    return err;
  }
  return 0;
}

void MetricFile::close(const std::string& algoName) { close(algoName, target); }

void MetricFile::close(const std::string& algoName, const std::string& shownPath) {
  if (!fp) return;
  FILE* f = fp;
  // Cleared first, so that isOpen is false and discard cannot close the stream twice, even when an
  // error is thrown below.
  fp = nullptr;
  int err = 0;
  // ferror also catches writes that failed long before this flush. errno may be zero by then, and
  // EIO keeps the failure from passing as success.
  if (fflush(f) != 0 || ferror(f)) err = errno ? errno : EIO;
  // Runs after a failed flush too, to release the stream; the first error is the one reported.
  if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) {
    out.discard();
    if (algoName.empty()) throw RuntimeError(err_msg("Failed to close file %s: %s\n", shownPath.c_str(), strerror(err)));
    throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", algoName.c_str(), shownPath.c_str(), strerror(err)));
  }
  out.finish();
}

void MetricFile::discard() {
  if (fp) fclose(fp);
  fp = nullptr;
  out.discard();
}

void writeMetricTables(FILE* fp, const ReadMetrics& m) {
  const int32_t nType = m.getNumTypes();
  std::vector<std::string> titles;
  m.getTitles(titles);
  // Both counts are checked before the first write, as the loop below indexes titles and lines by
  // table number.
  if (static_cast<int64_t>(titles.size()) != nType) throw RuntimeError("titles.size() != nType");
  std::vector<std::vector<std::string>> lines;
  m.getTextOutputs(lines);
  if (static_cast<int64_t>(lines.size()) != nType) throw RuntimeError("lines.size() != nType");
  for (int32_t t = 0; t < nType; ++t) {
    fputs(titles[t].c_str(), fp);
    fputc('\n', fp);
    for (const std::string& row : lines[t]) {
      fputs(row.c_str(), fp);
      fputc('\n', fp);
    }
    fputc('\n', fp);
  }
}

// ---------------------------------------------------------------- algorithm

ReadMetricsAlgo::ReadMetricsAlgo(const AlgoContext& ctx, const std::string& name) : Algo(ctx, name) {
  modes = 1 << Traversal;
}

ReadMetricsAlgo::~ReadMetricsAlgo() = default;

void ReadMetricsAlgo::checkOutputArgs(int argc, char** argv, int first) {
  const int positional = argc - first;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  // Tested before the single cases, so that one message names both inputs when both are missing.
  if (!ctx->reference && !ctx->reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx->reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  outputPath = argv[first];
}

void ReadMetricsAlgo::openOutput(int argc, char** argv, int first, const std::string& commandLine) {
  // The checks come first, so bad arguments never touch the output path.
  checkOutputArgs(argc, argv, first);
  output.open(outputPath);
  fputs(commandLine.c_str(), output.stream());
  fputc('\n', output.stream());
}

std::string ReadMetricsAlgo::metricUsage(const char* tail) const {
  return usageText("-i input.bam -r reference.fasta [driver_options]", tail);
}

void ReadMetricsAlgo::rejectOptions(OptionSet& opts, int argc, char** argv) {
  int index = 0;
  // One call is enough: the first option found is already an error.
  if (opts.parse(argc, argv, &index) != -1) throw InvalidArgument(name + ": unknown option");
}

bool ReadMetricsAlgo::trueFalse(const char* option, const char* value) const {
  if (value && strcmp(value, "true") == 0) return true;
  if (value && strcmp(value, "false") == 0) return false;
  throw InvalidArgument(name + ": set true or false for argument " + option);
}

// Entries not given on the command line keep the value the caller put in values, which needs room
// for every entry of the table.
void ReadMetricsAlgo::parseTrueFalseOptions(OptionSet& opts, int argc, char** argv, bool* values) {
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    values[index] = trueFalse(opts.getEntries()[index].name, optarg);
  }
}

bool ReadMetricsAlgo::metricHelp(OptionSet& opts, const std::string& usage) {
  if (!printHelp(opts, usage)) return false;
  // The option printer leaves out the header of an empty table.
  if (opts.getEntries().empty()) fprintf(stderr, "Options for %s:\n", name.c_str());
  return true;
}

void ReadMetricsAlgo::createMetrics() {
  metrics.clear();
  for (auto& f : factories) metrics.emplace_back(f->create());
}

void ReadMetricsAlgo::done() {
  // Covers runs that never opened an output, and a second call after close.
  if (!output.isOpen()) return;
  for (auto& m : metrics) {
    m->finalize();
    writeMetricTables(output.stream(), *m);
  }
  output.close(name);
  metrics.clear();
  factories.clear();
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result) {
  auto* mine = dynamic_cast<Result*>(result);
  if (!mine) {
    return;
  }
  mergeMetrics(mine);
}

void ReadMetricsAlgo::mergeMetrics(Result* result) {
  // Takes ownership, so the shard's accumulators are freed once they are added.
  std::unique_ptr<Result> owned(result);
  for (size_t i = 0; i < metrics.size() && i < result->metrics.size(); ++i) metrics[i]->merge(*result->metrics[i]);
}

Algo::Engine* ReadMetricsAlgo::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// ---------------------------------------------------------------- engine

ReadMetricsAlgo::Engine::Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo) : Algo::Engine(ctx, algo) {}

void ReadMetricsAlgo::Engine::init() {
  if (ctx->mode == Help) return;
  Algo::Engine::init();
  auto* a = static_cast<ReadMetricsAlgo*>(algo);
  shardMetrics.clear();
  // Worked out again per shard; a single accumulator that wants mates turns the pairing on.
  needMates = false;
  for (auto& f : a->factories) {
    shardMetrics.emplace_back(f->create());
    if (shardMetrics.back()->wantsMate()) needMates = true;
  }
}

void ReadMetricsAlgo::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  auto* a = static_cast<ReadMetricsAlgo*>(algo);
  regionStart = end;
  const Locus lower = stepLowerBound(start);
  // The list's nodes go back to the read cache for this fetch to refill.
  ctx->reads->recycle(reads);
  {
    ResourceProfiler::Timer timer(fetchCounter);
    ctx->reads->fetch(start, end, a->readFlagMask, reads);
  }
  if (needMates) {
    // Pairing gets a copy, so the list that is walked below keeps its reads and their order.
    std::list<Read*> copy(reads), pairs;
    extractPairs(copy, pairs);
    for (auto it = pairs.begin(); it != pairs.end();) {
      // Mates stand side by side in pairs and are stored in both directions; a last read without a
      // partner is left out.
      const Read* first = *it++;
      if (it == pairs.end()) break;
      const Read* second = *it++;
      mates[first] = second;
      mates[second] = first;
    }
  }
  Locus windowEnd = 0;
  for (auto it = reads.begin(); it != reads.end();) {
    // Reads that start below lower belong to an earlier step. The next position is taken before
    // recycle removes the node.
    if ((*it)->getAlignmentStart() < lower) {
      auto next = std::next(it);
      ctx->reads->recycle(reads, it);
      it = next;
      continue;
    }
    // The window reaches to the furthest read end, not the step's end: with lower 100, end 200 and
    // a last read over 190 to 290, reference bases are fetched for 100 to 290.
    windowEnd = std::max(windowEnd, (*it)->getAlignmentEnd());
    ++it;
  }
  processReads(reads, lower, end, windowEnd);
  // The map holds bare pointers to reads that the next step recycles.
  mates.clear();
}

void ReadMetricsAlgo::Engine::exec_no_coor() {
  auto* a = static_cast<ReadMetricsAlgo*>(algo);
  ctx->reads->recycle(reads);
  ctx->reads->fetchAll(a->readFlagMask, reads);
  // The one-base window only gets past the empty-window test in processReads. No mates are looked
  // up here, so accumulators that want one receive null.
  processReads(reads, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::fetchReference(Locus lower, Locus windowEnd) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  // Sized and zeroed before the early return, so ref always matches the window.
  ref.assign(windowEnd - lower, '\0');
  const char* contig = ctx->shard.contig;
  if (!ctx->reference || !contig || strcmp(contig, "NO_COOR") == 0) return;
  ResourceProfiler::Timer timer(refCounter);
  if (ctx->reference->getSequence(contig, lower, windowEnd, ref.data()) < 0)
    throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
}

void ReadMetricsAlgo::Engine::processReads(std::list<Read*>& list, Locus lower, Locus, Locus windowEnd) {
  static ResourceProfiler::Counter* handleCounter = ResourceProfiler::counter("handleRead");
  // Also keeps the length windowEnd - lower above zero for fetchReference.
  if (list.empty() || windowEnd <= lower) return;
  fetchReference(lower, windowEnd);
  ResourceProfiler::Timer timer(handleCounter);
  for (const Read* r : list) {
    for (auto& m : shardMetrics) {
      if (m->wantsMate()) {
        auto it = mates.find(r);
        m->handleReadWithMate(*r, it == mates.end() ? nullptr : it->second, ref, lower);
      } else {
        m->handleRead(*r, ref, lower);
      }
    }
  }
}

Algo::Result* ReadMetricsAlgo::Engine::done() {
  auto* r = new Result;
  r->metrics = std::move(shardMetrics);
  // A moved-from vector has no promised content, so it is emptied explicitly; init fills it for
  // the next shard.
  shardMetrics.clear();
  return r;
}
