#include "algo/metrics/WgsMetrics.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "algo/algo/OptionSet.h"
#include "algo/vqsr/java_random.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace {

const OptionSet::Entry kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end\nunmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

constexpr uint32_t kFetchMask = 0x304;

// The depth tables have one row per depth up to the cap: a million rows
// (about 11 MB of text) is far past any real depth.
constexpr int kMaxCoverageCap = 1000000;

bool counted(char base) { return base != 'N' && base != 'n' && base != '.' && base != '\0'; }

// Aligned bases (M, = and X) of the whole alignment.
int64_t alignedBases(const Read& r) {
  int64_t n = 0;
  for (int i = 0; i < r.ncigar; ++i)
    if (Read::opType(bam_cigar_op(r.cigar[i])) == Read::SNP) n += bam_cigar_oplen(r.cigar[i]);
  return n;
}

// A histogram of (key, count) with every bin present, from 0 upward.
std::map<int64_t, int64_t> keyed(const std::vector<int64_t>& h) {
  std::map<int64_t, int64_t> m;
  for (size_t k = 0; k < h.size(); ++k) m[static_cast<int64_t>(k)] = h[k];
  return m;
}

double fraction(double n, double d) { return d == 0 ? 0.0 : n / d; }

}  // namespace

// ---------------------------------------------------------------- tallies

void WgsCoverageStats::clear() {
  territory = 0;
  std::fill(std::begin(col), std::end(col), 0.0);
  baseQual.clear();
  unfiltered.clear();
  depth.clear();
}

void WgsCoverageStats::add(const WgsCoverageStats& o) {
  territory += o.territory;
  for (int c = kExcMapq; c <= kExcCapped; ++c) col[c] += o.col[c];
  for (int t = 0; t < 14; ++t) col[kPct1x + t] += o.col[kPct1x + t];
  auto addHist = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) {
    if (to.size() < from.size()) to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
  };
  addHist(baseQual, o.baseQual);
  addHist(unfiltered, o.unfiltered);
  addHist(depth, o.depth);
}

namespace {

// The quality draws of the sensitivity estimate, in order. Every attempt
// takes four generator steps (two doubles; a candidate of weight 0 cannot be
// accepted, its second double is drawn all the same), so attempt k starts at
// the state reached by k four-step jumps from the seed, and its outcome is a
// function of that state alone. The attempts are worked out a block at a
// time on the pool, each block as runs of consecutive attempts that keep
// only their accepted candidates, each with the number of rejected attempts
// before it; one pass over the runs then applies the 600-attempt limit in
// order, giving exactly the draws of a one-by-one loop at any thread count.
class QualityDraws {
 public:
  QualityDraws(const std::vector<double>& w, thread_coop* pool) : w(w), pool(pool) {
    const size_t workers = pool ? std::max<size_t>(1, pool->workers.size()) : 1;
    parts_ = std::min<size_t>(workers * 4, 64);
    // Affine map of one attempt: state * a + k, modulo 2^48.
    constexpr uint64_t m = JavaUtil::Random::kMultiplier, c = JavaUtil::Random::kAddend,
                       mask = JavaUtil::Random::kMask;
    uint64_t a = 1, k = 0;
    for (int i = 0; i < 4; ++i) {
      a = (a * m) & mask;
      k = (k * m + c) & mask;
    }
    jump(a, k, kPart, jumpA, jumpC);
    jump(a, k, kRun, runA, runC);
    runs.resize(parts_ * kRuns);
    // Bucket b holds the first doubles in [b, b + 1) / 2^kBucketBits, whose
    // candidates (the double times the bin count, rounded down: the product
    // is monotone and the bounds are exact) lie in [lo, hi].
    noWeight.assign(size_t{1} << kBucketBits, 0);
    const uint64_t bins = w.size();
    for (uint64_t b = 0; b < noWeight.size(); ++b) {
      const uint64_t lo = std::min<uint64_t>((b * bins) >> kBucketBits, bins - 1);
      const uint64_t hi = std::min<uint64_t>(((b + 1) * bins) >> kBucketBits, bins - 1);
      bool none = true;
      for (uint64_t i = lo; i <= hi && none; ++i) none = !(w[i] > 0);
      noWeight[b] = none;
    }
    state = JavaUtil::Random(51).seed;
    refill();
  }

