/*
 * Writes the reads of a traversal to one BAM or CRAM file by way of part files, one per engine.
 * The constructor parses the options, init() settles the format and opens the final writer, and
 * newEngine() then makes a part writer of that same format. An engine filters and writes reads in
 * its exec calls, its done() gives up the part's path and index data, and merge() passes them to
 * the final writer. The algorithm's done() closes that writer, so it has to follow the last
 * merge().
 */
#include "algo/algo/ReadWriterAlgo.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/cram/cram.h"
#include "readdata/headertext.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"

namespace {

// No row has a letter, so parse() returns 0 for each recognised option and the caller finds it by
// index.
const OptionSet::Entry kReadWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr"},
    {"output_mapq_filter", 1, 0, "Filter output by mapq using min_map_qual/max_map_qual"},
    {nullptr, 0, 0, nullptr},
};

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter", "ReadWriter");

}  // namespace

// ---------------------------------------------------------------- algorithm

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, const std::string& name) : Algo(ctx, name) {}

// The values are kept as text in one map that init() and newEngine() both hand on, so the final
// writer and the parts are made with the same settings.
bool ReadWriterAlgo::takeWriterOption(const char* opt, const char* arg) {
  if (strcmp(opt, "bam_compression") == 0) {
    // A BGZF level; -1 is the library's default.
    optionInt(name, opt, arg, -1, 9);
    writerOptions["bam_compression"] = arg;
  } else if (strcmp(opt, "output_format") == 0) {
    outputFormat = arg;
  } else if (strcmp(opt, "cram_write_options") == 0) {
    std::map<std::string, std::string> items;
    split_map(arg, ",", "=", items);
    // The items are checked as a group before the first one is stored.
    cram_check_option_values(items, true);
    for (auto& [k, v] : items) writerOptions[k] = v;
  } else {
    return false;
  }
  return true;
}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  commandLine = algoCommandLine(ctx.commandLine, argc, argv, CommandLineForm::ShardNeutral);
  OptionSet opts;
  opts.addTable(kReadWriterOptions);
  // After printing help the object is left without an output path and without the traversal mode
  // bit.
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "[algo_options] output.bam"))) return;
  try {
    int index = 0;
    int c;
    while ((c = opts.parse(argc, argv, &index)) != -1) {
      // With long-only rows a result other than 0 or -1 is '?', an unknown option or a missing
      // argument.
      if (c != 0) throw InvalidArgument(name + ": unknown option");
      // build() makes one long option per entry in the same order, so the index getopt_long
      // reports is also the entry's index.
      const char* opt = opts.getEntries()[index].name;
      if (takeWriterOption(opt, optarg)) continue;
      if (strcmp(opt, "output_flag_filter") == 0 || strcmp(opt, "output_mapq_filter") == 0) {
        // Character 7 is the first one after "output_": 'f' in output_flag_filter, 'm' in
        // output_mapq_filter.
        const bool flags = opt[7] == 'f';
        const char* cls = flags ? "ReadFlagFilter" : "MapQualFilter";
        ReadFilterBuilder* builder = findReadFilterBuilder(cls);
        if (!builder) fprintf(stderr, "Unknown ReadFilter %s\n", cls);
        ReadFilter* f = builder ? builder->create(opt, optarg) : nullptr;
        if (!f) throw InvalidArgument(name + ": invalid " + opt + " " + optarg);
        outputFilters.push_back(f);
      }
    }
    // When the scan ends, optind is at the first argument that is no option. For "ReadWriter
    // --bam_compression 5 out.bam" argc is 4 and optind 3, which leaves one positional argument.
    int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
    outputPath = argv[optind];
    modes |= 1 << ShardedTraversal;
  } catch (...) {
    // The constructor does not complete, so the destructor will not run.
    for (ReadFilter* f : outputFilters) delete f;
    outputFilters.clear();
    throw;
  }
  opts.reset();
}

