/*
 * Draws posterior samples of each joint segment's mean copy ratio and minor-allele fraction, with
 * the parameters the segments share, and turns them into summaries, merges and tables. fitModel
 * runs one chain per data type; a sweep updates one parameter after another given the current
 * values of the rest. The kept draws go through summarizePosterior, and mergeSimilarSegments
 * compares and combines the results, so it needs a fitted model. Draws and summaries are matched
 * to segments by index, so writeOutputs expects a fit made since the last merge that shortened the
 * list.
 */
#include "algo/cnv/ACNVModeller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/MathUtil.h"
#include "base/exception.h"

namespace cnv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// log10(e): a natural logarithm times this is a base-10 one, which normalize_log10 works on; ln
// 100 = 4.605 becomes 2.
constexpr double kLog10E = 0.4342944819032518;

// "%.8f" of v; a NaN of either sign as "nan".
void putValue(FILE* fp, double v, const char* after) {
  if (std::isnan(v))
    fprintf(fp, "nan%s", after);
  else
    fprintf(fp, "%.8f%s", v, after);
}

// Centre, lower and upper followed by a tab each, then the nine deciles
// separated by tabs and ended by a newline.
void putSummary(FILE* fp, const PosteriorSummary& s) {
  putValue(fp, s.centre, "\t");
  putValue(fp, s.lower, "\t");
  putValue(fp, s.upper, "\t");
  for (int k = 0; k < 9; ++k) putValue(fp, s.deciles[k], k == 8 ? "\n" : "\t");
}

// One summary per segment of the kept per-segment vectors.
std::vector<PosteriorSummary> perSegmentSummaries(const std::vector<std::vector<double>>& kept, size_t segments,
                                                  double alpha) {
  std::vector<PosteriorSummary> out;
  // Reused for each segment: kept is indexed by sweep first and segment second, so a segment's
  // draws have to be gathered across the sweeps. With no kept sweeps the column is empty and
  // summarizePosterior throws.
  std::vector<double> column(kept.size());
  for (size_t s = 0; s < segments; ++s) {
    for (size_t k = 0; k < kept.size(); ++k) column[k] = kept[k][s];
    out.push_back(summarizePosterior(column, alpha));
  }
  return out;
}

// A chain of samples - 1 sweeps keeping those from burnIn on; none below 2.
template <class Sweep, class Keep>
void runChain(int32_t samples, int32_t burnIn, Sweep sweep, Keep keep) {
  if (samples < 2) return;
  // The starting state counts as sample 0 and is not stored. With samples = 100 and burnIn = 50
  // there are 99 sweeps, and those numbered 50 to 99 are kept, 50 in total. A burnIn of samples or
  // more keeps nothing.
  for (int32_t i = 1; i < samples; ++i) {
    sweep();
    if (i >= burnIn) keep();
  }
}

}  // namespace

// ---------------------------------------------------------------- exponential draw

const std::vector<double>& exponentialTable() {
  // Entry j - 1 holds the sum of ln2^i / i! for i = 1 to j: 0.693, 0.933, 0.989 and so on. The
  // full series is e^ln2 - 1 = 1, so the loop ends once rounding brings the sum to 1.
  // nextExponential relies on q[0] being ln 2.
  static std::vector<double> table;
  if (!table.empty()) return table;
  const double ln2 = 0.6931471805599453;
  double sum = 0, factorial = 1;
  for (int j = 1; j <= 19; ++j) {
    factorial *= j;
    sum += std::pow(ln2, j) / factorial;
    table.push_back(sum);
    if (sum >= 1) break;
  }
  return table;
}

// Splits the variate into a multiple of ln 2 and a remainder below ln 2, without taking a
// logarithm. For u = 0.2 the loop doubles twice to 0.8 and a becomes 1.386; u is then stretched to
// 0.6, which is below q[0] = 0.693, so the result is mean * 1.986. The number of uniforms used
// varies with their values.
double nextExponential(double mean, JavaUtil::Random& generator) {
  const std::vector<double>& q = exponentialTable();
  double u = generator.nextDouble();
  // A uniform of exactly 0 would never leave the doubling loop.
  while (u == 0) u = generator.nextDouble();
  double a = 0;
  while (u < 0.5) {
    u += u;
    a += q[0];
  }
  // After the loop u lies in [0.5, 1); 2u - 1 spreads it over [0, 1) again so that it can be
  // compared with the table.
  u = u - 1 + u;
  if (u <= q[0]) return mean * (a + u);
  double umin = generator.nextDouble();
  // The remainder is ln 2 times the smallest of several uniforms, and the table decides how many.
  // For u = 0.95, q[1] = 0.933 is still below u and q[2] = 0.989 is not, so three uniforms are
  // drawn in total.
  for (size_t i = 1;;) {
    umin = std::min(umin, generator.nextDouble());
    if (i < q.size() && q[i] < u)
      ++i;
    else
      break;
  }
  return mean * (a + umin * q[0]);
}

