// Cached log tables, log-space sums, binomial terms and the 2x2-table and
// rank-sum tests.
#include "base/MathUtil.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <type_traits>

std::vector<double> MathUtil::log10_table;
std::vector<double> MathUtil::log10_factorial_table;
std::vector<double> MathUtil::log_sum_table;
std::vector<double> MathUtil::error_prob_table;
std::vector<double> MathUtil::two_error_table;
std::vector<float> MathUtil::log10_table_f;
std::vector<float> MathUtil::log10_factorial_table_f;
std::vector<float> MathUtil::log_sum_table_f;
std::vector<float> MathUtil::error_prob_table_f;
std::vector<float> MathUtil::two_error_table_f;

namespace {

// Covers the integers 0 to 200; larger arguments take the lgamma or log10 route until init() grows
// the tables.
constexpr int kInitialLog10Size = 201;

// Fills the tables before any other static object can use them.
struct TableBuilder {
  TableBuilder() {
    MathUtil::init(kInitialLog10Size);
    MathUtil::init_float(kInitialLog10Size);

    MathUtil::log_sum_table.resize(MathUtil::kLogSumSize);
    MathUtil::log_sum_table_f.resize(MathUtil::kLogSumSize);
    for (int i = 0; i < MathUtil::kLogSumSize; ++i) {
      // Entry 0 is log10(2) = 0.30103, the gain from adding two equal terms; the last entry, a gap
      // of 8, is about 4e-9.
      double v = std::log10(1 + std::pow(10.0, -static_cast<double>(i) / MathUtil::kLogSumStep));
      MathUtil::log_sum_table[i] = v;
      MathUtil::log_sum_table_f[i] = static_cast<float>(v);
    }

    MathUtil::error_prob_table.resize(MathUtil::kMaxPhred);
    MathUtil::error_prob_table_f.resize(MathUtil::kMaxPhred);
    for (int q = 0; q < MathUtil::kMaxPhred; ++q) {
      double v = std::pow(10.0, -q / 10.0);
      MathUtil::error_prob_table[q] = v;
      MathUtil::error_prob_table_f[q] = static_cast<float>(v);
    }

    const int nq = MathUtil::kTwoErrorQuals;
    // One slot per pair with c <= i, so 255 * 256 / 2 = 32640 entries. Row i starts at i (i + 1) /
    // 2.
    MathUtil::two_error_table.resize(nq * (nq + 1) / 2);
    MathUtil::two_error_table_f.resize(nq * (nq + 1) / 2);
    for (int i = 0; i < nq; ++i) {
      for (int c = 0; c <= i; ++c) {
        double v = 1 - std::pow(10.0, -c / 10.0);
        // For i = 20, c = 10 this gives 1 - 0.1 - 0.01 = 0.89, stored at 210 + 10 = 220. For i = c
        // = 0 it gives -1, which the next line raises to 0.
        if (i - c <= 80) v -= std::pow(10.0, -i / 10.0);
        if (!(v > 0)) v = 0;
        MathUtil::two_error_table[i * (i + 1) / 2 + c] = v;
        MathUtil::two_error_table_f[i * (i + 1) / 2 + c] = static_cast<float>(v);
      }
    }
  }
};

// Lower priority numbers are constructed first, and objects without the attribute come after those
// that have it.
__attribute__((init_priority(200))) TableBuilder g_table_builder;

template <typename T>
void grow_log10(std::vector<T>& lg, std::vector<T>& fact, int n) {
  // The sign test has to come first: a negative n cast to size_t would look huge and pass as a
  // request to grow.
  if (n <= 0 || static_cast<size_t>(n) <= lg.size()) return;
  size_t old = lg.size();
  lg.resize(n);
  fact.resize(n);
  // Running sums in double precision (redone from 1, so that a float table
  // does not carry its own rounding forward), stored in the table's type.
  double run = 0;
  // Starts at 1 because log10(0) is -infinity and would swamp the sum. On the first build old is 0
  // and the loop does nothing.
  for (size_t i = 1; i < old; ++i) run += std::log10(static_cast<double>(i));
  for (size_t i = old; i < static_cast<size_t>(n); ++i) {
    // Index 0 gets -infinity in the log table but 0 in the factorial table, since 0! = 1; run is
    // left untouched for it.
    double l = i == 0 ? -std::numeric_limits<double>::infinity() : std::log10(static_cast<double>(i));
    lg[i] = static_cast<T>(l);
    if (i > 0) run += l;
    fact[i] = static_cast<T>(run);
  }
}

}  // namespace

