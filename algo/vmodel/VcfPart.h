// The per-shard VCF part of a scoring engine: a temporary file of the run
// (named after the output), written by the engine's writer clone during
// one shard and appended to the output by the merge thread in genome order.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vmodel/VariantModel.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class VcfPart {
 public:
  // A finished part: its contig index and its path.
  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string path;
  };

  VcfPart() = default;
  // A part left open by a failed run is removed.
  ~VcfPart();
  VcfPart(const VcfPart&) = delete;
  VcfPart& operator=(const VcfPart&) = delete;

  // Starts the part of the engine's current shard.
  void begin(const Algo::Engine& engine, VCFWriter& writer, const std::string& outputPath);
  // Ends it: the result holds the contig index and the path.
  Result* end(VCFWriter& writer);
  // Appends a part (owned, may be null) to the output and removes its file.
  static void merge(VCFWriter& output, Algo::Result* result);

  std::string path;
};

// What the scoring algorithms share around their parts.
namespace vmodel {

// After the options: exactly one output argument (":missing output file",
// ": extra argument after output"), a reference, the input VCF and the
// model file; InvalidArgument after name.
std::string checkScoringArguments(const std::string& name, const AlgoContext& ctx, int argc, char** argv,
                                  const std::string& vcfPath, const std::string& modelPath);
// Opens the input VCF, checks its contigs strictly against the reference
// (InvalidArgument name + ": Contigs in vcf " + path + " are not compatible
// with reference") and reads its header.
std::unique_ptr<VCFCache> openScoredInput(const std::string& name, const AlgoContext& ctx, const std::string& path,
                                          VCFHeader& header);
// The output writer on path (named after the algorithm, "vcf" index
// preset, the header's contigs handed to its index) with the header
// written.
std::unique_ptr<VCFWriter> openScoredOutput(const std::string& name, VCFHeader& header, const std::string& path);

}  // namespace vmodel

// A scoring engine: its cache and writer clones, a one-entry stream set and
// a model clone; one part per shard, scored step by step.
class ScoringEngine : public Algo::Engine {
 public:
  using Result = VcfPart::Result;

  ScoringEngine(const AlgoContext& ctx, Algo* algo, const std::string& outputPath, const VariantStreamSet& streams,
                VariantModel& prototype);
  ~ScoringEngine() override;
  void init() override;
  void exec(Locus begin, Locus end) override;
  Algo::Result* done() override;

  VariantModel& model() { return *scorer; }

 private:
  std::string outputPath;
  VcfPart part;
  std::unique_ptr<VCFCache> cache;
  std::unique_ptr<VCFWriter> writer;
  VariantStreamSet streams;
  std::unique_ptr<VariantModel> scorer;
};
