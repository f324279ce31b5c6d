// The copy-number matrices and shared statistics: small cases, and numpy
// (the (n+1) percentile estimate "weibull", ddof=1 deviations, products)
// as the judge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "support/test_util.h"

namespace {

TEST(CNVStats, SmallCases) {
  // The numbers 1 to 10 shuffled, so the k-th smallest value is k and an expected percentile can
  // be read straight off its position.
  const std::vector<double> ten = {7, 3, 10, 1, 9, 2, 8, 4, 6, 5};
  struct Case {
    double p, want;
  };
  // The position is p / 100 * (n + 1), counted from 1: 25 gives 2.75, three quarters of the way
  // from the 2nd value to the 3rd, and 90 gives 9.9. Positions below 1 (2.5 gives 0.275) or above
  // n (95 gives 10.45) take the smallest or largest value, as does a negative p.
  for (const Case& c : {Case{25, 2.75}, Case{2.5, 1}, Case{0, 1}, Case{100, 10}, Case{-5, 1}, Case{50, 5.5},
                        Case{95, 10}, Case{90, 9.9}})
    EXPECT_DOUBLE_EQ(cnv::percentile(ten, c.p), c.want) << c.p;
  for (double p : {0.0, 10.0, 50.0, 100.0}) EXPECT_EQ(cnv::percentile(std::vector<double>{4.5}, p), 4.5);
  EXPECT_EQ(cnv::median(std::vector<double>{1, 4}), 2.5);
  EXPECT_EQ(cnv::median(ten), 5.5);
  EXPECT_EQ(cnv::median(std::vector<double>{3, -1, 2}), 2);
  // A copy is sorted, unless in place.
  std::vector<double> v = {3, 1, 2};
  // With false the caller's order must survive, so v is compared before the in-place call below
  // sorts it.
  EXPECT_EQ(cnv::median(v.data(), v.size(), false), 2);
  EXPECT_EQ(v, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(cnv::percentile(v.data(), v.size(), true, 50), 2);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));
  const double two[] = {1, 3};
  // The mean is 2 and the squared deviations sum to 2, divided by n - 1 = 1; dividing by n would
  // give 1 instead.
  EXPECT_DOUBLE_EQ(cnv::sampleStdDev(two, 2), std::sqrt(2.0));
}

TEST(CNVStats, AgreeWithNumpy) {
  std::mt19937 rng(12);
  std::normal_distribution<double> g(100, 30);
  std::vector<double> v(257);
  std::ostringstream list;
  for (double& x : v) {
    x = g(rng);
    // The stream's default precision keeps six significant digits, so 123.456789 would be printed
    // as 123.457 and differ from the x just drawn.
    list << x << ",";
  }
  // The printed values are what numpy sees: read them back the same way.
  std::istringstream back(list.str());
  for (double& x : v) {
    std::string s;
    std::getline(back, s, ',');
    x = std::strtod(s.c_str(), nullptr);
  }
  // The script stands in double quotes on the command line, so it uses only single quotes itself.
  // Its output order is the order of the reads below: deviation, median, percentiles.
  const std::string script =
      "import numpy as np; v = np.array([" + list.str() +
      "]); print(repr(np.std(v, ddof=1))); print(repr(np.median(v)));"
      " [print(repr(np.percentile(v, p, method='weibull'))) for p in (0.1, 2.5, 25, 33.3, 50, 75, 99.9)]";
  int st = 0;
  std::istringstream out(testutil::run_output(std::string(testutil::test_python()) + " -c \"" + script + "\"", &st));
  ASSERT_EQ(st, 0) << "numpy is needed (python3-numpy)";
  double want = 0;
  out >> want;
  EXPECT_NEAR(cnv::sampleStdDev(v.data(), v.size()), want, 1e-12 * want);
  out >> want;
  EXPECT_DOUBLE_EQ(cnv::median(v), want);
  // Must list the same percentiles in the same order as the script. With 257 values, 0.1 and 99.9
  // fall at positions 0.258 and 257.742, outside 1 to 257, so both ends are covered too.
  for (double p : {0.1, 2.5, 25.0, 33.3, 50.0, 75.0, 99.9}) {
    out >> want;
    EXPECT_NEAR(cnv::percentile(v, p), want, 1e-12 * std::fabs(want)) << p;
  }
}

