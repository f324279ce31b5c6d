// Record streams over the sorted chunks that RecordPartWriters leave in their
// part files, and their two-level merge.
//
// T is a fixed-size, trivially copyable record with a zeroed default value,
// operator< and a three-way T::compare (AltAlign). A RecordFileMergerStream
// splits the chunks into at most `groups` groups; each group is merged by an
// AggregateRecordStream that runs on a producer thread of its own inside an
// AsyncAggregateRecordStream, which hands records over in batches of 5120
// through three circulating buffers; the merger merges the groups on the
// caller's thread. Output is in record order; equal records are identical.
//
// Memory: a chunk cursor reads its range in bounded batches
// (RecordHandle::kFillRecords records per fill), never a whole chunk at once,
// so the merge holds about chunks x batch records plus three buffers a group.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <sched.h>
#include <string>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/iohandle.h"
#include "readdata/locus.h"

template <class T>
class RecordStream {
 public:
  virtual ~RecordStream() = default;
  // 1 with a record in *rec (allocated zeroed when *rec is null, except by
  // the file merger, which needs caller storage), 0 at the end.
  virtual int next(T** rec) = 0;

  // A cursor over one stream; owns its current record.
  struct FetchState {
    explicit FetchState(RecordStream* s) : stream(s) {}
    virtual ~FetchState() { delete current; }
    virtual void close() {
      delete current;
      current = nullptr;
      stream = nullptr;
    }
    virtual bool fetch() { return stream && stream->next(&current) != 0; }
    virtual void advance() {
      if (stream && !fetch()) close();
    }
    RecordStream* stream;
    T* current = nullptr;
  };
  using iterator = FetchState*;
};

// One byte range of one record file.
template <class T>
class RecordHandle {
 public:
  static constexpr size_t kFillRecords = 8192;

  RecordHandle(const std::string& name, const std::vector<Contig>* contigs, const std::string& path)
      : name(name), contigs(contigs), path(path) {
    if (contigs)
      for (size_t i = 0; i < contigs->size(); ++i) contigMap[(*contigs)[i].name] = int(i);
  }
  virtual ~RecordHandle() { delete file; }
  RecordHandle(const RecordHandle&) = delete;
  RecordHandle& operator=(const RecordHandle&) = delete;

  // A cursor over the handle's range (not polymorphic).
  struct FetchState {
    explicit FetchState(RecordHandle* h) : handle(h), pos(h->begin) { fill(); }
    // Reads the next batch of the range; with none left the cursor is
    // exhausted (no handle, no current record).
    void fill() {
      buffer.clear();
      nextIndex = 0;
      current = nullptr;
      if (!handle) return;
      const int64_t end = handle->end;
      size_t want = kFillRecords;
      // end <= 0 reads to the end of the file; a chunk whose begin equals its
      // end is empty.
      if (end > 0 || end == handle->begin) {
        const int64_t left = end > pos ? (end - pos + int64_t(sizeof(T)) - 1) / int64_t(sizeof(T)) : 0;
        if (int64_t(want) > left) want = size_t(left);
      }
      if (want > 0) {
        buffer.resize(want);
        char* dst = reinterpret_cast<char*>(buffer.data());
        size_t bytes = want * sizeof(T);
        if ((end > 0 || end == handle->begin) && int64_t(bytes) > end - pos) bytes = size_t(end - pos);
        size_t got = 0;
        while (got < bytes) {
          const ssize_t r = handle->file->read(dst + got, bytes - got);
          if (r <= 0) break;
          got += size_t(r);
        }
        if (handle->file->error()) {
          const char* text = handle->file->error_text();
          throw RuntimeError(err_msg("%s: %s", handle->name.c_str(), text ? text : ""));
        }
        pos += int64_t(got);
        // A short final read is kept as a record (zero tail).
        const size_t n = (got + sizeof(T) - 1) / sizeof(T);
        if (got % sizeof(T)) memset(dst + got, 0, n * sizeof(T) - got);
        buffer.resize(n);
      }
      if (buffer.empty()) {
        handle = nullptr;
        buffer.shrink_to_fit();
        return;
      }
      current = &buffer[nextIndex++];
    }
    void advance() {
      if (nextIndex < buffer.size())
        current = &buffer[nextIndex++];
      else
        fill();
    }
    RecordHandle* handle;
    T* current = nullptr;
    std::vector<T> buffer;
    size_t nextIndex = 0;
    int64_t pos;
  };
  using iterator = std::shared_ptr<FetchState>;

  std::string name;
  const std::vector<Contig>* contigs;
  std::map<std::string, int> contigMap;
  IOHandle* file = nullptr;
  std::string path;
  int64_t begin = 0;
  int64_t end = -1;
};

template <class T>
struct AggregateRecordIterator {
  // Whether a is greater, so that the heap top is the smallest record.
  static bool record_iterator_cmp(const typename RecordHandle<T>::iterator& a,
                                  const typename RecordHandle<T>::iterator& b) {
    return T::compare(*a->current, *b->current) > 0;
  }
};

