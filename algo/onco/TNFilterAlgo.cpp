/*
 * Filters somatic calls in two phases: repeated learning passes over the input VCF, then one
 * output run. During init(), worker engines predict error probabilities with cloned filters and
 * fold what they gathered back when they are destroyed; the last pass collects the combined
 * probabilities from which the threshold is computed. Creating the writer after that switches new
 * engines to output, where they annotate each record, decide its FILTER and write a part file per
 * shard. merge() joins the part files and their statistics, and done() closes the VCF before it
 * writes the statistics table.
 */
#include "algo/onco/TNFilterAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>

#include "algo/algo/OptionSet.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/fahandle.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/variantgetter.h"

namespace {

TemplateAlgoBuilder<TNFilterAlgo> registerTNFilter("TNfilter");


// The constructor compares option names as strings, so a name changed here must be changed there
// too. The null entry ends the table.
const OptionSet::Entry kOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file"},
    {"input_stats", 1, 0, nullptr},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: f_score)"},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)"},
    {"max_fp_rate", 1, 0, "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr},
    {"debug_prob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The pieces of a comma-separated text, empty ones kept.
std::vector<std::string> splitCommas(const std::string& text) {
  // Two commas in a row give an empty piece, and a text without a comma comes back as one piece.
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// One debug line goes out in one write, so lines of different workers never
// tear; with the VCF on standard output they go to standard error.
void debugLine(const TNFilterAlgo& tf, const std::string& text) {
  FILE* f = tf.outputPath == "-" ? stderr : stdout;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

// The columns must keep the order in which learnRecord writes its values: the engine's filters,
// then the two kinds.
std::string debugHeader(const std::vector<TNFilter*>& filters) {
  std::string s = "Contig,Position";
  for (const TNFilter* f : filters) s += "," + (f ? f->name : std::string());
  return s + ",NonSomatic,Artifact\n";
}

// With the threshold held strictly between 0 and 1, an allele of error probability 1 is still
// filtered and one of probability 0 still passes.
constexpr double kClampLow = 1e-10, kClampHigh = 0.9999999999;

}  // namespace

// ---------------------------------------------------------------- threshold

void ThresholdLearner::merge(const ThresholdLearner& other, const std::vector<Contig>& contigs) {
  // Contigs are taken from the given list, so values collected under a name that is not in it are
  // left behind.
  for (const Contig& c : contigs) {
    auto it = other.collected.find(c.name);
    if (it == other.collected.end()) continue;
    auto& mine = collected[c.name];
    for (const auto& [pos, p] : it->second) mine.emplace(pos, p);
  }
}

// Sorted in ascending order, the first i + 1 values are the alleles that would pass with p[i] as
// threshold, so one sweep tries each cut. With nothing collected the threshold stays as it was.
void ThresholdLearner::compute(const std::vector<Contig>& contigs) {
  if (collected.empty()) return;
  std::vector<double> p;
  for (const Contig& c : contigs) {
    auto it = collected.find(c.name);
    if (it == collected.end()) continue;
    for (const auto& [pos, v] : it->second) p.push_back(v);
  }
  std::sort(p.begin(), p.end());
  const size_t n = p.size();
  if (n == 0) return;
  if (strategy == FScore) {
    const double b2 = beta * beta;
    double FN = 0, TP = 0, FP = 0, best = 0;
    // At the start everything counts as filtered, so the expected true calls are all false
    // negatives; the loop then moves one allele at a time to the passing side. For p = 0.1, 0.4,
    // 0.9 and beta 1, F runs 0.69, 0.83, 0.70 and the threshold becomes 0.4.
    for (double v : p) FN += 1 - v;
    long bestIndex = -1;
    for (size_t i = 0; i < n; ++i) {
      TP += 1 - p[i];
      FN -= 1 - p[i];
      FP += p[i];
      const double F = (1 + b2) * TP / (b2 * FN + (1 + b2) * TP + FP);
      // Among equal scores the later index wins, which is the more permissive cut. If the best cut
      // passes every allele, the threshold becomes 1 instead of the largest value seen.
      if (F >= best) {
        bestIndex = static_cast<long>(i);
        best = F;
      }
    }
    if (bestIndex < 0)
      threshold = 0;
    else if (static_cast<size_t>(bestIndex) == n - 1)
      threshold = 1;
    else
      threshold = p[static_cast<size_t>(bestIndex)];
  } else if (strategy == Precision) {
    // The running mean of the sorted values is the expected false positive rate of the alleles
    // passed so far, and it cannot fall as i grows, so the first excess ends the search. With a
    // limit of 0.05, the values 0.01, 0.03, 0.2 have means 0.01, 0.02, 0.08 and give 0.03.
    double S = 0;
    threshold = 1;
    for (size_t i = 0; i < n; ++i) {
      S += p[i];
      if (S / static_cast<double>(i + 1) > maxFpRate) {
        threshold = i == 0 ? 0 : p[i - 1];
        break;
      }
    }
  } else {
    threshold = constant;
  }
}

// Predictions are compared with this value, while the statistics file shows the unclamped
// threshold.
double ThresholdLearner::clamped() const { return std::clamp(threshold, kClampLow, kClampHigh); }

// ---------------------------------------------------------------- statistics

void FilteringStats::add(const std::vector<double>& c, const TNFilter::ProbMap& probs, double t) {
  // Counts are expectations, not whole calls: an allele with error probability 0.2 that passes
  // adds 0.2 false and 0.8 true positives, and one that is filtered adds its chance of being real
  // to the false negatives.
  for (double v : c) {
    if (v > t) {
      falseNegatives += 1 - v;
    } else {
      ++passing;
      falsePositives += v;
      truePositives += 1 - v;
    }
  }
  for (const auto& [f, v] : probs) {
    if (v.empty()) continue;
    for (size_t i = 0; i < v.size() && i < c.size(); ++i) {
      // Slot 1 charges a filter that reaches the threshold with the chance that the allele was
      // real; slot 0 holds the error it saw in an allele that passed. The 1e-10 margin treats a
      // value equal to the threshold as reaching it, and the first test keeps near-zero values out
      // when the threshold is at its lower clamp.
      if (v[i] > 1e-10 && v[i] > t - 1e-10) {
        auto& e = perFilter[f->name];
        e.resize(2, 0.0);
        e[1] += 1 - c[i];
      } else if (c[i] <= t) {
        auto& e = perFilter[f->name];
        e.resize(2, 0.0);
        e[0] += v[i];
      }
    }
  }
}

// Filters are matched by name because each shard's result brings its own map. The rates are worked
// out later from the summed counts, so nothing has to be averaged here.
void FilteringStats::merge(const FilteringStats& o) {
  passing += o.passing;
  truePositives += o.truePositives;
  falsePositives += o.falsePositives;
  falseNegatives += o.falseNegatives;
  for (const auto& [name, v] : o.perFilter) {
    auto& e = perFilter[name];
    e.resize(2, 0.0);
    for (size_t i = 0; i < 2 && i < v.size(); ++i) e[i] += v[i];
  }
}

std::string FilteringStats::text(double threshold) const {
  std::string out;
  char b[1024];
  const double sens = truePositives + falseNegatives;
  snprintf(b, sizeof b, "#<METADATA>threshold=%.3f\n", threshold);
  out += b;
  // With no passing allele the rate is written as 0 instead of dividing by zero; the sensitivity
  // and the table's columns have the same guard.
  snprintf(b, sizeof b, "#<METADATA>fdr=%.3f\n", passing ? falsePositives / passing : 0.0);
  out += b;
  snprintf(b, sizeof b, "#<METADATA>sensitivity=%.3f\n", sens ? truePositives / sens : 0.0);
  out += b;
  out += "filter\tFP\tFDR\tFN\tFNR\n";
  for (const auto& [name, v] : perFilter) {
    const double fp = v.size() > 0 ? v[0] : 0, fn = v.size() > 1 ? v[1] : 0;
    if (fp + fn < 1e-10) continue;
    snprintf(b, sizeof b, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", name.c_str(), fp, passing ? fp / passing : 0.0, fn,
             sens ? fn / sens : 0.0);
    out += b;
  }
  return out;
}

// ---------------------------------------------------------------- options

TNFilterAlgo::TNFilterAlgo(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  const std::string commandValue = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
  // Every registered filter starts enabled. The enable and disable options are applied in
  // command-line order, so for a filter named in both the later one decides.
  std::set<std::string> enabled;
  for (const auto& [key, b] : tnFilterRegistry()) enabled.insert(key);

  OptionSet opts;
  opts.addTable(kOptions);
  // Help leaves before the inputs are checked, so reader, learner, clustering and filters are not
  // set up in that mode; init() returns early for it.
  if (c.mode == Help) {
    printUsage(opts);
    return;
  }
  std::map<std::string, std::string> paramOwner;
  std::map<std::string, std::map<std::string, std::string>> params;
  for (const auto& [key, b] : tnFilterRegistry()) {
    // Parameters of all registered filters are accepted, also those of disabled ones. paramOwner
    // leads an option back to its filter, whose values are handed over at creation.
    opts.addTable(b->params.data());
    for (const OptionSet::Entry& e : b->params)
      if (e.name) paramOwner[e.name] = key;
    params[key];
  }

  int index = 0, ch;
  while ((ch = opts.parse(argc, argv, &index)) != -1) {
    if (ch != 0 && ch != 'v') throw InvalidArgument(name + ": unknown option");
    const std::string opt = ch == 'v' ? "vcf" : opts.getEntries()[static_cast<size_t>(index)].name;
    const std::string value = optarg ? optarg : "";
    if (opt == "enable_filter" || opt == "disable_filter") {
      for (const std::string& piece : splitCommas(value)) {
        if (!findTNFilterBuilder(piece)) throw InvalidArgument(name + ": unknown filter " + piece);
        if (opt == "enable_filter")
          enabled.insert(piece);
        else
          enabled.erase(piece);
      }
    } else if (opt == "threshold_strategy") {
      std::string s = value;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch2) { return static_cast<char>(tolower(ch2)); });
      if (s == "f_score")
        strategy = FScore;
      else if (s == "precision")
        strategy = Precision;
      else if (s == "constant")
        strategy = Constant;
      else
        throw InvalidArgument(name + ": unknown threshold strategy (f_score, precision, or constant).");
    } else if (opt == "f_score_beta") {
      fScoreBeta = optionDouble(name, opt, value.c_str());
      if (fScoreBeta < 0) throw InvalidArgument(name + ": fscore_beta has to be non-negative.");
    } else if (opt == "max_fp_rate" || opt == "threshold") {
      const double lo = 0, hi = 1;
      double v = 0;
      const char* end = nullptr;
      int rc = parse_double_in_range(value.c_str(), &lo, &hi, &v, &end);
      // Trailing characters or a non-finite value turn a successful parse into an invalid one. Any
      // other failure is reported as out of range, with the range in the message.
      if (rc == 0 && (!wholeNumber(value.c_str(), end) || !std::isfinite(v))) rc = EINVAL;
      if (rc == EINVAL)
        throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt.c_str(), value.c_str()));
      if (rc != 0 || std::isnan(v))
        throw InvalidArgument(rangeMessage(name, opt.c_str(), value.c_str(), describe_range(lo, hi)));
      (opt == "threshold" ? constantThreshold : maxFpRate) = v;
    } else if (opt == "debug_prob") {
      debug = optionInt(name, opt, value.c_str()) != 0;
    } else if (opt == "vcf") {
      vcfPath = value;
    } else if (opt == "input_stats") {
      inputStatsPath = value;
    } else if (opt == "tumor_sample") {
      tumorSample = value;
    } else if (opt == "normal_sample") {
      normalSample = value;
    } else if (opt == "output_stats") {
      outputStatsPath = value;
    } else if (paramOwner.count(opt)) {
      params[paramOwner[opt]].emplace(opt, value);  // the first occurrence counts
    } else {
      throw InvalidArgument(name + ": unknown option");
    }
  }
  // One positional argument is the output; a second one is the input VCF and is accepted only if
  // the vcf option did not set it.
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 2 || (positional == 2 && !vcfPath.empty()))
    throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  if (positional == 2) vcfPath = argv[optind + 1];
  opts.reset();
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (tumorSample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
  if (vcfPath.empty()) throw InvalidArgument(name + ": Missing input VCF");

  reader = std::make_unique<VCFCache>(vcfPath.c_str(), GenomeIndex::Param{});
  reader->readHeader(header);
  // The contig list comes from the reference, in its order, and the VCF must agree with it, since
  // the learning chunks and the threshold merge use this list.
  ctx->reference->getContigs(contigs, contigIndex);
  if (!compareVcfContigs(*reader, header, contigs, contigIndex, true))
    throw InvalidArgument("contigs in input vcf " + vcfPath + " are not compatible with the reference");
  auto hasSample = [&](const std::string& s) {
    return std::find(header.samples.begin(), header.samples.end(), s) != header.samples.end();
  };
  if (!hasSample(tumorSample))
    throw InvalidArgument("Tumor sample " + tumorSample + " does not exist in the input vcf " + vcfPath);
  if (!normalSample.empty() && !hasSample(normalSample))
    throw InvalidArgument("Normal sample " + normalSample + " does not exist in the input vcf " + vcfPath);
  addProvenance(commandValue);

  // The default name needs the final vcfPath, so it is formed after the positional arguments. The
  // statistics must be read before the clustering is built, because it takes the callable count.
  if (inputStatsPath.empty()) inputStatsPath = vcfPath + ".stats";
  readInputStats();
  clustering = std::make_unique<SomaticClustering>(callable);
  learner = std::make_unique<ThresholdLearner>(strategy, fScoreBeta, maxFpRate, constantThreshold);
  TNFilterContext fc;
  fc.tumorSample = tumorSample;
  fc.normalSample = normalSample;
  fc.clustering = clustering.get();
  // enabled is an ordered set, so the filters are created in key order whatever the order of the
  // options. The clustering exists by now, as the filter context carries a pointer to it.
  for (const std::string& key : enabled)
    filters.emplace_back(findTNFilterBuilder(key)->create(params[key], fc, key));
  if (outputStatsPath.empty()) outputStatsPath = outputPath + ".stats";
}

