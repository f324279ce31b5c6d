/*
 * Splices the parameters stored in a model file into an algorithm's argument list, and tells model
 * payloads apart by kind. applyModelFile finds the first --model, loads the file, checks its name
 * and ID, passes the payload to loadModel, splits the stored text with splitModelParams, vets the
 * pieces with modelParamsAllowed and only then rebuilds argv. The new argv points into strings
 * held by the Algo object, so that object must outlive its use and its modelParams must stay
 * unchanged. requireModelKind is a separate check built on modelPayloadKind.
 */
#include "algo/algo/ModelBundle.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/exception.h"
#include "base/jsonparse.h"
#include "base/modeldata.h"

namespace {

const char kModelOpt[] = "--model";
const size_t kModelOptLen = sizeof kModelOpt - 1;

bool isModelOpt(const char* arg) { return arg && std::strcmp(arg, kModelOpt) == 0; }
// Compares eight characters, the equals sign included, so neither --models nor a bare --model
// matches.
bool isModelOptJoined(const char* arg) { return arg && std::strncmp(arg, "--model=", kModelOptLen + 1) == 0; }

// The payload value under the first key, else the second; null when neither
// is there (always for a payload that is not an object).
const nlohmann::json* lookup(const nlohmann::json& j, const char* first, const char* second) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(first);
  if (it == j.end()) it = j.find(second);
  return it == j.end() ? nullptr : &*it;
}

const OptionSet::Entry* findLong(const std::vector<OptionSet::Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name && name == e.name) return &e;
  return nullptr;
}

const OptionSet::Entry* findShort(const std::vector<OptionSet::Entry>& entries, char letter) {
  for (const auto& e : entries)
    if (e.name && e.letter != 0 && e.letter == letter) return &e;
  return nullptr;
}

// The list holds long names, so a short option is judged by the long name of its entry. An unknown
// option arrives as null and is refused.
bool allowed(const std::vector<std::string>& list, const OptionSet::Entry* e) {
  return e && std::find(list.begin(), list.end(), e->name) != list.end();
}

}  // namespace

