// LightGBM loaded with dlopen, and the forwarding functions of
// lightgbm_api.h.
#include "algo/vmodel/lightgbm_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#ifndef PELMORIX_LIGHTGBM_LIBRARY
#error "PELMORIX_LIGHTGBM_LIBRARY (the path of lib_lightgbm.so) is set by algo/CMakeLists.txt"
#endif

// Every call but LGBM_GetLastError: its name after "LGBM_", its parameter
// list and the arguments that pass them on. All return int.
#define PELMORIX_LGBM_CALLS(X)                                                                                        \
  X(BoosterLoadModelFromString, (const char* model_str, int* out_num_iterations, BoosterHandle* out),                  \
    (model_str, out_num_iterations, out))                                                                              \
  X(BoosterFree, (BoosterHandle handle), (handle))                                                                     \
  X(BoosterPredictForMat,                                                                                              \
    (BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major,              \
     int predict_type, int start_iteration, int num_iteration, const char* parameter, int64_t* out_len,                \
     double* out_result),                                                                                              \
    (handle, data, data_type, nrow, ncol, is_row_major, predict_type, start_iteration, num_iteration, parameter,       \
     out_len, out_result))                                                                                             \
  X(BoosterSaveModelToString,                                                                                          \
    (BoosterHandle handle, int start_iteration, int num_iteration, int feature_importance_type, int64_t buffer_len,    \
     int64_t* out_len, char* out_str),                                                                                 \
    (handle, start_iteration, num_iteration, feature_importance_type, buffer_len, out_len, out_str))                   \
  X(DatasetCreateFromMat,                                                                                              \
    (const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major, const char* parameters,            \
     const DatasetHandle reference, DatasetHandle* out),                                                               \
    (data, data_type, nrow, ncol, is_row_major, parameters, reference, out))                                           \
  X(DatasetSetField,                                                                                                   \
    (DatasetHandle handle, const char* field_name, const void* field_data, int num_element, int type),                 \
    (handle, field_name, field_data, num_element, type))                                                               \
  X(DatasetFree, (DatasetHandle handle), (handle))                                                                     \
  X(DatasetCreateFromFile,                                                                                             \
    (const char* filename, const char* parameters, const DatasetHandle reference, DatasetHandle* out),                 \
    (filename, parameters, reference, out))                                                                            \
  X(BoosterCreate, (const DatasetHandle train_data, const char* parameters, BoosterHandle* out),                       \
    (train_data, parameters, out))                                                                                     \
  X(BoosterAddValidData, (BoosterHandle handle, const DatasetHandle valid_data), (handle, valid_data))                 \
  X(BoosterGetNumClasses, (BoosterHandle handle, int* out_len), (handle, out_len))                                     \
  X(BoosterGetEvalCounts, (BoosterHandle handle, int* out_len), (handle, out_len))                                     \
  X(BoosterGetEvalNames,                                                                                               \
    (BoosterHandle handle, const int len, int* out_len, const size_t buffer_len, size_t* out_buffer_len,               \
     char** out_strs),                                                                                                 \
    (handle, len, out_len, buffer_len, out_buffer_len, out_strs))                                                      \
  X(BoosterGetEval, (BoosterHandle handle, int data_idx, int* out_len, double* out_results),                           \
    (handle, data_idx, out_len, out_results))                                                                          \
  X(BoosterUpdateOneIter, (BoosterHandle handle, int* is_finished), (handle, is_finished))                             \
  X(BoosterRollbackOneIter, (BoosterHandle handle), (handle))                                                          \
  X(BoosterFeatureImportance,                                                                                          \
    (BoosterHandle handle, int num_iteration, int importance_type, double* out_results),                               \
    (handle, num_iteration, importance_type, out_results))

