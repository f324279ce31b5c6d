// Probability arithmetic shared by the callers, annotators and filters.
//
// Probabilities are kept as log10 values and added through the log-sum
// routines below. The tables are built before main and only read afterwards;
// init() / init_float() grow the log10 tables and must only be called while
// an algorithm sets up, never from worker threads.
//
// Most routines have a single-precision twin with the same rules: an overload
// where the argument types differ, else the same name with "_float" appended.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "base/saturate.h"

class MathUtil {
 public:
  // ln(gamma(x)) through lgamma_r: std::lgamma also stores the sign in a
  // process-wide variable, a data race when several threads call it.
  static double lnGamma(double x) {
    int sign;
    return lgamma_r(x, &sign);
  }

  // ---- tables -----------------------------------------------------------
  // log10(i), entry 0 is -infinity; 201 entries at start, growable.
  static std::vector<double> log10_table;
  // log10(i!) as the running sum of log10_table; same size.
  static std::vector<double> log10_factorial_table;
  // log10(1 + 10^(-i / kLogSumStep)) for i = 0 .. kLogSumSize - 1.
  static std::vector<double> log_sum_table;
  // 10^(-q / 10), the error probability of Phred quality q, q = 0 .. 127.
  static std::vector<double> error_prob_table;
  // Triangular over 0 <= c <= i <= 254, entry i (i + 1) / 2 + c:
  // 1 - 10^(-c/10) - 10^(-i/10) (the last term left out when i - c > 80),
  // or 0 when that is not positive.
  static std::vector<double> two_error_table;

  static std::vector<float> log10_table_f;
  static std::vector<float> log10_factorial_table_f;
  static std::vector<float> log_sum_table_f;
  static std::vector<float> error_prob_table_f;
  static std::vector<float> two_error_table_f;

  static constexpr int kLogSumStep = 10000;
  static constexpr int kLogSumCutoff = 8;
  static constexpr int kLogSumSize = kLogSumCutoff * kLogSumStep + 1;
  static constexpr int kMaxPhred = 128;
  static constexpr int kTwoErrorQuals = 255;
  static constexpr double kLog10E = 0.4342944819032518;

  // Make the log10 and log10-factorial tables cover 0 .. n - 1 (grow only).
  static void init(int n);
  static void init_float(int n);

  // ---- log10 of integers, factorials and binomial terms -----------------
  static double log10_int(int n) {
    if (n < 0) return positive_nan<double>();
    if (static_cast<size_t>(n) < log10_table.size()) return log10_table[n];
    return std::log10(static_cast<double>(n));
  }
  static float log10_int_float(int n) {
    if (n < 0) return positive_nan<float>();
    if (static_cast<size_t>(n) < log10_table_f.size()) return log10_table_f[n];
    return std::log10(static_cast<float>(n));
  }
  static double log10_factorial(int n);
  static float log10_factorial_float(int n);
  static double log10_binomial_coefficient(int n, int k);
  static float log10_binomial_coefficient_float(int n, int k);
  static double log10_binomial_probability(int n, int k, double log10_p);
  static float log10_binomial_probability(int n, int k, float log10_p);

  // ---- sums of probabilities held as log10 values -----------------------
  static double log10_sum_pow10(const double* first, const double* last);
  static double log10_sum_pow10(const std::vector<double>& v, size_t i, size_t j);
  static double log10_sum_pow10(const std::vector<double>& v, size_t i = 0);
  static float log10_sum_pow10(const float* first, const float* last);
  static float log10_sum_pow10(const std::vector<float>& v, size_t i, size_t j);
  static float log10_sum_pow10(const std::vector<float>& v, size_t i = 0);