void MathUtil::init(int n) { grow_log10(log10_table, log10_factorial_table, n); }
void MathUtil::init_float(int n) { grow_log10(log10_table_f, log10_factorial_table_f, n); }

// ---- factorials and binomial terms ----------------------------------------

double MathUtil::log10_factorial(int n) {
  if (n < 0) return positive_nan<double>();
  if (static_cast<size_t>(n) < log10_factorial_table.size()) return log10_factorial_table[n];
  // Beyond the table, lgamma(n + 1) is ln(n!) and kLog10E turns it into log10. Widening n before
  // adding 1 keeps the largest int from overflowing.
  int sign;
  return lgamma_r(static_cast<double>(n) + 1, &sign) * kLog10E;
}

// The float table grows through init_float() alone, so the switch to lgammaf_r can come at a
// different n than in the double version.
float MathUtil::log10_factorial_float(int n) {
  if (n < 0) return positive_nan<float>();
  if (static_cast<size_t>(n) < log10_factorial_table_f.size()) return log10_factorial_table_f[n];
  int sign;
  return lgammaf_r(static_cast<float>(n) + 1, &sign) * static_cast<float>(kLog10E);
}

double MathUtil::log10_binomial_coefficient(int n, int k) {
  // A negative n is caught here too, as any k >= 0 then exceeds it. In range, n = 5, k = 2 gives
  // 2.0792 - 0.3010 - 0.7782 = 1, the log10 of 10.
  if (k < 0 || k > n) return positive_nan<double>();
  return log10_factorial(n) - log10_factorial(k) - log10_factorial(n - k);
}

float MathUtil::log10_binomial_coefficient_float(int n, int k) {
  if (k < 0 || k > n) return positive_nan<float>();
  return log10_factorial_float(n) - log10_factorial_float(k) - log10_factorial_float(n - k);
}

namespace {

// Binomial probability from its three log10 terms. A count of zero
// contributes nothing, so p = 0 or p = 1 give exact 0 / 1 probabilities
// instead of 0 * -inf.
template <typename T>
T binomial_terms(T coef, int k, int n, T log10_p, T log10_q) {
  T r = coef;
  if (k != 0) r += static_cast<T>(k) * log10_p;
  if (n - k != 0) r += static_cast<T>(n - k) * log10_q;
  return r;
}

}  // namespace

double MathUtil::log10_binomial_probability(int n, int k, double log10_p) {
  // A log10 probability above zero is invalid, but a positive excess of up to 1e-18 is taken as
  // rounding and handled as p = 1 below.
  if (log10_p > 1e-18) return positive_nan<double>();
  double log10_q;
  if (log10_p >= 0) {
    // p is 1 up to rounding: q is 0.
    log10_p = 0;
    // With p = 1, k = n yields log10 probability 0 because binomial_terms skips the q term; a
    // smaller k yields -infinity.
    log10_q = -std::numeric_limits<double>::infinity();
  } else {
    log10_q = std::log10(1 - std::pow(10.0, log10_p));
  }
  // For n = 3, k = 1 and p = 0.5: log10(3) + 3 * log10(0.5) = 0.4771 - 0.9031 = -0.4260, a
  // probability of 0.375.
  return binomial_terms<double>(log10_binomial_coefficient(n, k), k, n, log10_p, log10_q);
}

float MathUtil::log10_binomial_probability(int n, int k, float log10_p) {
  if (log10_p > 1e-18f) return positive_nan<float>();
  float log10_q;
  if (log10_p >= 0) {
    log10_p = 0;
    log10_q = -std::numeric_limits<float>::infinity();
  } else {
    log10_q = std::log10(1 - std::pow(10.0f, log10_p));
  }
  return binomial_terms<float>(log10_binomial_coefficient_float(n, k), k, n, log10_p, log10_q);
}

