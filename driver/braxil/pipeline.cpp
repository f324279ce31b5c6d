/*
 * Supplies the block memory, ordered task queues and worker threads that pipeline stages are built
 * on. A stage takes blocks from its BlockPool, and PipeStage deals submitted blocks out to
 * TaskPipes, each running its tasks one at a time in order on the shared pool. Waiting for a
 * block, a task or a pipe goes through help_until, so that a waiting thread can run queued work
 * instead of stalling the pool. Exceptions in pipe tasks and phases end the process through
 * guarded().
 */
#include "driver/braxil/pipeline.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/profiler.h"
#include "readdata/iohandle.h"

namespace braxil {

namespace {

// The environment is read once, on the first call; later changes have no effect.
bool dump_stat() {
  static const bool on = getenv("BGZF_DUMPSTAT") != nullptr;
  return on;
}

// A comma goes in where the digits left are a multiple of three: 1234567 becomes 1,234,567.
std::string grouped(size_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

void throw_record_too_large(size_t n, size_t capacity) {
  throw RuntimeError(err_msg("Record of %zu bytes does not fit in a block of %zu bytes\n", n, capacity));
}

BlockPool::BlockPool(thread_coop* p, size_t block_size, size_t n)
    : pool(p), head(0), blksize(block_size), numblks(n), depth(n), low_water(n) {
  assert(block_size > sizeof(Block));
  // calloc hands out zeroed pages without touching them: they are touched
  // here, by the pool's workers at once, so that the first producer to fill
  // each block (often a serial reader) does not take its page faults.
  memory = static_cast<char*>(calloc(n ? n : 1, block_size));
  if (!memory) throw std::bad_alloc();
  const size_t bytes = n * block_size;
  static constexpr size_t kChunk = size_t(8) << 20;
  // Worth the tasks only from 32 MiB and with two workers. The count rounds up: 35 MiB makes 5
  // chunks, the last of 3 MiB. This must finish before the block headers below are written, as it
  // zeroes the memory.
  if (p && bytes >= 4 * kChunk && p->workers.size() >= 2)
    run_claimed(*p, (bytes + kChunk - 1) / kChunk, [this, bytes](size_t i) {
      size_t at = i * kChunk;
      memset(memory + at, 0, std::min(kChunk, bytes - at));
    });
  // Links of the free list, kept outside the blocks so that a thread in pop() may read a link
  // while another already owns that block.
  next = new std::atomic<uint32_t>[n ? n : 1];
  for (size_t i = 0; i < n; ++i) {
    Block* b = reinterpret_cast<Block*>(memory + i * block_size);
    b->pool = this;
    b->capacity = static_cast<uint32_t>(block_size - sizeof(Block));
    b->used = 0;
    next[i].store(0);
  }
  // Pushed from last to first, so that block 0 is handed out first.
  for (size_t i = n; i-- > 0;) push(static_cast<int>(i));
  depth.store(n);
}

BlockPool::~BlockPool() {
  // While an exception unwinds, blocks may still be out, so the check that all came back is left
  // out.
  if (std::uncaught_exceptions() == 0) {
    assert(depth.load() == numblks && "depth.load() == numblks");
    if (dump_stat()) fputs(stat_line().c_str(), stderr);
  }
  ::free(memory);
  delete[] next;
}

std::string BlockPool::stat_line() const {
  char line[256];
  snprintf(line, sizeof line, "pool: %sMB %zu/%zu blks/used %zu/%zu allocs/waits\n",
           grouped((blksize * numblks) >> 20).c_str(), numblks, numblks - low_water.load(), allocs.load(),
           waits.load());
  return line;
}

// The low half of head is the block index plus one, with 0 for an empty list; the high half counts
// pops. The count makes the exchange fail when a block was taken and returned in between: the
// index looks the same, but its link may have changed.
int BlockPool::pop() {
  uint64_t h = head.load();
  for (;;) {
    uint32_t idx = static_cast<uint32_t>(h);
    if (idx == 0) return -1;
    uint64_t nh = ((h >> 32) + 1) << 32 | next[idx - 1].load();
    if (head.compare_exchange_weak(h, nh)) return static_cast<int>(idx - 1);
  }
}

void BlockPool::push(int i) {
  uint64_t h = head.load();
  for (;;) {
    // The link must be in place before the exchange publishes the block.
    next[i].store(static_cast<uint32_t>(h));
    uint64_t nh = (h >> 32) << 32 | static_cast<uint32_t>(i + 1);
    if (head.compare_exchange_weak(h, nh)) return;
  }
}

Block* BlockPool::take() {
  int i;
  while ((i = pop()) < 0) {
    waits.fetch_add(1);
    // Run queued tasks (one of them may free a block), else sleep until a
    // block comes back.
    sleepers.fetch_add(1);
    pool->help_until([this] { return static_cast<uint32_t>(head.load()) != 0; });
    sleepers.fetch_sub(1);
  }
  Block* b = reinterpret_cast<Block*>(memory + static_cast<size_t>(i) * blksize);
  b->used = 0;
  allocs.fetch_add(1);
  size_t d = depth.fetch_sub(1) - 1;
  size_t lw = low_water.load();
  // Lowers the mark to d unless another thread has recorded a lower one; a failed exchange reloads
  // lw.
  while (d < lw && !low_water.compare_exchange_weak(lw, d)) {
  }
  return b;
}

void BlockPool::free(Block* b) {
  assert(b->pool == this && "b->pool == this");
  size_t i = (reinterpret_cast<char*>(b) - memory) / blksize;
  push(static_cast<int>(i));
  depth.fetch_add(1);
  if (sleepers.load() > 0) pool->wake();
}

// Holds one task at a time. busy is set before the task is queued, as the task may finish before
// submit() returns.
void PoolTask::submit(thread_coop& p, std::function<void()> fn) {
  assert(!fut.valid() && "PoolTask::submit while a task is pending");
  pool = &p;
  busy.store(1);
  fut = p.submit([this, fn = std::move(fn)] {
    // Clears busy in a destructor, so that a waiter is released even when fn throws.
    struct Done {
      PoolTask* t;
      ~Done() {
        t->busy.store(0);
        t->pool->wake();
      }
    } done{this};
    fn();
  });
}

PoolTask::~PoolTask() {
  try {
    wait();
  } catch (...) {
  }
}

// Helps with other tasks until busy drops, then get() waits for the lambda's last steps, which
// still use this object, and rethrows what the task threw.
void PoolTask::wait() {
  if (!fut.valid()) return;
  pool->help_until([this] { return busy.load() == 0; });
  std::future<void> f = std::move(fut);
  f.get();
}

namespace {

// What run_claimed shares with the tasks it offers; a task may run after
// the call has returned, when it finds its index claimed and does nothing.
struct ClaimState {
  explicit ClaimState(size_t n) : claimed(n), running(n) {
    for (size_t i = 0; i < n; ++i) {
      claimed[i].store(0, std::memory_order_relaxed);
      running[i].store(0, std::memory_order_relaxed);
    }
  }
  // True for exactly one caller per index, whether a worker or the thread that called run_claimed.
  bool claim(size_t i) {
    int want = 0;
    return claimed[i].compare_exchange_strong(want, 1, std::memory_order_acq_rel);
  }
  std::vector<std::atomic<int>> claimed;
  std::vector<std::atomic<int>> running;  // 1 while a worker runs the task
  const std::function<void(size_t)>* fn = nullptr;
};

}  // namespace

// The caller runs index 0 and then whatever no worker has claimed, so the call completes even when
// all workers are busy. fn is held by pointer, which is enough because a task that starts late
// finds its index claimed and does not touch it.
void run_claimed(thread_coop& pool, size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || pool.workers.size() < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto st = std::make_shared<ClaimState>(n);
  st->fn = &fn;
  for (size_t i = 1; i < n; ++i)
    pool.submit([st, i] {
      struct Done {
        ClaimState* s;
        size_t i;
        ~Done() {
          s->running[i].store(0, std::memory_order_release);
          s->running[i].notify_all();
        }
      } done{st.get(), i};
      // Set before the claim, so that a caller who finds the index claimed also sees it running
      // and waits.
      st->running[i].store(1, std::memory_order_relaxed);
      if (!st->claim(i)) return;
      guarded([&] { (*st->fn)(i); });
    });
  std::exception_ptr error;
  try {
    fn(0);
    for (size_t i = 1; i < n; ++i)
      if (st->claim(i)) fn(i);
  } catch (...) {
    error = std::current_exception();
    // Claims the rest so that no worker starts it; the error is rethrown after the running ones
    // have ended, as they still use fn.
    for (size_t i = 1; i < n; ++i) st->claim(i);
  }
  // Every index is claimed now; wait for those that workers are running.
  for (size_t i = 1; i < n; ++i)
    for (int v; (v = st->running[i].load(std::memory_order_acquire)) != 0;) st->running[i].wait(v);
  if (error) std::rethrow_exception(error);
}

// pending counts the running task as well as the queued ones. A submitter that finds 0 starts a
// new drain; otherwise the task is queued for the drain already at work.
void TaskPipe::submit(std::function<void()> task) {
  int64_t previous;
  {
    std::lock_guard<std::mutex> lock(mutex);
    previous = pending++;
    if (previous != 0) {
      tasks.push_back(std::move(task));
      return;
    }
  }
  // The former drain has counted down to 0 but may not have returned yet; its end is awaited
  // before its future is replaced.
  if (running.valid()) running.get();
  running = pool->submit([this, t = std::move(task)]() mutable { drain(std::move(t)); });
}

void TaskPipe::drain(std::function<void()> task) {
  for (;;) {
    guarded(task);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A count above 0 means the queue holds a task, since submit() changes both under the same
      // lock.
      if (--pending != 0) {
        task = std::move(tasks.front());
        tasks.pop_front();
        continue;
      }
    }
    // The pipe is idle: a waiter may be asleep in wait().
    pool->wake();
    return;
  }
}

int64_t TaskPipe::pending_count() {
  std::lock_guard<std::mutex> lock(mutex);
  return pending;
}

void TaskPipe::wait() {
  pool->help_until([this] { return pending_count() == 0; });
  if (running.valid()) {
    std::future<void> f = std::move(running);
    f.get();
  }
}

PipeStage::PipeStage(thread_coop& pool, size_t block_size, size_t numblks, size_t npipes)
    : PoolStage(pool, block_size, numblks), coop(&pool) {
  for (size_t i = 0; i < npipes; ++i) pipes.push_back(new TaskPipe(&pool));
}

// Tasks call the derived operator(), so a derived class must call quiesce() in its own destructor,
// before its members go.
PipeStage::~PipeStage() {
  quiesce();
  for (TaskPipe* p : pipes) delete p;
}

void PipeStage::quiesce() noexcept {
  for (TaskPipe* p : pipes) {
    try {
      p->wait();
    } catch (...) {
    }
  }
}

void PipeStage::submit(Block* b) {
  // Round robin: with 3 pipes the fifth block goes to pipe 1. Order holds within a pipe, not
  // between pipes.
  size_t pipe = submitted.fetch_add(1) % pipes.size();
  pipes[pipe]->submit([this, b, pipe] { (*this)(b, pipe); });
}

int PipeStage::finish() {
  for (TaskPipe* p : pipes) p->wait();
  return 0;
}

Header& Header::operator=(const Header& o) {
  if (this == &o) return *this;
  text = o.text;
  index = o.index;
  contigs = o.contigs;
  // Names point at this header's own keys.
  for (size_t i = 0; i < contigs.size(); ++i) {
    // Copied names still point into o's index; without this they would dangle once o is gone.
    auto it = index.find(o.contigs[i].name);
    contigs[i].name = it->first.c_str();
  }
  return *this;
}

// A repeated name returns false and keeps its first index, though a contig is still appended.
bool Header::add_contig(const std::string& name, uint32_t length) {
  auto [it, fresh] = index.emplace(name, static_cast<int>(contigs.size()));
  contigs.push_back(Contig{it->first.c_str(), 0, length});
  return fresh;
}

void stats_add(StatsMap& stats, const char* key, const char* fmt, ...) {
  // Longer text is cut to 63 characters.
  char text[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  stats[key].push_back(text);
}

// Repeats short reads until n bytes are in. A result below n means the input ended; an error gives
// -1 even after some bytes were read.
ssize_t read_full(IOHandle* h, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = h->read(static_cast<char*>(buf) + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Must be called from a catch block, as it reports the exception being handled.
void die_with_exception() {
  ExitCleanup::fail(exceptionText(std::current_exception()), 255);
}

void guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    die_with_exception();
  }
}

WorkerPool::WorkerPool(int threads) : nthreads(threads) {
  coop = new thread_coop(ResourceProfiler::counter("idle"));
  for (int i = 0; i < threads; ++i) {
    coop->start([this] {
      try {
        coop->help_until([this] { return run_flag.load() <= 0; });
      } catch (...) {
        die_with_exception();
      }
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

// May be called twice, as the destructor does after an explicit stop. The flag is cleared before
// the wake-up, so that woken workers see it and leave.
void WorkerPool::stop() {
  if (!coop) return;
  run_flag.store(0);
  coop->wake();
  coop->join();
  delete coop;
  coop = nullptr;
}

// Runs fn on a worker and blocks until it is done, which is why fn can be captured by reference.
// The calling thread does not help, so at least one worker is needed.
void WorkerPool::run_phase(const std::function<void()>& fn) {
  std::future<void> f = coop->submit([&fn] { guarded(fn); });
  f.get();
}

}  // namespace braxil
