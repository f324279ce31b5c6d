// Read streams: pull streams of raw alignment records and their merges.
//
// A stream hands out one record per read() into the caller's bam1_t*. A null
// pointer is first filled with a zeroed record that the caller owns from
// then on (free its data, then the record). Streams that hold a staged record
// exchange the whole bam1_t with the caller's, so the caller receives the
// record with its data block and the stream keeps the caller's old block for
// its next record: no record bytes are ever copied between streams.
//
//   ReadStream                        the interface, with its cursor FetchState
//   BamStream                         one open BAMHandle as a stream
//   AggregateReadStream<bam_less>     k-way merge through a priority queue
//   AsyncReadStream                   read-ahead in two large buffers, filled by
//                                     tasks on a thread_coop
//   HierarchicalReadStream<bam_less>  a tree of mergers and read-ahead streams
//                                     over many handles, shaped by the pool
//                                     size and the environment ("rs_grp")
//
// The orders: bam_less(a, b) is true when a comes after b, so a merge is
// ascending in the order it defines. BamTagLess orders by the value of one
// aux tag (a process-wide setting), then by read name, first-of-pair before
// its mate; BamCoordLess is the full coordinate order of bam1_compare_full.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"

class BAMHandle;
class thread_coop;

class ReadStream {
 public:
  class FetchState;
  typedef FetchState* iterator;

  ReadStream() = default;
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;
  virtual ~ReadStream() = default;

  // Stop producing; streams that read ahead stop their background work.
  virtual void close() = 0;
  // Reads the header of the underlying file; 0 for streams without one.
  virtual int readHeader() = 0;
  // The header of the underlying file, or null.
  virtual const bam_header_t* header() = 0;
  // 1 with the next record in b, 0 at the end.
  virtual int read(bam1_t*& b) = 0;
  // The same; source receives the number of the input the record came from.
  virtual int read(bam1_t*& b, int& source) = 0;
};

// The cursor over one stream: the record at the front of that stream.
class ReadStream::FetchState {
 public:
  // Reads the stream's first record at once; when there is none, stream and
  // rec are left null.
  explicit FetchState(ReadStream* s);
  virtual ~FetchState();
  FetchState(const FetchState&) = delete;
  FetchState& operator=(const FetchState&) = delete;

  // Frees rec; stream and rec become null.
  virtual void clear();
  // Reads the next record into rec; false at the end or without a stream.
  virtual bool fetch();
  // Advances; clears the cursor once the stream has ended.
  virtual void next();

  ReadStream* stream;  // not owned; null once the stream has ended
  bam1_t* rec;         // owned
  int source;          // source number of rec; -2 before the first record
};

// Hands a record over by exchanging the whole structure (data block
// included) with the caller's record, which is allocated first when null.
// Returns false only when that allocation fails.
bool read_stream_hand_over(bam1_t*& to, bam1_t& from);

// ---------------------------------------------------------------------------
// Orders

struct BamTagLess {
  // The aux tag the order compares (two characters). Set it before any
  // merge in this order compares two records.
  static void setTag(const char tag[2]);
  static void getTag(char out[2]);
  bool operator()(const bam1_t* a, const bam1_t* b) const;
};

struct BamCoordLess {
  bool operator()(const bam1_t* a, const bam1_t* b) const {
    return bam1_compare_full(a, b, 2, nullptr, nullptr, false, 0) > 0;
  }
};

// Predicate of the merge queue: the top is the cursor whose record comes
// first; a cursor without a record sorts last.
template <class bam_less>
struct read_stream_iterator_cmp {
  bool operator()(const ReadStream::iterator& a, const ReadStream::iterator& b) const {
    if (a->rec) return b->rec ? bam_less()(a->rec, b->rec) : false;
    return b->rec != nullptr;
  }
};

// ---------------------------------------------------------------------------
// BamStream

class BamStream : public ReadStream {
 public:
  BamStream(BAMHandle* handle, int index) : handle(handle), index(index) {}
  ~BamStream() override = default;

  void close() override {}
  int readHeader() override;
  const bam_header_t* header() override;
  // The handle's next record without its "PG" aux field; throws
  // "Failed to read %s: %s off %ld\n" when the handle reports an error.
  int read(bam1_t*& b) override;
  int read(bam1_t*& b, int& source) override {
    source = index;
    return read(b);
  }

  BAMHandle* handle;  // not owned
  int index;          // the source number reported
};

// ---------------------------------------------------------------------------
// AggregateReadStream

