/*
 * Estimates which share of the reads comes from other people's DNA, from sites where the genotype
 * VCF says 1/1 and the population VCF gives allele frequencies. Each engine step marks such sites,
 * gathers the read bases over them and turns them into one log-likelihood curve per site and
 * category, indexed by contamination level. merge moves the curves into the run's totals, and done
 * trims outlying sites, sums the remaining curves and writes one table line per category. init has
 * to run before an engine is made, since engines copy the VCF caches and read the shared lookup
 * tables.
 */
#include "algo/onco/ContEst.h"

#include <unistd.h>

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/algo/OptionSet.h"
#include "algo/onco/TNFilterRegistry.h"
#include "base/errfmt.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/logger.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"

namespace {

constexpr uint32_t kFixedMask = 0x00320204;
// Capacity reserved per site before the reads are walked; a deeper site still grows past it.
constexpr size_t kObservationRoom = 1000;

// Entries with a null text are parsed like the others. beta_thresh and trim_thresh store into the
// same field, so whichever comes later on the command line wins.
const OptionSet::Entry kOptions[] = {
    {"type", 1, 0, "Estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_base_qual", 1, 0, "Min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "Min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "Most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "Threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "Estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "Minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "Select the population name (default: CEU)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "Population vcf"},
    {"genotype_vcf", 1, 0, "Genotype vcf for input samples"},
    {"base_report", 1, 0, "Base report file name"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The 15 columns must stay in step with the line built in scoreSites, which leaves rs_id empty by
// writing two tabs in a row.
const char kReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\t"
    "minor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";

Logger& logger() {
  static Logger l("ContaminationAssessment");
  return l;
}

// Falls back to EIO when errno is 0, so that a message built after a failed stream call doesn't
// report success.
int errorCode() { return errno ? errno : EIO; }

// An empty string gives false before s[1] is looked at, so the test needs nothing but a terminated
// string.
bool oneBase(const char* s) { return s[0] && !s[1]; }

}  // namespace

static TemplateAlgoBuilder<ContaminationAssessment> contaminationAssessmentBuilder("ContaminationAssessment");

// Base letter to 0..3, with 4 for everything else, lower case and N included. Code that indexes a
// four-element count has to rule out the 4 first.
std::array<uint8_t, 256> ContaminationAssessment::acgtIndex;
// Error probability by Phred quality: entry 20 is 0.01 and entry 30 is 0.001.
std::array<double, 257> ContaminationAssessment::phredErrorTable;

// Writes tables that are static and therefore shared by all engines. Entry 0 is 1.0, the same
// value that the formula gives for quality 0.
void ContaminationAssessment::fillTables() {
  acgtIndex.fill(4);
  acgtIndex['A'] = 0;
  acgtIndex['C'] = 1;
  acgtIndex['G'] = 2;
  acgtIndex['T'] = 3;
  phredErrorTable[0] = 1.0;
  for (int q = 1; q <= 256; ++q) phredErrorTable[static_cast<size_t>(q)] = std::pow(10.0, -q / 10.0);
}

// ---- construction --------------------------------------------------------

ContaminationAssessment::ContaminationAssessment(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.txt")))
    return;
  // Resets the option set on each way out of the constructor, the throws below included.
  struct Reset {
    OptionSet& o;
    ~Reset() { o.reset(); }
  } resetOpts{opts};
  int ch, idx = 0;
  // Kept as typed because the precision is checked after the loop, and the error message then
  // quotes the user's own text.
  std::string precisionText = "0.1";
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) throw InvalidArgument(name + ": unknown option");
    const std::string opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    const char* arg = optarg;
    if (opt == "type") {
      if (!strcmp(arg, "SAMPLE")) type = SAMPLE;
      else if (!strcmp(arg, "READGROUP")) type = READGROUP;
      else if (!strcmp(arg, "META")) type = META;
      else throw InvalidArgument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + arg);
    } else if (opt == "min_base_qual") minBaseQual = optionInt(name, opt, arg, 0, 255);
    else if (opt == "min_map_qual") minMapQual = optionInt(name, opt, arg, 0, 255);
    else if (opt == "trim_frac") trimFrac = optionDouble(name, opt, arg, 0, 1);
    else if (opt == "beta_thresh" || opt == "trim_thresh") trimThresh = optionDouble(name, opt, arg);
    else if (opt == "precision") {
      precision = optionDouble(name, opt, arg);
      precisionText = arg;
    } else if (opt == "min_basecount") minBasecount = optionInt(name, opt, arg, 0);
    else if (opt == "population") population = arg;
    else if (opt == "trim_interval") trimInterval = optionInt(name, opt, arg, 0);
    else if (opt == "min_depth") minDepth = optionInt(name, opt, arg, 0);
    else if (opt == "min_genotype_depth") minGenotypeDepth = optionInt(name, opt, arg, 0);
    else if (opt == "min_genotype_ratio") minGenotypeRatio = optionDouble(name, opt, arg, 0, 1);
    else if (opt == "min_ug_likelihood") minUgLikelihood = optionDouble(name, opt, arg);
    else if (opt == "pop_vcf") popVcf = arg;
    else if (opt == "genotype_vcf") genotypeVcf = arg;
    else if (opt == "base_report") baseReport = arg;
    else if (opt == "read_flag_mask")
      readFlagMask = static_cast<uint32_t>(
          parseReadFlagMask(static_cast<int>(readFlagMask), arg, static_cast<int>(kFixedMask)));
  }
  // Exactly one argument may follow the options: the output table.
  const int rest = optind;
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  requireReferenceAndReads(name, *ctx);
  outputPath = argv[rest];
  if (outputPath.empty()) throw InvalidArgument(name + ": must provide valid output file name");
  if (popVcf.empty()) throw InvalidArgument(name + ": must provide population vcf name");
  if (genotypeVcf.empty()) throw InvalidArgument(name + ": must provide genotype vcf name");
  // Sets the length of every site's curve. All curves must share it, since done adds them up
  // element by element.
  bins = binCount(precision);
  if (bins == 0) throw InvalidArgument(name + ": invalid precision " + precisionText);
  modes = 1 << Traversal;
  // The order of this list matters: categoryOf returns the read group's sampleIndex or index, and
  // scoreSites compares that number with a position in categories.
  if (const ReadFileHeader* h = ctx->reads->getHeader()) {
    if (type == SAMPLE)
      for (const char* s : h->samples) categories.emplace_back(s);
    else if (type == READGROUP)
      for (const ReadGroup& rg : h->readGroups) categories.emplace_back(rg.id ? rg.id : "");
  }
  // META pools all reads in one category, number 0, whatever the header holds.
  if (type == META) categories.assign(1, "META");
}

