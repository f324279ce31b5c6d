/*
 * Turns allele counts, genotype counts, read values and likelihood rows into the numbers that
 * annotators write. The table and genotype tests sum probabilities of alternative tables that
 * share the observed margins. The rank test groups tied values and leaves the z computation to
 * MathUtil. The two read rules are independent of the tests: one narrows a span held by the
 * caller, the other picks an allele from one likelihood row.
 */
#include "algo/annotator/AnnotationStats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/saturate.h"
#include "readdata/read.h"

namespace {

// Hypergeometric probability of a table with its margins fixed. The factorials are added as log10
// values so that large counts do not overflow, and the factor ln 10 converts the sum for exp.
double tableProbability(const MathUtil::Table2x2& t) {
  auto L = [](int k) { return MathUtil::log10_factorial(k); };
  double x = L(t.a + t.b) + L(t.c + t.d) + L(t.a + t.c) + L(t.b + t.d) - L(t.a) - L(t.b) - L(t.c) - L(t.d) -
             L(t.a + t.b + t.c + t.d);
  return std::exp(x * 2.302585092994046);
}

}  // namespace

double StrandBiasTests::fisherExactTest(const int& maxTableSize, MathUtil::Table2x2& table, bool oneSided) {
  const int64_t n = static_cast<int64_t>(table.a) + table.b + table.c + table.d;
  if (n > 2 * static_cast<int64_t>(maxTableSize)) {
    const double scale = static_cast<double>(maxTableSize) / static_cast<double>(n);
    table.a = sat_cast<int>(table.a * scale);
    table.b = sat_cast<int>(table.b * scale);
    table.c = sat_cast<int>(table.c * scale);
    table.d = sat_cast<int>(table.d * scale);
  }
  const double p0 = tableProbability(table);
  // The small relative margin lets a mirror-image table of equal probability count despite
  // rounding.
  const double threshold = p0 * (1 + 1e-10);
  double sum1 = 0, sum2 = 0;
  bool flag1 = true, flag2 = true;
  MathUtil::Table2x2 t = table;
  // Each step moves one read between cells without changing a row or column total, until a cell
  // would go negative. A more likely table on the way clears the flag of that side.
  while (t.a > 0 && t.d > 0) {
    --t.a, ++t.b, ++t.c, --t.d;
    double p = tableProbability(t);
    if (p <= threshold) sum1 += p;
    else flag1 = false;
  }
  t = table;
  while (t.b > 0 && t.c > 0) {
    ++t.a, --t.b, --t.c, ++t.d;
    double p = tableProbability(t);
    if (p <= threshold) sum2 += p;
    else flag2 = false;
  }
  double p;
  // The distribution has a single peak, so at most one flag is cleared, and the one-sided value
  // uses the side leading away from the peak. For 3,0,0,3, p0 is 0.05, sum1 is 0.05 with flag1
  // cleared, and sum2 is 0: two-sided gives 0.1, one-sided 0.05.
  if (!oneSided) p = p0 + sum1 + sum2;
  else if (flag1 && flag2) p = p0 + std::min(sum1, sum2);
  else if (flag1) p = p0 + sum1;
  else p = p0 + sum2;
  return std::min(p, 1.0);
}

double StrandBiasTests::symmetricOddsRatio(const MathUtil::Table2x2& table) {
  // Adding one keeps empty cells from causing a division by zero. A balanced table gives ln 2,
  // about 0.69, not 0.
  const double a = table.a + 1.0, b = table.b + 1.0, c = table.c + 1.0, d = table.d + 1.0;
  const double r = (a * d) / (b * c);
  const double symmetric = r + 1 / r;
  const double refRatio = std::min(a, b) / std::max(a, b);
  const double altRatio = std::min(c, d) / std::max(c, d);
  return std::log(symmetric * refRatio / altRatio);
}

