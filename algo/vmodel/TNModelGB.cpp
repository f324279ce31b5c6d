// TNModelGB: payload, configuration, training, clones and scoring.
#include "algo/vmodel/TNModelGB.h"

#include <nlohmann/json.hpp>

#include "algo/vmodel/ModelPayload.h"
#include "algo/vmodel/lightgbm_api.h"
#include "base/exception.h"
#include "base/jsonparse.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/variantstreamset.h"

namespace {
// Keeps two classifiers and moves them between JSON text, training and scoring. Features, rows,
// parameters and boosters are parallel vectors with one class index, 0 for SNP and 1 for INDEL. A
// prototype is filled by deserialize; for training, configure then drops its boosters and sets the
// parameters, calibrate fits each class on its rows, and serialize writes the result. For scoring,
// each clone takes over the boosters and predict handles one window at a time.
TemplateVariantModelBuilder<TNModelGB> builder;
// The comma expression runs the registration during static initialization. The registry keeps the
// address of builder, which is declared above and is therefore constructed first.
const bool registered = (registerVariantModel("TNModelGB", &builder), true);
}  // namespace

// The header declares trainingLog before trainer, so the log is already constructed when the
// trainer receives it. Keep that member order.
TNModelGB::TNModelGB(VariantStreamSet* s) : TNModel(s), trainer(metricSign(), trainingLog, verbose) {}

TNModelGB::TNModelGB(VariantStreamSet* s, const TNModelGB& prototype)
    : TNModel(s, prototype), trainer(metricSign(), trainingLog, verbose) {
  cloneBoosters(prototype.boosters, boosters);
}

TNModelGB::~TNModelGB() = default;

VariantModel* TNModelGB::clone(VariantStreamSet* s) { return new TNModelGB(s, *this); }

std::map<std::string, std::string> TNModelGB::defaultBoosterParams() {
  std::map<std::string, std::string> p = GBParams::commonBoosterParams();
  p["objective"] = "binary";
  p["metric"] = "binary_logloss,binary_error";
  p["learning_rate"] = "0.05";
  return p;
}

const std::map<std::string, int>& TNModelGB::metricSign() {
  // Both metrics are losses, so the sign is negative: a log loss of 0.30 becomes -0.30 and ranks
  // above 0.40, which becomes -0.40.
  static const std::map<std::string, int> table{{"binary_logloss", -1}, {"binary_error", -1}};
  return table;
}

bool TNModelGB::configure(const std::string& text) {
  const nlohmann::json doc = parseJsonBounded(text, "the model parameters");
  params.resize(classes.size());
  for (GBParams& p : params) {
    // Defaults go only into empty maps, so a second configure call starts from the settings the
    // first one left.
    if (p.boosterParams.empty()) p.boosterParams = defaultBoosterParams();
    if (p.datasetParams.empty()) p.datasetParams = GBParams::defaultDatasetParams();
  }
  for (size_t c = 0; c < classes.size(); ++c) {
    if (!doc.is_object()) break;
    auto member = doc.find(classes[c].name);
    if (member == doc.end()) continue;
    GBParams& p = params[c];
    // These values replace the general defaults only when the text has an INDEL member, for which
    // an empty object is enough; without one the loop has already moved on. They are set before
    // the member is read so that its own settings are applied after them.
    if (classes[c].name == "INDEL") {
      p.boosterParams["max_depth"] = "7";
      p.boosterParams["min_child_weight"] = "1";
      p.boosterParams["reg_alpha"] = "1.3";
      p.boosterParams["reg_lambda"] = "3";
    }
    vmodel::readClassSettings(*member, p);
  }
  // Trees read from the payload are dropped here, so a trained model that is configured again
  // counts as untrained.
  clearBoosters(boosters);
  untrained = true;
  return TNModel::configure(text);
}

void TNModelGB::calibrate(thread_coop* pool) {
  VMODEL_REQUIRE(!is_clone && is_train);
  boosters.resize(classes.size());
  for (size_t c = 0; c < classes.size(); ++c) trainer.trainClass(classes[c].name, rows[c], params[c], boosters[c], pool);
}

bool TNModelGB::serialize(std::string& out) const {
  VMODEL_REQUIRE(!is_clone && is_train);
  nlohmann::json doc = nlohmann::json::object();
  vmodel::writePayloadHead(doc, *this);
  nlohmann::json& models = doc["Models"] = nlohmann::json::object();
  for (size_t c = 0; c < classes.size(); ++c) {
    nlohmann::json& m = models[classes[c].name] = nlohmann::json::object();
    // A class without trees gets no LGBM entry but still lists its features, which keeps the
    // payload usable as a stencil.
    if (c < boosters.size() && !boosters[c].modelText.empty()) m["LGBM"] = boosters[c].modelText;
    m["Features"] = classes[c].features;
  }
  out = doc.dump();
  return true;
}