// ---------------------------------------------------------------- slice sampler

double sliceSample(JavaUtil::Random& generator, const std::function<double(double)>& f, double lower, double upper,
                   double start, double width) {
  // The start is pulled strictly inside the bounds because the log density may not be finite at a
  // bound itself, for example ln f at f = 0. The same limits are applied to the returned value.
  const double eps = 1e-10, lo = lower + eps, hi = upper - eps;
  exponentialTable();
  const double x0 = std::min(std::max(start, lo), hi);
  // Subtracting a unit exponential from the log density equals taking the logarithm of a uniform
  // height under the density curve. Working with logarithms avoids underflow for likelihoods over
  // many sites.
  const double z = f(x0) - nextExponential(1.0, generator);
  // The interval is placed at a random offset around x0, so x0 can fall anywhere within it.
  double L = x0 - width * generator.nextDouble();
  double R = L + width;
  // Ends beyond the bounds count as minus infinity, so f is not evaluated outside its domain and
  // such an end asks for no further growth.
  double fL = L > lower ? f(L) : kNegInf;
  double fR = R < upper ? f(R) : kNegInf;
  // Doubles the interval while either end is still above the slice height, at most 16 times, so
  // its width stays within 65536 times the initial one.
  for (int k = 0; k < 16 && (z < fL || z < fR); ++k) {
    // A fair coin picks the side that grows. With L = 0.4 and R = 0.6, growth to the left gives
    // 0.2 to 0.6.
    if (generator.nextBoolean()) {
      L -= R - L;
      fL = L > lower ? f(L) : kNegInf;
    } else {
      R += R - L;
      fR = R < upper ? f(R) : kNegInf;
    }
  }
  double x1 = x0;
  for (int k = 0; k < 100; ++k) {
    x1 = L + generator.nextDouble() * (R - L);
    const double f1 = lower < x1 && x1 < upper ? f(x1) : kNegInf;
    if (f1 > z) break;
    if (k == 99) break;
    // A rejected candidate becomes the new end on its own side of x0. That keeps x0 inside the
    // interval, where the density is above the slice, while the interval shrinks towards it. The
    // hundredth candidate ends the search whatever its density.
    if (x0 > x1)
      L = x1;
    else
      R = x1;
  }
  return std::min(std::max(x1, lo), hi);
}

// Near a peak a log density resembles that of a normal distribution, whose second derivative is -1
// / sd^2, so sqrt(-1 / c) is its standard deviation: c = -400 gives 0.05. Where the curve does not
// bend downwards, a tenth of |x| is used instead.
double estimateSliceWidth(const std::function<double(double)>& f, double x) {
  // Limiting the step to half of |x| keeps x - h on the same side of zero as x, which matters for
  // parameters with a lower bound of 0.
  const double h = std::min(std::fabs(x) / 2, 1e-6);
  const double up = f(x + h), mid = f(x), down = f(x - h);
  const double c = (up - 2 * mid + down) / (h * h);
  return c < 0 ? std::sqrt(-1 / c) : std::fabs(x) / 10;
}

// ---------------------------------------------------------------- summaries

double kernelDensity(const std::vector<double>& samples, double h, double y) {
  // Logarithm of h * sqrt(2 pi), the normalising factor of a normal kernel; it is computed once
  // and subtracted inside the exponent.
  const double shift = std::log(h) + 0.9189385332046727;
  double sum = 0;
  for (double x : samples) {
    const double t = (y - x) / h;
    sum += std::exp(-t * t / 2 - shift);
  }
  return sum / static_cast<double>(samples.size());
}

void posteriorDeciles(const std::vector<double>& samples, PosteriorSummary& summary) {
  if (samples.empty()) throw InvalidArgument("Cannot get percentile for zero-length dataset.");
  for (int k = 0; k < 9; ++k) summary.deciles[k] = percentile(samples, 10.0 * (k + 1));
}

