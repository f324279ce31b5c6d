// braxil extract: FASTQ of the read-name groups that lie in the regions of a
// model, with optional FASTA and a sorted, indexed BAM from the same pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/braxil/pipeline.h"

namespace braxil {

// Sits right after the reader: every block goes on to the first consumer;
// the primary records of groups whose primaries all overlap a region are
// copied to the second; every primary record is copied to the third (when
// there is one).
class FastqTee : public BlockStage {
 public:
  FastqTee(const std::string& model_path, const Header& header, BlockStage* all, BlockStage* selected,
           BlockStage* primaries);
  Block* alloc() override { return all_records->alloc(); }
  void free(Block* b) override { all_records->free(b); }
  void submit(Block* b) override;
  int finish() override;
  void operator()(Block* b, size_t) override { submit(b); }

  // True when the record overlaps a region (by its reference span).
  bool inside(const char* body) const;

  // Per header reference, then one empty list: start0, end0, start1, ...
  std::vector<std::vector<int32_t>> region_boundaries;
  BlockStage* all_records;
  BlockStage* selected_reads;
  BlockStage* primary_copies;
};

// The subcommand.
int extract_main(int argc, char** argv);

}  // namespace braxil
