// SAM text input: the header, and the body turned into BAM records on
// several parse pipes, with every run of same-name records kept whole in
// one output block.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/braxil/pipeline.h"

class IOHandle;

namespace braxil {

// CIGAR text to BAM operations: bytes written, 0 for no room, -9 for an
// unknown operation letter, an operation without its length or a length
// of 2^28 or more.
int parse_cigar(const char* text, size_t len, char* out, size_t room);
// One optional field (no leading tab): bytes written, 0 for no room, -16,
// -17 or -18 for malformed text.
int parse_aux_field(const char* text, size_t len, char* out, size_t room);

class SamReader : public CoreReader {
 public:
  // Owns handle, also when this throws; null: opens path itself ("-" is
  // standard input). block_size is the size of the text blocks.
  SamReader(const std::string& path, size_t pipes, IOHandle* handle = nullptr,
            size_t block_size = kBlockSize16M);
  ~SamReader() override;

  void run(thread_coop& pool, BlockStage& next) override;
  const Header& header() override { return hdr; }
  void stats(StatsMap& stats) override;

  // One body line (len counts its terminating zero) into out (length word
  // first): bytes written, 0 for no room, negative for malformed text.
  int parse_record(const char* line, size_t len, char* out, size_t room) const;
  // One header line without its newline; false when malformed.
  void parse_header_line(const std::string& line);

  // Stores a piece under key and appends every chain it completes to out.
  void group(std::vector<char>& out, const char* bytes, size_t n, int key);
  // Emits the chain left at the end, then finishes next.
  void flush(BlockStage& next);

  class Parser;

 private:
  friend class Parser;
  void read_error();

  std::string path;
  std::unique_ptr<IOHandle> handle;
  size_t pipes;
  size_t text_block_size;
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bases{0};
  std::atomic<uint64_t> input_bytes{0};
  std::mutex pieces_mutex;
  std::map<int, std::vector<char>> pieces;
  Header hdr;
  std::string first_line;
};

}  // namespace braxil
