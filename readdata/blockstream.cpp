// The block stream copier.

#include "readdata/blockstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <new>

#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/read.h"
#include "readdata/readstream.h"

namespace {

// The pointer belongs to the writer's own string, so it is valid only as long as the writer and
// that string stay unchanged.
const char* destination_name(const ReadWriter* w) {
  return w->outputPath.empty() ? w->path.c_str() : w->outputPath.c_str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Data

BlockStream::Data::Data() : DataWithId(0), records(nullptr), tags(nullptr), count(0), bytes(0), highWater(0) {
  // Zeroed memory gives each slot a null data pointer, so freeing a slot the source never filled
  // is harmless. When either allocation fails, both are released by hand, because the destructor
  // does not run for a constructor that throws.
  records = static_cast<bam1_t*>(calloc(kBlockRecords, sizeof(bam1_t)));
  tags = static_cast<int32_t*>(calloc(kBlockRecords, sizeof(int32_t)));
  if (!records || !tags) {
    free(records);
    free(tags);
    throw std::bad_alloc();
  }
}

BlockStream::Data::~Data() { clear(); }

// Frees record buffers up to highWater, not count: a recycled block may now hold 10 records while
// 500 slots still own buffers from earlier use. Resetting the pointers makes a second call
// harmless.
void BlockStream::Data::clear() {
  if (records) {
    for (int32_t i = 0; i < highWater; ++i) free(records[i].data);
    free(records);
    records = nullptr;
  }
  free(tags);
  tags = nullptr;
  count = 0;
  bytes = 0;
  highWater = 0;
}

// ---------------------------------------------------------------------------
// BlockStream

BlockStream::BlockStream(const ReadFileHeader* h, ReadStream* src, ReadWriter* dst,
                         const std::vector<ReadFilter*>& f, const std::vector<RawReadFilter*>& t, int64_t budget,
                         int32_t limit, thread_coop* p)
    : header(h),
      source(src),
      destination(dst),
      filters(f),
      transforms(t),
      blockBytes(budget),
      readCounter(-1),
      writtenCounter(-1),
      inFlight(limit < 0 ? kDefaultInFlight : (limit == 0 ? 1 : limit)),
      total(0),
      pool(p) {}

BlockStream::~BlockStream() {
  destroyFreeBlocks();
  // Blocks are left here when a pipelined run stops early, finished by a reader but not yet taken
  // for writing.
  while (!finished.empty()) {
    delete finished.top();
    finished.pop();
  }
}

void BlockStream::destroyFreeBlocks() {
  std::lock_guard<std::mutex> lock(mutex);
  for (Data* d : freeList) delete d;
  freeList.clear();
}

// Fills a recycled or new block and hands it to the caller, who then owns it; null means the
// source gave no record. It locks mutex itself, so callers must not hold that lock, and concurrent
// callers must serialize on sourceMutex, which also covers total.
BlockStream::Data* BlockStream::readBlock() {
  static ResourceProfiler::Counter* const timer = ResourceProfiler::counter("read_chunk");
  ResourceProfiler::Timer scope(timer);
  Data* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!freeList.empty()) {
      block = freeList.back();
      freeList.pop_back();
    }
  }
  if (!block) block = new Data();
  block->count = 0;
  block->bytes = 0;
  try {
    while (block->count < kBlockRecords) {
      bam1_t* slot = &block->records[block->count];
      int tag = 0;
      // Every slot handed to the source may come back owning a buffer.
      if (block->count >= block->highWater) block->highWater = block->count + 1;
      if (source->read(slot, tag) <= 0) break;
      block->tags[block->count] = tag;
      block->count += 1;
      block->bytes += slot->data_len + kRecordBytes;
      // Checked after the record is added, so the budget is soft: a block holds at least one
      // record and may overshoot by part of its last one.
      if (block->bytes >= blockBytes) break;
    }
  } catch (...) {
    delete block;
    throw;
  }
  if (block->count == 0) {
    delete block;
    return nullptr;
  }
  total += block->count;
  return block;
}

// Does nothing here. In the pipeline it is called with no lock held, so several blocks can be in
// it at once and in any order.
void BlockStream::processBlock(Data*, int32_t) {}

// On success the block moves to freeList and the caller must not touch it again; if a write
// throws, the caller still owns it.
void BlockStream::writeBlock(Data* block) {
  static ResourceProfiler::Counter* const timer = ResourceProfiler::counter("write_chunk");
  ResourceProfiler::Timer scope(timer);
  for (int32_t i = 0; i < block->count; ++i) {
    if (block->tags[i] < 0) continue;
    if (destination->write(&block->records[i]) < 0)
      throw RuntimeError(
          err_msg("Failed to write to %s: %s\n", destination_name(destination), destination->errorText()));
  }
  std::lock_guard<std::mutex> lock(mutex);
  freeList.push_back(block);
}

void BlockStream::finishDestination() {
  if (destination->done() < 0)
    throw RuntimeError(
        err_msg("Failed to write to %s: %s\n", destination_name(destination), destination->errorText()));
}

void BlockStream::run() {
  if (pool && pool->workers.size() >= kPipelineWorkers)
    runPipelined();
  else
    runSequential();
}

