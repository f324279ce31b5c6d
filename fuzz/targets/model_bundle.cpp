// A model bundle as an algorithm meets it: the input is the JSON payload,
// sealed with a key pair made for this process, then applied to an
// algorithm's arguments (name check, model identifier, the algorithm's own
// reading of the payload as the repeat caller does it, the stored parameters
// checked against the allow list and spliced in), and read again as a
// parsed model.
#include <stdlib.h>

#include <exception>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcall/hifihp/RepeatUtils.h"
#include "base/modeldata.h"
#include "base/modeldata_json.h"
#include "fuzz/fuzz_util.h"
#include "readdata/filehandle.h"

namespace {

const OptionSet::Entry kOptions[] = {
    {"min_base_qual", 1, 'q', "Minimum base quality"},
    {"annotation", 1, 0, "Annotation"},
    {"skip_dups", 0, 'd', "Skip duplicates"},
    {"output", 1, 'o', "Output"},
    {nullptr, 0, 0, nullptr},
};

class BundleAlgo : public Algo {
 public:
  BundleAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    OptionSet set;
    set.addTable(kOptions);
    applyModelFile(*this, &argc, &argv, set, {"min_base_qual", "annotation", "skip_dups"});
    int c, index = -1;
    while ((c = set.parse(argc, argv, &index)) != -1) {
    }
    set.reset();
  }
  bool loadModel(const std::string& payload) override {
    const nlohmann::json j = nlohmann::json::parse(payload);
    if (!j.is_object()) return true;
    auto it = j.find("repeat_model");
    if (it == j.end()) return true;
    const std::string text = it->get<std::string>();
    MemoryIOHandle h(text.data(), text.size());
    RepeatUtils::Model model;
    return model.load(&h);
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* newEngine(const AlgoContext&) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzzutil::makeModelKeys(), RepeatUtils::fillBaseCode(), true);
  (void)ready;
  const std::string path = fuzzutil::scratchDir() + "/bundle.model";
  if (!save_model_data(path.c_str(), "# fuzz", std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::string model = "--model=" + path, name = "BundleAlgo", output = "out.vcf";
  for (int form = 0; form < 2; ++form) {
    std::string spaced = "--model", q = "-q", qv = "10";
    std::vector<char*> args = {name.data(), q.data(), qv.data()};
    if (form == 0) {
      args.push_back(model.data());
    } else {
      args.push_back(spaced.data());
      args.push_back(const_cast<char*>(path.c_str()));
    }
    args.push_back(output.data());
    args.push_back(nullptr);
    try {
      AlgoContext ctx;
      BundleAlgo algo(ctx, static_cast<int>(args.size()) - 1, args.data());
    } catch (const std::exception&) {
    }
  }
  if (ParsedModel* parsed = load_model_json(path.c_str())) {
    char* text = nullptr;
    if (model_data_get_string(parsed, "algo_param", &text) > 0) free(text);
    model_data_free(parsed);
  }
  return 0;
}
