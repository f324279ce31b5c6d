/*
 * Two algorithms work on short tandem repeats: one learns how read copy counts scatter in a repeat
 * context and writes a model, the other genotypes repeat length changes with it. Both load
 * reference and reads through RepeatStep, find the repeats of a range and measure the reads at
 * each site. The modeler's engines gather histograms from sites that look like the reference;
 * merge() joins them and done() fits them. The caller needs its model text before init(), then
 * turns measured lengths into alleles, read likelihoods and genotypes. A step's firstLive only
 * moves forward, so sites are visited in ascending order.
 */
#include "algo/vcall/hifihp/HiFiHP.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "base/jsonparse.h"
#include "base/strutil.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/modeldata.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/filehandle.h"
#include "readdata/flagfilter.h"
#include "readdata/iohandle.h"

using RepeatUtils::Measure;
using RepeatUtils::MeasureResult;
using RepeatUtils::Repeat;

namespace {

TemplateAlgoBuilder<HiFiHPModeler> modelerBuilder("RepeatModel");
TemplateAlgoBuilder<HiFiHPCaller> callerBuilder("FerrovarHP");

// The columns are the long name, the argument rule (0 none, 1 required, 2 optional), the short
// letter and the help text. The row of nulls ends the table.
const OptionSet::Entry kModelerOptions[] = {
    {"detail", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 1)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 5)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_decay", 1, 0, nullptr},
    {"min_group_count", 1, 0, nullptr},
    {"phased", 2, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"repeat_extension", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {nullptr, 0, 0, nullptr},
};

// Options a model bundle may set: tuning only, never a path or an action.
const std::vector<std::string> kModelerBundleOptions = {
    "max_repeat_unit_size", "min_repeat_count", "max_repeat_count", "min_map_qual", "min_decay",
    "min_group_count",      "phased",           "read_flag_mask",   "repeat_extension"};

const OptionSet::Rows kCallerOptions = OptionSet::compose({
    VariantCallAlgo::annotationRows(),
    VariantCallAlgo::confidenceRows(nullptr),
    {
        {"genotype_model", 1, 0, nullptr},
        {"beta", 1, 0, nullptr},
        {"lambda", 1, 0, nullptr},
        {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 1)"},
        {"min_repeat_count", 1, 0, "Minimum repeat count (default: 5)"},
        {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
        {"merge", 0, 0, nullptr},
        {"min_map_qual", 1, 0, nullptr},
        {"pcr_indel_model", 1, 0, nullptr},
        {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
        {"read_flag_mask", 1, 0, nullptr},
        {"indel_heterozygosity", 1, 0, nullptr},
        {"snp_heterozygosity", 1, 0, nullptr},
        {"known_sites", 1, 'k', nullptr},
        {"model_param", 1, 0, nullptr},
        {"repeat_model", 1, 0, "Repeat model file from RepeatModel (required)"},
        {"repeat_stat", 1, 0, nullptr},
    },
});

// The same rule holds here: known_sites, repeat_model, model_param, repeat_stat and merge can be
// given on the command line but not by a bundle.
const std::vector<std::string> kCallerBundleOptions = {
    "annotation",   "call_conf",       "emit_conf",        "emit_mode",    "genotype_model",
    "beta",         "lambda",          "max_repeat_unit_size", "min_repeat_count", "max_repeat_count",
    "min_map_qual", "ploidy",          "read_flag_mask",   "indel_heterozygosity", "snp_heterozygosity"};


// The option's long name from the parser's answer; empty for an unknown one.
std::string optionName(const OptionSet& opts, int c, int idx) {
  // A zero answer means a long option without a letter, found by its index. Other answers are
  // looked up by letter.
  if (c == 0) return opts.getEntries()[static_cast<size_t>(idx)].name;
  for (const OptionSet::Entry& e : opts.getEntries())
    if (e.letter && e.letter == c) return e.name;
  return "";
}

// The long name of the next option into opt; false after the last. An
// unknown option ends with "<name>: invalid option".
bool nextOption(OptionSet& opts, int argc, char** argv, const std::string& name, std::string& opt) {
  int idx = 0;
  const int ch = opts.parse(argc, argv, &idx);
  if (ch == -1) return false;
  // An empty name stands for both a parse error and a letter that no entry has, so one test below
  // covers the two.
  opt = ch == '?' ? "" : optionName(opts, ch, idx);
  if (opt.empty()) {
    opts.reset();
    throw InvalidArgument(name + ": invalid option");
  }
  return true;
}

// The rows both algorithms share, with their checks; false when opt is none
// of them.
template <class Params>
bool sharedRow(const std::string& name, const std::string& opt, const char* arg, Params& params,
               std::vector<std::string>& knownSites) {
  if (opt == "max_repeat_unit_size") {
    const long v = optionInt(name, opt, arg);
    if (v < 1 || v > RepeatUtils::kMaxUnit) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
    params.U = static_cast<int>(v);
  } else if (opt == "min_repeat_count" || opt == "max_repeat_count") {
    const long v = optionInt(name, opt, arg);
    if (v < 3 || v > INT32_MAX) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
    (opt == "min_repeat_count" ? params.Cmin : params.Cmax) = static_cast<unsigned>(v);
  } else if (opt == "min_map_qual") {
    const long v = optionInt(name, opt, arg);
    // The cast to unsigned turns a negative value into a very large one, so a single comparison
    // rejects both ends.
    if (static_cast<unsigned long>(v) > 255) throw InvalidArgument(name + ": invalid min_map_qual " + arg);
    params.MQmin = static_cast<decltype(params.MQmin)>(v);
  } else if (opt == "read_flag_mask") {
    params.readFlagMask = static_cast<uint32_t>(
        parseReadFlagMask(static_cast<int>(params.readFlagMask), arg, static_cast<int>(params.fixedFlagBits)));
  } else if (opt == "known_sites") {
    knownSites.push_back(arg);
  } else {
    return false;
  }
  return true;
}

// Called after all options are read, since the two counts may come in either order. Equal counts
// are allowed.
void checkRepeatCounts(const std::string& name, unsigned Cmin, unsigned Cmax) {
  if (Cmax >= Cmin) return;
  char text[96];
  snprintf(text, sizeof text, ": max_repeat_count smaller than min_repeat_count (%u < %u)", Cmax, Cmin);
  throw InvalidArgument(name + text);
}

void checkInputs(const AlgoContext& ctx, const std::string& name) {
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(name + ": Missing reference");
    throw InvalidArgument(name + ": Missing reference and bam input");
  }
  if (!ctx.reads) throw InvalidArgument(name + ": Missing bam input");
}

// Opens each known sites file in the order given and refuses one whose contigs do not fit the
// reference.
void openKnownSites(const AlgoContext& ctx, const std::string& name, const std::vector<std::string>& paths,
                    std::vector<std::unique_ptr<VCFCache>>& caches) {
  if (paths.empty()) return;
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  if (ctx.reference) ctx.reference->getContigs(contigs, byName);
  for (const std::string& p : paths) {
    auto c = std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param());
    if (ctx.reference && !c->checkContigs(contigs, byName, false))
      throw InvalidArgument(name + ": contigs in vcf " + p + " are not compatible with the reference");
    caches.push_back(std::move(c));
  }
}

}  // namespace

