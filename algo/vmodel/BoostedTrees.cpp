// Boosted-tree classes: slots, settings, the row split and the training loop.
#include "algo/vmodel/BoostedTrees.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <future>
#include <limits>

#include "algo/vmodel/lightgbm_api.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/saturate.h"

// Trains, loads, copies and applies LightGBM classifiers, one booster per model class. For
// training, a class's rows are split by weight and start position into three matrices, which
// become the datasets of a booster grown one iteration at a time until LightGBM finishes, the tree
// limit is reached or validation stops improving. The result is kept as text beside the live
// handle, because clones rebuild their own boosters from that text. LightGBM's thread use follows
// the calling thread's OpenMP setting, so the helpers here change that setting around the
// library's work.
BoosterSlot::BoosterSlot(BoosterSlot&& o) noexcept
    : handle(o.handle), modelText(std::move(o.modelText)), numIterations(o.numIterations) {
  o.handle = nullptr;
}

BoosterSlot& BoosterSlot::operator=(BoosterSlot&& o) noexcept {
  // Self-assignment would free the booster that is about to be kept, so it is skipped. Otherwise
  // the old booster is freed first and the source's handle is cleared, which leaves a single owner
  // to call LGBM_BoosterFree.
  if (this != &o) {
    release();
    handle = o.handle;
    o.handle = nullptr;
    modelText = std::move(o.modelText);
    numIterations = o.numIterations;
  }
  return *this;
}

// Clears the handle after freeing it, so a second call or the destructor finds nothing to free.
// The model text stays, which is why trainClass and clearBoosters empty it themselves.
void BoosterSlot::release() {
  if (handle) LGBM_BoosterFree(handle);
  handle = nullptr;
}

bool BoosterSlot::load(const std::string& text) {
  release();
  BoosterHandle h = nullptr;
  // The library parses the trees on an OpenMP team of the calling thread;
  // its default size (every processor) would leave that many threads
  // spinning beside the run's workers for a text that one thread reads in
  // a moment.
  const int before = ompMaxThreads();
  setOmpSingleThread();
  const int rc = LGBM_BoosterLoadModelFromString(text.c_str(), &numIterations, &h);
  // Runs before the failure check so that both outcomes restore the count. Without OpenMP, before
  // is 0, and setOmpThreads ignores counts below 1.
  setOmpThreads(before);
  if (rc != 0 || !h) {
    if (h) LGBM_BoosterFree(h);
    return false;
  }
  handle = h;
  return true;
}

// Needs a loaded booster, which CNVModel::predict checks before it calls. The values of one row
// lie together: 3 rows of 5 classes give 15 values, and row 2 starts at index 10.
void BoosterSlot::predict(const std::vector<double>& matrix, int rows, int cols, int classes,
                          std::vector<double>& out) const {
  out.assign(static_cast<size_t>(rows) * static_cast<size_t>(classes), 0.0);
  if (rows == 0) return;
  int64_t len = 0;
  if (LGBM_BoosterPredictForMat(handle, matrix.data(), C_API_DTYPE_FLOAT64, rows, cols, 1, C_API_PREDICT_NORMAL, 0,
                                -1, "nthread=1", &len, out.data()) != 0)
    throw RuntimeError(std::string("Model prediction failed: ") + LGBM_GetLastError());
  // A booster with another class count would shift the values of later rows, so the count the
  // library reports must equal rows * classes.
  if (len != static_cast<int64_t>(out.size()))
    throw RuntimeError("Model prediction failed: " + std::to_string(len) + " values for " + std::to_string(rows) +
                       " rows of " + std::to_string(classes) + " classes");
}

void cloneBoosters(const std::vector<BoosterSlot>& prototype, std::vector<BoosterSlot>& out) {
  out.clear();
  out.resize(prototype.size());
  // load restores the count it finds, which is 1 after this line, so the calling thread stays at
  // one OpenMP thread once cloning is over.
  setOmpSingleThread();
  for (size_t c = 0; c < prototype.size(); ++c) {
    // A prototype slot without text leaves an empty slot at the same index, so slot c still
    // belongs to class c.
    if (prototype[c].modelText.empty()) continue;
    if (!out[c].load(prototype[c].modelText))
      throw RuntimeError(std::string("Failed to load model: ") + LGBM_GetLastError());
  }
}

void clearBoosters(std::vector<BoosterSlot>& slots) {
  for (BoosterSlot& b : slots) {
    b.release();
    b.modelText.clear();
  }
}

