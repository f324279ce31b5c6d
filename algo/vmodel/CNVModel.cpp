// CNVModel: payload, configuration, clones, rows, training and scoring.
#include "algo/vmodel/CNVModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "algo/vmodel/ModelPayload.h"
#include "algo/vmodel/TNModel.h"
#include "base/exception.h"
#include "base/jsonparse.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfheader.h"

namespace {
// Sorts copy-number records into classes 0 to 4 with a boosted-tree model and writes the calls as
// CNV records. A prototype reads the payload and settings and owns the feature expressions, while
// its clones work through the steps. In training, accumulate turns labelled records into rows,
// done hands them over, merge collects them on the prototype, and calibrate fits the booster that
// serialize stores. In scoring, predict builds its matrix with the same fetchStep and featureRow.
// Clones copy sizes, expressions and model text when made, so the prototype must be set up first.
TemplateVariantModelBuilder<CNVModel> builder;
// The comma expression runs the registration during static initialization and then yields true;
// the constant exists for that side effect.
const bool registered = (registerVariantModel("CNVModel", &builder), true);
}  // namespace

// The trainer keeps references to this object's trainingLog and verbose, so the cloning
// constructor builds its own trainer instead of copying the prototype's. There is one class, with
// a neutral copy number of 2.
CNVModel::CNVModel(VariantStreamSet* s) : VariantModel(s), trainer(metricSign(), trainingLog, verbose) {
  classes.push_back(ModelClass{"diploid", {}, 2, {}, {}});
}

CNVModel::CNVModel(VariantStreamSet* s, const CNVModel& prototype)
    : VariantModel(s), trainer(metricSign(), trainingLog, verbose) {
  featureCounts = prototype.featureCounts;
  ambit = prototype.ambit;
  is_train = prototype.is_train;
  verbose = prototype.verbose;
  is_clone = true;
  // The pointers are borrowed. The prototype's destructor deletes the expressions, so it must
  // outlive its clones.
  expressions = prototype.expressions;
  params = prototype.params;
  // Takes the number of stores, not the rows, so a clone starts empty. The prototype gets its
  // stores in configure, and without them accumulate would have no rows[0] to fill.
  rows.resize(prototype.rows.size());
  classes.resize(prototype.classes.size());
  // Names and feature lists stay behind, because a clone works from expressions and featureCounts.
  // Its class name is therefore empty, which predict allows for in its error text.
  for (size_t c = 0; c < classes.size(); ++c) classes[c].neutralCN = prototype.classes[c].neutralCN;
  cloneBoosters(prototype.boosters, boosters);
}

CNVModel::~CNVModel() {
  if (!is_clone)
    for (VariantExpression* e : expressions) delete e;
}

VariantModel* CNVModel::clone(VariantStreamSet* s) { return new CNVModel(s, *this); }

// num_class has to agree with the cap of 4 on labels in accumulate and with the 5 probabilities
// per record that predict reads.
std::map<std::string, std::string> CNVModel::defaultBoosterParams() {
  std::map<std::string, std::string> p = GBParams::commonBoosterParams();
  p["objective"] = "multiclass";
  p["num_class"] = "5";
  p["metric"] = "multi_logloss,multi_error";
  p["learning_rate"] = "0.01";
  p["max_bin"] = "256";
  return p;
}

// Both metrics are better when smaller, so -1 lets the trainer look for the largest signed score.
const std::map<std::string, int>& CNVModel::metricSign() {
  static const std::map<std::string, int> table{{"multi_error", -1}, {"multi_logloss", -1}};
  return table;
}

void CNVModel::init() { VMODEL_REQUIRE(is_clone && is_train); }

bool CNVModel::configure(const std::string& text) {
  const nlohmann::json doc = parseJsonBounded(text, "the model parameters");
  params.resize(classes.size());
  for (GBParams& p : params) {
    // Defaults fill a map only while it is empty, so a repeated call starts from the settings
    // already there.
    if (p.boosterParams.empty()) p.boosterParams = defaultBoosterParams();
    if (p.datasetParams.empty()) p.datasetParams = GBParams::defaultDatasetParams();
  }
  for (size_t c = 0; c < classes.size() && doc.is_object(); ++c) {
    auto member = doc.find(classes[c].name);
    if (member == doc.end()) continue;
    vmodel::readClassSettings(*member, params[c],
                              {{"neutral_weight", &GBParams::neutralWeight}, {"gain_weight", &GBParams::gainWeight}});
  }
  clearBoosters(boosters);
  untrained = true;
  VMODEL_REQUIRE(!is_clone);
  is_train = true;
  rows.resize(classes.size());
  return true;
}

