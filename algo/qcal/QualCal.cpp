/*
 * Counts how base qualities compare with observed errors and writes the result as a calibration
 * table. For each step an engine fetches reads, the reference under them and the known variant
 * sites, then passes them to countTask, which adds to a count set owned by the running thread.
 * When the pass ends, done sums those sets into main and writes it. Without input reads the same
 * class either adds up partial tables, which the constructor does itself, or writes a
 * comma-separated table for plotting. The constructor must have registered the read groups in main
 * before engines or thread sets are built from it.
 */
#include "algo/qcal/QualCal.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <list>
#include <map>

#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/qcal/RecalApply.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/runfiles.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/interval.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// Only known_sites has a letter. For the other options the parser returns 0 and the constructor
// finds the name through the entry index, so a new option needs an entry here and a branch there.
const OptionSet::Entry kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle"},
    {"plot", 0, 0, "Plot mode"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"merge", 0, 0, nullptr},
    {"qcal", 1, 0, nullptr},
    {"chunk_size", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

// Gives each QualCal object its own slot in threadCountSets, so two of them in one run never share
// counts on a thread.
std::atomic<int> instanceCounter{0};

// Per thread: the count set of each QualCal object, by instance number.
thread_local std::vector<AlignQualBase*> threadCountSets;

// Accepts a whole decimal number that fits an int. An empty text fails because nothing was
// consumed, "12x" because of the remaining character, and 3000000000 because of the range.
int parseInt(const char* text, const std::string& name, const char* option) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end || errno || v < INT32_MIN || v > INT32_MAX)
    throw InvalidArgument(name + ": invalid " + option + " value " + text);
  return static_cast<int>(v);
}

}  // namespace

// Worker that prepares the input of one step at a time. Its vectors are scratch space kept between
// steps to reuse their memory, and pool tasks read them directly, so they may change only while no
// task is running.
class QualCal::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, QualCal* algo) : Algo::Engine(ctx, algo) {
    ReadFileHeader* h = ctx.reads ? ctx.reads->getHeader() : nullptr;
    if (h) {
      // Maps a read group's index in the header to its id in the tables; groups without an id keep
      // -1. The cast to const makes this a lookup on main, which all engines share.
      rgMap.assign(h->readGroups.size(), -1);
      for (const ReadGroup& rg : h->readGroups)
        if (rg.id) rgMap[static_cast<size_t>(rg.index)] = static_cast<const AlignQualBase&>(algo->main).getRGId(rg.id, rg.unit, rg.platform);
    }
    // Each engine copies the caches because setContig and advance move a cache's position.
    for (auto& c : algo->caches) caches.emplace_back(new VCFCache(*c));
  }
  void init() override {
    Algo::Engine::init();
    for (auto& c : caches) c->setContig(ctx->shard.contig);
  }
  void exec(Locus start, Locus end) override;
  // Counts stay in the thread sets and not in a result, so merge only ever gets a null pointer
  // from this engine, and deleting that does nothing.
  Result* done() override { return nullptr; }

  std::vector<int> rgMap;
  // Flat list of start and end pairs, half-open and relative to the rs of exec.
  std::vector<int32_t> sites;
  std::vector<std::unique_ptr<VCFCache>> caches;
  // Holds what the fetch returned; reads keeps pointers to the subset that passed the filters.
  std::list<Read*> fetched;
  std::vector<Read*> reads;
  std::vector<char> refBuf;
  std::vector<const VCFCache::Event*> events;
  std::vector<AlignQualBase::Op> ops;
};

