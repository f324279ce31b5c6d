// Per-shard VCF parts.
#include "algo/vmodel/VcfPart.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <memory>
#include <vector>

#include "base/exception.h"
#include "readdata/fahandle.h"

// Moves scored records from engines to the output through one temporary file per shard. An engine
// begins a part in init, writes to it in exec and ends it in done; merge then appends the file to
// the output and deletes it. A non-empty path means that the part still owns its file, so the
// destructor removes the file of a shard that never reached end. The helpers check the arguments
// and open the input and output for the scoring algorithm.
VcfPart::~VcfPart() {
  if (!path.empty()) unlink(path.c_str());
}

void VcfPart::begin(const Algo::Engine& engine, VCFWriter& writer, const std::string& outputPath) {
  path = engine.tempfile(outputPath, 0);
  writer.open(path.c_str());
  writer.beginContig(engine.ctx->shard.contig);
}

VcfPart::Result* VcfPart::end(VCFWriter& writer) {
  auto* r = new Result;
  r->path = path;
  // The contig index goes into the result while the writer is still open; the close that follows
  // completes the file before merge reads it.
  writer.endContig(r);
  writer.close();
  // Hands the file over to the result. Without this the destructor could delete it before it is
  // merged.
  path.clear();
  return r;
}

void VcfPart::merge(VCFWriter& output, Algo::Result* result) {
  // Takes ownership at once, so the result is freed on the early return and when mergeFile throws.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  output.mergeFile(r, r->path.c_str());
  unlink(r->path.c_str());
}

namespace vmodel {

std::string checkScoringArguments(const std::string& name, const AlgoContext& ctx, int argc, char** argv,
                                  const std::string& vcfPath, const std::string& modelPath) {
  // optind is the index of the first argument after the options: with argc 6 and optind 5, one
  // argument is left, the output.
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ":missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  std::string outputPath = argv[optind];
  if (!ctx.reference) throw InvalidArgument(name + ": Missing reference");
  if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
  if (modelPath.empty()) throw InvalidArgument(name + ": no model file is provided");
  return outputPath;
}

std::unique_ptr<VCFCache> openScoredInput(const std::string& name, const AlgoContext& ctx, const std::string& path,
                                          VCFHeader& header) {
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx.reference->getContigs(contigs, byName);
  auto cache = std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param{});
  if (!cache->checkContigs(contigs, byName, true))
    throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
  cache->readHeader(header);
  return cache;
}

std::unique_ptr<VCFWriter> openScoredOutput(const std::string& name, VCFHeader& header, const std::string& path) {
  auto writer = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
  writer->open(path.c_str());
  const auto groups = header.getContigs();
  // Only the first contig group of the header is handed to the index.
  if (!groups.empty()) writer->index->setContigs(groups.begin()->second);
  writer->writeHeader(header);
  return writer;
}

}  // namespace vmodel

// Builds the engine's private copies from the algorithm's first stream entry; only the header is
// shared. The scorer keeps a pointer to the member streams and is declared last, so it is
// destroyed before the streams, writer and cache it uses.
ScoringEngine::ScoringEngine(const AlgoContext& c, Algo* a, const std::string& outputPath,
                             const VariantStreamSet& s, VariantModel& prototype)
    : Algo::Engine(c, a), outputPath(outputPath) {
  const VariantStreamSet::Entry& e = s.entries.at(0);
  cache = std::make_unique<VCFCache>(*e.cache);
  writer.reset(e.writer->clone());
  streams.margin = s.margin;
  streams.entries.push_back({e.header, cache.get(), nullptr, writer.get(), 0});
  scorer.reset(prototype.clone(&streams));
  // The margin is only ever widened, never cut below the value taken from the algorithm.
  streams.margin = std::max(streams.margin, scorer->getAmbit());
}

ScoringEngine::~ScoringEngine() = default;

void ScoringEngine::init() {
  Algo::Engine::init();
  cache->setContig(ctx->shard.contig);
  part.begin(*this, *writer, outputPath);
}

void ScoringEngine::exec(Locus begin, Locus end) {
  regionStart = end;
  // The streams have to move to the window before predict fetches its events.
  streams.advance(begin, end);
  scorer->predict(begin, end);
}

Algo::Result* ScoringEngine::done() { return part.end(*writer); }
