/*
 * Collects insert sizes into one histogram per pair orientation and turns them into a statistics
 * table and a size-by-count table. handleRead and merge only add to the histograms; finalize then
 * derives the totals, picks the orientations with enough reads and computes their statistics,
 * trimming their histograms on the way. getTitles and getTextOutputs rely on those totals, so they
 * must run after finalize. The algorithm class at the end parses the options into a builder, from
 * which each metric copies its settings.
 */
#include "algo/metrics/InsertSizeMetric.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/read.h"

namespace {

// Both tables are indexed by PairOrientation, so their order must follow the enumerators.
const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 4095 characters is cut off by vsnprintf.
std::string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

ReadMetrics* InsertSizeMetricBuilder::create() const { return new InsertSizeMetric(*this); }

// Unpaired reads count as FR and mates on the same strand as TANDEM. Otherwise the forward read
// must start before the reverse one ends for FR. A reverse read checks its own end against the
// mate's position; a forward read uses the sign of isize: start 1000 with isize 300 gives 1300 >
// 1000, so FR, while -300 gives 700, so RF.
PairOrientation InsertSizeMetric::getPairOrientation(const Read& read) {
  const uint16_t f = read.flag;
  if (!(f & 0x1)) return FR;
  if (((f & 0x10) != 0) == ((f & 0x20) != 0)) return TANDEM;
  if (f & 0x10) return read.getAlignmentEnd() > read.mpos ? FR : RF;
  const uint32_t start = read.getAlignmentStart();
  return static_cast<uint32_t>(start + static_cast<uint32_t>(read.isize)) > start ? FR : RF;
}

void InsertSizeMetric::handleRead(const Read& read, const std::string&, Locus) {
  const uint16_t f = read.flag;
  int64_t size;
  if (f & 0x1) {
    // The mask drops unmapped reads, reads with an unmapped mate, secondary, supplementary and
    // duplicate records, and also the first read of a pair (0x40), so that a pair is counted once,
    // through its second read.
    if (f & 0xD4C) return;
    size = std::llabs(static_cast<long long>(read.isize));
  } else {
    // Unpaired reads count only if they carry the configured tag, and then their read length
    // serves as the size. An empty seTag leaves them all out.
    if (seTag.empty() || f & 0xD4C) return;
    const char tag[2] = {seTag[0], seTag.size() > 1 ? seTag[1] : '\0'};
    if (!readAux(read, tag)) return;
    size = read.getLength();
  }
  if (size == 0) return;
  ++histogram[getPairOrientation(read)][static_cast<int32_t>(size)];
}

void InsertSizeMetric::merge(const ReadMetrics& other) {
  // Throws std::bad_cast if other is a different metric type. Only histograms are added, since
  // finalize derives the rest from them.
  const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
  for (int k = 0; k < 3; ++k)
    for (const auto& [size, c] : o.histogram[k]) histogram[k][size] += c;
}

void InsertSizeMetric::reset() {
  for (auto& h : histogram) h.clear();
}

// The comparison is strict: with 1000 reads and a ratio of 0.05 the threshold is 50, so 51 reads
// are needed. An orientation without reads never passes.
bool InsertSizeMetric::included(int k) const {
  const int64_t threshold = sat_cast<int64_t>(static_cast<double>(totalCount) * minReadRatio);
  return counts[k] > threshold;
}

void InsertSizeMetric::finalize() {
  totalCount = 0;
  for (int k = 0; k < 3; ++k) {
    counts[k] = 0;
    for (const auto& [size, c] : histogram[k]) counts[k] += c;
    totalCount += counts[k];
  }
  bool inc[3];
  // Needs the complete totalCount, hence the separate loop. computeStats trims histograms but
  // leaves counts alone, so included() gives the same answer later when titles and rows are
  // written. Another finalize would count the trimmed histograms.
  for (int k = 0; k < 3; ++k) inc[k] = included(k);
  for (int k = 0; k < 3; ++k)
    if (inc[k]) computeStats(k);
}

void InsertSizeMetric::computeStats(int k) {
  std::map<int32_t, int64_t>& h = histogram[k];
  InsertSizeStats& s = stat[k];
  int64_t n = 0;
  for (const auto& [size, c] : h) n += c;
  s.readPairs = n;
  if (n == 0) return;
  s.minInsertSize = h.begin()->first;
  s.maxInsertSize = h.rbegin()->first;
  s.median = histogramMedian(h);
  // Sizes equally far below and above the median share one key. For sizes 100, 110 and 130 the
  // distances from 110 are 10, 0 and 20, so the deviation is 10.
  std::map<double, int64_t> dev;
  for (const auto& [size, c] : h) dev[std::fabs(static_cast<double>(size) - s.median)] += c;
  s.medianAbsoluteDeviation = histogramMedian(dev);

  const int32_t centre = sat_cast<int32_t>(s.median);
  // Grows a window around the median by one size on each side per round and records the first
  // width that reaches each share of the reads. With counts 1, 2, 1 at sizes 199, 200, 201, width
  // 1 covers 2 of 4 and fills the 10% to 50% entries; width 3 covers all and fills the others.
  int64_t low = centre, high = centre, width = 1, covered = 0;
  auto at = [&](int64_t size) -> int64_t {
    auto it = h.find(static_cast<int32_t>(size));
    return it == h.end() ? 0 : it->second;
  };
  while (low >= s.minInsertSize || high <= s.maxInsertSize) {
    covered += at(low);
    // In the first round both ends are the same size, which must be counted once.
    if (high != low) covered += at(high);
    const double fraction = static_cast<double>(covered) / static_cast<double>(n);
    for (int x = 0; x < 9; ++x)
      if (fraction >= (x + 1) * 0.1 && s.widthOf[x] == 0) s.widthOf[x] = width;
    if (fraction >= 0.99 && s.widthOf[9] == 0) {
      s.widthOf[9] = width;
      break;
    }
    --low;
    ++high;
    width += 2;
  }

  // Everything above the cutoff is erased from the stored histogram, so it is missing from the
  // mean, the standard deviation and the printed rows, but not from the figures computed above.
  // Median 300, deviation 10 and a median absolute deviation of 40 give 700: size 700 stays, 701
  // goes.
  const int64_t cutoff =
      histWidth != 0 ? histWidth : sat_cast<int64_t>(s.median + deviation * s.medianAbsoluteDeviation);
  for (auto it = h.upper_bound(static_cast<int32_t>(std::min<int64_t>(cutoff, INT32_MAX))); it != h.end();)
    it = h.erase(it);
  if (cutoff < INT32_MIN) h.clear();
  double sum = 0, cnt = 0;
  for (const auto& [size, c] : h) {
    sum += static_cast<double>(size) * static_cast<double>(c);
    cnt += static_cast<double>(c);
  }
  // A fixed histWidth below the smallest size empties the histogram, and the mean is then 0.
  s.mean = cnt > 0 ? sum / cnt : 0;
  s.standardDeviation = 0;
  // The sample formula divides by cnt - 1, so a single read keeps a deviation of 0.
  if (cnt > 1) {
    double sq = 0;
    for (const auto& [size, c] : h) sq += static_cast<double>(c) * (size - s.mean) * (size - s.mean);
    s.standardDeviation = std::sqrt(sq / (cnt - 1));
  }
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(2, "");
  titles[0] =
      "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
      "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
      "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
      "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
  titles[1] = "insert_size";
  // Columns are added in the same order and under the same test as the counts in getTextOutputs;
  // change both together.
  for (int k = 0; k < 3; ++k)
    if (included(k)) titles[1] += kCountColumns[k];
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(2, {});
  // Union of the sizes in all included orientations, sorted by the map. If FR has 5 reads at 200
  // and RF has 3 at 210, the rows are 200, 5, 0 and 210, 0, 3.
  std::map<int32_t, bool> sizes;
  for (int k = 0; k < 3; ++k) {
    if (!included(k)) continue;
    const InsertSizeStats& s = stat[k];
    auto w = [&](int i) { return static_cast<long>(s.widthOf[i]); };
    lines[0].push_back(format("%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                              s.median, s.medianAbsoluteDeviation, s.minInsertSize, s.maxInsertSize, s.mean,
                              s.standardDeviation, static_cast<long>(s.readPairs), kOrientationNames[k], w(0), w(1),
                              w(2), w(3), w(4), w(5), w(6), w(7), w(8), w(9)));
    for (const auto& [size, c] : histogram[k]) sizes[size] = true;
  }
  for (const auto& [size, unused] : sizes) {
    std::string row = std::to_string(size);
    for (int k = 0; k < 3; ++k) {
      if (!included(k)) continue;
      auto it = histogram[k].find(size);
      row += '\t';
      row += std::to_string(it == histogram[k].end() ? 0 : it->second);
    }
    lines[1].push_back(std::move(row));
  }
}

// ---------------------------------------------------------------- algorithm

namespace {

// The constructor below tells options apart by their position here, so reordering entries means
// changing its index tests.
const OptionSet::Entry kInsertSizeOptions[] = {
    {"deviation", 1, 0, "Maximum multiples of standard deviation before it is cut (Default: 10)"},
    {"hist_width", 1, 0, "Histogram width (Default: 0 for automatically determined)"},
    {"min_read_ratio", 1, 0,
     "Minimum ratio of reads for a read category to be included in the output histogram (Default 0.05)"},
    {"se_tag", 1, 0, "tag for single ended reads that are included in histogram (Default: 'MI')"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
 public:
  InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    auto* b = new InsertSizeMetricBuilder;
    // Owns the builder while parsing, so an exception thrown for a bad option frees it; b stays
    // usable for setting fields.
    std::unique_ptr<InsertSizeMetricBuilder> builder(b);
    OptionSet opts;
    opts.addTable(kInsertSizeOptions);
    const std::string usage = "Usage for " + name +
                              ":\n  driver -i input.bam -r reference.fasta [driver_options] \\\n\t\t  --algo " +
                              name + " is_metrics\n\n";
    if (metricHelp(opts, usage)) return;
    const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
    int index = 0;
    int c;
    while ((c = opts.parse(argc, argv, &index)) != -1) {
      if (c != 0) throw InvalidArgument(name + ": unknown option");
      const char* opt = opts.getEntries()[index].name;
      const char* v = optarg ? optarg : "";
      if (index == 0 || index == 2) {
        const double lo = 0, hi = index == 0 ? DBL_MAX : 0.5;
        double value = 0;
        const char* end = nullptr;
        const int rc = parse_double_in_range(v, &lo, &hi, &value, &end);
        // Trailing text, infinity and NaN are rejected here even when the parser itself reports
        // success.
        if (rc == 22 || (rc == 0 && (!wholeNumber(v, end) || !std::isfinite(value)))) throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt, v));
        if (rc == 34) {
          char reason[128];
          if (index == 0)
            snprintf(reason, sizeof reason, "not a double >= %f", lo);
          else
            snprintf(reason, sizeof reason, "out of range [%f, %f]", lo, hi);
          throw InvalidArgument(err_msg("%s: %s value %s is %s.\n", name.c_str(), opt, v, reason));
        }
        (index == 0 ? b->deviation : b->minReadRatio) = value;
      } else if (index == 1) {
        char* endp = nullptr;
        errno = 0;
        // Base 0 also accepts hexadecimal and octal, so 0x10 means 16 and 010 means 8. errno is
        // cleared first because strtoll does not reset it on success.
        const long long value = strtoll(v, &endp, 0);
        if (endp == v || !wholeNumber(v, endp)) throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt, v));
        if (errno == ERANGE || value < 0 || value > 2147483647LL) {
          char reason[64];
          snprintf(reason, sizeof reason, "not an integer >= %d", 0);
          throw InvalidArgument(err_msg("%s: %s value %s is %s.\n", name.c_str(), opt, v, reason));
        }
        b->histWidth = static_cast<int32_t>(value);
      } else {
        b->seTag = v;
      }
    }
    openOutput(argc, argv, optind, line);
    // The options must be final by now, because a metric copies them when it is created.
    factories.emplace_back(builder.release());
    createMetrics();
  }
};

namespace {
TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeBuilder("InsertSizeMetricAlgo", "InsertSizeMetricAlgo");
}  // namespace
