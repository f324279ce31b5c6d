// External sort of BAM records: per pipe a large record buffer spilled as
// sorted segments into a BGZF part file, merged at the end through
// read-ahead handles in two levels. The last segment of a part is merged
// straight from its buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "driver/braxil/pipeline.h"
#include "readdata/iohandle.h"

namespace braxil {

// Sort order of records, and what the output of that order needs besides
// the records (the coordinate order's index).
class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual int compare(const char* a, const char* b) const = 0;
  // A prefix of the order: key(a) < key(b) implies compare(a, b) < 0; equal
  // keys leave it to compare. The sorter orders by it first.
  virtual uint64_t sort_key(const char* body) const { return 0; }
  // Whether sort_key is qname_sort_key: the sorter may then key each
  // segment by the name bytes after the prefix that all its names share.
  virtual bool name_key() const { return false; }
  // Attaches to a BAM output whose header has just been written.
  virtual void start(const std::string& path, IOHandle* out, const Header& header, thread_coop& pool) = 0;
  virtual void add(const char* body, int64_t end, int64_t voff) {}
  virtual void done() {}
  virtual const char* sort_order() const = 0;

  // Where an index is written ("" for none); set by the writer before start.
  std::string index_path;
};

// The coordinate key (byte-identical records alone compare equal).
int compare_coord(const char* a, const char* b);
// The read-name key, falling back to the coordinate key.
int compare_qname(const char* a, const char* b);
// Sort keys of the two orders.
uint64_t coord_sort_key(const char* body);
// The eight read-name bytes from skip on (at most the name's length).
uint64_t qname_sort_key(const char* body, size_t skip = 0);

class QNameIndexer : public Indexer {
 public:
  int compare(const char* a, const char* b) const override { return compare_qname(a, b); }
  uint64_t sort_key(const char* body) const override { return qname_sort_key(body); }
  bool name_key() const override { return true; }
  void start(const std::string& path, IOHandle* out, const Header& header, thread_coop& pool) override;
  const char* sort_order() const override { return "queryname"; }

  int64_t budget = 0;
};

// A read handle whose next buffer is filled by a pool task while the
// consumer reads the current one.
class ReadAheadIO : public BufferIOHandle {
 public:
  ReadAheadIO(thread_coop* pool, size_t buffer_size);
  ~ReadAheadIO() override;
  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char*, const char*) override { return nullptr; }
  off_t seek(off_t, int) override { return -1; }
  int flush() override { return 0; }
  int fill() override;
  // The next whole record in place (its body), valid until the next call;
  // null at the end. Every buffer holds whole records.
  virtual const char* next_record();

 protected:
  // Fills back (back_len bytes); may grow it to back_cap.
  virtual void task() = 0;
  // Whether a task after this one can bring more data.
  virtual bool more() const = 0;
  void submit_task();
  // Waits for the running task; derived destructors call it first.
  void wait_task();
  // Makes back hold at least n bytes (allocating it on the first call).
  void reserve_back(size_t n);

  thread_coop* pool;
  unsigned char* back = nullptr;
  size_t back_cap;
  size_t back_len = 0;

 private:
  PoolTask running;
};

// Read-ahead over a range [first, end) of virtual offsets of a BGZF file.
class AsyncIO : public ReadAheadIO {
 public:
  AsyncIO(IOHandle* src, int64_t first, int64_t end, thread_coop* pool, const std::string& path,
          size_t buffer_size = 1048576);
  ~AsyncIO() override;
  int close() override;

 private:
  void task() override;
  bool more() const override { return first <= cur && cur < end; }

  IOHandle* src;
  int64_t first, end, cur;
  std::string path;
};

// The records of a sorted segment still in memory, in order, in place.
class MemorySegmentIO : public ReadAheadIO {
 public:
  explicit MemorySegmentIO(const std::vector<const char*>* bodies) : ReadAheadIO(nullptr, 1), bodies(bodies) {}
  int close() override { return 0; }
  const char* next_record() override {
    if (at >= bodies->size()) return nullptr;
    // In sorted order the records lie all over the part's buffer.
    if (at + 8 < bodies->size()) __builtin_prefetch((*bodies)[at + 8] - 4);
    return (*bodies)[at++];
  }

 private:
  void task() override {}
  bool more() const override { return false; }

  const std::vector<const char*>* bodies;
  size_t at = 0;
};

// k-way merge of record streams in one order.
class MergeIO : public ReadAheadIO {
 public:
  MergeIO(std::vector<ReadAheadIO*> inputs, thread_coop* pool, size_t buffer_size, const Indexer* cmp,
          const std::string& path);
  ~MergeIO() override;
  int close() override;

 private:
  struct Entry {
    const char* body;
    size_t input;
  };
  void task() override;
  bool more() const override { return !started || !heap.empty(); }
  bool before(const Entry& x, const Entry& y) const;
  // Replaces the top entry with e and restores the heap.
  void sift_down(Entry e);

  std::vector<ReadAheadIO*> inputs;
  const Indexer* cmp;
  std::string path;
  bool started = false;
  std::vector<Entry> heap;
};

// Where a sort writing output ("-": standard output) makes the folder of
// its part files, and the folder's name without its random part:
// "job<pid>" under PELMORIX_TMPDIR, else under TMPDIR; else "."
// + the output's name + ".parts" beside the output file; else "job<pid>"
// under /tmp. Never the current folder unless the output is there.
std::string part_file_folder(const std::string& output);
// PELMORIX_TMPDIR, else TMPDIR, else "".
std::string temp_folder();

// How the merge groups n segments (given num_parts): the group sizes.
std::vector<size_t> segment_groups(size_t n, size_t num_parts);

class Sorter : public PipeStage {
 public:
  // part_size: bytes of each part's record buffer. The part files go into
  // a fresh folder of this sorter (part_file_folder(output)), removed with
  // them.
  Sorter(Indexer* indexer, thread_coop& pool, size_t block_size, size_t num_blocks, size_t num_parts,
         size_t part_size = kPartSize, const std::string& output = "-");
  static constexpr size_t kPartSize = size_t(1) << 29;
  ~Sorter() override;
  void operator()(Block* b, size_t pipe) override;
  // Merges every segment into next, then finishes next.
  void merge(BlockStage& next, thread_coop& pool);

  struct Part {
    std::string path;
    int cleanup_id = -1;
    IOHandle* out = nullptr;
    std::deque<int64_t> segments;
    struct Rec {
      uint64_t key;
      const char* body;
    };
    std::vector<Rec> recs;
    char* buf = nullptr;
    size_t len = 0;
    // The last segment, sorted and kept in buf for the merge.
    std::vector<const char*> last;
    void write(Block* b, const Indexer* indexer, size_t cap, thread_coop* pool = nullptr);
    // Sorts recs. With a pool, a segment of split_min records or more is
    // cut by key ranges into buckets that the pool's idle workers sort.
    void sort(const Indexer* indexer, thread_coop* pool = nullptr);
    // Sorts the buffered records into last instead of the file.
    void keep_last(const Indexer* indexer, thread_coop* pool = nullptr);
    size_t split_min = 65536;
    std::vector<Rec> scratch;
  };

 private:
  Indexer* indexer;
  std::string dir;
  int dir_cleanup_id = -1;
  std::vector<Part> parts;
  size_t part_size;
  ResourceProfiler::Counter* write_counter;
  ResourceProfiler::Counter* merge_counter;
};

}  // namespace braxil