TNFilterAlgo::~TNFilterAlgo() = default;

void TNFilterAlgo::printUsage(OptionSet& opts) {
  modes |= 1 << Help;
  fprintf(stderr,
          "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s -v input.vcf[.gz] "
          "[algo_options] output.vcf[.gz]\n\n",
          name.c_str(), name.c_str());
  opts.usage(stderr, "Options for %s:\n", name.c_str());
  fprintf(stderr, "\nAvailable filters:\n");
  for (const auto& [key, b] : tnFilterRegistry()) {
    fprintf(stderr, "  %-22s%s\n", key.c_str(), b->displayName.c_str());
    OptionSet p;
    p.addTable(b->params.data());
    p.usage(stderr, nullptr);
  }
}

void TNFilterAlgo::addProvenance(const std::string& value) {
  header.addCommandLine(name, value);
}

// The first line is skipped as a heading, and the others are split at their first tab; lines
// without one are ignored. A missing callable entry is an error.
void TNFilterAlgo::readInputStats() {
  FILE* f = fopen(inputStatsPath.c_str(), "r");
  if (!f) throw InvalidArgument(name + ": cannot open file " + inputStatsPath + ", " + strerror(errno));
  char buf[300];
  bool first = true;
  while (fgets(buf, sizeof buf, f)) {
    if (first) {
      first = false;
      continue;
    }
    std::string line(buf);
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string value = line.substr(tab + 1);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    inputStats.emplace(line.substr(0, tab), value);
  }
  // The read error and errno are saved before fclose, which may overwrite errno.
  const bool readError = ferror(f) != 0;
  const int readErrno = errno;
  if (fclose(f) != 0 || readError)
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", inputStatsPath.c_str(),
                               strerror(readError ? readErrno : errno)));
  auto it = inputStats.find("callable");
  if (it == inputStats.end())
    throw InvalidArgument(name + ": Callable statistic is not found in Mutect2 stats file " + inputStatsPath);
  // std::stod throws if the text does not begin with a number, which ends the construction.
  callable = std::stod(it->second);
}

