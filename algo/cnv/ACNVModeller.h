// The allelic copy-number sampling model: slice-sampled posteriors of each
// joint segment's mean log2 copy ratio and minor-allele fraction with the
// global parameters of both data types, their summaries, the merging of
// similar neighbours and the result files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/vqsr/java_random.h"

namespace cnv {

// The table of the exponential draw (16 entries), built on first use.
const std::vector<double>& exponentialTable();
// An exponential variate of the given mean from uniforms of generator.
double nextExponential(double mean, JavaUtil::Random& generator);

// One bounded slice-sampler draw; never leaves [lower + 1e-10, upper - 1e-10].
double sliceSample(JavaUtil::Random& generator, const std::function<double(double)>& logDensity, double lower,
                   double upper, double start, double width);
double estimateSliceWidth(const std::function<double(double)>& logDensity, double x);

// A parameter's posterior: mode (or mean), credible interval and deciles.
struct PosteriorSummary {
  double centre = 0, lower = 0, upper = 0;
  double deciles[9] = {};
};

PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha);
void posteriorDeciles(const std::vector<double>& samples, PosteriorSummary& summary);
double kernelDensity(const std::vector<double>& samples, double bandwidth, double y);
bool summariesSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);
PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b);

class CopyRatioModeller {
 public:
  virtual ~CopyRatioModeller() = default;
  void initialize(const std::vector<JointSegment>& segments);
  void runMCMC(JavaUtil::Random& generator, int32_t samples, int32_t burnIn);
  void sampleVariance(JavaUtil::Random& generator);
  void sampleOutlierProbability(JavaUtil::Random& generator);
  void sampleSegmentMeans(JavaUtil::Random& generator);
  void sampleOutlierIndicators(JavaUtil::Random& generator);
  double segmentMeanLogLikelihood(double mean, size_t segment) const;
  double varianceLogLikelihood(double variance) const;
  std::vector<PosteriorSummary> segmentMeanSummaries(double alpha) const;

  std::vector<double> means;
  std::vector<std::vector<bool>> outliers;
  double variance = 0;
  double outlierProbability = 0.05;
  std::vector<std::vector<double>> meanSamples;
  std::vector<std::vector<std::vector<bool>>> indicatorSamples;
  std::vector<double> varianceSamples, outlierProbabilitySamples;
  std::vector<JointSegment> segments;
  std::vector<std::vector<double>> copyRatios;
  double initialVariance = 0;
  double varianceWidth = 0, meanWidth = 0;
  double minimum = 0, maximum = 0;
  double logOutlierDensity = 0;
  int32_t targetCount = 0;
};

class AllelicFractionModeller {
 public:
  virtual ~AllelicFractionModeller() = default;
  void initialize(const std::vector<JointSegment>& segments, AllelicFraction& state);
  void runMCMC(JavaUtil::Random& generator, int32_t samples, int32_t burnIn);
  void sampleMeanBias(JavaUtil::Random& generator);
  void sampleBiasVariance(JavaUtil::Random& generator);
  void sampleOutlierProbability(JavaUtil::Random& generator);
  void sampleMinorFractions(JavaUtil::Random& generator);
  std::vector<PosteriorSummary> minorFractionSummaries(double alpha) const;

  double meanBias = 1, biasVariance = 0.1, outlierProbability = 0.01;
  std::vector<double> minorFractions;
  std::vector<double> meanBiasSamples, biasVarianceSamples, outlierProbabilitySamples;
  std::vector<std::vector<double>> minorFractionSamples;
  std::vector<JointSegment> segments;
  AllelicFraction* state = nullptr;
  double meanBiasWidth = 0, biasVarianceWidth = 0, outlierProbabilityWidth = 0;
  std::vector<double> minorFractionWidths;
};

class ACNVModeller {
 public:
  ACNVModeller(std::vector<JointSegment> segments, AllelicFraction& state, int32_t copyRatioSamples,
               int32_t copyRatioBurnIn, int32_t alleleFractionSamples, int32_t alleleFractionBurnIn);
  virtual ~ACNVModeller() = default;
  void fitModel();
  std::pair<size_t, size_t> mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
  // prefix + ".seg", ".af.param" and ".cr.param".
  void writeOutputs(const std::string& prefix, const std::string& sample) const;

  std::vector<JointSegment> segments;
  AllelicFraction* state;
  JavaUtil::Random generator{42};
  int32_t copyRatioSamples, copyRatioBurnIn, alleleFractionSamples, alleleFractionBurnIn;
  std::vector<PosteriorSummary> copyRatioSummaries, alleleFractionSummaries;
  CopyRatioModeller copyRatio;
  AllelicFractionModeller alleleFraction;
};

}  // namespace cnv