// ---- log-space sums ---------------------------------------------------------

namespace {

// Below this exponent 10^d rounds to zero (it is under half the smallest
// subnormal of T), so such terms are left out of sums and set to zero
// without calling pow: the same values to the bit, NaN still carried.
template <typename T>
constexpr T kNoPower10 = std::is_same_v<T, float> ? T(-50) : T(-400);

// Factors out the largest term before leaving log space, so that very small probabilities do not
// underflow. For {-400, -400}, m is -400 and s is 1 + 1, giving -399.699, where a direct 10^-400
// would be 0.
template <typename T>
T sum_pow10(const T* first, const T* last) {
  constexpr T ninf = -std::numeric_limits<T>::infinity();
  if (first == last) return ninf;
  T m = ninf;
  for (const T* p = first; p != last; ++p)
    if (*p > m) m = *p;
  // Without this return, a list of only -infinity would compute -infinity minus -infinity, which
  // is NaN instead of a zero sum.
  if (m == ninf) return ninf;
  T s = 0;
  for (const T* p = first; p != last; ++p) {
    const T d = *p - m;
    // Written as a negated comparison so that a NaN difference fails the test, goes through pow
    // and shows up in the sum.
    if (!(d < kNoPower10<T>)) s += std::pow(T(10), d);
  }
  return m + std::log10(s);
}

// Works in place. max_only takes precedence, and keep_log10 is then ignored; the largest element
// ends at 0.
template <typename T>
void normalize(T* first, T* last, bool keep_log10, bool max_only) {
  if (first == last) return;
  if (max_only) {
    T m = *std::max_element(first, last);
    for (T* p = first; p != last; ++p) *p -= m;
    return;
  }
  // Subtracting the log10 total divides by the sum: {-1, -1} has t = -0.69897, so each element
  // becomes -0.30103, or 0.5 in linear form.
  T t = sum_pow10<T>(first, last);
  for (T* p = first; p != last; ++p) {
    const T d = *p - t;
    *p = keep_log10 ? d : d < kNoPower10<T> ? T(0) : std::pow(T(10), d);
  }
}

}  // namespace

double MathUtil::log10_sum_pow10(const double* first, const double* last) { return sum_pow10(first, last); }
double MathUtil::log10_sum_pow10(const std::vector<double>& v, size_t i, size_t j) {
  // An end past the vector is clamped, and an empty or reversed range is a sum of nothing, whose
  // log10 is -infinity.
  j = std::min(j, v.size());
  if (i >= j) return -std::numeric_limits<double>::infinity();
  return sum_pow10(v.data() + i, v.data() + j);
}
double MathUtil::log10_sum_pow10(const std::vector<double>& v, size_t i) { return log10_sum_pow10(v, i, v.size()); }

float MathUtil::log10_sum_pow10(const float* first, const float* last) { return sum_pow10(first, last); }
float MathUtil::log10_sum_pow10(const std::vector<float>& v, size_t i, size_t j) {
  j = std::min(j, v.size());
  if (i >= j) return -std::numeric_limits<float>::infinity();
  return sum_pow10(v.data() + i, v.data() + j);
}
float MathUtil::log10_sum_pow10(const std::vector<float>& v, size_t i) { return log10_sum_pow10(v, i, v.size()); }

void MathUtil::normalize_log10(double* first, double* last, bool keep_log10, bool max_only) {
  normalize(first, last, keep_log10, max_only);
}
void MathUtil::normalize_log10(std::vector<double>& v, bool keep_log10, bool max_only) {
  normalize(v.data(), v.data() + v.size(), keep_log10, max_only);
}
void MathUtil::normalize_log10(float* first, float* last, bool keep_log10, bool max_only) {
  normalize(first, last, keep_log10, max_only);
}
void MathUtil::normalize_log10(std::vector<float>& v, bool keep_log10, bool max_only) {
  normalize(v.data(), v.data() + v.size(), keep_log10, max_only);
}

// ---- saddle-point binomial density (Loader's algorithm) ----------------------

