/*
 * Turns tables of structural-variant candidates into numeric matrices, has a LightGBM booster
 * accept or reject each row, and trains, saves and reloads that booster as a JSON model file. Both
 * training and prediction get their columns from the model's feature list, which is stored by name
 * in the file, so a reloaded model sees the columns it was trained on. Training checks the
 * parameter file, loads the tables, builds the data sets, boosts with early stopping, saves, then
 * loads the saved file into a second model and scores the labelled rows with it. Flag 1 marks a
 * negative row and flag 7 a positive one; other flags are unlabelled. A model without a booster
 * accepts every row it is asked about.
 */
#include "algo/sv/LongReadSv/CandidateModel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "algo/algo/JsonLine.h"
#include "algo/vmodel/lightgbm_api.h"
#include "base/exception.h"
#include "base/jsonparse.h"
#include "base/modeldata.h"
#include "readdata/outputfile.h"

namespace {

// The position in this array is the feature's index: fullRow must fill the same slot, and the
// names are written to model files. Renaming or reordering an entry changes how existing files are
// read.
const char* const kFeatureNames[10] = {"type",      "len",       "cnt",        "dp",         "var_pos0",
                                       "var_pos1",  "var_svlen", "var_pos0_r", "var_pos1_r", "var_svlen_r"};
const char kWho[] = "LongReadSV";

// Writes all ten values whatever the feature list holds; v needs room for ten. buildFeatureMatrix
// then picks the slots it wants through FeatureRef::index.
void fullRow(const CandidateData& d, double* v) {
  v[0] = d.type;
  v[1] = d.len;
  v[2] = d.cnt;
  v[3] = d.dp;
  v[4] = d.var_pos0;
  v[5] = d.var_pos1;
  v[6] = d.var_svlen;
  v[7] = d.var_pos0_r;
  v[8] = d.var_pos1_r;
  v[9] = d.var_svlen_r;
}

// The rows a matrix uses, in matrix order.
std::vector<size_t> usedRows(const std::deque<CandidateData>& rows, bool labelledOnly) {
  std::vector<size_t> out;
  if (!labelledOnly) {
    for (size_t i = 0; i < rows.size(); ++i) out.push_back(i);
    return out;
  }
  // All rows with flag 1 come first, then all with flag 7, each group in table order. Flags 7, 1,
  // 3, 7 give the indices 1, 0, 3. CandidateModelTrain::buildLabels emits its labels in this same
  // order, so the two must change together.
  for (int flag : {1, 7})
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].flag == flag) out.push_back(i);
  return out;
}

std::string lgbmError() { return LGBM_GetLastError(); }

}  // namespace

// An empty set selects all ten features. With no booster yet, a fresh model accepts everything.
CandidateModel::CandidateModel() { setFeatures({}); }

// The model owns its booster, whether it came from loadModel or from training.
CandidateModel::~CandidateModel() {
  if (booster) LGBM_BoosterFree(booster);
}

std::vector<std::string> CandidateModel::allFeatureNames() {
  return std::vector<std::string>(std::begin(kFeatureNames), std::end(kFeatureNames));
}

// Columns follow the order of kFeatureNames, not that of the caller: "len,cnt,type" gives type,
// len, cnt. Names not in the table are dropped without a message, so a list of only unknown names
// leaves no feature at all. Only "type" is marked categorical.
void CandidateModel::setFeatures(const std::set<std::string>& names) {
  features.clear();
  for (int i = 0; i < 10; ++i) {
    if (!names.empty() && !names.count(kFeatureNames[i])) continue;
    features.push_back({i, std::strcmp(kFeatureNames[i], "type") == 0});
  }
}

// Fills out row by row, features.size() values per row, and returns the number of rows. With
// labelledOnly the rows are regrouped by flag, so row k of the matrix is not row k of the table;
// usedRows gives the mapping.
int CandidateModel::buildFeatureMatrix(const std::deque<CandidateData>& rows, std::vector<double>& out,
                                       bool labelledOnly) const {
  const std::vector<size_t> used = usedRows(rows, labelledOnly);
  out.clear();
  out.reserve(used.size() * features.size());
  double v[10];
  for (size_t i : used) {
    fullRow(rows[i], v);
    for (const FeatureRef& f : features) out.push_back(v[f.index]);
  }
  return static_cast<int>(used.size());
}

