// Crestvol: the read-depth copy-number caller. Collects depth, mapping
// quality, GC, insert-size, soft-clip and orientation features per target
// (a BED/Picard list or fixed bins) on the worker threads; after the walk
// removes outliers, normalises depth, finds breakpoints and writes one VCF
// record per segment. Runs with a copy-number model bundle whose stored
// tuning options become its options.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/cnv/crestvol/Breakpoints.h"
#include "algo/cnv/crestvol/CNVAnnotators.h"
#include "algo/cnv/crestvol/FeatureRecord.h"
#include "algo/vmodel/VcfPart.h"
#include "readdata/interval.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfheader.h"

class Annotator;
class Read;
class VCFWriter;

class Crestvol : public Algo {
 public:
  class Engine;
  class Result;

  Crestvol(const AlgoContext& ctx, int argc, char** argv);
  ~Crestvol() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  bool loadModel(const std::string& payload) override;

  // The targets of a contig in start order, or null.
  const std::vector<Interval>* targetsOf(const char* contig) const;
  void addCommandLineHeader(VCFHeader& header, int argc, char** argv);
  VCFWriter* openVcfWriter(const std::string& writerName, const std::string& path);

  bool addInfoAnnotation(std::set<std::string>& keys, const std::vector<std::string>& list);
  bool addFormatAnnotation(std::set<std::string>& keys, const std::vector<std::string>& list);
  void initAnnotators();

  // Target mode: each DP count scaled from its record's length to the mean
  // record length.
  void depthPerLength();
  void removeOutliers();
  void normalizeDepth();
  crestvol::Signals columnByContig(const std::string& column) const;
  std::vector<std::vector<int32_t>> findBreakpoints(const crestvol::Signals& signals) const;
  crestvol::RecordLists buildSegments(const std::vector<std::string>& annotations,
                                      const std::vector<const crestvol::Signals*>& signals,
                                      const std::vector<std::vector<int32_t>>& breakpoints);
  void writeTable(const std::string& path, const crestvol::RecordLists& lists, const crestvol::ColumnMap& columns);
  void writeCalls(const crestvol::RecordLists& segments);

  VCFHeader rdHeader;
  VCFHeader callHeader;
  VariantContext callRecord;
  std::vector<std::unique_ptr<Annotator>> rdAnnotators, callAnnotators;
  std::set<std::string> rdInfoKeys, rdFormatKeys, callInfoKeys, callFormatKeys;
  std::vector<std::string> sampleNames;
  std::vector<int32_t> sampleToColumn, columnToSample;
  VCFWriter* callWriter = nullptr;
  VCFWriter* rdWriter = nullptr;
  std::string vcfPath, outputPath, targetPath;
  uint32_t readFlagMask = 0x00220F04;
  uint32_t readFlagMaskFixed = 0x00220B04;
  // Bounds only (no names): one entry per target record during the walk.
  std::map<std::string, std::vector<Interval>> targets;
  std::string outputNormalized, outputSegmented, outputSegmentsMerged, outputRdVcf;
  bool normGc = true;
  bool removeOutlierSwitch = true;
  double outlierMaxSigma = 3.0;
  double outlierMaxDepthMultiple = 10.0;
  std::vector<std::string> segmentationAnnotations{"DP", "DP0"};
  std::vector<std::string> segmentAnnotations{"ISIZE", "SC", "OB", "OB0", "MQ", "GC"};
  std::map<std::string, int32_t> segmentAnnotationKind{{"ISIZE", 1}, {"SC", 1}, {"OB", 0},
                                                       {"OB0", 0},   {"MQ", -1}, {"GC", -1}};
  int32_t gcBins = 100;
  crestvol::BreakpointSettings breakpointSettings;
  // Threshold of the test of the merged breakpoints' flanking segments
  // (0: merged breakpoints are kept as they are).
  double mergedPv = 60.0;
  // Least relative difference of the levels beside a merged breakpoint
  // (0: no such test).
  double minLevelChange = 0.15;
  // Target mode: a target list has one or a few records per target, so an
  // event of five targets spans only five to ten records. Unless given,
  // the breakpoint windows and peak distance are then smaller (these
  // defaults) and the merged test uses the second pruning score: a Welch
  // test of a segment of a few records has few degrees of freedom.
  static constexpr int64_t kTargetPvRange = 6;
  static constexpr int32_t kTargetMinPeakDistance = 4;
  bool pvRangeGiven = false, minPeakDistanceGiven = false, mergedPvGiven = false;
  double segmentOutlierNsigma = 3.0;
  int32_t edgeMeanRange = 3;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  crestvol::RecordLists records;  // per reference contig
  crestvol::ColumnMap columnIndex;
  std::map<std::string, int32_t> multiplicity;
  crestvol::RecordLists segments;
  crestvol::ColumnMap segmentColumns;
  int32_t targetPadding = 250;
  int32_t targetMinSplit = 500;
  // Output column of each sample number of the read header (-1: none).
  std::vector<int32_t> headerSampleColumn;

 private:
  void buildTargets();
  void closeWriters();
};

// A shard's read-depth part; its feature records are written straight into
// the algorithm's per-contig lists.
class Crestvol::Result : public VcfPart::Result {
 public:
  int64_t estimatedSize() const override { return 1024; }
};

class Crestvol::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, Crestvol* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;
  virtual void writeTargetRecord(VariantContext& vc);

  // Annotates the span [a, b) of contig with reads, bases from a on; the
  // record stays in `record`.
  void annotateTarget(const char* contig, const std::vector<const Read*>& reads, Locus a, Locus b, const char* bases);

  VariantContext record;

 private:
  Crestvol* cv;
  std::string rdPath;
  std::vector<char> window;
  std::string spanBases;
  char refAllele[1] = {'N'};
  uint32_t cursor = 0;
  const char* cursorContig = nullptr;
  std::vector<crestvol::FeatureRecord>* slots = nullptr;  // this shard's contig list
  crestvol::ColumnMap columns;
  VCFWriter* part = nullptr;
  VcfPart partFile;
  std::list<Read*> fetched;
  std::vector<std::vector<const Read*>> targetReads;
  std::vector<Allele> noAlts;
};
