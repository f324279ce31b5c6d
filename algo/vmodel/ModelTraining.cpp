// Trainer options, inputs, engines and model files.
#include "algo/vmodel/ModelTraining.h"
#include "base/jsonparse.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <cstring>

#include "algo/vmodel/ModelPayload.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/modeldata.h"
#include <getopt.h>
#include "readdata/fahandle.h"

// Carries a training run from the command line to the saved model. parseArguments fills the
// options, openInputsAndStencil opens the VCFs and returns the stencil payload, and
// prepareTraining configures the model loaded from it. newEngine then gives each engine its own
// cache copies and a model clone, whose rows done hands over and merge adds to the prototype,
// before writeTrainedModel calibrates and saves. Engines copy the stream margin and clone the
// prototype when they are built, so both must be final by then.
const OptionSet::Entry ModelTrainOptions::kTable[] = {
    {"truth", 1, 't', "Truth VCF"},
    {"vcf", 1, 'v', "Input VCF for training"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model stencil"},
    {"weight", 1, 'w', "Input VCF weight"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"verbose", 2, 0, nullptr},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};


bool ModelTrainOptions::take(const std::string& name, int c, int index, const char* arg) {
  switch (c) {
    case 't':
      truths.push_back(arg);
      return true;
    case 'v':
      vcfs.push_back(arg);
      return true;
    case 'p':
      param = arg;
      return true;
    case 'm':
      model = arg;
      return true;
    case 'h':
      hyperParam = arg;
      return true;
    case 'w': {
      char* end = nullptr;
      errno = 0;
      const double w = strtod(arg, &end);
      // strtod must consume the whole text, so "1.5x" and an empty text fail; isfinite also turns
      // away "nan", "inf" and an overflow such as 1e999.
      if (end == arg || *end != '\0' || !std::isfinite(w)) throw InvalidArgument(name + ": Invalid weights input, only numbers are allowed");
      if (w < 0) throw InvalidArgument(name + ": Invalid weights input, weight must be positive");
      weights.push_back(w);
      return true;
    }
    case 0: {
      // Options without a short letter arrive with c equal to 0 and are told apart by index, which
      // counts within the table that was parsed: with kTable + 1, holdout is at 6 and not at 7.
      const char* option = table[index].name;
      if (strcmp(option, "verbose") == 0) {
        verbose = arg ? optionInt(name, option, arg, 0) : verbose + 1;
        return true;
      }
      if (strcmp(option, "holdout") == 0) {
        holdout = arg;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void ModelTrainInputs::open(const std::string& name, const AlgoContext& ctx, ModelTrainOptions& opts) {
  if (!ctx.reference) throw InvalidArgument(name + ": Missing reference");
  if (opts.vcfs.empty()) throw InvalidArgument(name + ": no training VCF is provided");
  if (!opts.truths.empty() && opts.truths.size() != opts.vcfs.size())
    throw InvalidArgument(name + ": truth VCFs do not match training VCFs");
  if (!opts.weights.empty() && opts.weights.size() != opts.vcfs.size())
    throw InvalidArgument(name + ": weights do not match training VCFs");
  if (opts.weights.empty()) opts.weights.assign(opts.vcfs.size(), 1.0);
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx.reference->getContigs(contigs, byName);
  auto openChecked = [&](const std::string& path) {
    auto cache = std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param{});
    if (!cache->checkContigs(contigs, byName, true))
      throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    return cache;
  };
  for (const std::string& p : opts.vcfs) calls.push_back(openChecked(p));
  for (const std::string& p : opts.truths) truths.push_back(openChecked(p));
  // headers gets its final size before any address is taken, because the stream entries keep
  // &headers[i]; a later resize could leave them dangling.
  headers.resize(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) calls[i]->readHeader(headers[i]);
  for (size_t i = 0; i < calls.size(); ++i)
    streams.entries.push_back({&headers[i], calls[i].get(), truths.empty() ? nullptr : truths[i].get(), nullptr,
                               opts.weights[i]});
}

// The clone is bound to this engine's own streams, so the entries are filled before clone is
// called. Caches are copied because init sets the shard's contig on them; the headers stay shared
// with inputs, which must therefore outlive the engine.
ModelTrainEngine::ModelTrainEngine(const AlgoContext& c, Algo* a, ModelTrainInputs& inputs, VariantModel& prototype,
                                   const std::string& holdout)
    : Algo::Engine(c, a), holdout(holdout) {
  streams.margin = inputs.streams.margin;
  for (const VariantStreamSet::Entry& e : inputs.streams.entries) {
    caches.push_back(std::make_unique<VCFCache>(*e.cache));
    VCFCache* callCopy = caches.back().get();
    VCFCache* truthCopy = nullptr;
    if (e.second) {
      caches.push_back(std::make_unique<VCFCache>(*e.second));
      truthCopy = caches.back().get();
    }
    streams.entries.push_back({e.header, callCopy, truthCopy, nullptr, e.weight});
  }
  model.reset(prototype.clone(&streams));
}

void ModelTrainEngine::init() {
  Algo::Engine::init();
  for (auto& c : caches) c->setContig(ctx->shard.contig);
  // An empty holdout name matches no shard. The flag has to be set before rows are collected, as a
  // model such as TNModel reads it in accumulate.
  streams.holdOut = !holdout.empty() && holdout == ctx->shard.contig;
  model->init();
}

void ModelTrainEngine::exec(Locus begin, Locus end) {
  regionStart = end;
  streams.advance(begin, end);
  model->accumulate(begin, end);
}

Algo::Result* ModelTrainEngine::done() {
  auto* r = new Result;
  r->rows.reset(model->done());
  return r;
}

void mergeTrainingResult(VariantModel& prototype, Algo::Result* result) {
  // Ownership is taken before the cast, so the result is freed even if it is of another kind or
  // merge throws; the prototype only borrows the rows.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<ModelTrainEngine::Result*>(result);
  if (r) prototype.merge(r->rows.get());
}

bool saveModelFile(OutputFile& out, const std::string& path, bool trained, const std::string& payload) {
  out.open(path);
  return save_model_data(out.path().c_str(), vmodel::modelHeaderLine(trained), payload);
}

void checkModelIds(const std::string& name, const std::string& modelId, const VariantStreamSet& streams,
                   const char* missing) {
  if (modelId.empty()) return;
  for (const VariantStreamSet::Entry& e : streams.entries) {
    int index = 0;
    const char* id = e.header->findLine("PelmorixModelID", index);
    if (!id) throw InvalidArgument(name + missing);
    if (modelId != id) throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
  }
}

void configureForTraining(const std::string& name, VariantModel& model, const std::string& hyperParam) {
  // "0" is valid JSON but not an object, so a reader such as readClassSettings returns without
  // changing anything.
  const std::string text = hyperParam.empty() ? "0" : vmodel::readParamFile(name, hyperParam);
  bool configured = false;
  try {
    configured = model.configure(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's detail is printed here, and control then falls through to the RuntimeError
    // below, which names the file. Exceptions of kinds not caught here pass to the caller.
    fprintf(stderr, "%s\n", e.what());
  } catch (const JsonTooDeep&) {
    throw JsonTooDeep(name + ": hyper param file " + hyperParam);
  }
  if (!configured) throw RuntimeError(name + ": Failed to parse hyper param file " + hyperParam);
}

void writeStencil(const std::string& name, VariantModel& model, OutputFile& out, const std::string& path) {
  model.configure("0");
  std::string payload;
  if (!model.serialize(payload)) throw InvalidArgument(name + ": Failed to generate model");
  if (!saveModelFile(out, path, false, payload)) throw RuntimeError(name + ": Failed to save the model to file " + path);
}

void writeTrainedModel(const std::string& name, VariantModel& model, thread_coop* pool, OutputFile& out,
                       const std::string& path, const std::string& saveFailure) {
  // calibrate must precede report and serialize, so that both see the trained state. finish comes
  // last: a failed save throws before it is reached.
  model.calibrate(pool);
  std::cerr << model.report();
  std::string payload;
  if (!model.serialize(payload)) throw InvalidArgument(name + ": Failed to generate model");
  if (!saveModelFile(out, path, true, payload)) throw RuntimeError(saveFailure);
  out.finish();
}

bool ModelTrainAlgo::parseArguments(int argc, char** argv, const OptionSet::Entry* table) {
  OptionSet set;
  // take looks up the long-only options in opts.table, so this must be the same table that set
  // parses with.
  opts.table = table;
  set.addTable(table);
  if (printHelp(set, usageText("-r reference.fasta [driver_options]", "[algo_options] output_model"))) return false;
  int index = 0;
  int ch;
  while ((ch = set.parse(argc, argv, &index)) != -1)
    if (!opts.take(name, ch, index, optarg)) throw InvalidArgument(name + ": unkown option");
  // Once parse has returned -1, optind is the index of the first argument that is not an option;
  // exactly one may remain.
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  set.reset();
  return true;
}

void ModelTrainAlgo::init() {
  modes |= 1 << NonTraversal;
  Algo::init();
}

// Needs a prototype, since the pointer is dereferenced; merge, by contrast, accepts a null one and
// then only frees the result.
Algo::Engine* ModelTrainAlgo::newEngine(const AlgoContext& c) {
  return new ModelTrainEngine(c, this, inputs, *prototype(), opts.holdout);
}

void ModelTrainAlgo::merge(const Shard&, Algo::Result* result) {
  if (VariantModel* m = prototype()) mergeTrainingResult(*m, result);
  else delete result;
}

std::string ModelTrainAlgo::openInputsAndStencil(const AlgoContext& c) {
  inputs.open(name, c, opts);
  if (opts.model.empty()) throw InvalidArgument(name + ": No model stencil provided");
  std::string header, payload;
  if (!load_model_data(opts.model.c_str(), header, payload))
    throw RuntimeError(name + ": Failed to load model stencil " + opts.model);
  return payload;
}

void ModelTrainAlgo::prepareTraining(VariantModel& model) {
  model.verbose = opts.verbose;
  configureForTraining(name, model, opts.hyperParam);
  // The margin only grows: at 100, an ambit of 150 raises it to 150 and one of 50 leaves it alone.
  inputs.streams.margin = std::max(inputs.streams.margin, model.getAmbit());
}