namespace {

// Stirling-formula error at n = 0, 0.5, ..., 15.
const double kStirlingHalves[31] = {
    0.0, 0.15342640972002736, 0.08106146679532726,
    0.05481412105191765, 0.0413406959554093, 0.03316287351993629,
    0.02767792568499834, 0.023746163656297496, 0.020790672103765093,
    0.018488450532673187, 0.016644691189821193, 0.015134973221917378,
    0.013876128823070748, 0.012810465242920227, 0.01189670994589177,
    0.011104559758206917, 0.010411265261972096, 0.009799416126158804,
    0.009255462182712733, 0.008768700134139386, 0.00833056343336287,
    0.00793411456431402, 0.007573675487951841, 0.007244554301320383,
    0.00694284010720953, 0.006665247032707682, 0.006408994188004207,
    0.006171712263039458, 0.0059513701127588475, 0.0057462165130101155,
    0.005554733551962801,
};

const float kStirlingHalvesF[31] = {
    0.0f, 0.15342640972002736f, 0.08106146679532726f,
    0.05481412105191765f, 0.0413406959554093f, 0.03316287351993629f,
    0.02767792568499834f, 0.023746163656297496f, 0.020790672103765093f,
    0.018488450532673187f, 0.016644691189821193f, 0.015134973221917378f,
    0.013876128823070748f, 0.012810465242920227f, 0.01189670994589177f,
    0.011104559758206917f, 0.010411265261972096f, 0.009799416126158804f,
    0.009255462182712733f, 0.008768700134139386f, 0.00833056343336287f,
    0.00793411456431402f, 0.007573675487951841f, 0.007244554301320383f,
    0.00694284010720953f, 0.006665247032707682f, 0.006408994188004207f,
    0.006171712263039458f, 0.0059513701127588475f, 0.0057462165130101155f,
    0.005554733551962801f,
};

constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kLn2Pi = 1.8378770664093456;

// The two overloads let the templates below pick the precision from T, and the sign goes to a
// local instead of the process-wide variable.
inline double lgamma_safe(double x) {
  int sign;
  return lgamma_r(x, &sign);
}
inline float lgamma_safe(float x) {
  int sign;
  return lgammaf_r(x, &sign);
}

// Computes ln(n!) minus Stirling's approximation. Doubling n gives the table index for whole and
// half values, so n = 2.5 reads entry 5; the 31 entries end at n = 15, which is why the first
// branch stops there.
template <typename T>
T stirling(T n, const T* halves) {
  constexpr T S0 = T(1) / 12, S1 = T(1) / 360, S2 = T(1) / 1260, S3 = T(1) / 1680, S4 = T(1) / 1188;
  if (n <= 15) {
    T nn = n + n;
    if (nn >= 0 && nn == std::trunc(nn)) return halves[sat_cast<int>(nn)];
    // Other small n use the definition directly, where the series below would be too inaccurate.
    return lgamma_safe(n + 1) - (n + T(0.5)) * std::log(n) + n - static_cast<T>(kLnSqrt2Pi);
  }
  T nn = n * n;
  // The series runs in powers of 1 / n^2, so fewer terms are needed as n grows. The tests must
  // stay in descending order, since each one relies on the larger cases having returned.
  if (n > 500) return (S0 - S1 / nn) / n;
  if (n > 80) return (S0 - (S1 - S2 / nn) / nn) / n;
  if (n > 35) return (S0 - (S1 - (S2 - S3 / nn) / nn) / nn) / n;
  return (S0 - (S1 - (S2 - (S3 - S4 / nn) / nn) / nn) / nn) / n;
}

// Deviance term x log(x / np) + np - x, by a series when x is close to np.
template <typename T>
T bd0(T x, T np) {
  // Near x = np the closed form subtracts almost equal numbers and loses digits. The series avoids
  // that: here |v| < 0.1, so each term shrinks by more than a hundredfold. For x = 10, np = 9 it
  // starts at 1/19 = 0.0526 and settles near 0.0536.
  if (std::fabs(x - np) < T(0.1) * (x + np)) {
    T v = (x - np) / (x + np);
    T s = (x - np) * v;
    if (std::fabs(s) < std::numeric_limits<T>::min()) return s;
    T ej = 2 * x * v;
    v = v * v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v;
      T s1 = s + ej / static_cast<T>(2 * j + 1);
      // Stops once a further term no longer changes the sum in T's precision; if that did not
      // happen in the allowed terms, the closed form below is used.
      if (s1 == s) return s1;
      s = s1;
    }
  }
  return x * std::log(x / np) + np - x;
}

