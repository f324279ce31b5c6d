/*
 * Compares log10 tables, binomial densities and rank-sum scores with reference rows, closed forms
 * worked out in place, or brute-force enumeration. Exact equality is used where the result must be
 * exact, and tolerances elsewhere often widen with the size of the numbers involved. The lookup
 * tables are static state shared by the tests: growing them in one test lasts for the rest of the
 * process, so a test that needs the short table must check the size first.
 */
#include "base/MathUtil.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "numeric_refs.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Divides the natural logs of the reference rows to turn them into log10.
constexpr double kLn10 = 2.302585092994046;

// Relative difference, falling back to absolute near zero.
double rel(double got, double want) { return std::fabs(got - want) / std::max(1.0, std::fabs(want)); }

TEST(MathTables, Contents) {
  ASSERT_GE(MathUtil::log10_table.size(), 201u);
  EXPECT_EQ(MathUtil::log10_table[0], -kInf);
  EXPECT_DOUBLE_EQ(MathUtil::log10_table[100], 2.0);
  EXPECT_EQ(MathUtil::log10_factorial_table[0], 0.0);
  EXPECT_NEAR(MathUtil::log10_factorial_table[10], std::log10(3628800.0), 1e-13);
  // Entry i holds log10(1 + 10^(-i/10000)), so differences from 0 to 8, both ends included, need
  // 80001 entries; the last is log10(1 + 1e-8).
  ASSERT_EQ(MathUtil::log_sum_table.size(), 80001u);
  EXPECT_DOUBLE_EQ(MathUtil::log_sum_table[0], std::log10(2.0));
  EXPECT_NEAR(MathUtil::log_sum_table[80000], std::log10(1 + 1e-8), 1e-20);
  ASSERT_EQ(MathUtil::error_prob_table.size(), 128u);
  EXPECT_DOUBLE_EQ(MathUtil::error_prob_table[0], 1.0);
  EXPECT_DOUBLE_EQ(MathUtil::error_prob_table[30], 0.001);
  // A triangle with rows i = 0..254 and columns c = 0..i has 255 * 256 / 2 = 32640 entries. Row i
  // starts at i(i+1)/2, so (30, 20) is at 465 + 20 = 485 and (254, 254) at 32639, the last one.
  ASSERT_EQ(MathUtil::two_error_table.size(), 32640u);
  auto two = [](int i, int c) { return MathUtil::two_error_table[i * (i + 1) / 2 + c]; };
  EXPECT_DOUBLE_EQ(two(30, 20), 1 - 0.01 - 0.001);
  EXPECT_DOUBLE_EQ(two(100, 10), 1 - 0.1);  // i - c > 80: last term left out
  // 1 - 10^0 - 10^-4 is -0.0001, which is stored as 0.
  EXPECT_EQ(two(40, 0), 0.0);               // not positive
  EXPECT_EQ(two(254, 254), 1 - std::pow(10.0, -25.4) - std::pow(10.0, -25.4));
  EXPECT_FLOAT_EQ(MathUtil::log_sum_table_f[5000], static_cast<float>(MathUtil::log_sum_table[5000]));
  EXPECT_EQ(MathUtil::two_error_table_f.size(), 32640u);
}

