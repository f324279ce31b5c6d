// Loading a copy-number model for the copy-number model algorithms: the
// payload is offered to the registered models in name order, the first
// that accepts it must be a ready CNVModel, and every input VCF must carry
// its model ID.
#pragma once

#include <memory>
#include <string>

#include "algo/vmodel/CNVModel.h"

class VariantStreamSet;

// Which algorithm loads: the scoring one also refuses an untrained model
// and words the missing-ID message for call VCFs.
enum class CNVModelUse { Training, Scoring };

// The model on streams; InvalidArgument name + ": Unsupported model file "
// / ": Invalid model file " / ": Untrained model file " + path, or a
// model-ID message. Exceptions of the payload's feature expressions pass
// through.
std::unique_ptr<CNVModel> loadCNVModel(VariantStreamSet* streams, const std::string& payload, const std::string& path,
                                       const std::string& name, CNVModelUse use = CNVModelUse::Training);
