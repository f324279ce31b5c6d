// CNVModelApply (algorithm "CNVModelApply"): scores the segment records of
// a copy-number call VCF with a trained copy-number model file and writes
// them again with the predicted copy number (INFO "CN"), the five state
// probabilities ("PROBS"), the reject probability ("ML_PROB"), a filter, an
// allele, a genotype and a quality; confident neutral calls are left out.
// Engines score their shards into per-shard parts that the merge thread
// appends in genome order.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vmodel/CNVModel.h"
#include "algo/vmodel/VcfPart.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class CNVModelApply : public Algo {
 public:
  using Result = VcfPart::Result;
  using Engine = ScoringEngine;

  CNVModelApply(const AlgoContext& ctx, int argc, char** argv);
  ~CNVModelApply() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  std::string vcfPath;
  std::string outputPath;
  std::string modelPath;
  VCFHeader header;
  std::unique_ptr<VCFCache> cache;
  std::unique_ptr<CNVModel> model;
  std::unique_ptr<VCFWriter> writer;
  VariantStreamSet streams;
  std::string commandLine;
  // Neutral calls whose neutral probability is above it are not written.
  double threshold = 0.9;
};
