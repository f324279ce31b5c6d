/*
 * Summarises how primary reads aligned: each read updates integer tallies and two histograms,
 * which at the end turn into one row of counts and fractions. The algorithm's constructor settles
 * the options and stores them, together with the 16-base adapter windows, in the builder inside
 * its factory; each AlignmentSummaryMetric keeps a pointer to its builder and consults it while
 * handling reads, so the builder must outlive the metric. Partial metrics combine by adding
 * tallies, and finalize has to run after the last merge, because the derived columns it computes
 * are not merged themselves.
 */
#include "algo/metrics/AlignmentStat.h"

#include <cstdarg>
#include <cstring>
#include <set>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/read.h"

namespace {

constexpr uint16_t kPaired = 0x1, kUnmapped = 0x4, kMateUnmapped = 0x8, kReverse = 0x10, kMateReverse = 0x20,
                   kSecondary = 0x100, kQcFail = 0x200, kSupplementary = 0x800;

// Repeated entries are harmless: adapterKmers collects its windows in a set, so a duplicate
// adapter adds no further k-mer.
const char* const kDefaultAdapters[] = {
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
};

// Reads the string backwards and complements each base. A byte other than upper-case A, C, G or T
// becomes N, so ACGN gives NCGT and lower-case input turns into N.
std::string reverseComplementOrN(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'T': c = 'A'; break;
      default: c = 'N';
    }
  }
  return r;
}

bool noCall(uint8_t b) { return b == '.' || b == 'n' || b == 'N'; }
uint8_t upper(uint8_t b) { return b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - 32) : b; }

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer: one call adds at most 1023 characters and longer text is cut, so
// callers must keep each piece short.
void appendf(std::string& out, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
}

// Callers check b first, since a zero divisor would put inf or NaN into the table.
double ratio(int64_t a, int64_t b) { return static_cast<double>(a) / static_cast<double>(b); }

}  // namespace

// Slides a 16-base window over each adapter, so one of 18 bases gives 3 windows. Each is stored
// with its reverse complement, which lets a read match from either strand.
std::vector<std::string> adapterKmers(const std::vector<std::string>& adapters) {
  std::set<std::string> unique;
  for (const std::string& a : adapters) {
    if (a.size() <= 15) continue;
    for (size_t p = 0; p + 16 <= a.size(); ++p) {
      std::string w = a.substr(p, 16);
      int ns = 0;
      for (char c : w) ns += c == 'N';
      // A single N uses up the one mismatch that handleRead allows; with two, a read of plain
      // bases could not match.
      if (ns > 1) continue;
      // Must come before the next insert, which moves w away.
      unique.insert(reverseComplementOrN(w));
      unique.insert(std::move(w));
    }
  }
  return {unique.begin(), unique.end()};
}

ReadMetrics* AlignmentSummaryMetricBuilder::create() const { return new AlignmentSummaryMetric(this); }

// Files no-calls under their sequencing cycle, counted from 1. Reverse reads are stored reversed,
// so with n = 100 the stored base i = 99 is cycle 1 and i = 0 is cycle 100.
void AlignmentSummaryMetric::noCallCycles(const Read& read) {
  const int n = read.getLength();
  const uint8_t* b = read.getBases();
  const bool reverse = read.flag & kReverse;
  for (int i = 0; i < n; ++i)
    if (noCall(b[i])) ++badCycleHist[reverse ? n - i : i + 1];
}