// ---------------------------------------------------------------- step

bool RepeatStep::load(const AlgoContext& ctx, Locus a, Locus b, int U, int Cmin, int Cmax, int E, uint32_t mask,
                      bool wantHaps) {
  (void)Cmin;
  // The window reaches U + E bases to the left of a and E + U * Cmax to the right of b, so a
  // repeat that starts near b can be followed up to the maximum count. With U = 1, Cmax = 100 and
  // E = 5 it runs from a - 6 to b + 105. The sums are made in 64 bits and then limited to what a
  // Locus can hold.
  const int64_t margin = static_cast<int64_t>(U) + E;
  const Locus ws = static_cast<int64_t>(a) < margin ? 0 : static_cast<Locus>(a - margin);
  const int64_t want = static_cast<int64_t>(b) + E + static_cast<int64_t>(U) * Cmax;
  const Locus we = static_cast<Locus>(std::min<int64_t>(want, std::numeric_limits<Locus>::max()));
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer timer(counter);
    bases.resize(we - ws);
    const int got = ctx.reference->getSequence(ctx.shard.contig, ws, we, bases.data());
    // Without reference or reads there is nothing to do. On false the step may still hold data of
    // the range before, so the caller must not go on with it.
    if (got < 1) return false;
    // Near the contig end fewer bases come back than asked for. The window is set from the number
    // received.
    bases.resize(static_cast<size_t>(got));
    // Lower-case reference bases are raised so that they compare equal to upper-case ones.
    for (char& c : bases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The window points into bases, so it is set after the last resize and holds until the next
    // load.
    window = RepeatUtils::Window{bases.data(), ws, ws + static_cast<Locus>(got)};
  }
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch");
    ResourceProfiler::Timer timer(counter);
    fetched.clear();
    ctx.reads->fetch(a, b, mask, fetched);
    if (fetched.empty()) return false;
    reads.assign(fetched.begin(), fetched.end());
    // The site loops stop at the first read that starts at or after the site, which works only
    // with reads sorted by start.
    std::stable_sort(reads.begin(), reads.end(), [](const Read* x, const Read* y) { return x->pos < y->pos; });
    haps.clear();
    // haps runs parallel to reads and so must be filled after the sort. It stays empty when
    // haplotypes are not wanted.
    if (wantHaps)
      for (const Read* r : reads) haps.push_back(RepeatUtils::haplotypeOf(*r));
  }
  rewind();
  return true;
}

// Puts the per-read cursors and firstLive back to the beginning. A second pass over the same range
// would otherwise miss reads that the first pass had gone by.
void RepeatStep::rewind() {
  cursors.resize(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) cursors[i].reset(*reads[i]);
  firstLive = 0;
}

// Lists the repeats of the range, one entry per locus, then clears those at known sites. Entry i
// belongs to u = a + 1 + i, the locus of the repeat's first base.
void RepeatStep::findRepeats(Locus a, Locus b, int U, int Cmin, int E,
                             std::vector<std::unique_ptr<VCFCache>>& caches) {
  RepeatUtils::findRepeats(window, a, b, U, Cmin, E, repeats);
  for (auto& c : caches) {
    known.clear();
    c->advance(a, b);
    c->fetch(a, b, known);
    for (const VCFCache::Event* e : known) {
      const int64_t p = e->start;
      // A variant is placed on the base before the repeat, so a known start p removes the repeat
      // at p + 1. With a = 1000, an event at 1004 clears entry 4, the repeat at 1005. Events that
      // start outside the range would index outside the vector and are passed over.
      if (p >= static_cast<int64_t>(a) && p < static_cast<int64_t>(b)) repeats[static_cast<size_t>(p - a)].clear();
    }
  }
}

