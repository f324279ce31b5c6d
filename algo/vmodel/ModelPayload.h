// The JSON payload of the somatic and copy-number models and the files
// around it, shared by TNModelGB, CNVModel and their algorithms: the
// identity members, feature lists (an array, or one comma-separated
// string), the version rules, the model-file header line and parameter
// files.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class VariantModel;
struct BoosterSlot;
struct GBParams;

namespace vmodel {

// False when the document names another "ModelType"; otherwise sets the
// model type and reads "StencilID", "ModelVersion", "AlgoParams" and
// "AlgoName" when present (JSON type errors pass through).
bool readPayloadHead(const nlohmann::json& doc, const char* type, VariantModel& model);
// "StencilID", "ModelType", "ModelVersion", and the two algorithm texts
// when not empty.
void writePayloadHead(nlohmann::json& doc, const VariantModel& model);
// A feature list: an array of strings, or a string split at commas (a
// trailing comma starts no further text; "" gives none).
std::vector<std::string> readFeatureList(const nlohmann::json& value);
// The version rules after the feature checks: a version above maxVersion,
// or a trained payload without version, is reported on standard error and
// gives false; an untrained payload without version gets maxVersion.
bool checkPayloadVersion(VariantModel& model, uint64_t maxVersion);

// A class entry's "LGBM" text into the slot, with its booster; a text the
// library cannot load leaves the slot empty.
void readModelText(const nlohmann::json& entry, BoosterSlot& slot);
// The configurable settings of a class from its member of a configuration:
// "train_percent" (0 to 1, else InvalidArgument), the keys of
// extraNumbers (numbers, stored as floats) and every booster parameter
// already present (string values). JSON type errors pass through.
void readClassSettings(const nlohmann::json& member, GBParams& params,
                       const std::vector<std::pair<const char*, float GBParams::*>>& extraNumbers = {});

// "##Created on Y-M-D by Pelmorix Inc" and, for a trained model, a blank
// before the line break.
std::string modelHeaderLine(bool trained);
// The whole text of a local parameter file; RuntimeError "<name>: Failed to
// open param file <path>: <reason>" or "...read param file...".
std::string readParamFile(const std::string& name, const std::string& path);

}  // namespace vmodel
