// The candidate model of LongReadSV (a LightGBM binary booster over ten
// features of a candidate, kept in a model data file) and its trainer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/sv/LongReadSv/SvCandidate.h"

class CandidateModel {
 public:
  using CandidateData = ::CandidateData;
  struct FeatureRef {
    int32_t index;
    bool categorical;
  };
  static constexpr uint64_t kModelVersion = 20220801;

  CandidateModel();
  ~CandidateModel();
  CandidateModel(const CandidateModel&) = delete;
  CandidateModel& operator=(const CandidateModel&) = delete;

  static std::vector<std::string> allFeatureNames();
  void setFeatures(const std::set<std::string>& names);
  int buildFeatureMatrix(const std::deque<CandidateData>& rows, std::vector<double>& out, bool labelledOnly) const;
  void predict(std::deque<CandidateData>& rows, bool labelledOnly) const;
  void loadModel(const std::string& path);
  void saveModel(const std::string& path) const;

  std::string model_id;
  uint64_t model_version = 0;
  std::vector<FeatureRef> features;
  void* booster = nullptr;
  std::unordered_map<std::string, std::string> other_options;
  // Counts LightGBM prediction calls (for checks).
  mutable int predictCalls = 0;
};

class CandidateModelTrain {
 public:
  // who prefixes messages; debug 2 or more turns verbose reporting on.
  CandidateModelTrain(const std::string& who, int threads, int debug = 0);

  void checkParamFile(const std::string& path);
  void train(const std::string& paramPath, CandidateModel& model, const std::string& outPath);
  bool loadTable(const std::string& path, std::deque<CandidateData>& rows);
  void buildLabels(const std::deque<CandidateData>& rows, std::vector<float>& out, bool labelledOnly) const;
  static double scoreRows(const std::deque<CandidateData>& rows, int32_t count[4]);
  std::string evaluate(void* booster, int iteration, int round, bool hasTest);
  int checkEarlyStopping(void* booster, int iteration, int round, bool hasTest);

  // The parameter texts: "key=value " items in key order.
  static std::string paramText(const std::map<std::string, std::string>& m);

  std::string who;
  int32_t num_threads;
  std::unordered_map<std::string, std::string> hyper_params;
  std::set<std::string> feature_names;
  int32_t verbose = 0;
  FILE* log = stderr;
  std::deque<CandidateData> train_rows, valid_rows, test_rows;
  int32_t eval_count = 0;
  std::vector<char*> eval_names;
  std::vector<char> eval_name_buffer;
  std::vector<double> eval_values;
  std::vector<double> best_score;
  std::vector<int32_t> best_iteration;
  std::vector<std::string> best_report;
  // Training-map parameters (for checks).
  std::map<std::string, std::string> trainParams, datasetParams;
};

// Training-table rows.
extern const char kTableHeader[];
void writeTableRow(const CandidateData& d, FILE* out);
bool parseTableRow(char* line, CandidateData& d);
