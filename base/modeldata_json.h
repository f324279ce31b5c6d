// The parsed form of a model data file (base/modeldata.h), for the callers
// that read its JSON members.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/modeldata.h"

struct ParsedModel {
  std::string header;
  std::string body;
  nlohmann::json json;
};
