// A partial pileup file of ContaminationModel, merged the way
// `--merge out partial...` reads it (alone and twice), then the depth
// filter and the sample model over the records it gave.
#include <exception>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/ContaminationModel.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = fuzzutil::writeFile("partial.bin", data, size);
  const std::string out = fuzzutil::scratchDir() + "/contamination.tsv";
  AlgoContext ctx;
  ctx.mode = NonTraversal;
  for (int copies : {1, 2}) {
    std::vector<char*> argv{const_cast<char*>("ContaminationModel"), const_cast<char*>("--merge"),
                            const_cast<char*>(out.c_str())};
    for (int i = 0; i < copies; ++i) argv.push_back(const_cast<char*>(in.c_str()));
    try {
      ContaminationModel m(ctx, static_cast<int>(argv.size()), argv.data());
      ContaminationModel::RecordList list = m.tumorList;
      if (list.size() > 2000) list.resize(2000);
      ContaminationModel::depthFilter(list, 0, 0.0, 1e300);
      ContaminationModel::SampleModel model(list);
      (void)model;
    } catch (const std::exception&) {
    }
  }
  return 0;
}
