// What the variant-model trainers share: the options of the training VCFs
// (weights, truth sets, stencil, hyper-parameters, verbosity, hold-out
// contig), the opened inputs with their stream set, the per-engine row
// collection on a model clone (hold-out flag per shard) and the sealed
// model file written under a temporary name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionSet.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

struct ModelTrainOptions {
  std::vector<std::string> vcfs;
  std::vector<std::string> truths;
  std::vector<double> weights;
  std::string param;
  std::string model;
  std::string hyperParam;
  std::string holdout;
  int verbose = 0;

  // The option table: truth, vcf, param, model, weight, hyper_param,
  // verbose, holdout; kTable + 1 leaves out the truth VCFs.
  static const OptionSet::Entry kTable[];
  // The table the options were parsed with (index refers to it).
  const OptionSet::Entry* table = kTable;
  // Takes one result of OptionSet::parse; false for an option it does not
  // know. Weight texts are checked at once (InvalidArgument after name):
  // a weight must be a finite number of at least 0.
  bool take(const std::string& name, int c, int index, const char* arg);
};

// The training inputs of a run.
struct ModelTrainInputs {
  std::vector<VCFHeader> headers;
  std::vector<std::unique_ptr<VCFCache>> calls;
  std::vector<std::unique_ptr<VCFCache>> truths;
  VariantStreamSet streams;

  // Checks the counts (a missing weight list gives 1.0 each), opens every
  // training and truth VCF against the reference contigs and pushes one
  // stream per training VCF; messages start with name.
  void open(const std::string& name, const AlgoContext& ctx, ModelTrainOptions& opts);
};

// One engine: its cache copies, stream set and model clone.
class ModelTrainEngine : public Algo::Engine {
 public:
  class Result : public Algo::Result {
   public:
    std::unique_ptr<VariantModel::Result> rows;
  };

  ModelTrainEngine(const AlgoContext& ctx, Algo* algo, ModelTrainInputs& inputs, VariantModel& prototype,
                   const std::string& holdout);
  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

 private:
  std::vector<std::unique_ptr<VCFCache>> caches;
  VariantStreamSet streams;
  std::unique_ptr<VariantModel> model;
  std::string holdout;
};

// The frame of a trainer algorithm: its options, inputs, output and the
// engines collecting rows on clones of its prototype.
class ModelTrainAlgo : public Algo {
 public:
  ModelTrainAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, name) {}

  // Parses the options of table and the one output argument; false in help
  // mode (usage printed).
  bool parseArguments(int argc, char** argv, const OptionSet::Entry* table);
  // A training run's inputs opened and checked, and the stencil's payload
  // (": No model stencil provided", ": Failed to load model stencil ").
  std::string openInputsAndStencil(const AlgoContext& ctx);
  // The loaded stencil's model prepared for the run: the verbosity, the
  // training state, the stream set's margin.
  void prepareTraining(VariantModel& model);
  // Adds the non-traversal mode (the packing run) to the checked modes.
  void init() override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  void merge(const Shard& shard, Algo::Result* result) override;
  // The model being trained, null when there is none.
  virtual VariantModel* prototype() = 0;

  ModelTrainOptions opts;
  std::string outputPath;
  ModelTrainInputs inputs;
  OutputFile output;
};

// Every stream's header must carry the model ID as its first
// "PelmorixModelID" line (nothing is checked for an empty ID): missing
// gives InvalidArgument name + missing, another value name + ": The Model
// ID does not match. Please check your VCF input.".
void checkModelIds(const std::string& name, const std::string& modelId, const VariantStreamSet& streams,
                   const char* missing);

// Puts a freshly loaded prototype into its training state: the
// hyper-parameter file's text, or "0" (no overrides) without one. A text
// the JSON reader refuses gives RuntimeError name + ": Failed to parse
// hyper param file " + path.
void configureForTraining(const std::string& name, VariantModel& model, const std::string& hyperParam);

// Seals the configured, untrained prototype as a stencil at path.
void writeStencil(const std::string& name, VariantModel& model, OutputFile& out, const std::string& path);
// Trains the prototype on the pool, writes its report to standard error
// and seals the trained model at path (in place with the run's outputs);
// saveFailure is the message when it cannot be saved.
void writeTrainedModel(const std::string& name, VariantModel& model, thread_coop* pool, OutputFile& out,
                       const std::string& path, const std::string& saveFailure);

// The rows of one shard into the prototype.
void mergeTrainingResult(VariantModel& prototype, Algo::Result* result);

// Seals payload into a model file under a temporary name beside path; the
// file goes in place with the run's outputs. False when it cannot be saved.
bool saveModelFile(OutputFile& out, const std::string& path, bool trained, const std::string& payload);
