// BGZF read-ahead: the reader reads the compressed blocks after the one in
// use into a ring of slots and queues their inflation on a thread_coop pool,
// so that workers with nothing else to do inflate them in parallel.
//
// Claims: each slot carries one atomic word, generation << 2 | state, with
// the states filled (0), inflating on a worker (1), inflated (2) and taken by
// the reader (3). Whoever moves a slot from filled on, by a compare-exchange
// on the word of the slot's current generation, inflates it; a task that
// finds another generation or state does nothing, so tasks left in the
// queue after their slot was taken or reused are harmless. The reader reuses
// a slot only once it is inflated or its own, and waits only for a slot a
// worker is inflating right now, never for a queued task. The slots live in
// a block shared with the queued tasks, so a task may outlive the handle.
// Each handle keeps at most `depth` tasks queued; a block without a task is
// inflated by the reader when it gets there.
#include <libdeflate.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "readdata/bgzf_block.h"
#include "readdata/bgzfhandle.h"

namespace {

enum : uint64_t { kFilled = 0, kInflating = 1, kInflated = 2, kTaken = 3 };

struct Slot {
  std::atomic<uint64_t> word{kTaken};
  unsigned char* in = new unsigned char[BGZFHandle::kBufferSize];
  unsigned char* out = new unsigned char[BGZFHandle::kBufferSize];
  int64_t address = 0;  // file address of the block
  int total = 0;        // bytes of the compressed block
  int length = 0;       // inflated length, -1 when inflation failed
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    delete[] in;
    delete[] out;
  }
};

struct Shared {
  std::vector<Slot> slots;
  std::atomic<int> queued{0};  // tasks queued and not yet started
  explicit Shared(int n) : slots(static_cast<size_t>(n)) {}
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates one block into dest: its length, or -1 when the data are damaged
// (as BGZFHandle::inflate_block decides).
int inflate_into(libdeflate_decompressor* d, const unsigned char* cb, int total, unsigned char* dest) {
  if (!d) return -1;
  size_t in_used = 0, out_len = 0;
  libdeflate_result r = libdeflate_deflate_decompress_ex(d, cb + BGZFHandle::kHeaderSize,
                                                         total - BGZFHandle::kMinBlockSize, dest,
                                                         BGZFHandle::kBufferSize, &in_used, &out_len);
  if (r != LIBDEFLATE_SUCCESS) return -1;
  const unsigned char* trailer = cb + total - 8;
  if (bgzf_block::le32(trailer + 4) != out_len || bgzf_block::le32(trailer) != libdeflate_crc32(0, dest, out_len))
    return -1;
  return static_cast<int>(out_len);
}

libdeflate_decompressor* worker_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

uint64_t word_of(uint64_t gen, uint64_t state) { return gen << 2 | state; }

}  // namespace

struct BGZFHandle::ReadAhead {
  thread_coop* pool;
  int depth;
  std::shared_ptr<Shared> shared;
  size_t head = 0;   // ring index of the oldest slot held
  size_t count = 0;  // slots held, in file order from head
  std::vector<uint64_t> gens;  // generation of each slot's present block
  uint64_t nextGen = 1;
  int64_t innerPos = -1;  // where the inner handle stands, -1 unknown
  bool stopped = false;   // the inner handle gave no further block at innerPos

  ReadAhead(thread_coop* p, int n)
      : pool(p), depth(n), shared(std::make_shared<Shared>(n)), gens(static_cast<size_t>(n), 0) {}

  Slot& slot(size_t k) { return shared->slots[(head + k) % size_t(depth)]; }
  uint64_t& gen(size_t k) { return gens[(head + k) % size_t(depth)]; }

  // Makes slot k (held) the reader's: inflated by a worker or to be
  // inflated by the caller. True when the caller must inflate it.
  bool claim(size_t k) {
    Slot& s = slot(k);
    const uint64_t g = gen(k);
    uint64_t expected = word_of(g, kFilled);
    if (s.word.compare_exchange_strong(expected, word_of(g, kTaken), std::memory_order_acq_rel)) return true;
    uint64_t w;
    while ((w = s.word.load(std::memory_order_acquire)) == word_of(g, kInflating)) s.word.wait(w);
    return false;
  }