ContaminationAssessment::~ContaminationAssessment() = default;

// Owns the site records still listed in sites and the part file on disk. merge empties the lists
// it has taken over, so those records are not deleted here a second time.
ContaminationAssessment::Result::~Result() {
  for (auto& v : sites)
    for (ContaminationData* d : v) delete d;
  if (!partPath.empty()) unlink(partPath.c_str());
}

// Number of curve points for a precision in percent: 0.1 gives ceil(100 / 0.1) + 1 = 1001. Returns
// 0 for zero, negative or NaN input and for a count that does not fit an int, and the constructor
// turns that 0 into an error.
int ContaminationAssessment::binCount(double p) {
  if (!(p > 0)) return 0;
  const double n = std::ceil(100.0 / p) + 1;
  if (!(n <= static_cast<double>(INT32_MAX))) return 0;
  return static_cast<int>(n);
}

void ContaminationAssessment::init() {
  Algo::init();
  // A bit mask: bit 0 prints the pileups and curves of scoreSites, bit 1 the sites and estimates
  // of done.
  if (const char* d = getenv("dbglevel")) dbglevel = atoi(d);
  // The engine constructor copies both caches, so they have to exist before newEngine is called.
  popCache = std::make_unique<VCFCache>(popVcf.c_str(), GenomeIndex::Param());
  genotypeCache = std::make_unique<VCFCache>(genotypeVcf.c_str(), GenomeIndex::Param());
  fillTables();
  total = std::make_unique<Result>(categories.size());
  if (!baseReport.empty()) {
    try {
      reportOut.open(name, baseReport, "w");
    } catch (const InvalidArgument& e) {
      // Rethrown as a run error: by this stage the command line has already been accepted.
      throw RuntimeError(e.what());
    }
    fputs(kReportHeader, reportOut.f);
  }
}

Algo::Engine* ContaminationAssessment::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---- site texts ------------------------------------------------------------

bool ContaminationAssessment::parsePopulationFrequency(const char* info, const std::string& pop, Population& out) {
  // Reads a text such as CEU={A=0.3,G=0.7}. The first frequency alone is parsed and the second
  // allele is taken to have the rest, so this gives minor A, major G and frequency 0.3; with A=0.7
  // the roles swap and the frequency becomes 1 - 0.7 = 0.3. The result is thus at most 0.5 for
  // frequencies in 0..1. Returns false if the population or a part of the pattern is absent.
  if (pop.empty()) return false;
  const char* from = info;
  const char* brace = nullptr;
  for (;;) {
    const char* at = strstr(from, pop.c_str());
    if (!at) return false;
    const char* b = strchr(at + pop.size(), '{');
    if (!b) return false;
    // The name must start the text or follow a semicolon, with exactly one character between it
    // and the brace. A hit inside a longer name fails this, and the search resumes one character
    // further on.
    if ((at == info || at[-1] == ';') && b == at + pop.size() + 1) {
      brace = b;
      break;
    }
    from = at + 1;
  }
  const char* content = brace + 1;
  const char* close = strchr(content, '}');
  if (!close) return false;
  const char* comma = static_cast<const char*>(memchr(content, ',', static_cast<size_t>(close - content)));
  if (!comma) return false;
  const char* eq = static_cast<const char*>(memchr(content, '=', static_cast<size_t>(comma - content)));
  if (!eq) return false;
  const char x = content[0], y = comma[1];
  double f = strtod(eq + 1, nullptr);
  if (f > 0.5) {
    out.major = x;
    out.minor = y;
    f = 1 - f;
  } else {
    out.major = y;
    out.minor = x;
  }
  out.frequency = f;
  return true;
}

