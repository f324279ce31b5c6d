// ContaminationAssessment: the fraction of reads from another individual,
// per category (sample, read group or all reads), measured at SNPs where
// the sequenced individual is homozygous for the population's minor allele.
//
// Each engine step finds the usable population sites (the chosen
// population's frequency in INFO) and the individual's "1/1" sites among
// them, records every read base at those loci, and scores each site per
// category: base counts, a log-likelihood curve over a grid of contamination
// fractions and the probability p that at least half of the bases mismatch.
// done() trims the sites with the highest p, sums the curves, and writes the
// most likely fraction with its 95% interval per category. Runs that find
// nothing to estimate record the exit status 1 to 4 for the driver.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/ContaminationModel.h"
#include "readdata/vcf/vcfcache.h"

class Read;

class ContaminationAssessment : public Algo {
 public:
  class Engine;
  class Result;

  enum Type { SAMPLE = 0, READGROUP = 1, META = 2 };

  // One scored site of one category.
  struct ContaminationData {
    const char* contig = nullptr;
    uint32_t locus = 0;
    std::vector<double> curve;
    uint64_t basesMatching = 0, basesMismatching = 0, other = 0;
    double p = 0;
  };

  struct Population {
    char major = 0, minor = 0;
    double frequency = 0;  // of the minor allele, at most 0.5
  };

  // The event loci of one step with running counts for range tests.
  struct SparseEvents {
    uint32_t l_s = 0, l_e = 0;
    std::vector<uint64_t> counts;
    std::vector<uint32_t> event_locus;
    void init(uint32_t s, uint32_t e, const std::vector<uint32_t>& loci);
    uint64_t getEventCntBefore(uint32_t locus) const { return counts[locus - l_s]; }
  };

  struct BaseObservation {
    const Read* read;
    uint8_t base;  // acgtIndex
    uint8_t qual;
    uint8_t flags;  // bit 0: passes the quality thresholds; bit 1: counted
    uint8_t letter;  // the base as read
  };

  static std::array<uint8_t, 256> acgtIndex;
  static std::array<double, 257> phredErrorTable;
  static void fillTables();

  ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv);
  ~ContaminationAssessment() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // ---- pieces callable on their own ------------------------------------
  // The population's alleles and frequency from an INFO text holding
  // name={X=f,Y} (the name at the start of INFO or after a ';').
  static bool parsePopulationFrequency(const char* info, const std::string& name, Population& out);
  // The first sample's GT is exactly "1/1".
  static bool isHomAltGenotype(const char* format, const char* samples);
  // n = ceil(100 / precision) + 1 bins; 0 when the precision is unusable.
  static int binCount(double precision);
  // Adds count bases of the minor (or else the major) allele with error
  // probability e at minor allele frequency maf to a site's curve.
  static void addToCurve(std::vector<double>& curve, bool minor, double e, double maf, double count);
  // p(fraction of mismatching bases >= 0.5).
  static double mismatchProbability(uint64_t matching, uint64_t mismatching);
  // The sites kept after trimming (sorted by p, highest first, stably).
  static std::vector<const ContaminationData*> trim(const std::vector<ContaminationData*>& sites, double trimFrac,
                                                    double trimThresh);
  // The sites sorted by p, highest first, stably, and how many of them from
  // the front trimming drops.
  static std::vector<const ContaminationData*> sortByP(const std::vector<ContaminationData*>& sites);
  static size_t trimCount(const std::vector<const ContaminationData*>& sorted, double trimFrac, double trimThresh);
  // From the summed curve: the best bin m and the interval's ends
  // (percentages); false when the interval needs a bin past the last.
  struct Estimate {
    size_t best = 0;
    double contamination = 0, low = 0, high = 0;
    double total = 0;              // the weights' sum before normalising
    std::vector<double> weights;  // normalised
  };
  static Estimate estimate(const std::vector<double>& sum);
  double percent(size_t bin) const { return 100.0 * static_cast<double>(bins - bin) / bins; }

  // ---- options ---------------------------------------------------------
  int type = META;
  int minBaseQual = 20, minMapQual = 20, minBasecount = 500, trimInterval = 0, minDepth = 0, minGenotypeDepth = 50;
  double trimFrac = 0.01, trimThresh = 0.95, precision = 0.1, minGenotypeRatio = 0.8, minUgLikelihood = 5;
  std::string population = "CEU", popVcf, genotypeVcf, baseReport, outputPath;
  uint32_t readFlagMask = 0x00320704;

  // ---- state -----------------------------------------------------------
  int bins = 1001;
  int dbglevel = 0;
  std::vector<std::string> categories;
  std::unique_ptr<VCFCache> popCache, genotypeCache;
  std::unique_ptr<Result> total;
  TableOutput reportOut;
};

class ContaminationAssessment::Result : public Algo::Result {
 public:
  explicit Result(size_t categories) : sites(categories) {}
  ~Result() override;
  std::string partPath;
  uint64_t loci = 0, populationSites = 0, homozygousSites = 0, coveredSites = 0, scoredSites = 0;
  std::vector<std::vector<ContaminationData*>> sites;
};

class ContaminationAssessment::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, ContaminationAssessment* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus first, Locus end) override;
  Algo::Result* done() override;

 private:
  struct LocusInfo {
    char ref = 'N', gtAlt = 0, major = 0, minor = 0;
    double maf = 0;
  };
  int categoryOf(const Read& r) const;
  void collectObservations(const std::list<Read*>& reads, Locus first, Locus end);
  void scoreSites(Locus first);
  void printPileup(const std::vector<BaseObservation>& obs, bool countedOnly);

  ContaminationAssessment* ca;
  std::unique_ptr<VCFCache> pop, geno;
  FILE* part = nullptr;
  std::unique_ptr<Result> result;
  std::vector<uint8_t> flags;
  std::vector<LocusInfo> info;
  std::vector<char> ref;
  std::vector<const VCFCache::Event*> events;
  SparseEvents sparse;
  std::vector<uint32_t> eventLoci;
  std::vector<std::vector<BaseObservation>> observations;
  std::vector<std::string> debugLines;
};
