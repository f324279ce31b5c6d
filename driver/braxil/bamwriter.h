// BAM output stage, and the coordinate order with the BAI index it builds
// while the file is written.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "driver/braxil/pipeline.h"
#include "driver/braxil/sorter.h"
#include "readdata/outputfile.h"

class IOHandle;

namespace braxil {

using OutputOptions = std::map<std::string, std::string>;
// The option as a signed decimal, or def when absent.
long output_option_int(const OutputOptions& opts, const char* key, long def);
// The output option keys the writers read.
inline constexpr const char* kOutputOptionKeys[] = {"bam_compression", "fastq_compression"};
// Checks the numeric output options; the item text of a bad one, or "".
std::string check_output_options(const OutputOptions& opts);
// The first key that no writer reads, or "".
std::string unknown_output_option(const OutputOptions& opts);

// Opens an output for writing: "-" is standard output, anything else an
// OutputFile put in place by commit. Raises "Failed to open file %s: %s\n".
class OutputTarget {
 public:
  explicit OutputTarget(const std::string& path);
  IOHandle* take_handle() {
    IOHandle* h = raw;
    raw = nullptr;
    return h;
  }
  const std::string& path() const { return target; }
  bool is_stdout() const { return target == "-"; }
  OutputFile& file() { return out; }
  void commit() {
    if (!is_stdout()) out.finish();
  }

 private:
  std::string target;
  OutputFile out;
  IOHandle* raw = nullptr;
};

int write_bam_header(IOHandle* h, const Header& header);
// The header for unsorted BAM on standard output: blocks reach the writer
// in any order, so the @HD line says SO:unsorted (other fields kept; a
// header without @HD gets one).
Header unsorted_header(const Header& in);
// Rewrites the bin field of a body; returns its end position.
int64_t record_end_bin(char* body);

class CoordIndexer : public Indexer {
 public:
  ~CoordIndexer() override;
  int compare(const char* a, const char* b) const override { return compare_coord(a, b); }
  uint64_t sort_key(const char* body) const override { return coord_sort_key(body); }
  void start(const std::string& path, IOHandle* out, const Header& header, thread_coop& pool) override;
  void add(const char* body, int64_t end, int64_t voff) override;
  void done() override;
  const char* sort_order() const override { return "coordinate"; }

  static void on_block(void* user, int64_t a, int64_t b);

 private:
  struct Entry {
    int32_t tid;
    uint16_t bin;
    uint16_t win;
    uint64_t voff;
  };
  void index_batch();
  void flush_contig(int32_t tid);
  void write_unplaced();
  void write_empty_ref();
  void put(const void* p, size_t n);
  void take_task();

  IOHandle* bai = nullptr;
  IOHandle* out = nullptr;
  thread_coop* pool = nullptr;
  bool active = false;
  PoolTask running;
  std::deque<Entry> pending;
  size_t resolved = 0;
  std::deque<Entry> offs;
  int64_t lastoff = 0;
  int32_t n_ref = 0;
  int32_t next_ref = 0;

 public:
  int64_t budget = 0;
};

class BamWriter : public PipeStage {
 public:
  BamWriter(const std::string& path, const OutputOptions& opts, const Header& header, thread_coop& pool,
            Indexer* indexer, size_t block_size = kBlockSize16M);
  ~BamWriter() override;
  void operator()(Block* b, size_t pipe) override;
  int finish() override;
  void add_output_stats(StatsMap& stats);

 private:
  OutputTarget target;
  IOHandle* out = nullptr;
  Indexer* indexer;
  uint64_t count = 0;
  ResourceProfiler::Counter* write_counter;
};

}  // namespace braxil
