// JSON read with a bound on its nesting. Every JSON input of the programs
// (parameter, hyper-parameter and stencil files, training parameters, model
// payloads, credential documents) is read through parseJsonBounded, so that
// a crafted file of deeply nested arrays or objects is refused with one
// line instead of exhausting the stack of the code that walks the value.
// Include it only where JSON is read: it brings in nlohmann/json.hpp.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/exception.h"

// Levels of nested arrays and objects a JSON input may have.
constexpr int kJsonMaxDepth = 256;

// The refusal of a JSON input nested too deeply; `what` names the file or
// the input. Code that parses text whose file it does not know (a model's
// payload) is caught where the file is known and thrown again naming it.
class JsonTooDeep : public RuntimeError {
 public:
  explicit JsonTooDeep(const std::string& what);
};

// nlohmann::json::parse(in, nullptr, allowExceptions), refusing nesting past
// kJsonMaxDepth with JsonTooDeep(what). Syntax errors behave as in
// nlohmann::json::parse.
template <typename Input>
nlohmann::json parseJsonBounded(Input&& in, const std::string& what, bool allowExceptions = true) {
  auto bound = [&what](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (depth >= kJsonMaxDepth &&
        (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start))
      throw JsonTooDeep(what);
    return true;
  };
  return nlohmann::json::parse(std::forward<Input>(in), bound, allowExceptions);
}
