/*
 * Compares evaluation call sets with comparison call sets position by position and prints the
 * resulting counters as GATKReport tables. The constructor turns options into indexed tracks and
 * opens their caches; init() then builds the stratifiers and evaluators and sizes the counter
 * array. Engines work on copies of the caches, pair the records that share a POS and update their
 * own counters, which merge() folds into the accumulated ones for done() to print. Engines, merge
 * and report share one flat layout, slot = cell * kEvaluators + evaluator, where a null slot means
 * no counters.
 */
#include "algo/vqsr/VariantEvaluator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/fahandle.h"
#include "readdata/outputfile.h"

namespace {

TemplateAlgoBuilder<VariantEvaluator> registerVariantEvaluator("VariantEvaluator", "_VariantEvaluator");

// Options without a short letter come back from parse() as 0 and are told apart by their index
// into this table.
const OptionSet::Entry kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Frees the counters still held here; merge() nulls each slot it has taken over or folded in.
VariantEvaluator::Result::~Result() {
  for (Evaluation* c : cells) delete c;
}

VariantEvaluator::VariantEvaluator(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  const std::string usage = "Usage for " + name + ":\n  driver -r reference.fasta [driver_options] \\\n         --algo " +
                            name + " [algo_options] --eval eval.vcf report.txt\n\n";
  if (printHelp(opts, usage)) return;
  auto check = [&](const char* path, bool strict) {
    if (!checkVcfAgainstReference(ctx->reference, path, strict))
      throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
  };
  // Maps keep the tracks sorted by name, and that order becomes the track index. A path stored
  // under a name already present replaces the earlier one.
  std::map<std::string, std::string> evalMap, compMap;
  std::set<std::string> knownNames;
  std::string pending;
  bool named = false;
  int index = 0, ch;
  while ((ch = opts.parse(argc, argv, &index)) != -1) {
    std::string opt;
    if (ch == 'd')
      opt = "dbsnp";
    else if (ch == 'k')
      opt = "known";
    else if (ch == 0)
      opt = opts.getEntries()[static_cast<size_t>(index)].name;
    else
      throw InvalidArgument(name + ": unknown option");
    const std::string value = optarg;
    if (opt == "name") {
      pending = value;
      named = true;
    } else if (opt == "comp") {
      compMap[named ? pending : "comp"] = value;
      check(optarg, true);
    } else if (opt == "eval") {
      evalMap[named ? pending : "eval"] = value;
      check(optarg, true);
    } else if (opt == "dbsnp") {
      compMap["dbsnp"] = value;
      check(optarg, false);
    } else if (opt == "known") {
      knownNames.insert(value);
      // The value names a comp track; the file test applies only to a file.
      if (access(optarg, F_OK) == 0) check(optarg, false);
    }
  }
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  outputPath = argv[optind];
  opts.reset();
  if (evalMap.empty()) throw InvalidArgument(name + ": no evaluation track");
  // The size before push_back is the index this track is about to get. With comp tracks "comp" and
  // "dbsnp" and --known dbsnp, knownComps holds 1. A known value that matches no comp track adds
  // nothing.
  for (const auto& [track, path] : compMap) {
    if (knownNames.count(track)) knownComps.insert(static_cast<int>(compNames.size()));
    compNames.push_back(track);
    compPaths.push_back(path);
  }
  for (const auto& [track, path] : evalMap) {
    evalNames.push_back(track);
    evalPaths.push_back(path);
  }
  for (const std::string& p : evalPaths) evalCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param{}));
  for (const std::string& p : compPaths) compCaches.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param{}));
}

VariantEvaluator::~VariantEvaluator() = default;