template <typename T>
T density(int give_log, T x, T n, T p, T q, const T* halves) {
  T lc;
  if (x == 0) {
    // The density here is q^n. For small p, log(q) is close to 0, so the same value n log(q) is
    // reached through bd0, which keeps its digits; x == n mirrors this with p and q swapped.
    lc = p < T(0.1) ? -bd0(n, n * q) - n * p : n * std::log(q);
  } else if (x == n) {
    lc = q < T(0.1) ? -bd0(n, n * p) - n * q : n * std::log(p);
  } else {
    // Stirling errors and deviances replace the large factorials and powers. For x = 1, n = 2, p =
    // 0.5 the deviances are 0, the errors give 0.0413 - 2 * 0.0811 = -0.1208, and half of lf is
    // 0.5724, so lc = -0.6931 and the density is 0.5.
    lc = stirling(n, halves) - stirling(x, halves) - stirling(n - x, halves) - bd0(x, n * p) - bd0(n - x, n * q);
    // This is ln(2 pi x (n - x) / n); log1p keeps the digits when x is small against n.
    T lf = static_cast<T>(kLn2Pi) + std::log(x) + std::log1p(-x / n);
    lc = lc - lf / 2;
  }
  return give_log ? lc : std::exp(lc);
}

template <typename T>
T table_probability(const MathUtil::Table2x2& t, int give_log, const T* halves) {
  // With an empty row or column the margins allow just one table, so its probability is 1. The
  // return also keeps r strictly between 0 and 1 and both row totals non-zero, as density()
  // requires.
  if (t.a + t.b == 0 || t.c + t.d == 0 || t.a + t.c == 0 || t.b + t.d == 0) return give_log ? 0 : 1;
  const T n1 = static_cast<T>(t.a) + static_cast<T>(t.b);
  const T n2 = static_cast<T>(t.c) + static_cast<T>(t.d);
  const T k = static_cast<T>(t.a) + static_cast<T>(t.c);
  const T n = n1 + n2;
  // The hypergeometric probability is the product of two row binomials over the binomial of the
  // total. The success rate cancels out, and the pooled rate k / n keeps the densities away from
  // extreme tails. For a table of four ones: 0.5 * 0.5 / 0.375 = 2/3.
  const T r = k / n;
  const T q = 1 - r;
  if (give_log)
    return density<T>(1, t.a, n1, r, q, halves) + density<T>(1, t.c, n2, r, q, halves) -
           density<T>(1, k, n, r, q, halves);
  return density<T>(0, t.a, n1, r, q, halves) * density<T>(0, t.c, n2, r, q, halves) /
         density<T>(0, k, n, r, q, halves);
}

}  // namespace

double MathUtil::stirling_error(double n) { return stirling(n, kStirlingHalves); }
float MathUtil::stirling_error(float n) { return stirling(n, kStirlingHalvesF); }

double MathUtil::binomial_density(int give_log, double x, double n, double p, double q) {
  return density(give_log, x, n, p, q, kStirlingHalves);
}
float MathUtil::binomial_density(int give_log, float x, float n, float p, float q) {
  return density(give_log, x, n, p, q, kStirlingHalvesF);
}

double MathUtil::Table2x2::probability(int give_log) const {
  return table_probability<double>(*this, give_log, kStirlingHalves);
}
float MathUtil::Table2x2::probability_float(int give_log) const {
  return table_probability<float>(*this, give_log, kStirlingHalvesF);
}

// ---- rank-sum test ----------------------------------------------------------