std::map<std::string, std::string> GBParams::defaultDatasetParams() {
  return {{"header", "false"},
          {"label_column", "0"},
          {"verbosity", "-1"},
          {"two_round", "true"},
          {"subsample_for_bin", "300000"}};
}

// num_trees and early_stopping_round are also read by GBTrainer, which runs its own boosting loop.
// The "-1" of num_threads is replaced by trainClass before LightGBM sees the text.
std::map<std::string, std::string> GBParams::commonBoosterParams() {
  return {{"boosting", "gbdt"},
          {"num_trees", "10000"},
          {"early_stopping_round", "1000"},
          {"num_leaves", "21"},
          {"feature_fraction", "0.9"},
          {"bagging_freq", "5"},
          {"bagging_fraction", "0.8"},
          {"min_data_in_leaf", "20"},
          {"max_depth", "-1"},
          {"min_child_weight", "10"},
          {"min_split_gain", "0"},
          {"reg_alpha", "0.5"},
          {"reg_lambda", "0.07"},
          {"seed", "2019"},
          {"verbosity", "-1"},
          {"num_threads", "-1"}};
}

void moveRows(std::vector<RowStore>& from, std::vector<RowStore>& out) {
  out.resize(from.size());
  for (size_t c = 0; c < from.size(); ++c) {
    // Clearing first means the swap hands an empty store back to from, whatever out held before.
    out[c].clear();
    out[c].swap(from[c]);
  }
}

void appendRows(std::vector<RowStore>& from, std::vector<RowStore>& to) {
  for (size_t c = 0; c < to.size() && c < from.size(); ++c) {
    // An empty target takes the whole store in one swap. Otherwise the row vectors are moved, not
    // their values copied, and the moved-from rows still occupy the deque until it is cleared.
    if (to[c].empty()) {
      to[c].swap(from[c]);
    } else {
      to[c].insert(to[c].end(), std::make_move_iterator(from[c].begin()), std::make_move_iterator(from[c].end()));
      from[c].clear();
    }
  }
}

std::string GBParams::text(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + v + " ";
  return s;
}

// trainPercent is a fraction. A value of 0.5 gives 500.5, which rounds to 501, so remainders 0 to
// 500 go to training.
int splitBound(float trainPercent) {
  const float product = trainPercent * 1001.0f;
  return static_cast<int>(std::lround(product));
}

// The weight is tested first, so a row with a negative weight is a test row wherever it starts.
// Among positive weights the start alone decides, so rows with the same start share a set and a
// repeated run splits them alike. With bound 801, start 1800 leaves 799 and trains, while start
// 1802 leaves 801 and validates. The row must hold at least the key and the weight.
int rowSet(const ModelRow& row, int bound) {
  const size_t n = row.size();
  const double weight = row[n - 1];
  if (weight == 0) return -1;
  if (weight < 0) return 2;
  const uint64_t start = sat_cast<uint64_t>(row[n - 2]) >> 8;
  return start % 1001 < static_cast<uint64_t>(bound) ? 0 : 1;
}

void setOmpThreads(int count) {
  using Fn = void (*)(int);
  // The symbol is looked up once, in whatever the process has loaded, so this code needs no link
  // to an OpenMP library. If it is not found, the call does nothing.
  static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (fn && count > 0) fn(count);
}

int ompMaxThreads() {
  using Fn = int (*)();
  static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
  return fn ? fn() : 0;
}

namespace {

// One set in LightGBM's form.
struct SetArrays {
  // Row-major: row k starts at k * features, which matches the row-major argument 1 passed to
  // LGBM_DatasetCreateFromMat.
  std::vector<double> matrix;
  std::vector<float> labels;
  std::vector<float> weights;
  int rows() const { return static_cast<int>(labels.size()); }
  void resize(size_t count, size_t features) {
    matrix.resize(count * features);
    labels.resize(count);
    weights.resize(count);
  }
  // Row k of the set from a training row.
  void put(size_t k, const ModelRow& row, size_t features) {
    // Copies the leading features and leaves out the key and weight, which must not become model
    // inputs. Place k must lie below the count given to resize.
    std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(features), matrix.begin() + static_cast<std::ptrdiff_t>(k * features));
    labels[k] = static_cast<float>(sat_cast<uint64_t>(row[row.size() - 2]) & 0xff);
    weights[k] = static_cast<float>(row[row.size() - 1]);
  }
};

