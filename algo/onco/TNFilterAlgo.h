// TNfilter: the somatic filter of a tumor/normal call set.
//
// The constructor parses the options (the filters' parameters included),
// opens the call set and its callable-sites statistics and creates the
// enabled filters. init() reads the whole call set three times on the pool
// (chunks of 1 Mb, one learning engine per worker): passes 0 and 1 let the
// filters and the somatic clustering model learn, pass 2 collects every ALT
// allele's combined probability and fixes one pass/fail threshold. The
// traversal then writes every record with its per-allele filter status and
// FILTER column into per-shard parts, merged in genome order; done() closes
// the VCF and writes the statistics file.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilterRegistry.h"
#include "base/profiler.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

enum ThresholdStrategy : int { Constant = 0, FScore = 1, Precision = 2 };

// The run's pass/fail threshold, learned from the combined probabilities of
// the last learning pass.
class ThresholdLearner {
 public:
  ThresholdLearner(ThresholdStrategy strategy, double beta, double maxFpRate, double constant)
      : strategy(strategy), beta(beta), maxFpRate(maxFpRate), constant(constant), threshold(constant) {}

  void add(const std::string& contig, Locus pos, double p) { collected[contig].emplace(pos, p); }
  // Adds a copy's probabilities, contig by contig in reference order.
  void merge(const ThresholdLearner& other, const std::vector<Contig>& contigs);
  void discard() { collected.clear(); }
  // Sets the threshold from the collected probabilities (kept as they are
  // when there is none).
  void compute(const std::vector<Contig>& contigs);
  // The learned threshold clamped to [1e-10, 0.9999999999].
  double clamped() const;

  ThresholdStrategy strategy;
  double beta, maxFpRate, constant;
  double threshold;
  std::map<std::string, std::multimap<Locus, double>> collected;
};

// Expected counts of the output pass.
struct FilteringStats {
  int passing = 0;
  double truePositives = 0, falsePositives = 0, falseNegatives = 0;
  std::map<std::string, std::vector<double>> perFilter;  // name -> {FP, FN}

  void add(const std::vector<double>& combined, const TNFilter::ProbMap& probs, double threshold);
  void merge(const FilteringStats& other);
  // The statistics file body after the clustering's metadata lines.
  std::string text(double threshold) const;
};

class TNFilterAlgo : public Algo {
 public:
  class Engine;
  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string path;
    FilteringStats stats;
  };

  // One piece of the learning passes.
  struct FilterChunk {
    std::string contig;
    int contigIndex = 0;
    Locus start = 0, end = 0;
    int region = 0, chunk = 0;
  };

  static constexpr Locus kChunkSize = 1000000;
  static constexpr Locus kLearnStep = 1000;

  TNFilterAlgo(const AlgoContext& ctx, int argc, char** argv);
  ~TNFilterAlgo() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // The chunks of the learning passes, in order.
  std::vector<FilterChunk> learningChunks() const;

  bool debug = false;
  int learningPasses = 2;
  int currentPass = 0;  // the learning pass init() is running
  std::string vcfPath, outputPath;
  VCFHeader header;
  std::unique_ptr<VCFCache> reader;
  std::unique_ptr<VCFWriter> writer;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  std::vector<std::unique_ptr<TNFilter>> filters;
  std::string inputStatsPath;
  std::map<std::string, std::string> inputStats;
  double callable = 0;
  FilteringStats stats;
  std::string tumorSample, normalSample;
  std::unique_ptr<SomaticClustering> clustering;
  std::unique_ptr<ThresholdLearner> learner;
  ThresholdStrategy strategy = FScore;
  double fScoreBeta = 1.0, maxFpRate = 0.05, constantThreshold = 0.1;
  std::string outputStatsPath;
  bool initialized = false;

 private:
  void printUsage(OptionSet& opts);
  void readInputStats();
  void addProvenance(const std::string& commandValue);
};

class TNFilterAlgo::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, TNFilterAlgo* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

  bool learning() const { return learner != nullptr; }

 private:
  void combine(size_t n);
  void learnRecord(const VariantGetter& g);
  void outputRecord(const VCFCache::Event* e, const VariantGetter& g);
  void decide(VariantContext& vc, double threshold);

  TNFilterAlgo* tf;
  std::string partPath;
  std::unique_ptr<VCFCache> cache;
  std::unique_ptr<VCFWriter> writer;
  std::vector<TNFilter*> filters;  // owned by a learning engine
  std::vector<std::unique_ptr<TNFilter>> clones;
  // Per filter (as filters), the output pass's "predict_<key>" counter.
  std::vector<ResourceProfiler::Counter*> predictCounters;
  Locus windowStart = 0, windowEnd = 0;
  std::vector<unsigned char> window;
  std::vector<char> buffer;
  std::unique_ptr<ThresholdLearner> learner;  // learning engines only
  bool lastPass = false;                      // a learning engine of the threshold's pass
  FilteringStats stats;
  std::unique_ptr<SomaticClustering> clustering;  // learning engines only
  TNFilter::ProbMap probs;
  std::vector<double> combined;
  std::vector<std::vector<double>> kindMax;
  std::vector<const VCFCache::Event*> records;
  VariantContext vc;
  VariantContext lineRecord;  // the output pass's record without maps
  std::string line;
};
