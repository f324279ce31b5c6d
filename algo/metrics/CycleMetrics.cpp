/*
 * Turns reads into four per-base tables and registers the four algorithms that print them. A
 * metric filters reads by flag and adds to plain sums and counts; merge adds another object's
 * tallies to its own, and means or percentages are worked out when the rows are written. The
 * quality yield differs, as its finalize divides in place, so merging has to be over by then. The
 * two cycle tables are indexed in sequencing order, so reverse-strand reads are walked backwards.
 * The algorithm constructors read the options, open the output, queue the factories and then call
 * createMetrics.
 */
#include "algo/metrics/CycleMetrics.h"

#include <cstdarg>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "readdata/read.h"

namespace {

constexpr uint16_t kPaired = 0x1, kUnmapped = 0x4, kReverse = 0x10, kLast = 0x80, kSecondary = 0x100,
                   kQcFail = 0x200, kSupplementary = 0x800;

// Both bits are required, so a read marked last but not paired is treated as a first read: flag
// 0x80 gives false, 0x81 gives true.
bool secondRead(uint16_t f) { return (f & (kPaired | kLast)) == (kPaired | kLast); }

// Declared apart from the definition so the attribute lets the compiler check the arguments
// against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text past 1023 characters is cut by vsnprintf; the rows built here are a few short numbers.
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Adds zeros at the end and never shrinks, so tallies already in v keep their index when a longer
// read arrives.
template <class T>
void growTo(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n, T());
}

// The two vectors may differ in length, since each object grew to its own longest read; the target
// is grown first so that to[i] exists for every i.
template <class T>
void addInto(std::vector<T>& to, const std::vector<T>& from) {
  growTo(to, from.size());
  for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}

// A cycle without bases divides 0 by 0 in floating point, which yields NaN and no trap; the result
// passes through unsignedNan before it is printed.
double mean(double sum, int64_t count) { return unsignedNan(sum / static_cast<double>(count)); }

}  // namespace

// ---------------------------------------------------------------- mean quality by cycle

ReadMetrics* MeanQualityByCycleMetricBuilder::create() const { return new MeanQualityByCycleMetric(this); }

// The four vectors share one length. getTextOutputs depends on it, as it indexes all of them up to
// the size of firstSum.
void MeanQualityByCycleMetric::grow(size_t n) {
  growTo(firstSum, n);
  growTo(secondSum, n);
  growTo(firstCount, n);
  growTo(secondCount, n);
}

void MeanQualityByCycleMetric::handleRead(const Read& read, const std::string&, Locus) {
  const uint16_t f = read.flag;
  if ((f & kQcFail) && params->skipQcFail) return;
  if ((f & kUnmapped) && params->skipUnmapped) return;
  // Secondary and supplementary records repeat a read that has its own primary record, so counting
  // them would add its cycles more than once.
  if (f & (kSecondary | kSupplementary)) return;
  ++readCount;
  // The original-quality variant counts the read but leaves the vectors empty, which later keeps
  // its title and rows blank.
  if (params->oq) return;
  const int n = read.getLength();
  grow(static_cast<size_t>(n));
  if (n <= 0) return;
  const bool second = secondRead(f);
  std::vector<double>& sum = second ? secondSum : firstSum;
  std::vector<int64_t>& count = second ? secondCount : firstCount;
  const uint8_t* q = read.getQuals();
  const bool reverse = f & kReverse;
  for (int i = 0; i < n; ++i) {
    // Reverse-strand reads are stored reversed, so the last stored base was sequenced first: with
    // n = 100, i = 0 goes to cycle index 99 and i = 99 to index 0.
    const int c = reverse ? n - 1 - i : i;
    sum[c] += q[i];
    ++count[c];
  }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
  // Keeps the four vectors equal when the other object saw longer reads: 100 cycles here and 151
  // there leave 151 in all of them.
  grow(o.firstSum.size());
  addInto(firstSum, o.firstSum);
  addInto(secondSum, o.secondSum);
  addInto(firstCount, o.firstCount);
  addInto(secondCount, o.secondCount);
  readCount += o.readCount;
}

