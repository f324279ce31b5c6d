// BrentOptimizer: Brent's bounded one-dimensional method (golden-section
// steps alternating with parabolic interpolation). It minimises, or
// maximises by negating the function; the result is the best evaluated point.
#pragma once

#include <functional>
#include <utility>

class BrentOptimizer {
 public:
  // maxEvaluations counts the steps after the evaluation at the start point.
  BrentOptimizer(int maxEvaluations, double relativeThreshold, double absoluteThreshold)
      : maxEvaluations(maxEvaluations), relative(relativeThreshold), absolute(absoluteThreshold) {}

  // goal 0 maximises, any other value minimises. Returns (point, value).
  std::pair<double, double> optimize(const std::function<double(double)>& f, int goal, double lower, double upper,
                                     double start) const;

  int maxEvaluations;
  double relative, absolute;
};
