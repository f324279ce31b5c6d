// TNModelTrain: options, stencil loading, the pass and the model file.
#include "algo/vmodel/TNModelTrain.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "algo/algo/OptionSet.h"
#include "algo/vmodel/ModelPayload.h"
#include "base/exception.h"
#include "base/modeldata.h"

namespace {
TemplateAlgoBuilder<TNModelTrain> builder("TNModelTrain", "_TNModelTrain_");
}  // namespace

TNModelTrain::TNModelTrain(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet set;
  set.addTable(ModelTrainOptions::kTable);
  if (printHelp(set, usageText("-r reference.fasta [driver_options]", "[algo_options] output_model"))) return;
  int index = 0;
  int ch;
  while ((ch = set.parse(argc, argv, &index)) != -1)
    if (!opts.take(name, ch, index, optarg)) throw InvalidArgument(name + ": unkown option");
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  set.reset();

  if (c.mode == NonTraversal) {
    if (opts.param.empty()) return;
    const std::string text = vmodel::readParamFile(name, opts.param);
    model = loadModelStencil(text, opts.param);
    writeStencil(name, *model, output, outputPath);
    generated = true;
    return;
  }
  inputs.open(name, c, opts);
  if (opts.model.empty()) throw InvalidArgument(name + ": No model stencil provided");
  std::string header, payload;
  if (!load_model_data(opts.model.c_str(), header, payload))
    throw RuntimeError(name + ": Failed to load model stencil " + opts.model);
  model = loadModelStencil(payload, opts.model);
  model->verbose = opts.verbose;
  configureForTraining(name, *model, opts.hyperParam);
  inputs.streams.margin = std::max(inputs.streams.margin, model->getAmbit());
}

TNModelTrain::~TNModelTrain() = default;

std::unique_ptr<TNModel> TNModelTrain::loadModelStencil(const std::string& payload, const std::string& path) {
  std::unique_ptr<VariantModel> any(selectVariantModel(payload, &inputs.streams));
  std::unique_ptr<TNModel> m(dynamic_cast<TNModel*>(any.get()));
  if (!m) throw InvalidArgument(name + ": Unsupported model file " + path);
  any.release();
  if (!m->valid) throw InvalidArgument(name + ": Invalid model file " + path);
  checkModelIds(name, m->modelId, inputs.streams,
                ": The input VCF does not contain a model ID. Please include the model file when running Tolvane.");
  return m;
}

void TNModelTrain::init() {
  modes |= 1 << NonTraversal;
  Algo::init();
}

Algo::Engine* TNModelTrain::newEngine(const AlgoContext& c) {
  return new ModelTrainEngine(c, this, inputs, *model, opts.holdout);
}

void TNModelTrain::merge(const Shard&, Algo::Result* result) {
  if (model) mergeTrainingResult(*model, result);
  else delete result;
}

void TNModelTrain::done() {
  if (ctx->mode == NonTraversal) {
    if (generated) output.finish();
    return;
  }
  if (ctx->mode != Traversal || !model) return;
  writeTrainedModel(name, *model, ctx->pool, output, outputPath, name + "Failed to save the model to file");
}