// ---------------------------------------------------------------- modeler

HiFiHPModeler::HiFiHPModeler(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kModelerOptions);
  applyModelFile(*this, &argc, &argv, opts, kModelerBundleOptions);
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "[algo_options]"))) return;
  std::string opt;
  while (nextOption(opts, argc, argv, name, opt)) {
    const char* arg = optarg;
    if (sharedRow(name, opt, arg, params, knownSites)) continue;
    if (opt == "detail") {
      detail = arg;
    } else if (opt == "min_decay") {
      const double v = optionDouble(name, opt, arg);
      // Written as a negated comparison so that NaN is refused along with values below 1.
      if (!(v >= 1.0)) throw InvalidArgument(name + ": invalid min_decay " + arg);
      params.minDecay = v;
    } else if (opt == "min_group_count") {
      const long v = optionInt(name, opt, arg);
      if (v < 0 || v > UINT32_MAX) throw InvalidArgument(name + ": invalid min_group_count " + arg);
      params.minGroupCount = static_cast<unsigned>(v);
    } else if (opt == "phased") {
      // The option without a value turns phasing on. Only a value that begins with 0 turns it off.
      params.phased = !(arg && arg[0] == '0');
    } else if (opt == "repeat_extension") {
      const long v = optionInt(name, opt, arg);
      if (static_cast<unsigned long>(v) > RepeatUtils::kMaxFlank)
        throw InvalidArgument(name + ": invalid repeat_extension " + arg);
      params.E = static_cast<unsigned>(v);
    }
  }
  // optind belongs to the parser's state, so it is read before the reset. What is left must be
  // exactly one argument, the output path.
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  output = argv[rest];
  checkRepeatCounts(name, params.Cmin, params.Cmax);
  checkInputs(c, name);
  RepeatUtils::fillBaseCode();
}

HiFiHPModeler::~HiFiHPModeler() = default;

void HiFiHPModeler::init() {
  Algo::init();
  // In help mode the constructor may have returned before any option was read, so no file is
  // opened.
  if (ctx->mode == Help) return;
  openKnownSites(*ctx, name, knownSites, caches);
}

// Takes ownership of the result. One of another type adds nothing and is still freed.
void HiFiHPModeler::merge(const Shard&, Algo::Result* r) {
  if (!r) return;
  std::unique_ptr<Algo::Result> owned(r);
  if (auto* res = dynamic_cast<HiFiHPModeler::Result*>(r)) stat.merge(res->stat);
}

// Writes the optional detail table first, then fits and writes the model. Both go to a path
// supplied by OutputFile, and finish() is called only once the data has been written and closed
// without error.
void HiFiHPModeler::done() {
  if (ctx->mode == Help) return;
  // Options that select no repeat site at all leave nothing to fit.
  if (stat.empty())
    throw RuntimeError(err_msg("%s: no repeat site passed the read tests with max_repeat_unit_size %d, "
                               "min_repeat_count %u, max_repeat_count %u and min_map_qual %u: no model written",
                               name.c_str(), params.U, params.Cmin, params.Cmax, params.MQmin));
  if (!detail.empty()) {
    OutputFile out;
    try {
      out.open(detail);
    } catch (const RuntimeError&) {
      throw RuntimeError(name + ": Failed open detail file " + detail + ": " + strerror(errno));
    }
    FILE* f = fopen(out.path().c_str(), "w");
    if (!f) throw RuntimeError(name + ": Failed open detail file " + detail + ": " + strerror(errno));
    stat.writeDetail(f);
    const bool bad = ferror(f) != 0;
    // errno is saved because fclose can overwrite it.
    const int err = errno;
    if (fclose(f) != 0 || bad)
      throw RuntimeError(name + ": Failed to write output file " + detail + ": " + strerror(bad ? err : errno));
    out.finish();
  }
  OutputFile out;
  try {
    out.open(output);
  } catch (const RuntimeError&) {
    throw RuntimeError(name + ": Failed open output file " + output + ": " + strerror(errno));
  }
  std::unique_ptr<IOHandle> h(IOHandle::open(out.path().c_str(), "w"));
  if (!h) throw RuntimeError(name + ": Failed open output file " + output + ": " + strerror(errno));
  RepeatUtils::Model fitted;
  stat.fit(fitted, params.minGroupCount, params.minDecay);
  // An empty model is still a valid result: it is written after the warning, and the run does not
  // fail.
  if (fitted.values.empty())
    fprintf(stderr,
            "%s: warning: no repeat context has min_group_count (%u) reads in its fitted window: the model is empty, "
            "and FerrovarHP scores every repeat with its fallback error model\n",
            name.c_str(), params.minGroupCount);
  const bool wrote = fitted.write(h.get());
  // The reason for a failed write is taken before close() and before the handle is released. The
  // close error is used only if there was none earlier.
  std::string why = h->error() ? h->error_text() : "";
  const int closed = h->close();
  if (why.empty() && closed != 0) why = h->error() ? h->error_text() : strerror(errno);
  h.reset();
  if (!wrote || closed != 0) {
    if (why.empty()) why = "write error";
    out.discard();
    throw RuntimeError(name + ": Failed to write output file " + output + ": " + why);
  }
  out.finish();
}

