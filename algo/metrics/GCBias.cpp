/*
 * Measures how read coverage depends on the GC content of the reference, in a detail table and a
 * summary table. In each step the engine fetches the reference, computes the GC percentage of the
 * 100-base windows, counts those starting inside its shard, and then passes the reads to the
 * metric, which looks up the window belonging to each read. Counts are held by GC percentage, 0 to
 * 100, for each category of reads. Counts must be merged before finalize derives the normalized
 * figures; done then writes the summary and hands over to the base class.
 */
#include "algo/metrics/GCBias.h"

#include <cmath>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

// Shares its index with kDisplayNames and the level enum below; these spellings are the ones
// matched against the --accum_level values.
const char* const kGCLevelNames[4] = {"ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP"};

namespace {

const char* const kDisplayNames[4] = {"All Reads", "Sample", "Library", "Read Group"};
enum { kAll, kSample, kLibrary, kReadGroup };

// Folds lower case to upper by the ASCII distance of 32, so 'a' (97) becomes 'A' (65). Meant for
// letters, as any byte above 'Z' is shifted.
uint8_t upper(uint8_t b) { return b > 'Z' ? static_cast<uint8_t>(b - 32) : b; }

}  // namespace

// Returns a pointer into the read group or to a literal, so addRead can compare names without
// building a string. A missing read group or name becomes "unknown"; categories and reads both get
// their names here, which is why they match.
const char* categoryName(int level, const ReadGroup* rg) {
  const char* v = nullptr;
  if (rg) {
    if (level == kSample)
      v = rg->sample;
    else if (level == kLibrary)
      v = rg->library;
    else if (level == kReadGroup)
      v = rg->unit ? rg->unit : rg->id;
  }
  return v ? v : "unknown";
}

std::string categoryValue(int level, const ReadGroup* rg) { return categoryName(level, rg); }

std::vector<AccumulationCategory> makeCategories(const GCBiasParams& params,
                                                 const std::vector<const ReadGroup*>& groups) {
  std::vector<AccumulationCategory> out;
  // The all-reads category is made whatever levels were asked for, and comes first.
  out.push_back({kAll, false, "All Reads"});
  if (params.alsoIgnoreDuplicates) out.push_back({kAll, true, "All Reads"});
  for (int level = kSample; level <= kReadGroup; ++level) {
    if (!params.levels.count(kGCLevelNames[level])) continue;
    std::set<std::string> seen;
    for (const ReadGroup* rg : groups) {
      std::string v = categoryValue(level, rg);
      // Read groups can share a sample or library, and the first one creates the category.
      // Libraries A, A, B give two categories, or four when the duplicate-free twins are wanted.
      if (!seen.insert(v).second) continue;
      out.push_back({level, false, v});
      if (params.alsoIgnoreDuplicates) out.push_back({level, true, v});
    }
  }
  return out;
}

// Returns the GC percentage of [start, end), or -1 with more than 4 Ns. Without restart, st must
// describe the window of the same length starting one base earlier; buf has to cover the whole
// window.
int calcWindowGC(const std::string& buf, Locus bufStart, Locus start, Locus end, GCWindowState& st) {
  auto at = [&](Locus p) { return static_cast<uint8_t>(buf[p - bufStart]); };
  if (st.restart) {
    st.nCount = st.gcCount = 0;
    st.restart = false;
    for (Locus p = start; p < end; ++p) {
      const uint8_t b = at(p);
      st.gcCount += b == 'C' || b == 'G';
      st.nCount += b == 'N';
    }
  } else {
    // Slides by one base: the entering base is at end - 1, and the leaving one was saved, so the
    // previous window need not be in buf. With 41 counted, a C entering and an A leaving give 42.
    const uint8_t in = at(end - 1), out = st.firstBase;
    st.gcCount += (in == 'C' || in == 'G') - (out == 'C' || out == 'G');
    st.nCount += (in == 'N') - (out == 'N');
  }
  // Saved after both branches, because the next slide has to subtract this base.
  st.firstBase = at(start);
  // Up to 4 Ns are tolerated and stay in the divisor: 41 G or C and 3 Ns in 100 bases still give
  // 41.
  if (st.nCount > 4) return -1;
  const uint32_t gc = static_cast<uint32_t>(st.gcCount) * 100u / (end - start);
  return static_cast<int>(std::min<uint32_t>(gc, 100));
}