// Sets predict to 0 or 1 on the rows used and leaves it as it was on the others, which matters
// when labelledOnly skips unlabelled rows.
void CandidateModel::predict(std::deque<CandidateData>& rows, bool labelledOnly) const {
  std::vector<double> m;
  const int nRow = buildFeatureMatrix(rows, m, labelledOnly);
  if (nRow == 0) return;
  std::vector<double> out(static_cast<size_t>(nRow), 0.0);
  if (booster) {
    int64_t outLen = 0;
    ++predictCalls;
    const int32_t cols = static_cast<int32_t>(m.size() / static_cast<size_t>(nRow));
    // The argument 1 after cols says the matrix is row-major, as buildFeatureMatrix lays it out.
    // Iterations run from 0 with -1 for no limit, so every tree kept in the booster counts.
    if (LGBM_BoosterPredictForMat(booster, m.data(), C_API_DTYPE_FLOAT64, nRow, cols, 1, C_API_PREDICT_NORMAL, 0, -1,
                                  "num_threads=1", &outLen, out.data()) != 0)
      throw RuntimeError(std::string(kWho) + ": model prediction failed: " + lgbmError());
    // A binary objective yields one probability per row; another count would mean that the model
    // is of a different kind and that out cannot be matched to the rows.
    if (outLen != nRow) throw RuntimeError("Assertion failed: out_len == nRow");
  } else {
    // 1.0 is above the 0.5 threshold below, so without a booster every used row is accepted.
    std::fill(out.begin(), out.end(), 1.0);
  }
  const std::vector<size_t> used = usedRows(rows, labelledOnly);
  // Goes back from matrix order to table order. The comparison is strict: a probability of exactly
  // 0.5 rejects.
  for (size_t k = 0; k < used.size(); ++k) rows[used[k]].predict = out[k] > 0.5 ? 1 : 0;
}

// Fills an empty model from a file. Fields are set as they are read, so after an exception the
// object may be partly filled and should be dropped.
void CandidateModel::loadModel(const std::string& path) {
  // A version other than 0 means the object was already loaded or trained; loading over it would
  // lose the booster it owns.
  if (model_version != 0) throw RuntimeError("Assertion failed: model_version == 0");
  std::string head, body;
  if (!load_model_data(path.c_str(), head, body))
    throw RuntimeError(std::string(kWho) + ": Failed to load the model file.");
  const std::string pre = std::string(kWho) + ": The model file " + path;
  nlohmann::json j;
  try {
    j = parseJsonBounded(body, path);
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(pre + " is corrupted, " + e.what());
  }
  try {
    if (!j.is_object() || !j.contains("model_id")) throw RuntimeError(pre + " is invalid, model_id is missing");
    model_id = j["model_id"].get<std::string>();
    if (const std::string why = model_text_problem(model_id); !why.empty())
      throw RuntimeError(pre + " is invalid, its model_id " + why);
    if (!j.contains("model_version")) throw RuntimeError(pre + " is invalid, model_version is missing");
    const nlohmann::json& v = j["model_version"];
    if (v.is_number_integer()) {
      // A negative integer wraps to a huge unsigned value, -1 to 18446744073709551615, and is then
      // refused as unsupported.
      model_version = v.get<uint64_t>();
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // Converting a double outside the uint64_t range is undefined in C++, so both ends are
      // clamped first. 1.8e19 lies just under 2^64, about 1.845e19. A value such as 1.7 is cut to
      // 1.
      model_version = d <= 0 ? 0 : d >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(d);
    } else {
      model_version = v.get<uint64_t>();  // raises the library's type error
    }
    if (model_version > kModelVersion) {
      char buf[32];
      snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(model_version));
      throw RuntimeError(pre + " version " + buf + " is not supported");
    }
    if (!j.contains("features")) throw RuntimeError(pre + " is invalid, features is missing");
    const std::vector<std::string> names = splitAt(j["features"].get<std::string>(), ',');
    // The names go through a set, so their order in the file and any repeats have no effect on the
    // columns.
    setFeatures(std::set<std::string>(names.begin(), names.end()));
    // The booster text is optional: a file without it is the accept-all model that training writes
    // when it has no training files.
    if (j.contains("LGBM")) {
      const std::string text = j["LGBM"].get<std::string>();
      int iters = 0;
      void* b = nullptr;
      if (LGBM_BoosterLoadModelFromString(text.c_str(), &iters, &b) != 0 || !b)
        throw RuntimeError(pre + " is corrupted, " + lgbmError());
      // Stored only after the load succeeded, so the destructor never frees a handle that was not
      // created.
      booster = b;
    }
    if (j.contains("other_options") && j["other_options"].is_object())
      for (auto it = j["other_options"].begin(); it != j["other_options"].end(); ++it)
        other_options[it.key()] = it.value().get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(pre + " is invalid, " + e.what());
  }
}

