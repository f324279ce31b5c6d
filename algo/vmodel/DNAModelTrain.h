// DNAModelTrain (hidden algorithm "DNAModelTrain"): trains the germline
// model that DNAModelApply scores with.
//
// Training: single-sample germline VCFs are labelled from a two-sample
// truth comparison VCF per file (FORMAT "BD" of the query sample) or from
// their own FORMAT "LABEL" genotype; every labelled call becomes a feature
// row (DNAModelData) in CSV data files per class (SNP, INDEL) and set
// (train, valid, test). Each engine writes its shard's rows to private
// files that the merge thread appends in genome order. After the pass one
// four-class LightGBM model per class is trained from the files and the
// sealed germline model file is written. The model stencil (--model) gives
// the model's identity, parameters, version and feature lists.
//
// Generate-only (--passthru): a model file made from a parameter file and
// ready LightGBM model texts, without any VCF.
//
// Data files: base + ".SNP"/".INDEL" + ".train"/".valid"/".test" + ""
// (rows) or ".weight" (one weight per row). With out_mat 1 (rows only) and
// 2 (rows kept) the base is the output path; with 0 they live in the run's
// temporary folder and are removed after training.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

class DNAModelTrain : public Algo {
 public:
  static constexpr int kFileCount = 12;
  static constexpr uint64_t kMaxVersion = 20250630;
  static constexpr uint64_t kMinVersion = 20220301;
  using HyperParams = std::unordered_map<std::string, std::string>;

  // The 12 names of a file base, in the order of the data file sets: class
  // (SNP, INDEL), set (train, valid, test), rows then weights.
  static std::array<std::string, kFileCount> fileNames(const std::string& base);
  // File index of (class 0 SNP / 1 INDEL, set 0 train / 1 valid / 2 test,
  // kind 0 rows / 1 weights).
  static int fileIndex(int kind, int set, int weight) { return kind * 6 + set * 2 + weight; }

  class Result : public Algo::Result {
   public:
    std::array<std::string, kFileCount> files;
    std::string base;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, DNAModelTrain* algo);
    ~Engine() override;
    void init() override;
    void exec(Locus start, Locus end) override;
    Algo::Result* done() override;

   private:
    void truthRecords(size_t file, Locus lo, Locus hi);
    void labelRecords(size_t file, Locus lo, Locus hi);
    void writeTrainingRows(Locus start, Locus end, float weight);
    void closeFiles(bool check);
    // Genotype-like text into counts; RuntimeError naming the record when
    // a field is neither a number nor ".".
    int countAlleles(const std::string& text, std::vector<int>& counts, size_t file, const VariantContext& vc) const;
    void fillRecord(VariantGetter& g, const VCFHeader& header, DNAModelData::Record& r) const;

    DNAModelTrain& owner;
    std::vector<std::unique_ptr<VCFCache>> training;
    std::vector<std::unique_ptr<VCFCache>> truth;
    std::string base;
    std::array<std::string, kFileCount> names;
    std::array<FILE*, kFileCount> streams{};
    // Reused per step.
    std::vector<DNAModelData::Record> records;
    std::vector<const VCFCache::Event*> events, truthEvents;
    std::vector<std::pair<int, const VCFCache::Event*>> merged;
    std::vector<const VCFCache::Event*> pending;
    std::vector<double> row;
    std::string line;
    bool holdoutRows = false;
  };

  DNAModelTrain(const AlgoContext& ctx, int argc, char** argv);
  ~DNAModelTrain() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Hyper-parameters, stencil and payload.
  void loadHyperParams(const std::string& path);
  void checkHyperParams(const HyperParams& map) const;
  void loadGermlineStencil(const std::string& path, std::string& id);
  void generateGermlineModel(const nlohmann::json& params, const std::string& path);
  void trainGermlineModels();
  void writeGermlineModel();
  // Feature indexes of the categorical columns of a class, comma-separated.
  std::string categoricalFeatureList(int kind) const;
  // The column names of a class: base features, then expression features.
  std::vector<std::string> columnNames(int kind) const;

  std::vector<std::string> truthFiles;
  std::vector<std::string> trainingFiles;
  std::vector<float> weights;
  HyperParams snpHyperParams, indelHyperParams;
  std::string holdout;
  std::string output;
  int out_mat = 0;
  int verbose = 0;
  std::string paramFile, stencilFile, hyperParamFile;
  std::string stencilId;  // the stencil's "model_ID"
  std::vector<std::unique_ptr<VCFCache>> trainingCaches, truthCaches;
  std::vector<VCFHeader> trainingHeaders, truthHeaders;
  std::vector<int> dbDeclared;
  DNAModelData modelData;
  std::vector<std::string> snpFeatures, indelFeatures;
  std::map<std::string, std::string> modelParams;
  uint64_t modelVersion = kMaxVersion;
  std::string dataFileBase;
  std::array<std::string, kFileCount> dataFiles;
  std::array<FILE*, kFileCount> dataStreams{};
  nlohmann::json modelJson = nlohmann::json::object();

 private:
  void parseOptions(int argc, char** argv);
  void openInputs();
  void closeDataStreams(bool check);
  void saveModel(const std::string& text);

  std::array<OutputFile, kFileCount> dataOutputs;  // out_mat 1 and 2
  OutputFile modelOutput;
  bool generated = false;
  bool training = false;
};

// The germline training rows' pieces, shared with their tests.
namespace germline {
// Counts the allele indexes of a genotype-like text ("0/1", "1", "./.")
// into counts and returns the number of fields; 0 when an index is outside
// counts; -1 when a field is neither a number nor ".".
int countGenotypeAlleles(const std::string& text, std::vector<int>& counts);
// Whether a truth ALT (with the truth REF) and a training ALT (with the
// training REF) describe the same change.
bool equivalentAlleles(const std::string& truthRef, const std::string& truthAlt, const std::string& ref,
                       const std::string& alt);
// The label of a record with pair (a, b) from label-mode counts (c fields).
int labelFromCounts(const std::vector<int>& counts, int fields, int ploidy, int a, int b);
// Appends a double as the default stream formatting writes it ("%g";
// every NaN as "nan").
void appendNumber(std::string& out, double v);
}  // namespace germline