TEST(MathLog10, IntegersFactorialsAndBinomials) {
  EXPECT_TRUE(std::isnan(MathUtil::log10_int(-1)));
  // isnan accepts either sign, so the sign bit is checked apart to pin a positive NaN.
  EXPECT_FALSE(std::signbit(MathUtil::log10_int(-1)));
  EXPECT_DOUBLE_EQ(MathUtil::log10_int(100000), 5.0);  // beyond the table
  EXPECT_TRUE(std::isnan(MathUtil::log10_factorial(-2)));
  EXPECT_TRUE(std::isnan(MathUtil::log10_binomial_coefficient(5, 6)));
  EXPECT_TRUE(std::isnan(MathUtil::log10_binomial_coefficient(5, -1)));
  EXPECT_EQ(MathUtil::log10_binomial_coefficient(5, 0), 0.0);
  EXPECT_NEAR(MathUtil::log10_binomial_coefficient(10, 3), std::log10(120.0), 1e-14);

  // Beyond the table the factorial comes from lgamma; it must agree with the
  // running sum that the table holds once grown.
  const int n = 3000;
  // Without this the next call could read the table instead of lgamma, and the two ways would no
  // longer be compared. It holds only while nothing in the process has grown the table to 3000.
  ASSERT_LT(MathUtil::log10_table.size(), static_cast<size_t>(n));
  const double via_lgamma = MathUtil::log10_factorial(n - 1);
  double run = 0;
  for (int i = 1; i < n; ++i) run += std::log10(static_cast<double>(i));
  EXPECT_LE(std::fabs(via_lgamma - run), 1e-13 * run);
  // A table of n entries ends at index n - 1, so the same call for n - 1 is now answered from the
  // table. This has to come after via_lgamma is taken.
  MathUtil::init(n);
  EXPECT_EQ(MathUtil::log10_table.size(), static_cast<size_t>(n));
  EXPECT_LE(std::fabs(MathUtil::log10_factorial(n - 1) - run), 1e-13 * run);
  MathUtil::init(10);  // never shrinks
  EXPECT_EQ(MathUtil::log10_table.size(), static_cast<size_t>(n));
  // The float table's sums are made in double and only stored as float.
  MathUtil::init_float(n);
  // Exact equality works because run adds the same terms in double and is rounded to float once;
  // adding in float would drift.
  EXPECT_EQ(MathUtil::log10_factorial_float(n - 1), static_cast<float>(run));

  // 64.5 is about log10(50!), which makes this a relative tolerance of 1e-5.
  EXPECT_NEAR(MathUtil::log10_factorial_float(50), MathUtil::log10_factorial(50), 1e-5 * 64.5);
  EXPECT_NEAR(MathUtil::log10_binomial_coefficient_float(40, 17), MathUtil::log10_binomial_coefficient(40, 17), 1e-4);
  EXPECT_TRUE(std::isnan(MathUtil::log10_binomial_coefficient_float(3, 4)));
  EXPECT_FLOAT_EQ(MathUtil::log10_int_float(1000), 3.0f);
}

TEST(MathLog10, BinomialProbability) {
  for (const auto& r : numrefs::rows("binom")) {
    const int x = static_cast<int>(numrefs::num(r[0])), n = static_cast<int>(numrefs::num(r[1]));
    const double p = numrefs::num(r[2]), want = numrefs::num(r[4]) / kLn10;
    SCOPED_TRACE(r[0] + " of " + r[1] + " at " + r[2]);
    // Adding n keeps the tolerance useful when the wanted log is close to 0.
    EXPECT_LE(std::fabs(MathUtil::log10_binomial_probability(n, x, std::log10(p)) - want), 1e-13 * (std::fabs(want) + n));
    if (n <= 1000) {
      EXPECT_LE(std::fabs(MathUtil::log10_binomial_probability(n, x, static_cast<float>(std::log10(p))) - want),
                2e-6 * (std::fabs(want) + n));
    }
  }
  // The last argument is log10(p), so 0.01 would mean p of about 1.023, which is no probability.
  EXPECT_TRUE(std::isnan(MathUtil::log10_binomial_probability(4, 2, 0.01)));
  // p = 1 and p = 0 (up to rounding) give exact probabilities, never a
  // probability above 1.
  EXPECT_EQ(MathUtil::log10_binomial_probability(5, 5, 0.0), 0.0);
  // 10^1e-19 rounds to 1 in double, so this counts as p = 1: five of five is certain, and three of
  // five is impossible.
  EXPECT_EQ(MathUtil::log10_binomial_probability(5, 5, 1e-19), 0.0);
  EXPECT_EQ(MathUtil::log10_binomial_probability(5, 3, 1e-19), -kInf);
  EXPECT_EQ(MathUtil::log10_binomial_probability(5, 3, 0.0), -kInf);
  EXPECT_EQ(MathUtil::log10_binomial_probability(5, 0, -kInf), 0.0);
  EXPECT_EQ(MathUtil::log10_binomial_probability(5, 0, 0.0f), -std::numeric_limits<float>::infinity());
}

