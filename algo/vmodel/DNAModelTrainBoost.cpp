// DNAModelTrain: hyper-parameters, the LightGBM training of the two
// germline classes from the data files, the stencil and the model file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/DNAModelTrain.h"
#include "algo/vmodel/lightgbm_api.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/jsonparse.h"
#include "base/modeldata.h"
#include "base/saturate.h"

namespace {

using Params = std::map<std::string, std::string>;

// Metric name -> the factor that makes a larger score better.
const std::map<std::string, int> germlineMetricSign = {{"multi_error", -1}, {"multi_logloss", -1}};

// Keys a hyper-parameter file may change in the booster. trainGermlineModels copies no other key
// from the file, and it does so silently, so the objective, class count, metrics, thread count and
// the INDEL overrides stay under the program's control.
const std::set<std::string> kUserSettable = {"early_stopping_round", "num_trees",    "learning_rate",
                                              "num_leaves",           "feature_fraction", "bagging_freq",
                                              "bagging_fraction",     "seed"};

// The shared booster defaults with the germline model's own settings.
Params defaultBoosterParams(int threads) {
  // These are the lowest layer of settings. trainGermlineModels puts the dataset parameters, then
  // the INDEL overrides, then the permitted user values on top, each replacing an equal key.
  Params p = GBParams::commonBoosterParams();
  p["objective"] = "multiclass";
  p["num_class"] = "4";
  // Each metric named here needs an entry in germlineMetricSign, because evaluateIteration throws
  // on a validation metric whose direction it doesn't know.
  p["metric"] = "multi_logloss,multi_error";
  p["learning_rate"] = "0.05";
  p["feature_fraction"] = "0.6";
  p["num_threads"] = std::to_string(threads);
  return p;
}

// Applied to the INDEL class only. None of these keys is in kUserSettable, so a hyper-parameter
// file can't undo them.
const Params kIndelOverrides = {{"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};

// LightGBM's C functions return 0 on success and a nonzero code on failure; this turns the code
// into an exception that names the failed step.
void require(int rc, const char* failure) {
  if (rc != 0) throw RuntimeError(failure);
}

// The date is local time, so the line changes from day to day even when the model text doesn't.
std::string headerLine() {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[256];
  strftime(buf, sizeof buf, "##Created on %F by Pelmorix Inc\n", &t);
  return buf;
}

// A whole text file; false with errno set when it cannot be read.
bool readText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  // A read error in the middle of a file leaves no dependable errno, so EIO is set for callers
  // that print strerror(errno). An empty file is no error and gives an empty text.
  if (in.bad()) {
    errno = EIO;
    return false;
  }
  out = s.str();
  return true;
}

// Reads one weight per line, in row order, and stops at the end of the file or at the first blank
// line. An empty file gives an empty vector, which the trainer takes as "this set has no rows"; a
// file that can't be opened throws.
std::vector<float> readWeightFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw RuntimeError("Model Training: Error loading weights");
  std::vector<float> out;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[0] == '\n') break;
    out.push_back(static_cast<float>(strtod(line, nullptr)));
  }
  // getline allocates and grows this buffer itself, so one free after the loop covers all the
  // lines.
  free(line);
  fclose(f);
  return out;
}

