// TNModelTrain (hidden algorithm "TNModelTrain"): trains a somatic model
// from a stencil and annotated training VCFs (optionally each with a truth
// VCF and a weight; a hold-out contig gives the test rows) and writes the
// sealed model file. With the driver's --passthru and --param it turns a
// plain-text payload into a sealed stencil without training.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vmodel/ModelTraining.h"
#include "algo/vmodel/TNModel.h"
#include "readdata/outputfile.h"

class TNModelTrain : public ModelTrainAlgo {
 public:
  TNModelTrain(const AlgoContext& ctx, int argc, char** argv);
  ~TNModelTrain() override;

  void done() override;
  VariantModel* prototype() override { return model.get(); }

  // The somatic model of a stencil payload, checked against the stream
  // set's headers; messages name path.
  std::unique_ptr<TNModel> loadModelStencil(const std::string& payload, const std::string& path);

  std::unique_ptr<TNModel> model;
  bool generated = false;
};
