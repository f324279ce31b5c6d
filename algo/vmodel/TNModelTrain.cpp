// TNModelTrain: options, stencil loading, the pass and the model file.
#include "algo/vmodel/TNModelTrain.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/vmodel/ModelPayload.h"
#include "base/exception.h"
#include "base/modeldata.h"

namespace {
// Serves two runs that share loadModelStencil. Without traversal, the constructor turns a
// parameter text into a stencil and done only finishes that file. With traversal, the constructor
// opens the inputs and prepares the model for training, and done writes the trained model after
// the pass.
TemplateAlgoBuilder<TNModelTrain> builder("TNModelTrain", "_TNModelTrain_");
}  // namespace

TNModelTrain::TNModelTrain(const AlgoContext& c, int argc, char** argv) : ModelTrainAlgo(c, argv[0]) {
  if (!parseArguments(argc, argv, ModelTrainOptions::kTable)) return;

  if (c.mode == NonTraversal) {
    // Leaves model null and generated false, so done has nothing to finish.
    if (opts.param.empty()) return;
    const std::string text = vmodel::readParamFile(name, opts.param);
    model = loadModelStencil(text, opts.param);
    writeStencil(name, *model, output, outputPath);
    generated = true;
    return;
  }
  // Inputs are opened before the stencil is loaded because the model is bound to inputs.streams
  // and compiles its features against the headers found there.
  const std::string payload = openInputsAndStencil(c);
  model = loadModelStencil(payload, opts.model);
  prepareTraining(*model);
}

TNModelTrain::~TNModelTrain() = default;

std::unique_ptr<TNModel> TNModelTrain::loadModelStencil(const std::string& payload, const std::string& path) {
  requireModelKind(name, path, payload, ModelKind::kSomatic);
  std::unique_ptr<VariantModel> any(selectVariantModel(payload, &inputs.streams));
  std::unique_ptr<TNModel> m(dynamic_cast<TNModel*>(any.get()));
  if (!m) throw InvalidArgument(name + ": Unsupported model file " + path);
  // Both pointers hold the object after a successful cast; this leaves m as the sole owner.
  any.release();
  if (!m->valid) throw InvalidArgument(name + ": Invalid model file " + path);
  checkModelIds(name, m->modelId, inputs.streams,
                ": The input VCF does not contain a model ID. Please include the model file when running Tolvane.");
  return m;
}

void TNModelTrain::done() {
  if (ctx->mode == NonTraversal) {
    if (generated) output.finish();
    return;
  }
  // The model is null when the constructor returned early.
  if (ctx->mode != Traversal || !model) return;
  writeTrainedModel(name, *model, ctx->pool, output, outputPath, name + "Failed to save the model to file");
}