// The training of one class from its six data files.
class GermlineBoosterTrainer {
 public:
  // The argument files points at six consecutive names: rows and weights of train, then of valid,
  // then of test. Set s therefore has its rows at s * 2 and its weights at s * 2 + 1, so the
  // validation weights are files[3]. Without training rows the constructor returns early with no
  // booster, and train() then reports false.
  GermlineBoosterTrainer(const Params& booster, const Params& dataset, const std::string* files, int verbose)
      : verbose(verbose) {
    const std::string boosterText = GBParams::text(booster);
    const std::string datasetText = GBParams::text(dataset);
    if (!booster.count("num_trees") || !booster.count("early_stopping_round"))
      throw RuntimeError("Model Training: Hyperparameters are missing");
    std::vector<float> w[3];
    // All three weight files must exist, even for a set without rows, because readWeightFile
    // throws when it can't open one.
    for (int s = 0; s < 3; ++s) w[s] = readWeightFile(files[s * 2 + 1]);
    numTrees = std::stoi(booster.at("num_trees"));
    earlyStoppingRound = std::stoi(booster.at("early_stopping_round"));
    static const char* const kImport[3] = {"Model Training: Import training data.",
                                           "Model Training: Import validation data.",
                                           "Model Training: Import testing data."};
    static const char* const kWeights[3] = {"Model Training: Setting weights for training",
                                            "Model Training: Setting weights for validation",
                                            "Model Training: Setting weights for testing"};
    DatasetHandle* sets[3] = {&trainSet, &validSet, &testSet};
    for (int s = 0; s < 3; ++s) {
      // An empty set is skipped, since there is nothing to load. Validation and test sets also
      // need the training set, which is why it comes first in the loop.
      if (w[s].empty() || (s > 0 && !trainSet)) continue;
      // Validation and test data are created with the training set as reference so that they share
      // its feature bins; LightGBM can't evaluate a booster on data that was binned differently.
      if (LGBM_DatasetCreateFromFile(files[s * 2].c_str(), datasetText.c_str(), s ? trainSet : nullptr, sets[s]) < 0)
        throw RuntimeError(kImport[s]);
      // The number of weights must equal the number of rows loaded, so the two files of a set have
      // to be written in step.
      require(LGBM_DatasetSetField(*sets[s], "weight", w[s].data(), static_cast<int>(w[s].size()),
                                   C_API_DTYPE_FLOAT32),
              kWeights[s]);
    }
    if (!trainSet) return;
    require(LGBM_BoosterCreate(trainSet, boosterText.c_str(), &booster_), "Model Training: Model Initialization.");
    // The order of these two calls fixes the index used for evaluation: 0 is the training data, 1
    // the first set added, 2 the second. evaluateIteration relies on validation being added before
    // testing.
    if (validSet) require(LGBM_BoosterAddValidData(booster_, validSet), "Model Training: Add validation data.");
    if (testSet) require(LGBM_BoosterAddValidData(booster_, testSet), "Model Training: Add testing data.");
    require(LGBM_BoosterGetNumClasses(booster_, &numClasses), "Model Training: Get number of classes.");
    require(LGBM_BoosterGetEvalCounts(booster_, &evalCount), "Model Training: Get evaluation metrics.");
    nameBuffers.assign(static_cast<size_t>(evalCount), std::vector<char>(256, 0));
    // evalNames holds pointers into nameBuffers, which must therefore not be resized or reassigned
    // after this point. The library writes the names through these pointers.
    for (auto& b : nameBuffers) evalNames.push_back(b.data());
    int got = 0;
    size_t needed = 0;
    require(LGBM_BoosterGetEvalNames(booster_, evalCount, &got, 256, &needed, evalNames.data()),
            "Model Training: Get evaluation metrics names.");
    evalResults.assign(static_cast<size_t>(evalCount), 0.0);
    // Starting at minus infinity lets the first finite score of each metric count as an
    // improvement, so iteration 1 becomes the first best iteration.
    bestScores.assign(static_cast<size_t>(evalCount), -std::numeric_limits<double>::infinity());
    bestIterations.assign(static_cast<size_t>(evalCount), 0);
    bestReports.assign(static_cast<size_t>(evalCount), std::string());
  }

  GermlineBoosterTrainer(const GermlineBoosterTrainer&) = delete;
  GermlineBoosterTrainer& operator=(const GermlineBoosterTrainer&) = delete;

