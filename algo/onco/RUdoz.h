// RUdoz: the pileup caller of somatic single-nucleotide variants from a
// tumor sample and an optional normal sample of the merged read input.
//
// Per window step the engine counts tumor and normal bases per locus,
// writes the coverage-track values, keeps loci where a non-reference base
// reaches the minimum tumor fraction (stage 1) and the initial tumor LOD
// (stage 2), builds tumor and normal pileups there (stage 3) and calls each
// candidate site: allele fractions, LODs, contamination, normal genotype,
// strand and read-position statistics and twelve named filters. Each shard
// writes temporary parts of every output; the merge thread appends them in
// genome order. Outputs: the VCF, a call-statistics table and five wiggle
// coverage tracks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/DiploidLikelihoodModel.h"
#include "readdata/interval.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class OutputFile;
class Read;

class RUdoz : public Algo {
 public:
  class Engine;
  class Result;

  enum Slot { kCallStats = 0, kVcf = 1, kStdCov = 2, kQ20Cov = 3, kPower = 4, kTumorDepth = 5, kNormalDepth = 6 };
  static constexpr int kSlots = 7;
  static constexpr int kTableDepth = 1024;
  static constexpr int kTumorQualThreshold = 13;
  static constexpr int kMismatchQualLimit = 100;

  RUdoz(const AlgoContext& ctx, int argc, char** argv);
  ~RUdoz() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // What a shard's engine hands to the merge: the temporary file of each
  // output slot, the contig, the first and the next covered locus, the
  // coverage track's contig, and whether any locus was covered.
  struct ShardOutput {
    std::string temps[kSlots];
    std::string contig;
    Locus firstLocus = 0;
    std::string cursorContig;
    Locus nextLocus = 0;
    bool noCoverage = true;
  };

  // Whether a coverage value at (contig, start) needs a new block header.
  struct CoverageTrackCursor {
    std::string firstContig, contig;
    Locus firstStart = 0, expected = 0;
    bool fresh = true;
    bool update(const std::string& c, Locus start);
  };

  // ---- options -------------------------------------------------------
  std::string dbsnp, normalSample, tumorSample;
  std::vector<std::string> cosmic, pon;
  bool detectPon = false, outOnlyPass = false, outAllLocus = false, outAllAllele = false, verboseWiggle = false;
  bool moreInfo = false, mergeText = false;
  float minInitTumorLod = 4.0f, minTumorLod = 6.3f, contaminationFrac = 0.02f, minCellMutationFrac = 0;
  double minNormalLod = 2.2f;
  float minStrandBiasLod = 2.0f, minStrandBiasPower = 0.9f, minDbsnpNormalLod = 5.5f, minNormalAlleleFrac = 0;
  float minTumorAlleleFrac = 0.005f;
  int32_t minBaseQual = 5, maxIndel = 3;
  float maxReadClipFrac = 0.3f, maxMapq0Frac = 0.5f;
  double minPirMedian = 10, minPirMad = 3;
  uint8_t maxAltMapq = 20;
  int32_t maxNormalAltCnt = 2, maxNormalAltQsum = 20;
  double maxNormalAltFrac = 0.03, powerAlleleFrac = 0.3f;
  uint32_t readFlagMask = 0;

  // ---- derived -------------------------------------------------------
  const float errorRate = 0.001f;
  double contamination = 0;  // max(contamination_frac, min_cell_mutation_frac)
  int32_t tumorIndex = -1, normalIndex = -1;
  bool haveNormal() const { return !normalSample.empty(); }

  // Per-instance lookup tables.
  uint8_t baseIndex[256];
  double qualErrorProb[257], qualLog10OtherBase[257];
  int32_t qualUsable[257], qualIsQ20[257];
  std::vector<double> refModelLog10;  // [r][a][b][q]
  double refModel(int r, int a, int b, int q) const { return refModelLog10[((r * 4 + a) * 4 + b) * 257 + q]; }

  onco::TumorPowerTable tumorPower;
  onco::StrandBiasPowerTable strandPower;
  onco::NormalPowerTable normalPower, dbsnpNormalPower;
  onco::VarAlleleDiploidModelWithCache halfModel, contaminationModel;

  struct DebugInterval {
    std::string contig;
    Locus start, end;
  };
  std::vector<DebugInterval> debugList;
  int debugLevel = 0;

  // ---- inputs and outputs --------------------------------------------
  std::unique_ptr<VCFCache> dbsnpCache;
  std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;
  std::string paths[kSlots];
  std::unique_ptr<OutputFile> outs[kSlots];
  FILE* files[kSlots] = {};
  int writeErrno[kSlots] = {};
  VCFHeader header;
  std::unique_ptr<VCFWriter> writer;
  CoverageTrackCursor cursor;

 private:
  void addCommandLineHeader(int argc, char** argv);
  void buildTables();
  void bindSamples();
  void mergePartFiles(int count, char** parts);
  void closeText(int slot);
};

class RUdoz::Result : public Algo::Result, public VCFWriter::Result, public RUdoz::ShardOutput {};