ReadWriterAlgo::~ReadWriterAlgo() {
  for (ReadFilter* f : outputFilters) delete f;
  outputFilters.clear();
  // Still set only when init() ran and done() did not. bam_header_free() is followed by free()
  // here and wherever else the header is dropped.
  if (outputHeader) {
    bam_header_free(outputHeader);
    free(outputHeader);
  }
  delete writer;
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv) {
  commandLine = algoCommandLine(ctx->commandLine, argc, argv, CommandLineForm::ShardNeutral);
}

void ReadWriterAlgo::addProgramRecord(BamHeaderSpec& spec) {
  addProgramLine(spec, "pelmorix-" + name, commandLine, "");
}

void ReadWriterAlgo::init() {
  Algo::init();
  if (outputPath == "-")
    throw InvalidArgument(name + ": Don't support using \"-\" as output file name");
  if (!ctx->reads) throw InvalidArgument(name + ": missing bam input");
  const ReadFileHeader* merged = ctx->reads->getHeader();
  bool ok = true;
  // The loop goes on after a failure, so each filter gets its setup call before the error is
  // thrown.
  for (ReadFilter* f : outputFilters)
    if (!f->setup(merged, ctx->reference, ctx->pool)) ok = false;
  if (!ok) throw RuntimeError(name + ": failed to initialize read filters");

  // A repeated init() replaces the header of the previous one instead of leaking it.
  if (outputHeader) {
    bam_header_free(outputHeader);
    free(outputHeader);
    outputHeader = nullptr;
  }
  {
    BamHeaderSpec spec;
    spec.header = merged;
    addProgramRecord(spec);
    outputHeader = makeBamHeader(spec);
  }

  // The format is reduced to lower case, "CRAM" to "cram", because newEngine() passes the same
  // string on. Without the option the file name decides, and that test is case sensitive:
  // "out.cram" gives CRAM, any name without exactly that ending gives BAM.
  if (!outputFormat.empty()) {
    if (strcasecmp(outputFormat.c_str(), "bam") == 0)
      outputFormat = "bam";
    else if (strcasecmp(outputFormat.c_str(), "cram") == 0)
      outputFormat = "cram";
    else
      throw InvalidArgument(name + ": Invalid output_format " + outputFormat);
  } else {
    outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
  }

  // The new writer stays in a local owner until open() has succeeded; if open() throws, it is
  // destroyed and the member is unchanged.
  std::unique_ptr<ParallelReadWriter> w(createReadWriter(outputPath, ctx->reference, writerOptions, outputFormat));
  w->open(outputHeader);
  delete writer;
  writer = w.release();
}

void ReadWriterAlgo::done() {
  if (outputHeader) {
    bam_header_free(outputHeader);
    free(outputHeader);
    outputHeader = nullptr;
  }
  if (writer) {
    // The member is cleared before close(), so an exception from close() leaves the destructor
    // nothing to delete a second time.
    std::unique_ptr<ParallelReadWriter> w(writer);
    writer = nullptr;
    w->close();
  }
}

void ReadWriterAlgo::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // The parallel writer frees what it is handed through its own type, so it
  // gets a part of exactly that type; ours is freed here.
  std::unique_ptr<Algo::Result> owned(result);
  // A result of another type, or one arriving when there is no writer, is just deleted by its
  // owner.
  auto* mine = dynamic_cast<ReadWriterAlgo::Result*>(result);
  if (!mine || !writer) return;
  auto* part = new ParallelReadWriter::Result(std::move(mine->path), mine->data);
  // The index data now belongs to the part. It must be detached before the old result is
  // destroyed, or both would hold the same pointer.
  mine->data = nullptr;
  owned.reset();
  writer->append(part);
}

Algo::Engine* ReadWriterAlgo::newEngine(const AlgoContext& engineCtx) {
  std::unique_ptr<ReadWriter> part(
      makeReadWriter(outputPath, engineCtx.reference, writerOptions, outputFormat.c_str()));
  return new Engine(engineCtx, this, part.release());
}

// The size is looked up by path, so it covers the whole output only after done() has closed the
// writer.
void ReadWriterAlgo::report(std::map<std::string, std::vector<std::string>>& stats) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%ld", static_cast<long>(IOHandle::file_size(outputPath.c_str())));
  stats["output file size"].push_back(buf);
}