  // log10(10^a + 10^b) from the log-sum table: the smaller term is dropped
  // once it is kLogSumCutoff or more below the larger one.
  static double approx_log10_sum_pow10(double a, double b) {
    double hi = a, lo = b;
    if (lo > hi) std::swap(hi, lo);
    constexpr double ninf = -std::numeric_limits<double>::infinity();
    if (hi == ninf || lo == ninf) return hi;
    double d = hi - lo;
    if (d >= kLogSumCutoff) return hi;
    return hi + log_sum_table[sat_cast<int>(std::round(d * kLogSumStep))];
  }
  static double approx_log10_sum_pow10(double a, double b, double c) {
    return approx_log10_sum_pow10(a, approx_log10_sum_pow10(b, c));
  }
  static float approx_log10_sum_pow10(float a, float b) {
    float hi = a, lo = b;
    if (lo > hi) std::swap(hi, lo);
    constexpr float ninf = -std::numeric_limits<float>::infinity();
    if (hi == ninf || lo == ninf) return hi;
    float d = hi - lo;
    if (d >= kLogSumCutoff) return hi;
    return hi + log_sum_table_f[sat_cast<int>(std::round(static_cast<double>(d) * kLogSumStep))];
  }
  static float approx_log10_sum_pow10(float a, float b, float c) {
    return approx_log10_sum_pow10(a, approx_log10_sum_pow10(b, c));
  }

  // With max_only, subtract the maximum from every element. Otherwise with
  // keep_log10 make the log10 values sum to 1 in linear space, else replace
  // them by the normalised linear probabilities.
  static void normalize_log10(double* first, double* last, bool keep_log10, bool max_only);
  static void normalize_log10(std::vector<double>& v, bool keep_log10, bool max_only);
  static void normalize_log10(float* first, float* last, bool keep_log10, bool max_only);
  static void normalize_log10(std::vector<float>& v, bool keep_log10, bool max_only);

  // ---- binomial density by the saddle-point method ----------------------
  // Error of Stirling's formula for log(n!).
  static double stirling_error(double n);
  static float stirling_error(float n);
  // Binomial density of x successes in n trials (natural log when give_log
  // is non-zero). Callers guarantee n >= 1 and 0 < p < 1.
  static double binomial_density(int give_log, double x, double n, double p, double q);
  static double binomial_density(int give_log, double x, double n, double p) {
    return binomial_density(give_log, x, n, p, 1 - p);
  }
  static float binomial_density(int give_log, float x, float n, float p, float q);
  static float binomial_density(int give_log, float x, float n, float p) {
    return binomial_density(give_log, x, n, p, 1 - p);
  }

  // A 2x2 contingency table, row 1 (a, b) and row 2 (c, d).
  struct Table2x2 {
    int a = 0, b = 0, c = 0, d = 0;
    // Hypergeometric probability of the table given its margins (natural
    // log when give_log is non-zero).
    double probability(int give_log) const;
    float probability_float(int give_log) const;
  };

  // ---- Mann-Whitney rank-sum test ---------------------------------------
  // One (group 1 count, group 2 count) pair per distinct value, in
  // ascending order of the value.
  using RankCounts = std::vector<std::pair<int, int>>;

  // z score of group 1 against group 2. direction > 0 or < 0 fixes the side
  // of the continuity correction, 0 takes the observed side. Exact when both
  // groups are smaller than 10, else the normal approximation with ties.
  static double rank_sum_z(int direction, int m1, int m2, const RankCounts& counts);
  // The caller's settings record, whose `direction` member is used.
  template <typename Settings>
    requires requires(const Settings& s) { s.direction; }
  static double rank_sum_z(const Settings& settings, int m1, int m2, const RankCounts& counts) {
    return rank_sum_z(static_cast<int>(settings.direction), m1, m2, counts);
  }
  // Normal quantile of the exact mid-p value by full enumeration of the
  // C(m1 + m2, m1) arrangements; meant for groups of at most 9 each.
  static double rank_sum_exact_z(int m1, int m2, const RankCounts& counts);

  // ---- special functions (specfunc.cpp) ---------------------------------
  // y with erfc(y) = a, for 0 < a < 2.
  static double erfc_inverse(double a);
};