double InbreedingTests::excessHetPValue(HetCounts& counts) {
  if (counts.homFirst > counts.homSecond) std::swap(counts.homFirst, counts.homSecond);
  const int64_t r = counts.homFirst, h = counts.het, c = counts.homSecond;
  const int64_t rare = 2 * r + h;
  const int64_t n = r + h + c;
  // With at most one rare copy a single heterozygote count is possible, and half its weight is
  // 0.5.
  if (rare <= 1) return 0.5;
  const double twoN = 2.0 * static_cast<double>(n);
  int64_t mid = static_cast<int64_t>(std::floor(static_cast<double>(rare) * (twoN - static_cast<double>(rare)) /
                                                (twoN - 1)));
  // Heterozygote counts share the parity of the rare allele count, because homozygotes use up
  // copies in pairs. For counts 1, 2, 7, rare is 4 and the formula gives 3, which becomes 4.
  if ((mid & 1) != (rare & 1)) ++mid;
  std::vector<double> q(static_cast<size_t>(rare) + 1, 0.0);
  // Weights are relative to this 1 and are divided by their total at the end. Starting near the
  // peak keeps the recurrences from beginning at a vanishing value. For counts 1, 2, 7, q[4] is 1,
  // q[2] about 0.429 and q[0] about 0.013, so the result is about 0.84.
  q[mid] = 1;
  for (int64_t k = mid; k + 2 <= rare; k += 2)
    q[k + 2] = q[k] * static_cast<double>(rare - k) * (twoN - static_cast<double>(rare + k)) /
               (static_cast<double>(k + 1) * static_cast<double>(k + 2));
  for (int64_t k = mid; k - 2 >= 0; k -= 2)
    q[k - 2] = q[k] * static_cast<double>(k) * static_cast<double>(k - 1) /
               (static_cast<double>(rare - k + 2) * (twoN - static_cast<double>(rare + k) + 2));
  double total = 0;
  for (int64_t k = rare & 1; k <= rare; k += 2) total += q[k];
  double tail = 0.5 * q[h];
  for (int64_t k = h + 2; k <= rare; k += 2) tail += q[k];
  return tail / total;
}

double RankSumTests::rankSumTest(const int& direction, const std::vector<int>& altValues,
                                 const std::vector<int>& refValues) {
  if (altValues.empty() || refValues.empty()) return positive_nan<double>();
  // The ordered map yields one ALT/REF count pair per distinct value, in ascending rank order, so
  // ties share an entry.
  std::map<int, std::pair<int, int>> byValue;
  for (int v : altValues) ++byValue[v].first;
  for (int v : refValues) ++byValue[v].second;
  MathUtil::RankCounts counts;
  counts.reserve(byValue.size());
  for (const auto& kv : byValue) counts.push_back(kv.second);
  // + 0.0: a zero z is written 0.000, never -0.000.
  return MathUtil::rank_sum_z(direction, static_cast<int>(altValues.size()), static_cast<int>(refValues.size()),
                              counts) +
         0.0;
}

void adaptorTrimmedSpan(const Read& read, Locus& begin, Locus& end) {
  const Locus start = read.getAlignmentStart(), stop = read.getAlignmentEnd();
  // The caller's values are input as well as output. The result can be empty, with begin at or
  // past end, so callers must test both bounds.
  begin = std::max(begin, start);
  end = std::min(end, stop);
  const int32_t isize = read.isize;
  if (isize == 0 || isize > 100) return;
  const uint16_t f = read.flag;
  if (!(f & 1) || (f & 4) || (f & 8)) return;
  if (((f >> 4) & 1) == ((f >> 5) & 1)) return;
  const int64_t mate = static_cast<int64_t>(read.mpos);
  if (!(f & 16)) {
    if (mate + isize >= static_cast<int64_t>(start)) {
      // A forward read starting at 1000 with insert size 60 and its mate at 960 ends at 1060, even
      // if it aligns to 1100.
      int64_t e = static_cast<int64_t>(start) + std::llabs(static_cast<long long>(isize));
      if (e < static_cast<int64_t>(end)) end = static_cast<Locus>(e);
    }
  } else if (mate + 1 < static_cast<int64_t>(stop)) {
    if (mate > static_cast<int64_t>(begin)) begin = static_cast<Locus>(mate);
  }
}

int supportedAllele(const double* row, const std::vector<Allele>& alts, bool keptOnly) {
  if (std::isnan(row[0])) return -1;
  int best = -1;
  double bestValue = -std::numeric_limits<double>::infinity();
  double second = -std::numeric_limits<double>::infinity();
  const int columns = static_cast<int>(alts.size()) + 1;
  for (int j = 0; j < columns; ++j) {
    if (keptOnly && j > 0 && alts[j - 1].length == 0) continue;
    const double v = row[j];
    // Testing best < 0 lets a first column of minus infinity still become the best.
    if (best < 0 || v > bestValue) {
      if (best >= 0) second = bestValue;
      best = j;
      bestValue = v;
    } else if (v > second) {
      second = v;
    }
  }
  // The negated comparison also rejects a NaN margin, as when all compared columns are minus
  // infinity. A lone column has an infinite margin and is accepted.
  if (best < 0 || !(bestValue - second > 0.2)) return -1;
  if (best > 0 && alts[best - 1].length == 0) return -1;
  return best;
}
