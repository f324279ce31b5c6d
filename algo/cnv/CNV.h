// CNV: read-depth copy number. Counts reads per capture target and sample
// on the worker threads and writes the targets x samples read-count table.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/interval.h"

class Read;
class ReadFileHeader;

namespace cnv {
class TargetWeightMatrix;
class PanelOfNormals;
}

class CNV : public Algo {
 public:
  class Engine;
  class Result;
  using Counts = std::map<int32_t, std::vector<int32_t>>;  // row -> one count per column

  CNV(const AlgoContext& ctx, int argc, char** argv);
  ~CNV() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  ReadAccess readAccess() const override { return ReadAccess::Streaming; }

  // The targets of a contig in start order, or null.
  const std::vector<IntervalListEntry>* targetsOf(const char* contig) const;
  void printParameters(FILE* out) const;
  // InvalidArgument when one input file is given twice.
  void refuseRepeatedInputs(const ReadFileHeader& header) const;
  // Builds the panel of normals from the per-sample shares of countMatrix
  // and saves it at outputPath.
  void createPanelOfNormals();
  // Calls copy number of every sample of copy (the raw counts): division by
  // the panel's target factors, tangent normalisation (written to
  // outputPath + ".tn.tsv"), segmentation and calls (the segment table at
  // outputPath).
  void callCopyNumber(cnv::TargetWeightMatrix& copy);

  std::string outputPath;
  std::string targetWeightsPath;
  std::string targetPath;
  std::map<std::string, int32_t> targetIndex;
  std::vector<const IntervalListEntry*> targets;
  std::map<std::string, std::vector<IntervalListEntry>> contigTargets;
  // Row of each entry of contigTargets, in the same layout.
  std::map<std::string, std::vector<int32_t>> contigRows;
  std::vector<std::string> sampleNames;
  std::map<std::string, int32_t> sampleIndex;
  // Column of each sample number of the merged read header, -1 for none.
  std::vector<int32_t> headerSampleColumn;
  uint32_t readFlagMask = 0x00220604;
  uint32_t readFlagMaskFixed = 0x00220204;
  size_t numSamples = 0;
  size_t numTargets = 0;
  bool createPon = false, createCoverage = false, noReadInput = false;
  std::string ponPath;
  std::string coveragePath;
  bool haveCoverage = false;
  bool noQc = false, dumpPon = false;
  std::unique_ptr<cnv::TargetWeightMatrix> countMatrix;     // counted reads, or null
  std::unique_ptr<cnv::TargetWeightMatrix> coverageMatrix;  // table given with coverage, or null
  std::unique_ptr<cnv::TargetWeightMatrix> logNormals;      // filtered log-normal matrix of panel creation
  std::unique_ptr<cnv::PanelOfNormals> pon;                 // loaded (calling) or built (creation)

  int32_t targetPadding = 250;
  int32_t targetMinSplit = 500;
  double minMedianTargetPercentile = 25.0;
  double maxZeroSamplePercentile = 2.0;
  double maxZeroTargetPercentile = 5.0;
  double outlierMedianSamplePercentile = 2.5;
  double truncatePercentile = 0.1;
  int32_t numEigenSamples = -1;
  double alpha = 0.01;
  int32_t nperm = 10000;
  int32_t minTargetPerSegment = 2;
  int32_t kmax = 25;
  int32_t nmin = 200;
  double trim = 0.025;
  std::string undoSplits;
  double undoPrune = 0.05;
  int32_t undoSD = 3;
  double outlierCutoff = 0.1;
  double neutralThreshold = 2.0;
  double eta = 0.05;
  std::unique_ptr<IntervalList> targetList;

 private:
  void prepareTargets();
  void takeTableTargets();
  cnv::TargetWeightMatrix& table() const { return countMatrix ? *countMatrix : *coverageMatrix; }
  // The count matrix of the creation run: the counted one, or the table.
  std::unique_ptr<cnv::TargetWeightMatrix>& counts() { return countMatrix ? countMatrix : coverageMatrix; }
};

class CNV::Result : public Algo::Result {
 public:
  Counts counts;
};

class CNV::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, CNV* algo);
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  Counts counts;
  int32_t lastRow = -1;                  // the row counted last, or -1
  std::vector<int32_t>* lastCounts = nullptr;  // its counts in counts
  int32_t numSamples;
  uint32_t cursor = 0;
  const char* cursorContig = nullptr;
  std::vector<char> refBuf;
  std::list<Read*> reads;  // the step's reads; its nodes are reused
};