Algo::Engine* HiFiHPModeler::newEngine(const AlgoContext& c) { return new Engine(c, this); }

HiFiHPModeler::Engine::Engine(const AlgoContext& c, HiFiHPModeler* a) : Algo::Engine(c, a), prm(&a->params) {
  // Every engine works on its own copies of the caches, since setContig() and the reads in
  // findRepeats change their position.
  for (auto& k : a->caches) caches.push_back(std::make_unique<VCFCache>(*k));
}

void HiFiHPModeler::Engine::init() {
  Algo::Engine::init();
  for (auto& k : caches) k->setContig(ctx->shard.contig);
}

// Runs one range through load, findRepeats and collect. With phasing the reads are counted twice,
// once for haplotype 1 and once for haplotype 2, and reads assigned to neither are not used.
void HiFiHPModeler::Engine::exec(Locus a, Locus b) {
  const int U = prm->U, E = static_cast<int>(prm->E);
  if (!step.load(*ctx, a, b, U, static_cast<int>(prm->Cmin), static_cast<int>(prm->Cmax), E, prm->readFlagMask,
                 prm->phased))
    return;
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("repeat");
    ResourceProfiler::Timer timer(counter);
    step.findRepeats(a, b, U, static_cast<int>(prm->Cmin), E, caches);
  }
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("stat");
  ResourceProfiler::Timer timer(counter);
  collect(a, b, 1);
  if (prm->phased) {
    // The first pass has moved firstLive and the cursors to the end of the range.
    step.rewind();
    collect(a, b, 2);
  }
}

// Counts copy numbers at each repeat for the reads of haplotype h, or for all reads when phasing
// is off, and keeps the histograms of sites whose reads agree with the reference.
void HiFiHPModeler::Engine::collect(Locus a, Locus b, int h) {
  const bool phased = prm->phased;
  const int MQ = static_cast<int>(prm->MQmin), E = static_cast<int>(prm->E);
  RepeatUtils::countErrors(step.reads, &step.haps, phased ? h : -1, step.window, MQ, step.errs);
  const std::vector<const Read*>& reads = step.reads;
  for (Locus u = a + 1; u <= b; ++u) {
    const Repeat& rep = step.repeats[u - a - 1];
    if (rep.empty()) continue;
    const int L = rep.length, t = rep.count, S = t * L;
    while (step.firstLive < reads.size() && reads[step.firstLive]->end <= u) ++step.firstLive;
    copies.clear();
    int good = 0, bad = 0;
    // firstLive passes only a leading block of finished reads. A short read that ended behind a
    // longer one still comes here and is left to measureRead to sort out.
    for (size_t i = step.firstLive; i < reads.size() && reads[i]->pos < u; ++i) {
      if (phased && step.haps[i] != h) continue;
      MeasureResult res;
      const Measure m =
          RepeatUtils::measureRead(*reads[i], u, rep.unit, L, S, step.window, step.errs, MQ, res, &step.cursors[i]);
      if (m == RepeatUtils::kNoPart) continue;
      if (m == RepeatUtils::kBad) {
        ++bad;
        continue;
      }
      ++good;
      // The length is turned into whole copies by integer division. With L = 3, S = 15 and delta =
      // -2 the read counts as 4 copies.
      copies.add((S + res.delta) / L, 1);
    }
    // A phased site needs at least twice as many good reads as bad ones, an unphased one ten times
    // as many. With 12 good and 2 bad reads the site passes when phased and is dropped otherwise.
    if (good < 1 || good < 2 * bad || (!phased && good < 10 * bad)) continue;
    // Shape: the reference count on top, the runner-up one copy away at most
    // and at least minDecay times smaller.
    if (copies.size() == 1) {
      // If all reads agree, they must agree on the reference count. Another count is more likely a
      // real variant than an error.
      if (copies.front().first != t) continue;
    } else {
      auto top = copies.begin();
      // The strict comparison lets the first entry win a tie.
      for (auto it = copies.begin(); it != copies.end(); ++it)
        if (it->second > top->second) top = it;
      auto second = copies.end();
      for (auto it = copies.begin(); it != copies.end(); ++it)
        if (it != top && (second == copies.end() || it->second > second->second)) second = it;
      // With min_decay 2, counts of 10 and 6 fail, since 10 is below 12, while 10 and 5 pass. Only
      // the runner-up is tested, so rarer counts may lie further away.
      if (top->first != t || std::abs(second->first - t) > 1 ||
          static_cast<double>(top->second) < prm->minDecay * second->second)
        continue;
    }
    RepeatUtils::Code code;
    if (!RepeatUtils::Code::make(step.window.bases, step.window.we - step.window.ws, u - step.window.ws, L, S, E,
                                 code))
      continue;
    // The whole histogram goes in, under the code of the repeat and its surrounding bases.
    stat.addCounts(code, copies);
  }
}

// The histogram is swapped into the result instead of copied, which leaves the engine's own empty.
// The result is freed in merge().
Algo::Result* HiFiHPModeler::Engine::done() {
  auto* r = new HiFiHPModeler::Result();
  r->stat.hist.swap(stat.hist);
  stat.hist.clear();
  return r;
}