QualCal::QualCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  instance = instanceCounter.fetch_add(1);
  modes = (1 << Traversal) | (1 << ShardedTraversal) | (1 << NonTraversal);
  OptionSet opts;
  opts.addTable(kOptions);
  const char* n = name.c_str();
  if (printHelp(opts, "Usage for " + name + " (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                           "         --algo " + name + " [algo_options] output.txt\nor in plot mode,\n  driver --algo " + name +
                           " --plot [plot_options] plot.txt\n\n"))
    return;
  std::string before, after, qcalTable;
  int index = 0, c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    const char* opt = c == 'k' ? "known_sites" : c == 0 ? opts.getEntries()[index].name : nullptr;
    if (!opt) {
      opts.reset();
      throw InvalidArgument("QualCal: unknown option");
    }
    if (!strcmp(opt, "known_sites")) {
      knownSites.push_back(optarg);
      if (!checkVcfAgainstReference(ctx.reference, optarg, false)) {
        opts.reset();
        throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
      }
    } else if (!strcmp(opt, "cycle_val_max")) {
      int v = parseInt(optarg, name, opt);
      if (v < 1) {
        opts.reset();
        throw InvalidArgument(name + ": cycle_val_max must be at least 1");
      }
      main.setMaximumCycle(v);
    } else if (!strcmp(opt, "plot")) {
      plotMode = true;
    } else if (!strcmp(opt, "merge")) {
      mergeMode = true;
    } else if (!strcmp(opt, "before")) {
      before = optarg;
    } else if (!strcmp(opt, "after")) {
      after = optarg;
    } else if (!strcmp(opt, "qcal")) {
      qcalTable = optarg;
    } else if (!strcmp(opt, "chunk_size")) {
      chunkSize = parseInt(optarg, name, opt);
    } else if (!strcmp(opt, "read_flag_mask")) {
      readFlagMask = static_cast<uint32_t>(parseReadFlagMask(static_cast<int>(readFlagMask), optarg,
                                                             static_cast<int>(kFixedBits)));
    }
  }
  // Read before the parser is reset, so the positional arguments start where parsing stopped.
  const int first = optind;
  opts.reset();
  const int positional = argc - first;
  if (positional < 1) throw InvalidArgument("QualCal: missing output file");
  // The output comes first and partial tables follow it. For "--merge out.txt p1 p2" positional is
  // 3 and the inputs start at first + 1.
  if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
  output = argv[first];
  // Written at the end of the pass: refused now when it names a file of the run.
  runfiles::declareOutput(output, "output");
  if (ctx.mode == NonTraversal) {
    if (!mergeMode && !plotMode)
      throw InvalidArgument("QualCal: --merge or --plot option is expected, or missing input reference and bam files");
    if (mergeMode && plotMode) throw InvalidArgument("QualCal: --merge and --plot options are mutally exclusive");
    if (mergeMode) {
      if (positional < 2) throw InvalidArgument("QualCal: no partial files for merge");
      // Partial counts are added together, so a file listed twice would count double.
      mergeparts::refuseRepeated(name, std::vector<std::string>(argv + first + 1, argv + argc));
      for (int i = first + 1; i < argc; ++i) {
        std::vector<AlignQualBase::Table> tables = main.readPartialTable(argv[i], name);
        main.addTables(tables);
      }
      // The quantization runs with a level count it can honour.
      if (main.args.quantizingLevels < 1) main.args.quantizingLevels = 1;
      if (main.args.quantizingLevels > qcal::kQualRows) main.args.quantizingLevels = qcal::kQualRows;
    } else {
      // The order of these pushes is the order of the row groups in the plot table.
      if (!before.empty()) plotInputs.push_back({before, "Before"});
      if (!after.empty()) plotInputs.push_back({after, "After"});
      if (!qcalTable.empty()) plotInputs.push_back({qcalTable, "QCal"});
      if (plotInputs.empty()) throw InvalidArgument("QualCal: no input for plot");
    }
    return;
  }
  if (mergeMode) throw InvalidArgument("QualCal: --merge must not have input reference or bam files");
  if (plotMode) throw InvalidArgument("QualCal: --plot must not have input reference or bam files");
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference", n));
    throw InvalidArgument(err_msg("%s: Missing reference and bam input", n));
  }
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", n));
  ReadFileHeader* h = ctx.reads->getHeader();
  if (!h || h->readGroups.empty()) {
    fprintf(stderr, "%s: No read group in input bam files, skipped\n", n);
    return;
  }
  for (const ReadGroup& rg : h->readGroups) {
    if (!rg.id) continue;
    // A group without a platform is not registered in main; the run goes on with the others.
    if (!rg.platform) {
      fprintf(stderr, "%s: No platform information for read group %s, ignored\n", n, rg.id);
      continue;
    }
    main.getRGId(rg.id, rg.unit, rg.platform);
  }
  if (knownSites.empty())
    fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n", n);
  // These are the master copies from which each engine makes its own.
  for (const std::string& p : knownSites) caches.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param()));
}

