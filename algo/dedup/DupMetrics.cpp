/*
 * Turns the per-library duplicate counters into text and back: a final metrics table with a
 * library size estimate, or a partial file of raw counters that can be read back and added up. In
 * the partial form a counter line starts with the index of its library's name line, so the writing
 * and the reading side must change together. The UMI text goes last, because the reader hands the
 * rest of the file to the UMI parser. Paired reads are counted singly and halved for pair figures,
 * while optical duplicates are used as pairs already.
 */
#include "algo/dedup/DupMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "readdata/outputfile.h"

namespace {

// Zero where y, the library size divided by the n examined, satisfies r = y * (1 - exp(-1 / y)),
// that is, where n random draws are expected to hit r * n distinct molecules.
double gFunc(double r, double y) { return r / y - 1 + std::exp(-1 / y); }

}  // namespace

// Estimates the distinct molecules in the library from n examined and u distinct ones. 0 means no
// estimate, -1 a failed bracket test. With 200 paired reads, 40 of them duplicates and none
// optical, n = 100 and u = 80; r = 0.8 has its root near y = 2.154, which gives 215.
int64_t estimateLibrarySize(const DupCounterSet& c) {
  int64_t n = c.v[kPaired] / 2 - c.v[kOpticalDup];
  int64_t u = c.v[kPaired] / 2 - c.v[kDupedPaired] / 2;
  bool go = false;
  if (n > 0 && u > 0) {
    // When the pairs show no repeats beyond the optical ones the result is 0; the unpaired reads
    // are not tried then.
    go = n > u;
  } else {
    const int64_t uniq = c.v[kUnpaired] - c.v[kDupedUnpaired];
    // n is 0 when there are no pairs or all of them were optical duplicates; a negative n ends
    // without an estimate.
    if (uniq > 0 && c.v[kOpticalDup] < c.v[kDupedUnpaired] && n == 0) {
      n = c.v[kUnpaired] - c.v[kOpticalDup];
      u = uniq;
      go = n > 0 && u > 0 && n > u;
    }
  }
  if (!go) return 0;
  const double r = static_cast<double>(u) / static_cast<double>(n);
  // n > u keeps r below 1, so the logarithm is negative and hi positive. At lo the first two terms
  // of g cancel and leave exp(-1 / r); at hi g is r - 1 - r * log(r), which is negative for r
  // below 1. For r = 0.8 the bracket is 0.8 to about 4.48.
  double lo = r, hi = -1 / std::log(r);
  if (gFunc(r, lo) <= 0 || gFunc(r, hi) >= 0) {
    fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, r);
    return -1;
  }
  // g falls from positive at lo to negative at hi.
  while (hi - lo > 1e-10) {
    const double mid = lo + (hi - lo) / 2;
    // From 524288 up, neighbouring doubles lie more than 1e-10 apart, so the width test alone
    // might never end the loop; a midpoint that falls on an end does.
    if (mid <= lo || mid >= hi) break;
    const double g = gFunc(r, mid);
    if (g == 0) {
      lo = hi = mid;
      break;
    }
    if (g > 0)
      lo = mid;
    else
      hi = mid;
  }
  return static_cast<int64_t>(std::nearbyint((lo + hi) / 2 * static_cast<double>(n)));
}

