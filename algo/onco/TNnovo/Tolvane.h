// The composite tumor/normal caller "Tolvane": one option set for the
// small-variant detector (VAzuvuvivozaNovo.h) and the structural-variant
// detector (algo/TNsv), the run modes (traversal, sharded traversal with
// evidence outputs, the merge runs of partial VCFs and evidence files, the
// solver run), the composite engine that forwards every call to one engine
// of each detector, and the merge of shard results.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/TNsvAlgo.h"
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "readdata/vcf/vcfheader.h"

#include "algo/algo/OptionSet.h"

class Tolvane : public Algo {
 public:
  class Engine;
  class Result;

  // The switches every engine copies.
  struct Switches {
    int32_t sv_mask_ext = 1000;
    const char* sv_map_cmd = nullptr;  // points into the argument vector
    bool output_sv_pileup = false;
    bool sv_debug = false;
    int32_t merge_mode = 0;  // 1 merge, 2 merge_sv_data, 3 merge_sv_mate
    bool sv_solver = false;
    bool sv_disabled = false;
    bool snv_disabled = false;
    bool keep_tmp_output = false;
  };

  Tolvane(const AlgoContext& ctx, int argc, char** argv);
  ~Tolvane() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  // The option table (158 entries, null-terminated).
  static const OptionSet::Entry* optionTable();
  // The options a model bundle may set.
  static const std::vector<std::string>& bundleOptions();

  // Bounded number readers of the option values: RuntimeError with the
  // error registry's texts on a value that is not a number or lies outside
  // [lo, hi].
  static int parseIntOption(const char* text, const char* option, const std::string& algo, int lo, int hi);
  static double parseDoubleOption(const char* text, const char* option, const std::string& algo, double lo, double hi);
  // "+a,b" appends to sizes, "a,b" replaces; false when an item does not end
  // at a comma or at the end.
  static bool parseKmerSizes(const char* text, std::vector<int>& sizes);

  // What the structural-variant stage hands the SV core: the call file and
  // the mapper's base name (both in the run's temporary folder), the pileup
  // tags, the user's mapper command (null without one) and the reference
  // contigs in index order. Empty (no call path) when the SV detector is off.
  struct SVStageArgs {
    std::string callPath, mapBase;
    std::vector<std::string> pileupTags;
    const char* mapper = nullptr;
    std::vector<Contig> contigs;
  };
  SVStageArgs svStageArgs() const;

  std::unique_ptr<VAzuvuvivozaNovo> snv;
  std::unique_ptr<TNsv> sv;
  std::string output, preOutput, svDataPath, svMatePath, svCallPath;
  VCFHeader header;
  Switches sw;
  VAzuvuvivozaNovoBase::Param param;
  VAzuvuvivozaNovoBase::Setup setup;
  TNsv::OncoSVAlgoParam svParam;
  std::string svNames[5];  // normal, tumor, SV output base, data and mate evidence options
  std::map<std::string, const char*> options;
  SynThresholds syn;
  bool svMaskExtGiven = false;
  std::vector<std::string> partials;
  std::function<void()> mergeAction;

 private:
  void readOptions();
  void runModes(int nargs, char** args);
  void mergeRun();
  void runSVStage(int32_t tumorIndex, const TNsv::OncoSVAlgoParam& record);
  void writeFinalOutput();
};

class Tolvane::Result : public Algo::Result {
 public:
  ~Result() override;
  VAzuvuvivozaNovoBase::Result* snv = nullptr;
  TNsv::Result* sv = nullptr;
};

class Tolvane::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, Tolvane* algo);
  ~Engine() override;

  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

  Switches sw;
  std::unique_ptr<VAzuvuvivozaNovo::Engine> snv;
  std::unique_ptr<TNsv::Engine> sv;
};