void VariantEvaluator::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  // The order here fixes the order of the report's stratification columns and must match
  // stateNames, which is filled from the same list.
  stratifiers.push_back(vareval::makeCompRod(&compNames));
  stratifiers.push_back(vareval::makeEvalRod(&evalNames));
  stratifiers.push_back(vareval::makeJexlExpression());
  stratifiers.push_back(vareval::makeNovelty(&knownComps));
  // The evaluators get the address of the accumulated locus count, so at report time they can see
  // the total that merge() has added up.
  evaluators = vareval::makeEvaluators(&accumulated.processedLoci);
  // Counts slots, not cells: the evaluator count times the number of states of each stratifier.
  // State counts 2, 1, 1 and 3 give 6 cells, hence 6 slots per evaluator. Other code steps by
  // kEvaluators, so the evaluator list must have that length.
  cellCount = static_cast<int>(evaluators.size());
  stateNames.clear();
  for (const auto& s : stratifiers) {
    stateNames.push_back(s->states());
    cellCount *= static_cast<int>(s->states().size());
  }
  accumulated.cells.assign(static_cast<size_t>(cellCount), nullptr);
}

// Each stratifier marks the states the pair belongs to in bits[k], and every evaluator is updated
// in each cell visited for those marks, so one pair can count in several cells. Slots are passed
// as they are, null included.
void VariantEvaluator::evaluate(const RecordPair& pair, std::vector<Evaluation*>& cells,
                                std::vector<std::vector<bool>>& bits) const {
  vareval::PairScope scope;
  bits.resize(stratifiers.size());
  for (size_t k = 0; k < stratifiers.size(); ++k) stratifiers[k]->stratify(pair, bits[k]);
  forEachCell(bits, [&](const int*, int cell) {
    for (int e = 0; e < kEvaluators; ++e)
      evaluators[static_cast<size_t>(e)]->update(cells[static_cast<size_t>(cell) * kEvaluators + e], pair);
  });
}

// ---------------------------------------------------------------- engine

