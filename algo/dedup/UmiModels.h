// The UMI error models between the passes of duplicate marking: trained at
// the end of the first pass from the training statistics, carried as
// base64 text in "consensus_mod_N" lines of the score-info header (slots
// 1 substitution, 2 indel, 3 duplex substitution, 4 duplex indel) and
// loaded by the second pass for its consensus callers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/umi/UMIParam.h"

namespace UMI_MODEL {
class UMIErrorModel;
struct DuplexCount;
}  // namespace UMI_MODEL

// The duplex models (slots 3 and 4, indexes 0 and 1 of out) from the duplex
// totals and the rates by group-size class of the main models (null when
// absent; an index beyond the end uses the last element). Prints the
// duplex counts to standard error.
void buildDuplexModels(const UMIModelParam& param, const UMI_MODEL::DuplexCount& counts,
                       std::unique_ptr<UMI_MODEL::UMIErrorModel> out[2], const std::vector<double>* subRates,
                       const std::vector<double>* indelRates);

// The bytes of a model's file (written through a new temporary file in dir,
// removed afterwards); empty when the model writes nothing.
std::string umiModelFileBytes(const UMI_MODEL::UMIErrorModel& model, const std::string& dir);
