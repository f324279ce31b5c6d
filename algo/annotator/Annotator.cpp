/*
 * Writes an annotator's selected keys into headers and records, and keeps the registries through
 * which builders are found. Builders enter themselves on construction and leave on destruction, so
 * a lookup sees the builders alive at that moment. The value setters drop INFO keys that were not
 * selected, which lets annotators call them without checking first.
 */
#include "algo/annotator/Annotator.h"

#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfheader.h"

void Annotator::addHeader(VCFHeader& header) {
  for (const AnnotationKey* k = keys; k && k->kind != 0; ++k) {
    if (k->kind == kInfo) {
      // Removal comes first and is unconditional, so a line inherited for an unselected key
      // disappears and a selected key gets this table's definition.
      header.removeInfo(k->key);
      if (infoKeys.count(k->key)) header.addInfo(k->key, k->number, k->type, k->description);
    } else {
      header.removeFormat(k->key);
      if (formatKeys.count(k->key)) header.addFormat(k->key, k->number, k->type, k->description);
    }
  }
}

void Annotator::setInfo(VariantContext& r, const char* key, const char* format, ...) const {
  if (!isRequested(key)) return;
  va_list ap;
  va_start(ap, format);
  r.vsetInfo(key, format, ap);
  va_end(ap);
}

void Annotator::setInfoInt(VariantContext& r, const char* key, const unsigned* value) const {
  if (isRequested(key)) r.setInfoInt(key, static_cast<int>(*value));
}

void Annotator::setInfoFloat(VariantContext& r, const char* key, const double* value) const {
  if (isRequested(key)) r.setInfoFloat(key, *value);
}

namespace {
int nextSerial = 0;
}

AnnotatorBuilder::Registry& AnnotatorBuilder::infoRegistry() {
  // Built on first use, because builders in other source files may register before this file's own
  // statics are initialised.
  static Registry registry;
  return registry;
}

AnnotatorBuilder::Registry& AnnotatorBuilder::formatRegistry() {
  static Registry registry;
  return registry;
}

AnnotatorBuilder::AnnotatorBuilder(const AnnotationKey* keys, int rank) : keys(keys), rank(rank), serial(nextSerial++) {
  for (const AnnotationKey* k = keys; k && k->kind != 0; ++k)
    (k->kind == Annotator::kInfo ? infoRegistry() : formatRegistry()).emplace(k->key, this);
}

AnnotatorBuilder::~AnnotatorBuilder() {
  for (Registry* reg : {&infoRegistry(), &formatRegistry()})
    for (auto it = reg->begin(); it != reg->end();)
      it = it->second == this ? reg->erase(it) : std::next(it);
}

AnnotatorBuilder* AnnotatorBuilder::find(const Registry& registry, const std::string& key, const Algo* algo) {
  AnnotatorBuilder* best = nullptr;
  int bestPref = 0;
  auto [lo, hi] = registry.equal_range(key);
  for (auto it = lo; it != hi; ++it) {
    AnnotatorBuilder* b = it->second;
    int pref = b->matchAlgo(algo);
    if (pref <= 0) continue;
    // Equal keys keep insertion order in a multimap, so on a full tie the strict comparisons leave
    // the first registered builder in place.
    if (!best || pref > bestPref || (pref == bestPref && b->rank < best->rank)) {
      best = b;
      bestPref = pref;
    }
  }
  return best;
}