double MathUtil::rank_sum_z(int direction, int m1, int m2, const RankCounts& counts) {
  if (m1 == 0 || m2 == 0) return positive_nan<double>();
  // Enumeration is kept to small groups because its cost is the number of arrangements, at most
  // C(18, 9) = 48620 here.
  if (m1 < 10 && m2 < 10) return rank_sum_exact_z(m1, m2, counts);
  // Twice the U statistic of group 1 with mid-ranks, and the tie term.
  double w = 0, ties = 0, before = 0;
  for (const auto& [g1, g2] : counts) {
    const double t = static_cast<double>(g1) + g2;
    // 2 * before + t + 1 is twice the mid-rank of the tied block, which keeps half ranks whole.
    // Counts (1,1), (1,0) give 3 and then 6, so w = 9; taking off 2 * 3 below leaves 3, meaning U
    // = 1.5.
    w += g1 * (2 * before + t + 1);
    ties += t * (t * t - 1);
    before += t;
  }
  const double d1 = m1, d2 = m2;
  w -= d1 * (d1 + 1);
  const double n = d1 + d2;
  const double dn = n * (n * n - 1);
  // Both terms are equal when every observation has the same value. The variance would then be 0,
  // so the score is returned as 0 before the division.
  if (ties == dn) return 0;
  // Variance of the doubled statistic, hence the divisor 3 where U itself has 12; the tie factor
  // shrinks it.
  const double var = d1 * d2 * (n + 1) * (1 - ties / dn) / 3;
  const double h = w - d1 * d2;
  double s;
  if (direction != 0)
    s = direction > 0 ? 1 : -1;
  else
    s = h > 0 ? 1 : (h < 0 ? -1 : 0);
  // The half-unit continuity correction on U is a full unit on this doubled scale. With 10 per
  // group, no ties and U = 75: h = 50, var = 700 and z = 49 / 26.46 = 1.85.
  return (h - s) / std::sqrt(var);
}

double MathUtil::rank_sum_exact_z(int m1, int m2, const RankCounts& counts) {
  // Twice the mid-rank of every sorted position, and the observed statistic.
  std::vector<int> rank2;
  rank2.reserve(static_cast<size_t>(m1) + m2);
  int64_t observed = 0, before = 0;
  for (const auto& [g1, g2] : counts) {
    const int64_t t = static_cast<int64_t>(g1) + g2;
    const int64_t r2 = 2 * before + t + 1;
    for (int64_t i = 0; i < t; ++i) rank2.push_back(static_cast<int>(r2));
    observed += g1 * r2;
    before += t;
  }
  const int64_t base = static_cast<int64_t>(m1) * (m1 + 1);
  observed -= base;
  // The counts must add up to m1 + m2; otherwise the ranks do not match the group sizes and the
  // result is NaN.
  if (rank2.size() != static_cast<size_t>(m1) + m2 || m1 < 0 || m2 < 0) return positive_nan<double>();

  // Count every arrangement of m1 group-1 (0) and m2 group-2 (1) elements.
  const int64_t span = 2 * static_cast<int64_t>(m1) * m2;
  std::vector<uint64_t> freq(static_cast<size_t>(span) + 1, 0);
  std::vector<unsigned char> arr(rank2.size(), 1);
  // Zeros first is the lowest ordering, which next_permutation needs as its start to visit each
  // arrangement once. Tied values still occupy separate positions, so they weigh in the count.
  std::fill(arr.begin(), arr.begin() + m1, 0);
  do {
    int64_t s = -base;
    for (size_t i = 0; i < arr.size(); ++i)
      if (arr[i] == 0) s += rank2[i];
    if (s >= 0 && s <= span) ++freq[static_cast<size_t>(s)];
  } while (std::next_permutation(arr.begin(), arr.end()));

  uint64_t below = 0, equal = 0, total = 0;
  for (int64_t v = 0; v <= span; ++v) {
    const uint64_t f = freq[static_cast<size_t>(v)];
    total += f;
    if (v < observed) below += f;
    else if (v == observed) equal += f;
  }
  // This is twice the mid-p value, with ties at the observed statistic counted half. The observed
  // arrangement is itself enumerated, so mid stays strictly between 0 and 2, the range
  // erfc_inverse accepts. One value per group with group 1 lower gives below = 0, equal = 1, total
  // = 2, so mid = 0.5 and z = -0.674.
  const double mid = (2.0 * static_cast<double>(below) + static_cast<double>(equal)) / static_cast<double>(total);
  return -std::sqrt(2.0) * erfc_inverse(mid);
}