  int32_t next() {
    for (;;) {
      Run& r = runs[run];
      if (at < r.picks.size()) {
        Pick& p = r.picks[at];
        if (rejected + p.before >= kMaxAttempts) {
          p.before -= kMaxAttempts - rejected;
          rejected = 0;
          return 0;
        }
        rejected = 0;
        ++at;
        return p.value;
      }
      if (rejected + r.after >= kMaxAttempts) {
        r.after -= kMaxAttempts - rejected;
        rejected = 0;
        return 0;
      }
      rejected += r.after;
      at = 0;
      if (++run == runs.size()) refill();
    }
  }

 private:
  static constexpr size_t kPart = 1 << 15;  // attempts per task
  // A task works out its attempts as kRuns interleaved runs of kRun
  // consecutive attempts, so that the generator steps of different runs
  // overlap in the processor instead of waiting on each other.
  static constexpr size_t kRuns = 8;
  static constexpr size_t kRun = kPart / kRuns;
  static constexpr uint32_t kMaxAttempts = 600;  // a draw of 0 after that many rejections
  // The candidate of an attempt lies in a range of bins fixed by the top
  // bits of its first state; when all of them weigh 0 the attempt is
  // rejected without working out the rest.
  static constexpr int kBucketBits = 16;
  static constexpr int kBucketShift = 48 - kBucketBits;

  struct Pick {
    int32_t value;    // the accepted quality
    uint32_t before;  // rejected attempts before it in its run
  };
  struct Run {
    std::vector<Pick> picks;
    uint32_t after = 0;  // rejected attempts after the last pick
  };

  // The affine map (ja, jc) of n attempts of the one-attempt map (a, c).
  static void jump(uint64_t a, uint64_t c, uint64_t n, uint64_t& ja, uint64_t& jc) {
    constexpr uint64_t mask = JavaUtil::Random::kMask;
    ja = 1;
    jc = 0;
    for (; n; n >>= 1) {
      if (n & 1) {
        ja = (ja * a) & mask;
        jc = (jc * a + c) & mask;
      }
      c = (c * a + c) & mask;
      a = (a * a) & mask;
    }
  }

  void refill() {
    constexpr uint64_t mask = JavaUtil::Random::kMask;
    std::vector<uint64_t> starts(parts_);
    for (size_t p = 0; p < parts_; ++p) {
      starts[p] = state;
      state = (state * jumpA + jumpC) & mask;
    }
    run_each(pool, parts_, [&](size_t p) { evaluate(starts[p], &runs[p * kRuns]); });
    run = 0;
    at = 0;
  }

  void evaluate(uint64_t x, Run* out) const {
    constexpr uint64_t m = JavaUtil::Random::kMultiplier, c = JavaUtil::Random::kAddend,
                       mask = JavaUtil::Random::kMask;
    const double nw = static_cast<double>(w.size());
    const size_t last = w.size() - 1;
    const double* wv = w.data();
    const uint8_t* none = noWeight.data();
    uint64_t a2, c2, a3, c3, a4, c4;
    jump(m, c, 2, a2, c2);
    jump(m, c, 3, a3, c3);
    jump(m, c, 4, a4, c4);
    uint64_t xs[kRuns];
    uint32_t gap[kRuns];
    for (size_t l = 0; l < kRuns; ++l) {
      xs[l] = x;
      x = (x * runA + runC) & mask;
      gap[l] = 0;
      out[l].picks.clear();
    }
    for (size_t k = 0; k < kRun; ++k) {
      for (size_t l = 0; l < kRuns; ++l) {
        // The attempt's four states, each straight from its start.
        const uint64_t y0 = xs[l];
        const uint64_t y1 = (y0 * m + c) & mask;
        xs[l] = (y0 * a4 + c4) & mask;
        if (none[y1 >> kBucketShift]) {
          ++gap[l];
          continue;
        }
        const uint64_t y2 = (y0 * a2 + c2) & mask;
        const uint64_t y3 = (y0 * a3 + c3) & mask;
        const uint64_t y4 = xs[l];
        const double u = static_cast<double>((static_cast<int64_t>(y1 >> 22) << 27) + static_cast<int64_t>(y2 >> 21)) * 0x1.0p-53;
        const double d = static_cast<double>((static_cast<int64_t>(y3 >> 22) << 27) + static_cast<int64_t>(y4 >> 21)) * 0x1.0p-53;
        const size_t i = std::min(static_cast<size_t>(u * nw), last);
        if (wv[i] > 0 && wv[i] > d) {
          out[l].picks.push_back(Pick{static_cast<int32_t>(i), gap[l]});
          gap[l] = 0;
        } else {
          ++gap[l];
        }
      }
    }
    for (size_t l = 0; l < kRuns; ++l) out[l].after = gap[l];
  }

