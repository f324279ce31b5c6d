// The calls of LightGBM's C API that model scoring and training use, with
// the constants they take. The library is the lib_lightgbm.so of the
// PyPI package lightgbm (see algo/CMakeLists.txt).
//
// Every call returns 0 on success and -1 on failure; LGBM_GetLastError then
// gives the text of the last failure of the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef void* BoosterHandle;
typedef void* DatasetHandle;

// Value types of matrices and fields: 32-bit and 64-bit floats.
#define C_API_DTYPE_FLOAT32 (0)
#define C_API_DTYPE_FLOAT64 (1)
// Prediction kind: the transformed model output (class probabilities).
#define C_API_PREDICT_NORMAL (0)

const char* LGBM_GetLastError();

// A booster from the text of a saved model; *out_num_iterations receives the
// number of boosting rounds it holds.
int LGBM_BoosterLoadModelFromString(const char* model_str, int* out_num_iterations, BoosterHandle* out);

int LGBM_BoosterFree(BoosterHandle handle);

// Predicts nrow rows of ncol values (row-major when is_row_major is 1);
// start_iteration 0 and num_iteration -1 use every round; parameter is a
// "key=value" list (for example "num_threads=1"). *out_len receives the
// number of values written to out_result (nrow * classes).
int LGBM_BoosterPredictForMat(BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol,
                              int is_row_major, int predict_type, int start_iteration, int num_iteration,
                              const char* parameter, int64_t* out_len, double* out_result);

// ---- training

// A dataset from nrow rows of ncol values (row-major when is_row_major is 1);
// parameters is a "key=value" list separated by blanks; reference is the
// training set for validation sets, null for a training set.
int LGBM_DatasetCreateFromMat(const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major,
                              const char* parameters, const DatasetHandle reference, DatasetHandle* out);
// Sets a field ("label", "weight") of num_element values of type `type`.
int LGBM_DatasetSetField(DatasetHandle handle, const char* field_name, const void* field_data, int num_element,
                         int type);
int LGBM_DatasetFree(DatasetHandle handle);

int LGBM_BoosterCreate(const DatasetHandle train_data, const char* parameters, BoosterHandle* out);
// Evaluation data index 1, 2, ... in the order added (0 is the training set).
int LGBM_BoosterAddValidData(BoosterHandle handle, const DatasetHandle valid_data);
// One boosting round; *is_finished becomes 1 when no tree can be grown.
int LGBM_BoosterUpdateOneIter(BoosterHandle handle, int* is_finished);
int LGBM_BoosterRollbackOneIter(BoosterHandle handle);
// Number of metric values per evaluation data set.
int LGBM_BoosterGetEvalCounts(BoosterHandle handle, int* out_len);
// The metric names into len buffers of buffer_len bytes each.
int LGBM_BoosterGetEvalNames(BoosterHandle handle, const int len, int* out_len, const size_t buffer_len,
                             size_t* out_buffer_len, char** out_strs);
int LGBM_BoosterGetEval(BoosterHandle handle, int data_idx, int* out_len, double* out_results);
// One value per feature: importance_type 0 split counts, 1 gains;
// num_iteration -1 (or 0) for every round.
int LGBM_BoosterFeatureImportance(BoosterHandle handle, int num_iteration, int importance_type,
                                  double* out_results);
// The model text; *out_len receives its length with the NUL. With a
// buffer_len below that nothing is copied.
int LGBM_BoosterSaveModelToString(BoosterHandle handle, int start_iteration, int num_iteration,
                                  int feature_importance_type, int64_t buffer_len, int64_t* out_len, char* out_str);
}
