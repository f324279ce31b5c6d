// The allele-fraction half of the tumor/normal allelic copy-number model:
// the tumor counts at the normal's heterozygous sites, their segmentation by
// allele fraction, the per-site and per-segment likelihoods with their
// maximum-likelihood fit, and the joint segments cut from the copy-ratio and
// the SNP segmentations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/Segments.h"
#include "algo/vqsr/java_random.h"
#include "base/BrentOptimizer.h"
#include "readdata/interval.h"

namespace cnv {

// The allelic copy-number debug level (the TNcnv option "debug"), separate
// from the copy-number one.
extern int32_t allelicDebugLevel;

// The one-dimensional optimiser (1000, 0.001, 0.001) and the generator
// (state 0 until the SNP segmentation seeds it) shared by all allele-fraction
// code; used by the one thread that runs the modelling.
BrentOptimizer& alleleOptimizer();
JavaUtil::Random& alleleRandom();

// One heterozygous site: 0-based position, reference and alternate counts.
struct HetPileup {
  std::string contig;
  uint32_t position = 0;
  int32_t refCount = 0;
  int32_t altCount = 0;
};

// A tumor het pileup file (tab-separated contig, 1-based position, reference
// and alternate counts; "CONTIG" and '#' lines skipped), in file order.
std::vector<HetPileup> readTumorPileup(const std::string& path);

class AllelicFraction {
 public:
  AllelicFraction() = default;
  virtual ~AllelicFraction();
  AllelicFraction(const AllelicFraction&) = delete;
  AllelicFraction& operator=(const AllelicFraction&) = delete;

  static double logLikelihoodGivenBias(int32_t alt, int32_t ref, double bias, double f);
  static double logLikelihoodOverBias(int32_t alt, int32_t ref, double alpha, double beta, double f);
  double segmentLogLikelihood(int32_t segment, double meanBias, double biasVariance, double outlierProbability,
                              double minorFraction) const;
  double totalLogLikelihood(double meanBias, double biasVariance, double outlierProbability) const;
  static std::pair<double, double> altFraction(int32_t ref, int32_t alt);
  std::vector<double> siteMinorFractions(double bias) const;
  void initMinorFractions();
  double maximizeMeanBias() const;
  double maximizeBiasVariance() const;
  double maximizeOutlierProbability() const;
  std::vector<double> maximizeMinorFractions() const;
  // Returns the number of iterations run.
  int32_t fit();

  // SNP segmentation.
  void groupSitesByContig();
  void prepare();
  void segmentSites();
  void segmentSnps(int32_t maxIterations);

  // Joint segments.
  std::vector<JointSegment> unionSegments(const Segments& copyRatio) const;
  std::vector<JointSegment> mergeSmallSegments(std::vector<JointSegment>& segments, int32_t minTargets) const;
  std::pair<double, double> neighbourScores(const JointSegment& left, const JointSegment& middle,
                                            const JointSegment& right) const;
  std::pair<double, double> snpNeighbourScores(const JointSegment& left, const JointSegment& middle,
                                               const JointSegment& right) const;
  std::pair<double, double> copyRatioNeighbourScores(const JointSegment& left, const JointSegment& middle,
                                                     const JointSegment& right) const;
  static double ksDistance(std::vector<double>& x, std::vector<double>& y);
  static double hodgesLehmann(std::vector<double> x, std::vector<double> y);

  int32_t segmentCount() const { return snpSegments ? static_cast<int32_t>(snpSegments->segments.size()) : 0; }

  std::vector<HetPileup> sites;
  std::vector<HetPileup> inputSites;
  std::vector<std::string> contigNames;
  std::vector<std::string> sortedContigNames;
  std::vector<std::unique_ptr<IntervalListEntry>> siteIntervals;
  std::unique_ptr<Segments> snpSegments;
  std::vector<double> minorAlleleFractions;
  std::vector<double> siteSignal;
  double signalBias = 1.0;
  double meanBias = 1.0;
  double biasVariance = 0.1;
  double outlierProbability = 0.01;
  // Where the debug dumps go (the directory of the output prefix).
  std::string dumpDirectory = ".";

 private:
  // Per site: lnG(alt + 1) + lnG(ref + 1) - lnG(n + 2), filled by prepare.
  std::vector<double> siteOutlierTerm;
  // The signal array the current snpSegments was built over.
  std::vector<double> segmentSignal;
  // The last few values of segmentLogLikelihood per segment index, keyed by
  // the segment's site range and the four parameters. The samplers and the
  // optimiser ask again for points they have just evaluated (a slice draw
  // starts at the value the previous draw accepted); those are answered
  // from here, with the very value the sum gave. Cleared with the sites.
  struct SegmentValue {
    int32_t start = -1, end = -1;
    double mean = 0, variance = 0, outlier = 0, fraction = 0, value = 0;
  };
  static constexpr size_t kRecentValues = 4;
  struct RecentValues {
    std::array<SegmentValue, kRecentValues> entry;
    uint32_t next = 0;
  };
  mutable std::vector<RecentValues> recentValues;
  double sumSegmentSites(int32_t start, int32_t end, double meanBias, double biasVariance,
                         double outlierProbability, double minorFraction) const;
  void dump(const char* base, const std::vector<std::string>& lines) const;
  void printSegments(const char* title, const std::vector<JointSegment>& list) const;
};

}  // namespace cnv