  const std::vector<double>& w;
  thread_coop* pool;
  size_t parts_ = 1;
  uint64_t jumpA = 1, jumpC = 0;  // kPart attempts
  uint64_t runA = 1, runC = 0;    // kRun attempts
  uint64_t state = 0;  // the state of the first attempt not yet worked out
  std::vector<uint8_t> noWeight;  // per bucket: every candidate weighs 0
  std::vector<Run> runs;  // the block's runs in attempt order
  size_t run = 0, at = 0;  // the next pick: runs[run].picks[at]
  uint32_t rejected = 0;  // attempts of the current draw so far
};

}  // namespace

double sensitivityFromShares(const std::vector<std::vector<double>>& p, const std::vector<double>& u) {
  const size_t K = p.size();
  // Rows of binomial coefficients over 2^n, built one from the previous.
  std::vector<double> row{1.0}, next;
  double sensitivity = 0;
  for (size_t k = 0; k < K; ++k) {
    if (k > 0) {
      next.assign(k + 1, 0.0);
      next[0] = std::pow(0.5, static_cast<double>(k));
      for (size_t j = 1; j < k; ++j) next[j] = (static_cast<double>(k) * 0.5 / static_cast<double>(j)) * row[j - 1];
      next[k] = next[0];
      row.swap(next);
    }
    double inner = 0;
    for (size_t m = 0; m <= k; ++m) inner += row[m] * p[m][k];
    sensitivity += u[k] * inner;
  }
  return sensitivity;
}

double theoreticalHetSensitivity(const std::vector<double>& q, const std::vector<double>& u, int32_t sampleSize,
                                 double logOdds, thread_coop* pool) {
  const size_t K = std::min<size_t>(u.size(), 1001);
  if (K == 0 || sampleSize <= 0 || q.empty()) return 0;
  const double top = *std::max_element(q.begin(), q.end());
  std::vector<double> w(q.size());
  for (size_t i = 0; i < q.size(); ++i) w[i] = top > 0 ? q[i] / top : 0;
  // Seed 51 after the generator's scrambling: state 0x5DEECE65E.
  QualityDraws draws(w, pool);
  const size_t M = static_cast<size_t>(sampleSize);
  constexpr double kLog10Two = 0.3010299956639812;
  std::vector<double> thresholds(K);
  for (size_t l = 0; l < K; ++l) thresholds[l] = 10.0 * (logOdds + static_cast<double>(l) * kLog10Two);
  // For each sum of m draws, the number of thresholds at or below it:
  // level[m * (K + 1) + c] counts the samples whose sum clears exactly the
  // first c thresholds. A sample's running sum never falls, so its count
  // only moves forward. This tallies the same shares as sorting each S_m and
  // scanning it against the rising thresholds, without storing the sums.
  std::vector<uint32_t> level(K * (K + 1), 0);
  for (size_t s = 0; s < M; ++s) {
    int32_t z = 0;
    size_t cleared = 0;
    for (size_t m = 0; m < K; ++m) {
      while (cleared < K && !(static_cast<double>(z) < thresholds[cleared])) ++cleared;
      ++level[m * (K + 1) + cleared];
      z += draws.next();
    }
  }
  // p[m][l]: share of the sums of m qualities at or above threshold l.
  std::vector<std::vector<double>> p(K, std::vector<double>(K, 0.0));
  for (size_t m = 0; m < K; ++m) {
    const uint32_t* row = &level[m * (K + 1)];
    size_t atLeast = M;  // samples whose sum clears threshold l
    for (size_t l = 0; l < K; ++l) {
      atLeast -= row[l];
      p[m][l] = static_cast<double>(atLeast) / static_cast<double>(M);
    }
  }
  return sensitivityFromShares(p, u);
}