// ---------------------------------------------------------------- learning

std::vector<TNFilterAlgo::FilterChunk> TNFilterAlgo::learningChunks() const {
  // Without intervals each contig is one region; with them, each interval is one, cut to the
  // contig's length. Contigs that have no interval are left out.
  struct Region {
    int contig;
    Locus start, end;
  };
  std::vector<Region> regions;
  for (size_t ci = 0; ci < contigs.size(); ++ci) {
    const Contig& c = contigs[ci];
    if (!ctx->intervals) {
      regions.push_back({static_cast<int>(ci), 0, c.length});
      continue;
    }
    auto it = ctx->intervals->contigIndex.find(c.name);
    if (it == ctx->intervals->contigIndex.end()) continue;
    for (const IntervalListEntry& e : ctx->intervals->lists[static_cast<size_t>(it->second)])
      regions.push_back({static_cast<int>(ci), e.start, std::min(e.end, c.length)});
  }
  std::vector<FilterChunk> chunks;
  for (size_t r = 0; r < regions.size(); ++r) {
    int k = 0;
    for (Locus s = regions[r].start; s < regions[r].end; ++k) {
      // Comparing the remaining length avoids an overflow of s + kChunkSize near the top of the
      // coordinate range. With a chunk size of 1000, a region from 0 to 2500 gives chunks of 1000,
      // 1000 and 500, numbered 0 to 2.
      const Locus e = regions[r].end - s > kChunkSize ? s + kChunkSize : regions[r].end;
      FilterChunk ch;
      ch.contig = contigs[static_cast<size_t>(regions[r].contig)].name;
      ch.contigIndex = regions[r].contig;
      ch.start = s;
      ch.end = e;
      ch.region = static_cast<int>(r);
      ch.chunk = k;
      chunks.push_back(ch);
      s = e;
    }
  }
  return chunks;
}

