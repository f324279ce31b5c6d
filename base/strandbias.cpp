/*
 * Scores strand bias in a 2x2 table of read counts in two independent ways. The Fisher score
 * shrinks a large table, takes the probability of the observed one, then walks both ways through
 * the tables with the same margins, summing those no likelier. The odds ratio is closed-form and
 * needs no scaling.
 */
#include "base/strandbias.h"

#include <algorithm>
#include <cmath>

#include "base/MathUtil.h"

namespace {

int scale_cell(int v, double f, FisherScaling s) {
  const double x = v * f;
  return s == FisherScaling::kTruncate ? static_cast<int>(x) : static_cast<int>(std::round(x));
}

// Works in log10 because the factorials themselves would overflow a double.
double table_probability(int a, int b, int c, int d) {
  const int n = a + b + c + d;
  const double l = MathUtil::log10_factorial(a + b) + MathUtil::log10_factorial(c + d) +
                   MathUtil::log10_factorial(a + c) + MathUtil::log10_factorial(b + d) -
                   MathUtil::log10_factorial(a) - MathUtil::log10_factorial(b) - MathUtil::log10_factorial(c) -
                   MathUtil::log10_factorial(d) - MathUtil::log10_factorial(n);
  return std::pow(10.0, l);
}

}  // namespace

double fisher_strand_phred(int a, int b, int c, int d, FisherScaling scaling) {
  const long total = static_cast<long>(a) + b + c + d;
  if (total > 400) {
    // With cells 299, 101, 50, 50 the total is 500 and f is 0.4; 299 becomes 119.6, so 119
    // truncated or 120 rounded.
    const double f = 200.0 / static_cast<double>(total);
    a = scale_cell(a, f, scaling);
    b = scale_cell(b, f, scaling);
    c = scale_cell(c, f, scaling);
    d = scale_cell(d, f, scaling);
  }
  const double p0 = table_probability(a, b, c, d);
  // The slack keeps equally likely tables counted despite rounding in the logarithms.
  const double limit = p0 * (1 + 1e-10);
  double p = p0;
  // Each step moves one read along every row and column, so the margins stay fixed until a cell
  // would go negative.
  for (int i = a - 1, j = b + 1, k = c + 1, l = d - 1; i >= 0 && l >= 0; --i, ++j, ++k, --l) {
    const double q = table_probability(i, j, k, l);
    if (q <= limit) p += q;
  }
  for (int i = a + 1, j = b - 1, k = c - 1, l = d + 1; j >= 0 && k >= 0; ++i, --j, --k, ++l) {
    const double q = table_probability(i, j, k, l);
    if (q <= limit) p += q;
  }
  if (p > 1) return 0;
  const double fs = -10 * std::log10(p);
  return fs > 0 ? fs : 0;
}

double symmetric_odds_ratio(int a, int b, int c, int d) {
  // The added 1 keeps every divisor above zero; an all-zero table gives ln 2.
  const double a1 = a + 1.0, b1 = b + 1.0, c1 = c + 1.0, d1 = d + 1.0;
  const double r = a1 * d1 / (b1 * c1) + b1 * c1 / (a1 * d1);
  return std::log(r * std::min(a1, b1) / std::max(a1, b1) / (std::min(c1, d1) / std::max(c1, d1)));
}