// ---------------------------------------------------------------- caller

HiFiHPCaller::HiFiHPCaller(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  // The command line is recorded before applyModelFile, which gets pointers to argc and argv and
  // can change them.
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kCallerOptions.data());
  applyModelFile(*this, &argc, &argv, opts, kCallerBundleOptions);
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "[algo_options]"))) return;
  std::vector<std::string> annotations;
  std::string modelParam;
  bool merging = false;
  std::string opt;
  while (nextOption(opts, argc, argv, name, opt)) {
    const char* arg = optarg;
    if (sharedRow(name, opt, arg, params, knownSites)) continue;
    if (opt == "annotation") {
      append_split(arg, ',', annotations);
    } else if (opt == "dbsnp") {
      dbsnp = arg;
    } else if (opt == "call_conf") {
      callConf = optionDouble(name, opt, arg, 0, kMaxPhredOption);
    } else if (opt == "emit_conf") {
      emitConf = optionDouble(name, opt, arg, -kMaxPhredOption, kMaxPhredOption);
    } else if (opt == "emit_mode") {
      takeEmitMode(arg);
    } else if (opt == "genotype_model") {
      takeGenotypeModel(arg);
    } else if (opt == "beta") {
      params.beta = optionDouble(name, opt, arg);
    } else if (opt == "lambda") {
      params.lambda = optionDouble(name, opt, arg);
    } else if (opt == "merge") {
      merging = true;
    } else if (opt == "ploidy") {
      const long v = optionInt(name, opt, arg);
      if (v < 1 || v > INT32_MAX) throw InvalidArgument(name + ": invalid ploidy " + arg);
      params.ploidy = static_cast<int>(v);
    } else if (opt == "indel_heterozygosity") {
      indelHeterozygosity = optionDouble(name, opt, arg, 0, 1);
    } else if (opt == "snp_heterozygosity") {
      snpHeterozygosity = optionDouble(name, opt, arg, 0, 1);
    } else if (opt == "model_param") {
      modelParam = arg;
    } else if (opt == "repeat_stat") {
      statPath = arg;
    } else if (opt == "repeat_model" || opt == "pcr_indel_model") {
      std::unique_ptr<IOHandle> h(IOHandle::open(arg, "r"));
      if (!h) throw InvalidArgument(name + ": failed to open model file " + arg + ": " + strerror(errno));
      const off_t size = h->size();
      if (size < 0) throw InvalidArgument(name + ": failed to load model file " + arg + ": " + h->error_text());
      if (size > 0) {
        modelText.clear();
        // The size only reserves memory. Reading goes on until the handle returns 0.
        modelText.reserve(static_cast<size_t>(size));
        char buf[4096];
        ssize_t n;
        while ((n = h->read(buf, sizeof buf)) > 0) modelText.append(buf, static_cast<size_t>(n));
        if (n < 0) throw InvalidArgument(name + ": failed to load model file " + arg + ": " + h->error_text());
      }
    }
  }
  const int rest = optind;
  opts.reset();
  takeOutput(rest, argc, argv, merging);
  // Merging joins finished parts, so the checks for reference, reads and repeat counts are not
  // reached.
  if (merging) {
    if (!modelParam.empty()) throw InvalidArgument(name + ": option --merge and --param_param are mutually exclusive");
    takeMergeParts(rest, argc, argv);
    return;
  }
  if (modelParam.empty()) {
    checkRepeatCounts(name, params.Cmin, params.Cmax);
    checkInputs(c, name);
    removeInfoAnnotation("MQ0");
    if (!annotations.empty()) setAnnotations(annotations);
    RepeatUtils::fillBaseCode();
  } else {
    if (c.mode != NonTraversal) throw InvalidArgument(name + ": invalid --model_param usage");
    const std::string out = output;
    // The model file is not written here but when the action runs. The two paths are captured by
    // value because they are locals of the constructor.
    mergeAction = [this, modelParam, out] { writeModelFile(modelParam.c_str(), out.c_str()); };
  }
}

HiFiHPCaller::~HiFiHPCaller() {
  // Closes the stream if done() was not reached.
  if (statStream) fclose(statStream);
}