// Finds the position of GT among the colon-separated keys of format, then takes the field at that
// position from the first sample column. With GT:DP and 1/1:30 it returns true. The field is
// compared as exact text, so 0/1 and 1|1 both give false, as does a missing key or field.
bool ContaminationAssessment::isHomAltGenotype(const char* format, const char* samples) {
  int gt = -1, k = 0;
  for (const char* p = format;; ++k) {
    const char* e = strchr(p, ':');
    const size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
    if (len == 2 && p[0] == 'G' && p[1] == 'T') {
      gt = k;
      break;
    }
    if (!e) break;
    p = e + 1;
  }
  if (gt < 0) return false;
  // Later sample columns are cut off here, so that the colon searches below cannot run into them.
  const char* tab = strchr(samples, '\t');
  const char* end = tab ? tab : samples + strlen(samples);
  const char* p = samples;
  for (int i = 0; i < gt; ++i) {
    const char* c = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (!c) return false;
    p = c + 1;
  }
  const char* c = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
  const size_t len = static_cast<size_t>((c ? c : end) - p);
  return len == 3 && !memcmp(p, "1/1", 3);
}

void ContaminationAssessment::SparseEvents::init(uint32_t s, uint32_t e, const std::vector<uint32_t>& loci) {
  l_s = s;
  l_e = e;
  counts.assign(static_cast<size_t>(e - s) + 1, 0);
  event_locus.clear();
  for (uint32_t l : loci) {
    if (l < s || l >= e) continue;
    event_locus.push_back(l);
    counts[l - s + 1] = 1;
  }
  for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
}

// ---- engine ----------------------------------------------------------------

ContaminationAssessment::Engine::Engine(const AlgoContext& c, ContaminationAssessment* a)
    : Algo::Engine(c, a),
      ca(a),
      pop(std::make_unique<VCFCache>(*a->popCache)),
      geno(std::make_unique<VCFCache>(*a->genotypeCache)) {}

// Closes the part file when the engine is dropped before done; done sets part to null once it
// takes the file over.
ContaminationAssessment::Engine::~Engine() {
  if (part) fclose(part);
}

void ContaminationAssessment::Engine::init() {
  Algo::Engine::init();
  pop->setContig(ctx->shard.contig);
  geno->setContig(ctx->shard.contig);
  result = std::make_unique<Result>(ca->categories.size());
  if (!ca->baseReport.empty()) {
    // The path is stored in the result before the file is opened, so the result's destructor
    // removes the file on failure as well as after the merge.
    result->partPath = tempfile(ca->baseReport, 0);
    part = fopen(result->partPath.c_str(), "w");
    if (!part)
      throw RuntimeError(ca->name + ": cannot open file " + result->partPath + ", " + strerror(errorCode()));
  }
}

// Without a read group the answer is -1, which equals no category number, so such reads count for
// META alone.
int ContaminationAssessment::Engine::categoryOf(const Read& r) const {
  if (ca->type == META) return 0;
  if (!r.rg) return -1;
  return ca->type == SAMPLE ? r.rg->sampleIndex : r.rg->index;
}

