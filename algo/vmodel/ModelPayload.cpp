// Payload members, feature lists, versions, header lines, parameter files.
#include "algo/vmodel/ModelPayload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/VariantModel.h"
#include "base/exception.h"
#include "base/modeldata.h"
#include "base/saturate.h"
#include "readdata/iohandle.h"

namespace vmodel {

// Moves model identity, feature lists and class settings between JSON and the in-memory model, and
// handles the header and parameter texts around it. A loader calls readPayloadHead first, because
// checkPayloadVersion judges the modelVersion stored there. Readers of optional keys leave a field
// as it was when its key is absent, so defaults set beforehand survive. No state is kept between
// calls.
bool readPayloadHead(const nlohmann::json& doc, const char* type, VariantModel& model) {
  auto t = doc.find("ModelType");
  // A missing ModelType is accepted and taken to be type; one that is not a string counts as a
  // mismatch, not as a type error. Nothing in model has been written when false is returned.
  if (t != doc.end() && !(t->is_string() && t->get<std::string>() == type)) return false;
  model.modelType = type;
  if (auto it = doc.find("StencilID"); it != doc.end()) model.modelId = it->get<std::string>();
  // The check runs even without a StencilID key, so it also covers an ID the model already held.
  if (const std::string why = model_text_problem(model.modelId); !why.empty())
    throw RuntimeError("The model's StencilID " + why);
  if (auto it = doc.find("ModelVersion"); it != doc.end()) {
    // Integers are read without passing through double, which keeps all 64 bits; only a float
    // takes the sat_cast route.
    if (it->is_number_unsigned())
      model.modelVersion = it->get<uint64_t>();
    else if (it->is_number_integer())
      model.modelVersion = static_cast<uint64_t>(it->get<int64_t>());
    else if (it->is_number_float())
      model.modelVersion = sat_cast<uint64_t>(it->get<double>());
    else
      model.modelVersion = it->get<uint64_t>();  // the library's type error
  }
  if (auto it = doc.find("AlgoParams"); it != doc.end()) model.algoParams = it->get<std::string>();
  if (auto it = doc.find("AlgoName"); it != doc.end()) model.algoName = it->get<std::string>();
  return true;
}

void writePayloadHead(nlohmann::json& doc, const VariantModel& model) {
  doc["StencilID"] = model.modelId;
  doc["ModelType"] = model.modelType;
  doc["ModelVersion"] = model.modelVersion;
  if (!model.algoParams.empty()) doc["AlgoParams"] = model.algoParams;
  if (!model.algoName.empty()) doc["AlgoName"] = model.algoName;
}

std::vector<std::string> readFeatureList(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.empty()) return out;
    size_t from = 0;
    // Each pass cuts one text: "a,,b" gives "a", "" and "b", while "a," gives only "a" because the
    // loop ends at a comma in last place.
    for (;;) {
      const size_t comma = text.find(',', from);
      out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos || comma + 1 == text.size()) break;
      from = comma + 1;
    }
    return out;
  }
  if (!value.is_array()) return value.get<std::vector<std::string>>();  // the library's type error
  for (const nlohmann::json& e : value) out.push_back(e.get<std::string>());
  return out;
}

bool checkPayloadVersion(VariantModel& model, uint64_t maxVersion) {
  if (model.modelVersion > maxVersion) {
    fprintf(stderr, "Model version %lu is not supported\n", static_cast<unsigned long>(model.modelVersion));
    return false;
  }
  // The untrained flag must be settled before this call, since it decides whether version 0 is an
  // error or becomes maxVersion.
  if (model.modelVersion == 0) {
    if (!model.untrained) {
      fprintf(stderr, "The model is not correctly formatted\n");
      return false;
    }
    model.modelVersion = maxVersion;
  }
  return true;
}

void readModelText(const nlohmann::json& entry, BoosterSlot& slot) {
  auto t = entry.find("LGBM");
  if (t == entry.end()) return;
  slot.modelText = t->get<std::string>();
  // The text is stored first and loaded from the slot; clearing it on failure keeps modelText from
  // standing there without a booster.
  if (!slot.load(slot.modelText)) slot.modelText.clear();
}

void readClassSettings(const nlohmann::json& member, GBParams& params,
                       const std::vector<std::pair<const char*, float GBParams::*>>& extraNumbers) {
  if (!member.is_object()) return;
  if (auto it = member.find("train_percent"); it != member.end()) {
    const float v = static_cast<float>(it->get<double>());
    if (v > 1 || v < 0) throw InvalidArgument("Invalid hyperparam value for train_percent.");
    params.trainPercent = v;
  }
  for (const auto& [key, field] : extraNumbers)
    if (auto it = member.find(key); it != member.end()) params.*field = static_cast<float>(it->get<double>());
  // Only keys already in boosterParams are looked up, so an unknown key in member is ignored and
  // no parameter can be added.
  for (auto& [key, value] : params.boosterParams)
    if (auto it = member.find(key); it != member.end()) value = it->get<std::string>();
}

std::string modelHeaderLine(bool trained) {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[96];
  snprintf(buf, sizeof buf, "##Created on %d-%d-%d by Pelmorix Inc%s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           trained ? " " : "");
  return buf;
}

std::string readParamFile(const std::string& name, const std::string& path) {
  std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
  if (!in) throw RuntimeError(name + ": Failed to open param file " + path + ": " + strerror(errno));
  std::string text;
  char buf[4095];
  for (;;) {
    const ssize_t n = in->read(buf, sizeof buf);
    if (n < 0 || in->error()) {
      const std::string why = in->error_text() ? in->error_text() : "read error";
      throw RuntimeError(name + ": Failed to read param file " + path + ": " + why);
    }
    // Zero bytes mark the end; a short read just appends its n bytes and goes on, so a 5000-byte
    // file takes at least two data reads.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  in->close();
  return text;
}

}  // namespace vmodel
