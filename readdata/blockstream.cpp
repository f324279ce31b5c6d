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
#include "readdata/readstream.h"

namespace {

const char* destination_name(const ReadWriter* w) {
  return w->outputPath.empty() ? w->path.c_str() : w->outputPath.c_str();
}

[[noreturn]] void pipeline_failed(const char* what) {
  fprintf(stderr, "%s\n", what);
  fflush(stderr);
  std::quick_exit(-1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Data

BlockStream::Data::Data() : DataWithId(0), records(nullptr), tags(nullptr), count(0), bytes(0), highWater(0) {
  records = static_cast<bam1_t*>(calloc(kBlockRecords, sizeof(bam1_t)));
  tags = static_cast<int32_t*>(calloc(kBlockRecords, sizeof(int32_t)));
  if (!records || !tags) {
    free(records);
    free(tags);
    throw std::bad_alloc();
  }
}

BlockStream::Data::~Data() { clear(); }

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
      readingDone(false),
      pool(p) {}

BlockStream::~BlockStream() {
  destroyFreeBlocks();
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

void BlockStream::processBlock(Data*, int32_t) {}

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

void BlockStream::readerTask() {
  try {
    for (;;) {
      Data* block = readBlock();
      if (!block) break;
      {
        std::unique_lock<std::mutex> lock(mutex);
        block->id = ++readCounter;
        progress.wait(lock, [&] { return readCounter - writtenCounter <= inFlight; });
      }
      processBlock(block, block->id);
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push(block);
      }
      ready.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      readingDone = true;
    }
    ready.notify_all();
  } catch (const std::exception& e) {
    pipeline_failed(e.what());
  }
}

void BlockStream::runPipelined() {
  std::future<void> reader = pool->submit([this] { readerTask(); });
  try {
    for (;;) {
      Data* block = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] {
          return (readingDone && writtenCounter == readCounter) ||
                 (!finished.empty() && finished.top()->id == writtenCounter + 1);
        });
        if (!finished.empty() && finished.top()->id == writtenCounter + 1) {
          block = finished.top();
          finished.pop();
          ++writtenCounter;
        }
      }
      if (!block) break;
      progress.notify_all();
      writeBlock(block);
    }
    // Reading is done: the reader touches the source no more.
    reader.wait();
    destroyFreeBlocks();
    finishDestination();
  } catch (const std::exception& e) {
    pipeline_failed(e.what());
  }
}
