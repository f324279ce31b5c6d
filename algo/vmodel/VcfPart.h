// The per-shard VCF part of a scoring engine: a temporary file of the run
// (named after the output), written by the engine's writer clone during
// one shard and appended to the output by the merge thread in genome order.
#pragma once

#include <string>

#include "algo/algo/Algo.h"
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
