// Repeat length calling in long, accurate reads.
//
// "RepeatModel" (HiFiHPModeler) fits, over a whole-genome traversal, how
// often reads misreport the copy number of homopolymers and short tandem
// repeats, per sequence context, and writes the repeat model file.
// "FerrovarHP" (HiFiHPCaller) calls repeat length changes with that model
// (a Poisson error model where it has no entry): per repeat of the
// reference it measures each read's repeat length, scores the reads against
// every observed length, forms genotype likelihoods and writes the site
// through the variant-calling base. In non-traversal mode it merges partial
// outputs (--merge) or packs a parameter file and the repeat model into a
// model bundle (--model_param); a calling run takes such a bundle with
// --model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/hifihp/RepeatUtils.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfcache.h"

// What both engines share of one step: the reference window, the reads in
// start order with their walk cursors and haplotype tags, the repeats and
// the error counts.
struct RepeatStep {
  std::string bases;
  RepeatUtils::Window window;
  std::list<Read*> fetched;
  std::vector<const Read*> reads;
  std::vector<RepeatUtils::WalkCursor> cursors;
  std::vector<int> haps;
  std::vector<RepeatUtils::Repeat> repeats;
  std::vector<int> errs;
  std::vector<const VCFCache::Event*> known;
  size_t firstLive = 0;  // reads before it end before the current site

  // Reference window and reads of [a, b); false when either is empty.
  bool load(const AlgoContext& ctx, Locus a, Locus b, int U, int Cmin, int Cmax, int E, uint32_t mask,
            bool wantHaps);
  // Repeats of the step with the known sites' anchors removed.
  void findRepeats(Locus a, Locus b, int U, int Cmin, int E, std::vector<std::unique_ptr<VCFCache>>& caches);
  // Resets the read cursors before a new pass over the sites.
  void rewind();
};

class HiFiHPModeler : public Algo {
 public:
  class Engine;
  class Result;

  struct Params {
    uint32_t readFlagMask = 0x370704;
    uint32_t fixedFlagBits = 0x360204;
    int U = 2;
    unsigned Cmin = 4;
    unsigned Cmax = 100;
    unsigned E = 0;
    unsigned MQmin = 20;
    unsigned minGroupCount = 100;
    double minDecay = 1.5;
    bool phased = false;
  };

  HiFiHPModeler(const AlgoContext& ctx, int argc, char** argv);
  ~HiFiHPModeler() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  Params params;
  std::string output;
  std::string detail;
  std::vector<std::string> knownSites;
  std::vector<std::unique_ptr<VCFCache>> caches;
  RepeatUtils::Stat stat;
};

class HiFiHPModeler::Result : public Algo::Result {
 public:
  RepeatUtils::Stat stat;
};

class HiFiHPModeler::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, HiFiHPModeler* algo);
  void init() override;
  void exec(Locus a, Locus b) override;
  Algo::Result* done() override;

  // The sites of [a, b) counted for haplotype h (any haplotype unless
  // phased).
  void collect(Locus a, Locus b, int h);

  const Params* prm;
  std::vector<std::unique_ptr<VCFCache>> caches;
  RepeatStep step;
  RepeatUtils::Stat stat;
  RepeatUtils::CountMap copies;
};

class HiFiHPCaller : public VariantCallAlgo {
 public:
  class Engine;

  struct Params {
    int ploidy = 2;
    uint32_t readFlagMask = 0x370704;
    uint32_t fixedFlagBits = 0x360204;
    int U = 2;
    unsigned Cmin = 4;
    unsigned Cmax = 100;
    int E = 0;
    int MQmin = 20;
    double lambda = 0.01;
    double beta = 0.0;
  };

  HiFiHPCaller(const AlgoContext& ctx, int argc, char** argv);
  ~HiFiHPCaller() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  bool loadModel(const std::string& payload) override;

  // The model bundle: the parameter file's JSON with "repeat_model" set to
  // the model text, under a dated header.
  void writeModelFile(const char* paramPath, const char* modelPath);
  // log10 likelihood of a read showing k copies of an allele of c copies
  // under the Poisson error model with mean mu, mixed with the read's error
  // probability e: (1 - e) log10 Y + e log10(1 - Y), Y = Poisson(|k - c|; mu).
  static double fallbackLikelihood(int c, int k, double mu, double e);
  // The genotype likelihoods of output sample s over nA alleles from the
  // usable rows of the read x allele matrix L (rows whose first value is
  // NaN are skipped): beta per homozygous genotype plus, per read, the
  // log10 mean of its likelihoods over the genotype's allele copies; then
  // scaled so that the best genotype has 0 and the others multiples of
  // -0.1. log10n holds log10(0 .. P).
  static void sampleLikelihoods(const std::vector<double>& L, size_t nA, const std::vector<int>& clipSample, int s,
                                int P, double beta, const std::vector<double>& log10n, GenotypeIndex& index,
                                GenotypeLikelihoods& g);

  Params params;
  std::vector<std::string> knownSites;
  std::vector<std::unique_ptr<VCFCache>> caches;
  std::string statPath;
  OutputFile statFile;
  FILE* statStream = nullptr;
  std::string modelText;
  RepeatUtils::Model model;
};

class HiFiHPCaller::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, HiFiHPCaller* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus a, Locus b) override;
  Algo::Result* done() override;

  // One repeat site at u; public for the tests.
  void callSite(Locus u, const RepeatUtils::Repeat& rep);

  const Params* prm;
  const RepeatUtils::Model* model;
  const std::string* statPath;
  std::vector<std::unique_ptr<VCFCache>> caches;
  FILE* statStream = nullptr;
  RepeatStep step;

  // Working data of a site.
  RepeatUtils::CountMap lengths;
  std::vector<ReadClip> clips;
  std::vector<int> clipLength, clipQual, clipSample;
  std::vector<char> alleleBases;
  Allele refAllele;
  std::vector<Allele> alts;
  std::vector<int> altLength;
  std::vector<double> likelihoods;
  std::vector<GenotypeLikelihoods> gls;
  GenotypeIndex index;
  std::vector<double> log10n;
};
