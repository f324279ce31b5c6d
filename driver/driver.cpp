#include "driver/driver.h"

#include "base/http/http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "algo/algo/OptionSet.h"
#include "base/cmdline.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/http/url.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/runfiles.h"
#include "driver/DriverOptions.h"
#include "driver/traversal.h"
#include "readdata/BamHandle.h"
#include "readdata/bam.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/bgzfhandle.h"
#include "readdata/fahandle.h"
#include "readdata/fileform.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"
#include "readdata/replacerg.h"
#include "readdata/vcf/GenomeIndex.h"

namespace {

const char kNoCoor[] = "NO_COOR";

// One "--algo" group: the index of its "--algo" and one past its end.
using Group = std::pair<int, int>;

// Both are called inside a catch block: the exception being handled, of any
// kind, ends the run with its one line of text. Memory or threads that ran
// out end it with status 255 wherever that happened.
int failStatus(int status) { return isResourceExhaustion(std::current_exception()) ? 255 : status; }

[[noreturn]] void fail(int status) {
  fprintf(stderr, "%s\n", exceptionText(std::current_exception()).c_str());
  exit(failStatus(status));
}

// After the pool has started, exit handlers would run while the workers
// still use the process's objects: leave without them.
[[noreturn]] void failFast(int status) {
  ExitCleanup::fail(exceptionText(std::current_exception()), failStatus(status));
}

int helpMode(int argc, char** argv, const std::vector<Group>& groups, OptionSet& set) {
  if (groups.empty()) {
    printDriverUsage(argv[0], set);
    return 0;
  }
  AlgoContext ctx;
  ctx.mode = Help;
  int status = 0;  // 1 when a group names no algo or an unknown one
  try {
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i > 0) fprintf(stderr, "\n");
      auto [b, e] = groups[i];
      if (e - b < 2) {
        fprintf(stderr, "Missing algo name\n");
        status = 1;
        continue;
      }
      optind = 1;
      Algo* algo = createAlgo(ctx, e - b - 1, argv + b + 1);
      if (!algo) status = 1;
      delete algo;
    }
  } catch (...) {
    fail(1);
  }
  return status;
}

void printRunReport(const RunReport& report) {
  for (const auto& [name, values] : report) {
    fprintf(stderr, "%s:", name.c_str());
    for (const std::string& v : values) fprintf(stderr, " %s", v.c_str());
    fprintf(stderr, "\n");
  }
}

// Deletes what main opened, the read cache before the inputs it reads.
void releaseHandles(DriverOptions& opts) {
  delete opts.readCache;
  opts.readCache = nullptr;
  for (BAMHandle* h : opts.inputHandles) delete h;
  opts.inputHandles.clear();
  for (ReadFilter* f : opts.readFilters) delete f;
  opts.readFilters.clear();
  for (ReadHeaderModifier* m : opts.headerModifiers) delete m;
  opts.headerModifiers.clear();
  delete opts.reference;
  opts.reference = nullptr;
  delete opts.intervals;
  opts.intervals = nullptr;
}

// Reads were read but the filters and flag masks dropped every one: one
// line gives the counts of each filter and flag bit that dropped them.
void warnNoReadLeft(uint32_t fetchMasks, const ReadFilterTally& t) {
  if (t.reads == 0 || t.passing != 0) return;
  std::string text = "Warning: the read filters left no read for the algorithms: " + std::to_string(t.reads) + " reads";
  for (const auto& [name, n] : t.droppedByFilter) text += "; " + name + " dropped " + std::to_string(n);
  std::string bits;
  for (int b = 0; b < 32; ++b) {
    if (!(fetchMasks >> b & 1) || t.byFlagBit[b] == 0) continue;
    const char* n = read_flag_name(b);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", 1u << b);
    bits += std::string(bits.empty() ? "" : ", ") + (n ? n : hex) + " (" + hex + ") " + std::to_string(t.byFlagBit[b]);
  }
  if (!bits.empty()) text += "; the read flag mask dropped " + bits;
  fprintf(stderr, "%s\n", text.c_str());
}