PosteriorSummary summarizePosterior(const std::vector<double>& x, double alpha) {
  if (x.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
  if (alpha <= 0 || alpha >= 1) throw InvalidArgument("Alpha should be within 0 and 1.");
  const double n = static_cast<double>(x.size());
  double sum = 0;
  for (double v : x) sum += v;
  const double m = sum / n;
  double ss = 0, sd = 0;
  for (double v : x) {
    ss += (v - m) * (v - m);
    sd += v - m;
  }
  // sd would be zero in exact arithmetic; subtracting sd^2 / n removes the rounding error the
  // computed mean brings into ss.
  const double s = std::sqrt((ss - sd * sd / n) / (n - 1));
  const double mn = *std::min_element(x.begin(), x.end()), mx = *std::max_element(x.begin(), x.end());
  PosteriorSummary out;
  // A chain that hardly moved would give a bandwidth near zero, by which kernelDensity divides, so
  // the mean serves as the centre.
  if (std::fabs(s) < 1e-10) {
    out.centre = m;
  } else if (std::isnan(m)) {
    // Segments without data are drawn as NaN in each sweep, which makes their mean NaN. The NaN
    // centre is kept as the mark for no data that summariesSimilar and combineSummaries test for.
    out.centre = out.lower = out.upper = m;
    posteriorDeciles(x, out);
    return out;
  } else {
    // Rule-of-thumb bandwidth for roughly normal samples: a deviation of 0.1 with 100000 draws
    // gives 1.06 * 0.1 * 0.1 = 0.0106.
    const double h = 1.06 * s * std::pow(n, -0.2);
    const BrentOptimizer brent(100, 0.01, 0.01 * (mx - mn));
    // The centre is the peak of the smoothed density, searched between the smallest and largest
    // draw starting from the mean.
    out.centre = brent.optimize([&](double y) { return kernelDensity(x, h, y); }, 0, mn, mx, m).first;
  }
  if (std::isnan(out.centre)) {
    out.lower = out.upper = out.centre;
  } else {
    std::vector<double> v = x;
    std::sort(v.begin(), v.end());
    // Looks for the shortest window of sorted draws that spans k steps. With 50 draws and alpha =
    // 0.05, k = floor(47.5) = 47, so windows of 48 draws starting at j = 0, 1 and 2 are compared.
    // The strict comparison keeps the lowest of equally short windows.
    const size_t k = static_cast<size_t>(std::floor((1 - alpha) * n));
    double a = v.front(), b = v.back();
    for (size_t j = 0; j + k < v.size(); ++j)
      if (v[j + k] - v[j] < b - a) {
        a = v[j];
        b = v[j + k];
      }
    out.lower = a;
    out.upper = b;
  }
  posteriorDeciles(x, out);
  return out;
}

// A missing posterior agrees with anything, so a segment lacking one data type is judged by the
// other. Otherwise the distance of the centres has to be below t times one of the two interval
// widths: centres 0.10 and 0.14 with widths of 0.05 are similar at t = 1.
bool summariesSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double t) {
  if (std::isnan(a.centre) || std::isnan(b.centre)) return true;
  const double d = std::fabs(a.centre - b.centre);
  return d < t * (a.upper - a.lower) || d < t * (b.upper - b.lower);
}

PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b) {
  if (std::isnan(b.centre)) return a;
  if (std::isnan(a.centre)) return b;
  // Half the interval width plays the part of a standard error, and each centre is weighted by its
  // inverse square. Centres 1 and 2 with half-widths 0.1 and 0.2 get weights 100 and 25, giving a
  // centre of 1.2 and a half-width of sqrt(1 / 125) = 0.089. The deciles of the result stay at
  // zero until the model is fitted again.
  const double sa = (a.upper - a.lower) / 2, sb = (b.upper - b.lower) / 2;
  const double v = 1 / (1 / (sa * sa) + 1 / (sb * sb));
  PosteriorSummary out;
  out.centre = (a.centre / (sa * sa) + b.centre / (sb * sb)) * v;
  out.lower = out.centre - std::sqrt(v);
  out.upper = out.centre + std::sqrt(v);
  return out;
}

// ---------------------------------------------------------------- copy ratios