// All learning happens here, before any output engine exists. The writer must stay null until the
// passes end, because the engine constructor takes a set writer as the sign for output mode.
void TNFilterAlgo::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  const std::vector<FilterChunk> chunks = learningChunks();
  thread_coop* pool = ctx->pool;
  const size_t workers = pool && !pool->workers.empty() ? pool->workers.size() : 1;
  std::vector<std::unique_ptr<FAHandle>> refs;
  // runChunk writes the shard and contig into its worker's context, so workers cannot share one.
  // Each context also points to a reference handle of its own.
  std::vector<AlgoContext> ctxs(workers, *ctx);
  for (size_t w = 0; w < workers; ++w) {
    refs.push_back(std::make_unique<FAHandle>(*ctx->reference));
    ctxs[w].reference = refs.back().get();
  }
  // The passes before the last train the filters and the clustering; the extra one, at pass ==
  // learningPasses, gathers values for the threshold with the trained models.
  for (int pass = 0; pass <= learningPasses; ++pass) {
    currentPass = pass;
    std::vector<std::unique_ptr<Engine>> engines;
    // New engines for each pass copy the filters and the clustering as the previous pass left
    // them.
    for (size_t w = 0; w < workers; ++w) engines.push_back(std::make_unique<Engine>(ctxs[w], this));
    auto runChunk = [&](const FilterChunk& ch, size_t w) {
      AlgoContext& wc = ctxs[w];
      wc.shard.contig = contigs[static_cast<size_t>(ch.contigIndex)].name;
      wc.shard.start = ch.start;
      wc.shard.end = ch.end;
      wc.shard.group = ch.region;
      wc.shard.serial = ch.chunk;
      wc.contig = &contigs[static_cast<size_t>(ch.contigIndex)];
      Engine& e = *engines[w];
      e.init();
      // Smaller steps limit the records and reference bases an engine holds at a time.
      for (Locus b = ch.start; b < ch.end;) {
        const Locus end = ch.end - b > kLearnStep ? b + kLearnStep : ch.end;
        e.exec(b, end);
        b = end;
      }
      delete e.done();
    };
    if (workers == 1 && (!pool || pool->workers.empty())) {
      for (const FilterChunk& ch : chunks) runChunk(ch, 0);
    } else {
      // The first failure in submission order is rethrown once all ended.
      std::vector<std::future<void>> futures;
      for (size_t i = 0; i < chunks.size(); ++i)
        futures.push_back(pool->submit([&runChunk, &chunks, i, workers] {
          // The thread's index selects the engine, so no two tasks use the same one at once. An
          // index out of range would reach into another worker's state or past the vector, hence
          // the exception.
          const int w = thread_coop::thread_index();
          if (w < 0 || static_cast<size_t>(w) >= workers)
            throw RuntimeError("TNfilter: learning task on a thread outside the pool");
          runChunk(chunks[i], static_cast<size_t>(w));
        }));
      // The tasks refer to runChunk and chunks on this stack, so they must have ended before the
      // block is left.
      wait_each(pool, futures);
    }
    engines.clear();  // folds the learned state, in worker order
    if (pass < learningPasses) {
      // Runs after the engines are gone, since their destructors deliver the counts that the
      // filters and the clustering learn from.
      for (auto& f : filters) f->finishLearning();
      static ResourceProfiler::Counter* learnCtr = ResourceProfiler::counter("clustering_learn");
      ResourceProfiler::Timer timer(learnCtr);
      clustering->threads = static_cast<int>(workers);
      clustering->learn(contigs);
      learner->discard();
    } else {
      learner->compute(contigs);
    }
  }
  refs.clear();

  header.addEntry("FILTER", "PASS", "Description", "\"Site contains at least one allele that passes filters\"", nullptr);
  header.addEntry("FILTER", "FAIL", "Description", "\"Fail the site if all alleles fail but for different reasons.\"",
                  nullptr);
  header.addInfo("AS_FilterStatus", "1", "String",
                 "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter field "
                 "will reflect the most lenient/sensitive status across all alleles.\"");
  // The filters add their own header lines, so the header is written only after this loop.
  for (auto& f : filters) f->addHeaderLines(header);
  writer = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
  writer->open(outputPath.c_str());
  const auto groups = header.getContigs();
  if (!groups.empty()) writer->index->setContigs(groups.begin()->second);
  writer->writeHeader(header);
  initialized = true;
}