// Handles one window [first, end). In flags, bit 0 marks a position with a usable population
// record and bit 1 one that is also homozygous alternate. The population pass must come first, as
// the genotype pass accepts positions with bit 0 alone.
void ContaminationAssessment::Engine::exec(Locus first, Locus end) {
  static ResourceProfiler::Counter* execCtr = ResourceProfiler::counter("Engine_exec");
  ResourceProfiler::Timer execTimer(execCtr);
  regionStart = end;
  if (end <= first) return;
  const size_t width = static_cast<size_t>(end - first);
  // Counted ahead of the early returns, so windows without reads or sites still add their width.
  result->loci += width;
  flags.assign(width, 0);
  info.assign(width, LocusInfo());
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer t(ctr);
    // Positions that getSequence does not write keep the N.
    ref.assign(width, 'N');
    ctx->reference->getSequence(ctx->shard.contig, first, end, ref.data());
    for (size_t i = 0; i < width; ++i) info[i].ref = ref[i];
  }
  std::list<Read*> reads;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch");
    ResourceProfiler::Timer t(ctr);
    ctx->reads->fetch(first, end, ca->readFlagMask, reads);
  }
  // Sites are counted below this point, so a window without reads adds nothing to populationSites
  // or homozygousSites, the totals that decide the exit status in done.
  if (reads.empty()) return;
  // Accepts records with a single-character REF and ALT that start inside the window. The window
  // test also protects the subtraction e->start - first, whose result indexes flags and info.
  auto usable = [&](const VCFCache::Event* e) {
    return e->start >= 0 && static_cast<Locus>(e->start) >= first && static_cast<Locus>(e->start) < end &&
           e->columnCount >= 6 && oneBase(e->column(VCFCache::Event::kRef)) &&
           oneBase(e->column(VCFCache::Event::kAlt));
  };
  events.clear();
  pop->advance(first, end);
  pop->fetch(first, end, events);
  for (const VCFCache::Event* e : events) {
    Population p;
    if (!usable(e) || !parsePopulationFrequency(e->column(VCFCache::Event::kInfo), ca->population, p)) continue;
    LocusInfo& li = info[static_cast<size_t>(e->start) - first];
    // If several records share a position, the last one parsed supplies the alleles, while
    // populationSites counts each of them.
    li.major = p.major;
    li.minor = p.minor;
    li.maf = p.frequency;
    flags[static_cast<size_t>(e->start) - first] |= 1;
    ++result->populationSites;
  }
  events.clear();
  geno->advance(first, end);
  geno->fetch(first, end, events);
  for (const VCFCache::Event* e : events) {
    if (!usable(e) || e->columnCount < 8) continue;
    const size_t k = static_cast<size_t>(e->start) - first;
    if (!(flags[k] & 1)) continue;
    if (!isHomAltGenotype(e->column(VCFCache::Event::kFormat), e->column(VCFCache::Event::kSamples))) continue;
    flags[k] |= 2;
    ++result->homozygousSites;
    // Compared later with the population's minor allele, in scoreSites.
    info[k].gtAlt = e->column(VCFCache::Event::kAlt)[0];
  }
  // Scanning flags from left to right yields ascending positions without repeats, as
  // SparseEvents::init requires.
  eventLoci.clear();
  for (size_t k = 0; k < width; ++k)
    if (flags[k] & 2) eventLoci.push_back(static_cast<uint32_t>(first + k));
  sparse.init(first, end, eventLoci);
  // Grows but never shrinks, which keeps the buffers for later windows. Its size can exceed the
  // number of sites, so loops over sites must go by event_locus.
  if (observations.size() < eventLoci.size()) observations.resize(eventLoci.size());
  for (size_t i = 0; i < eventLoci.size(); ++i) {
    observations[i].clear();
    observations[i].reserve(kObservationRoom);
  }
  if (eventLoci.empty()) return;
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("calcReadEst");
  ResourceProfiler::Timer t(ctr);
  collectObservations(reads, first, end);
  scoreSites(first);
}

// Files each read base that lies on a marked site under that site's index. The running counts of
// sparse give the range of sites inside an alignment block directly, so blocks without sites cost
// two lookups.
void ContaminationAssessment::Engine::collectObservations(const std::list<Read*>& reads, Locus first, Locus end) {
  for (const Read* rp : reads) {
    const Read& r = *rp;
    Locus ws = std::max(first, r.pos), we = std::min(end, r.end);
    // Equal counts at both ends mean that the read spans no site, and it is passed over before its
    // alignment is walked.
    if (ws >= we || sparse.getEventCntBefore(we) == sparse.getEventCntBefore(ws)) continue;
    // The bounds are tested again after this call because the read's window may have become empty.
    ContaminationModel::clipShortFragment(r, ws, we);
    if (ws >= we) continue;
    const uint8_t* bases = nullptr;
    const bool good = r.mapq >= ca->minMapQual;
    Read::Alignment a;
    r.beginAlignment(a, ws, we, Read::SNP | Read::DEL);
    while (r.nextAlignment(a)) {
      const Locus s = std::max(a.sloc, ws), e = std::min(a.eloc, we);
      // A deleted stretch has no read base to record.
      if (s >= e || a.type == Read::DEL) continue;
      uint64_t i = sparse.getEventCntBefore(s);
      const uint64_t last = sparse.getEventCntBefore(e);
      if (i == last) continue;
      // Fetched at the first site the read covers and reused for its later blocks.
      if (!bases) bases = r.getBases();
      for (; i < last; ++i) {
        const uint32_t l = sparse.event_locus[i];
        // Distance into the block plus the block's start in the read: with sloc 1000, soff 5 and l
        // 1003 the base is at offset 8.
        const int off = a.soff + static_cast<int>(l - a.sloc);
        const uint8_t q = r.quals[off];
        // Bases that miss a quality limit are stored too, with flag bit 0 clear: the first debug
        // pileup shows them, and scoreSites leaves them out of its counts.
        observations[i].push_back({rp, acgtIndex[bases[off]], q,
                                   static_cast<uint8_t>(q >= ca->minBaseQual && good ? 1 : 0), bases[off]});
      }
    }
  }
}