// The three sets of the rows, in row order: the split is counted first, then
// chunks of rows are copied on the pool, each to its own places.
void fillSets(const RowStore& rows, int bound, size_t features, thread_coop* pool, SetArrays set[3]) {
  const size_t n = rows.size();
  const size_t workers = pool ? std::max<size_t>(pool->workers.size(), 1) : 1;
  // Gives at least one chunk and at most four per worker. With 10,000 rows and 2 workers it is
  // min(3, 8) = 3 chunks, with bounds 0, 3333, 6666 and 10000.
  const size_t chunks = std::min<size_t>(n / 4096 + 1, workers * 4);
  std::vector<int8_t> which(n);
  // first[c][s] is the place in set s where chunk c starts writing, and first[chunks] holds the
  // totals. If chunk 0 has 5 training and 2 validation rows, first[1] is {5, 2, 0}.
  std::vector<std::array<size_t, 3>> first(chunks + 1, std::array<size_t, 3>{0, 0, 0});
  for (size_t c = 0; c < chunks; ++c) {
    std::array<size_t, 3> at = first[c];
    for (size_t i = n * c / chunks; i < n * (c + 1) / chunks; ++i) {
      which[i] = static_cast<int8_t>(rowSet(rows[i], bound));
      if (which[i] >= 0) ++at[static_cast<size_t>(which[i])];
    }
    first[c + 1] = at;
  }
  for (int s = 0; s < 3; ++s) set[s].resize(first[chunks][static_cast<size_t>(s)], features);
  // Each chunk counts on from its own copy of the starting places, so chunks share no counter, and
  // the row order is the same whichever chunk runs first.
  auto copyChunk = [&](size_t c) {
    std::array<size_t, 3> at = first[c];
    for (size_t i = n * c / chunks; i < n * (c + 1) / chunks; ++i)
      if (which[i] >= 0) set[which[i]].put(at[static_cast<size_t>(which[i])]++, rows[i], features);
  };
  if (!pool || chunks == 1) {
    for (size_t c = 0; c < chunks; ++c) copyChunk(c);
    return;
  }
  std::vector<std::future<void>> done;
  // The tasks refer to copyChunk and, through it, to locals of this function, so they must end
  // before it returns. The index c is copied because the loop changes it.
  for (size_t c = 0; c < chunks; ++c) done.push_back(pool->submit([&copyChunk, c] { copyChunk(c); }));
  wait_each(pool, done);
}

// The datasets of one training, freed on every way out.
struct Datasets {
  DatasetHandle sets[3] = {nullptr, nullptr, nullptr};
  // Covers the exits by exception, where a second throw would end the program, so result codes are
  // ignored. freeAll is the reporting variant; it nulls each handle, which leaves nothing for this
  // destructor.
  ~Datasets() {
    for (DatasetHandle& d : sets)
      if (d) LGBM_DatasetFree(d);
  }
  void freeAll() {
    bool ok = true;
    for (DatasetHandle& d : sets) {
      if (d && LGBM_DatasetFree(d) != 0) ok = false;
      d = nullptr;
    }
    if (!ok) throw RuntimeError("Failed to free datasets");
  }
};

void require(int rc, const char* failure) {
  if (rc != 0) throw RuntimeError(failure);
}

}  // namespace