// Does nothing if init() did not reach its end, as in help mode.
void TNFilterAlgo::done() {
  if (!initialized || !writer) return;
  writer->close();
  OutputFile out(outputStatsPath);
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw InvalidArgument(name + ": cannot open file " + outputStatsPath + ", " + strerror(errno));
  const std::string text = clustering->write_metadata() + stats.text(learner->threshold);
  // errno is kept before fclose can change it. finish() is reached only when both the write and
  // the close succeeded.
  const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size();
  const int werr = errno;
  if (fclose(f) != 0 || !wrote)
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", outputStatsPath.c_str(), strerror(wrote ? errno : werr)));
  out.finish();
}

// Takes ownership of the result, so it is freed on each path, also when the type does not match.
// The part file is deleted once its content is in the output.
void TNFilterAlgo::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r || !writer) return;
  writer->mergeFile(r, r->path.c_str());
  unlink(r->path.c_str());
  stats.merge(r->stats);
}

Algo::Engine* TNFilterAlgo::newEngine(const AlgoContext& c) { return new Engine(c, this); }

void TNFilterAlgo::report(std::map<std::string, std::vector<std::string>>& out) {
  char b[32];
  snprintf(b, sizeof b, "%ld", static_cast<long>(IOHandle::file_size(vcfPath.c_str())));
  out["input file size"].push_back(b);
  snprintf(b, sizeof b, "%ld", static_cast<long>(IOHandle::file_size(outputPath.c_str())));
  out["output file size"].push_back(b);
}