TEST(CNVMatrix, StorageProductsAndDifferences) {
  cnv::RowMajorMatrix a(2, 3, {1, 2, 3, 4, 5, 6});
  // The initialiser is in storage order, one column after the other: 7 9 11, then 8 10 12.
  cnv::ColumnMajorMatrix b(3, 2, {7, 9, 11, 8, 10, 12});  // rows (7 8) (9 10) (11 12)
  EXPECT_EQ(b.get(2, 1), 12);
  EXPECT_EQ(a.toColumnMajorArray(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(cnv::ColumnMajorMatrix(a).toRowMajorArray(), a.data);
  const cnv::RowMajorMatrix t = cnv::transposedCopy(a);
  EXPECT_EQ(t.nRows, 3);
  EXPECT_EQ(t.get(2, 1), 6);
  cnv::RowMajorMatrix r(2, 2);
  // The first entry is 1*7 + 2*9 + 3*11 = 58.
  a.multiply(&b, &r);  // mixed storage
  EXPECT_EQ(r.data, (std::vector<double>{58, 64, 139, 154}));
  // subtract(y, y) overwrites y with this - y.
  cnv::RowMajorMatrix y(2, 3, {1, 1, 1, 2, 2, 2});
  a.subtract(&y, &y);
  EXPECT_EQ(y.data, (std::vector<double>{0, 1, 2, 2, 3, 4}));
  // Builds on the differences left in y by the call above: the last entry is 6 + 4 = 10.
  a.add(&y, &y);
  EXPECT_EQ(y.data, (std::vector<double>{1, 3, 5, 6, 8, 10}));
  EXPECT_EQ(cnv::columnMeans(a), (std::vector<double>{2.5, 3.5, 4.5}));
  // The row counts agree, but 3 columns meet 2 rows. The text is matched against what the dying
  // process prints, so rewording the check, or even its spacing, fails the test.
  EXPECT_DEATH(a.multiply(&a, &r), "nRows == r->nRows && nCols == y->nRows");
  EXPECT_DEATH(a.get(2, 0), "i< nRows && j < nCols");
}

TEST(CNVMatrix, ProductAndRowVarianceAgreeWithNumpy) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-10, 10);
  cnv::RowMajorMatrix a(7, 13), b(13, 5);
  for (double& x : a.data) x = std::round(u(rng) * 1e6) / 1e6;
  for (double& x : b.data) x = std::round(u(rng) * 1e6) / 1e6;
  auto text = [](const cnv::RowMajorMatrix& m) {
    std::ostringstream o;
    // 17 significant digits bring a double back exactly, so these values need no reading back,
    // unlike the list in AgreeWithNumpy.
    o.precision(17);
    o << "np.array([";
    for (double x : m.data) o << x << ",";
    o << "]).reshape(" << m.nRows << "," << m.nCols << ")";
    return o.str();
  };
  // ravel() goes row by row, the order of r.data; the 35 products come before the 7 variances.
  const std::string script = "import numpy as np; a = " + text(a) + "; b = " + text(b) +
                             "; [print(repr(x)) for x in (a @ b).ravel()];"
                             " [print(repr(x)) for x in np.var(a, axis=1, ddof=1)]";
  int st = 0;
  std::istringstream out(testutil::run_output(std::string(testutil::test_python()) + " -c \"" + script + "\"", &st));
  ASSERT_EQ(st, 0) << "numpy is needed (python3-numpy)";
  cnv::RowMajorMatrix r(7, 5);
  a.multiply(&b, &r);
  for (double x : r.data) {
    double want = 0;
    out >> want;
    // The bound is absolute because the 13 terms of an entry, each at most 100 in size, can cancel
    // to nearly 0, where a relative bound would be too strict.
    EXPECT_NEAR(x, want, 1e-12 * 100);
  }
  const auto var = cnv::rowVariance(a, false), sd = cnv::rowVariance(a, true);
  for (size_t i = 0; i < var.size(); ++i) {
    double want = 0;
    out >> want;
    EXPECT_NEAR(var[i], want, 1e-12 * want) << i;
    // The deviation has no numpy value of its own; its square is held to the variance within a few
    // rounding steps.
    EXPECT_NEAR(sd[i] * sd[i], var[i], 1e-15 * var[i]);
  }
}

}  // namespace