void MeanQualityByCycleMetric::reset() {
  firstSum.clear();
  secondSum.clear();
  firstCount.clear();
  secondCount.clear();
  readCount = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "");
  if (!params->oq)
    titles[0] = "CYCLE\tMEAN_QUALITY";
  else if (!firstSum.empty())
    titles[0] = "CYCLE\tMEAN_ORIGINAL_QUALITY";
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  const size_t L = firstSum.size();
  if (params->oq && L == 0) return;
  for (size_t j = 0; j < L; ++j)
    lines[0].push_back(format("%d\t%lf", static_cast<int>(j + 1), mean(firstSum[j], firstCount[j])));
  // Second-read rows appear when at least one such base was counted; otherwise single-end data
  // would end in L rows of NaN.
  bool any = false;
  for (int64_t c : secondCount) any |= c > 0;
  if (!any) return;
  // Second reads continue the numbering after L, the longest length seen at either end: with L =
  // 100 their first cycle prints as 101, even if first reads were shorter.
  for (size_t k = 0; k < L; ++k)
    lines[0].push_back(format("%d\t%lf", static_cast<int>(L + k + 1), mean(secondSum[k], secondCount[k])));
}

// ---------------------------------------------------------------- quality distribution

ReadMetrics* QualityDistributionMetricBuilder::create() const { return new QualityDistributionMetric(this); }

void QualityDistributionMetric::handleRead(const Read& read, const std::string&, Locus) {
  const uint16_t f = read.flag;
  if ((f & kQcFail) && params->skipQcFail) return;
  if ((f & kUnmapped) && params->skipUnmapped) return;
  if (f & (kSecondary | kSupplementary)) return;
  // The return comes before the count here, so readCount stays 0 for the original-quality variant,
  // and both output methods test for that.
  if (params->oq) return;
  ++readCount;
  const int n = read.getLength();
  if (n <= 0) return;
  const uint8_t* b = read.getBases();
  const uint8_t* q = read.getQuals();
  for (int i = 0; i < n; ++i) {
    // 255 stands for absent qualities; nothing at or above 128 has a bin.
    if (q[i] >= 128) continue;
    // No-calls are left out unless countNoCall is set: an N of quality 2 adds nothing, while an A
    // of quality 2 adds one to bin 2.
    if (params->countNoCall || (b[i] != '.' && b[i] != 'n' && b[i] != 'N')) ++histogram[q[i]];
  }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
  readCount += o.readCount;
  // Both histograms have 128 bins from construction or reset, so they add bin by bin without
  // growing.
  for (size_t i = 0; i < histogram.size(); ++i) histogram[i] += o.histogram[i];
}

void QualityDistributionMetric::reset() {
  histogram.assign(128, 0);
  readCount = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "");
  if (!params->oq)
    titles[0] = "QUALITY\tCOUNT_OF_Q";
  else if (readCount != 0)
    titles[0] = "QUALITY\tCOUNT_OF_OQ";
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  if (params->oq && readCount == 0) return;
  // Empty bins are skipped, so the quality column can have gaps.
  for (size_t q = 0; q < histogram.size(); ++q)
    if (histogram[q]) lines[0].push_back(format("%lu\t%ld", static_cast<unsigned long>(q), static_cast<long>(histogram[q])));
}

// ---------------------------------------------------------------- quality yield

ReadMetrics* QualityYieldMetricsBuilder::create() const { return new QualityYieldMetrics(this); }

// Reads failing quality control still count in the totals and are kept out of the PF columns,
// unlike in the metrics above, which can drop them altogether.
void QualityYieldMetrics::handleRead(const Read& read, const std::string&, Locus) {
  const uint16_t f = read.flag;
  if ((f & kSecondary) && !params->includeSecondary) return;
  if ((f & kSupplementary) && !params->includeSupplementary) return;
  // A length below zero counts as no bases, yet the read still adds to TOTAL_READS.
  const int n = read.getLength() > 0 ? read.getLength() : 0;
  const bool pf = !(f & kQcFail);
  ++v[TOTAL_READS];
  v[TOTAL_BASES] += n;
  if (pf) {
    ++v[PF_READS];
    v[PF_BASES] += n;
  }
  const uint8_t* q = read.getQuals();
  // Gathered once per read, then added to the total and, for a passing read, to the PF columns.
  // The thresholds overlap: qualities 10, 20 and 35 give yield 65, q20 2 and q30 1.
  int64_t yield = 0, q20 = 0, q30 = 0;
  for (int i = 0; i < n; ++i) {
    yield += q[i];
    q20 += q[i] >= 20;
    q30 += q[i] >= 30;
  }
  v[Q20_EQUIVALENT_YIELD] += yield;
  v[Q20_BASES] += q20;
  v[Q30_BASES] += q30;
  if (pf) {
    v[PF_Q20_EQUIVALENT_YIELD] += yield;
    v[PF_Q20_BASES] += q20;
    v[PF_Q30_BASES] += q30;
  }
}