template <class T>
struct AggregateRecordStreamIterator {
  static bool record_stream_iterator_cmp(typename RecordStream<T>::iterator a, typename RecordStream<T>::iterator b) {
    if (!a->current) return b->current != nullptr;
    if (!b->current) return false;
    return T::compare(*a->current, *b->current) > 0;
  }
};

// Copies the heap's smallest current record into *rec, advances that cursor
// and puts it back while it holds a record; 0 on an empty heap.
template <class Heap, class T>
int popSmallest(Heap& heap, T* rec) {
  if (heap.empty()) return 0;
  auto top = heap.top();
  *rec = *top->current;
  heap.pop();
  top->advance();
  if (top->current) heap.push(top);
  return 1;
}

// The heap merge of one group of chunk cursors.
template <class T>
class AggregateRecordStream : public RecordStream<T> {
 public:
  using Cursor = typename RecordHandle<T>::iterator;
  using Cmp = bool (*)(const Cursor&, const Cursor&);
  using Heap = std::priority_queue<Cursor, std::vector<Cursor>, Cmp>;

  AggregateRecordStream() : heap(std::make_shared<Heap>(&AggregateRecordIterator<T>::record_iterator_cmp)) {}
  // Adds a cursor over the handle when its range holds a record.
  void add(RecordHandle<T>* handle) {
    Cursor c = std::make_shared<typename RecordHandle<T>::FetchState>(handle);
    if (c->current) heap->push(c);
  }
  int next(T** rec) override {
    if (!heap->empty() && !*rec) *rec = new T();
    return popSmallest(*heap, *rec);
  }

 private:
  std::shared_ptr<Heap> heap;
};

// Runs a source stream on a producer thread and hands its records over in
// batches through three buffers circulating between a free and a filled
// queue.
template <class T>
class AsyncAggregateRecordStream : public RecordStream<T> {
 public:
  struct RecordBuffer {
    virtual ~RecordBuffer() = default;
    int capacity = 5120;
    int count = 0;
    int readIndex = 0;
    int64_t byteBudget = 20971520;
    int64_t bytesUsed = 0;
    std::vector<T> records = std::vector<T>(5120);
  };

  class BufferQueue {
   public:
    // Null closes the queue. False when the queue is closed (the buffer stays
    // with the caller).
    bool push(RecordBuffer* b) {
      std::unique_lock<std::mutex> lock(mutex);
      if (closed) return false;
      if (!b) {
        closed = true;
        notEmpty.notify_all();
        return true;
      }
      notFull.wait(lock, [&] { return closed || int64_t(items.size()) < capacity; });
      if (closed) return false;
      items.push_back(b);
      notEmpty.notify_one();
      return true;
    }
    // Null when empty and closed.
    RecordBuffer* pop() {
      std::unique_lock<std::mutex> lock(mutex);
      notEmpty.wait(lock, [&] { return closed || !items.empty(); });
      if (items.empty()) return nullptr;
      RecordBuffer* b = items.front();
      items.pop_front();
      notFull.notify_one();
      return b;
    }
    void close() { push(nullptr); }

   private:
    std::deque<RecordBuffer*> items;
    std::mutex mutex;
    std::condition_variable notFull, notEmpty;
    int64_t capacity = 2147483647;
    bool closed = false;
  };

  AsyncAggregateRecordStream() = default;
  AsyncAggregateRecordStream(const AsyncAggregateRecordStream&) = delete;
  AsyncAggregateRecordStream& operator=(const AsyncAggregateRecordStream&) = delete;

  // Destruction closes both queues before it joins, so a producer waiting
  // for a free buffer or filling one ends even when the consumer stopped
  // early (an error unwinding it).
  ~AsyncAggregateRecordStream() override {
    sched_yield();
    stopping = true;
    freeq.close();
    filledq.close();
    pool.join();
    while (RecordBuffer* b = freeq.pop()) delete b;
    while (RecordBuffer* b = filledq.pop()) delete b;
    delete current;
    if (ownsSource) delete source;
  }

  void setSource(RecordStream<T>* s, bool owned) {
    source = s;
    ownsSource = owned;
  }

  void start() {
    for (int i = 0; i < 3; ++i) freeq.push(new RecordBuffer());
    pool.start([this] { produce(); });
  }

  int next(T** rec) override {
    for (;;) {
      if (current && current->readIndex < current->count) {
        if (!*rec) *rec = new T();
        std::swap(**rec, current->records[current->readIndex]);
        ++current->readIndex;
        return 1;
      }
      if (current) {
        if (!freeq.push(current)) delete current;
        current = nullptr;
      }
      current = filledq.pop();
      if (!current) {
        // The producer closed the queue after a failure of the source.
        if (failure) std::rethrow_exception(failure);
        return 0;
      }
      current->readIndex = 0;
    }
  }