bool CNVModel::deserialize(const std::string& payload) {
  VMODEL_REQUIRE(!is_clone);
  const nlohmann::json doc = parseJsonBounded(payload, "the model payload");
  if (!doc.is_object()) return false;
  if (!vmodel::readPayloadHead(doc, "CNVModel", *this)) return false;
  if (auto it = doc.find("ambit"); it != doc.end()) ambit = static_cast<int>(it->get<int64_t>());
  boosters.resize(classes.size());
  auto models = doc.find("Models");
  for (size_t c = 0; c < classes.size(); ++c) {
    if (models == doc.end() || !models->is_object()) break;
    auto member = models->find(classes[c].name);
    if (member == models->end() || !member->is_object() || !member->contains("Features")) continue;
    ModelClass& mc = classes[c];
    mc.features = vmodel::readFeatureList(member->at("Features"));
    // For a class with "Features", three counts are stored even when a neighbour list is absent,
    // whose count is then 0. featureRow reads them by position.
    featureCounts.push_back(static_cast<int>(mc.features.size()));
    if (auto it = member->find("Features_prev"); it != member->end()) mc.featuresPrev = vmodel::readFeatureList(*it);
    featureCounts.push_back(static_cast<int>(mc.featuresPrev.size()));
    if (auto it = member->find("Features_next"); it != member->end()) mc.featuresNext = vmodel::readFeatureList(*it);
    featureCounts.push_back(static_cast<int>(mc.featuresNext.size()));
    mc.neutralCN = 2;
    if (auto it = member->find("Neutral_CN"); it != member->end()) mc.neutralCN = it->get<int>();
    vmodel::readModelText(*member, boosters[c]);
  }
  for (const ModelClass& mc : classes) {
    // An incomplete payload still returns true, but before valid is set and before expressions are
    // built, so the return value alone does not mean that the model can be used.
    if (mc.features.empty()) {
      fprintf(stderr, "The model is incomplete\n");
      return true;
    }
  }
  untrained = false;
  for (const BoosterSlot& b : boosters)
    if (b.modelText.empty()) untrained = true;
  if (!vmodel::checkPayloadVersion(*this, kMaxVersion)) return true;
  valid = true;
  for (const VariantStreamSet::Entry& entry : streams->entries) {
    for (const ModelClass& mc : classes) {
      for (const std::vector<std::string>* list : {&mc.features, &mc.featuresPrev, &mc.featuresNext}) {
        if (list->empty()) {
          // The null entry holds the place of an empty list, so each input has exactly three
          // entries per class and featureRow can compute an index.
          expressions.push_back(nullptr);
          continue;
        }
        try {
          expressions.push_back(new VariantExpression(entry.header, *list));
        } catch (const RuntimeError& e) {
          throw RuntimeError(std::string(e.what()) + ". Error loading model.");
        }
      }
    }
  }
  return true;
}

bool CNVModel::serialize(std::string& out) const {
  VMODEL_REQUIRE(!is_clone && is_train);
  nlohmann::json doc = nlohmann::json::object();
  vmodel::writePayloadHead(doc, *this);
  doc["ambit"] = ambit;
  nlohmann::json& models = doc["Models"] = nlohmann::json::object();
  for (size_t c = 0; c < classes.size(); ++c) {
    const ModelClass& mc = classes[c];
    nlohmann::json& m = models[mc.name] = nlohmann::json::object();
    // An untrained model is saved without this member but with its feature lists, and deserialize
    // then marks it untrained again.
    if (c < boosters.size() && !boosters[c].modelText.empty()) m["LGBM"] = boosters[c].modelText;
    m["Features"] = mc.features;
    m["Features_prev"] = mc.featuresPrev;
    m["Features_next"] = mc.featuresNext;
    m["Neutral_CN"] = mc.neutralCN;
  }
  out = doc.dump();
  return true;
}

VariantModel::Result* CNVModel::done() {
  VMODEL_REQUIRE(is_clone && is_train);
  auto* r = new Result;
  // The rows are moved, not copied. The clone keeps the same number of stores, now empty, and the
  // new result passes to the caller.
  moveRows(rows, r->rows);
  return r;
}

void CNVModel::merge(VariantModel::Result* result) {
  VMODEL_REQUIRE(!is_clone && is_train);
  // A result of another type is ignored. Rows are appended in the order of the merge calls, and
  // the result's own stores are emptied.
  if (auto* r = dynamic_cast<Result*>(result)) appendRows(r->rows, rows);
}

void CNVModel::calibrate(thread_coop* pool) {
  VMODEL_REQUIRE(!is_clone && is_train);
  boosters.resize(classes.size());
  // Classes are trained one after another because the trainer holds the evaluation state of a
  // single class; the pool is used within each training.
  for (size_t c = 0; c < classes.size(); ++c) trainer.trainClass(classes[c].name, rows[c], params[c], boosters[c], pool);
}