class VariantEvaluator::Engine : public Algo::Engine {
 public:
  // Copies the caches so that setContig() and advance() act on this engine's own objects rather
  // than on those of the algorithm.
  Engine(const AlgoContext& ctx, VariantEvaluator* algo) : Algo::Engine(ctx, algo), ve(algo) {
    for (const auto& c : algo->evalCaches) evalClones.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& c : algo->compCaches) compClones.push_back(std::make_unique<VCFCache>(*c));
  }
  // done() swaps the counters out, so this frees just those of a shard that was never handed over.
  ~Engine() override {
    for (Evaluation* c : cells) delete c;
  }

  void init() override {
    Algo::Engine::init();
    for (auto& c : evalClones) c->setContig(ctx->shard.contig);
    for (auto& c : compClones) c->setContig(ctx->shard.contig);
    processedLoci = 0;
    for (Evaluation* c : cells) delete c;
    cells.assign(static_cast<size_t>(ve->cellCount), nullptr);
  }

  void exec(Locus start, Locus end) override {
    {
      static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
      ResourceProfiler::Timer timer(fetchCounter);
      entries.clear();
      auto collect = [&](std::vector<std::unique_ptr<VCFCache>>& caches, bool comp) {
        for (size_t i = 0; i < caches.size(); ++i) {
          records.clear();
          caches[i]->advance(start, end);
          caches[i]->fetch(start, end, records);
          for (const VCFCache::Event* r : records) {
            // The window is half-open and a record belongs to the one holding its start. One
            // starting at 99 and reaching 105 is dropped for [100, 200), so it is not counted in
            // two windows.
            if (static_cast<int64_t>(r->start) < static_cast<int64_t>(start) ||
                static_cast<int64_t>(r->start) >= static_cast<int64_t>(end))
              continue;
            // Just the side read from the file is filled here; evaluateGroup() sets the other side
            // for each pair of tracks.
            Entry x;
            x.pos = r->start;
            x.comp = comp;
            if (comp)
              x.pair.comp = RecordView::parse(r, static_cast<int>(i));
            else
              x.pair.eval = RecordView::parse(r, static_cast<int>(i));
            entries.push_back(x);
          }
        }
      };
      collect(evalClones, false);
      collect(compClones, true);
      // By POS; eval entries before comp entries, file order kept (the
      // entry index breaks ties).
      order.clear();
      // Adding 1 in unsigned arithmetic turns POS -1 into 0, so it sorts first. Entry 3 at POS 5
      // gets the key 6 << 32 | 3.
      for (size_t i = 0; i < entries.size(); ++i)
        order.push_back((static_cast<uint64_t>(static_cast<uint32_t>(entries[i].pos) + 1u) << 32) | i);
      std::sort(order.begin(), order.end());
    }
    {
      static ResourceProfiler::Counter* evalCounter = ResourceProfiler::counter("eval");
      ResourceProfiler::Timer timer(evalCounter);
      for (size_t from = 0; from < order.size();) {
        size_t to = from;
        while (to < order.size() && (order[to] >> 32) == (order[from] >> 32)) ++to;
        group.clear();
        // The low half of the key is the entry index. Pointers into entries are valid here because
        // nothing is added until the next exec().
        for (size_t i = from; i < to; ++i) group.push_back(&entries[order[i] & 0xffffffffu]);
        evaluateGroup();
        from = to;
      }
    }
    // The whole window counts, whether or not it held records.
    processedLoci += end - start;
  }

  Algo::Result* done() override {
    auto* r = new Result;
    r->processedLoci = processedLoci;
    // Hands the counters to the result without copying; init() must size the array again before
    // the next shard.
    r->cells.swap(cells);
    cells.clear();
    return r;
  }

 private:
  struct Entry {
    int32_t pos = 0;
    bool comp = false;
    RecordPair pair;
  };

  // The entries of one POS (in group): every eval track against every comp
  // track.
  void evaluateGroup() {
    const int nEval = static_cast<int>(ve->evalNames.size());
    const int nComp = static_cast<int>(ve->compNames.size());
    for (int t = 0; t < nEval; ++t) {
      for (int c = 0; c < nComp; ++c) {
        // Clears the eval side left by the previous eval track. The last loop below relies on a
        // null eval record to recognise comps that found no partner.
        for (Entry* r : group)
          if (r->comp && r->pair.comp.track == c) r->pair.eval = RecordView::parse(nullptr, t);
        for (Entry* x : group) {
          if (x->comp || x->pair.eval.track != t) continue;
          // Starts as unmatched but keeps the comp track index, so an eval record without a
          // partner is still evaluated against this track.
          x->pair.comp = RecordView::parse(nullptr, c);
          bool best = false;
          for (Entry* r : group) {
            if (!r->comp || r->pair.comp.track != c) continue;
            const int g = RecordView::matchGrade(x->pair.eval, r->pair.comp);
            if (g == 0) continue;
            // The first grade 2 match wins, otherwise the first match of another nonzero grade.
            // Grades 1, 1, 2, 2 select the first record, then replace it with the third and keep
            // that.
            if ((g == 2 && !best) || !x->pair.comp.record) x->pair.comp = r->pair.comp;
            if (g == 2) best = true;
            // Set for any nonzero grade, even when the eval record ends up with another comp, so
            // this comp is not reported as unmatched.
            r->pair.eval = x->pair.eval;
          }
        }
        // Runs after all pairing is finished: each eval record counts once per comp track, matched
        // or not. The comps follow, limited to those without a partner, since the others have
        // already been dealt with.
        for (Entry* x : group)
          if (!x->comp && x->pair.eval.track == t) ve->evaluate(x->pair, cells, bits);
        for (Entry* r : group)
          if (r->comp && r->pair.comp.track == c && !r->pair.eval.record) ve->evaluate(r->pair, cells, bits);
      }
    }
  }

  VariantEvaluator* ve;
  std::vector<std::unique_ptr<VCFCache>> evalClones, compClones;
  std::vector<Evaluation*> cells;
  uint64_t processedLoci = 0;
  std::vector<const VCFCache::Event*> records;
  std::vector<Entry> entries;
  std::vector<uint64_t> order;  // (POS + 1) << 32 | entry index, sorted
  // Points into entries, so it goes stale once that vector is cleared or grown.
  std::vector<Entry*> group;
  std::vector<std::vector<bool>> bits;
};