// ---------------------------------------------------------------- engine

TNFilterAlgo::Engine::Engine(const AlgoContext& c, TNFilterAlgo* a) : Algo::Engine(c, a), tf(a) {
  // A separate cache lets each engine move through the file at its own position.
  cache = std::make_unique<VCFCache>(*a->reader);
  // Output engines share the trained filters by pointer. Learning engines work on clones, so they
  // can gather counts without locking; the clones keep the order of tf->filters, which the
  // destructor relies on.
  if (a->writer) {
    writer.reset(a->writer->clone());
    for (auto& f : a->filters) filters.push_back(f.get());
  } else {
    for (auto& f : a->filters) {
      clones.emplace_back(f->clone());
      filters.push_back(clones.back().get());
    }
    learner = std::make_unique<ThresholdLearner>(*a->learner);
    clustering = std::make_unique<SomaticClustering>(*a->clustering);
    lastPass = a->currentPass == a->learningPasses;
  }
  // One row for each filter kind; combine() uses the kind as the index.
  kindMax.resize(3);
  if (a->debug) debugLine(*a, debugHeader(filters));
}

// A part path that is still set means done() did not hand the file over, so it is removed. The
// learned state is merged without a lock, so learning engines must be destroyed one after another
// once their tasks have ended.
TNFilterAlgo::Engine::~Engine() {
  if (!partPath.empty()) unlink(partPath.c_str());
  if (!learning()) return;
  for (size_t i = 0; i < clones.size(); ++i)
    if (clones[i]) tf->filters[i]->merge(*clones[i]);
  clones.clear();
  tf->clustering->merge(*clustering);
  clustering.reset();
  tf->learner->merge(*learner, tf->contigs);
  learner.reset();
}

// A learning engine needs only its position in the input. An output engine also opens a new part
// file, which belongs to it until done() passes it on.
void TNFilterAlgo::Engine::init() {
  Algo::Engine::init();
  cache->setContig(ctx->shard.contig);
  if (learning()) return;
  partPath = tempfile(tf->outputPath, 0);
  writer->open(partPath.c_str());
  writer->beginContig(ctx->shard.contig);
}

