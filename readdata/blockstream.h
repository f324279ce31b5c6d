// BlockStream: copies every record of a ReadStream to a ReadWriter in large
// blocks. With a pool of 10 or more workers, reader tasks on the pool (one,
// or workers / 6 above 11 workers) read, filter and process blocks ahead
// while the calling thread writes them strictly in the order they were read;
// with a smaller pool (or none) everything runs on the calling thread.
// Blocks and the records' data buffers are recycled, so a long copy
// allocates a handful of blocks in all.
//
// The destination receives the records of the source, in source order,
// except those whose tag (the source number) is negative and those that the
// record transforms or the read filters drop; records the filters change
// are written as changed. At the end the destination is finished with
// done(). A failed write or done raises RuntimeError "Failed to write to
// %s: %s\n" and a failure of the source or a filter is raised as it is, at
// any worker count; the reader tasks have stopped when run() throws.
#pragma once

#include <condition_variable>
#include <exception>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "readdata/bam.h"

class ReadFileHeader;
class ReadFilter;
class RawReadFilter;
class ReadStream;
class ReadWriter;
class thread_coop;

// An item of an ordered hand-over: data that carries its 32-bit position in
// the sequence.
class DataWithId {
 public:
  explicit DataWithId(int32_t id = 0) : id(id) {}
  virtual ~DataWithId() = default;
  // Releases what the item holds.
  virtual void clear() {}

  int32_t id;
};

class BlockStream {
 public:
  static constexpr int32_t kBlockRecords = 1048576;
  // Bytes a record counts for besides its data (the in-memory record).
  static constexpr int64_t kRecordBytes = 56;
  static constexpr int64_t kDefaultBlockBytes = 16777216;
  // Blocks read ahead of the writer when the creator sets no limit.
  static constexpr int32_t kDefaultInFlight = 4;
  // Smallest pool that pipelines the copy.
  static constexpr size_t kPipelineWorkers = 10;

  // One block of records with their tags.
  class Data : public DataWithId {
   public:
    Data();
    ~Data() override;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    // Frees the data buffers of the first highWater records and the arrays.
    void clear() override;

    bam1_t* records;     // kBlockRecords zeroed records
    int32_t* tags;       // one per record
    int32_t count;       // records of the current fill
    int64_t bytes;       // byte count of the current fill
    int32_t highWater;   // most records ever filled (may own data buffers)
  };

  // header: the merged header of the source (for the processing hook);
  // filters and transforms: kept for the processing hook (empty lists pass
  // records unchanged); blockBytes: byte budget of a block; inFlight: most
  // blocks read ahead of the writer (negative: kDefaultInFlight).
  BlockStream(const ReadFileHeader* header, ReadStream* source, ReadWriter* destination,
              const std::vector<ReadFilter*>& filters, const std::vector<RawReadFilter*>& transforms,
              int64_t blockBytes, int32_t inFlight, thread_coop* pool);
  virtual ~BlockStream();
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  // Copies the whole source and finishes the destination.
  virtual void run();
  // The next filled block, or null at the end of the source.
  virtual Data* readBlock();
  // Runs the record transforms and the read filters over the block's records
  // (those with a tag >= 0); a dropped record gets tag -1.
  void applyFilters(Data* block);
  // Per-block hook between reading and writing; leaves the block unchanged.
  virtual void processBlock(Data* block, int32_t number);
  // Writes the block's records (those with a tag >= 0) and recycles it.
  virtual void writeBlock(Data* block);

  // Records read so far.
  int64_t recordCount() const { return total; }

  const ReadFileHeader* header;
  ReadStream* source;
  ReadWriter* destination;
  std::vector<ReadFilter*> filters;
  std::vector<RawReadFilter*> transforms;
  int64_t blockBytes;
  int32_t readCounter;
  int32_t writtenCounter;
  int32_t inFlight;
  int64_t total;
  std::vector<Data*> freeList;
  struct LaterFirst {
    bool operator()(const Data* a, const Data* b) const { return a->id > b->id; }
  };
  std::priority_queue<Data*, std::vector<Data*>, LaterFirst> finished;
  std::mutex mutex;
  std::condition_variable progress;
  std::condition_variable ready;
  thread_coop* pool;

 private:
  void runSequential();
  void runPipelined();
  void readerTask();
  // Records the first failure and stops the readers and the writer.
  void stopWith(std::exception_ptr e);

  std::mutex sourceMutex;  // taken before mutex, never after
  int readersDone = 0;
  bool stopping = false;
  std::exception_ptr failure;
  void finishDestination();
  void destroyFreeBlocks();
};