void QualityYieldMetrics::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const QualityYieldMetrics&>(other);
  // READ_LENGTH is an average, which cannot be summed; finalize derives it from the merged totals.
  for (int i = 0; i < kColumns; ++i)
    if (i != READ_LENGTH) v[i] += o.v[i];
}

void QualityYieldMetrics::reset() {
  for (int64_t& x : v) x = 0;
}

// Call it once, after the last merge: the yields are divided in place, so a second call would
// divide them by 20 again. A quality sum of 6000 becomes 300. The read length is a truncated
// average, 301 bases in 3 reads giving 100, and is 0 when no read was counted.
void QualityYieldMetrics::finalize() {
  v[READ_LENGTH] = v[TOTAL_READS] ? v[TOTAL_BASES] / v[TOTAL_READS] : 0;
  v[Q20_EQUIVALENT_YIELD] /= 20;
  v[PF_Q20_EQUIVALENT_YIELD] /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  std::string row;
  // Columns print in enum order, so the title string and the enum have to change together.
  for (int i = 0; i < kColumns; ++i) {
    if (i) row += '\t';
    row += std::to_string(v[i]);
  }
  lines[0].push_back(row);
}

// ---------------------------------------------------------------- base distribution by cycle

namespace {

// Class of a base letter: 0 A, 1 C, 2 G, 3 T, 4 anything else.
struct BaseClasses {
  uint8_t code[256];
  // Filled at compile time for all 256 byte values, so any stored base can be used as an index;
  // lower-case letters share the class of their upper-case form.
  constexpr BaseClasses() : code() {
    for (int i = 0; i < 256; ++i) code[i] = 4;
    code[uint8_t('A')] = code[uint8_t('a')] = 0;
    code[uint8_t('C')] = code[uint8_t('c')] = 1;
    code[uint8_t('G')] = code[uint8_t('g')] = 2;
    code[uint8_t('T')] = code[uint8_t('t')] = 3;
  }
};
constexpr BaseClasses kBaseClasses;

}  // namespace

ReadMetrics* BaseDistributionByCycleMetricsBuilder::create() const { return new BaseDistributionByCycleMetrics(this); }

// All twelve vectors keep one length, which merge and getTextOutputs read from firstTotal alone.
void BaseDistributionByCycleMetrics::grow(size_t n) {
  for (int k = 0; k < 5; ++k) {
    growTo(first[k], n);
    growTo(second[k], n);
  }
  growTo(firstTotal, n);
  growTo(secondTotal, n);
}

void BaseDistributionByCycleMetrics::handleRead(const Read& read, const std::string&, Locus) {
  const uint16_t f = read.flag;
  if (params->pfReadsOnly && (f & kQcFail)) return;
  if (params->alignedReadsOnly && (f & kUnmapped)) return;
  if (f & (kSecondary | kSupplementary)) return;
  ++readCount;
  const int n = read.getLength();
  if (n <= 0) return;
  grow(static_cast<size_t>(n));
  const bool sec = secondRead(f);
  // Points at five vectors, one per base class: the class code picks the vector and the cycle
  // picks the element.
  std::vector<double>* counts = sec ? second : first;
  std::vector<int64_t>& total = sec ? secondTotal : firstTotal;
  const uint8_t* b = read.getBases();
  const bool reverse = f & kReverse;
  for (int i = 0; i < n; ++i) {
    const int c = reverse ? n - 1 - i : i;
    counts[kBaseClasses.code[b[i]]][c] += 1.0;
    // One divisor serves all five classes, so the percentages of a cycle add up to 100 before
    // rounding.
    ++total[c];
  }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
  readCount += o.readCount;
  grow(o.firstTotal.size());
  for (int k = 0; k < 5; ++k) {
    addInto(first[k], o.first[k]);
    addInto(second[k], o.second[k]);
  }
  addInto(firstTotal, o.firstTotal);
  addInto(secondTotal, o.secondTotal);
}

