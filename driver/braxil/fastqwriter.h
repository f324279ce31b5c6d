// FASTQ and FASTA output stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/braxil/bamwriter.h"
#include "driver/braxil/pipeline.h"

namespace braxil {

// Writes the reads of records in read-name order, mates as pairs.
class FastqWriter : public PipeStage {
 public:
  FastqWriter(const std::string& path, const OutputOptions& opts, const Header& header, thread_coop& pool,
              Indexer* indexer, size_t block_size = kBlockSize4M);
  ~FastqWriter() override;
  void operator()(Block* b, size_t pipe) override;
  int finish() override;
  void add_output_stats(StatsMap& stats);
  // Takes a comma-separated list such as RG,OA and replaces the earlier one; tags are printed in
  // this order.
  void set_copy_tags(const std::string& text);
  // The body starts after the record's four-byte length prefix. No flags are filtered here and no
  // mate is looked for.
  void write_record(const char* body);

  // Goes straight after the read name, before /1 or /2.
  std::string qname_suffix;

 private:
  void put(const void* p, size_t n);

  OutputTarget target;
  IOHandle* out = nullptr;
  Header hdr;
  // May be null, and is not deleted by this class, unlike the output handle.
  Indexer* indexer;
  std::vector<std::string> copy_tags;
  std::string text;
  // Length prefix and body of a first mate whose block has been freed; empty when none is waiting.
  std::vector<char> pending_mate;
  uint64_t count = 0, bases = 0;
  ResourceProfiler::Counter* write_counter;
};

class FastaWriter : public PipeStage {
 public:
  FastaWriter(const std::string& path, const OutputOptions& opts, const Header& header, thread_coop& pool,
              size_t block_size, size_t block_count);
  ~FastaWriter() override;
  void operator()(Block* b, size_t pipe) override;
  int finish() override;
  void add_output_stats(StatsMap& stats);

 private:
  void put(const void* p, size_t n);

  OutputTarget target;
  IOHandle* out = nullptr;
  std::string text;
  uint64_t count = 0, bases = 0;
  ResourceProfiler::Counter* write_counter;
};

}  // namespace braxil