// Writes what loadModel reads. Features are saved by name in column order, and the booster is
// included only when there is one.
void CandidateModel::saveModel(const std::string& path) const {
  nlohmann::json j;
  j["model_id"] = model_id;
  j["model_version"] = model_version;
  std::string f;
  for (size_t i = 0; i < features.size(); ++i) {
    if (i) f += ",";
    f += kFeatureNames[features[i].index];
  }
  j["features"] = f;
  if (!other_options.empty()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& kv : other_options) o[kv.first] = kv.second;
    j["other_options"] = o;
  }
  if (booster) {
    int64_t need = 0;
    // The first call has no buffer and only asks for the size, the second fills a buffer of that
    // size.
    if (LGBM_BoosterSaveModelToString(booster, 0, 0, 0, 0, &need, nullptr) != 0)
      throw RuntimeError(std::string(kWho) + ": Failed to save the model to file.: " + lgbmError());
    std::string text(static_cast<size_t>(need), '\0');
    int64_t got = 0;
    if (LGBM_BoosterSaveModelToString(booster, 0, 0, 0, need, &got, text.data()) != 0)
      throw RuntimeError(std::string(kWho) + ": Failed to save the model to file.: " + lgbmError());
    // The size reported includes the terminating NUL, which must not end up inside the JSON
    // string.
    text.resize(std::strlen(text.c_str()));
    j["LGBM"] = text;
    j["ModelType"] = "LGBM";
  }
  char head[128];
  const time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(head, sizeof head, "##Created on %F by Pelmorix Inc\n", &tmv);
  OutputFile out(path);
  if (!save_model_data(out.path().c_str(), head, j.dump())) {
    out.discard();
    throw RuntimeError(std::string(kWho) + ": Failed to save the model to file.");
  }
  // The trainer loads the model back in the same run.
  out.finishNow();
}

// ---------------------------------------------------------------- tables

const char kTableHeader[] =
    "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict";

// Column order must match kTableHeader and the field numbers in parseTableRow. %f keeps six
// decimals, so 0.1234567 comes back from the file as 0.123457.
void writeTableRow(const CandidateData& d, FILE* out) {
  fprintf(out, "%d,%s,%d,%d,", d.flag, d.label.c_str(), d.type, d.len);
  fprintf(out, "%d,%d,", d.cnt, d.dp);
  fprintf(out, "%f,%f,%f,", d.var_pos0, d.var_pos1, d.var_svlen);
  fprintf(out, "%f,%f,%f,", d.var_pos0_r, d.var_pos1_r, d.var_svlen_r);
  fprintf(out, "%d\n", d.predict);
}

// Cuts the line up in place, so its text is changed afterwards. Fewer than 13 fields is an error
// and leaves d untouched; fields beyond the 13th are ignored.
bool parseTableRow(char* line, CandidateData& d) {
  std::vector<char*> f = splitInPlace(line, ',');
  if (f.size() < 13) {
    fprintf(stderr, "parse candidate data failed due to column size %d\n", static_cast<int>(f.size()));
    return false;
  }
  auto i32 = [](const char* s) { return static_cast<int32_t>(strtol(s, nullptr, 10)); };
  d.flag = i32(f[0]);
  d.label = f[1];
  d.type = i32(f[2]);
  d.len = i32(f[3]);
  d.cnt = i32(f[4]);
  d.dp = i32(f[5]);
  d.var_pos0 = strtod(f[6], nullptr);
  d.var_pos1 = strtod(f[7], nullptr);
  d.var_svlen = strtod(f[8], nullptr);
  d.var_pos0_r = strtod(f[9], nullptr);
  d.var_pos1_r = strtod(f[10], nullptr);
  d.var_svlen_r = strtod(f[11], nullptr);
  d.predict = i32(f[12]);
  return true;
}

// ---------------------------------------------------------------- training