  void dropAll() {
    for (size_t k = 0; k < count; ++k) claim(k);
    count = 0;
    head = 0;
    innerPos = -1;
    stopped = false;
  }

  void submit(size_t k) {
    const int level = thread_coop::nesting_level();
    if (level >= thread_coop::kLevels - 1) return;
    if (shared->queued.load(std::memory_order_relaxed) >= depth) return;
    shared->queued.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<Shared> sh = shared;
    const size_t index = (head + k) % size_t(depth);
    const uint64_t g = gen(k);
    pool->submit([sh, index, g] {
      sh->queued.fetch_sub(1, std::memory_order_relaxed);
      Slot& s = sh->slots[index];
      uint64_t expected = word_of(g, kFilled);
      if (!s.word.compare_exchange_strong(expected, word_of(g, kInflating), std::memory_order_acq_rel)) return;
      s.length = inflate_into(worker_decompressor(), s.in, s.total, s.out);
      s.word.store(word_of(g, kInflated), std::memory_order_release);
      s.word.notify_all();
    });
  }

  // Reads further blocks from the inner handle (at innerPos) until depth are
  // held, the stream ends or a block cannot be read (left to the plain path).
  void topUp(IOHandle* inner) {
    while (count < size_t(depth) && !stopped) {
      Slot& s = slot(count);
      ssize_t r = inner->read(s.in, kHeaderSize);
      int total = r == kHeaderSize ? bgzf_block::header_size(s.in) : -1;
      if (total < 0) {
        stopped = true;
        break;
      }
      ssize_t want = total - kHeaderSize;
      if (inner->read(s.in + kHeaderSize, want) != want) {
        stopped = true;
        break;
      }
      s.address = innerPos;
      s.total = total;
      innerPos += total;
      const uint64_t g = nextGen++;
      gen(count) = g;
      s.word.store(word_of(g, kFilled), std::memory_order_release);
      ++count;
      submit(count - 1);
    }
  }
};

int BGZFHandle::set_read_ahead(thread_coop* pool, int depth) {
  drop_read_ahead(false);
  if (rw_mode || cache || !pool || depth <= 0 || !inner || pool->workers.size() < 2) return 0;
  ahead = new ReadAhead(pool, depth);
  return 1;
}

void BGZFHandle::drop_read_ahead(bool on) {
  if (!ahead) return;
  ahead->dropAll();
  if (!on) {
    delete ahead;
    ahead = nullptr;
    // The inner handle stands wherever the read-ahead left it: back to the
    // block after the one in use, where the plain path expects it.
    if (inner && !closed) inner->seek(next_address, SEEK_SET);
  }
}

int BGZFHandle::read_block_ahead(unsigned char* direct, size_t* delivered) {
  ReadAhead& a = *ahead;
  // Blocks before the one wanted are left; any other mismatch (a seek
  // elsewhere) drops them all.
  while (a.count > 0 && a.slot(0).address < next_address) {
    a.claim(0);
    a.head = (a.head + 1) % size_t(a.depth);
    --a.count;
  }
  if (a.count > 0 && a.slot(0).address != next_address) a.dropAll();
  if (a.count == 0 && a.innerPos != next_address) {
    if (inner->seek(next_address, SEEK_SET) < 0) {
      a.innerPos = -1;
      return inner_failed(inner);
    }
    a.innerPos = next_address;
    a.stopped = false;
  }
  a.topUp(inner);
  if (a.count == 0) {
    // End of the stream or a block that cannot be read: the plain path
    // reads (and reports) it from here.
    if (inner->seek(next_address, SEEK_SET) < 0) {
      a.innerPos = -1;
      return inner_failed(inner);
    }
    a.innerPos = -1;
    return 2;
  }
  Slot& s = a.slot(0);
  if (a.claim(0)) s.length = inflate_into(decompressor, s.in, s.total, s.out);
  stats[kStatReads]++;
  next_address = s.address + s.total;
  const int len = s.length;
  if (len >= 0) {
    if (direct)
      memcpy(direct, s.out, static_cast<size_t>(len));
    else
      std::swap(block, s.out);
  }
  a.head = (a.head + 1) % size_t(a.depth);
  --a.count;
  a.topUp(inner);
  if (len < 0) {
    errors |= kErrZlib;
    return -1;
  }
  return take_block(len, direct != nullptr, delivered);
}
