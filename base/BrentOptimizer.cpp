/*
 * Narrows a bracket around a minimum by evaluating one new point per step, chosen by a parabola
 * through three earlier points or, when that is rejected, by a golden-section cut. Maximising runs
 * the same loop on the negated function and flips the sign back on return. The best point is
 * tracked apart from the three working points, so a tie or a NaN value leaves the result as it
 * was.
 */
#include "base/BrentOptimizer.h"

#include <algorithm>
#include <cmath>

namespace {

// Equal within one unit in the last place.
bool nearlyEqual(double a, double b) { return a == b || std::nextafter(a, b) == b; }

}  // namespace

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& fn, int goal, double lower,
                                                   double upper, double start) const {
  const bool maximise = goal == 0;
  auto f = [&](double x) { return maximise ? -fn(x) : fn(x); };
  const double golden = static_cast<double>(0.381966f);
  double a = std::min(lower, upper), b = std::max(lower, upper);
  double x = start, w = start, v = start;
  double fx = f(x), fw = fx, fv = fx;
  double d = 0, e = 0;
  double bestX = x, bestF = fx;
  for (int step = 0; step < maxEvaluations; ++step) {
    const double m = 0.5 * (a + b);
    const double tol1 = relative * std::fabs(x) + absolute, tol2 = 2 * tol1;
    if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) break;
    bool parabola = false;
    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0)
        p = -p;
      else
        q = -q;
      const double older = e;
      e = d;
      // q is non-negative by now, so these tests need no division: the step must land inside (a,
      // b) and be shorter than half the step before last.
      if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * older)) {
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
        parabola = true;
      }
    }
    if (!parabola) {
      // Cuts into the longer side: x = 0.4 in [0, 1] gives e = 0.6 and d = 0.229, so the next
      // point is about 0.629.
      e = x < m ? b - x : a - x;
      d = golden * e;
    }
    // Widens a shorter move to tol1, so that f is not sampled where its values can hardly differ.
    const double u = std::fabs(d) < tol1 ? (d >= 0 ? x + tol1 : x - tol1) : x + d;
    const double fu = f(u);
    if (fu < bestF) {
      bestF = fu;
      bestX = u;
    }
    if (fu <= fx) {
      if (u < x)
        b = x;
      else
        a = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || nearlyEqual(w, x)) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || nearlyEqual(v, x) || nearlyEqual(v, w)) {
        v = u;
        fv = fu;
      }
    }
  }
  return {bestX, maximise ? -bestF : bestF};
}
