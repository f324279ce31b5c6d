// The CRAM writers behind ReadWriter and ParallelReadWriter, the side data of
// a CRAM piece and the index builder of CRAM output, as the read layer
// calls them.
//
// The codec is not part of this build: opening a CRAM output throws
// RuntimeError "Failed to open cram file <path>: CRAM support not built".
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "readdata/BamIndexHelper.h"
#include "readdata/BamWriter.h"
#include "readdata/bam.h"

class BamIndex;
class FAHandle;
class thread_coop;

// One encoded container waiting to be written (owned by its queue).
struct CramEncoded;

// A CRAM piece writer's side data: its encoded containers, handed to
// ParallelCramWriter::append.
class CramData : public WriterDataImpl {
 public:
  CramData() = default;
  ~CramData() override;
  CramData(const CramData&) = delete;
  CramData& operator=(const CramData&) = delete;
  // Frees every queued item and empties the queue.
  void clear();

  std::deque<CramEncoded*> queue;
};

// Index builder of CRAM output. When the output is indexed as BAI and an
// alignment falls outside the BAI range it sets the index status to -2, so
// that the index warns and is not saved.
class CramIndexHelper : public BamIndexBaseHelper {
 public:
  explicit CramIndexHelper(const std::string& indexPath);
  ~CramIndexHelper() override;
  void merge(const BamIndexBaseHelper& other, int32_t tid, uint64_t shift, int rawLinear) override;
  void mergeAll(const BamIndexBaseHelper& other, uint64_t shift) override;
  void done() override;
  void finish(uint64_t end, int raw) override;
  int bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flags, uint64_t offset, const char* name) override;

  std::string indexPath;
  BamIndex* bai = nullptr;  // when indexing as BAI
};

class CramWriter : public ReadWriter {
 public:
  // Takes a per-thread copy of reference when one is given. Options:
  // "bases_per_container" (10485760) and "raw_bytes_per_container"
  // (104857600), base-10, and "output_index_file" (the index name) are
  // taken out of the option copy; "multi_ref_per_slice" (0) stays.
  CramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options);
  // Writes nothing; the output must have been finished by done().
  ~CramWriter() override;

  // Stores the flags and the header, then opens the CRAM output through
  // CRAMImpl (with an index builder when writeHeader and makeIndex are set).
  void open(const char* path, const bam_header_t* header, int writeHeader, int makeIndex) override;
  // Encodes and writes the pending container, closes the file, completes the
  // index. 0, or -1 with error() / errorText() set.
  int done() override;
  // 0, or -1 with error() / errorText() set.
  int write(bam1_t* record) override;
  // Encodes containers as tasks on pool (null: on the calling thread).
  void setAsync(thread_coop* pool) override;

  FAHandle* reference = nullptr;  // owned per-thread copy
  const bam_header_t* header = nullptr;
  int64_t basesPerContainer = 10485760;
  int64_t rawBytesPerContainer = 104857600;
  std::string indexFile;
  thread_coop* pool = nullptr;
  CramIndexHelper* indexBuilder = nullptr;
};

class ParallelCramWriter : public ParallelReadWriter {
 public:
  ParallelCramWriter(const std::string& path, FAHandle* reference, int32_t compression, const WriterOptions& options);
  ~ParallelCramWriter() override;

  // Opens the final output with the reference, options and header, and its
  // index builder ("output_index_file"; none given: the default name; "-":
  // none).
  void open(const bam_header_t* header) override;
  // Appends the piece's containers; takes and deletes result.
  void append(Result* result) override;
  // Completes the index and closes the output.
  void close() override;

  FAHandle* reference = nullptr;  // not owned
  CramIndexHelper* indexBuilder = nullptr;
};
