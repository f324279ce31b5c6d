// VarCal: builds a variant quality score recalibration from a call set.
//
// The engines collect one data point per selected VCF site (its annotation
// values) and label it with the resource call sets (known, training, truth,
// bad, prior); done() normalises the annotations, trains a good Gaussian
// mixture on the positive training sites and a bad one on the worst-scoring
// sites, scores every site by VQSLOD, names its culprit annotation and
// writes the recalibration VCF, the tranches file and the plot data.
// Traversal mode only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/java_random.h"
#include "readdata/locus.h"
#include "readdata/vcf/vcfcache.h"

// Allele-type bits of a comma-separated ALT list against REF: 2 for a piece
// of another length, else 1 when REF is one base, else 4; empty pieces and
// pieces equal to REF add nothing. *altCount (when given) gets the number of
// pieces, the last one counted even when empty.
int variantTypeMask(std::string_view ref, std::string_view alt, uint16_t* altCount = nullptr);

// An empty FILTER value, ".", or "PASS" in any case.
bool isPassFilter(std::string_view value);

// The seed that option srand gives: itself, or 4 bytes of /dev/urandom
// (sign-extended) for 0.
int64_t varCalSeed(int64_t srand);

class OutputFile;

class VarCal : public Algo {
 public:
  struct Resource {
    std::unique_ptr<VCFCache> cache;
    bool known = false, training = false, bad = false, truth = false, consensus = false;
    double prior = 0;
    std::string name;
  };

  class Engine;
  class Result : public Algo::Result {
   public:
    std::vector<VariantDatum> data;
  };

  VarCal(const AlgoContext& ctx, int argc, char** argv);
  ~VarCal() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // The labelled resource set of one --resource_param text; RuntimeError
  // on a malformed text.
  static void parseResourceParam(const std::string& text, Resource& out);
  // Refuses a negative training set below 10 sites and warns below a tenth
  // of the positive set, naming the annotation most likely to blame.
  void checkNegativeTraining(size_t negative, size_t positive) const;
  // The annotation whose normalised values sit nearest their median on the
  // most sites, and that number of sites.
  std::string mostConcentratedAnnotation(size_t& share) const;

  // Steps of done(), public for the tests.
  void transformAnnotations();
  void normalizeData();
  void recalibrate();

  int varType = 1;  // 1 SNP, 2 INDEL, 3 BOTH
  std::string varTypeText = "SNP";
  bool allPoly = false;
  double targetTiTv = 2.15;
  int plotSampleSize = 1000;
  int plotSimuSteps = 60;
  std::vector<std::string> annotations;
  std::string output, plotFile, vcf, tranchesFile;
  std::vector<double> tranches;
  std::set<std::string, std::less<>> ignoredFilters;
  std::vector<std::string> aggregatePaths;
  std::vector<std::pair<std::string, std::string>> resourcePairs;
  // Every shard's data in merge order, moved in as each shard merges: the
  // shard's vector is freed at once, and the sites never sit in two copies.
  std::deque<VariantDatum> data;
  std::vector<double> mean, sigma;
  VarCalParams params;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  int64_t seed = 0;
  std::unique_ptr<JavaUtil::Random> random;
  std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
  std::vector<Resource> resources;
  std::unique_ptr<VCFCache> inputCache;
  std::string commandLine;

 private:
  void writeRecalVcf(const std::vector<Datum*>& list);
  void writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad,
                     OutputFile& out);
  void releaseInputs();
};

class VarCal::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, VarCal* algo);
  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

  // One window's records of a cache into the shard's data.
  void collectData(const std::vector<const VCFCache::Event*>& records, Locus begin, Locus end, bool aggre);
  // A datum from one record; false when the record is not collected.
  bool fillDatum(const VCFCache::Event* e, bool aggre, VariantDatum& d) const;
  // Labels the shard's data at the positions of a resource's records.
  void label(const Resource& r, const std::vector<const VCFCache::Event*>& records);

 private:
  VarCal* vc;
  std::vector<std::unique_ptr<VCFCache>> aggregate;
  std::vector<Resource> resources;
  std::unique_ptr<VCFCache> input;
  std::vector<const VCFCache::Event*> records;
  std::vector<VariantDatum> data;
  // (position, index into data) of the shard's sites, by position, equal
  // positions in collection order; extended window by window.
  std::vector<std::pair<int32_t, uint32_t>> byPos;
  void indexFrom(size_t from);
};
