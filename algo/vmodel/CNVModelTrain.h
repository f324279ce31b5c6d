// CNVModelTrain (hidden algorithm "CNVModelTrain"): trains the copy-number
// model from labelled copy-number call VCFs (INFO "LABEL", one weight per
// VCF, a hold-out contig for the test rows) on a sealed stencil and writes
// the sealed model file. With the driver's --passthru and --param it seals
// a plain model description as a stencil instead, at once.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vmodel/CNVModel.h"
#include "algo/vmodel/ModelTraining.h"

class CNVModelTrain : public ModelTrainAlgo {
 public:
  CNVModelTrain(const AlgoContext& ctx, int argc, char** argv);
  ~CNVModelTrain() override;

  void done() override;
  VariantModel* prototype() override { return model.get(); }

  std::unique_ptr<CNVModel> model;
};