TEST(MathLogSum, ExactSums) {
  std::vector<double> empty;
  EXPECT_EQ(MathUtil::log10_sum_pow10(empty), -kInf);
  std::vector<double> ninf = {-kInf, -kInf};
  EXPECT_EQ(MathUtil::log10_sum_pow10(ninf), -kInf);
  // 10^-400 is below the smallest double, so the last term must add nothing and do no harm.
  std::vector<double> v = {-1, -2, std::log10(0.089), -400};
  EXPECT_NEAR(MathUtil::log10_sum_pow10(v), std::log10(0.1 + 0.01 + 0.089), 1e-15);
  // The optional arguments are a start and an excluded end: (v, 0, 2) adds 0.1 + 0.01 = 0.11, and
  // (v, 2, 2) is an empty range, giving the log of zero.
  EXPECT_NEAR(MathUtil::log10_sum_pow10(v, 1), std::log10(0.01 + 0.089), 1e-15);
  EXPECT_NEAR(MathUtil::log10_sum_pow10(v, 0, 2), std::log10(0.11), 1e-15);
  EXPECT_EQ(MathUtil::log10_sum_pow10(v, 2, 2), -kInf);
  EXPECT_NEAR(MathUtil::log10_sum_pow10(v.data(), v.data() + 1), -1.0, 1e-15);
  // Large magnitudes do not overflow.
  std::vector<double> big = {500, 500};
  // 10^500 does not fit in a double, so the powers can't be added directly; the common size has to
  // be taken out first.
  EXPECT_NEAR(MathUtil::log10_sum_pow10(big), 500 + std::log10(2.0), 1e-12);
  std::vector<float> vf = {-1, -2};
  EXPECT_NEAR(MathUtil::log10_sum_pow10(vf), std::log10(0.11), 1e-6);
  EXPECT_EQ(MathUtil::log10_sum_pow10(std::vector<float>{}), -std::numeric_limits<float>::infinity());
}

TEST(MathLogSum, TableStaysWithinItsErrorBound) {
  EXPECT_EQ(MathUtil::approx_log10_sum_pow10(-kInf, -3.0), -3.0);
  EXPECT_EQ(MathUtil::approx_log10_sum_pow10(-3.0, -kInf), -3.0);
  // A gap of exactly 8 already drops the smaller term, although the table has an entry for it.
  EXPECT_EQ(MathUtil::approx_log10_sum_pow10(0.0, -8.0), 0.0);
  EXPECT_NEAR(MathUtil::approx_log10_sum_pow10(0.0, 0.0), std::log10(2.0), 1e-4);
  EXPECT_EQ(MathUtil::approx_log10_sum_pow10(-1.0f, -9.5f), -1.0f);

  // Rounding the difference to the 1/10000 step costs at most half a step
  // times the slope (at most 1/2); dropping a term 8 below costs 4.3e-9.
  const double bound = 0.5 / MathUtil::kLogSumStep * 0.5 + 1e-12;
  std::mt19937 rng(7);
  // Gaps run up to 10, past the cutoff at 8, so both table lookups and dropped terms are covered.
  std::uniform_real_distribution<double> hi(-30, 0), diff(0, 10);
  double worst = 0;
  for (int i = 0; i < 20000; ++i) {
    const double a = hi(rng), b = a - diff(rng);
    const double exact = a + std::log10(1 + std::pow(10.0, b - a));
    // Odd and even rounds swap the arguments, since the result must not depend on which is larger.
    const double got = i % 2 ? MathUtil::approx_log10_sum_pow10(a, b) : MathUtil::approx_log10_sum_pow10(b, a);
    worst = std::max(worst, std::fabs(got - exact));
    const float gf = MathUtil::approx_log10_sum_pow10(static_cast<float>(a), static_cast<float>(b));
    // The extra allowance is for float: near 30, neighbouring floats are already about 1.9e-6
    // apart.
    ASSERT_LE(std::fabs(gf - exact), bound + 8e-6) << a << " " << b;
  }
  EXPECT_LE(worst, bound);
  EXPECT_GT(worst, bound / 4);  // the table really is coarse, not exact

  // Three terms take two approximate additions, hence twice the bound.
  const double three = MathUtil::approx_log10_sum_pow10(-1.0, -1.5, -2.0);
  EXPECT_NEAR(three, std::log10(0.1 + std::pow(10.0, -1.5) + 0.01), 2 * bound);
}

