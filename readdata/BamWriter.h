// Alignment output: ReadWriter (one file or one piece of a file) and
// ParallelReadWriter (pieces appended in order behind one header), with the
// BAM implementations BamWriter and ParallelBamWriter.
//
// A BamWriter writes either a whole BAM file (header, records, BAI built on
// the fly and saved beside it) or a piece: records only, whose index
// material (a BamIndexData) is left in `data` for the owner when the piece
// is done. A ParallelBamWriter appends finished pieces, in call order, as raw
// BGZF blocks behind the header of the final file and merges their index
// material into the final BAI.
//
// Calling order of a ReadWriter: makeReadWriter; open; optionally setAsync;
// write per record in coordinate order (records without coordinates last);
// done; take `data` when a piece was written; delete. Of a
// ParallelReadWriter: createReadWriter; open; append per piece; close; delete.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/BamIndex.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/bam.h"
#include "readdata/outputfile.h"

class BAMImpl;
class FAHandle;
class IOHandle;

using WriterOptions = std::map<std::string, std::string>;

class ReadWriter {
 public:
  ReadWriter(const std::string& path, const WriterOptions& options);
  virtual ~ReadWriter();
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  // Base form: only stores makeIndex.
  virtual void open(const char* path, const bam_header_t* header, int writeHeader, int makeIndex);
  // Finishes the output; 0, or -1 with error() / errorText() set.
  virtual int done() = 0;
  // 0, or -1 with error() / errorText() set.
  virtual int write(bam1_t* record) = 0;
  virtual void setAsync(thread_coop* pool) = 0;
  virtual int error() { return errorCode; }
  virtual const char* errorText() { return errorMessage.c_str(); }

  std::string path;
  std::string outputPath;
  int32_t writeHeader = 0;
  int32_t makeIndex = 1;
  int32_t compression = -1;
  WriterDataImpl* data = nullptr;  // owned; the owner takes it (and sets null)
  WriterOptions options;
  int32_t errorCode = 0;
  std::string errorMessage;
};

class BamWriter : public ReadWriter {
 public:
  BamWriter(const std::string& path, const WriterOptions& options);
  ~BamWriter() override;

  // Null path: the writer's path. writeHeader 1: a whole output (header and,
  // with makeIndex, the BAI); 0: a piece. Throws on failure.
  void open(const char* path, const bam_header_t* header, int writeHeader, int makeIndex) override;
  int done() override { return doneBam(); }
  int write(bam1_t* record) override;
  // Compresses on pool from here on (null: synchronously again).
  void setAsync(thread_coop* pool) override;
  int doneBam();

  BAMImpl* out = nullptr;
  const bam_header_t* header = nullptr;
  BamIndex* index = nullptr;
  BamIndexHelper* indexBuilder = nullptr;
  BamIndexData pieceData;
  thread_coop* pool = nullptr;
  std::deque<BamIndexEntry> asyncBIData;
  // A whole file and its index, put in place by done().
  OutputFile output;
  // Set before open: a whole file written at its own name at once (an
  // intermediate file in the run's temporary directory that the run reads
  // back before it ends), without an index.
  bool inPlace = false;
  std::string indexTemp;
  std::string indexTarget;  // the index name errors show

 private:
  // Deletes the index builder, the index and the output stream.
  void dropOutput();
  void addIndexEntry(int32_t tid, int32_t beg, int32_t end, int32_t flags);
  void onBlockWritten(int64_t provisional, int64_t real);
  void flushIndex(int64_t end);
  int captureError();
  static void blockCallback(void* user, int64_t provisional, int64_t real);
  static int64_t budgetQuery(void* user, int key);

  int64_t memBudget = 0;
};

// Opens a BAM output ("-": standard output), writes the header and creates
// the index and its whole-file builder (writeHeader and makeIndex set, a
// header given). With sink the BGZF bytes go to that stream (taken over)
// instead of path. Throws on failure.
void openBamOutput(const char* path, const bam_header_t* header, int writeHeader, int compression, BAMImpl** out,
                   const char* indexPath, BamIndex** index, BamIndexHelper** builder, int makeIndex,
                   IOHandle* sink = nullptr);

// A BamWriter for format "bam" (any letter case), else the CRAM writer.
ReadWriter* makeReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                           const char* format);

// ---------------------------------------------------------------- parallel

