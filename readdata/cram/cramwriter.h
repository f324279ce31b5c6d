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
#include "readdata/cram/cram_structs.h"

class BamIndex;
class BamIndexHelper;
class IOHandle;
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

// What CRAM_INDEX_OUTPUT_FORMAT asks for (case ignored; null: both).
// Throws InvalidArgument for other values.
struct CramIndexFormat {
  bool crai = true;
  bool bai = true;
};
CramIndexFormat cram_index_output_format(const char* value);

// Index builder of CRAM output: entries are collected as containers are
// written and go, 1024 at a time, to a .crai (gzip text) and/or a .bai over
// CRAM virtual offsets (container offset << 16 | slice ordinal). The
// environment chooses the files; an index name ending in .bai or .crai
// replaces that choice (empty: no index). A slice beyond what a BAI can hold
// drops the BAI (with a message) and keeps the CRAI.
class CramIndexHelper : public BamIndexBaseHelper {
 public:
  CramIndexHelper(const std::string& cramPath, int32_t nRef, const char* indexName);
  ~CramIndexHelper() override;
  CramIndexHelper(const CramIndexHelper&) = delete;
  CramIndexHelper& operator=(const CramIndexHelper&) = delete;
  // CRAM outputs are not merged through the index builder: these throw.
  void merge(const BamIndexBaseHelper& other, int32_t tid, uint64_t shift, int rawLinear) override;
  void mergeAll(const BamIndexBaseHelper& other, uint64_t shift) override;
  void done() override {}
  // Writes what is queued, closes the .crai and saves the .bai.
  void finish(uint64_t end = 0, int raw = 0) override;
  int bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flags, uint64_t offset, const char* name) override;

  void addEntry(const CraiEntry& e);
  void flushEntries();

  std::string path, craiPath, baiPath;
  int32_t nRef = 0;
  std::deque<CraiEntry> entries;

 private:
  void dropBai();

  IOHandle* crai_ = nullptr;
  BamIndex* bai_ = nullptr;
  BamIndexHelper* baiBuilder_ = nullptr;
  int64_t lastContainer_ = -1;
  int64_t lastSlice_ = -1;
  int32_t ordinal_ = 0;
  uint64_t lastVoffset_ = 0;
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