void writeDupMetrics(const std::string& path, const std::string& commandLine, const std::vector<std::string>& names,
                     const std::vector<DupCounterSet>& totals, bool partial, const std::string& umiReport) {
  // Written beside the target and put in place only when complete.
  auto openFailed = [&path](int err) {
    char msg[256];
    snprintf(msg, sizeof msg, "Failed to open file %s for write, %s\n", path.c_str(), strerror(err));
    return RuntimeError(msg);
  };
  // Declared outside the try block because finish() needs it after all the writing.
  OutputFile out;
  try {
    out.open(path);
  } catch (const RuntimeError&) {
    // The temporary file beside the target could not be made.
    throw openFailed(errno);
  }
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw openFailed(errno);
  fprintf(f, "#PelmorixCommandLine: %s\n", commandLine.c_str());
  // Libraries with a name, then the slot of reads without a read group when
  // it counted anything.
  std::vector<size_t> rows;
  for (size_t i = 0; i < totals.size(); ++i)
    if (i < names.size() || !totals[i].empty()) rows.push_back(i);
  auto nameOf = [&](size_t i) { return i < names.size() ? names[i] : std::string(); };
  if (partial) {
    for (size_t i : rows) fprintf(f, "#LIBRARY %s\n", nameOf(i).c_str());
    // Writes r, the position among the written rows, and not i, since the reader numbers libraries
    // by their #LIBRARY lines. Zero counters can be left out because the merge only adds.
    for (size_t r = 0; r < rows.size(); ++r)
      for (int k = 0; k < kDupCounterCount; ++k)
        if (totals[rows[r]].v[k]) fprintf(f, "%zu %s %" PRId64 "\n", r, kDupCounterNames[k], totals[rows[r]].v[k]);
  } else {
    int64_t qc = 0;
    for (size_t i : rows) qc += totals[i].v[kQcfail];
    // Decided once for header and rows: one library with such reads widens the whole table, so the
    // columns stay aligned.
    const bool wide = qc != 0;
    fprintf(f, "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\t%sSECONDARY_OR_SUPPLEMENTARY_RDS\t"
               "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
               "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
            wide ? "QCFAIL_READS\t" : "");
    for (size_t i : rows) {
      const DupCounterSet& c = totals[i];
      std::string name = nameOf(i);
      // Partial files keep the empty name instead, as the merge finds rows by name.
      if (name.empty()) name = "Unknown Library";
      const int64_t examined = c.v[kPaired] + c.v[kUnpaired];
      // A fraction, not a percentage: 40 duplicates among 200 examined reads print 0.200000.
      const double pct = examined ? static_cast<double>(c.v[kDuped]) / static_cast<double>(examined) : 0.0;
      const int64_t est = estimateLibrarySize(c);
      fprintf(f, "%s\t%" PRId64 "\t%" PRId64 "\t", name.c_str(), c.v[kUnpaired], c.v[kPaired] / 2);
      if (wide) fprintf(f, "%" PRId64 "\t", c.v[kQcfail]);
      fprintf(f, "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%f\t%" PRId64 "\n",
              c.v[kSecondarySupplementary], c.v[kUnmapped], c.v[kDupedUnpaired], c.v[kDupedPaired] / 2,
              c.v[kOpticalDup], pct, est);
      if (est > 0 && rows.size() == 1) {
        // Repeats the choice between pairs and unpaired reads made in estimateLibrarySize; if the
        // two drift apart, N and U no longer belong to E. A positive estimate also implies U > 0,
        // so the division below holds.
        const bool pairedCase = c.v[kPaired] / 2 - c.v[kOpticalDup] > 0 &&
                                c.v[kPaired] / 2 - c.v[kDupedPaired] / 2 > 0;
        const double N = pairedCase ? static_cast<double>(c.v[kPaired] / 2) : static_cast<double>(c.v[kUnpaired]);
        const double U = pairedCase ? static_cast<double>(c.v[kPaired] / 2 - c.v[kDupedPaired] / 2)
                                    : static_cast<double>(c.v[kUnpaired] - c.v[kDupedUnpaired]);
        const double E = static_cast<double>(est);
        fprintf(f, "\n#HISTOGRAM\nBIN\tVALUE\n");
        // Expected distinct molecules at x times the present sequencing, relative to those seen
        // now. With N = 100, U = 80 and E = 215, x = 1 gives about 1.00 and x = 2 about 1.63.
        for (int x = 1; x <= 100; ++x) fprintf(f, "%.1f\t%f\n", static_cast<double>(x), E * (1 - std::exp(-(x * N) / E)) / U);
      }
    }
  }
  if (!umiReport.empty()) {
    fputc('\n', f);
    fputs(umiReport.c_str(), f);
  }
  // Buffered data may fail to reach the disk only here; throwing before finish() keeps an
  // incomplete file from being put in place.
  if (fclose(f) != 0) throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", "Dedup", path.c_str(), strerror(errno)));
  out.finish();
}

std::string umiMetricsText(const ConsensusStat& stat) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  if (!m) throw RuntimeError(err_msg("%s: cannot format the UMI metrics: %s\n", "Dedup", strerror(errno)));
  stat.write(m);
  // The stream sets buf and len reliably only once flushed or closed, so the text is taken after
  // this; the buffer is then ours to free.
  fclose(m);
  std::string text(buf ? buf : "", len);
  free(buf);
  return text;
}

// Halves the counts in place and leaves the histogram keys alone. Call it once per set of totals,
// as a second call would quarter them.
void halvePairMetrics(ConsensusStat& stat) {
  for (auto& [k, v] : stat.groupSizeHistogram) v /= 2;
  for (auto& [k, v] : stat.duplexHistogram) v /= 2;
  for (int i = 0; i < 10; ++i) {
    stat.correctedGroups[i] /= 2;
    stat.ambiguousGroups[i] /= 2;
  }
  stat.pairOverlap /= 2;
  stat.pairNonOverlap /= 2;
  stat.pairOverlap2 /= 2;
  stat.pairNonOverlap2 /= 2;
}