namespace {

// The sign turns a metric into a score where higher is better. Both are losses, so a logloss of
// 0.30 scores -0.30 and beats 0.35 at -0.35. A metric added to the training parameters needs an
// entry here, or evaluate throws once early stopping is on.
const std::map<std::string, int>& metricSigns() {
  static const std::map<std::string, int> m = {{"binary_logloss", -1}, {"binary_error", -1}};
  return m;
}

// The only hyper_param keys that reach LightGBM; train ignores others, so a "max_depth" in the
// file leaves the default in place.
const char* const kTunable[] = {"num_trees",    "early_stopping_round", "learning_rate", "num_leaves",
                                "feature_fraction", "bagging_freq",    "bagging_fraction", "seed",
                                "scale_pos_weight"};

// Digits only, within int32.
bool plainInt(const std::string& s) {
  // Ten digits are enough for 2147483647 and keep stoll from overflowing before the range check.
  // "0" and "2147483647" pass; "", "-1", "1e3" and "2147483648" do not.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return std::stoll(s) <= std::numeric_limits<int32_t>::max();
}

struct ParamFile {
  nlohmann::json j;
};

// Frees datasets on every exit path.
struct DatasetGuard {
  // Null means nothing to free. train resets it after freeing a set by hand, which keeps the
  // destructor from freeing it twice.
  void* h = nullptr;
  ~DatasetGuard() {
    if (h) LGBM_DatasetFree(h);
  }
};

}  // namespace

CandidateModelTrain::CandidateModelTrain(const std::string& who, int threads, int debug)
    : who(who), num_threads(threads), verbose(debug >= 2 ? 1 : 0) {}

// Builds the "key=value key=value " text that LightGBM parses, in key order because the map is
// sorted.
std::string CandidateModelTrain::paramText(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& kv : m) out += kv.first + "=" + kv.second + " ";
  return out;
}

namespace {

// A parameter file is a few lines of JSON.
constexpr off_t kMaxParamFileSize = off_t{16} << 20;

// The file type is checked before opening, since opening a named pipe could block and a directory
// would only fail later with a confusing parse error. When stat fails, the open below reports the
// problem.
nlohmann::json readParamFile(const std::string& who, const std::string& path) {
  struct stat st;
  const bool known = stat(path.c_str(), &st) == 0;
  if (known && !S_ISREG(st.st_mode))
    throw RuntimeError(who + ": Model parameter file " + path +
                       (S_ISDIR(st.st_mode) ? " is a directory, not a file" : " is not a regular file"));
  if (known && st.st_size > kMaxParamFileSize)
    throw RuntimeError(who + ": Model parameter file " + path + " is larger than 16 MiB, more than a parameter file holds");
  std::ifstream in(path);
  if (!in) throw RuntimeError(who + ": Model parameter file " + path + " is not readable");
  nlohmann::json j;
  try {
    readJsonLine(in, j);
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(who + ": Failed to parse hyper parameter file " + path + ": " + e.what());
  }
  return j;
}

// The checks shared by checkParamFile and train: required keys, value types
// and the two loop counts.
void checkParams(const std::string& who, const std::string& path, const nlohmann::json& j) {
  // Each key is tested with contains first because operator[] on a const json object requires the
  // key to exist.
  if (!j.is_object() || !j.contains("model_id"))
    throw InvalidArgument(who + ": Missing model_id in Model Parameters File.");
  if (!j.contains("train_data") || !j.contains("valid_data"))
    throw InvalidArgument(who + ": Missing required train_data and valid_data in Model Parameters File.");
  try {
    if (const std::string why = model_text_problem(j["model_id"].get<std::string>()); !why.empty())
      throw InvalidArgument(who + ": Model parameter file " + path + " is invalid, its model_id " + why);
    // The values are fetched only to raise the library's type error here, before tables are loaded
    // and training starts.
    for (const char* k : {"train_data", "valid_data", "test_data", "features"})
      if (j.contains(k)) (void)j[k].get<std::string>();
    for (const char* k : {"hyper_param", "other_options"})
      if (j.contains(k) && j[k].is_object())
        for (auto it = j[k].begin(); it != j[k].end(); ++it) (void)it.value().get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw RuntimeError(who + ": Model parameter file " + path + " is invalid, " + e.what());
  }
  if (j.contains("hyper_param") && j["hyper_param"].is_object())
    for (const char* k : {"num_trees", "early_stopping_round"})
      if (j["hyper_param"].contains(k) && !plainInt(j["hyper_param"][k].get<std::string>()))
        throw InvalidArgument(who + ": invalid " + k + " in Model Parameters File.");
}

}  // namespace

// Runs the same checks as train, so a caller can reject a bad parameter file early. The data files
// it names are not opened.
void CandidateModelTrain::checkParamFile(const std::string& path) {
  const nlohmann::json j = readParamFile(who, path);
  checkParams(who, path, j);
}