QualCal::~QualCal() = default;

void QualCal::merge(const Shard&, Result* result) { delete result; }

Algo::Engine* QualCal::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// Finds or creates the calling thread's count set and counts a range of reads into it. Counting
// itself takes no lock, because no other thread writes to that set.
int QualCal::countTask(Locus regionStart, Locus regionEnd, unsigned refOffset, const char* ref, const int32_t* sites,
                       int siteCount, Read* const* first, Read* const* last, int maxOps, Locus contigLength,
                       const std::vector<int>& rgMap) {
  if (threadCountSets.size() <= static_cast<size_t>(instance)) threadCountSets.resize(static_cast<size_t>(instance) + 1);
  AlignQualBase*& set = threadCountSets[static_cast<size_t>(instance)];
  if (!set) {
    auto fresh = std::make_unique<AlignQualBase>();
    // Reads main outside the lock, which relies on main staying unchanged between the constructor
    // and done.
    fresh->copyForThread(main);
    set = fresh.get();
    // The lock covers only the shared list. threadSets owns the set, while the thread-local slot
    // keeps a plain pointer that is valid as long as this object lives.
    std::lock_guard<std::mutex> lock(mutex);
    threadSets.push_back(std::move(fresh));
  }
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("update");
  ResourceProfiler::Timer timer(counter);
  return set->countReads(regionStart, regionEnd, refOffset, ref, sites, siteCount, first, last, maxOps, contigLength,
                         rgMap);
}

