// TNModelApply (algorithm "TNModelApply"): scores the records of a
// tumor/normal VCF with a trained somatic model file and writes the VCF
// again with INFO "ML_PROB" (the reject probability) and FILTER
// "MLrejected" on the calls the model does not accept. Engines score their
// shards into per-shard parts that the merge thread appends in genome order.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vmodel/TNModel.h"
#include "algo/vmodel/VcfPart.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class TNModelApply : public Algo {
 public:
  using Result = VcfPart::Result;

  using Engine = ScoringEngine;

  TNModelApply(const AlgoContext& ctx, int argc, char** argv);
  ~TNModelApply() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  std::string vcfPath;
  std::string modelPath;
  std::string outputPath;
  std::string commandLine;
  VCFHeader header;
  std::unique_ptr<VCFCache> cache;
  std::unique_ptr<VCFWriter> writer;
  VariantStreamSet streams;
  std::unique_ptr<TNModel> model;
};