void GBTrainer::trainClass(const std::string& className, const RowStore& rows, GBParams& params, BoosterSlot& slot,
                           thread_coop* pool) {
  fprintf(stderr, "Start building %s Model.\n", className.c_str());
  if (rows.empty()) throw RuntimeError("No usable training data");
  const size_t n = rows.front().size();
  // The width of the first row stands for the whole store, so every row must have the same number
  // of features before its key and weight.
  const size_t features = n - 2;
  auto threads = params.boosterParams.find("num_threads");
  // The number replaces "-1" before the OpenMP count and the booster text are made, as both read
  // this entry. Without a pool it is 1.
  if (threads != params.boosterParams.end() && threads->second == "-1") {
    char buf[32];
    snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(pool ? pool->workers.size() : 1));
    threads->second = buf;
  }
  // The datasets are built with the same thread count as the booster.
  if (threads != params.boosterParams.end()) setOmpThreads(atoi(threads->second.c_str()));
  const std::string boosterText = GBParams::text(params.boosterParams);
  const std::string datasetText = GBParams::text(params.datasetParams);

  SetArrays set[3];
  fillSets(rows, splitBound(params.trainPercent), features, pool, set);
  if (set[0].rows() == 0) throw RuntimeError("No usable training data");
  // Early stopping needs validation scores. A validation set that is always present also keeps the
  // test set at LightGBM's data index 2, which evaluateIteration relies on.
  if (set[1].rows() == 0) throw RuntimeError("No usable validation data");
  const bool hasTest = set[2].rows() > 0;
  if (verbose) {
    log << "Training set size = " << set[0].rows() << "; validate set size = " << set[1].rows()
        << "; test set size = " << set[2].rows() << "\n";
    log << "Number of features " << features << "\n";
  }

  const int cols = static_cast<int>(features);
  Datasets ds;
  // The old booster must go before LGBM_BoosterCreate writes a new handle into the slot, or it
  // would leak. From that call on the slot owns the new booster, even if a later step throws.
  slot.release();
  slot.modelText.clear();
  slot.numIterations = 0;
  require(LGBM_DatasetCreateFromMat(set[0].matrix.data(), C_API_DTYPE_FLOAT64, set[0].rows(), cols, 1,
                                    datasetText.c_str(), nullptr, &ds.sets[0]),
          "Failed to create training set data");
  require(LGBM_DatasetSetField(ds.sets[0], "weight", set[0].weights.data(), set[0].rows(), C_API_DTYPE_FLOAT32),
          "Model Training: Setting weights for training");
  require(LGBM_DatasetSetField(ds.sets[0], "label", set[0].labels.data(), set[0].rows(), C_API_DTYPE_FLOAT32),
          "Failed to create training set target");
  require(LGBM_BoosterCreate(ds.sets[0], boosterText.c_str(), &slot.handle), "Model initialization.");
  static const char* const kFailures[3][4] = {
      {},
      {"Failed to create validation set data", "Failed to create validation set target",
       "Model Training: Setting weights for validation data", "Add validation data."},
      {"Failed to create test set data", "Failed to create test set target", "Model Training: Setting weights for testing",
       "Add test data."}};
  for (int s = 1; s <= 2; ++s) {
    if (set[s].rows() == 0) continue;
    // The training set is passed as the reference, so these rows are binned with its boundaries,
    // as LightGBM requires of validation data.
    require(LGBM_DatasetCreateFromMat(set[s].matrix.data(), C_API_DTYPE_FLOAT64, set[s].rows(), cols, 1,
                                      datasetText.c_str(), ds.sets[0], &ds.sets[s]),
            kFailures[s][0]);
    require(LGBM_DatasetSetField(ds.sets[s], "label", set[s].labels.data(), set[s].rows(), C_API_DTYPE_FLOAT32),
            kFailures[s][1]);
    require(LGBM_DatasetSetField(ds.sets[s], "weight", set[s].weights.data(), set[s].rows(), C_API_DTYPE_FLOAT32),
            kFailures[s][2]);
    require(LGBM_BoosterAddValidData(slot.handle, ds.sets[s]), kFailures[s][3]);
  }

  evalCount = 0;
  require(LGBM_BoosterGetEvalCounts(slot.handle, &evalCount), "Model Training: Get evaluation metrics.");
  evalNameBuffers.assign(static_cast<size_t>(evalCount), {});
  evalNames.clear();
  // These pointers lead into evalNameBuffers, whose 256 bytes per name match the length passed
  // below. Resizing the buffers would leave the pointers dangling.
  for (auto& b : evalNameBuffers) evalNames.push_back(b.data());
  int names = 0;
  size_t needed = 0;
  require(LGBM_BoosterGetEvalNames(slot.handle, evalCount, &names, 256, &needed, evalNames.data()),
          "Model Training: Get evaluation metrics names.");
  evalResults.assign(static_cast<size_t>(evalCount), 0.0);
  // Starting at minus infinity makes the first finite score an improvement, so a report is stored
  // before the patience can run out.
  bestScores.assign(static_cast<size_t>(evalCount), -std::numeric_limits<double>::infinity());
  bestIterations.assign(static_cast<size_t>(evalCount), 0);
  bestReports.assign(static_cast<size_t>(evalCount), std::string());

  const int numTrees = std::stoi(params.boosterParams["num_trees"]);
  (void)std::stoi(params.boosterParams["early_stopping_round"]);
  int finished = 0;
  for (int i = 0; i < numTrees && !finished; ++i) {
    // LightGBM sets finished when it can add no further split. The loop then ends with neither an
    // evaluation nor a roll-back.
    require(LGBM_BoosterUpdateOneIter(slot.handle, &finished), "Model Training: Error updating.");
    if (!finished) finished = checkEarlyStopping(slot, params, i, hasTest) ? 1 : 0;
  }

  if (verbose) {
    std::vector<double> importance(features, 0.0);
    const char* const kTitles[2] = {"Feature importance by split: ", "Feature importance by gain: "};
    for (int type = 0; type < 2; ++type) {
      LGBM_BoosterFeatureImportance(slot.handle, -1, type, importance.data());
      log << kTitles[type];
      for (double v : importance) log << v << ",";
      log << "\n";
    }
  }

  int64_t length = 0;
  // With a buffer length of 0 the call just reports the size needed, and the second call fills the
  // text. Both come after any roll-back, so dropped trees are not saved.
  LGBM_BoosterSaveModelToString(slot.handle, 0, -1, 0, 0, &length, nullptr);
  slot.modelText.resize(static_cast<size_t>(length));
  LGBM_BoosterSaveModelToString(slot.handle, 0, -1, 0, length, &length, slot.modelText.data());
  ds.freeAll();
}