Algo::Engine* VariantEvaluator::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Takes ownership of the result; null is ignored. The first shard to fill a slot gives its
// counters away, and later ones are added to them and deleted.
void VariantEvaluator::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  accumulated.processedLoci += r->processedLoci;
  for (size_t i = 0; i < r->cells.size() && i < accumulated.cells.size(); ++i) {
    if (!r->cells[i]) continue;
    if (!accumulated.cells[i]) {
      accumulated.cells[i] = r->cells[i];
    } else {
      // The remainder recovers the evaluator from the slot number: slot 2 * kEvaluators + 3
      // belongs to evaluator 3.
      evaluators[i % kEvaluators]->merge(accumulated.cells[i], r->cells[i]);
      delete r->cells[i];
    }
    // Without this the Result destructor would delete counters that are now owned by accumulated
    // or already freed.
    r->cells[i] = nullptr;
  }
}

// ---------------------------------------------------------------- report

void VariantEvaluator::writeReport(FILE* out) const {
  fprintf(out, "#:GATKReport.v1.1:%zu\n", evaluators.size());
  // With every state marked, forEachCell walks the whole table instead of the cells of one pair.
  std::vector<std::vector<bool>> all;
  for (const auto& s : stratifiers) all.emplace_back(s->states().size(), true);
  for (size_t e = 0; e < evaluators.size(); ++e) {
    const Evaluator& ev = *evaluators[e];
    const std::vector<Column>& cols = ev.columns();
    // The header states the row count ahead of the rows, so they are counted first. The test must
    // stay the same as in the printing loop below.
    int nRows = 0;
    forEachCell(all, [&](const int*, int cell) {
      if (accumulated.cells[static_cast<size_t>(cell) * kEvaluators + e]) nRows += ev.rows();
    });
    // The extra column is the evaluator name that opens each row: 4 stratifiers and 5 own columns
    // make 10. The <= in the next loop covers it too.
    const int nCols = static_cast<int>(stratifiers.size() + cols.size() + 1);
    fprintf(out, "#:GATKTable:%d:%d:", nCols, nRows);
    for (size_t k = 0; k <= stratifiers.size(); ++k) fputs("%s:", out);
    for (const Column& c : cols) fprintf(out, "%s:", c.format);
    fputs(";\n", out);
    fprintf(out, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
    fputs(ev.name(), out);
    for (const auto& s : stratifiers) fprintf(out, "\t%s", s->name());
    for (const Column& c : cols) fprintf(out, "\t%s", c.name);
    fputc('\n', out);
    forEachCell(all, [&](const int* states, int cell) {
      const Evaluation* counters = accumulated.cells[static_cast<size_t>(cell) * kEvaluators + e];
      if (!counters) return;
      for (int r = 0; r < ev.rows(); ++r) {
        fputs(ev.name(), out);
        for (size_t k = 0; k < stratifiers.size(); ++k)
          fprintf(out, "\t%s", stateNames[k][static_cast<size_t>(states[k])].c_str());
        ev.printRow(out, counters, r);
        fputc('\n', out);
      }
    });
    fputc('\n', out);
  }
}

void VariantEvaluator::done() {
  if (ctx->mode == Help) return;
  OutputFile out;
  FILE* f = nullptr;
  // A RuntimeError from opening is caught so that it ends in the same message and InvalidArgument
  // as a failed fopen().
  try {
    out.open(outputPath);
    f = fopen(out.path().c_str(), "w");
  } catch (const RuntimeError&) {
    f = nullptr;
  }
  if (!f) {
    fprintf(stderr, "%s: %s\n", outputPath.c_str(), strerror(errno ? errno : EIO));
    throw InvalidArgument("VariantEvaluator: failed to open output file");
  }
  writeReport(f);
  // Must be read before fclose(), after which the stream is gone. fclose() is checked as well
  // because buffered data may fail to be written only then.
  const bool failed = ferror(f) != 0;
  const int rc = fclose(f);
  if (rc != 0 || failed) {
    const int e = errno ? errno : EIO;
    throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(e)));
  }
  // Reached only once the report has been written and closed without error.
  out.finish();
  evalCaches.clear();
  compCaches.clear();
}