// Counts differing bases, inserted bases and deleted loci, up to the end of the fetched reference.
// An insertion of 3 bases, a deletion of 2 loci and 1 substitution give 6.
int countMismatchesWithInsDel(const Read& read, const std::string& ref, Locus refStart, bool bisulfite) {
  const uint64_t refEnd = static_cast<uint64_t>(refStart) + ref.size();
  // Computed in 64 bits so the sum cannot wrap; clipping here keeps the ref index below from
  // running past its end.
  const Locus end = static_cast<Locus>(std::min<uint64_t>(read.getAlignmentEnd(), refEnd));
  if (end <= read.getAlignmentStart()) return 0;
  const int n = read.getLength();
  const uint8_t* b = read.getBases();
  const bool reverse = read.flag & 0x10;
  int count = 0;
  Read::Alignment a;
  read.beginAlignment(a, read.getAlignmentStart(), end, Read::SNP | Read::INS | Read::DEL);
  while (read.nextAlignment(a)) {
    if (a.type == Read::INS) {
      count += a.eoff - a.soff;
    } else if (a.type == Read::DEL) {
      count += static_cast<int>(a.eloc - a.sloc);
    } else {
      // The event can span several loci, so every base is compared, ignoring case.
      for (Locus L = a.sloc; L < a.eloc; ++L) {
        const int i = a.soff + static_cast<int>(L - a.sloc);
        if (i >= n) break;
        const uint8_t rb = static_cast<uint8_t>(ref[L - refStart]), bb = b[i];
        if (upper(bb) == upper(rb)) continue;
        // Bisulfite treatment turns unmethylated C into T, which shows as G to A on reverse-strand
        // reads; those changes are not counted as errors.
        if (bisulfite && ((!reverse && upper(rb) == 'C' && upper(bb) == 'T') ||
                          (reverse && upper(rb) == 'G' && upper(bb) == 'A')))
          continue;
        ++count;
      }
    }
  }
  return count;
}

// ---------------------------------------------------------------- metric

GCBiasMetric::GCBiasMetric(const GCBiasParams* params, const std::vector<AccumulationCategory>* categories)
    : params(params), categories(categories), stats(categories->size()), reportedFlags(categories->size(), 0) {}

void GCBiasMetric::handleRead(const Read&, const std::string&, Locus) {
  throw RuntimeError("Not support handleRead in GCBiasMetric");
}

void GCBiasMetric::addRead(const Read& read, const std::string& ref, Locus refStart, const std::vector<int32_t>& gc,
                           Locus arrayBase) {
  const uint16_t f = read.flag;
  const int n = read.getLength();
  // -1 means not computed yet. The alignment is walked at most once per read, on the first
  // category that needs it, and the result is reused for the others.
  int errors = -1;
  for (size_t c = 0; c < stats.size(); ++c) {
    const AccumulationCategory& cat = (*categories)[c];
    if (cat.level != kAll && cat.value != categoryName(cat.level, read.rg)) continue;
    // Duplicates (0x400) are dropped just for the categories limited to unique reads.
    if (cat.uniqueOnly && (f & 0x400)) continue;
    if (n <= 0) continue;
    GCCategoryStats& s = stats[c];
    // Counts a pair once, through its first read; unpaired reads count too. This precedes the
    // unmapped test, so unmapped reads add to the clusters.
    if (!((f & 0x1) && !(f & 0x40))) ++s.totalClusters;
    if (f & 0x4) continue;
    // A forward read takes the window at its start plus 1, a reverse read the one windowSize
    // before its end: an end of 1150 with size 100 gives 1050. The signed cast turns an end of 60
    // into -40, which is dropped below.
    const int64_t P = (f & 0x10) ? static_cast<int64_t>(static_cast<int32_t>(read.getAlignmentEnd() - params->windowSize))
                                 : static_cast<int64_t>(static_cast<int32_t>(read.getAlignmentStart() + 1));
    ++s.alignedReads;
    if (P <= 0) continue;
    const int64_t idx = P - static_cast<int64_t>(arrayBase);
    if (idx < 0 || idx >= static_cast<int64_t>(gc.size())) continue;
    const int g = gc[static_cast<size_t>(idx)];
    // Windows rich in N have no bin, so such a read counts as aligned but adds no read start.
    if (g < 0) continue;
    if (errors < 0) errors = countMismatchesWithInsDel(read, ref, refStart, params->bisulfite);
    ++s.readStarts[g];
    // The full read length goes in, as the divisor of the error rate in finalizeCategory.
    s.bases[g] += n;
    s.errors[g] += errors;
  }
}

void GCBiasMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const GCBiasMetric&>(other);
  // Categories are paired by position, so both objects must come from the same category list. Raw
  // counts are added but no rows or derived figures, so this belongs before finalize.
  for (size_t c = 0; c < stats.size() && c < o.stats.size(); ++c) {
    GCCategoryStats& s = stats[c];
    const GCCategoryStats& t = o.stats[c];
    for (int g = 0; g <= 100; ++g) {
      s.windows[g] += t.windows[g];
      s.readStarts[g] += t.readStarts[g];
      s.bases[g] += t.bases[g];
      s.errors[g] += t.errors[g];
    }
    s.totalClusters += t.totalClusters;
    s.alignedReads += t.alignedReads;
  }
}

void GCBiasMetric::reset() {
  stats.assign(categories->size(), GCCategoryStats());
  reportedFlags.assign(categories->size(), 0);
}

bool GCBiasMetric::finalizeCategory(GCCategoryStats& s) {
  int64_t Wt = 0, Rt = 0;
  for (int g = 0; g <= 100; ++g) {
    Wt += s.windows[g];
    Rt += s.readStarts[g];
  }
  // Without read starts there is nothing to normalize; false keeps the category out of both
  // tables.
  if (Rt == 0) return false;
  // Average read starts per window, the level that counts as coverage 1.0.
  const double mean = static_cast<double>(Rt) / static_cast<double>(Wt);
  s.atDropout = s.gcDropout = 0;
  for (int g = 0; g <= 100; ++g) {
    GCDetailRow r;
    r.gc = g;
    r.windows = s.windows[g];
    r.readStarts = s.readStarts[g];
    // Phred scale of the observed error rate: 1 error in 1000 bases gives 30. Bins without errors
    // keep the row's default, as the logarithm of 0 has no finite value.
    if (s.errors[g] > 0) {
      const double rate = std::max(static_cast<double>(s.errors[g]) / static_cast<double>(s.bases[g]), 1e-20);
      r.meanBaseQuality = sat_cast<int32_t>(std::round(-10 * std::log10(rate)));
    }
    if (r.windows > 0) {
      const double w = static_cast<double>(r.windows);
      // With a mean of 1, 10 windows and 20 read starts give a coverage of 2.0 and an error bar of
      // sqrt(20) / 10, about 0.45.
      r.normalizedCoverage = static_cast<double>(r.readStarts) / w / mean;
      r.errorBarWidth = std::sqrt(static_cast<double>(r.readStarts)) / w / mean;
    }
    const double v = (static_cast<double>(r.windows) / static_cast<double>(Wt) -
                      static_cast<double>(r.readStarts) / static_cast<double>(Rt)) * 100;
    // Sums the bins that got a smaller share of reads than of windows: 10 percent of windows with
    // 4 percent of reads adds 6. The bin at 50 counts on both sides.
    if (v > 0) {
      if (g <= 50) s.atDropout += v;
      if (g >= 50) s.gcDropout += v;
    }
    s.rows.push_back(r);
  }
  // Half-open ranges; the last bound is 101 so that a GC of 100 falls in the fifth range.
  const int bounds[6] = {0, 20, 40, 60, 80, 101};
  for (int k = 0; k < 5; ++k) {
    int64_t Sw = 0, Sr = 0;
    for (int g = bounds[k]; g < bounds[k + 1]; ++g) {
      // Read starts in a bin without counted windows are left out, as they have nothing to be
      // normalized by.
      if (s.windows[g] == 0) continue;
      Sw += s.windows[g];
      Sr += s.readStarts[g];
    }
    s.normalizedCoverage[k] = Sw ? static_cast<double>(Sr) / (static_cast<double>(Sw) * mean) : 0;
  }
  return true;
}

void GCBiasMetric::finalize() {
  // The test for empty rows keeps a second call from appending the rows again.
  for (size_t c = 0; c < stats.size(); ++c)
    if (stats[c].rows.empty() && finalizeCategory(stats[c])) reportedFlags[c] = 1;
}