namespace {
// Holds the lock of standard error while switched on.
struct DebugLock {
  explicit DebugLock(bool on) : on(on) {
    // The stream lock is recursive, so the printing calls made by the holding thread do not block
    // on it.
    if (on) flockfile(stderr);
  }
  ~DebugLock() {
    if (on) funlockfile(stderr);
  }
  // A copy would release the lock a second time.
  DebugLock(const DebugLock&) = delete;
  DebugLock& operator=(const DebugLock&) = delete;
  bool on;
};
}  // namespace

// Debug print of observations (all of them, or only those with flag bit 1):
// one line per observation, sorted as text, then their number.
void ContaminationAssessment::Engine::printPileup(const std::vector<BaseObservation>& obs, bool countedOnly) {
  debugLines.clear();
  char line[512];
  for (const BaseObservation& o : obs) {
    if (countedOnly && !(o.flags & 2)) continue;
    snprintf(line, sizeof line, "%s %d %d %d", o.read->name ? o.read->name : "", static_cast<int>(o.read->mapq),
             static_cast<int>(o.letter), static_cast<int>(o.qual));
    debugLines.emplace_back(line);
  }
  std::sort(debugLines.begin(), debugLines.end());
  for (const std::string& l : debugLines) {
    fputs(l.c_str(), stderr);
    fputc('\n', stderr);
  }
  fprintf(stderr, "Total cnt = %lu\n", static_cast<unsigned long>(debugLines.size()));
}

// Makes at most one ContaminationData per site and category and hands it to the result. Expects
// observations, sparse and info as exec filled them for the window that begins at first.
void ContaminationAssessment::Engine::scoreSites(Locus first) {
  const size_t ncat = ca->categories.size();
  const bool report = part || (ca->dbglevel & 1);
  const bool debug = ca->dbglevel & 1;
  // Per distinct (allele kind, quality): the count and its curve terms.
  std::map<std::pair<int, int>, uint64_t> groups;
  for (size_t ev = 0; ev < sparse.event_locus.size(); ++ev) {
    std::vector<BaseObservation>& obs = observations[ev];
    if (obs.empty()) continue;
    const uint32_t locus = sparse.event_locus[ev];
    const LocusInfo& li = info[locus - first];
    // One event's debug text stays together when several threads print.
    DebugLock lock(debug);
    if (debug) {
      fprintf(stderr, "Locus: %d\norg pileup:\n", static_cast<int>(locus + 1));
      printPileup(obs, false);
    }
    for (size_t cat = 0; cat < ncat; ++cat) {
      uint64_t count[4] = {0, 0, 0, 0}, k = 0;
      for (BaseObservation& o : obs) {
        // Bit 1 means counted for the current category. It is cleared first because the same
        // observations are gone through again for the next category.
        o.flags &= static_cast<uint8_t>(~2u);
        if (o.base > 3 || !(o.flags & 1)) continue;
        if (categoryOf(*o.read) != static_cast<int>(cat)) continue;
        o.flags |= 2;
        ++count[o.base];
        ++k;
      }
      if (debug) {
        fprintf(stderr, "Category: %s\nfiltered pileup:\n", ca->categories[cat].c_str());
        printPileup(obs, true);
      }
      if (static_cast<int64_t>(k) < ca->minDepth) continue;
      // Counts pairs of site and category with enough depth, before the allele check below. A run
      // whose sites all fail that check therefore ends in done with status 4, not 3.
      ++result->coveredSites;
      // The curve treats the minor allele as the sample's own base, which holds only where the
      // sample's homozygous alternate is that allele.
      if (li.minor != li.gtAlt) continue;
      if (report) {
        char line[1024];
        snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n",
                 ca->categories[cat].c_str(), ctx->shard.contig, static_cast<int>(locus + 1), li.ref, li.major,
                 li.minor, li.minor, li.minor, li.maf, static_cast<int>(count[acgtIndex[static_cast<uint8_t>(li.major)] & 3]),
                 static_cast<int>(count[acgtIndex[static_cast<uint8_t>(li.minor)] & 3]), static_cast<int>(count[0]),
                 static_cast<int>(count[1]), static_cast<int>(count[2]), static_cast<int>(count[3]));
        if (ca->dbglevel & 1) fputs(line, stderr);
        if (part && fputs(line, part) < 0)
          throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", ca->name.c_str(),
                                     result->partPath.c_str(), strerror(errorCode())));
      }
      auto* d = new ContaminationData;
      d->contig = ctx->shard.contig;
      d->locus = locus;
      d->curve.assign(static_cast<size_t>(ca->bins), 0.0);
      const uint8_t minorIdx = acgtIndex[static_cast<uint8_t>(li.minor)];
      const uint8_t majorIdx = acgtIndex[static_cast<uint8_t>(li.major)];
      // Bases of equal kind and quality have the same likelihood, so they are counted first and
      // added in one pass: 40 minor bases of quality 30 cost one walk over the curve. The map's
      // sorted keys also make the order of the floating-point sums independent of the read order.
      groups.clear();
      for (const BaseObservation& o : obs) {
        if (!(o.flags & 2)) continue;
        // Kind 0 is the minor allele, kind 1 the major. Counted bases of neither kind stay out of
        // the curve and end up in other.
        if (o.base == minorIdx) ++groups[{0, o.qual}];
        else if (o.base == majorIdx) ++groups[{1, o.qual}];
      }
      const double maf = li.maf;
      for (const auto& [key, cnt] : groups)
        addToCurve(d->curve, key.first == 0, phredErrorTable[static_cast<size_t>(key.second)], maf,
                   static_cast<double>(cnt));
      d->basesMatching = minorIdx < 4 ? count[minorIdx] : 0;
      d->basesMismatching = majorIdx < 4 ? count[majorIdx] : 0;
      d->other = k - d->basesMatching - d->basesMismatching;
      d->p = mismatchProbability(d->basesMatching, d->basesMismatching);
      if (debug) {
        fprintf(stderr, "pop fit: %1.4f\n", maf);
        for (double v : d->curve) fprintf(stderr, "%1.4f,", v);
        fputc('\n', stderr);
      }
      result->sites[cat].push_back(d);
      ++result->scoredSites;
    }
  }
}