// Takes a read through successive stages and returns at the first it does not pass, so later
// counters cover ever smaller sets of reads. The window must begin at or before the read's start,
// because ref is indexed by L - windowStart.
void AlignmentSummaryMetric::handleRead(const Read& read, const std::string& ref, Locus windowStart) {
  const uint16_t f = read.flag;
  if (f & (kSecondary | kSupplementary)) return;
  const int n = read.getLength() > 0 ? read.getLength() : 0;
  ++count[TOTAL_READS];
  totalBases += n;
  if (f & kQcFail) {
    noCallCycles(read);
    return;
  }
  ++count[PF_READS];
  if (const uint8_t* xn = readAux(read, "XN"); xn && bam1_aux_int(xn) == 1) ++count[PF_NOISE_READS];
  if (f & kUnmapped) {
    // The length test protects the 16 bytes read from b. Comparison stops at the second
    // difference, and the break counts a read once however many k-mers fit.
    if (n >= 16 && !params->adapterKmers.empty()) {
      const uint8_t* b = read.getBases();
      for (const std::string& k : params->adapterKmers) {
        int diff = 0;
        for (int i = 0; i < 16 && diff < 2; ++i) diff += b[i] != static_cast<uint8_t>(k[i]);
        if (diff <= 1) {
          ++adapterReads;
          break;
        }
      }
    }
    noCallCycles(read);
    return;
  }
  if (!params->referencePresent) {
    noCallCycles(read);
    return;
  }
  ++count[PF_READS_ALIGNED];
  const bool reverse = f & kReverse;
  if (!reverse) ++forwardAligned;
  const uint8_t q = read.mapq;
  if ((f & (kPaired | kMateUnmapped)) == kPaired) {
    ++count[READS_ALIGNED_IN_PAIRS];
    const uint8_t* mq = readAux(read, "MQ");
    // Without an MQ tag the pair is judged whatever its own quality; with one, both mates need at
    // least 20.
    if (!mq || (q > 19 && bam1_aux_int(mq) > 19)) {
      ++chimeraCandidates;
      // Held in 64 bits so that negating the lowest 32-bit value cannot overflow.
      const int64_t isize = read.isize;
      bool chimeric;
      if ((isize < 0 ? -isize : isize) > params->maxInsertSize) {
        chimeric = true;
      } else {
        const char* c1 = read.getContigName();
        const char* c2 = read.getMateContigName();
        const bool otherContig = (c1 || c2) ? c1 != c2 : read.tid != read.mtid;
        if (otherContig || (((f & kReverse) != 0) == ((f & kMateReverse) != 0)) || readAux(read, "SA"))
          chimeric = true;
        else if (reverse)
          chimeric = read.getAlignmentEnd() <= read.mpos;
        else
          chimeric = read.isize <= 0;
      }
      if (chimeric) ++chimeras;
    }
  } else if (q > 19) {
    ++chimeraCandidates;
    if (readAux(read, "SA")) ++chimeras;
  }
  const bool hq = q > 19;
  if (hq) ++count[PF_HQ_ALIGNED_READS];

  const uint8_t* b = read.getBases();
  const uint8_t* qual = read.getQuals();
  const uint64_t refEnd = static_cast<uint64_t>(windowStart) + ref.size();
  // Stops the walk at the end of the window, so a read reaching past it contributes only the bases
  // that ref can supply.
  const Locus walkEnd = static_cast<Locus>(std::min<uint64_t>(read.getAlignmentEnd(), refEnd));
  int64_t hqMismatches = 0;
  if (walkEnd > read.getAlignmentStart()) {
    Read::Alignment a;
    read.beginAlignment(a, read.getAlignmentStart(), walkEnd, Read::SNP);
    while (read.nextAlignment(a)) {
      for (Locus L = a.sloc; L < a.eloc; ++L) {
        const int i = a.soff + static_cast<int>(L - a.sloc);
        // A CIGAR may cover more bases than the read stores; without this check b and qual would
        // be read out of bounds.
        if (i >= n) break;
        ++count[PF_ALIGNED_BASES];
        const uint8_t rb = upper(static_cast<uint8_t>(ref[L - windowStart]));
        const uint8_t bb = upper(b[i]);
        const int cycle = reverse ? n - i : i + 1;
        const bool q20 = qual[i] > 19;
        // A zero byte in ref never counts as a match. Two equal N do match, yet the no-call still
        // goes into the bad cycles.
        if (rb != 0 && rb == bb) {
          ++mismatchBases;
          if (hq) {
            ++errorBases;
            ++count[PF_HQ_ALIGNED_BASES];
            if (q20) ++count[PF_HQ_ALIGNED_Q20_BASES];
          }
          if (noCall(b[i])) ++badCycleHist[cycle];
        } else if (params->bisulfite && ((!reverse && rb == 'C' && bb == 'T') || (reverse && rb == 'G' && bb == 'A'))) {
          if (hq) {
            ++count[PF_HQ_ALIGNED_BASES];
            if (q20) ++count[PF_HQ_ALIGNED_Q20_BASES];
          }
          if (noCall(b[i])) ++badCycleHist[cycle];
        } else {
          ++mismatches;
          ++mismatchBases;
          if (hq) {
            ++errorBases;
            ++count[PF_HQ_ALIGNED_BASES];
            if (q20) ++count[PF_HQ_ALIGNED_Q20_BASES];
            ++hqMismatches;
          }
          ++badCycleHist[cycle];
        }
      }
    }
  }
  // Each read that gets this far adds one entry, under key 0 when no high-quality mismatch was
  // seen, so the median includes perfect reads.
  ++mismatchHist[hqMismatches];
  // Counts operations, not bases: 10M2I5M3D20M adds 2. The whole CIGAR is scanned, even where it
  // leaves the window.
  for (int k = 0; k < read.ncigar; ++k) {
    const uint32_t op = read.cigar[k] & 0xF;
    if (op == BAM_CINS || op == BAM_CDEL) ++indels;
  }
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
  // A reference cast throws std::bad_cast when the other metric has a different type.
  const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
  for (int i = 0; i < kCounts; ++i) count[i] += o.count[i];
  adapterReads += o.adapterReads;
  forwardAligned += o.forwardAligned;
  chimeraCandidates += o.chimeraCandidates;
  chimeras += o.chimeras;
  totalBases += o.totalBases;
  indels += o.indels;
  mismatches += o.mismatches;
  mismatchBases += o.mismatchBases;
  errorBases += o.errorBases;
  for (const auto& [k, c] : o.badCycleHist) badCycleHist[k] += c;
  for (const auto& [k, c] : o.mismatchHist) mismatchHist[k] += c;
}

// Assigning a fresh object clears tallies, histograms and derived columns together while keeping
// params.
void AlignmentSummaryMetric::reset() { *this = AlignmentSummaryMetric(params); }