TEST(MathLogSum, Normalize) {
  std::vector<double> v = {-1, -2, -4};
  // These flags subtract the largest log, so the top entry becomes 0. The results are whole
  // numbers and can be compared exactly.
  MathUtil::normalize_log10(v, false, true);
  EXPECT_EQ(v, (std::vector<double>{0, -1, -3}));

  v = {-1, -2, -4};
  // Stays in log10 but scales the powers to sum to 1; a gap of 1 between logs, a ratio of 10, must
  // survive.
  MathUtil::normalize_log10(v, true, false);
  EXPECT_NEAR(MathUtil::log10_sum_pow10(v), 0.0, 1e-15);
  EXPECT_NEAR(v[0] - v[1], 1.0, 1e-14);

  v = {-1, -2, -4};
  // With both flags false the entries are turned into plain probabilities that sum to 1.
  MathUtil::normalize_log10(v.data(), v.data() + v.size(), false, false);
  EXPECT_NEAR(v[0] + v[1] + v[2], 1.0, 1e-15);
  EXPECT_NEAR(v[0] / v[1], 10.0, 1e-12);

  std::vector<double> none;
  MathUtil::normalize_log10(none, true, false);
  EXPECT_TRUE(none.empty());

  std::vector<float> f = {-3, -1, -2};
  MathUtil::normalize_log10(f, false, true);
  EXPECT_EQ(f, (std::vector<float>{-2, 0, -1}));
  f = {-3, -1, -2};
  MathUtil::normalize_log10(f, false, false);
  EXPECT_NEAR(f[0] + f[1] + f[2], 1.0f, 1e-6);
}

TEST(MathBinomial, StirlingError) {
  EXPECT_EQ(MathUtil::stirling_error(0.0), 0.0);
  EXPECT_EQ(MathUtil::stirling_error(0.5), 0.15342640972002736);
  // Off the half-integer grid and beyond 15, against the definition.
  for (double n : {0.3, 2.75, 14.9, 15.5, 20.0, 36.0, 81.0, 501.0, 1e5}) {
    // ln(n!) less Stirling's formula. At n = 1e5 terms of about 1e6 cancel to leave roughly 8e-7,
    // so this reference itself loses digits, and the tolerance below grows with n.
    const double def = std::lgamma(n + 1) - (n + 0.5) * std::log(n) + n - 0.9189385332046728;
    EXPECT_NEAR(MathUtil::stirling_error(n), def, 1e-14 * std::max(1.0, n)) << n;
    EXPECT_NEAR(MathUtil::stirling_error(static_cast<float>(n)), def, 2e-6) << n;
  }
}

TEST(MathBinomial, DensityMatchesScipy) {
  auto rows = numrefs::rows("binom");
  ASSERT_GT(rows.size(), 10u);
  for (const auto& r : rows) {
    const double x = numrefs::num(r[0]), n = numrefs::num(r[1]), p = numrefs::num(r[2]);
    const double scipy = numrefs::num(r[3]), want = numrefs::num(r[4]);
    SCOPED_TRACE(r[0] + " of " + r[1] + " at " + r[2]);
    // A first argument of 1 asks for the natural log of the density, 0 for the density itself.
    const double got = MathUtil::binomial_density(1, x, n, p);
    EXPECT_LE(rel(got, want), 1e-14);
    EXPECT_LE(rel(got, scipy), 2e-10);  // scipy's own accuracy for large n
    // Dividing by the wanted value gives a true relative error, which rel would not for densities
    // far below 1.
    EXPECT_LE(std::fabs(MathUtil::binomial_density(0, x, n, p, 1 - p) / std::exp(want) - 1), 1e-13);
    if (n <= 1000) {
      const float lf = MathUtil::binomial_density(1, static_cast<float>(x), static_cast<float>(n), static_cast<float>(p));
      EXPECT_LE(rel(lf, want), 1e-4);
    }
  }
}