// Duplicate marks reach only the marking algorithm's output: one line says
// so when other algorithms share the pass.
void warnUnmarkedReads(const std::vector<Algo*>& algos) {
  if (algos.size() < 2) return;
  for (const Algo* a : algos) {
    if (!a->marksReadsInOwnOutput()) continue;
    std::string others;
    for (const Algo* o : algos)
      if (o != a) others += (others.empty() ? "" : ", ") + o->name;
    fprintf(stderr,
            "Warning: %s marks duplicates only in its own output; %s in the same run see the reads unmarked "
            "(run them on its output in a later run)\n",
            a->name.c_str(), others.c_str());
    return;
  }
}

}  // namespace

Algo* createAlgo(const AlgoContext& ctx, int argc, char** argv) {
  AlgoBuilder* builder = findAlgoBuilder(argv[0]);
  if (!builder) {
    fprintf(stderr, "Unknown algo %s\n", argv[0]);
    return nullptr;
  }
  return builder->create(ctx, argc, argv);
}

// A contig of the interval list (declared by a file's header) that the run
// does not know, or "" when there is none.
std::string unknownListContig(const IntervalList& list, const RunContigs& run) {
  for (const Contig& c : list.contigs)
    if (!run.byName.count(c.name)) return c.name;
  return "";
}

bool buildRunContigs(DriverOptions& opts, RunContigs& out) {
  out.contigs.clear();
  out.byName.clear();
  if (opts.reference) {
    opts.reference->getContigs(out.contigs, out.byName);
    if (opts.readCache && opts.readCache->getHeader()->checkContigs(out.contigs, 0) < 0) return false;
    out.contigs.push_back(Contig{kNoCoor, 0, 0});
    out.byName[kNoCoor] = static_cast<int>(out.contigs.size()) - 1;
    if (!opts.loadRegions(&out.byName)) return false;
    if (opts.intervals && opts.intervals->checkContigs(out.contigs) <= 0) {
      const std::string missing = unknownListContig(*opts.intervals, out);
      fprintf(stderr, "The contigs in the interval list don't match the reference%s%s\n",
              missing.empty() ? "" : ": the reference has no contig ", missing.c_str());
      return false;
    }
    return true;
  }
  if (opts.readCache) out.contigs = opts.readCache->getHeader()->contigs;
  out.contigs.push_back(Contig{kNoCoor, 0, 0});
  for (size_t i = 0; i < out.contigs.size(); ++i) out.byName[out.contigs[i].name] = static_cast<int>(i);
  if (!opts.loadRegions(&out.byName)) return false;
  if (opts.intervals && opts.intervals->checkContigs(out.contigs) < 0) {
    fprintf(stderr, "The contigs in the interval list don't match the bam headers\n");
    return false;
  }
  return true;
}

