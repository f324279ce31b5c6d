#include "base/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>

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
