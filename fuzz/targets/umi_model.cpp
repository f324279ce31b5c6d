// A UMI error-model file (as LocusCollector writes it and Dedup loads it
// from a score-info header or a dump): loaded by name, each model looked up
// for every family size and read flag and applied to one observation of
// each kind, then written and loaded again.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "fuzz/fuzz_util.h"

using namespace UMI_MODEL;

namespace {

void exercise(const UMIErrorModel& g) {
  std::vector<double> v;
  for (int size = 1; size <= 12; ++size)
    for (int flag = 0; flag <= 2; ++flag) {
      const ErrorModel* m = g.getErrorModel(size, flag);
      if (!m || m->dim <= 0) continue;
      v.assign(static_cast<size_t>(m->dim) * 2, 1.0);
      const std::vector<ObsOne> one = {{1, 30}, {-1, 2}, {0, 40}};
      const std::vector<ObsPair> pair = {{1, 30, 1, 20}, {0, 10, 2, 40}};
      if (m->dim == 4) {
        m->applyObs(&one, &pair, v.data());
      } else {
        const std::vector<ObsOne> indel = {{3, 0}, {-2, 0}, {127, 0}};
        const std::vector<ObsPair> ipair = {{1, 0, 1, 0}, {-4, 0, 2, 0}};
        m->applyObs(&indel, &ipair, v.data());
      }
      if (m->trans_matrix) m->applyModel(v.data(), static_cast<int>(v.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("umi.model", data, size);
  const std::string again = fuzzutil::scratchDir() + "/umi.again";
  UMIModelParam param;
  try {
    std::unique_ptr<UMIErrorModel> g(UMIErrorModel::loadModelFile(param, path.c_str()));
    exercise(*g);
    if (!g->empty() && g->saveNow(again.c_str())) {
      std::unique_ptr<UMIErrorModel> back(UMIErrorModel::loadModelFile(param, again.c_str()));
      exercise(*back);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