// Takes the model text from the repeat_model entry of the payload, if there is one, and passes the
// payload on to the base class. Invalid JSON or an entry that is not a string gives false after a
// message.
bool HiFiHPCaller::loadModel(const std::string& payload) {
  try {
    const nlohmann::json j = parseJsonBounded(payload, "the model payload");
    if (j.is_object()) {
      auto it = j.find("repeat_model");
      if (it != j.end()) modelText = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return false;
  }
  return VariantCallAlgo::loadModel(payload);
}

// Combines the parameter JSON with the repeat model text into one model file, the form in which
// loadModel looks for the repeat_model entry.
void HiFiHPCaller::writeModelFile(const char* paramPath, const char* modelPath) {
  std::ifstream in(paramPath);
  if (!in) throw RuntimeError(name + ": failed to open param file " + paramPath + ": " + strerror(errno));
  nlohmann::json j;
  try {
    j = parseJsonBounded(in, paramPath);
    if (!modelText.empty()) {
      // A null document becomes an object so that the entry can be added. An array or a plain
      // value makes the next line throw, which is reported as a parse failure.
      if (j.is_null()) j = nlohmann::json::object();
      j["repeat_model"] = modelText;
    }
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(name + ": failed to parse param file " + paramPath + ": " + e.what());
  }
  char header[256];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(header, sizeof header, "##Created on %F by Pelmorix Inc\n", &local);
  const std::string body = j.dump();
  OutputFile out(modelPath);
  if (!save_model_data(out.path().c_str(), header, body))
    throw RuntimeError(name + ": failed to save to model file " + modelPath);
  out.finish();
}

void HiFiHPCaller::init() {
  VariantCallAlgo::init();
  // Help and non-traversal runs call no variants and need no model.
  if (ctx->mode == Help || ctx->mode == NonTraversal) return;
  if (modelText.empty()) throw InvalidArgument(name + ": missing model data");
  {
    MemoryIOHandle h(modelText.data(), modelText.size());
    if (!model.load(&h)) throw InvalidArgument(name + ": failed to parse model data");
  }
  // The flank length comes from the model, so contexts are coded with the flanks the model knows.
  // The engines see the value through their pointer to params.
  params.E = model.maxFlank;
  openKnownSites(*ctx, name, knownSites, caches);
  if (!statPath.empty()) {
    try {
      statFile.open(statPath);
    } catch (const RuntimeError&) {
      throw InvalidArgument(name + ": failed to create output file " + statPath + ": " + strerror(errno));
    }
    statStream = fopen(statFile.path().c_str(), "w");
    if (!statStream) throw InvalidArgument(name + ": failed to create output file " + statPath + ": " + strerror(errno));
  }
}

void HiFiHPCaller::done() {
  if (statStream) {
    const bool bad = ferror(statStream) != 0;
    const int closed = fclose(statStream);
    // Cleared before a possible throw, or the destructor would close the stream a second time.
    statStream = nullptr;
    if (bad || closed != 0) throw RuntimeError(name + ": Failed to write output file " + statPath + ": " + strerror(errno));
    statFile.finish();
  }
  VariantCallAlgo::done();
}

// Appends the range's .stat part to the common file in the order in which results are merged, then
// deletes the part. The base class gets r afterwards.
void HiFiHPCaller::merge(const Shard& shard, Algo::Result* r) {
  if (statStream && r) {
    if (auto* res = dynamic_cast<VariantCallAlgo::Result*>(r)) {
      const std::string part = res->tempPath + ".stat";
      FILE* f = fopen(part.c_str(), "r");
      if (!f) {
        // The base class has not taken r over yet, so it is freed before the throw.
        delete r;
        throw InvalidArgument(name + ": failed to open tmp file " + part + ": " + strerror(errno));
      }
      char buf[1024];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, statStream);
      fclose(f);
      unlink(part.c_str());
    }
  }
  VariantCallAlgo::merge(shard, r);
}

Algo::Engine* HiFiHPCaller::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Fills g with one log10 likelihood per genotype of P allele copies for sample s. For each read it
// adds the log10 of the mean allele likelihood, weighted by copies. For a diploid genotype with
// one copy each of alleles scored -0.1 and -3, a read adds about -0.10 - 0.30 = -0.40.
void HiFiHPCaller::sampleLikelihoods(const std::vector<double>& L, size_t nA, const std::vector<int>& clipSample,
                                     int s, int P, double beta, const std::vector<double>& log10n,
                                     GenotypeIndex& index, GenotypeLikelihoods& g) {
  g.ploidy = P;
  g.gl.clear();
  // Ploidy 0 has no genotypes, and the maximum below must not be taken over an empty vector.
  if (P == 0) return;
  const double ninf = -std::numeric_limits<double>::infinity();
  const size_t R = clipSample.size();
  index.counts.assign(nA, 0);
  for (index.reset(P); index.index >= 0; index.next()) {
    double gl = 0;
    // A genotype made of a single allele gets beta added once, as a log10 term.
    for (size_t j = 0; j < nA; ++j)
      if (index.counts[j] == P) gl += beta;
    for (size_t r = 0; r < R; ++r) {
      // Clips without a known sample carry -1 and count for none.
      if (clipSample[r] != s) continue;
      const double* row = &L[r * nA];
      if (std::isnan(row[0])) continue;
      double sum = ninf;
      for (size_t j = 0; j < nA; ++j)
        if (index.counts[j] > 0)
          sum = MathUtil::approx_log10_sum_pow10(sum, row[j] + log10n[static_cast<size_t>(index.counts[j])]);
      gl += sum - log10n[static_cast<size_t>(P)];
    }
    g.gl.push_back(gl);
  }
  const double best = *std::max_element(g.gl.begin(), g.gl.end());
  for (double& v : g.gl) {
    // Likelihoods are stored relative to the best one, in steps of 0.1, which is one Phred unit. A
    // difference of -1.234 becomes -1.2. Zero is set explicitly, as 0 * -0.1 would give a negative
    // zero.
    const double r = std::round(-10 * (v - best));
    v = r == 0 ? 0.0 : r * -0.1;
  }
}

// Scores a read with k copies against an allele with c copies when the model has no entry. Y is
// the Poisson probability of a difference of n copies with mean mu, and the result weighs log10(Y)
// by 1 - e and log10(1 - Y) by e. With mu = 0.1 and n = 1, Y is about 0.0905.
double HiFiHPCaller::fallbackLikelihood(int c, int k, double mu, double e) {
  const int n = std::abs(k - c);
  double Y = std::exp(-mu);
  // Builds mu^n / n! factor by factor, without computing a factorial that could overflow.
  for (int i = 1; i <= n; ++i) Y *= mu / i;
  constexpr double kLn10 = 2.302585092994046;
  return (1 - e) * std::log10(Y) + e * (std::log1p(-Y) / kLn10);
}

