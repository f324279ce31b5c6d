// The CRAM writers behind ReadWriter and ParallelReadWriter, the side data of
// a CRAM piece and the index builder of CRAM output, as the read layer
// calls them.
//
// A whole output (CramWriter opened with writeHeader, or ParallelCramWriter)
// and its indexes are written under temporary names beside their targets
// and put in place when the output is complete. A piece (CramWriter without
// writeHeader) writes only container bodies to its file; the containers'
// headers and index entries stay in memory, in a CramData, until
// ParallelCramWriter::append writes them into the final file.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readdata/BamIndexHelper.h"
#include "readdata/BamWriter.h"
#include "readdata/bam.h"
#include "readdata/cram/cram_structs.h"

class BamIndex;
class BamIndexHelper;
class CraiBaiBuilder;
class IOHandle;
class FAHandle;
class thread_coop;

class CRAMImpl;
class OutputFile;

// A CRAM piece writer's side data: its encoded containers (bodies written to
// the piece file) and their index entries, in file order, handed to
// ParallelCramWriter::append.
//
// A piece whose containers were encoded on a pool may be handed over while
// its last containers are still on their way: complete() waits for them,
// closes the piece file and fills containers and entries. The piece's
// writer meanwhile goes on with its next piece.
class CramData : public WriterDataImpl {
 public:
  CramData() = default;
  // Waits for containers still being encoded (failures are dropped: call
  // complete() to see them).
  ~CramData() override;
  CramData(const CramData&) = delete;
  CramData& operator=(const CramData&) = delete;
  // Frees the kept containers and forgets the entries.
  void clear();
  // Returns once every container is written to the piece file and the file
  // is closed. Throws RuntimeError "Failed to write to %s: %s\n" (the piece
  // file) when a container failed or the file could not be written.
  void complete();

  std::vector<cram_container*> containers;
  std::deque<CraiEntry> entries;

  // The work still under way: its ring and its open piece.
  struct Tail;
  Tail* tail = nullptr;
};

// Opens a CRAM output for writing ("-": standard output) with the
// reference and the CRAM write options of options, sets header (when
// given) and writes it when writeHeader is set. With stream the bytes go
// there (taken over) while path names the output. Throws on failure.
CRAMImpl* openCramOutput(const std::string& path, FAHandle* reference, const WriterOptions& options,
                         const bam_header_t* header, bool writeHeader, IOHandle* stream = nullptr);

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
  // With output, each index is written at the temporary name the output
  // gives it and put in place with it.
  CramIndexHelper(const std::string& cramPath, int32_t nRef, const char* indexName, OutputFile* output = nullptr);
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

  OutputFile* output_ = nullptr;
  std::string baiTemp_;
  IOHandle* crai_ = nullptr;
  BamIndex* bai_ = nullptr;
  CraiBaiBuilder* baiBuilder_ = nullptr;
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
  // Drains the encoding ring (throws RuntimeError when a container on it
  // failed), then, with a pool, starts a new ring on it: once the first
  // containers fixed the file's compression choices, containers are encoded
  // on the pool and written strictly in the order they were cut, so the
  // bytes do not depend on the pool.
  void setAsync(thread_coop* pool) override;

  struct Block;
  class thread_coop_data;
  struct Trial;

  FAHandle* reference = nullptr;  // owned per-thread copy (shared with pieces still completing)
  const bam_header_t* header = nullptr;
  int64_t basesPerContainer = 10485760;
  int64_t rawBytesPerContainer = 104857600;
  int64_t bases = 0;
  int64_t rawBytes = 0;
  std::string indexFile;
  int32_t multiRefPerSlice = 0;
  int32_t lastRef = -2;
  int32_t adopted = 0;
  int64_t blockCounter = 0;  // number of the next container sent to the pool
  bool immediate = false;
  thread_coop* pool = nullptr;
  CRAMImpl* out = nullptr;
  CramIndexHelper* indexBuilder = nullptr;
  // What is written (containers kept by a piece, entries); never null.
  std::unique_ptr<CramData> pending{new CramData()};
  OutputFile* output = nullptr;  // a whole output's temporary names
  thread_coop_data* ring = nullptr;

  // Where a container goes once encoded. The ring keeps its own copy, so
  // that a piece handed over before its ring drained is written on while
  // the writer starts the next one.
  struct Sink {
    CRAMImpl* out = nullptr;
    CramData* store = nullptr;
    CramIndexHelper* index = nullptr;  // a whole output's, or null
    bool immediate = false;
    bool keepEntries = false;
  };
  // -1 with errno set on failure.
  static int writeContainer(const Sink& sink, cram_container* c);

 private:
  // Completes the current container.
  int flush();
  // Encodes (here or on the ring) and writes a detached container.
  int flushContainer(cram_container* c);
  static int containerHook(void* self, cram_container* c);
  Sink sink() const;
  // With a ring, until the compression choices are adopted: the container
  // whose choices are being tried on the pool while the writer goes on
  // reading, and the containers cut meanwhile (with their size-limit flags),
  // held until the trial's choices are known. At most ring size are held.
  std::shared_ptr<Trial> trial;
  std::deque<std::pair<cram_container*, bool>> held;
  // Sends c to the pool as the trial.
  int startTrial(cram_container* c, bool sizeLimit);
  // Waits for the trial, adopts its choices when they qualify, writes it,
  // then sends the held containers on in order: to the ring once adopted,
  // else the first of them is the next trial. After a failure the held
  // containers are dropped.
  int settleTrial();
  // Waits for a trial still on the pool and drops it and the held
  // containers, unwritten.
  void dropTrial();
  // Sends c, its choices copied from the adopted ones, to the ring.
  int toRing(cram_container* c);
  // Waits for every container on the ring and frees the ring.
  void dropRing();
  // A new ring on pool (null: none), writing to the current output.
  void startRing();
  int fail(int code, const char* text);
  int failErrno(int err);
  // The error of a block that failed on the ring.
  int failBlock(const Block* b);
  int hookResult = 0;
  std::shared_ptr<FAHandle> referenceHold_;  // owns reference
};