  // The buffer being read (tests follow the circulation through it).
  const RecordBuffer* currentBuffer() const { return current; }

 private:
  // Fills buffers from the source; a failure of the source ends the stream
  // and is rethrown to the consumer once it has taken the records before it.
  void produce() {
    try {
      fill();
    } catch (...) {
      failure = std::current_exception();
      filledq.close();
    }
  }

  void fill() {
    for (;;) {
      RecordBuffer* b = stopping ? nullptr : freeq.pop();
      if (!b) {
        filledq.close();
        return;
      }
      b->count = 0;
      b->bytesUsed = 0;
      bool atEnd = false;
      while (b->bytesUsed < b->byteBudget && b->count < b->capacity) {
        T* target = &b->records[b->count];
        int got;
        try {
          got = source->next(&target);
        } catch (...) {
          delete b;
          throw;
        }
        if (got < 1) {
          atEnd = true;
          break;
        }
        ++b->count;
        b->bytesUsed += int64_t(sizeof(T));
      }
      if (!filledq.push(b)) delete b;
      if (atEnd) {
        filledq.close();
        return;
      }
    }
  }

  thread_coop pool;
  RecordBuffer* current = nullptr;
  BufferQueue filledq, freeq;
  RecordStream<T>* source = nullptr;
  bool ownsSource = false;
  std::atomic<bool> stopping{false};
  std::exception_ptr failure;  // set by the producer before it closes filledq
};

// Merges the sorted chunks of part files: parts maps each part path to its
// (begin, end) chunk offsets. Destruction stops the producers and closes
// the files; the part files stay (their owner removes them).
template <class T>
class RecordFileMergerStream : public RecordStream<T> {
 public:
  using ChunkIndex = std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>;
  using Cursor = typename RecordStream<T>::iterator;
  using Cmp = bool (*)(Cursor, Cursor);
  using Heap = std::priority_queue<Cursor, std::deque<Cursor>, Cmp>;

  // Group sizes: per = (n - 1) / g + 1 chunks (g raised to 1); empty groups
  // are skipped.
  static std::vector<int> groupSizes(int n, int g) {
    if (g < 1) g = 1;
    const int per = n > 0 ? (n - 1) / g + 1 : 1;
    std::vector<int> sizes;
    for (int k = 0; k < g; ++k) {
      const int b = k * per, e = std::min(n, (k + 1) * per);
      if (e > b) sizes.push_back(e - b);
    }
    return sizes;
  }

  RecordFileMergerStream(const std::string& name, const std::vector<Contig>* contigs, const ChunkIndex& parts,
                         int groupCount)
      : heap(std::make_shared<Heap>(&AggregateRecordStreamIterator<T>::record_stream_iterator_cmp)) {
    for (const auto& [path, chunks] : parts) {
      auto fh = std::make_unique<RecordHandle<T>>(name, contigs, path);
      fh->file = IOHandle::open_maybe_bgzf(path.c_str(), "r");
      if (!fh->file)
        throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
      for (const auto& [b, e] : chunks) {
        auto ch = std::make_unique<RecordHandle<T>>(name, contigs, path);
        ch->file = fh->file->clone();
        ch->begin = b;
        ch->end = e;
        ch->file->seek(b, SEEK_SET);
        chunkHandles.push_back(std::move(ch));
      }
      fileHandles.push_back(std::move(fh));
    }
    int at = 0;
    for (int size : groupSizes(int(chunkHandles.size()), groupCount)) {
      auto agg = std::make_unique<AggregateRecordStream<T>>();
      for (int i = at; i < at + size; ++i) agg->add(chunkHandles[i].get());
      at += size;
      auto async = std::make_unique<AsyncAggregateRecordStream<T>>();
      async->setSource(agg.release(), true);
      async->start();
      auto cursor = std::make_unique<typename RecordStream<T>::FetchState>(async.get());
      groups.push_back(std::move(async));
      cursor->advance();
      cursorList.push_back(cursor.get());
      cursors.push_back(std::move(cursor));
    }
    for (Cursor c : cursorList)
      if (c->current) heap->push(c);
  }

  ~RecordFileMergerStream() override {
    cursors.clear();
    groups.clear();
    chunkHandles.clear();
    fileHandles.clear();
  }

  int groupCount() const { return int(groups.size()); }

  int next(T** rec) override { return popSmallest(*heap, *rec); }

 private:
  std::vector<std::unique_ptr<RecordHandle<T>>> fileHandles;
  std::vector<std::unique_ptr<RecordHandle<T>>> chunkHandles;
  std::vector<std::unique_ptr<AsyncAggregateRecordStream<T>>> groups;
  std::vector<std::unique_ptr<typename RecordStream<T>::FetchState>> cursors;
  std::vector<Cursor> cursorList;
  std::shared_ptr<Heap> heap;
};