bool GBTrainer::checkEarlyStopping(BoosterSlot& slot, const GBParams& params, int i, bool hasTest) {
  const int e = std::stoi(params.boosterParams.at("early_stopping_round"));
  const std::string text = evaluateIteration(slot, params, i, hasTest);
  if (text.empty()) return false;
  if (verbose) log << "Early stopping at iteration " << i << ", and the best round is " << i - e << "\n" << text << "\n";
  // Removes the iterations after the best one. With a patience of 1000 and the best score at
  // iteration 250, the stop comes at 1250; of 1251 iterations 251 remain, 0 to 250.
  for (int k = 0; k < e; ++k) require(LGBM_BoosterRollbackOneIter(slot.handle), "Model Training: Error rolling back.");
  return true;
}

void GBTrainer::fetchEval(BoosterSlot& slot, int data, const char* failure) {
  int count = 0;
  evalResults.resize(static_cast<size_t>(std::max(evalCount, 1)));
  require(LGBM_BoosterGetEval(slot.handle, data, &count, evalResults.data()), failure);
  evalCount = count;
}

// Returns an empty string while training should go on, otherwise the stored report of the first
// validation metric that has gone e iterations without improving.
std::string GBTrainer::evaluateIteration(BoosterSlot& slot, const GBParams& params, int i, bool hasTest) {
  const int e = std::stoi(params.boosterParams.at("early_stopping_round"));
  std::string result;
  std::ostringstream iteration;
  auto line = [&](const char* set, int m) {
    std::ostringstream s;
    s << "Iteration:" << i << set << evalNames[static_cast<size_t>(m)] << " : " << evalResults[static_cast<size_t>(m)];
    return s.str();
  };
  auto pass = [&](int data, const char* failure, const char* title, const char* set, bool track) {
    fetchEval(slot, data, failure);
    for (int m = 0; m < evalCount && m < static_cast<int>(evalNames.size()); ++m) {
      const std::string l = line(set, m);
      if (verbose) log << title << l << "\n";
      if (e <= 0) continue;
      iteration << l << "\n";
      // Once one metric has called the stop, the remaining ones are still logged but no longer
      // change their best scores.
      if (!track || !result.empty()) continue;
      auto sign = metricSign.find(evalNames[static_cast<size_t>(m)]);
      if (sign == metricSign.end()) throw RuntimeError("Model Training: Evaluation metrics do not exist.");
      // The sign turns errors into scores: a fall from 0.30 to 0.25 becomes a rise from -0.30 to
      // -0.25. An equal score is no improvement and uses up patience.
      const double score = sign->second * evalResults[static_cast<size_t>(m)];
      const size_t k = static_cast<size_t>(m);
      if (bestScores[k] < score) {
        bestScores[k] = score;
        bestIterations[k] = i;
        bestReports[k] = iteration.str();
      } else if (i - bestIterations[k] >= e) {
        result = bestReports[k];
      }
    }
  };
  if (verbose) pass(0, "Model Training: Get evaluation result.", "Training: ", ", training ", false);
  if (e > 0 || verbose) {
    pass(1, "Model Training: Get evaluation result for validation.", "Validation: ", ", valid ", true);
    // The test set is evaluated for the log alone; with track false it cannot influence when
    // training stops.
    if (hasTest && verbose) pass(2, "Model Training: Get evaluation result.", "Testing: ", ", testing ", false);
  }
  return result;
}