// ---------------------------------------------------------------- algorithm

WgsMetricsAlgo::WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "\\\n         wgs_metrics.txt")))
    return;
  const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
  int index = 0;
  int c;
  auto trueFalse = [&](const char* option, const char* v) {
    if (v && strcmp(v, "true") == 0) return true;
    if (v && strcmp(v, "false") == 0) return false;
    throw InvalidArgument(name + ": set true or false for argument " + option);
  };
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option" + std::string(1, static_cast<char>(c)));
    const char* v = optarg;
    switch (index) {
      case 0: options.minMapQual = optionInt(name, "min_map_qual", v, 0, 255); break;
      case 1: options.minBaseQual = optionInt(name, "min_base_qual", v, 0, 255); break;
      case 2:
        // Whatever is not a positive number gets the message below.
        try {
          options.coverageCap = optionInt(name, "coverage_cap", v);
        } catch (const InvalidArgument&) {
          options.coverageCap = 0;
        }
        break;
      case 3: options.includeUnpaired = trueFalse("include_unpaired", v); break;
      case 4: options.baseQualHistogram = trueFalse("base_qual_histogram", v); break;
      case 5: options.sampleSize = optionInt(name, "sample_size", v, 0, INT_MAX); break;
    }
  }
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  if (options.coverageCap < 1) throw InvalidArgument(name + ": coverage_cap should be a positive number");
  if (options.coverageCap > kMaxCoverageCap)
    throw InvalidArgument(name + ": invalid coverage_cap " + std::to_string(options.coverageCap) + ", at most " +
                          std::to_string(kMaxCoverageCap));
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  outputPath = argv[optind];
  if (const int err = output.tryOpen(outputPath))
    throw InvalidArgument(name + ": failed to create output file " + outputPath + ": " + strerror(err));
  fputs(line.c_str(), output.stream());
  fputc('\n', output.stream());
  // The depth histograms have cap + 1 bins; they grow as merges bring bins
  // in, so a huge cap costs no memory up front.
  totals.baseQual.assign(127, 0);
  const size_t bins = static_cast<size_t>(static_cast<int64_t>(options.coverageCap) + 1);
  if (bins <= (1u << 20)) {
    totals.unfiltered.assign(bins, 0);
    totals.depth.assign(bins, 0);
  }
}

WgsMetricsAlgo::~WgsMetricsAlgo() = default;

