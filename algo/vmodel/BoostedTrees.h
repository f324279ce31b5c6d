// The gradient-boosted classifiers of the variant models, shared by the
// somatic model (TNModelGB) and the copy-number model (CNVModel): the
// per-class model (BoosterSlot), the per-class training settings
// (GBParams), and the one training routine of a class (GBTrainer): the row
// split, the LightGBM datasets and booster, early stopping with roll-back,
// the training-log lines and the capture of the model text.
//
// A training row is [features..., key, weight]: key = start * 256 + label
// (the label in the low 8 bits), weight 0 = unused, negative = test row.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

class thread_coop;

using ModelRow = std::vector<double>;
using RowStore = std::deque<ModelRow>;

// One trained classifier: the booster (owned) and the model text, which
// ends with the NUL the library writes.
struct BoosterSlot {
  void* handle = nullptr;
  std::string modelText;
  int numIterations = 0;

  BoosterSlot() = default;
  ~BoosterSlot() { release(); }
  BoosterSlot(BoosterSlot&& o) noexcept;
  BoosterSlot& operator=(BoosterSlot&& o) noexcept;
  BoosterSlot(const BoosterSlot&) = delete;
  BoosterSlot& operator=(const BoosterSlot&) = delete;

  void release();
  // Creates the booster from a model text on the calling thread alone (its
  // OpenMP thread count is restored after); false (no booster) on failure.
  bool load(const std::string& text);
  // Scores rows of cols values (row-major) into out (rows * classes values,
  // zero-filled first) on the calling thread; RuntimeError "Model
  // prediction failed: " and the library's text on failure.
  void predict(const std::vector<double>& matrix, int rows, int cols, int classes, std::vector<double>& out) const;
};

// Per-class training settings. The copy-number model also weighs rows.
struct GBParams {
  std::map<std::string, std::string> boosterParams;  // written in name order
  std::map<std::string, std::string> datasetParams;
  float trainPercent = 0.8f;
  float neutralWeight = 0.05f;
  float gainWeight = 1.0f;

  static std::map<std::string, std::string> defaultDatasetParams();
  // The booster defaults the somatic and copy-number models share (the
  // objective, metrics, learning rate and class settings are their own).
  static std::map<std::string, std::string> commonBoosterParams();
  // "name=value " per entry.
  static std::string text(const std::map<std::string, std::string>& m);
};

// A clone's boosters: one slot per prototype slot, each booster made from
// the prototype's text on the calling thread (OpenMP set to one thread);
// RuntimeError "Failed to load model: " and the library's text when a text
// does not load.
void cloneBoosters(const std::vector<BoosterSlot>& prototype, std::vector<BoosterSlot>& out);
// Releases every booster and empties its text.
void clearBoosters(std::vector<BoosterSlot>& slots);

// Moves every class's rows into out (one store per class), leaving the
// stores empty.
void moveRows(std::vector<RowStore>& from, std::vector<RowStore>& out);
// Moves each class's rows of from to the end of the same class of to,
// leaving from's stores empty.
void appendRows(std::vector<RowStore>& from, std::vector<RowStore>& to);

// Which set a row goes to: -1 none, 0 training, 1 validation, 2 test.
int rowSet(const ModelRow& row, int bound);
// The training bound of the key mod 1001 rule: trainPercent * 1001 in
// single precision, rounded half away from zero (0.8 gives 801).
int splitBound(float trainPercent);

// Sets the calling thread's OpenMP thread count (LightGBM's work started on
// this thread uses that many threads).
void setOmpThreads(int count);
// 1: LightGBM's work on this thread stays on it.
inline void setOmpSingleThread() { setOmpThreads(1); }
// The calling thread's OpenMP thread count (0 when OpenMP is not loaded).
int ompMaxThreads();

// Training of one class, with the evaluation state of the class being
// trained; the log and verbosity belong to the model.
class GBTrainer {
 public:
  // metricSign: metric name -> sign that makes a larger score better.
  GBTrainer(const std::map<std::string, int>& metricSign, std::ostringstream& log, const int& verbose)
      : metricSign(metricSign), log(log), verbose(verbose) {}

  // Trains slot from rows with params ("num_threads" "-1" becomes the pool's
  // worker count, kept in params). RuntimeError on every failure.
  void trainClass(const std::string& className, const RowStore& rows, GBParams& params, BoosterSlot& slot,
                  thread_coop* pool);

  int evalCount = 0;
  std::vector<std::array<char, 256>> evalNameBuffers;
  std::vector<char*> evalNames;
  std::vector<double> evalResults;
  std::vector<double> bestScores;
  std::vector<int> bestIterations;
  std::vector<std::string> bestReports;

 private:
  bool checkEarlyStopping(BoosterSlot& slot, const GBParams& params, int i, bool hasTest);
  std::string evaluateIteration(BoosterSlot& slot, const GBParams& params, int i, bool hasTest);
  void fetchEval(BoosterSlot& slot, int data, const char* failure);

  const std::map<std::string, int>& metricSign;
  std::ostringstream& log;
  const int& verbose;
};