  // Runs up to numTrees boosting rounds and returns false only when there was no training data.
  // The loop ends early when the library reports that it can't split further, or when
  // evaluateIteration returns a report. A round the library declares finished isn't evaluated.
  bool train() {
    if (!booster_) return false;
    const auto begin = std::chrono::steady_clock::now();
    int finished = 0;
    for (int i = 1; i <= numTrees && !finished; ++i) {
      require(LGBM_BoosterUpdateOneIter(booster_, &finished), "Model Training: Error updating.");
      if (!finished) {
        const std::string t = evaluateIteration(i);
        // A non-empty text means that some validation metric has gone earlyStoppingRound rounds
        // without improving. With a limit of 10 and the best score at round 40, rounds 41 to 49 go
        // on, round 50 stops, and the message names 50 - 10 = 40.
        if (!t.empty()) {
          finished = 1;
          if (verbose > 0)
            fprintf(stderr, "Early stopping at iteration %d, the best iteration round is %d\n%s", i,
                    i - earlyStoppingRound, t.c_str());
        }
      }
      // Levels 1 and 2 report every hundredth round and the last one; higher levels report every
      // round.
      if (verbose > 2 || (verbose > 0 && (i % 100 == 0 || finished))) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        fprintf(stderr, "Training: %f seconds elapsed, finished iteration %d \n", s, i);
      }
    }
    return true;
  }

  // Saves the rounds up to the best iteration, so trees added while waiting for an improvement are
  // dropped. Requires a booster, so call it only after train() has returned true.
  std::string modelText() const {
    const int n = bestIteration();
    int64_t length = 0;
    // The first call passes no buffer and only learns the length needed; the second one fills a
    // string of that size.
    require(LGBM_BoosterSaveModelToString(booster_, 0, n, 0, 0, &length, nullptr), "Model Training: Save model.");
    std::string text(static_cast<size_t>(length), '\0');
    require(LGBM_BoosterSaveModelToString(booster_, 0, n, 0, length, &length, text.data()),
            "Model Training: Save model.");
    text.resize(static_cast<size_t>(length));
    return text;
  }

  // The library writes one value per dataset column into split and gain, so features must name
  // every column in the order of the data files. A shorter list would let it write past the end of
  // both vectors.
  void reportFeatureImportance(const char* className, const std::vector<std::string>& features) const {
    if (!booster_ || verbose <= 1) return;
    const int n = bestIteration();
    std::vector<double> split(features.size(), 0.0), gain(features.size(), 0.0);
    // Importance type 0 counts how often a feature is used in a split, and type 1 sums the gain of
    // those splits. Both cover the same rounds that modelText saves.
    require(LGBM_BoosterFeatureImportance(booster_, n, 0, split.data()), "Model Training: Feature importance.");
    require(LGBM_BoosterFeatureImportance(booster_, n, 1, gain.data()), "Model Training: Feature importance.");
    fprintf(stderr, "%s feature importance:\n", className);
    for (size_t i = 0; i < features.size(); ++i)
      fprintf(stderr, "%8.f%16.3f    %s\n", split[i], gain[i], features[i].c_str());
  }

 private:
  // Takes the earliest best round over all metrics: with best rounds 300 and 280 the model keeps
  // 280. Without a validation set the entries stay 0, which LightGBM reads as "use all rounds".
  int bestIteration() const {
    if (bestIterations.empty()) return 0;
    return *std::min_element(bestIterations.begin(), bestIterations.end());
  }

  void fetch(int data, const char* failure) {
    int count = 0;
    require(LGBM_BoosterGetEval(booster_, data, &count, evalResults.data()), failure);
  }

  std::string line(int i, const char* set, int m) const {
    std::ostringstream s;
    s << "Iteration:" << i << set << evalNames[static_cast<size_t>(m)] << " : " << evalResults[static_cast<size_t>(m)];
    return s.str();
  }

  // Evaluates round i and returns an empty string to go on, or the report of the best round to
  // stop. Only validation scores can stop the training; training and test scores are fetched just
  // for the log at verbosity above 2.
  std::string evaluateIteration(int i) {
    std::string result;
    std::string buffer;
    if (verbose > 2) {
      fetch(0, "Model Training: Get evaluation result.");
      for (int m = 0; m < evalCount; ++m) {
        const std::string l = line(i, ", training ", m);
        fprintf(stderr, "Training: %s\n", l.c_str());
        if (earlyStoppingRound > 0) buffer += l + "\n";
      }
    }
    if (validSet && (verbose > 2 || earlyStoppingRound > 0)) {
      fetch(1, "Model Training: Get evaluation result for validation.");
      for (int m = 0; m < evalCount; ++m) {
        const size_t k = static_cast<size_t>(m);
        const std::string l = line(i, ", valid ", m);
        if (verbose > 2) fprintf(stderr, "Training: %s\n", l.c_str());
        if (earlyStoppingRound <= 0) continue;
        buffer += l + "\n";
        // Once one metric has decided to stop, the remaining ones are still logged but no longer
        // change their best scores.
        if (!result.empty()) continue;
        auto sign = germlineMetricSign.find(evalNames[k]);
        if (sign == germlineMetricSign.end()) throw RuntimeError("Model Training: Evaluation metrics do not exist.");
        // The sign turns losses into scores where larger is better: a loss falling from 0.30 to
        // 0.25 is a rise from -0.30 to -0.25.
        const double score = sign->second * evalResults[k];
        // The comparison is strict, so an equal score doesn't count as progress and the waiting
        // rounds keep adding up.
        if (bestScores[k] < score) {
          bestScores[k] = score;
          bestIterations[k] = i;
          // Keeps the lines gathered so far in this round, up to and including this metric, as the
          // text to show if this round proves to be the best.
          bestReports[k] = buffer;
        } else if (i - bestIterations[k] >= earlyStoppingRound) {
          result = bestReports[k];
        }
      }
    }
    if (testSet && verbose > 2) {
      // The test set follows the validation set when there is one.
      fetch(validSet ? 2 : 1, "Model Training: Get evaluation result.");
      for (int m = 0; m < evalCount; ++m) {
        const std::string l = line(i, ", testing ", m);
        fprintf(stderr, "Training: %s \n", l.c_str());
        if (earlyStoppingRound > 0) buffer += l + "\n";
      }
    }
    return result;
  }

  // The library's handles, released also when the construction fails.
  struct Handles {
    BoosterHandle booster = nullptr;
    DatasetHandle sets[3] = {nullptr, nullptr, nullptr};
    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
      // The booster goes first because it refers to the datasets it was created with.
      if (booster) LGBM_BoosterFree(booster);
      for (DatasetHandle d : sets)
        if (d) LGBM_DatasetFree(d);
    }
  } handles;
  // References into handles, so the library fills the owning fields directly. They must be
  // declared after handles, and they are one reason the trainer must not be copied.
  BoosterHandle& booster_ = handles.booster;
  DatasetHandle& trainSet = handles.sets[0];
  DatasetHandle& validSet = handles.sets[1];
  DatasetHandle& testSet = handles.sets[2];
  int numTrees = 0, earlyStoppingRound = 0, numClasses = 0, verbose = 0;
  std::vector<std::vector<char>> nameBuffers;
  std::vector<char*> evalNames;
  int evalCount = 0;
  std::vector<double> evalResults;
  std::vector<double> bestScores;
  std::vector<int> bestIterations;
  std::vector<std::string> bestReports;
};

}  // namespace

