#include "base/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "support/test_util.h"

TEST(BrentOptimizer, MinimisesAndMaximises) {
  const BrentOptimizer brent(100, 1e-10, 1e-12);
  auto [x, fx] = brent.optimize([](double t) { return (t - 2.5) * (t - 2.5) + 1; }, 1, 0, 10, 1);
  EXPECT_NEAR(x, 2.5, 1e-6);
  EXPECT_NEAR(fx, 1, 1e-10);
  // goal 0 maximises; the value returned is the function's own.
  auto [y, fy] = brent.optimize([](double t) { return -std::pow(t - 0.3, 2) + 4; }, 0, -1, 1, 0.9);
  EXPECT_NEAR(y, 0.3, 1e-6);
  EXPECT_NEAR(fy, 4, 1e-10);
  // A cosine has its minimum at pi in [2, 4].
  EXPECT_NEAR(brent.optimize([](double t) { return std::cos(t); }, 1, 2, 4, 3).first, M_PI, 1e-6);
}

TEST(BrentOptimizer, BoundsEvaluationsAndFlatFunctions) {
  const BrentOptimizer brent(100, 0.01, 0.01);
  // The minimum of a line lies at the bound, up to the tolerance.
  const double x = brent.optimize([](double t) { return t; }, 1, 0.01, 100, 1).first;
  EXPECT_GE(x, 0.01);
  EXPECT_LT(x, 0.05);
  // Bounds in either order.
  EXPECT_NEAR(brent.optimize([](double t) { return (t - 5) * (t - 5); }, 1, 10, 0, 1).first, 5, 0.1);
  // A flat function keeps the start point, the best point evaluated.
  EXPECT_EQ(brent.optimize([](double) { return 0.0; }, 0, 0.01, 100, 1).first, 1);
  // The evaluation limit counts the steps after the start.
  int calls = 0;
  const BrentOptimizer short3(3, 1e-12, 1e-14);
  short3.optimize(
      [&](double t) {
        ++calls;
        return std::exp(t) - 2 * t;
      },
      1, -5, 5, 4);
  EXPECT_EQ(calls, 4);
}

// Against scipy's bounded Brent (minimize_scalar, method 'bounded') on
// smooth and flat objectives, minimising and maximising: the points agree
// within the two tolerances, the values within what that allows.
TEST(BrentOptimizer, AgreesWithScipyBounded) {
  struct Case {
    const char* expr;  // Python expression of x
    std::function<double(double)> f;
    int goal;
    double lo, hi, start, tol;
  };
  const Case cases[] = {
      {"(x - 2.5) ** 2 + 1", [](double x) { return (x - 2.5) * (x - 2.5) + 1; }, 1, 0, 10, 1, 1e-4},
      {"math.cos(x)", [](double x) { return std::cos(x); }, 1, 2, 4, 3, 1e-4},
      {"math.exp(x) - 2 * x", [](double x) { return std::exp(x) - 2 * x; }, 1, -5, 5, 4, 1e-3},
      {"-(x - 0.3) ** 2 + 4", [](double x) { return -(x - 0.3) * (x - 0.3) + 4; }, 0, -1, 1, 0.9, 1e-3},
      {"x * math.log(x) + (1 - x) * math.log(1 - x) + 0.3 * x", [](double x) {
         return x * std::log(x) + (1 - x) * std::log(1 - x) + 0.3 * x;
       }, 1, 0.01, 0.99, 0.4, 1e-3},
      {"7.0", [](double) { return 7.0; }, 0, 0, 0.5, 0.2, 1e-4},
  };
  for (const Case& c : cases) {
    const BrentOptimizer brent(200, c.tol, c.tol);
    const auto [x, fx] = brent.optimize(c.f, c.goal, c.lo, c.hi, c.start);
    const std::string sign = c.goal == 0 ? "-" : "";
    const std::string script = "import math\nfrom scipy.optimize import minimize_scalar\n"
                               "r = minimize_scalar(lambda x: " + sign + "(" + c.expr + "), bounds=(" +
                               std::to_string(c.lo) + ", " + std::to_string(c.hi) +
                               "), method='bounded', options={'xatol': " + std::to_string(c.tol * 1e-2) +
                               "})\nprint(repr(float(r.x)))\n";
    int st = 0;
    const std::string out = testutil::run_output(std::string(testutil::test_python()) + " -c \"" + script + "\"", &st);
    ASSERT_EQ(st, 0) << out;
    const double sx = std::stod(out);
    EXPECT_GE(x, c.lo);
    EXPECT_LE(x, c.hi);
    if (std::string(c.expr) == "7.0") {
      EXPECT_EQ(x, c.start);  // nothing is better than the start
      EXPECT_EQ(fx, c.f(sx));
      continue;
    }
    const double band = 2 * (c.tol * std::fabs(sx) + c.tol);
    EXPECT_NEAR(x, sx, band) << c.expr;
    EXPECT_NEAR(fx, c.f(sx), 1e-4) << c.expr;
  }
  // Five steps after the evaluation at the start point, then it stops.
  int calls = 0;
  BrentOptimizer(5, 1e-12, 1e-12).optimize([&](double t) { return ++calls, std::exp(t) - 2 * t; }, 1, -5, 5, 4);
  EXPECT_EQ(calls, 6);
}