// Appends to rows, so the files of a comma-separated list merge into one set. Returns false on a
// wrong header or a last line without a newline; rows read before that point stay in the deque. An
// empty file gives true and no rows.
bool CandidateModelTrain::loadTable(const std::string& path, std::deque<CandidateData>& rows) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument(who + ": can't open signature align file ");
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int lineNo = 0;
  bool ok = true;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[n - 1] != '\n') {
      fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", lineNo, line);
      ok = false;
      break;
    }
    // The newline has to go before the header comparison, which is exact; a header ending in a
    // carriage return does not match.
    line[n - 1] = 0;
    if (lineNo == 0) {
      if (std::strcmp(line, kTableHeader) != 0) {
        fputs("Mismatched header\n", stderr);
        ok = false;
        break;
      }
    } else {
      CandidateData d;
      // A row that is too short is reported by parseTableRow and skipped, and loading goes on.
      if (parseTableRow(line, d)) rows.push_back(std::move(d));
    }
    ++lineNo;
  }
  // getline allocates one buffer and reuses it for all lines, so it is freed once, after the loop.
  free(line);
  return ok;
}

void CandidateModelTrain::buildLabels(const std::deque<CandidateData>& rows, std::vector<float>& out,
                                      bool labelledOnly) const {
  out.clear();
  // Two passes, negatives then positives, to pair each label with its row as ordered by usedRows.
  // Flags 7, 1, 3, 7 give 0, 1, 1.
  if (labelledOnly) {
    for (const CandidateData& d : rows)
      if (d.flag == 1) out.push_back(0.0f);
    for (const CandidateData& d : rows)
      if (d.flag == 7) out.push_back(1.0f);
    return;
  }
  // Without the filter every row gets a label in table order, and any flag other than 1 counts as
  // positive.
  for (const CandidateData& d : rows) out.push_back(d.flag == 1 ? 0.0f : 1.0f);
}

// Returns the share of labelled rows judged wrongly, so 0 is perfect; it is also 0 when no row is
// labelled.
double CandidateModelTrain::scoreRows(const std::deque<CandidateData>& rows, int32_t count[4]) {
  count[0] = count[1] = count[2] = count[3] = 0;
  int n = 0;
  for (const CandidateData& d : rows) {
    if (d.flag != 1 && d.flag != 7) continue;
    ++n;
    // The slots are 0 negative rejected, 1 negative accepted, 2 positive rejected, 3 positive
    // accepted. Counts 90, 10, 5, 45 give 15 / 150 = 0.1.
    ++count[(d.flag == 7 ? 2 : 0) + (d.predict ? 1 : 0)];
  }
  return n ? static_cast<double>(count[1] + count[2]) / n : 0.0;
}

// Returns an empty string while training should go on, and the report of the best iteration once a
// validation metric has not improved for r iterations. An r below 1 turns stopping off and leaves
// only the logging. Data index 0 is the training set, 1 the validation set and 2 the test set,
// following the order in which train adds them.
std::string CandidateModelTrain::evaluate(void* b, int i, int r, bool hasTest) {
  std::ostringstream report;
  int len = 0;
  if (verbose) {
    if (LGBM_BoosterGetEval(b, 0, &len, eval_values.data()) != 0)
      throw RuntimeError(who + ": Model Training: Get evaluation result." + ": " + lgbmError());
    for (int k = 0; k < eval_count; ++k) {
      std::ostringstream l;
      l << "Iteration:" << i << ", training " << eval_names[static_cast<size_t>(k)] << " : "
        << eval_values[static_cast<size_t>(k)] << "\n";
      fprintf(log, "Training: %s", l.str().c_str());
      if (r >= 1) report << l.str();
    }
  }
  std::string result;
  if (r >= 1 || verbose) {
    if (LGBM_BoosterGetEval(b, 1, &len, eval_values.data()) != 0)
      throw RuntimeError(who + ": Model Training: Get evaluation result for validation." + ": " + lgbmError());
    bool stop = false;
    for (int k = 0; k < eval_count; ++k) {
      std::ostringstream l;
      const double value = eval_values[static_cast<size_t>(k)];
      l << "Iteration:" << i << ", valid " << eval_names[static_cast<size_t>(k)] << " : " << value << "\n";
      if (verbose) fprintf(log, "Validation: %s", l.str().c_str());
      if (r < 1) continue;
      report << l.str();
      // The first metric to run out of patience decides; later ones are still logged but no longer
      // update their best values.
      if (stop) continue;
      auto it = metricSigns().find(eval_names[static_cast<size_t>(k)]);
      if (it == metricSigns().end()) throw RuntimeError(who + ": Model Training: Evaluation metrics do not exist.");
      const double score = it->second * value;
      const size_t kk = static_cast<size_t>(k);
      // Only a strict gain counts as progress; an equal score lets the wait go on.
      if (best_score[kk] < score) {
        best_score[kk] = score;
        best_iteration[kk] = i;
        best_report[kk] = report.str();
      } else if (i - best_iteration[kk] >= r) {
        result = best_report[kk];
        stop = true;
      }
    }
  }
  if (hasTest && verbose) {
    if (LGBM_BoosterGetEval(b, 2, &len, eval_values.data()) != 0)
      throw RuntimeError(who + ": Model Training: Get evaluation result." + ": " + lgbmError());
    for (int k = 0; k < eval_count; ++k) {
      std::ostringstream l;
      l << "Iteration:" << i << ", testing " << eval_names[static_cast<size_t>(k)] << " : "
        << eval_values[static_cast<size_t>(k)] << "\n";
      fprintf(log, "Testing: %s", l.str().c_str());
      if (r >= 1) report << l.str();
    }
  }
  return result;
}