// Divides only where the divisor is positive; other columns keep their initial 0, and a metric
// without reads stays all zero.
void AlignmentSummaryMetric::finalize() {
  const int64_t total = count[TOTAL_READS];
  if (total == 0) return;
  meanReadLength = ratio(totalBases, total);
  pctPfReads = ratio(count[PF_READS], total);
  if (count[PF_READS] > 0) pctAdapter = ratio(adapterReads, count[PF_READS]);
  // Zeroed here so that a repeated finalize does not add up. A cycle is bad when at least 80% of
  // all reads failed there: 8 of 10 counts, 7 does not.
  badCycles = 0;
  for (const auto& [cycle, c] : badCycleHist)
    if (ratio(c, total) >= 0.8) ++badCycles;
  if (!params->referencePresent) return;
  if (count[PF_READS] > 0) pctPfReadsAligned = ratio(count[PF_READS_ALIGNED], count[PF_READS]);
  if (count[PF_READS_ALIGNED] > 0) {
    strandBalance = ratio(forwardAligned, count[PF_READS_ALIGNED]);
    pctReadsAlignedInPairs = ratio(count[READS_ALIGNED_IN_PAIRS], count[PF_READS_ALIGNED]);
  }
  if (chimeraCandidates > 0) pctChimeras = ratio(chimeras, chimeraCandidates);
  if (mismatchBases > 0) mismatchRate = ratio(mismatches, mismatchBases);
  medianMismatches = histogramMedian(mismatchHist);
  if (errorBases > 0) {
    int64_t sum = 0;
    // Key times frequency restores the total of high-quality mismatches: 5 reads with 0 and 2
    // reads with 3 give 6.
    for (const auto& [k, c] : mismatchHist) sum += k * c;
    errorRate = ratio(sum, errorBases);
  }
  if (count[PF_ALIGNED_BASES] > 0) indelRate = ratio(indels, count[PF_ALIGNED_BASES]);
}

// The 21 names must stay in step with the values in getTextOutputs, which are written in groups of
// 7, 5, 5 and 4.
void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
                "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
                "PCT_ADAPTER");
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  auto l = [](int64_t v) { return static_cast<long>(v); };
  std::string row;
  appendf(row, "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", l(count[TOTAL_READS]), l(count[PF_READS]), pctPfReads,
          l(count[PF_NOISE_READS]), l(count[PF_READS_ALIGNED]), pctPfReadsAligned, l(count[PF_ALIGNED_BASES]));
  appendf(row, "%ld\t%ld\t%ld\t%lf\t%lf\t", l(count[PF_HQ_ALIGNED_READS]), l(count[PF_HQ_ALIGNED_BASES]),
          l(count[PF_HQ_ALIGNED_Q20_BASES]), medianMismatches, mismatchRate);
  appendf(row, "%lf\t%lf\t%lf\t%ld\t%lf\t", errorRate, indelRate, meanReadLength, l(count[READS_ALIGNED_IN_PAIRS]),
          pctReadsAlignedInPairs);
  appendf(row, "%ld\t%lf\t%lf\t%lf", l(badCycles), strandBalance, pctChimeras, pctAdapter);
  lines.assign(1, {row});
}

// ---------------------------------------------------------------- algorithm

namespace {

const OptionSet::Entry kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {"is_bisulfite_seq", 0, 0, "is bisulfite sequenced"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

class AlignmentStat : public ReadMetricsAlgo {
 public:
  AlignmentStat(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    std::vector<std::string> adapters(std::begin(kDefaultAdapters), std::end(kDefaultAdapters));
    bool bisulfite = false;
    OptionSet opts;
    opts.addTable(kAlignmentStatOptions);
    if (metricHelp(opts, metricUsage("[algo_options] aln_metrics.txt"))) return;
    // Taken before the option loop, as getopt-style parsing can reorder argv.
    const std::string line = metricCommandLine(ctx.commandLine, argc, argv, true);
    int index = 0;
    int c;
    while ((c = opts.parse(argc, argv, &index)) != -1) {
      if (c != 0) throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
      // index is the position in kAlignmentStatOptions, so reordering that table changes the
      // meaning of this branch.
      if (index == 0) {
        // A given list replaces the defaults, and a repeated option replaces the earlier list. An
        // empty value leaves no adapters, so the adapter fraction stays 0.
        adapters.clear();
        // Every piece between commas is one adapter, empty pieces included.
        const std::string v = optarg ? optarg : "";
        if (!v.empty()) {
          size_t from = 0;
          for (;;) {
            const size_t comma = v.find(',', from);
            adapters.push_back(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
          }
        }
      } else {
        bisulfite = true;
      }
    }
    openOutput(argc, argv, optind, line);
    auto* factory = new MultiCategroyAlignmentSummaryMetricBuilder;
    factories.emplace_back(factory);
    // The builder is filled in completely before createMetrics runs.
    factory->builder.adapterKmers = adapterKmers(adapters);
    factory->builder.referencePresent = true;
    factory->builder.maxInsertSize = 100000;
    factory->builder.bisulfite = bisulfite;
    createMetrics();
  }
};

namespace {
TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "AlignmentStat");
}  // namespace