// ---------------------------------------------------------------- hyper-parameters

void DNAModelTrain::loadHyperParams(const std::string& path) {
  if (path.empty()) throw RuntimeError(name + ": no hyper parameter file: give one with --hyper_param (-h)");
  std::ifstream in(path);
  if (!in) throw RuntimeError(name + ": Hyper parameter file " + path + " is not readable");
  const std::string failed = name + ": Failed to parse hyper parameter file " + path + ": ";
  nlohmann::json j;
  try {
    j = parseJsonBounded(in, path);
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(failed + e.what());
  }
  if (!j.is_object()) throw RuntimeError(failed + "not a JSON object");
  // Top-level members apply to both classes and are stored first, so that the "SNP" and "INDEL"
  // objects can override them. For {"seed": 1, "SNP": {"seed": 2}} SNP gets 2 and INDEL gets 1.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "SNP" || it.key() == "INDEL") continue;
    // dump() keeps values as JSON text, so a number written as a string retains its quotes.
    // checkHyperParams then rejects it for the keys it checks, since no digits can be read at the
    // start.
    snpHyperParams[it.key()] = it.value().dump();
    indelHyperParams[it.key()] = it.value().dump();
  }
  for (const auto& [member, map] : {std::make_pair("SNP", &snpHyperParams), std::make_pair("INDEL", &indelHyperParams)}) {
    auto m = j.find(member);
    if (m == j.end()) continue;
    if (!m->is_object()) throw RuntimeError(failed + "not a JSON object");
    for (auto it = m->begin(); it != m->end(); ++it) (*map)[it.key()] = it.value().dump();
  }
}