int driver_main(int argc, char** argv) {
  install_resource_guards();
  install_crash_handlers();
  // The client of remote inputs (this also ignores SIGPIPE: a write to a
  // closed pipe fails with EPIPE and ends the run with its write error).
  setup_storage_client();
  // An interrupted run removes its temporary files and unfinished outputs.
  // Those handlers take SIGPIPE as well; it stays ignored, so that a closed
  // connection or pipe is a write error the run reports.
  ExitCleanup::installSignalHandlers();
  signal(SIGPIPE, SIG_IGN);
  (void)check_zlib_version();

  OptionSet set;
  set.addTable(driverOptionTable());
  // Nothing asked for is a usage error (--help asks for the usage).
  if (argc < 2) {
    printDriverUsage(argv[0], set);
    return 1;
  }

  std::string shown = argv[0];
  for (int i = 1; i < argc; ++i) {
    shown += ' ';
    shown += argv[i];
  }

  std::vector<Group> groups;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--algo") != 0) continue;
    if (!groups.empty()) groups.back().second = i;
    groups.emplace_back(i, argc);
  }
  int globalEnd = groups.empty() ? argc : groups.front().first;

  // Every file the run reads or writes is listed from here on, so that no
  // output replaces an input or another output.
  runfiles::enable(argc, argv);
  DriverOptions opts;
  try {
    DriverOptions::parse(opts, set, globalEnd, argv);
  } catch (...) {
    failFast(-1);
  }
  if (opts.mode == Help) return helpMode(argc, argv, groups, set);
  if (groups.empty()) {
    fprintf(stderr, "Please specify at least one algo.\n");
    printDriverUsage(argv[0], set);
    exit(1);
  }
  // A bad index setting is refused before any input is read.
  try {
    (void)indexTypeSetting();
  } catch (...) {
    fail(1);
  }
  fprintf(stderr, "cmdline: %s\n", redactCommandLine(shown).c_str());

  static ResourceProfiler::Counter* idleCounter = ResourceProfiler::counter("idle");
  thread_coop pool(idleCounter);
  AlgoContext ctx;
  ctx.mode = opts.mode;
  ctx.tempDir = opts.tempDir;
  ctx.commandLine = opts.commandLine;
  ctx.pool = &pool;

  RunReport runReport;
  RunContigs contigs;
  try {
    // Inputs of a form no reader here takes are named before anything opens
    // them (a FIFO would block the open).
    for (const std::string& in : opts.inputs)
      if (std::string why = wrongInputForm(in.c_str(), InputRole::Reads); !why.empty())
        throw RuntimeError(err_msg("%s\n", why.c_str()));
    if (!opts.referencePath.empty()) runfiles::addInputWithIndexes(opts.referencePath, "reference");
    for (const std::string& in : opts.inputs) runfiles::addInputWithIndexes(in, "reads input");
    if (!opts.referencePath.empty()) {
      opts.reference = new FAHandle(opts.referencePath.c_str());
      ctx.reference = opts.reference;
    }
    int withoutCount = 0;
    if (!opts.inputs.empty()) {
      std::vector<std::string>& sizes = runReport["input file size"];
      for (const std::string& in : opts.inputs) sizes.push_back(std::to_string(static_cast<long>(IOHandle::file_size(in.c_str()))));
      const std::string cramOptions = opts.cramReadOptionText();
      for (const std::string& in : opts.inputs) {
        BAMHandle* h = openReadFile(in.c_str(), opts.reference, true);
        opts.inputHandles.push_back(h);
        // CRAM says so when the file is closed.
        if (h->isBam()) BGZFHandle::warn_missing_eof(in.c_str());
        if (!h->setOptions(cramOptions.c_str())) exit(1);
        if (!h->isBam()) ++withoutCount;
      }
      std::vector<ReadHeaderModifier*> modifiers;
      modifiers.swap(opts.headerModifiers);
      opts.readCache = new ReadCache(opts.inputHandles, std::move(modifiers));
      ctx.reads = opts.readCache;
    }
    if (opts.mode == NonTraversal && !opts.loadRegions(nullptr)) exit(1);
    if (opts.mode != NonTraversal) {
      if (!buildRunContigs(opts, contigs)) exit(1);
      if (withoutCount > 0) {
        opts.readCountsKnown = 0;
      } else {
        uint64_t reads = opts.readCache ? static_cast<uint64_t>(opts.readCache->indexedReadCount()) : 0;
        runReport["reads"].push_back(std::to_string(static_cast<unsigned long>(reads)));
      }
    }
    ctx.intervals = opts.intervals;
  } catch (...) {
    fail(1);
  }

  // Made before the algorithms, whose constructors may put files in it.
  if (!opts.tempDir.empty()) {
    // A fresh folder of this run alone: runs that share a --temp_dir never
    // take over (and so never remove) each other's folders.
    ExitCleanup::Section section;
    std::string made;
    int err = makeRunTempDir(opts.tempDir, made);
    if (err) {
      fprintf(stderr, "Failed to create temporary directory %s: %s\n", opts.tempDir.c_str(), strerror(err));
      exit(1);
    }
    opts.tempDir = made;
    ctx.tempDir = made;
    // Removed with what it holds on every way out, the normal end included.
    ExitCleanup::add(opts.tempDir.c_str(), ExitCleanup::Directory);
  }
  std::vector<Algo*> algos;
  try {
    for (auto [b, e] : groups) {
      if (e - b < 2) {
        fprintf(stderr, "Missing algo name\n");
        exit(1);
      }
      optind = 1;
      AlgoBuilder* builder = findAlgoBuilder(argv[b + 1]);
      if (!builder) {
        fprintf(stderr, "Unknown algo %s\n", argv[b + 1]);
        exit(1);
      }
      runfiles::setOwner(argv[b + 1]);
      Algo* algo = builder->create(ctx, e - b - 1, argv + b + 1);
      if (!algo) exit(1);
      algos.push_back(algo);
    }
  } catch (...) {
    fail(1);
  }
  runfiles::setOwner("");
  warnUnmarkedReads(algos);

  // Outputs go in place only when the whole run has succeeded.
  OutputFile::deferUntilRunEnd();

  for (int i = 0; i < opts.threadCount; ++i) pool.start([] {});
  // From here on the workers are alive: failures leave through quick_exit.

  {
    static ResourceProfiler::Counter* initCounter = ResourceProfiler::counter("init");
    ResourceProfiler::Timer timer(initCounter);
    if (opts.readCache) {
      bool ok = true;
      for (ReadFilter* f : opts.readFilters) {
        // A filter that throws here failed its setup like one returning false.
        try {
          if (!f->setup(opts.readCache->getHeader(), opts.reference, &pool)) ok = false;
        } catch (const std::exception& e) {
          fprintf(stderr, "%s\n", shown_urls(e.what()).c_str());
          ok = false;
        }
      }
      if (!ok) {
        fprintf(stderr, "Failed to initialize some read filters\n");
        quick_exit(1);
      }
      opts.readCache->setReadFilters(opts.readFilters);
    }
    try {
      for (Algo* a : algos) {
        runfiles::setOwner(a->name);
        a->init();
      }
      runfiles::setOwner("");
    } catch (...) {
      failFast(-1);
    }
  }

  TraversalSummary summary;
  if (opts.mode != NonTraversal) {
    int status = 0;
    try {
      status = runTraversal(opts, ctx, algos, contigs, summary);
    } catch (...) {
      failFast(1);
    }
    if (status != 0) quick_exit(status);
    if (opts.readCache) {
      const ReadFilterTally seen = ReadCache::processTally();
      try {
        // Whole-genome runs only: an interval may hold no read at all.
        if (seen.handedOut == 0 && !opts.intervals && opts.mode == Traversal)
          warnNoReadLeft(seen.fetchMasks, opts.readCache->tallyAllReads(opts.reference, seen.fetchMasks));
      } catch (...) {
        failFast(1);
      }
    }
  }

  {
    static ResourceProfiler::Counter* doneCounter = ResourceProfiler::counter("done");
    ResourceProfiler::Timer timer(doneCounter);
    try {
      for (Algo* a : algos) {
        runfiles::setOwner(a->name);
        a->done();
      }
      runfiles::setOwner("");
    } catch (...) {
      failFast(-1);
    }
  }
  pool.join();
  try {
    OutputFile::commitAll();
  } catch (...) {
    failFast(-1);
  }

  int32_t recordedStatus = 0;
  for (Algo* a : algos) {
    if (recordedStatus == 0) recordedStatus = a->exitStatus;
    a->report(runReport);
    delete a;
  }
  algos.clear();
  releaseHandles(opts);
  ExitCleanup::run();

  printRunReport(runReport);
  if (opts.mode != NonTraversal)
    fprintf(stderr, "contig: %lu intervals %lu bases\n", static_cast<unsigned long>(summary.intervals),
            static_cast<unsigned long>(summary.bases));
  ResourceProfiler::report(std::cerr, false);
  return recordedStatus;
}
