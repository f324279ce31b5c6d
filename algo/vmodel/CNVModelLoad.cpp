// Copy-number model loading and the model-ID check.
#include "algo/vmodel/CNVModelLoad.h"

#include "algo/vmodel/ModelTraining.h"
#include "base/exception.h"

// Lets the registered models try the payload, then narrows the result to a copy-number model and
// checks it in order: type, validity, training state when scoring, and model ID.
std::unique_ptr<CNVModel> loadCNVModel(VariantStreamSet* streams, const std::string& payload, const std::string& path,
                                       const std::string& name, CNVModelUse use) {
  std::unique_ptr<VariantModel> any(acceptVariantModel(payload, streams));
  std::unique_ptr<CNVModel> model(dynamic_cast<CNVModel*>(any.get()));
  if (!model) throw InvalidArgument(name + ": Unsupported model file " + path);
  // Both pointers hold the same object here, so one must let go. Had the cast failed, any would
  // still own the object and free it during the throw.
  any.release();
  if (!model->valid) throw InvalidArgument(name + ": Invalid model file " + path);
  const bool scoring = use == CNVModelUse::Scoring;
  if (scoring && model->untrained) throw InvalidArgument(name + ": Untrained model file " + path);
  checkModelIds(name, model->modelId, *streams,
                scoring ? ": The Crestvol output VCF does not contain a model ID. Please include the model file when "
                          "running Crestvol."
                        : ": The input VCF does not contain a model ID. Please include the model file when running "
                          "Crestvol.");
  return model;
}