// Checks ranges only for the keys listed here; others, such as seed, pass unchecked. Each bad
// value is printed before the single exception at the end, so a user sees all of them in one run.
void DNAModelTrain::checkHyperParams(const HyperParams& map) const {
  static const std::set<std::string> kPositive = {"num_trees", "num_leaves", "early_stopping_round"};
  static const std::set<std::string> kFraction = {"learning_rate", "feature_fraction", "bagging_fraction"};
  bool bad = false;
  for (const auto& [key, v] : map) {
    bool ok = true;
    if (kPositive.count(key) || key == "bagging_freq") {
      char* end = nullptr;
      errno = 0;
      const long n = strtol(v.c_str(), &end, 0);
      // Zero is valid for bagging_freq, where LightGBM takes it as bagging switched off; the
      // counts must be at least 1.
      const long low = key == "bagging_freq" ? 0 : 1;
      // The upper limit matters because the trainer reads the tree count and the stopping round
      // with std::stoi, which throws on values beyond int.
      ok = end != v.c_str() && errno != ERANGE && n >= low && n <= INT_MAX;
    } else if (kFraction.count(key)) {
      char* end = nullptr;
      const double d = strtod(v.c_str(), &end);
      ok = end != v.c_str() && d > 0 && d <= 1;
    }
    if (!ok) {
      fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), v.c_str());
      bad = true;
    }
  }
  if (bad) throw InvalidArgument(name + ": Please double check the hyperparameters defined in json file");
}

// ---------------------------------------------------------------- training

std::string DNAModelTrain::categoricalFeatureList(int kind) const {
  std::string s;
  for (int c : modelData.spec(kind).categoricalColumns()) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s;
}

// The order must match the columns of the data rows, since reportFeatureImportance pairs names and
// values by position. Expressions get the prefix "=", or "=@" when their index is listed in
// atPositions.
std::vector<std::string> DNAModelTrain::columnNames(int kind) const {
  const DNAModelData::FeatureSpec& s = modelData.spec(kind);
  std::vector<std::string> out;
  for (const DNAModelData::FeatureRef& f : s.selected) out.push_back(f.name);
  for (size_t k = 0; k < s.expressions.size(); ++k) {
    const bool at = std::find(s.atPositions.begin(), s.atPositions.end(), static_cast<int>(k)) != s.atPositions.end();
    out.push_back((at ? "=@" : "=") + s.expressions[k]);
  }
  return out;
}

// Needs the hyper-parameters, the stencil and the finished data files, because it reads the files
// by name and adds the models to the modelJson that the stencil loading filled. A class without
// training rows is left out; only when both are missing does the run fail.
void DNAModelTrain::trainGermlineModels() {
  const int threads = ctx->pool ? static_cast<int>(ctx->pool->workers.size()) : 1;
  // The library's work on this thread, the loading of the data files
  // included, uses the booster's thread count.
  setOmpThreads(threads);
  Params dataset = GBParams::defaultDatasetParams();
  static const char* const kNames[2] = {"SNP", "INDEL"};
  for (int kind = 0; kind < 2; ++kind) {
    dataset["categorical_feature"] = categoricalFeatureList(kind);
    Params booster = defaultBoosterParams(threads);
    // The booster gets the dataset parameters too, so that both calls see the same settings.
    for (const auto& [k, v] : dataset) booster[k] = v;
    if (kind == 1)
      for (const auto& [k, v] : kIndelOverrides) booster[k] = v;
    for (const auto& [k, v] : kind == 0 ? snpHyperParams : indelHyperParams)
      if (kUserSettable.count(k)) booster[k] = v;
    // Passes the address of the class's first name, and the trainer reads on from there: SNP uses
    // entries 0 to 5, INDEL 6 to 11. This depends on the order that fileIndex defines.
    GermlineBoosterTrainer trainer(booster, dataset, &dataFiles[static_cast<size_t>(fileIndex(kind, 0, 0))],
                                   verbose);
    if (!trainer.train()) continue;
    trainer.reportFeatureImportance(kNames[kind], columnNames(kind));
    modelJson[std::string(kNames[kind]) + "_model"] = trainer.modelText();
  }
  if (!modelJson.contains("SNP_model") && !modelJson.contains("INDEL_model"))
    throw RuntimeError("Model Training: empty data");
  writeGermlineModel();
}

// ---------------------------------------------------------------- payload