void CopyRatioModeller::initialize(const std::vector<JointSegment>& segs) {
  segments = segs;
  means.clear();
  outliers.clear();
  meanSamples.clear();
  indicatorSamples.clear();
  varianceSamples.clear();
  outlierProbabilitySamples.clear();
  copyRatios.clear();
  targetCount = 0;
  // Start values beyond any expected ratio, so the first target replaces both.
  minimum = 2147483647.0;
  maximum = -2147483647.0;
  double varianceSum = 0;
  int32_t varianceCount = 0;
  for (const JointSegment& s : segments) {
    std::vector<double> x;
    // A segment without targets keeps an empty vector, so that copyRatios, means and outliers stay
    // aligned with segments.
    if (s.crSeries && s.crCount > 0)
      x.assign(s.crSeries->values.begin() + s.crFirst, s.crSeries->values.begin() + s.crEnd);
    targetCount += static_cast<int32_t>(x.size());
    double sum = 0;
    for (double v : x) {
      minimum = std::min(minimum, v);
      maximum = std::max(maximum, v);
      sum += v;
    }
    const double n = static_cast<double>(x.size());
    const double m = x.empty() ? kNaN : sum / n;
    double ss = 0, sd = 0;
    for (double v : x) {
      ss += (v - m) * (v - m);
      sd += v - m;
    }
    const double var = x.size() < 2 ? kNaN : (ss - sd * sd / n) / (n - 1);
    // A segment of 0 or 1 targets has no variance and leaves the others'.
    if (!std::isnan(var)) {
      varianceSum += var;
      ++varianceCount;
    }
    means.push_back(m);
    outliers.emplace_back(x.size(), false);
    copyRatios.push_back(std::move(x));
  }
  initialVariance = varianceCount > 0 ? varianceSum / varianceCount : kNaN;
  varianceWidth = std::sqrt(2 * initialVariance / targetCount) / 10;
  // Standard error of a segment mean at the average number of targets per segment. With 100
  // targets, 4 segments and variance 0.04 this is sqrt(0.04 / 25) = 0.04.
  meanWidth = std::sqrt(static_cast<double>(segments.size()) * initialVariance / targetCount);
  // Outliers are modelled as uniform over the observed range, so their density is one over its
  // width: ratios from -1 to 3 give -ln 4.
  logOutlierDensity = -std::log(maximum - minimum);
  variance = initialVariance;
  outlierProbability = 0.05;
}

// Leaves out the terms that do not depend on mu, which is enough because sliceSample looks at
// differences of the log density. If each target of the segment is flagged as an outlier the curve
// is flat.
double CopyRatioModeller::segmentMeanLogLikelihood(double mu, size_t s) const {
  double sum = 0;
  const std::vector<double>& x = copyRatios[s];
  for (size_t i = 0; i < x.size(); ++i)
    if (!outliers[s][i]) sum -= (x[i] - mu) * (x[i] - mu) / (2 * variance);
  return sum;
}

double CopyRatioModeller::varianceLogLikelihood(double v) const {
  double sum = 0;
  // Unlike in segmentMeanLogLikelihood, the ln(v) / 2 per target has to stay, since v is what
  // varies here; without it larger variances would look ever better.
  const double half = std::log(v) / 2;
  for (size_t s = 0; s < copyRatios.size(); ++s)
    for (size_t i = 0; i < copyRatios[s].size(); ++i)
      if (!outliers[s][i]) {
        const double d = copyRatios[s][i] - means[s];
        sum -= d * d / (2 * v) + half;
      }
  return sum;
}

void CopyRatioModeller::sampleVariance(JavaUtil::Random& g) {
  variance = sliceSample(g, [&](double v) { return varianceLogLikelihood(v); }, 1e-10, 10, variance, varianceWidth);
}

void CopyRatioModeller::sampleOutlierProbability(JavaUtil::Random& g) {
  int32_t k = 0;
  for (const auto& flags : outliers)
    for (bool b : flags) k += b;
  const double u = g.nextDouble();
  // A Beta(5, 95) prior updated with k outliers among the targets gives another beta distribution,
  // drawn by inverting its distribution function at one uniform. With 45 outliers in 1000 targets
  // this is Beta(50, 1050), with a mean of about 0.045.
  outlierProbability = boost::math::ibeta_inv(5.0 + k, 95.0 + targetCount - k, u);
}