std::string GCBiasMetric::nameColumns(const AccumulationCategory& c) const {
  std::string cols[3];
  // Levels 1 to 3 map to columns 0 to 2, and the other two stay blank; for all reads the three are
  // blank.
  if (c.level != kAll) cols[c.level - 1] = c.value;
  return cols[0] + "\t" + cols[1] + "\t" + cols[2];
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
                "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  for (size_t c = 0; c < stats.size(); ++c) {
    if (!reportedFlags[c]) continue;
    const AccumulationCategory& cat = (*categories)[c];
    const std::string head = std::string(kDisplayNames[cat.level]) + "\t" + (cat.uniqueOnly ? "UNIQUE" : "ALL") + "\t";
    const std::string names = nameColumns(cat);
    for (const GCDetailRow& r : stats[c].rows) {
      char buf[256];
      snprintf(buf, sizeof buf, "%d\t%ld\t%ld\t%d\t%lf\t%lf\t", r.gc, static_cast<long>(r.windows),
               static_cast<long>(r.readStarts), r.meanBaseQuality, r.normalizedCoverage, r.errorBarWidth);
      // The names are joined outside the fixed buffer, so a long sample or library name is not
      // cut.
      lines[0].push_back(head + buf + names);
    }
  }
}

void GCBiasMetric::getSummaryTitle(std::string& title) const {
  title =
      "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
      "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP";
}

void GCBiasMetric::getSummaryOutputs(std::vector<std::string>& lines) const {
  lines.clear();
  for (size_t c = 0; c < stats.size(); ++c) {
    if (!reportedFlags[c]) continue;
    const AccumulationCategory& cat = (*categories)[c];
    const GCCategoryStats& s = stats[c];
    char buf[512];
    snprintf(buf, sizeof buf, "%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t", params->windowSize,
             static_cast<long>(s.totalClusters), static_cast<long>(s.alignedReads), s.atDropout, s.gcDropout,
             s.normalizedCoverage[0], s.normalizedCoverage[1], s.normalizedCoverage[2], s.normalizedCoverage[3],
             s.normalizedCoverage[4]);
    lines.push_back(std::string(kDisplayNames[cat.level]) + "\t" + (cat.uniqueOnly ? "UNIQUE" : "ALL") + "\t" + buf +
                    nameColumns(cat));
  }
}

// ---------------------------------------------------------------- engine

void GCBias::Engine::init() {
  ReadMetricsAlgo::Engine::init();
  gcArray.clear();
  arrayBase = 0;
  state = GCWindowState();
  // Any value other than -1 or a real locus would do: with -2 the first window, even at locus 0,
  // cannot look like a slide and is counted afresh.
  lastWindow = -2;
  firstStep = true;
}

void GCBias::Engine::processReads(std::list<Read*>& list, Locus lower, Locus stepEnd, Locus windowEnd) {
  static ResourceProfiler::Counter* gcCounter = ResourceProfiler::counter("gc_handle");
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  auto* metric = static_cast<GCBiasMetric*>(shardMetrics.at(0).get());
  const Locus W = 100;
  const Locus E = std::max(stepEnd, windowEnd);
  // Reaches 100 bases back from lower, because the window of a reverse read starts before the
  // read's end; near the contig start it stops at 0.
  const Locus S = lower >= W ? lower - W : 0;
  // The window starting at E - 1 ends at E + W - 2, so the buffer has to run W bases past E.
  buf.assign(static_cast<size_t>(E) + W - S, '\0');
  const char* contig = ctx->shard.contig;
  if (ctx->reference && contig && strcmp(contig, "NO_COOR") != 0) {
    ResourceProfiler::Timer timer(refCounter);
    const int got = ctx->reference->getSequence(contig, S, E + W, buf.data());
    if (got < 0) throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
    // Less sequence than asked for comes back near the contig end; L then limits the windows
    // computed below.
    if (static_cast<size_t>(got) < buf.size()) buf.resize(static_cast<size_t>(got));
  }
  const Locus L = static_cast<Locus>(buf.size());

  Locus next;
  if (firstStep) {
    gcArray.assign(E - S, 0);
    next = S;
    firstStep = false;
  } else {
    // Windows up to next were handled by earlier steps, so their values are copied and not counted
    // again. An array covering 900 to 1999, followed by S = 1800 and E = 3000, copies 1800 to 1999
    // and computes from 2000.
    next = arrayBase + static_cast<Locus>(gcArray.size());
    const size_t size = std::max<int64_t>(static_cast<int64_t>(next) - S, E - S);
    scratch.assign(size, 0);
    for (Locus p = std::max(S, arrayBase); p < next; ++p) scratch[p - S] = gcArray[p - arrayBase];
    gcArray.swap(scratch);
  }
  arrayBase = S;
  const Locus shardStart = ctx->shard.start, shardEnd = ctx->shard.end;
  for (Locus i = next; static_cast<uint64_t>(i) + W < static_cast<uint64_t>(S) + L && i < E; ++i) {
    // The window slides only from the one just before it.
    if (static_cast<int64_t>(i) != lastWindow + 1) state.restart = true;
    const int g = calcWindowGC(buf, S, i, i + W, state);
    lastWindow = i;
    gcArray[i - S] = g;
    // Counting just the starts inside the shard keeps neighboring shards from counting a window
    // twice. Locus 0 is left out to agree with addRead, which drops positions up to 0.
    if (g != -1 && i >= shardStart && i < shardEnd && i != 0) metric->countWindow(g);
  }
  ResourceProfiler::Timer timer(gcCounter);
  // Reads come last because addRead looks up gcArray, which must already be filled for this step.
  for (const Read* r : list) metric->addRead(*r, buf, S, gcArray, arrayBase);
}