// Closes the part file and passes ownership of the result to the caller. A write error may surface
// only when the buffer is flushed, so both ferror and the return value of fclose are checked.
Algo::Result* ContaminationAssessment::Engine::done() {
  if (part) {
    FILE* f = part;
    // Cleared before the close, so that the destructor does not close the file again if this
    // method throws.
    part = nullptr;
    int err = ferror(f) ? errorCode() : 0;
    if (fclose(f) != 0 && !err) err = errorCode();
    if (err)
      throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", ca->name.c_str(), result->partPath.c_str(),
                                 strerror(err)));
  }
  return result.release();
}

// ---- merge and estimate ----------------------------------------------------

void ContaminationAssessment::merge(const Shard&, Algo::Result* r) {
  if (!r) return;
  std::unique_ptr<Result> res(static_cast<Result*>(r));
  total->loci += res->loci;
  total->populationSites += res->populationSites;
  total->homozygousSites += res->homozygousSites;
  total->coveredSites += res->coveredSites;
  total->scoredSites += res->scoredSites;
  for (size_t c = 0; c < res->sites.size() && c < total->sites.size(); ++c) {
    total->sites[c].insert(total->sites[c].end(), res->sites[c].begin(), res->sites[c].end());
    // The records now belong to total; without this clear, the destructor of res would delete them
    // as well.
    res->sites[c].clear();
  }
  if (res->partPath.empty() || !reportOut.f) return;
  FILE* in = fopen(res->partPath.c_str(), "r");
  if (!in)
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", name.c_str(), res->partPath.c_str(),
                               strerror(errorCode())));
  // Declared after res and hence destroyed before it: the file is closed first and unlinked
  // afterwards.
  std::unique_ptr<FILE, int (*)(FILE*)> guard(in, fclose);
  std::vector<char> buf(16384);
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), in)) > 0)
    if (fwrite(buf.data(), 1, got, reportOut.f) != got)
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), baseReport.c_str(),
                                 strerror(errorCode())));
}

// Adds count times the log chance of seeing this base at each contamination share F. The sample
// itself carries the minor allele; a foreign base is minor with chance maf, and a misread gives
// one particular other base with chance e / 3. For e = 0.01, maf = 0.2 and F = 0.1, a minor base
// has chance 0.9 * 0.99 + 0.1 * (0.198 + 0.0027) = 0.911, a major one 0.003 + 0.1 * (0.0007 +
// 0.792) = 0.082.
void ContaminationAssessment::addToCurve(std::vector<double>& curve, bool minor, double e, double maf, double count) {
  const size_t n = curve.size();
  for (size_t l = 0; l < n; ++l) {
    // Index 0 is full contamination and the share falls as l grows, to 1/n at the last index; zero
    // itself is not on the grid.
    const double F = 1.0 - static_cast<double>(l) / static_cast<double>(n);
    const double v = minor ? (1 - F) * (1 - e) + F * ((1 - e) * maf + (1 - maf) * e / 3)
                           : (1 - F) * e / 3 + F * ((e / 3) * maf + (1 - maf) * (1 - e));
    curve[l] += count * std::log(v);
  }
}