class ParallelReadWriter {
 public:
  // One finished piece: the piece file and its side data (owned).
  struct Result {
    Result() = default;
    Result(std::string p, WriterDataImpl* d) : path(std::move(p)), data(d) {}
    ~Result() { delete data; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    std::string path;
    WriterDataImpl* data = nullptr;
  };

  ParallelReadWriter(const std::string& path, int32_t compression, const WriterOptions& options)
      : path(path), compression(compression), options(options) {}
  virtual ~ParallelReadWriter() = default;
  ParallelReadWriter(const ParallelReadWriter&) = delete;
  ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

  virtual void open(const bam_header_t* header) = 0;
  // Takes ownership of result and deletes it.
  virtual void append(Result* result) = 0;
  virtual void close() = 0;

  std::string path;
  int32_t compression;
  WriterOptions options;
};

// The result of a piece writer after done: its output path and its data
// (taken out of the writer).
ParallelReadWriter::Result* takePieceResult(ReadWriter* pieceWriter);

// FIFO of pointers; pushing null closes it, popping a closed empty queue
// gives null.
template <typename T>
class BlockingQueue {
 public:
  void push(T item) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) return;
    if (!item) {
      closed = true;
      notEmpty.notify_all();
      return;
    }
    notFull.wait(lock, [&] { return items.size() < limit || closed; });
    items.push_back(item);
    notEmpty.notify_one();
  }
  T pop() {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [&] { return !items.empty() || closed; });
    if (items.empty()) return nullptr;
    T item = items.front();
    items.pop_front();
    notFull.notify_one();
    return item;
  }

 private:
  std::deque<T> items;
  std::mutex mutex;
  std::condition_variable notFull;
  std::condition_variable notEmpty;
  uint32_t limit = 2147483647;
  bool closed = false;
};

// Writes filled buffers to a stream on a thread of its own, in the order
// they were submitted.
class AsyncFileWriter {
 public:
  struct Buffer {
    std::unique_ptr<unsigned char[]> data;
    int32_t capacity = 0;
    int32_t length = 0;
    int32_t written = 0;
    int32_t error = 0;
  };
  static constexpr int kBuffers = 16;
  static constexpr int32_t kCapacity = 262144;

  AsyncFileWriter(FILE* file, const std::string& path);
  // Stops the thread (finish) when that was not done; errors are dropped.
  ~AsyncFileWriter();
  AsyncFileWriter(const AsyncFileWriter&) = delete;
  AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

  // A free buffer; throws when its last write was short.
  Buffer* acquire();
  void submit(Buffer* buffer);
  // Gives back a buffer that will not be submitted.
  void release(Buffer* buffer);
  // Writes what is queued, stops the thread, frees the buffers; throws when
  // any write was short.
  void finish();

 private:
  void run();
  void stop();

  FILE* file;
  std::string path;
  BlockingQueue<Buffer*> freeBuffers;
  BlockingQueue<Buffer*> fullBuffers;
  std::vector<std::unique_ptr<Buffer>> buffers;
  thread_coop pool;
  bool running = false;
};

class ParallelBamWriter : public ParallelReadWriter {
 public:
  ParallelBamWriter(const std::string& path, int32_t compression, const WriterOptions& options);
  // Calls close; an Exception it raises is dropped.
  ~ParallelBamWriter() override;

  // Writes the header and starts the writer thread. Throws on failure.
  void open(const bam_header_t* header) override;
  // Appends one piece (in output order, from one thread). Throws on failure.
  void append(Result* result) override;
  // Ends the file and saves the index. Throws on failure.
  void close() override;

  AsyncFileWriter* writer = nullptr;
  FILE* file = nullptr;
  int64_t bytesWritten = 0;
  unsigned char eofBlock[28] = {};
  BamIndex* index = nullptr;
  BamIndexHelper* indexBuilder = nullptr;
  // The file and its index, put in place by close().
  OutputFile output;
  std::string indexTemp;
  std::string indexTarget;  // the index name errors show

 private:
  void openHeader(const bam_header_t* header, const std::string& indexPath);
  // Drops everything without finishing the file or saving the index.
  void abandon();
  bool failed = false;
};

// A ParallelBamWriter for format "bam" (any letter case), else the CRAM one.
ParallelReadWriter* createReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                     const std::string& format);
