// A model data file, alone or as a member of an ar container, opened with no
// key configured: comment lines, base64 text and envelope are read and
// refused without one.
#include <stdlib.h>

#include <exception>
#include <string>

#include "base/modeldata.h"
#include "base/modeldata_json.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsetenv("PELMORIX_MODEL_KEY");
  unsetenv("PELMORIX_MODEL_CERT");
  const std::string path = fuzzutil::writeFile("model.dat", data, size);
  try {
    std::string header, body;
    load_model_data(path.c_str(), header, body);
    load_model_data((path + "/model").c_str(), header, body);
    ParsedModel* model = load_model_json(path.c_str());
    if (model) model_data_free(model);
  } catch (const std::exception&) {
  }
  return 0;
}