template <class bam_less>
class AggregateReadStream : public ReadStream {
 public:
  typedef std::priority_queue<iterator, std::deque<iterator>, read_stream_iterator_cmp<bam_less>> Queue;

  // Reads the first record of every input. mergedHeader (may be null) gives
  // the contig numbering of the output: records of inputs whose own header
  // has another number of contigs are renumbered into it. shared = 0: the
  // merger owns and deletes its inputs.
  AggregateReadStream(ReadFileHeader* mergedHeader, const std::vector<ReadStream*>& inputs, uint32_t shared)
      : mergedHeader(mergedHeader), inputs(inputs), shared(shared), translate(0) {
    try {
      for (ReadStream* in : this->inputs) {
        FetchState* st = new FetchState(in);
        states.push_back(st);
        iters.push_back(st);
        const bam_header_t* h = in->header();
        if (mergedHeader && h && static_cast<size_t>(h->n_targets) != mergedHeader->contigs.size()) ++translate;
      }
      queue = std::make_shared<Queue>();
      for (iterator it : iters)
        if (it->rec) queue->push(it);
    } catch (...) {
      // Reading a first record failed: release what an owner would.
      for (FetchState* st : states) delete st;
      if (!shared)
        for (ReadStream* in : this->inputs) delete in;
      throw;
    }
  }

  ~AggregateReadStream() override {
    queue.reset();
    for (FetchState* st : states) delete st;
    states.clear();
    iters.clear();
    if (!shared)
      for (ReadStream* in : inputs) delete in;
    inputs.clear();
  }

  void close() override {
    for (ReadStream* in : inputs) in->close();
  }
  int readHeader() override { return 0; }
  const bam_header_t* header() override { return nullptr; }
  int read(bam1_t*& b) override {
    int source;
    return read(b, source);
  }

  // The merge step.
  int read(bam1_t*& b, int& source) override {
    if (queue->empty()) return 0;
    iterator t = queue->top();
    source = t->source;
    if (!read_stream_hand_over(b, *t->rec)) throw std::bad_alloc();
    if (translate && mergedHeader) mergedHeader->remapTids(b, source);
    queue->pop();
    t->next();
    if (t->rec) queue->push(t);
    return 1;
  }

  // Source of the record that comes next; -2 when the merge is exhausted.
  virtual int nextSource() { return queue->empty() ? -2 : queue->top()->source; }

  ReadFileHeader* mergedHeader;          // not owned
  std::vector<ReadStream*> inputs;       // in source order
  std::vector<FetchState*> states;       // owned, one per input
  uint32_t shared;                       // 1: the inputs are not owned
  int translate;                         // inputs with another contig count
  std::vector<iterator> iters;           // the same cursors
  std::shared_ptr<Queue> queue;
};

// ---------------------------------------------------------------------------
// AsyncReadStream

class AsyncReadStream : public ReadStream {
 public:
  class BamBuffer {
   public:
    BamBuffer();
    virtual ~BamBuffer();
    BamBuffer(const BamBuffer&) = delete;
    BamBuffer& operator=(const BamBuffer&) = delete;

    int capacity;              // record slots
    int count;                 // records held
    int cursor;                // next slot handed out
    int64_t budget;            // byte budget of one fill
    int64_t bytes;             // bytes held (32 + data_len per record)
    std::vector<bam1_t> records;  // slots; their data blocks are reused
    std::vector<int> sources;
  };

  static constexpr int kSlots = 5120;
  static constexpr int64_t kBudget = 0x1400000;

  // pool null: every fill runs in the caller's thread. Otherwise the pool
  // must have at least one worker. Schedules the first fill.
  AsyncReadStream(ReadStream* inner, thread_coop* pool);
  // Waits for a pending fill. The stream must have been read to its end or
  // closed.
  ~AsyncReadStream() override;

  // Closes the inner stream and stops reading ahead; later reads return 0.
  void close() override;
  int readHeader() override;
  const bam_header_t* header() override;
  int read(bam1_t*& b) override {
    int source;
    return read(b, source);
  }
  int read(bam1_t*& b, int& source) override;

  // Waits for the pending fill (rethrowing its failure) and schedules the
  // next one.
  void prefetch();
  // One fill: the body of the fill task.
  void run();

  thread_coop* pool;
  BamBuffer* current;
  std::mutex mutex;                // guards data, spare and closing
  std::deque<BamBuffer*> data;     // filled, oldest first
  std::deque<BamBuffer*> spare;    // empty, waiting for a fill
  bool closing;
  std::future<void> pending;
  ReadStream* inner;               // not owned

 private:
  void waitPending();
};

// ---------------------------------------------------------------------------
// HierarchicalReadStream