void TNFilterAlgo::Engine::exec(Locus begin, Locus end) {
  records.clear();
  cache->advance(begin, end);
  cache->fetch(begin, end, records);
  if (records.empty()) return;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer timer(ctr);
    // The window reaches 5 bases before and 100 past the step, clipped at the ends of the
    // coordinate range: 1000 to 2000 loads from 995 to 2100, and a begin of 3 loads from 0.
    windowStart = begin < 5 ? 0 : begin - 5;
    const Locus want = end > UINT32_MAX - 100 ? UINT32_MAX : end + 100;
    buffer.resize(want - windowStart + 1);
    const int n = ctx->reference->getSequence(ctx->shard.contig, windowStart, want, buffer.data());
    if (n < 0)
      throw RuntimeError(err_msg("%s: Failed to read the reference of %s:%u-%u\n", tf->name.c_str(), ctx->shard.contig,
                                 begin + 1, end));
    // getSequence can return fewer bases than asked for, so the window and its end follow n and
    // not the requested size.
    window.assign(buffer.begin(), buffer.begin() + n);
    windowEnd = windowStart + static_cast<Locus>(n);
  }
  for (const VCFCache::Event* e : records) {
    // A record that starts earlier but reaches into this step was handled by the step that holds
    // its start; skipping it avoids counting it twice.
    if (e->start < static_cast<int64_t>(begin)) continue;
    // The learning passes read the values straight from the line.
    VariantGetter g(e, &tf->header, &vc, !learning());
    if (learning()) {
      // Per record: every 100th call is timed, the totals scaled to all.
      static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"learn_filter\"");
      ResourceProfiler::Timer timer(ctr, ResourceProfiler::kSampled);
      learnRecord(g);
    } else {
      static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"predict_filter\"");
      ResourceProfiler::Timer timer(ctr, ResourceProfiler::kSampled);
      outputRecord(e, g);
    }
  }
}

// Within a kind only the largest probability counts, so related filters do not add up; the kinds
// are then combined as independent. With 0.5 and 0.2 in one kind, 0.5 in the second and 0 in the
// third, the result is 1 - 0.5 * 0.5 * 1 = 0.75.
void TNFilterAlgo::Engine::combine(size_t n) {
  for (auto& k : kindMax) k.assign(n, 0.0);
  for (const auto& [f, v] : probs) {
    const int k = f->kind();
    for (size_t i = 0; i < v.size() && i < n; ++i) kindMax[k][i] = std::max(kindMax[k][i], v[i]);
  }
  combined.resize(n);
  for (size_t i = 0; i < n; ++i) combined[i] = 1 - (1 - kindMax[0][i]) * (1 - kindMax[1][i]) * (1 - kindMax[2][i]);
}

// Predictions come first, then their combination, because the filters and the clustering learn
// from the combined values of the current models.
void TNFilterAlgo::Engine::learnRecord(const VariantGetter& g) {
  probs.clear();
  for (TNFilter* f : filters) {
    if (!f) continue;
    std::vector<double> v = f->predict(g, window, windowStart);
    if (!v.empty()) probs.emplace(f, std::move(v));
  }
  const size_t n = vc.alts.size();
  combine(n);
  if (tf->debug) {
    std::string text;
    char b[64];
    for (size_t i = 0; i < n; ++i) {
      text += vc.chrom;
      snprintf(b, sizeof b, ",%u", vc.pos);
      text += b;
      for (TNFilter* f : filters) {
        double v = 0;
        // A filter that gave no prediction prints 0, which keeps the columns aligned with the
        // header.
        auto it = f ? probs.find(f) : probs.end();
        if (it != probs.end() && i < it->second.size()) v = it->second[i];
        snprintf(b, sizeof b, ",%.10f", v);
        text += b;
      }
      snprintf(b, sizeof b, ",%.10f,%.10f\n", kindMax[NonSomatic][i], kindMax[Artifact][i]);
      text += b;
    }
    debugLine(*tf, text);
  }
  // The threshold learns from the last pass only; the filters and the
  // clustering from the others (what they would gather in the last pass is
  // never used).
  if (lastPass) {
    for (size_t i = 0; i < n; ++i) learner->add(vc.chrom, vc.pos, combined[i]);
    return;
  }
  for (TNFilter* f : filters)
    if (f) f->learn(g, combined, kindMax, probs);
  clustering->accumulate(g, tf->tumorSample, kindMax[Artifact], kindMax[NonSomatic]);
}

