// VariantModel: the interface of the machine-learned variant models (the
// somatic TNModelGB, the copy-number CNVModel) and the name-ordered registry
// that picks the model class a payload belongs to.
//
// A model lives as one prototype per algorithm, bound to the algorithm's
// VariantStreamSet (read from a payload, configured, trained, merging the
// shards' results) and one clone per engine, bound to the engine's stream
// set (collecting training rows or scoring records of its windows).
//
// Training: select on the stencil payload, configure, clone per engine,
// init/accumulate/done per shard, merge per shard in genome order, then
// calibrate, report and serialize. Application: select on the trained
// payload, widen the stream set's margin to getAmbit, clone per engine,
// predict per step.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/locus.h"

class VariantStreamSet;
class thread_coop;

class VariantModel {
 public:
  // What a clone collected during one shard.
  class Result {
   public:
    virtual ~Result() = default;
    virtual int64_t estimatedSize() const { return 1024; }
  };

  explicit VariantModel(VariantStreamSet* streams) : streams(streams) {}
  virtual ~VariantModel() = default;
  VariantModel(const VariantModel&) = delete;
  VariantModel& operator=(const VariantModel&) = delete;

  // A model of the same class on the engine's stream set, sharing the
  // compiled feature expressions, with its own trained state and no rows.
  virtual VariantModel* clone(VariantStreamSet* streams) = 0;
  // Collects training rows of the records starting in [begin, end).
  virtual void accumulate(Locus begin, Locus end) = 0;
  // Scores and writes the records starting in [begin, end).
  virtual void predict(Locus begin, Locus end) = 0;
  // Start of a shard on a training clone.
  virtual void init() {}
  // The rows of the shard (owned by the caller), or null.
  virtual Result* done() { return nullptr; }
  // Reads hyper-parameter text and prepares the prototype for training.
  virtual bool configure(const std::string& text) = 0;
  // Trains the prototype from the merged rows.
  virtual void calibrate(thread_coop* pool) = 0;
  // Adds one shard's rows to the prototype; the caller keeps the result.
  virtual void merge(Result* result) = 0;
  // Bases of records the model needs on each side of a window.
  virtual int getAmbit() const { return 0; }
  virtual bool serialize(std::string& out) const = 0;
  // False when the payload is of another model class; otherwise true, with
  // the outcome in valid and untrained.
  virtual bool deserialize(const std::string& payload) = 0;
  // The text of the last training.
  virtual std::string report() const = 0;

  VariantStreamSet* streams;  // not owned
  bool valid = false;         // the payload was complete and accepted
  bool untrained = true;      // some class has no trained model text
  std::string modelId;        // "StencilID"
  std::string modelType;      // "ModelType"
  uint64_t modelVersion = 0;  // "ModelVersion"
  std::string algoParams;     // "AlgoParams"
  std::string algoName;       // "AlgoName"
  bool is_clone = false;
  bool is_train = false;
  int verbose = 0;
};

// A role check of the model operations: a call in the wrong role is a
// programming error that stops the process with the condition's text.
#define VMODEL_REQUIRE(cond) \
  ((cond) ? (void)0 : variantModelRoleFailure(#cond, __FILE__, __LINE__))
[[noreturn]] void variantModelRoleFailure(const char* condition, const char* file, int line);

class VariantModelBuilder {
 public:
  virtual ~VariantModelBuilder() = default;
  virtual VariantModel* create(VariantStreamSet* streams) = 0;
};

template <class X>
class TemplateVariantModelBuilder : public VariantModelBuilder {
 public:
  VariantModel* create(VariantStreamSet* streams) override { return new X(streams); }
};

// Enters a builder under a name; a later registration of the name replaces
// the earlier builder. The builders are not owned.
void registerVariantModel(const char* name, VariantModelBuilder* builder);
// Removes the name when it still holds that builder (for tests).
void unregisterVariantModel(const char* name, VariantModelBuilder* builder);
// The model of that exact name on streams, or null after "Unknown variant
// model %s\n" on standard error.
VariantModel* createVariantModel(const std::string& name, VariantStreamSet* streams);
// The model class of a payload: the registered names are tried in byte
// order; the first model that accepts the payload and is valid wins, else
// the first that accepted it; null when none accepted. Exceptions of a
// model's deserialize pass through.
VariantModel* selectVariantModel(const std::string& payload, VariantStreamSet* streams);
// The first registered model (in byte order of the names) that accepts the
// payload, valid or not; null when none does. Exceptions pass through.
VariantModel* acceptVariantModel(const std::string& payload, VariantStreamSet* streams);
