// TNModelApply: options, model loading and checks, engines and parts.
#include "algo/vmodel/TNModelApply.h"

#include <unistd.h>

#include <algorithm>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/modeldata.h"
#include "readdata/fahandle.h"

namespace {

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
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ":missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  set.reset();
  if (!c.reference) throw InvalidArgument(name + ": Missing reference");
  if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
  if (modelPath.empty()) throw InvalidArgument(name + ": no model file is provided");
}

TNModelApply::~TNModelApply() = default;

void TNModelApply::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(contigs, byName);
  cache = std::make_unique<VCFCache>(vcfPath.c_str(), GenomeIndex::Param{});
  if (!cache->checkContigs(contigs, byName, true))
    throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
  cache->readHeader(header);
  header.addEntry("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
  header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
  header.addCommandLine(name, commandLine);
  streams.entries.push_back({&header, cache.get(), nullptr, nullptr, 0});

  std::string modelHeader, payload;
  if (!load_model_data(modelPath.c_str(), modelHeader, payload))
    throw RuntimeError(name + ": Failed to load model file " + modelPath);
  std::unique_ptr<VariantModel> any(selectVariantModel(payload, &streams));
  model.reset(dynamic_cast<TNModel*>(any.get()));
  if (!model) throw InvalidArgument(name + ": Unsupported model file " + modelPath);
  any.release();
  if (!model->valid) throw InvalidArgument(name + ": Invalid model file " + modelPath);
  if (model->untrained) throw InvalidArgument(name + ": Untrained model file " + modelPath);
  if (!model->modelId.empty()) {
    int index = 0;
    const char* id = header.findLine("PelmorixModelID", index);
    if (!id)
      throw InvalidArgument(name +
                            ": The Tolvane output VCF does not contain a model ID. Please include the model file "
                            "when running Tolvane.");
    if (model->modelId != id) throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
  }
  streams.margin = std::max(streams.margin, model->getAmbit());

  writer = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
  writer->open(outputPath.c_str());
  const auto groups = header.getContigs();
  if (!groups.empty()) writer->index->setContigs(groups.begin()->second);
  writer->writeHeader(header);
  streams.entries[0].writer = writer.get();
}

void TNModelApply::done() {
  model.reset();
  if (writer) writer->close();
  writer.reset();
  cache.reset();
}

void TNModelApply::merge(const Shard&, Algo::Result* result) { VcfPart::merge(*writer, result); }

Algo::Engine* TNModelApply::newEngine(const AlgoContext& c) { return new Engine(c, this); }

TNModelApply::Engine::Engine(const AlgoContext& c, TNModelApply* a) : Algo::Engine(c, a), outputPath(a->outputPath) {
  cache = std::make_unique<VCFCache>(*a->cache);
  writer.reset(a->writer->clone());
  streams.margin = a->streams.margin;
  streams.entries.push_back({&a->header, cache.get(), nullptr, writer.get(), 0});
  model.reset(a->model->clone(&streams));
}

TNModelApply::Engine::~Engine() = default;

void TNModelApply::Engine::init() {
  Algo::Engine::init();
  cache->setContig(ctx->shard.contig);
  part.begin(*this, *writer, outputPath);
}

void TNModelApply::Engine::exec(Locus begin, Locus end) {
  regionStart = end;
  streams.advance(begin, end);
  model->predict(begin, end);
}

Algo::Result* TNModelApply::Engine::done() { return part.end(*writer); }
