// Asynchronous BGZF compression: full blocks go to a thread_coop pool, are
// compressed in parallel and reach the inner handle strictly in block order.
//
// Ordering protocol: a compressed block is published into the ring `slots`
// at bidx % size. Whoever takes a block out of its slot by an atomic
// exchange holds the only right to write it; it writes it only when the
// block's index equals `oidx` (the next index due), then advances `oidx` and
// goes on with the following slot. A block found out of turn is put back and
// the thread that writes its predecessor continues with it. The owner
// recycles a block only after waiting for its task and seeing `oidx` pass
// it, so the at most `size` blocks in flight always have distinct slots.
//
// Claims: every hand-off queues a task, but a block is compressed by
// whoever claims it first, the task or its owner. An owner that needs its
// oldest block back while the block is still queued claims and compresses it
// itself instead of running whatever else happens to be queued and then
// sleeping on a block another thread took meanwhile; the task of a block
// claimed that way finds its claim gone and does nothing. Engines that all
// run on the pool's workers thus keep compressing their own output in
// parallel, and idle workers still take queued blocks of any writer.
#include <sched.h>

#include <atomic>
#include <cassert>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "readdata/bgzf_block.h"
#include "readdata/bgzfhandle.h"

namespace {

// Number of worker threads of a pool.
int pool_workers(thread_coop* pool) {
  return static_cast<int>(pool->workers.size());
}

}  // namespace

struct BGZFHandle::Block {
  std::future<void> future;
  unsigned char* in = nullptr;
  unsigned char* out = nullptr;
  int32_t length = 0;
  // 0 queued, 1 being compressed, > 1 compressed size, -1 compression
  // failed, -2 writing failed.
  std::atomic<int32_t> result{0};
  int64_t bidx = 0;
  bgzf_block::Compressor* zs = nullptr;
  // The index of the queued use that may still be claimed, -1 once claimed.
  // Shared with the use's task, which may run after the state is gone.
  std::shared_ptr<std::atomic<int64_t>> ticket = std::make_shared<std::atomic<int64_t>>(-1);

  // Takes the right to compress use idx; false when the use was claimed.
  static bool claim(std::atomic<int64_t>& t, int64_t idx) {
    return t.compare_exchange_strong(idx, -1, std::memory_order_acq_rel);
  }
};

struct BGZFHandle::AsyncState {
  thread_coop* pool;
  IOHandle* inner;
  int32_t size;
  std::vector<Block> blocks;
  std::deque<Block*> active;
  std::deque<Block*> free;
  std::unique_ptr<std::atomic<Block*>[]> slots;
  std::atomic<int64_t> oidx;
  int64_t* stats;
  int32_t level;

  AsyncState(thread_coop* p, IOHandle* in, int n, int lvl, bgzf_block::Codec codec, int64_t first,
             int64_t* counters)
      : pool(p),
        inner(in),
        size(n),
        blocks(n),
        slots(new std::atomic<Block*>[n]),
        oidx(first),
        stats(counters),
        level(lvl) {
    for (int i = 0; i < n; ++i) {
      Block& b = blocks[i];
      b.in = new unsigned char[kBufferSize];
      b.out = new unsigned char[kBufferSize];
      // A compressor that cannot be made shows as -1 at the block's
      // retirement.
      b.zs = bgzf_block::new_compressor(level, codec);
      free.push_back(&b);
      slots[i].store(nullptr, std::memory_order_relaxed);
    }
  }

  ~AsyncState() {
    assert(active.empty());
    for (Block& b : blocks) {
      delete[] b.in;
      delete[] b.out;
      bgzf_block::free_compressor(b.zs);
    }
  }

  // Writes b if it is due; false when its write failed.
  bool write_block(Block* b) {
    int32_t n = b->result.load(std::memory_order_acquire);
    if (inner->write(b->out, n) != n) {
      b->result.store(-2, std::memory_order_release);
      return false;
    }
    stats[kStatWrites]++;
    // Read before the index moves on: from then on the owner may reuse b.
    const int64_t idx = b->bidx;
    int64_t prev = oidx.fetch_add(1, std::memory_order_acq_rel);
    assert(prev == idx && "oidx == bidx");
    (void)prev;
    (void)idx;
    return true;
  }

  // Puts a block taken out of turn back into its slot.
  void put_back(Block* b, int64_t due, int64_t slot) {
    assert(b->bidx > due && "b->bidx > bidx");
    assert(b->bidx % size == slot && "b->bidx % size == slot");
    (void)due;
    (void)slot;
    slots[slot].store(b, std::memory_order_release);
  }

  // Writes every block that is due, in order, for as long as they are ready.
  void write() {
    for (;;) {
      int64_t due = oidx.load(std::memory_order_acquire);
      int64_t slot = due % size;
      Block* b = slots[slot].exchange(nullptr, std::memory_order_acq_rel);
      if (!b) return;
      if (b->bidx != due) {
        put_back(b, due, slot);
        return;
      }
      if (!write_block(b)) return;
    }
  }