// Groups G and second-level fan-in S from the value of "rs_grp" (null when
// unset): "G" or "G/S"; G below 1 or without digits gives 1; without a '/'
// S is 2. Unset: G = workers (at least 1) and S = 2.
void read_stream_groups(const char* rs_grp, int workers, int& groups, int& fanin);
// The value of "rs_grp" as the process saw it first (null when unset).
const char* read_stream_rs_grp_first();

template <class bam_less>
class HierarchicalReadStream : public ReadStream {
 public:
  // handles: open and positioned, owned by the caller and kept open while
  // the stream lives; a record's source number is its handle's position.
  HierarchicalReadStream(ReadFileHeader* mergedHeader, const std::vector<BAMHandle*>& handles, thread_coop* pool)
      : top(nullptr) {
    int groups = 1, fanin = 2;
    read_stream_groups(rsGrp(), pool ? static_cast<int>(workerCount(pool)) : 1, groups, fanin);
    const int n = static_cast<int>(handles.size());
    std::vector<ReadStream*> upper;  // second-level read-ahead streams being built
    try {
      if (n > 0) {
        const int per = (n - 1) / groups + 1;
        for (int g = 0; g < groups; ++g) {
          const int lo = g * per;
          const int hi = std::min(n, (g + 1) * per);
          if (lo >= hi) continue;
          std::vector<ReadStream*> bs;
          for (int i = lo; i < hi; ++i) bs.push_back(new BamStream(handles[i], i));
          ReadStream* merger = new AggregateReadStream<bam_less>(mergedHeader, bs, 0);
          level1.push_back(merger);
          streams.push_back(new AsyncReadStream(merger, pool));
        }
        const int m = static_cast<int>(streams.size());
        if (fanin >= 2 && fanin < m) {
          const int per2 = (m - 1) / fanin + 1;
          for (int k = 0; k < fanin; ++k) {
            const int lo = k * per2;
            const int hi = std::min(m, (k + 1) * per2);
            if (lo >= hi) continue;
            std::vector<ReadStream*> part(streams.begin() + lo, streams.begin() + hi);
            ReadStream* merger = new AggregateReadStream<bam_less>(mergedHeader, part, 1);
            level2.push_back(merger);
            upper.push_back(new AsyncReadStream(merger, pool));
          }
          lower.swap(streams);
          streams.swap(upper);
        }
      }
      top = new AggregateReadStream<bam_less>(mergedHeader, streams, 1);
    } catch (...) {
      // A first record could not be read: stop every read-ahead built so
      // far, then take the tree down as the destructor does.
      for (std::vector<ReadStream*>* v : {&upper, &streams, &lower})
        for (ReadStream* s : *v) closeQuietly(s);
      for (ReadStream* s : upper) delete s;
      upper.clear();
      release();
      throw;
    }
  }

  // Top down: the top merger, the read-ahead streams of the last level, that
  // level's mergers, then the level below.
  ~HierarchicalReadStream() override { release(); }

  void close() override { top->close(); }
  int readHeader() override { return top->readHeader(); }
  const bam_header_t* header() override { return top->header(); }
  int read(bam1_t*& b) override { return top->read(b); }
  int read(bam1_t*& b, int& source) override { return top->read(b, source); }

  AggregateReadStream<bam_less>* top;  // shared = 1
  std::vector<ReadStream*> level1;     // first-level mergers, owning their BamStreams
  std::vector<ReadStream*> level2;     // second-level mergers (shared = 1)
  std::vector<ReadStream*> streams;    // read-ahead streams of the last level
  std::vector<ReadStream*> lower;      // first-level read-ahead streams under a second level

 private:
  // Read once per process and instantiation.
  static const char* rsGrp() {
    static const char* const value = read_stream_rs_grp_first();
    return value;
  }
  static size_t workerCount(thread_coop* pool);
  static void closeQuietly(ReadStream* s) {
    try {
      s->close();
    } catch (...) {
    }
  }
  void release() {
    delete top;
    top = nullptr;
    for (ReadStream* s : streams) delete s;
    streams.clear();
    for (ReadStream* s : level2) delete s;
    level2.clear();
    for (ReadStream* s : lower) delete s;
    lower.clear();
    for (ReadStream* s : level1) delete s;
    level1.clear();
  }
};

// The pool's worker count, kept out of line of the template's users.
size_t read_stream_pool_workers(thread_coop* pool);

template <class bam_less>
size_t HierarchicalReadStream<bam_less>::workerCount(thread_coop* pool) {
  return read_stream_pool_workers(pool);
}