// evaluate runs after each iteration, so the wait reaches exactly r when it stops. With r = 1000
// and the best at iteration 400, it stops at 1400 and undoes 1000 iterations, which leaves 0 to
// 400, that is 401 iterations.
int CandidateModelTrain::checkEarlyStopping(void* b, int i, int r, bool hasTest) {
  const std::string best = evaluate(b, i, r, hasTest);
  if (best.empty()) return 0;
  if (verbose)
    fprintf(log, "Early stopping at iteration %d, and the best round is %d\n%s\n", i, i - r, best.c_str());
  for (int k = 0; k < r; ++k)
    if (LGBM_BoosterRollbackOneIter(b) != 0)
      throw RuntimeError(who + ": Model Training: Error rolling back." + ": " + lgbmError());
  return 1;
}

void CandidateModelTrain::train(const std::string& paramPath, CandidateModel& model, const std::string& outPath) {
  datasetParams = {{"header", "false"},           {"label_column", "0"},
                   {"verbosity", "-1"},           {"two_round", "true"},
                   {"subsample_for_bin", "300000"}, {"bin_construct_sample_cnt", "300000"}};
  trainParams = {{"objective", "binary"},
                 {"boosting", "gbdt"},
                 {"metric", "binary_logloss,binary_error"},
                 {"num_trees", "10000"},
                 {"early_stopping_round", "1000"},
                 {"learning_rate", "0.05"},
                 {"num_leaves", "21"},
                 {"feature_fraction", "0.6"},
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
                 {"num_threads", std::to_string(num_threads)},
                 {"scale_pos_weight", "10"},
                 // The model must not depend on the thread count.
                 {"deterministic", "true"},
                 {"force_row_wise", "true"}};
  const nlohmann::json j = readParamFile(who, paramPath);
  // Needed for the saved file, and it also marks the model as used: loadModel on it will now
  // refuse.
  model.model_version = CandidateModel::kModelVersion;
  checkParams(who, paramPath, j);
  if (j.contains("other_options") && j["other_options"].is_object())
    for (auto it = j["other_options"].begin(); it != j["other_options"].end(); ++it)
      model.other_options[it.key()] = it.value().get<std::string>();
  model.model_id = j["model_id"].get<std::string>();
  const std::vector<std::string> trainFiles = splitAt(j["train_data"].get<std::string>(), ',');
  const std::vector<std::string> validFiles = splitAt(j["valid_data"].get<std::string>(), ',');
  // The dummy model has no booster, so it accepts everything. It is saved before the "features"
  // list is applied and keeps the features the model came with.
  if (trainFiles.empty()) {
    fprintf(stdout, "No training data, dump dummy model to %s\n", outPath.c_str());
    fflush(stdout);
    model.saveModel(outPath);
    return;
  }
  std::vector<std::string> testFiles;
  if (j.contains("test_data")) testFiles = splitAt(j["test_data"].get<std::string>(), ',');
  if (j.contains("features")) {
    for (const std::string& s : splitAt(j["features"].get<std::string>(), ',')) feature_names.insert(s);
    model.setFeatures(feature_names);
  }
  if (j.contains("hyper_param") && j["hyper_param"].is_object())
    for (auto it = j["hyper_param"].begin(); it != j["hyper_param"].end(); ++it)
      hyper_params[it.key()] = it.value().get<std::string>();
  for (const std::string& f : trainFiles) loadTable(f, train_rows);
  for (const std::string& f : validFiles) loadTable(f, valid_rows);
  for (const std::string& f : testFiles) loadTable(f, test_rows);
  std::string cat;
  // LightGBM wants column positions in the matrix, so this uses i and not the feature's index in
  // kFeatureNames.
  for (size_t i = 0; i < model.features.size(); ++i)
    if (model.features[i].categorical) cat += (cat.empty() ? "" : ",") + std::to_string(i);
  datasetParams["categorical_feature"] = cat;
  for (const char* k : kTunable) {
    auto it = hyper_params.find(k);
    if (it != hyper_params.end()) trainParams[k] = it->second;
  }
  const size_t cols = model.features.size();
  std::vector<double> trainX, validX, testX;
  std::vector<float> trainY, validY, testY;
  if (!train_rows.empty()) {
    model.buildFeatureMatrix(train_rows, trainX, true);
    buildLabels(train_rows, trainY, true);
  }
  if (!valid_rows.empty()) {
    model.buildFeatureMatrix(valid_rows, validX, true);
    buildLabels(valid_rows, validY, true);
  }
  if (!test_rows.empty()) {
    model.buildFeatureMatrix(test_rows, testX, true);
    buildLabels(test_rows, testY, true);
  }
  // The texts are built only now, after the overrides and the categorical columns have been put
  // into the maps.
  const std::string trainText = paramText(trainParams), dataText = paramText(datasetParams);
  if (verbose) fprintf(stdout, "Params used:\n%s\n%s\n", trainText.c_str(), dataText.c_str());
  // cols is 0 when none of the listed features is known; testing it first also protects the
  // divisions here and below. 300 rows of 4 features make 1200 values, and 1200 / 4 must equal the
  // 300 labels.
  if (cols == 0 || trainY.size() != trainX.size() / cols)
    throw RuntimeError("Assertion failed: train_Y.size() == train_X.size() / cols");
  if (validY.size() != validX.size() / cols)
    throw RuntimeError("Assertion failed: validation_Y.size() == validation_X.size() / cols");
  if (testY.size() != testX.size() / cols)
    throw RuntimeError("Assertion failed: test_Y.size() == test_X.size() / cols");
  auto fail = [&](const char* msg) { return RuntimeError(who + msg + ": " + lgbmError()); };
  // data() of an empty vector may be null, so a set without labelled rows passes this address
  // instead, with a row count of 0.
  static const double kNoRow[10] = {};
  auto makeSet = [&](const std::vector<double>& X, const std::vector<float>& Y, void* ref, DatasetGuard& g,
                     const char* dataMsg, const char* targetMsg) {
    const int32_t rows = static_cast<int32_t>(Y.size());
    if (LGBM_DatasetCreateFromMat(X.empty() ? kNoRow : X.data(), C_API_DTYPE_FLOAT64, rows,
                                  static_cast<int32_t>(cols), 1, dataText.c_str(), ref, &g.h) != 0)
      throw fail(dataMsg);
    if (LGBM_DatasetSetField(g.h, "label", Y.data(), rows, C_API_DTYPE_FLOAT32) != 0) throw fail(targetMsg);
  };
  DatasetGuard trainSet, validSet, testSet;
  const bool hasTest = !test_rows.empty();
  makeSet(trainX, trainY, nullptr, trainSet, ": Failed to create training set data",
          ": Failed to create training set target");
  // The training set is the reference, so validation and test values are binned with the same
  // boundaries; LightGBM requires this for data added to a booster.
  makeSet(validX, validY, trainSet.h, validSet, ": Failed to create validation set data",
          ": Failed to create validation set target");
  if (hasTest)
    makeSet(testX, testY, trainSet.h, testSet, ": Failed to create test set data", ": Failed to create test set target");
  if (model.booster) {
    LGBM_BoosterFree(model.booster);
    model.booster = nullptr;
  }
  if (LGBM_BoosterCreate(trainSet.h, trainText.c_str(), &model.booster) != 0) {
    // Keeps the model's destructor from freeing a handle that was never created.
    model.booster = nullptr;
    throw fail(": Failed to initiate booster");
  }
  if (LGBM_BoosterAddValidData(model.booster, validSet.h) != 0) throw fail(": failed to load validation data to booster");
  if (hasTest && LGBM_BoosterAddValidData(model.booster, testSet.h) != 0)
    throw fail(": failed to load test data to booster");
  if (LGBM_BoosterGetEvalCounts(model.booster, &eval_count) != 0) throw fail(": Model Training: Get evaluation metrics.");
  const size_t ne = static_cast<size_t>(eval_count);
  // One block holds a 256-byte slot per metric and eval_names points into it, so name 1 starts at
  // byte 256. Resizing the block later would leave those pointers dangling.
  eval_name_buffer.assign(ne * 256, 0);
  eval_names.resize(ne);
  for (size_t k = 0; k < ne; ++k) eval_names[k] = eval_name_buffer.data() + 256 * k;
  eval_values.assign(ne, 0);
  // Minus infinity makes the first finite score an improvement, so best_report is filled before
  // any stop can return it.
  best_score.assign(ne, -std::numeric_limits<double>::infinity());
  best_iteration.assign(ne, 0);
  best_report.assign(ne, "");
  int got = 0;
  size_t need = 0;
  if (ne && LGBM_BoosterGetEvalNames(model.booster, eval_count, &got, 256, &need, eval_names.data()) != 0)
    throw fail(": Model Training: Get evaluation metrics names.");
  const int numTrees = std::stoi(trainParams["num_trees"]);
  const int round = std::stoi(trainParams["early_stopping_round"]);
  bool finished = false;
  for (int i = 0; i < numTrees && !finished; ++i) {
    int isFinished = 0;
    if (LGBM_BoosterUpdateOneIter(model.booster, &isFinished) != 0) throw fail(": Model Training: Error updating.");
    // LightGBM sets this when it can find no further split. Training then ends without an
    // early-stopping check, so no iteration is rolled back.
    finished = isFinished != 0;
    if (!finished) finished = checkEarlyStopping(model.booster, i, round, hasTest) != 0;
    if (finished && verbose) {
      std::vector<double> imp(cols, 0.0);
      // -1 takes all iterations and 0 counts how often each feature is used in a split. This is
      // only printed, so a failure is passed over.
      if (LGBM_BoosterFeatureImportance(model.booster, -1, 0, imp.data()) == 0) {
        fputs("Feature importance: ", stdout);
        for (double v : imp) fprintf(stdout, "%g,", v);
        fputc('\n', stdout);
      }
    }
  }
  for (DatasetGuard* g : {&trainSet, &validSet, &testSet})
    if (g->h) {
      const int rc = LGBM_DatasetFree(g->h);
      // Cleared before the result is checked, because the throw below runs the guards'
      // destructors.
      g->h = nullptr;
      if (rc != 0) throw fail(": Failed to free datasets");
    }
  if (!outPath.empty()) {
    fprintf(stdout, "Write out model to %s\n", outPath.c_str());
    fflush(stdout);
    model.saveModel(outPath);
  }
  fprintf(stdout, "Test load model %s\n", outPath.c_str());
  fflush(stdout);
  std::ostringstream msg;
  // A separate model, since the trained one already has a version and cannot load. Scoring through
  // it tests the saved file and not just the booster in memory.
  CandidateModel check;
  check.loadModel(outPath);
  int64_t judged = 0, accepted = 0;
  // predict must run before scoreRows, which reads the predict values it stores. Slots 1 and 3 are
  // the accepted rows, right or wrong.
  auto report = [&](std::deque<CandidateData>& rows, const char* what) {
    check.predict(rows, true);
    int32_t c[4];
    const double s = scoreRows(rows, c);
    judged += c[0] + c[1] + c[2] + c[3];
    accepted += c[1] + c[3];
    msg << "Evaluate on " << what << " score " << s << " matrix " << c[0] << " " << c[1] << " " << c[2] << " " << c[3]
        << "\n";
  };
  report(train_rows, "train_data");
  report(valid_rows, "valid_data");
  if (!test_rows.empty()) report(test_rows, "test_data");
  fputs(msg.str().c_str(), stdout);
  fflush(stdout);
  // A warning only: the model file stays written. With no labelled row there is nothing to judge,
  // so it stays silent.
  if (judged > 0 && accepted == 0)
    fprintf(stderr,
            "%s: warning: the trained model rejects every candidate of its %lld labelled rows, so calls made with it "
            "hold no variant: train on more data (sets under about 5 Mb of contigs are too small) or use the "
            "accept-all model (no training data)\n",
            who.c_str(), static_cast<long long>(judged));
}
