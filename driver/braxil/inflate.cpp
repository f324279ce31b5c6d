#include "driver/braxil/inflate.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

#include "readdata/bgzf_block.h"
#include "readdata/bgzfhandle.h"

namespace braxil {

namespace {

// Compressed bytes read per batch (whole blocks; at most one block more).
constexpr size_t kBatchRaw = size_t(1) << 20;
constexpr size_t kBlock = BGZFHandle::kBufferSize;

}  // namespace

InflateAheadIO::InflateAheadIO(IOHandle* in) : BufferIOHandle(0, 1), inner(in) {}

InflateAheadIO::~InflateAheadIO() {
  try {
    settle_read(false);
  } catch (...) {
  }
  for (Batch* b : batches) {
    b->task.wait();
    libdeflate_free_decompressor(b->dec);
    delete b;
  }
  delete inner;
}

InflateAheadIO::Batch* InflateAheadIO::new_batch() {
  Batch* b = new Batch;
  b->dec = libdeflate_alloc_decompressor();
  if (!b->dec) {
    delete b;
    throw std::bad_alloc();
  }
  b->raw.resize(kBatchRaw + kBlock);
  batches.push_back(b);
  return b;
}

void InflateAheadIO::start(thread_coop* p, size_t n) {
  pool = p;
  limit = n ? n : 1;
}

InflateAheadIO::Batch* InflateAheadIO::free_batch() {
  if (spare.empty()) return new_batch();
  Batch* b = spare.back();
  spare.pop_back();
  return b;
}

InflateAheadIO::Batch* InflateAheadIO::next_raw() {
  Batch* b = reading;
  if (b) {
    settle_read(true);
    reading = nullptr;
  } else {
    if (at_end) return nullptr;
    b = free_batch();
    read_raw(*b);
  }
  if (b->read_error) at_end = true;
  if (b->ends.empty() && !b->read_error) {
    spare.push_back(b);
    return nullptr;
  }
  return b;
}

void InflateAheadIO::read_ahead() {
  if (reading || !pool || at_end) return;
  reading = free_batch();
  auto claim = std::make_shared<ReadClaim>();
  claim->owner = this;
  claim->batch = reading;
  {
    std::lock_guard<std::mutex> lock(claim_mutex);
    read_claim = claim;
  }
  // Whoever starts first reads the batch: this task, an inflate task (which
  // reads it before its own work) or the reading thread when it needs the
  // batch. The others find it claimed and do nothing, so no one waits for
  // the task's turn in the queue. The task only touches this handle once it
  // has claimed the read, and the handle waits for such a read to end; a
  // handle closed before the task starts has claimed it itself.
  pool->submit([claim] { run_read(*claim); });
}

void InflateAheadIO::run_read(ReadClaim& claim) {
  int want = kQueued;
  if (!claim.state.compare_exchange_strong(want, kRunning, std::memory_order_acq_rel)) return;
  try {
    claim.owner->read_raw(*claim.batch);
  } catch (...) {
    claim.error = std::current_exception();
  }
  claim.state.store(kDone, std::memory_order_release);
  claim.state.notify_all();
}

void InflateAheadIO::offer_read() {
  std::shared_ptr<ReadClaim> claim;
  {
    std::lock_guard<std::mutex> lock(claim_mutex);
    claim = read_claim;
  }
  if (claim) run_read(*claim);
}

void InflateAheadIO::settle_read(bool read_here) {
  std::shared_ptr<ReadClaim> claim;
  {
    std::lock_guard<std::mutex> lock(claim_mutex);
    claim = std::move(read_claim);
    read_claim.reset();
  }
  if (!claim) return;
  Batch* b = reading;
  int want = kQueued;
  if (claim->state.compare_exchange_strong(want, kClaimed, std::memory_order_acq_rel)) {
    if (read_here) {
      read_raw(*b);
      return;
    }
  } else {
    // Another thread is reading it: wait for the rest of that read only.
    for (int v; (v = claim->state.load(std::memory_order_acquire)) != kDone;) claim->state.wait(v);
    if (claim->error) {
      reading = nullptr;
      spare.push_back(b);
      std::rethrow_exception(claim->error);
    }
    if (read_here) return;
  }
  reading = nullptr;
  spare.push_back(b);
}

int InflateAheadIO::close() {
  settle_read(false);
  return inner->close();
}

const char* InflateAheadIO::error_text() {
  if (errors & BGZFHandle::kErrIO) return error_code == 0 ? "truncated file" : inner->error_text();
  if (errors & BGZFHandle::kErrHeader) return "corrupted or invalid header";
  if (errors & BGZFHandle::kErrZlib) return "zlib error";
  return inner->error_text();
}

void InflateAheadIO::read_raw(Batch& b) {
  b.raw_len = 0;
  b.ends.clear();
  b.read_error = 0;
  b.read_code = 0;
  while (b.raw_len < kBatchRaw) {
    unsigned char* p = b.raw.data() + b.raw_len;
    ssize_t r = read_full(inner, p, BGZFHandle::kHeaderSize);
    if (r == 0) {
      at_end = true;
      return;
    }
    if (r < 0) {
      b.read_error = BGZFHandle::kErrIO;
      b.read_code = inner->error();
      return;
    }
    int total = r < BGZFHandle::kHeaderSize ? -1 : bgzf_block::header_size(p);
    if (total < 0) {
      b.read_error = BGZFHandle::kErrHeader;
      return;
    }
    ssize_t want = total - BGZFHandle::kHeaderSize;
    r = read_full(inner, p + BGZFHandle::kHeaderSize, static_cast<size_t>(want));
    if (r != want) {
      b.read_error = BGZFHandle::kErrIO;
      b.read_code = r < 0 ? inner->error() : 0;
      return;
    }
    b.raw_len += static_cast<size_t>(total);
    b.ends.push_back(static_cast<uint32_t>(b.raw_len));
  }
}

void InflateAheadIO::inflate(Batch& b) {
  b.data_len = 0;
  b.inflate_error = 0;
  if (b.data.size() < b.ends.size() * kBlock) b.data.resize(b.ends.size() * kBlock);
  size_t start = 0;
  for (uint32_t end : b.ends) {
    const unsigned char* cb = b.raw.data() + start;
    int total = static_cast<int>(end - start);
    start = end;
    unsigned char* dest = b.data.data() + b.data_len;
    size_t in_used = 0, out_len = 0;
    libdeflate_result r =
        libdeflate_deflate_decompress_ex(b.dec, cb + BGZFHandle::kHeaderSize, total - BGZFHandle::kMinBlockSize,
                                         dest, kBlock, &in_used, &out_len);
    // ISIZE and CRC32 must both match, as in the plain reader.
    const unsigned char* trailer = cb + total - 8;
    if (r != LIBDEFLATE_SUCCESS || bgzf_block::le32(trailer + 4) != out_len ||
        bgzf_block::le32(trailer) != libdeflate_crc32(0, dest, out_len)) {
      b.inflate_error = BGZFHandle::kErrZlib;
      return;
    }
    b.data_len += out_len;
  }
}

int InflateAheadIO::fill() {
  available = 0;
  for (;;) {
    if (current) {
      int bad = current->read_error ? current->read_error : current->inflate_error;
      int code = current->read_code;
      spare.push_back(current);
      current = nullptr;
      if (bad) {
        // The data before the bad block has been delivered; nothing after
        // it is read.
        settle_read(false);
        errors |= bad;
        error_code = code;
        at_end = true;
      }
    }
    if (errors) return -1;
    // Keep the pipeline full: inflate ahead while batches are free, and
    // read the next batch ahead of that.
    while (queue.size() < limit) {
      Batch* b = next_raw();
      if (!b) break;
      if (pool)
        b->task.submit(*pool, [this, b] {
          // The read ahead goes first: its batch is the next to be needed
          // after those queued already.
          offer_read();
          inflate(*b);
        });
      else
        inflate(*b);
      queue.push_back(b);
    }
    read_ahead();
    if (queue.empty()) return 0;
    current = queue.front();
    queue.pop_front();
    current->task.wait();
    cursor = current->data.data();
    available = current->data_len;
    if (available > 0) return 0;
  }
}

}  // namespace braxil