void BlockStream::runSequential() {
  for (;;) {
    Data* block = readBlock();
    if (!block) break;
    block->id = ++readCounter;
    try {
      applyFilters(block);
      processBlock(block, block->id);
      writeBlock(block);
    } catch (...) {
      // writeBlock recycles only what it wrote whole.
      bool recycled;
      {
        std::lock_guard<std::mutex> lock(mutex);
        recycled = !freeList.empty() && freeList.back() == block;
      }
      if (!recycled) delete block;
      throw;
    }
    ++writtenCounter;
  }
  destroyFreeBlocks();
  finishDestination();
}

// Dropped records keep their slot and get tag -1, which writeBlock skips, so nothing is moved
// within the block.
void BlockStream::applyFilters(Data* block) {
  if (filters.empty() && transforms.empty()) return;
  for (int32_t i = 0; i < block->count; ++i) {
    const int input = block->tags[i];
    if (input < 0) continue;
    bam1_t* rec = &block->records[i];
    bam1_t* r = rec;
    for (RawReadFilter* t : transforms)
      if (!(r = t->apply(r, input))) break;
    if (!r) {
      block->tags[i] = -1;
      continue;
    }
    // A transform may return a different record; its content has to be copied back because
    // writeBlock reads only the block's own slots.
    if (r != rec) bam1_copy(rec, r);
    if (filters.empty()) continue;
    const ReadGroup* group = header ? header->getReadGroup(rec, input) : nullptr;
    int extra = 0;
    for (ReadFilter* f : filters) extra += f->extraBytes(group, rec);
    BAMRead read(rec, group, extra);
    Read* cur = &read;
    try {
      for (ReadFilter* f : filters) {
        Read* next = f->apply(cur);
        // Each filter may return its input, a new heap object or null. The replaced object is
        // deleted here unless it is the stack-based read, so cur is the only one left to clean up,
        // also when a filter throws.
        if (next != cur && cur != &read) delete cur;
        cur = next;
        if (!cur) break;
      }
      if (cur) cur->toBam(rec);
    } catch (...) {
      if (cur != &read) delete cur;
      throw;
    }
    if (!cur) block->tags[i] = -1;
    if (cur != &read) delete cur;
  }
}

// Keeps only the first failure, and wakes both the readers waiting on progress and the writer
// waiting on ready so that they see stopping.
void BlockStream::stopWith(std::exception_ptr e) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = e;
    stopping = true;
  }
  progress.notify_all();
  ready.notify_all();
}

void BlockStream::readerTask() {
  try {
    for (;;) {
      Data* block = nullptr;
      {
        // One reader at a time takes the next block of the source (and
        // filters it, in source order, so that stateful filters see the
        // records in the same order at every worker count).
        std::lock_guard<std::mutex> sourceLock(sourceMutex);
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (stopping) break;
        }
        block = readBlock();
        if (!block) break;
        try {
          applyFilters(block);
        } catch (...) {
          delete block;
          throw;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Numbered while sourceMutex is still held, so ids follow source order without gaps, even
        // for a block whose records were all dropped. The writer waits for each id in turn and
        // would stall on a missing one.
        block->id = ++readCounter;
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Limits how far readers run ahead of the writer. With inFlight 4 and writtenCounter -1,
        // ids 0 to 3 pass and id 4 waits. The next block due has a difference of 1, which is why
        // the constructor raises a limit of 0 to 1.
        progress.wait(lock, [&] { return stopping || block->id - writtenCounter <= inFlight; });
        if (stopping) {
          delete block;
          break;
        }
      }
      try {
        processBlock(block, block->id);
      } catch (...) {
        delete block;
        throw;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push(block);
      }
      ready.notify_all();
    }
  } catch (...) {
    stopWith(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted on every way out, including failure, since the writer compares it with the number of
    // reader tasks to detect the end.
    ++readersDone;
  }
  ready.notify_all();
}

void BlockStream::runPipelined() {
  const size_t workers = pool->workers.size();
  // 11 workers give one reader, 12 give two and 24 give four.
  const int readers = workers > 11 ? static_cast<int>(workers / 6) : 1;
  std::vector<std::future<void>> tasks;
  for (int r = 0; r < readers; ++r) tasks.push_back(pool->submit([this] { readerTask(); }));
  try {
    for (;;) {
      Data* block = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Wakes on a stop, on the end of all input, or when the next id in order is finished. With
        // writtenCounter 4 and blocks 6 and 7 finished, it sleeps until block 5 arrives.
        ready.wait(lock, [&] {
          return stopping || (readersDone == readers && writtenCounter == readCounter) ||
                 (!finished.empty() && finished.top()->id == writtenCounter + 1);
        });
        if (stopping) break;
        if (!finished.empty() && finished.top()->id == writtenCounter + 1) {
          block = finished.top();
          finished.pop();
          // Advanced before the write itself, so a waiting reader can proceed while this block is
          // being written.
          ++writtenCounter;
        }
      }
      if (!block) break;
      progress.notify_all();
      try {
        writeBlock(block);
      } catch (...) {
        delete block;
        throw;
      }
    }
  } catch (...) {
    stopWith(std::current_exception());
  }
  // The readers touch the source no more once their tasks are over.
  for (std::future<void>& t : tasks) t.wait();
  // Read without the lock because all reader tasks have ended. After a failure the destination is
  // not finished.
  if (failure) std::rethrow_exception(failure);
  destroyFreeBlocks();
  finishDestination();
}
