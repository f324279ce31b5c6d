// TNModelApply: options, model loading and checks, engines and parts.
#include "algo/vmodel/TNModelApply.h"

#include <unistd.h>

#include <algorithm>

#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/modeldata.h"
#include "algo/vmodel/ModelTraining.h"

namespace {

// Takes one scoring run from the command line to the finished VCF. The constructor gathers and
// checks arguments without opening the input or the model; init then opens the input, extends its
// header, loads the model and opens the output. That order matters, because the added header
// entries have to be in place before the header is written. Engines are built from the same stream
// set and model, and merge appends their parts to the one writer until done closes it.
const OptionSet::Entry kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<TNModelApply> builder("TNModelApply");

}  // namespace

TNModelApply::TNModelApply(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet set;
  set.addTable(kOptions);
  if (printHelp(set, usageText("-r reference.fasta [driver_options]",
                               "[algo_options] --vcf/v input.vcf \\\n        --model/-m model.file output.vcf")))
    return;
  commandLine = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
  int index = 0;
  int ch;
  while ((ch = set.parse(argc, argv, &index)) != -1) {
    if (ch == 'm')
      modelPath = optarg;
    else if (ch == 'v')
      vcfPath = optarg;
    else
      throw InvalidArgument(name + ": unkown option");
  }
  // The check reads the global optind, so the option loop has to run to its end first.
  outputPath = vmodel::checkScoringArguments(name, c, argc, argv, vcfPath, modelPath);
  set.reset();
}

TNModelApply::~TNModelApply() = default;

void TNModelApply::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  cache = vmodel::openScoredInput(name, *ctx, vcfPath, header);
  header.addEntry("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
  header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
  header.addCommandLine(name, commandLine);
  // The writer slot stays null until the output is open. The entry must exist before the model is
  // selected, since the model compiles its features against the headers of this stream set.
  streams.entries.push_back({&header, cache.get(), nullptr, nullptr, 0});

  std::string modelHeader, payload;
  if (!load_model_data(modelPath.c_str(), modelHeader, payload))
    throw RuntimeError(name + ": Failed to load model file " + modelPath);
  requireModelKind(name, modelPath, payload, ModelKind::kSomatic);
  std::unique_ptr<VariantModel> any(selectVariantModel(payload, &streams));
  // When the cast fails, any still owns the object and deletes it during the throw. When it
  // succeeds, both pointers hold the same object until the release below, so nothing that can
  // throw belongs between them.
  model.reset(dynamic_cast<TNModel*>(any.get()));
  if (!model) throw InvalidArgument(name + ": Unsupported model file " + modelPath);
  any.release();
  if (!model->valid) throw InvalidArgument(name + ": Invalid model file " + modelPath);
  if (model->untrained) throw InvalidArgument(name + ": Untrained model file " + modelPath);
  checkModelIds(name, model->modelId, streams,
                ": The Tolvane output VCF does not contain a model ID. Please include the model file when running "
                "Tolvane.");
  streams.margin = std::max(streams.margin, model->getAmbit());

  writer = vmodel::openScoredOutput(name, header, outputPath);
  // Engines clone this writer in their constructor, so it has to be set before newEngine is
  // called.
  streams.entries[0].writer = writer.get();
}

void TNModelApply::done() {
  // The model goes first, while the cache and writer that its stream set points to still exist.
  model.reset();
  if (writer) writer->close();
  writer.reset();
  cache.reset();
}

void TNModelApply::merge(const Shard&, Algo::Result* result) { VcfPart::merge(*writer, result); }

Algo::Engine* TNModelApply::newEngine(const AlgoContext& c) {
  return new ScoringEngine(c, this, outputPath, streams, *model);
}
