// The variant model registry.
#include "algo/vmodel/VariantModel.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

// Maps names to builders and finds the model class of a payload by letting a new model from each
// builder try to read it. The map is a local static, created at first use, so builders can
// register from static initializers of other files whatever order those run in.
std::map<std::string, VariantModelBuilder*>& registry() {
  static std::map<std::string, VariantModelBuilder*> r;
  return r;
}

}  // namespace

void variantModelRoleFailure(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
  abort();
}

void registerVariantModel(const char* name, VariantModelBuilder* builder) { registry()[name] = builder; }

void unregisterVariantModel(const char* name, VariantModelBuilder* builder) {
  auto it = registry().find(name);
  // Comparing the builder keeps a later registration under the same name in place when the
  // replaced builder is removed.
  if (it != registry().end() && it->second == builder) registry().erase(it);
}

VariantModel* createVariantModel(const std::string& name, VariantStreamSet* streams) {
  auto it = registry().find(name);
  if (it == registry().end() || !it->second) {
    fprintf(stderr, "Unknown variant model %s\n", name.c_str());
    return nullptr;
  }
  return it->second->create(streams);
}

VariantModel* selectVariantModel(const std::string& payload, VariantStreamSet* streams) {
  std::unique_ptr<VariantModel> fallback;
  for (const auto& [name, builder] : registry()) {
    if (!builder) continue;
    // Each attempt gets its own model, so a rejected payload leaves no half-read state behind for
    // the next.
    std::unique_ptr<VariantModel> m(builder->create(streams));
    if (!m || !m->deserialize(payload)) continue;
    if (m->valid) return m.release();
    // Only the first accepted but invalid model is kept. It lets the caller tell an invalid file
    // from one that no class recognizes, which gives null.
    if (!fallback) fallback = std::move(m);
  }
  return fallback.release();
}

VariantModel* acceptVariantModel(const std::string& payload, VariantStreamSet* streams) {
  for (const auto& [name, builder] : registry()) {
    if (!builder) continue;
    std::unique_ptr<VariantModel> m(builder->create(streams));
    if (m && m->deserialize(payload)) return m.release();
  }
  return nullptr;
}
