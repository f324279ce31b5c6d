// TNsv: the evidence-collecting half of the tumor/normal structural-variant
// engine. Per shard step it scans the tumor (and optional normal) reads for
// soft-clip breakpoints and abnormally placed mates (SVEvidenceScan.h) and
// writes the lines into two per-shard text files; the merge thread hands
// those to two sorters that write the position-sorted data and mate
// evidence files at the end of the run.
//
// The class is also built by the composite callers, which pass their own
// settings record (owner constructor), embed TNsv::Engine in their engines
// and forward merge and done to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"

class VcfSorter;

class TNsv : public Algo {
 public:
  class Engine;
  class Result;

  // Settings of the whole structural-variant engine; a plain value.
  struct OncoSVAlgoParam {
    int32_t max_locus_gap = 0;
    int32_t min_read_support = 3;
    int32_t max_seq_padding = 150;
    int32_t min_mut_len = 10;
    int32_t init_min_read_support = 1;
    int32_t gaptolinit = 20;
    int32_t SVIntrusionThres = 10;
    int32_t MinSVSize = 150;
    int32_t MaxSVSize = 1000000;
    int32_t MinMutLen = 40;
    int32_t MinReadSupport = 8;
    int32_t InitMinMutLen = 70;
    int32_t InitMinReadSupport = 5;
    int32_t minMatchLen = 40;
    int32_t minReadPairSupport = 10;
    int32_t isize_margin = 500;
    int32_t min_maq_sv = 6;
    int32_t syn_mode = 0;
    int32_t min_isize = -500;
    int32_t max_isize = 1000;
    int32_t pairend_mode = 1;
    int32_t min_read_support_override = -1000;
    uint8_t min_map_qual_given = 0;
    uint8_t MaxSVSize_given = 0;
    uint8_t MinSVSize_given = 0;
    uint8_t SVIntrusionThres_given = 0;
    std::string read_flag_mask;
    std::string sv_type;
  };

  // Default read-flag mask and the part of it that always stays set.
  static constexpr uint32_t kDefaultMask = 0x360604;
  static constexpr uint32_t kFixedMask = 0x360204;
  // Reads seen beyond each side of a scan window.
  static constexpr Locus kMargin = 150;

  TNsv(const AlgoContext& ctx, int argc, char** argv);
  // For an owning algorithm: names = {normal sample, tumor sample, output
  // path, data evidence path, mate evidence path}.
  TNsv(const AlgoContext& ctx, const char* name, const OncoSVAlgoParam& param, const std::string names[5]);
  ~TNsv() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  OncoSVAlgoParam param;  // the numeric fields and both texts
  uint32_t readFlagMask = kDefaultMask;
  std::string tumorSample, normalSample;
  int32_t tumorId = -1, normalId = -1;
  std::string output, dataPath, matePath;
  std::unique_ptr<VcfSorter> dataSorter, mateSorter;
  // Mate distances of the pairs seen so far (summed in merge); an owning
  // algorithm, whose options set the mate-distance window, is told in done
  // when the window hides events the library's distances would show.
  std::vector<uint64_t> mateDistances;
  bool noteMateWindow = false;

 private:
  void resolveSamples();
  std::unique_ptr<VcfSorter> makeSorter(std::string& path, const char* suffix);
  void feed(VcfSorter& sorter, const std::string& path);
};

class TNsv::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, TNsv* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus b, Locus e) override;
  Algo::Result* done() override;

  TNsv* sv;
  std::string dataPath, matePath;  // the shard's two files
  FILE* dataFile = nullptr;
  FILE* mateFile = nullptr;
  Locus scanStart = 0, scanEnd = 0, fetchStart = 0, fetchEnd = 0;
  std::vector<uint64_t> mateDistances;

 private:
  void closeFiles();
};

class TNsv::Result : public Algo::Result {
 public:
  std::string dataPath, matePath;  // empty: no file
  std::vector<uint64_t> mateDistances;
};
