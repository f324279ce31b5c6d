// The text dump of the allele statistics.
#include <cmath>
#include <cstdio>

#include "algo/umi/UmiLocusStat.h"
#include "readdata/ReadFileHeader.h"

namespace UMI_MODEL {

namespace {

// The histogram cell of l errors among k, for family sizes from 2.
size_t cellIndex(int k, int l) { return static_cast<size_t>((k - 2) * (k + 3) / 2 + 1 + l); }

// For family sizes 2 to 8: the family count n (entry k - 1 of groups) and
// per cell either "- -" (no families, or no histogram) or what printCell
// prints for l errors among k.
template <class PrintCell>
void printSizes(FILE* out, const int32_t* groups, bool noHistogram, PrintCell printCell) {
  for (int k = 2; k <= 8; ++k) {
    const int32_t n = groups[k - 1];
    const bool empty = noHistogram || n == 0;
    std::fprintf(out, " N%d %d", k, empty ? 0 : n);
    for (int l = 0; l <= k; ++l) {
      if (empty)
        std::fprintf(out, " A%dB%d - -", k - l, l);
      else
        printCell(k, l, n, cellIndex(k, l));
    }
  }
}

void printBaseHalf(FILE* out, const BaseAlleleCount& b) {
  if (b.bases == 0) {
    std::fputs("-", out);
    return;
  }
  std::fprintf(out, " depth %d seq_error %f", b.bases, std::pow(10.0, -(0.5 * b.quals / b.bases) / 10));
  printSizes(out, b.counts, b.hist.empty(), [&](int k, int l, int32_t n, size_t i) {
    const std::pair<int32_t, int32_t> e = i < b.hist.size() ? b.hist[i] : std::pair<int32_t, int32_t>{0, 0};
    const double rate =
        e.first <= 0 ? 1.0 : std::pow(10.0, -(0.5 * (static_cast<double>(e.second) / e.first) / k) / 10);
    std::fprintf(out, " A%dB%d %f %f", k - l, l, static_cast<double>(e.first) / n, rate);
  });
}

void printIndelHalf(FILE* out, const IndelAlleleCount& d) {
  if (d.obsCount == 0) {
    std::fputs("-", out);
    return;
  }
  std::fprintf(out, " depth %d ", d.obsCount);
  printSizes(out, d.familyCount, d.hist.empty(), [&](int k, int l, int32_t n, size_t i) {
    const int32_t e = i < d.hist.size() ? d.hist[i] : 0;
    std::fprintf(out, " A%dB%d %f", k - l, l, static_cast<double>(e) / n);
  });
}

}  // namespace

void dumpAlleleCounts(const LocusAlleleCount& counts, FILE* out, const ReadFileHeader* header) {
  for (const auto& [key, records] : counts.intervals) {
    const bool named = header && key.tid >= 0 && static_cast<size_t>(key.tid) < header->contigs.size();
    for (size_t i = 0; i < records.size(); ++i) {
      const uint32_t pos = key.start + static_cast<uint32_t>(i) + 1;
      if (named)
        std::fprintf(out, "%s:%u\t", header->contigs[static_cast<size_t>(key.tid)].name, pos);
      else
        std::fprintf(out, "%d:%u\t", key.tid, pos);
      printBaseHalf(out, records[i].base);
      printIndelHalf(out, records[i].indel);
      std::fputc('\n', out);
    }
  }
}

}  // namespace UMI_MODEL