HiFiHPCaller::Engine::Engine(const AlgoContext& c, HiFiHPCaller* a)
    : VariantCallAlgo::Engine(c, a), prm(&a->params), model(&a->model), statPath(&a->statPath) {
  for (auto& k : a->caches) caches.push_back(std::make_unique<VCFCache>(*k));
  gls.resize(samples->size());
}

HiFiHPCaller::Engine::~Engine() {
  if (statStream) fclose(statStream);
}

void HiFiHPCaller::Engine::init() {
  VariantCallAlgo::Engine::init();
  for (auto& k : caches) k->setContig(ctx->shard.contig);
  if (!statPath->empty()) {
    // This name must match the one merge() builds from the result's tempPath.
    const std::string part = tempPath + ".stat";
    statStream = fopen(part.c_str(), "w");
    if (!statStream) throw InvalidArgument(algo->name + ": failed to create tmp file " + part + ": " + strerror(errno));
  }
}

Algo::Result* HiFiHPCaller::Engine::done() {
  if (statStream) {
    // The part must be closed, and so flushed, before merge() opens it for reading.
    fclose(statStream);
    statStream = nullptr;
  }
  return VariantCallAlgo::Engine::done();
}

// Loads the range, passes the window on to the base class members, then visits the repeats in
// ascending order. Reads are not split by haplotype here.
void HiFiHPCaller::Engine::exec(Locus a, Locus b) {
  const int U = prm->U, E = prm->E;
  if (!step.load(*ctx, a, b, U, static_cast<int>(prm->Cmin), static_cast<int>(prm->Cmax), E, prm->readFlagMask,
                 false))
    return;
  refBases = step.bases;
  refStart = step.window.ws;
  refEnd = step.window.we;
  if (dbsnpCache) {
    knownVariants.clear();
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_db");
    ResourceProfiler::Timer timer(counter);
    dbsnpCache->advance(a, b);
    dbsnpCache->fetch(a, b, knownVariants);
  }
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("repeat");
    ResourceProfiler::Timer timer(counter);
    step.findRepeats(a, b, U, static_cast<int>(prm->Cmin), E, caches);
  }
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("calc");
  ResourceProfiler::Timer timer(counter);
  RepeatUtils::countErrors(step.reads, nullptr, -1, step.window, prm->MQmin, step.errs);
  for (Locus u = a + 1; u <= b; ++u) {
    const Repeat& rep = step.repeats[u - a - 1];
    if (!rep.empty()) callSite(u, rep);
  }
}