std::vector<std::string> splitModelParams(const std::string& text) {
  char sep = ' ';
  size_t pos = 0;
  // Without the cast, bytes from 128 up would be negative where char is signed and pass for
  // separators.
  if (!text.empty() && static_cast<unsigned char>(text[0]) < 32) {
    sep = text[0];
    pos = 1;
  }
  std::vector<std::string> pieces;
  // Each separator closes a piece, so "--a 1" with one trailing space gives --a, 1 and an empty
  // piece.
  for (;;) {
    size_t next = text.find(sep, pos);
    if (next == std::string::npos) {
      pieces.push_back(text.substr(pos));
      return pieces;
    }
    pieces.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

// Walks the pieces the way getopt_long will read them once spliced in, so
// that every piece ends up as an allowed option or the value of one.
bool modelParamsAllowed(const std::vector<std::string>& params, const OptionSet& options,
                        const std::vector<std::string>& bundleOptions) {
  const auto& entries = options.getEntries();
  const size_t n = params.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& p = params[i];
    // Positional arguments, "" and "-" included.
    if (p.size() < 2 || p[0] != '-') return false;
    if (p[1] == '-') {
      if (p.size() == 2) return false;  // "--" would turn what follows into positionals
      size_t eq = p.find('=');
      bool hasValue = eq != std::string::npos;
      // Exact names only: getopt_long also takes unique abbreviations.
      const OptionSet::Entry* e = findLong(entries, p.substr(2, hasValue ? eq - 2 : std::string::npos));
      if (!allowed(bundleOptions, e)) return false;
      // Kind 0 takes no value. Kind 1 needs one, which may be the next piece even if it starts
      // with a dash: --min -5 uses both pieces. Any other kind takes a value only when joined by
      // an equals sign, so the next piece is checked as an option.
      if (e->argKind == 0) {
        if (hasValue) return false;
      } else if (e->argKind == 1 && !hasValue) {
        if (i + 1 >= n) return false;  // would take the next command-line argument
        ++i;
      }
      continue;
    }
    // A cluster of short options.
    for (size_t j = 1; j < p.size(); ++j) {
      const OptionSet::Entry* e = findShort(entries, p[j]);
      if (!allowed(bundleOptions, e)) return false;
      if (e->argKind == 0) continue;
      // A letter that needs a value takes the rest of its piece, or the next piece when it comes
      // last: -t4 holds its value, -t 4 spans two, and a lone -t at the end of the list is
      // refused.
      if (e->argKind == 1 && j + 1 == p.size()) {
        if (i + 1 >= n) return false;
        ++i;
      }
      break;  // the rest of the piece is the value
    }
  }
  return true;
}

void applyModelFile(Algo& algo, int* argc, char*** argv, const OptionSet& options,
                    const std::vector<std::string>& bundleOptions) {
  const int count = *argc;
  char** args = *argv;

  int at = -1;
  for (int i = 0; i < count; ++i) {
    if (isModelOpt(args[i]) || isModelOptJoined(args[i])) {
      at = i;
      break;
    }
  }
  if (at < 0) return;

  std::string file;
  if (isModelOpt(args[at])) {
    if (at + 1 >= count) throw InvalidArgument(algo.name + ": Missing model file name");
    if (!args[at + 1]) return;
    file = args[at + 1];
  } else {
    file = args[at] + kModelOptLen + 1;
  }

  std::string header, payload;
  if (!load_model_data(file.c_str(), header, payload))
    throw InvalidArgument(algo.name + ": Failed to load from model file " + file);
  // Set before the content checks, so it stays set when one of them throws.
  algo.modelPath = file;

  const std::string incompatible = algo.name + ": Incompatible model file " + file;
  const std::string loadError = algo.name + ": Error loading model file " + file;
  try {
    nlohmann::json j = parseJsonBounded(payload, file);
    if (const nlohmann::json* v = lookup(j, "algo_name", "AlgoName")) {
      // Comparing as JSON makes a name that is not a string unequal instead of raising a type
      // error. A bundle that gives no name is accepted.
      if (*v != nlohmann::json(algo.name)) throw InvalidArgument(incompatible);
    }
    if (const nlohmann::json* v = lookup(j, "model_ID", "StencilID")) algo.modelId = v->get<std::string>();
    if (const std::string why = model_text_problem(algo.modelId); !why.empty())
      throw InvalidArgument(loadError + ": its model ID " + why);
    // loadModel runs before the stored parameters are checked, so an algorithm can have taken the
    // payload when the bundle is still refused.
    if (!algo.loadModel(payload)) throw InvalidArgument(loadError);
    if (const nlohmann::json* v = lookup(j, "algo_param", "AlgoParams"))
      algo.modelParams = splitModelParams(v->get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    throw InvalidArgument(loadError + ": " + e.what());
  }

  // Nothing is spliced until the whole list passes. An empty list passes too, and then --model is
  // simply removed with its file.
  if (!modelParamsAllowed(algo.modelParams, options, bundleOptions)) throw InvalidArgument(incompatible);

  // Sized for every occurrence of the option, not only the first.
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (isModelOpt(args[i])) {
      total += algo.modelParams.size();
      ++i;  // its file
    } else if (isModelOptJoined(args[i])) {
      total += algo.modelParams.size();
    } else {
      ++total;
    }
  }
  std::vector<char*> rebuilt;
  // One slot more for the closing null. For X --model F --a with two stored pieces, total is 1 + 2
  // + 1 = 4.
  rebuilt.reserve(total + 1);
  for (int i = 0; i < count; ++i) {
    bool spaced = isModelOpt(args[i]);
    if (spaced || isModelOptJoined(args[i])) {
      for (std::string& p : algo.modelParams) rebuilt.push_back(p.data());
      if (spaced) ++i;
    } else {
      rebuilt.push_back(args[i]);
    }
  }
  rebuilt.push_back(nullptr);
  algo.modelArgv = std::move(rebuilt);
  *argc = static_cast<int>(algo.modelArgv.size() - 1);
  *argv = algo.modelArgv.data();
}

namespace {

const char* kindText(ModelKind kind) {
  switch (kind) {
    case ModelKind::kCopyNumber: return "copy-number (CNVModel, for Crestvol and CNVModelApply)";
    case ModelKind::kSomatic: return "somatic (TNModelGB, for Tolvane and TNModelApply)";
    case ModelKind::kGermline: return "germline (for Ferrovar and DNAModelApply)";
    case ModelKind::kLongReadSV: return "long-read structural-variant (for LongReadSV)";
    case ModelKind::kRepeat: return "repeat (for FerrovarHP)";
    case ModelKind::kUnknown: break;
  }
  return "unknown";
}

}  // namespace

ModelKind modelPayloadKind(const std::string& payload) {
  const nlohmann::json j = parseJsonBounded(payload, "the model payload", false);
  if (!j.is_object()) return ModelKind::kUnknown;
  // A string ModelType settles the kind alone: an unlisted value gives kUnknown without a look at
  // the members below. A ModelType that is not a string is ignored.
  if (auto t = j.find("ModelType"); t != j.end() && t->is_string()) {
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "CNVModel") return ModelKind::kCopyNumber;
    if (type == "TNModelGB") return ModelKind::kSomatic;
    if (type == "LGBM") return ModelKind::kLongReadSV;
    return ModelKind::kUnknown;
  }
  if (j.contains("SNP_model") || j.contains("INDEL_model")) return ModelKind::kGermline;
  if (j.contains("repeat_model")) return ModelKind::kRepeat;
  return ModelKind::kUnknown;
}

void requireModelKind(const std::string& name, const std::string& file, const std::string& payload, ModelKind want) {
  ModelKind kind;
  try {
    kind = modelPayloadKind(payload);
  } catch (const JsonTooDeep&) {
    // The parse knew the text only as the model payload; throwing anew puts the algorithm and file
    // into the message.
    throw JsonTooDeep(name + ": model file " + file);
  }
  if (kind == ModelKind::kUnknown || kind == want) return;
  throw InvalidArgument(name + ": model file " + file + " is a " + kindText(kind) + " model, not a " + kindText(want) +
                        " model");
}