void CNVModel::featureRow(size_t input, const std::vector<const VCFCache::Event*>& events, size_t j,
                          ModelRow& row) const {
  // Entries run by input, then class, then list (own, previous, next). With one class, input 1
  // uses entries 3, 4 and 5.
  const size_t base = input * classes.size() * 3;
  row.clear();
  // The whole training row (features, key, weight) in one allocation.
  if (featureCounts.size() >= 3)
    row.reserve(static_cast<size_t>(featureCounts[0]) + static_cast<size_t>(featureCounts[1]) +
                static_cast<size_t>(featureCounts[2]) + 2);
  if (const VariantExpression* x = expressions[base]) x->evaluate(*events[j], row);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (const VariantExpression* x = expressions[base + 1]) {
    // The previous record counts as a neighbour only when it ends exactly where this one starts; a
    // gap or an overlap makes it missing.
    if (j > 0 && events[j - 1]->end == events[j]->start) {
      x->evaluate(*events[j - 1], neighbour);
      row.insert(row.end(), neighbour.begin(), neighbour.end());
    } else {
      // NaN, which LightGBM treats as a missing value by default, fills the columns so that every
      // row has the same width and later columns stay in place.
      row.insert(row.end(), static_cast<size_t>(featureCounts[1]), nan);
    }
  }
  if (const VariantExpression* x = expressions[base + 2]) {
    if (j + 1 < events.size() && events[j + 1]->start == events[j]->end) {
      x->evaluate(*events[j + 1], neighbour);
      row.insert(row.end(), neighbour.begin(), neighbour.end());
    } else {
      row.insert(row.end(), static_cast<size_t>(featureCounts[2]), nan);
    }
  }
}

void CNVModel::fetchStep(size_t input, Locus begin, Locus end, std::vector<const VCFCache::Event*>& out) const {
  const VCFCache* cache = streams->entries[input].cache;
  if (!cache) return;
  // The stream set's widened window.
  const uint32_t margin = static_cast<uint32_t>(streams->margin);
  // Both bounds are clamped because 32-bit arithmetic would wrap: a window starting at 50 with a
  // margin of 100 gives 0, not a huge position.
  const Locus wb = streams->windowBegin > margin ? streams->windowBegin - margin : 0;
  const Locus we = static_cast<Locus>(std::min<uint64_t>(uint64_t{streams->windowEnd} + margin, 0xFFFFFFFFu));
  // The fetched list holds the cached records (in file order, so by start)
  // that begin before we and end after wb; of it only the records starting
  // in [begin, end) and their neighbours in that list are needed.
  auto fetched = [&](const VCFCache::Event& e) { return e.last() > wb && e.first() < we; };
  const std::deque<VCFCache::Event>& events = cache->events;
  const size_t n = events.size();
  // The binary search relies on the cache being sorted by start. k becomes the first record that
  // starts at or after begin.
  size_t k = static_cast<size_t>(
      std::partition_point(events.begin(), events.end(), [&](const VCFCache::Event& e) { return e.first() < begin; }) -
      events.begin());
  // Walks back to the nearest earlier record that passes the window test and stops there, as
  // featureRow looks one record back. Testing p before decrementing it ends the loop at index 0
  // without wrapping.
  for (size_t p = k; p-- > 0;) {
    if (fetched(events[p])) {
      out.push_back(&events[p]);
      break;
    }
  }
  for (; k < n && events[k].first() < end; ++k)
    if (fetched(events[k])) out.push_back(&events[k]);
  // Adds at most one record from beyond the step, the possible next neighbour of the step's last
  // record.
  for (; k < n && events[k].first() < we; ++k) {
    if (fetched(events[k])) {
      out.push_back(&events[k]);
      break;
    }
  }
}

namespace {

// The value text of the first INFO "LABEL" ("" for a bare flag); false
// without the key.
bool label_text(const VCFCache::Event* e, std::string& out) {
  VCFFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next()) {
    // The length test is needed because strncmp over 5 characters would also accept a longer key
    // that begins with LABEL.
    if (it.keyLength != 5 || strncmp(it.key, "LABEL", 5) != 0) continue;
    out = it.value ? std::string(it.value, static_cast<size_t>(it.valueLength)) : std::string();
    return true;
  }
  return false;
}

}  // namespace