// Chance that the true mismatch fraction exceeds 0.5, given the counts and a uniform prior. No
// bases give 0.5; four mismatches and no match give 1 - 0.5^5 = 0.969, which passes a trim
// threshold of 0.95, while three give 0.9375 and do not.
double ContaminationAssessment::mismatchProbability(uint64_t matching, uint64_t mismatching) {
  return 1.0 - boost::math::ibeta(static_cast<double>(mismatching) + 1, static_cast<double>(matching) + 1, 0.5);
}

// Highest p first, so the trimming candidates are at the front. The stable sort keeps sites with
// equal p in the order of the input.
std::vector<const ContaminationAssessment::ContaminationData*> ContaminationAssessment::sortByP(
    const std::vector<ContaminationData*>& sites) {
  std::vector<const ContaminationData*> sorted(sites.begin(), sites.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ContaminationData* a, const ContaminationData* b) { return a->p > b->p; });
  return sorted;
}

// Needs the order made by sortByP, since it stops at the first site below the threshold. The
// fraction is an upper limit, rounded down: at 0.01, 250 sites allow 2 to be dropped and 99 sites
// none.
size_t ContaminationAssessment::trimCount(const std::vector<const ContaminationData*>& sorted, double trimFrac,
                                          double trimThresh) {
  const size_t limit = static_cast<size_t>(std::floor(static_cast<double>(sorted.size()) * trimFrac));
  size_t dropped = 0;
  while (dropped < limit && dropped < sorted.size() && sorted[dropped]->p >= trimThresh) ++dropped;
  return dropped;
}

// Returns pointers to records that still belong to sites, which is left unchanged. done performs
// the same two steps itself and can print the dropped sites in between.
std::vector<const ContaminationAssessment::ContaminationData*> ContaminationAssessment::trim(
    const std::vector<ContaminationData*>& sites, double trimFrac, double trimThresh) {
  std::vector<const ContaminationData*> sorted = sortByP(sites);
  sorted.erase(sorted.begin(), sorted.begin() + static_cast<long>(trimCount(sorted, trimFrac, trimThresh)));
  return sorted;
}

// Turns the summed log-likelihoods into normalized weights, then into a best value and an interval
// holding at least 95% of the weight. S needs at least one element. Among equal maxima the lowest
// index wins, which is the highest contamination.
ContaminationAssessment::Estimate ContaminationAssessment::estimate(const std::vector<double>& S) {
  const size_t n = S.size();
  Estimate out;
  size_t m = 0;
  for (size_t l = 1; l < n; ++l)
    if (S[l] > S[m]) m = l;
  out.best = m;
  std::vector<double> w(n);
  double sum = 0;
  // Subtracting the maximum keeps exp from underflowing to 0 in all bins when the logs are large
  // and negative. The best bin becomes exactly 1, so the sum is at least 1 and the division below
  // is sound for finite input.
  for (size_t l = 0; l < n; ++l) sum += w[l] = std::exp(S[l] - S[m]);
  for (double& x : w) x /= sum;
  out.total = sum;
  // Bin index to percent, matching F in addToCurve: with n = 1001, index 0 is 100 and index 1000
  // about 0.1.
  auto c = [&](size_t l) { return 100.0 * static_cast<double>(n - l) / static_cast<double>(n); };
  out.contamination = c(m);
  // One bin holds enough weight, so the interval is a single bin wide. With n = 1001 and m = 950
  // it runs from 5.095 to 5.195; for m = 0 the bound k = 1 keeps k - 1 from wrapping around.
  if (w[m] >= 0.95) {
    const size_t k = std::max<size_t>(m, 1);
    out.low = c(k);
    out.high = c(k - 1);
    out.weights = std::move(w);
    return out;
  }
  size_t lo = m, hi = m;
  double mass = w[m];
  // Widens the interval on the side whose edge bin weighs more, a tie going to the lower index,
  // and on the other side once one end is reached. Weights 0.1, 0.5, 0.3, 0.1 with m = 1 take
  // index 0, then 2, then 3, as the mass goes 0.5, 0.6, 0.9, 1.0. The throw is reached when no bin
  // is left and the mass is still short.
  while (mass < 0.95) {
    if (lo == 0 || (hi + 1 < n && !(w[lo] >= w[hi]))) {
      if (hi + 1 >= n) throw RuntimeError("error in compute contanmination error bar");
      mass += w[++hi];
    } else if (hi + 1 >= n) {
      mass += w[--lo];
    } else {
      mass += w[--lo];
    }
  }
  // Contamination falls as the index rises, so the upper index gives the low bound.
  out.low = c(hi);
  out.high = c(lo);
  out.weights = std::move(w);
  return out;
}

