// The block pipeline of braxil: fixed-size blocks of whole BAM records, a
// lock-free pool of them per stage, stages that run their blocks on serial
// pipes as tasks of the shared thread pool, and the reader interface that
// drives a pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/locus.h"

class IOHandle;

namespace braxil {

class BlockPool;

// A 16-byte header followed by capacity data bytes.
struct Block {
  BlockPool* pool;
  uint32_t capacity;
  uint32_t used;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};
static_assert(sizeof(Block) == 16, "block header is 16 bytes");

constexpr size_t kBlockSize16M = 16777216;
constexpr size_t kBlockSize4M = 4194304;

// Little-endian field access at any alignment.
inline int32_t rd_i32(const void* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint32_t rd_u32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint16_t rd_u16(const void* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void wr_i32(void* p, int32_t v) { memcpy(p, &v, 4); }
inline void wr_u16(void* p, uint16_t v) { memcpy(p, &v, 2); }

// The 32-byte core of a BAM record body.
struct Core {
  int32_t refID;
  int32_t pos;
  uint8_t l_read_name;
  uint8_t mapq;
  uint16_t bin;
  uint16_t n_cigar_op;
  uint16_t flag;
  int32_t l_seq;
  int32_t next_refID;
  int32_t next_pos;
  int32_t tlen;
};
static_assert(sizeof(Core) == 32, "core is 32 bytes");

inline Core load_core(const char* body) {
  Core c;
  memcpy(&c, body, sizeof c);
  return c;
}
inline const char* rec_name(const char* body) { return body + 32; }
inline uint16_t rec_flag(const char* body) { return rd_u16(body + 14); }
// The record's block_size: the length word before the body.
inline uint32_t rec_size(const char* body) { return rd_u32(body - 4); }
// Offset of the aux data within the body.
inline size_t rec_aux_offset(const Core& c) {
  return 32 + c.l_read_name + 4 * static_cast<size_t>(c.n_cigar_op) + (static_cast<size_t>(c.l_seq) + 1) / 2 +
         static_cast<size_t>(c.l_seq);
}

// One background task at a time on the pool. Its waiter runs queued tasks
// and sleeps when there are none, instead of spinning.
class PoolTask {
 public:
  PoolTask() = default;
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  ~PoolTask();
  // Queues fn; the previous task must have been waited for.
  void submit(thread_coop& pool, std::function<void()> fn);
  // Waits for the task, if any, and rethrows what it threw.
  void wait();
  bool active() const { return fut.valid(); }

 private:
  thread_coop* pool = nullptr;
  std::atomic<int> busy{0};
  std::future<void> fut;
};

// Runs fn(0), ..., fn(n - 1) and returns when all have run. Tasks 1 to
// n - 1 are offered to the pool's idle workers; the caller runs task 0 and
// then every task no worker has claimed yet, and waits only for tasks that
// are already running. It never runs unrelated queued work while it waits,
// so a pipe that splits its block this way is not held up by another pipe's
// queue. A worker's failure ends the run (guarded); the caller's own
// propagates once the claimed tasks have ended.
void run_claimed(thread_coop& pool, size_t n, const std::function<void(size_t)>& fn);

// Lock-free pool of equal blocks, all in one allocation made at
// construction. A taker that finds no free block runs queued pool tasks.
class BlockPool {
 public:
  BlockPool(thread_coop* pool, size_t block_size, size_t numblks);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  Block* take();
  void free(Block* b);

  size_t block_size() const { return blksize; }
  size_t count() const { return numblks; }
  size_t allocations() const { return allocs.load(); }
  size_t wait_count() const { return waits.load(); }
  size_t free_count() const { return depth.load(); }
  // "pool: ..." statistics line.
  std::string stat_line() const;

 private:
  int pop();
  void push(int i);

  thread_coop* pool;
  std::atomic<uint64_t> head;  // tag << 32 | (index + 1), 0 = empty
  char* memory;
  size_t blksize;
  size_t numblks;
  std::atomic<uint32_t>* next;  // per block: index + 1 of the next free one
  std::atomic<size_t> allocs{0};
  std::atomic<size_t> waits{0};
  std::atomic<size_t> depth;
  std::atomic<size_t> low_water;
  std::atomic<int> sleepers{0};  // takers waiting for a free block
};

// Thrown by producers for a record that no empty block can hold.
[[noreturn]] void throw_record_too_large(size_t n, size_t capacity);

class BlockStage {
 public:
  virtual ~BlockStage() = default;
  virtual Block* alloc() = 0;
  virtual void free(Block* b) = 0;
  virtual void submit(Block* b) = 0;
  virtual int finish() = 0;
  virtual void operator()(Block* b, size_t pipe) = 0;
};

class PoolStage : public BlockStage {
 public:
  PoolStage(thread_coop& pool, size_t block_size, size_t numblks) : blocks(&pool, block_size, numblks) {}
  Block* alloc() override { return blocks.take(); }
  void free(Block* b) override { blocks.free(b); }

  BlockPool blocks;
};

// One serial pipe: its tasks run one after another, in submission order.
class TaskPipe {
 public:
  explicit TaskPipe(thread_coop* p) : pool(p) {}
  void submit(std::function<void()> task);
  // Waits (helping the pool) until the pipe is idle, then takes the result
  // of its last drain task.
  void wait();
  int64_t pending_count();

 private:
  void drain(std::function<void()> task);

  thread_coop* pool;
  std::future<void> running;
  int64_t pending = 0;
  std::deque<std::function<void()>> tasks;
  std::mutex mutex;
};

class PipeStage : public PoolStage {
 public:
  PipeStage(thread_coop& pool, size_t block_size, size_t numblks, size_t npipes);
  ~PipeStage() override;
  void submit(Block* b) override;
  int finish() override;
  // Waits for one pipe as finish does.
  void wait_pipe(size_t i) { pipes[i]->wait(); }
  // Waits until every pipe is idle, ignoring what their tasks threw: for
  // the way out of a failed run, before anything a task uses goes. Every
  // stage's destructor calls it first (a derived stage in its own, as its
  // members go before the base's).
  void quiesce() noexcept;
  size_t pipe_count() const { return pipes.size(); }

 protected:
  thread_coop* coop;
  std::vector<TaskPipe*> pipes;
  std::atomic<uint64_t> submitted{0};
};

// A stage that drops every block.
class NullWriter : public PoolStage {
 public:
  NullWriter(thread_coop& pool, size_t block_size, size_t numblks) : PoolStage(pool, block_size, numblks) {}
  void submit(Block* b) override { free(b); }
  int finish() override { return 0; }
  void operator()(Block* b, size_t) override { free(b); }
};

// The header of an input: text, references, and a name index.
struct Header {
  Header() = default;
  Header(const Header& o) { *this = o; }
  Header& operator=(const Header& o);

  // Appends a reference; the index keeps a name's first position. Returns
  // false when the name was already there.
  bool add_contig(const std::string& name, uint32_t length);

  std::string text;
  std::vector<Contig> contigs;
  std::map<std::string, int> index;
};

using StatsMap = std::map<std::string, std::vector<std::string>>;
void stats_add(StatsMap& stats, const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

class CoreReader {
 public:
  virtual ~CoreReader() = default;
  virtual void run(thread_coop& pool, BlockStage& next) = 0;
  virtual const Header& header() = 0;
  virtual void stats(StatsMap& stats) = 0;
};

// Packs whole records into the next stage's blocks (the producer contract).
class BlockPacker {
 public:
  explicit BlockPacker(BlockStage& n) : next(n) {}
  ~BlockPacker() {
    if (cur) next.free(cur);
  }
  // Appends n bytes as one unit (never split between blocks).
  void put(const char* bytes, size_t n) {
    if (cur && cur->used + n > cur->capacity) {
      next.submit(cur);
      cur = nullptr;
    }
    if (!cur) {
      cur = next.alloc();
      if (n > cur->capacity) throw_record_too_large(n, cur->capacity);
    }
    memcpy(cur->data() + cur->used, bytes, n);
    cur->used += static_cast<uint32_t>(n);
  }
  // Submits the open block, if any.
  void flush() {
    if (cur) next.submit(cur);
    cur = nullptr;
  }

 private:
  BlockStage& next;
  Block* cur = nullptr;
};

// The worker threads of one subcommand run.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  void stop();
  thread_coop& pool() { return *coop; }
  int threads() const { return nthreads; }
  // Runs fn as one pool task and waits for it (rethrowing its error).
  void run_phase(const std::function<void()>& fn);

 private:
  std::atomic<int> run_flag{1};
  thread_coop* coop;
  int nthreads;
};

// Reads until n bytes or the end of the data; -1 on an error.
ssize_t read_full(IOHandle* h, void* buf, size_t n);

// Ends the process after a failure (called in a catch block): its one line
// on standard error, status 255.
[[noreturn]] void die_with_exception();

// Runs fn; any exception leaving it ends the run there (the stages' tasks
// signal their ends through counters that a task that failed would never
// move, so its waiters could not go on).
void guarded(const std::function<void()>& fn);

}  // namespace braxil
