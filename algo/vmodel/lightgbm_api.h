// The few calls of LightGBM's C API that germline model scoring uses, with
// the two constants they take. The library is the lib_lightgbm.so of the
// PyPI package lightgbm (see algo/CMakeLists.txt).
//
// Every call returns 0 on success and -1 on failure; LGBM_GetLastError then
// gives the text of the last failure of the calling thread.
#pragma once

#include <cstdint>

extern "C" {

typedef void* BoosterHandle;

// Value type of the matrix handed to a prediction: 64-bit floats.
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
}