TEST(MathBinomial, Table2x2MatchesScipy) {
  auto rows = numrefs::rows("table");
  ASSERT_GT(rows.size(), 5u);
  for (const auto& r : rows) {
    MathUtil::Table2x2 t{std::stoi(r[0]), std::stoi(r[1]), std::stoi(r[2]), std::stoi(r[3])};
    const double pmf = numrefs::num(r[4]), logpmf = numrefs::num(r[5]);
    SCOPED_TRACE(r[0] + " " + r[1] + " " + r[2] + " " + r[3]);
    EXPECT_LE(std::fabs(t.probability(0) / pmf - 1), 1e-12);
    EXPECT_LE(rel(t.probability(1), logpmf), 1e-12);
    // Float is checked only for totals below 1000, and with a much wider tolerance.
    if (t.a + t.b + t.c + t.d < 1000) {
      EXPECT_LE(std::fabs(t.probability_float(0) / pmf - 1), 1e-3);
    }
  }
  // An empty row or column leaves one possible table for the given margins, so its probability is
  // exactly 1 and its log 0.
  for (MathUtil::Table2x2 t : {MathUtil::Table2x2{0, 0, 3, 4}, MathUtil::Table2x2{3, 4, 0, 0},
                               MathUtil::Table2x2{0, 2, 0, 5}, MathUtil::Table2x2{2, 0, 5, 0}}) {
    EXPECT_EQ(t.probability(0), 1.0);
    EXPECT_EQ(t.probability(1), 0.0);
    EXPECT_EQ(t.probability_float(1), 0.0f);
  }
}

// Reads "3:1 0:2" as {3, 1}, {0, 2}: for each distinct value in ascending order, how many members
// of group one and group two have it.
MathUtil::RankCounts parse_counts(const std::string& s) {
  MathUtil::RankCounts out;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) {
    size_t c = tok.find(':');
    out.emplace_back(std::stoi(tok.substr(0, c)), std::stoi(tok.substr(c + 1)));
  }
  return out;
}

struct TestSettings {
  int direction;
  double threshold;
};

TEST(MathRankSum, NormalApproximationMatchesScipy) {
  auto rows = numrefs::rows("ranksum");
  ASSERT_GT(rows.size(), 5u);
  for (const auto& r : rows) {
    const int m1 = std::stoi(r[0]), m2 = std::stoi(r[1]);
    const auto counts = parse_counts(r[2]);
    const double z_greater = numrefs::num(r[3]), z_less = numrefs::num(r[4]);
    SCOPED_TRACE(r[0] + " vs " + r[1]);
    // With both groups below 10 the exact method would answer, and these rows are for the normal
    // approximation.
    ASSERT_TRUE(m1 >= 10 || m2 >= 10);
    EXPECT_NEAR(MathUtil::rank_sum_z(1, m1, m2, counts), z_greater, 1e-12);
    // The reference for "less" has the opposite sign from what rank_sum_z returns.
    EXPECT_NEAR(MathUtil::rank_sum_z(-1, m1, m2, counts), -z_less, 1e-12);
    // Without a direction the correction goes toward zero.
    const double z0 = MathUtil::rank_sum_z(TestSettings{0, 0.5}, m1, m2, counts);
    // h = 2U - m1 m2 is an integer: h >= 1 gives z_greater >= 0, h <= -1
    // gives -z_less <= 0, and h = 0 neither.
    const double want0 = z_greater >= 0 ? z_greater : (-z_less <= 0 ? -z_less : 0.0);
    EXPECT_NEAR(z0, want0, 1e-12);
    EXPECT_NEAR(MathUtil::rank_sum_z(TestSettings{5, 0}, m1, m2, counts), z_greater, 1e-12);
  }
}

TEST(MathRankSum, DegenerateInputs) {
  // An empty group leaves nothing to compare, so the answer is a positive NaN, not 0.
  EXPECT_TRUE(std::isnan(MathUtil::rank_sum_z(0, 0, 5, {{0, 5}})));
  EXPECT_FALSE(std::signbit(MathUtil::rank_sum_z(0, 0, 5, {{0, 5}})));
  EXPECT_TRUE(std::isnan(MathUtil::rank_sum_z(1, 12, 0, {{12, 0}})));
  // When all values tie, the rank sum can't vary; the result must be 0 and not the NaN of 0 / 0.
  EXPECT_EQ(MathUtil::rank_sum_z(1, 12, 15, {{12, 15}}), 0.0);  // all tied
  EXPECT_EQ(MathUtil::rank_sum_z(1, 4, 3, {{4, 3}}), 0.0);      // all tied, exact
}