void WgsMetricsAlgo::derive() {
  WgsCoverageStats& t = totals;
  using S = WgsCoverageStats;
  const std::vector<int64_t>& h = t.depth;
  double n = 0, sum = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    n += static_cast<double>(h[k]);
    sum += static_cast<double>(k) * static_cast<double>(h[k]);
  }
  const double mean = n == 0 ? 0.0 : sum / n;
  double sq = 0;
  for (size_t k = 0; k < h.size(); ++k) sq += static_cast<double>(h[k]) * (static_cast<double>(k) - mean) * (static_cast<double>(k) - mean);
  t.col[S::kMean] = mean;
  t.col[S::kSd] = n <= 1 ? 0.0 : std::sqrt(sq / (n - 1));
  const double median = histogramMedian(keyed(h));
  t.col[S::kMedian] = median;
  std::map<double, int64_t> deviations;
  for (size_t k = 0; k < h.size(); ++k) deviations[std::fabs(static_cast<double>(k) - median)] += h[k];
  t.col[S::kMad] = histogramMedian(deviations);
  double excluded = 0;
  for (int c = S::kExcMapq; c <= S::kExcCapped; ++c) excluded += t.col[c];
  for (int c = S::kExcMapq; c <= S::kExcCapped; ++c) t.col[c] = fraction(t.col[c], excluded + sum);
  t.col[S::kExcTotal] = fraction(excluded, excluded + sum);
  for (int i = 0; i < 14; ++i) t.col[S::kPct1x + i] = fraction(t.col[S::kPct1x + i], static_cast<double>(t.territory));
  int64_t qTotal = 0, uTotal = 0;
  for (int64_t v : t.baseQual) qTotal += v;
  for (int64_t v : t.unfiltered) uTotal += v;
  if (qTotal > 0 && uTotal > 0) {
    std::vector<double> q(t.baseQual.size()), u;
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<double>(t.baseQual[i]) / static_cast<double>(qTotal);
    // The unfiltered histogram has cap + 1 bins; only the first 1001 are used.
    const size_t bins = std::min<size_t>(static_cast<size_t>(static_cast<int64_t>(options.coverageCap) + 1), 1001);
    u.assign(bins, 0.0);
    for (size_t k = 0; k < bins && k < t.unfiltered.size(); ++k)
      u[k] = static_cast<double>(t.unfiltered[k]) / static_cast<double>(uTotal);
    const double s = theoreticalHetSensitivity(q, u, options.sampleSize, 3.0, ctx->pool);
    t.col[S::kHetSensitivity] = s;
    t.col[S::kHetQ] = std::round(std::log10(1 - s) * -10);
  }
}

void WgsMetricsAlgo::done() {
  if (!output.isOpen()) return;
  derive();
  FILE* f = output.stream();
  fputs("GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
        "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
        "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
        "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n",
        f);
  fprintf(f, "%lld\t", static_cast<long long>(totals.territory));
  for (double v : totals.col) fprintf(f, "%.5g\t", unsignedNan(v));
  fputs("\n\n", f);
  fputs(options.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                  : "coverage\thigh_quality_coverage_count\t\n",
        f);
  const int64_t cap = options.coverageCap;
  for (int64_t k = 0; k <= cap; ++k) {
    const size_t i = static_cast<size_t>(k);
    const long long d = i < totals.depth.size() ? static_cast<long long>(totals.depth[i]) : 0;
    if (options.baseQualHistogram)
      fprintf(f, "%lld\t%lld\t%lld\n", static_cast<long long>(k), d,
              i < totals.baseQual.size() ? static_cast<long long>(totals.baseQual[i]) : 0LL);
    else
      fprintf(f, "%lld\t%lld\n", static_cast<long long>(k), d);
  }
  output.close(name);
}

void WgsMetricsAlgo::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  if (auto* r = dynamic_cast<Result*>(result)) totals.add(r->stats);
}

Algo::Engine* WgsMetricsAlgo::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// ---------------------------------------------------------------- engine

WgsMetricsAlgo::Engine::Engine(const AlgoContext& ctx, WgsMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), opt(&algo->options) {}

void WgsMetricsAlgo::Engine::init() {
  Algo::Engine::init();
  stats.clear();
}

template <class F>
void WgsMetricsAlgo::Engine::walk(const Read& r, F&& f) {
  Read::Alignment a;
  r.beginAlignment(a, winStart, winEnd, Read::SNP);
  const uint8_t* bases = r.len > 0 ? r.getBases() : nullptr;
  const uint8_t* quals = r.getQuals();
  if (!bases) return;
  while (r.nextAlignment(a)) {
    if (a.type != Read::SNP) continue;
    // The block's loci with a stored base.
    const Locus stop = std::min<Locus>(a.eloc, a.sloc + static_cast<Locus>(std::max(r.len - a.soff, 0)));
    if (allCounted) {
      for (Locus p = a.sloc; p < stop; ++p) {
        const int o = a.soff + static_cast<int>(p - a.sloc);
        f(static_cast<size_t>(p - winStart), bases[o], quals[o]);
      }
      continue;
    }
    for (Locus p = a.sloc; p < stop; ++p) {
      const int o = a.soff + static_cast<int>(p - a.sloc);
      const size_t i = p - winStart;
      if (!counted(ref[i])) continue;
      f(i, bases[o], quals[o]);
    }
  }
}