void CNVModel::accumulate(Locus begin, Locus end) {
  VMODEL_REQUIRE(is_clone && is_train);
  std::vector<const VCFCache::Event*>& events = stepEvents;
  std::string& text = labelText;
  const GBParams& p = params[0];
  const int nc = classes[0].neutralCN;
  for (size_t i = 0; i < streams->entries.size(); ++i) {
    events.clear();
    fetchStep(i, begin, end, events);
    for (size_t j = 0; j < events.size(); ++j) {
      const VCFCache::Event* e = events[j];
      // Neighbours are in the list for featureRow's sake. Making rows of them here would count
      // them twice, since they belong to adjoining steps.
      if (e->first() < begin) continue;
      if (e->first() >= end) break;
      if (!label_text(e, text)) continue;
      // Higher copy numbers share the top class, so a label of 7 becomes 4. Negative labels are
      // skipped.
      const int cls = std::min(std::stoi(text), 4);
      if (cls < 0) continue;
      // A negative weight marks the row as held out, and rowSet then sends it to the test set.
      float w = static_cast<float>(streams->holdOut ? -streams->entries[i].weight : streams->entries[i].weight);
      // Neutral records are scaled by neutralWeight and gains by gainWeight, while losses keep the
      // entry's weight. At the default 0.05, a neutral record of weight 2 counts as 0.1.
      if (cls == nc)
        w = w * p.neutralWeight;
      else if (cls > nc)
        w = w * p.gainWeight;
      ModelRow row;
      featureRow(i, events, j, row);
      // Packs start and class into one number: start 2000 with class 1 gives 512001, from which
      // rowSet recovers 2000 and the label byte 1. A 32-bit start times 256 stays exact in a
      // double.
      row.push_back(static_cast<double>(static_cast<uint64_t>(e->first()) * 256 + static_cast<uint64_t>(cls)));
      row.push_back(static_cast<double>(w));
      rows[0].push_back(std::move(row));
    }
  }
}

void CNVModel::predict(Locus begin, Locus end) {
  std::vector<const VCFCache::Event*>& events = stepEvents;
  std::vector<double> matrix, probs;
  ModelRow row;
  VariantContext vc;
  const int nc = classes[0].neutralCN;
  for (size_t i = 0; i < streams->entries.size(); ++i) {
    events.clear();
    fetchStep(i, begin, end, events);
    matrix.clear();
    size_t count = 0, width = 0;
    for (size_t j = 0; j < events.size(); ++j) {
      if (events[j]->first() < begin) continue;
      if (events[j]->first() >= end) break;
      featureRow(0, events, j, row);
      width = row.size();
      matrix.insert(matrix.end(), row.begin(), row.end());
      ++count;
    }
    if (count == 0) continue;
    // Checked after the count, so a missing booster is an error only when there is a record to
    // score.
    if (boosters.empty() || !boosters[0].handle)
      throw RuntimeError("Model prediction failed: no model for class " + (classes[0].name.empty() ? std::string("diploid") : classes[0].name));
    boosters[0].predict(matrix, static_cast<int>(count), static_cast<int>(width), 5, probs);
    const VCFHeader& header = *streams->entries[i].header;
    size_t k = 0;
    for (size_t j = 0; j < events.size(); ++j) {
      const VCFCache::Event* e = events[j];
      if (e->first() < begin) continue;
      if (e->first() >= end) break;
      // k advances only for records inside the step. This loop must skip the same records as the
      // one that filled the matrix, or probabilities would go to the wrong record.
      const double* pr = probs.data() + 5 * k++;
      int m = 0;
      // The strict comparison gives a tie to the lower copy number.
      for (int c = 1; c < 5; ++c)
        if (pr[c] > pr[m]) m = c;
      // The neutral copy number comes from the payload, so the range test keeps the index within
      // the five probabilities.
      const double pn = nc >= 0 && nc < 5 ? pr[nc] : 0.0;
      if (m == 2 && pn > threshold) continue;
      TNModel::fillRecord(e, vc, header, true);
      vc.setInfoFloat("ML_PROB", 1 - pr[m]);
      vc.filters.insert(m == 2 ? "MLrejected" : "PASS");
      vc.setInfoInt("CN", m);
      for (int c = 0; c < 5; ++c) vc.setInfoFloat("PROBS", pr[c]);
      const char* gt;
      // With a neutral copy number of 2, class 3 is a <DUP> with 0/1, class 4 a <DUP> with ./.,
      // class 1 a <DEL> with 0/1 and class 0 a <DEL> with 1/1.
      if (m == nc) {
        gt = "0/0";
      } else if (m == nc + 1) {
        vc.alts.emplace_back("<DUP>", 5);
        gt = "0/1";
      } else if (m > nc + 1) {
        vc.alts.emplace_back("<DUP>", 5);
        gt = "./.";
      } else {
        vc.alts.emplace_back("<DEL>", 5);
        gt = m == 0 ? "1/1" : "0/1";
      }
      if (!header.samples.empty()) vc.setFormat(header.samples[0], "GT", "%s", gt);
      vc.setInfo("SVTYPE", "%s", "CNV");
      // Phred scale of the neutral probability: 0.01 gives a quality of 20, so a less likely
      // neutral state scores higher.
      vc.qual = -10 * std::log10(pn);
      if (!streams->write(i, vc)) throw RuntimeError("Failed to write to temp vcf");
    }
  }
}