// Adds one partial file to the running totals, so it can be called for file after file. Counts are
// collected first and applied after parsing, so a malformed file throws with names, totals and umi
// unchanged.
void mergePartialMetrics(const std::string& path, std::vector<std::string>& names,
                         std::vector<DupCounterSet>& totals, ConsensusStat* umi, bool* umiSeen) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("Dedup: cannot open file " + path + ", " + strerror(errno));
  std::vector<std::string> libs;
  struct Count {
    size_t idx;
    int k;
    long long value;
  };
  std::vector<Count> counts;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  auto fail = [&](const std::string& msg) {
    free(line);
    fclose(f);
    throw InvalidArgument(msg + path);
  };
  while ((len = getline(&line, &cap, f)) >= 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
    // This test and the UMI one must come before the general skip of '#' lines. The order of these
    // lines defines the indexes used by the counter lines.
    if (strncmp(line, "#LIBRARY", 8) == 0) {
      // The name runs to the end of the line, surrounding blanks dropped.
      const char* p = line + 8;
      while (*p == ' ' || *p == '\t') ++p;
      std::string name(p);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      libs.push_back(name);
      continue;
    }
    if (strncmp(line, "#UMI metrics", 12) == 0) {
      // The UMI section runs to the end of the file.
      ConsensusStat part;
      if (!umi || part.read(f) != 0) fail("Dedup: cannot read file ");
      umi->addAll(part);
      if (umiSeen) *umiSeen = true;
      break;
    }
    if (line[0] == '#' || line[0] == 0) continue;
    // The header of a final table has no '#', which tells it apart from a partial file.
    if (strncmp(line, "LIBRARY\t", 8) == 0) fail("Dedup: not the partial metrics file of a sharded Dedup run: ");
    char* end = nullptr;
    // strtoll reports an out-of-range number only through errno, so an old value must be cleared
    // first.
    errno = 0;
    long long idx = strtoll(line, &end, 10);
    if (end == line || errno) fail("Dedup: cannot read file ");
    char counter[64];
    long long value = 0;
    int used = 0;
    if (sscanf(end, " %63s %lld%n", counter, &value, &used) != 2) fail("Dedup: cannot read file ");
    // Indexes come from Dedup's own partial files: no negative index and
    // none beyond what a read-group table can hold.
    if (idx < 0 || idx > 1000000) fail("Dedup: cannot read file ");
    int k = 0;
    while (k < kDupCounterCount && strcmp(kDupCounterNames[k], counter) != 0) ++k;
    // An unknown counter name rejects the file, so its count is not silently lost.
    if (k == kDupCounterCount) fail("Dedup: cannot merge file ");
    counts.push_back({static_cast<size_t>(idx), k, value});
  }
  free(line);
  fclose(f);
  // Rows are numbered within each file: a library's counts go to its own
  // row of the merge, found by name (parts of other samples or libraries
  // add rows), so that no library's counts land in another's.
  // A row without a "#LIBRARY" line counts as the row of reads without a
  // library (the empty name).
  auto rowOf = [&names, &totals](const std::string& lib) {
    const auto at = std::find(names.begin(), names.end(), lib);
    // Taken before push_back, which may move the vector's storage and invalidate the iterator.
    const size_t row = static_cast<size_t>(at - names.begin());
    if (at == names.end()) names.push_back(lib);
    if (totals.size() < names.size()) totals.resize(names.size());
    return row;
  };
  // Adds every listed library, so one whose counters are all zero still gets a row.
  for (const std::string& lib : libs) rowOf(lib);
  // If names holds libX and libY and this file lists only libY, its index 0 lands in row 1.
  for (const Count& c : counts) totals[rowOf(c.idx < libs.size() ? libs[c.idx] : std::string())].v[c.k] += c.value;
}

void printDupReport(const std::vector<std::string>& names, const std::vector<DupCounterSet>& totals,
                    const std::vector<OpticalHistogram>* histograms, bool printHistogram) {
  for (size_t i = 0; i < totals.size(); ++i) {
    // Same rule as in the metrics file: an unnamed slot shows up only if it counted something.
    if (i >= names.size() && totals[i].empty()) continue;
    fprintf(stderr, "library %s:\n", i < names.size() ? names[i].c_str() : "");
    for (int k = 0; k < kDupCounterCount; ++k)
      if (totals[i].v[k]) fprintf(stderr, "%s %ld\n", kDupCounterNames[k], static_cast<long>(totals[i].v[k]));
    if (histograms && i < histograms->size()) {
      const OpticalHistogram& h = (*histograms)[i];
      fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
              static_cast<long long>(h.total()), static_cast<long>(h.counts.size()),
              static_cast<long>(totals[i].v[kOpticalDup]));
      if (printHistogram) {
        fprintf(stderr, "optical duplicates histogram:\n");
        // Bin j is labelled j * width + minimum, so with width 1 and minimum 2 the fourth bin
        // prints as 5.
        for (size_t j = 0; j < h.counts.size(); ++j)
          fprintf(stderr, "%f %d\n", static_cast<double>(j) * h.width + h.minimum, h.counts[j]);
      }
    }
  }
}