void WgsMetricsAlgo::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* overlapCounter = ResourceProfiler::counter("find_overlaps");
  using S = WgsCoverageStats;
  regionStart = end;
  ref.resize(end - start);
  int got;
  {
    ResourceProfiler::Timer timer(refCounter);
    got = ctx->reference->getSequence(ctx->shard.contig, start, end, ref.data());
  }
  if (got < 0) throw RuntimeError(std::string("cannot fetch ref in contig ") + ctx->shard.contig);
  if (got == 0) return;
  const size_t n = static_cast<size_t>(got);
  winStart = start;
  winEnd = start + static_cast<Locus>(n);
  ctx->reads->recycle(reads);
  {
    ResourceProfiler::Timer timer(fetchCounter);
    ctx->reads->fetch(winStart, winEnd, kFetchMask, reads);
  }
  const Locus lower = stepLowerBound(start);
  retained.clear();
  for (const Read* r : reads) {
    int column = -1;
    if (static_cast<int32_t>(r->mapq) < opt->minMapQual)
      column = S::kExcMapq;
    else if (r->flag & 0x400)
      column = S::kExcDupe;
    else if (opt->includeUnpaired || ((r->flag & 0x1) && !(r->flag & 0x8)))
      retained.push_back(r);
    else
      column = S::kExcUnpaired;
    if (column >= 0 && r->getAlignmentStart() >= lower) stats.col[column] += static_cast<double>(alignedBases(*r));
  }
  int64_t territory = 0;
  for (size_t i = 0; i < n; ++i) territory += counted(ref[i]);
  stats.territory += territory;
  allCounted = territory == static_cast<int64_t>(n);
  const int32_t cap = opt->coverageCap;
  unfiltered.assign(n, 0);
  // Tallies of the step in integers, added to the shard's at the end; the
  // base qualities in four tables by locus, so that neighbouring bases of a
  // read of one quality do not wait on each other's count.
  int64_t qualities[4][256] = {};
  // The bases of quality 3 or more counted per locus stop at the cap, so
  // which of them count depends on the read order once a locus holds that
  // many. With fewer reads over every locus than the cap the order does not
  // matter and each read is walked once, in the name groups below.
  {
    cover.assign(n + 1, 0);
    for (const Read* r : retained) {
      const Locus s = std::max(winStart, r->getAlignmentStart()), e = std::min(winEnd, r->getAlignmentEnd());
      if (s >= e) continue;
      ++cover[s - winStart];
      --cover[e - winStart];
    }
  }
  int64_t most = 0, run = 0;
  for (size_t i = 0; i < n; ++i) {
    run += cover[i];
    most = std::max(most, run);
  }
  const bool oneWalk = most < cap;
  // The tallies through plain pointers, which the counting loops keep in
  // registers.
  int32_t* const unf = unfiltered.data();
  if (!oneWalk)
    for (const Read* r : retained)
      walk(*r, [&](size_t i, uint8_t, uint8_t q) {
        if (q > 2 && unf[i] < cap) {
          ++qualities[i & 3][q];
          ++unf[i];
        }
      });
  // Reads of one name together: a hash table of names whose slot holds the
  // last read of the name, each read chained to the one before it.
  {
    ResourceProfiler::Timer timer(overlapCounter);
    const size_t count = retained.size();
    size_t size = 16;
    while (size < 2 * count) size <<= 1;
    slots.assign(size, kNoRead);
    chain.resize(count);
    for (size_t k = 0; k < count; ++k) {
      const char* name = retained[k]->name;
      const size_t h = std::hash<std::string_view>()(std::string_view(name));
      size_t at = (h ^ (h >> 29)) & (size - 1);
      while (slots[at] != kNoRead && strcmp(retained[slots[at]]->name, name) != 0) at = (at + 1) & (size - 1);
      chain[k] = slots[at];
      slots[at] = static_cast<uint32_t>(k);
    }
  }
  high.assign(n, 0);
  int32_t* const hiq = high.data();
  const int32_t minBq = opt->minBaseQual;
  auto fails = [minBq](uint8_t base, uint8_t q) { return q < 3 || base == 'N' || static_cast<int32_t>(q) < minBq; };
  int64_t excBaseq = 0, excOverlap = 0, excCapped = 0;
  // Every group is a sum of counts, so the groups go in slot order.
  auto walkOnce = [&](const Read& r, auto&& count) {
    if (oneWalk)
      walk(r, [&](size_t i, uint8_t b, uint8_t q) {
        if (q > 2) {
          ++qualities[i & 3][q];
          ++unf[i];
        }
        count(i, b, q);
      });
    else
      walk(r, count);
  };
  for (uint32_t last : slots) {
    if (last == kNoRead) continue;
    if (chain[last] == kNoRead) {
      walkOnce(*retained[last], [&](size_t i, uint8_t b, uint8_t q) {
        if (fails(b, q))
          ++excBaseq;
        else
          ++hiq[i];
      });
      continue;
    }
    Locus lo = winEnd, hi = winStart;
    for (uint32_t j = last; j != kNoRead; j = chain[j]) {
      lo = std::min(lo, std::max(winStart, retained[j]->getAlignmentStart()));
      hi = std::max(hi, std::min(winEnd, retained[j]->getAlignmentEnd()));
    }
    if (lo < hi) {
      group.assign(hi - lo, 0);
      const size_t base = lo - winStart;
      int32_t* const grp = group.data();
      for (uint32_t j = last; j != kNoRead; j = chain[j])
        walkOnce(*retained[j], [&](size_t i, uint8_t b, uint8_t q) {
          if (fails(b, q))
            ++excBaseq;
          else
            ++grp[i - base];
        });
      for (size_t g = 0; g < group.size(); ++g) {
        const int32_t c = group[g];
        excOverlap += c > 0 ? c - 1 : 0;
        hiq[base + g] += c > 0;
      }
    }
  }
  for (size_t q = 0; q < 256; ++q) {
    const int64_t c = qualities[0][q] + qualities[1][q] + qualities[2][q] + qualities[3][q];
    if (c) histogramAdd(stats.baseQual, q, c);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!counted(ref[i])) continue;
    int32_t d = high[i];
    if (d > cap) {
      excCapped += d - cap;
      d = cap;
    }
    // The loci at or above each threshold are summed from this histogram
    // when the shard ends.
    histogramAdd(stats.depth, static_cast<size_t>(d));
    histogramAdd(stats.unfiltered, static_cast<size_t>(std::min(unfiltered[i], cap)));
  }
  stats.col[S::kExcBaseq] += static_cast<double>(excBaseq);
  stats.col[S::kExcOverlap] += static_cast<double>(excOverlap);
  stats.col[S::kExcCapped] += static_cast<double>(excCapped);
}

Algo::Result* WgsMetricsAlgo::Engine::done() {
  using S = WgsCoverageStats;
  for (int t = 0; t < 14; ++t) {
    int64_t atLeast = 0;
    for (size_t d = static_cast<size_t>(S::kThresholds[t]); d < stats.depth.size(); ++d) atLeast += stats.depth[d];
    stats.col[S::kPct1x + t] = static_cast<double>(atLeast);
  }
  auto* r = new Result;
  r->stats = std::move(stats);
  stats.clear();
  return r;
}

namespace {
TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsBuilder("WgsMetricsAlgo", "WgsMetricsAlgo");
}  // namespace