  // The pool task of one block.
  void compress(Block* b) {
    b->result.store(1, std::memory_order_release);
    int n = bgzf_block::compress(b->zs, level, b->in, b->length, b->out);
    if (n < 0) {
      b->result.store(-1, std::memory_order_release);
      return;
    }
    b->result.store(n, std::memory_order_release);
    slots[b->bidx % size].store(b, std::memory_order_release);
    write();
  }

  // Waits until b (the oldest block in flight) is compressed and written,
  // or has failed.
  void wait(Block* b) {
    if (Block::claim(*b->ticket, b->bidx)) {
      // Still queued: compress it here; its task will find nothing to do.
      stats[kStatPwaits]++;
      compress(b);
    } else {
      // Another thread has it. Run queued work meanwhile rather than sleep.
      if (b->result.load(std::memory_order_acquire) <= 1) {
        stats[kStatCwaits]++;
        pool->help(0);
      }
      b->future.get();
    }
    if (b->result.load(std::memory_order_acquire) < 0 ||
        oidx.load(std::memory_order_acquire) != b->bidx)
      return;
    // Compressed but not yet written: its predecessor was written after
    // this block's task looked, or another thread holds the slot for a
    // moment. Write it here, or wait for the holder to do so.
    const int64_t slot = b->bidx % size;
    while (oidx.load(std::memory_order_acquire) == b->bidx &&
           b->result.load(std::memory_order_acquire) >= 0) {
      Block* x = slots[slot].exchange(nullptr, std::memory_order_acq_rel);
      if (x == b) {
        if (write_block(b)) write();
        break;
      }
      if (x) put_back(x, b->bidx, slot);
      sched_yield();
    }
    stats[kStatDwaits]++;
  }
};

void BGZFHandle::set_output_index(int64_t index) {
  if (async) async->oidx.store(index, std::memory_order_release);
}

// Accounts a written block into the real positions.
void BGZFHandle::retire(Block* b) {
  if (callback)
    callback(user, static_cast<int64_t>(b->length) | block_async << 16,
             static_cast<int64_t>(b->length) | block_address << 16);
  block_address += b->result.load(std::memory_order_acquire);
  block_async++;
}

int BGZFHandle::set_async(thread_coop* pool, AsyncCallback cb, void* usr, AsyncQuery qry) {
  if (!rw_mode) return 0;
  if (async) {
    int r = sync();
    delete async;
    async = nullptr;
    callback = nullptr;
    query = nullptr;
    user = nullptr;
    if (r < 0) return -1;
  }
  if (!pool) return 1;
  int n = pool_workers(pool);
  // Without workers nothing would ever compress a queued block (a thread
  // that is not a worker only yields while it waits): stay synchronous.
  if (n <= 0) return 0;
  int size = n;
  if (qry) {
    int64_t b = qry(usr, 0) / kBufferSize;
    if (b >= n && b <= static_cast<int64_t>(n) * 1024) size = static_cast<int>(b);
  }
  async = new AsyncState(pool, inner, size, level,
                         scratch ? bgzf_block::Codec::Scratch : bgzf_block::Codec::Standard, block_index, stats);
  callback = cb;
  query = qry;
  user = usr;
  return 1;
}

int BGZFHandle::flush_async() {
  AsyncState* st = async;
  Block* b;
  if (!st->free.empty()) {
    b = st->free.front();
    st->free.pop_front();
  } else {
    b = st->active.front();
    st->active.pop_front();
    assert(b && "b");
    st->wait(b);
    int32_t r = b->result.load(std::memory_order_acquire);
    if (r < 0) {
      if (r == -1) {
        errors |= kErrZlib;
      } else {
        errors |= kErrIO;
        error_ = inner->error();
      }
      block_async++;
      st->free.push_back(b);
      return -1;
    }
    retire(b);
  }
  std::swap(block, b->in);
  b->length = block_offset;
  b->result.store(0, std::memory_order_release);
  b->bidx = block_index;
  const int64_t use = block_index;
  b->ticket->store(use, std::memory_order_release);
  thread_coop::task_type task([st, b, use, ticket = b->ticket] {
    if (Block::claim(*ticket, use)) st->compress(b);
  });
  b->future = task.promise.get_future();
  st->pool->enqueue(std::move(task));
  st->active.push_back(b);
  block_index++;
  block_offset = 0;
  return 0;
}

int BGZFHandle::sync() {
  errors &= ~kErrUsage;
  if (!async) return errors ? -1 : 0;
  AsyncState* st = async;
  bool failed = false;
  while (!st->active.empty()) {
    Block* b = st->active.front();
    st->active.pop_front();
    st->wait(b);
    int32_t r = b->result.load(std::memory_order_acquire);
    if (r < 0) {
      if (!failed) {
        if (r == -1) {
          errors |= kErrZlib;
        } else {
          errors |= kErrIO;
          error_ = inner->error();
        }
      }
      failed = true;
      block_async++;
    } else if (!failed) {
      retire(b);
    } else {
      block_async++;
    }
    st->free.push_back(b);
  }
  assert(block_async == block_index && "block_async == block_index");
  if (errors) return -1;
  if (callback)
    callback(user, static_cast<int64_t>(block_offset) | block_async << 16,
             static_cast<int64_t>(block_offset) | block_address << 16);
  return 0;
}

int BGZFHandle::async_block_count() const { return async ? async->size : 0; }