void CopyRatioModeller::sampleSegmentMeans(JavaUtil::Random& g) {
  for (size_t s = 0; s < segments.size(); ++s) {
    if (copyRatios[s].empty()) {
      // NaN marks the absence of data for summarizePosterior; no random numbers are used for such
      // a segment.
      means[s] = kNaN;
      continue;
    }
    means[s] = sliceSample(g, [&](double mu) { return segmentMeanLogLikelihood(mu, s); }, minimum, maximum, means[s],
                           meanWidth);
  }
}

void CopyRatioModeller::sampleOutlierIndicators(JavaUtil::Random& g) {
  const double pi = outlierProbability, s2 = variance;
  // a and b are the log10 weights of the outlier and the normal explanation of a target; a is the
  // same for each target, so it is computed once.
  const double a = (std::log(pi) + logOutlierDensity) * kLog10E;
  const double normal = std::log((1 - pi) / std::sqrt(2 * M_PI * s2));
  double pair[2];
  for (size_t s = 0; s < copyRatios.size(); ++s)
    for (size_t i = 0; i < copyRatios[s].size(); ++i) {
      const double d = copyRatios[s][i] - means[s];
      const double b = (normal - d * d / (2 * s2)) * kLog10E;
      double p;
      if (std::isfinite(a) && std::isfinite(b)) {
        pair[0] = a;
        pair[1] = b;
        // Turns the two weights into probabilities that sum to 1: a = -3 and b = -1 give p = 0.001
        // / 0.101, about 0.01.
        MathUtil::normalize_log10(pair, pair + 2, false, false);
        p = pair[0];
      } else if (a == kNegInf) {
        p = 0;
      } else if (b == kNegInf) {
        p = 1;
      } else {
        p = kNaN;
      }
      // One uniform is used per target even when p is 0 or 1, so the random stream advances
      // evenly. A NaN p compares false and leaves the target unflagged.
      const double u = g.nextDouble();
      outliers[s][i] = p > u;
    }
}