void TNFilterAlgo::Engine::outputRecord(const VCFCache::Event* e, const VariantGetter& g) {
  probs.clear();
  // The counters are looked up once per engine, as its filter list does not change after
  // construction.
  if (predictCounters.size() != filters.size()) {
    predictCounters.clear();
    for (TNFilter* f : filters) predictCounters.push_back(ResourceProfiler::counter(("predict_" + f->name).c_str()));
  }
  // The filters read the values straight from the line; the record's maps
  // serve the annotations and the output line.
  const VariantGetter lineValues(e, &tf->header, &lineRecord, false);
  for (size_t i = 0; i < filters.size(); ++i) {
    ResourceProfiler::Timer timer(predictCounters[i], ResourceProfiler::kSampled);
    // Unlike in learning, empty predictions are stored too, so annotate() runs for every filter;
    // combine() and decide() pass over them.
    probs[filters[i]] = filters[i]->predict(lineValues, window, windowStart);
  }
  combine(vc.alts.size());
  const double t = tf->learner->clamped();
  for (const auto& [f, v] : probs) f->annotate(vc, v, t);
  // Must follow the annotations and come before the write, since it sets the FILTER column and
  // AS_FilterStatus of the record.
  decide(vc, t);
  vc.write(writer->fp, tf->header.samples);
  if (writer->fp->error())
    throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", tf->name.c_str(), partPath.c_str(),
                               writer->fp->error_text()));
  writer->cache.add(e->first(), e->last());
  stats.add(combined, probs, t);
}

// Filters report on two levels: names per allele, and weighted names for the site. The incoming
// FILTER values and status are dropped, so the result depends on this run alone.
void TNFilterAlgo::Engine::decide(VariantContext& v, double t) {
  const size_t n = v.alts.size();
  std::vector<std::set<std::string>> sets(n);
  std::map<std::string, double> site;
  for (const auto& [f, p] : probs) {
    if (p.empty()) continue;
    const std::vector<std::string> names = f->alleleFilters(p, t);
    for (size_t i = 0; i < names.size() && i < n; ++i) sets[i].insert(names[i]);
    for (const auto& [id, w] : f->siteFilters(p, t)) site.emplace(id, w);
  }
  v.filters.clear();
  v.eraseInfo("AS_FilterStatus");
  if (n == 0) {
    // A record without ALT allele has no status to give.
    v.filters.insert("FAIL");
    return;
  }
  bool anySite = false;
  std::string status;
  for (size_t i = 0; i < n; ++i) {
    // SITE stands for an allele without a failure of its own, so it gives way when a real filter
    // name is present.
    if (sets[i].size() > 1) sets[i].erase("SITE");
    std::string s;
    if (v.alts[i].isSymbolic() || sets[i].empty()) {
      s = "SITE";
    } else {
      for (const std::string& name : sets[i]) s += (s.empty() ? "" : ",") + name;
    }
    anySite = anySite || s == "SITE";
    // Alleles are separated by a bar and the names of one allele by commas: a clean first allele
    // and a second one failing x and y give SITE|x,y.
    status += (i ? "|" : "") + s;
  }
  v.setInfo("AS_FilterStatus", "%s", status.c_str());
  // FAIL is used when each allele failed for its own reasons but no filter rejected the site as a
  // whole. One allele with SITE is enough to prevent it.
  if (site.empty() && !anySite) site.emplace("FAIL", 1.0);
  if (site.empty()) {
    v.filters.insert("PASS");
    return;
  }
  double m = 0;
  for (const auto& [id, w] : site) m = std::max(m, w);
  // The cut is 0.1, or the largest weight if that is smaller, and the comparison is strict.
  // Weights 0.5 and 0.05 keep only the first; with 0.08 and 0.03 none is above the cut and the
  // record becomes PASS.
  const double c = std::min(m, 0.1);
  for (const auto& [id, w] : site)
    if (w > c) v.filters.insert(id);
  if (v.filters.empty()) v.filters.insert("PASS");
}

Algo::Result* TNFilterAlgo::Engine::done() {
  if (learning()) return nullptr;
  auto* r = new Result;
  r->path = partPath;
  r->stats = stats;
  // Reset after the copy, so the engine can process another shard without counting this one twice.
  stats = FilteringStats();
  writer->endContig(r);
  writer->close();
  // The result now owns the file and merge() deletes it; clearing the path keeps the destructor
  // from removing it earlier.
  partPath.clear();
  return r;
}