// Each filter sees the original read, not a copy made by the filter before it, and the first
// rejection ends the loop.
Read* ReadWriterAlgo::filterOutput(Read* read) {
  for (ReadFilter* f : outputFilters) {
    Read* r = f->apply(read);
    if (!r) return nullptr;
    // Output filters only decide; a copy one made is not written.
    if (r != read) delete r;
  }
  return read;
}

// ---------------------------------------------------------------- engine

ReadWriterAlgo::Engine::Engine(const AlgoContext& ctx, ReadWriterAlgo* algo, ReadWriter* partWriter)
    : Algo::Engine(ctx, algo), partWriter(partWriter), record(bam1_init()) {}

ReadWriterAlgo::Engine::~Engine() {
  delete partWriter;
  bam1_free(record);
}

void ReadWriterAlgo::Engine::init() {
  Algo::Engine::init();
  // The part takes its name from the output path and its header from the algorithm, so the
  // algorithm's init() must have run and its done() must not.
  std::string part = tempfile(rw()->outputPath, 0);
  partWriter->open(part.c_str(), rw()->outputHeader, 0, 1);
  if (ctx->pool) partWriter->setAsync(ctx->pool);
}

int ReadWriterAlgo::Engine::write(bam1_t* b) { return partWriter->write(b); }

void ReadWriterAlgo::Engine::writeReads(const std::list<Read*>& reads, Locus lowest) {
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("write");
  ResourceProfiler::Timer timer(writeCounter, ResourceProfiler::kSampled);
  ReadWriterAlgo* a = rw();
  for (Read* read : reads) {
    Read* r = a->filterOutput(read);
    // The start is taken from the read filterOutput returned, so an override that moves a read
    // also changes whether this step writes it.
    if (!r || r->getAlignmentStart() < lowest) continue;
    r->toBam(record);
    if (write(record) < 0)
      throw RuntimeError(err_msg("%s: Failed to write to %s: %s\n", a->name.c_str(), a->outputPath.c_str(),
                                 partWriter->errorText()));
  }
}

void ReadWriterAlgo::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  // regionStart takes the end of this step, not its start.
  regionStart = end;
  const Locus lowest = stepLowerBound(start);
  std::list<Read*> reads;
  {
    ResourceProfiler::Timer timer(fetchCounter, ResourceProfiler::kSampled);
    ctx->reads->fetch(start, end, rw()->readFlagMask, reads);
  }
  writeReads(reads, lowest);
  // Records placed at or past their contig's end lie in no step. The step
  // that ends the contig hands them to the writer after the rest, so that
  // none is lost: a BAM keeps them, a CRAM drops each with its warning.
  if (!endsContig(*ctx, end)) return;
  reads.clear();
  {
    ResourceProfiler::Timer timer(fetchCounter, ResourceProfiler::kSampled);
    fetchPastContigEnd(*ctx, end, rw()->readFlagMask, reads);
  }
  // Only those that start there: reads running past the end were written.
  writeReads(reads, end);
}

void ReadWriterAlgo::Engine::exec_no_coor() {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  std::list<Read*> reads;
  {
    ResourceProfiler::Timer timer(fetchCounter, ResourceProfiler::kSampled);
    ctx->reads->fetchAll(rw()->readFlagMask, reads);
  }
  // These reads belong to no step, so the bound is simply 0 and passes any start that is not
  // negative.
  writeReads(reads, 0);
}

Algo::Result* ReadWriterAlgo::Engine::done() {
  // The part has to be finished before its path and index data are handed over; a failure here
  // stops the result from being made.
  if (partWriter->done() < 0)
    throw RuntimeError(err_msg("%s: Failed to write to %s: %s\n", algo->name.c_str(), rw()->outputPath.c_str(),
                               partWriter->errorText()));
  auto* result = new ReadWriterAlgo::Result(partWriter->outputPath, partWriter->data);
  // Detached so that the result is the only holder when the engine later deletes its part writer.
  partWriter->data = nullptr;
  return result;
}
