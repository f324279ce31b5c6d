// CNVModelTrain: options, stencil loading, the pass and the model file.
#include "algo/vmodel/CNVModelTrain.h"

#include <algorithm>

#include "algo/vmodel/CNVModelLoad.h"
#include "algo/vmodel/ModelPayload.h"
#include "base/exception.h"
#include "base/modeldata.h"

namespace {
TemplateAlgoBuilder<CNVModelTrain> builder("CNVModelTrain", "_CNVModelTrain_");
}  // namespace

CNVModelTrain::CNVModelTrain(const AlgoContext& c, int argc, char** argv) : ModelTrainAlgo(c, argv[0]) {
  // No truth VCFs: the records carry their labels.
  if (!parseArguments(argc, argv, ModelTrainOptions::kTable + 1)) return;

  if (c.mode == NonTraversal) {
    if (opts.param.empty()) return;
    model = loadCNVModel(&inputs.streams, vmodel::readParamFile(name, opts.param), opts.param, name);
    writeStencil(name, *model, output, outputPath);
    // The stencil is complete now, whatever the rest of the run does.
    output.finishNow();
    return;
  }
  const std::string payload = openInputsAndStencil(c);
  model = loadCNVModel(&inputs.streams, payload, opts.model, name);
  prepareTraining(*model);
}

CNVModelTrain::~CNVModelTrain() = default;

void CNVModelTrain::done() {
  if (ctx->mode != Traversal || !model) return;
  writeTrainedModel(name, *model, ctx->pool, output, outputPath, name + ": Failed to save the model to file");
}