// Unlinks the files it is given, in the order given, on a thread of its
// own. Dropping a file of many megabytes can take the file system
// milliseconds (its pages and blocks are freed, and the journal may be
// busy); the join hands each piece over as soon as the piece is
// appended and goes on copying the next one.
class PartRemover {
 public:
  PartRemover() = default;
  PartRemover(const PartRemover&) = delete;
  PartRemover& operator=(const PartRemover&) = delete;
  ~PartRemover() { finish(); }

  // Queues path for removal (removes it at once when no thread can be had).
  void remove(const std::string& path);
  // Returns when every path handed over is removed; the thread is stopped,
  // and later paths are removed at once. Closes a descriptor given to
  // writeBack.
  void finish();
  // Takes over fd, open on a file being appended to. After a removal, when
  // the file has grown by at least stride bytes since the last request, the
  // thread asks the kernel to start writing out what lies more than lag
  // bytes before its end (never the pages still being written). A hint
  // only: failures change nothing. Given after the first remove, fd is
  // just closed.
  void writeBack(int fd, int64_t stride, int64_t lag);
  // No more write-out requests from now on (the descriptor stays open until
  // finish).
  void stopWriteBack();
  // Takes over fd, open on the file that the output will replace when the
  // run succeeds. When the thread starts, it asks the kernel to drop that
  // file's cached pages, which putting the output in place would otherwise
  // free while the run waits. A hint only: the file is not changed, and
  // failures change nothing. Given after the first remove, fd is just
  // closed.
  void dropCache(int fd);

 private:
  void run();

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  std::thread worker;
  bool started = false;
  bool stopped = false;
  bool stopping = false;
  int writeBackFd = -1;
  int dropCacheFd = -1;
  bool writingBack = false;
  int64_t writeBackStride = 0;
  int64_t writeBackLag = 0;
};

class ParallelCramWriter : public ParallelReadWriter {
 public:
  ParallelCramWriter(const std::string& path, FAHandle* reference, int32_t compression, const WriterOptions& options);
  ~ParallelCramWriter() override;

  // Opens the final output with the reference, options and header, and its
  // index builder ("output_index_file"; none given: the default name; "-":
  // none). The header, with the reference digests it needs, is written on a
  // thread of its own while the caller goes on (the pieces are made
  // meanwhile); append and close wait for it.
  void open(const bam_header_t* header) override;
  // Returns once the header is written. Throws RuntimeError "Failed to
  // write to %s: %s\n" when writing it failed; the output is then dropped.
  void waitHeader();
  // Appends the piece's containers; takes and deletes result.
  void append(Result* result) override;
  // Completes the index and closes the output; returns once every appended
  // piece's file is removed.
  void close() override;

  FAHandle* reference = nullptr;  // not owned
  std::string indexFile;
  CRAMImpl* out = nullptr;
  CramIndexHelper* indexBuilder = nullptr;
  OutputFile* output = nullptr;

  // Over an existing output, the joined file's pages are written out in
  // steps of this many bytes, staying this far behind its end.
  static constexpr int64_t kWriteBackStride = 16 << 20;
  static constexpr int64_t kWriteBackLag = 1 << 20;

 private:
  // Removes each piece's file right after its append, on a thread of its
  // own, so that appending the next piece does not wait for the file system.
  PartRemover remover;
  // Writes the header (see open) and what it raised.
  std::thread headerWriter_;
  std::exception_ptr headerError_;
};