void DNAModelTrain::loadGermlineStencil(const std::string& path, std::string& id) {
  // Checks the stencil and copies its identity, parameters, version and feature lists into
  // modelJson, the object later written as the model. JSON type errors become a "corrupted"
  // message, while missing members and unsupported versions have messages of their own.
  std::string head, body;
  if (path.empty()) throw RuntimeError(name + ": no model stencil: give one with --model (-m)");
  if (!load_model_data(path.c_str(), head, body)) throw RuntimeError(name + ": Failed to load model file " + path);
  try {
    const nlohmann::json j = parseJsonBounded(body, path);
    if (!j.is_object() || !j.contains("model_ID") || !j.contains("algo_name") || !j.contains("algo_param"))
      throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    id = j["model_ID"].get<std::string>();
    if (const std::string why = model_text_problem(id); !why.empty())
      throw RuntimeError(name + ": The model file " + path + " is invalid, its model_ID " + why);
    modelJson["model_ID"] = j["model_ID"];
    modelJson["algo_name"] = j["algo_name"];
    modelJson["algo_param"] = j["algo_param"];
    // An absent or null model_params is accepted. Its values must be strings; get throws on
    // anything else, which the handler below reports as a corrupted file.
    if (auto mp = j.find("model_params"); mp != j.end() && !mp->is_null())
      for (auto it = mp->begin(); it != mp->end(); ++it) modelParams[it.key()] = it.value().get<std::string>();
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [k, v] : modelParams) params[k] = v;
    modelJson["model_params"] = params;
    // A stencil without model_version ends up as version 0, not as the default kMaxVersion.
    modelVersion = 0;
    if (auto v = j.find("model_version"); v != j.end()) {
      uint64_t version;
      // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
      if (v->is_number_unsigned())
        version = v->get<uint64_t>();
      else if (v->is_number_integer())
        version = static_cast<uint64_t>(v->get<int64_t>());
      else if (v->is_number_float())
        version = sat_cast<uint64_t>(v->get<double>());
      else
        version = v->get<uint64_t>();  // the library's type error
      if (version > kMaxVersion) {
        char number[32];
        snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(version));
        throw RuntimeError(name + ": The model file " + path + " version " + number + " is not supported");
      }
      modelVersion = version;
    }
    modelJson["model_version"] = modelVersion;
    if (j.contains("SNP_features")) snpFeatures = j["SNP_features"].get<std::vector<std::string>>();
    if (j.contains("INDEL_features")) indelFeatures = j["INDEL_features"].get<std::vector<std::string>>();
    modelJson["SNP_features"] = snpFeatures;
    modelJson["INDEL_features"] = indelFeatures;
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(name + ": The model file " + path + " is corrupted: " + e.what());
  }
}

// Opens the output and writes the text, but doesn't call finish(); writeGermlineModel does that
// itself. When opening fails, the detailed reason goes to stderr and the exception carries the
// general message.
void DNAModelTrain::saveModel(const std::string& text) {
  const std::string failed = name + ": Failed to save the model to file.";
  try {
    modelOutput.open(output);
  } catch (const RuntimeError& e) {
    fprintf(stderr, "%s", e.what());
    throw RuntimeError(failed);
  }
  if (!save_model_data(modelOutput.path().c_str(), headerLine(), text)) {
    // Drops the output after a failed write, before the exception leaves.
    modelOutput.discard();
    throw RuntimeError(failed);
  }
}

void DNAModelTrain::writeGermlineModel() {
  saveModel(modelJson.dump());
  modelOutput.finish();
}

void DNAModelTrain::generateGermlineModel(const nlohmann::json& params, const std::string& path) {
  const std::string corrupted = name + ": The parameter file " + path + " is corrupted: ";
  if (!params.is_object()) throw RuntimeError(corrupted + "not a JSON object");
  nlohmann::json out = nlohmann::json::object();
  try {
    // A missing identity member is written as null, whereas the optional members below are left
    // out. The contains test is needed because operator[] on a const JSON object must not be used
    // with an absent key.
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
      out[key] = params.contains(key) ? params[key] : nlohmann::json();
    for (const char* key : {"model_params", "SNP_features", "INDEL_features"})
      if (params.contains(key)) out[key] = params[key];
    // The version is set here regardless of any model_version in the parameter file.
    out["model_version"] = kMaxVersion;
    for (const char* key : {"SNP_model", "INDEL_model"}) {
      if (!params.contains(key)) continue;
      // In the parameter file these members hold the path of a LightGBM text file; the output
      // holds the file's content under the same key.
      const std::string file = params[key].get<std::string>();
      std::string text;
      if (!readText(file, text))
        throw RuntimeError(name + ": Failed to read model file " + file + ": " + strerror(errno));
      out[key] = text;
    }
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(corrupted + e.what());
  }
  saveModel(out.dump());
}