// Brute-force mid-p quantile: every choice of m1 of the sorted positions.
double brute_exact_z(int m1, int m2, const MathUtil::RankCounts& counts) {
  // Holds doubled average ranks so that ties stay whole numbers. Two tied values after two others
  // share ranks 3 and 4, average 3.5, stored as 2 * 2 + 2 + 1 = 7.
  std::vector<long> rank2;
  long before = 0, observed = 0;
  for (auto [g1, g2] : counts) {
    long t = g1 + g2;
    for (long i = 0; i < t; ++i) rank2.push_back(2 * before + t + 1);
    observed += g1 * (2 * before + t + 1);
    before += t;
  }
  const int n = m1 + m2;
  double below = 0, equal = 0, total = 0;
  // Each bit picks a position for group one. The largest case, 9 + 9, takes 2^18 = 262144 masks; n
  // must stay below 32 for the shift.
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    if (__builtin_popcount(mask) != m1) continue;
    long s = 0;
    for (int i = 0; i < n; ++i)
      if (mask >> i & 1) s += rank2[i];
    total += 1;
    if (s < observed) below += 1;
    // Sums are integers, so ties with the observed sum are found exactly.
    if (s == observed) equal += 1;
  }
  // The observed arrangement counts itself in equal, so the fraction stays strictly between 0 and
  // 1, where the quantile is finite.
  return boost::math::quantile(boost::math::normal(), (below + equal / 2) / total);
}

TEST(MathRankSum, ExactMatchesEnumeration) {
  std::mt19937 rng(11);
  struct Case {
    int m1, m2, spread;
  };
  // A small spread forces many ties, while 100 values for 18 draws gives few.
  const Case cases[] = {{9, 9, 4}, {9, 9, 100}, {1, 1, 3}, {1, 9, 5}, {9, 2, 3}, {5, 7, 2}, {8, 6, 6}, {3, 9, 40}};
  for (const Case& c : cases) {
    // The index plays the part of the value, so walking the vector gives counts already in rank
    // order.
    std::vector<std::pair<int, int>> by_value(c.spread, {0, 0});
    for (int i = 0; i < c.m1; ++i) by_value[rng() % c.spread].first++;
    for (int i = 0; i < c.m2; ++i) by_value[(rng() % c.spread + c.spread / 3) % c.spread].second++;
    MathUtil::RankCounts counts;
    // Values that neither group drew are left out.
    for (auto pc : by_value)
      if (pc.first + pc.second) counts.push_back(pc);
    SCOPED_TRACE(std::to_string(c.m1) + " vs " + std::to_string(c.m2) + " over " + std::to_string(c.spread));
    const double want = brute_exact_z(c.m1, c.m2, counts);
    EXPECT_NEAR(MathUtil::rank_sum_exact_z(c.m1, c.m2, counts), want, 1e-12);
    // Groups below 10 each go the exact way, whatever the direction.
    EXPECT_EQ(MathUtil::rank_sum_z(1, c.m1, c.m2, counts), MathUtil::rank_sum_exact_z(c.m1, c.m2, counts));
    EXPECT_EQ(MathUtil::rank_sum_z(-1, c.m1, c.m2, counts), MathUtil::rank_sum_exact_z(c.m1, c.m2, counts));
  }
  // Fully separated groups: the most extreme arrangement of 48620.
  const double z = MathUtil::rank_sum_exact_z(9, 9, {{9, 0}, {0, 9}});
  // C(18, 9) = 48620 arrangements; none lies below this one and only it is equal, so the fraction
  // is (0 + 0.5) / 48620.
  EXPECT_NEAR(z, boost::math::quantile(boost::math::normal(), 0.5 / 48620), 1e-12);
}

}  // namespace
