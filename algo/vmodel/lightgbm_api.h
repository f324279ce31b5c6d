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

// The model text of rounds [start_iteration, start_iteration +
// num_iteration) (num_iteration <= 0: all); *out_len receives the length
// needed including the NUL, and at most buffer_len bytes are written.
int LGBM_BoosterSaveModelToString(BoosterHandle handle, int start_iteration, int num_iteration,
                                  int feature_importance_type, int64_t buffer_len, int64_t* out_len, char* out_str);

// A dataset from a dense matrix; reference: the dataset whose bin mappers
// to reuse (validation sets), or null.
int LGBM_DatasetCreateFromMat(const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major,
                              const char* parameters, const DatasetHandle reference, DatasetHandle* out);
// Sets a field ("label": float32 values, one per row).
int LGBM_DatasetSetField(DatasetHandle handle, const char* field_name, const void* field_data, int num_element,
                         int type);
int LGBM_DatasetFree(DatasetHandle handle);
// A dataset from a text file (CSV, TSV or LibSVM, told by its content) read
// with the parameter text; reference as for a matrix.
int LGBM_DatasetCreateFromFile(const char* filename, const char* parameters, const DatasetHandle reference,
                               DatasetHandle* out);

int LGBM_BoosterCreate(const DatasetHandle train_data, const char* parameters, BoosterHandle* out);
int LGBM_BoosterAddValidData(BoosterHandle handle, const DatasetHandle valid_data);
// Number of classes of the booster's objective.
int LGBM_BoosterGetNumClasses(BoosterHandle handle, int* out_len);
// Number of evaluation metrics.
int LGBM_BoosterGetEvalCounts(BoosterHandle handle, int* out_len);
// Names of the metrics into len buffers of buffer_len bytes each.
int LGBM_BoosterGetEvalNames(BoosterHandle handle, const int len, int* out_len, const size_t buffer_len,
                             size_t* out_buffer_len, char** out_strs);
// Metric values on data set data_idx (0 training, then the validation sets
// in the order added).
int LGBM_BoosterGetEval(BoosterHandle handle, int data_idx, int* out_len, double* out_results);
// One boosting round; *is_finished is 1 when no further split can be made.
int LGBM_BoosterUpdateOneIter(BoosterHandle handle, int* is_finished);
int LGBM_BoosterRollbackOneIter(BoosterHandle handle);
// Per-feature importance over num_iteration rounds (-1: all); type 0 split
// counts, 1 gains.
int LGBM_BoosterFeatureImportance(BoosterHandle handle, int num_iteration, int importance_type,
                                  double* out_results);
}