// ---------------------------------------------------------------- algorithm

namespace {

// The order is significant: the constructor acts on the index of the entry, 0 to 3.
const OptionSet::Entry kGCBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {"is_bisulfite_seq", 0, 0, "is bisulfite sequenced"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

GCBias::GCBias(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  GCBiasParams params;
  OptionSet opts;
  opts.addTable(kGCBiasOptions);
  if (metricHelp(opts, metricUsage("--summary gc_summary.txt gc_metrics.txt"))) return;
  const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
    const std::string v = optarg ? optarg : "";
    if (index == 0) {
      summaryPath = v;
    } else if (index == 1) {
      // A given list replaces the default levels instead of adding to them.
      params.levels.clear();
      size_t from = 0;
      for (;;) {
        const size_t comma = v.find(',', from);
        // "SAMPLE,LIBRARY" inserts two names. makeCategories looks up the known names, so an
        // unknown or empty piece has no effect.
        params.levels.insert(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (index == 2) {
      params.alsoIgnoreDuplicates = true;
    } else {
      params.bisulfite = true;
    }
  }
  checkOutputArgs(argc, argv, optind);
  if (summaryPath.empty()) throw InvalidArgument(name + ": missing option --summary");
  output.open(outputPath);
  summary.open(summaryPath);
  // Both tables start with the command line.
  for (MetricFile* f : {&output, &summary}) {
    fputs(line.c_str(), f->stream());
    fputc('\n', f->stream());
  }
  std::vector<const ReadGroup*> groups;
  if (const ReadFileHeader* h = ctx.reads->getHeader())
    for (const ReadGroup& rg : h->readGroups) groups.push_back(&rg);
  // Has to be filled before createMetrics, since a metric sizes its counters from this list and
  // keeps a pointer to it; it must not change afterwards.
  categories = makeCategories(params, groups);
  factories.emplace_back(new GCBiasMetricMetricBuilder(params, &categories));
  createMetrics();
}

void GCBias::done() {
  // The output is not open when the constructor stopped after the help text, and then there are no
  // metrics to read.
  if (!output.isOpen()) return;
  auto* m = static_cast<GCBiasMetric*>(metrics.at(0).get());
  // Needed before the summary is built, as it fills the derived figures and marks the categories
  // to report.
  m->finalize();
  std::string title;
  m->getSummaryTitle(title);
  std::vector<std::string> lines;
  m->getSummaryOutputs(lines);
  FILE* f = summary.stream();
  fputs(title.c_str(), f);
  fputc('\n', f);
  for (const std::string& l : lines) {
    fputs(l.c_str(), f);
    fputc('\n', f);
  }
  fputc('\n', f);
  summary.close(name);
  ReadMetricsAlgo::done();
}

Algo::Engine* GCBias::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

namespace {
TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "GCBias");
}  // namespace
