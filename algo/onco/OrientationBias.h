// OrientationBias: measures read-orientation artifacts of a tumor sample.
//
// Each engine counts, per locus with a reference base on both sides, the
// tumor sample's bases by read orientation (F1R2 / F2R1), keeps loci that
// pass the depth, indel and median-MAPQ tests and sorts them into reference
// sites (a depth histogram per context), one-read sites (a depth histogram
// per context, alternate base and orientation) and alt sites (kept one by
// one in the alt table). At the end the twelve-state priors are learned per
// canonical context and written as the orientation prior table. A sharded
// run writes a partial statistics file instead; a run with --merge adds
// such files up and learns from them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/OrientationModel.h"

class AlgoReadCache;
class Read;
class OutputFile;

class OrientationBias : public Algo {
 public:
  class Engine;
  class Result;

  // Depth -> number of sites, per reference context index (64) and per
  // one-read key index (context * 8 + alt * 2 + F2R1).
  using DepthCounts = std::map<int, int>;
  static constexpr int kAltKeys = 64 * 8;

  // The tallies of one locus. The mapping qualities of its bases and
  // deletions are kept only as far as the test of their median against a
  // threshold needs them: how many there are (the counted bases and
  // `mapqOther` more), how many lie below it, the largest of those and the
  // smallest of the others. The counting may leave out the values equal to
  // one common quality at or above the threshold: `otherAtLeast` counts the
  // rest of those at or above it, and summarize() adds the common one back
  // when values are missing. The fields a base updates come first.
  struct LocusCounts {
    int32_t bases[2][4];  // [F1R2][base]
    int32_t mapqBelow, maxBelow, minAtLeast, otherAtLeast, mapqOther, indelCount;
    char context[3];
    char alt;
    bool lowMedianMapq;  // the median lies below the threshold (set by summarize)
    int32_t refCount, altCount, refF1R2, altF1R2, depth;
    void reset(const char* ctx);
    void addMapqValue(int32_t q, int32_t threshold) {
      if (q < threshold) {
        ++mapqBelow;
        maxBelow = std::max(maxBelow, q);
      } else {
        ++otherAtLeast;
        minAtLeast = std::min(minAtLeast, q);
      }
    }
    // A mapping quality that is not one of a counted base.
    void addMapq(int32_t q, int32_t threshold) {
      ++mapqOther;
      addMapqValue(q, threshold);
    }
    // The median of no value is 0; of an even count, the mean of the two
    // middle values rounded down. common: the quality left out, -1 none.
    void summarize(int32_t threshold, int32_t common = -1);
  };

  OrientationBias(const AlgoContext& ctx, int argc, char** argv);
  ~OrientationBias() override;

  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  ReadAccess readAccess() const override { return ReadAccess::Streaming; }

  // Alt table read back: records canonicalised, per canonical context.
  void forEachAltRow(const std::string& path, const std::function<bool(const std::vector<char*>&)>& row);
  AltSiteMap readAltTable(const std::string& path, int limit);
  // False when the site's context is not one of the 64.
  static bool canonicalizeSite(AltSite& site);
  void foldRefHistograms();
  void foldAltHistograms();
  // Appends one partial-file record per alt-table line; false on a short write.
  bool copyAltTable(const std::string& path, FILE* out);
  void mergePartialFiles(int count, char** paths);

  // ---- options -------------------------------------------------------
  int minBaseQual = 20, minMapQual = 20, minMedianMapQual = 50, maxDepth = 200, trimItrErrors = 1;
  std::string tumorSample, f1r2Stats;
  float maxIndelRatio = 0.01f;
  uint32_t readFlagMask = 0;
  bool merging = false;

  // ---- state ---------------------------------------------------------
  std::string outputPath, refHistPath, altHistPath, altTablePath;
  bool altTableTemporary = true;
  int32_t tumorSampleIndex = -1;
  std::unique_ptr<OutputFile> altOut;
  FILE* altFile = nullptr;
  std::unique_ptr<AlgoReadCache> readView;
  DepthBinning binning;
  HistogramSet refSet, altSet;
  // Contexts whose alt-table records had no canonical form.
  std::vector<AltSite> setApart;
  // A counting run keeps the alt sites it writes, canonicalised as
  // readAltTable() would give them back, while sitesKept holds.
  AltSiteMap keptSites;
  bool sitesKept = false;

 private:
  // Construction after the alt table is open: merging or the counting set-up.
  void prepare(int argc, char** argv, int rest);
  void writeAltLine(const char* ctx, int ref, int alt, int refF1R2, int altF1R2, char base);
  void keepSite(const LocusCounts& s);
  void closeAltTable();
  void writeHistogramFile(const std::string& path, const HistogramSet& set);
  void writePartialFile();
  void learnAndWrite();
  void removeTemporaryAltTable();
};

class OrientationBias::Result : public Algo::Result {
 public:
  std::deque<LocusCounts> altSites;
  std::array<DepthCounts, 64> refDepths;
  std::array<DepthCounts, kAltKeys> altDepths;
};

class OrientationBias::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, OrientationBias* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  // One piece [start, end) of a step: the loci of a long streaming step are
  // tallied a bounded piece at a time.
  void countPiece(Locus start, Locus end);
  void countRead(const Read& r, Locus start, Locus e, Locus w0, int nrec);
  // Adds the bases [0, n) of an aligned block to the records from lc on;
  // kQuality: the read's mapping quality is below the median threshold (0),
  // the piece's common one (1) or another one at or above it (2).
  template <int kQuality, bool kF1R2>
  void countBases(LocusCounts* lc, int n, const uint8_t* bases, const uint8_t* quals, int32_t q);
  // The mapping quality at or above the median threshold that the records of
  // the piece leave out (the first such read's), -1 before it is known.
  int32_t commonMapq = -1;
  OrientationBias* ob;
  const uint8_t* baseIndex;
  std::unique_ptr<AlgoReadCache> view;
  Locus position = 0;
  std::vector<char> ref;
  std::list<Read*> reads;  // the step's reads; its nodes are reused
  std::vector<LocusCounts> records;
  // Reference sites of the shard below kFlatDepth: context * kFlatDepth +
  // depth -> sites, added to the result's histograms when the shard ends.
  static constexpr int kFlatDepth = 1024;
  std::vector<int32_t> refFlat;
  // The same for the one-read sites: key * kFlatAltDepth + depth -> sites.
  static constexpr int kFlatAltDepth = 256;
  std::vector<int32_t> altFlat;
  std::unique_ptr<Result> result;
};
