// BGZF input whose blocks are inflated ahead on the pool: the compressed
// blocks are read in batches, in order, one batch ahead of the reading
// thread by a pool task (so a slow source, such as a remote object, is read
// while the records before are used); each batch is inflated by one pool
// task, several batches at once, and the data is delivered in file order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/braxil/pipeline.h"
#include "readdata/iohandle.h"

struct libdeflate_decompressor;

namespace braxil {

class InflateAheadIO : public BufferIOHandle {
 public:
  // Owns inner, which holds the compressed bytes.
  explicit InflateAheadIO(IOHandle* inner);
  ~InflateAheadIO() override;

  // From now on up to batches batches are inflated at once on pool; before,
  // every batch is inflated by the reading thread when it is needed.
  void start(thread_coop* pool, size_t batches);

  int fill() override;
  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char*, const char*) override { return nullptr; }
  off_t seek(off_t, int) override { return -1; }
  int flush() override { return 0; }
  int close() override;
  int error() override { return errors; }
  const char* error_text() override;

 private:
  struct Batch {
    std::vector<unsigned char> raw;
    size_t raw_len = 0;
    std::vector<uint32_t> ends;  // end offset in raw of each whole block
    int read_error = 0;          // error bits met while reading raw
    int read_code = 0;
    std::vector<unsigned char> data;
    size_t data_len = 0;
    int inflate_error = 0;
    libdeflate_decompressor* dec = nullptr;
    PoolTask task;
  };

  // Reads whole blocks into b up to the batch size or the end of the data.
  void read_raw(Batch& b);
  // Inflates b's blocks into its data, up to the first bad one.
  static void inflate(Batch& b);
  Batch* new_batch();
  // A spare batch, or a new one.
  Batch* free_batch();
  // The next batch of compressed blocks: the one read ahead when there is
  // one, else read now; null at the end of the data.
  Batch* next_raw();
  // Starts reading the next batch on the pool (not at the end).
  void read_ahead();
  // Ends the read ahead, if any: when no worker has started it, the batch
  // is read here (read_here) or dropped; else the worker's read is waited
  // for, and dropped unless read_here. A dropped batch goes back to spare
  // and reading is cleared; a kept one stays in reading.
  void settle_read(bool read_here);

  // Who reads the batch read ahead: its own pool task, an inflate task
  // that starts first, or the reading thread when it needs the batch before
  // either has started it.
  enum { kQueued, kClaimed, kRunning, kDone };
  struct ReadClaim {
    std::atomic<int> state{kQueued};
    InflateAheadIO* owner = nullptr;
    Batch* batch = nullptr;
    std::exception_ptr error;
  };
  // Reads claim's batch unless someone has claimed it. Static: the queued
  // task may start after the handle is gone, and then touches only claim.
  static void run_read(ReadClaim& claim);
  // run_read on the pending read ahead, if any (from pool tasks).
  void offer_read();

  IOHandle* inner;
  thread_coop* pool = nullptr;
  std::vector<Batch*> batches;
  std::vector<Batch*> spare;
  std::deque<Batch*> queue;  // batches in flight, in file order
  Batch* current = nullptr;  // the batch being delivered
  // The batch being read ahead; while its task runs, only that task uses
  // inner and at_end.
  Batch* reading = nullptr;
  std::shared_ptr<ReadClaim> read_claim;  // the pending read ahead
  std::mutex claim_mutex;                 // guards read_claim
  size_t limit = 1;          // batches in flight at most
  bool at_end = false;
  int32_t errors = 0;
  int error_code = 0;
};

}  // namespace braxil
