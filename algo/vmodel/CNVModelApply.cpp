// CNVModelApply: options, header, model loading and checks, engines and
// parts.
#include "algo/vmodel/CNVModelApply.h"

#include <algorithm>
#include <cstdlib>

#include "algo/algo/OptionSet.h"
#include "algo/vmodel/CNVModelLoad.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/modeldata.h"

namespace {

// Reads the options, opens the call VCF, declares the header lines that scoring fills in, opens
// the output and loads the model. Each engine then scores with a model that carries the run's
// threshold, and merge() appends the engine's result to the one output writer. The stream set ties
// these together: it holds raw pointers to the header, cache and writer owned here, so it is
// filled after they exist and before the model is loaded on it.
const OptionSet::Entry kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {"emit_conf", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<CNVModelApply> builder("CNVModelApply");

}  // namespace

CNVModelApply::CNVModelApply(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet set;
  set.addTable(kOptions);
  if (printHelp(set, usageText("-r reference.fasta [driver_options]",
                               "[algo_options] --vcf/v input.vcf \\\n        --model/-m model.file output.vcf ")))
    return;
  commandLine = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
  int index = 0;
  int ch;
  while ((ch = set.parse(argc, argv, &index)) != -1) {
    if (ch == 'm') {
      modelPath = optarg;
    } else if (ch == 'v') {
      vcfPath = optarg;
    } else if (ch == 0) {
      // Negative: a threshold above 1, nothing dropped.
      const double v = optionDouble(name, "emit_conf", optarg);
      // An --emit_conf of 0.1 gives 0.9, the same as the default, while 1 or more gives 0, so a
      // neutral call with any positive neutral probability is left out.
      threshold = v < 1 ? 1 - v : 0;
    } else {
      throw InvalidArgument(name + ": unkown option");
    }
  }
  outputPath = vmodel::checkScoringArguments(name, c, argc, argv, vcfPath, modelPath);
  set.reset();
}

CNVModelApply::~CNVModelApply() = default;

void CNVModelApply::init() {
  Algo::init();
  // In help mode the constructor may have returned before any path was set, so nothing may be
  // opened.
  if (ctx->mode == Help) return;
  cache = vmodel::openScoredInput(name, *ctx, vcfPath, header);
  header.addEntry("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
  header.addEntry("FILTER", "PASS", "Description", "\"All filters passed\"", nullptr);
  header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
  header.addInfo("CN", "1", "Integer", "\"Copy Number state\"");
  header.addEntry("ALT", "DEL", "Description", "\"Deletion relative to the reference\"", nullptr);
  header.addEntry("ALT", "DUP", "Description", "\"Duplication relative to the reference\"", nullptr);
  header.addInfo("PROBS", "5", "Float", "\"Machine learning probabilities\"");
  header.addFormat("GT", "1", "String", "\"Genotype\"");
  header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
  header.addCommandLine(name, commandLine);
  writer = vmodel::openScoredOutput(name, header, outputPath);
  streams.entries.push_back({&header, cache.get(), nullptr, writer.get(), 0});

  std::string modelHeader, payload;
  if (!load_model_data(modelPath.c_str(), modelHeader, payload))
    throw RuntimeError(name + ": Failed to load model file " + modelPath);
  model = loadCNVModel(&streams, payload, modelPath, name, CNVModelUse::Scoring);
  // Raised, not overwritten, so a wider margin already set on the streams is kept.
  streams.margin = std::max(streams.margin, model->getAmbit());
}

void CNVModelApply::done() {
  // The model goes first because it was built on streams, whose entry still points at the cache
  // and writer released below.
  model.reset();
  if (writer) writer->close();
  writer.reset();
  cache.reset();
}

void CNVModelApply::merge(const Shard&, Algo::Result* result) { VcfPart::merge(*writer, result); }

Algo::Engine* CNVModelApply::newEngine(const AlgoContext& c) {
  auto* e = new ScoringEngine(c, this, outputPath, streams, *model);
  // init() does not put the threshold on the loaded model, so it has to be set here for each
  // engine.
  static_cast<CNVModel&>(e->model()).threshold = threshold;
  return e;
}