// Narrows the fetched reads, loads one reference stretch covering them all, collects the known
// sites over the same stretch, and counts either directly or in chunks on the pool. An empty
// selection ends the step early.
void QualCal::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* fetchReads = ResourceProfiler::counter("fetch_reads");
  static ResourceProfiler::Counter* fetchRef = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchVcf = ResourceProfiler::counter("fetch_vcf");
  QualCal* qc = static_cast<QualCal*>(algo);
  regionStart = end;
  const Shard& shard = ctx->shard;
  const Locus lowest = stepLowerBound(start);
  const Locus contigLength = ctx->contig ? ctx->contig->length : 0;
  fetched.clear();
  reads.clear();
  // The minima start at the largest value and the maxima at zero, so the first accepted read sets
  // them all.
  Locus minStart = UINT32_MAX, maxEnd = 0, minBaq = UINT32_MAX, maxBaq = 0;
  int maxOps = 0;
  {
    ResourceProfiler::Timer timer(fetchReads);
    ctx->reads->fetch(start, end, qc->readFlagMask, fetched);
    AlignQualBase::Extents ext;
    for (Read* r : fetched) {
      // A mapping quality of 255 means that none is available, so such reads are left out along
      // with those of quality 0.
      if (r->pos < lowest || r->mapq == 0 || r->mapq == 255) continue;
      AlignQualBase::readExtents(*r, contigLength, ext, ops);
      if (ext.gap) continue;
      reads.push_back(r);
      minStart = std::min(minStart, r->pos);
      maxEnd = std::max(maxEnd, r->end);
      minBaq = std::min(minBaq, ext.baqStart);
      maxBaq = std::max(maxBaq, ext.baqEnd);
      maxOps = std::max(maxOps, r->ncigar);
    }
  }
  if (reads.empty()) return;
  // The BAQ windows can reach beyond the reads, so the buffer takes the wider of the two on each
  // side.
  const Locus bufStart = std::min(minBaq, minStart);
  const Locus bufEnd = std::max(std::max(maxEnd, start), maxBaq);
  int got;
  {
    ResourceProfiler::Timer timer(fetchRef);
    // One zero byte more than the stretch is long: 900 to 1300 takes 401 bytes.
    refBuf.assign(static_cast<size_t>(bufEnd - bufStart) + 1, 0);
    got = ctx->reference->getSequence(shard.contig, bufStart, bufEnd, refBuf.data());
  }
  if (got < 0)
    throw RuntimeError(err_msg("%s: Failed to read the reference %s:%u-%u\n", qc->name.c_str(), shard.contig,
                               bufStart + 1, bufEnd));
  if (got == 0) return;
  const Locus rs = minStart;
  // The reference may return fewer bases than asked for, and counting must not run past what was
  // read.
  const Locus re = std::min(maxEnd, bufStart + static_cast<Locus>(got));
  sites.clear();
  {
    ResourceProfiler::Timer timer(fetchVcf);
    // The window is one position wider than the reads on both sides, so events that only touch
    // their edge are kept. For rs = 1000 and re = 1200 it is 999 to 1201.
    const Locus wb = rs > 0 ? rs - 1 : 0, we = re + 1;
    // Sites of several files are appended one file after another, so the whole list is neither
    // sorted nor free of overlaps.
    for (auto& c : caches) {
      c->advance(wb, we);
      events.clear();
      c->fetch(wb, we, events);
      for (const VCFCache::Event* e : events) {
        const int64_t es = e->first(), ee = e->last();
        // Leaving the loop here relies on events arriving in order of their start.
        if (es >= we) break;
        if (ee <= static_cast<int64_t>(wb)) continue;
        // Clips the event to the window before making it relative to rs. With the window above, an
        // event from 995 to 1003 becomes the pair -1 and 3, so a start can be negative.
        const int64_t s = std::max<int64_t>(es, wb), t = std::min<int64_t>(ee, we);
        sites.push_back(static_cast<int32_t>(s - rs));
        sites.push_back(static_cast<int32_t>(t - rs));
      }
    }
  }
  // Index of rs inside refBuf, for example 100 when the buffer starts at 900 and rs is 1000.
  const unsigned refOffset = rs - bufStart;
  const int siteCount = static_cast<int>(sites.size() / 2);
  const int n = static_cast<int>(reads.size());
  thread_coop* pool = ctx->pool;
  // Chunks are used only when they would split the reads. Ten reads with a chunk size of 4 give
  // the ranges 0 to 4, 4 to 8 and 8 to 10.
  if (qc->chunkSize > 0 && qc->chunkSize < n && pool) {
    std::vector<std::future<void>> futs;
    for (int i = 0; i < n; i += qc->chunkSize) {
      Read* const* a = reads.data() + i;
      Read* const* b = reads.data() + std::min(n, i + qc->chunkSize);
      futs.push_back(pool->submit([=, this] {
        static_cast<QualCal*>(algo)->countTask(rs, re, refOffset, refBuf.data(), sites.data(), siteCount, a, b, maxOps,
                                               contigLength, rgMap);
      }));
    }
    // The tasks hold pointers into this engine's vectors, so all must have finished before the
    // lists are cleared below.
    wait_each(pool, futs);
  } else {
    qc->countTask(rs, re, refOffset, refBuf.data(), sites.data(), siteCount, reads.data(), reads.data() + n, maxOps,
                  contigLength, rgMap);
  }
  reads.clear();
  fetched.clear();
}

// In a merge run main already holds the sum of the partial tables, so only the writing is left to
// do here.
void QualCal::done() {
  if (!plotInputs.empty()) {
    writePlotTable();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& set : threadSets) main.addTables(set->tables);
  main.writeRecalTable(output, ctx->mode == ShardedTraversal);
}

// ---------------------------------------------------------------- plot

namespace {

// Running total of the cells that fall into one plot row.
struct PlotAcc {
  double reported = 0;
  int64_t observations = 0;
  int64_t errors = 0;
  void add(double r, int64_t o, int64_t e) {
    // The first cell is copied as it is, which also keeps the division below from meeting a zero
    // total.
    if (observations == 0) {
      reported = r;
      observations = o;
      errors = e;
      return;
    }
    const double O = static_cast<double>(observations), on = static_cast<double>(o);
    // Averages error probabilities and not the qualities themselves. With 100 observations at 20
    // and 100 at 30 the mean probability is 0.0055, which gives 22.6 and not 25.
    reported = -10.0 * std::log10((O * std::pow(10.0, -reported / 10.0) + on * std::pow(10.0, -r / 10.0)) / (O + on));
    observations += o;
    errors += e;
  }
};

}  // namespace

