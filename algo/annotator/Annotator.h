// The annotator framework: annotator classes, the builders that make them
// and the two key-ordered registries (INFO and FORMAT keys) the builders
// enter themselves in during static initialisation.
//
// A builder carries its class's key table and an explicit rank; the rank
// orders annotators (an algorithm runs its annotators in rank order) and
// breaks ties between builders of equal preference for one key. An
// algorithm resolves each selected key to the builder that prefers it most
// (matchAlgo: 1 generic, 10 algorithm-specific, 0 unusable), makes one
// annotator per builder and tells it which of its keys were selected.
//
// Annotators are shared by every engine of an algorithm and called
// concurrently, so annotate is const and keeps nothing per site.
#pragma once

#include <cstdarg>
#include <map>
#include <set>
#include <string>

class Algo;
class VCFHeader;
class VariantContext;
struct AnnotationContext;

// One row of a key table; a table ends with the row {0, nullptr, ...}.
struct AnnotationKey {
  int kind;                 // 1 INFO, 2 FORMAT
  const char* key;
  const char* number;       // VCF Number text
  const char* type;         // VCF Type text
  const char* description;  // with its enclosing double quotes
};

class Annotator {
 public:
  class RawData;  // accumulators combining values of several inputs

  static constexpr int kInfo = 1;
  static constexpr int kFormat = 2;

  Annotator(const AnnotationKey* keys, int gvcf) : keys(keys), gvcf(gvcf) {}
  Annotator(const Annotator&) = delete;
  Annotator& operator=(const Annotator&) = delete;
  virtual ~Annotator() = default;

  virtual void annotate(VariantContext& record, const AnnotationContext& ctx) const = 0;
  // For each row in order: removes the key's line from the header and adds
  // it back when the key is selected. Annotators whose keys depend on the
  // emit mode rewrite their key sets first (once, at set-up).
  virtual void addHeader(VCFHeader& header);

  // The INFO key is selected.
  bool isRequested(const char* key) const { return infoKeys.count(key) != 0; }
  // Appends a formatted INFO value when the key is selected.
  void setInfo(VariantContext& r, const char* key, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));
  void setInfoInt(VariantContext& r, const char* key, const unsigned* value) const;
  // "%.2f" when the key is selected (every NaN written "nan").
  void setInfoFloat(VariantContext& r, const char* key, const double* value) const;

  const AnnotationKey* keys;  // the creating builder's table
  int gvcf;                   // 1 when the algorithm writes gVCF
  std::set<std::string> infoKeys;
  std::set<std::string> formatKeys;
};

class AnnotatorBuilder {
 public:
  using Registry = std::multimap<std::string, AnnotatorBuilder*>;

  // Rank of builders registered by other layers: after every standard row.
  static constexpr int kLaterRank = 1000;

  // Enters every row of the table in the registry of its kind.
  AnnotatorBuilder(const AnnotationKey* keys, int rank);
  AnnotatorBuilder(const AnnotatorBuilder&) = delete;
  AnnotatorBuilder& operator=(const AnnotatorBuilder&) = delete;
  virtual ~AnnotatorBuilder();

  virtual Annotator* create(int gvcf) = 0;
  // A raw-data accumulator for the key, or null when it has none.
  virtual Annotator::RawData* newRawData(const char* key) { return nullptr; }
  // Preference for the algorithm: 0 unusable, 1 generic, 10 specific.
  virtual int matchAlgo(const Algo* algo) const { return 1; }

  static Registry& infoRegistry();
  static Registry& formatRegistry();
  // The usable builder the algorithm prefers for the key (highest
  // preference, then lowest rank, then first registered); null when none.
  static AnnotatorBuilder* find(const Registry& registry, const std::string& key, const Algo* algo);

  const AnnotationKey* keys;
  int rank;
  int serial;  // registration order
};

// Raw data comes from the class's static makeRawData(key) when it has one.
template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
 public:
  TemplateAnnotatorBuilder(const AnnotationKey* keys, int rank) : AnnotatorBuilder(keys, rank) {}
  Annotator* create(int gvcf) override { return new X(keys, gvcf); }
  Annotator::RawData* newRawData(const char* key) override {
    if constexpr (requires { X::makeRawData(key); }) return X::makeRawData(key);
    else return nullptr;
  }
};

template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
 public:
  using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
  int matchAlgo(const Algo* algo) const override {
    return algo && dynamic_cast<const A*>(algo) ? 10 : 0;
  }
};
