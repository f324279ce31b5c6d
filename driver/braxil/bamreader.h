// BAM input, and the reader that tells the input's format from its first
// bytes and builds the SAM or BAM reader for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/braxil/pipeline.h"

class IOHandle;

namespace braxil {

class InflateAheadIO;

// Reads a BAM header; 1 when it was read whole, 0 otherwise.
int read_bam_header(IOHandle* h, Header& header);

// The checked form used by the readers: raises "Error reading from file
// %s: ..." for a short, failed or corrupt header.
void read_bam_header_checked(IOHandle* h, Header& header, const std::string& path);

// Reads one record (length word, then body) into buf; returns the body, or
// null at a clean end of the data. A short length word or body, a failed
// read and a block_size below 32 raise RuntimeError naming path.
const char* read_bam_record(IOHandle* h, std::vector<char>& buf, const std::string& path);

// Checks a record body's sizes against its block_size; false when corrupt.
bool bam_record_sane(const char* body, uint32_t block_size);

class BamReader : public CoreReader {
 public:
  // Owns handle, also when this throws (null: opens path itself); ahead:
  // handle itself when it inflates ahead on the pool.
  BamReader(const std::string& path, IOHandle* handle = nullptr, InflateAheadIO* ahead = nullptr);
  ~BamReader() override;
  void run(thread_coop& pool, BlockStage& next) override;
  const Header& header() override { return hdr; }
  void stats(StatsMap& stats) override;

 private:
  std::string path;
  std::unique_ptr<IOHandle> handle;
  InflateAheadIO* ahead;
  Header hdr;
  uint64_t reads = 0;
};

class AutoReader : public CoreReader {
 public:
  // block_size: the SAM reader's text blocks.
  AutoReader(const std::string& path, size_t pipes, size_t block_size = kBlockSize16M);
  ~AutoReader() override;
  void run(thread_coop& pool, BlockStage& next) override { reader->run(pool, next); }
  const Header& header() override { return reader->header(); }
  void stats(StatsMap& stats) override { reader->stats(stats); }
  bool is_bam() const { return bam; }
  // 0 uncompressed, 1 gzip, 2 BGZF.
  int compression() const { return compressed; }

 private:
  // Destroyed in reverse order: the reader (whose handles read from owned),
  // then owned (which read from probe), then probe.
  std::vector<char> probe;
  std::vector<std::unique_ptr<IOHandle>> owned;
  std::unique_ptr<CoreReader> reader;
  bool bam = false;
  int compressed = 0;
};

}  // namespace braxil
