// TNcnv: allele-specific copy number of a tumor from its tangent-normalised
// copy ratios, its copy-number segments and the pileups at the matched
// normal's heterozygous sites.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/cnv/AllelicFraction.h"
#include "readdata/interval.h"

namespace cnv {
class TargetWeightMatrix;
class Segments;
}  // namespace cnv

class TNcnv : public Algo {
 public:
  class Engine;
  class Result;

  TNcnv(const AlgoContext& ctx, int argc, char** argv);
  ~TNcnv() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Base letter -> count slot (A, C, G, T, N).
  static const std::array<uint8_t, 256>& baseIndex();

  std::string outputPrefix;
  std::string tumorHetPath;
  std::map<std::string, std::vector<IntervalListEntry>> intervalsByContig;
  std::vector<const IntervalListEntry*> targetOrder;
  uint32_t readFlagMask = 0x220f04;
  uint32_t readFlagMaskFixed = 0x220204;
  bool noReadInput = false;
  std::string tumorSample, normalSample;
  std::vector<cnv::HetPileup> normalPileups, tumorPileups;
  int32_t minMapQual = 30, minBaseQual = 20, minRawReads = 15;
  double pThreshold = 0.05;
  std::unique_ptr<cnv::TargetWeightMatrix> tangentNormal;
  std::unique_ptr<cnv::Segments> copyNumberSegments;
  std::vector<double> tumorCopyRatios;  // the tumor column, in target order
  std::string cnvPath;
  bool mergeNeutral = true;
  int32_t maxSnpIterations = 25, minSnpWidth = 3;
  cnv::AllelicFraction alleleFraction;
  int32_t copyRatioSamples = 100, copyRatioBurnIn = 50, alleleFractionSamples = 200, alleleFractionBurnIn = 100;
  double copyRatioThreshold = 2.0, alleleFractionThreshold = 2.0;
  int32_t segmentMergingIterations = 2, resampleAfterIterations = 1;
  // Role of each sample number of the merged read header: 0 none, 1 normal,
  // 2 tumor.
  std::vector<uint8_t> sampleRole;

 private:
  void writePileups(const std::string& suffix, const std::vector<cnv::HetPileup>& pileups, bool header,
                    const char* failure) const;
};

class TNcnv::Result : public Algo::Result {
 public:
  std::vector<cnv::HetPileup> tumor, normal;
};

class TNcnv::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, TNcnv* algo);
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

  using Counts = std::array<int32_t, 5>;
  // True when the normal counts make a het site; r and a get its reference
  // and alternate counts.
  bool normalHetCounts(const Counts& c, uint8_t refSlot, int32_t& r, int32_t& a);

 private:
  std::vector<char> refBases;
  std::string currentContig;
  size_t cursor = 0;
  std::vector<Counts> normalCounts, tumorCounts;
  std::vector<uint8_t> marked;
  std::vector<cnv::HetPileup> normalPileups, tumorPileups;
  // (d, m) -> het by the binomial test.
  std::unordered_map<uint64_t, bool> hetCache;
};