void CopyRatioModeller::runMCMC(JavaUtil::Random& g, int32_t samples, int32_t burnIn) {
  runChain(
      samples, burnIn,
      [&] {
        // Each step conditions on what the earlier ones just drew. Changing the order also changes
        // which random numbers each parameter receives, and thus the results for a given seed.
        sampleVariance(g);
        sampleOutlierProbability(g);
        sampleSegmentMeans(g);
        sampleOutlierIndicators(g);
      },
      [&] {
        varianceSamples.push_back(variance);
        outlierProbabilitySamples.push_back(outlierProbability);
        meanSamples.push_back(means);
        indicatorSamples.push_back(outliers);
      });
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentMeanSummaries(double alpha) const {
  return perSegmentSummaries(meanSamples, segments.size(), alpha);
}

// ---------------------------------------------------------------- allele fractions

void AllelicFractionModeller::initialize(const std::vector<JointSegment>& segs, AllelicFraction& af) {
  // The chain starts from the maximum-likelihood fit. af must already hold these same segments, as
  // fitModel arranges, because minorFractions is indexed by them. The modeller keeps a pointer to
  // af, which has to outlive it.
  segments = segs;
  state = &af;
  af.fit();
  meanBias = af.meanBias;
  biasVariance = af.biasVariance;
  outlierProbability = af.outlierProbability;
  minorFractions = af.minorAlleleFractions;
  // Each width comes from the curvature at the fitted value with the other parameters held there.
  meanBiasWidth = estimateSliceWidth(
      [&](double x) { return af.totalLogLikelihood(x, biasVariance, outlierProbability); }, meanBias);
  biasVarianceWidth =
      estimateSliceWidth([&](double x) { return af.totalLogLikelihood(meanBias, x, outlierProbability); }, biasVariance);
  outlierProbabilityWidth =
      estimateSliceWidth([&](double x) { return af.totalLogLikelihood(meanBias, biasVariance, x); }, outlierProbability);
  minorFractionWidths.clear();
  for (size_t i = 0; i < minorFractions.size(); ++i)
    minorFractionWidths.push_back(estimateSliceWidth(
        [&](double f) {
          return af.segmentLogLikelihood(static_cast<int32_t>(i), meanBias, biasVariance, outlierProbability, f);
        },
        minorFractions[i]));
  meanBiasSamples.clear();
  biasVarianceSamples.clear();
  outlierProbabilitySamples.clear();
  minorFractionSamples.clear();
}

// totalLogLikelihood takes the minor fractions from state and not from this class, so state must
// carry the latest draws.
void AllelicFractionModeller::sampleMeanBias(JavaUtil::Random& g) {
  meanBias = sliceSample(
      g, [&](double x) { return state->totalLogLikelihood(x, biasVariance, outlierProbability); }, 0, 5, meanBias,
      meanBiasWidth);
}

void AllelicFractionModeller::sampleBiasVariance(JavaUtil::Random& g) {
  biasVariance = sliceSample(
      g, [&](double x) { return state->totalLogLikelihood(meanBias, x, outlierProbability); }, 0, 1, biasVariance,
      biasVarianceWidth);
}

void AllelicFractionModeller::sampleOutlierProbability(JavaUtil::Random& g) {
  outlierProbability = sliceSample(
      g, [&](double x) { return state->totalLogLikelihood(meanBias, biasVariance, x); }, 0, 0.1, outlierProbability,
      outlierProbabilityWidth);
}

void AllelicFractionModeller::sampleMinorFractions(JavaUtil::Random& g) {
  for (size_t i = 0; i < minorFractions.size(); ++i) {
    // segmentLogLikelihood returns 0 for an empty site range before it uses the fraction, so this
    // NaN does not spread into the total.
    if (segments[i].afCount == 0) {
      minorFractions[i] = kNaN;
      continue;
    }
    const int32_t k = static_cast<int32_t>(i);
    minorFractions[i] = sliceSample(
        g, [&](double f) { return state->segmentLogLikelihood(k, meanBias, biasVariance, outlierProbability, f); }, 0,
        0.5, minorFractions[i], minorFractionWidths[i]);
  }
  // Hands the new fractions to the shared state; without this the next sweep would draw the global
  // parameters against old ones.
  state->minorAlleleFractions = minorFractions;
}

void AllelicFractionModeller::runMCMC(JavaUtil::Random& g, int32_t samples, int32_t burnIn) {
  runChain(
      samples, burnIn,
      [&] {
        sampleMeanBias(g);
        sampleBiasVariance(g);
        sampleOutlierProbability(g);
        sampleMinorFractions(g);
      },
      [&] {
        meanBiasSamples.push_back(meanBias);
        biasVarianceSamples.push_back(biasVariance);
        outlierProbabilitySamples.push_back(outlierProbability);
        minorFractionSamples.push_back(minorFractions);
      });
}

std::vector<PosteriorSummary> AllelicFractionModeller::minorFractionSummaries(double alpha) const {
  return perSegmentSummaries(minorFractionSamples, segments.size(), alpha);
}

// ---------------------------------------------------------------- the joint model

ACNVModeller::ACNVModeller(std::vector<JointSegment> segs, AllelicFraction& af, int32_t crSamples, int32_t crBurnIn,
                           int32_t afSamples, int32_t afBurnIn)
    : segments(std::move(segs)),
      state(&af),
      copyRatioSamples(crSamples),
      copyRatioBurnIn(crBurnIn),
      alleleFractionSamples(afSamples),
      alleleFractionBurnIn(afBurnIn) {}

void ACNVModeller::fitModel() {
  // Without an SNP segmentation an empty set is created, since the likelihoods read their site
  // ranges from snpSegments. setSegments must come before alleleFraction.initialize, which fits
  // the model over those ranges.
  if (!state->snpSegments) state->snpSegments = std::make_unique<Segments>(std::vector<const Interval*>(), nullptr);
  state->snpSegments->setSegments(segments);
  generator.setSeed(42);
  copyRatio.initialize(segments);
  alleleFraction.initialize(segments, *state);
  copyRatio.runMCMC(generator, copyRatioSamples, copyRatioBurnIn);
  // Seeding again makes the allele-fraction chain independent of how many numbers the copy-ratio
  // chain used.
  generator.setSeed(42);
  alleleFraction.runMCMC(generator, alleleFractionSamples, alleleFractionBurnIn);
  copyRatioSummaries = copyRatio.segmentMeanSummaries(0.05);
  alleleFractionSummaries = alleleFraction.minorFractionSummaries(0.05);
}

std::pair<size_t, size_t> ACNVModeller::mergeSimilarSegments(double tCr, double tAf) {
  const size_t before = segments.size();
  if (segments.empty()) return {0, 0};
  std::vector<JointSegment> merged{segments[0]};
  std::vector<PosteriorSummary> cr{copyRatioSummaries[0]}, af{alleleFractionSummaries[0]};
  for (size_t i = 1; i < segments.size(); ++i) {
    // Compares with the combined summary of the run built so far, not with the previous original
    // segment: once A and B are merged, C is tested against A+B. Both data types have to agree,
    // and contigs are not crossed.
    if (merged.back().contig == segments[i].contig && summariesSimilar(cr.back(), copyRatioSummaries[i], tCr) &&
        summariesSimilar(af.back(), alleleFractionSummaries[i], tAf)) {
      merged.back() = JointSegment::merge(merged.back(), segments[i]);
      cr.back() = combineSummaries(cr.back(), copyRatioSummaries[i]);
      af.back() = combineSummaries(af.back(), alleleFractionSummaries[i]);
    } else {
      merged.push_back(segments[i]);
      cr.push_back(copyRatioSummaries[i]);
      af.push_back(alleleFractionSummaries[i]);
    }
  }
  segments = std::move(merged);
  copyRatioSummaries = std::move(cr);
  alleleFractionSummaries = std::move(af);
  // Equal counts tell the caller that nothing was merged.
  return {before, segments.size()};
}

void ACNVModeller::writeOutputs(const std::string& prefix, const std::string& sample) const {
  const double alpha = 0.05;
  // The summaries are computed before the files are opened, so a chain with no kept draws throws
  // without touching existing output.
  const PosteriorSummary biasVar = summarizePosterior(alleleFraction.biasVarianceSamples, alpha);
  const PosteriorSummary bias = summarizePosterior(alleleFraction.meanBiasSamples, alpha);
  const PosteriorSummary afOutlier = summarizePosterior(alleleFraction.outlierProbabilitySamples, alpha);
  const std::vector<PosteriorSummary> af = alleleFraction.minorFractionSummaries(alpha);
  const PosteriorSummary crOutlier = summarizePosterior(copyRatio.outlierProbabilitySamples, alpha);
  const std::vector<PosteriorSummary> cr = copyRatio.segmentMeanSummaries(alpha);
  const PosteriorSummary crVar = summarizePosterior(copyRatio.varianceSamples, alpha);

  MetricFile files[3];
  const std::string paths[3] = {prefix + ".seg", prefix + ".af.param", prefix + ".cr.param"};
  for (int k = 0; k < 3; ++k)
    if (files[k].tryOpen(paths[k]) != 0) throw RuntimeError("Failed to open file " + paths[k]);

  FILE* fp = files[0].stream();
  fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
        "Segment_Mean_Post_Hi\t", fp);
  for (int p = 10; p <= 90; p += 10) fprintf(fp, "Segment_Mean_Post_%d\t", p);
  fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", fp);
  for (int p = 10; p <= 90; p += 10) fprintf(fp, "MAF_Post_%d%s", p, p == 90 ? "\n" : "\t");
  for (size_t i = 0; i < segments.size(); ++i) {
    const JointSegment& s = segments[i];
    fprintf(fp, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), s.contig.c_str(), s.start, s.end, s.crCount, s.afCount);
    // putSummary ends its line, so the copy-ratio columns are written one by one with tabs and the
    // allele-fraction summary closes the row.
    putValue(fp, cr[i].centre, "\t");
    putValue(fp, cr[i].lower, "\t");
    putValue(fp, cr[i].upper, "\t");
    for (int k = 0; k < 9; ++k) putValue(fp, cr[i].deciles[k], "\t");
    putSummary(fp, af[i]);
  }
  files[0].close("", paths[0]);

  auto header = [](FILE* f) {
    fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi", f);
    for (int p = 10; p <= 90; p += 10) fprintf(f, "\tPost_%d", p);
    fputc('\n', f);
  };
  fp = files[1].stream();
  header(fp);
  fputs("MEAN_BIAS\t", fp);
  putSummary(fp, bias);
  fputs("BIAS_VARIANCE\t", fp);
  putSummary(fp, biasVar);
  fputs("OUTLIER_PROBABILITY\t", fp);
  putSummary(fp, afOutlier);
  files[1].close("", paths[1]);

  fp = files[2].stream();
  header(fp);
  fputs("VARIANCE\t", fp);
  putSummary(fp, crVar);
  fputs("OUTLIER_PROBABILITY\t", fp);
  putSummary(fp, crOutlier);
  files[2].close("", paths[2]);
}

}  // namespace cnv