bool TNModelGB::deserialize(const std::string& payload) {
  const nlohmann::json doc = parseJsonBounded(payload, "the model payload");
  // False here or after the head check tells the registry to try the next model class. The later
  // returns of true with valid still false mean that the payload belongs to this class but cannot
  // be used.
  if (!doc.is_object()) return false;
  if (!vmodel::readPayloadHead(doc, "TNModelGB", *this)) return false;
  boosters.resize(classes.size());
  auto models = doc.find("Models");
  for (size_t c = 0; c < classes.size(); ++c) {
    if (models == doc.end() || !models->is_object()) break;
    auto member = models->find(classes[c].name);
    if (member == models->end()) continue;
    if (auto f = member->find("Features"); f != member->end()) classes[c].features = vmodel::readFeatureList(*f);
    vmodel::readModelText(*member, boosters[c]);
  }
  if (classes[0].features.empty() || classes[1].features.empty()) {
    fprintf(stderr, "The model is incomplete\n");
    return true;
  }
  // One trained class is not enough: with trees for SNP alone the model stays untrained.
  if (!boosters[0].modelText.empty() && !boosters[1].modelText.empty()) untrained = false;
  if (!vmodel::checkPayloadVersion(*this, kMaxVersion)) return true;
  valid = true;
  // The base compiles the feature texts, so it runs last, when both lists have been read from the
  // payload.
  return TNModel::deserialize(payload);
}

// Works in two passes over a stream's window: the first sorts feature rows into one matrix per
// class so that each booster is called once, the second writes the records in their original
// order.
void TNModelGB::predict(Locus begin, Locus end) {
  std::vector<const VCFCache::Event*> events;
  VariantContext vc;
  std::vector<double> features;
  std::vector<double> matrix[2];
  std::vector<size_t> ordinals[2];
  size_t width[2] = {0, 0};
  std::vector<double> probability, scores;
  for (size_t i = 0; i < streams->entries.size(); ++i) {
    events.clear();
    if (!streams->fetch(i, events)) continue;
    const VCFHeader& header = *streams->entries[i].header;
    for (int c = 0; c < 2; ++c) {
      matrix[c].clear();
      ordinals[c].clear();
    }
    // Fetched events may start before the window. They are skipped, and the next loop stops at the
    // first event starting at end or later, which relies on events being ordered by start. A
    // record starting exactly at end is left to the next window.
    size_t first = 0, count = 0;
    while (first < events.size() && events[first]->first() < begin) ++first;
    for (size_t k = first; k < events.size() && events[k]->first() < end; ++k) {
      fillRecord(events[k], vc, header);
      const int c = recordClass(vc) - 1;
      const VariantExpression* x = expressions[static_cast<size_t>(c)];
      features.clear();
      if (x) x->evaluate(vc, features);
      width[c] = features.size();
      // Remembers which record each matrix row came from. For SNP, INDEL, SNP the ordinals are {0,
      // 2} and {1}, so the second SNP score goes back to probability[2].
      ordinals[c].push_back(count++);
      matrix[c].insert(matrix[c].end(), features.begin(), features.end());
    }
    if (count == 0) continue;
    probability.assign(count, 0.0);
    for (int c = 0; c < 2; ++c) {
      if (ordinals[c].empty()) continue;
      // A missing booster is an error only when the window holds records of that class.
      if (static_cast<size_t>(c) >= boosters.size() || !boosters[c].handle)
        throw RuntimeError("Model prediction failed: no model for class " + classes[static_cast<size_t>(c)].name);
      const int n = static_cast<int>(ordinals[c].size());
      boosters[c].predict(matrix[c], n, static_cast<int>(width[c]), 1, scores);
      for (int r = 0; r < n; ++r) probability[ordinals[c][static_cast<size_t>(r)]] = scores[static_cast<size_t>(r)];
    }
    for (size_t j = 0; j < count; ++j) {
      // The first pass reused vc for every event, so the record is filled again before it is
      // changed and written.
      fillRecord(events[first + j], vc, header);
      const double p = probability[j];
      // The booster gives the probability of acceptance and the output its complement. With p =
      // 0.8 the record gets ML_PROB 0.2 and is accepted; with p = 0.5 it gets 0.5 and is rejected,
      // because the test below is strict.
      vc.setInfoFloat("ML_PROB", 1 - p);
      if (p > 0.5) {
        // Filters from the input are kept, so an accepted record that already carries one does not
        // become PASS. An input FILTER of "." arrives empty and is written as PASS.
        if (vc.filters.empty()) vc.filters.insert("PASS");
      } else {
        vc.filters.insert("MLrejected");
      }
      if (!streams->write(i, vc)) throw RuntimeError("Failed to write to temp vcf");
    }
  }
}