namespace {

// The library's entry points; all null until it is loaded.
struct Table {
  // Kept out of the call list because it returns text instead of a status, and so needs a
  // different fallback when the library is absent.
  const char* (*GetLastError)() = nullptr;
// Turns each list entry into a function pointer member: the BoosterFree entry becomes
// int(*BoosterFree)(BoosterHandle handle) = nullptr. The args column is not used here. Since the
// lookups and the forwarding functions are generated from the same list, a new call needs only one
// new entry there.
#define PELMORIX_LGBM_FIELD(name, params, args) int(*name) params = nullptr;
  PELMORIX_LGBM_CALLS(PELMORIX_LGBM_FIELD)
#undef PELMORIX_LGBM_FIELD
};

// Written only inside the call_once below and read only after it has completed, so readers need no
// lock.
Table g_table;
// Why the library is not loaded (set once, before g_once completes).
std::string g_loadError;
// Shared by load_lightgbm and table, so the library is opened at most once and whichever comes
// first decides on the wait policy. A failed load returns normally and also counts as done: there
// is no second attempt, and later calls keep reporting the same error.
std::once_flag g_once;

// F is deduced from the table member. dlsym returns an untyped address, so the compiler cannot
// compare the parameter list with the library; an entry in the call list has to match the LightGBM
// C API exactly.
template <typename F>
bool lookup(void* lib, const char* symbol, F& to) {
  to = reinterpret_cast<F>(dlsym(lib, symbol));
  if (!to) g_loadError = std::string("LightGBM library " PELMORIX_LIGHTGBM_LIBRARY " lacks ") + symbol;
  return to != nullptr;
}

void openLibrary(bool choosePolicy) {
  const char* const kPolicy = "OMP_WAIT_POLICY";
  // A policy that the user has already set in the environment is left alone, and is also not
  // removed afterwards.
  const bool set = choosePolicy && getenv(kPolicy) == nullptr;
  // The variable has to be in place before dlopen, because loading the library can bring in the
  // OpenMP runtime with it.
  if (set) setenv(kPolicy, "passive", 1);
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  // The handle is not closed, since the pointers in g_table are valid only while the library stays
  // loaded.
  void* lib = dlopen(PELMORIX_LIGHTGBM_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  // The message is fetched right away because a later call of the dl functions can clear or
  // replace it.
  const char* why = lib ? nullptr : dlerror();
  // The OpenMP runtime read its settings when it was loaded.
  if (set) unsetenv(kPolicy);
  if (!lib) {
    g_loadError = std::string("cannot load LightGBM: ") + (why ? why : PELMORIX_LIGHTGBM_LIBRARY);
    return;
  }
  // Symbols are collected in a local table, so a partly filled one never reaches g_table.
  Table t;
  bool ok = lookup(lib, "LGBM_GetLastError", t.GetLastError);
// The && stops at the first missing symbol, so the error text names that one and is not
// overwritten by later ones. If LGBM_BoosterFree is missing, the message ends in "lacks
// LGBM_BoosterFree" and no further lookup runs.
#define PELMORIX_LGBM_LOOKUP(name, params, args) ok = ok && lookup(lib, "LGBM_" #name, t.name);
  PELMORIX_LGBM_CALLS(PELMORIX_LGBM_LOOKUP)
#undef PELMORIX_LGBM_LOOKUP
  // A library without one of them is not used at all.
  if (ok) g_table = t;
}

// Loads the library on first use, leaving the environment as it is. Threads that arrive during the
// load wait in call_once until it has ended.
const Table& table() {
  std::call_once(g_once, [] { openLibrary(false); });
  return g_table;
}

}  // namespace

// Has an effect only before the first LGBM_ call of the process; after that the flag is used up
// and the policy is no longer chosen. It changes the environment for a moment, so call it before
// starting threads that may read the environment.
void load_lightgbm() {
  std::call_once(g_once, [] { openLibrary(true); });
}

const char* LGBM_GetLastError() {
  const Table& t = table();
  // After a failed load this gives the reason for the failure, so a caller that received -1 can
  // report it in the same way as an error from LightGBM. The pointer stays valid because
  // g_loadError does not change once loading has ended.
  return t.GetLastError ? t.GetLastError() : g_loadError.c_str();
}

// Defines the public function for one list entry. The result -1 is also LightGBM's own failure
// status, so callers need no separate check for a missing library. As the table is filled
// completely or not at all, either every call is forwarded or every call returns -1.
#define PELMORIX_LGBM_FORWARD(name, params, args) \
  int LGBM_##name params {                        \
    const Table& t = table();                     \
    return t.name ? t.name args : -1;             \
  }
// For BoosterFree this produces LGBM_BoosterFree(BoosterHandle handle), which calls
// t.BoosterFree(handle) when the pointer is set.
PELMORIX_LGBM_CALLS(PELMORIX_LGBM_FORWARD)
#undef PELMORIX_LGBM_FORWARD