void ContaminationAssessment::done() {
  if (ctx->mode == Help) return;
  TableOutput out;
  try {
    out.open(name, outputPath, "w");
  } catch (const InvalidArgument&) {
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", name.c_str(), outputPath.c_str(),
                               strerror(errorCode())));
  }
  fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
        "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
        out.f);
  // Ends the run on either path and frees the totals and caches, so nothing may read total after
  // it. An exit status that is already set is kept.
  auto finish = [&](int status) {
    // A run without an estimate leaves no table that looks complete.
    if (status) {
      out.discard();
      reportOut.discard();
    } else {
      out.close();
      if (reportOut.f) reportOut.close();
    }
    total.reset();
    popCache.reset();
    genotypeCache.reset();
    if (status && !exitStatus) exitStatus = status;
  };
  // The three checks follow the order in which sites are filtered, so the status names the
  // earliest stage that left nothing.
  if (total->populationSites == 0) {
    logger().write(Logger::kWarning, "no valid site having variant for population %s", population.c_str());
    return finish(1);
  }
  if (total->homozygousSites == 0) {
    logger().write(Logger::kWarning, "no valid hom variant site from genotype vcf");
    return finish(2);
  }
  if (total->coveredSites == 0) {
    logger().write(Logger::kWarning, "no valid site with enough read coverage");
    return finish(3);
  }
  int lines = 0;
  for (size_t cat = 0; cat < categories.size(); ++cat) {
    std::vector<ContaminationData*>& sites = total->sites[cat];
    const std::string& cname = categories[cat];
    if (sites.empty()) {
      logger().write(Logger::kWarning, "no valid sites for category %s", cname.c_str());
      continue;
    }
    uint64_t bases = 0;
    // Bases that are neither allele are not counted towards the minimum, just as they add nothing
    // to the curves.
    for (const ContaminationData* d : sites) bases += d->basesMatching + d->basesMismatching;
    if (bases < static_cast<uint64_t>(std::max(minBasecount, 0))) {
      logger().write(Logger::kWarning, "cnt of total valid bases (%d) is smaller than %d for category %s",
                     static_cast<int>(bases), minBasecount, cname.c_str());
      continue;
    }
    const bool debug = dbglevel & 2;
    auto site = [](const char* what, const ContaminationData* d) {
      fprintf(stderr, "%s{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", what, d->contig,
              static_cast<int>(d->locus + 1), static_cast<unsigned long>(d->basesMatching),
              static_cast<unsigned long>(d->basesMismatching), d->p);
    };
    if (debug) {
      fputs("site_results:\n", stderr);
      for (const ContaminationData* d : sites) site("", d);
    }
    // Holds pointers only; the records stay with total until finish releases it.
    std::vector<const ContaminationData*> kept = sortByP(sites);
    const size_t dropped = trimCount(kept, trimFrac, trimThresh);
    for (size_t i = 0; debug && i < dropped; ++i) {
      const ContaminationData* d = kept[i];
      const double all = static_cast<double>(d->basesMatching + d->basesMismatching);
      fprintf(stderr,
              "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, mismatchFraction=%1.1f, "
              "p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
              d->contig, static_cast<int>(d->locus + 1), static_cast<unsigned long>(d->basesMatching),
              static_cast<unsigned long>(d->basesMismatching), all > 0 ? d->basesMismatching / all : NAN, d->p,
              trimThresh, d->p);
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(dropped));
    // Adding log-likelihoods multiplies the sites' likelihoods, which treats the sites as
    // independent observations of one contamination level.
    std::vector<double> S(static_cast<size_t>(bins), 0.0);
    for (const ContaminationData* d : kept) {
      if (debug) site("accumulate ", d);
      for (size_t l = 0; l < S.size(); ++l) S[l] += d->curve[l];
    }
    const Estimate e = estimate(S);
    if (debug) {
      fprintf(stderr, "total=%3.6f maxIndex=%lu normalized bins:\n", e.total, static_cast<unsigned long>(e.best));
      for (double w : e.weights) fprintf(stderr, "%3.6f\t", w);
      fputc('\n', stderr);
    }
    char line[1024];
    // The population_fit column is a fixed n/a, and the sites column gives the number left after
    // trimming.
    snprintf(line, sizeof line, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", cname.c_str(), population.c_str(),
             "n/a", e.contamination, e.high - e.low, e.low, e.high, static_cast<int>(kept.size()));
    fputs(line, out.f);
    if (dbglevel & 2) fputs(line, stderr);
    ++lines;
  }
  // Status 4 means that every category was skipped, for lack of sites or of bases; one written
  // line is enough for the table to be kept.
  finish(lines == 0 ? 4 : 0);
}