// First folds the table's cells into sorted maps, then prints one line per entry, so the row order
// does not depend on the order of the cells. Values are text keys, hence quality "10" comes before
// "9".
void writePlotRows(const ReadQualCal& table, FILE* out, const std::string& label) {
  // name -> kind (0 Context, 1 Cycle, 2 QualityScore) -> value -> event
  std::map<std::string, std::map<int, std::map<std::string, std::map<int, PlotAcc>>>> acc;
  for (const auto& [name, c] : table.cells) {
    auto& byKind = acc[name];
    for (const auto& [key, cell] : c.quality) {
      // Keys of insertion and deletion cells carry an offset of 33, those of substitutions do not:
      // an insertion key of 78 is printed as 45.
      const int e = key.first, q = key.second - (e == 0 ? 0 : 33);
      byKind[2][std::to_string(static_cast<unsigned>(q))][e].add(cell.reported, cell.observations, cell.errors);
    }
    // The middle element of the key is left out, so cells that differ only there are summed into
    // one row. The cycle cells below are treated the same way.
    for (const auto& [key, cell] : c.context)
      byKind[0][std::get<2>(key)][std::get<0>(key)].add(cell.reported, cell.observations, cell.errors);
    for (const auto& [key, cell] : c.cycle)
      byKind[1][std::get<2>(key)][std::get<0>(key)].add(cell.reported, cell.observations, cell.errors);
  }
  static const char* const kKinds[3] = {"Context", "Cycle", "QualityScore"};
  static const char* const kEvents[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
  char buf[1024];
  for (const auto& [name, byKind] : acc)
    for (const auto& [kind, byValue] : byKind)
      for (const auto& [value, byEvent] : byValue)
        for (const auto& [e, a] : byEvent) {
          // Errors are stored as integers in units of 1 / kErrorScale and must be scaled back
          // before use.
          const double emp = qcal::empiricalQuality(a.observations, table.args.maxQuality, a.reported,
                                                    static_cast<double>(a.errors) / qcal::kErrorScale);
          // Holds the five numeric columns and ends with a comma, which is why the label follows
          // it directly in the next format string.
          snprintf(buf, sizeof buf, "%ld,%.2f,%.2f,%.2f,%.2f,", static_cast<long>(a.observations),
                   static_cast<double>(a.errors) / qcal::kErrorScale, emp, a.reported, emp - a.reported);
          fprintf(out, "%s,%s,%s,%s,%s%s\n", name.c_str(), value.c_str(), kKinds[kind], kEvents[e], buf,
                  label.c_str());
        }
}

// Writes through the path that OutputFile provides and calls finish only once the data has been
// flushed and closed without error.
void QualCal::writePlotTable() {
  OutputFile of;
  try {
    of.open(output);
  } catch (const Exception&) {
    throw RuntimeError(err_msg("Failed to open file %s: %s\n", output.c_str(), strerror(errno)));
  }
  FILE* fp = fopen(of.path().c_str(), "w");
  if (!fp) throw RuntimeError(err_msg("Failed to open file %s: %s\n", output.c_str(), strerror(errno)));
  try {
    fprintf(fp,
            "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
            "AverageReportedQuality,Accuracy,Recalibration\n");
    for (const auto& [path, label] : plotInputs) {
      ReadQualCal t(path, true);
      t.init(false);
      writePlotRows(t, fp, label);
    }
  } catch (...) {
    // Nothing else owns fp, so it is closed here when reading an input table throws.
    fclose(fp);
    throw;
  }
  // Earlier write errors stay recorded in the stream, while flush and close can reveal new ones.
  // errno is saved after each check because the next call may overwrite it, and EIO stands in when
  // it is zero.
  bool bad = ferror(fp) != 0;
  int err = errno;
  if (fflush(fp) != 0) bad = true, err = errno;
  if (fclose(fp) != 0) bad = true, err = errno;
  if (bad) throw RuntimeError(err_msg("Failed to write to file %s: %s\n", output.c_str(), strerror(err ? err : EIO)));
  of.finish();
}