// Calls one repeat: measures the reads, builds alleles from the lengths seen, scores every clip
// against every allele and hands the genotypes to the output. The vectors clipLength, clipQual and
// clipSample run parallel to clips.
void HiFiHPCaller::Engine::callSite(Locus u, const Repeat& rep) {
  const int L = rep.length, S = rep.count * L;
  const std::vector<const Read*>& reads = step.reads;
  const RepeatUtils::Window& w = step.window;
  lengths.clear();
  clips.clear();
  clipLength.clear();
  clipQual.clear();
  clipSample.clear();
  int good = 0, bad = 0;
  while (step.firstLive < reads.size() && reads[step.firstLive]->end <= u) ++step.firstLive;
  for (size_t i = step.firstLive; i < reads.size() && reads[i]->pos < u; ++i) {
    MeasureResult res;
    const Read& r = *reads[i];
    const Measure m = RepeatUtils::measureRead(r, u, rep.unit, L, S, w, step.errs, prm->MQmin, res, &step.cursors[i],
                                                      true);
    if (m == RepeatUtils::kNoPart) continue;
    if (m == RepeatUtils::kBad) {
      ++bad;
      continue;
    }
    ++good;
    const int len = S + res.delta;
    lengths.add(len, 1);
    ReadClip c;
    c.read = &r;
    c.soff = res.soff;
    c.eoff = res.eoff;
    // The clip covers the anchor base at u - 1 and the S bases of the reference repeat.
    c.sloc = u - 1;
    c.eloc = u + static_cast<Locus>(S);
    c.s0 = r.pos;
    c.e0 = r.end;
    c.mqual = c.xqual = c.iqual = 0;
    clips.push_back(c);
    clipLength.push_back(len);
    int q = 127;
    if (r.quals && r.len > 0) {
      // Takes the quality of the measured part's first base in sequencing order, which is the last
      // one for a reverse read. Reads without qualities get 127, which is also the upper limit.
      int at = (r.flag & 0x10) ? res.eoff - 1 : res.soff;
      at = std::clamp(at, 0, r.len - 1);
      q = std::min<int>(r.quals[at], 127);
    }
    clipQual.push_back(q);
    int s = -1;
    if (r.rg && r.rg->sampleIndex >= 0 && static_cast<size_t>(r.rg->sampleIndex) < sampleToColumn->size())
      s = (*sampleToColumn)[static_cast<size_t>(r.rg->sampleIndex)];
    clipSample.push_back(s);
  }
  const int P = prm->ploidy;
  // This test holds for every ploidy. For ploidy 1 it is the only one, just as for phased reads in
  // the modeler.
  if (good < 1 || good < 2 * bad) return;
  if (P > 1 && good < 10 * bad) {
    // Noisy long reads often misalign a few reads around a clear length
    // change: a site whose good reads agree on one length (at least 90% of
    // them) still needs five times as many good reads as bad ones.
    int top = 0;
    for (const auto& item : lengths) top = std::max(top, item.second);
    // With 24 good and 4 bad reads the ratio is high enough, but 22 of the 24 must share one
    // length; 21 would end the call here.
    if (good < 5 * bad || top * 10 < good * 9) return;
  }
  // Written before the lengths are rounded and before sites with only the reference length are
  // dropped, so those sites appear in the table too.
  if (statStream) {
    fprintf(statStream, "%s\t%u\t%.*s\t%d", ctx->shard.contig, static_cast<unsigned>(u), L, rep.unit, S);
    for (const auto& [len, n] : lengths) fprintf(statStream, " %d:%d", len, n);
    fputc('\n', statStream);
  }
  if (L > 1) lengths.roundDown(L);
  // The reference length joins the list with a count of 0, so that lo <= S <= hi holds for the
  // allele lengths below.
  lengths.add(S, 0);
  const int lo = lengths.front().first, hi = lengths.back().first;
  if (lo == S && hi == S) return;
  // Alleles: the anchor, then hi - lo repeat bases.
  alleleBases.resize(static_cast<size_t>(hi - lo + 1));
  char anchor = w.at(u - 1);
  if (anchor != 'A' && anchor != 'C' && anchor != 'G' && anchor != 'T') anchor = 'N';
  alleleBases[0] = anchor;
  // All alleles are prefixes of this one buffer. With unit AC, S = 20 and lengths 18 and 22, it
  // holds the anchor and ACAC; the reference takes 3 bases, the alternatives 1 and 5.
  for (int k = 0; k < hi - lo; ++k) alleleBases[static_cast<size_t>(k) + 1] = rep.unit[k % L];
  refAllele = Allele(alleleBases.data(), S - lo + 1);
  alts.clear();
  altLength.clear();
  for (const auto& [len, n] : lengths) {
    if (len == S) continue;
    alts.emplace_back(alleleBases.data(), len - lo + 1);
    altLength.push_back(len);
  }
  const size_t nA = alts.size() + 1, R = clips.size();
  RepeatUtils::Code code;
  // If the context cannot be coded, every allele of the site uses the fallback.
  const bool haveCode = RepeatUtils::Code::make(w.bases, w.we - w.ws, u - w.ws, L, S, prm->E, code);
  likelihoods.assign(R * nA, 0.0);
  const double* errProb = MathUtil::error_prob_table.data();
  for (size_t j = 0; j < nA; ++j) {
    const int len = j == 0 ? S : altLength[j - 1];
    const int c = len / L;
    RepeatUtils::Model::Lookup lk;
    const bool found = haveCode && model->find(code, c, lk);
    // The expected number of copy errors grows with the copy count of the allele.
    const double mu = c * prm->lambda;
    for (size_t r = 0; r < R; ++r) {
      const int k = clipLength[r] / L;
      double v;
      if (found) {
        v = lk.value(k);
      } else {
        v = fallbackLikelihood(c, k, mu, errProb[clipQual[r]]);
      }
      double* row = &likelihoods[r * nA];
      row[j] = v;
      // NaN in the first column tells sampleLikelihoods to leave the clip out. The mark lasts
      // because column 0 is written only in the first round of the allele loop.
      if (!std::isfinite(v)) row[0] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  // Genotype likelihoods per output sample.
  if (log10n.size() < static_cast<size_t>(P) + 1) {
    log10n.resize(static_cast<size_t>(P) + 1);
    for (int n = 0; n <= P; ++n) log10n[static_cast<size_t>(n)] = MathUtil::log10_int(n);
  }
  for (size_t s = 0; s < gls.size(); ++s)
    sampleLikelihoods(likelihoods, nA, clipSample, static_cast<int>(s), P, prm->beta, log10n, index, gls[s]);
  double qual = 0;
  const int kept = computeQual(refAllele, alts, gls, &qual, emitMode, genotypeModel == kMultinomial, true, callConf,
                               emitConf);
  // With no alternative allele left there is nothing to report.
  if (kept == 0) return;
  // Trim the common tail, leaving one anchor base on the shortest allele.
  int m = refAllele.length;
  for (const Allele& al : alts)
    if (al.length > 0 && !(al.length == Allele::NON_REF.length && al.bases == Allele::NON_REF.bases))
      m = std::min(m, al.length);
  // computeQual may have dropped the shortest allele. If a reference of 3 bases and an alternative
  // of 5 remain, both lose 2 and become 1 and 3. The symbolic NON_REF allele has no real bases and
  // keeps its length.
  refAllele.length -= m - 1;
  for (Allele& al : alts)
    if (al.length > 0 && !(al.length == Allele::NON_REF.length && al.bases == Allele::NON_REF.bases))
      al.length -= m - 1;
  // The variant is placed at u - 1, the locus of the anchor base.
  outputVariant(static_cast<int>(u - 1), refAllele, alts, gls, nullptr, &clips, likelihoods.data(), qual);
}