void BaseDistributionByCycleMetrics::reset() {
  for (int k = 0; k < 5; ++k) {
    first[k].clear();
    second[k].clear();
  }
  firstTotal.clear();
  secondTotal.clear();
  readCount = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  const size_t m = firstTotal.size();
  // Writes one row per cycle for one read end; offset shifts the printed cycle number, not the
  // index into the vectors.
  auto rows = [&](int end, const std::vector<double>* counts, const std::vector<int64_t>& total, size_t offset) {
    for (size_t c = 0; c < m; ++c) {
      double pct[5];
      // With 50 bases of class A among 200 at a cycle, this gives 50 * 100 / 200 = 25.
      for (int k = 0; k < 5; ++k) pct[k] = mean(counts[k][c] * 100, total[c]);
      lines[0].push_back(format("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", end, static_cast<int>(offset + c + 1), pct[0],
                                pct[1], pct[2], pct[3], pct[4]));
    }
  };
  rows(1, first, firstTotal, 0);
  bool any = false;
  for (int64_t t : secondTotal) any |= t > 0;
  // Second reads are numbered after the m cycles of first reads, and are left out when none was
  // counted.
  if (any) rows(2, second, secondTotal, m);
}

// ---------------------------------------------------------------- algorithms

namespace {

// Holds just the terminating entry, for the tools that have no options of their own.
const OptionSet::Entry kNoOptions[] = {{nullptr, 0, 0, nullptr}};

const OptionSet::Entry kQualityYieldOptions[] = {
    {"include_secondary", 1, 0, "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0, "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

const OptionSet::Entry kBaseDistributionOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only\n(default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Two tables: the standard one and the (always empty) original-quality one.
class MeanQualityByCycle : public ReadMetricsAlgo {
 public:
  MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    OptionSet opts;
    opts.addTable(kNoOptions);
    // When metricHelp returns true the constructor stops here, before an output is opened or a
    // metric is made.
    if (metricHelp(opts, metricUsage("mq_metrics.txt"))) return;
    const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
    rejectOptions(opts, argc, argv);
    openOutput(argc, argv, optind, line);
    // Both variants keep unmapped reads and skip those failing quality control; the last argument
    // selects the original-quality one.
    factories.emplace_back(new MeanQualityByCycleMetricBuilder(false, true, false));
    factories.emplace_back(new MeanQualityByCycleMetricBuilder(false, true, true));
    createMetrics();
  }
};

class QualDistribution : public ReadMetricsAlgo {
 public:
  QualDistribution(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    OptionSet opts;
    opts.addTable(kNoOptions);
    if (metricHelp(opts, metricUsage("qd_metrics.txt"))) return;
    const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
    rejectOptions(opts, argc, argv);
    openOutput(argc, argv, optind, line);
    // Same filters as the mean-quality tool, with no-calls left out of the histogram in both
    // variants.
    factories.emplace_back(new QualityDistributionMetricBuilder(false, true, false, false));
    factories.emplace_back(new QualityDistributionMetricBuilder(false, true, false, true));
    createMetrics();
  }
};

class QualityYield : public ReadMetricsAlgo {
 public:
  QualityYield(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    OptionSet opts;
    opts.addTable(kQualityYieldOptions);
    if (metricHelp(opts, metricUsage("qy_metrics.txt"))) return;
    const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
    bool v[2] = {false, false};
    // The flags in v follow the order of kQualityYieldOptions, which is also the builder's
    // argument order; reordering one means reordering the other.
    parseTrueFalseOptions(opts, argc, argv, v);
    openOutput(argc, argv, optind, line);
    factories.emplace_back(new QualityYieldMetricsBuilder(v[0], v[1]));
    createMetrics();
  }
};

class BaseDistributionByCycle : public ReadMetricsAlgo {
 public:
  BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    OptionSet opts;
    opts.addTable(kBaseDistributionOptions);
    if (metricHelp(opts, metricUsage("bd_metrics.txt"))) return;
    const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
    bool v[2] = {false, false};
    parseTrueFalseOptions(opts, argc, argv, v);
    openOutput(argc, argv, optind, line);
    // v[0] is aligned_reads_only and v[1] is pf_reads_only, as listed in kBaseDistributionOptions.
    factories.emplace_back(new BaseDistributionByCycleMetricsBuilder(v[0], v[1]));
    createMetrics();
  }
};

namespace {
// These objects exist for what their constructors do with the tool names; nothing else here refers
// to them.
TemplateAlgoBuilder<MeanQualityByCycle> meanQualityBuilder("MeanQualityByCycle", "MeanQualityByCycle");
TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "QualDistribution");
TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionBuilder("BaseDistributionByCycle", "BaseDistributionByCycle");
TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "QualityYield");
}  // namespace
